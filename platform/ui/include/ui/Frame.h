// Frame windows: a menu bar control, a vertical splitter with a left and a right pane and a bar
// position in pixels, a multi-pane status bar, and the frame class that lays them out.
#pragma once

#include <ui/Window.h>

#include <vector>

// The menu bar control: shows a menu (MBM_SETMENU, lParam the menu); a chosen command is posted
// to the top-level window as WM_COMMAND. With MBM_LOADIMAGES (lParam a toolbar resource name)
// its drop-down menus show the toolbar's image of each command beside the command's item.
#define MENUBARCLASSW u"TavornMenuBar"
#define MBM_SETMENU (WM_USER + 1u)
#define MBM_LOADIMAGES (WM_USER + 2u)

// The vertical splitter: two panes side by side with a bar between them that a person drags.
// Messages from the panes (WM_COMMAND, WM_NOTIFY, scrolling, control colours, owner drawing,
// WM_PARENTNOTIFY) are passed on to the splitter's parent.
#define SPLITTERCLASSW u"TavornSplitter"
#define SPM_SETPANE (WM_USER + 1u)     // wParam 0 (left) or 1 (right), lParam the window or null
#define SPM_SETPOS (WM_USER + 2u)      // wParam the bar's left edge in pixels
#define SPM_GETPOS (WM_USER + 3u)
#define SPM_GETPANE (WM_USER + 4u)     // wParam 0 or 1
#define SPM_UPDATELAYOUT (WM_USER + 5u)
#define SPLITTER_BAR_WIDTH 4

class CCommandBarCtrl : public CWindow {
 public:
  HWND Create(HWND parent, UINT id = 0) {
    m_hWnd = ::CreateWindowExW(0, MENUBARCLASSW, nullptr, WS_CHILD | WS_VISIBLE, 0, 0, 100, 24, parent,
                               reinterpret_cast<HMENU>(static_cast<UINT_PTR>(id)), nullptr, nullptr);
    return m_hWnd;
  }
  BOOL AttachMenu(HMENU menu) { return static_cast<BOOL>(SendMessage(MBM_SETMENU, 0, reinterpret_cast<LPARAM>(menu))); }
  // The menu images from a toolbar resource (before or after the menu is attached).
  BOOL LoadImages(LPCWSTR toolBar) {
    return static_cast<BOOL>(SendMessage(MBM_LOADIMAGES, 0, reinterpret_cast<LPARAM>(toolBar)));
  }
  BOOL LoadImages(UINT toolBarId) { return LoadImages(MAKEINTRESOURCEW(toolBarId)); }
};

class CSplitterWindow : public CWindow {
 public:
  HWND Create(HWND parent, const RECT& rect, DWORD style = WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN, UINT id = 0) {
    m_hWnd = ::CreateWindowExW(0, SPLITTERCLASSW, nullptr, style, rect.left, rect.top, rect.right - rect.left,
                               rect.bottom - rect.top, parent, reinterpret_cast<HMENU>(static_cast<UINT_PTR>(id)),
                               nullptr, nullptr);
    return m_hWnd;
  }
  void SetSplitterPanes(HWND left, HWND right, bool update = true) {
    SendMessage(SPM_SETPANE, 0, reinterpret_cast<LPARAM>(left));
    SendMessage(SPM_SETPANE, 1, reinterpret_cast<LPARAM>(right));
    if (update) UpdateSplitterLayout();
  }
  BOOL SetSplitterPane(int pane, HWND window, bool update = true) {
    const BOOL done = static_cast<BOOL>(SendMessage(SPM_SETPANE, static_cast<WPARAM>(pane), reinterpret_cast<LPARAM>(window)));
    if (update) UpdateSplitterLayout();
    return done;
  }
  HWND GetSplitterPane(int pane) const { return reinterpret_cast<HWND>(SendMessage(SPM_GETPANE, static_cast<WPARAM>(pane))); }
  BOOL SetSplitterPos(int position = -1, bool update = true) {
    const BOOL done = static_cast<BOOL>(SendMessage(SPM_SETPOS, static_cast<WPARAM>(position)));
    if (update) UpdateSplitterLayout();
    return done;
  }
  int GetSplitterPos() const { return static_cast<int>(SendMessage(SPM_GETPOS)); }
  void UpdateSplitterLayout() { SendMessage(SPM_UPDATELAYOUT); }
};

// The status bar with panes named by ids: the first id (ID_DEFAULT_PANE) takes the width the
// others leave.
#define ID_DEFAULT_PANE 0
// The layer's status bar message behind it: wParam panes, lParam their widths (the first is
// ignored: that pane takes the rest).
#define SB_SETPANEWIDTHS (WM_USER + 100u)
class CMultiPaneStatusBarCtrl : public CWindow {
 public:
  HWND Create(HWND parent, LPCWSTR text, DWORD style = WS_CHILD | WS_VISIBLE | SBARS_SIZEGRIP, UINT id = 0xE801) {
    m_hWnd = ::CreateWindowExW(0, STATUSCLASSNAMEW, text, style, 0, 0, 0, 0, parent,
                               reinterpret_cast<HMENU>(static_cast<UINT_PTR>(id)), nullptr, nullptr);
    return m_hWnd;
  }
  BOOL SetPanes(const int* ids, int count) {
    if (ids == nullptr || count <= 0) return FALSE;
    ids_.assign(ids, ids + count);
    widths_.assign(static_cast<size_t>(count), 100);
    return UpdatePanesLayout();
  }
  BOOL SetPaneWidth(int id, int width) {
    for (size_t i = 0; i < ids_.size(); ++i)
      if (ids_[i] == id) {
        widths_[i] = width;
        return UpdatePanesLayout();
      }
    return FALSE;
  }
  BOOL SetPaneText(int id, LPCWSTR text) {
    for (size_t i = 0; i < ids_.size(); ++i)
      if (ids_[i] == id) return static_cast<BOOL>(SendMessage(SB_SETTEXTW, i, reinterpret_cast<LPARAM>(text)));
    return FALSE;
  }
  // Hands the pane widths to the bar, which keeps the edges right whenever it is resized.
  BOOL UpdatePanesLayout() {
    if (ids_.empty()) return FALSE;
    return static_cast<BOOL>(SendMessage(SB_SETPANEWIDTHS, widths_.size(), reinterpret_cast<LPARAM>(widths_.data())));
  }

 private:
  std::vector<int> ids_;
  std::vector<int> widths_;
};

// A frame window implemented by T: a menu bar at the top (m_hWndToolBar), a status bar at the
// bottom (m_hWndStatusBar) and the client window (m_hWndClient) between them. T passes its
// unhandled messages to ProcessFrameMessage.
template <class T>
class CFrameWindowImpl : public CWindowImpl<T> {
 public:
  void UpdateLayout() {
    RECT client = {};
    this->GetClientRect(&client);
    int top = 0;
    int bottom = client.bottom;
    if (m_hWndToolBar != nullptr && ::IsWindowVisible(m_hWndToolBar)) {
      RECT bar = {};
      ::GetWindowRect(m_hWndToolBar, &bar);
      ::SetWindowPos(m_hWndToolBar, nullptr, 0, 0, client.right, bar.bottom - bar.top, SWP_NOZORDER | SWP_NOACTIVATE);
      top = bar.bottom - bar.top;
    }
    if (m_hWndStatusBar != nullptr && ::IsWindowVisible(m_hWndStatusBar)) {
      ::SendMessageW(m_hWndStatusBar, WM_SIZE, 0, 0);
      RECT bar = {};
      ::GetWindowRect(m_hWndStatusBar, &bar);
      bottom -= bar.bottom - bar.top;
    }
    if (m_hWndClient != nullptr)
      ::SetWindowPos(m_hWndClient, nullptr, 0, top, client.right, bottom > top ? bottom - top : 0,
                     SWP_NOZORDER | SWP_NOACTIVATE);
  }

  BOOL ProcessFrameMessage(UINT message, WPARAM wParam, LPARAM, LRESULT& result) {
    if (message == WM_SIZE && wParam != SIZE_MINIMIZED) {
      UpdateLayout();
      result = 0;
      return TRUE;
    }
    return FALSE;
  }

  HWND m_hWndClient = nullptr;
  HWND m_hWndStatusBar = nullptr;
  HWND m_hWndToolBar = nullptr;
};

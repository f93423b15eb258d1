// The window classes programs derive from: a window handle holder with the common operations,
// message maps held as tables, and windows implemented by a C++ class. None of these exposes
// anything of the toolkit; they are written over the Win32 calls of the layer.
#pragma once

#include <commctrl.h>

#include <cstddef>
#include <string>

namespace ui {
// Gives a window made by CreateWindowExW a surface (a top-level window or a child area); called
// by the window implementation classes at WM_NCCREATE.
BOOL AttachSurface(HWND window, const CREATESTRUCTW* create);
}  // namespace ui

// A window handle and the operations on it.
class CWindow {
 public:
  CWindow(HWND window = nullptr) : m_hWnd(window) {}  // NOLINT: converts like the handle it holds
  operator HWND() const { return m_hWnd; }
  CWindow& operator=(HWND window) {
    m_hWnd = window;
    return *this;
  }
  void Attach(HWND window) { m_hWnd = window; }
  HWND Detach() {
    HWND window = m_hWnd;
    m_hWnd = nullptr;
    return window;
  }
  BOOL IsWindow() const { return ::IsWindow(m_hWnd); }
  BOOL DestroyWindow() {
    if (!::DestroyWindow(m_hWnd)) return FALSE;
    m_hWnd = nullptr;
    return TRUE;
  }
  LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const {
    return ::SendMessageW(m_hWnd, message, wParam, lParam);
  }
  BOOL PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const {
    return ::PostMessageW(m_hWnd, message, wParam, lParam);
  }
  BOOL ShowWindow(int command) const { return ::ShowWindow(m_hWnd, command); }
  BOOL IsWindowVisible() const { return ::IsWindowVisible(m_hWnd); }
  BOOL IsIconic() const { return ::IsIconic(m_hWnd); }
  BOOL EnableWindow(BOOL enable = TRUE) const { return ::EnableWindow(m_hWnd, enable); }
  BOOL IsWindowEnabled() const { return ::IsWindowEnabled(m_hWnd); }
  HWND SetFocus() const { return ::SetFocus(m_hWnd); }
  BOOL SetWindowText(LPCWSTR text) const { return ::SetWindowTextW(m_hWnd, text); }
  std::u16string GetWindowText() const {
    const int length = ::GetWindowTextLengthW(m_hWnd);
    std::u16string text(static_cast<size_t>(length) + 1, u'\0');
    text.resize(static_cast<size_t>(::GetWindowTextW(m_hWnd, text.data(), length + 1)));
    return text;
  }
  BOOL GetWindowRect(LPRECT rect) const { return ::GetWindowRect(m_hWnd, rect); }
  BOOL GetClientRect(LPRECT rect) const { return ::GetClientRect(m_hWnd, rect); }
  BOOL SetWindowPos(HWND after, int x, int y, int cx, int cy, UINT flags) const {
    return ::SetWindowPos(m_hWnd, after, x, y, cx, cy, flags);
  }
  BOOL SetWindowPos(HWND after, LPCRECT rect, UINT flags) const {
    return ::SetWindowPos(m_hWnd, after, rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top,
                          flags);
  }
  BOOL MoveWindow(int x, int y, int cx, int cy, BOOL repaint = TRUE) const {
    return ::MoveWindow(m_hWnd, x, y, cx, cy, repaint);
  }
  BOOL CenterWindow(HWND around = nullptr) const;
  HWND GetParent() const { return ::GetParent(m_hWnd); }
  HWND GetDlgItem(int id) const { return ::GetDlgItem(m_hWnd, id); }
  int GetDlgCtrlID() const { return ::GetDlgCtrlID(m_hWnd); }
  BOOL SetDlgItemText(int id, LPCWSTR text) const { return ::SetDlgItemTextW(m_hWnd, id, text); }
  BOOL CheckDlgButton(int id, UINT check) const { return ::CheckDlgButton(m_hWnd, id, check); }
  UINT IsDlgButtonChecked(int id) const { return ::IsDlgButtonChecked(m_hWnd, id); }
  LONG GetStyle() const { return ::GetWindowLongW(m_hWnd, GWL_STYLE); }
  LONG GetExStyle() const { return ::GetWindowLongW(m_hWnd, GWL_EXSTYLE); }
  // Removes and adds style bits; returns whether the style changed.
  BOOL ModifyStyle(DWORD remove, DWORD add) const {
    const DWORD style = static_cast<DWORD>(GetStyle());
    const DWORD changed = (style & ~remove) | add;
    if (changed == style) return FALSE;
    ::SetWindowLongW(m_hWnd, GWL_STYLE, static_cast<LONG>(changed));
    return TRUE;
  }
  BOOL ModifyStyleEx(DWORD remove, DWORD add) const {
    const DWORD style = static_cast<DWORD>(GetExStyle());
    const DWORD changed = (style & ~remove) | add;
    if (changed == style) return FALSE;
    ::SetWindowLongW(m_hWnd, GWL_EXSTYLE, static_cast<LONG>(changed));
    return TRUE;
  }
  UINT_PTR SetTimer(UINT_PTR id, UINT elapse) const { return ::SetTimer(m_hWnd, id, elapse, nullptr); }
  BOOL KillTimer(UINT_PTR id) const { return ::KillTimer(m_hWnd, id); }
  BOOL Invalidate(BOOL erase = TRUE) const { return ::InvalidateRect(m_hWnd, nullptr, erase); }

  HWND m_hWnd;
};

// Anything that handles window messages: returns TRUE with the result when it handled one.
class CMessageMap {
 public:
  virtual ~CMessageMap() = default;
  virtual BOOL ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result,
                                    DWORD mapId = 0) = 0;
};

namespace ui {

// One entry of a message map: a class keeps its map as a static constexpr table at the top of
// its ProcessWindowMessage (where the class is complete) and hands it to DispatchMessageMap.
// An entry says which message (and for WM_COMMAND and WM_NOTIFY which control and
// code; 0 for any code of a command from a menu, kAnyCode for any) reaches which handler. The
// handlers have the fixed signatures below; `handled` starts TRUE, and a handler that sets it
// FALSE lets the search go on.
constexpr UINT kAnyCode = 0xFFFFFFFFu;
constexpr UINT kAnyId = 0xFFFFFFFFu;

template <class T>
struct MessageEntry {
  enum class Kind { Message, Command, Notify } kind;
  UINT message;  // Message
  UINT code;     // Command, Notify
  UINT id;       // Command, Notify
  LRESULT (T::*onMessage)(UINT message, WPARAM wParam, LPARAM lParam, BOOL& handled);
  LRESULT (T::*onCommand)(WORD code, WORD id, HWND control, BOOL& handled);
  LRESULT (T::*onNotify)(int id, LPNMHDR header, BOOL& handled);
};

template <class T>
constexpr MessageEntry<T> OnMessage(UINT message, LRESULT (T::*handler)(UINT, WPARAM, LPARAM, BOOL&)) {
  return {MessageEntry<T>::Kind::Message, message, 0, 0, handler, nullptr, nullptr};
}
template <class T>
constexpr MessageEntry<T> OnCommand(UINT code, UINT id, LRESULT (T::*handler)(WORD, WORD, HWND, BOOL&)) {
  return {MessageEntry<T>::Kind::Command, WM_COMMAND, code, id, nullptr, handler, nullptr};
}
template <class T>
constexpr MessageEntry<T> OnNotify(UINT code, UINT id, LRESULT (T::*handler)(int, LPNMHDR, BOOL&)) {
  return {MessageEntry<T>::Kind::Notify, WM_NOTIFY, code, id, nullptr, nullptr, handler};
}

// Tries the entries in order; TRUE when a handler took the message.
template <class T, size_t N>
BOOL DispatchMessageMap(T* self, const MessageEntry<T> (&map)[N], UINT message, WPARAM wParam, LPARAM lParam,
                        LRESULT& result) {
  for (const MessageEntry<T>& entry : map) {
    BOOL handled = TRUE;
    switch (entry.kind) {
      case MessageEntry<T>::Kind::Message:
        if (entry.message != message) continue;
        result = (self->*entry.onMessage)(message, wParam, lParam, handled);
        break;
      case MessageEntry<T>::Kind::Command:
        if (message != WM_COMMAND) continue;
        if (entry.id != kAnyId && LOWORD(wParam) != entry.id) continue;
        if (entry.code != kAnyCode && HIWORD(wParam) != entry.code) continue;
        result = (self->*entry.onCommand)(HIWORD(wParam), LOWORD(wParam), reinterpret_cast<HWND>(lParam), handled);
        break;
      case MessageEntry<T>::Kind::Notify: {
        if (message != WM_NOTIFY) continue;
        auto* header = reinterpret_cast<LPNMHDR>(lParam);
        if (entry.id != kAnyId && header->idFrom != entry.id) continue;
        if (entry.code != kAnyCode && header->code != entry.code) continue;
        result = (self->*entry.onNotify)(static_cast<int>(wParam), header, handled);
        break;
      }
    }
    if (handled) return TRUE;
  }
  return FALSE;
}

// The window procedure behind CWindowImpl: finds the object and asks its message map.
LRESULT CALLBACK ImplWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Registers a window class for an implementation class once; returns its atom.
ATOM RegisterImplClass(LPCWSTR className, UINT style, HBRUSH background, HICON icon);

class CWindowImplRoot;
// Unhooks an object from a window that outlives it: later messages take the default course.
void DetachObject(HWND window, CWindowImplRoot* object);

// The part of every window implementation that the procedure reaches.
class CWindowImplRoot : public CWindow, public CMessageMap {
 public:
  ~CWindowImplRoot() override {
    if (m_hWnd != nullptr) DetachObject(m_hWnd, this);
  }
  // After WM_NCDESTROY: the handle is gone.
  virtual void OnFinalMessage(HWND) {}
  // The default for messages the map did not take.
  virtual LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    return ::DefWindowProcW(m_hWnd, message, wParam, lParam);
  }
};

}  // namespace ui

// A window implemented by T, whose class it registers on first use: T may declare
// `static constexpr LPCWSTR kClassName`, `kClassStyle` and `kBackground` (an HBRUSH value as
// COLOR_ + 1).
template <class T>
class CWindowImpl : public ui::CWindowImplRoot {
 public:
  HWND Create(HWND parent, const RECT& rect, LPCWSTR name, DWORD style, DWORD exStyle = 0, UINT_PTR id = 0) {
    ui::RegisterImplClass(ClassName(), ClassStyle(), Background(), nullptr);
    return ::CreateWindowExW(exStyle, ClassName(), name, style, rect.left, rect.top, rect.right - rect.left,
                             rect.bottom - rect.top, parent, reinterpret_cast<HMENU>(id), nullptr,
                             static_cast<ui::CWindowImplRoot*>(this));
  }

 private:
  static LPCWSTR ClassName() {
    if constexpr (requires { T::kClassName; }) return T::kClassName;
    else return u"TavornWindowImpl";
  }
  static UINT ClassStyle() {
    if constexpr (requires { T::kClassStyle; }) return T::kClassStyle;
    else return 0;
  }
  static HBRUSH Background() {
    if constexpr (requires { T::kBackground; }) return T::kBackground;
    else return nullptr;
  }
};

// A static control turned into a hyperlink: its text is the label, a click opens the address.
class CHyperLink : public CWindow {
 public:
  BOOL SubclassWindow(HWND control) {
    m_hWnd = control;
    return ::IsWindow(control);
  }
  BOOL SetLabel(LPCWSTR text) { return SetWindowText(text); }
  BOOL SetHyperLink(LPCWSTR address) {
    return static_cast<BOOL>(SendMessage(STM_SETHYPERLINK, 0, reinterpret_cast<LPARAM>(address)));
  }
};

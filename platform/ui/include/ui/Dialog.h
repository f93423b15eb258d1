// Dialog classes programs derive from: a dialog implemented by T on a template resource (modal
// or modeless), the resize helper driven by a per-dialog map, and data exchange for check
// boxes, radio groups and static texts.
#pragma once

#include <ui/Window.h>

#include <vector>

namespace ui {

// The dialog procedure behind CDialogImpl: finds the object and asks its message map.
INT_PTR CALLBACK ImplDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

class CDialogImplRoot : public CWindowImplRoot {
 public:
  BOOL EndDialog(INT_PTR result) { return ::EndDialog(m_hWnd, result); }
};

// The object a dialog being created belongs to (set just before creation, taken by the first
// message).
void SetDialogBeingCreated(CDialogImplRoot* dialog);

}  // namespace ui

// A dialog implemented by T on the dialog resource T::IDD.
template <class T>
class CDialogImpl : public ui::CDialogImplRoot {
 public:
  HWND Create(HWND parent, LPARAM initParam = 0) {
    ui::SetDialogBeingCreated(this);
    return ::CreateDialogParamW(nullptr, MAKEINTRESOURCEW(T::IDD), parent, ui::ImplDialogProc, initParam);
  }
  INT_PTR DoModal(HWND owner = ::GetActiveWindow(), LPARAM initParam = 0) {
    ui::SetDialogBeingCreated(this);
    return ::DialogBoxParamW(nullptr, MAKEINTRESOURCEW(T::IDD), owner, ui::ImplDialogProc, initParam);
  }
};

// What a control does when its dialog is resized.
#define DLSZ_SIZE_X 0x00000001u  // grows with the width
#define DLSZ_SIZE_Y 0x00000002u  // grows with the height
#define DLSZ_MOVE_X 0x00000004u  // moves with the right edge
#define DLSZ_MOVE_Y 0x00000008u  // moves with the bottom edge

namespace ui {
struct ResizeEntry {
  int id;
  DWORD flags;
};
}  // namespace ui

// The resize helper: T declares `static constexpr ui::ResizeEntry kResizeMap[]` (it may be
// empty: then declare `static constexpr std::span<const ui::ResizeEntry> kResizeMap`) and calls
// DlgResize_Init from WM_INITDIALOG; WM_SIZE moves the controls, WM_GETMINMAXINFO keeps the
// window at least as large as at the start.
template <class T>
class CDialogResize {
 public:
  void DlgResize_Init(bool addGripper = true, bool useMinTrackSize = true, DWORD forceStyle = WS_THICKFRAME) {
    T* self = static_cast<T*>(this);
    if (forceStyle != 0) self->ModifyStyle(0, forceStyle);
    (void)addGripper;  // the toolkit's frame has its own grip
    RECT client = {};
    ::GetClientRect(self->m_hWnd, &client);
    start_ = SIZE_{client.right, client.bottom};
    RECT window = {};
    ::GetWindowRect(self->m_hWnd, &window);
    minimum_ = useMinTrackSize ? POINT{window.right - window.left, window.bottom - window.top} : POINT{0, 0};
    controls_.clear();
    for (const ui::ResizeEntry& entry : T::kResizeMap) {
      HWND control = ::GetDlgItem(self->m_hWnd, entry.id);
      if (control == nullptr) continue;
      RECT rect = {};
      ::GetWindowRect(control, &rect);
      POINT origin{rect.left, rect.top};
      ::ScreenToClient(self->m_hWnd, &origin);
      controls_.push_back({control, entry.flags, RECT{origin.x, origin.y, origin.x + rect.right - rect.left,
                                                      origin.y + rect.bottom - rect.top}});
    }
  }

  // Places the controls for a client area of width by height.
  void DlgResize_UpdateLayout(int width, int height) {
    const int dx = width - start_.cx;
    const int dy = height - start_.cy;
    for (const Control& control : controls_) {
      RECT rect = control.start;
      if ((control.flags & DLSZ_MOVE_X) != 0) {
        rect.left += dx;
        rect.right += dx;
      } else if ((control.flags & DLSZ_SIZE_X) != 0) {
        rect.right += dx;
      }
      if ((control.flags & DLSZ_MOVE_Y) != 0) {
        rect.top += dy;
        rect.bottom += dy;
      } else if ((control.flags & DLSZ_SIZE_Y) != 0) {
        rect.bottom += dy;
      }
      ::SetWindowPos(control.window, nullptr, rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
    }
  }

  // The resize helper's part of the dialog's message handling.
  BOOL ProcessResizeMessage(UINT message, WPARAM, LPARAM lParam, LRESULT& result) {
    switch (message) {
      case WM_SIZE:
        if (!controls_.empty() || start_.cx != 0) DlgResize_UpdateLayout(LOWORD(lParam), HIWORD(lParam));
        result = 0;
        return TRUE;
      case WM_GETMINMAXINFO: {
        auto* info = reinterpret_cast<MINMAXINFO*>(lParam);
        if (minimum_.x > 0) info->ptMinTrackSize = minimum_;
        result = 0;
        return TRUE;
      }
      default:
        return FALSE;
    }
  }

 private:
  struct SIZE_ {
    LONG cx = 0;
    LONG cy = 0;
  };
  struct Control {
    HWND window;
    DWORD flags;
    RECT start;
  };
  SIZE_ start_;
  POINT minimum_{0, 0};
  std::vector<Control> controls_;
};

// Data exchange between members and controls: with `save` FALSE the controls are set from the
// values, with TRUE the values are read back. T implements DoDataExchange with these.
template <class T>
class CWinDataExchange {
 public:
  void DDX_Check(int id, int& value, BOOL save) {
    HWND dialog = static_cast<T*>(this)->m_hWnd;
    if (save) value = static_cast<int>(::IsDlgButtonChecked(dialog, id));
    else ::CheckDlgButton(dialog, id, static_cast<UINT>(value));
  }
  void DDX_Check(int id, bool& value, BOOL save) {
    int state = value ? BST_CHECKED : BST_UNCHECKED;
    DDX_Check(id, state, save);
    value = state == BST_CHECKED;
  }
  // A group of radio buttons from `firstId` to the end of its group: the index of the checked
  // one (-1 for none).
  void DDX_Radio(int firstId, int& index, BOOL save) {
    HWND dialog = static_cast<T*>(this)->m_hWnd;
    HWND button = ::GetDlgItem(dialog, firstId);
    int position = 0;
    if (save) index = -1;
    for (int id = firstId; button != nullptr; ++id, ++position) {
      button = ::GetDlgItem(dialog, id);
      if (button == nullptr || (id != firstId && (::GetWindowLongW(button, GWL_STYLE) & static_cast<LONG>(WS_GROUP)) != 0))
        break;
      if (save) {
        if (::SendMessageW(button, BM_GETCHECK, 0, 0) == BST_CHECKED) index = position;
      } else {
        ::SendMessageW(button, BM_SETCHECK, position == index ? BST_CHECKED : BST_UNCHECKED, 0);
      }
    }
  }
  void DDX_Text(int id, std::u16string& text, BOOL save) {
    HWND control = ::GetDlgItem(static_cast<T*>(this)->m_hWnd, id);
    if (control == nullptr) return;
    if (save) {
      const int length = ::GetWindowTextLengthW(control);
      text.assign(static_cast<size_t>(length) + 1, u'\0');
      text.resize(static_cast<size_t>(::GetWindowTextW(control, text.data(), length + 1)));
    } else {
      ::SetWindowTextW(control, text.c_str());
    }
  }
};

// The procedures behind the window and dialog implementation classes, and what they need of
// the layer.
#include <ui/Dialog.h>

#include "Host.h"

#include <w32/handleapi.h>
#include <w32/winerror.h>

namespace ui {
namespace {

thread_local CDialogImplRoot* t_dialogBeingCreated = nullptr;

// The dialog slot of a dialog whose object is gone.
constexpr LONG_PTR kDetached = -1;

CWindowImplRoot* ObjectOf(HWND window) {
  return reinterpret_cast<CWindowImplRoot*>(GetWindowLongPtrW(window, GWLP_USERDATA));
}

}  // namespace

BOOL AttachSurface(HWND window, const CREATESTRUCTW* create) {
  if (create == nullptr || FindSurface(window) != nullptr) return FALSE;
  AttachHostSurface(window, static_cast<DWORD>(create->style), create->dwExStyle, create->hwndParent,
                    RECT{create->x, create->y, create->x + create->cx, create->y + create->cy});
  return TRUE;
}

ATOM RegisterImplClass(LPCWSTR className, UINT style, HBRUSH background, HICON icon) {
  WNDCLASSEXW windowClass = {};
  windowClass.cbSize = sizeof windowClass;
  windowClass.style = style;
  windowClass.lpfnWndProc = ImplWindowProc;
  windowClass.hbrBackground = background;
  windowClass.hIcon = icon;
  windowClass.lpszClassName = className;
  const ATOM atom = RegisterClassExW(&windowClass);
  return atom;  // 0 with ERROR_CLASS_ALREADY_EXISTS when it is there already
}

LRESULT CALLBACK ImplWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  CWindowImplRoot* object = nullptr;
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
    object = static_cast<CWindowImplRoot*>(create->lpCreateParams);
    if (object == nullptr) return FALSE;
    object->m_hWnd = window;
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(object));
    EnsureApplication();
    AttachSurface(window, create);
  } else {
    object = ObjectOf(window);
  }
  if (object == nullptr) return DefWindowProcW(window, message, wParam, lParam);
  LRESULT result = 0;
  const BOOL handled = object->ProcessWindowMessage(window, message, wParam, lParam, result, 0);
  if (!handled) result = object->DefWindowProc(message, wParam, lParam);
  if (message == WM_NCDESTROY) {
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    object->m_hWnd = nullptr;
    object->OnFinalMessage(window);
  }
  return result;
}

void DetachObject(HWND window, CWindowImplRoot* object) {
  if (!IsWindow(window)) return;
  const DWORD error = GetLastError();
  if (GetWindowLongPtrW(window, GWLP_USERDATA) == reinterpret_cast<LONG_PTR>(object))
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
  // A dialog's object is its first base, at the same address.
  if (GetWindowLongPtrW(window, DWLP_USER) == reinterpret_cast<LONG_PTR>(object))
    SetWindowLongPtrW(window, DWLP_USER, kDetached);
  SetLastError(error);
}

void SetDialogBeingCreated(CDialogImplRoot* dialog) { t_dialogBeingCreated = dialog; }

INT_PTR CALLBACK ImplDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  const LONG_PTR slot = GetWindowLongPtrW(dialog, DWLP_USER);
  if (slot == kDetached) return FALSE;
  auto* object = reinterpret_cast<CDialogImplRoot*>(slot);
  if (object == nullptr) {
    object = t_dialogBeingCreated;
    if (object == nullptr) return FALSE;
    t_dialogBeingCreated = nullptr;
    object->m_hWnd = dialog;
    SetWindowLongPtrW(dialog, DWLP_USER, reinterpret_cast<LONG_PTR>(object));
  }
  LRESULT result = 0;
  const BOOL handled = object->ProcessWindowMessage(dialog, message, wParam, lParam, result, 0);
  if (message == WM_NCDESTROY) {
    SetWindowLongPtrW(dialog, DWLP_USER, 0);
    object->m_hWnd = nullptr;
    object->OnFinalMessage(dialog);
    return FALSE;
  }
  if (!handled) return FALSE;
  switch (message) {
    case WM_INITDIALOG:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSTATIC:
      return static_cast<INT_PTR>(result);
    default:
      SetWindowLongPtrW(dialog, DWLP_MSGRESULT, result);
      return TRUE;
  }
}

}  // namespace ui

BOOL CWindow::CenterWindow(HWND around) const {
  RECT area = {};
  if (around == nullptr) around = ::GetParent(m_hWnd);
  if (around == nullptr || !::GetWindowRect(around, &area)) ::GetWindowRect(::GetDesktopWindow(), &area);
  RECT self = {};
  if (!::GetWindowRect(m_hWnd, &self)) return FALSE;
  const int width = self.right - self.left;
  const int height = self.bottom - self.top;
  return ::SetWindowPos(m_hWnd, nullptr, (area.left + area.right - width) / 2, (area.top + area.bottom - height) / 2, 0,
                        0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// The base of the control classes: a surface made from the creation record, placed in its
// parent's widget, and the window procedure shared by every control class.
#pragma once

#include "Surface.h"

namespace ui {

class ControlSurface : public Surface {
 public:
  ControlSurface(HWND window, const CREATESTRUCTW& create)
      : Surface(window, static_cast<DWORD>(create.style), create.dwExStyle), create_(create) {}

 protected:
  QWidget* ParentWidget() const { return WidgetOf(create_.hwndParent); }
  // Takes the widget, places it at the creation rectangle (height `cy` when given) and leaves it
  // hidden until the window is shown.
  void Attach(QWidget* widget, int cy = -1) {
    SetWidget(widget);
    Place(create_.x, create_.y, create_.cx, cy >= 0 ? cy : create_.cy);
    widget->setVisible(false);
    widget->setEnabled((style_ & WS_DISABLED) == 0);
  }
  int Id() const { return static_cast<int>(GetWindowLongPtrW(hwnd, GWLP_ID)); }

  CREATESTRUCTW create_;
};

template <class T>
LRESULT CALLBACK ControlProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    EnsureApplication();
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
    RegisterSurface(window, new T(window, *create));
    return DefWindowProcW(window, message, wParam, lParam);
  }
  if (Surface* surface = FindSurface(window)) {
    if (message == WM_SETFONT) {
      QFont font;
      const auto handle = reinterpret_cast<HFONT>(wParam);
      if (FontOfHandle(handle, &font) && surface->Widget() != nullptr) surface->Widget()->setFont(font);
      surface->font = handle;
      return 0;
    }
    if (message == WM_GETFONT) return reinterpret_cast<LRESULT>(surface->font);
    bool handled = true;
    const LRESULT result = surface->Message(message, wParam, lParam, &handled);
    if (handled) return result;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

template <class T>
void RegisterControlClass(LPCWSTR name) {
  WNDCLASSEXW windowClass = {};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = ControlProc<T>;
  windowClass.lpszClassName = name;
  RegisterClassExW(&windowClass);
}

// Copies text into a caller's buffer of `capacity` characters (terminated); returns the count.
LRESULT CopyOut(const std::u16string& text, LPWSTR buffer, size_t capacity);

// Registration entry points of the control families.
void RegisterBasicControls();
void RegisterListView();
void RegisterTrackbar();
void RegisterTreeView();
void RegisterStatusBar();
void RegisterToolTips();
void RegisterMenuBar();
void RegisterSplitter();

}  // namespace ui

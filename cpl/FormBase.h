// The page interface of the control panel and the base every page is built on: a modeless
// child dialog on a template, with a resize map and data exchange, that the main frame shows in
// the right pane of its splitter and keeps current.
#pragma once

#include <ui/Dialog.h>

#include "OstrelStatus.h"

// What the main frame asks of a page. The operations keep their slot order; the defaults are
// the behaviour of most pages. Pages are owned by their concrete type, never deleted through
// this interface.
class FormBase {
 public:
  // The page's window, which the main frame puts into the splitter.
  virtual CWindow& GetWindow() = 0;
  // WM_INITDIALOG, after the base's own initialisation; the result is the message's result.
  virtual LRESULT OnInitDialog(UINT message, WPARAM wParam, LPARAM lParam, BOOL& handled);
  // The page becomes current: refreshed, then shown.
  virtual void Show();
  // The page stops being current.
  virtual void Hide();
  // Every WM_SIZE, before the resize map moves the controls; and once the page became current.
  virtual void OnSize();
  virtual void Reserved();
  // Every WM_TIMER of the page window.
  virtual void OnTimer(UINT_PTR timerId);
  // Reads the driver and writes the controls.
  virtual void Update() = 0;

 protected:
  ~FormBase() = default;
};

// The program title (string 128): the main window's caption, the tray tip and the caption of
// every message box.
std::u16string ProgramTitle();

// The error box's text: "<text> (Status=<status name>)." and, for the statuses that have one,
// a line that explains the status.
std::u16string FormatStatusError(LPCWSTR text, DWORD status);

// A modal run of the control panel (a message box or a modal dialog) while this object lives.
// The message loop runs inside such a run, so driver notifications are handled while the handler
// that opened it waits; whatever destroys pages or windows waits until no run is active.
class ModalRun {
 public:
  ModalRun();
  ~ModalRun();
  ModalRun(const ModalRun&) = delete;
  ModalRun& operator=(const ModalRun&) = delete;
};
bool IsModalRunActive();
// `message` is posted to `window` each time the last active modal run ends (null: nothing).
void SetModalRunEndTarget(HWND window, UINT message);

// A page on the dialog template T::IDD. T declares its resize map (kResizeMap) and may declare
//   BOOL ProcessPageMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result)
// with its own message map, which is tried first.
template <class T>
class FormBaseImpl : public CDialogImpl<T>, public FormBase, public CDialogResize<T>, public CWinDataExchange<T> {
 public:
  CWindow& GetWindow() override { return *this; }

  BOOL ProcessWindowMessage(HWND, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result, DWORD) override {
    T* self = static_cast<T*>(this);
    if constexpr (requires { self->ProcessPageMessage(message, wParam, lParam, result); }) {
      if (self->ProcessPageMessage(message, wParam, lParam, result)) return TRUE;
    }
    switch (message) {
      case WM_INITDIALOG: {
        // No size grip, the template's size as the smallest size, no forced style.
        this->DlgResize_Init(false, true, 0);
        if ((this->GetExStyle() & static_cast<LONG>(WS_EX_CLIENTEDGE)) == 0) this->ModifyStyleEx(0, WS_EX_CLIENTEDGE);
        BOOL handled = TRUE;
        result = OnInitDialog(message, wParam, lParam, handled);
        return TRUE;
      }
      case WM_TIMER:
        OnTimer(wParam);
        result = 0;
        return TRUE;
      case WM_SIZE: {
        // The resize map moves the controls first, so the page hears its size with its controls
        // already where the size puts them (a list's columns follow the list's new width).
        const BOOL taken = this->ProcessResizeMessage(message, wParam, lParam, result);
        OnSize();
        return taken;
      }
      default:
        break;
    }
    return this->ProcessResizeMessage(message, wParam, lParam, result);
  }

  // Shows the error box of a failed operation, owned by the page, and waits for it to close.
  void ShowStatusError(LPCWSTR text, DWORD status) {
    const std::u16string message = FormatStatusError(text, status);
    const std::u16string title = ProgramTitle();
    const ModalRun modal;
    ::MessageBoxW(this->m_hWnd, message.c_str(), title.c_str(), MB_OK | MB_ICONERROR);
  }
};

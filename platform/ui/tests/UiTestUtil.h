// Shared helpers of the layer's tests: the headless platform, a dialog procedure that records
// what reaches the parent, and handles of the dialogs under test.
#pragma once

#include <commctrl.h>
#include <ui/MessageLoop.h>
#include <ui/TestDriver.h>

#include <w32/handleapi.h>
#include <w32/winerror.h>
#include <w32/processthreadsapi.h>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace uitest {

// What a parent received: the message and its parameters, decoded for WM_COMMAND, WM_NOTIFY
// and the scroll messages.
struct Received {
  UINT message = 0;
  UINT code = 0;        // notification code (WM_COMMAND high word, NMHDR code, TB_ code)
  UINT_PTR id = 0;      // control id
  HWND control = nullptr;
  int item = -1;        // LVN_ITEMCHANGED
  UINT oldState = 0;
  UINT newState = 0;
  LPARAM itemData = 0;
  int position = 0;     // TB_THUMBTRACK and TB_THUMBPOSITION
  LPARAM lParam = 0;    // of messages from WM_APP on
  DWORD thread = 0;
};

inline std::vector<Received>& Log() {
  static std::vector<Received> log;
  return log;
}

// Extra behaviour a test gives the recording procedure; returns true when it answered.
inline std::function<bool(HWND, UINT, WPARAM, LPARAM, INT_PTR*)>& Hook() {
  static std::function<bool(HWND, UINT, WPARAM, LPARAM, INT_PTR*)> hook;
  return hook;
}

// Records the parent's messages; IDOK and IDCANCEL end the dialog with their id.
inline INT_PTR CALLBACK RecordingDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  INT_PTR answer = 0;
  if (Hook() && Hook()(dialog, message, wParam, lParam, &answer)) return answer;
  Received r;
  r.message = message;
  r.thread = GetCurrentThreadId();
  switch (message) {
    case WM_COMMAND:
      r.code = HIWORD(wParam);
      r.id = LOWORD(wParam);
      r.control = reinterpret_cast<HWND>(lParam);
      Log().push_back(r);
      if (r.id == IDOK || r.id == IDCANCEL) EndDialog(dialog, static_cast<INT_PTR>(r.id));
      return TRUE;
    case WM_NOTIFY: {
      const auto* header = reinterpret_cast<const NMHDR*>(lParam);
      if (header->code == NM_CUSTOMDRAW) return FALSE;  // not logged: painting repeats it
      r.code = header->code;
      r.id = header->idFrom;
      r.control = header->hwndFrom;
      if (header->code == LVN_ITEMCHANGED) {
        const auto* change = reinterpret_cast<const NMLISTVIEW*>(lParam);
        r.item = change->iItem;
        r.oldState = change->uOldState;
        r.newState = change->uNewState;
        r.itemData = change->lParam;
      }
      Log().push_back(r);
      return TRUE;
    }
    case WM_VSCROLL:
    case WM_HSCROLL:
      r.code = LOWORD(wParam);
      r.position = HIWORD(wParam);
      r.control = reinterpret_cast<HWND>(lParam);
      r.id = static_cast<UINT_PTR>(GetDlgCtrlID(r.control));
      Log().push_back(r);
      return TRUE;
    case WM_TIMER:
      r.id = wParam;
      Log().push_back(r);
      return TRUE;
    case WM_CLOSE:  // recorded, then left to the dialog's default: IDCANCEL
      Log().push_back(r);
      return FALSE;
    default:
      if (message >= WM_APP) {
        r.id = wParam;
        r.lParam = lParam;
        Log().push_back(r);
        return TRUE;
      }
      return FALSE;
  }
}

// The received entries of one message (and code, when given).
inline std::vector<Received> Only(UINT message) {
  std::vector<Received> found;
  for (const Received& r : Log())
    if (r.message == message) found.push_back(r);
  return found;
}

class UiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseHeadlessPlatform();
    Log().clear();
    Hook() = nullptr;
  }
  void TearDown() override {
    for (HWND window : windows_)
      if (IsWindow(window)) DestroyWindow(window);
    Settle();
    Hook() = nullptr;
  }
  HWND Keep(HWND window) {
    windows_.push_back(window);
    return window;
  }
  // Creates a modeless dialog from the template with the recording procedure and shows it.
  HWND Open(const DialogTemplate& dialogTemplate) {
    HWND dialog = Keep(CreateDialogIndirectParamW(nullptr, &dialogTemplate, nullptr, RecordingDialogProc, 0));
    if (dialog != nullptr) {
      ShowWindow(dialog, SW_SHOW);
      WaitFor([dialog] { return IsShown(dialog); });
    }
    return dialog;
  }

 private:
  std::vector<HWND> windows_;
};

}  // namespace uitest

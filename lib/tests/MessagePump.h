// Test helpers for code that talks to windows: a pump that handles the calling thread's
// messages until a condition holds or a deadline passes, and a window class registered once.
#pragma once

#include <testsupport/Wait.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <functional>

// Handles what is in the calling thread's queue now.
inline void PumpPending() {
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
}

// Handles posted and sent messages of the calling thread until `done()` is true; false when
// the limit passed first. It sleeps only in MsgWaitForMultipleObjects, which wakes on input.
inline bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = testsupport::kWaitLimit) {
  const auto pumped = [&] {
    PumpPending();
    return done();
  };
  return testsupport::WaitUntil(pumped, limit, [](std::chrono::milliseconds left) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(std::min<long long>(left.count(), 100)),
                              QS_ALLINPUT);
  });
}

// A message-only window of a class registered (once per name) with `procedure`.
inline HWND CreateMessageWindow(LPCWSTR className, WNDPROC procedure) {
  WNDCLASSEXW windowClass = {};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = procedure;
  windowClass.lpszClassName = className;
  RegisterClassExW(&windowClass);  // ERROR_CLASS_ALREADY_EXISTS from an earlier test is fine
  return CreateWindowExW(0, className, u"test", WS_OVERLAPPED, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
}

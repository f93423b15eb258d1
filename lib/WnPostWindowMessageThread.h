// WnPostWindowMessageThread: a thread that turns the signals of a handle into posted window
// messages, so that a window thread learns of them in its message loop. The control panel uses
// it to wake its main window for the driver's notification event.
#pragma once

#include <windows.h>

#include "WnHandle.h"

class WnPostWindowMessageThread : public WnThreadCallbackInterface {
 public:
  // Creates the stop event (auto-reset, not signalled); a failure leaves it empty and Start
  // tries again.
  WnPostWindowMessageThread();
  WnPostWindowMessageThread(const WnPostWindowMessageThread&) = delete;
  WnPostWindowMessageThread& operator=(const WnPostWindowMessageThread&) = delete;

  // The thread body: posts `message` (wParam 0, lParam 0) to the window each time the watched
  // handle is signalled, until the stop event is. Runs on the object's own thread.
  DWORD ThreadProc() override;
  // Stops the thread.
  virtual ~WnPostWindowMessageThread();

  // Starts watching `watchedHandle` (not owned; it must stay valid until Stop). 183 while a
  // thread is held (nothing is changed then); the stop event's creation error when it could
  // not be made; else WnThread::Start's result.
  DWORD Start(HWND window, HANDLE watchedHandle, UINT message);
  // Signals the stop event and waits for the thread without time-out; 0 when no thread runs.
  // Call it from a thread other than the watching one.
  DWORD Stop();

 private:
  WnThread m_thread;
  HWND m_window = nullptr;          // receives the messages
  HANDLE m_watchedHandle = nullptr;  // not owned
  WnEvent m_stopEvent;              // auto-reset
  UINT m_message = 0;
};

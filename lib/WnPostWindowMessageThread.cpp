// WnPostWindowMessageThread: posts a window message for each signal of a watched handle.
#include "WnPostWindowMessageThread.h"

namespace {

// After a failed wait the thread waits this long for the stop event alone before it tries
// again, so a handle that has gone for good neither spins the processor nor delays a stop.
constexpr DWORD kRetryDelayMs = 100;

}  // namespace

WnPostWindowMessageThread::WnPostWindowMessageThread() { m_stopEvent.Create(false, false, nullptr); }

WnPostWindowMessageThread::~WnPostWindowMessageThread() { Stop(); }

DWORD WnPostWindowMessageThread::Start(HWND window, HANDLE watchedHandle, UINT message) {
  if (m_thread.Get() != nullptr) return ERROR_ALREADY_EXISTS;
  if (m_stopEvent.Get() == nullptr) {
    // Without a stop event the thread could never be stopped.
    const DWORD error = m_stopEvent.Create(false, false, nullptr);
    if (error != ERROR_SUCCESS) return error;
  }
  m_window = window;
  m_watchedHandle = watchedHandle;
  m_message = message;
  return m_thread.Start(this);
}

DWORD WnPostWindowMessageThread::Stop() {
  // Only a running thread consumes the signal; left set it would end the next thread at once.
  if (m_thread.Get() == nullptr) return ERROR_SUCCESS;
  m_stopEvent.Set();
  return m_thread.Wait(INFINITE);
}

DWORD WnPostWindowMessageThread::ThreadProc() {
  const HANDLE handles[2] = {m_stopEvent.Get(), m_watchedHandle};
  for (;;) {
    const DWORD result = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    if (result == WAIT_OBJECT_0) return ERROR_SUCCESS;
    if (result == WAIT_OBJECT_0 + 1) {
      PostMessageW(m_window, m_message, 0, 0);
      continue;
    }
    // The wait failed (the watched handle is not waitable, say): keep listening for the stop.
    const DWORD stop = WaitForSingleObject(m_stopEvent.Get(), kRetryDelayMs);
    if (stop == WAIT_OBJECT_0) return ERROR_SUCCESS;
    if (stop != WAIT_TIMEOUT) return GetLastError();
  }
}

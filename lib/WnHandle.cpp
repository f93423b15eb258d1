// The Wn wrappers of handles, events, mutexes, threads and waitable timers.
#include "WnHandle.h"

namespace {

// Thread entry: the only argument is the callback interface.
unsigned ThreadEntry(void* parameter) {
  return static_cast<WnThreadCallbackInterface*>(parameter)->ThreadProc();
}

// Timer APC: the argument is the callback interface.
VOID CALLBACK TimerApc(LPVOID argument, DWORD timerLowValue, DWORD timerHighValue) {
  static_cast<WnWaitableTimerCallbackInterface*>(argument)->OnTimer(timerLowValue, timerHighValue);
}

// Win32 result of a BOOL call.
DWORD Result(BOOL ok) { return ok ? ERROR_SUCCESS : GetLastError(); }

}  // namespace

WnHandle::~WnHandle() { Close(); }

DWORD WnHandle::Close() {
  if (m_handle == nullptr) return ERROR_SUCCESS;
  const DWORD result = Result(CloseHandle(m_handle));
  m_handle = nullptr;
  return result;
}

WnEvent::~WnEvent() = default;

DWORD WnEvent::Create(bool manualReset, bool initialState, LPCWSTR name) {
  Close();
  m_handle = CreateEventW(nullptr, manualReset, initialState, name);
  return m_handle != nullptr ? ERROR_SUCCESS : GetLastError();
}

DWORD WnEvent::Set() { return Result(SetEvent(m_handle)); }

DWORD WnEvent::Reset() { return Result(ResetEvent(m_handle)); }

WnMutex::~WnMutex() = default;

DWORD WnMutex::Create(bool initialOwner, LPCWSTR name) {
  Close();
  m_handle = CreateMutexW(nullptr, initialOwner, name);
  return GetLastError();
}

WnThread::~WnThread() = default;

DWORD WnThread::Start(WnThreadCallbackInterface* callback, DWORD stackSize, DWORD creationFlags) {
  if (m_handle != nullptr) return ERROR_ALREADY_EXISTS;
  unsigned id = 0;
  const uintptr_t handle = _beginthreadex(nullptr, stackSize, ThreadEntry, callback, creationFlags, &id);
  if (handle == 0) {
    m_threadId = 0;
    return GetLastError();
  }
  m_handle = reinterpret_cast<HANDLE>(handle);
  m_threadId = id;
  return ERROR_SUCCESS;
}

DWORD WnThread::Wait(DWORD milliseconds) {
  if (m_handle == nullptr) return ERROR_SUCCESS;
  const DWORD result = WaitForSingleObject(m_handle, milliseconds);
  if (result != WAIT_OBJECT_0) return result;
  Close();
  return ERROR_SUCCESS;
}

WnWaitableTimer::~WnWaitableTimer() { Cancel(); }

DWORD WnWaitableTimer::Create(bool manualReset, SECURITY_ATTRIBUTES* security, LPCWSTR name) {
  Cancel();
  Close();
  m_handle = CreateWaitableTimerW(security, manualReset, name);
  return m_handle != nullptr ? ERROR_SUCCESS : GetLastError();
}

DWORD WnWaitableTimer::Set(LONG periodMs, WnWaitableTimerCallbackInterface* callback, bool resume) {
  if (periodMs <= 0) return ERROR_INVALID_PARAMETER;
  LARGE_INTEGER dueTime;
  dueTime.QuadPart = -static_cast<LONGLONG>(periodMs);
  return Result(SetWaitableTimer(m_handle, &dueTime, periodMs, callback != nullptr ? TimerApc : nullptr,
                                 callback, resume));
}

DWORD WnWaitableTimer::Cancel() {
  if (m_handle == nullptr) return ERROR_SUCCESS;
  return Result(CancelWaitableTimer(m_handle));
}

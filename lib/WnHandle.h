// The Wn wrappers of Windows kernel objects: a handle owner, events, mutexes, threads and
// waitable timers, and the callback interfaces with the forwarders that bind them to members.
//
// Every operation returns a Win32 error code (0 = success). An object owns at most one handle;
// Create releases a held handle first; the destructor closes what is still open and ignores a
// failure to close. The wrappers hold no locks: their owners serialise create, close and use.
#pragma once

#include <windows.h>

// Owns one handle (null when empty).
class WnHandle {
 public:
  WnHandle() = default;
  explicit WnHandle(HANDLE handle) : m_handle(handle) {}
  WnHandle(const WnHandle&) = delete;
  WnHandle& operator=(const WnHandle&) = delete;
  virtual ~WnHandle();

  // Closes a held handle; 0, or the last error when closing failed. 0 when empty.
  DWORD Close();
  HANDLE Get() const { return m_handle; }

 protected:
  HANDLE m_handle = nullptr;
};

class WnEvent : public WnHandle {
 public:
  WnEvent() = default;
  explicit WnEvent(HANDLE handle) : WnHandle(handle) {}
  ~WnEvent() override;

  DWORD Create(bool manualReset, bool initialState, LPCWSTR name);
  DWORD Set();
  DWORD Reset();
};

class WnMutex : public WnHandle {
 public:
  ~WnMutex() override;

  // Returns the last error right after CreateMutexW, so a caller sees ERROR_ALREADY_EXISTS
  // (with the handle held) when the named mutex existed already.
  DWORD Create(bool initialOwner, LPCWSTR name);
};

// The thread entry point of a WnThread.
class WnThreadCallbackInterface {
 public:
  virtual DWORD ThreadProc() = 0;

 protected:
  ~WnThreadCallbackInterface() = default;
};

// Binds WnThreadCallbackInterface to a member function of T. Null object: does nothing.
template <class T>
class WnThreadCallbackForwarderT final : public WnThreadCallbackInterface {
 public:
  typedef DWORD (T::*Method)();

  WnThreadCallbackForwarderT() = default;
  WnThreadCallbackForwarderT(T* object, Method method) : m_object(object), m_method(method) {}
  void Bind(T* object, Method method) {
    m_object = object;
    m_method = method;
  }

  DWORD ThreadProc() override { return m_object != nullptr ? (m_object->*m_method)() : 0; }

 private:
  T* m_object = nullptr;
  Method m_method = nullptr;
};

class WnThread : public WnHandle {
 public:
  ~WnThread() override;

  // Starts a thread that returns callback->ThreadProc() as its exit code. 183 when a thread
  // handle is held already (also when that thread has ended but nobody waited for it).
  DWORD Start(WnThreadCallbackInterface* callback, DWORD stackSize = 0, DWORD creationFlags = 0);
  // No handle: 0. Otherwise waits; WAIT_OBJECT_0 closes the handle and gives 0, any other wait
  // result is returned unchanged and the handle stays.
  DWORD Wait(DWORD milliseconds);
  DWORD GetId() const { return m_threadId; }

 private:
  DWORD m_threadId = 0;
};

// The completion routine of a WnWaitableTimer; runs on the thread that set the timer while it
// waits alertably, with the two halves of the expiry time.
class WnWaitableTimerCallbackInterface {
 public:
  virtual void OnTimer(DWORD timerLowValue, DWORD timerHighValue) = 0;

 protected:
  ~WnWaitableTimerCallbackInterface() = default;
};

template <class T>
class WnWaitableTimerCallbackForwarderT : public WnWaitableTimerCallbackInterface {
 public:
  typedef void (T::*Method)(DWORD timerLowValue, DWORD timerHighValue);

  WnWaitableTimerCallbackForwarderT() = default;
  WnWaitableTimerCallbackForwarderT(T* object, Method method) : m_object(object), m_method(method) {}
  void Bind(T* object, Method method) {
    m_object = object;
    m_method = method;
  }

  void OnTimer(DWORD timerLowValue, DWORD timerHighValue) override {
    if (m_object != nullptr) (m_object->*m_method)(timerLowValue, timerHighValue);
  }

 private:
  T* m_object = nullptr;
  Method m_method = nullptr;
};

class WnWaitableTimer : public WnHandle {
 public:
  // Cancels before closing, so no completion routine runs after destruction.
  ~WnWaitableTimer() override;

  DWORD Create(bool manualReset, SECURITY_ATTRIBUTES* security, LPCWSTR name);
  // Arms the timer with a period of periodMs (> 0, else 87) and a first expiry almost at once:
  // the due time is -periodMs in 100 ns units. The callback, if any, runs as an APC.
  DWORD Set(LONG periodMs, WnWaitableTimerCallbackInterface* callback, bool resume);
  DWORD Cancel();
};

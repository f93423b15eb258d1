// The object manager of the stand-in: kernel objects, the process's handle table and the wait
// engine they share.
//
// Every waitable object derives from KObject and answers two questions under the kernel lock:
// "am I signalled for this thread" and "consume the signal for this thread" (an auto-reset event
// resets itself, a mutex becomes owned). The wait engine is written once on top of that: a waiting
// thread links a wait block into the wait list of each object it waits for, and whoever signals an
// object satisfies the waits that can be satisfied at once, on behalf of the waiting threads, in
// the order they started waiting. A released waiter therefore owns its result even if the object
// is reset again before the waiter runs, as on Windows.
//
// One lock per process (the kernel lock) guards the handle table and the state of every object.
#pragma once

#include <w32/errormap.h>
#include <w32/wintypes.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace w32 {

enum class ObjectType {
  Event,
  Mutex,
  Thread,
  WaitableTimer,
  File,
  RegistryKey,
  EventSource,
  MessageQueue,
  Process,
};

class ThreadObject;
struct WaitBlock;

// One link of a wait block in the wait list of one object. Left uninitialised until the wait
// links it (a wait block holds room for 64 and most waits use one or two).
struct WaitEntry {
  WaitBlock* block;
  WaitEntry* prev;
  WaitEntry* next;
};

using SteadyClock = std::chrono::steady_clock;

// The process's kernel lock (never destroyed, so detached helper threads may use it at exit).
std::mutex& KernelLock();

// Wakes `thread` from its wait once the kernel lock is released (kernel lock held). Waking
// after the unlock spares the woken thread running only to block on the lock its waker holds.
void WakeLater(ThreadObject* thread);
// Issues the wakes this thread deferred; call right after releasing the kernel lock.
void WakePending();

// Holds the kernel lock for a scope and issues the deferred wakes after releasing it. The scope
// may give the lock up early through Lock() (a wait does, so that what follows its last look at
// the objects takes the lock no more); the wakes are still issued at its end.
class KernelGuard {
 public:
  KernelGuard() : lock_(KernelLock()) {}
  ~KernelGuard() {
    if (lock_.owns_lock()) lock_.unlock();
    WakePending();
  }
  KernelGuard(const KernelGuard&) = delete;
  KernelGuard& operator=(const KernelGuard&) = delete;

  std::unique_lock<std::mutex>& Lock() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

class KObject {
 public:
  explicit KObject(ObjectType type) : type_(type) {}
  KObject(const KObject&) = delete;
  KObject& operator=(const KObject&) = delete;
  virtual ~KObject() = default;

  ObjectType Type() const { return type_; }

  // Waitable objects override these; both run under the kernel lock.
  virtual bool IsWaitable() const { return false; }
  virtual bool IsSignalled(const ThreadObject* waiter) const;
  // Consumes the signal for `waiter`; returns WAIT_ABANDONED_0 for an abandoned mutex, else 0.
  virtual DWORD Consume(ThreadObject* waiter);
  // An object whose state can change without anyone in this process signalling it (a mutex
  // shared with other processes) asks waiters to look again at this interval.
  virtual bool NeedsPolling() const { return false; }
  // Called under the kernel lock when the last handle to the object is closed.
  virtual void OnLastHandleClosed() {}

  void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  // Satisfies, in arrival order, every wait on this object that can be satisfied now.
  // Called under the kernel lock by whoever made the object signalled.
  void SignalWaiters();

  // Wait list and handle count: kernel lock only.
  WaitEntry* waitHead = nullptr;
  WaitEntry* waitTail = nullptr;
  DWORD handleCount = 0;

 private:
  ObjectType type_;
  std::atomic<long> refs_{1};
};

// Handle table. Handles are index + 1; the table takes its own reference on insertion.
// Returns the new handle, or null with ERROR_NOT_ENOUGH_MEMORY set.
HANDLE InsertHandle(KObject* object, DWORD access);
HANDLE InsertHandleLocked(KObject* object, DWORD access);  // kernel lock held
// Looks a handle up under the kernel lock (held by the caller) without taking a reference.
// `type` null accepts any type. Sets ERROR_INVALID_HANDLE or ERROR_ACCESS_DENIED on failure.
KObject* LookupHandleLocked(HANDLE handle, const ObjectType* type, DWORD access);
// Looks a handle up and returns the object with a reference the caller must Release.
KObject* ReferenceHandle(HANDLE handle, ObjectType type, DWORD access);

template <class T>
T* ReferenceHandleAs(HANDLE handle, ObjectType type, DWORD access) {
  return static_cast<T*>(ReferenceHandle(handle, type, access));
}

// Waits on up to 64 handles (wait for any or for all) with Windows wait results; count 0 is a
// sleep that alertable APCs can end. `extra`, when given, is one more object after the handles
// (wait index `count`) that has no handle of its own: the message queue of the waiting thread.
DWORD WaitForHandles(DWORD count, const HANDLE* handles, bool waitAll, DWORD milliseconds,
                     bool alertable, KObject* extra = nullptr);

// The device connections that a blocked wait reads itself instead of leaving them to the
// process's I/O thread (see DeviceFile.cpp): those that delivered the signals of the objects
// waited on before, that complete requests whose events are waited on, or the device files
// waited on themselves. A thread woken by what it reads itself needs no other thread to run.
struct DeviceClaim {
  static constexpr int kMaxFiles = 8;
  KObject* files[kMaxFiles];  // read by this thread while it waits (each referenced)
  int count = 0;
  KObject* wanted[kMaxFiles];  // depended on, but read by someone else (each referenced)
  int wantedCount = 0;
  // No object of the wait is known to be signalled by a device: every connection that a
  // caller reads itself goes back to the I/O thread while this thread waits.
  bool generic = false;
  // Some object of the wait is not known to be signalled by a device.
  bool partial = false;
};
// What the device files (a library above this one) do for a blocking wait; set once, when
// their I/O thread starts, and never before a device file exists.
struct DeviceWaitHooks {
  // Fills `claim` for a wait on `objects` (kernel lock not held). `wakeFd` is the waiting
  // thread's eventfd, created here when the thread first claims a connection; without it
  // nothing is claimed.
  void (*claim)(KObject* const* objects, DWORD count, int* wakeFd, DeviceClaim& claim);
  // Waits until a claimed connection has something, `wakeFd` is readable or `milliseconds`
  // (-1: no limit) have passed, and handles what the connections hold (kernel lock not held).
  void (*wait)(DeviceClaim& claim, int wakeFd, int milliseconds);
  // Gives the claimed connections back and ends the claim's other effects.
  void (*release)(DeviceClaim& claim);
};
void SetDeviceWaitHooks(const DeviceWaitHooks* hooks);
const DeviceWaitHooks* GetDeviceWaitHooks();

// Sets the event named by `handle` if it is an event of this process (kernel lock held) and
// returns it; returns null, without touching the last error, for anything else.
KObject* SetEventLocked(HANDLE handle);
KObject* ResetEventLocked(HANDLE handle);

// Converts a millisecond time-out into a deadline; INFINITE gives the far future.
SteadyClock::time_point DeadlineAfter(DWORD milliseconds);

// Reports, once per feature, that the program used something the stand-in does not provide,
// and sets ERROR_CALL_NOT_IMPLEMENTED.
void NotImplemented(const char* feature);

}  // namespace w32

// Waitable timers: one-shot and periodic, manual or auto reset, with an optional completion
// routine queued as an APC to the thread that set the timer.
//
// A per-process timer thread (started on first use, never stopped) sleeps until the earliest due
// time of the active timers, signals the timers that are due and queues their APCs. A timer has
// at most one APC queued at a time, so a periodic timer whose thread does not wait alertably
// runs its routine once per alertable wait, not once per period missed. Setting, cancelling and
// closing the last handle withdraw a queued APC, so the routine never runs after any of them.
#include "Object.h"
#include "ThreadObject.h"

#include <w32/handleapi.h>
#include <w32/synchapi.h>
#include <w32/sysinfoapi.h>
#include <w32/winerror.h>

#include <pthread.h>

#include <set>
#include <utility>

namespace w32 {
namespace {

class TimerObject;

// The active timers by due time, and the condition the timer thread sleeps on (kernel lock).
struct TimerQueue {
  std::set<std::pair<SteadyClock::time_point, TimerObject*>> due;
  std::condition_variable changed;
  bool threadStarted = false;
};

TimerQueue& Queue() {
  static auto* queue = new TimerQueue;  // never destroyed: the timer thread outlives main
  return *queue;
}

void* TimerThread(void*);

class TimerObject final : public KObject {
 public:
  explicit TimerObject(bool manualReset) : KObject(ObjectType::WaitableTimer), manualReset_(manualReset) {}
  ~TimerObject() override {
    if (apcThread_ != nullptr) apcThread_->Release();
  }

  bool IsWaitable() const override { return true; }
  bool IsSignalled(const ThreadObject*) const override { return signalled_; }
  DWORD Consume(ThreadObject*) override {
    if (!manualReset_) signalled_ = false;
    return 0;
  }
  void OnLastHandleClosed() override { CancelLocked(); }

  void SetLocked(SteadyClock::time_point due, LONG periodMs, PTIMERAPCROUTINE routine,
                 LPVOID argument, ThreadObject* thread) {
    CancelLocked();
    signalled_ = false;
    due_ = due;
    periodMs_ = periodMs;
    routine_ = routine;
    argument_ = argument;
    if (apcThread_ != nullptr) apcThread_->Release();
    apcThread_ = nullptr;
    if (routine != nullptr) {
      apcThread_ = thread;
      apcThread_->AddRef();
    }
    Activate();
  }

  void CancelLocked() {
    if (active_) {
      Queue().due.erase({due_, this});
      active_ = false;
      Release();  // the queue's reference
    }
    if (apcQueued_ && apcThread_ != nullptr) apcThread_->RemoveApcsOfLocked(this);
    apcQueued_ = false;
  }

  // The timer thread found this timer due (kernel lock held).
  void ExpireLocked(SteadyClock::time_point now) {
    Queue().due.erase({due_, this});
    active_ = false;
    signalled_ = true;
    if (waitHead != nullptr) SignalWaiters();
    if (routine_ != nullptr && !apcQueued_) {
      FILETIME expiry;
      GetSystemTimeAsFileTime(&expiry);
      ApcEntry apc;
      apc.routine = &TimerObject::RunApc;
      apc.argument1 = reinterpret_cast<ULONG_PTR>(this);
      apc.argument2 = expiry.dwLowDateTime;
      apc.argument3 = expiry.dwHighDateTime;
      apc.owner = this;
      apcQueued_ = apcThread_->QueueApcLocked(apc);
    }
    if (periodMs_ > 0) {
      const auto period = std::chrono::milliseconds(periodMs_);
      do due_ += period;
      while (due_ <= now);
      Activate();
    }
    Release();  // the queue's reference
  }

 private:
  void Activate() {
    AddRef();  // the queue holds the timer while it is active
    active_ = true;
    TimerQueue& queue = Queue();
    queue.due.insert({due_, this});
    if (!queue.threadStarted) {
      pthread_t thread;
      pthread_attr_t attributes;
      pthread_attr_init(&attributes);
      pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
      queue.threadStarted = pthread_create(&thread, &attributes, TimerThread, nullptr) == 0;
      pthread_attr_destroy(&attributes);
    }
    queue.changed.notify_one();
  }

  // The APC: runs the completion routine on the thread that set the timer.
  static void RunApc(ULONG_PTR timer, ULONG_PTR low, ULONG_PTR high) {
    auto* self = reinterpret_cast<TimerObject*>(timer);
    PTIMERAPCROUTINE routine;
    LPVOID argument;
    {
      KernelGuard guard;
      self->apcQueued_ = false;
      routine = self->routine_;
      argument = self->argument_;
    }
    if (routine != nullptr) routine(argument, static_cast<DWORD>(low), static_cast<DWORD>(high));
  }

  const bool manualReset_;
  bool signalled_ = false;
  bool active_ = false;
  bool apcQueued_ = false;
  SteadyClock::time_point due_;
  LONG periodMs_ = 0;
  PTIMERAPCROUTINE routine_ = nullptr;
  LPVOID argument_ = nullptr;
  ThreadObject* apcThread_ = nullptr;
};

void* TimerThread(void*) {
  TimerQueue& queue = Queue();
  std::unique_lock<std::mutex> lock(KernelLock());
  for (;;) {
    if (queue.due.empty()) {
      queue.changed.wait(lock);
      continue;
    }
    const SteadyClock::time_point now = SteadyClock::now();
    const auto first = *queue.due.begin();
    if (first.first > now) {
      queue.changed.wait_until(lock, first.first);
      continue;
    }
    first.second->ExpireLocked(now);
    lock.unlock();
    WakePending();
    lock.lock();
  }
  return nullptr;
}

// Converts a Windows due time to a steady-clock time: negative values are relative in 100 ns
// units, positive values absolute FILETIMEs, converted through the current system time.
SteadyClock::time_point SteadyDueTime(LONGLONG dueTime) {
  const SteadyClock::time_point now = SteadyClock::now();
  LONGLONG relative100ns;
  if (dueTime < 0) {
    relative100ns = -dueTime;
  } else {
    FILETIME current;
    GetSystemTimeAsFileTime(&current);
    const LONGLONG nowFileTime =
        static_cast<LONGLONG>((static_cast<ULONGLONG>(current.dwHighDateTime) << 32) | current.dwLowDateTime);
    relative100ns = dueTime > nowFileTime ? dueTime - nowFileTime : 0;
  }
  return now + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::nanoseconds(relative100ns * 100));
}

TimerObject* LookupTimerLocked(HANDLE handle) {
  const ObjectType type = ObjectType::WaitableTimer;
  return static_cast<TimerObject*>(LookupHandleLocked(handle, &type, TIMER_MODIFY_STATE));
}

}  // namespace
}  // namespace w32

using namespace w32;

HANDLE WINAPI CreateWaitableTimerW(LPSECURITY_ATTRIBUTES, BOOL manualReset, LPCWSTR name) {
  if (name != nullptr && name[0] != 0) {
    NotImplemented("named waitable timers");
    return nullptr;
  }
  auto* timer = new TimerObject(manualReset != FALSE);
  HANDLE handle = InsertHandle(timer, TIMER_ALL_ACCESS);
  timer->Release();
  if (handle != nullptr) SetLastError(ERROR_SUCCESS);
  return handle;
}

BOOL WINAPI SetWaitableTimer(HANDLE handle, const LARGE_INTEGER* dueTime, LONG periodMs,
                             PTIMERAPCROUTINE completionRoutine, LPVOID argument, BOOL resume) {
  if (dueTime == nullptr || periodMs < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const SteadyClock::time_point due = SteadyDueTime(dueTime->QuadPart);
  ThreadObject* self = CurrentThread();
  KernelGuard guard;
  TimerObject* timer = LookupTimerLocked(handle);
  if (timer == nullptr) return FALSE;
  timer->SetLocked(due, periodMs, completionRoutine, argument, self);
  // Waking a suspended machine is not available; Windows reports that after a successful set.
  SetLastError(resume ? ERROR_NOT_SUPPORTED : ERROR_SUCCESS);
  return TRUE;
}

BOOL WINAPI CancelWaitableTimer(HANDLE handle) {
  KernelGuard guard;
  TimerObject* timer = LookupTimerLocked(handle);
  if (timer == nullptr) return FALSE;
  timer->CancelLocked();
  return TRUE;
}

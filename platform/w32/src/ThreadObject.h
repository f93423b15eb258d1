// The thread object: a waitable record of one thread of the process (signalled when the thread
// has ended), with the thread's user APC queue and the condition variable it sleeps on in waits.
//
// Threads the stand-in did not create (the main thread, threads of libraries) get their object
// on first use; it ends with the thread.
#pragma once

#include "Object.h"

#include <deque>
#include <vector>

namespace w32 {

class MutexObject;

// One queued user APC. `owner`, when set, is the object that queued it (a waitable timer) and
// holds a reference for as long as the APC is queued, so that the owner can withdraw it.
struct ApcEntry {
  void (*routine)(ULONG_PTR, ULONG_PTR, ULONG_PTR) = nullptr;
  ULONG_PTR argument1 = 0;
  ULONG_PTR argument2 = 0;
  ULONG_PTR argument3 = 0;
  KObject* owner = nullptr;
};

class ThreadObject final : public KObject {
 public:
  ThreadObject() : KObject(ObjectType::Thread) {}
  ~ThreadObject() override;

  bool IsWaitable() const override { return true; }
  bool IsSignalled(const ThreadObject*) const override { return exited; }
  DWORD Consume(ThreadObject*) override { return 0; }

  // Queues an APC (kernel lock held) and wakes the thread if it waits alertably. Fails (false)
  // once the thread has ended.
  bool QueueApcLocked(const ApcEntry& apc);
  // Withdraws every queued APC of `owner` (kernel lock held); returns how many.
  size_t RemoveApcsOfLocked(const KObject* owner);

  // Marks the thread ended with `code`: abandons the mutexes it owns, drops its queued APCs and
  // releases its waiters. Kernel lock held.
  void ExitLocked(DWORD code);

  // Kernel-lock state.
  DWORD id = 0;
  DWORD exitCode = STILL_ACTIVE;
  bool exited = false;
  int priority = 0;
  std::deque<ApcEntry> apcs;
  bool waitingAlertably = false;
  std::vector<MutexObject*> ownedMutexes;
  std::condition_variable wake;
  // While the thread waits reading device connections itself, wakes reach it through this
  // eventfd (created on first use, closed with the object) as well as through `wake`.
  std::atomic<bool> polling{false};
  struct WakeDescriptor {
    int fd = -1;
    ~WakeDescriptor();
  } pollWake;
  // Threads this thread released while holding the kernel lock, woken after it lets go.
  std::vector<ThreadObject*> pendingWakes;

  // Start data of threads the stand-in creates.
  LPTHREAD_START_ROUTINE startRoutine = nullptr;
  LPVOID startParameter = nullptr;
  bool suspended = false;
  bool started = false;
};

// The object of the calling thread (created on first use for foreign threads).
ThreadObject* CurrentThread();

// The object of the calling process, which the pseudo-handle of GetCurrentProcess names. A
// process is signalled when it has ended, so for its own threads it never is: a wait on it
// times out, or ends only for an APC.
KObject* CurrentProcess();

// Runs the APCs queued for the calling thread, one at a time without the kernel lock; `lock` is
// held on entry and on return. Returns whether any ran.
bool RunQueuedApcs(std::unique_lock<std::mutex>& lock, ThreadObject* self);

}  // namespace w32

// The wait engine: WaitForSingleObject(Ex), WaitForMultipleObjects(Ex), SleepEx and user APCs.
//
// A waiting thread fills a wait block, links one entry per object into the objects' wait lists
// and sleeps on its own condition variable, or, when device connections may signal what it
// waits for, in poll() on those connections and its own eventfd, handling what they deliver
// itself. Whoever signals an object calls SignalWaiters, which satisfies the waits that can be
// satisfied (consuming the signal for the waiter) and wakes those threads. Signalled objects
// are checked before queued APCs, as on Windows; an alertable wait that finds APCs runs all of
// them and returns WAIT_IO_COMPLETION.
#include "Object.h"
#include "ThreadObject.h"

#include <w32/handleapi.h>
#include <w32/synchapi.h>
#include <w32/winerror.h>

#include <sched.h>
#include <unistd.h>

#include <algorithm>

namespace w32 {

struct WaitBlock {
  ThreadObject* thread = nullptr;
  DWORD count = 0;
  KObject* const* objects = nullptr;
  WaitEntry entries[MAXIMUM_WAIT_OBJECTS];
  bool waitAll = false;
  bool done = false;
  DWORD result = 0;
};

ThreadObject::WakeDescriptor::~WakeDescriptor() {
  if (fd >= 0) close(fd);
}

namespace {

// Interval at which waits on objects shared with other processes look again.
constexpr auto kPollInterval = std::chrono::milliseconds(10);

void Link(KObject* object, WaitEntry* entry) {
  entry->next = nullptr;
  entry->prev = object->waitTail;
  if (object->waitTail != nullptr)
    object->waitTail->next = entry;
  else
    object->waitHead = entry;
  object->waitTail = entry;
}

void Unlink(KObject* object, WaitEntry* entry) {
  if (entry->prev != nullptr)
    entry->prev->next = entry->next;
  else
    object->waitHead = entry->next;
  if (entry->next != nullptr)
    entry->next->prev = entry->prev;
  else
    object->waitTail = entry->prev;
  entry->prev = entry->next = nullptr;
}

void UnlinkAll(WaitBlock& block) {
  for (DWORD i = 0; i < block.count; ++i) Unlink(block.objects[i], &block.entries[i]);
}

// Satisfies the wait if it can be satisfied now (kernel lock held): consumes the signal of the
// lowest signalled object (wait for any) or of every object (wait for all).
bool TrySatisfy(WaitBlock& block) {
  ThreadObject* thread = block.thread;
  if (!block.waitAll) {
    for (DWORD i = 0; i < block.count; ++i) {
      if (block.objects[i]->IsSignalled(thread)) {
        block.result = block.objects[i]->Consume(thread) + i;
        block.done = true;
        return true;
      }
    }
    return false;
  }
  for (DWORD i = 0; i < block.count; ++i)
    if (!block.objects[i]->IsSignalled(thread)) return false;
  DWORD abandoned = 0;
  for (DWORD i = 0; i < block.count; ++i) abandoned |= block.objects[i]->Consume(thread);
  block.result = abandoned;
  block.done = true;
  return true;
}

}  // namespace

void KObject::SignalWaiters() {
  // Satisfying a wait unlinks its entries, possibly from this list; start over after each.
  bool progress = true;
  while (progress) {
    progress = false;
    for (WaitEntry* entry = waitHead; entry != nullptr; entry = entry->next) {
      WaitBlock& block = *entry->block;
      if (!IsSignalled(block.thread)) continue;
      if (TrySatisfy(block)) {
        UnlinkAll(block);
        WakeLater(block.thread);
        progress = true;
        break;
      }
    }
  }
}

bool RunQueuedApcs(std::unique_lock<std::mutex>& lock, ThreadObject* self) {
  bool ran = false;
  while (!self->apcs.empty()) {
    ApcEntry apc = self->apcs.front();
    self->apcs.pop_front();
    lock.unlock();
    apc.routine(apc.argument1, apc.argument2, apc.argument3);
    if (apc.owner != nullptr) apc.owner->Release();
    lock.lock();
    ran = true;
  }
  return ran;
}

namespace {

// Looks the handles up under the kernel lock. On failure sets the last error and returns false.
bool LookupWaitables(DWORD count, const HANDLE* handles, KObject** objects) {
  for (DWORD i = 0; i < count; ++i) {
    KObject* object = LookupHandleLocked(handles[i], nullptr, SYNCHRONIZE);
    if (object == nullptr) return false;
    if (!object->IsWaitable()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return false;
    }
    objects[i] = object;
  }
  return true;
}

bool HasDuplicates(DWORD count, KObject* const* objects) {
  for (DWORD i = 0; i < count; ++i)
    for (DWORD j = i + 1; j < count; ++j)
      if (objects[i] == objects[j]) return true;
  return false;
}

}  // namespace

DWORD WaitForHandles(DWORD count, const HANDLE* handles, bool waitAll, DWORD milliseconds,
                     bool alertable, KObject* extra) {
  if (count + (extra != nullptr ? 1 : 0) > MAXIMUM_WAIT_OBJECTS) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  ThreadObject* self = CurrentThread();
  KObject* objects[MAXIMUM_WAIT_OBJECTS];
  WaitBlock block;
  block.thread = self;
  block.objects = objects;
  block.waitAll = waitAll;

  KernelGuard guard;
  std::unique_lock<std::mutex>& lock = guard.Lock();
  if (!LookupWaitables(count, handles, objects)) return WAIT_FAILED;
  if (extra != nullptr) objects[count++] = extra;
  block.count = count;
  if (waitAll && HasDuplicates(count, objects)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  // The fast path: satisfied at once, with the handles still valid under the lock.
  if (count > 0 && TrySatisfy(block)) return block.result;
  if (alertable && !self->apcs.empty()) {
    RunQueuedApcs(lock, self);
    return WAIT_IO_COMPLETION;
  }
  if (milliseconds == 0) return WAIT_TIMEOUT;

  // The objects stay alive while we wait, even if their handles are closed meanwhile.
  bool polling = false;
  for (DWORD i = 0; i < count; ++i) {
    objects[i]->AddRef();
    polling = polling || objects[i]->NeedsPolling();
    block.entries[i].block = &block;
    Link(objects[i], &block.entries[i]);
  }
  const SteadyClock::time_point deadline = DeadlineAfter(milliseconds);
  self->waitingAlertably = alertable;
  // The device connections this thread reads while it waits; a signal meanwhile is kept by the
  // linked wait block.
  DeviceClaim claim;
  const DeviceWaitHooks* devices = GetDeviceWaitHooks();
  if (devices != nullptr) {
    lock.unlock();
    WakePending();
    devices->claim(objects, count, &self->pollWake.fd, claim);
    lock.lock();
  }
  DWORD result = WAIT_TIMEOUT;
  for (;;) {
    if (block.done) {
      result = block.result;
      break;
    }
    if (alertable && !self->apcs.empty()) {
      result = WAIT_IO_COMPLETION;
      break;
    }
    if (polling && TrySatisfy(block)) {
      result = block.result;
      break;
    }
    // A wait without a time-out or polling never needs the time.
    const SteadyClock::time_point now =
        deadline == SteadyClock::time_point::max() && !polling ? SteadyClock::time_point::min() : SteadyClock::now();
    if (now >= deadline) break;
    SteadyClock::time_point until = deadline;
    if (polling && deadline - now > kPollInterval) until = now + kPollInterval;
    if (claim.count > 0) {
      int timeout = -1;
      if (until != SteadyClock::time_point::max()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
        timeout = static_cast<int>(std::min<long long>(left, 0x7FFFFFFF));
      }
      self->polling.store(true, std::memory_order_seq_cst);
      lock.unlock();
      devices->wait(claim, self->pollWake.fd, timeout);
      lock.lock();
      self->polling.store(false, std::memory_order_seq_cst);
    } else if (until == SteadyClock::time_point::max()) {
      self->wake.wait(lock);
    } else {
      self->wake.wait_until(lock, until);
    }
  }
  self->waitingAlertably = false;
  if (!block.done) UnlinkAll(block);
  lock.unlock();
  // The connections go back before any APC runs: an APC may use the same device files.
  if (devices != nullptr) devices->release(claim);
  if (result == WAIT_IO_COMPLETION) {
    lock.lock();
    RunQueuedApcs(lock, self);
    lock.unlock();
  }
  for (DWORD i = 0; i < count; ++i) objects[i]->Release();
  return result;  // the guard issues the deferred wakes
}

}  // namespace w32

using namespace w32;

DWORD WINAPI WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL waitAll,
                                      DWORD milliseconds, BOOL alertable) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  return WaitForHandles(count, handles, waitAll != FALSE, milliseconds, alertable != FALSE);
}

DWORD WINAPI WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                    DWORD milliseconds) {
  return WaitForMultipleObjectsEx(count, handles, waitAll, milliseconds, FALSE);
}

DWORD WINAPI WaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, BOOL alertable) {
  return WaitForHandles(1, &handle, false, milliseconds, alertable != FALSE);
}

DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  return WaitForHandles(1, &handle, false, milliseconds, false);
}

DWORD WINAPI SleepEx(DWORD milliseconds, BOOL alertable) {
  if (milliseconds == 0 && !alertable) {
    sched_yield();
    return 0;
  }
  // A wait on no object: it ends at the time-out or, when alertable, with the queued APCs.
  const DWORD result = WaitForHandles(0, nullptr, false, milliseconds, alertable != FALSE);
  return result == WAIT_IO_COMPLETION ? WAIT_IO_COMPLETION : 0;
}

VOID WINAPI Sleep(DWORD milliseconds) { SleepEx(milliseconds, FALSE); }

namespace {

void RunUserApc(ULONG_PTR routine, ULONG_PTR data, ULONG_PTR) {
  reinterpret_cast<PAPCFUNC>(routine)(data);
}

}  // namespace

DWORD WINAPI QueueUserAPC(PAPCFUNC routine, HANDLE thread, ULONG_PTR data) {
  if (routine == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  KernelGuard guard;
  const ObjectType type = ObjectType::Thread;
  auto* target = static_cast<ThreadObject*>(LookupHandleLocked(thread, &type, 0));
  if (target == nullptr) return 0;
  ApcEntry apc;
  apc.routine = RunUserApc;
  apc.argument1 = reinterpret_cast<ULONG_PTR>(routine);
  apc.argument2 = data;
  if (!target->QueueApcLocked(apc)) {
    SetLastError(ERROR_GEN_FAILURE);
    return 0;
  }
  return 1;
}

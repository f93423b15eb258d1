// Events and the wait on one dispatcher object (event or timer).
//
// A thread that has to block links a wait block into the object's wait list. Whoever signals the
// object satisfies the waits in the order they began, on the waiters' behalf: a notification
// event or timer satisfies them all, a synchronization event exactly one, and the signal is
// consumed for that waiter at once. A released waiter therefore owns its wake-up even if the
// event is cleared, or polled by another thread, before it runs; as the user-mode wait engine
// does (platform/w32/src/Object.h).
#include "Kernel.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

namespace {

// Dispatcher object types, as the header's Type byte.
constexpr UCHAR kNotificationEvent = 0;
constexpr UCHAR kSynchronizationEvent = 1;
constexpr UCHAR kNotificationTimer = 8;

// One thread blocked on one object; it lives on the waiter's stack.
struct WaitBlock {
  bool satisfied = false;
};

// The waiters of every object that has any, oldest first (dispatcher lock). Kept beside the
// objects rather than in their headers, so that an event without waiters may be moved or copied
// as plain storage.
std::unordered_map<const DISPATCHER_HEADER*, std::vector<WaitBlock*>>& WaitLists() {
  static std::unordered_map<const DISPATCHER_HEADER*, std::vector<WaitBlock*>> lists;
  return lists;
}

// Takes the signal for a satisfied wait: a synchronization event resets (dispatcher lock).
void Consume(DISPATCHER_HEADER* header) {
  if (header->Type == kSynchronizationEvent) header->SignalState = 0;
}

void Unlink(const DISPATCHER_HEADER* header, WaitBlock* block) {
  auto it = WaitLists().find(header);
  if (it == WaitLists().end()) return;
  std::vector<WaitBlock*>& waiters = it->second;
  waiters.erase(std::remove(waiters.begin(), waiters.end(), block), waiters.end());
  if (waiters.empty()) WaitLists().erase(it);
}

}  // namespace

namespace nt::detail {

std::mutex& DispatcherLock() {
  static std::mutex lock;
  return lock;
}

std::condition_variable& DispatcherChanged() {
  static std::condition_variable changed;
  return changed;
}

void SatisfyWaiters(DISPATCHER_HEADER* header) {
  auto it = WaitLists().find(header);
  if (it != WaitLists().end()) {
    std::vector<WaitBlock*>& waiters = it->second;
    size_t released = 0;
    while (released < waiters.size() && header->SignalState > 0) {
      waiters[released++]->satisfied = true;
      Consume(header);
    }
    waiters.erase(waiters.begin(), waiters.begin() + static_cast<std::ptrdiff_t>(released));
    if (waiters.empty()) WaitLists().erase(it);
  }
  DispatcherChanged().notify_all();
}

}  // namespace nt::detail

namespace nt {

size_t WaitersOf(PVOID dispatcherObject) {
  std::lock_guard<std::mutex> guard(detail::DispatcherLock());
  auto it = WaitLists().find(static_cast<const DISPATCHER_HEADER*>(dispatcherObject));
  return it != WaitLists().end() ? it->second.size() : 0;
}

}  // namespace nt

VOID NTAPI KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state) {
  event->Header.Type = type == SynchronizationEvent ? kSynchronizationEvent : kNotificationEvent;
  event->Header.Reserved[0] = event->Header.Reserved[1] = event->Header.Reserved[2] = 0;
  event->Header.SignalState = state ? 1 : 0;
}

LONG NTAPI KeSetEvent(PRKEVENT event, KPRIORITY, BOOLEAN wait) {
  if (!nt::detail::IrqlAtMost(wait ? APC_LEVEL : DISPATCH_LEVEL, "KeSetEvent")) return 0;
  std::lock_guard<std::mutex> guard(nt::detail::DispatcherLock());
  const LONG previous = event->Header.SignalState;
  event->Header.SignalState = 1;
  nt::detail::SatisfyWaiters(&event->Header);
  return previous;
}

VOID NTAPI KeClearEvent(PRKEVENT event) {
  std::lock_guard<std::mutex> guard(nt::detail::DispatcherLock());
  event->Header.SignalState = 0;
}

NTSTATUS NTAPI KeWaitForSingleObject(PVOID object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN alertable,
                                     PLARGE_INTEGER timeout) {
  const bool polls = timeout != nullptr && timeout->QuadPart == 0;
  if (!nt::detail::IrqlAtMost(polls ? DISPATCH_LEVEL : APC_LEVEL, "KeWaitForSingleObject"))
    return STATUS_UNSUCCESSFUL;
  if (alertable) {
    nt::ReportNotImplemented("alertable waits (KeWaitForSingleObject)");
    return STATUS_NOT_IMPLEMENTED;
  }
  auto* header = static_cast<DISPATCHER_HEADER*>(object);
  if (header->Type != kNotificationEvent && header->Type != kSynchronizationEvent &&
      header->Type != kNotificationTimer) {
    nt::ReportViolation("KeWaitForSingleObject", "not a dispatcher object");
    return STATUS_INVALID_PARAMETER;
  }
  std::unique_lock<std::mutex> lock(nt::detail::DispatcherLock());
  if (header->SignalState > 0) {
    Consume(header);
    return STATUS_SUCCESS;
  }
  if (polls) return STATUS_TIMEOUT;
  WaitBlock block;
  WaitLists()[header].push_back(&block);
  const auto satisfied = [&block] { return block.satisfied; };
  if (timeout == nullptr) {
    nt::detail::DispatcherChanged().wait(lock, satisfied);
    return STATUS_SUCCESS;
  }
  const auto deadline = nt::detail::SteadyPoint(nt::detail::DueInterruptTime(timeout->QuadPart));
  if (nt::detail::DispatcherChanged().wait_until(lock, deadline, satisfied)) return STATUS_SUCCESS;
  Unlink(header, &block);
  return STATUS_TIMEOUT;
}

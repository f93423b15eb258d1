// Events and the wait on one dispatcher object (event or timer).
#include "Kernel.h"

#include <cstdio>

namespace {

// Dispatcher object types, as the header's Type byte.
constexpr UCHAR kNotificationEvent = 0;
constexpr UCHAR kSynchronizationEvent = 1;
constexpr UCHAR kNotificationTimer = 8;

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

}  // namespace nt::detail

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
  nt::detail::DispatcherChanged().notify_all();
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
    static bool said = false;
    if (!said) std::fprintf(stderr, "KeWaitForSingleObject: alertable waits are not implemented\n");
    said = true;
    return STATUS_NOT_IMPLEMENTED;
  }
  auto* header = static_cast<DISPATCHER_HEADER*>(object);
  if (header->Type != kNotificationEvent && header->Type != kSynchronizationEvent &&
      header->Type != kNotificationTimer) {
    nt::ReportViolation("KeWaitForSingleObject", "not a dispatcher object");
    return STATUS_INVALID_PARAMETER;
  }
  std::unique_lock<std::mutex> lock(nt::detail::DispatcherLock());
  auto signalled = [header] { return header->SignalState > 0; };
  bool satisfied;
  if (timeout == nullptr) {
    nt::detail::DispatcherChanged().wait(lock, signalled);
    satisfied = true;
  } else {
    const auto deadline = nt::detail::SteadyPoint(nt::detail::DueInterruptTime(timeout->QuadPart));
    satisfied = nt::detail::DispatcherChanged().wait_until(lock, deadline, signalled);
  }
  if (!satisfied) return STATUS_TIMEOUT;
  if (header->Type == kSynchronizationEvent) header->SignalState = 0;
  return STATUS_SUCCESS;
}

// The kernel stand-in's internal interface: the dispatcher lock that every dispatcher object
// shares, the IRQL checks and the interrupt-time clock.
#pragma once

#include <kernel/ke.h>
#include <kernel/standin.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace nt::detail {

// One lock for all dispatcher state (event and timer signals, the timer list, the DPC and
// work queues), and one condition notified on every change of that state.
std::mutex& DispatcherLock();
std::condition_variable& DispatcherChanged();
// Under the dispatcher lock, after an object became signalled: satisfies its waiters, oldest
// first, as long as the object stays signalled (consuming a synchronization event's signal for
// the one waiter it releases), and notifies DispatcherChanged.
void SatisfyWaiters(DISPATCHER_HEADER* header);

// True when the calling thread's IRQL is at most `maximum`; otherwise records a violation of
// `routine` and returns false.
bool IrqlAtMost(KIRQL maximum, const char* routine);
// Sets the calling thread's IRQL directly (the DPC and worker threads).
void SetCurrentIrql(KIRQL irql);

// Monotonic time in 100 ns units, and its conversion to a steady-clock point.
ULONGLONG InterruptTime();
std::chrono::steady_clock::time_point SteadyPoint(ULONGLONG interruptTime);
// An NT due time (negative relative, positive absolute system time) as interrupt time.
ULONGLONG DueInterruptTime(LONGLONG dueTime);

// Makes sure the DPC thread runs (it also expires timers).
void StartProcessor();

// Waits until no work item is queued or running: a queued work item keeps its device object,
// and so its driver, from going away.
void DrainWorkQueues();

}  // namespace nt::detail

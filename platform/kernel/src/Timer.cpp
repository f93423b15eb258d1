// Timers and DPCs. One stand-in processor thread expires timers and runs the DPC queue at
// DISPATCH_LEVEL, one DPC at a time, in the order they were queued.
#include "Kernel.h"

#include <string>
#include <thread>

namespace {

constexpr UCHAR kNotificationTimer = 8;
constexpr UCHAR kDpcObject = 19;
// DpcData of a queued DPC.
void* const kQueued = reinterpret_cast<void*>(1);

class Processor {
 public:
  Processor() {
    // The dispatcher lock must outlive this object, so it is made first.
    nt::detail::DispatcherLock();
    nt::detail::DispatcherChanged();
    InitializeListHead(&timers_);
    InitializeListHead(&dpcs_);
    thread_ = std::thread([this] { Run(); });
  }
  ~Processor() {
    {
      std::lock_guard<std::mutex> guard(nt::detail::DispatcherLock());
      stop_ = true;
      nt::detail::DispatcherChanged().notify_all();
    }
    thread_.join();
  }

  // The timer list, ordered by due time (timers due at the same time in the order they were set).
  LIST_ENTRY* Timers() { return &timers_; }
  LIST_ENTRY* Dpcs() { return &dpcs_; }

  // Under the dispatcher lock: waits until no DPC is queued or running.
  void Flush(std::unique_lock<std::mutex>& lock) {
    nt::detail::DispatcherChanged().wait(lock, [this] { return IsListEmpty(&dpcs_) && !running_; });
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(nt::detail::DispatcherLock());
    while (!stop_) {
      ExpireTimers();
      if (!IsListEmpty(&dpcs_)) {
        PKDPC dpc = CONTAINING_RECORD(RemoveHeadList(&dpcs_), KDPC, DpcListEntry);
        dpc->DpcData = nullptr;
        PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
        PVOID context = dpc->DeferredContext, argument1 = dpc->SystemArgument1, argument2 = dpc->SystemArgument2;
        running_ = true;
        lock.unlock();
        nt::detail::SetCurrentIrql(DISPATCH_LEVEL);
        routine(dpc, context, argument1, argument2);
        if (KeGetCurrentIrql() != DISPATCH_LEVEL)
          nt::ReportViolation("DPC routine", "returned at IRQL " + std::to_string(KeGetCurrentIrql()));
        nt::detail::SetCurrentIrql(PASSIVE_LEVEL);
        lock.lock();
        running_ = false;
        nt::detail::DispatcherChanged().notify_all();
        continue;
      }
      if (IsListEmpty(&timers_)) {
        nt::detail::DispatcherChanged().wait(lock);
      } else {
        PKTIMER first = CONTAINING_RECORD(timers_.Flink, KTIMER, TimerListEntry);
        nt::detail::DispatcherChanged().wait_until(lock, nt::detail::SteadyPoint(first->DueTime.QuadPart));
      }
    }
  }

  // Under the dispatcher lock: signals every timer that is due and queues its DPC.
  void ExpireTimers() {
    const ULONGLONG now = nt::detail::InterruptTime();
    while (!IsListEmpty(&timers_)) {
      PKTIMER timer = CONTAINING_RECORD(timers_.Flink, KTIMER, TimerListEntry);
      if (timer->DueTime.QuadPart > now) break;
      RemoveEntryList(&timer->TimerListEntry);
      timer->Inserted = FALSE;
      timer->Header.SignalState = 1;
      nt::detail::SatisfyWaiters(&timer->Header);
      if (timer->Dpc != nullptr && timer->Dpc->DpcData == nullptr) {
        LARGE_INTEGER systemTime;
        systemTime.QuadPart = static_cast<LONGLONG>(timer->DueTime.QuadPart);
        timer->Dpc->SystemArgument1 = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(systemTime.u.LowPart));
        timer->Dpc->SystemArgument2 = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(systemTime.u.HighPart));
        timer->Dpc->DpcData = kQueued;
        InsertTailList(&dpcs_, &timer->Dpc->DpcListEntry);
      }
    }
  }

  LIST_ENTRY timers_;
  LIST_ENTRY dpcs_;
  bool stop_ = false;
  bool running_ = false;  // a DPC routine is running
  std::thread thread_;
};

Processor& TheProcessor() {
  static Processor processor;
  return processor;
}

}  // namespace

namespace nt::detail {

void StartProcessor() { TheProcessor(); }

}  // namespace nt::detail

VOID NTAPI KeInitializeDpc(PRKDPC dpc, PKDEFERRED_ROUTINE deferredRoutine, PVOID deferredContext) {
  dpc->Type = kDpcObject;
  dpc->Importance = 1;
  dpc->Number = 0;
  dpc->DpcListEntry.Flink = dpc->DpcListEntry.Blink = nullptr;
  dpc->DeferredRoutine = deferredRoutine;
  dpc->DeferredContext = deferredContext;
  dpc->SystemArgument1 = dpc->SystemArgument2 = nullptr;
  dpc->DpcData = nullptr;
}

BOOLEAN NTAPI KeInsertQueueDpc(PRKDPC dpc, PVOID systemArgument1, PVOID systemArgument2) {
  Processor& processor = TheProcessor();
  std::lock_guard<std::mutex> guard(nt::detail::DispatcherLock());
  if (dpc->DpcData != nullptr) return FALSE;
  dpc->SystemArgument1 = systemArgument1;
  dpc->SystemArgument2 = systemArgument2;
  dpc->DpcData = kQueued;
  InsertTailList(processor.Dpcs(), &dpc->DpcListEntry);
  nt::detail::DispatcherChanged().notify_all();
  return TRUE;
}

BOOLEAN NTAPI KeRemoveQueueDpc(PRKDPC dpc) {
  std::lock_guard<std::mutex> guard(nt::detail::DispatcherLock());
  if (dpc->DpcData == nullptr) return FALSE;
  RemoveEntryList(&dpc->DpcListEntry);
  dpc->DpcData = nullptr;
  return TRUE;
}

VOID NTAPI KeFlushQueuedDpcs() {
  if (!nt::detail::IrqlAtMost(PASSIVE_LEVEL, "KeFlushQueuedDpcs")) return;
  Processor& processor = TheProcessor();
  std::unique_lock<std::mutex> lock(nt::detail::DispatcherLock());
  processor.Flush(lock);
}

VOID NTAPI KeInitializeTimer(PKTIMER timer) {
  timer->Header.Type = kNotificationTimer;
  timer->Header.Reserved[0] = timer->Header.Reserved[1] = timer->Header.Reserved[2] = 0;
  timer->Header.SignalState = 0;
  timer->DueTime.QuadPart = 0;
  timer->TimerListEntry.Flink = timer->TimerListEntry.Blink = nullptr;
  timer->Dpc = nullptr;
  timer->Inserted = FALSE;
}

BOOLEAN NTAPI KeSetTimer(PKTIMER timer, LARGE_INTEGER dueTime, PKDPC dpc) {
  if (!nt::detail::IrqlAtMost(DISPATCH_LEVEL, "KeSetTimer")) return FALSE;
  Processor& processor = TheProcessor();
  std::lock_guard<std::mutex> guard(nt::detail::DispatcherLock());
  const BOOLEAN wasSet = timer->Inserted;
  if (wasSet) RemoveEntryList(&timer->TimerListEntry);
  timer->Header.SignalState = 0;
  timer->Dpc = dpc;
  timer->DueTime.QuadPart = nt::detail::DueInterruptTime(dueTime.QuadPart);
  LIST_ENTRY* head = processor.Timers();
  LIST_ENTRY* before = head->Flink;
  while (before != head && CONTAINING_RECORD(before, KTIMER, TimerListEntry)->DueTime.QuadPart <=
                               timer->DueTime.QuadPart)
    before = before->Flink;
  InsertTailList(before, &timer->TimerListEntry);
  timer->Inserted = TRUE;
  nt::detail::DispatcherChanged().notify_all();
  return wasSet;
}

BOOLEAN NTAPI KeCancelTimer(PKTIMER timer) {
  if (!nt::detail::IrqlAtMost(DISPATCH_LEVEL, "KeCancelTimer")) return FALSE;
  std::lock_guard<std::mutex> guard(nt::detail::DispatcherLock());
  if (!timer->Inserted) return FALSE;
  RemoveEntryList(&timer->TimerListEntry);
  timer->Inserted = FALSE;
  return TRUE;
}

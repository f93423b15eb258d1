// System work items and their worker threads.
#include <kernel/pool.h>
#include <kernel/workitem.h>

#include "Kernel.h"

#include <string>
#include <thread>

struct _IO_WORKITEM {
  LIST_ENTRY Entry;
  struct _DEVICE_OBJECT* DeviceObject;
  PIO_WORKITEM_ROUTINE Routine;
  PVOID Context;
  BOOLEAN Queued;
};

namespace {

// The system's own tag for work items, "IoWk".
constexpr ULONG kWorkItemTag = 0x6B576F49;

// One worker thread and its queue.
class WorkQueue {
 public:
  WorkQueue() {
    // The dispatcher lock must outlive this object, so it is made first.
    nt::detail::DispatcherLock();
    nt::detail::DispatcherChanged();
    InitializeListHead(&items_);
    thread_ = std::thread([this] { Run(); });
  }
  ~WorkQueue() {
    {
      std::lock_guard<std::mutex> guard(nt::detail::DispatcherLock());
      stop_ = true;
      nt::detail::DispatcherChanged().notify_all();
    }
    thread_.join();
  }

  // Under the dispatcher lock: waits until nothing is queued or running.
  void Drain(std::unique_lock<std::mutex>& lock) {
    nt::detail::DispatcherChanged().wait(lock, [this] { return IsListEmpty(&items_) && !running_; });
  }

  // Under the dispatcher lock.
  void Insert(PIO_WORKITEM item) {
    InsertTailList(&items_, &item->Entry);
    nt::detail::DispatcherChanged().notify_all();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(nt::detail::DispatcherLock());
    for (;;) {
      nt::detail::DispatcherChanged().wait(lock, [this] { return stop_ || !IsListEmpty(&items_); });
      if (IsListEmpty(&items_)) return;
      PIO_WORKITEM item = CONTAINING_RECORD(RemoveHeadList(&items_), _IO_WORKITEM, Entry);
      item->Queued = FALSE;
      PIO_WORKITEM_ROUTINE routine = item->Routine;
      struct _DEVICE_OBJECT* device = item->DeviceObject;
      PVOID context = item->Context;
      running_ = true;
      lock.unlock();
      routine(device, context);
      if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        nt::ReportViolation("work item routine", "returned at IRQL " + std::to_string(KeGetCurrentIrql()));
        nt::detail::SetCurrentIrql(PASSIVE_LEVEL);
      }
      lock.lock();
      running_ = false;
      nt::detail::DispatcherChanged().notify_all();
    }
  }

  LIST_ENTRY items_;
  bool stop_ = false;
  bool running_ = false;  // a routine is running
  std::thread thread_;
};

WorkQueue& QueueOf(WORK_QUEUE_TYPE type) {
  static WorkQueue critical;
  static WorkQueue delayed;
  return type == DelayedWorkQueue ? delayed : critical;
}

}  // namespace

namespace nt::detail {

void DrainWorkQueues() {
  WorkQueue& critical = QueueOf(CriticalWorkQueue);
  WorkQueue& delayed = QueueOf(DelayedWorkQueue);
  std::unique_lock<std::mutex> lock(DispatcherLock());
  critical.Drain(lock);
  delayed.Drain(lock);
}

}  // namespace nt::detail

PIO_WORKITEM NTAPI IoAllocateWorkItem(struct _DEVICE_OBJECT* deviceObject) {
  if (!nt::detail::IrqlAtMost(DISPATCH_LEVEL, "IoAllocateWorkItem")) return nullptr;
  auto* item = static_cast<PIO_WORKITEM>(ExAllocatePoolWithTag(NonPagedPool, sizeof(_IO_WORKITEM), kWorkItemTag));
  if (item == nullptr) return nullptr;
  item->Entry.Flink = item->Entry.Blink = nullptr;
  item->DeviceObject = deviceObject;
  item->Routine = nullptr;
  item->Context = nullptr;
  item->Queued = FALSE;
  return item;
}

VOID NTAPI IoQueueWorkItem(PIO_WORKITEM ioWorkItem, PIO_WORKITEM_ROUTINE workerRoutine, WORK_QUEUE_TYPE queueType,
                           PVOID context) {
  if (!nt::detail::IrqlAtMost(DISPATCH_LEVEL, "IoQueueWorkItem")) return;
  WorkQueue& queue = QueueOf(queueType);
  std::lock_guard<std::mutex> guard(nt::detail::DispatcherLock());
  if (ioWorkItem->Queued) {
    nt::ReportViolation("IoQueueWorkItem", "the work item is already queued");
    return;
  }
  ioWorkItem->Routine = workerRoutine;
  ioWorkItem->Context = context;
  ioWorkItem->Queued = TRUE;
  queue.Insert(ioWorkItem);
}

VOID NTAPI IoFreeWorkItem(PIO_WORKITEM ioWorkItem) {
  {
    std::lock_guard<std::mutex> guard(nt::detail::DispatcherLock());
    if (ioWorkItem->Queued) {
      nt::ReportViolation("IoFreeWorkItem", "the work item is still queued");
      return;
    }
  }
  ExFreePoolWithTag(ioWorkItem, kWorkItemTag);
}

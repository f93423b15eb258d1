// DeferredCall: a timer whose DPC hands the armed routine to a system work item, so that the
// routine runs at PASSIVE_LEVEL a given time after Arm.
//
// The spin lock guards every field between Arm, Cancel, the DPC and the work item. The idle
// event is cleared and set only under the lock, together with m_workItem, so "signalled" means
// exactly "no work item of this object is queued or running". The work item sets it as its last
// step, still holding the lock; CancelAndWait takes the lock once after its wait, so when it
// returns the work item no longer touches the object.
#include "DeferredCall.h"

namespace {

// 100-ns units per millisecond.
constexpr LONGLONG kUnitsPerMillisecond = 10000;

}  // namespace

DeferredCall::DeferredCall()
    : m_lock(0), m_workItem(nullptr), m_deviceObject(nullptr), m_queueType(DelayedWorkQueue),
      m_armedRoutine(nullptr), m_armedContext(nullptr), m_armedArgument(nullptr), m_pendingRoutine(nullptr),
      m_pendingContext(nullptr), m_pendingArgument(nullptr), m_closed(FALSE) {
  KeInitializeTimer(&m_timer);
  KeInitializeDpc(&m_dpc, TimerDpc, this);
  KeInitializeSpinLock(&m_lock);
  KeInitializeEvent(&m_idle, NotificationEvent, TRUE);
}

DeferredCall::~DeferredCall() {
  // The timer and the DPC are in the system's lists while set or queued; they must leave them
  // before this memory goes.
  Cancel();
}

BOOLEAN DeferredCall::Arm(ULONG milliseconds, PDEVICE_OBJECT deviceObject, Routine* routine, PVOID context,
                          PVOID argument, WORK_QUEUE_TYPE queueType) {
  if (deviceObject == nullptr || routine == nullptr) return FALSE;
  KIRQL irql;
  KeAcquireSpinLock(&m_lock, &irql);
  if (m_closed) {
    KeReleaseSpinLock(&m_lock, irql);
    return FALSE;
  }
  m_deviceObject = deviceObject;
  m_queueType = queueType;
  m_armedRoutine = routine;
  m_armedContext = context;
  m_armedArgument = argument;
  // A call handed on by an earlier expiry and not yet run is replaced, and so is a DPC that an
  // earlier expiry queued and that has not run yet.
  m_pendingRoutine = nullptr;
  m_pendingContext = nullptr;
  m_pendingArgument = nullptr;
  KeRemoveQueueDpc(&m_dpc);
  LARGE_INTEGER due;
  due.QuadPart = -static_cast<LONGLONG>(milliseconds) * kUnitsPerMillisecond;
  KeSetTimer(&m_timer, due, &m_dpc);
  KeReleaseSpinLock(&m_lock, irql);
  return TRUE;
}

VOID DeferredCall::Cancel() {
  KIRQL irql;
  KeAcquireSpinLock(&m_lock, &irql);
  KeCancelTimer(&m_timer);
  KeRemoveQueueDpc(&m_dpc);
  // A DPC that is already running finds nothing armed and queues no work; a queued work item
  // finds nothing pending and runs nothing.
  m_deviceObject = nullptr;
  m_armedRoutine = nullptr;
  m_armedContext = nullptr;
  m_armedArgument = nullptr;
  m_pendingRoutine = nullptr;
  m_pendingContext = nullptr;
  m_pendingArgument = nullptr;
  KeReleaseSpinLock(&m_lock, irql);
}

VOID DeferredCall::CancelAndWait() {
  PAGED_CODE();
  KIRQL irql;
  KeAcquireSpinLock(&m_lock, &irql);
  m_closed = TRUE;  // from now on nothing can arm it again, not even the routine itself
  KeReleaseSpinLock(&m_lock, irql);
  Cancel();
  // A DPC running now sees the object closed; once it has returned no DPC of ours is left.
  KeFlushQueuedDpcs();
  // A queued work item runs nothing; a running one finishes its routine.
  KeWaitForSingleObject(&m_idle, Executive, KernelMode, FALSE, nullptr);
  // The work item signals the event while holding the lock: once the lock is ours it has let go
  // of the object for good.
  KeAcquireSpinLock(&m_lock, &irql);
  KeReleaseSpinLock(&m_lock, irql);
}

// DISPATCH_LEVEL, on the timer's expiry.
VOID NTAPI DeferredCall::TimerDpc(PKDPC, PVOID context, PVOID, PVOID) {
  auto* self = static_cast<DeferredCall*>(context);
  KIRQL irql;
  KeAcquireSpinLock(&self->m_lock, &irql);
  if (!self->m_closed && self->m_armedRoutine != nullptr && self->m_deviceObject != nullptr) {
    self->m_pendingRoutine = self->m_armedRoutine;
    self->m_pendingContext = self->m_armedContext;
    self->m_pendingArgument = self->m_armedArgument;
    self->m_armedRoutine = nullptr;
    self->m_armedContext = nullptr;
    self->m_armedArgument = nullptr;
    // A work item that is queued or running takes the pending call before it finishes.
    if (self->m_workItem == nullptr) {
      self->m_workItem = IoAllocateWorkItem(self->m_deviceObject);
      if (self->m_workItem == nullptr) {
        // No work item: this call is dropped.
        self->m_pendingRoutine = nullptr;
        self->m_pendingContext = nullptr;
        self->m_pendingArgument = nullptr;
      } else {
        KeClearEvent(&self->m_idle);
        IoQueueWorkItem(self->m_workItem, WorkRoutine, self->m_queueType, self);
      }
    }
  }
  KeReleaseSpinLock(&self->m_lock, irql);
}

// PASSIVE_LEVEL, on a system worker thread. Runs the pending call, and any call that a later
// expiry hands on while it runs, then frees the work item.
VOID NTAPI DeferredCall::WorkRoutine(PDEVICE_OBJECT deviceObject, PVOID context) {
  auto* self = static_cast<DeferredCall*>(context);
  for (;;) {
    KIRQL irql;
    KeAcquireSpinLock(&self->m_lock, &irql);
    Routine* routine = self->m_pendingRoutine;
    PVOID routineContext = self->m_pendingContext;
    PVOID argument = self->m_pendingArgument;
    self->m_pendingRoutine = nullptr;
    self->m_pendingContext = nullptr;
    self->m_pendingArgument = nullptr;
    if (routine == nullptr) {
      IoFreeWorkItem(self->m_workItem);
      self->m_workItem = nullptr;
      KeSetEvent(&self->m_idle, IO_NO_INCREMENT, FALSE);
      KeReleaseSpinLock(&self->m_lock, irql);  // the last touch of the object
      return;
    }
    KeReleaseSpinLock(&self->m_lock, irql);
    routine(deviceObject, routineContext, argument);
  }
}

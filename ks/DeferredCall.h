// DeferredCall: runs a routine once, a given time from now, at PASSIVE_LEVEL in a system work item
// (a timer, its DPC, then the work item). The endpoint naming retries use one per factory.
//
// Cancel stops what is armed: a DPC or a work item already queued then runs nothing. CancelAndWait
// also waits until no DPC and no work item of the object is queued or running, and closes the
// object for good (Arm refuses afterwards, even from the routine itself), so that nothing runs on
// it, or on the routine's context, after its owner is freed.
#pragma once

#include <wdm.h>

class DeferredCall {
 public:
  typedef VOID NTAPI Routine(PDEVICE_OBJECT deviceObject, PVOID context, PVOID argument);

  DeferredCall();
  // Takes the timer and the DPC out of the system's lists (what is armed is dropped). An owner
  // whose routine may still be running calls CancelAndWait first.
  ~DeferredCall();
  DeferredCall(const DeferredCall&) = delete;
  DeferredCall& operator=(const DeferredCall&) = delete;

  // Arms the call `milliseconds` from now, replacing one armed before (and one handed on by an
  // earlier expiry that has not run yet). Refused (FALSE) once the object is closed, or without a
  // device object or routine. Up to DISPATCH_LEVEL.
  BOOLEAN Arm(ULONG milliseconds, PDEVICE_OBJECT deviceObject, Routine* routine, PVOID context, PVOID argument,
              WORK_QUEUE_TYPE queueType = DelayedWorkQueue);
  // Up to DISPATCH_LEVEL.
  VOID Cancel();
  // PASSIVE_LEVEL, never from inside the routine (it would wait for itself). Owners call it from
  // their destructors, before they free what the routine uses.
  VOID CancelAndWait();

 private:
  static VOID NTAPI TimerDpc(PKDPC dpc, PVOID context, PVOID, PVOID);
  static VOID NTAPI WorkRoutine(PDEVICE_OBJECT deviceObject, PVOID context);

  // Fields in their fixed order.
  KTIMER m_timer;
  KDPC m_dpc;
  KSPIN_LOCK m_lock;
  PIO_WORKITEM m_workItem;  // null when none is queued or running
  PDEVICE_OBJECT m_deviceObject;
  WORK_QUEUE_TYPE m_queueType;
  Routine* m_armedRoutine;
  PVOID m_armedContext;
  PVOID m_armedArgument;
  Routine* m_pendingRoutine;  // handed from the DPC to the work item
  PVOID m_pendingContext;
  PVOID m_pendingArgument;
  KEVENT m_idle;  // signalled while no work item is queued or running
  BOOLEAN m_closed;  // set by CancelAndWait: Arm refuses and the DPC hands nothing on
};

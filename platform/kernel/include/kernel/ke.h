// The kernel's dispatcher subset: IRQL, spin locks, events, timers, DPCs, waits and the
// performance counter.
//
// Every thread has an IRQL, PASSIVE_LEVEL unless raised. Spin locks raise their holder to
// DISPATCH_LEVEL; DPCs (and so timer expirations) run on the stand-in's DPC thread at
// DISPATCH_LEVEL, one at a time, in the order they were queued. KEVENT, KTIMER and KDPC are
// storage of the caller (usually in pool), initialised by the Ke calls.
#pragma once

#include <kernel/ntdef.h>

// IRQL
KIRQL NTAPI KeGetCurrentIrql();
// A new IRQL below the current one is a violation.
VOID NTAPI KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql);
VOID NTAPI KeLowerIrql(KIRQL newIrql);

namespace nt {
// Records a violation of `routine` when the calling thread runs above APC_LEVEL.
void CheckPagedCode(const char* routine);
}  // namespace nt
// At the top of a routine that may be paged out: such a routine must not run above APC_LEVEL,
// where a page fault cannot be served. A call above it is recorded as a violation naming the
// routine.
#define PAGED_CODE() nt::CheckPagedCode(__func__)

// Spin locks
typedef ULONG_PTR KSPIN_LOCK;
typedef KSPIN_LOCK* PKSPIN_LOCK;

VOID NTAPI KeInitializeSpinLock(PKSPIN_LOCK spinLock);
// Raises to DISPATCH_LEVEL and takes the lock. Taking a lock the thread already holds would
// hang a processor: it is a violation and the lock is not taken again.
VOID NTAPI KeAcquireSpinLock(PKSPIN_LOCK spinLock, PKIRQL oldIrql);
VOID NTAPI KeReleaseSpinLock(PKSPIN_LOCK spinLock, KIRQL newIrql);

// Dispatcher objects: the common header of events and timers.
typedef struct _DISPATCHER_HEADER {
  UCHAR Type;
  UCHAR Reserved[3];
  volatile LONG SignalState;
} DISPATCHER_HEADER;

typedef enum _EVENT_TYPE { NotificationEvent, SynchronizationEvent } EVENT_TYPE;

typedef struct _KEVENT {
  DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;

typedef LONG KPRIORITY;
#define IO_NO_INCREMENT 0

VOID NTAPI KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state);
// Returns the previous state. Signalling a synchronization event releases one waiter.
LONG NTAPI KeSetEvent(PRKEVENT event, KPRIORITY increment, BOOLEAN wait);
VOID NTAPI KeClearEvent(PRKEVENT event);

typedef enum _KWAIT_REASON { Executive = 0, Suspended = 5, UserRequest = 6 } KWAIT_REASON;

// Waits for an event or a timer. Timeout null waits forever, negative is relative (100 ns
// units), positive is an absolute system time, zero tests the state. STATUS_SUCCESS or
// STATUS_TIMEOUT. At DISPATCH_LEVEL only a zero timeout is allowed; anything else is a violation
// and returns STATUS_UNSUCCESSFUL without waiting. Alertable waits are not supported
// (STATUS_NOT_IMPLEMENTED, said once).
NTSTATUS NTAPI KeWaitForSingleObject(PVOID object, KWAIT_REASON waitReason, KPROCESSOR_MODE waitMode,
                                     BOOLEAN alertable, PLARGE_INTEGER timeout);

// DPCs
struct _KDPC;
typedef VOID NTAPI KDEFERRED_ROUTINE(struct _KDPC* dpc, PVOID deferredContext, PVOID systemArgument1,
                                     PVOID systemArgument2);
typedef KDEFERRED_ROUTINE* PKDEFERRED_ROUTINE;

typedef struct _KDPC {
  UCHAR Type;
  UCHAR Importance;
  volatile USHORT Number;
  LIST_ENTRY DpcListEntry;
  PKDEFERRED_ROUTINE DeferredRoutine;
  PVOID DeferredContext;
  PVOID SystemArgument1;
  PVOID SystemArgument2;
  volatile PVOID DpcData;  // non-null while queued
} KDPC, *PKDPC, *PRKDPC;

VOID NTAPI KeInitializeDpc(PRKDPC dpc, PKDEFERRED_ROUTINE deferredRoutine, PVOID deferredContext);
// FALSE if the DPC is already queued.
BOOLEAN NTAPI KeInsertQueueDpc(PRKDPC dpc, PVOID systemArgument1, PVOID systemArgument2);
// TRUE if the DPC was queued and has been taken out of the queue before it ran.
BOOLEAN NTAPI KeRemoveQueueDpc(PRKDPC dpc);
// Returns once no DPC is queued or running (PASSIVE_LEVEL only): what a driver calls before it
// frees what its DPCs use, or before it unloads.
VOID NTAPI KeFlushQueuedDpcs();

// Timers
typedef struct _KTIMER {
  DISPATCHER_HEADER Header;
  ULARGE_INTEGER DueTime;  // interrupt time of the expiry, 100 ns units
  LIST_ENTRY TimerListEntry;
  PKDPC Dpc;
  BOOLEAN Inserted;
} KTIMER, *PKTIMER, *PRKTIMER;

// A notification timer: it stays signalled from its expiry until it is set again.
VOID NTAPI KeInitializeTimer(PKTIMER timer);
// Sets the timer to expire at dueTime (negative: relative, 100 ns units; positive: absolute
// system time), clearing its signal. On expiry the timer is signalled and the DPC, if any, is
// queued with the expiry time as arguments. TRUE if the timer was already set (it is reset).
BOOLEAN NTAPI KeSetTimer(PKTIMER timer, LARGE_INTEGER dueTime, PKDPC dpc);
// TRUE if the timer was set and is now taken out before it expired. A DPC that an expiry has
// already queued still runs.
BOOLEAN NTAPI KeCancelTimer(PKTIMER timer);

// Clocks: the performance counter runs at 10 MHz.
LARGE_INTEGER NTAPI KeQueryPerformanceCounter(PLARGE_INTEGER performanceFrequency);

// Access to a LONG shared between threads without a lock: a read with acquire and a write with
// release ordering.
inline LONG ReadAcquire(const volatile LONG* source) {
  return __atomic_load_n(const_cast<const LONG*>(source), __ATOMIC_ACQUIRE);
}
inline VOID WriteRelease(volatile LONG* destination, LONG value) {
  __atomic_store_n(const_cast<LONG*>(destination), value, __ATOMIC_RELEASE);
}
// The same for a LONG64, and an interlocked add that gives the value before the add.
inline LONG64 ReadAcquire64(const volatile LONG64* source) {
  return __atomic_load_n(const_cast<const LONG64*>(source), __ATOMIC_ACQUIRE);
}
inline VOID WriteRelease64(volatile LONG64* destination, LONG64 value) {
  __atomic_store_n(const_cast<LONG64*>(destination), value, __ATOMIC_RELEASE);
}
inline LONG64 InterlockedExchangeAdd64(volatile LONG64* addend, LONG64 value) {
  return __atomic_fetch_add(const_cast<LONG64*>(addend), value, __ATOMIC_SEQ_CST);
}

// System work items: a routine run later at PASSIVE_LEVEL on a system worker thread, one
// thread per work queue, items of a queue in the order they were queued.
#pragma once

#include <kernel/ntdef.h>

struct _DEVICE_OBJECT;
typedef struct _IO_WORKITEM* PIO_WORKITEM;

typedef VOID NTAPI IO_WORKITEM_ROUTINE(struct _DEVICE_OBJECT* deviceObject, PVOID context);
typedef IO_WORKITEM_ROUTINE* PIO_WORKITEM_ROUTINE;

typedef enum _WORK_QUEUE_TYPE {
  CriticalWorkQueue = 0,
  DelayedWorkQueue = 1,
  HyperCriticalWorkQueue = 2,
} WORK_QUEUE_TYPE;

// The item is system memory (counted in the pool report); null when none is left.
PIO_WORKITEM NTAPI IoAllocateWorkItem(struct _DEVICE_OBJECT* deviceObject);
// Queues the item; queueing an item that is still queued is a violation and is ignored. The
// routine may free its own item.
VOID NTAPI IoQueueWorkItem(PIO_WORKITEM ioWorkItem, PIO_WORKITEM_ROUTINE workerRoutine, WORK_QUEUE_TYPE queueType,
                           PVOID context);
VOID NTAPI IoFreeWorkItem(PIO_WORKITEM ioWorkItem);

// TRUE when the WDM version of the system is at least major.minor. The version follows the
// Windows version of the system root: 5.0 gives WDM 1.10, 5.1 gives 1.20, 5.2 gives 1.30, 6.0
// and later give 6.00 (the minor number is hexadecimal: 1.20 is 1, 0x20).
BOOLEAN NTAPI IoIsWdmVersionAvailable(UCHAR majorVersion, UCHAR minorVersion);

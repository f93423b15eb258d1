// IRPs: allocation, stack locations, the call down a device stack and completion back up.
#include <kernel/io.h>

#include "Kernel.h"

#include <cstring>

namespace {

constexpr ULONG kIrpTag = 0x20707249;  // "Irp "
constexpr CSHORT kIrpType = 6;
// AllocationFlags: the IRP belongs to the I/O manager (IoBuildSynchronousFsdRequest).
constexpr UCHAR kSynchronousRequest = 0x01;

}  // namespace

PIRP NTAPI IoAllocateIrp(CCHAR stackSize, BOOLEAN) {
  if (!nt::detail::IrqlAtMost(DISPATCH_LEVEL, "IoAllocateIrp")) return nullptr;
  if (stackSize < 1) {
    nt::ReportViolation("IoAllocateIrp", "stack size below 1");
    return nullptr;
  }
  const SIZE_T size = sizeof(IRP) + static_cast<SIZE_T>(stackSize) * sizeof(IO_STACK_LOCATION);
  auto* irp = static_cast<PIRP>(ExAllocatePoolWithTag(NonPagedPool, size, kIrpTag));
  if (irp == nullptr) return nullptr;
  std::memset(irp, 0, size);
  irp->Type = kIrpType;
  irp->Size = static_cast<USHORT>(size);
  irp->StackCount = stackSize;
  irp->CurrentLocation = static_cast<CHAR>(stackSize + 1);
  // The stack locations follow the IRP; the current one starts one past the last.
  irp->Tail.Overlay.CurrentStackLocation = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + stackSize;
  InitializeListHead(&irp->Tail.Overlay.ListEntry);
  return irp;
}

VOID NTAPI IoFreeIrp(PIRP irp) { ExFreePoolWithTag(irp, kIrpTag); }

PIRP NTAPI IoBuildSynchronousFsdRequest(ULONG majorFunction, PDEVICE_OBJECT deviceObject, PVOID buffer, ULONG length,
                                        PLARGE_INTEGER, PKEVENT event, PIO_STATUS_BLOCK ioStatusBlock) {
  if (!nt::detail::IrqlAtMost(PASSIVE_LEVEL, "IoBuildSynchronousFsdRequest")) return nullptr;
  if (majorFunction != IRP_MJ_PNP && majorFunction != IRP_MJ_READ && majorFunction != IRP_MJ_WRITE) {
    nt::ReportViolation("IoBuildSynchronousFsdRequest", "major function " + std::to_string(majorFunction) +
                                                            " is not one a file-system request can carry");
    return nullptr;
  }
  PIRP irp = IoAllocateIrp(deviceObject->StackSize, FALSE);
  if (irp == nullptr) return nullptr;
  irp->AllocationFlags = kSynchronousRequest;
  irp->UserBuffer = buffer;
  irp->UserEvent = event;
  irp->UserIosb = ioStatusBlock;
  irp->RequestorMode = KernelMode;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = static_cast<UCHAR>(majorFunction);
  if (majorFunction != IRP_MJ_PNP) next->Parameters.Others.Argument1 = reinterpret_cast<PVOID>(ULONG_PTR(length));
  return irp;
}

VOID NTAPI IoCopyCurrentIrpStackLocationToNext(PIRP irp) {
  if (irp->CurrentLocation <= 1) {
    nt::ReportViolation("IoCopyCurrentIrpStackLocationToNext", "no stack location left for the next driver");
    return;
  }
  PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(irp);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  std::memcpy(next, current, offsetof(IO_STACK_LOCATION, CompletionRoutine));
  next->Control = 0;
}

VOID NTAPI IoSetCompletionRoutine(PIRP irp, PIO_COMPLETION_ROUTINE completionRoutine, PVOID context,
                                  BOOLEAN invokeOnSuccess, BOOLEAN invokeOnError, BOOLEAN invokeOnCancel) {
  if (irp->CurrentLocation <= 1) {
    nt::ReportViolation("IoSetCompletionRoutine", "no stack location left for the next driver");
    return;
  }
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->CompletionRoutine = completionRoutine;
  next->Context = context;
  next->Control = 0;
  if (invokeOnSuccess) next->Control |= SL_INVOKE_ON_SUCCESS;
  if (invokeOnError) next->Control |= SL_INVOKE_ON_ERROR;
  if (invokeOnCancel) next->Control |= SL_INVOKE_ON_CANCEL;
}

NTSTATUS FASTCALL IofCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp) {
  if (!nt::detail::IrqlAtMost(DISPATCH_LEVEL, "IofCallDriver")) return STATUS_UNSUCCESSFUL;
  if (irp->CurrentLocation <= 1) {
    nt::ReportViolation("IofCallDriver", "no stack location left for the next driver");
    return STATUS_INVALID_PARAMETER;
  }
  irp->CurrentLocation--;
  irp->Tail.Overlay.CurrentStackLocation--;
  PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
  location->DeviceObject = deviceObject;
  return deviceObject->DriverObject->MajorFunction[location->MajorFunction](deviceObject, irp);
}

VOID FASTCALL IofCompleteRequest(PIRP irp, CCHAR) {
  if (!nt::detail::IrqlAtMost(DISPATCH_LEVEL, "IofCompleteRequest")) return;
  if (irp->IoStatus.Status == STATUS_PENDING) {
    nt::ReportViolation("IofCompleteRequest", "an IRP cannot be completed with STATUS_PENDING");
    return;
  }
  // Up the stack: each location's completion routine was set by the driver above it and runs
  // with that driver's device object.
  while (irp->CurrentLocation <= irp->StackCount) {
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    irp->PendingReturned = (location->Control & SL_PENDING_RETURNED) != 0;
    const PIO_COMPLETION_ROUTINE routine = location->CompletionRoutine;
    PVOID const context = location->Context;
    const UCHAR control = location->Control;
    irp->CurrentLocation++;
    irp->Tail.Overlay.CurrentStackLocation++;
    const bool invoke = routine != nullptr &&
                        ((NT_SUCCESS(irp->IoStatus.Status) && (control & SL_INVOKE_ON_SUCCESS)) ||
                         (!NT_SUCCESS(irp->IoStatus.Status) && (control & SL_INVOKE_ON_ERROR)) ||
                         (irp->Cancel && (control & SL_INVOKE_ON_CANCEL)));
    if (invoke) {
      PDEVICE_OBJECT above =
          irp->CurrentLocation <= irp->StackCount ? IoGetCurrentIrpStackLocation(irp)->DeviceObject : nullptr;
      if (routine(above, irp, context) == STATUS_MORE_PROCESSING_REQUIRED) return;
    } else if (irp->PendingReturned && irp->CurrentLocation <= irp->StackCount) {
      IoMarkIrpPending(irp);
    }
  }
  if (irp->AllocationFlags & kSynchronousRequest) {
    if (irp->UserIosb != nullptr) *irp->UserIosb = irp->IoStatus;
    PKEVENT event = irp->UserEvent;
    IoFreeIrp(irp);
    if (event != nullptr) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
    return;
  }
  nt::ReportViolation("IofCompleteRequest",
                      "an IRP of IoAllocateIrp finished without a completion routine that keeps it");
  IoFreeIrp(irp);
}

// The driver host: loading, device life and unloading of a kernel-mode driver.
#include <kernel/host.h>
#include <kernel/standin.h>

#include "Kernel.h"

#include <dlfcn.h>

#include <cstdio>

namespace nt {
namespace {

NTSTATUS NTAPI SignalDone(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

NTSTATUS SendDeviceRequest(PDEVICE_OBJECT deviceObject, UCHAR majorFunction, UCHAR minorFunction,
                           void (*prepare)(PIO_STACK_LOCATION location, void* context), void* context) {
  PDEVICE_OBJECT top = TopOfStack(deviceObject);
  // One location of our own above the stack, for the completion routine.
  PIRP irp = IoAllocateIrp(static_cast<CCHAR>(top->StackSize + 1), FALSE);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  IoSetNextIrpStackLocation(irp);
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IoSetCompletionRoutine(irp, SignalDone, &done, TRUE, TRUE, TRUE);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = majorFunction;
  next->MinorFunction = minorFunction;
  if (prepare != nullptr) prepare(next, context);
  // PnP requests start out as not supported; a driver that handles one says otherwise.
  irp->IoStatus.Status = majorFunction == IRP_MJ_PNP ? STATUS_NOT_SUPPORTED : STATUS_SUCCESS;
  IoCallDriver(top, irp);
  KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  const NTSTATUS status = irp->IoStatus.Status;
  IoFreeIrp(irp);
  return status;
}

DriverHost::~DriverHost() {
  if (driver_ != nullptr) Unload();
}

NTSTATUS DriverHost::Load(const std::string& modulePath, PCWSTR serviceName) {
  if (driver_ != nullptr) return STATUS_INVALID_DEVICE_STATE;
  module_ = dlopen(modulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module_ == nullptr) {
    std::fprintf(stderr, "driver host: cannot load %s: %s\n", modulePath.c_str(), dlerror());
    return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  auto entry = reinterpret_cast<PDRIVER_INITIALIZE>(dlsym(module_, "DriverEntry"));
  if (entry == nullptr) {
    dlclose(module_);
    module_ = nullptr;
    return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  const NTSTATUS status = Enter(entry, serviceName);
  if (!NT_SUCCESS(status)) {
    dlclose(module_);
    module_ = nullptr;
  }
  return status;
}

NTSTATUS DriverHost::Load(PDRIVER_INITIALIZE entry, PCWSTR serviceName) {
  if (driver_ != nullptr) return STATUS_INVALID_DEVICE_STATE;
  return Enter(entry, serviceName);
}

NTSTATUS DriverHost::Enter(PDRIVER_INITIALIZE entry, PCWSTR serviceName) {
  driver_ = CreateDriverObject(serviceName);
  if (driver_ == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  registryPath_ = std::u16string(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\") + serviceName;
  UNICODE_STRING registryPath;
  RtlInitUnicodeString(&registryPath, registryPath_.c_str());
  driver_->DriverInit = entry;
  const NTSTATUS status = entry(driver_, &registryPath);
  if (!NT_SUCCESS(status)) {
    DeleteDriverObject(driver_);
    driver_ = nullptr;
  }
  return status;
}

NTSTATUS DriverHost::AddDevice(PDEVICE_OBJECT physicalDeviceObject) {
  if (driver_ == nullptr || driver_->DriverExtension->AddDevice == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
  return driver_->DriverExtension->AddDevice(driver_, physicalDeviceObject);
}

NTSTATUS DriverHost::Start(PDEVICE_OBJECT physicalDeviceObject) {
  return SendDeviceRequest(physicalDeviceObject, IRP_MJ_PNP, IRP_MN_START_DEVICE, nullptr, nullptr);
}

NTSTATUS DriverHost::Stop(PDEVICE_OBJECT physicalDeviceObject) {
  return SendDeviceRequest(physicalDeviceObject, IRP_MJ_PNP, IRP_MN_STOP_DEVICE, nullptr, nullptr);
}

NTSTATUS DriverHost::Remove(PDEVICE_OBJECT physicalDeviceObject) {
  return SendDeviceRequest(physicalDeviceObject, IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE, nullptr, nullptr);
}

NTSTATUS DriverHost::SetPower(PDEVICE_OBJECT physicalDeviceObject, DEVICE_POWER_STATE state) {
  return SendDeviceRequest(
      physicalDeviceObject, IRP_MJ_POWER, IRP_MN_SET_POWER,
      [](PIO_STACK_LOCATION location, void* context) {
        location->Parameters.Power.Type = DevicePowerState;
        location->Parameters.Power.State.DeviceState = *static_cast<DEVICE_POWER_STATE*>(context);
      },
      &state);
}

size_t DriverHost::Unload() {
  if (driver_ == nullptr) return 0;
  if (driver_->DriverUnload != nullptr) driver_->DriverUnload(driver_);
  if (driver_->DeviceObject != nullptr) ReportViolation("DriverUnload", "the driver left devices behind");
  DeleteDriverObject(driver_);
  driver_ = nullptr;
  // The image stays until the work items queued for its devices have run.
  detail::DrainWorkQueues();
  if (module_ != nullptr) dlclose(module_);
  module_ = nullptr;
  return ReportPoolLeaks("driver unload");
}

}  // namespace nt

// Driver and device objects and device stacks.
#include <kernel/io.h>

#include "Kernel.h"
#include "Device.h"

#include <cstring>

namespace {

constexpr ULONG kDeviceTag = 0x69766544;  // "Devi"
constexpr ULONG kDriverTag = 0x76697244;  // "Driv"
constexpr CSHORT kDeviceType = 3;
constexpr CSHORT kDriverType = 4;

std::mutex& StackLock() {
  static std::mutex lock;
  return lock;
}

NTSTATUS NTAPI InvalidRequest(PDEVICE_OBJECT, PIRP irp) {
  irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_INVALID_DEVICE_REQUEST;
}

// The driver object, its extension and its name in one block.
struct DriverBlock {
  DRIVER_OBJECT object;
  DRIVER_EXTENSION extension;
  WCHAR name[128];
};

}  // namespace

namespace nt::detail {

DeviceRecord* RecordOf(PDEVICE_OBJECT device) { return static_cast<DeviceRecord*>(device->DeviceObjectExtension); }

}  // namespace nt::detail

NTSTATUS NTAPI IoCreateDevice(PDRIVER_OBJECT driverObject, ULONG deviceExtensionSize, PUNICODE_STRING,
                              ULONG deviceType, ULONG deviceCharacteristics, BOOLEAN, PDEVICE_OBJECT* deviceObject) {
  *deviceObject = nullptr;
  if (!nt::detail::IrqlAtMost(PASSIVE_LEVEL, "IoCreateDevice")) return STATUS_UNSUCCESSFUL;
  const SIZE_T extensionOffset = (sizeof(DEVICE_OBJECT) + 15) & ~SIZE_T(15);
  auto* block = static_cast<UCHAR*>(
      ExAllocatePoolWithTag(NonPagedPool, extensionOffset + deviceExtensionSize, kDeviceTag));
  if (block == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(block, 0, extensionOffset + deviceExtensionSize);
  auto* device = reinterpret_cast<PDEVICE_OBJECT>(block);
  device->Type = kDeviceType;
  device->Size = static_cast<USHORT>(sizeof(DEVICE_OBJECT) + deviceExtensionSize);
  device->ReferenceCount = 0;
  device->DriverObject = driverObject;
  device->Flags = DO_DEVICE_INITIALIZING;
  device->Characteristics = deviceCharacteristics;
  device->DeviceExtension = deviceExtensionSize != 0 ? block + extensionOffset : nullptr;
  device->DeviceType = deviceType;
  device->StackSize = 1;
  device->DeviceObjectExtension = new nt::detail::DeviceRecord;
  std::lock_guard<std::mutex> guard(StackLock());
  device->NextDevice = driverObject->DeviceObject;
  driverObject->DeviceObject = device;
  *deviceObject = device;
  return STATUS_SUCCESS;
}

VOID NTAPI IoDeleteDevice(PDEVICE_OBJECT deviceObject) {
  nt::detail::ForgetInterfacesOf(deviceObject);
  {
    std::lock_guard<std::mutex> guard(StackLock());
    if (deviceObject->AttachedDevice != nullptr)
      nt::ReportViolation("IoDeleteDevice", "a device is still attached above this one");
    nt::detail::DeviceRecord* record = nt::detail::RecordOf(deviceObject);
    if (record->attachedTo != nullptr) {
      nt::ReportViolation("IoDeleteDevice", "the device is still attached to a lower device");
      record->attachedTo->AttachedDevice = nullptr;
    }
    PDEVICE_OBJECT* link = &deviceObject->DriverObject->DeviceObject;
    while (*link != nullptr && *link != deviceObject) link = &(*link)->NextDevice;
    if (*link == deviceObject) *link = deviceObject->NextDevice;
    delete record;
  }
  ExFreePoolWithTag(deviceObject, kDeviceTag);
}

PDEVICE_OBJECT NTAPI IoAttachDeviceToDeviceStack(PDEVICE_OBJECT sourceDevice, PDEVICE_OBJECT targetDevice) {
  std::lock_guard<std::mutex> guard(StackLock());
  PDEVICE_OBJECT top = targetDevice;
  while (top->AttachedDevice != nullptr) top = top->AttachedDevice;
  top->AttachedDevice = sourceDevice;
  sourceDevice->StackSize = static_cast<CCHAR>(top->StackSize + 1);
  nt::detail::RecordOf(sourceDevice)->attachedTo = top;
  return top;
}

VOID NTAPI IoDetachDevice(PDEVICE_OBJECT targetDevice) {
  std::lock_guard<std::mutex> guard(StackLock());
  PDEVICE_OBJECT above = targetDevice->AttachedDevice;
  if (above == nullptr) {
    nt::ReportViolation("IoDetachDevice", "no device is attached to this one");
    return;
  }
  nt::detail::RecordOf(above)->attachedTo = nullptr;
  targetDevice->AttachedDevice = nullptr;
}

namespace nt {

PDRIVER_OBJECT CreateDriverObject(PCWSTR name) {
  auto* block = static_cast<DriverBlock*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(DriverBlock), kDriverTag));
  if (block == nullptr) return nullptr;
  std::memset(block, 0, sizeof(DriverBlock));
  const char16_t prefix[] = u"\\Driver\\";
  size_t length = 0;
  for (; prefix[length] != 0; ++length) block->name[length] = prefix[length];
  for (size_t i = 0; name[i] != 0 && length + 1 < std::size(block->name); ++i) block->name[length++] = name[i];
  block->object.Type = kDriverType;
  block->object.Size = sizeof(DRIVER_OBJECT);
  block->object.DriverExtension = &block->extension;
  block->extension.DriverObject = &block->object;
  RtlInitUnicodeString(&block->object.DriverName, block->name);
  for (PDRIVER_DISPATCH& dispatch : block->object.MajorFunction) dispatch = InvalidRequest;
  return &block->object;
}

void DeleteDriverObject(PDRIVER_OBJECT driverObject) {
  if (driverObject->DeviceObject != nullptr) {
    ReportViolation("DeleteDriverObject", "the driver still has devices");
    return;
  }
  ExFreePoolWithTag(driverObject, kDriverTag);
}

NTSTATUS SetDeviceInstancePath(PDEVICE_OBJECT deviceObject, PCWSTR instancePath) {
  if (instancePath == nullptr || instancePath[0] == 0) return STATUS_INVALID_PARAMETER;
  std::lock_guard<std::mutex> guard(StackLock());
  detail::RecordOf(deviceObject)->instancePath = instancePath;
  deviceObject->Flags |= DO_BUS_ENUMERATED_DEVICE;
  return STATUS_SUCCESS;
}

PDEVICE_OBJECT TopOfStack(PDEVICE_OBJECT deviceObject) {
  std::lock_guard<std::mutex> guard(StackLock());
  while (deviceObject->AttachedDevice != nullptr) deviceObject = deviceObject->AttachedDevice;
  return deviceObject;
}

namespace detail {

std::u16string InstancePathOf(PDEVICE_OBJECT deviceObject) {
  std::lock_guard<std::mutex> guard(StackLock());
  return RecordOf(deviceObject)->instancePath;
}

}  // namespace detail
}  // namespace nt

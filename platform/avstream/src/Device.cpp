// KsInitializeDriver, the KS device (add, PnP, power, the device mutex) and object bags.
#include "KsObjects.h"

#include <cstring>
#include <map>

namespace ks {
namespace {

// The device descriptor each driver gave to KsInitializeDriver.
std::mutex& DriversLock() {
  static std::mutex lock;
  return lock;
}
std::map<PDRIVER_OBJECT, const KSDEVICE_DESCRIPTOR*>& Drivers() {
  static std::map<PDRIVER_OBJECT, const KSDEVICE_DESCRIPTOR*> drivers;
  return drivers;
}

// Items in bags: how many bags hold each, and its free routine.
struct ItemRecord {
  ULONG bags;
  PFNKSFREE free;
};
std::mutex& BagLock() {
  static std::mutex lock;
  return lock;
}
std::map<PVOID, ItemRecord>& Items() {
  static std::map<PVOID, ItemRecord> items;
  return items;
}

Device* DeviceOfFdo(PDEVICE_OBJECT fdo) { return *static_cast<Device**>(fdo->DeviceExtension); }

// Sends an IRP down to the next device and waits for it, keeping it for the caller.
NTSTATUS NTAPI SignalCompletion(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS ForwardAndWait(PKSDEVICE device, PIRP irp) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, SignalCompletion, &event, TRUE, TRUE, TRUE);
  // The completion routine signals in both cases, pending or not.
  IoCallDriver(device->NextDeviceObject, irp);
  KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
  return irp->IoStatus.Status;
}

NTSTATUS PassDown(PKSDEVICE device, PIRP irp) {
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(device->NextDeviceObject, irp);
}

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// Frees what a device owns and the device itself (after removal).
void DestroyDevice(Device* device) {
  while (!device->factories.empty()) DestroyFactory(device->factories.back());
  FreeBag(static_cast<Bag*>(device->shell.object.Bag));
  PDEVICE_OBJECT fdo = device->shell.object.FunctionalDeviceObject;
  delete device;
  IoDeleteDevice(fdo);
}

NTSTATUS NTAPI DispatchPnp(PDEVICE_OBJECT fdo, PIRP irp) {
  Device* device = DeviceOfFdo(fdo);
  PKSDEVICE ksDevice = &device->shell.object;
  const KSDEVICE_DISPATCH* dispatch = ksDevice->Descriptor->Dispatch;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE: {
      // The devices below start first.
      NTSTATUS status = ForwardAndWait(ksDevice, irp);
      if (NT_SUCCESS(status) && dispatch != nullptr && dispatch->Start != nullptr)
        status = dispatch->Start(ksDevice, irp, stack->Parameters.StartDevice.AllocatedResourcesTranslated,
                                 stack->Parameters.StartDevice.AllocatedResources);
      if (NT_SUCCESS(status) && dispatch != nullptr && dispatch->PostStart != nullptr)
        status = dispatch->PostStart(ksDevice, irp);
      ksDevice->Started = NT_SUCCESS(status);
      return Complete(irp, status);
    }
    case IRP_MN_STOP_DEVICE:
      if (ksDevice->Started && dispatch != nullptr && dispatch->Stop != nullptr) dispatch->Stop(ksDevice, irp);
      ksDevice->Started = FALSE;
      irp->IoStatus.Status = STATUS_SUCCESS;
      return PassDown(ksDevice, irp);
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE: {
      KSDEVICE_IRP* query = dispatch == nullptr ? nullptr
                            : stack->MinorFunction == IRP_MN_QUERY_STOP_DEVICE ? dispatch->QueryStop
                                                                               : dispatch->QueryRemove;
      const NTSTATUS status = query != nullptr ? query(ksDevice, irp) : STATUS_SUCCESS;
      if (!NT_SUCCESS(status)) return Complete(irp, status);
      irp->IoStatus.Status = STATUS_SUCCESS;
      return PassDown(ksDevice, irp);
    }
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE: {
      KSDEVICE_IRP_VOID* cancel = dispatch == nullptr ? nullptr
                                  : stack->MinorFunction == IRP_MN_CANCEL_STOP_DEVICE ? dispatch->CancelStop
                                                                                      : dispatch->CancelRemove;
      if (cancel != nullptr) cancel(ksDevice, irp);
      irp->IoStatus.Status = STATUS_SUCCESS;
      return PassDown(ksDevice, irp);
    }
    case IRP_MN_SURPRISE_REMOVAL:
      if (dispatch != nullptr && dispatch->SurpriseRemoval != nullptr) dispatch->SurpriseRemoval(ksDevice, irp);
      irp->IoStatus.Status = STATUS_SUCCESS;
      return PassDown(ksDevice, irp);
    case IRP_MN_REMOVE_DEVICE: {
      // A started device is stopped first, then its filter factories go, then the device.
      if (ksDevice->Started && dispatch != nullptr && dispatch->Stop != nullptr) dispatch->Stop(ksDevice, irp);
      ksDevice->Started = FALSE;
      {
        std::lock_guard<std::recursive_mutex> guard(TreeLock());
        while (!device->factories.empty()) DestroyFactory(device->factories.back());
      }
      if (dispatch != nullptr && dispatch->Remove != nullptr) dispatch->Remove(ksDevice, irp);
      irp->IoStatus.Status = STATUS_SUCCESS;
      PDEVICE_OBJECT lower = ksDevice->NextDeviceObject;
      const NTSTATUS status = PassDown(ksDevice, irp);
      IoDetachDevice(lower);
      DestroyDevice(device);
      return status;
    }
    default:
      return PassDown(ksDevice, irp);
  }
}

NTSTATUS NTAPI DispatchPower(PDEVICE_OBJECT fdo, PIRP irp) {
  Device* device = DeviceOfFdo(fdo);
  PKSDEVICE ksDevice = &device->shell.object;
  const KSDEVICE_DISPATCH* dispatch = ksDevice->Descriptor->Dispatch;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->MinorFunction == IRP_MN_SET_POWER && stack->Parameters.Power.Type == DevicePowerState) {
    const DEVICE_POWER_STATE to = stack->Parameters.Power.State.DeviceState;
    const DEVICE_POWER_STATE from = ksDevice->DevicePowerState;
    if (to != from && dispatch != nullptr && dispatch->SetPower != nullptr) dispatch->SetPower(ksDevice, irp, to, from);
    ksDevice->DevicePowerState = to;
  } else if (stack->MinorFunction == IRP_MN_SET_POWER) {
    ksDevice->SystemPowerState = stack->Parameters.Power.State.SystemState;
  }
  irp->IoStatus.Status = STATUS_SUCCESS;
  return PassDown(ksDevice, irp);
}

NTSTATUS NTAPI DispatchCreate(PDEVICE_OBJECT fdo, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  NTSTATUS status;
  if (stack->FileObject != nullptr && stack->FileObject->RelatedFileObject != nullptr) {
    Hidden* parent = HiddenOf(stack->FileObject->RelatedFileObject->FsContext);
    status = parent != nullptr && parent->kind == Kind::Filter ? CreatePin(static_cast<Filter*>(parent->owner), irp)
                                                               : STATUS_INVALID_DEVICE_REQUEST;
  } else {
    status = CreateFilter(DeviceOfFdo(fdo), irp);
  }
  return Complete(irp, status);
}

NTSTATUS NTAPI DispatchClose(PDEVICE_OBJECT, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  Hidden* object = stack->FileObject != nullptr ? HiddenOf(stack->FileObject->FsContext) : nullptr;
  NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
  if (object != nullptr && object->kind == Kind::Filter)
    status = CloseFilter(static_cast<Filter*>(object->owner), irp);
  else if (object != nullptr && object->kind == Kind::Pin)
    status = ClosePin(static_cast<Pin*>(object->owner), irp);
  return Complete(irp, status);
}

NTSTATUS NTAPI DispatchDeviceControl(PDEVICE_OBJECT, PIRP irp) {
  const NTSTATUS status = DeviceControl(irp);
  if (status == STATUS_PENDING) return status;
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS NTAPI AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  const KSDEVICE_DESCRIPTOR* descriptor = nullptr;
  {
    std::lock_guard<std::mutex> guard(DriversLock());
    auto found = Drivers().find(driver);
    if (found != Drivers().end()) descriptor = found->second;
  }
  if (descriptor == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
  PDEVICE_OBJECT fdo = nullptr;
  NTSTATUS status = IoCreateDevice(driver, sizeof(PVOID), nullptr, FILE_DEVICE_KS,
                                   FILE_DEVICE_SECURE_OPEN | FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &fdo);
  if (!NT_SUCCESS(status)) return status;
  auto* device = new Device;
  device->shell.hidden = Hidden{Kind::Device, 0, device};
  *static_cast<Device**>(fdo->DeviceExtension) = device;  // the device header
  KSDEVICE& ksDevice = device->shell.object;
  ksDevice.Descriptor = descriptor;
  ksDevice.Bag = NewBag();
  ksDevice.Context = nullptr;
  ksDevice.FunctionalDeviceObject = fdo;
  ksDevice.PhysicalDeviceObject = pdo;
  ksDevice.NextDeviceObject = IoAttachDeviceToDeviceStack(fdo, pdo);
  ksDevice.Started = FALSE;
  ksDevice.SystemPowerState = PowerSystemWorking;
  ksDevice.DevicePowerState = PowerDeviceD0;
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  if (descriptor->Dispatch != nullptr && descriptor->Dispatch->Add != nullptr) {
    status = descriptor->Dispatch->Add(&ksDevice);
    if (!NT_SUCCESS(status)) {
      IoDetachDevice(ksDevice.NextDeviceObject);
      DestroyDevice(device);
      return status;
    }
  }
  return STATUS_SUCCESS;
}

VOID NTAPI Unload(PDRIVER_OBJECT driver) {
  std::lock_guard<std::mutex> guard(DriversLock());
  Drivers().erase(driver);
}

}  // namespace

Hidden* HiddenOf(const void* object) {
  if (object == nullptr) return nullptr;
  auto* hidden = reinterpret_cast<Hidden*>(const_cast<char*>(static_cast<const char*>(object)) - sizeof(Hidden));
  uint32_t kind;
  std::memcpy(&kind, hidden, sizeof kind);
  for (Kind known : {Kind::Device, Kind::FilterFactory, Kind::Filter, Kind::Pin})
    if (kind == static_cast<uint32_t>(known)) return hidden;
  return nullptr;
}

Bag* NewBag() { return new Bag; }

void FreeBag(Bag* bag) {
  for (auto item = bag->items.rbegin(); item != bag->items.rend(); ++item) {
    PFNKSFREE free = nullptr;
    bool last = false;
    {
      std::lock_guard<std::mutex> guard(BagLock());
      auto found = Items().find(*item);
      if (found == Items().end()) continue;
      if (--found->second.bags == 0) {
        last = true;
        free = found->second.free;
        Items().erase(found);
      }
    }
    if (!last) continue;
    if (free != nullptr)
      free(*item);
    else
      ExFreePool(*item);
  }
  delete bag;
}

std::recursive_mutex& TreeLock() {
  static std::recursive_mutex lock;
  return lock;
}

std::mutex& EventsLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace ks

NTSTATUS NTAPI KsInitializeDriver(PDRIVER_OBJECT driverObject, PUNICODE_STRING, const KSDEVICE_DESCRIPTOR* descriptor) {
  if (descriptor == nullptr) return STATUS_INVALID_PARAMETER;
  if (descriptor->FilterDescriptorsCount != 0) {
    nt::ReportNotImplemented("KsInitializeDriver with static filter descriptors");
    return STATUS_NOT_IMPLEMENTED;
  }
  {
    std::lock_guard<std::mutex> guard(ks::DriversLock());
    ks::Drivers()[driverObject] = descriptor;
  }
  driverObject->MajorFunction[IRP_MJ_CREATE] = ks::DispatchCreate;
  driverObject->MajorFunction[IRP_MJ_CLOSE] = ks::DispatchClose;
  driverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = ks::DispatchDeviceControl;
  driverObject->MajorFunction[IRP_MJ_PNP] = ks::DispatchPnp;
  driverObject->MajorFunction[IRP_MJ_POWER] = ks::DispatchPower;
  driverObject->DriverExtension->AddDevice = ks::AddDevice;
  driverObject->DriverUnload = ks::Unload;
  return STATUS_SUCCESS;
}

VOID NTAPI KsAcquireDevice(PKSDEVICE device) {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
    nt::ReportViolation("KsAcquireDevice", "called above PASSIVE_LEVEL");
    return;
  }
  ks::DeviceOf(device)->mutex.lock();
}

VOID NTAPI KsReleaseDevice(PKSDEVICE device) { ks::DeviceOf(device)->mutex.unlock(); }

NTSTATUS NTAPI KsAddItemToObjectBag(KSOBJECT_BAG objectBag, PVOID item, PFNKSFREE free) {
  if (objectBag == nullptr || item == nullptr) return STATUS_INVALID_PARAMETER;
  auto* bag = static_cast<ks::Bag*>(objectBag);
  std::lock_guard<std::mutex> guard(ks::BagLock());
  for (PVOID held : bag->items)
    if (held == item) return STATUS_SUCCESS;  // already in this bag
  auto [record, added] = ks::Items().try_emplace(item, ks::ItemRecord{0, free});
  record->second.bags++;
  bag->items.push_back(item);
  return STATUS_SUCCESS;
}

PVOID NTAPI KsGetParent(PVOID object) {
  ks::Hidden* hidden = ks::HiddenOf(object);
  if (hidden == nullptr) return nullptr;
  switch (hidden->kind) {
    case ks::Kind::Device:
      return nullptr;
    case ks::Kind::FilterFactory:
      return &static_cast<ks::FilterFactory*>(hidden->owner)->device->shell.object;
    case ks::Kind::Filter:
      return &static_cast<ks::Filter*>(hidden->owner)->factory->shell.object;
    case ks::Kind::Pin:
      return &static_cast<ks::Pin*>(hidden->owner)->filter->shell.object;
  }
  return nullptr;
}

PKSDEVICE NTAPI KsGetDevice(PVOID object) {
  for (ks::Hidden* hidden = ks::HiddenOf(object); hidden != nullptr; hidden = ks::HiddenOf(object)) {
    if (hidden->kind == ks::Kind::Device) return static_cast<PKSDEVICE>(object);
    object = KsGetParent(object);
  }
  return nullptr;
}

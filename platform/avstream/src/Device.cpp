// KsInitializeDriver, the KS device (add, PnP, power, the device mutex) and object bags.
#include "KsObjects.h"

#include <cstring>
#include <map>
#include <string>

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

// Disables the interfaces the device's filter factories enabled, with no lock held: the
// observers of interfaces (a kernel device server) are told at once.
void DisableInterfaces(Device* device) {
  std::vector<std::u16string> links;
  {
    std::lock_guard<std::recursive_mutex> guard(TreeLock());
    for (FilterFactory* factory : device->factories)
      for (const UNICODE_STRING& link : factory->links)
        links.emplace_back(link.Buffer, link.Length / sizeof(WCHAR));
  }
  for (std::u16string& link : links) {
    UNICODE_STRING name;
    name.Buffer = link.data();
    name.Length = static_cast<USHORT>(link.size() * sizeof(WCHAR));
    name.MaximumLength = name.Length;
    IoSetDeviceInterfaceState(&name, FALSE);
  }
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
      // On Windows a device is removed once its files have closed: the PnP manager disables its
      // interfaces, and each filter's and pin's close runs (a pin steps down to KSSTATE_STOP)
      // while the device is still started. Here files may still be open, so ks.sys does the
      // same first: user mode no longer finds the interfaces (and a kernel device server stops
      // sending requests for them), the requests inside ks.sys finish and no more enter, and
      // every filter and pin is closed. Then the device stops, its factories go, and the device.
      DisableInterfaces(device);
      {
        std::unique_lock<std::mutex> guard(device->rundownLock);
        device->removing = true;
        device->rundownIdle.wait(guard, [device] { return device->active == 0; });
      }
      {
        std::lock_guard<std::recursive_mutex> guard(TreeLock());
        for (FilterFactory* factory : device->factories)
          while (!factory->filters.empty()) CloseFilter(factory->filters.back(), nullptr);
      }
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
    const ObjectReference parent(stack->FileObject->RelatedFileObject);
    Hidden* object = parent.Object();
    status = parent.Removing()                                   ? STATUS_DEVICE_NOT_CONNECTED
             : object != nullptr && object->kind == Kind::Filter ? CreatePin(static_cast<Filter*>(object->owner), irp)
                                                                 : STATUS_INVALID_DEVICE_REQUEST;
  } else {
    Device* device = DeviceOfFdo(fdo);
    if (EnterRundown(device)) {
      status = CreateFilter(device, irp);
      LeaveRundown(device);
    } else {
      status = STATUS_DEVICE_NOT_CONNECTED;
    }
  }
  return Complete(irp, status);
}

// The object is found and closed under the tree lock, so that a close and the device's removal
// (which closes every object) never both close it. A file whose object ks.sys has closed
// already (a pin closed with its filter, the objects of a removed device) closes without more.
NTSTATUS NTAPI DispatchClose(PDEVICE_OBJECT, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
  if (stack->FileObject != nullptr) {
    std::lock_guard<std::recursive_mutex> guard(TreeLock());
    Hidden* object = HiddenOf(stack->FileObject->FsContext);
    if (object != nullptr && object->kind == Kind::Filter)
      status = CloseFilter(static_cast<Filter*>(object->owner), irp);
    else if (object != nullptr && object->kind == Kind::Pin)
      status = ClosePin(static_cast<Pin*>(object->owner), irp);
    else if (stack->FileObject->FsContext == nullptr)
      status = STATUS_SUCCESS;
  }
  return Complete(irp, status);
}

// The last handle of a file has closed: what it enabled and queued ends now; its close follows
// when the last reference goes.
NTSTATUS NTAPI DispatchCleanup(PDEVICE_OBJECT, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const ObjectReference reference(stack->FileObject);
  const NTSTATUS status =
      reference.Object() != nullptr ? CleanupObject(reference.Object(), stack->FileObject) : STATUS_SUCCESS;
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

Device* DeviceOfObject(Hidden* object) {
  switch (object->kind) {
    case Kind::Device:
      return static_cast<Device*>(object->owner);
    case Kind::FilterFactory:
      return static_cast<FilterFactory*>(object->owner)->device;
    case Kind::Filter:
      return static_cast<Filter*>(object->owner)->factory->device;
    case Kind::Pin:
      return static_cast<Pin*>(object->owner)->filter->factory->device;
  }
  return nullptr;
}

bool EnterRundown(Device* device) {
  std::lock_guard<std::mutex> guard(device->rundownLock);
  if (device->removing) return false;
  device->active++;
  return true;
}

void LeaveRundown(Device* device) {
  std::lock_guard<std::mutex> guard(device->rundownLock);
  if (--device->active == 0 && device->removing) device->rundownIdle.notify_all();
}

ObjectReference::ObjectReference(PFILE_OBJECT file) {
  if (file == nullptr) return;
  std::lock_guard<std::recursive_mutex> guard(TreeLock());
  Hidden* object = HiddenOf(file->FsContext);
  if (object == nullptr || (object->kind != Kind::Filter && object->kind != Kind::Pin)) return;
  Device* device = DeviceOfObject(object);
  if (!EnterRundown(device)) {
    removing_ = true;
    return;
  }
  object_ = object;
  device_ = device;
}

ObjectReference::~ObjectReference() {
  if (device_ != nullptr) LeaveRundown(device_);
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
  driverObject->MajorFunction[IRP_MJ_CLEANUP] = ks::DispatchCleanup;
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

// The client side: requests to KS objects as IRPs through the device's stack.
#include <ks/client.h>
#include <ksmedia.h>
#include <kernel/standin.h>
#include <w32/guidtext.h>

#include <cstring>

namespace ksclient {

struct Object {
  FILE_OBJECT file;
  PDEVICE_OBJECT device;  // the top of the device's stack
  std::u16string name;
  bool open;
};

namespace {

NTSTATUS NTAPI SignalDone(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// An IRP for the object's device with a location of our own on top; the next location is the
// one the device's driver sees.
PIRP NewIrp(Object* object) {
  PIRP irp = IoAllocateIrp(static_cast<CCHAR>(object->device->StackSize + 1), FALSE);
  if (irp == nullptr) return nullptr;
  IoSetNextIrpStackLocation(irp);
  irp->RequestorMode = UserMode;
  IoGetNextIrpStackLocation(irp)->FileObject = &object->file;
  return irp;
}

// Sends the IRP and waits for it; returns its status and Information, and frees it.
NTSTATUS SendAndWait(Object* object, PIRP irp, ULONG* returned) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IoSetCompletionRoutine(irp, SignalDone, &done, TRUE, TRUE, TRUE);
  IoCallDriver(object->device, irp);
  KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  const NTSTATUS status = irp->IoStatus.Status;
  if (returned != nullptr) *returned = static_cast<ULONG>(irp->IoStatus.Information);
  IoFreeIrp(irp);
  return status;
}

NTSTATUS DeviceControl(Object* object, ULONG code, const void* input, ULONG inputSize, void* output, ULONG outputSize,
                       ULONG* returned) {
  if (object == nullptr || !object->open) return STATUS_INVALID_HANDLE;
  PIRP irp = NewIrp(object);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = code;
  next->Parameters.DeviceIoControl.Type3InputBuffer = const_cast<void*>(input);
  next->Parameters.DeviceIoControl.InputBufferLength = inputSize;
  next->Parameters.DeviceIoControl.OutputBufferLength = outputSize;
  irp->UserBuffer = output;
  return SendAndWait(object, irp, returned);
}

void SetName(Object* object, std::u16string name) {
  object->name = std::move(name);
  object->file.FileName.Buffer = object->name.data();
  object->file.FileName.Length = static_cast<USHORT>(object->name.size() * sizeof(WCHAR));
  object->file.FileName.MaximumLength = object->file.FileName.Length;
}

NTSTATUS NTAPI FrameDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* frame = static_cast<Frame*>(context);
  frame->Status = irp->IoStatus.Status;
  IoFreeIrp(irp);
  KeSetEvent(&frame->Done, IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

NTSTATUS OpenFilter(const std::u16string& symbolicLink, Object** filter) {
  *filter = nullptr;
  PDEVICE_OBJECT physical = nt::DeviceOfInterface(symbolicLink);
  bool enabled = false;
  if (physical != nullptr) {
    // The category is the GUID that ends before the reference string.
    const size_t brace = symbolicLink.rfind(u'}');
    GUID category{};
    if (brace != std::u16string::npos && brace >= 37 &&
        w32::GuidFromString(std::u16string_view(symbolicLink).substr(brace - 37, 38), &category)) {
      for (const std::u16string& link : nt::EnabledDeviceInterfaces(category)) enabled |= link == symbolicLink;
    }
  }
  if (!enabled) return STATUS_OBJECT_NAME_NOT_FOUND;
  auto* object = new Object{};
  object->device = nt::TopOfStack(physical);
  const size_t slash = symbolicLink.rfind(u'\\');
  SetName(object, symbolicLink.substr(slash));  // "\<reference string>"
  PIRP irp = NewIrp(object);
  if (irp == nullptr) {
    delete object;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_CREATE;
  const NTSTATUS status = SendAndWait(object, irp, nullptr);
  if (!NT_SUCCESS(status)) {
    delete object;
    return status;
  }
  object->open = true;
  *filter = object;
  return status;
}

NTSTATUS CreatePin(Object* filter, ULONG pinId, const KSDATAFORMAT* format, Object** pin) {
  KSPIN_CONNECT connect{};
  connect.Interface.Set = KSINTERFACESETID_Standard;
  connect.Interface.Id = KSINTERFACE_STANDARD_STREAMING;
  connect.Medium.Set = KSMEDIUMSETID_Standard;
  connect.PinId = pinId;
  connect.Priority.PriorityClass = 0x00000002;  // KSPRIORITY_NORMAL
  connect.Priority.PrioritySubClass = 1;
  return CreatePin(filter, connect, format, pin);
}

NTSTATUS CreatePin(Object* filter, const KSPIN_CONNECT& connect, const KSDATAFORMAT* format, Object** pin) {
  *pin = nullptr;
  if (filter == nullptr || !filter->open) return STATUS_INVALID_HANDLE;
  std::vector<UCHAR> request(sizeof(KSPIN_CONNECT) + format->FormatSize);
  std::memcpy(request.data(), &connect, sizeof connect);
  std::memcpy(request.data() + sizeof connect, format, format->FormatSize);
  auto* object = new Object{};
  object->device = filter->device;
  object->file.RelatedFileObject = &filter->file;
  SetName(object, KSSTRING_Pin);
  PIRP irp = NewIrp(object);
  if (irp == nullptr) {
    delete object;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_CREATE;
  IoGetNextIrpStackLocation(irp)->Parameters.Create.EaLength = static_cast<ULONG>(request.size());
  irp->AssociatedIrp.SystemBuffer = request.data();
  const NTSTATUS status = SendAndWait(object, irp, nullptr);
  if (!NT_SUCCESS(status)) {
    delete object;
    return status;
  }
  object->open = true;
  *pin = object;
  return status;
}

namespace {

// Sends IRP_MJ_CLEANUP or IRP_MJ_CLOSE for an open object. An object that ks.sys has closed on
// its own (a pin closed with its filter, the objects of a removed device, whose device object
// may be gone) gets nothing.
NTSTATUS SendFileRequest(Object* object, UCHAR majorFunction) {
  if (!object->open || object->file.FsContext == nullptr) return STATUS_SUCCESS;
  PIRP irp = NewIrp(object);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  IoGetNextIrpStackLocation(irp)->MajorFunction = majorFunction;
  return SendAndWait(object, irp, nullptr);
}

}  // namespace

NTSTATUS Cleanup(Object* object) {
  if (object == nullptr) return STATUS_INVALID_HANDLE;
  return SendFileRequest(object, IRP_MJ_CLEANUP);
}

NTSTATUS Close(Object* object) {
  if (object == nullptr) return STATUS_INVALID_HANDLE;
  SendFileRequest(object, IRP_MJ_CLEANUP);
  const NTSTATUS status = SendFileRequest(object, IRP_MJ_CLOSE);
  delete object;
  return status;
}

NTSTATUS Property(Object* object, const void* request, ULONG requestSize, void* data, ULONG dataSize,
                  ULONG* returned) {
  return DeviceControl(object, IOCTL_KS_PROPERTY, request, requestSize, data, dataSize, returned);
}

NTSTATUS Intersect(Object* filter, ULONG pinId, const std::vector<const KSDATARANGE*>& ranges, void* data,
                   ULONG dataSize, ULONG* returned) {
  std::vector<UCHAR> request(sizeof(KSP_PIN) + sizeof(KSMULTIPLE_ITEM));
  for (const KSDATARANGE* range : ranges) {
    const size_t at = request.size();
    request.resize(at + ((range->FormatSize + 7) & ~ULONG(7)), 0);
    std::memcpy(request.data() + at, range, range->FormatSize);
  }
  auto* pin = reinterpret_cast<PKSP_PIN>(request.data());
  pin->Property.Set = KSPROPSETID_Pin;
  pin->Property.Id = KSPROPERTY_PIN_DATAINTERSECTION;
  pin->Property.Flags = KSPROPERTY_TYPE_GET;
  pin->PinId = pinId;
  pin->Reserved = 0;
  auto* items = reinterpret_cast<PKSMULTIPLE_ITEM>(pin + 1);
  items->Size = static_cast<ULONG>(request.size() - sizeof(KSP_PIN));
  items->Count = static_cast<ULONG>(ranges.size());
  return Property(filter, request.data(), static_cast<ULONG>(request.size()), data, dataSize, returned);
}

NTSTATUS SetState(Object* pin, KSSTATE state) {
  KSPROPERTY request{};
  request.Set = KSPROPSETID_Connection;
  request.Id = KSPROPERTY_CONNECTION_STATE;
  request.Flags = KSPROPERTY_TYPE_SET;
  return Property(pin, &request, sizeof request, &state, sizeof state, nullptr);
}

NTSTATUS GetState(Object* pin, KSSTATE* state) {
  KSPROPERTY request{};
  request.Set = KSPROPSETID_Connection;
  request.Id = KSPROPERTY_CONNECTION_STATE;
  request.Flags = KSPROPERTY_TYPE_GET;
  return Property(pin, &request, sizeof request, state, sizeof *state, nullptr);
}

NTSTATUS EnableEvent(Object* object, const void* request, ULONG requestSize, KSEVENTDATA* data) {
  return DeviceControl(object, IOCTL_KS_ENABLE_EVENT, request, requestSize, data, sizeof(KSEVENTDATA), nullptr);
}

NTSTATUS DisableEvent(Object* object, KSEVENTDATA* data) {
  return DeviceControl(object, IOCTL_KS_DISABLE_EVENT, data, data != nullptr ? sizeof(KSEVENTDATA) : 0, nullptr, 0,
                       nullptr);
}

NTSTATUS QueueFrame(Object* pin, Frame* frame) {
  KeInitializeEvent(&frame->Done, NotificationEvent, FALSE);
  frame->Status = STATUS_PENDING;
  if (pin == nullptr || !pin->open) {
    frame->Status = STATUS_INVALID_HANDLE;
    KeSetEvent(&frame->Done, IO_NO_INCREMENT, FALSE);
    return frame->Status;
  }
  PIRP irp = NewIrp(pin);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  PKSPIN ksPin = static_cast<PKSPIN>(pin->file.FsContext);
  const bool write = ksPin != nullptr && ksPin->DataFlow == KSPIN_DATAFLOW_IN;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = write ? IOCTL_KS_WRITE_STREAM : IOCTL_KS_READ_STREAM;
  next->Parameters.DeviceIoControl.OutputBufferLength = frame->Header.Size;
  irp->UserBuffer = &frame->Header;
  IoSetCompletionRoutine(irp, FrameDone, frame, TRUE, TRUE, TRUE);
  const NTSTATUS status = IoCallDriver(pin->device, irp);
  return status == STATUS_PENDING ? STATUS_PENDING : frame->Status;
}

}  // namespace ksclient

// A small AVStream minidriver for the layer's end-to-end test, built as a driver module that
// exports DriverEntry. One filter with one capture pin and one volume node:
// - at start it asks the device below for its interface (IRP_MN_QUERY_INTERFACE), creates the
//   filter factory under the device mutex and names the capture interface in its registry key;
// - the capture pin fills every frame with the byte the lower interface gives, in Process at
//   DISPATCH_LEVEL, and gives it back with the bytes used;
// - the node's volume property is kept per channel; a change fires the control-change event
//   from a DPC one millisecond later;
// - a work item queued at start marks the device's hardware key with "Started" = 1.
// Everything it allocates lives in object bags, so that nothing is left when it unloads. The
// routines that run at PASSIVE_LEVEL only are pageable and say so with PAGED_CODE().
#include <ks.h>
#include <ksmedia.h>

#include <cstring>

#include "TestLowerInterface.h"

namespace {

constexpr ULONG kTag = 0x694D734B;  // "KsMi"

// Per device: the lower interface, and the deferred event of a volume change.
struct DeviceContext {
  PKSDEVICE Device;
  LowerInterface Lower;
  LONG Volume[2];
  KTIMER Timer;
  KDPC Dpc;
  KSPIN_LOCK Lock;
  PKSFILTER ChangedFilter;  // the filter whose clients hear of the change; null when none is due
  PIO_WORKITEM StartItem;   // the start work item while it is queued or running
  KEVENT StartIdle;         // signalled while no start work item is queued or running
};

VOID NTAPI FreeContext(PVOID context) {
  auto* device = static_cast<DeviceContext*>(context);
  // No DPC or work item may run on freed memory.
  KeWaitForSingleObject(&device->StartIdle, Executive, KernelMode, FALSE, nullptr);
  KeCancelTimer(&device->Timer);
  KeRemoveQueueDpc(&device->Dpc);
  KeFlushQueuedDpcs();
  ExFreePoolWithTag(device, kTag);
}

DeviceContext* ContextOf(PVOID object) { return static_cast<DeviceContext*>(KsGetDevice(object)->Context); }

// The DPC of a volume change: tells the clients of the filter.
VOID NTAPI ControlChangeDpc(PKDPC, PVOID deferredContext, PVOID, PVOID) {
  auto* device = static_cast<DeviceContext*>(deferredContext);
  KIRQL old;
  KeAcquireSpinLock(&device->Lock, &old);
  PKSFILTER filter = device->ChangedFilter;
  device->ChangedFilter = nullptr;
  KeReleaseSpinLock(&device->Lock, old);
  // Last: a client that hears the event may close the filter and remove the device at once.
  if (filter != nullptr)
    KsGenerateEvents(filter, &KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE, 0, nullptr, nullptr, nullptr);
}

// Filter: a context per instance, freed with the filter; a pending change event is forgotten.
struct FilterContext {
  DeviceContext* Device;
  PKSFILTER Filter;
};

VOID NTAPI FreeFilterContext(PVOID context) {
  auto* filter = static_cast<FilterContext*>(context);
  KIRQL old;
  KeAcquireSpinLock(&filter->Device->Lock, &old);
  if (filter->Device->ChangedFilter == filter->Filter) filter->Device->ChangedFilter = nullptr;
  KeReleaseSpinLock(&filter->Device->Lock, old);
  ExFreePoolWithTag(filter, kTag);
}

NTSTATUS NTAPI FilterCreate(PKSFILTER filter, PIRP) {
  auto* context = static_cast<FilterContext*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(FilterContext), kTag));
  if (context == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  context->Device = ContextOf(filter);
  context->Filter = filter;
  const NTSTATUS status = KsAddItemToObjectBag(filter->Bag, context, FreeFilterContext);
  if (!NT_SUCCESS(status)) {
    ExFreePoolWithTag(context, kTag);
    return status;
  }
  filter->Context = context;
  return STATUS_SUCCESS;
}

// Capture pin.
NTSTATUS NTAPI PinProcess(PKSPIN pin) {
  const UCHAR fill = ContextOf(pin)->Lower.Fill;
  for (PKSSTREAM_POINTER pointer; (pointer = KsPinGetLeadingEdgeStreamPointer(pin, KSSTREAM_POINTER_STATE_LOCKED));) {
    const ULONG bytes = pointer->OffsetOut.Remaining;
    std::memset(pointer->OffsetOut.Data, fill, bytes);
    pointer->StreamHeader->OptionsFlags = 0;
    KsStreamPointerAdvanceOffsetsAndUnlock(pointer, 0, bytes, TRUE);
  }
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI PinSetDataFormat(PKSPIN pin, PKSDATAFORMAT, PKSMULTIPLE_ITEM, const KSDATARANGE* range,
                                const struct _KSATTRIBUTE_LIST*) {
  const auto* audio = reinterpret_cast<const KSDATARANGE_AUDIO*>(range);
  const auto* format = reinterpret_cast<const KSDATAFORMAT_WAVEFORMATEX*>(pin->ConnectionFormat);
  if (pin->ConnectionFormat->FormatSize < sizeof(KSDATAFORMAT_WAVEFORMATEX)) return STATUS_NO_MATCH;
  const WAVEFORMATEX& wave = format->WaveFormatEx;
  if (wave.nSamplesPerSec < audio->MinimumSampleFrequency || wave.nSamplesPerSec > audio->MaximumSampleFrequency ||
      wave.nChannels == 0 || wave.nChannels > audio->MaximumChannels || wave.wBitsPerSample < audio->MinimumBitsPerSample ||
      wave.wBitsPerSample > audio->MaximumBitsPerSample)
    return STATUS_NO_MATCH;
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI Intersect(PVOID, PIRP, PKSP_PIN, PKSDATARANGE caller, PKSDATARANGE own, ULONG bufferSize, PVOID data,
                         PULONG dataSize) {
  const auto* audio = reinterpret_cast<const KSDATARANGE_AUDIO*>(own);
  ULONG channels = audio->MaximumChannels;
  if (!(caller->Specifier == KSDATAFORMAT_TYPE_WILDCARD)) {
    if (caller->FormatSize < sizeof(KSDATARANGE_AUDIO)) return STATUS_NO_MATCH;
    const auto* wanted = reinterpret_cast<const KSDATARANGE_AUDIO*>(caller);
    if (wanted->MaximumSampleFrequency < audio->MinimumSampleFrequency ||
        wanted->MinimumSampleFrequency > audio->MaximumSampleFrequency)
      return STATUS_NO_MATCH;
    if (wanted->MaximumChannels < channels) channels = wanted->MaximumChannels;
  }
  *dataSize = sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE);
  if (bufferSize == 0) return STATUS_BUFFER_OVERFLOW;
  if (bufferSize < *dataSize) return STATUS_BUFFER_TOO_SMALL;
  auto* format = static_cast<PKSDATAFORMAT_WAVEFORMATEXTENSIBLE>(data);
  std::memcpy(&format->DataFormat, own, sizeof(KSDATAFORMAT));
  WAVEFORMATEXTENSIBLE& wave = format->WaveFormatExt;
  wave.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  wave.Format.nChannels = static_cast<WORD>(channels);
  wave.Format.nSamplesPerSec = audio->MaximumSampleFrequency;
  wave.Format.wBitsPerSample = 32;
  wave.Format.nBlockAlign = static_cast<WORD>(channels * 4);
  wave.Format.nAvgBytesPerSec = wave.Format.nBlockAlign * wave.Format.nSamplesPerSec;
  wave.Format.cbSize = 22;
  wave.Samples.wValidBitsPerSample = 24;
  wave.dwChannelMask = channels == 2 ? 0x3 : 0;
  wave.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  format->DataFormat.FormatSize = sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE);
  format->DataFormat.SampleSize = wave.Format.nBlockAlign;
  return STATUS_SUCCESS;
}

// Volume node.
NTSTATUS NTAPI VolumeGet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  const LONG channel = reinterpret_cast<PKSNODEPROPERTY_AUDIO_CHANNEL>(request)->Channel;
  PKSFILTER filter = KsGetFilterFromIrp(irp);
  if (filter == nullptr || channel < 0 || channel > 1) return STATUS_INVALID_PARAMETER;
  *static_cast<PLONG>(data) = ContextOf(filter)->Volume[channel];
  irp->IoStatus.Information = sizeof(LONG);
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI VolumeSet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  const LONG channel = reinterpret_cast<PKSNODEPROPERTY_AUDIO_CHANNEL>(request)->Channel;
  PKSFILTER filter = KsGetFilterFromIrp(irp);
  if (filter == nullptr || channel < 0 || channel > 1) return STATUS_INVALID_PARAMETER;
  DeviceContext* device = ContextOf(filter);
  device->Volume[channel] = *static_cast<PLONG>(data);
  KIRQL old;
  KeAcquireSpinLock(&device->Lock, &old);
  device->ChangedFilter = filter;
  LARGE_INTEGER due;
  due.QuadPart = -10000;  // 1 ms
  KeSetTimer(&device->Timer, due, &device->Dpc);
  KeReleaseSpinLock(&device->Lock, old);
  return STATUS_SUCCESS;
}

const KSPROPERTY_ITEM volumeItems[] = {
    {KSPROPERTY_AUDIO_VOLUMELEVEL, {VolumeGet}, sizeof(KSNODEPROPERTY_AUDIO_CHANNEL), sizeof(LONG), {VolumeSet},
     nullptr, 0, nullptr, nullptr, 0}};
const KSPROPERTY_SET volumeSets[] = {{&KSPROPSETID_Audio, 1, volumeItems, 0, nullptr}};
const KSEVENT_ITEM changeItems[] = {{KSEVENT_CONTROL_CHANGE, sizeof(KSEVENTDATA), 0, nullptr, nullptr, nullptr}};
const KSEVENT_SET changeSets[] = {{&KSEVENTSETID_AudioControlChange, 1, changeItems}};
const KSAUTOMATION_TABLE volumeTable = {1, sizeof(KSPROPERTY_ITEM), volumeSets, 0, sizeof(KSMETHOD_SET), nullptr,
                                        1, sizeof(KSEVENT_ITEM), changeSets, nullptr};

constexpr KSDATARANGE_AUDIO MakeRange() {
  KSDATARANGE_AUDIO range{};
  range.DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
  range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  range.MaximumChannels = 2;            // stereo
  range.MinimumBitsPerSample = 24;      // 24 bits
  range.MaximumBitsPerSample = 32;      // in 32-bit containers
  range.MinimumSampleFrequency = 48000;  // at 48 kHz only
  range.MaximumSampleFrequency = 48000;
  return range;
}
KSDATARANGE_AUDIO captureRange = MakeRange();
const PKSDATARANGE captureRanges[] = {&captureRange.DataRange};

const KSPIN_DISPATCH captureDispatch = {nullptr, nullptr, PinProcess, nullptr, PinSetDataFormat, nullptr,
                                        nullptr, nullptr, nullptr, nullptr};

KSPIN_DESCRIPTOR_EX MakeCapturePin() {
  KSPIN_DESCRIPTOR_EX pin{};
  pin.Dispatch = &captureDispatch;
  pin.PinDescriptor.DataRangesCount = 1;
  pin.PinDescriptor.DataRanges = captureRanges;
  pin.PinDescriptor.DataFlow = KSPIN_DATAFLOW_OUT;
  pin.PinDescriptor.Communication = KSPIN_COMMUNICATION_BOTH;
  pin.PinDescriptor.Category = &KSCATEGORY_AUDIO;
  pin.Flags = KSPIN_FLAG_DISPATCH_LEVEL_PROCESSING | KSPIN_FLAG_PROCESS_IN_RUN_STATE_ONLY;
  pin.InstancesPossible = 1;
  pin.IntersectHandler = Intersect;
  return pin;
}
const KSPIN_DESCRIPTOR_EX pins[] = {MakeCapturePin()};

KSNODE_DESCRIPTOR MakeVolumeNode() {
  KSNODE_DESCRIPTOR node{};
  node.AutomationTable = &volumeTable;
  node.Type = &KSNODETYPE_VOLUME;
  node.Name = &KSAUDFNAME_MASTER_VOLUME;
  return node;
}
const KSNODE_DESCRIPTOR nodes[] = {MakeVolumeNode()};
const GUID categories[] = {KSCATEGORY_AUDIO, KSCATEGORY_CAPTURE};
const KSTOPOLOGY_CONNECTION connections[] = {{0, 0, KSFILTER_NODE, 0}};
const KSFILTER_DISPATCH filterDispatch = {FilterCreate, nullptr, nullptr, nullptr};
const KSFILTER_DESCRIPTOR filterDescriptor = {&filterDispatch,
                                              nullptr,
                                              KSFILTER_DESCRIPTOR_VERSION,
                                              0,
                                              &KSNAME_Filter,
                                              sizeof pins / sizeof pins[0],
                                              sizeof(KSPIN_DESCRIPTOR_EX),
                                              pins,
                                              sizeof categories / sizeof categories[0],
                                              categories,
                                              sizeof nodes / sizeof nodes[0],
                                              sizeof(KSNODE_DESCRIPTOR),
                                              nodes,
                                              sizeof connections / sizeof connections[0],
                                              connections,
                                              nullptr};

WCHAR reference[] = u"Capture_01";

// Asks the device below for its interface with a synchronous request.
NTSTATUS QueryLowerInterface(PKSDEVICE device, LowerInterface* lower) {
  PAGED_CODE();
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK ioStatus{};
  PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, device->NextDeviceObject, nullptr, 0, nullptr, &event, &ioStatus);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MinorFunction = IRP_MN_QUERY_INTERFACE;
  next->Parameters.QueryInterface.InterfaceType = &kLowerInterface;
  next->Parameters.QueryInterface.Size = sizeof(LowerInterface);
  next->Parameters.QueryInterface.Version = kLowerVersion;
  next->Parameters.QueryInterface.Interface = &lower->Header;
  next->Parameters.QueryInterface.InterfaceSpecificData = nullptr;
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  NTSTATUS status = IoCallDriver(device->NextDeviceObject, irp);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    status = ioStatus.Status;
  }
  return status;
}

// Gives the capture interface the name users see.
NTSTATUS NameCaptureInterface(PKSDEVICE device) {
  PAGED_CODE();
  UNICODE_STRING referenceString, link;
  RtlInitUnicodeString(&referenceString, reference);
  NTSTATUS status =
      IoRegisterDeviceInterface(device->PhysicalDeviceObject, &KSCATEGORY_CAPTURE, &referenceString, &link);
  if (!NT_SUCCESS(status)) return status;
  HANDLE key = nullptr;
  status = IoOpenDeviceInterfaceRegistryKey(&link, KEY_ALL_ACCESS, &key);
  RtlFreeUnicodeString(&link);
  if (!NT_SUCCESS(status)) return status;
  static WCHAR name[] = u"Test Capture";
  UNICODE_STRING valueName;
  RtlInitUnicodeString(&valueName, u"FriendlyName");
  status = ZwSetValueKey(key, &valueName, 0, REG_SZ, name, sizeof name);
  ZwClose(key);
  return status;
}

// The start work item, at PASSIVE_LEVEL: writes the mark, frees itself.
VOID NTAPI MarkStarted(PDEVICE_OBJECT, PVOID context) {
  PAGED_CODE();
  auto* device = static_cast<DeviceContext*>(context);
  HANDLE key = nullptr;
  if (NT_SUCCESS(IoOpenDeviceRegistryKey(device->Device->PhysicalDeviceObject, PLUGPLAY_REGKEY_DEVICE, KEY_WRITE,
                                         &key))) {
    ULONG started = 1;
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, u"Started");
    ZwSetValueKey(key, &valueName, 0, REG_DWORD, &started, sizeof started);
    ZwClose(key);
  }
  IoFreeWorkItem(device->StartItem);
  device->StartItem = nullptr;
  KeSetEvent(&device->StartIdle, IO_NO_INCREMENT, FALSE);
}

NTSTATUS NTAPI DeviceAdd(PKSDEVICE device) {
  PAGED_CODE();
  auto* context = static_cast<DeviceContext*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(DeviceContext), kTag));
  if (context == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(context, 0, sizeof *context);
  context->Device = device;
  KeInitializeTimer(&context->Timer);
  KeInitializeDpc(&context->Dpc, ControlChangeDpc, context);
  KeInitializeSpinLock(&context->Lock);
  KeInitializeEvent(&context->StartIdle, NotificationEvent, TRUE);
  KsAcquireDevice(device);
  const NTSTATUS status = KsAddItemToObjectBag(device->Bag, context, FreeContext);
  KsReleaseDevice(device);
  if (!NT_SUCCESS(status)) {
    ExFreePoolWithTag(context, kTag);
    return status;
  }
  device->Context = context;
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI DeviceStart(PKSDEVICE device, PIRP, PVOID, PVOID) {
  PAGED_CODE();
  auto* context = static_cast<DeviceContext*>(device->Context);
  NTSTATUS status = QueryLowerInterface(device, &context->Lower);
  if (!NT_SUCCESS(status)) return status;
  KsAcquireDevice(device);
  status = KsCreateFilterFactory(device->FunctionalDeviceObject, &filterDescriptor, reference, nullptr, 0, nullptr,
                                 nullptr, nullptr);
  KsReleaseDevice(device);
  if (!NT_SUCCESS(status)) return status;
  status = NameCaptureInterface(device);
  if (!NT_SUCCESS(status)) return status;
  context->StartItem = IoAllocateWorkItem(device->FunctionalDeviceObject);
  if (context->StartItem != nullptr) {
    KeClearEvent(&context->StartIdle);
    IoQueueWorkItem(context->StartItem, MarkStarted, DelayedWorkQueue, context);
  }
  return STATUS_SUCCESS;
}

const KSDEVICE_DISPATCH deviceDispatch = {DeviceAdd, DeviceStart, nullptr, nullptr, nullptr, nullptr, nullptr,
                                          nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
const KSDEVICE_DESCRIPTOR deviceDescriptor = {&deviceDispatch, 0, nullptr, KSDEVICE_DESCRIPTOR_VERSION, 0, nullptr};

}  // namespace

extern "C" __attribute__((visibility("default"))) NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driverObject,
                                                                             PUNICODE_STRING registryPath) {
  PAGED_CODE();
  return KsInitializeDriver(driverObject, registryPath, &deviceDescriptor);
}

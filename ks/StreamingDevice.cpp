// Driver entry, the KS device dispatch and StreamingDevice: binding to the lower driver, the
// settings, the filter factories of the endpoints, power changes and the callbacks of the lower
// driver.
#include "StreamingDevice.h"

#include "EndpointFilterFactory.h"
#include "StreamPin.h"
#include "StreamingFilter.h"

namespace {

// A KEVENT used as a lock that may be held across calls that block (PASSIVE_LEVEL).
VOID AcquireWalkLock(PKEVENT lock) { KeWaitForSingleObject(lock, Executive, KernelMode, FALSE, nullptr); }
// Signals the event so that one waiter of the synchronization event goes on; the event starts
// signalled, so the first AcquireWalkLock does not wait.
VOID ReleaseWalkLock(PKEVENT lock) { KeSetEvent(lock, IO_NO_INCREMENT, FALSE); }

// Only Add, Start, Stop, Remove and SetPower are handled; ks.sys handles the other PnP and power
// steps without the driver.
const KSDEVICE_DISPATCH kDeviceDispatch = {
    .Add = StreamingDevice::DispatchAdd,
    .Start = StreamingDevice::DispatchStart,
    .PostStart = nullptr,
    .QueryStop = nullptr,
    .CancelStop = nullptr,
    .Stop = StreamingDevice::DispatchStop,
    .QueryRemove = nullptr,
    .CancelRemove = nullptr,
    .Remove = StreamingDevice::DispatchRemove,
    .QueryCapabilities = nullptr,
    .SurpriseRemoval = nullptr,
    .QueryPower = nullptr,
    .SetPower = StreamingDevice::DispatchSetPower,
    .QueryInterface = nullptr,
};

const KSDEVICE_DESCRIPTOR kDeviceDescriptor = {
    .Dispatch = &kDeviceDispatch,
    .FilterDescriptorsCount = 0,  // filters come from the endpoint table at start
    .FilterDescriptors = nullptr,
    .Version = KSDEVICE_DESCRIPTOR_VERSION,
    .Flags = 0,
    .Alignment = nullptr,
};

// ks.sys's unload routine, called by the driver's own.
PDRIVER_UNLOAD g_ksUnload = nullptr;

// Runs ks.sys's own unload after the driver's, since DriverEntry replaced the routine that
// KsInitializeDriver installed.
VOID NTAPI DriverUnload(PDRIVER_OBJECT driverObject) {
  if (g_ksUnload != nullptr) g_ksUnload(driverObject);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driverObject,
                                                                              PUNICODE_STRING registryPath) {
  // Decides the Vista behaviour in ApplySettings: rate bounds pinned to the current rate and
  // engine formats updated on a rate change.
  IsVistaOrLater = IoIsWdmVersionAvailable(6, 0);
  const NTSTATUS status = KsInitializeDriver(driverObject, registryPath, &kDeviceDescriptor);
  if (!NT_SUCCESS(status)) return status;
  // KsInitializeDriver fills in DriverUnload; it is kept so that the wrapper can pass unload on to
  // it.
  g_ksUnload = driverObject->DriverUnload;
  driverObject->DriverUnload = DriverUnload;
  return STATUS_SUCCESS;
}

// Construction and dispatch -----------------------------------------------------------------

StreamingDevice::StreamingDevice(PKSDEVICE device)
    : DriverObjectBase(ObjectKindDevice), m_callback(this), m_device(device), m_query{}, m_endpoints{}, m_settings{},
      m_lower(nullptr), m_lock(0), m_lowerCalls(0) {
  // Both lists are used before the spin lock exists only by nothing, but they must be valid heads
  // before any filter or factory is inserted.
  InitializeListHead(&m_filters);
  InitializeListHead(&m_factories);
  KeInitializeSpinLock(&m_lock);
  // Synchronization event, initially signalled: a lock with one holder that may wait and block
  // while held at PASSIVE_LEVEL.
  KeInitializeEvent(&m_walkLock, SynchronizationEvent, TRUE);
  // Notification event that stays signalled while no LowerCall holds the interface; ReleaseLower
  // waits on it.
  KeInitializeEvent(&m_lowerIdle, NotificationEvent, TRUE);
}

StreamingDevice::~StreamingDevice() {
  // The interface goes first, so that no callback path down is still running when the work item is
  // cancelled.
  ReleaseLower();
  // An engine-format update still queued or running uses this object.
  m_formatUpdate.CancelAndWait();
}

StreamingDevice* StreamingDevice::FromObject(PVOID ksObject) {
  // KsGetDevice maps any KS object (filter, pin, device) to its KSDEVICE; a null object or device
  // gives null.
  PKSDEVICE device = ksObject != nullptr ? KsGetDevice(ksObject) : nullptr;
  return device != nullptr ? static_cast<StreamingDevice*>(device->Context) : nullptr;
}

NTSTATUS NTAPI StreamingDevice::DispatchAdd(PKSDEVICE device) {
  PAGED_CODE();
  // Non-paged, because the object's spin lock and lists are used at DISPATCH_LEVEL.
  auto* object = new (NonPagedPool, kTagStreaming) StreamingDevice(device);
  if (object == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // The device mutex guards the bag while the object is added to it.
  KsAcquireDevice(device);
  const NTSTATUS status = object->AddToBag(device->Bag);
  KsReleaseDevice(device);
  // A failed add leaves nothing in the bag, so the object is deleted here and Context stays null.
  if (!NT_SUCCESS(status)) {
    delete object;
    return status;
  }
  // Set only after the object is in the bag; until then the other dispatch routines see null and
  // do nothing, or Start fails.
  device->Context = object;
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI StreamingDevice::DispatchStart(PKSDEVICE device, PIRP, PVOID, PVOID) {
  PAGED_CODE();
  auto* object = static_cast<StreamingDevice*>(device->Context);
  return object != nullptr ? object->Start() : STATUS_INVALID_DEVICE_STATE;
}

VOID NTAPI StreamingDevice::DispatchStop(PKSDEVICE device, PIRP) {
  PAGED_CODE();
  if (auto* object = static_cast<StreamingDevice*>(device->Context)) object->Stop();
}

VOID NTAPI StreamingDevice::DispatchRemove(PKSDEVICE, PIRP) {
  // The device object goes with the KSDEVICE's bag.
}

VOID NTAPI StreamingDevice::DispatchSetPower(PKSDEVICE device, PIRP, DEVICE_POWER_STATE to, DEVICE_POWER_STATE) {
  PAGED_CODE();
  if (auto* object = static_cast<StreamingDevice*>(device->Context)) object->SetPower(to);
}

// Binding to the lower driver ---------------------------------------------------------------

NTSTATUS StreamingDevice::QueryLowerInterface() {
  // Waited on only when the lower driver pends the IRP; otherwise the status comes back from
  // IoCallDriver directly.
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK ioStatus{};
  PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, m_device->NextDeviceObject, nullptr, 0, nullptr, &event,
                                          &ioStatus);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // Cleared before each query, so that a Lower left over from an earlier start cannot pass the
  // null check.
  m_query = QueryInterfaceRecord{};
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MinorFunction = IRP_MN_QUERY_INTERFACE;
  next->Parameters.QueryInterface.InterfaceType = &kLowerDeviceInterfaceGuid;
  next->Parameters.QueryInterface.Size = sizeof(QueryInterfaceRecord);
  next->Parameters.QueryInterface.Version = static_cast<USHORT>(kLowerDeviceInterfaceVersion);
  next->Parameters.QueryInterface.Interface = &m_query.Header;
  next->Parameters.QueryInterface.InterfaceSpecificData = nullptr;
  // The lower driver receives this device's callback table in the same record it fills with its
  // own interface.
  m_query.Callback = &m_callback;
  // PnP IRPs must start out as STATUS_NOT_SUPPORTED so that a driver that ignores the query leaves
  // a failure.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  NTSTATUS status = IoCallDriver(m_device->NextDeviceObject, irp);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    status = ioStatus.Status;
  }
  if (!NT_SUCCESS(status)) return status;
  // A lower driver that succeeds without filling in its interface is treated as not supporting it.
  if (m_query.Lower == nullptr) return STATUS_NOT_SUPPORTED;
  KIRQL irql;
  // Published under the spin lock so that a LowerCall on another thread sees either null or the
  // whole pointer.
  KeAcquireSpinLock(&m_lock, &irql);
  m_lower = m_query.Lower;
  KeReleaseSpinLock(&m_lock, irql);
  return STATUS_SUCCESS;
}

NTSTATUS StreamingDevice::Start() {
  // A start after a stop replaces the factories of the last one: their filters would otherwise
  // point into the table that is read again now.
  DeleteFilterFactories();
  // Also the point where the lower driver gets the callback table, before any endpoint is read.
  NTSTATUS status = QueryLowerInterface();
  if (!NT_SUCCESS(status)) return status;
  ULONG version;
  {
    LowerCall lower(this);
    version = lower ? lower->GetVersion() : 0;
  }
  // A missing interface reads as version 0 and fails the same way as a mismatched one.
  if (version != kLowerDeviceInterfaceVersion) {
    ReleaseLower();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  {
    LowerCall lower(this);
    if (lower) lower->GetEndpoints(&m_endpoints);
  }
  // Settings are read before the factories are made, since each factory is given a copy of them.
  RefreshSettings();
  status = CreateFilterFactories();
  if (!NT_SUCCESS(status)) {
    ReleaseLower();
    return status;
  }
  return STATUS_SUCCESS;
}

VOID StreamingDevice::Stop() { ReleaseLower(); }

// Taking the pointer out under the lock means no new LowerCall can get it; calls already holding
// it are waited for before Release.
VOID StreamingDevice::ReleaseLower() {
  KIRQL irql;
  KeAcquireSpinLock(&m_lock, &irql);
  LowerDeviceInterface* lower = m_lower;
  m_lower = nullptr;
  KeReleaseSpinLock(&m_lock, irql);
  if (lower == nullptr) return;
  // Calls down that took the interface before it was cleared finish first.
  KeWaitForSingleObject(&m_lowerIdle, Executive, KernelMode, FALSE, nullptr);
  lower->Release();
}

// Counts the calls in flight: the first one takes the idle event down, and a call that finds no
// interface is not counted.
StreamingDevice::LowerCall::LowerCall(StreamingDevice* device) : m_device(device), m_lower(nullptr) {
  if (device == nullptr) return;
  KIRQL irql;
  KeAcquireSpinLock(&device->m_lock, &irql);
  m_lower = device->m_lower;
  if (m_lower != nullptr && device->m_lowerCalls++ == 0) KeClearEvent(&device->m_lowerIdle);
  KeReleaseSpinLock(&device->m_lock, irql);
}

StreamingDevice::LowerCall::~LowerCall() {
  if (m_lower == nullptr) return;
  KIRQL irql;
  KeAcquireSpinLock(&m_device->m_lock, &irql);
  // The last call out raises the idle event, which lets a waiting ReleaseLower go on.
  if (--m_device->m_lowerCalls == 0) KeSetEvent(&m_device->m_lowerIdle, IO_NO_INCREMENT, FALSE);
  KeReleaseSpinLock(&m_device->m_lock, irql);
}

// Filter factories --------------------------------------------------------------------------

NTSTATUS StreamingDevice::CreateFilterFactories() {
  PAGED_CODE();
  DeviceSettings settings;
  Settings(&settings);
  // One ordinal counter per endpoint type, so two PCM renderer endpoints get ordinals 1 and 2, and
  // the first MIDI endpoint gets 1 apart from them.
  ULONG ordinals[EndpointTypeMidiRenderer + 1] = {};
  // More entries than the table holds are not read.
  const ULONG count = m_endpoints.Count < kMaxEndpoints ? m_endpoints.Count : kMaxEndpoints;
  for (ULONG i = 0; i < count; ++i) {
    const EndpointDescriptor& endpoint = m_endpoints.Entries[i];
    // An unknown type fails the whole start rather than being skipped, unlike an audio endpoint
    // with an unusable channel count.
    if (endpoint.Type < EndpointTypePcmSource || endpoint.Type > EndpointTypeMidiRenderer)
      return STATUS_INSUFFICIENT_RESOURCES;
    // An audio endpoint without channels, or with more than the channel map holds, cannot stream.
    const BOOLEAN audio = endpoint.Type <= EndpointTypeSPDIFRenderer;
    // A skipped endpoint takes no ordinal, so the ordinals of the later endpoints of its type stay
    // dense.
    if (audio && (endpoint.ChannelCount == 0 || endpoint.ChannelCount > kMaxChannels)) continue;
    EndpointFilterFactory* factory;
    {
      LowerCall lower(this);
      if (!lower) return STATUS_DEVICE_NOT_READY;
      // The interface is handed to the factory only while this LowerCall keeps it from being
      // released.
      factory = EndpointFilterFactory::Create(this, endpoint, ++ordinals[endpoint.Type], lower.Get(), settings);
    }
    if (factory == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = factory->RegisterInterfaces();
    if (!NT_SUCCESS(status)) {
      // The factory is deleted by hand only before its KS filter factory exists; after that its
      // bag owns it.
      delete factory;
      return status;
    }
    status = factory->CreateKsFilterFactory();
    if (!NT_SUCCESS(status)) {
      delete factory;
      return status;
    }
  }
  return STATUS_SUCCESS;
}

VOID StreamingDevice::DeleteFilterFactories() {
  PAGED_CODE();
  // Each pass takes the current head under the lock and drops the lock before the deletion, which
  // blocks; the loop ends only once the list is empty, so each deletion has to take its factory
  // off the list.
  for (;;) {
    KIRQL irql;
    KeAcquireSpinLock(&m_lock, &irql);
    EndpointFilterFactory* factory =
        IsListEmpty(&m_factories) ? nullptr : CONTAINING_RECORD(m_factories.Flink, EndpointFilterFactory, m_deviceLink);
    KeReleaseSpinLock(&m_lock, irql);
    if (factory == nullptr) return;
    // The KS filter factory goes with its filters, and the object with the factory's bag.
    factory->DeleteKsFilterFactory();
  }
}

VOID StreamingDevice::InsertFactory(EndpointFilterFactory* factory) {
  KIRQL irql;
  KeAcquireSpinLock(&m_lock, &irql);
  InsertTailList(&m_factories, &factory->m_deviceLink);
  KeReleaseSpinLock(&m_lock, irql);
}

VOID StreamingDevice::RemoveFactory(EndpointFilterFactory* factory) {
  KIRQL irql;
  KeAcquireSpinLock(&m_lock, &irql);
  RemoveEntryList(&factory->m_deviceLink);
  // Re-initialised after removal so that a second removal of the same factory is harmless.
  InitializeListHead(&factory->m_deviceLink);
  KeReleaseSpinLock(&m_lock, irql);
}

// Settings ----------------------------------------------------------------------------------

VOID StreamingDevice::Settings(DeviceSettings* settings) {
  KIRQL irql;
  KeAcquireSpinLock(&m_lock, &irql);
  *settings = m_settings;
  KeReleaseSpinLock(&m_lock, irql);
}

VOID StreamingDevice::RefreshSettings() {
  PAGED_CODE();
  DeviceSettings settings;
  {
    LowerCall lower(this);
    if (!lower) return;
    lower->GetSettings(&settings);
  }
  ApplySettings(settings);
}

// May run from the lower driver's callback above PASSIVE_LEVEL, so only the spin lock is taken
// before the IRQL check.
VOID StreamingDevice::ApplySettings(const DeviceSettings& settings) {
  KIRQL irql;
  KeAcquireSpinLock(&m_lock, &irql);
  const ULONG oldRate = m_settings.SampleRate;
  m_settings = settings;
  // The identification strings are read only inside their fields.
  m_settings.Identification1[kIdentificationChars - 1] = 0;
  m_settings.Identification2[kIdentificationChars - 1] = 0;
  // On Vista and later the allowed rate range is pinned to the current rate; for example a
  // SampleRate of 48000 gives the bounds 48000 to 48000.
  if (IsVistaOrLater) m_settings.RateBoundLow = m_settings.RateBoundHigh = m_settings.SampleRate;
  const BOOLEAN rateChanged = m_settings.SampleRate != oldRate;
  KeReleaseSpinLock(&m_lock, irql);
  if (!IsVistaOrLater || !rateChanged) return;
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
    // The registry is out of reach here: the update runs in a work item, and reads the rate that
    // is current then, so one armed update serves every change before it runs.
    m_formatUpdate.Arm(0, m_device->FunctionalDeviceObject, EngineFormatRoutine, this, nullptr);
    return;
  }
  // At PASSIVE_LEVEL the formats are updated at once, once for each value of the flag, the same as
  // the work item does.
  UpdateEngineFormats(TRUE);
  UpdateEngineFormats(FALSE);
}

// The work item's context is the device object; the destructor waits for it to finish.
VOID NTAPI StreamingDevice::EngineFormatRoutine(PDEVICE_OBJECT, PVOID context, PVOID) {
  auto* device = static_cast<StreamingDevice*>(context);
  device->UpdateEngineFormats(TRUE);
  device->UpdateEngineFormats(FALSE);
}

// Power -------------------------------------------------------------------------------------

VOID StreamingDevice::SetPower(DEVICE_POWER_STATE to) {
  // Running streams are torn down at the lower driver before the unit sleeps and rebuilt with
  // the same format when it wakes; the pins' KS states do not change.
  AcquireWalkLock(&m_walkLock);
  // The walk lock keeps filters and pins from being inserted or removed while Open and Start
  // block; the spin lock cannot be held across them.
  for (PLIST_ENTRY f = m_filters.Flink; f != &m_filters; f = f->Flink) {
    StreamingFilter* filter = CONTAINING_RECORD(f, StreamingFilter, m_link);
    for (PLIST_ENTRY p = filter->m_pins.Flink; p != &filter->m_pins; p = p->Flink) {
      StreamPin* pin = CONTAINING_RECORD(p, StreamPin, m_link);
      // Only running pins have a stream at the lower driver; the others need nothing for the power
      // change.
      if (pin->State() != KSSTATE_RUN) continue;
      if (to == PowerDeviceD0) {
        // Start is tried only when the reopen succeeded; a failed reopen leaves the pin in RUN
        // with no stream open.
        if (NT_SUCCESS(pin->Open())) pin->Start();
      } else {
        pin->Stop();
        pin->Close();
      }
    }
  }
  ReleaseWalkLock(&m_walkLock);
}

// Filter and pin lists ----------------------------------------------------------------------

VOID StreamingDevice::InsertFilter(StreamingFilter* filter) {
  // Both locks are taken: the walk lock keeps the power walk out, and the spin lock keeps the
  // control walk, which may run at DISPATCH_LEVEL, out.
  AcquireWalkLock(&m_walkLock);
  KIRQL irql;
  KeAcquireSpinLock(&m_lock, &irql);
  InsertTailList(&m_filters, &filter->m_link);
  KeReleaseSpinLock(&m_lock, irql);
  ReleaseWalkLock(&m_walkLock);
}

VOID StreamingDevice::RemoveFilter(StreamingFilter* filter) {
  AcquireWalkLock(&m_walkLock);
  KIRQL irql;
  KeAcquireSpinLock(&m_lock, &irql);
  RemoveEntryList(&filter->m_link);
  // Re-initialised so that the entry reads as unlinked after removal.
  InitializeListHead(&filter->m_link);
  KeReleaseSpinLock(&m_lock, irql);
  ReleaseWalkLock(&m_walkLock);
}

VOID StreamingDevice::InsertPin(StreamingFilter* filter, StreamPin* pin) {
  AcquireWalkLock(&m_walkLock);
  KIRQL irql;
  KeAcquireSpinLock(&m_lock, &irql);
  InsertTailList(&filter->m_pins, &pin->m_link);
  KeReleaseSpinLock(&m_lock, irql);
  ReleaseWalkLock(&m_walkLock);
}

VOID StreamingDevice::RemovePin(StreamPin* pin) {
  AcquireWalkLock(&m_walkLock);
  KIRQL irql;
  KeAcquireSpinLock(&m_lock, &irql);
  RemoveEntryList(&pin->m_link);
  InitializeListHead(&pin->m_link);
  KeReleaseSpinLock(&m_lock, irql);
  ReleaseWalkLock(&m_walkLock);
}

// Only filters whose endpoint matches both keys get the event; no match does nothing.
VOID StreamingDevice::ControlChanged(ULONG keyA, ULONG keyB) {
  // The walk holds the list lock, so a filter that is being closed waits until its event is out.
  KIRQL irql;
  KeAcquireSpinLock(&m_lock, &irql);
  for (PLIST_ENTRY f = m_filters.Flink; f != &m_filters; f = f->Flink) {
    StreamingFilter* filter = CONTAINING_RECORD(f, StreamingFilter, m_link);
    if (filter->Endpoint().KeyA == keyA && filter->Endpoint().KeyB == keyB) filter->GenerateControlChange();
  }
  KeReleaseSpinLock(&m_lock, irql);
}

// The lower driver's callbacks ------------------------------------------------------------------

ULONG StreamingDevice::Callback::GetVersion() { return kLowerDeviceInterfaceVersion; }

BufferDescriptor* StreamingDevice::Callback::AcquireBuffer(PVOID streamContext) {
  // The stream context is taken as the pin; a null context gives no buffer, so the lower driver
  // sees the same result as an empty queue.
  return streamContext != nullptr ? static_cast<StreamPin*>(streamContext)->AcquireBuffer() : nullptr;
}

VOID StreamingDevice::Callback::ReleaseBuffer(PVOID streamContext, BufferDescriptor* buffer) {
  if (streamContext != nullptr) static_cast<StreamPin*>(streamContext)->ReleaseBuffer(buffer);
}

VOID StreamingDevice::Callback::UnlockBuffer(PVOID streamContext, BufferDescriptor* buffer) {
  if (streamContext != nullptr) static_cast<StreamPin*>(streamContext)->UnlockBuffer(buffer);
}

VOID StreamingDevice::Callback::SettingsChanged(const DeviceSettings* settings) {
  // A null settings pointer is ignored rather than applied.
  if (settings == nullptr) return;
  m_owner->ApplySettings(*settings);
}

// Passed on to the device's walk under the list's spin lock.
VOID StreamingDevice::Callback::ControlChanged(ULONG keyA, ULONG keyB) { m_owner->ControlChanged(keyA, keyB); }

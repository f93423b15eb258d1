// The scripted bus and lower driver of tavornks's tests, the descriptor probe, and the default
// endpoint table of a unit.
#include "ScriptedLowerDevice.h"

#include <ks/client.h>
#include <kernel/standin.h>
#include <testsupport/Wait.h>
#include <w32/guidtext.h>
#include <w32/winerror.h>
#include <w32/winreg.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

namespace kstest {
namespace {

// The Arg overloads widen every recorded argument to 64 bits. Unsigned values are zero-extended,
// and pointers are stored as their address.
uint64_t Arg(ULONG_PTR value) { return static_cast<uint64_t>(value); }
uint64_t Arg(const void* pointer) { return reinterpret_cast<uintptr_t>(pointer); }
// LONG values are sign-extended through int64_t, so a level of -1 is recorded as
// 0xFFFFFFFFFFFFFFFF, not 0xFFFFFFFF.
uint64_t Arg(LONG value) { return static_cast<uint64_t>(static_cast<int64_t>(value)); }

// A name of its own for every driver object the tests make.
std::u16string UniqueDriverName(const char* kind) {
  // The counter is shared by every kind and by all threads, so "tavornbus0" and then
  // "tavornprobe1" can follow each other; no two driver objects ever get the same name.
  static std::atomic<int> next{0};
  char name[64];
  std::snprintf(name, sizeof name, "%s%d", kind, next++);
  // Each ASCII byte is widened to one char16_t, which holds because snprintf only wrote the kind
  // text and decimal digits.
  return std::u16string(name, name + std::char_traits<char>::length(name));
}

}  // namespace

// ScriptedLower ------------------------------------------------------------------------------

ScriptedLower::ScriptedLower()
    : m_version(kLowerDeviceInterfaceVersion), m_endpoints(MakeEndpointTable(DefaultEndpoints())),
      m_settings(DefaultSettings()), m_rates(DefaultSampleRates()), m_ratesResult(TRUE),
      m_setRateResult(TRUE), m_openAudioSucceeds(true), m_openMidiSucceeds(true), m_startAudioResult(TRUE),
      m_nextHandle(1) {}

// Any stream handles or records still held are discarded; nothing is sent back to the driver.
ScriptedLower::~ScriptedLower() = default;

void ScriptedLower::SetVersion(ULONG version) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_version = version;
}

void ScriptedLower::SetEndpoints(const EndpointTable& table) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_endpoints = table;
}

void ScriptedLower::SetEndpoints(const std::vector<EndpointDescriptor>& endpoints) {
  SetEndpoints(MakeEndpointTable(endpoints));
}

void ScriptedLower::SetSettings(const DeviceSettings& settings) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_settings = settings;
}

DeviceSettings ScriptedLower::Settings() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_settings;
}

void ScriptedLower::SetSampleRates(const std::vector<ULONG>& rates, BOOLEAN result,
                                   std::optional<ULONG> reportedCount) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_rates = rates;
  m_ratesResult = result;
  m_reportedRateCount = reportedCount;
}

void ScriptedLower::SetSetSampleRateResult(BOOLEAN result) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_setRateResult = result;
}

void ScriptedLower::SetOpenAudioSucceeds(bool succeeds) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_openAudioSucceeds = succeeds;
}

void ScriptedLower::SetOpenMidiSucceeds(bool succeeds) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_openMidiSucceeds = succeeds;
}

void ScriptedLower::SetStartAudioResult(BOOLEAN result) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_startAudioResult = result;
}

void ScriptedLower::SetVolumeLevel(ULONG keyA, ULONG keyB, ULONG channel, LONG level) {
  std::lock_guard<std::mutex> guard(m_lock);
  // operator[] inserts the channel on first use, so a level set once is returned by every later
  // GetVolume for the same key A, key B and channel.
  m_volumes[{keyA, keyB, channel}] = level;
}

LONG ScriptedLower::VolumeLevel(ULONG keyA, ULONG keyB, ULONG channel) const {
  std::lock_guard<std::mutex> guard(m_lock);
  auto found = m_volumes.find({keyA, keyB, channel});
  // A channel never set reads as 0, matching the default documented for volume.
  return found != m_volumes.end() ? found->second : 0;
}

void ScriptedLower::SetMuteState(ULONG keyA, ULONG keyB, ULONG channel, BOOLEAN mute) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_mutes[{keyA, keyB, channel}] = mute;
}

BOOLEAN ScriptedLower::MuteState(ULONG keyA, ULONG keyB, ULONG channel) const {
  std::lock_guard<std::mutex> guard(m_lock);
  auto found = m_mutes.find({keyA, keyB, channel});
  // A channel never set reads as FALSE (not muted).
  return found != m_mutes.end() ? found->second : FALSE;
}

std::vector<RecordedCall> ScriptedLower::Calls() const {
  std::lock_guard<std::mutex> guard(m_lock);
  // Returns a copy taken under the lock, so the test can walk it while the driver keeps calling.
  return m_calls;
}

size_t ScriptedLower::CountCalls(std::string_view method) const {
  std::lock_guard<std::mutex> guard(m_lock);
  // Names are compared exactly; "Open" matches neither OpenAudioStream nor OpenMidiStream.
  return static_cast<size_t>(
      std::count_if(m_calls.begin(), m_calls.end(), [method](const RecordedCall& c) { return c.Method == method; }));
}

std::vector<RecordedCall> ScriptedLower::CallsOf(std::string_view method) const {
  std::lock_guard<std::mutex> guard(m_lock);
  std::vector<RecordedCall> calls;
  for (const RecordedCall& call : m_calls)
    if (call.Method == method) calls.push_back(call);
  return calls;
}

void ScriptedLower::ClearCalls() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_calls.clear();
}

bool ScriptedLower::WaitForCalls(std::string_view method, size_t count) const {
  std::unique_lock<std::mutex> guard(m_lock);
  // The predicate is re-checked on every notify_all from Record. The call returns false if
  // kWaitLimit runs out while fewer than count calls have been recorded.
  return m_called.wait_for(guard, testsupport::kWaitLimit, [&] {
    return static_cast<size_t>(std::count_if(m_calls.begin(), m_calls.end(), [method](const RecordedCall& c) {
             return c.Method == method;
           })) >= count;
  });
}

// Must not be called while m_lock is held: std::mutex is not recursive, and Record takes it
// itself.
void ScriptedLower::Record(std::string method, std::vector<uint64_t> arguments) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_calls.push_back(RecordedCall{std::move(method), std::move(arguments)});
  }
  // Notifying after the lock is released lets a woken WaitForCalls take the lock at once.
  m_called.notify_all();
}

ULONG ScriptedLower::GetVersion() {
  // The call is recorded before the script is read. A test that changes the script in between sees
  // the recorded call answered with the new value.
  Record("GetVersion", {});
  std::lock_guard<std::mutex> guard(m_lock);
  // Read under the lock because SetVersion may run on the test thread at the same time.
  return m_version;
}

VOID ScriptedLower::Release() { Record("Release", {}); }

VOID ScriptedLower::GetSettings(DeviceSettings* settings) {
  // The caller's pointer is recorded as an address only; nothing is read through it before the
  // copy below.
  Record("GetSettings", {Arg(settings)});
  std::lock_guard<std::mutex> guard(m_lock);
  *settings = m_settings;
}

VOID ScriptedLower::GetEndpoints(EndpointTable* table) {
  Record("GetEndpoints", {Arg(table)});
  std::lock_guard<std::mutex> guard(m_lock);
  *table = m_endpoints;
}

ULONG_PTR ScriptedLower::OpenAudioStream(ULONG keyA, ULONG keyB, PVOID streamContext, ULONG sampleRate,
                                         ULONG sampleFormat) {
  // sampleRate and sampleFormat go into the record as plain values, after the two keys and the
  // context address.
  Record("OpenAudioStream", {keyA, keyB, Arg(streamContext), sampleRate, sampleFormat});
  std::lock_guard<std::mutex> guard(m_lock);
  // The handle counter is shared with OpenMidiStream: an audio open then a MIDI open yield 1 then
  // 2. A failed open returns 0 and consumes no handle.
  return m_openAudioSucceeds ? m_nextHandle++ : 0;
}

VOID ScriptedLower::CloseAudioStream(ULONG_PTR stream) { Record("CloseAudioStream", {Arg(stream)}); }

// The layout pointer is recorded as an address; its contents are not examined.
BOOLEAN ScriptedLower::StartAudioStream(ULONG_PTR stream, ULONG sampleFormat, const ChannelLayout* layout) {
  Record("StartAudioStream", {Arg(stream), sampleFormat, Arg(layout)});
  std::lock_guard<std::mutex> guard(m_lock);
  return m_startAudioResult;
}

VOID ScriptedLower::StopAudioStream(ULONG_PTR stream) { Record("StopAudioStream", {Arg(stream)}); }

ULONG_PTR ScriptedLower::OpenMidiStream(ULONG keyA, ULONG keyB, PVOID streamContext) {
  Record("OpenMidiStream", {keyA, keyB, Arg(streamContext)});
  std::lock_guard<std::mutex> guard(m_lock);
  // Opens fail with 0 independently of audio; a failed MIDI open leaves the next handle for the
  // following success.
  return m_openMidiSucceeds ? m_nextHandle++ : 0;
}

VOID ScriptedLower::CloseMidiStream(ULONG_PTR stream) { Record("CloseMidiStream", {Arg(stream)}); }
VOID ScriptedLower::StartMidiStream(ULONG_PTR stream) { Record("StartMidiStream", {Arg(stream)}); }
VOID ScriptedLower::StopMidiStream(ULONG_PTR stream) { Record("StopMidiStream", {Arg(stream)}); }
VOID ScriptedLower::MidiOutDataReady(ULONG_PTR stream) { Record("MidiOutDataReady", {Arg(stream)}); }
VOID ScriptedLower::MidiInBufferReady(ULONG_PTR stream) { Record("MidiInBufferReady", {Arg(stream)}); }
// The reserved slots only record their call, so a test can detect that the driver called one.
VOID ScriptedLower::Reserved14() { Record("Reserved14", {}); }

VOID ScriptedLower::GetVolume(ULONG keyA, ULONG keyB, ULONG channel, LONG* level) {
  // Record and VolumeLevel each take m_lock on their own. Holding it across both would deadlock on
  // the non-recursive mutex.
  Record("GetVolume", {keyA, keyB, channel, Arg(level)});
  *level = VolumeLevel(keyA, keyB, channel);
}

VOID ScriptedLower::SetVolume(ULONG keyA, ULONG keyB, ULONG channel, LONG level) {
  Record("SetVolume", {keyA, keyB, channel, Arg(level)});
  // A SetVolume from the driver overwrites the scripted level, so a following GetVolume reads back
  // what was set.
  SetVolumeLevel(keyA, keyB, channel, level);
}

VOID ScriptedLower::GetMute(ULONG keyA, ULONG keyB, ULONG channel, BOOLEAN* mute) {
  Record("GetMute", {keyA, keyB, channel, Arg(mute)});
  *mute = MuteState(keyA, keyB, channel);
}

VOID ScriptedLower::SetMute(ULONG keyA, ULONG keyB, ULONG channel, ULONG mute) {
  Record("SetMute", {keyA, keyB, channel, mute});
  // Any nonzero mute value is stored as TRUE, so 2 reads back as TRUE, while the record keeps the
  // raw 2.
  SetMuteState(keyA, keyB, channel, mute != 0 ? TRUE : FALSE);
}

BOOLEAN ScriptedLower::SetSampleRate(ULONG rate) {
  Record("SetSampleRate", {rate});
  std::lock_guard<std::mutex> guard(m_lock);
  return m_setRateResult;
}

VOID ScriptedLower::Reserved20() { Record("Reserved20", {}); }

BOOLEAN ScriptedLower::GetSampleRates(SampleRateList* rates) {
  Record("GetSampleRates", {Arg(rates)});
  std::lock_guard<std::mutex> guard(m_lock);
  // At most kMaxSampleRates entries are written; entries beyond them are left as the caller had
  // them.
  const size_t written = std::min<size_t>(m_rates.size(), kMaxSampleRates);
  for (size_t i = 0; i < written; ++i) rates->Rates[i] = m_rates[i];
  // Without reportedCount the count is the full number of scripted rates, even past
  // kMaxSampleRates. The defaults write 6 rates and report 6.
  rates->Count = m_reportedRateCount.value_or(static_cast<ULONG>(m_rates.size()));
  return m_ratesResult;
}

// ScriptedBus --------------------------------------------------------------------------------

ScriptedBus::ScriptedBus(ScriptedLower* lower, PCWSTR instancePath) : m_lower(lower) {
  // Both PnP and power dispatch are set before the device exists, so no request reaches a null
  // slot.
  const std::u16string name = UniqueDriverName("tavornbus");
  m_driver = nt::CreateDriverObject(name.c_str());
  // On failure the bus is left with null driver and device; Pdo() then returns null and Destroy
  // skips both.
  if (m_driver == nullptr) return;
  m_driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
  m_driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
  if (!NT_SUCCESS(IoCreateDevice(m_driver, sizeof(ScriptedBus*), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &m_pdo))) {
    m_pdo = nullptr;
    return;
  }
  *static_cast<ScriptedBus**>(m_pdo->DeviceExtension) = this;
  nt::SetDeviceInstancePath(m_pdo, instancePath);
}

ScriptedBus::~ScriptedBus() { Destroy(); }

void ScriptedBus::Destroy() {
  // Joining first keeps a pending completion thread from completing an IRP after its device is
  // deleted.
  JoinCompletion();
  if (m_pdo != nullptr) IoDeleteDevice(m_pdo);
  // Resetting the pointers makes a second Destroy, as the destructor does, do nothing.
  m_pdo = nullptr;
  if (m_driver != nullptr) nt::DeleteDriverObject(m_driver);
  m_driver = nullptr;
}

void ScriptedBus::SetQueryAnswer(QueryAnswer answer, NTSTATUS failure) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_answer = answer;
  m_failure = failure;
}

DeviceCallbackInterface* ScriptedBus::Callback() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_callback;
}

int ScriptedBus::Queries() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_queries;
}

ScriptedBus::QuerySeen ScriptedBus::LastQuery() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_lastQuery;
}

void ScriptedBus::JoinCompletion() {
  if (m_completion.joinable()) m_completion.join();
}

NTSTATUS NTAPI ScriptedBus::DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
  auto* bus = *static_cast<ScriptedBus**>(device->DeviceExtension);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  NTSTATUS status;
  switch (stack->MinorFunction) {
    case IRP_MN_QUERY_INTERFACE:
      // QueryInterface completes the IRP itself, so it returns here to avoid completing it twice.
      return bus->QueryInterface(irp);
    case IRP_MN_START_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_REMOVE_DEVICE:
      // Start, stop and remove always succeed and overwrite whatever status the sender set.
      status = STATUS_SUCCESS;
      irp->IoStatus.Status = status;
      break;
    default:
      // Other minor codes are completed with the status the sender put in the IRP, unchanged.
      status = irp->IoStatus.Status;
      break;
  }
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS NTAPI ScriptedBus::DispatchPower(PDEVICE_OBJECT, PIRP irp) {
  // Every power request succeeds, whatever its minor code.
  irp->IoStatus.Status = STATUS_SUCCESS;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}

NTSTATUS ScriptedBus::QueryInterface(PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const auto& query = stack->Parameters.QueryInterface;
  // A query for another interface, one too small for the record, or one without a buffer is
  // completed with the caller's status; it is not counted in Queries.
  if (query.InterfaceType == nullptr || !(*query.InterfaceType == kLowerDeviceInterfaceGuid) ||
      query.Size < sizeof(QueryInterfaceRecord) || query.Interface == nullptr) {
    const NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
  }
  auto* record = reinterpret_cast<QueryInterfaceRecord*>(query.Interface);
  QueryAnswer answer;
  NTSTATUS failure;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    ++m_queries;
    // The status is captured before the bus changes it, so LastQuery shows what the caller sent.
    m_lastQuery = QuerySeen{query.Size, query.Version, irp->IoStatus.Status, query.InterfaceSpecificData,
                            record->Callback};
    // Answer and failure are copied under the lock so a SetQueryAnswer during the query cannot mix
    // two scripts.
    answer = m_answer;
    failure = m_failure;
  }
  if (answer == QueryAnswer::Fail) {
    irp->IoStatus.Status = failure;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // The failure status is both set in the IRP and returned, so synchronous and IRP-status
    // callers agree.
    return failure;
  }
  auto complete = [this, irp, record, answer] {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      // The callback is stored even for an Empty answer, so Callback() is non-null after any
      // answered query.
      m_callback = record->Callback;
    }
    // For Empty the record's Lower field is left as the caller set it.
    if (answer != QueryAnswer::Empty) record->Lower = m_lower;
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
  };
  if (answer != QueryAnswer::Pending) {
    complete();
    return STATUS_SUCCESS;
  }
  // The IRP must be marked pending before another thread can complete it; otherwise the returned
  // STATUS_PENDING would not match.
  IoMarkIrpPending(irp);
  // A previous completion thread is joined before m_completion is reassigned; assigning to a
  // joinable std::thread calls std::terminate.
  JoinCompletion();
  m_completion = std::thread(complete);
  return STATUS_PENDING;
}

// DescriptorProbe ----------------------------------------------------------------------------

DescriptorProbe::DescriptorProbe(PDEVICE_OBJECT physicalDeviceObject) {
  const std::u16string name = UniqueDriverName("tavornprobe");
  m_driver = nt::CreateDriverObject(name.c_str());
  if (m_driver == nullptr) return;
  // Every major function passes down, so the probe is transparent for all requests, not only I/O
  // controls.
  for (PDRIVER_DISPATCH& dispatch : m_driver->MajorFunction) dispatch = PassDown;
  if (!NT_SUCCESS(IoCreateDevice(m_driver, sizeof(DescriptorProbe*), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE,
                                 &m_device))) {
    m_device = nullptr;
    return;
  }
  *static_cast<DescriptorProbe**>(m_device->DeviceExtension) = this;
  // The probe attaches above whatever is currently highest in the stack, so it sees requests
  // before the devices below it.
  m_lowerDevice = IoAttachDeviceToDeviceStack(m_device, nt::TopOfStack(physicalDeviceObject));
}

DescriptorProbe::~DescriptorProbe() {
  // Detaching before deleting the device unlinks the probe from the stack first.
  if (m_lowerDevice != nullptr) IoDetachDevice(m_lowerDevice);
  if (m_device != nullptr) IoDeleteDevice(m_device);
  if (m_driver != nullptr) nt::DeleteDriverObject(m_driver);
}

NTSTATUS NTAPI DescriptorProbe::PassDown(PDEVICE_OBJECT device, PIRP irp) {
  auto* probe = *static_cast<DescriptorProbe**>(device->DeviceExtension);
  if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
    PKSFILTER filter = KsGetFilterFromIrp(irp);
    // Only I/O controls are examined, and a request with no KS filter leaves the last descriptor
    // seen in place.
    if (filter != nullptr) probe->m_seen = filter->Descriptor;
  }
  // Skipping reuses the current stack location, passing the request down unchanged.
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(probe->m_lowerDevice, irp);
}

const KSFILTER_DESCRIPTOR* DescriptorProbe::DescriptorOf(const std::u16string& symbolicLink) {
  if (m_lowerDevice == nullptr) return nullptr;
  // Clearing first keeps a descriptor from an earlier call from being returned when no I/O control
  // reaches the probe.
  m_seen = nullptr;
  ksclient::Object* filter = nullptr;
  if (!NT_SUCCESS(ksclient::OpenFilter(symbolicLink, &filter))) return nullptr;
  // Any request will do: the probe sees it on its way down, whatever ks.sys answers.
  KSPROPERTY request{};
  request.Set = GUID{};
  request.Flags = KSPROPERTY_TYPE_GET;
  ULONG value = 0, returned = 0;
  // The property's status and output are ignored; only the trip through PassDown matters.
  ksclient::Property(filter, &request, sizeof request, &value, sizeof value, &returned);
  ksclient::Close(filter);
  return m_seen;
}

// Default tables -----------------------------------------------------------------------------

EndpointDescriptor MakeEndpoint(EndpointType type, ULONG channels, ULONG keyA, ULONG keyB, UCHAR flags,
                                std::u16string_view name) {
  // Zero-initialised, so unused name characters and all fields not set below are zero.
  EndpointDescriptor endpoint{};
  endpoint.Type = type;
  endpoint.ChannelCount = channels;
  endpoint.KeyA = keyA;
  endpoint.KeyB = keyB;
  endpoint.ControlFlags = flags;
  endpoint.VolumeMinimum = kVolumeMinimum;
  endpoint.VolumeMaximum = kVolumeMaximum;
  // One character is kept back, so the name always ends in a zero.
  const size_t chars = std::min(name.size(), kEndpointNameChars - 1);
  std::copy_n(name.begin(), chars, endpoint.Name);
  return endpoint;
}

std::vector<EndpointDescriptor> DefaultEndpoints() {
  constexpr UCHAR kBoth = kEndpointHasVolume | kEndpointHasMute;
  // pair turns n into the channel pair: n = 0 gives "Tavorn Out 1/2", n = 7 gives "Tavorn Out
  // 15/16".
  auto pair = [](const char16_t* prefix, ULONG n) {
    const std::string text = " " + std::to_string(2 * n + 1) + "/" + std::to_string(2 * n + 2);
    return std::u16string(prefix) + std::u16string(text.begin(), text.end());
  };
  std::vector<EndpointDescriptor> endpoints;
  // Key B counts separately per direction: render runs 0 to 9, capture 0 to 11, 22 endpoints in
  // all.
  ULONG render = 0, capture = 0;
  for (ULONG n = 0; n < 8; ++n)
    endpoints.push_back(MakeEndpoint(EndpointTypePcmRenderer, 2, kRenderKeyA, render++, kBoth, pair(u"Tavorn Out", n)));
  endpoints.push_back(
      MakeEndpoint(EndpointTypeSPDIFRenderer, 2, kRenderKeyA, render++, kEndpointHasMute, u"Tavorn SPDIF 1/2"));
  endpoints.push_back(MakeEndpoint(EndpointTypeMidiRenderer, 1, kRenderKeyA, render++, 0, u"Tavorn Midi Out"));
  for (ULONG n = 0; n < 8; ++n)
    endpoints.push_back(
        MakeEndpoint(EndpointTypePcmSource, 2, kCaptureKeyA, capture++, kBoth, pair(u"Tavorn Analog In", n)));
  endpoints.push_back(
      MakeEndpoint(EndpointTypePcmSource, 2, kCaptureKeyA, capture++, kEndpointHasMute, u"Tavorn SPDIF In 1/2"));
  for (ULONG n = 0; n < 2; ++n)
    endpoints.push_back(
        MakeEndpoint(EndpointTypePcmSource, 2, kCaptureKeyA, capture++, 0, pair(u"Tavorn Virtual In", n)));
  endpoints.push_back(MakeEndpoint(EndpointTypeMidiSource, 1, kCaptureKeyA, capture++, 0, u"Tavorn Midi In"));
  return endpoints;
}

EndpointTable MakeEndpointTable(const std::vector<EndpointDescriptor>& endpoints) {
  EndpointTable table{};
  // Count is the full vector size even when only kMaxEndpoints entries fit, so a test can script a
  // count larger than the table holds.
  table.Count = static_cast<ULONG>(endpoints.size());
  std::copy_n(endpoints.begin(), std::min<size_t>(endpoints.size(), kMaxEndpoints), table.Entries);
  return table;
}

DeviceSettings DefaultSettings() {
  // Zero-initialised, so every field not set below is zero.
  DeviceSettings settings{};
  settings.RateBoundLow = 44100;
  settings.RateBoundHigh = 192000;
  settings.SampleRate = 48000;
  settings.BufferFrames = 512;
  settings.RateChangeAllowed = 1;
  const std::u16string_view first = u"VID_4F53&PID_1616", second = u"7&1A2B3C&0&0001";
  std::copy(first.begin(), first.end(), settings.Identification1);
  std::copy(second.begin(), second.end(), settings.Identification2);
  return settings;
}

std::vector<ULONG> DefaultSampleRates() { return {44100, 48000, 88200, 96000, 176400, 192000}; }

// LoadedDriver and interface look-ups ------------------------------------------------------------

NTSTATUS LoadedDriver::Load(const char* modulePath) {
  const NTSTATUS status = Host.Load(modulePath, u"tavornks");
  // AddDevice is only attempted after a successful load; a failed load returns its status
  // unchanged.
  if (!NT_SUCCESS(status)) return status;
  return Host.AddDevice(Bus.Pdo());
}

size_t LoadedDriver::RemoveAndUnload() {
  Remove();
  // The bus is destroyed before Unload, so the pool count Unload returns covers only what the
  // driver left.
  Bus.Destroy();
  return Host.Unload();
}

std::vector<std::u16string> EnabledReferences(const GUID& interfaceClass) {
  std::vector<std::u16string> references;
  for (const std::u16string& link : nt::EnabledDeviceInterfaces(interfaceClass))
    references.push_back(link.substr(link.rfind(u'\\') + 1));
  return references;
}

std::u16string EnabledLink(const GUID& interfaceClass, std::u16string_view reference) {
  for (const std::u16string& link : nt::EnabledDeviceInterfaces(interfaceClass))
    if (std::u16string_view(link).substr(link.rfind(u'\\') + 1) == reference) return link;
  return {};
}

std::u16string InterfaceParametersPath(const GUID& interfaceClass, const std::u16string& symbolicLink) {
  // "\??\<base>\<reference>" is kept as "##?#<base>\#<reference>".
  const size_t split = symbolicLink.rfind(u'\\');
  const std::u16string base = symbolicLink.substr(4, split - 4);
  const std::u16string reference = symbolicLink.substr(split + 1);
  return u"SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\" + w32::GuidToString(interfaceClass) +
         u"\\##?#" + base + u"\\#" + reference + u"\\Device Parameters";
}

namespace {
// Key below HKEY_LOCAL_MACHINE that both version functions write to or clear.
const char16_t kVersionKey[] = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
}

void SetWindowsVersion(DWORD major, DWORD minor) {
  HKEY key = nullptr;
  // The key is created if missing; if it cannot be opened for writing, nothing is written.
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kVersionKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return;
  // Each value is written as a four-byte REG_DWORD; the result of each write is not checked.
  RegSetValueExW(key, u"CurrentMajorVersionNumber", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&major), sizeof major);
  RegSetValueExW(key, u"CurrentMinorVersionNumber", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&minor), sizeof minor);
  RegCloseKey(key);
}

void ResetWindowsVersion() {
  HKEY key = nullptr;
  // The key is only opened, never created, so with no key there is nothing to remove.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kVersionKey, 0, KEY_WRITE, &key) != ERROR_SUCCESS) return;
  RegDeleteValueW(key, u"CurrentMajorVersionNumber");
  RegDeleteValueW(key, u"CurrentMinorVersionNumber");
  RegCloseKey(key);
}

}  // namespace kstest

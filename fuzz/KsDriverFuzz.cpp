// Feeds tavornks what any audio program can send its filters: pin creation with formats of any
// size and content (and the state changes of a created pin), data intersection requests with any
// ranges and buffer sizes, and node and pin property requests of any size, on a started device
// with the endpoints a unit has by default. Besides the sanitizers the kernel stand-in checks the
// driver's context rules; a broken rule or a block of pool that an input leaves behind is a
// finding.
#include <LowerDeviceInterface.h>
#include <ks/client.h>
#include <kernel/host.h>
#include <kernel/standin.h>
#include <ksmedia.h>

#include <ScriptedLowerDevice.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

namespace {

[[noreturn]] void Finding(const std::string& what) {
  std::fprintf(stderr, "tavornks finding: %s\n", what.c_str());
  std::abort();
}

// The driver, started once above a scripted unit, for the whole run.
struct StartedDriver {
  kstest::ScriptedLower lower;
  kstest::ScriptedBus bus{&lower};
  nt::DriverHost host;
  std::vector<std::u16string> links;  // the KSCATEGORY_AUDIO interface of every endpoint
  size_t poolAtStart = 0;

  StartedDriver() {
    // Pre-Vista: no naming retries run in the background between inputs.
    kstest::SetWindowsVersion(5, 1);
    if (host.Load(DriverEntry, u"tavornks") != STATUS_SUCCESS || host.AddDevice(bus.Pdo()) != STATUS_SUCCESS ||
        host.Start(bus.Pdo()) != STATUS_SUCCESS)
      Finding("the driver does not start");
    for (const std::u16string& reference : kstest::EnabledReferences(KSCATEGORY_AUDIO))
      links.push_back(kstest::EnabledLink(KSCATEGORY_AUDIO, reference));
    if (links.empty()) Finding("no endpoint published");
    nt::TakeViolations();
    poolAtStart = nt::OutstandingPool().size();
  }
};

StartedDriver& Driver() {
  static StartedDriver* driver = new StartedDriver;  // lives as long as the run
  return *driver;
}

// Bytes of a record: mostly a plausible size for the request, sometimes anything.
std::vector<UCHAR> Bytes(FuzzedDataProvider& data, size_t plausible, size_t limit) {
  size_t size = data.ConsumeBool() ? plausible : data.ConsumeIntegralInRange<size_t>(0, limit);
  std::vector<UCHAR> bytes = data.ConsumeBytes<UCHAR>(size);
  bytes.resize(size);
  return bytes;
}

// A data format or range as a client builds one: known GUIDs most of the time, any bytes in the
// rest, and FormatSize telling the length the client really passes.
std::vector<UCHAR> FormatBytes(FuzzedDataProvider& data) {
  static const size_t kSizes[] = {sizeof(KSDATAFORMAT), sizeof(KSDATAFORMAT_WAVEFORMATEX),
                                  sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE), sizeof(KSDATARANGE_AUDIO),
                                  sizeof(KSDATARANGE_MUSIC), 82, 112};
  const size_t plausible = kSizes[data.ConsumeIntegralInRange<size_t>(0, std::size(kSizes) - 1)];
  std::vector<UCHAR> bytes = Bytes(data, plausible, 300);
  if (bytes.size() < sizeof(KSDATAFORMAT)) bytes.resize(sizeof(KSDATAFORMAT));
  auto* format = reinterpret_cast<KSDATAFORMAT*>(bytes.data());
  format->FormatSize = static_cast<ULONG>(bytes.size());
  static const GUID* kMajor[] = {&KSDATAFORMAT_TYPE_AUDIO, &KSDATAFORMAT_TYPE_MUSIC, &KSDATAFORMAT_TYPE_WILDCARD};
  static const GUID* kSub[] = {&KSDATAFORMAT_SUBTYPE_PCM, &KSDATAFORMAT_SUBTYPE_IEC61937_DOLBY_DIGITAL,
                               &KSDATAFORMAT_SUBTYPE_MIDI, &KSDATAFORMAT_TYPE_WILDCARD};
  static const GUID* kSpecifier[] = {&KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, &KSDATAFORMAT_SPECIFIER_DSOUND,
                                     &KSDATAFORMAT_SPECIFIER_NONE, &KSDATAFORMAT_TYPE_WILDCARD};
  if (data.ConsumeIntegralInRange<int>(0, 7) != 0) {
    format->MajorFormat = *kMajor[data.ConsumeIntegralInRange<size_t>(0, std::size(kMajor) - 1)];
    format->SubFormat = *kSub[data.ConsumeIntegralInRange<size_t>(0, std::size(kSub) - 1)];
    format->Specifier = *kSpecifier[data.ConsumeIntegralInRange<size_t>(0, std::size(kSpecifier) - 1)];
  }
  return bytes;
}

void CreatePinAndStep(FuzzedDataProvider& data, ksclient::Object* filter) {
  const ULONG pinId = data.ConsumeIntegralInRange<ULONG>(0, 3);
  std::vector<UCHAR> format = FormatBytes(data);
  ksclient::Object* pin = nullptr;
  if (ksclient::CreatePin(filter, pinId, reinterpret_cast<const KSDATAFORMAT*>(format.data()), &pin) !=
      STATUS_SUCCESS)
    return;
  for (int step = data.ConsumeIntegralInRange<int>(0, 4); step > 0; --step)
    ksclient::SetState(pin, static_cast<KSSTATE>(data.ConsumeIntegralInRange<int>(KSSTATE_STOP, KSSTATE_RUN)));
  KSPROPERTY position{};
  position.Set = KSPROPSETID_Audio;
  position.Id = KSPROPERTY_AUDIO_POSITION;
  position.Flags = KSPROPERTY_TYPE_GET;
  std::vector<UCHAR> out(data.ConsumeIntegralInRange<size_t>(0, 32));
  ULONG returned = 0;
  ksclient::Property(pin, &position, sizeof position, out.data(), static_cast<ULONG>(out.size()), &returned);
  if (returned > out.size() && returned != sizeof(KSAUDIO_POSITION)) Finding("position answer past the buffer");
  ksclient::SetState(pin, KSSTATE_STOP);
  ksclient::Close(pin);
}

void IntersectRanges(FuzzedDataProvider& data, ksclient::Object* filter) {
  const ULONG pinId = data.ConsumeIntegralInRange<ULONG>(0, 3);
  std::vector<std::vector<UCHAR>> ranges(data.ConsumeIntegralInRange<size_t>(1, 3));
  std::vector<const KSDATARANGE*> pointers;
  for (std::vector<UCHAR>& range : ranges) {
    range = FormatBytes(data);
    pointers.push_back(reinterpret_cast<const KSDATARANGE*>(range.data()));
  }
  std::vector<UCHAR> out(data.ConsumeIntegralInRange<size_t>(0, 160));
  ULONG returned = 0;
  const NTSTATUS status = ksclient::Intersect(filter, pinId, pointers, out.empty() ? nullptr : out.data(),
                                              static_cast<ULONG>(out.size()), &returned);
  if (status == STATUS_SUCCESS && returned > out.size()) Finding("intersection wrote past the buffer");
}

void NodeProperty(FuzzedDataProvider& data, ksclient::Object* filter) {
  KSNODEPROPERTY_AUDIO_CHANNEL request{};
  request.NodeProperty.Property.Set = KSPROPSETID_Audio;
  static const ULONG kIds[] = {KSPROPERTY_AUDIO_MUTE, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_AUDIO_POSITION};
  request.NodeProperty.Property.Id = data.ConsumeBool()
                                         ? kIds[data.ConsumeIntegralInRange<size_t>(0, std::size(kIds) - 1)]
                                         : data.ConsumeIntegral<ULONG>();
  static const ULONG kFlags[] = {KSPROPERTY_TYPE_GET, KSPROPERTY_TYPE_SET, KSPROPERTY_TYPE_BASICSUPPORT};
  request.NodeProperty.Property.Flags =
      kFlags[data.ConsumeIntegralInRange<size_t>(0, std::size(kFlags) - 1)] | KSPROPERTY_TYPE_TOPOLOGY;
  request.NodeProperty.NodeId = data.ConsumeIntegralInRange<ULONG>(0, 5);
  request.Channel = data.ConsumeBool() ? data.ConsumeIntegralInRange<LONG>(-2, 17) : data.ConsumeIntegral<LONG>();
  const ULONG requestSize = data.ConsumeBool() ? sizeof request : data.ConsumeIntegralInRange<ULONG>(0, sizeof request);
  std::vector<UCHAR> value = Bytes(data, sizeof(LONG), 160);
  ULONG returned = 0;
  const NTSTATUS status = ksclient::Property(filter, &request, requestSize, value.empty() ? nullptr : value.data(),
                                             static_cast<ULONG>(value.size()), &returned);
  if (NT_SUCCESS(status) && returned > value.size()) Finding("property answer past the buffer");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  StartedDriver& driver = Driver();
  FuzzedDataProvider data(bytes, size);
  const std::u16string& link =
      driver.links[data.ConsumeIntegralInRange<size_t>(0, driver.links.size() - 1)];
  ksclient::Object* filter = nullptr;
  if (ksclient::OpenFilter(link, &filter) != STATUS_SUCCESS) Finding("an endpoint's filter does not open");
  for (int operations = data.ConsumeIntegralInRange<int>(1, 6); operations > 0 && data.remaining_bytes() > 0;
       --operations) {
    switch (data.ConsumeIntegralInRange<int>(0, 2)) {
      case 0: CreatePinAndStep(data, filter); break;
      case 1: IntersectRanges(data, filter); break;
      default: NodeProperty(data, filter); break;
    }
  }
  ksclient::Close(filter);
  for (const std::string& violation : nt::TakeViolations()) Finding("context rule broken: " + violation);
  if (nt::OutstandingPool().size() != driver.poolAtStart) Finding("an input left pool behind");
  return 0;
}

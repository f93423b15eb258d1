// tavornks's device entry, binding and lifetime: the query for the lower interface answered at
// once, later or refused, the interface version, the endpoint count, restarts, calls down when
// the device is not bound, the callbacks of the lower driver (settings and control changes), and
// repeated starts, stops and removals under load.
#include <ks/client.h>
#include <ksmedia.h>

#include <w32/winerror.h>
#include <w32/winreg.h>

#include "KernelTest.h"
#include "ScriptedLowerDevice.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstring>
#include <string>
#include <vector>

namespace {

using kstest::EnabledLink;
using kstest::EnabledReferences;
using kstest::LoadedDriver;
using kstest::MakeEndpoint;
using kstest::QueryAnswer;

constexpr UCHAR kVolumeAndMute = kEndpointHasVolume | kEndpointHasMute;

class DriverTest : public KernelTest {
 protected:
  void TearDown() override {
    kstest::ResetWindowsVersion();
    KernelTest::TearDown();
  }
};

// The reference strings of the enabled interfaces of a class, sorted (the registration order of
// an interface is that of its first registration in the test's root).
std::vector<std::u16string> SortedReferences(const GUID& interfaceClass) {
  std::vector<std::u16string> references = EnabledReferences(interfaceClass);
  std::sort(references.begin(), references.end());
  return references;
}

std::vector<std::string> MethodNames(const std::vector<kstest::RecordedCall>& calls) {
  std::vector<std::string> names;
  for (const kstest::RecordedCall& call : calls) names.push_back(call.Method);
  return names;
}

// A property of a node of an open filter: get or set one channel's volume or mute.
NTSTATUS NodeProperty(ksclient::Object* filter, ULONG id, ULONG verb, ULONG node, LONG* value) {
  KSNODEPROPERTY_AUDIO_CHANNEL request{};
  request.NodeProperty.Property.Set = KSPROPSETID_Audio;
  request.NodeProperty.Property.Id = id;
  request.NodeProperty.Property.Flags = verb | KSPROPERTY_TYPE_TOPOLOGY;
  request.NodeProperty.NodeId = node;
  request.Channel = 0;
  ULONG returned = 0;
  return ksclient::Property(filter, &request, sizeof request, value, sizeof *value, &returned);
}

TEST_F(DriverTest, StartsWhetherTheQueryIsAnsweredAtOnceOrLater) {
  for (QueryAnswer answer : {QueryAnswer::Immediate, QueryAnswer::Pending}) {
    SCOPED_TRACE(answer == QueryAnswer::Immediate ? "at once" : "pending");
    LoadedDriver driver;
    driver.Bus.SetQueryAnswer(answer);
    ASSERT_EQ(driver.Load(TAVORNKS_MODULE), STATUS_SUCCESS);
    ASSERT_EQ(driver.Start(), STATUS_SUCCESS);
    EXPECT_EQ(driver.Bus.Queries(), 1);
    ASSERT_NE(driver.Bus.Callback(), nullptr);
    EXPECT_EQ(driver.Bus.Callback()->GetVersion(), kLowerDeviceInterfaceVersion);
    // The query asks for this version with the whole record, the callback already in it, and
    // a status that a driver below which does not know the interface leaves as it is.
    const kstest::ScriptedBus::QuerySeen query = driver.Bus.LastQuery();
    EXPECT_EQ(query.Version, kLowerDeviceInterfaceVersion);
    EXPECT_EQ(query.Size, sizeof(QueryInterfaceRecord));
    EXPECT_EQ(query.Status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(query.InterfaceSpecificData, nullptr);
    EXPECT_EQ(query.Callback, driver.Bus.Callback());
    // The version is checked before anything else is read, the endpoints before the settings.
    const std::vector<std::string> names = MethodNames(driver.Lower.Calls());
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 3),
              (std::vector<std::string>{"GetVersion", "GetEndpoints", "GetSettings"}));
    EXPECT_EQ(EnabledReferences(KSCATEGORY_AUDIO).size(), 22u);
    EXPECT_EQ(EnabledReferences(KSCATEGORY_RENDER).size(), 10u);
    EXPECT_EQ(EnabledReferences(KSCATEGORY_CAPTURE).size(), 12u);
    EXPECT_EQ(driver.Lower.CountCalls("Release"), 0u);

    ASSERT_EQ(driver.Stop(), STATUS_SUCCESS);
    EXPECT_EQ(driver.Lower.CountCalls("Release"), 1u);
    EXPECT_EQ(driver.RemoveAndUnload(), 0u);
    EXPECT_EQ(driver.Lower.CountCalls("Release"), 1u);
    EXPECT_TRUE(EnabledReferences(KSCATEGORY_AUDIO).empty());
  }
}

TEST_F(DriverTest, ARefusedQueryFailsTheStartWithItsStatus) {
  for (NTSTATUS refusal : {STATUS_UNSUCCESSFUL, STATUS_NOT_SUPPORTED, STATUS_NO_SUCH_DEVICE, STATUS_DEVICE_BUSY}) {
    SCOPED_TRACE(testing::Message() << "status 0x" << std::hex << refusal);
    LoadedDriver driver;
    driver.Bus.SetQueryAnswer(QueryAnswer::Fail, refusal);
    ASSERT_EQ(driver.Load(TAVORNKS_MODULE), STATUS_SUCCESS);
    EXPECT_EQ(driver.Start(), refusal);
    EXPECT_EQ(driver.Bus.Queries(), 1);
    EXPECT_TRUE(driver.Lower.Calls().empty());
    EXPECT_TRUE(EnabledReferences(KSCATEGORY_AUDIO).empty());
    // The next start binds.
    driver.Bus.SetQueryAnswer(QueryAnswer::Immediate);
    EXPECT_EQ(driver.Start(), STATUS_SUCCESS);
    EXPECT_EQ(EnabledReferences(KSCATEGORY_AUDIO).size(), 22u);
    EXPECT_EQ(driver.RemoveAndUnload(), 0u);
    EXPECT_EQ(driver.Lower.CountCalls("Release"), 1u);
  }
}

TEST_F(DriverTest, AQueryAnsweredWithoutAnInterfaceFailsTheStart) {
  LoadedDriver driver;
  driver.Bus.SetQueryAnswer(QueryAnswer::Empty);
  ASSERT_EQ(driver.Load(TAVORNKS_MODULE), STATUS_SUCCESS);
  EXPECT_FALSE(NT_SUCCESS(driver.Start()));
  EXPECT_EQ(driver.Bus.Queries(), 1);
  EXPECT_TRUE(EnabledReferences(KSCATEGORY_AUDIO).empty());
  driver.Bus.SetQueryAnswer(QueryAnswer::Immediate);
  EXPECT_EQ(driver.Start(), STATUS_SUCCESS);
  EXPECT_EQ(EnabledReferences(KSCATEGORY_AUDIO).size(), 22u);
  EXPECT_EQ(driver.RemoveAndUnload(), 0u);
  EXPECT_EQ(driver.Lower.CountCalls("Release"), 1u);
}

TEST_F(DriverTest, AnotherInterfaceVersionLeavesTheDeviceUnstartedAndReleasedOnce) {
  for (ULONG version : {0x124u, 0x126u, 0u}) {
    SCOPED_TRACE(testing::Message() << "version 0x" << std::hex << version);
    LoadedDriver driver;
    driver.Lower.SetVersion(version);
    ASSERT_EQ(driver.Load(TAVORNKS_MODULE), STATUS_SUCCESS);
    EXPECT_EQ(driver.Start(), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(MethodNames(driver.Lower.Calls()), (std::vector<std::string>{"GetVersion", "Release"}));
    EXPECT_TRUE(EnabledReferences(KSCATEGORY_AUDIO).empty());
    EXPECT_EQ(driver.Stop(), STATUS_SUCCESS);
    EXPECT_EQ(driver.RemoveAndUnload(), 0u);
    EXPECT_EQ(driver.Lower.CountCalls("Release"), 1u);
  }
}

// The endpoint count as the lower driver reports it, against the entries the table holds.
TEST_F(DriverTest, EndpointCountIsTakenUpToTheTablesCapacity) {
  std::vector<EndpointDescriptor> full;
  for (ULONG i = 0; i < kMaxEndpoints; ++i)
    full.push_back(MakeEndpoint(EndpointTypePcmRenderer, 2, kstest::kRenderKeyA, i, 0, u"Out"));
  struct Case {
    ULONG reported;
    size_t filters;
    const char16_t* last;  // the last reference string
  };
  const Case cases[] = {
      {0, 0, nullptr},
      {1, 1, u"PcmRenderer_01_02"},
      {kMaxEndpoints, kMaxEndpoints, u"PcmRenderer_64_02"},
      {kMaxEndpoints + 1, kMaxEndpoints, u"PcmRenderer_64_02"},
      {0xFFFFFFFF, kMaxEndpoints, u"PcmRenderer_64_02"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "count " << c.reported);
    LoadedDriver driver;
    EndpointTable table = kstest::MakeEndpointTable(full);
    table.Count = c.reported;
    driver.Lower.SetEndpoints(table);
    ASSERT_EQ(driver.Load(TAVORNKS_MODULE), STATUS_SUCCESS);
    EXPECT_EQ(driver.Start(), STATUS_SUCCESS);
    const std::vector<std::u16string> references = SortedReferences(KSCATEGORY_AUDIO);
    EXPECT_EQ(references.size(), c.filters);
    if (c.last != nullptr && !references.empty()) {
      EXPECT_TRUE(references.back() == c.last);
    }
    EXPECT_EQ(driver.RemoveAndUnload(), 0u);
  }
}

// An audio endpoint without channels or with more than a stream can map is left out; a MIDI
// endpoint's channel number only names it.
TEST_F(DriverTest, AudioEndpointsWithoutChannelsOrWithTooManyAreLeftOut) {
  struct Case {
    ULONG channels;
    std::vector<std::u16string> references;
  };
  const Case cases[] = {
      {0, {u"MidiRenderer_01_00"}},
      {17, {u"MidiRenderer_01_17"}},
      {0x80000000u, {u"MidiRenderer_01_2147483648"}},
      {1, {u"MidiRenderer_01_01", u"PcmRenderer_01_01", u"PcmSource_01_01", u"SPDIFRenderer_01_01"}},
      {16, {u"MidiRenderer_01_16", u"PcmRenderer_01_16", u"PcmSource_01_16", u"SPDIFRenderer_01_16"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.channels << " channels");
    LoadedDriver driver;
    driver.Lower.SetEndpoints({
        MakeEndpoint(EndpointTypePcmRenderer, c.channels, 1, 1, kVolumeAndMute, u"Out"),
        MakeEndpoint(EndpointTypePcmSource, c.channels, 1, 2, kVolumeAndMute, u"In"),
        MakeEndpoint(EndpointTypeSPDIFRenderer, c.channels, 1, 3, kEndpointHasMute, u"SPDIF"),
        MakeEndpoint(EndpointTypeMidiRenderer, c.channels, 1, 4, 0, u"Midi"),
    });
    ASSERT_EQ(driver.Load(TAVORNKS_MODULE), STATUS_SUCCESS);
    EXPECT_EQ(driver.Start(), STATUS_SUCCESS);
    EXPECT_EQ(SortedReferences(KSCATEGORY_AUDIO), c.references);
    EXPECT_EQ(driver.RemoveAndUnload(), 0u);
  }
}

TEST_F(DriverTest, AStartAfterAStopReplacesTheFiltersWithTheNewTable) {
  LoadedDriver driver;
  ASSERT_EQ(driver.Load(TAVORNKS_MODULE), STATUS_SUCCESS);
  ASSERT_EQ(driver.Start(), STATUS_SUCCESS);
  ASSERT_EQ(EnabledReferences(KSCATEGORY_AUDIO).size(), 22u);
  ASSERT_EQ(driver.Stop(), STATUS_SUCCESS);

  driver.Lower.SetEndpoints({
      MakeEndpoint(EndpointTypePcmRenderer, 2, 7, 1, 0, u"New Out"),
      MakeEndpoint(EndpointTypePcmSource, 2, 7, 2, kVolumeAndMute, u"New In"),
      MakeEndpoint(EndpointTypeMidiSource, 1, 7, 3, 0, u"New Midi In"),
  });
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(testing::Message() << "start " << start + 2);
    ASSERT_EQ(driver.Start(), STATUS_SUCCESS);
    EXPECT_EQ(SortedReferences(KSCATEGORY_AUDIO),
              (std::vector<std::u16string>{u"MidiSource_01_01", u"PcmRenderer_01_02", u"PcmSource_01_02"}));
    EXPECT_EQ(EnabledReferences(KSCATEGORY_RENDER).size(), 1u);
    EXPECT_EQ(EnabledReferences(KSCATEGORY_CAPTURE).size(), 2u);
    {
      // A filter opened now is built from the new table: the playback endpoint has no controls.
      kstest::DescriptorProbe probe(driver.Bus.Pdo());
      const KSFILTER_DESCRIPTOR* descriptor = probe.DescriptorOf(EnabledLink(KSCATEGORY_AUDIO, u"PcmRenderer_01_02"));
      ASSERT_NE(descriptor, nullptr);
      EXPECT_EQ(descriptor->NodeDescriptorsCount, 1u);
      descriptor = probe.DescriptorOf(EnabledLink(KSCATEGORY_AUDIO, u"PcmSource_01_02"));
      ASSERT_NE(descriptor, nullptr);
      EXPECT_EQ(descriptor->NodeDescriptorsCount, 3u);
    }
    ASSERT_EQ(driver.Stop(), STATUS_SUCCESS);
  }
  EXPECT_EQ(driver.RemoveAndUnload(), 0u);
  EXPECT_EQ(driver.Lower.CountCalls("Release"), 3u);
}

// A filter that stays open while the device is not bound: its node properties do not reach the
// lower driver and fail with STATUS_DEVICE_NOT_READY.
TEST_F(DriverTest, CallsDownWhileNotBoundFailWithDeviceNotReady) {
  enum class Unbinding { Stop, FailedStart };
  for (Unbinding unbinding : {Unbinding::Stop, Unbinding::FailedStart}) {
    SCOPED_TRACE(unbinding == Unbinding::Stop ? "after a stop" : "after a failed start");
    LoadedDriver driver;
    if (unbinding == Unbinding::FailedStart) {
      // The first factory is made and stays; the unknown type fails the start.
      EndpointTable table = kstest::MakeEndpointTable(
          {MakeEndpoint(EndpointTypePcmRenderer, 2, kstest::kRenderKeyA, 0, kVolumeAndMute, u"Tavorn Out 1/2"),
           MakeEndpoint(EndpointTypePcmRenderer, 2, kstest::kRenderKeyA, 1, kVolumeAndMute, u"Bad")});
      table.Entries[1].Type = 9;
      driver.Lower.SetEndpoints(table);
    }
    ASSERT_EQ(driver.Load(TAVORNKS_MODULE), STATUS_SUCCESS);
    ksclient::Object* filter = nullptr;
    constexpr ULONG kMuteNode = 1, kVolumeNode = 2;
    if (unbinding == Unbinding::Stop) {
      ASSERT_EQ(driver.Start(), STATUS_SUCCESS);
      ASSERT_EQ(ksclient::OpenFilter(EnabledLink(KSCATEGORY_AUDIO, u"PcmRenderer_01_02"), &filter), STATUS_SUCCESS);
      // While bound the property reaches the lower driver.
      LONG level = 0;
      ASSERT_EQ(NodeProperty(filter, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_GET, kVolumeNode, &level),
                STATUS_SUCCESS);
      ASSERT_EQ(driver.Lower.CountCalls("GetVolume"), 1u);
      ASSERT_EQ(driver.Stop(), STATUS_SUCCESS);
    } else {
      ASSERT_EQ(driver.Start(), STATUS_INSUFFICIENT_RESOURCES);
      ASSERT_EQ(ksclient::OpenFilter(EnabledLink(KSCATEGORY_AUDIO, u"PcmRenderer_01_02"), &filter), STATUS_SUCCESS);
    }
    ASSERT_EQ(driver.Lower.CountCalls("Release"), 1u);
    driver.Lower.ClearCalls();
    LONG value = 0;
    EXPECT_EQ(NodeProperty(filter, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_GET, kVolumeNode, &value),
              STATUS_DEVICE_NOT_READY);
    value = -6 * 65536;
    EXPECT_EQ(NodeProperty(filter, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_SET, kVolumeNode, &value),
              STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(NodeProperty(filter, KSPROPERTY_AUDIO_MUTE, KSPROPERTY_TYPE_GET, kMuteNode, &value),
              STATUS_DEVICE_NOT_READY);
    value = 1;
    EXPECT_EQ(NodeProperty(filter, KSPROPERTY_AUDIO_MUTE, KSPROPERTY_TYPE_SET, kMuteNode, &value),
              STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(MethodNames(driver.Lower.Calls()), std::vector<std::string>{});
    EXPECT_EQ(ksclient::Close(filter), STATUS_SUCCESS);
    EXPECT_EQ(driver.RemoveAndUnload(), 0u);
    EXPECT_EQ(driver.Lower.CountCalls("Release"), 0u);
  }
}

// A lower driver whose GetVolume waits at a gate, so that a call down is in progress while the
// device stops.
class GatedLower : public kstest::ScriptedLower {
 public:
  VOID GetVolume(ULONG keyA, ULONG keyB, ULONG channel, LONG* level) override {
    ScriptedLower::GetVolume(keyA, keyB, channel, level);
    std::unique_lock<std::mutex> guard(m_gateLock);
    m_gateChanged.wait(guard, [this] { return m_open; });
    Record("GetVolume returns", {});
  }
  void Open() {
    {
      std::lock_guard<std::mutex> guard(m_gateLock);
      m_open = true;
    }
    m_gateChanged.notify_all();
  }

 private:
  std::mutex m_gateLock;
  std::condition_variable m_gateChanged;
  bool m_open = false;
};

// Release waits for the calls down in progress: the interface is never released under a call.
TEST_F(DriverTest, AStopReleasesTheInterfaceOnlyAfterTheCallsInProgress) {
  GatedLower lower;
  kstest::ScriptedBus bus(&lower);
  nt::DriverHost host;
  ASSERT_EQ(host.Load(TAVORNKS_MODULE, u"tavornks"), STATUS_SUCCESS);
  ASSERT_EQ(host.AddDevice(bus.Pdo()), STATUS_SUCCESS);
  ASSERT_EQ(host.Start(bus.Pdo()), STATUS_SUCCESS);
  ksclient::Object* filter = nullptr;
  ASSERT_EQ(ksclient::OpenFilter(EnabledLink(KSCATEGORY_AUDIO, u"PcmRenderer_01_02"), &filter), STATUS_SUCCESS);
  NTSTATUS read = STATUS_PENDING;
  std::thread reader([&] {
    LONG level = 0;
    read = NodeProperty(filter, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_GET, 2, &level);
  });
  EXPECT_TRUE(lower.WaitForCalls("GetVolume", 1));
  std::thread stopper([&] { host.Stop(bus.Pdo()); });
  // A release under the call would come at once; give it a moment to show, then let the call end.
  WaitUntil([&] { return lower.CountCalls("Release") != 0; }, std::chrono::milliseconds(300));
  lower.Open();
  reader.join();
  stopper.join();
  EXPECT_EQ(read, STATUS_SUCCESS);
  const std::vector<std::string> names = MethodNames(lower.Calls());
  const auto returned = std::find(names.begin(), names.end(), "GetVolume returns");
  const auto released = std::find(names.begin(), names.end(), "Release");
  ASSERT_NE(released, names.end());
  EXPECT_LT(returned, released);
  EXPECT_EQ(ksclient::Close(filter), STATUS_SUCCESS);
  EXPECT_EQ(host.Remove(bus.Pdo()), STATUS_SUCCESS);
  bus.Destroy();
  EXPECT_EQ(host.Unload(), 0u);
}

// The lower driver's control change reaches the filters open on the endpoint with both keys, and
// no other. Four filters are open: two on "Tavorn Out 1/2", one on "Tavorn Out 3/4" (same key A)
// and one on "Tavorn Analog In 1/2" (same key B), each listening on its mute node.
TEST_F(DriverTest, ControlChangeReachesEveryOpenFilterOfItsEndpointOnly) {
  LoadedDriver driver;
  ASSERT_EQ(driver.Load(TAVORNKS_MODULE), STATUS_SUCCESS);
  ASSERT_EQ(driver.Start(), STATUS_SUCCESS);
  DeviceCallbackInterface* callback = driver.Bus.Callback();
  ASSERT_NE(callback, nullptr);

  const char16_t* references[] = {u"PcmRenderer_01_02", u"PcmRenderer_01_02", u"PcmRenderer_02_02",
                                  u"PcmSource_01_02"};
  constexpr size_t kFilters = std::size(references);
  ksclient::Object* filters[kFilters] = {};
  KEVENT changed[kFilters];
  KSEVENTDATA data[kFilters] = {};
  for (size_t i = 0; i < kFilters; ++i) {
    ASSERT_EQ(ksclient::OpenFilter(EnabledLink(KSCATEGORY_AUDIO, references[i]), &filters[i]), STATUS_SUCCESS) << i;
    KeInitializeEvent(&changed[i], NotificationEvent, FALSE);
    data[i].NotificationType = KSEVENTF_EVENT_OBJECT;
    data[i].EventObject.Event = &changed[i];
    KSE_NODE enable{};
    enable.Event.Set = KSEVENTSETID_AudioControlChange;
    enable.Event.Id = KSEVENT_CONTROL_CHANGE;
    enable.Event.Flags = KSEVENT_TYPE_ENABLE | KSEVENT_TYPE_TOPOLOGY;
    enable.NodeId = 1;  // mute
    ASSERT_EQ(ksclient::EnableEvent(filters[i], &enable, sizeof enable, &data[i]), STATUS_SUCCESS) << i;
  }

  struct Case {
    ULONG keyA, keyB;
    std::vector<bool> signalled;
  };
  const Case cases[] = {
      {kstest::kRenderKeyA, 0, {true, true, false, false}},
      {kstest::kRenderKeyA, 1, {false, false, true, false}},
      {kstest::kCaptureKeyA, 0, {false, false, false, true}},
      {kstest::kCaptureKeyA, 1, {false, false, false, false}},
      {kstest::kRenderKeyA, 99, {false, false, false, false}},
      {0, 0, {false, false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "keys " << c.keyA << ", " << c.keyB);
    for (KEVENT& event : changed) KeClearEvent(&event);
    callback->ControlChanged(c.keyA, c.keyB);
    // The events are generated before the call returns.
    for (size_t i = 0; i < kFilters; ++i) {
      LARGE_INTEGER now{};
      const NTSTATUS waited = KeWaitForSingleObject(&changed[i], Executive, KernelMode, FALSE, &now);
      EXPECT_EQ(waited, c.signalled[i] ? STATUS_SUCCESS : STATUS_TIMEOUT) << "filter " << i;
    }
  }
  for (size_t i = 0; i < kFilters; ++i) {
    EXPECT_EQ(ksclient::DisableEvent(filters[i], &data[i]), STATUS_SUCCESS);
    EXPECT_EQ(ksclient::Close(filters[i]), STATUS_SUCCESS);
  }
  EXPECT_EQ(driver.RemoveAndUnload(), 0u);
}

// The stored engine format of one of the unit's playback endpoints, as the system's endpoint
// builder keeps it, and what a pushed settings change does to it.
const char16_t kEndpointProperties[] =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render\\{0.0.0.00000000}.{4f53-0001}\\"
    u"Properties";
const char16_t kDeviceFormat[] = u"{f19f064d-082c-4e27-bc73-6882a1bb8e4c},0";

// An 8-byte header and a WAVEFORMATEX of 2 channels of 32 bits.
std::vector<BYTE> EngineFormat(DWORD rate) {
  std::vector<BYTE> value(8 + 18, 0);
  const WORD tag = 1, channels = 2, blockAlign = 8, bits = 32;
  const DWORD bytesPerSecond = rate * blockAlign;
  std::memcpy(&value[8], &tag, 2);
  std::memcpy(&value[10], &channels, 2);
  std::memcpy(&value[12], &rate, 4);
  std::memcpy(&value[16], &bytesPerSecond, 4);
  std::memcpy(&value[20], &blockAlign, 2);
  std::memcpy(&value[22], &bits, 2);
  return value;
}

void WriteEngineFormat(DWORD rate) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kEndpointProperties, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  const std::u16string path =
      u"{1}.\\\\?\\USB#VID_4F53&PID_1616&MI_01#7&1A2B3C&0&0001#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\"
      u"pcmrenderer_01_02";
  RegSetValueExW(key, u"{233164c8-1b2c-4c7d-bc68-b671687a2567},1", 0, REG_SZ,
                 reinterpret_cast<const BYTE*>(path.c_str()), static_cast<DWORD>((path.size() + 1) * sizeof(char16_t)));
  const std::vector<BYTE> format = EngineFormat(rate);
  RegSetValueExW(key, kDeviceFormat, 0, REG_BINARY, format.data(), static_cast<DWORD>(format.size()));
  RegCloseKey(key);
}

std::vector<BYTE> ReadEngineFormat() {
  HKEY key = nullptr;
  std::vector<BYTE> value(128);
  DWORD size = static_cast<DWORD>(value.size()), type = 0;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kEndpointProperties, 0, KEY_READ, &key) != ERROR_SUCCESS) return {};
  if (RegQueryValueExW(key, kDeviceFormat, nullptr, &type, value.data(), &size) != ERROR_SUCCESS) size = 0;
  RegCloseKey(key);
  value.resize(size);
  return value;
}

TEST_F(DriverTest, PushedSettingsRewriteEngineFormatsOnlyOnVistaAndLaterAndOnlyForANewRate) {
  struct Case {
    DWORD major, minor;
    DWORD pushedRate;
    DWORD stored;  // the stored rate just before the push
    DWORD expected;
  };
  const Case cases[] = {
      {10, 0, 96000, 48000, 96000},
      {6, 0, 44100, 48000, 44100},
      {10, 0, 48000, 44100, 44100},  // the rate did not change: nothing is written
      {5, 1, 96000, 48000, 48000},   // before Vista nothing is written
      {5, 1, 44100, 48000, 48000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "Windows " << c.major << "." << c.minor << ", rate " << c.pushedRate);
    kstest::SetWindowsVersion(c.major, c.minor);
    LoadedDriver driver;
    ASSERT_EQ(driver.Load(TAVORNKS_MODULE), STATUS_SUCCESS);
    ASSERT_EQ(driver.Start(), STATUS_SUCCESS);
    WriteEngineFormat(c.stored);
    DeviceSettings settings = kstest::DefaultSettings();
    settings.SampleRate = c.pushedRate;
    driver.Bus.Callback()->SettingsChanged(&settings);
    EXPECT_EQ(ReadEngineFormat(), EngineFormat(c.expected));
    EXPECT_EQ(driver.RemoveAndUnload(), 0u);
    kstest::ResetWindowsVersion();
  }
}

TEST_F(DriverTest, SettingsPushedAbovePassiveLevelRewriteEngineFormatsFromAWorkItem) {
  // The lower driver may report a new rate from its streaming context; the registry is out of
  // reach there, so the rewrite comes later, at PASSIVE_LEVEL.
  LoadedDriver driver;
  ASSERT_EQ(driver.Load(TAVORNKS_MODULE), STATUS_SUCCESS);
  ASSERT_EQ(driver.Start(), STATUS_SUCCESS);
  WriteEngineFormat(48000);
  DeviceSettings settings = kstest::DefaultSettings();
  settings.SampleRate = 96000;
  std::thread([&] {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    driver.Bus.Callback()->SettingsChanged(&settings);
    KeLowerIrql(old);
  }).join();
  EXPECT_TRUE(testsupport::WaitUntil([] { return ReadEngineFormat() == EngineFormat(96000); }))
      << "the engine format was not rewritten";
  EXPECT_EQ(driver.RemoveAndUnload(), 0u);
}

// A disabled playback endpoint of the unit, as the system's endpoint builder keeps it: every
// naming pass finds it, writes its description and, finding no active endpoint, arms a retry.
const char16_t kMMDevices[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices";
const char16_t kDisabledEndpoint[] =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render\\{0.0.0.00000000}.{4f53-0002}";
const char16_t kDeviceDesc[] = u"{a45c254e-df1c-4efd-8020-67d146a850e0},2";

void SetString(HKEY key, const char16_t* name, const std::u16string& text) {
  RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                 static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
}

void WriteDisabledEndpoint() {
  HKEY key = nullptr;
  ASSERT_EQ(
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, kDisabledEndpoint, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
      ERROR_SUCCESS);
  const DWORD disabled = 0;
  RegSetValueExW(key, u"DeviceState", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&disabled), sizeof disabled);
  RegCloseKey(key);
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (std::u16string(kDisabledEndpoint) + u"\\Properties").c_str(), 0,
                            nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  SetString(key, u"{233164c8-1b2c-4c7d-bc68-b671687a2567},1",
            u"{1}.\\\\?\\usb#vid_4f53&pid_1616&mi_01#7&1a2b3c&0&0001#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\"
            u"pcmrenderer_01_02");
  SetString(key, kDeviceDesc, u"Speakers");
  RegCloseKey(key);
  // An empty capture side: the capture filters' passes find nothing and retry too.
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (std::u16string(kMMDevices) + u"\\Audio\\Capture").c_str(), 0,
                            nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

std::u16string DisabledEndpointDescription() {
  HKEY key = nullptr;
  char16_t text[64] = {};
  DWORD size = sizeof text - sizeof(char16_t);
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, (std::u16string(kDisabledEndpoint) + u"\\Properties").c_str(), 0,
                    KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
    return {};
  if (RegQueryValueExW(key, kDeviceDesc, nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size) != ERROR_SUCCESS)
    text[0] = 0;
  RegCloseKey(key);
  return text;
}

void ResetDisabledEndpointDescription() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, (std::u16string(kDisabledEndpoint) + u"\\Properties").c_str(), 0,
                    KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
    return;
  SetString(key, kDeviceDesc, u"Speakers");
  RegCloseKey(key);
}

// Start, stop, start again and remove at once, while the naming retries of Windows 10 are armed
// (and every tenth round once one has run) and a filter is open, a hundred times over.
TEST_F(DriverTest, RepeatedStartsStopsAndRemovalsUnderLoadLeaveNothingBehind) {
  WriteDisabledEndpoint();
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    LoadedDriver driver;
    driver.Lower.SetEndpoints({
        MakeEndpoint(EndpointTypePcmRenderer, 2, kstest::kRenderKeyA, 0, kVolumeAndMute, u"Tavorn Out 1/2"),
        MakeEndpoint(EndpointTypeSPDIFRenderer, 2, kstest::kRenderKeyA, 1, kEndpointHasMute, u"Tavorn SPDIF 1/2"),
        MakeEndpoint(EndpointTypePcmSource, 2, kstest::kCaptureKeyA, 0, kVolumeAndMute, u"Tavorn Analog In 1/2"),
        MakeEndpoint(EndpointTypeMidiSource, 1, kstest::kCaptureKeyA, 1, 0, u"Tavorn Midi In"),
    });
    driver.Bus.SetQueryAnswer(round % 2 == 0 ? QueryAnswer::Immediate : QueryAnswer::Pending);
    ASSERT_EQ(driver.Load(TAVORNKS_MODULE), STATUS_SUCCESS);
    ASSERT_EQ(driver.Start(), STATUS_SUCCESS);
    ASSERT_EQ(driver.Stop(), STATUS_SUCCESS);
    ASSERT_EQ(driver.Start(), STATUS_SUCCESS);
    // The pass at registration has named the endpoint.
    ASSERT_TRUE(DisabledEndpointDescription() == u"Tavorn Out 1/2");
    if (round % 10 == 9) {
      // A retry names it again.
      ResetDisabledEndpointDescription();
      ASSERT_TRUE(WaitUntil([] { return DisabledEndpointDescription() == u"Tavorn Out 1/2"; }));
    }
    ksclient::Object* filter = nullptr;
    ASSERT_EQ(ksclient::OpenFilter(EnabledLink(KSCATEGORY_AUDIO, u"PcmRenderer_01_02"), &filter), STATUS_SUCCESS);
    driver.Bus.Callback()->ControlChanged(kstest::kRenderKeyA, 0);
    ASSERT_EQ(driver.Remove(), STATUS_SUCCESS);
    ksclient::Close(filter);  // already closed with the device; this frees the client's object
    driver.Bus.Destroy();
    ASSERT_EQ(driver.Host.Unload(), 0u);
    EXPECT_EQ(driver.Lower.CountCalls("Release"), 2u);
    ResetDisabledEndpointDescription();
  }
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, kMMDevices);
}

}  // namespace

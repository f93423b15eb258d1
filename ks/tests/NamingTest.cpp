// What tavornks writes into the registry of the audio endpoint builder, read back as user mode
// reads it: the name of each filter factory's endpoint with its record in the unit's device key,
// the retries while the endpoint keys are missing, and the engine formats that follow the unit's
// rate. Then DeferredCall, which runs the retries, against cancellation and destruction while a
// call is queued or running.
#include <ksmedia.h>

#include <w32/winerror.h>
#include <w32/winreg.h>

#include "../DeferredCall.h"
#include "KernelTest.h"
#include "ScriptedLowerDevice.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using kstest::LoadedDriver;
using kstest::MakeEndpoint;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr WCHAR kAudioRoot[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio";
constexpr WCHAR kRenderRoot[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render";
constexpr WCHAR kCaptureRoot[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Capture";

// The scripted unit's hardware key, where the driver records a named endpoint.
constexpr WCHAR kUnitEnumKey[] = u"SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_4F53&PID_1616&MI_01";
constexpr WCHAR kUnitDeviceKey[] =
    u"SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_4F53&PID_1616&MI_01\\7&1A2B3C&0&0001\\Device Parameters";

// The render endpoint's KSCATEGORY_AUDIO link, and the record value named after it.
constexpr WCHAR kRenderLink[] =
    u"\\??\\USB#VID_4F53&PID_1616&MI_01#7&1A2B3C&0&0001#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\PcmRenderer_01_02";
constexpr WCHAR kRenderRecord[] =
    u"SoundDevNameAlreadySet_??_USB#VID_4F53&PID_1616&MI_01#7&1A2B3C&0&0001#{6994ad04-93ef-11d0-a3cc-00a0c9223196}"
    u"_PcmRenderer_01_02";
constexpr WCHAR kCaptureRecord[] =
    u"SoundDevNameAlreadySet_??_USB#VID_4F53&PID_1616&MI_01#7&1A2B3C&0&0001#{6994ad04-93ef-11d0-a3cc-00a0c9223196}"
    u"_PcmSource_01_02";

// The interface paths the endpoint builder stores for the unit's endpoints: its own prefix and
// the path in lower case.
constexpr WCHAR kRenderPath[] =
    u"{2}.\\\\?\\usb#vid_4f53&pid_1616&mi_01#7&1a2b3c&0&0001#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\pcmrenderer_01_02";
constexpr WCHAR kCapturePath[] =
    u"{2}.\\\\?\\usb#vid_4f53&pid_1616&mi_01#7&1a2b3c&0&0001#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\pcmsource_01_02";

// Endpoint key names as the builder makes them.
constexpr WCHAR kRenderEndpoint[] = u"{0.0.0.00000000}.{5a3d7b1c-9e0f-4c2b-8a71-3d5e6f708192}";
constexpr WCHAR kCaptureEndpoint[] = u"{0.0.1.00000000}.{8b2c4d6e-1f30-4a5b-9c7d-0e1f2a3b4c5d}";

// Property values of an endpoint's Properties key.
constexpr WCHAR kInterfacePathValue[] = u"{233164c8-1b2c-4c7d-bc68-b671687a2567},1";
constexpr WCHAR kFormFactorValue[] = u"{1da5d803-d492-4edd-8c23-e0c0ffee7f0e},0";
constexpr WCHAR kDescriptionValue[] = u"{a45c254e-df1c-4efd-8020-67d146a850e0},2";
constexpr WCHAR kDeviceFormatValue[] = u"{f19f064d-082c-4e27-bc73-6882a1bb8e4c},0";
constexpr WCHAR kOemFormatValue[] = u"{e4870e26-3cc5-4cd2-ba46-ca0a9a70ed04},0";

constexpr DWORD kActive = 1;
constexpr DWORD kDisabled = 2;
constexpr WCHAR kBuilderDescription[] = u"Speakers";  // what the builder writes before the driver
constexpr WCHAR kRenderName[] = u"Tavorn Out 1/2";
constexpr WCHAR kCaptureName[] = u"Tavorn Analog In 1/2";

// Form factors: speakers, line level, headphones, microphone, S/PDIF.
constexpr DWORD kSpeakers = 1, kLineLevel = 2, kHeadphones = 3, kMicrophone = 4, kSpdif = 8;

std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

std::u16string Path(PCWSTR root, const std::u16string& endpoint, bool properties = true) {
  return std::u16string(root) + u"\\" + endpoint + (properties ? u"\\Properties" : u"");
}

bool WriteValue(const std::u16string& path, PCWSTR name, DWORD type, const void* data, DWORD bytes) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return false;
  const bool written = RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), bytes) == ERROR_SUCCESS;
  RegCloseKey(key);
  return written;
}

bool WriteString(const std::u16string& path, PCWSTR name, const std::u16string& text) {
  return WriteValue(path, name, REG_SZ, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)));
}

bool WriteDword(const std::u16string& path, PCWSTR name, DWORD value) {
  return WriteValue(path, name, REG_DWORD, &value, sizeof value);
}

bool CreateKey(const std::u16string& path) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return false;
  RegCloseKey(key);
  return true;
}

// A value as stored: its type and bytes; nothing when it cannot be read.
struct StoredValue {
  DWORD Type = REG_NONE;
  std::vector<BYTE> Data;
};

std::optional<StoredValue> ReadValue(const std::u16string& path, PCWSTR name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
  StoredValue value;
  value.Data.resize(1024);
  DWORD bytes = static_cast<DWORD>(value.Data.size());
  const LSTATUS status = RegQueryValueExW(key, name, nullptr, &value.Type, value.Data.data(), &bytes);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return std::nullopt;
  value.Data.resize(bytes);
  return value;
}

// A REG_SZ value; nothing when it is missing or of another type.
std::optional<std::u16string> ReadString(const std::u16string& path, PCWSTR name) {
  const std::optional<StoredValue> value = ReadValue(path, name);
  if (!value || value->Type != REG_SZ) return std::nullopt;
  std::u16string text(value->Data.size() / sizeof(WCHAR), u'\0');
  std::memcpy(text.data(), value->Data.data(), text.size() * sizeof(WCHAR));
  while (!text.empty() && text.back() == 0) text.pop_back();
  return text;
}

// The names of the values of a key.
std::vector<std::u16string> ValueNames(const std::u16string& path) {
  std::vector<std::u16string> names;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return names;
  for (DWORD index = 0;; ++index) {
    WCHAR name[W32_MAX_VALUE_NAME + 1];
    DWORD chars = W32_MAX_VALUE_NAME + 1;
    if (RegEnumValueW(key, index, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.emplace_back(name, chars);
  }
  RegCloseKey(key);
  return names;
}

// An endpoint key as the endpoint builder makes it; a missing optional value is not written.
struct EndpointKey {
  std::u16string Name;
  std::optional<DWORD> State;
  std::u16string InterfacePath;
  std::optional<DWORD> FormFactor;
};

void CreateEndpoint(PCWSTR root, const EndpointKey& endpoint) {
  ASSERT_TRUE(CreateKey(Path(root, endpoint.Name, false)));
  if (endpoint.State) {
    ASSERT_TRUE(WriteDword(Path(root, endpoint.Name, false), u"DeviceState", *endpoint.State));
  }
  const std::u16string properties = Path(root, endpoint.Name);
  ASSERT_TRUE(WriteString(properties, kDescriptionValue, kBuilderDescription));
  if (!endpoint.InterfacePath.empty()) {
    ASSERT_TRUE(WriteString(properties, kInterfacePathValue, endpoint.InterfacePath));
  }
  if (endpoint.FormFactor) {
    ASSERT_TRUE(WriteDword(properties, kFormFactorValue, *endpoint.FormFactor));
  }
}

std::optional<std::u16string> Description(PCWSTR root, const std::u16string& endpoint) {
  return ReadString(Path(root, endpoint), kDescriptionValue);
}

// An engine format value: the 8-byte header, a WAVEFORMATEX and whatever follows, each byte
// numbered so that a change outside the rate fields shows.
std::vector<BYTE> EngineFormat(size_t bytes, DWORD samplesPerSec, WORD blockAlign) {
  std::vector<BYTE> format(bytes);
  for (size_t i = 0; i < bytes; ++i) format[i] = static_cast<BYTE>(0x40 + i);
  const DWORD avgBytesPerSec = samplesPerSec * blockAlign;
  if (bytes >= 16) std::memcpy(&format[12], &samplesPerSec, sizeof samplesPerSec);
  if (bytes >= 20) std::memcpy(&format[16], &avgBytesPerSec, sizeof avgBytesPerSec);
  if (bytes >= 22) std::memcpy(&format[20], &blockAlign, sizeof blockAlign);
  return format;
}

class NamingTest : public KernelTest {
 protected:
  // Every test starts with empty endpoint roots, an unnamed unit and Windows 10.0.
  void SetUp() override {
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kAudioRoot);
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kUnitEnumKey);
    ASSERT_TRUE(CreateKey(kRenderRoot));
    ASSERT_TRUE(CreateKey(kCaptureRoot));
    kstest::SetWindowsVersion(10, 0);
  }
  void TearDown() override {
    kstest::ResetWindowsVersion();
    KernelTest::TearDown();
  }

  // A unit with one stereo render endpoint (and optionally one stereo capture endpoint),
  // loaded and started.
  static void StartUnit(LoadedDriver& driver, bool withCapture = false) {
    std::vector<EndpointDescriptor> endpoints = {
        MakeEndpoint(EndpointTypePcmRenderer, 2, kstest::kRenderKeyA, 0, kEndpointHasVolume, kRenderName)};
    if (withCapture)
      endpoints.push_back(MakeEndpoint(EndpointTypePcmSource, 2, kstest::kCaptureKeyA, 0, 0, kCaptureName));
    driver.Lower.SetEndpoints(endpoints);
    ASSERT_EQ(driver.Load(TAVORNKS_MODULE), STATUS_SUCCESS);
    ASSERT_EQ(driver.Start(), STATUS_SUCCESS);
  }
};

// The first pass runs during the device start: what it wrote is there when the start returns.
TEST_F(NamingTest, NamesTheActiveEndpointsAndRecordsThemUnderTheLinkWithoutBackslashes) {
  CreateEndpoint(kRenderRoot, {kRenderEndpoint, kActive, kRenderPath, kSpeakers});
  CreateEndpoint(kCaptureRoot, {kCaptureEndpoint, kActive, kCapturePath, kLineLevel});
  LoadedDriver driver;
  ASSERT_NO_FATAL_FAILURE(StartUnit(driver, true));
  EXPECT_EQ(kstest::EnabledLink(KSCATEGORY_AUDIO, u"PcmRenderer_01_02"), kRenderLink);

  EXPECT_EQ(Description(kRenderRoot, kRenderEndpoint), std::u16string(kRenderName));
  EXPECT_EQ(Description(kCaptureRoot, kCaptureEndpoint), std::u16string(kCaptureName));
  EXPECT_EQ(ReadString(kUnitDeviceKey, kRenderRecord), std::u16string(kRenderName));
  EXPECT_EQ(ReadString(kUnitDeviceKey, kCaptureRecord), std::u16string(kCaptureName));
  for (const std::u16string& name : ValueNames(kUnitDeviceKey))
    EXPECT_EQ(name.find(u'\\'), std::u16string::npos) << Narrow(name);
  EXPECT_EQ(driver.RemoveAndUnload(), 0u);
}

TEST_F(NamingTest, OnlyAnActiveEndpointOfTheFactorysInterfaceWithANamedFormFactorIsNamed) {
  constexpr WCHAR kOtherTail[] =
      u"{2}.\\\\?\\usb#vid_4f53&pid_1616&mi_01#7&1a2b3c&0&0001#{6994ad04-93ef-11d0-a3cc-00a0c9223196}"
      u"\\pcmrenderer_02_02";
  constexpr WCHAR kOtherUnit[] =
      u"{2}.\\\\?\\usb#vid_1111&pid_2222&mi_01#7&1a2b3c&0&0001#{6994ad04-93ef-11d0-a3cc-00a0c9223196}"
      u"\\pcmrenderer_01_02";
  constexpr WCHAR kUpperCase[] =
      u"{2}.\\\\?\\USB#VID_4F53&PID_1616&MI_01#7&1A2B3C&0&0001#{6994AD04-93EF-11D0-A3CC-00A0C9223196}"
      u"\\PCMRENDERER_01_02";
  struct Case {
    const char* what;
    EndpointKey endpoint;
    bool named;
  } const cases[] = {
      {"speakers", {kRenderEndpoint, kActive, kRenderPath, kSpeakers}, true},
      {"line level", {kRenderEndpoint, kActive, kRenderPath, kLineLevel}, true},
      {"S/PDIF", {kRenderEndpoint, kActive, kRenderPath, kSpdif}, true},
      {"no form factor", {kRenderEndpoint, kActive, kRenderPath, std::nullopt}, true},
      {"the path in another letter case", {kRenderEndpoint, kActive, kUpperCase, kSpeakers}, true},
      {"headphones", {kRenderEndpoint, kActive, kRenderPath, kHeadphones}, false},
      {"microphone", {kRenderEndpoint, kActive, kRenderPath, kMicrophone}, false},
      {"another endpoint of the unit (tail differs)", {kRenderEndpoint, kActive, kOtherTail, kSpeakers}, false},
      {"another unit", {kRenderEndpoint, kActive, kOtherUnit, kSpeakers}, false},
      {"no interface path", {kRenderEndpoint, kActive, u"", kSpeakers}, false},
      {"no device state", {kRenderEndpoint, std::nullopt, kRenderPath, kSpeakers}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kUnitEnumKey);
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, Path(kRenderRoot, kRenderEndpoint, false).c_str());
    CreateEndpoint(kRenderRoot, c.endpoint);
    LoadedDriver driver;
    ASSERT_NO_FATAL_FAILURE(StartUnit(driver));
    EXPECT_EQ(Description(kRenderRoot, kRenderEndpoint),
              std::u16string(c.named ? kRenderName : kBuilderDescription));
    const std::optional<std::u16string> record = ReadString(kUnitDeviceKey, kRenderRecord);
    if (c.named)
      EXPECT_EQ(record, std::u16string(kRenderName));
    else
      EXPECT_FALSE(record.has_value()) << Narrow(record.value_or(u""));
    EXPECT_EQ(driver.RemoveAndUnload(), 0u);
  }
}

TEST_F(NamingTest, TheFirstActiveMatchEndsThePass) {
  constexpr WCHAR kSecond[] = u"{0.0.0.00000000}.{9f000000-0000-0000-0000-000000000000}";
  CreateEndpoint(kRenderRoot, {kRenderEndpoint, kActive, kRenderPath, kSpeakers});
  CreateEndpoint(kRenderRoot, {kSecond, kActive, kRenderPath, kSpeakers});
  LoadedDriver driver;
  ASSERT_NO_FATAL_FAILURE(StartUnit(driver));
  EXPECT_EQ(Description(kRenderRoot, kRenderEndpoint), std::u16string(kRenderName));
  EXPECT_EQ(Description(kRenderRoot, kSecond), std::u16string(kBuilderDescription));
  EXPECT_EQ(driver.RemoveAndUnload(), 0u);
}

// Endpoint key names longer than the driver's buffer, sorted before the unit's endpoint: one
// longer than the enumeration buffer, one that fits it but not with "\Properties" appended.
TEST_F(NamingTest, AKeyNameTooLongForTheBufferDoesNotEndTheSearch) {
  const std::u16string tooLong = u"{0.0.0.00000000}.{0" + std::u16string(180, u'A') + u"}";
  const std::u16string noRoomForProperties = u"{0.0.0.00000000}.{1" + std::u16string(125, u'B') + u"}";
  for (const std::u16string& name : {tooLong, noRoomForProperties})
    CreateEndpoint(kRenderRoot, {name, kActive, u"{2}.\\\\?\\usb#vid_1111&pid_2222#x\\y", kSpeakers});
  CreateEndpoint(kRenderRoot, {kRenderEndpoint, kActive, kRenderPath, kSpeakers});
  LoadedDriver driver;
  ASSERT_NO_FATAL_FAILURE(StartUnit(driver));
  EXPECT_EQ(Description(kRenderRoot, kRenderEndpoint), std::u16string(kRenderName));
  EXPECT_EQ(ReadString(kUnitDeviceKey, kRenderRecord), std::u16string(kRenderName));
  EXPECT_EQ(driver.RemoveAndUnload(), 0u);
}

// The identification string "AAB" first occurs in the link inside "AAAB", where a search that
// does not start again inside a partial match misses it.
TEST_F(NamingTest, TheIdentificationIsFoundWhereItBeginsInsideAPartialMatch) {
  kstest::ScriptedLower lower;
  DeviceSettings settings = kstest::DefaultSettings();
  std::fill(std::begin(settings.Identification1), std::end(settings.Identification1), 0);
  std::u16string_view needle = u"AAB";
  std::copy(needle.begin(), needle.end(), settings.Identification1);
  lower.SetSettings(settings);
  lower.SetEndpoints({MakeEndpoint(EndpointTypePcmRenderer, 2, kstest::kRenderKeyA, 0, 0, kRenderName)});
  CreateEndpoint(kRenderRoot,
                 {kRenderEndpoint, kActive,
                  u"{2}.\\\\?\\usb#vid_4f53&pid_1616&mi_01#7&aaab&0&0001#{6994ad04-93ef-11d0-a3cc-00a0c9223196}"
                  u"\\pcmrenderer_01_02",
                  kSpeakers});
  {
    kstest::ScriptedBus bus(&lower, u"USB\\VID_4F53&PID_1616&MI_01\\7&AAAB&0&0001");
    nt::DriverHost host;
    ASSERT_EQ(host.Load(TAVORNKS_MODULE, u"tavornks"), STATUS_SUCCESS);
    ASSERT_EQ(host.AddDevice(bus.Pdo()), STATUS_SUCCESS);
    ASSERT_EQ(host.Start(bus.Pdo()), STATUS_SUCCESS);
    EXPECT_EQ(Description(kRenderRoot, kRenderEndpoint), std::u16string(kRenderName));
    EXPECT_EQ(host.Remove(bus.Pdo()), STATUS_SUCCESS);
    bus.Destroy();
    EXPECT_EQ(host.Unload(), 0u);
  }
}

TEST_F(NamingTest, EndpointsThatAppearAfterTheStartAreNamedByARetry) {
  LoadedDriver driver;
  ASSERT_NO_FATAL_FAILURE(StartUnit(driver));
  EXPECT_FALSE(ReadString(kUnitDeviceKey, kRenderRecord).has_value());
  CreateEndpoint(kRenderRoot, {kRenderEndpoint, kActive, kRenderPath, kSpeakers});
  EXPECT_TRUE(WaitUntil([] { return ReadString(kUnitDeviceKey, kRenderRecord) == std::u16string(kRenderName); },
                        testsupport::kWaitLimit, milliseconds(20)));
  EXPECT_EQ(Description(kRenderRoot, kRenderEndpoint), std::u16string(kRenderName));
  EXPECT_EQ(driver.RemoveAndUnload(), 0u);
}

// A disabled endpoint is described again on every pass (the test puts the builder's
// description back after each); the passes come 500 ms apart, 50 in all, and none records.
TEST_F(NamingTest, ADisabledEndpointIsDescribedOnEveryPassUntilFiftyPassesHaveRun) {
  constexpr int kPasses = 50;
  constexpr milliseconds kRetryInterval(500);
  CreateEndpoint(kRenderRoot, {kRenderEndpoint, kDisabled, kRenderPath, kSpeakers});
  LoadedDriver driver;
  ASSERT_NO_FATAL_FAILURE(StartUnit(driver));
  auto described = [] { return Description(kRenderRoot, kRenderEndpoint) == std::u16string(kRenderName); };
  ASSERT_TRUE(described()) << "the first pass, during the start";
  Clock::time_point last = Clock::now();
  for (int pass = 2; pass <= kPasses; ++pass) {
    ASSERT_TRUE(WriteString(Path(kRenderRoot, kRenderEndpoint), kDescriptionValue, kBuilderDescription));
    ASSERT_TRUE(WaitUntil(described, milliseconds(5000), milliseconds(10))) << "pass " << pass;
    const Clock::time_point now = Clock::now();
    // Seen within a few milliseconds of the write, so never much earlier than the interval.
    EXPECT_GE(now - last, kRetryInterval / 2) << "pass " << pass;
    last = now;
  }
  EXPECT_FALSE(ReadString(kUnitDeviceKey, kRenderRecord).has_value());
  ASSERT_TRUE(WriteString(Path(kRenderRoot, kRenderEndpoint), kDescriptionValue, kBuilderDescription));
  EXPECT_FALSE(WaitUntil(described, 4 * kRetryInterval, milliseconds(10))) << "a pass after the last";
  EXPECT_EQ(driver.RemoveAndUnload(), 0u);
}

TEST_F(NamingTest, NothingIsWrittenBeforeWindowsVista) {
  kstest::SetWindowsVersion(5, 1);
  CreateEndpoint(kRenderRoot, {kRenderEndpoint, kActive, kRenderPath, kSpeakers});
  const std::vector<BYTE> format = EngineFormat(48, 44100, 8);
  ASSERT_TRUE(WriteValue(Path(kRenderRoot, kRenderEndpoint), kDeviceFormatValue, REG_BINARY, format.data(), 48));
  LoadedDriver driver;
  ASSERT_NO_FATAL_FAILURE(StartUnit(driver));
  DeviceSettings settings = kstest::DefaultSettings();
  settings.SampleRate = 96000;
  driver.Bus.Callback()->SettingsChanged(&settings);
  EXPECT_EQ(Description(kRenderRoot, kRenderEndpoint), std::u16string(kBuilderDescription));
  EXPECT_TRUE(ValueNames(kUnitDeviceKey).empty());
  const std::optional<StoredValue> stored = ReadValue(Path(kRenderRoot, kRenderEndpoint), kDeviceFormatValue);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->Data, format);
  EXPECT_EQ(driver.RemoveAndUnload(), 0u);
}

// The unit starts at 44100 Hz, then the lower driver reports 48000 Hz.
TEST_F(NamingTest, EngineFormatsOfTheUnitsEndpointsFollowTheRate) {
  constexpr WCHAR kOtherInstance[] = u"{0.0.0.00000000}.{7e000000-0000-0000-0000-000000000000}";
  constexpr WCHAR kSecondRender[] = u"{0.0.0.00000000}.{6c000000-0000-0000-0000-000000000000}";
  constexpr WCHAR kOtherInstancePath[] =
      u"{2}.\\\\?\\usb#vid_4f53&pid_1616&mi_01#7&ffff&0&0002#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\pcmrenderer_01_02";
  CreateEndpoint(kRenderRoot, {kRenderEndpoint, kActive, kRenderPath, kSpeakers});
  CreateEndpoint(kRenderRoot, {kOtherInstance, kActive, kOtherInstancePath, kSpeakers});
  CreateEndpoint(kRenderRoot, {kSecondRender, kDisabled, kRenderPath, kHeadphones});
  CreateEndpoint(kCaptureRoot, {kCaptureEndpoint, kActive, kCapturePath, kLineLevel});
  struct Case {
    const char* what;
    PCWSTR root;
    PCWSTR endpoint;
    PCWSTR value;
    DWORD type;
    std::vector<BYTE> before;
    std::vector<BYTE> after;
  } const cases[] = {
      {"device format, 48 bytes", kRenderRoot, kRenderEndpoint, kDeviceFormatValue, REG_BINARY,
       EngineFormat(48, 44100, 8), EngineFormat(48, 48000, 8)},
      {"OEM format, the shortest", kRenderRoot, kRenderEndpoint, kOemFormatValue, REG_BINARY,
       EngineFormat(26, 44100, 4), EngineFormat(26, 48000, 4)},
      {"capture, 64 bytes, another type", kCaptureRoot, kCaptureEndpoint, kDeviceFormatValue, REG_NONE,
       EngineFormat(64, 44100, 6), EngineFormat(64, 48000, 6)},
      {"longer than what is read", kCaptureRoot, kCaptureEndpoint, kOemFormatValue, REG_BINARY,
       EngineFormat(72, 44100, 8), EngineFormat(72, 44100, 8)},
      {"shorter than a WAVEFORMATEX", kRenderRoot, kSecondRender, kDeviceFormatValue, REG_BINARY,
       EngineFormat(25, 44100, 4), EngineFormat(25, 44100, 4)},
      {"another unit's endpoint", kRenderRoot, kOtherInstance, kDeviceFormatValue, REG_BINARY,
       EngineFormat(48, 44100, 8), EngineFormat(48, 44100, 8)},
  };
  for (const Case& c : cases)
    ASSERT_TRUE(WriteValue(Path(c.root, c.endpoint), c.value, c.type, c.before.data(),
                           static_cast<DWORD>(c.before.size())))
        << c.what;
  LoadedDriver driver;
  DeviceSettings settings = kstest::DefaultSettings();
  settings.SampleRate = 44100;
  driver.Lower.SetSettings(settings);
  ASSERT_NO_FATAL_FAILURE(StartUnit(driver, true));
  settings.SampleRate = 48000;
  driver.Bus.Callback()->SettingsChanged(&settings);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<StoredValue> stored = ReadValue(Path(c.root, c.endpoint), c.value);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->Type, c.type);
    EXPECT_EQ(stored->Data, c.after);
  }
  DWORD rate = 0, average = 0;
  const std::optional<StoredValue> device = ReadValue(Path(kRenderRoot, kRenderEndpoint), kDeviceFormatValue);
  ASSERT_TRUE(device.has_value() && device->Data.size() == 48);
  std::memcpy(&rate, &device->Data[12], sizeof rate);
  std::memcpy(&average, &device->Data[16], sizeof average);
  EXPECT_EQ(rate, 48000u);
  EXPECT_EQ(average, 384000u);
  EXPECT_EQ(driver.RemoveAndUnload(), 0u);
}

// The device goes while the naming's retries are armed, again and again.
TEST_F(NamingTest, RemovingTheDeviceEndsTheRetries) {
  CreateEndpoint(kRenderRoot, {kRenderEndpoint, kDisabled, kRenderPath, kSpeakers});
  auto described = [] { return Description(kRenderRoot, kRenderEndpoint) == std::u16string(kRenderName); };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    LoadedDriver driver;
    ASSERT_NO_FATAL_FAILURE(StartUnit(driver));
    ASSERT_TRUE(WriteString(Path(kRenderRoot, kRenderEndpoint), kDescriptionValue, kBuilderDescription));
    ASSERT_TRUE(WaitUntil(described, testsupport::kWaitLimit, milliseconds(5)));  // a retry ran
    EXPECT_EQ(driver.RemoveAndUnload(), 0u);
  }
}

// DeferredCall on its own, with a device object for its work items.
class DeferredCallTest : public KernelTest {
 protected:
  void SetUp() override {
    m_driver = nt::CreateDriverObject(u"deferredcalltest");
    ASSERT_NE(m_driver, nullptr);
    ASSERT_EQ(IoCreateDevice(m_driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &m_device), STATUS_SUCCESS);
  }
  void TearDown() override {
    if (m_device != nullptr) IoDeleteDevice(m_device);
    if (m_driver != nullptr) nt::DeleteDriverObject(m_driver);
    KernelTest::TearDown();
  }

  // The work items still allocated.
  static size_t WorkItems() {
    constexpr ULONG kWorkItemTag = 0x6B576F49;  // "IoWk"
    size_t count = 0;
    for (const nt::PoolBlock& block : nt::OutstandingPool()) count += block.Tag == kWorkItemTag ? 1 : 0;
    return count;
  }

  PDRIVER_OBJECT m_driver = nullptr;
  PDEVICE_OBJECT m_device = nullptr;
};

// A DPC that holds the DPC processor until released, and a work item that holds the delayed
// work queue until released.
struct Blocker {
  std::atomic<bool> Running{false};
  std::atomic<bool> Release{false};
  std::atomic<bool> Done{false};

  void Hold() {
    Running = true;
    while (!Release) std::this_thread::yield();
    Done = true;
  }
  static VOID NTAPI Dpc(PKDPC, PVOID context, PVOID, PVOID) { static_cast<Blocker*>(context)->Hold(); }
  static VOID NTAPI Work(PDEVICE_OBJECT, PVOID context) { static_cast<Blocker*>(context)->Hold(); }
};

// What a routine saw when it ran.
struct Seen {
  std::atomic<int> Runs{0};
  std::atomic<KIRQL> Irql{0xFF};
  std::atomic<PDEVICE_OBJECT> Device{nullptr};
  std::atomic<PVOID> Argument{nullptr};

  static VOID NTAPI Routine(PDEVICE_OBJECT device, PVOID context, PVOID argument) {
    auto* seen = static_cast<Seen*>(context);
    seen->Irql = KeGetCurrentIrql();
    seen->Device = device;
    seen->Argument = argument;
    ++seen->Runs;
  }
};

TEST_F(DeferredCallTest, RunsTheRoutineOnceAtPassiveLevelAfterTheDelay) {
  Seen seen;
  int argument = 0;
  DeferredCall call;
  const Clock::time_point armed = Clock::now();
  ASSERT_TRUE(call.Arm(100, m_device, Seen::Routine, &seen, &argument));
  ASSERT_TRUE(WaitUntil([&] { return seen.Runs > 0; }));
  EXPECT_GE(Clock::now() - armed, milliseconds(100));
  EXPECT_EQ(seen.Irql.load(), PASSIVE_LEVEL);
  EXPECT_EQ(seen.Device.load(), m_device);
  EXPECT_EQ(seen.Argument.load(), &argument);
  call.CancelAndWait();
  EXPECT_EQ(seen.Runs.load(), 1);
  EXPECT_EQ(WorkItems(), 0u);
  EXPECT_FALSE(call.Arm(0, m_device, Seen::Routine, &seen, nullptr)) << "closed";
}

// The timer has expired and its DPC waits in the queue behind another when Cancel clears the
// call: the DPC must queue no work item (it would have no device object to queue it for).
TEST_F(DeferredCallTest, ADpcQueuedBeforeCancelQueuesNoWork) {
  Blocker first, second, worker;
  KDPC firstDpc, secondDpc;
  KeInitializeDpc(&firstDpc, Blocker::Dpc, &first);
  KeInitializeDpc(&secondDpc, Blocker::Dpc, &second);
  PIO_WORKITEM workerItem = IoAllocateWorkItem(m_device);
  ASSERT_NE(workerItem, nullptr);
  IoQueueWorkItem(workerItem, Blocker::Work, DelayedWorkQueue, &worker);
  ASSERT_TRUE(WaitUntil([&] { return worker.Running.load(); }));

  Seen seen;
  auto call = std::make_unique<DeferredCall>();
  // While the first DPC holds the processor, the second is queued and the call's timer falls
  // due; once the first returns the timer expires, its DPC goes behind the second, and the
  // second holds the processor again.
  ASSERT_TRUE(KeInsertQueueDpc(&firstDpc, nullptr, nullptr));
  ASSERT_TRUE(WaitUntil([&] { return first.Running.load(); }));
  ASSERT_TRUE(KeInsertQueueDpc(&secondDpc, nullptr, nullptr));
  ASSERT_TRUE(call->Arm(0, m_device, Seen::Routine, &seen, nullptr));
  first.Release = true;
  ASSERT_TRUE(WaitUntil([&] { return second.Running.load(); }));

  call->Cancel();
  second.Release = true;
  KeFlushQueuedDpcs();
  EXPECT_EQ(WorkItems(), 1u) << "only the blocking work item";
  worker.Release = true;
  call->CancelAndWait();
  call.reset();
  ASSERT_TRUE(WaitUntil([&] { return worker.Done.load(); }));
  IoFreeWorkItem(workerItem);
  EXPECT_EQ(seen.Runs.load(), 0);
}

// The routine runs, arming itself again until the call is closed, and goes on a while after
// that; CancelAndWait must not return before the routine has.
struct Lingering {
  DeferredCall* Call = nullptr;
  PDEVICE_OBJECT Device = nullptr;
  std::atomic<bool> Entered{false};
  std::atomic<bool> Refused{false};
  std::atomic<bool> Returned{false};
  std::atomic<bool> WaitReturned{false};
  std::atomic<bool> WaitReturnedEarly{false};
  std::atomic<int> Runs{0};

  static VOID NTAPI Routine(PDEVICE_OBJECT, PVOID context, PVOID) {
    auto* self = static_cast<Lingering*>(context);
    ++self->Runs;
    self->Entered = true;
    // Armed an hour ahead: only CancelAndWait refuses it.
    const Clock::time_point deadline = Clock::now() + testsupport::kWaitLimit;
    while (self->Call->Arm(3600 * 1000, self->Device, Routine, self, nullptr) && Clock::now() < deadline)
      std::this_thread::yield();
    self->Refused = !self->Call->Arm(3600 * 1000, self->Device, Routine, self, nullptr);
    // A routine that takes a while: the wait must not end in the meantime.
    const Clock::time_point until = Clock::now() + milliseconds(200);
    while (Clock::now() < until)
      if (self->WaitReturned) self->WaitReturnedEarly = true;
    self->Returned = true;
  }
};

TEST_F(DeferredCallTest, CancelAndWaitWaitsForARunningRoutineThatCannotArmAgain) {
  DeferredCall call;
  Lingering lingering;
  lingering.Call = &call;
  lingering.Device = m_device;
  ASSERT_TRUE(call.Arm(0, m_device, Lingering::Routine, &lingering, nullptr));
  ASSERT_TRUE(WaitUntil([&] { return lingering.Entered.load(); }));
  call.CancelAndWait();
  lingering.WaitReturned = true;
  EXPECT_TRUE(lingering.Refused.load());
  EXPECT_TRUE(lingering.Returned.load());
  EXPECT_FALSE(lingering.WaitReturnedEarly.load());
  EXPECT_EQ(lingering.Runs.load(), 1);
  EXPECT_EQ(WorkItems(), 0u);
}

// Arm, cancel and destroy while the routine re-arms itself and runs, many times. A routine or a
// DPC that ran on a destroyed call or context would be a use after free.
struct Retrying {
  DeferredCall Call;
  PDEVICE_OBJECT Device = nullptr;
  std::atomic<int> Runs{0};

  static VOID NTAPI Routine(PDEVICE_OBJECT, PVOID context, PVOID argument) {
    auto* self = static_cast<Retrying*>(context);
    ++self->Runs;
    self->Call.Arm(static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(argument)), self->Device, Routine, self, argument);
  }
};

TEST_F(DeferredCallTest, ArmCancelAndDestroyWhileTheRoutineRunsLeaveNothingBehind) {
  constexpr int kRounds = 300;
  for (int round = 0; round < kRounds; ++round) {
    auto retrying = std::make_unique<Retrying>();
    retrying->Device = m_device;
    PVOID delay = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(round % 3));
    ASSERT_TRUE(retrying->Call.Arm(round % 2, m_device, Retrying::Routine, retrying.get(), delay));
    switch (round % 4) {
      case 0:  // destroyed at once
        break;
      case 1:  // after it has run a few times
        ASSERT_TRUE(WaitUntil([&] { return retrying->Runs >= 3; }));
        break;
      case 2:  // cancelled and armed again while it runs
        ASSERT_TRUE(WaitUntil([&] { return retrying->Runs >= 1; }));
        retrying->Call.Cancel();
        retrying->Call.Arm(0, m_device, Retrying::Routine, retrying.get(), delay);
        break;
      case 3:  // cancelled and armed from another thread while it is closed
        break;
    }
    std::thread other;
    if (round % 4 == 3)
      other = std::thread([&] {
        for (int i = 0; i < 20; ++i) {
          retrying->Call.Cancel();
          retrying->Call.Arm(0, m_device, Retrying::Routine, retrying.get(), delay);
        }
      });
    retrying->Call.CancelAndWait();
    if (other.joinable()) other.join();
    EXPECT_FALSE(retrying->Call.Arm(0, m_device, Retrying::Routine, retrying.get(), delay));
    retrying.reset();
    EXPECT_EQ(WorkItems(), 0u) << "round " << round;
  }
}

}  // namespace

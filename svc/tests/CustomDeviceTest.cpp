// The service's units against a scripted driver: set-up and its tables, the configuration in the
// registry and its requests, port switching and the volume mirroring.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "CustomDevice.h"
#include "CustomServer.h"
#include "RegistryKey.h"
#include "ScriptedDriver.h"

namespace {

// Scans every recorded call and keeps overwriting record, so the result is the input of the last
// call with this code whose input is exactly sizeof record bytes. For an array, such as two cross
// points, that size is the whole array. Returns false, with record left as it was, when no call
// matches.
template <class T>
bool LastInput(ScriptedDriver& driver, DWORD code, T& record) {
  bool found = false;
  for (const auto& call : driver.Calls()) {
    // The size check skips calls of the same code that carried a record of another shape, so
    // memcpy never reads past the recorded bytes.
    if (call.code == code && call.input.size() == sizeof record) {
      std::memcpy(&record, call.input.data(), sizeof record);
      found = true;
    }
  }
  return found;
}

// Unlike LastInput, this keeps every port-state command in the order the driver received them, so
// a test can check both which ports were switched and in what order.
std::vector<OstrelPortCommand> PortStates(ScriptedDriver& driver) {
  std::vector<OstrelPortCommand> commands;
  for (const auto& call : driver.Calls()) {
    OstrelPortCommand command;
    if (call.code == IOCTL_OSTREL_SET_PORT_STATE && call.input.size() == sizeof command) {
      std::memcpy(&command, call.input.data(), sizeof command);
      commands.push_back(command);
    }
  }
  return commands;
}

// A value-initialized answer, which the scripts below use to accept a call.
ScriptedDriver::Answer Ok() { return {}; }

// One sound device as the driver receives it, from the documented values: kind 1 analog, 10
// S/PDIF, 20 MIDI, 40 virtual; analog entries carry 3 at offset 44 and 0xFF800000 at offset 140.
OstrelSoundDeviceEntry SoundDevice(DWORD kind, DWORD pair, DWORD category, LONG midiDirection, DWORD position,
                                   const std::string& name) {
  // Zeroing the whole entry first matters twice: the name copy adds no terminator, and
  // FirstDifference also compares padding and unused array slots.
  OstrelSoundDeviceEntry entry = {};
  entry.Kind = kind;
  entry.PairCount = 1;
  entry.Pairs[0] = pair;
  entry.Category = category;
  entry.Attributes = kind == 1 ? 3 : 0;
  // Widens each char to WCHAR one by one, so only plain ASCII names come through here.
  for (size_t i = 0; i < name.size(); ++i) entry.Name[i] = static_cast<WCHAR>(name[i]);
  entry.MidiDirection = midiDirection;
  entry.Position = position;
  entry.Level = kind == 1 ? 0xFF800000u : 0;
  return entry;
}

// The stereo pair n's name: "<prefix> 2n+1/2n+2".
std::string PairName(const std::string& prefix, DWORD n) {
  // For n = 1 and "Tavorn Out" this gives "Tavorn Out 3/4".
  return prefix + " " + std::to_string(2 * n + 1) + "/" + std::to_string(2 * n + 2);
}

// The sound-device table of a unit with the given configurations (0: with the analog devices).
std::unique_ptr<OstrelSoundDeviceNameTable> ExpectedSoundDevices(DWORD render, DWORD capture) {
  auto table = std::make_unique<OstrelSoundDeviceNameTable>();
  *table = {};
  // r and c are references to the table's counts, so each entry's Position is its index in its
  // list and the counts come out right without a final tally.
  DWORD& r = table->RenderCount;
  // With render 0 the list holds 8 analog pairs, S/PDIF and MIDI, 10 entries. Any other value
  // drops the analog pairs and leaves 2.
  if (render == 0)
    for (DWORD n = 0; n < 8; ++n) table->Render[r] = SoundDevice(1, n, 0, 0, r, PairName("Tavorn Out", n)), ++r;
  table->Render[r] = SoundDevice(10, 0, 1, 0, r, "Tavorn SPDIF 1/2"), ++r;
  table->Render[r] = SoundDevice(20, 0, 2, 1, r, "Tavorn Midi Out"), ++r;
  // Capture 0 gives 8 analog pairs, S/PDIF, two virtual pairs and MIDI, 12 entries. Without the
  // analog pairs there are 4.
  DWORD& c = table->CaptureCount;
  if (capture == 0)
    for (DWORD n = 0; n < 8; ++n) table->Capture[c] = SoundDevice(1, n, 0, 0, c, PairName("Tavorn Analog In", n)), ++c;
  table->Capture[c] = SoundDevice(10, 0, 0, 0, c, "Tavorn SPDIF In 1/2"), ++c;
  for (DWORD n = 0; n < 2; ++n) table->Capture[c] = SoundDevice(40, n, 0, 0, c, PairName("Tavorn Virtual In", n)), ++c;
  table->Capture[c] = SoundDevice(20, 0, 2, -1, c, "Tavorn Midi In"), ++c;
  return table;
}

// The offset of the first byte in which two records differ, or -1.
template <class T>
long FirstDifference(const T& actual, const T& expected) {
  // Compares raw bytes, padding included, so both records must have been zeroed before they were
  // filled.
  const auto* a = reinterpret_cast<const BYTE*>(&actual);
  const auto* e = reinterpret_cast<const BYTE*>(&expected);
  for (size_t i = 0; i < sizeof(T); ++i)
    if (a[i] != e[i]) return static_cast<long>(i);
  return -1;
}

// A driver that accepts the unit set-up calls.
struct Units : ::testing::Test {
  // The fixture owns a scripted driver and a server connected to it. Tests reach the unit only
  // through Refresh.
  ScriptedDriver driver;
  CustomServer server;

  void SetUp() override {
    // Every test starts from a unit without stored configuration.
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Software\\BRASKEN\\tavorn\\Devices\\SER1");
    // Each set call the unit set-up may send is answered with success, so a test overrides just
    // the one it wants to fail.
    for (DWORD code : {IOCTL_OSTREL_SET_CHANNEL_CONFIGURATION, IOCTL_OSTREL_SET_CROSS_POINT_GAINS,
                       IOCTL_OSTREL_SET_CHANNEL_NAMES, IOCTL_OSTREL_SET_SOUND_DEVICE_NAMES, IOCTL_OSTREL_SET_PORT_STATE,
                       IOCTL_OSTREL_SET_PORT_VALUE, IOCTL_OSTREL_SET_WDM_VOLUME, IOCTL_OSTREL_SET_OUTPUT_GAINS})
      driver.SetScript(code, [](const std::vector<BYTE>&) { return Ok(); });
    // With the layout query unsupported, the set-up falls back to a layout that keeps all analog
    // channels.
    driver.SetScript(IOCTL_OSTREL_GET_CHANNEL_LAYOUT, [](const std::vector<BYTE>&) {
      return ScriptedDriver::Answer{OSTREL_STATUS_NOT_SUPPORTED, {}};
    });
    // The 1, 1 given here is the pair FindDevice looks up in Refresh.
    driver.SetDevices({MakeUnit(1, 1, u"SER1")});
    // An ASSERT in SetUp ends the test before its body when the server cannot connect.
    ASSERT_EQ(server.ConnectWithEvents(OSTREL_DEVICE_PATH, OSTREL_CONNECTION_SERVER), 0u);
  }
  CustomDevice* Refresh() {
    bool changed = false;
    server.RefreshDevices(changed);
    // Null when the unit was left out, or when the found device is not a CustomDevice.
    return dynamic_cast<CustomDevice*>(server.FindDevice(1, 1));
  }
};

TEST_F(Units, SetUpSendsConfigurationRoutingNamesAndPorts) {
  CustomDevice* unit = Refresh();
  ASSERT_NE(unit, nullptr);

  OstrelChannelConfiguration configuration;
  ASSERT_TRUE(LastInput(driver, IOCTL_OSTREL_SET_CHANNEL_CONFIGURATION, configuration));
  // Only words 0, 1 and 3 of the configuration record are nonzero.
  EXPECT_EQ(std::vector<DWORD>(configuration.Words, configuration.Words + 5), (std::vector<DWORD>{2, 40, 0, 40, 0}));

  OstrelMixerCrossPoint points[2];
  // points is an array of two, so only a call carrying exactly two cross points matches. Each
  // connects output channel c to input channel c at gain 0.
  ASSERT_TRUE(LastInput(driver, IOCTL_OSTREL_SET_CROSS_POINT_GAINS, points));
  for (BYTE c = 0; c < 2; ++c) {
    EXPECT_EQ(points[c].Output.PinType, 5);
    EXPECT_EQ(points[c].Output.Channel, c);
    EXPECT_EQ(points[c].Input.PinType, 2);
    EXPECT_EQ(points[c].Input.Channel, c);
    EXPECT_EQ(points[c].Gain, 0);
    EXPECT_EQ(points[c].Connected, 1);
  }

  auto names = std::make_unique<OstrelChannelNameTable>();
  ASSERT_TRUE(LastInput(driver, IOCTL_OSTREL_SET_CHANNEL_NAMES, *names));
  // 18 outputs and 22 inputs, 40 channels in all. Output 17 is the second S/PDIF channel, on side
  // 1.
  EXPECT_EQ(names->OutputCount, 18u);
  EXPECT_EQ(names->InputCount, 22u);
  EXPECT_EQ(std::u16string(names->Outputs[0].Name), u"Tavorn Out 1");
  EXPECT_EQ(std::u16string(names->Outputs[17].Name), u"Tavorn SPDIF 2");
  EXPECT_EQ(names->Outputs[17].Kind, OSTREL_CHANNEL_KIND_SPDIF);
  EXPECT_EQ(names->Outputs[17].Side, 1u);
  EXPECT_EQ(std::u16string(names->Inputs[21].Name), u"Tavorn Virtual In 4");
  // Virtual In 4 belongs to virtual pair 1, since channels 3 and 4 make that pair.
  EXPECT_EQ(names->Inputs[21].Pair, 1u);

  auto devices = std::make_unique<OstrelSoundDeviceNameTable>();
  ASSERT_TRUE(LastInput(driver, IOCTL_OSTREL_SET_SOUND_DEVICE_NAMES, *devices));
  // These are the same 10 render and 12 capture entries that ExpectedSoundDevices(0, 0) builds.
  // Render[1] is analog pair 1.
  EXPECT_EQ(devices->RenderCount, 10u);
  EXPECT_EQ(devices->CaptureCount, 12u);
  const OstrelSoundDeviceEntry& out34 = devices->Render[1];
  EXPECT_EQ(std::u16string(out34.Name), u"Tavorn Out 3/4");
  EXPECT_EQ(out34.Pairs[0], 1u);
  EXPECT_EQ(out34.Attributes, 3u);
  EXPECT_EQ(out34.Level, 0xFF800000u);
  EXPECT_EQ(out34.Position, 1u);
  EXPECT_EQ(devices->Render[8].Category, 1u);
  EXPECT_EQ(std::u16string(devices->Render[9].Name), u"Tavorn Midi Out");
  EXPECT_EQ(devices->Render[9].MidiDirection, 1);
  EXPECT_EQ(std::u16string(devices->Capture[11].Name), u"Tavorn Midi In");
  EXPECT_EQ(devices->Capture[11].MidiDirection, -1);
  EXPECT_EQ(std::u16string(devices->Capture[10].Name), u"Tavorn Virtual In 3/4");

  const auto ports = PortStates(driver);
  // Exactly two port-state commands are expected: port 0 first, then port 2.
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[0].Port, 0u);
  EXPECT_EQ(ports[1].Port, 2u);
  EXPECT_EQ(ports[0].Value, 0u);
}

TEST_F(Units, SetUpRecordsAreByteExact) {
  struct Case {
    DWORD render;
    DWORD capture;
  } cases[] = {{0, 0}, {1, 0}, {0, 1}, {7, 7}};
  // Each case stores the configuration, removes the unit with an empty device list and a refresh,
  // then plugs it back, so the next Refresh sets it up again from the registry. ClearCalls makes
  // LastInput see only that set-up's calls.
  for (const Case& c : cases) {
    RegistryKey key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, u"Software\\BRASKEN\\tavorn\\Devices\\SER1", KEY_READ | KEY_WRITE), 0u);
    ASSERT_EQ(key.SetDword(kRenderConfigurationValue, c.render), 0u);
    ASSERT_EQ(key.SetDword(kCaptureConfigurationValue, c.capture), 0u);
    key.Close();
    driver.SetDevices({});
    bool changed = false;
    server.RefreshDevices(changed);
    driver.SetDevices({MakeUnit(1, 1, u"SER1")});
    driver.ClearCalls();
    ASSERT_NE(Refresh(), nullptr) << c.render << "/" << c.capture;

    OstrelChannelConfiguration configuration;
    ASSERT_TRUE(LastInput(driver, IOCTL_OSTREL_SET_CHANNEL_CONFIGURATION, configuration));
    // Zeroed first so FirstDifference finds no stray bytes. The configuration record is the same
    // for every stored value.
    OstrelChannelConfiguration expectedConfiguration = {};
    expectedConfiguration.Words[0] = 2;
    expectedConfiguration.Words[1] = 40;
    expectedConfiguration.Words[3] = 40;
    EXPECT_EQ(FirstDifference(configuration, expectedConfiguration), -1);

    auto devices = std::make_unique<OstrelSoundDeviceNameTable>();
    ASSERT_TRUE(LastInput(driver, IOCTL_OSTREL_SET_SOUND_DEVICE_NAMES, *devices));
    // In the {7, 7} case both values are nonzero, so both lists lose their analog devices, leaving
    // 2 render and 4 capture entries.
    EXPECT_EQ(FirstDifference(*devices, *ExpectedSoundDevices(c.render, c.capture)), -1)
        << "configuration " << c.render << "/" << c.capture;
  }
}

TEST_F(Units, LayoutWithType2DropsAnalogChannels) {
  driver.SetScript(IOCTL_OSTREL_GET_CHANNEL_LAYOUT, [](const std::vector<BYTE>&) {
    auto layout = std::make_unique<OstrelChannelLayout>();
    *layout = {};
    layout->Count = 1;
    // A layout entry whose fourth second item has type 2 makes the set-up leave out the analog
    // channels. Outputs drop from 18 to 2 and inputs from 22 to 6, 16 fewer each.
    layout->Entries[0].SecondItems[3].Type = 2;
    return ScriptedDriver::RecordAnswer(*layout);
  });
  ASSERT_NE(Refresh(), nullptr);
  auto names = std::make_unique<OstrelChannelNameTable>();
  ASSERT_TRUE(LastInput(driver, IOCTL_OSTREL_SET_CHANNEL_NAMES, *names));
  EXPECT_EQ(names->OutputCount, 2u);
  EXPECT_EQ(names->InputCount, 6u);
}

TEST_F(Units, RejectedChannelConfigurationKeepsTheUnitOut) {
  driver.SetScript(IOCTL_OSTREL_SET_CHANNEL_CONFIGURATION, [](const std::vector<BYTE>&) {
    return ScriptedDriver::Answer{OSTREL_STATUS_NOT_ALLOWED, {}};
  });
  // A refused configuration leaves the unit out of the server's list entirely, rather than listed
  // half set up.
  EXPECT_EQ(Refresh(), nullptr);
  EXPECT_EQ(server.GetDeviceCount(), 0u);
}

TEST_F(Units, PortThatRefusesStateZeroGetsValueEight) {
  driver.SetScript(IOCTL_OSTREL_SET_PORT_STATE, [](const std::vector<BYTE>& input) {
    OstrelPortCommand command;
    std::memcpy(&command, input.data(), sizeof command);
    // Only port 2 refuses its state, and the set-up then sends that port a value of 8 instead.
    return ScriptedDriver::Answer{command.Port == 2 ? OSTREL_STATUS_NOT_SUPPORTED : 0u, {}};
  });
  ASSERT_NE(Refresh(), nullptr);
  OstrelPortCommand value;
  ASSERT_TRUE(LastInput(driver, IOCTL_OSTREL_SET_PORT_VALUE, value));
  EXPECT_EQ(value.Port, 2u);
  EXPECT_EQ(value.Value, 8u);
}

TEST_F(Units, CaptureConfigurationFromTheRegistryLeavesOutAnalogCapture) {
  RegistryKey key;
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, u"Software\\BRASKEN\\tavorn\\Devices\\SER1", KEY_READ | KEY_WRITE), 0u);
  ASSERT_EQ(key.SetDword(kCaptureConfigurationValue, 1), 0u);
  key.Close();
  CustomDevice* unit = Refresh();
  ASSERT_NE(unit, nullptr);
  EXPECT_EQ(unit->GetCaptureConfiguration(), 1u);
  // Capture configuration 1 leaves S/PDIF, two virtual pairs and MIDI, 4 entries, while the render
  // list keeps its 10.
  EXPECT_EQ(unit->GetSoundDeviceTable().CaptureCount, 4u);
  EXPECT_EQ(unit->GetSoundDeviceTable().RenderCount, 10u);
}

TEST_F(Units, PortsSwitchAroundRunning) {
  CustomDevice* unit = Refresh();
  ASSERT_NE(unit, nullptr);
  struct Case {
    DWORD state;
    DWORD target;
    std::vector<DWORD> values;
  } cases[] = {
      {3, 4, {1, 1}}, {4, 2, {0, 0}}, {3, 2, {0, 0}}, {1, 2, {}}, {2, 3, {}}, {2, 1, {}},
  };
  for (const Case& c : cases) {
    driver.ClearCalls();
    // Going from 3 to 4 sets both ports to 1, and going from 3 or 4 to 2 sets them to 0. The other
    // three transitions send no port command.
    EXPECT_EQ(unit->OnBeforeTransition(c.state, c.target, 48000), 0u);
    std::vector<DWORD> values;
    for (const auto& command : PortStates(driver)) values.push_back(command.Value);
    EXPECT_EQ(values, c.values) << c.state << "->" << c.target;
  }
}

TEST_F(Units, ConfigurationRequestStopsAppliesAndStartsWithoutNotifying) {
  ASSERT_NE(Refresh(), nullptr);
  constexpr DWORD kRefused = 0xE0000011;
  struct Case {
    const char* what;
    DWORD state;
    DWORD namesStatus;  // the driver's answer to the unit's new sound devices
    DWORD result;
    bool stopped;
  } cases[] = {
      {"accepted", OSTREL_STREAMING_STATE_READY, ERROR_SUCCESS, ERROR_SUCCESS, true},
      {"streaming cannot be stopped", OSTREL_STREAMING_STATE_UNDEFINED, ERROR_SUCCESS, OSTREL_STATUS_INVALID_STATE,
       false},
      {"the sound devices refused", OSTREL_STREAMING_STATE_READY, kRefused, kRefused, true},
  };
  for (const Case& c : cases) {
    // The status the driver reports decides whether streaming can be stopped. Ready can be
    // stopped; undefined is refused with INVALID_STATE before any call reaches the unit.
    OstrelStreamingStatus status = {};
    status.State = c.state;
    driver.SetStatus(status);
    // Copied into a local so the script captures the status by value.
    const DWORD namesStatus = c.namesStatus;
    driver.SetScript(IOCTL_OSTREL_SET_SOUND_DEVICE_NAMES,
                     [namesStatus](const std::vector<BYTE>&) { return ScriptedDriver::Answer{namesStatus, {}}; });
    driver.ClearCalls();
    // The unit's pair 1, 1, followed by render and capture configuration 0.
    const OstrelSoundDeviceConfiguration configuration = {1, 1, 0, 0};
    OstrelMessage request, reply;
    OstrelMessageInit(request, OSTREL_MSG_TYPE_REQUEST, OSTREL_REQUEST_SET_SOUND_DEVICE_CONFIG);
    OstrelMessageSetData(request, &configuration, sizeof configuration);
    OstrelMessageInit(reply, OSTREL_MSG_TYPE_REPLY, OSTREL_REPLY_STATUS);
    EXPECT_EQ(server.HandleOtherRequest(request, reply), c.result) << c.what;
    EXPECT_EQ(driver.CallCount(IOCTL_OSTREL_SET_SOUND_DEVICE_NAMES), c.stopped ? 1u : 0u) << c.what;
    std::vector<std::pair<DWORD, DWORD>> commands;
    // When streaming was stopped, it is brought down and back up even if the unit refused its new
    // sound devices, and that refusal becomes the request's result.
    if (c.stopped) commands = {{OSTREL_STREAMING_COMMAND_BRING_DOWN, 0}, {OSTREL_STREAMING_COMMAND_BRING_UP, 0}};
    EXPECT_EQ(driver.StreamingCommands(), commands) << c.what << ": streaming comes back up whatever the unit said";
    EXPECT_TRUE(driver.Posted().empty()) << c.what << ": the request announces nothing";
  }
}

TEST(Conversions, GainsAndLevels) {
  struct Case {
    SHORT gain;
    LONG level;
  } toLevel[] = {{0, 0}, {-6000, -3932160}, {100, 65536}, {-1, -655}, {9000, 5898240}};
  // Levels are gains in hundredths scaled by 65536/100. For example, -6000 gives -6000 * 65536 /
  // 100 = -3932160, and -1 gives -655.36, truncated to -655.
  for (const Case& c : toLevel) EXPECT_EQ(GainToLevel(c.gain), c.level) << c.gain;
  struct Back {
    LONG level;
    SHORT gain;
  } toGain[] = {{static_cast<LONG>(0x80000000u), -9000}, {100 * 65536, 9000}, {-3932160, -6000}, {-655, 0},
                {-656, -1},                               {-200 * 65536, -9000}};
  // Going back, the quotient is truncated toward zero: -655 gives 0 and -656 gives -1. Results are
  // held to -9000..9000, so 100 * 65536 would be 10000 and gives 9000, and the most negative LONG
  // gives -9000.
  for (const Back& c : toGain) EXPECT_EQ(LevelToGain(c.level), c.gain) << c.level;
}

}  // namespace

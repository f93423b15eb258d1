// ostrelctl: each action shows where the service and the control panel look (I/O controls and
// notifications of the driver), the status report holds the whole state however large it grows,
// and the exit status tells what went wrong.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <sstream>
#include <utility>

#include "SimTest.h"

namespace {

using namespace simtest;

// The serial of the unit that ostreld plugs at start.
constexpr const char* kUnit = "TAV00001";

// Fixture for the tests that need a running ostreld: a registered server, a registered client and
// a third handle attached to the one unit, each built in SetUp in the order the driver requires.
class OstrelctlTest : public ::testing::Test {
 protected:
  // The daemon first: a handle opened before it serves finds no device. It runs without the
  // kernel streaming driver: these tests are about the driver's own state as ostrelctl shows
  // and changes it, and the endpoints the kernel side would build for eight units with the
  // largest tables keep a stop waiting for a minute on a slow machine under the sanitizers.
  void SetUp() override {
    // With --units 1 the daemon starts with exactly one unit, kUnit, which SetUp later finds as
    // the only entry of the device list.
    daemon_ = std::make_unique<Ostreld>(std::vector<std::string>{"--units", "1", "--no-ks"});
    ASSERT_TRUE(daemon_->Ready());
    // Three separate handles, so that server-only, client-only and per-unit traffic each land on
    // their own queue and can be checked apart.
    server_ = std::make_unique<DriverHandle>();
    client_ = std::make_unique<DriverHandle>();
    unit_ = std::make_unique<DriverHandle>();
    // The event has to be set before Register: the client's registration a few lines down already
    // posts a notification to the server, and Next(true) waits on this event to see it.
    ASSERT_EQ(server_->SetEvents(nullptr, serverNotifications_), 0u);
    ASSERT_EQ(server_->Register(OSTREL_CONNECTION_SERVER), 0u);
    ASSERT_EQ(client_->SetEvents(nullptr, clientNotifications_), 0u);
    ASSERT_EQ(client_->Register(OSTREL_CONNECTION_CLIENT), 0u);
    // A client's registration asks the server to announce the device list.
    ASSERT_EQ(Next(true).Header.Code, OSTREL_NOTIFICATION_3020);
    const OstrelDeviceList list = server_->DeviceList();
    ASSERT_EQ(list.Count, 1u);
    // The key of the single unit is kept for every later per-unit call and for comparing against
    // the payload of device notifications.
    key_ = {list.Devices[0].Key0, list.Devices[0].Key1};
    // unit_ is attached but never registered, so it counts as an unregistered connection in the
    // status report.
    ASSERT_EQ(unit_->Attach(key_), 0u);
  }
  // Stop must return 0 and the daemon must print its stop message, so every fixture test also
  // checks for a clean shutdown.
  void TearDown() override {
    EXPECT_EQ(daemon_->Stop(), 0);
    EXPECT_TRUE(daemon_->SaidStopped());
  }

  // Runs ostrelctl and expects exit status 0; on failure the first word of the command and its
  // error output are printed.
  void Ctl(const std::vector<std::string>& arguments) {
    const CtlRun run = RunCtl(arguments);
    EXPECT_EQ(run.status, 0) << arguments[0] << ": " << run.errors;
  }

  // The next notification of the server or of the client, announced by its event.
  OstrelMessage Next(bool toServer) {
    OstrelMessage message = {};
    EXPECT_TRUE(toServer ? NextNotification(*server_, serverNotifications_, message)
                         : NextNotification(*client_, clientNotifications_, message))
        << "no notification for the " << (toServer ? "server" : "client");
    return message;
  }

  // Sends a streaming command with argument 0 through the server handle; this call is only allowed
  // on the server, and the status is returned for the caller to check.
  DWORD Streaming(DWORD command) {
    return server_->Call(IOCTL_OSTREL_SET_STREAMING_STATE, OstrelStreamingCommand{command, 0}).status;
  }

  std::unique_ptr<Ostreld> daemon_;
  // One notification event per registered handle, passed to SetEvents in SetUp.
  Event serverNotifications_, clientNotifications_;
  std::unique_ptr<DriverHandle> server_, client_, unit_;
  OstrelDeviceKey key_ = {};
};

TEST_F(OstrelctlTest, UnitActionsShowThroughTheDriver) {
  // S/PDIF: the signal is seen while the driver streams.
  Ctl({"spdif", kUnit, "pcm", "44100"});
  // Setting the S/PDIF input tells the clients of a device change at once, although the lock state
  // stays NOT_STREAMING until streaming is brought up.
  EXPECT_EQ(Next(false).Header.Code, OSTREL_NOTIFICATION_DEVICE_CHANGED);
  auto spdif = [&] {
    // The output size of 16 is the exact size this code is held to; a different size would be
    // refused before the query runs.
    return unit_->Call(IOCTL_OSTREL_GET_SPDIF_INPUT_STATUS, OstrelSpdifStatus{}, 16).As<OstrelSpdifStatus>();
  };
  EXPECT_EQ(spdif().LockState, OSTREL_SPDIF_NOT_STREAMING);
  // Bringing streaming up is what lets the simulated input lock onto the signal configured above.
  ASSERT_EQ(Streaming(OSTREL_STREAMING_COMMAND_BRING_UP), 0u);
  // The new state, then the input that now reads the signal.
  EXPECT_EQ(Next(false).Header.Code, OSTREL_NOTIFICATION_SETTINGS_CHANGED);
  EXPECT_EQ(Next(false).Header.Code, OSTREL_NOTIFICATION_DEVICE_CHANGED);
  // Each call to spdif() is a fresh query, so the three checks read the driver state three times.
  EXPECT_EQ(spdif().LockState, OSTREL_SPDIF_LOCKED);
  EXPECT_EQ(spdif().Format, OSTREL_SPDIF_FORMAT_PCM);
  EXPECT_EQ(spdif().SampleRate, 44100u);

  // A held level stays where it is put.
  Ctl({"level", kUnit, "input", "0:3", "-1500"});
  OstrelMixerLevel level = {};
  level.Pin = {OSTREL_PIN_TYPE_ANALOG, 3, {0, 0}};
  // Three reads in a row: a held level has to return -1500 every time instead of moving between
  // reads.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(unit_->Call(IOCTL_OSTREL_GET_INPUT_LEVELS, level, 8).As<OstrelMixerLevel>().Level, -1500);

  // Windows changes a volume node: the node holds it and the service hears of it.
  auto devices = std::make_unique<OstrelSoundDeviceNameTable>();
  // The two render devices get indices 0 and 1, so node index 1 in the wdm-volume call below names
  // a node that really exists.
  devices->RenderCount = 2;
  for (DWORD i = 0; i < 2; ++i) devices->Render[i] = {OSTREL_CHANNEL_KIND_ANALOG, 1, {i}, 0, 3, {}, {}, 0, i, 0, 0};
  ASSERT_EQ(unit_->Call(IOCTL_OSTREL_SET_SOUND_DEVICE_NAMES, *devices).status, 0u);
  // Options go anywhere on the command line, before the words as well as after them.
  Ctl({"wdm-volume", "--channel", "1", kUnit, "render", "1", "-6", "--mute"});
  // The service side is told through a server notification, not a client one.
  const OstrelMessage volumeChanged = Next(true);
  EXPECT_EQ(volumeChanged.Header.Code, OSTREL_NOTIFICATION_WDM_VOLUME_CHANGED);
  OstrelVolumeNotification data = {};
  // GetDataExact fails unless the payload is exactly sizeof data, so a notification carrying a
  // larger or smaller payload fails here.
  ASSERT_EQ(OstrelMessageGetDataExact(volumeChanged, &data, sizeof data), 0u);
  EXPECT_EQ(data.Key0, key_.Key0);
  EXPECT_EQ(data.NodeKind, OSTREL_WDM_NODE_RENDER);
  EXPECT_EQ(data.NodeIndex, 1u);
  OstrelWdmVolume node = {};
  node.NodeKind = OSTREL_WDM_NODE_RENDER;
  node.NodeIndex = 1;
  node = unit_->Call(IOCTL_OSTREL_GET_WDM_VOLUME, node, sizeof node).As<OstrelWdmVolume>();
  // The driver keeps the level scaled by 65536, so the -6 on the command line is stored as
  // -393216.
  EXPECT_EQ(node.Levels[1], -6 * 65536);
  EXPECT_EQ(node.Mutes[1], 1u);
  // Only channel 1 was named by --channel, so channel 0 keeps its zero level and stays unmuted.
  EXPECT_EQ(node.Levels[0], 0) << "only the channel asked for";

  // Fewer pins: the mixers rebuild.
  Ctl({"pins", "--virtual-in", "0", kUnit, "--analog-out", "8"});
  EXPECT_EQ(Next(false).Header.Code, OSTREL_NOTIFICATION_MIXER_PINS_CHANGED);
  // After the pins change, the output list answers 40 bytes out of the 104 offered.
  EXPECT_EQ(unit_->Call(IOCTL_OSTREL_GET_MIXER_PINS, DWORD{OSTREL_MIXER_LIST_OUTPUTS}, 104).bytes, 40u);
}

// Switches, the echo effect and a rate asked for by an audio program, each as the control panel
// reads it back, with the notification the driver posts.
TEST_F(OstrelctlTest, SwitchesEchoAndRateShowThroughTheDriver) {
  struct Switch {
    const char* name;
    DWORD code;
    std::function<bool()> read;
  } switches[] = {
      {"passthrough", IOCTL_OSTREL_GET_SPDIF_PASS_THROUGH,
       [&] {
         return unit_->Call(IOCTL_OSTREL_GET_SPDIF_PASS_THROUGH, OstrelSpdifPassThrough{}, 12)
                    .As<OstrelSpdifPassThrough>()
                    .Enable == 1;
       }},
      {"bypass-volume", IOCTL_OSTREL_GET_BYPASS_VOLUME,
       [&] { return unit_->Call(IOCTL_OSTREL_GET_BYPASS_VOLUME, {}, 1).As<BYTE>() == 1; }},
      {"bypass-mute", IOCTL_OSTREL_GET_BYPASS_MUTE,
       [&] { return unit_->Call(IOCTL_OSTREL_GET_BYPASS_MUTE, {}, 1).As<BYTE>() == 1; }},
  };
  // Each switch is turned on and then off again, so the value read back has to flip both ways, not
  // just stay at its default.
  for (const Switch& s : switches) {
    SCOPED_TRACE(s.name);
    for (const char* state : {"on", "off"}) {
      Ctl({"switch", kUnit, s.name, state});
      const OstrelMessage told = Next(false);
      EXPECT_EQ(told.Header.Code, OSTREL_NOTIFICATION_DEVICE_CHANGED);
      OstrelDeviceKey key = {};
      EXPECT_EQ(OstrelMessageGetDataExact(told, &key, sizeof key), 0u);
      // The notification payload has to be exactly the unit's key; OstrelDeviceKey equality is
      // what lets EXPECT_EQ compare the two.
      EXPECT_EQ(key, key_);
      EXPECT_EQ(s.read(), std::string(state) == "on");
    }
  }

  // The echo effect of a unit plugged with it: five channels, then values on two of them.
  Ctl({"plug", "--serial", "ECHO", "--echo", "--echo-channels", "4", "--echo-max-delay", "300"});
  Ctl({"echo", "ECHO", "--count", "5", "--max-delay", "250"});
  // --channel takes a comma-separated list, so delay 220 and amplification 15 go to both channel 2
  // and channel 3.
  Ctl({"echo", "--delay", "220", "ECHO", "--channel", "2,3", "--amplification", "15"});
  OstrelDeviceKey echoKey = {};
  // The key of the new unit is taken from the JSON status report, because the plug output is not
  // parsed here.
  nlohmann::json status = Status();
  for (const auto& unit : status["units"])
    if (unit["serial"] == "ECHO") echoKey = {unit["key0"].get<DWORD>(), unit["key1"].get<DWORD>()};
  DriverHandle echo;
  ASSERT_EQ(echo.Attach(echoKey), 0u);
  auto read = [&](DWORD selector, DWORD channel) {
    OstrelPluginParameter parameter = {};
    parameter.Selector = selector;
    parameter.EntryCount = 1;
    parameter.Entries[0].Channel = channel;
    const auto answer = echo.Call(IOCTL_OSTREL_GET_PLUGIN_PARAMETER, parameter, 520).As<OstrelPluginParameter>();
    // Selectors up to OSTREL_PLUGIN_MAX_DELAY are read from ChannelCount of the answer, and the
    // others from the value of the first entry.
    return selector <= OSTREL_PLUGIN_MAX_DELAY ? answer.ChannelCount : answer.Entries[0].Value;
  };
  EXPECT_EQ(read(OSTREL_PLUGIN_CHANNEL_COUNT, 0), 5u);
  EXPECT_EQ(read(OSTREL_PLUGIN_MAX_DELAY, 0), 250u);
  EXPECT_EQ(read(OSTREL_PLUGIN_DELAY, 2), 220u);
  EXPECT_EQ(read(OSTREL_PLUGIN_AMPLIFICATION, 3), 15u);
  // Channel 4 was not named in the --channel list, so its delay keeps its zero value.
  EXPECT_EQ(read(OSTREL_PLUGIN_DELAY, 4), 0u);
  // Each refusal ends with exit status 1: a delay of 251 is over the new maximum of 250, a count
  // of 65 is turned down, channel 5 is outside channels 0 to 4, and kUnit was plugged without the
  // echo effect.
  const int refusals[] = {
      RunCtl({"echo", "ECHO", "--delay", "251"}).status, RunCtl({"echo", "ECHO", "--count", "65"}).status,
      RunCtl({"echo", "ECHO", "--delay", "1", "--channel", "5"}).status, RunCtl({"echo", kUnit, "--delay", "1"}).status};
  for (int status : refusals) EXPECT_EQ(status, 1);

  // A rate asked for by an audio program: the clients refresh; forbidden by the policy, refused.
  for (OstrelMessage earlier; client_->Read(true, earlier) == 0;) {
  }
  // The drain loop just above empties the client queue, so the next client notification has to
  // come from this rate change.
  Ctl({"rate", kUnit, "96000"});
  EXPECT_EQ(Next(false).Header.Code, OSTREL_NOTIFICATION_SETTINGS_CHANGED);
  auto rate = [&] { return server_->Call(IOCTL_OSTREL_GET_STREAMING_STATUS, {}, 36).As<OstrelStreamingStatus>().SampleRate; };
  EXPECT_EQ(rate(), 96000u);
  // Once the policy forbids rate changes, the request below has to fail with exit status 1, name
  // the policy in its message and leave the rate at 96000.
  ASSERT_EQ(server_->Call(IOCTL_OSTREL_SET_POLICY, OstrelPolicyFlags{OSTREL_POLICY_FORBID_SAMPLE_RATE_CHANGE}).status,
            0u);
  const CtlRun forbidden = RunCtl({"rate", kUnit, "44100"});
  EXPECT_EQ(forbidden.status, 1);
  EXPECT_NE(forbidden.errors.find("policy forbids"), std::string::npos) << forbidden.errors;
  EXPECT_EQ(rate(), 96000u);

  // Malformed command lines (an unknown switch state, a missing word, an option with no value)
  // give exit status 2, unlike the driver refusals, which give 1.
  const std::vector<std::string> misuses[] = {{"switch", kUnit, "passthrough", "maybe"},
                                              {"switch", kUnit, "passthrough"},
                                              {"rate", kUnit},
                                              {"echo", "ECHO", "--delay"}};
  for (const auto& arguments : misuses) EXPECT_EQ(RunCtl(arguments).status, 2) << arguments.back();
  // An unknown switch name is caught by the driver side, so it gives 1 rather than 2.
  EXPECT_EQ(RunCtl({"switch", kUnit, "loudness", "on"}).status, 1);
  EXPECT_EQ(RunCtl({"rate", kUnit, "12345"}).status, 1);
}

TEST_F(OstrelctlTest, DriverWideActionsShowThroughTheDriver) {
  // Counter values may be written in hex: "0x10" becomes 16 AsioErrors, while the streaming
  // counter that was not named stays 0.
  Ctl({"errors", "--fifo", "3", "--asio", "0x10"});
  const auto errors = server_->Call(IOCTL_OSTREL_GET_ERROR_COUNTERS, {}, 20).As<OstrelErrorCounters>();
  EXPECT_EQ(errors.FifoErrors, 3u);
  EXPECT_EQ(errors.AsioErrors, 16u);
  EXPECT_EQ(errors.StreamingErrors, 0u);

  Ctl({"activity", "--c", "2", "--lock", "1"});
  // A fresh status query on every call, so each check sees the state after the latest step.
  auto status = [&] { return server_->Call(IOCTL_OSTREL_GET_STREAMING_STATUS, {}, 36).As<OstrelStreamingStatus>(); };
  EXPECT_EQ(status().ActivityC, 2u);
  EXPECT_EQ(status().ConfigurationLock, 1u);

  // Streams and ASIO clients come and go, and the service is told.
  struct Step {
    std::vector<std::string> arguments;
    DWORD code;
    // The activity counters the status must show after each step: A rises with an open stream and
    // B with a started ASIO client.
    DWORD activityA, activityB;
  } steps[] = {
      {{"stream", "open"}, 3003, 1, 0},
      {{"asio", "start"}, 3015, 1, 1},
      {{"asio", "stop"}, 3016, 1, 0},
      {{"stream", "close"}, 3004, 0, 0},
  };
  for (const Step& step : steps) {
    Ctl(step.arguments);
    // Each step has to post exactly one server notification, with the code listed for it.
    EXPECT_EQ(Next(true).Header.Code, step.code) << step.arguments[0] << " " << step.arguments[1];
    EXPECT_EQ(status().ActivityA, step.activityA);
    EXPECT_EQ(status().ActivityB, step.activityB);
  }
  // A second close with no stream open is refused with status 1.
  EXPECT_EQ(RunCtl({"stream", "close"}).status, 1) << "no stream is open";

  // The running stream breaks: error state, and the service is asked to restart.
  for (DWORD command : {2u, 4u, 5u}) ASSERT_EQ(Streaming(command), 0u);
  // The break puts streaming into the error state and asks the server for a restart.
  Ctl({"stream", "break"});
  EXPECT_EQ(Next(true).Header.Code, 3006u);
  EXPECT_EQ(status().State, OSTREL_STREAMING_STATE_ERROR);
  // The clients heard of each new state, and of the S/PDIF input when it began and ended reading
  // its signal (none: the unit streams, but nothing is plugged in).
  std::vector<DWORD> told;
  // Reads the client queue until it answers an error, collecting the codes of every state change
  // caused by the commands above.
  for (OstrelMessage message; client_->Read(true, message) == 0;) told.push_back(message.Header.Code);
  EXPECT_EQ(told, (std::vector<DWORD>{3001, 3040, 3001, 3001, 3001, 3040}));

  // Any notification, to the receivers the protocol names or to those asked for.
  Ctl({"notify", "3040", "--unit", kUnit});
  const OstrelMessage deviceChanged = Next(false);
  EXPECT_EQ(deviceChanged.Header.Code, 3040u);
  OstrelDeviceKey key = {};
  EXPECT_EQ(OstrelMessageGetDataExact(deviceChanged, &key, sizeof key), 0u);
  EXPECT_EQ(key, key_);
  // The code comes after its options here; --data gives the payload words, in decimal or hex, and
  // --to server overrides the routing.
  Ctl({"notify", "--data", "7,0x8", "--to", "server", "3999"});
  const OstrelMessage any = Next(true);
  EXPECT_EQ(any.Header.Code, 3999u);
  DWORD words[2] = {};
  EXPECT_EQ(OstrelMessageGetDataExact(any, words, sizeof words), 0u);
  EXPECT_EQ(words[1], 8u);
  OstrelMessage none;
  // The --to server notification did not reach the client, whose queue is empty.
  EXPECT_EQ(client_->Read(true, none), OSTREL_STATUS_NO_MORE_ITEMS);
}

TEST_F(OstrelctlTest, InjectedFailuresAnswerForTheDriver) {
  OstrelChannelConfiguration configuration = {};
  auto configure = [&] { return unit_->Call(IOCTL_OSTREL_SET_CHANNEL_CONFIGURATION, configuration).status; };
  // --times 2: the first two calls fail with the injected status and the third goes through.
  Ctl({"fail", "--times", "2", "SET_CHANNEL_CONFIGURATION", "NOT_SUPPORTED"});
  EXPECT_EQ(configure(), OSTREL_STATUS_NOT_SUPPORTED);
  EXPECT_EQ(configure(), OSTREL_STATUS_NOT_SUPPORTED);
  EXPECT_EQ(configure(), 0u);

  // Codes and statuses may be given as numbers instead of names; --always keeps the failure until
  // it is cleared, and --unit limits it to kUnit.
  Ctl({"fail", "0x80882d1c", "0xE0000011", "--always", "--unit", kUnit});
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(unit_->Call(IOCTL_OSTREL_GET_BYPASS_VOLUME, {}, 1).status, OSTREL_STATUS_NOT_POSSIBLE);
  // The status report shows an unlimited failure with "always" in place of a remaining count.
  EXPECT_EQ(Status()["failures"][0]["remaining"], "always");
  Ctl({"fail", "--clear"});
  EXPECT_EQ(unit_->Call(IOCTL_OSTREL_GET_BYPASS_VOLUME, {}, 1).status, 0u);
}

TEST_F(OstrelctlTest, PluggedUnitsHaveTheFeaturesAskedFor) {
  // Every plug option at once; --usb11 and --no-spdif should show up below as a missing high-speed
  // flag, streaming not supported and no S/PDIF input.
  const CtlRun plug = RunCtl({"plug", "--serial", "E1", "--name", "Studio Two", "--vid", "0x1234", "--pid", "0x5678",
                              "--usb11", "--echo", "--no-spdif", "--echo-channels", "6"});
  ASSERT_EQ(plug.status, 0) << plug.errors;
  // The server hears of the plug before the device list is read.
  EXPECT_EQ(Next(true).Header.Code, 3005u);
  const std::optional<OstrelDeviceInfo> unit = FindUnit(server_->DeviceList(), u"E1");
  ASSERT_TRUE(unit.has_value());
  EXPECT_EQ(unit->VendorId, 0x1234);
  EXPECT_EQ(unit->ProductId, 0x5678);
  EXPECT_EQ(std::u16string(unit->DeviceName), u"Studio Two");
  // Flags must equal the effect-plugin bit alone, so the high-speed and streaming bits are both
  // clear.
  EXPECT_EQ(unit->Flags, OSTREL_DEVICE_FLAG_EFFECT_PLUGIN) << "not high speed, not streaming";
  // A single USB 1.1 unit is enough to put the whole driver in the not-supported streaming state.
  EXPECT_EQ(server_->Call(IOCTL_OSTREL_GET_STREAMING_STATUS, {}, 36).As<OstrelStreamingStatus>().State,
            OSTREL_STREAMING_STATE_NOT_SUPPORTED);

  DriverHandle e1;
  ASSERT_EQ(e1.Attach({unit->Key0, unit->Key1}), 0u);
  // A unit plugged with --no-spdif has no S/PDIF input to report, and the query says so with
  // OBJECT_NOT_FOUND.
  EXPECT_EQ(e1.Call(IOCTL_OSTREL_GET_SPDIF_INPUT_STATUS, OstrelSpdifStatus{}, 16).status,
            OSTREL_STATUS_OBJECT_NOT_FOUND);
  OstrelPluginParameter channels = {};
  // A zeroed parameter is enough to read the channel count set with --echo-channels 6.
  EXPECT_EQ(e1.Call(IOCTL_OSTREL_GET_PLUGIN_PARAMETER, channels, 520).As<OstrelPluginParameter>().ChannelCount, 6u);
  EXPECT_EQ(unit_->Call(IOCTL_OSTREL_GET_PLUGIN_PARAMETER, channels, 520).status, OSTREL_STATUS_NOT_SUPPORTED)
      << "a unit without the echo effect";

  struct Refusal {
    std::vector<std::string> arguments;
  } refusals[] = {
      {{"plug", "--serial", "E1"}},      {{"plug", "--serial", "has space"}},     {{"unplug", "NOPE"}},
      {{"spdif", "E1", "pcm", "48000"}}, {{"level", kUnit, "input", "9:0", "0"}}, {{"fail", "NO_SUCH_CODE", "FAILED"}}};
  // Each refusal has to exit with 1 and write a message: a duplicate serial, a serial with a
  // space, an unknown unit, S/PDIF on a unit without it, an out-of-range pin and an unknown
  // failure code.
  for (const Refusal& r : refusals) {
    const CtlRun run = RunCtl(r.arguments);
    EXPECT_EQ(run.status, 1) << r.arguments[0] << " " << r.arguments[1];
    EXPECT_FALSE(run.errors.empty());
  }
}

TEST_F(OstrelctlTest, StatusHoldsTheWholeStateOfEightUnits) {
  // Seven plugs with no serial, on top of the unit from SetUp, make the eight units that the list
  // check expects.
  for (int i = 0; i < 7; ++i) ASSERT_EQ(RunCtl({"plug"}).status, 0);
  // Every unit gets the largest tables the service can send, which makes the report too large
  // for one answer.
  auto names = std::make_unique<OstrelChannelNameTable>();
  names->InputCount = names->OutputCount = OSTREL_MAX_CHANNEL_NAMES;
  for (DWORD i = 0; i < OSTREL_MAX_CHANNEL_NAMES; ++i) {
    for (auto* entry : {&names->Inputs[i], &names->Outputs[i]}) {
      entry->Kind = OSTREL_CHANNEL_KIND_ANALOG;
      // Entries come in pairs: i = 5 gives pair 2, side 1.
      entry->Pair = i / 2;
      entry->Side = i & 1;
      // The last letter is 'A' + i, so entry 31 ends in 'A' + 31, the backquote that the JSON
      // check below expects.
      std::u16string(u"A rather long channel name, number " + std::u16string(1, u'A' + i)).copy(entry->Name, 40);
    }
  }
  auto devices = std::make_unique<OstrelSoundDeviceNameTable>();
  devices->CaptureCount = devices->RenderCount = OSTREL_MAX_SOUND_DEVICES;
  for (DWORD i = 0; i < OSTREL_MAX_SOUND_DEVICES; ++i)
    for (auto* entry : {&devices->Capture[i], &devices->Render[i]}) {
      *entry = {OSTREL_CHANNEL_KIND_ANALOG, 1, {i}, 0, 3, {}, {}, 0, i, 0xFF800000u, 0};
      std::u16string(u"A sound device with a long name").copy(entry->Name, 40);
    }
  const OstrelDeviceList list = server_->DeviceList();
  ASSERT_EQ(list.Count, 8u);
  for (DWORD i = 0; i < list.Count; ++i) {
    DriverHandle handle;
    ASSERT_EQ(handle.Attach({list.Devices[i].Key0, list.Devices[i].Key1}), 0u);
    // The tables are set through a handle attached to each unit in turn, so every one of the eight
    // units carries both full tables.
    ASSERT_EQ(handle.Call(IOCTL_OSTREL_SET_CHANNEL_NAMES, *names).status, 0u);
    ASSERT_EQ(handle.Call(IOCTL_OSTREL_SET_SOUND_DEVICE_NAMES, *devices).status, 0u);
  }

  const CtlRun run = RunCtl({"status", "--json"});
  ASSERT_EQ(run.status, 0) << run.errors;
  // Over 64 KiB of output shows the report went past the size of a single answer and still came
  // out whole.
  EXPECT_GT(run.output.size(), 64u * 1024);
  const nlohmann::json status = nlohmann::json::parse(run.output);
  ASSERT_EQ(status["units"].size(), 8u);
  const nlohmann::json& last = status["units"][7];
  EXPECT_EQ(last["key0"], list.Devices[7].Key0);
  EXPECT_EQ(last["key1"], list.Devices[7].Key1);
  // The last unit's last output name checks that the end of the largest table survived in the
  // report.
  EXPECT_EQ(last["channelNames"]["outputs"][31]["name"], "A rather long channel name, number `");
  EXPECT_EQ(last["soundDevices"]["render"].size(), 32u);
  EXPECT_EQ(last["wdmVolumes"]["capture"].size(), 32u);
  EXPECT_EQ(status["connections"]["byKind"]["server"], 1);
  EXPECT_EQ(status["connections"]["byKind"]["client"], 1);
  // The three connections are the fixture's server, its client, and unit_, which is attached but
  // never registered.
  EXPECT_EQ(status["connections"]["byKind"]["unregistered"], 1) << "the attached handle";

  const CtlRun text = RunCtl({"status"});
  EXPECT_EQ(text.status, 0);
  // The text form lists the eighth unit, which got the serial TAV00008 when it was plugged.
  EXPECT_NE(text.output.find("TAV00008  key"), std::string::npos) << text.output;
}

// The meters read pin by pin in the unit's order: kind, then number, so 0:10 after 0:9.
TEST_F(OstrelctlTest, StatusListsLevelsInPinOrder) {
  const CtlRun run = RunCtl({"status"});
  ASSERT_EQ(run.status, 0) << run.errors;
  for (const char* space : {"input", "output"}) {
    const std::string label = std::string(space) + " levels (dB):";
    const size_t at = run.output.find(label);
    ASSERT_NE(at, std::string::npos) << run.output;
    // Takes the rest of the line after the label: the length is the distance from the label's end
    // to the next newline.
    std::istringstream line(run.output.substr(at + label.size(), run.output.find('\n', at) - at - label.size()));
    std::vector<std::pair<unsigned, unsigned>> pins;
    std::string pin;
    std::string value;
    // The line holds pairs of pin and value words; only the pins matter for the ordering.
    while (line >> pin >> value) {
      unsigned kind = 0;
      unsigned number = 0;
      ASSERT_EQ(std::sscanf(pin.c_str(), "%u:%u", &kind, &number), 2) << pin;
      pins.emplace_back(kind, number);
    }
    // More than eleven pins, plus pin 0:10 among them, is what makes a text sort ("0:10" before
    // "0:9") tell apart from a numeric one.
    ASSERT_GT(pins.size(), 11u) << space;
    EXPECT_NE(std::find(pins.begin(), pins.end(), std::make_pair(0u, 10u)), pins.end()) << space;
    for (size_t i = 1; i < pins.size(); ++i)
      EXPECT_LT(pins[i - 1], pins[i]) << space << " pin " << pins[i].first << ":" << pins[i].second;
  }
}

TEST_F(OstrelctlTest, ArgumentsThatCannotBeSentEndWithAMessage) {
  // 70000 bytes is over the 65536 that ostreld accepts for an argument, so ostrelctl has to stop
  // before sending anything.
  const std::string longName(70000, 'a');
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    const char* text;
  } cases[] = {
      {"a serial that is not UTF-8", {"plug", "--serial", "\xff\xfe"}, "argument 3 is not valid UTF-8"},
      {"a name cut inside a character", {"plug", "--name", "Studio \xc3"}, "argument 3 is not valid UTF-8"},
      {"a serial to unplug that is not UTF-8", {"unplug", "TAV\x80"}, "argument 2 is not valid UTF-8"},
      {"a surrogate written as UTF-8", {"notify", "3040", "--unit", "\xed\xa0\x80"}, "argument 4 is not valid UTF-8"},
      {"a name over 64 KiB", {"plug", "--name", longName}, "more than the 65536 that ostreld takes"},
  };
  // Arguments are counted from 1 over the words given to ostrelctl, so the value of --serial in
  // {"plug", "--serial", value} is argument 3.
  for (const Case& c : cases) {
    const CtlRun run = RunCtl(c.arguments);
    EXPECT_EQ(run.status, 2) << c.what << "\n" << run.errors;
    EXPECT_NE(run.errors.find(c.text), std::string::npos) << c.what << "\n" << run.errors;
  }
  // None of the rejected plugs reached the daemon, which still has only the unit from SetUp.
  EXPECT_EQ(Status()["units"].size(), 1u) << "nothing was plugged";
}

// No fixture: no daemon is running, so here status 3 means no ostreld to talk to, while 2 stays
// reserved for misuse.
TEST(Ostrelctl, ExitStatusTellsWhatWentWrong) {
  const CtlRun help = RunCtl({"--help"});
  EXPECT_EQ(help.status, 0);
  // rfind with position 0 matches only at the start, so the help text must begin with the usage
  // line.
  EXPECT_EQ(help.output.rfind("Usage: ostrelctl", 0), 0u);
  const std::vector<std::string> misuses[] = {{},
                                              {"frobnicate"},
                                              {"unplug"},
                                              {"level", "X", "input", "0:0"},
                                              {"status", "--verbose"},
                                              {"wdm-volume", "X", "render", "0", "loud"}};
  // Every misuse exits with 2 even with no daemon running, so these arguments are checked before
  // any connection is tried.
  for (const auto& arguments : misuses) EXPECT_EQ(RunCtl(arguments).status, 2) << arguments.size();
  const CtlRun nobody = RunCtl({"status"});
  EXPECT_EQ(nobody.status, 3) << "no ostreld on this root";
  EXPECT_NE(nobody.errors.find("no ostreld"), std::string::npos);
}

}  // namespace

// ostreld as the programs meet it: every I/O control code with its right sizes and with wrong
// ones, the rules on handles, the streaming state machine driven by the server, hot-plug of units
// with new keys and the control device coming and going, and a clean stop.
#include <IoctlTable.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "SimTest.h"

namespace {

using namespace simtest;

// Copies the bytes of a record so that a table row can grow or trim its input by one byte when
// testing the size checks.
template <typename T>
std::vector<BYTE> Bytes(const T& record) {
  const BYTE* bytes = reinterpret_cast<const BYTE*>(&record);
  return {bytes, bytes + sizeof record};
}

// Builds a pin id from type and channel, with the last two bytes zero.
OstrelMixerPinId Pin(BYTE type, BYTE channel) { return {type, channel, {0, 0}}; }

// The path under the test root where the daemon writes the interface entry of a unit with this
// serial; it is gone once the unit is unplugged.
std::string InterfaceEntry(const std::string& serial) {
  return RootPath("dev/interfaces/{A6C1259C-4686-4FDF-B6F1-908973C97E91}/USB\\VID_4F53&PID_1616\\" + serial);
}

// Checks only that the path exists, as access with F_OK does.
bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

class OstreldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One unit with the echo effect on all units, so the plugin-parameter codes in the size table
    // have something to answer.
    daemon_ = std::make_unique<Ostreld>(std::vector<std::string>{"--units", "1", "--echo", "all"});
    ASSERT_TRUE(daemon_->Ready());
  }
  void TearDown() override {
    // Guarded because StopsCleanlyAndRefusesASecondDaemon resets daemon_ itself.
    if (daemon_) {
      EXPECT_EQ(daemon_->Stop(), 0);
      EXPECT_TRUE(daemon_->SaidStopped());
    }
  }

  std::unique_ptr<Ostreld> daemon_;
};

TEST_F(OstreldTest, EveryCodeAnswersItsSizesAndRefusesOthers) {
  DriverHandle server;
  ASSERT_TRUE(server.Open()) << server.OpenError();
  ASSERT_EQ(server.Register(OSTREL_CONNECTION_SERVER), 0u);
  const OstrelDeviceInfo unit = server.DeviceList().Devices[0];
  const OstrelDeviceKey key = {unit.Key0, unit.Key1};
  ASSERT_EQ(server.Attach(key), 0u);
  // The pass-back value the driver reports is reused in the SET_BUFFER_SIZES row, so that call is
  // given a value the driver accepts.
  const DWORD passBack = server.Call(IOCTL_OSTREL_GET_BUFFER_SIZES, {}, 32).As<OstrelBufferSizeInfo>().PassBack;

  OstrelMessage notification;
  OstrelMessageInit(notification, OSTREL_MSG_TYPE_NOTIFICATION, OSTREL_NOTIFICATION_STREAMING_CHANGED);
  OstrelMessageSetData(notification, "data", 4);
  // Only the first 36 bytes of the message are posted, the exact input size POST_MESSAGE is held
  // to.
  const std::vector<BYTE> posted(reinterpret_cast<const BYTE*>(&notification),
                                 reinterpret_cast<const BYTE*>(&notification) + 36);
  OstrelChannelConfiguration configuration = {};
  configuration.Words[0] = 2;
  configuration.Words[1] = 40;
  configuration.Words[3] = 40;
  auto names = std::make_unique<OstrelChannelNameTable>();
  names->InputCount = 1;
  names->Inputs[0].Kind = OSTREL_CHANNEL_KIND_ANALOG;
  std::u16string(u"Analog In 1").copy(names->Inputs[0].Name, 40);
  auto devices = std::make_unique<OstrelSoundDeviceNameTable>();
  devices->RenderCount = 1;
  devices->Render[0].Kind = OSTREL_CHANNEL_KIND_ANALOG;
  devices->Render[0].PairCount = 1;
  OstrelMixerLevel level = {};
  OstrelMixerOutputGain gain = {};
  OstrelMixerCrossPoint cross = {};
  cross.Input = Pin(OSTREL_PIN_TYPE_PLAYBACK, 0);
  cross.Connected = 1;
  OstrelWdmVolume volume = {};
  volume.NodeKind = OSTREL_WDM_NODE_RENDER;
  OstrelPluginParameter delay = {};
  delay.Selector = OSTREL_PLUGIN_DELAY;
  delay.EntryCount = 2;
  delay.Entries[0] = {0, 100};
  delay.Entries[1] = {1, 100};
  OstrelPluginParameter readDelay = {};
  readDelay.Selector = OSTREL_PLUGIN_DELAY;
  readDelay.EntryCount = 1;

  struct Row {
    DWORD code;
    std::vector<BYTE> input;
    DWORD outputSize;
    DWORD status;        // with the right sizes
    DWORD bytes;         // returned on success
    // For array codes, the input and output are whole entries of the single-entry size, up to this
    // many.
    DWORD capacity = 0;  // array codes: entries they take at most
  };
  constexpr DWORD OK = OSTREL_STATUS_SUCCESS, EMPTY = OSTREL_STATUS_NO_MORE_ITEMS;
  // Ordered so that each call finds what it needs; the streaming command comes last.
  const Row rows[] = {
      {IOCTL_OSTREL_GET_DRIVER_INFO, {}, 24, OK, 24},
      {IOCTL_OSTREL_POST_MESSAGE, posted, 0, OK, 0},
      {IOCTL_OSTREL_READ_MESSAGE, {}, 544, EMPTY, 0},
      {IOCTL_OSTREL_READ_NOTIFICATION, {}, 544, EMPTY, 0},
      {IOCTL_OSTREL_SET_EVENTS, Bytes(OstrelEventRegistration{0, 0}), 0, OK, 0},
      {IOCTL_OSTREL_REGISTER, Bytes(DWORD{2}), 0, OSTREL_STATUS_ALREADY_DONE, 0},
      {IOCTL_OSTREL_GET_DEVICE_LIST, {}, 1124, OK, 1124},
      {IOCTL_OSTREL_ATTACH, Bytes(key), 0, OK, 0},
      {IOCTL_OSTREL_SET_CHANNEL_NAMES, Bytes(*names), 0, OK, 0},
      {IOCTL_OSTREL_GET_ASIO_INPUT_CHANNELS, {}, 772, OK, 772},
      {IOCTL_OSTREL_GET_ASIO_OUTPUT_CHANNELS, {}, 772, OK, 772},
      {IOCTL_OSTREL_GET_ASIO_CHANNEL_INFO, Bytes(OstrelAsioChannelRef{key.Key0, 0}), 108, OK, 108},
      {IOCTL_OSTREL_GET_SAMPLE_RATES, {}, 56, OK, 56},
      {IOCTL_OSTREL_GET_BUFFER_SIZES, {}, 32, OK, 32},
      {IOCTL_OSTREL_GET_STREAMING_STATUS, {}, 36, OK, 36},
      {IOCTL_OSTREL_GET_ERROR_COUNTERS, {}, 20, OK, 20},
      {IOCTL_OSTREL_SET_SAMPLE_RATE, Bytes(DWORD{44100}), 0, OK, 0},
      {IOCTL_OSTREL_SET_BUFFER_SIZES, Bytes(OstrelBufferSizeRequest{1, 1, passBack}), 0, OK, 0},
      {IOCTL_OSTREL_ANNOUNCE_SAMPLE_RATE, Bytes(DWORD{44100}), 0, OK, 0},
      {IOCTL_OSTREL_SET_POLICY, Bytes(DWORD{1}), 0, OK, 0},
      {IOCTL_OSTREL_GET_POLICY, {}, 4, OK, 4},
      {IOCTL_OSTREL_SELECT_STREAMING_DEVICE, Bytes(OstrelStreamingDeviceSelection{key.Key0, key.Key1, 0}), 0, OK, 0},
      {IOCTL_OSTREL_GET_CHANNEL_LAYOUT, {}, 3624, OK, 3624},
      {IOCTL_OSTREL_SET_CHANNEL_CONFIGURATION, Bytes(configuration), 0, OK, 0},
      {IOCTL_OSTREL_SET_SOUND_DEVICE_NAMES, Bytes(*devices), 0, OK, 0},
      {IOCTL_OSTREL_GET_SPDIF_INPUT_STATUS, Bytes(OstrelSpdifStatus{}), 16, OK, 16},
      {IOCTL_OSTREL_SET_SPDIF_PASS_THROUGH, Bytes(OstrelSpdifPassThrough{0, 0, 1}), 0, OK, 0},
      {IOCTL_OSTREL_GET_SPDIF_PASS_THROUGH, Bytes(OstrelSpdifPassThrough{}), 12, OK, 12},
      {IOCTL_OSTREL_GET_INPUT_LEVELS, Bytes(level), 8, OK, 8, 36},
      {IOCTL_OSTREL_GET_OUTPUT_LEVELS, Bytes(level), 8, OK, 8, 26},
      {IOCTL_OSTREL_GET_MIXER_PINS, Bytes(DWORD{OSTREL_MIXER_LIST_OUTPUTS}), 104, OK, 88},
      {IOCTL_OSTREL_GET_OUTPUT_GAINS, Bytes(gain), 8, OK, 8, 26},
      {IOCTL_OSTREL_GET_CROSS_POINT_GAINS, Bytes(cross), 12, OK, 12, 936},
      {IOCTL_OSTREL_SET_OUTPUT_GAINS, Bytes(gain), 8, OK, 8, 26},
      {IOCTL_OSTREL_SET_CROSS_POINT_GAINS, Bytes(cross), 12, OK, 12, 936},
      {IOCTL_OSTREL_SET_BYPASS_VOLUME, Bytes(BYTE{1}), 0, OK, 0},
      {IOCTL_OSTREL_GET_BYPASS_VOLUME, {}, 1, OK, 1},
      {IOCTL_OSTREL_SET_BYPASS_MUTE, Bytes(BYTE{1}), 0, OK, 0},
      {IOCTL_OSTREL_GET_BYPASS_MUTE, {}, 1, OK, 1},
      {IOCTL_OSTREL_GET_WDM_VOLUME, Bytes(volume), 136, OK, 136},
      {IOCTL_OSTREL_SET_WDM_VOLUME, Bytes(volume), 0, OK, 0},
      {IOCTL_OSTREL_SET_PLUGIN_PARAMETER, Bytes(delay), 0, OK, 0},
      {IOCTL_OSTREL_GET_PLUGIN_PARAMETER, Bytes(readDelay), 520, OK, 520},
      {IOCTL_OSTREL_SET_PORT_VALUE, Bytes(OstrelPortCommand{0, 8}), 0, OK, 0},
      {IOCTL_OSTREL_SET_PORT_STATE, Bytes(OstrelPortCommand{0, 1}), 0, OK, 0},
      {IOCTL_OSTREL_SET_STREAMING_STATE, Bytes(OstrelStreamingCommand{2, 0}), 0, OK, 0},
  };

  std::set<DWORD> covered;
  for (const Row& row : rows) {
    // Uses the name from the ioctl table for the trace, or "?" for a code the table lacks.
    const char* name = ostreld::FindIoctl(row.code) != nullptr ? ostreld::FindIoctl(row.code)->name : "?";
    SCOPED_TRACE(name);
    covered.insert(row.code);
    // One byte more or less than the table says is refused before anything happens.
    std::vector<BYTE> longer = row.input;
    // For array codes the output grows by one byte along with the input, so the input's partial
    // entry is the only thing left to refuse.
    longer.push_back(0);
    EXPECT_EQ(server.Call(row.code, longer, row.outputSize + (row.capacity ? 1 : 0)).status,
              OSTREL_STATUS_INVALID_INBUFFER_SIZE);
    // Codes that take no input have no shorter input to try.
    if (!row.input.empty()) {
      const std::span<const BYTE> shorter(row.input.data(), row.input.size() - 1);
      EXPECT_EQ(server.Call(row.code, shorter, row.outputSize).status, OSTREL_STATUS_INVALID_INBUFFER_SIZE);
    }
    EXPECT_EQ(server.Call(row.code, row.input, row.outputSize + 1).status, OSTREL_STATUS_INVALID_OUTBUFFER_SIZE);
    if (row.outputSize > 0) {
      EXPECT_EQ(server.Call(row.code, row.input, row.outputSize - 1).status, OSTREL_STATUS_INVALID_OUTBUFFER_SIZE);
    }
    // Capacity C accepts C copies of the entry with a matching output size, and refuses C + 1.
    if (row.capacity > 0) {
      // Whole entries up to the capacity, and not one more.
      std::vector<BYTE> all;
      for (DWORD i = 0; i < row.capacity; ++i) all.insert(all.end(), row.input.begin(), row.input.end());
      std::vector<BYTE> over = all;
      over.insert(over.end(), row.input.begin(), row.input.end());
      EXPECT_EQ(server.Call(row.code, all, static_cast<DWORD>(all.size())).status, OK) << row.capacity << " entries";
      EXPECT_EQ(server.Call(row.code, over, static_cast<DWORD>(over.size())).status,
                OSTREL_STATUS_INVALID_INBUFFER_SIZE);
    }
    // Finally the exact sizes: the status the row expects, and the returned byte count only when
    // that status is success.
    const Answer answer = server.Call(row.code, row.input, row.outputSize);
    EXPECT_EQ(answer.status, row.status);
    if (answer.status == OK) {
      EXPECT_EQ(answer.bytes, row.bytes);
    }
  }
  // Every code the ioctl table defines must have a row, so a new code without a row fails this
  // test.
  for (const ostreld::IoctlSpec& desc : ostreld::AllIoctls())
    EXPECT_EQ(covered.count(desc.code), 1u) << desc.name << " is not in the table";
}

TEST_F(OstreldTest, HandleRules) {
  DriverHandle plain, server;
  ASSERT_TRUE(plain.Open());
  ASSERT_TRUE(server.Open());
  ASSERT_EQ(server.Register(OSTREL_CONNECTION_SERVER), 0u);
  // plain is registered as an auxiliary connection, not as the server; that is why the streaming
  // command and a second server registration are refused on it.
  ASSERT_EQ(plain.Register(OSTREL_CONNECTION_AUXILIARY_A), 0u);
  struct Case {
    const char* what;
    // A reference, so each case runs on a live handle opened above.
    DriverHandle& handle;
    DWORD code;
    std::vector<BYTE> input;
    DWORD outputSize;
    DWORD status;
  } cases[] = {
      {"unknown code", plain, 0x80882008, {}, 0, OSTREL_STATUS_INVALID_IOCTL},
      {"code of another device type", plain, 0x00222004, {}, 24, OSTREL_STATUS_INVALID_IOCTL},
      {"per-unit code on a handle not attached", server, IOCTL_OSTREL_GET_BYPASS_MUTE, {}, 1, OSTREL_STATUS_NO_DEVICE},
      {"attach to a key no unit has", plain, IOCTL_OSTREL_ATTACH, Bytes(OstrelDeviceKey{0, 0}), 0,
       OSTREL_STATUS_NO_DEVICE},
      {"streaming command from a client", plain, IOCTL_OSTREL_SET_STREAMING_STATE, Bytes(OstrelStreamingCommand{2, 0}),
       0, OSTREL_STATUS_NOT_ALLOWED},
      {"second server", plain, IOCTL_OSTREL_REGISTER, Bytes(DWORD{0}), 0, OSTREL_STATUS_ALREADY_DONE},
      {"reading an empty queue", server, IOCTL_OSTREL_READ_MESSAGE, {}, 544, OSTREL_STATUS_NO_MORE_ITEMS},
  };
  for (const Case& c : cases) EXPECT_EQ(c.handle.Call(c.code, c.input, c.outputSize).status, c.status) << c.what;

  // A driver that reports another interface generation, as tests of the library need one.
  daemon_->Stop();
  daemon_ = std::make_unique<Ostreld>(
      std::vector<std::string>{"--interface-version", "3.1", "--driver-version", "7.8.9", "--debug-build"});
  ASSERT_TRUE(daemon_->Ready());
  DriverHandle handle;
  const auto info = handle.Call(IOCTL_OSTREL_GET_DRIVER_INFO, {}, 24).As<OstrelDriverInfo>();
  EXPECT_EQ(info.InterfaceVersionMajor, 3u);
  EXPECT_EQ(info.InterfaceVersionMinor, 1u);
  EXPECT_EQ(info.DriverVersionPatch, 9u);
  // Flags must be exactly the debug bit, with no other bits set.
  EXPECT_EQ(info.Flags, OSTREL_DRIVER_FLAG_DEBUG);
}

TEST_F(OstreldTest, StreamingStateFollowsTheServersCommands) {
  DriverHandle server;
  ASSERT_EQ(server.Register(OSTREL_CONNECTION_SERVER), 0u);
  // Each step is a streaming command of the server or, where `ctl` is given, something that
  // happens to the driver; then the state the driver reports.
  struct Step {
    std::vector<std::string> ctl;
    DWORD command;
    DWORD argument;
    DWORD status;
    DWORD state;
  };
  // NO marks commands the current state does not allow; they leave the state as it was.
  constexpr DWORD OK = OSTREL_STATUS_SUCCESS, NO = OSTREL_STATUS_NOT_ALLOWED;
  const Step steps[] = {
      {{}, OSTREL_STREAMING_COMMAND_BRING_DOWN, 0, NO, OSTREL_STREAMING_STATE_DOWN},
      {{}, OSTREL_STREAMING_COMMAND_BRING_UP, 1, OK, OSTREL_STREAMING_STATE_READY},
      {{}, OSTREL_STREAMING_COMMAND_START, 0, NO, OSTREL_STREAMING_STATE_READY},
      {{}, OSTREL_STREAMING_COMMAND_PREPARE, 0, OK, OSTREL_STREAMING_STATE_PREPARED},
      {{}, OSTREL_STREAMING_COMMAND_START, 0, OK, OSTREL_STREAMING_STATE_RUNNING},
      {{"stream", "break"}, 0, 0, OK, OSTREL_STREAMING_STATE_ERROR},
      {{}, OSTREL_STREAMING_COMMAND_STOP, 0, NO, OSTREL_STREAMING_STATE_ERROR},
      {{}, OSTREL_STREAMING_COMMAND_RESET, 0, OK, OSTREL_STREAMING_STATE_DOWN},
      {{}, OSTREL_STREAMING_COMMAND_BRING_UP, 0, OK, OSTREL_STREAMING_STATE_READY},
      {{}, OSTREL_STREAMING_COMMAND_PREPARE, 0, OK, OSTREL_STREAMING_STATE_PREPARED},
      {{}, OSTREL_STREAMING_COMMAND_STOP, 0, OK, OSTREL_STREAMING_STATE_READY},
      {{}, OSTREL_STREAMING_COMMAND_BRING_DOWN, 2, OSTREL_STATUS_INVALID_PARAMETER, OSTREL_STREAMING_STATE_READY},
      {{}, OSTREL_STREAMING_COMMAND_BRING_DOWN, 1, OK, OSTREL_STREAMING_STATE_DOWN},
      {{}, 7, 0, OSTREL_STATUS_INVALID_PARAMETER, OSTREL_STREAMING_STATE_DOWN},
      // A unit on a USB 1.1 port holds the driver in "not supported" until it has gone.
      {{"plug", "--serial", "SLOW", "--usb11"}, 0, 0, OK, OSTREL_STREAMING_STATE_NOT_SUPPORTED},
      {{},
       OSTREL_STREAMING_COMMAND_RESET,
       0,
       OSTREL_STATUS_NOT_IN_HIGH_SPEED_MODE,
       OSTREL_STREAMING_STATE_NOT_SUPPORTED},
      {{"unplug", "SLOW"}, 0, 0, OK, OSTREL_STREAMING_STATE_NOT_SUPPORTED},
      {{}, OSTREL_STREAMING_COMMAND_RESET, 0, OK, OSTREL_STREAMING_STATE_DOWN},
  };
  for (const Step& step : steps) {
    // Driver commands go through the server handle; ostrelctl rows must succeed before the state
    // is checked.
    if (step.ctl.empty()) {
      SCOPED_TRACE(::testing::Message() << "command " << step.command << " " << step.argument);
      EXPECT_EQ(
          server.Call(IOCTL_OSTREL_SET_STREAMING_STATE, OstrelStreamingCommand{step.command, step.argument}).status,
          step.status);
    } else {
      const CtlRun run = RunCtl(step.ctl);
      ASSERT_EQ(run.status, 0) << step.ctl[0] << ": " << run.errors;
    }
    EXPECT_EQ(server.Call(IOCTL_OSTREL_GET_STREAMING_STATUS, {}, 36).As<OstrelStreamingStatus>().State, step.state)
        << "after " << (step.ctl.empty() ? "command " + std::to_string(step.command) : step.ctl[0]);
  }
  // The refused bring-down with argument 2 did not overwrite the argument; the last accepted one
  // had 1.
  EXPECT_EQ(Status()["streaming"]["lastArgument"], 1) << "the argument of the last bring-down";
}

TEST_F(OstreldTest, HotPlugRenewsKeysAndTheControlDeviceFollowsTheUnits) {
  DriverHandle server;
  ASSERT_TRUE(server.Open());
  Event notifications;
  ASSERT_EQ(server.SetEvents(nullptr, notifications), 0u);
  ASSERT_EQ(server.Register(OSTREL_CONNECTION_SERVER), 0u);
  // Each plug and unplug tells the server with 3005, through its notification event.
  auto expect3005 = [&] {
    OstrelMessage message = {};
    EXPECT_TRUE(NextNotification(server, notifications, message));
    EXPECT_EQ(message.Header.Code, 3005u);
  };

  std::set<std::pair<DWORD, DWORD>> keys;
  // Two plug and unplug rounds; the set must take the keys of each round as new, so reused keys
  // fail the insert.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    const CtlRun plug = RunCtl({"plug", "--serial", "EXTRA"});
    ASSERT_EQ(plug.status, 0) << plug.errors;
    // The plug output begins with the serial followed by a hex key.
    EXPECT_EQ(plug.output.rfind("EXTRA 0x", 0), 0u) << plug.output;
    expect3005();
    const std::optional<OstrelDeviceInfo> extra = FindUnit(server.DeviceList(), u"EXTRA");
    ASSERT_TRUE(extra.has_value());
    EXPECT_TRUE(keys.insert({extra->Key0, extra->Key1}).second) << "a unit plugged again has new keys";
    // The interface entry holds a device path that names the unit's serial.
    std::ifstream entry(InterfaceEntry("EXTRA"));
    std::string link;
    std::getline(entry, link);
    EXPECT_EQ(link, "\\\\?\\USB#VID_4F53&PID_1616#EXTRA#{A6C1259C-4686-4FDF-B6F1-908973C97E91}");

    // A handle attached to the unit loses it with the unplug, and its old keys find nothing.
    DriverHandle attached;
    ASSERT_EQ(attached.Attach({extra->Key0, extra->Key1}), 0u);
    EXPECT_EQ(attached.Call(IOCTL_OSTREL_GET_BYPASS_MUTE, {}, 1).status, 0u);
    ASSERT_EQ(RunCtl({"unplug", "EXTRA"}).status, 0);
    expect3005();
    EXPECT_FALSE(Exists(InterfaceEntry("EXTRA")));
    EXPECT_FALSE(FindUnit(server.DeviceList(), u"EXTRA").has_value());
    // The handle stays open, but its calls fail with NO_DEVICE once the unit it was attached to is
    // gone.
    EXPECT_EQ(attached.Call(IOCTL_OSTREL_GET_BYPASS_MUTE, {}, 1).status, OSTREL_STATUS_NO_DEVICE);
    EXPECT_EQ(attached.Attach({extra->Key0, extra->Key1}), OSTREL_STATUS_NO_DEVICE);
  }

  // The last unit goes: no control device to open, but open handles keep working.
  ASSERT_EQ(RunCtl({"unplug", "TAV00001"}).status, 0);
  expect3005();
  // With no units left the control device node is removed, while the server handle opened earlier
  // keeps working.
  EXPECT_FALSE(Exists(RootPath("dev/{A6C1259C-4686-4FDF-B6F1-908973C97E91}")));
  DriverHandle late;
  EXPECT_FALSE(late.Open());
  EXPECT_EQ(late.OpenError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(server.DeviceList().Count, 0u);
  // With no units the streaming state is UNDEFINED.
  EXPECT_EQ(server.Call(IOCTL_OSTREL_GET_STREAMING_STATUS, {}, 36).As<OstrelStreamingStatus>().State,
            OSTREL_STREAMING_STATE_UNDEFINED);

  // The first plug after that brings the control device back, so new handles can open again.
  ASSERT_EQ(RunCtl({"plug"}).status, 0);
  expect3005();
  DriverHandle again;
  EXPECT_TRUE(again.Open()) << again.OpenError();
  EXPECT_EQ(again.DeviceList().Count, 1u);
}

TEST_F(OstreldTest, StopsCleanlyAndRefusesASecondDaemon) {
  // A default-built second daemon on the same root must not come up, and its Stop reports exit
  // status 1.
  Ostreld second;
  EXPECT_FALSE(second.Ready());
  EXPECT_EQ(second.Stop(), 1) << "a second daemon on the same root gives up";

  DriverHandle open;  // an open connection does not hold the daemon up
  ASSERT_TRUE(open.Open());
  EXPECT_EQ(daemon_->Stop(), 0);
  EXPECT_TRUE(daemon_->SaidStopped());
  // Reset so that TearDown does not stop the daemon a second time.
  daemon_.reset();
  EXPECT_FALSE(Exists(RootPath("dev/{A6C1259C-4686-4FDF-B6F1-908973C97E91}")));
  EXPECT_FALSE(Exists(RootPath("dev/ostrelctl")));
  EXPECT_FALSE(Exists(InterfaceEntry("TAV00001")));
  // The connection opened earlier gets ERROR_DEVICE_NOT_CONNECTED instead of an answer once the
  // daemon is gone.
  EXPECT_EQ(open.Call(IOCTL_OSTREL_GET_DRIVER_INFO, {}, 24).status, static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
}

TEST(OstreldCommandLine, RefusalsSayWhatIsWrong) {
  struct Case {
    std::vector<std::string> options;
    const char* text;
  } cases[] = {
      {{"--interface-version", "4294967296.0"}, "--interface-version takes MAJOR.MINOR"},
      {{"--interface-version", "2.18446744073709551617"}, "--interface-version takes MAJOR.MINOR"},
      {{"--interface-version", "2.0.1"}, "--interface-version takes MAJOR.MINOR"},
      {{"--interface-version", "2."}, "--interface-version takes MAJOR.MINOR"},
      {{"--interface-version", "-1.0"}, "--interface-version takes MAJOR.MINOR"},
      {{"--driver-version", "1.4.4294967296"}, "--driver-version takes A.B.C"},
      {{"--driver-version", "99999999999999999999.4.2"}, "--driver-version takes A.B.C"},
      {{"--driver-version", "1.4"}, "--driver-version takes A.B.C"},
  };
  // Every bad version option must exit with 2 and name the format that option takes.
  for (const Case& c : cases) {
    const ProgramRun run = RunOstreld(c.options);
    EXPECT_EQ(run.status, 2) << c.options[1] << "\n" << run.errors;
    EXPECT_NE(run.errors.find(c.text), std::string::npos) << c.options[1] << "\n" << run.errors;
  }
}

TEST(OstreldRoot, APlainFileWhereADirectoryBelongsIsNamed) {
  const std::string base = RootPath("plain-files");
  std::filesystem::create_directories(base + "/root-with-a-plain-dev");
  std::ofstream(base + "/root-with-a-plain-dev/dev") << "not a directory\n";
  std::ofstream(base + "/a-plain-root") << "not a directory\n";
  struct Case {
    std::string root;
    std::string named;  // the entry the message names
  } cases[] = {
      {base + "/root-with-a-plain-dev", base + "/root-with-a-plain-dev/dev"},
      {base + "/a-plain-root", base + "/a-plain-root"},
  };
  // The test root is saved here and restored at the end, because the loop points TAVORN_ROOT at
  // other directories.
  const char* testRoot = std::getenv("TAVORN_ROOT");
  // Copied into a string because the pointer from getenv may not survive the setenv calls in the
  // loop.
  const std::string saved = testRoot != nullptr ? testRoot : "";
  for (const Case& c : cases) {
    setenv("TAVORN_ROOT", c.root.c_str(), 1);
    const ProgramRun run = RunOstreld({"--units", "0"});
    EXPECT_EQ(run.status, 1) << c.root << "\n" << run.errors;
    // The message must name the exact entry that is a plain file, and must not take the failure
    // for another running ostreld.
    EXPECT_NE(run.errors.find(c.named + " is not a directory"), std::string::npos) << c.root << "\n" << run.errors;
    EXPECT_EQ(run.errors.find("another ostreld"), std::string::npos) << c.root << "\n" << run.errors;
  }
  // Puts TAVORN_ROOT back as it was, or unsets it if it was not set, so later tests use the usual
  // root.
  if (testRoot != nullptr)
    setenv("TAVORN_ROOT", saved.c_str(), 1);
  else
    unsetenv("TAVORN_ROOT");
}

}  // namespace

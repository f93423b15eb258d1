// The driver model without sockets: the streaming state machine, the relay's rules, bounded
// queues, the driver's own notifications and who receives them, hot-plug keys, injected failures
// and the ASIO channels built from the names the service sends.
#include <UsbDriverModel.h>
#include <Record.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

namespace ostreld {
namespace {

// Records what the driver asks of its surroundings.
class RecordingCallbacks : public UsbDriverCallbacks {
 public:
  void SignalEvent(ConnectionId id, ULONGLONG handle) override { signals.push_back({id, handle}); }
  void UnitArrived(const Unit& unit) override { arrivals.push_back(unit.Serial()); }
  void UnitRemoved(const Unit& unit) override { removals.push_back(unit.Serial()); }

  std::vector<std::pair<ConnectionId, ULONGLONG>> signals;
  std::vector<std::string> arrivals, removals;
};

template <typename T>
std::vector<BYTE> Bytes(const T& record) {
  const std::span<const BYTE> bytes = BytesOf(record);
  return {bytes.begin(), bytes.end()};
}

struct Result {
  DWORD status;
  std::vector<BYTE> output;
};

class DriverModel : public ::testing::Test {
 protected:
  Result Call(ConnectionId id, DWORD code, std::span<const BYTE> input = {}, DWORD outputSize = 0) {
    Result result;
    result.status = driver.IoControl(id, code, input, outputSize, result.output);
    return result;
  }
  template <typename T>
  requires std::is_trivially_copyable_v<T> Result Call(ConnectionId id, DWORD code, const T& input,
                                                       DWORD outputSize = 0) {
    return Call(id, code, BytesOf(input), outputSize);
  }

  // A connection registered as `kind`, with events (handle values 100 + id and 200 + id).
  ConnectionId Connect(DWORD kind) {
    const ConnectionId id = driver.OpenConnection();
    EXPECT_EQ(Call(id, IOCTL_OSTREL_REGISTER, kind).status, OSTREL_STATUS_SUCCESS);
    const OstrelEventRegistration events = {100u + id, 200u + id};
    EXPECT_EQ(Call(id, IOCTL_OSTREL_SET_EVENTS, events).status, OSTREL_STATUS_SUCCESS);
    return id;
  }

  DWORD Command(ConnectionId id, DWORD command, DWORD argument = 0) {
    return Call(id, IOCTL_OSTREL_SET_STREAMING_STATE, OstrelStreamingCommand{command, argument}).status;
  }

  DWORD State() { return driver.Streaming().state; }

  DWORD Post(ConnectionId id, DWORD type, DWORD code, DWORD transaction = 0, DWORD routing1 = 0, DWORD routing2 = 0,
             DWORD status = 0) {
    OstrelMessage message;
    OstrelMessageInit(message, type, code);
    message.Header.TransactionNumber = transaction;
    message.Header.Routing1 = routing1;
    message.Header.Routing2 = routing2;
    message.Header.Status = status;
    return Call(id, IOCTL_OSTREL_POST_MESSAGE, BytesOf(message).first(OstrelMessagePostSize(message))).status;
  }

  // Reads one message or notification; the status and, on success, the message.
  std::pair<DWORD, OstrelMessage> Read(ConnectionId id, bool notification) {
    Result result =
        Call(id, notification ? IOCTL_OSTREL_READ_NOTIFICATION : IOCTL_OSTREL_READ_MESSAGE, {}, sizeof(OstrelMessage));
    return {result.status, ReadRecord<OstrelMessage>(result.output)};
  }

  // The codes of every notification waiting for `id`, emptying its queue.
  std::vector<DWORD> Drain(ConnectionId id) {
    std::vector<DWORD> codes;
    while (true) {
      const auto [status, message] = Read(id, true);
      if (status != OSTREL_STATUS_SUCCESS) return codes;
      codes.push_back(message.Header.Code);
    }
  }

  const Unit& Plug(UnitDesc desc = {}) {
    const Unit* unit = nullptr;
    EXPECT_EQ(driver.Plug(desc, &unit), "");
    return *unit;
  }

  RecordingCallbacks callbacks;
  UsbDriverModel driver{callbacks, DriverVersion{}, 1};
};

// ---------------------------------------------------------------------------------------------

TEST_F(DriverModel, StreamingStateMachine) {
  // Each case starts from a state reached through the driver's own paths, then issues one command.
  struct Case {
    DWORD from;
    DWORD command;
    DWORD argument;
    DWORD status;
    DWORD to;
  };
  constexpr DWORD OK = OSTREL_STATUS_SUCCESS, NO = OSTREL_STATUS_NOT_ALLOWED, BAD = OSTREL_STATUS_INVALID_PARAMETER;
  const Case cases[] = {
      {0, 1, 0, NO, 0},
      {0, 2, 0, NO, 0},
      {0, 4, 0, NO, 0},
      {0, 6, 0, NO, 0},
      {1, 1, 0, NO, 1},
      {1, 2, 0, OK, 2},
      {1, 2, 1, OK, 2},
      {1, 3, 0, NO, 1},
      {1, 4, 0, NO, 1},
      {1, 5, 0, NO, 1},
      {1, 6, 0, NO, 1},
      {2, 1, 0, NO, 2},
      {2, 2, 0, NO, 2},
      {2, 3, 1, OK, 1},
      {2, 4, 0, OK, 3},
      {2, 5, 0, NO, 2},
      {2, 6, 0, NO, 2},
      {3, 1, 0, NO, 3},
      {3, 3, 0, NO, 3},
      {3, 4, 0, NO, 3},
      {3, 5, 0, OK, 4},
      {3, 6, 0, OK, 2},
      {4, 1, 0, NO, 4},
      {4, 4, 0, NO, 4},
      {4, 5, 0, NO, 4},
      {4, 6, 0, OK, 2},
      {5, 1, 0, OK, 1},
      {5, 2, 0, NO, 5},
      {5, 6, 0, NO, 5},
      // A unit on a USB 1.1 port keeps the driver in state 6 until it leaves.
      {6, 1, 0, OSTREL_STATUS_NOT_IN_HIGH_SPEED_MODE, 6},
      {6, 2, 0, NO, 6},
      // Commands and arguments that do not exist.
      {1, 0, 0, BAD, 1},
      {1, 7, 0, BAD, 1},
      {1, 2, 2, BAD, 1},
      {2, 3, 2, BAD, 2},
      {2, 4, 1, BAD, 2},
      {3, 5, 1, BAD, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "state " << c.from << ", command " << c.command << " " << c.argument);
    RecordingCallbacks caseCallbacks;
    UsbDriverModel d(caseCallbacks, DriverVersion{}, 1);
    const ConnectionId server = d.OpenConnection();
    std::vector<BYTE> out;
    auto command = [&](DWORD cmd, DWORD argument) {
      return d.IoControl(server, IOCTL_OSTREL_SET_STREAMING_STATE, BytesOf(OstrelStreamingCommand{cmd, argument}), 0,
                         out);
    };
    ASSERT_EQ(d.IoControl(server, IOCTL_OSTREL_REGISTER, BytesOf(DWORD{0}), 0, out), OSTREL_STATUS_SUCCESS);
    if (c.from != 0) {
      ASSERT_EQ(d.Plug({}), "");
    }
    // Up the ladder as far as the case needs: ready, prepared, running, then broken.
    const DWORD ladder[] = {2, 4, 5};
    for (DWORD step = 0; step < 3 && c.from >= step + 2 && c.from <= 5; ++step) {
      ASSERT_EQ(command(ladder[step], 0), OK);
    }
    if (c.from == 5) {
      ASSERT_EQ(d.BreakStream(), "");
    }
    if (c.from == 6) {
      UnitDesc slow;
      slow.highSpeed = false;
      ASSERT_EQ(d.Plug(slow), "");
    }
    ASSERT_EQ(d.Streaming().state, c.from);
    EXPECT_EQ(command(c.command, c.argument), c.status);
    EXPECT_EQ(d.Streaming().state, c.to);
  }
}

TEST_F(DriverModel, StateFollowsUnitsComingAndGoing) {
  const ConnectionId server = Connect(OSTREL_CONNECTION_SERVER);
  EXPECT_EQ(State(), OSTREL_STREAMING_STATE_UNDEFINED);
  const Unit& first = Plug();
  const std::string firstSerial = first.Serial();
  EXPECT_EQ(State(), OSTREL_STREAMING_STATE_DOWN);
  Plug();
  for (DWORD command : {2u, 4u, 5u}) ASSERT_EQ(Command(server, command), OSTREL_STATUS_SUCCESS);

  // The streaming unit leaves while running: the stream breaks and the next unit streams.
  ASSERT_EQ(driver.Unplug(firstSerial), "");
  EXPECT_EQ(State(), OSTREL_STREAMING_STATE_ERROR);
  EXPECT_EQ(driver.ErrorCounters().StreamingErrors, 1u);
  EXPECT_TRUE(driver.Units().front()->Streaming());
  EXPECT_EQ(Command(server, 1), OSTREL_STATUS_SUCCESS);

  // A unit on a USB 1.1 port: state 6, and a reset works only once it has gone.
  UnitDesc slow;
  slow.serial = "SLOW";
  slow.highSpeed = false;
  Plug(slow);
  EXPECT_EQ(State(), OSTREL_STREAMING_STATE_NOT_SUPPORTED);
  EXPECT_EQ(Command(server, 1), OSTREL_STATUS_NOT_IN_HIGH_SPEED_MODE);
  ASSERT_EQ(driver.Unplug("SLOW"), "");
  EXPECT_EQ(Command(server, 1), OSTREL_STATUS_SUCCESS);
  EXPECT_EQ(State(), OSTREL_STREAMING_STATE_DOWN);

  ASSERT_EQ(driver.Unplug(driver.Units().front()->Serial()), "");
  EXPECT_EQ(State(), OSTREL_STREAMING_STATE_UNDEFINED);
}

TEST_F(DriverModel, OnlyTheServerChangesStreamingSettingsAndOnlyWhileDown) {
  Plug();
  const ConnectionId server = Connect(OSTREL_CONNECTION_SERVER);
  const ConnectionId client = Connect(OSTREL_CONNECTION_CLIENT);
  const OstrelBufferSizeRequest buffers = {3, 2, UsbDriverModel::kBufferPassBack};
  const OstrelStreamingDeviceSelection all = {0, 0, 1};
  struct Case {
    const char* what;
    DWORD code;
    std::vector<BYTE> input;
  } cases[] = {
      {"rate", IOCTL_OSTREL_SET_SAMPLE_RATE, Bytes(DWORD{96000})},
      {"buffers", IOCTL_OSTREL_SET_BUFFER_SIZES, Bytes(buffers)},
      {"streaming unit", IOCTL_OSTREL_SELECT_STREAMING_DEVICE, Bytes(all)},
  };
  ASSERT_EQ(Command(server, 2), OSTREL_STATUS_SUCCESS);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Call(client, c.code, c.input).status, OSTREL_STATUS_NOT_ALLOWED);
    EXPECT_EQ(Call(server, c.code, c.input).status, OSTREL_STATUS_NOT_ALLOWED) << "ready";
  }
  ASSERT_EQ(Command(server, 3), OSTREL_STATUS_SUCCESS);
  for (const Case& c : cases) EXPECT_EQ(Call(server, c.code, c.input).status, OSTREL_STATUS_SUCCESS) << c.what;
  EXPECT_EQ(driver.Streaming().sampleRate, 96000u);
  EXPECT_EQ(driver.Streaming().mode, OSTREL_STREAMING_MODE_ALL);
  // Latencies follow from the setting and the rate: setting 3 is 512 samples at 48 kHz, 1024 at 96 kHz.
  EXPECT_EQ(driver.BufferSizes().LatencyFirstUs, 10666u);

  EXPECT_EQ(Call(server, IOCTL_OSTREL_SET_SAMPLE_RATE, DWORD{12345}).status, OSTREL_STATUS_INVALID_SAMPLE_RATE);
  const OstrelBufferSizeRequest wrongPassBack = {1, 1, 7};
  EXPECT_EQ(Call(server, IOCTL_OSTREL_SET_BUFFER_SIZES, wrongPassBack).status, OSTREL_STATUS_INVALID_PARAMETER);
  const OstrelStreamingDeviceSelection unknown = {99, 99, 0};
  EXPECT_EQ(Call(server, IOCTL_OSTREL_SELECT_STREAMING_DEVICE, unknown).status, OSTREL_STATUS_OBJECT_NOT_FOUND);
}

TEST_F(DriverModel, RelayRoutesRepliesByTheRoutingWords) {
  EXPECT_EQ(Post(Connect(OSTREL_CONNECTION_CLIENT), OSTREL_MSG_TYPE_REQUEST, 1001, 1), OSTREL_STATUS_NO_SERVER);
  const ConnectionId server = Connect(OSTREL_CONNECTION_SERVER);
  const ConnectionId a = Connect(OSTREL_CONNECTION_CLIENT);
  const ConnectionId b = Connect(OSTREL_CONNECTION_AUXILIARY_A);
  ASSERT_EQ(Post(a, OSTREL_MSG_TYPE_REQUEST, 1001, 7), OSTREL_STATUS_SUCCESS);
  ASSERT_EQ(Post(b, OSTREL_MSG_TYPE_REQUEST, 1005, 7), OSTREL_STATUS_SUCCESS);
  auto [s1, fromA] = Read(server, false);
  auto [s2, fromB] = Read(server, false);
  ASSERT_EQ(s1, OSTREL_STATUS_SUCCESS);
  ASSERT_EQ(s2, OSTREL_STATUS_SUCCESS);
  EXPECT_EQ(Read(server, false).first, OSTREL_STATUS_NO_MORE_ITEMS);
  EXPECT_EQ(fromA.Header.Code, 1001u);
  EXPECT_NE(fromA.Header.Routing1, fromB.Header.Routing1) << "the routing words name the poster";

  // Replies go back by the routing words only, whatever the transaction numbers.
  ASSERT_EQ(Post(server, OSTREL_MSG_TYPE_REPLY, 2001, 7, fromB.Header.Routing1, fromB.Header.Routing2, 22),
            OSTREL_STATUS_SUCCESS);
  ASSERT_EQ(Post(server, OSTREL_MSG_TYPE_REPLY, 2001, 7, fromA.Header.Routing1, fromA.Header.Routing2, 11),
            OSTREL_STATUS_SUCCESS);
  EXPECT_EQ(Read(a, false).second.Header.Status, 11u);
  EXPECT_EQ(Read(b, false).second.Header.Status, 22u);
  EXPECT_EQ(Read(a, false).first, OSTREL_STATUS_NO_MORE_ITEMS);

  struct Refusal {
    const char* what;
    ConnectionId poster;
    DWORD type;
    DWORD routing1;
    DWORD routing2;
    DWORD status;
  } refusals[] = {
      {"forged routing words", server, OSTREL_MSG_TYPE_REPLY, fromA.Header.Routing1, fromA.Header.Routing2 + 1,
       OSTREL_STATUS_INITIATOR_NOT_FOUND},
      {"routing words never given", server, OSTREL_MSG_TYPE_REPLY, 0, 0, OSTREL_STATUS_INITIATOR_NOT_FOUND},
      {"request from the server", server, OSTREL_MSG_TYPE_REQUEST, 0, 0, OSTREL_STATUS_WRONG_DIRECTION},
      {"reply from a client", a, OSTREL_MSG_TYPE_REPLY, 0, 0, OSTREL_STATUS_WRONG_DIRECTION},
      {"notification from a client", a, OSTREL_MSG_TYPE_NOTIFICATION, 0, 0, OSTREL_STATUS_WRONG_DIRECTION},
      {"unknown type", a, 4, 0, 0, OSTREL_STATUS_INVALID_MSG_TYPE},
      {"unregistered poster", driver.OpenConnection(), OSTREL_MSG_TYPE_REQUEST, 0, 0, OSTREL_STATUS_NOT_ALLOWED},
  };
  for (const Refusal& r : refusals) EXPECT_EQ(Post(r.poster, r.type, 1, 1, r.routing1, r.routing2), r.status) << r.what;

  // A reply for a connection that has gone is dropped without failing the server.
  driver.CloseConnection(a);
  EXPECT_EQ(Post(server, OSTREL_MSG_TYPE_REPLY, 2001, 7, fromA.Header.Routing1, fromA.Header.Routing2),
            OSTREL_STATUS_SUCCESS);
  EXPECT_EQ(driver.Relay().droppedReplies, 1u);

  // One server at a time; when it goes, another may register.
  const ConnectionId second = driver.OpenConnection();
  EXPECT_EQ(Call(second, IOCTL_OSTREL_REGISTER, DWORD{0}).status, OSTREL_STATUS_ALREADY_DONE);
  EXPECT_EQ(Call(b, IOCTL_OSTREL_REGISTER, DWORD{2}).status, OSTREL_STATUS_ALREADY_DONE) << "kind is declared once";
  EXPECT_EQ(Call(second, IOCTL_OSTREL_REGISTER, DWORD{1}).status, OSTREL_STATUS_INVALID_PARAMETER);
  driver.CloseConnection(server);
  EXPECT_EQ(Call(second, IOCTL_OSTREL_REGISTER, DWORD{0}).status, OSTREL_STATUS_SUCCESS);
}

TEST_F(DriverModel, MessageHeadersAreChecked) {
  const ConnectionId client = Connect(OSTREL_CONNECTION_CLIENT);
  Connect(OSTREL_CONNECTION_SERVER);
  OstrelMessage message;
  OstrelMessageInit(message, OSTREL_MSG_TYPE_REQUEST, 1001);
  ASSERT_EQ(OstrelMessageSetData(message, "abcd", 4), OSTREL_STATUS_SUCCESS);
  struct Case {
    const char* what;
    DWORD headerSize;
    DWORD dataLength;
    DWORD postSize;
    DWORD status;
  } cases[] = {
      {"as it should be", 32, 4, 36, OSTREL_STATUS_SUCCESS},
      {"header size field", 28, 4, 36, OSTREL_STATUS_INVALID_HD_SIZE},
      {"data length beyond the bytes sent", 32, 5, 36, OSTREL_STATUS_INVALID_INBUFFER_SIZE},
      {"data length short of the bytes sent", 32, 3, 36, OSTREL_STATUS_INVALID_INBUFFER_SIZE},
      {"data length beyond the data area", 32, 0xFFFFFFFF, 36, OSTREL_STATUS_INVALID_INBUFFER_SIZE},
  };
  for (const Case& c : cases) {
    message.Header.HeaderSize = c.headerSize;
    message.Header.DataLength = c.dataLength;
    EXPECT_EQ(Call(client, IOCTL_OSTREL_POST_MESSAGE, BytesOf(message).first(c.postSize)).status, c.status) << c.what;
  }
}

TEST_F(DriverModel, FullQueuesRefusePostsAndDropDriverNotifications) {
  Plug();
  const ConnectionId server = Connect(OSTREL_CONNECTION_SERVER);
  const ConnectionId client = Connect(OSTREL_CONNECTION_CLIENT);
  callbacks.signals.clear();
  for (size_t i = 0; i < UsbDriverModel::kQueueCapacity; ++i)
    ASSERT_EQ(Post(client, OSTREL_MSG_TYPE_REQUEST, 1001, static_cast<DWORD>(i + 1)), OSTREL_STATUS_SUCCESS) << i;
  EXPECT_EQ(Post(client, OSTREL_MSG_TYPE_REQUEST, 1001, 999), OSTREL_STATUS_NO_RESOURCES);
  EXPECT_EQ(callbacks.signals.size(), UsbDriverModel::kQueueCapacity) << "the message event is set on every new entry";
  EXPECT_EQ(callbacks.signals.front(), (std::pair<ConnectionId, ULONGLONG>{server, 100u + server}));
  // Room again after one read; the oldest entry comes first.
  EXPECT_EQ(Read(server, false).second.Header.TransactionNumber, 1u);
  EXPECT_EQ(Post(client, OSTREL_MSG_TYPE_REQUEST, 1001, 257), OSTREL_STATUS_SUCCESS);

  // The server's notifications to a client whose queue is full.
  for (size_t i = 0; i < UsbDriverModel::kQueueCapacity; ++i)
    ASSERT_EQ(Post(server, OSTREL_MSG_TYPE_NOTIFICATION, 3010), OSTREL_STATUS_SUCCESS) << i;
  EXPECT_EQ(Post(server, OSTREL_MSG_TYPE_NOTIFICATION, 3010), OSTREL_STATUS_NO_RESOURCES);
  // The driver's own notifications to a full queue are dropped, and counted.
  ASSERT_EQ(driver.PostNotification(OSTREL_NOTIFICATION_SETTINGS_CHANGED, {}, kToClients), "");
  EXPECT_EQ(driver.Relay().droppedNotifications, 1u);
  EXPECT_EQ(Drain(client).size(), UsbDriverModel::kQueueCapacity);
  EXPECT_EQ(Read(client, true).first, OSTREL_STATUS_NO_MORE_ITEMS);
}

TEST_F(DriverModel, QueueKeepsOrderAndContentsAsItWrapsAndGrows) {
  Plug();
  const ConnectionId server = Connect(OSTREL_CONNECTION_SERVER);
  const ConnectionId client = Connect(OSTREL_CONNECTION_CLIENT);
  // Requests whose data lengths differ, so that an entry used again after a longer message
  // would show that message's bytes in a shorter one's data area.
  DWORD posted = 0, read = 0;
  const auto post = [&](int count) {
    for (int i = 0; i < count; ++i) {
      ++posted;
      OstrelMessage message;
      OstrelMessageInit(message, OSTREL_MSG_TYPE_REQUEST, 1001);
      message.Header.TransactionNumber = posted;
      std::vector<BYTE> data(posted % 3 == 0 ? 0 : 40 + posted, static_cast<BYTE>(posted));
      OstrelMessageSetData(message, data.data(), static_cast<DWORD>(data.size()));
      ASSERT_EQ(Call(client, IOCTL_OSTREL_POST_MESSAGE, BytesOf(message).first(OstrelMessagePostSize(message))).status,
                OSTREL_STATUS_SUCCESS);
    }
  };
  const auto take = [&](int count) {
    for (int i = 0; i < count; ++i) {
      ++read;
      const auto [status, message] = Read(server, false);
      ASSERT_EQ(status, OSTREL_STATUS_SUCCESS) << "message " << read;
      EXPECT_EQ(message.Header.TransactionNumber, read);
      const DWORD length = read % 3 == 0 ? 0 : 40 + read;
      EXPECT_EQ(message.Header.DataLength, length) << "message " << read;
      for (DWORD b = 0; b < OSTREL_MESSAGE_MAX_DATA; ++b)
        ASSERT_EQ(message.Data[b], b < length ? static_cast<BYTE>(read) : 0) << "message " << read << ", byte " << b;
    }
  };
  // Reads between the posts move the oldest entry along, so the queue wraps and then grows while
  // wrapped (twice), and is drained and filled again.
  post(3);
  take(2);
  post(6);
  take(5);
  post(12);
  take(14);
  EXPECT_EQ(Read(server, false).first, OSTREL_STATUS_NO_MORE_ITEMS);
  post(9);
  take(9);
  EXPECT_EQ(Read(server, false).first, OSTREL_STATUS_NO_MORE_ITEMS);
}

TEST_F(DriverModel, DriverNotificationsReachTheirReceivers) {
  const Unit& unit = Plug();
  const std::string serial = unit.Serial();
  const OstrelDeviceKey key = unit.Key();
  const ConnectionId server = Connect(OSTREL_CONNECTION_SERVER);
  const ConnectionId client = Connect(OSTREL_CONNECTION_CLIENT);
  const ConnectionId plain = Connect(OSTREL_CONNECTION_AUXILIARY_B);
  const ConnectionId attached = driver.OpenConnection();
  ASSERT_EQ(Call(attached, IOCTL_OSTREL_ATTACH, key).status, OSTREL_STATUS_SUCCESS);
  UnitDesc otherSpec;
  otherSpec.serial = "OTHER";
  const OstrelDeviceKey other = Plug(otherSpec).Key();

  OstrelMixerOutputGain gain = {};
  gain.Gain = -600;
  OstrelMixerCrossPoint cross = {};
  cross.Input.PinType = OSTREL_PIN_TYPE_ANALOG;
  cross.Connected = 1;
  const OstrelSpdifPassThrough passThrough = {0, 0, 1};
  OstrelSoundDeviceNameTable names = {};
  names.RenderCount = 1;
  names.Render[0].Kind = OSTREL_CHANNEL_KIND_ANALOG;
  names.Render[0].PairCount = 1;
  ASSERT_EQ(Call(attached, IOCTL_OSTREL_SET_SOUND_DEVICE_NAMES, names).status, OSTREL_STATUS_SUCCESS);

  struct Case {
    const char* what;
    std::function<void()> action;
    DWORD code;
    bool server, client;
    size_t dataLength;
  } cases[] = {
      {"unit plugged", [&] { ASSERT_EQ(driver.Plug({}), ""); }, 3005, true, false, 0},
      {"unit unplugged", [&] { ASSERT_EQ(driver.Unplug("TAV00002"), ""); }, 3005, true, false, 0},
      {"rate changed", [&] { Call(server, IOCTL_OSTREL_SET_SAMPLE_RATE, DWORD{44100}); }, 3001, false, true, 0},
      {"buffers changed",
       [&] {
         Call(server, IOCTL_OSTREL_SET_BUFFER_SIZES, OstrelBufferSizeRequest{0, 0, UsbDriverModel::kBufferPassBack});
       },
       3001, false, true, 0},
      {"pass-through switched", [&] { Call(attached, IOCTL_OSTREL_SET_SPDIF_PASS_THROUGH, passThrough); }, 3040, false,
       true, 8},
      {"bypass switched", [&] { Call(attached, IOCTL_OSTREL_SET_BYPASS_MUTE, BYTE{1}); }, 3040, false, true, 8},
      {"S/PDIF signal",
       [&] {
         ASSERT_EQ(driver.SetSpdifSignal(serial, {3, 1, 44100}), "");
       },
       3040, false, true, 8},
      {"streaming unit chosen",
       [&] {
         Call(server, IOCTL_OSTREL_SELECT_STREAMING_DEVICE, OstrelStreamingDeviceSelection{other.Key0, other.Key1, 0});
       },
       3040, false, true, 8},
      {"mixer pins changed",
       [&] {
         ASSERT_EQ(driver.SetPins(serial, PinCounts{8, 2, 2, 8, 2, 8, 2}), "");
       },
       3050, false, true, 8},
      {"output gains changed", [&] { Call(attached, IOCTL_OSTREL_SET_OUTPUT_GAINS, gain, sizeof gain); }, 3051, true,
       true, 8},
      {"cross points changed", [&] { Call(attached, IOCTL_OSTREL_SET_CROSS_POINT_GAINS, cross, sizeof cross); }, 3052,
       false, true, 8},
      {"Windows volume", [&] { ASSERT_EQ(driver.SetWdmVolume(serial, 2, 0, std::nullopt, -65536, false), ""); }, 3060,
       true, false, 16},
      {"stream opened", [&] { ASSERT_EQ(driver.OpenStream(), ""); }, 3003, true, false, 0},
      {"stream closed", [&] { ASSERT_EQ(driver.CloseStream(), ""); }, 3004, true, false, 0},
      {"ASIO client started", [&] { ASSERT_EQ(driver.StartAsioClient(), ""); }, 3015, true, false, 8},
      {"ASIO client stopped", [&] { ASSERT_EQ(driver.StopAsioClient(), ""); }, 3016, true, false, 8},
      {"any notification", [&] { ASSERT_EQ(driver.PostNotification(4242, {}, kToBoth), ""); }, 4242, true, true, 0},
      {"client registered", [&] { Connect(OSTREL_CONNECTION_CLIENT); }, 3020, true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Drain(server);
    Drain(client);
    c.action();
    const auto [serverStatus, toServer] = Read(server, true);
    const auto [clientStatus, toClient] = Read(client, true);
    EXPECT_EQ(serverStatus == OSTREL_STATUS_SUCCESS && toServer.Header.Code == c.code, c.server);
    EXPECT_EQ(clientStatus == OSTREL_STATUS_SUCCESS && toClient.Header.Code == c.code, c.client);
    const OstrelMessage& received = c.server ? toServer : toClient;
    EXPECT_EQ(received.Header.Type, OSTREL_MSG_TYPE_NOTIFICATION);
    EXPECT_EQ(received.Header.DataLength, c.dataLength);
    // Notifications about a unit begin with its key; 3015 and 3016 carry (client number, clients running).
    if (c.code == OSTREL_NOTIFICATION_3015 || c.code == OSTREL_NOTIFICATION_3016) {
      EXPECT_EQ(ReadRecord<DWORD>(received.Data, 4), c.code == OSTREL_NOTIFICATION_3015 ? 1u : 0u);
    } else if (c.dataLength >= 8) {
      EXPECT_EQ(ReadRecord<OstrelDeviceKey>(received.Data), key);
    }
    EXPECT_EQ(Read(plain, true).first, OSTREL_STATUS_NO_MORE_ITEMS) << "kinds 3 and 4 receive nothing";
  }
  // Setting what is already set changes nothing, and tells nobody.
  Drain(server);
  Drain(client);
  Call(attached, IOCTL_OSTREL_SET_OUTPUT_GAINS, gain, sizeof gain);
  Call(attached, IOCTL_OSTREL_SET_BYPASS_MUTE, BYTE{1});
  Call(server, IOCTL_OSTREL_SET_SAMPLE_RATE, DWORD{44100});
  EXPECT_TRUE(Drain(server).empty());
  EXPECT_TRUE(Drain(client).empty());
}

TEST_F(DriverModel, HotPlugGivesNewKeysEveryTime) {
  const ConnectionId handle = driver.OpenConnection();
  std::set<std::pair<DWORD, DWORD>> keys;
  for (int round = 0; round < 3; ++round) {
    UnitDesc desc;
    desc.serial = "SAME";
    const OstrelDeviceKey key = Plug(desc).Key();
    EXPECT_TRUE(keys.insert({key.Key0, key.Key1}).second) << "round " << round;
    ASSERT_EQ(Call(handle, IOCTL_OSTREL_ATTACH, key).status, OSTREL_STATUS_SUCCESS);
    EXPECT_EQ(Call(handle, IOCTL_OSTREL_GET_BYPASS_MUTE, {}, 1).status, OSTREL_STATUS_SUCCESS);
    ASSERT_EQ(driver.Unplug("SAME"), "");
    EXPECT_EQ(Call(handle, IOCTL_OSTREL_GET_BYPASS_MUTE, {}, 1).status, OSTREL_STATUS_NO_DEVICE)
        << "the handle stays bound to the old key";
    EXPECT_EQ(Call(handle, IOCTL_OSTREL_ATTACH, key).status, OSTREL_STATUS_NO_DEVICE);
  }
  EXPECT_EQ(callbacks.arrivals, (std::vector<std::string>{"SAME", "SAME", "SAME"}));
  EXPECT_EQ(callbacks.removals, callbacks.arrivals);

  // Up to 8 units, in plug order, each serial once.
  for (int i = 0; i < 8; ++i) Plug();
  EXPECT_NE(driver.Plug({}), "");
  ASSERT_EQ(driver.Unplug("TAV00003"), "");
  UnitDesc duplicate;
  duplicate.serial = "TAV00004";
  EXPECT_NE(driver.Plug(duplicate), "");
  EXPECT_EQ(Plug().Serial(), "TAV00003");
  Result list = Call(handle, IOCTL_OSTREL_GET_DEVICE_LIST, {}, sizeof(OstrelDeviceList));
  const auto devices = ReadRecord<OstrelDeviceList>(list.output);
  ASSERT_EQ(devices.Count, 8u);
  EXPECT_EQ(std::u16string(devices.Devices[7].SerialNumber), u"TAV00003");
}

TEST_F(DriverModel, InjectedFailuresAnswerInsteadOfTheDriver) {
  const Unit& first = Plug();
  const Unit& second = Plug();
  const ConnectionId a = driver.OpenConnection(), b = driver.OpenConnection();
  ASSERT_EQ(Call(a, IOCTL_OSTREL_ATTACH, first.Key()).status, OSTREL_STATUS_SUCCESS);
  ASSERT_EQ(Call(b, IOCTL_OSTREL_ATTACH, second.Key()).status, OSTREL_STATUS_SUCCESS);
  auto bypass = [&](ConnectionId id) { return Call(id, IOCTL_OSTREL_GET_BYPASS_VOLUME, {}, 1).status; };

  ASSERT_EQ(driver.InjectFailure({IOCTL_OSTREL_GET_BYPASS_VOLUME, OSTREL_STATUS_NOT_POSSIBLE, 2, false, ""}), "");
  EXPECT_EQ(bypass(a), OSTREL_STATUS_NOT_POSSIBLE);
  EXPECT_EQ(bypass(b), OSTREL_STATUS_NOT_POSSIBLE);
  EXPECT_EQ(bypass(a), OSTREL_STATUS_SUCCESS);

  ASSERT_EQ(driver.InjectFailure({IOCTL_OSTREL_GET_BYPASS_VOLUME, OSTREL_STATUS_FAILED, 0, true, second.Serial()}), "");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(bypass(a), OSTREL_STATUS_SUCCESS);
    EXPECT_EQ(bypass(b), OSTREL_STATUS_FAILED);
  }
  driver.ClearFailures();
  EXPECT_EQ(bypass(b), OSTREL_STATUS_SUCCESS);
  EXPECT_NE(driver.InjectFailure({0x1234, OSTREL_STATUS_FAILED, 1, false, ""}), "") << "unknown code";
}

TEST_F(DriverModel, AsioChannelsAreNamedByTheService) {
  const Unit& unit = Plug();
  const ConnectionId handle = driver.OpenConnection();
  ASSERT_EQ(Call(handle, IOCTL_OSTREL_ATTACH, unit.Key()).status, OSTREL_STATUS_SUCCESS);
  auto names = std::make_unique<OstrelChannelNameTable>();
  names->InputCount = 3;
  names->OutputCount = 1;
  const char16_t* inputNames[] = {u"In 1", u"In 2", u"SPDIF In 1"};
  for (DWORD i = 0; i < 3; ++i) {
    names->Inputs[i].Kind = i < 2 ? OSTREL_CHANNEL_KIND_ANALOG : OSTREL_CHANNEL_KIND_SPDIF;
    names->Inputs[i].Side = i & 1;
    std::u16string(inputNames[i]).copy(names->Inputs[i].Name, OSTREL_CHANNEL_NAME_CHARS - 1);
  }
  names->Outputs[0].Kind = OSTREL_CHANNEL_KIND_ANALOG;
  std::fill(std::begin(names->Outputs[0].Name), std::end(names->Outputs[0].Name), u'x');  // not terminated
  ASSERT_EQ(Call(handle, IOCTL_OSTREL_SET_CHANNEL_NAMES, *names).status, OSTREL_STATUS_SUCCESS);

  const auto inputs =
      ReadRecord<OstrelAsioChannelList>(Call(handle, IOCTL_OSTREL_GET_ASIO_INPUT_CHANNELS, {}, 772).output);
  ASSERT_EQ(inputs.Count, 3u);
  const Result info = Call(handle, IOCTL_OSTREL_GET_ASIO_CHANNEL_INFO, inputs.Channels[2], 108);
  ASSERT_EQ(info.status, OSTREL_STATUS_SUCCESS);
  const auto record = ReadRecord<OstrelAsioChannelInfo>(info.output);
  EXPECT_EQ(std::u16string(record.Name), u"SPDIF In 1");
  EXPECT_EQ((OstrelDeviceKey{record.Key0, record.Key1}), unit.Key());
  const auto outputs =
      ReadRecord<OstrelAsioChannelList>(Call(handle, IOCTL_OSTREL_GET_ASIO_OUTPUT_CHANNELS, {}, 772).output);
  ASSERT_EQ(outputs.Count, 1u);
  const auto output = ReadRecord<OstrelAsioChannelInfo>(
      Call(handle, IOCTL_OSTREL_GET_ASIO_CHANNEL_INFO, outputs.Channels[0], 108).output);
  EXPECT_EQ(std::u16string(output.Name).size(), OSTREL_CHANNEL_NAME_CHARS - 1) << "kept terminated";

  const OstrelAsioChannelRef missing[] = {
      {inputs.Channels[0].Ref0, 3}, {inputs.Channels[0].Ref0 + 1, 0}, {inputs.Channels[0].Ref0, 0x200}};
  for (const OstrelAsioChannelRef& ref : missing)
    EXPECT_EQ(Call(handle, IOCTL_OSTREL_GET_ASIO_CHANNEL_INFO, ref, 108).status, OSTREL_STATUS_OBJECT_NOT_FOUND)
        << ref.Ref0 << " " << ref.Ref1;
  names->InputCount = 33;
  EXPECT_EQ(Call(handle, IOCTL_OSTREL_SET_CHANNEL_NAMES, *names).status, OSTREL_STATUS_INVALID_PARAMETER);
}

// Every change of the streaming state reaches the clients as 3001, and every unit whose S/PDIF
// input now reads otherwise as 3040 with its key; a unit that is not selected for streaming keeps
// reporting its input as not streaming, whatever signal is there.
TEST_F(DriverModel, StreamingStateChangesAndSpdifReportsAreAnnounced) {
  const OstrelDeviceKey streaming = Plug().Key();
  const OstrelDeviceKey idle = Plug().Key();
  UnitDesc bare;
  bare.serial = "BARE";
  bare.spdifInput = false;
  Plug(bare);
  for (const char* serial : {"TAV00001", "TAV00002"}) ASSERT_EQ(driver.SetSpdifSignal(serial, {3, 1, 44100}), "");
  const ConnectionId server = Connect(OSTREL_CONNECTION_SERVER);
  const ConnectionId client = Connect(OSTREL_CONNECTION_CLIENT);
  const ConnectionId idleHandle = driver.OpenConnection();
  ASSERT_EQ(Call(idleHandle, IOCTL_OSTREL_ATTACH, idle).status, OSTREL_STATUS_SUCCESS);

  // The notifications of the client in order: (code, key0 or 0).
  auto told = [&] {
    std::vector<std::pair<DWORD, DWORD>> codes;
    for (;;) {
      const auto [status, message] = Read(client, true);
      if (status != OSTREL_STATUS_SUCCESS) return codes;
      codes.push_back({message.Header.Code,
                       message.Header.DataLength == 8 ? ReadRecord<OstrelDeviceKey>(message.Data).Key0 : 0});
    }
  };
  using Told = std::vector<std::pair<DWORD, DWORD>>;
  struct Case {
    const char* what;
    std::function<void()> action;
    DWORD state;
    Told expected;
  } cases[] = {
      {"bring-up: the streaming unit's input reads its signal",
       [&] { ASSERT_EQ(Command(server, OSTREL_STREAMING_COMMAND_BRING_UP), OSTREL_STATUS_SUCCESS); },
       OSTREL_STREAMING_STATE_READY, Told{{3001, 0}, {3040, streaming.Key0}}},
      {"prepare: the reports stay",
       [&] { ASSERT_EQ(Command(server, OSTREL_STREAMING_COMMAND_PREPARE), OSTREL_STATUS_SUCCESS); },
       OSTREL_STREAMING_STATE_PREPARED, Told{{3001, 0}}},
      {"a refused command changes nothing",
       [&] { ASSERT_EQ(Command(server, OSTREL_STREAMING_COMMAND_BRING_UP), OSTREL_STATUS_NOT_ALLOWED); },
       OSTREL_STREAMING_STATE_PREPARED, Told{}},
      {"start", [&] { ASSERT_EQ(Command(server, OSTREL_STREAMING_COMMAND_START), OSTREL_STATUS_SUCCESS); },
       OSTREL_STREAMING_STATE_RUNNING, Told{{3001, 0}}},
      {"the stream breaks: the input reads not streaming again", [&] { ASSERT_EQ(driver.BreakStream(), ""); },
       OSTREL_STREAMING_STATE_ERROR, Told{{3001, 0}, {3040, streaming.Key0}}},
      {"reset", [&] { ASSERT_EQ(Command(server, OSTREL_STREAMING_COMMAND_RESET), OSTREL_STATUS_SUCCESS); },
       OSTREL_STREAMING_STATE_DOWN, Told{{3001, 0}}},
  };
  told();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.action();
    EXPECT_EQ(State(), c.state);
    EXPECT_EQ(told(), c.expected);
    // The unit that is not selected for streaming reports no signal in any state.
    const Result report = Call(idleHandle, IOCTL_OSTREL_GET_SPDIF_INPUT_STATUS, OstrelSpdifStatus{}, 16);
    ASSERT_EQ(report.status, OSTREL_STATUS_SUCCESS);
    const auto spdif = ReadRecord<OstrelSpdifStatus>(report.output);
    EXPECT_EQ(spdif.LockState, OSTREL_SPDIF_NOT_STREAMING);
    EXPECT_EQ(spdif.Format, OSTREL_SPDIF_FORMAT_UNKNOWN);
    EXPECT_EQ(spdif.SampleRate, 0u);
  }

  // Streaming all units while ready: both inputs read their signal; each unit is told once.
  ASSERT_EQ(Command(server, OSTREL_STREAMING_COMMAND_BRING_UP), OSTREL_STATUS_SUCCESS);
  told();
  ASSERT_EQ(Command(server, OSTREL_STREAMING_COMMAND_BRING_DOWN), OSTREL_STATUS_SUCCESS);
  EXPECT_EQ(told(), (Told{{3001, 0}, {3040, streaming.Key0}}));
  ASSERT_EQ(Call(server, IOCTL_OSTREL_SELECT_STREAMING_DEVICE, OstrelStreamingDeviceSelection{0, 0, 1}).status,
            OSTREL_STATUS_SUCCESS);
  EXPECT_EQ(told(), (Told{{3040, idle.Key0}, {3040, driver.Units()[2]->Key().Key0}})) << "flags only";
  ASSERT_EQ(Command(server, OSTREL_STREAMING_COMMAND_BRING_UP), OSTREL_STATUS_SUCCESS);
  EXPECT_EQ(told(), (Told{{3001, 0}, {3040, streaming.Key0}, {3040, idle.Key0}})) << "not the unit without input";

  // The last unit leaving leaves the state undefined.
  for (const char* serial : {"TAV00001", "TAV00002", "BARE"}) ASSERT_EQ(driver.Unplug(serial), "");
  const Told last = told();
  EXPECT_EQ(std::count(last.begin(), last.end(), std::pair<DWORD, DWORD>{3001, 0}), 1) << "undefined once";
  EXPECT_EQ(State(), OSTREL_STREAMING_STATE_UNDEFINED);
}

// The policy's bit 0 forbids the rate changes that streams and audio programs ask for; the
// service's own rate changes (the user's choice on the sample-rate page) stay allowed.
TEST_F(DriverModel, PolicyForbidsRateChangesAskedForByStreamsAndPrograms) {
  const std::string serial = Plug().Serial();
  const ConnectionId server = Connect(OSTREL_CONNECTION_SERVER);
  const ConnectionId client = Connect(OSTREL_CONNECTION_CLIENT);
  enum Path { Stream, Program, Service };
  struct Case {
    Path path;
    DWORD policy;
    DWORD rate;
    bool changes;
  } cases[] = {
      {Stream, 0, 96000, true},      {Stream, 1, 44100, false},  {Stream, 1, 48000, true},  // the current rate
      {Program, 0, 88200, true},     {Program, 1, 44100, false}, {Program, 0x2, 44100, true},
      {Service, 1, 176400, true},    {Stream, 0x3, 44100, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "path " << c.path << ", policy " << c.policy << ", rate " << c.rate);
    ASSERT_EQ(Call(server, IOCTL_OSTREL_SET_SAMPLE_RATE, DWORD{48000}).status, OSTREL_STATUS_SUCCESS);
    ASSERT_EQ(Call(server, IOCTL_OSTREL_SET_POLICY, OstrelPolicyFlags{c.policy}).status, OSTREL_STATUS_SUCCESS);
    Drain(client);
    bool accepted = false;
    switch (c.path) {
      case Stream:
        accepted = driver.SetSampleRateFromStream(c.rate) == OSTREL_STATUS_SUCCESS;
        break;
      case Program:
        accepted = driver.SetSampleRateFromClient(serial, c.rate).empty();
        break;
      case Service:
        accepted = Call(server, IOCTL_OSTREL_SET_SAMPLE_RATE, c.rate).status == OSTREL_STATUS_SUCCESS;
        break;
    }
    EXPECT_EQ(accepted, c.changes);
    EXPECT_EQ(driver.Streaming().sampleRate, c.changes ? c.rate : 48000u);
    EXPECT_EQ(Drain(client), c.changes && c.rate != 48000 ? std::vector<DWORD>{3001} : std::vector<DWORD>{});
  }

  // An audio program reclocks the driver even while it streams, unless the policy forbids it.
  ASSERT_EQ(Call(server, IOCTL_OSTREL_SET_POLICY, OstrelPolicyFlags{0}).status, OSTREL_STATUS_SUCCESS);
  EXPECT_EQ(driver.SetSampleRateFromStream(12345), OSTREL_STATUS_INVALID_SAMPLE_RATE);
  for (DWORD command : {2u, 4u, 5u}) ASSERT_EQ(Command(server, command), OSTREL_STATUS_SUCCESS);
  EXPECT_EQ(driver.SetSampleRateFromClient(serial, 96000), "");
  EXPECT_EQ(driver.Streaming().sampleRate, 96000u);
  EXPECT_EQ(State(), OSTREL_STREAMING_STATE_RUNNING);
  EXPECT_NE(driver.SetSampleRateFromClient(serial, 12345), "");
  EXPECT_NE(driver.SetSampleRateFromClient("NONE", 44100), "");
  EXPECT_EQ(driver.Streaming().sampleRate, 96000u);
}

// ostrelctl's switches and echo settings reach the unit through the I/O controls a client uses,
// and the clients hear of each change that took effect.
TEST_F(DriverModel, SwitchesAndEchoChangeTheUnitAsAnotherClientWould) {
  UnitDesc echo;
  echo.serial = "ECHO";
  echo.echo = true;
  echo.echoChannels = 4;
  echo.echoMaxDelayMs = 200;
  const Unit& unit = Plug(echo);
  const std::string plain = Plug().Serial();
  const ConnectionId client = Connect(OSTREL_CONNECTION_CLIENT);
  Drain(client);

  struct Switch {
    UnitSwitch which;
    std::function<bool()> on;
  } switches[] = {
      {UnitSwitch::PassThrough, [&] { return unit.PassThrough(); }},
      {UnitSwitch::BypassVolume, [&] { return unit.BypassVolume() == 1; }},
      {UnitSwitch::BypassMute, [&] { return unit.BypassMute() == 1; }},
  };
  for (const Switch& s : switches) {
    SCOPED_TRACE(static_cast<int>(s.which));
    for (bool on : {true, true, false}) {
      const bool before = s.on();
      ASSERT_EQ(driver.SetSwitch("ECHO", s.which, on), "");
      EXPECT_EQ(s.on(), on);
      EXPECT_EQ(Drain(client), before != on ? std::vector<DWORD>{3040} : std::vector<DWORD>{});
    }
  }
  EXPECT_NE(driver.SetSwitch("NONE", UnitSwitch::BypassMute, true), "");

  // Echo: values to some channels or all, new counts (odd ones too) and a smaller maximum.
  EchoChange some;
  some.delayMs = 150;
  some.amplification = 500;
  some.targets = {1, 3};
  ASSERT_EQ(driver.SetEcho("ECHO", some), "");
  EXPECT_EQ(unit.EchoDelays(), (std::vector<DWORD>{0, 150, 0, 150}));
  EXPECT_EQ(unit.EchoAmplifications(), (std::vector<DWORD>{0, 500, 0, 500}));
  EXPECT_EQ(Drain(client), std::vector<DWORD>{3040});
  EchoChange odd;
  odd.channels = 5;
  odd.maxDelayMs = 100;
  ASSERT_EQ(driver.SetEcho("ECHO", odd), "");
  EXPECT_EQ(unit.EchoDelays(), (std::vector<DWORD>{0, 100, 0, 100, 0})) << "cut to the new maximum";
  EchoChange all;
  all.amplification = 1000;
  ASSERT_EQ(driver.SetEcho("ECHO", all), "");
  EXPECT_EQ(unit.EchoAmplifications(), (std::vector<DWORD>(5, 1000)));
  // What a client reads back: the count and one channel's delay.
  const ConnectionId handle = driver.OpenConnection();
  ASSERT_EQ(Call(handle, IOCTL_OSTREL_ATTACH, unit.Key()).status, OSTREL_STATUS_SUCCESS);
  OstrelPluginParameter ask = {};
  ask.Selector = OSTREL_PLUGIN_CHANNEL_COUNT;
  EXPECT_EQ(ReadRecord<OstrelPluginParameter>(Call(handle, IOCTL_OSTREL_GET_PLUGIN_PARAMETER, ask, 520).output)
                .ChannelCount,
            5u);
  Drain(client);

  // Refusals change nothing and tell nobody.
  auto change = [](std::optional<DWORD> channels, std::optional<DWORD> maxDelay, std::optional<DWORD> delay,
                   std::optional<DWORD> amplification, std::vector<DWORD> targets) {
    return EchoChange{channels, maxDelay, delay, amplification, std::move(targets)};
  };
  const std::pair<const char*, EchoChange> refused[] = {
      {"no channels", change(0, {}, {}, {}, {})},
      {"65 channels", change(65, {}, {}, {}, {})},
      {"no maximum delay", change({}, 0, {}, {}, {})},
      {"a delay above the maximum", change({}, {}, 101, {}, {})},
      {"a delay above a new maximum", change({}, 50, 60, {}, {})},
      {"an amplification above 1000", change({}, {}, {}, 1001, {})},
      {"a channel beyond the count", change({}, {}, 10, {}, {5})},
      {"a channel beyond a new count", change(2, {}, 10, {}, {2})},
      {"nothing to change", change({}, {}, {}, {}, {})},
  };
  for (const auto& [what, c] : refused) {
    EXPECT_NE(driver.SetEcho("ECHO", c), "") << what;
    EXPECT_EQ(unit.Desc().echoChannels, 5u) << what;
    EXPECT_EQ(unit.Desc().echoMaxDelayMs, 100u) << what;
    EXPECT_EQ(unit.EchoDelays(), (std::vector<DWORD>{0, 100, 0, 100, 0})) << what;
  }
  EXPECT_NE(driver.SetEcho(plain, all), "") << "a unit without the effect";
  EXPECT_TRUE(Drain(client).empty());
}

// The kernel side mirrors the model only when its generation moved: every way in which what it
// mirrors can change moves it; moving levels and reading do not.
TEST_F(DriverModel, EveryChangeTheKernelSideMirrorsMovesTheGenerationAndLevelsDoNot) {
  const std::string serial = Plug().Serial();
  const ConnectionId attached = driver.OpenConnection();
  OstrelSoundDeviceNameTable names = {};
  names.RenderCount = 1;
  names.Render[0].Kind = OSTREL_CHANNEL_KIND_ANALOG;
  names.Render[0].PairCount = 1;
  const OstrelDeviceKey key = driver.FindUnit(serial)->Key();

  struct Case {
    const char* what;
    std::function<void()> action;
    bool moves;
  } cases[] = {
      {"levels move", [&] { driver.MoveLevels(); }, false},
      {"reads", [&] { (void)driver.Units(), (void)driver.Streaming(), (void)driver.BufferSizes(); }, false},
      {"error counters", [&] { driver.SetErrorCounters(OstrelErrorCounters{}); }, false},
      {"attach", [&] { ASSERT_EQ(Call(attached, IOCTL_OSTREL_ATTACH, key).status, OSTREL_STATUS_SUCCESS); }, true},
      {"sound-device table",
       [&] { ASSERT_EQ(Call(attached, IOCTL_OSTREL_SET_SOUND_DEVICE_NAMES, names).status, OSTREL_STATUS_SUCCESS); },
       true},
      {"Windows volume", [&] { ASSERT_EQ(driver.SetWdmVolume(serial, 2, 0, 1, -65536, true), ""); }, true},
      {"rate from a program", [&] { ASSERT_EQ(driver.SetSampleRateFromClient(serial, 44100), ""); }, true},
      {"rate from a stream", [&] { driver.SetSampleRateFromStream(48000); }, true},
      {"stream opened", [&] { ASSERT_EQ(driver.OpenStream(), ""); }, true},
      {"unit plugged", [&] { Plug(); }, true},
      {"unit unplugged", [&] { ASSERT_EQ(driver.Unplug(serial), ""); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ULONGLONG before = driver.Generation();
    c.action();
    EXPECT_EQ(driver.Generation() != before, c.moves) << before << " -> " << driver.Generation();
  }
}

TEST_F(DriverModel, LevelsMoveUnlessHeld) {
  const Unit& unit = Plug();
  const std::string serial = unit.Serial();
  const OstrelMixerPinId pin = {OSTREL_PIN_TYPE_ANALOG, 1, {0, 0}};
  ASSERT_EQ(driver.SetLevel(serial, true, pin, SHORT{-1234}), "");
  auto level = [&](const OstrelMixerPinId& p) { return unit.InputLevels().at(MakePinKey(p)).value; };
  const OstrelMixerPinId other = {OSTREL_PIN_TYPE_ANALOG, 2, {0, 0}};
  std::set<SHORT> seen;
  for (int i = 0; i < 50; ++i) {
    driver.MoveLevels();
    EXPECT_EQ(level(pin), -1234);
    EXPECT_LE(level(other), 0);
    EXPECT_GE(level(other), kSilence);
    seen.insert(level(other));
  }
  EXPECT_GT(seen.size(), 1u) << "a level that is not held moves";
  EXPECT_NE(driver.SetLevel(serial, true, OstrelMixerPinId{9, 0, {0, 0}}, SHORT{0}), "");
  EXPECT_NE(driver.SetLevel(serial, true, pin, SHORT{1}), "");
  ASSERT_EQ(driver.SetLevel(serial, true, pin, SHORT{0}), "") << "full scale (clip) can be held";
  driver.MoveLevels();
  EXPECT_EQ(level(pin), 0);
}

// The level model: playback channels are silent until an audio client plays, the S/PDIF input
// until its signal locks; an output is what its connected sources give through the cross points
// and its gain, silent when muted or fed by nothing.
TEST_F(DriverModel, OutputLevelsFollowTheirSourcesCrossPointsAndGain) {
  const Unit& unit = Plug();
  const std::string serial = unit.Serial();
  const OstrelMixerPinId analogIn = {OSTREL_PIN_TYPE_ANALOG, 0, {0, 0}};
  const OstrelMixerPinId playback = {OSTREL_PIN_TYPE_PLAYBACK, 0, {0, 0}};
  const OstrelMixerPinId spdifIn = {OSTREL_PIN_TYPE_SPDIF, 0, {0, 0}};
  const OstrelMixerPinId out = {OSTREL_PIN_TYPE_ANALOG, 0, {0, 0}};
  auto input = [&](const OstrelMixerPinId& p) { return unit.InputLevels().at(MakePinKey(p)).value; };
  auto output = [&] { return unit.OutputLevels().at(MakePinKey(out)).value; };
  driver.MoveLevels();
  EXPECT_EQ(input(playback), kSilence) << "no audio client plays";
  EXPECT_EQ(input(spdifIn), kSilence) << "no S/PDIF signal";
  EXPECT_EQ(output(), kSilence) << "the default route carries only the silent playback channel";

  ASSERT_EQ(driver.SetLevel(serial, true, analogIn, SHORT{-600}), "");
  ASSERT_EQ(driver.SetCrossPoint(serial, out, analogIn, SHORT{-300}), "");
  ASSERT_EQ(driver.SetOutputGain(serial, out, SHORT{-1000}, false), "");
  driver.MoveLevels();
  EXPECT_EQ(output(), -1900);
  ASSERT_EQ(driver.SetOutputGain(serial, out, SHORT{-1000}, true), "");
  driver.MoveLevels();
  EXPECT_EQ(output(), kSilence) << "muted";
  ASSERT_EQ(driver.SetOutputGain(serial, out, SHORT{0}, false), "");
  ASSERT_EQ(driver.SetCrossPoint(serial, out, analogIn, std::nullopt), "");
  driver.MoveLevels();
  EXPECT_EQ(output(), kSilence) << "disconnected";

  ASSERT_EQ(driver.OpenStream(), "");
  ASSERT_EQ(driver.SetSpdifSignal(serial, {OSTREL_SPDIF_LOCKED, OSTREL_SPDIF_FORMAT_PCM, 48000}), "");
  driver.MoveLevels();
  EXPECT_GT(input(playback), kSilence) << "an audio client plays";
  EXPECT_GT(input(spdifIn), kSilence) << "the S/PDIF signal is locked";
  EXPECT_GT(output(), kSilence) << "the default route now carries the playback channel";
  EXPECT_NE(driver.SetOutputGain(serial, OstrelMixerPinId{9, 9, {0, 0}}, SHORT{0}, false), "");
  EXPECT_NE(driver.SetCrossPoint(serial, out, OstrelMixerPinId{9, 9, {0, 0}}, SHORT{0}), "");
}

}  // namespace
}  // namespace ostreld

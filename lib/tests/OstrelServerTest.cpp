// The server: its loop, the request handlers and the streaming sequences with the units' hooks,
// against a scripted driver.
#include <gtest/gtest.h>
#include <testsupport/Wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "OstrelServer.h"
#include "ScriptedDriver.h"

namespace {

using testsupport::WaitUntil;

// Hook calls of every unit, in order: "unit:hook(state,target)".
struct HookLog {
  std::mutex lock;
  std::vector<std::string> calls;
  // What every unit's OnBeforeStart answers.
  std::atomic<DWORD> beforeStart{ERROR_SUCCESS};
  // What every unit's OnBeforeTransition answers for the transition to `failingTarget` (0: none).
  std::atomic<DWORD> failingTarget{0};
  std::atomic<DWORD> beforeTransition{ERROR_SUCCESS};
  void Add(const std::string& call) {
    std::lock_guard<std::mutex> guard(lock);
    calls.push_back(call);
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> guard(lock);
    std::vector<std::string> taken;
    taken.swap(calls);
    return taken;
  }
};

class RecordingUnit : public OstrelDeviceCtrl {
 public:
  explicit RecordingUnit(HookLog& log) : m_log(log) {}
  std::string Name() { return std::string(m_info.SerialNumber, m_info.SerialNumber + 1); }
  DWORD OnBeforeTransition(DWORD state, DWORD target, DWORD) override {
    m_log.Add(Name() + ":before(" + std::to_string(state) + "," + std::to_string(target) + ")");
    return target == m_log.failingTarget ? m_log.beforeTransition.load() : ERROR_SUCCESS;
  }
  void OnMixerChanged() override { m_log.Add(Name() + ":mixer"); }
  void OnCaptureVolumeChanged(DWORD index) override { m_log.Add(Name() + ":capture(" + std::to_string(index) + ")"); }
  void OnRenderVolumeChanged(DWORD index) override { m_log.Add(Name() + ":render(" + std::to_string(index) + ")"); }
  void OnAfterTransition(DWORD state, DWORD target, DWORD) override {
    m_log.Add(Name() + ":after(" + std::to_string(state) + "," + std::to_string(target) + ")");
  }
  void OnTransitionFailed(DWORD state, DWORD target, DWORD) override {
    m_log.Add(Name() + ":failed(" + std::to_string(state) + "," + std::to_string(target) + ")");
  }
  DWORD OnBeforeStart() override {
    m_log.Add(Name() + ":start");
    return m_log.beforeStart;
  }

 private:
  HookLog& m_log;
};

class RecordingServer : public OstrelServer {
 public:
  explicit RecordingServer(HookLog& log) : m_log(log) {}
  OstrelDevice* CreateDevice() override { return new RecordingUnit(m_log); }

 private:
  HookLog& m_log;
};

// A server running its loop on a thread of its own against the scripted driver.
struct Server : ::testing::Test {
  ScriptedDriver driver;
  HookLog log;
  RecordingServer server{log};
  HANDLE stop = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE pnp = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  std::thread loop;
  DWORD runResult = 0xdeadbeef;
  DWORD nextTransaction = 100;

  void Start() {
    loop = std::thread([this] { runResult = server.Run(stop, pnp); });
  }
  void TearDown() override {
    SetEvent(stop);
    if (loop.joinable()) {
      loop.join();
      EXPECT_EQ(runResult, static_cast<DWORD>(ERROR_SUCCESS)) << "the stop event ends a run that did not fail";
    }
    CloseHandle(stop);
    CloseHandle(pnp);
  }
  // Notification codes the server posted, in order.
  std::vector<DWORD> Notifications() {
    std::vector<DWORD> codes;
    for (const OstrelMessage& message : driver.Posted())
      if (message.Header.Type == OSTREL_MSG_TYPE_NOTIFICATION) codes.push_back(message.Header.Code);
    return codes;
  }
  // Sends a request to the server and returns the status of its reply.
  DWORD Ask(DWORD code, const void* data, DWORD size) {
    OstrelMessage request;
    OstrelMessageInit(request, OSTREL_MSG_TYPE_REQUEST, code);
    request.Header.TransactionNumber = ++nextTransaction;
    request.Header.Routing1 = 0xAAAA;
    request.Header.Routing2 = 0xBBBB;
    OstrelMessageSetData(request, data, size);
    driver.QueueMessage(OSTREL_CONNECTION_SERVER, false, request);
    OstrelMessage reply = {};
    const bool answered = WaitUntil([&] {
      for (const OstrelMessage& message : driver.Posted())
        if (message.Header.Type == OSTREL_MSG_TYPE_REPLY && message.Header.TransactionNumber == nextTransaction) {
          reply = message;
          return true;
        }
      return false;
    });
    EXPECT_TRUE(answered);
    EXPECT_EQ(reply.Header.Code, OSTREL_REPLY_STATUS);
    EXPECT_EQ(reply.Header.Routing1, 0xAAAAu);
    EXPECT_EQ(reply.Header.Routing2, 0xBBBBu);
    return reply.Header.Status;
  }
  void Notify(DWORD code, const void* data = nullptr, DWORD size = 0) {
    OstrelMessage notification;
    OstrelMessageInit(notification, OSTREL_MSG_TYPE_NOTIFICATION, code);
    OstrelMessageSetData(notification, data, size);
    driver.QueueMessage(OSTREL_CONNECTION_SERVER, true, notification);
  }
  void StartWithUnits() {
    driver.SetDevices({MakeUnit(1, 1, u"A"), MakeUnit(2, 2, u"B")});
    Start();
    ASSERT_TRUE(WaitUntil([&] { return Notifications().size() >= 2; }));
  }
};

TEST_F(Server, StartsStreamingWithArgumentOneAndStaysReadyWithoutClients) {
  StartWithUnits();
  EXPECT_EQ(Notifications(), (std::vector<DWORD>{3010, 3030}));
  EXPECT_EQ(driver.StreamingCommands(), (std::vector<std::pair<DWORD, DWORD>>{{2, 1}}));
  EXPECT_EQ(driver.GetStatus().State, OSTREL_STREAMING_STATE_READY);
  EXPECT_EQ(log.Take(), (std::vector<std::string>{"A:start", "B:start", "A:before(1,2)", "B:before(1,2)",
                                                  "A:after(1,2)", "B:after(1,2)"}));
}

TEST_F(Server, ActiveClientsTakeStreamingToRunningWithTargetStatesInHooks) {
  OstrelStreamingStatus status = driver.GetStatus();
  status.ActivityC = 1;
  driver.SetStatus(status);
  StartWithUnits();
  EXPECT_EQ(driver.StreamingCommands(), (std::vector<std::pair<DWORD, DWORD>>{{2, 1}, {4, 0}, {5, 0}}));
  EXPECT_EQ(driver.GetStatus().State, OSTREL_STREAMING_STATE_RUNNING);
  std::vector<std::string> unitA;
  for (const std::string& call : log.Take())
    if (call[0] == 'A') unitA.push_back(call);
  EXPECT_EQ(unitA, (std::vector<std::string>{"A:start", "A:before(1,2)", "A:after(1,2)", "A:before(2,3)",
                                             "A:after(2,3)", "A:before(3,4)", "A:after(3,4)"}));
}

TEST_F(Server, RequestHandlersAndPayloadSizes) {
  StartWithUnits();
  const DWORD sameRate = 48000;
  const BYTE threeBytes[3] = {1, 2, 3};
  const BYTE fiveBytes[5] = {1, 2, 3, 4, 5};
  const DWORD anything = 7;
  struct Case {
    const char* what;
    DWORD code;
    const void* data;
    DWORD size;
    DWORD expected;
  } cases[] = {
      {"unchanged rate", OSTREL_REQUEST_SET_SAMPLE_RATE, &sameRate, 4, 0},
      {"3-byte rate", OSTREL_REQUEST_SET_SAMPLE_RATE, threeBytes, 3, OSTREL_STATUS_INVALID_MSG_SIZE},
      {"5-byte rate", OSTREL_REQUEST_SET_SAMPLE_RATE, fiveBytes, 5, OSTREL_STATUS_INVALID_LENGTH},
      {"unknown code", 1234, &anything, 4, OSTREL_STATUS_INVALID_COMMAND},
      {"byte to every unit", OSTREL_REQUEST_DEVICE_BYTE, threeBytes, 1, 0},
  };
  for (const Case& c : cases) {
    driver.ClearCalls();
    EXPECT_EQ(Ask(c.code, c.data, c.size), c.expected) << c.what;
    EXPECT_TRUE(driver.StreamingCommands().empty()) << c.what;
    EXPECT_TRUE(Notifications().empty()) << c.what;
  }
}

TEST_F(Server, RateChangeRunsTheSequencesAndNotifies) {
  StartWithUnits();
  driver.ClearCalls();
  log.Take();
  const DWORD rate = 96000;
  EXPECT_EQ(Ask(OSTREL_REQUEST_SET_SAMPLE_RATE, &rate, 4), 0u);
  EXPECT_EQ(driver.GetStatus().SampleRate, 96000u);
  EXPECT_EQ(driver.StreamingCommands(), (std::vector<std::pair<DWORD, DWORD>>{{3, 0}, {2, 0}}));
  EXPECT_EQ(Notifications(), (std::vector<DWORD>{3010, 3011}));
  bool announced = false;
  for (const auto& call : driver.Calls()) announced = announced || call.code == IOCTL_OSTREL_ANNOUNCE_SAMPLE_RATE;
  EXPECT_TRUE(announced);
}

TEST_F(Server, SettingsChangesStopChangeStartAndReportTheFirstFailure) {
  StartWithUnits();
  const DWORD rate = 96000;
  const OstrelBufferSizeRequest sizes = {2, 1, 0};
  const OstrelStreamingDeviceSelection selection = {1, 1, 0};
  struct Request {
    const char* what;
    DWORD code;
    const void* data;
    DWORD size;
    DWORD change;                  // the I/O control that makes the change
    DWORD argument;                // of the stop and start commands
    std::vector<DWORD> announced;  // when streaming was stopped
  } requests[] = {
      {"rate", OSTREL_REQUEST_SET_SAMPLE_RATE, &rate, sizeof rate, IOCTL_OSTREL_SET_SAMPLE_RATE, 0, {3010, 3011}},
      {"buffer sizes", OSTREL_REQUEST_SET_BUFFER_SIZES, &sizes, sizeof sizes, IOCTL_OSTREL_SET_BUFFER_SIZES, 0, {3010}},
      {"streaming unit", OSTREL_REQUEST_SELECT_STREAMING_DEVICE, &selection, sizeof selection,
       IOCTL_OSTREL_SELECT_STREAMING_DEVICE, 1, {3010}},
  };
  enum class Failing { Nothing, Stop, Change, Start };
  const std::pair<Failing, const char*> failures[] = {{Failing::Nothing, "nothing fails"},
                                                      {Failing::Stop, "the stop fails"},
                                                      {Failing::Change, "the change fails"},
                                                      {Failing::Start, "the start fails"}};
  constexpr DWORD kChangeRefused = 0xE0000011, kStartRefused = 0xE0000012;
  for (const Request& r : requests) {
    for (const auto& [failing, failure] : failures) {
      const std::string what = std::string(r.what) + ", " + failure;
      OstrelStreamingStatus status = {};
      status.State = failing == Failing::Stop ? OSTREL_STREAMING_STATE_UNDEFINED : OSTREL_STREAMING_STATE_READY;
      status.SampleRate = 48000;
      driver.SetStatus(status);
      const DWORD changeStatus = failing == Failing::Change ? kChangeRefused : ERROR_SUCCESS;
      driver.SetScript(r.change,
                       [changeStatus](const std::vector<BYTE>&) { return ScriptedDriver::Answer{changeStatus, {}}; });
      log.beforeStart = failing == Failing::Start ? kStartRefused : ERROR_SUCCESS;
      driver.ClearCalls();
      log.Take();

      const DWORD expected = failing == Failing::Stop     ? OSTREL_STATUS_INVALID_STATE
                             : failing == Failing::Change ? kChangeRefused
                             : failing == Failing::Start  ? kStartRefused
                                                          : ERROR_SUCCESS;
      EXPECT_EQ(Ask(r.code, r.data, r.size), expected) << what;
      const bool stopped = failing != Failing::Stop;
      EXPECT_EQ(Notifications(), stopped ? r.announced : std::vector<DWORD>{3010}) << what;
      EXPECT_EQ(driver.CallCount(r.change), stopped ? 1u : 0u) << what;
      std::vector<std::pair<DWORD, DWORD>> commands;
      if (stopped) commands.push_back({OSTREL_STREAMING_COMMAND_BRING_DOWN, r.argument});
      if (stopped && failing != Failing::Start) commands.push_back({OSTREL_STREAMING_COMMAND_BRING_UP, r.argument});
      EXPECT_EQ(driver.StreamingCommands(), commands) << what;
      const std::vector<std::string> hooks = log.Take();
      EXPECT_EQ(std::count(hooks.begin(), hooks.end(), "A:start"), stopped ? 1 : 0) << what;
    }
  }
  log.beforeStart = ERROR_SUCCESS;
}

// Every way through the stop and start sequences, from each state, with a unit's hook, a
// streaming command or the change failing, and the notifications that start or stop streaming
// (those with malformed data dropped). Only unit A's hooks are compared: B's follow the same way
// up to the first refusal, which ends the round over the units.
TEST_F(Server, SequencesFromEveryStateAndEveryFailure) {
  StartWithUnits();
  constexpr DWORD kRefused = 0xE0000011;
  constexpr DWORD kDown = OSTREL_STREAMING_STATE_DOWN, kReady = OSTREL_STREAMING_STATE_READY,
                  kPrepared = OSTREL_STREAMING_STATE_PREPARED, kRunning = OSTREL_STREAMING_STATE_RUNNING,
                  kError = OSTREL_STREAMING_STATE_ERROR;
  constexpr DWORD kReset = OSTREL_STREAMING_COMMAND_RESET, kUp = OSTREL_STREAMING_COMMAND_BRING_UP,
                  kBringDown = OSTREL_STREAMING_COMMAND_BRING_DOWN, kPrepare = OSTREL_STREAMING_COMMAND_PREPARE,
                  kStartCommand = OSTREL_STREAMING_COMMAND_START, kStop = OSTREL_STREAMING_COMMAND_STOP;
  const DWORD rate = 96000;
  const OstrelBufferSizeRequest sizes = {2, 1, 0};
  const DWORD values[3] = {1, 2, 3};
  const OstrelDeviceKey keyA = {1, 1};
  const OstrelVolumeNotification captureA = {1, 1, OSTREL_WDM_NODE_CAPTURE, 3};
  using Commands = std::vector<std::pair<DWORD, DWORD>>;
  using Hooks = std::vector<std::string>;
  struct Case {
    const char* what;
    DWORD state;
    DWORD active;           // activity counter C
    bool request;           // a request (its status is compared), else a notification
    DWORD code;
    const void* data;
    DWORD size;
    DWORD failingCommand;   // streaming command the driver refuses with kRefused (0: none)
    DWORD failingTarget;    // target state whose hook refuses with kRefused (0: none)
    DWORD changeStatus;     // of the rate or buffer-size change
    DWORD expected;         // the request's status
    Commands commands;
    Hooks hooks;
  } cases[] = {
      {"buffer sizes from running", kRunning, 1, true, OSTREL_REQUEST_SET_BUFFER_SIZES, &sizes, 12, 0, 0, 0, 0,
       {{kStop, 0}, {kBringDown, 0}, {kUp, 0}, {kPrepare, 0}, {kStartCommand, 0}},
       {"A:before(4,2)", "A:after(4,2)", "A:before(2,1)", "A:after(2,1)", "A:start", "A:before(1,2)", "A:after(1,2)",
        "A:before(2,3)", "A:after(2,3)", "A:before(3,4)", "A:after(3,4)"}},
      {"buffer sizes from error", kError, 0, true, OSTREL_REQUEST_SET_BUFFER_SIZES, &sizes, 12, 0, 0, 0, 0,
       {{kReset, 0}, {kUp, 0}},
       {"A:start", "A:before(1,2)", "A:after(1,2)"}},
      {"a hook refuses the way up", kReady, 0, true, OSTREL_REQUEST_SET_BUFFER_SIZES, &sizes, 12, 0, kReady, 0,
       kRefused, {{kBringDown, 0}},
       {"A:before(2,1)", "A:after(2,1)", "A:start", "A:before(1,2)"}},
      {"the stop is refused", kRunning, 1, true, OSTREL_REQUEST_SET_BUFFER_SIZES, &sizes, 12, kStop, 0, 0, kRefused,
       {{kStop, 0}},
       {"A:before(4,2)", "A:failed(4,2)"}},
      {"the rate change is refused", kReady, 0, true, OSTREL_REQUEST_SET_SAMPLE_RATE, &rate, 4, 0, 0, kRefused,
       kRefused, {{kBringDown, 0}, {kUp, 0}},
       {"A:before(2,1)", "A:after(2,1)", "A:start", "A:before(1,2)", "A:after(1,2)"}},
      {"the bring-up is refused", kReady, 0, true, OSTREL_REQUEST_SET_BUFFER_SIZES, &sizes, 12, kUp, 0, 0, kRefused,
       {{kBringDown, 0}, {kUp, 0}},
       {"A:before(2,1)", "A:after(2,1)", "A:start", "A:before(1,2)"}},
      {"the prepare is refused", kReady, 1, true, OSTREL_REQUEST_SET_BUFFER_SIZES, &sizes, 12, kPrepare, 0, 0,
       kRefused, {{kBringDown, 0}, {kUp, 0}, {kPrepare, 0}},
       {"A:before(2,1)", "A:after(2,1)", "A:start", "A:before(1,2)", "A:after(1,2)", "A:before(2,3)",
        "A:failed(2,3)"}},
      {"3004 stops running when idle", kRunning, 0, false, OSTREL_NOTIFICATION_3004, nullptr, 0, 0, 0, 0, 0,
       {{kStop, 0}}, {"A:before(4,2)", "A:after(4,2)"}},
      {"3004 leaves a running client alone", kRunning, 1, false, OSTREL_NOTIFICATION_3004, nullptr, 0, 0, 0, 0, 0,
       {}, {}},
      {"3016 stops prepared when idle", kPrepared, 0, false, OSTREL_NOTIFICATION_3016, values, 8, 0, 0, 0, 0,
       {{kStop, 0}}, {"A:before(3,2)", "A:after(3,2)"}},
      {"3016 with a refused stop", kRunning, 0, false, OSTREL_NOTIFICATION_3016, values, 8, kStop, 0, 0, 0,
       {{kStop, 0}}, {"A:before(4,2)", "A:failed(4,2)"}},
      {"3016 leaves ready alone", kReady, 0, false, OSTREL_NOTIFICATION_3016, values, 8, 0, 0, 0, 0, {}, {}},
      {"3015 starts a client", kReady, 1, false, OSTREL_NOTIFICATION_3015, values, 8, 0, 0, 0, 0,
       {{kPrepare, 0}, {kStartCommand, 0}},
       {"A:start", "A:before(2,3)", "A:after(2,3)", "A:before(3,4)", "A:after(3,4)"}},
      {"3015 from down", kDown, 1, false, OSTREL_NOTIFICATION_3015, values, 8, 0, 0, 0, 0,
       {{kUp, 0}, {kPrepare, 0}, {kStartCommand, 0}},
       {"A:start", "A:before(1,2)", "A:after(1,2)", "A:before(2,3)", "A:after(2,3)", "A:before(3,4)",
        "A:after(3,4)"}},
      {"3015 of 4 bytes is dropped", kReady, 1, false, OSTREL_NOTIFICATION_3015, values, 4, 0, 0, 0, 0, {}, {}},
      {"3016 of 12 bytes is dropped", kRunning, 0, false, OSTREL_NOTIFICATION_3016, values, 12, 0, 0, 0, 0, {}, {}},
      {"3051 reaches its unit", kReady, 0, false, OSTREL_NOTIFICATION_OUTPUT_GAINS_CHANGED, &keyA, 8, 0, 0, 0, 0,
       {}, {"A:mixer"}},
      {"3051 of 4 bytes is dropped", kReady, 0, false, OSTREL_NOTIFICATION_OUTPUT_GAINS_CHANGED, &keyA, 4, 0, 0, 0,
       0, {}, {}},
      {"3060 reaches its unit", kReady, 0, false, OSTREL_NOTIFICATION_WDM_VOLUME_CHANGED, &captureA, 16, 0, 0, 0, 0,
       {}, {"A:capture(3)"}},
      {"3060 of 12 bytes is dropped", kReady, 0, false, OSTREL_NOTIFICATION_WDM_VOLUME_CHANGED, &captureA, 12, 0, 0,
       0, 0, {}, {}},
  };
  const OstrelDeviceKey keyB = {2, 2};
  for (const Case& c : cases) {
    OstrelStreamingStatus status = {};
    status.State = c.state;
    status.SampleRate = 48000;
    status.ActivityC = c.active;
    driver.SetStatus(status);
    driver.FailStreamingCommand(c.failingCommand, kRefused);
    log.failingTarget = c.failingTarget;
    log.beforeTransition = kRefused;
    for (DWORD change : {IOCTL_OSTREL_SET_SAMPLE_RATE, IOCTL_OSTREL_SET_BUFFER_SIZES})
      driver.SetScript(change, [&c](const std::vector<BYTE>&) { return ScriptedDriver::Answer{c.changeStatus, {}}; });
    driver.ClearCalls();
    log.Take();
    Hooks hooks;
    if (c.request) {
      EXPECT_EQ(Ask(c.code, c.data, c.size), c.expected) << c.what;
      hooks = log.Take();
    } else {
      Notify(c.code, c.data, c.size);
      // Unit B's mixer notification behind it marks the end of its handling.
      Notify(OSTREL_NOTIFICATION_OUTPUT_GAINS_CHANGED, &keyB, sizeof keyB);
      EXPECT_TRUE(WaitUntil([&] {
        for (const std::string& call : log.Take()) hooks.push_back(call);
        return std::find(hooks.begin(), hooks.end(), "B:mixer") != hooks.end();
      })) << c.what;
    }
    Hooks unitA;
    for (const std::string& call : hooks)
      if (call[0] == 'A') unitA.push_back(call);
    EXPECT_EQ(driver.StreamingCommands(), c.commands) << c.what;
    EXPECT_EQ(unitA, c.hooks) << c.what;
  }
  driver.FailStreamingCommand(0, 0);
  log.failingTarget = 0;
}

TEST_F(Server, LockedSettingsRefuseChangesWithoutTouchingTheDriver) {
  StartWithUnits();
  OstrelStreamingStatus status = driver.GetStatus();
  status.ConfigurationLock = 1;
  driver.SetStatus(status);
  driver.ClearCalls();
  const DWORD rate = 44100;
  EXPECT_EQ(Ask(OSTREL_REQUEST_SET_SAMPLE_RATE, &rate, 4), OSTREL_STATUS_SOUND_DEVICE_IN_USE);
  const OstrelBufferSizeRequest sizes = {1, 1, 0};
  EXPECT_EQ(Ask(OSTREL_REQUEST_SET_BUFFER_SIZES, &sizes, 12), OSTREL_STATUS_SOUND_DEVICE_IN_USE);
  for (const auto& call : driver.Calls()) EXPECT_NE(call.code, IOCTL_OSTREL_ANNOUNCE_SAMPLE_RATE);
  EXPECT_TRUE(driver.StreamingCommands().empty());
  // The policy only looks at activity counter B.
  const DWORD policy = 1;
  EXPECT_EQ(Ask(OSTREL_REQUEST_SET_POLICY, &policy, 4), 0u);
}

TEST_F(Server, UndefinedStateInASequenceIsInvalidState) {
  StartWithUnits();
  OstrelStreamingStatus status = driver.GetStatus();
  status.State = OSTREL_STREAMING_STATE_UNDEFINED;
  driver.SetStatus(status);
  const OstrelBufferSizeRequest sizes = {2, 1, 0};
  EXPECT_EQ(Ask(OSTREL_REQUEST_SET_BUFFER_SIZES, &sizes, 12), OSTREL_STATUS_INVALID_STATE);
}

TEST_F(Server, LastUnitGoneDisconnectsAndAnArrivalReconnects) {
  StartWithUnits();
  driver.ClearCalls();
  driver.SetDevices({});
  Notify(OSTREL_NOTIFICATION_3005);
  ASSERT_TRUE(WaitUntil([&] { return !server.IsOpen(); }));
  EXPECT_EQ(Notifications(), (std::vector<DWORD>{3010, 3030}));

  driver.ClearCalls();
  OstrelStreamingStatus status = driver.GetStatus();
  status.State = OSTREL_STREAMING_STATE_DOWN;  // the driver went down without units
  driver.SetStatus(status);
  driver.SetDevices({MakeUnit(5, 5, u"C")});
  SetEvent(pnp);
  ASSERT_TRUE(WaitUntil([&] { return Notifications().size() >= 2; }));
  EXPECT_TRUE(server.IsOpen());
  EXPECT_EQ(server.GetDeviceCount(), 1u);
  EXPECT_EQ(driver.StreamingCommands(), (std::vector<std::pair<DWORD, DWORD>>{{2, 1}}));
}

TEST_F(Server, SecondServerReturnsAtOnceWithTheRefusal) {
  OstrelDriver first;
  ASSERT_EQ(first.ConnectWithEvents(OSTREL_DEVICE_PATH, OSTREL_CONNECTION_SERVER), 0u);
  // Returns without a stop signal, and says why, for the service to report it.
  EXPECT_EQ(server.Run(stop, pnp), OSTREL_STATUS_ALREADY_DONE);
  EXPECT_FALSE(server.IsOpen());
}

// The mark a refresh without units leaves holds only while the list stays empty.
TEST(ServerLoop, AUnitFoundAfterAnEmptyListKeepsTheConnection) {
  struct Case {
    const char* what;
    bool startEmpty;     // the service starts while the list is empty or its query fails
    bool failedQuery;    // ... because the query fails
  } cases[] = {
      {"started with an empty list", true, false},
      {"started while the list query failed", true, true},
      {"an unplug and a replug in one drain", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedDriver scripted;
    HookLog hooks;
    RecordingServer tested{hooks};
    HANDLE stopLoop = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE arrival = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::atomic<int> lists{0};
    const OstrelDeviceInfo unit = MakeUnit(7, 7, u"U");
    // The lists the driver answers, one after the other; the last one from then on.
    scripted.SetScript(IOCTL_OSTREL_GET_DEVICE_LIST, [&](const std::vector<BYTE>&) {
      const int n = lists++;
      OstrelDeviceList list = {};
      if (c.startEmpty) {
        if (n == 0 && c.failedQuery) return ScriptedDriver::RecordAnswer(list, OSTREL_STATUS_FAILED);
        if (n >= 1) list.Count = 1, list.Devices[0] = unit;
      } else {
        if (n != 1) list.Count = 1, list.Devices[0] = unit;  // the second refresh finds none
      }
      return ScriptedDriver::RecordAnswer(list);
    });
    scripted.SetDevices({unit});  // what Attach accepts
    std::thread running([&] { tested.Run(stopLoop, arrival); });
    const auto posted = [&](DWORD code) {
      size_t n = 0;
      for (const OstrelMessage& message : scripted.Posted())
        n += message.Header.Type == OSTREL_MSG_TYPE_NOTIFICATION && message.Header.Code == code;
      return n;
    };
    EXPECT_TRUE(WaitUntil([&] { return posted(OSTREL_NOTIFICATION_DEVICE_LIST_CHANGED) >= 1; }));
    if (c.startEmpty) {
      SetEvent(arrival);
    } else {
      // Two list changes read in one drain of the notification queue.
      OstrelMessage notification;
      OstrelMessageInit(notification, OSTREL_MSG_TYPE_NOTIFICATION, OSTREL_NOTIFICATION_3005);
      scripted.QueueMessage(OSTREL_CONNECTION_SERVER, true, notification);
      scripted.QueueMessage(OSTREL_CONNECTION_SERVER, true, notification);
    }
    EXPECT_TRUE(WaitUntil([&] { return lists >= 3 || (c.startEmpty && lists >= 2); }));
    EXPECT_TRUE(WaitUntil([&] { return posted(OSTREL_NOTIFICATION_DEVICE_LIST_CHANGED) >= 2; }));
    // A request answered proves that the turn which found the unit is over and the connection
    // still serves.
    OstrelMessage request;
    OstrelMessageInit(request, OSTREL_MSG_TYPE_REQUEST, 1234);
    request.Header.TransactionNumber = 77;
    scripted.QueueMessage(OSTREL_CONNECTION_SERVER, false, request);
    EXPECT_TRUE(WaitUntil([&] {
      for (const OstrelMessage& message : scripted.Posted())
        if (message.Header.Type == OSTREL_MSG_TYPE_REPLY && message.Header.TransactionNumber == 77) return true;
      return false;
    })) << "the server disconnected after setting the unit up";
    EXPECT_TRUE(tested.IsOpen());
    EXPECT_NE(tested.FindDevice(7, 7), nullptr);
    SetEvent(stopLoop);
    running.join();
    CloseHandle(stopLoop);
    CloseHandle(arrival);
  }
}

TEST_F(Server, ADriverThatAcceptsCommandsWithoutMovingFailsTheSequence) {
  StartWithUnits();
  // Every streaming command succeeds and the state stays where it is.
  driver.SetScript(IOCTL_OSTREL_SET_STREAMING_STATE, [](const std::vector<BYTE>&) { return ScriptedDriver::Answer{}; });
  struct Case {
    const char* what;
    DWORD state;
    DWORD activity;
    DWORD code;
  } cases[] = {
      {"stop from ready", OSTREL_STREAMING_STATE_READY, 0, OSTREL_REQUEST_SET_BUFFER_SIZES},
      {"stop from running", OSTREL_STREAMING_STATE_RUNNING, 1, OSTREL_REQUEST_SET_BUFFER_SIZES},
      {"stop from error", OSTREL_STREAMING_STATE_ERROR, 0, OSTREL_REQUEST_SET_BUFFER_SIZES},
  };
  const OstrelBufferSizeRequest sizes = {2, 1, 0};
  for (const Case& c : cases) {
    OstrelStreamingStatus status = driver.GetStatus();
    status.State = c.state;
    status.ActivityC = c.activity;
    driver.SetStatus(status);
    driver.ClearCalls();
    EXPECT_EQ(Ask(c.code, &sizes, sizeof sizes), OSTREL_STATUS_INVALID_STATE) << c.what;
    EXPECT_LE(driver.StreamingCommands().size(), 16u) << c.what;
  }
  // A start that never arrives: from down with a unit's arrival (the start sequence alone).
  OstrelStreamingStatus status = driver.GetStatus();
  status.State = OSTREL_STREAMING_STATE_DOWN;
  status.ActivityC = 0;
  driver.SetStatus(status);
  driver.ClearCalls();
  driver.SetDevices({MakeUnit(1, 1, u"A"), MakeUnit(2, 2, u"B"), MakeUnit(3, 3, u"C")});
  Notify(OSTREL_NOTIFICATION_3005);
  ASSERT_TRUE(WaitUntil([&] { return Notifications().size() >= 2; }));
  EXPECT_GE(driver.StreamingCommands().size(), 1u);
  EXPECT_LE(driver.StreamingCommands().size(), 16u);
  // The loop still answers (and TearDown's stop ends it).
  const DWORD anything = 7;
  EXPECT_EQ(Ask(1234, &anything, 4), OSTREL_STATUS_INVALID_COMMAND);
}

TEST(ServerLoop, AFailedWaitEndsTheLoopWithTheWaitsError) {
  // A stop event closed before the loop starts (a fault of the caller) makes every wait fail.
  // The loop ends with the wait's error rather than waiting again for ever at time-critical
  // priority. No driver is served: the loop runs disconnected, on its two events.
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(CloseHandle(stop));
  HANDLE pnp = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  struct LoopRun {
    OstrelServer server;
    std::atomic<bool> ended{false};
    DWORD result = 0xdeadbeef;
  };
  auto* run = new LoopRun;
  std::thread loop([run, stop, pnp] {
    run->result = run->server.Run(stop, pnp);
    run->ended = true;
  });
  if (!WaitUntil([run] { return run->ended.load(); })) {
    // A loop that never ends is left running, with what it uses, until the process ends.
    loop.detach();
    FAIL() << "the loop still runs after its wait failed";
  }
  loop.join();
  EXPECT_EQ(run->result, static_cast<DWORD>(ERROR_INVALID_HANDLE));
  delete run;
  CloseHandle(pnp);
}

}  // namespace

namespace {

TEST_F(Server, BeforeVistaARateChangeUsesTransitionArgumentOne) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0, nullptr,
                            REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            0);
  const DWORD major = 5, minor = 1;
  RegSetValueExW(key, u"CurrentMajorVersionNumber", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&major), 4);
  RegSetValueExW(key, u"CurrentMinorVersionNumber", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&minor), 4);
  StartWithUnits();
  driver.ClearCalls();
  const DWORD rate = 88200;
  EXPECT_EQ(Ask(OSTREL_REQUEST_SET_SAMPLE_RATE, &rate, 4), 0u);
  EXPECT_EQ(driver.StreamingCommands(), (std::vector<std::pair<DWORD, DWORD>>{{3, 1}, {2, 1}}));
  RegDeleteValueW(key, u"CurrentMajorVersionNumber");
  RegDeleteValueW(key, u"CurrentMinorVersionNumber");
  RegCloseKey(key);
}

}  // namespace

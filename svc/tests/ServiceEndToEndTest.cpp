// tavornsvc end to end: the program's options, the service under the service manager and in a
// console, a second instance refused, the event log, and the service's work on the simulated
// driver as a client in this process and ostrelctl see it.
//
// Exit codes reach a parent on this platform as their low byte only, so a Win32 error returned by
// the program is compared as (error & 0xFF).
#include <gtest/gtest.h>
#include <signal.h>

#include <w32/eventlogreader.h>
#include <w32/utf.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "OstrelClient.h"
#include "RegistryKey.h"
#include "SimTest.h"

namespace {

using simtest::ProgramRun;
using simtest::WaitUntil;

int ExitCode(DWORD result) { return static_cast<int>(result & 0xFF); }

ProgramRun Tavornsvc(const std::vector<std::string>& arguments) {
  std::vector<std::string> all = {TAVORNSVC};
  all.insert(all.end(), arguments.begin(), arguments.end());
  return simtest::RunProgram(all);
}

const std::string kHelp =
    "\ntavornsvc V1.37\nTavorn control Service\n\nSupported command line options:\n"
    " -install    Install the service.\n -uninstall  Uninstall the service.\n -start      Start the service.\n"
    " -stop       Stop the service.\n -console    Start service in console mode.\n"
    " -h, -?      Print this help message.\n\n";

// The service's state and process as the service manager reports them (all 0 when it cannot
// be queried).
SERVICE_STATUS_PROCESS QueryService() {
  SERVICE_STATUS_PROCESS status = {};
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) return status;
  SC_HANDLE service = OpenServiceW(manager, u"tavornsvc", SERVICE_QUERY_STATUS);
  DWORD needed = 0;
  if (service != nullptr) {
    QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status), sizeof status, &needed);
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  return status;
}

bool ServiceIs(DWORD state) { return QueryService().dwCurrentState == state; }

// The texts the service logged, oldest first.
std::vector<std::string> ServiceEvents() {
  std::vector<w32::EventRecord> records;
  std::vector<std::string> texts;
  if (w32::ReadEventLog(u"Application", records) != 0) return texts;
  for (const w32::EventRecord& record : records)
    if (record.sourceName == u"tavornsvc") texts.push_back(w32::Utf16ToUtf8(record.message));
  return texts;
}

bool Logged(const std::string& text) {
  for (const std::string& event : ServiceEvents())
    if (event.find(text) != std::string::npos) return true;
  return false;
}

// tavornsvc -console in a child process.
class Console {
 public:
  Console() : process_({TAVORNSVC, "-console"}) {}
  // The first line it printed (a refusal), or "" when it ended without one.
  std::string ReadLine() { return process_.ReadLine().value_or(""); }
  int Interrupt() {
    process_.Kill(SIGINT);
    return process_.Finish();
  }
  int Finish() { return process_.Finish(); }

 private:
  simtest::Child process_;
};

// The simulator's report of one unit, or null. The reports here are read through non-const
// values, so an entry a report lacks reads as null and fails the test's checks, where a lookup
// in a const value would read past the report.
nlohmann::json UnitStatus(const std::string& serial) {
  nlohmann::json status = simtest::Status();
  for (nlohmann::json& unit : status["units"])
    if (unit["serial"] == serial) return unit;
  return nullptr;
}

// A client of the service in this process, as the control panel is one.
class Client {
 public:
  // One request with raw data: the reply's code and status, or {0, failure of the round trip}.
  std::pair<DWORD, DWORD> Ask(DWORD code, const void* data, DWORD size) {
    OstrelMessage request;
    OstrelMessageInit(request, OSTREL_MSG_TYPE_REQUEST, code);
    OstrelMessageSetData(request, data, size);
    OstrelMessage reply = {};
    const DWORD status = client_.Request(request, reply, OSTREL_REQUEST_TIMEOUT_MS);
    if (status != 0) return {0, status};
    return {reply.Header.Code, reply.Header.Status};
  }
  DWORD Connect() { return client_.ConnectWithEvents(OSTREL_DEVICE_PATH, OSTREL_CONNECTION_CLIENT); }
  OstrelCplClient& operator*() { return client_; }
  OstrelCplClient* operator->() { return &client_; }

  // Reads notifications until one with `code` arrived (true) or none came for long (false).
  bool WaitFor(DWORD code) {
    return WaitUntil([&] {
      OstrelMessage message;
      while (client_.ReadNotification(message) == 0)
        if (message.Header.Code == code) return true;
      return false;
    });
  }

  // Reads notifications until each of `codes` arrived, in any order.
  bool WaitForAll(std::set<DWORD> codes) {
    return WaitUntil([&] {
      OstrelMessage message;
      while (client_.ReadNotification(message) == 0) codes.erase(message.Header.Code);
      return codes.empty();
    });
  }

 private:
  OstrelCplClient client_;
};

// The server is registered with the driver (the service or the console is up and serving).
bool ServerRegistered() {
  nlohmann::json status = simtest::Status();
  return status["connections"]["byKind"]["server"] == 1;
}

// Plugs in a unit; its serial.
std::string Plug(std::vector<std::string> options = {}) {
  options.insert(options.begin(), "plug");
  const simtest::CtlRun plugged = simtest::RunCtl(options);
  EXPECT_EQ(plugged.status, 0) << plugged.errors;
  return plugged.output.substr(0, plugged.output.find_first_of(" \n"));
}

bool UnitIsSetUp(const std::string& serial) {
  nlohmann::json unit = UnitStatus(serial);
  return !unit.is_null() && !unit["soundDevices"].is_null() && !unit["channelNames"].is_null();
}

TEST(CommandLine, MessagesAndExitCodes) {
  struct Case {
    std::vector<std::string> arguments;
    std::string output;
    int exitCode;
  } cases[] = {
      {{}, "No arguments given, use -h.\n", 1},
      {{"-INSTALL"}, "Unknown argument -INSTALL, use -h.\n", 1},
      {{"install"}, "Unknown argument install, use -h.\n", 1},
      {{"-h", "extra"}, kHelp, 0},
      {{"-?"}, kHelp, 0},
      // Nothing is installed yet.
      {{"-start"}, "Error starting service.\n", ExitCode(ERROR_SERVICE_DOES_NOT_EXIST)},
      {{"-stop"}, "Error stopping service.\n", ExitCode(ERROR_SERVICE_DOES_NOT_EXIST)},
      {{"-uninstall"}, "Error uninstalling service.\n", ExitCode(ERROR_SERVICE_DOES_NOT_EXIST)},
  };
  for (const Case& c : cases) {
    const ProgramRun run = Tavornsvc(c.arguments);
    EXPECT_EQ(run.output, c.output) << testing::PrintToString(c.arguments);
    EXPECT_EQ(run.status, c.exitCode) << testing::PrintToString(c.arguments);
  }
}

// Every test below gets the driver with one unit and leaves no service installed.
class Service : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(ostreld.Ready()); }
  void TearDown() override {
    // The service must be gone with its process: one left running would outlive the test's
    // system root and serve the next run's simulator.
    const DWORD process = QueryService().dwProcessId;
    Tavornsvc({"-uninstall"});
    // A service reports that it stopped a moment before its process ends.
    const auto gone = [process] { return process == 0 || kill(static_cast<pid_t>(process), 0) != 0; };
    if (!WaitUntil(gone)) {
      ADD_FAILURE() << "the service process " << process << " is still running";
      kill(static_cast<pid_t>(process), SIGKILL);
    }
  }

  void InstallAndStart() {
    ProgramRun run = Tavornsvc({"-install"});
    ASSERT_EQ(run.output, "Service installed successfully.\n");
    ASSERT_EQ(run.status, 0);
    run = Tavornsvc({"-start"});
    ASSERT_EQ(run.output, "Service started successfully.\n");
    ASSERT_EQ(run.status, 0);
  }

  simtest::Ostreld ostreld{{"--units", "1"}};
};

TEST_F(Service, InstallStartStopUninstall) {
  InstallAndStart();
  RegistryKey key;
  ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\tavornsvc", KEY_READ), 0u);
  DWORD start = 0;
  EXPECT_EQ(key.QueryDword(u"Start", start), 0u);
  EXPECT_EQ(start, SERVICE_AUTO_START);
  key.Close();
  EXPECT_EQ(key.Open(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\tavornsvc",
                     KEY_READ),
            0u);
  key.Close();

  ASSERT_TRUE(WaitUntil([] { return ServiceIs(SERVICE_RUNNING); }));
  ASSERT_TRUE(WaitUntil([] { return UnitIsSetUp("TAV00001"); }));
  // Installing again stops and replaces the running service.
  ProgramRun run = Tavornsvc({"-install"});
  EXPECT_EQ(run.output, "Service installed successfully.\n");
  EXPECT_TRUE(ServiceIs(SERVICE_STOPPED));
  run = Tavornsvc({"-start"});
  EXPECT_EQ(run.status, 0);
  ASSERT_TRUE(WaitUntil([] { return ServiceIs(SERVICE_RUNNING); }));

  run = Tavornsvc({"-stop"});
  EXPECT_EQ(run.output, "Service stopped successfully.\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(ServiceIs(SERVICE_STOPPED));
  run = Tavornsvc({"-stop"});
  EXPECT_EQ(run.output, "Error stopping service.\n");
  EXPECT_EQ(run.status, ExitCode(ERROR_SERVICE_NOT_ACTIVE));

  // The service reports itself stopped, then writes its last event: that event may follow the
  // stop by a moment.
  std::vector<std::string> events;
  EXPECT_TRUE(WaitUntil([&events] {
    events = ServiceEvents();
    return !events.empty() && events.back() == "tavornsvc terminating.\r\n";
  })) << (events.empty() ? std::string("no event") : events.back());
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front().rfind("tavornsvc started\r\nExePath: ", 0), 0u) << events.front();
  EXPECT_NE(events.front().find("\r\nVersion 1.37.5\r\nInterface Version 2.0"), std::string::npos) << events.front();

  run = Tavornsvc({"-uninstall"});
  EXPECT_EQ(run.output, "Service uninstalled successfully.\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(QueryService().dwCurrentState, 0u);
  EXPECT_NE(key.Open(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\tavornsvc",
                     KEY_READ),
            0u);
}

TEST_F(Service, RunsFromAFolderWithABlankInItsName) {
  const std::filesystem::path folder = simtest::RootPath("Program Files");
  ASSERT_TRUE(std::filesystem::create_directories(folder));
  const std::string program = (folder / "tavornsvc").string();
  ASSERT_TRUE(std::filesystem::copy_file(TAVORNSVC, program));
  ProgramRun run = simtest::RunProgram({program, "-install"});
  ASSERT_EQ(run.output, "Service installed successfully.\n");

  // The service manager is given the whole path as the program, quoted.
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\tavornsvc", 0, KEY_READ, &key),
            0);
  WCHAR imagePath[300] = {};
  DWORD size = sizeof imagePath - sizeof(WCHAR);
  EXPECT_EQ(RegQueryValueExW(key, u"ImagePath", nullptr, nullptr, reinterpret_cast<LPBYTE>(imagePath), &size), 0);
  RegCloseKey(key);
  EXPECT_EQ(w32::Utf16ToUtf8(imagePath), "\"" + program + "\" -service");

  run = simtest::RunProgram({program, "-start"});
  EXPECT_EQ(run.output, "Service started successfully.\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(WaitUntil([] { return ServiceIs(SERVICE_RUNNING) && ServerRegistered(); }));
}

TEST_F(Service, ConsoleIsRefusedWhileTheServiceRuns) {
  InstallAndStart();
  ASSERT_TRUE(WaitUntil([] { return ServiceIs(SERVICE_RUNNING) && ServerRegistered(); }));
  Console console;
  EXPECT_EQ(console.ReadLine(), "Cannot start, another instance is already running.");
  // The refusal is the program's result, so that whoever started it can tell.
  EXPECT_EQ(console.Finish(), 1);
  EXPECT_TRUE(ServiceIs(SERVICE_RUNNING));
}

TEST_F(Service, ServiceIsRefusedWhileTheConsoleRuns) {
  Console console;
  ASSERT_TRUE(WaitUntil(ServerRegistered));
  InstallAndStart();
  ASSERT_TRUE(WaitUntil([] { return ServiceIs(SERVICE_STOPPED); }));
  EXPECT_EQ(QueryService().dwWin32ExitCode, ERROR_ALREADY_EXISTS);
  EXPECT_TRUE(Logged("Unable to start because another instance is already running.\r\n"));
  EXPECT_EQ(console.Interrupt(), 0);
}

TEST_F(Service, RefusedServerRoleIsReportedAndFailsTheRun) {
  // Another client of the driver holds the server role.
  OstrelDriver holder;
  ASSERT_EQ(holder.ConnectWithEvents(OSTREL_DEVICE_PATH, OSTREL_CONNECTION_SERVER), 0u);
  Console console;
  EXPECT_EQ(console.ReadLine(), "Unable to start because another client already holds the server role of the driver.");
  EXPECT_EQ(console.Finish(), 1);

  InstallAndStart();
  ASSERT_TRUE(WaitUntil([] { return ServiceIs(SERVICE_STOPPED); }));
  EXPECT_EQ(QueryService().dwWin32ExitCode, OSTREL_STATUS_ALREADY_DONE);
  EXPECT_TRUE(Logged("Unable to start because another client already holds the server role of the driver.\r\n"));
}

// The driver stops and starts again on the same root with one unit: its interface arrives
// once, and the service connects again on it.
TEST_F(Service, ReconnectsWhenTheDriverRestartsWithOneUnit) {
  InstallAndStart();
  ASSERT_TRUE(WaitUntil([] { return ServiceIs(SERVICE_RUNNING) && UnitIsSetUp("TAV00001"); }));
  ostreld.Stop();
  EXPECT_TRUE(WaitUntil([] { return Logged("The connection to the Ostrel USB driver was lost"); }));
  simtest::Ostreld again{{"--units", "1"}};
  ASSERT_TRUE(again.Ready());
  EXPECT_TRUE(WaitUntil([] { return ServerRegistered() && UnitIsSetUp("TAV00001"); }));
  EXPECT_TRUE(Logged("The Ostrel USB driver is back; the server is connected again.\r\n"));
  EXPECT_TRUE(ServiceIs(SERVICE_RUNNING));
}

TEST(ConsoleRun, ReconnectsWhenTheDriverRestartsAndSaysSo) {
  std::optional<simtest::Ostreld> ostreld;
  ostreld.emplace(std::vector<std::string>{"--units", "1"});
  ASSERT_TRUE(ostreld->Ready());
  Console console;
  ASSERT_TRUE(WaitUntil([] { return ServerRegistered() && UnitIsSetUp("TAV00001"); }));
  ostreld.reset();
  EXPECT_EQ(console.ReadLine().rfind("The connection to the Ostrel USB driver was lost (0x", 0), 0u);
  ostreld.emplace(std::vector<std::string>{"--units", "1"});
  ASSERT_TRUE(ostreld->Ready());
  EXPECT_EQ(console.ReadLine(), "The Ostrel USB driver is back; the server is connected again.");
  EXPECT_TRUE(WaitUntil([] { return ServerRegistered() && UnitIsSetUp("TAV00001"); }));
  EXPECT_EQ(console.Interrupt(), 0);
}

TEST_F(Service, AStatusThatCannotBeRecordedFailsTheStart) {
  InstallAndStart();
  ASSERT_TRUE(WaitUntil([] { return ServiceIs(SERVICE_RUNNING) && ServerRegistered(); }));
  ASSERT_EQ(Tavornsvc({"-stop"}).status, 0);
  // The stopped service closes its connections as its process ends, a moment after the stop.
  ASSERT_TRUE(WaitUntil([] { return !ServerRegistered(); }));
  // A directory stands where the service's status file was.
  std::filesystem::path statusFile;
  for (const auto& entry : std::filesystem::directory_iterator(simtest::RootPath("run/services")))
    if (entry.path().extension() == ".status") statusFile = entry.path();
  ASSERT_FALSE(statusFile.empty());
  std::filesystem::remove(statusFile);
  ASSERT_TRUE(std::filesystem::create_directory(statusFile));

  const ProgramRun run = Tavornsvc({"-start"});
  EXPECT_EQ(run.output, "Error starting service.\n");
  EXPECT_NE(run.status, 0);
  // No service process was left behind: nothing holds the server role, and the service is
  // not reported as running or pending.
  EXPECT_FALSE(ServerRegistered());
  EXPECT_NE(QueryService().dwCurrentState, static_cast<DWORD>(SERVICE_START_PENDING));
  EXPECT_NE(QueryService().dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  std::filesystem::remove(statusFile);
}

TEST_F(Service, StopGivesUpAfterFiveSeconds) {
  // A program under the service's name that never stops.
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, nullptr);
  const std::u16string path = w32::Utf8ToUtf16(STUBBORN_SERVICE);
  SC_HANDLE service = CreateServiceW(manager, u"tavornsvc", u"stubborn", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                     SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, path.c_str(), nullptr, nullptr,
                                     nullptr, nullptr, nullptr);
  ASSERT_NE(service, nullptr) << GetLastError();
  ASSERT_TRUE(StartServiceW(service, 0, nullptr));
  ASSERT_TRUE(WaitUntil([] { return ServiceIs(SERVICE_RUNNING); }));

  const ProgramRun run = Tavornsvc({"-stop"});
  EXPECT_EQ(run.output, "Error stopping service.\n");
  EXPECT_EQ(run.status, ExitCode(ERROR_TIMEOUT));

  // The stubborn program ends on a second stop request.
  SERVICE_STATUS status = {};
  ControlService(service, SERVICE_CONTROL_STOP, &status);
  EXPECT_TRUE(WaitUntil([] { return ServiceIs(SERVICE_STOPPED); }));
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
}

// The service in a console, the driver's unit set up, and this process as its client.
class Console1 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ostreld.Ready());
    ASSERT_TRUE(WaitUntil(ServerRegistered));
    ASSERT_TRUE(WaitUntil([] { return UnitIsSetUp("TAV00001"); }));
    ASSERT_EQ(client.Connect(), 0u);
  }
  void TearDown() override { EXPECT_EQ(console.Interrupt(), 0); }

  simtest::Ostreld ostreld{{"--units", "1"}};
  Console console;
  Client client;
};

// The tables follow the unit's channel layout and its stored configuration.
TEST(ConsoleSetUp, TablesFollowLayoutAndRegistry) {
  RegistryKey key;
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, u"Software\\BRASKEN\\tavorn\\Devices\\TAV00002", KEY_READ | KEY_WRITE), 0u);
  ASSERT_EQ(key.SetDword(u"WdmCaptureSoundDeviceConfiguration", 1), 0u);
  key.Close();
  simtest::Ostreld ostreld({"--units", "2", "--analog-reserved", "TAV00001"});
  ASSERT_TRUE(ostreld.Ready());
  Console console;
  ASSERT_TRUE(WaitUntil([] { return UnitIsSetUp("TAV00001") && UnitIsSetUp("TAV00002"); }));
  nlohmann::json reserved = UnitStatus("TAV00001");
  EXPECT_EQ(reserved["channelNames"]["outputs"].size(), 2u);
  EXPECT_EQ(reserved["channelNames"]["inputs"].size(), 6u);
  nlohmann::json stored = UnitStatus("TAV00002");
  EXPECT_EQ(stored["soundDevices"]["render"].size(), 10u);
  EXPECT_EQ(stored["soundDevices"]["capture"].size(), 4u) << simtest::Status().dump();
  EXPECT_EQ(console.Interrupt(), 0);
}

// A stored configuration other than the standard one is read back through the service and shapes
// the unit's sound devices; the request accepts only the standard layout, which then replaces it.
TEST(ConsoleSetUp, AStoredConfigurationIsReadBackAndOnlyTheStandardOneIsApplied) {
  RegistryKey key;
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, u"Software\\BRASKEN\\tavorn\\Devices\\TAV00001", KEY_READ | KEY_WRITE),
            0u);
  ASSERT_EQ(key.SetDword(u"WdmRenderSoundDeviceConfiguration", 2), 0u);
  ASSERT_EQ(key.SetDword(u"WdmCaptureSoundDeviceConfiguration", 1), 0u);
  simtest::Ostreld ostreld({"--units", "1"});
  ASSERT_TRUE(ostreld.Ready());
  Console console;
  ASSERT_TRUE(WaitUntil([] { return UnitIsSetUp("TAV00001"); }));
  Client client;
  ASSERT_EQ(client.Connect(), 0u);
  nlohmann::json unit = UnitStatus("TAV00001");
  const DWORD key0 = unit["key0"], key1 = unit["key1"];
  EXPECT_EQ(unit["soundDevices"]["render"].size(), 2u) << "S/PDIF and MIDI only";
  EXPECT_EQ(unit["soundDevices"]["capture"].size(), 4u);

  DWORD render = 7, capture = 7;
  EXPECT_EQ(client->GetSoundDeviceConfiguration(key0, key1, render, capture), 0u);
  EXPECT_EQ(render, 2u);
  EXPECT_EQ(capture, 1u);
  // Each value the device page offers besides the standard one is refused, the stored one too.
  for (const auto& [r, c] : {std::pair<DWORD, DWORD>{2, 1}, {5, 0}, {0, 2}, {1, 0}}) {
    EXPECT_EQ(client->SetSoundDeviceConfiguration(key0, key1, r, c), OSTREL_STATUS_INVALID_PARAMETER) << r << "/" << c;
    EXPECT_EQ(client->GetSoundDeviceConfiguration(key0, key1, render, capture), 0u);
    EXPECT_EQ(render, 2u);
    EXPECT_EQ(capture, 1u);
  }
  EXPECT_EQ(client->SetSoundDeviceConfiguration(key0, key1, 0, 0), 0u);
  EXPECT_EQ(client->GetSoundDeviceConfiguration(key0, key1, render, capture), 0u);
  EXPECT_EQ(render, 0u);
  EXPECT_EQ(capture, 0u);
  unit = UnitStatus("TAV00001");
  EXPECT_EQ(unit["soundDevices"]["render"].size(), 10u);
  EXPECT_EQ(unit["soundDevices"]["capture"].size(), 12u);
  DWORD stored = 7;
  EXPECT_EQ(key.QueryDword(u"WdmCaptureSoundDeviceConfiguration", stored), 0u);
  EXPECT_EQ(stored, 0u);
  EXPECT_EQ(console.Interrupt(), 0);
}

TEST_F(Console1, UnitIsSetUp) {
  nlohmann::json unit = UnitStatus("TAV00001");
  nlohmann::json& names = unit["channelNames"];
  EXPECT_EQ(names["outputs"].size() + names["inputs"].size(), 40u) << names.dump();
  EXPECT_EQ(unit["soundDevices"]["render"].size(), 10u);
  EXPECT_EQ(unit["soundDevices"]["capture"].size(), 12u);
  EXPECT_FALSE(unit["channelConfiguration"].is_null());
  EXPECT_EQ(simtest::Status()["streaming"]["lastArgument"], 1);
}

TEST_F(Console1, RequestsFromAnotherProcess) {
  const auto Ask = [this](DWORD code, const void* data, DWORD size) { return client.Ask(code, data, size); };
  EXPECT_EQ(client->RequestSampleRate(96000, OSTREL_REQUEST_TIMEOUT_MS), 0u);
  EXPECT_TRUE(client.WaitFor(OSTREL_NOTIFICATION_SAMPLE_RATE_CHANGED));
  EXPECT_EQ(simtest::Status()["streaming"]["sampleRate"], 96000);
  // The same rate again changes nothing.
  EXPECT_EQ(client->RequestSampleRate(96000, OSTREL_REQUEST_TIMEOUT_MS), 0u);

  nlohmann::json unit = UnitStatus("TAV00001");
  const DWORD key0 = unit["key0"], key1 = unit["key1"];
  DWORD render = 7, capture = 7;
  EXPECT_EQ(client->GetSoundDeviceConfiguration(key0, key1, render, capture), 0u);
  EXPECT_EQ(render, 0u);
  EXPECT_EQ(capture, 0u);
  EXPECT_EQ(client->SetSoundDeviceConfiguration(key0, key1, 5, 0), OSTREL_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(client->SetSoundDeviceConfiguration(key0, key1, 0, 0), 0u);
  // The library reports the server's failure reply as an unexpected code; the reply itself
  // is 2001 with the server's status.
  EXPECT_EQ(client->GetSoundDeviceConfiguration(key0 + 1, key1, render, capture), OSTREL_STATUS_UNEXPECTED_MSG_CODE);
  const DWORD unknown[4] = {key0 + 1, key1, 0, 0};
  EXPECT_EQ(Ask(OSTREL_REQUEST_GET_SOUND_DEVICE_CONFIG, unknown, 16),
            (std::pair<DWORD, DWORD>{OSTREL_REPLY_STATUS, OSTREL_STATUS_OBJECT_NOT_FOUND}));
  const DWORD shortConfiguration[3] = {key0, key1, 0};
  EXPECT_EQ(Ask(OSTREL_REQUEST_SET_SOUND_DEVICE_CONFIG, shortConfiguration, 12),
            (std::pair<DWORD, DWORD>{OSTREL_REPLY_STATUS, OSTREL_STATUS_INVALID_MSG_SIZE}));

  // The other global requests, each answered.
  OstrelBufferSizeRequest sizes = {};
  EXPECT_EQ(Ask(OSTREL_REQUEST_SET_BUFFER_SIZES, &sizes, sizeof sizes).first, OSTREL_REPLY_STATUS);
  const DWORD selection[3] = {key0, key1, 0};
  EXPECT_EQ(Ask(OSTREL_REQUEST_SELECT_STREAMING_DEVICE, selection, sizeof selection).first, OSTREL_REPLY_STATUS);
  const BYTE value = 1;
  EXPECT_EQ(Ask(OSTREL_REQUEST_DEVICE_BYTE, &value, 1), (std::pair<DWORD, DWORD>{OSTREL_REPLY_STATUS, 0}));
  EXPECT_EQ(client->RequestPolicy(0, OSTREL_REQUEST_TIMEOUT_MS), 0u);

  // A configuration lock refuses a rate change.
  ASSERT_EQ(simtest::RunCtl({"activity", "--lock", "1"}).status, 0);
  EXPECT_NE(client->RequestSampleRate(44100, OSTREL_REQUEST_TIMEOUT_MS), 0u);
  EXPECT_EQ(simtest::Status()["streaming"]["sampleRate"], 96000);
}

// The service brings streaming down and up for a rate change: the driver tells the clients of each
// new state (3001) and, with the unit's key, of the unit's S/PDIF input each time its report
// changes with the state (3040: not streaming while down, the signal again once ready).
TEST_F(Console1, StreamingChangesReachTheClientsWithTheSpdifReports) {
  ASSERT_TRUE(client.WaitFor(OSTREL_NOTIFICATION_DEVICE_LIST_CHANGED)) << "the list announced to a new client";
  ASSERT_EQ(simtest::RunCtl({"spdif", "TAV00001", "pcm", "48000"}).status, 0);
  ASSERT_TRUE(client.WaitFor(OSTREL_NOTIFICATION_DEVICE_CHANGED)) << "the signal, read while ready";
  nlohmann::json unit = UnitStatus("TAV00001");
  const DWORD key0 = unit["key0"];

  EXPECT_EQ(client->RequestSampleRate(96000, OSTREL_REQUEST_TIMEOUT_MS), 0u);
  // (code, key0 for 3040) of what came, up to the service's own 3011.
  std::vector<std::pair<DWORD, DWORD>> told;
  EXPECT_TRUE(WaitUntil([&] {
    OstrelMessage message;
    while ((*client).ReadNotification(message) == 0) {
      DWORD key[2] = {};
      const bool keyed = message.Header.Code == OSTREL_NOTIFICATION_DEVICE_CHANGED &&
                         OstrelMessageGetDataExact(message, key, sizeof key) == 0;
      told.push_back({message.Header.Code, keyed ? key[0] : 0});
      if (message.Header.Code == OSTREL_NOTIFICATION_SAMPLE_RATE_CHANGED) return true;
    }
    return false;
  }));
  const std::vector<std::pair<DWORD, DWORD>> expected = {
      {3001, 0},     // ready -> down
      {3040, key0},  // the input reads not streaming
      {3001, 0},     // the new rate
      {3001, 0},     // down -> ready
      {3040, key0},  // the input reads its signal again
      {3010, 0},     {3011, 0},
  };
  EXPECT_EQ(told, expected);
  EXPECT_EQ(simtest::Status()["streaming"]["stateName"], "ready");
}

TEST_F(Console1, RefusedSoundDevicesFailTheConfigurationRequest) {
  nlohmann::json unit = UnitStatus("TAV00001");
  const DWORD key0 = unit["key0"], key1 = unit["key1"];
  ASSERT_EQ(simtest::RunCtl({"fail", "--unit", "TAV00001", "SET_SOUND_DEVICE_NAMES", "NOT_ALLOWED"}).status, 0);
  EXPECT_EQ(client->SetSoundDeviceConfiguration(key0, key1, 0, 0), OSTREL_STATUS_NOT_ALLOWED);
  // Streaming comes back up all the same, and the next request succeeds.
  EXPECT_EQ(simtest::Status()["streaming"]["stateName"], "ready");
  EXPECT_EQ(client->SetSoundDeviceConfiguration(key0, key1, 0, 0), 0u);
}

TEST_F(Console1, UnplugAndPlugAgain) {
  ASSERT_EQ(simtest::RunCtl({"unplug", "TAV00001"}).status, 0);
  // The service tells its clients when the last unit goes, then lets the driver go.
  EXPECT_TRUE(client.WaitForAll({OSTREL_NOTIFICATION_STREAMING_CHANGED, OSTREL_NOTIFICATION_DEVICE_LIST_CHANGED}));
  EXPECT_TRUE(WaitUntil([] { return !ServerRegistered(); }));
  const std::string serial = Plug();
  EXPECT_TRUE(WaitUntil([&] { return ServerRegistered() && UnitIsSetUp(serial); }));
  EXPECT_EQ(simtest::Status()["streaming"]["lastArgument"], 1);
}

TEST_F(Console1, FailedSetUpKeepsTheUnitOutUntilTheNextRefresh) {
  ASSERT_EQ(simtest::RunCtl({"fail", "--always", "--unit", "TAV00009", "SET_CHANNEL_CONFIGURATION", "NOT_ALLOWED"}).status,
            0);
  ASSERT_EQ(Plug({"--serial", "TAV00009"}), "TAV00009");
  // A unit plugged after it is set up, so the refused one was looked at and left out.
  const std::string next = Plug();
  EXPECT_TRUE(WaitUntil([&] { return UnitIsSetUp(next); }));
  EXPECT_FALSE(UnitIsSetUp("TAV00009"));
  bool changed = false;
  ASSERT_EQ(client->RefreshDevices(changed), 0u);
  EXPECT_EQ(client->GetDeviceCount(), 3u);
  // Once the unit accepts its set-up, the next change of the device list takes it in.
  ASSERT_EQ(simtest::RunCtl({"fail", "--clear"}).status, 0);
  Plug();
  EXPECT_TRUE(WaitUntil([] { return UnitIsSetUp("TAV00009"); }));
}

// The states of the unit's ports 0 and 2.
std::pair<int, int> OutputPorts() {
  nlohmann::json ports = UnitStatus("TAV00001")["ports"];
  return {ports[0]["state"].get<int>(), ports[2]["state"].get<int>()};
}

TEST_F(Console1, OutputPortsFollowRunning) {
  EXPECT_EQ(OutputPorts(), (std::pair<int, int>{0, 0}));
  // An ASIO client starts: the service brings streaming up to running, ports switched first.
  ASSERT_EQ(simtest::RunCtl({"asio", "start"}).status, 0);
  EXPECT_TRUE(WaitUntil([] { return simtest::Status()["streaming"]["stateName"] == "running"; }));
  EXPECT_EQ(OutputPorts(), (std::pair<int, int>{1, 1}));
  ASSERT_EQ(simtest::RunCtl({"asio", "stop"}).status, 0);
  EXPECT_TRUE(WaitUntil([] { return simtest::Status()["streaming"]["stateName"] == "ready"; }));
  EXPECT_EQ(OutputPorts(), (std::pair<int, int>{0, 0}));
}

// The level of the first channel of a render volume node, or 1 when the node is not there.
long long RenderLevel(DWORD index) {
  nlohmann::json unit = UnitStatus("TAV00001");
  for (nlohmann::json& node : unit["wdmVolumes"]["render"])
    if (node["index"] == index) return node["levels"][0].get<long long>();
  return 1;
}

TEST_F(Console1, VolumesFollowTheHardwareGainsAndBack) {
  // The control panel turns the first two outputs down to -60 dB.
  bool changed = false;
  ASSERT_EQ(client->RefreshDevices(changed), 0u);
  ASSERT_EQ(client->GetDeviceCount(), 1u);
  OstrelMixerOutputGain gains[2] = {};
  for (BYTE c = 0; c < 2; ++c) {
    gains[c].Output.PinType = 0;
    gains[c].Output.Channel = c;
    gains[c].Gain = -6000;
  }
  ASSERT_EQ(client->GetDevice(0)->SetOutputGains(gains, 2), 0u);
  EXPECT_TRUE(WaitUntil([] { return RenderLevel(0) == static_cast<LONG>(0xFFC40000u); })) << RenderLevel(0);

  // Windows turns the first render device all the way down, then to +100 dB.
  ASSERT_EQ(simtest::RunCtl({"wdm-volume", "TAV00001", "render", "0", "-inf"}).status, 0);
  EXPECT_TRUE(WaitUntil([] {
    nlohmann::json gains = UnitStatus("TAV00001")["outputGains"];
    return gains[0]["gain"] == -9000 && gains[1]["gain"] == -9000;
  }));
  ASSERT_EQ(simtest::RunCtl({"wdm-volume", "TAV00001", "render", "0", "100"}).status, 0);
  EXPECT_TRUE(WaitUntil([] {
    nlohmann::json gains = UnitStatus("TAV00001")["outputGains"];
    return gains[0]["gain"] == 9000 && gains[1]["gain"] == 9000;
  }));
  // A render-volume change for an index beyond the render table changes nothing, and the
  // service keeps serving.
  ASSERT_EQ(simtest::RunCtl({"notify", "--unit", "TAV00001", "--data", "2,10", "--to", "server", "3060"}).status, 0);
  EXPECT_EQ(client->RequestSampleRate(44100, OSTREL_REQUEST_TIMEOUT_MS), 0u);
  nlohmann::json after = UnitStatus("TAV00001")["outputGains"];
  EXPECT_EQ(after[0]["gain"], 9000);
  EXPECT_EQ(after[2]["gain"], 0);
}

// The gain of one output pin ("type:channel"), or 1 when the pin is not listed.
int OutputGain(const std::string& pin) {
  nlohmann::json unit = UnitStatus("TAV00001");
  for (nlohmann::json& gain : unit["outputGains"])
    if (gain["pin"] == pin) return gain["gain"].get<int>();
  return 1;
}

TEST_F(Console1, MidiOutVolumeLeavesTheSpdifGainsAlone) {
  ASSERT_EQ(OutputGain("1:0"), 0);
  // Render entry 9 is "Tavorn Midi Out"; its pair 0 must not be taken for the S/PDIF outputs.
  ASSERT_EQ(simtest::RunCtl({"wdm-volume", "TAV00001", "render", "9", "-inf"}).status, 0);
  // A later change of the first analog device shows that the service has seen the first one.
  ASSERT_EQ(simtest::RunCtl({"wdm-volume", "TAV00001", "render", "0", "-20"}).status, 0);
  EXPECT_TRUE(WaitUntil([] { return OutputGain("0:0") == -2000; })) << OutputGain("0:0");
  EXPECT_EQ(OutputGain("1:0"), 0);
  EXPECT_EQ(OutputGain("1:1"), 0);
}

}  // namespace

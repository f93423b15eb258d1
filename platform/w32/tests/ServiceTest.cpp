// Services: a test service program installed, started, queried, controlled, stopped and deleted
// through the service manager, with the Windows error code of every refusal; the configuration
// in the registry; the built-in services; the dispatcher outside the manager; a service whose
// process was killed; device events reaching a service's handler.
#include <windows.h>
#include <w32/devinterface.h>
#include <w32/utf.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "ServiceTestUtil.h"
#include "TestUtil.h"

namespace {

using namespace service_test;

constexpr GUID kUnitClass = {0x3F1C6D2A, 0x77B0, 0x4E51, {0x9A, 0x0E, 0x5C, 0x21, 0x8B, 0x44, 0xD3, 0x10}};
constexpr GUID kOtherClass = {0x3F1C6D2B, 0x77B0, 0x4E51, {0x9A, 0x0E, 0x5C, 0x21, 0x8B, 0x44, 0xD3, 0x10}};

SERVICE_STATUS_PROCESS QueryProcess(SC_HANDLE service) {
  SERVICE_STATUS_PROCESS status = {};
  DWORD needed = 0;
  EXPECT_TRUE(QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status), sizeof status,
                                   &needed))
      << GetLastError();
  return status;
}

class Services : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { RemoveAllServices(); }

  void SetUp() override {
    manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager_, nullptr) << GetLastError();
    name_ = u"svc-" + Utf16(::testing::UnitTest::GetInstance()->current_test_info()->name());
    trace_ = Root() + "/" + Utf8(name_) + ".trace";
    for (const char* suffix : {"", ".start", ".stop"}) unlink((trace_ + suffix).c_str());
  }

  void TearDown() override {
    for (const auto& [name, fd] : gates_) close(fd);
    for (SC_HANDLE handle : handles_) CloseServiceHandle(handle);
    CloseServiceHandle(manager_);
    RemoveAllServices();
    ExpectCleanServiceLogs();
  }

  // The command line of the test service program in `mode`, quoted as on Windows.
  std::u16string Image(const std::string& mode, const std::string& trace = "") const {
    return Utf16("\"" W32_SERVICE_PROGRAM "\" \"" + (trace.empty() ? trace_ : trace) + "\" " + mode);
  }

  SC_HANDLE Create(const std::u16string& name, const std::u16string& image, DWORD type = SERVICE_WIN32_OWN_PROCESS,
                   DWORD start = SERVICE_DEMAND_START, LPCWSTR dependencies = nullptr,
                   LPCWSTR displayName = nullptr) {
    SC_HANDLE service = CreateServiceW(manager_, name.c_str(), displayName, SERVICE_ALL_ACCESS, type, start,
                                       SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr, dependencies, nullptr,
                                       nullptr);
    if (service != nullptr) handles_.push_back(service);
    return service;
  }

  // A gate of the gated service program: a FIFO that this test holds open (read and write, so
  // that nothing blocks), so a byte written before the service waits stays until it reads it.
  void MakeGate(const char* gate) {
    const std::string path = trace_ + "." + gate;
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << errno;
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << errno;
    gates_[gate] = fd;
  }
  void OpenGate(const char* gate) { EXPECT_EQ(write(gates_.at(gate), "x", 1), 1) << gate; }

  SC_HANDLE manager_ = nullptr;
  std::u16string name_;
  std::string trace_;
  std::vector<SC_HANDLE> handles_;
  std::map<std::string, int> gates_;
};

// One step of a conversation with the manager: the call, the error it must give (0 for success)
// and the state the service must read as afterwards (0: not checked).
struct Step {
  const char* what;
  std::function<DWORD()> call;
  DWORD error;
  DWORD state;
};

TEST_F(Services, LifecycleOfAServiceWithEveryRefusal) {
  MakeGate("start");
  MakeGate("stop");
  const std::u16string display = u"Lifecycle test service";
  SC_HANDLE service = nullptr;
  SERVICE_STATUS status = {};
  std::future<DWORD> start;
  auto control = [&](DWORD code) { return Result(ControlService(service, code, &status)); };

  const Step steps[] = {
      {"create", [&] { return Result(service = Create(name_, Image("gated"), SERVICE_WIN32_OWN_PROCESS,
                                                      SERVICE_DEMAND_START, nullptr, display.c_str())); },
       0, SERVICE_STOPPED},
      {"create the same name", [&] { return Result(Create(name_, Image("simple"))); }, ERROR_SERVICE_EXISTS,
       SERVICE_STOPPED},
      {"create the name in upper case",
       [&] {
         std::u16string upper = name_;
         for (char16_t& c : upper) c = (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
         return Result(Create(upper, Image("simple")));
       },
       ERROR_SERVICE_EXISTS, SERVICE_STOPPED},
      {"create with a display name in use",
       [&] { return Result(Create(u"svc-other", Image("simple"), SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                  nullptr, display.c_str())); },
       ERROR_DUPLICATE_SERVICE_NAME, SERVICE_STOPPED},
      {"open a name that is not installed",
       [&] { return Result(OpenServiceW(manager_, u"svc-nobody", SERVICE_START)); },
       ERROR_SERVICE_DOES_NOT_EXIST, SERVICE_STOPPED},
      {"stop before any start", [&] { return control(SERVICE_CONTROL_STOP); }, ERROR_SERVICE_NOT_ACTIVE,
       SERVICE_STOPPED},
      {"start with two arguments",
       [&] {
         start = std::async(std::launch::async, [&] {
           LPCWSTR arguments[] = {u"alpha", u"beta gamma"};
           return Result(StartServiceW(service, 2, arguments));
         });
         return WaitState(service, SERVICE_START_PENDING);
       },
       0, SERVICE_START_PENDING},
      {"StartServiceW has not returned while the service starts",
       [&] {
         const bool returned = start.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
         return returned ? ERROR_GEN_FAILURE : ERROR_SUCCESS;
       },
       0, SERVICE_START_PENDING},
      {"stop while starting", [&] { return control(SERVICE_CONTROL_STOP); }, ERROR_SERVICE_CANNOT_ACCEPT_CTRL,
       SERVICE_START_PENDING},
      {"start while starting", [&] { return Result(StartServiceW(service, 0, nullptr)); },
       ERROR_SERVICE_ALREADY_RUNNING, SERVICE_START_PENDING},
      {"open the start gate: StartServiceW returns",
       [&] {
         OpenGate("start");
         return start.get();
       },
       0, SERVICE_RUNNING},
      {"start while running", [&] { return Result(StartServiceW(service, 0, nullptr)); },
       ERROR_SERVICE_ALREADY_RUNNING, SERVICE_RUNNING},
      {"pause (not accepted)", [&] { return control(SERVICE_CONTROL_PAUSE); }, ERROR_INVALID_SERVICE_CONTROL,
       SERVICE_RUNNING},
      {"shutdown (only the system sends it)", [&] { return control(SERVICE_CONTROL_SHUTDOWN); },
       ERROR_INVALID_PARAMETER, SERVICE_RUNNING},
      {"interrogate", [&] { return control(SERVICE_CONTROL_INTERROGATE); }, 0, SERVICE_RUNNING},
      {"user control 200", [&] { return control(200); }, 0, SERVICE_RUNNING},
      {"user control 201, which the handler fails", [&] { return control(201); }, ERROR_NOT_SUPPORTED,
       SERVICE_RUNNING},
      {"stop: the handler reports stop pending",
       [&] {
         const DWORD error = control(SERVICE_CONTROL_STOP);
         return error != 0 ? error : (status.dwCurrentState == SERVICE_STOP_PENDING ? 0 : ERROR_INVALID_DATA);
       },
       0, SERVICE_STOP_PENDING},
      {"stop while stopping", [&] { return control(SERVICE_CONTROL_STOP); }, ERROR_SERVICE_CANNOT_ACCEPT_CTRL,
       SERVICE_STOP_PENDING},
      {"open the stop gate: the service stops",
       [&] {
         OpenGate("stop");
         return WaitState(service, SERVICE_STOPPED);
       },
       0, SERVICE_STOPPED},
      {"the stopped service reports its exit code", [&] { return Query(service).dwWin32ExitCode; }, 0,
       SERVICE_STOPPED},
      {"delete", [&] { return Result(DeleteService(service)); }, 0, SERVICE_STOPPED},
      {"delete again", [&] { return Result(DeleteService(service)); }, ERROR_SERVICE_MARKED_FOR_DELETE,
       SERVICE_STOPPED},
      {"start a service marked for deletion", [&] { return Result(StartServiceW(service, 0, nullptr)); },
       ERROR_SERVICE_MARKED_FOR_DELETE, SERVICE_STOPPED},
      {"create the name while a handle keeps it", [&] { return Result(Create(name_, Image("simple"))); },
       ERROR_SERVICE_MARKED_FOR_DELETE, SERVICE_STOPPED},
      {"close the last handle", [&] {
         handles_.clear();
         return Result(CloseServiceHandle(service));
       },
       0, 0},
      {"open after removal", [&] { return Result(OpenServiceW(manager_, name_.c_str(), SERVICE_QUERY_STATUS)); },
       ERROR_SERVICE_DOES_NOT_EXIST, 0},
  };
  for (const Step& step : steps) {
    SetLastError(0xdeadbeef);
    EXPECT_EQ(step.call(), step.error) << step.what;
    if (step.state != 0) {
      EXPECT_EQ(Query(service).dwCurrentState, step.state) << step.what;
    }
  }

  // What the service saw: its arguments, and each control on the dispatcher's thread.
  ASSERT_TRUE(WaitUntil([&] { return HasLine(trace_, "dispatcher returned"); })) << trace_;
  const std::vector<std::string> expected = {
      "main 3 " + Utf8(name_) + "|alpha|beta gamma", "control 4 dispatcher", "control 200 dispatcher",
      "control 201 dispatcher", "control 1 dispatcher", "dispatcher returned"};
  EXPECT_EQ(Lines(trace_), expected);
}

TEST_F(Services, ConfigurationLivesInTheRegistry) {
  // Installed as the device control service installs itself.
  const std::u16string image = Image("simple");
  SC_HANDLE service =
      CreateServiceW(manager_, name_.c_str(), u"Config Display", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                     SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, image.c_str(), u"PlugPlay", nullptr,
                     u"eventlog\0PlugPlay\0", nullptr, nullptr);
  ASSERT_NE(service, nullptr) << GetLastError();
  handles_.push_back(service);
  SERVICE_DESCRIPTIONW description = {const_cast<LPWSTR>(u"What the service does.")};
  ASSERT_TRUE(ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &description)) << GetLastError();

  HKEY key = nullptr;
  const std::u16string path = u"SYSTEM\\CurrentControlSet\\Services\\" + name_;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, &key), 0);
  auto text = [](std::u16string_view value) {
    std::vector<BYTE> bytes((value.size() + 1) * sizeof(char16_t));
    std::memcpy(bytes.data(), value.data(), value.size() * sizeof(char16_t));
    return bytes;
  };
  auto number = [](DWORD value) {
    std::vector<BYTE> bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
  };
  const std::u16string dependencies(u"eventlog\0PlugPlay\0", 18);
  struct Value {
    LPCWSTR name;
    DWORD type;
    std::vector<BYTE> data;
  } values[] = {
      {u"Type", REG_DWORD, number(SERVICE_WIN32_OWN_PROCESS)},
      {u"Start", REG_DWORD, number(SERVICE_AUTO_START)},
      {u"ErrorControl", REG_DWORD, number(SERVICE_ERROR_NORMAL)},
      {u"ImagePath", REG_EXPAND_SZ, text(image)},
      {u"DisplayName", REG_SZ, text(u"Config Display")},
      {u"ObjectName", REG_SZ, text(u"LocalSystem")},
      {u"Description", REG_SZ, text(u"What the service does.")},
      {u"Group", REG_SZ, text(u"PlugPlay")},
      {u"DependOnService", REG_MULTI_SZ, text(dependencies)},
  };
  for (const Value& value : values) {
    DWORD type = 0;
    BYTE data[1024];
    DWORD size = sizeof data;
    ASSERT_EQ(RegQueryValueExW(key, value.name, nullptr, &type, data, &size), 0) << Utf8(value.name);
    EXPECT_EQ(type, value.type) << Utf8(value.name);
    EXPECT_EQ(std::vector<BYTE>(data, data + size), value.data) << Utf8(value.name);
  }

  // The description reads back through the manager; an empty one removes the value.
  alignas(8) BYTE buffer[256];
  DWORD needed = 0;
  const DWORD exact = sizeof(SERVICE_DESCRIPTIONW) + sizeof(u"What the service does.");
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(QueryServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, buffer, exact - 1, &needed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(needed, exact);
  ASSERT_TRUE(QueryServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, buffer, exact, &needed)) << GetLastError();
  EXPECT_EQ(std::u16string(reinterpret_cast<SERVICE_DESCRIPTIONW*>(buffer)->lpDescription), u"What the service does.");
  description.lpDescription = const_cast<LPWSTR>(u"");
  EXPECT_TRUE(ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &description)) << GetLastError();
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(key, u"Description", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  RegCloseKey(key);
  ASSERT_TRUE(QueryServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, buffer, sizeof buffer, &needed));
  EXPECT_EQ(reinterpret_cast<SERVICE_DESCRIPTIONW*>(buffer)->lpDescription, nullptr);

  // The service starts after its built-in dependencies, which always run.
  ASSERT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
  EXPECT_EQ(Query(service).dwCurrentState, SERVICE_RUNNING);
  SERVICE_STATUS status;
  EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status)) << GetLastError();
  EXPECT_EQ(WaitState(service, SERVICE_STOPPED), 0u);
}

TEST_F(Services, DependenciesStartFirstAndKeepRunning) {
  const std::u16string base = name_ + u"-base";
  SC_HANDLE first = Create(base, Image("simple", trace_ + ".base"));
  const std::u16string dependencies = base + u'\0';
  SC_HANDLE second = Create(name_, Image("simple"), SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                            dependencies.c_str());
  ASSERT_NE(first, nullptr) << GetLastError();
  ASSERT_NE(second, nullptr) << GetLastError();
  ASSERT_TRUE(StartServiceW(second, 0, nullptr)) << GetLastError();
  EXPECT_EQ(Query(first).dwCurrentState, SERVICE_RUNNING);
  EXPECT_EQ(Query(second).dwCurrentState, SERVICE_RUNNING);
  SERVICE_STATUS status;
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(ControlService(first, SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEPENDENT_SERVICES_RUNNING));
  EXPECT_TRUE(ControlService(second, SERVICE_CONTROL_STOP, &status)) << GetLastError();
  EXPECT_EQ(WaitState(second, SERVICE_STOPPED), 0u);
  EXPECT_TRUE(ControlService(first, SERVICE_CONTROL_STOP, &status)) << GetLastError();
  EXPECT_EQ(WaitState(first, SERVICE_STOPPED), 0u);
}

// How long a started program may take to reach its dispatcher (0: the default, 30 s).
void SetPipeTimeout(DWORD milliseconds) {
  HKEY control = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control", 0, nullptr, 0, KEY_SET_VALUE,
                            nullptr, &control, nullptr),
            0);
  if (milliseconds == 0)
    RegDeleteValueW(control, u"ServicesPipeTimeout");
  else
    EXPECT_EQ(RegSetValueExW(control, u"ServicesPipeTimeout", 0, REG_DWORD,
                             reinterpret_cast<const BYTE*>(&milliseconds), sizeof milliseconds),
              0);
  RegCloseKey(control);
}

TEST_F(Services, StartFailuresLeaveTheServiceStopped) {
  struct Case {
    const char* what;
    std::u16string image;
    DWORD type;
    DWORD start;
    LPCWSTR dependencies;
    DWORD pipeTimeout;
    DWORD error;
  } cases[] = {
      {"a program that is not there", u"\"/nonexistent/service program\" -service", SERVICE_WIN32_OWN_PROCESS,
       SERVICE_DEMAND_START, nullptr, 0, ERROR_FILE_NOT_FOUND},
      {"a program that never reaches its dispatcher", Image("silent"), SERVICE_WIN32_OWN_PROCESS,
       SERVICE_DEMAND_START, nullptr, 1500, ERROR_SERVICE_REQUEST_TIMEOUT},
      {"a shared-process service its program does not run", Image("simple"), SERVICE_WIN32_SHARE_PROCESS,
       SERVICE_DEMAND_START, nullptr, 0, ERROR_SERVICE_NOT_IN_EXE},
      {"a disabled service", Image("simple"), SERVICE_WIN32_OWN_PROCESS, SERVICE_DISABLED, nullptr, 0,
       ERROR_SERVICE_DISABLED},
      {"a dependency that is not installed", Image("simple"), SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
       u"svc-missing\0", 0, ERROR_SERVICE_DEPENDENCY_DELETED},
  };
  int index = 0;
  for (const Case& c : cases) {
    SetPipeTimeout(c.pipeTimeout);
    const std::u16string name = name_ + u"-" + Utf16(std::to_string(index++));
    SC_HANDLE service = Create(name, c.image, c.type, c.start, c.dependencies);
    ASSERT_NE(service, nullptr) << c.what << " " << GetLastError();
    const auto started = std::chrono::steady_clock::now();
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(StartServiceW(service, 0, nullptr)) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
    EXPECT_LT(MillisecondsSince(started), 10000) << c.what;
    EXPECT_EQ(WaitState(service, SERVICE_STOPPED), 0u) << c.what;
  }
}

TEST_F(Services, AKilledServiceProcessReadsAsStopped) {
  SC_HANDLE service = Create(name_, Image("simple"));
  ASSERT_NE(service, nullptr) << GetLastError();
  ASSERT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
  const SERVICE_STATUS_PROCESS running = QueryProcess(service);
  EXPECT_EQ(running.dwCurrentState, SERVICE_RUNNING);
  ASSERT_NE(running.dwProcessId, 0u);
  ASSERT_NE(running.dwProcessId, GetCurrentProcessId());

  ASSERT_EQ(kill(static_cast<pid_t>(running.dwProcessId), SIGKILL), 0);
  ASSERT_EQ(WaitState(service, SERVICE_STOPPED), 0u);
  const SERVICE_STATUS_PROCESS killed = QueryProcess(service);
  EXPECT_EQ(killed.dwWin32ExitCode, static_cast<DWORD>(ERROR_PROCESS_ABORTED));
  EXPECT_EQ(killed.dwProcessId, 0u);
  SERVICE_STATUS status;
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);

  // It starts again in a new process and stops cleanly.
  ASSERT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
  const SERVICE_STATUS_PROCESS again = QueryProcess(service);
  EXPECT_EQ(again.dwCurrentState, SERVICE_RUNNING);
  EXPECT_NE(again.dwProcessId, running.dwProcessId);
  EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status)) << GetLastError();
  EXPECT_EQ(WaitState(service, SERVICE_STOPPED), 0u);
  EXPECT_EQ(Query(service).dwWin32ExitCode, 0u);
}

TEST_F(Services, AServiceDeletedWhileRunningGoesWhenItHasStopped) {
  MakeGate("start");
  MakeGate("stop");
  SC_HANDLE service = Create(name_, Image("gated"));
  ASSERT_NE(service, nullptr) << GetLastError();
  OpenGate("start");
  ASSERT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
  ASSERT_TRUE(DeleteService(service)) << GetLastError();
  EXPECT_EQ(Query(service).dwCurrentState, SERVICE_RUNNING);
  SERVICE_STATUS status;
  EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status)) << GetLastError();
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOP_PENDING);
  handles_.clear();
  EXPECT_TRUE(CloseServiceHandle(service));
  // The last handle went while the service was still stopping; nobody calls the manager any
  // more, and the service goes once its process has stopped.
  OpenGate("stop");
  const std::u16string path = u"SYSTEM\\CurrentControlSet\\Services\\" + name_;
  EXPECT_TRUE(WaitUntil([&] {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, &key) != 0) return true;
    RegCloseKey(key);
    return false;
  }));
}

TEST_F(Services, BuiltInServicesAlwaysRun) {
  for (LPCWSTR name : {u"eventlog", u"PlugPlay", u"EVENTLOG"}) {
    SC_HANDLE service = OpenServiceW(manager_, name, SERVICE_ALL_ACCESS);
    ASSERT_NE(service, nullptr) << Utf8(name) << " " << GetLastError();
    SERVICE_STATUS status = {};
    const Step steps[] = {
        {"query", [&] { return Result(QueryServiceStatus(service, &status)); }, 0, SERVICE_RUNNING},
        {"start", [&] { return Result(StartServiceW(service, 0, nullptr)); }, ERROR_SERVICE_ALREADY_RUNNING,
         SERVICE_RUNNING},
        {"stop", [&] { return Result(ControlService(service, SERVICE_CONTROL_STOP, &status)); },
         ERROR_INVALID_SERVICE_CONTROL, SERVICE_RUNNING},
        {"interrogate", [&] { return Result(ControlService(service, SERVICE_CONTROL_INTERROGATE, &status)); }, 0,
         SERVICE_RUNNING},
        {"delete", [&] { return Result(DeleteService(service)); }, ERROR_ACCESS_DENIED, SERVICE_RUNNING},
        {"create its name", [&] { return Result(Create(name, Image("simple"))); }, ERROR_SERVICE_EXISTS,
         SERVICE_RUNNING},
    };
    for (const Step& step : steps) {
      EXPECT_EQ(step.call(), step.error) << Utf8(name) << ": " << step.what;
      EXPECT_EQ(Query(service).dwCurrentState, step.state) << Utf8(name) << ": " << step.what;
    }
    EXPECT_TRUE(CloseServiceHandle(service));
  }
}

TEST_F(Services, HandlesAccessAndParametersAreChecked) {
  SC_HANDLE service = Create(name_, Image("simple"));
  ASSERT_NE(service, nullptr) << GetLastError();
  SC_HANDLE queryOnly = OpenServiceW(manager_, name_.c_str(), SERVICE_QUERY_STATUS);
  ASSERT_NE(queryOnly, nullptr) << GetLastError();
  handles_.push_back(queryOnly);
  SC_HANDLE closed = OpenServiceW(manager_, name_.c_str(), SERVICE_ALL_ACCESS);
  ASSERT_TRUE(CloseServiceHandle(closed));
  SERVICE_STATUS status;
  SERVICE_DESCRIPTIONW description = {const_cast<LPWSTR>(u"x")};
  const Step steps[] = {
      {"query a null handle", [&] { return Result(QueryServiceStatus(nullptr, &status)); }, ERROR_INVALID_HANDLE, 0},
      {"query the manager handle", [&] { return Result(QueryServiceStatus(manager_, &status)); },
       ERROR_INVALID_HANDLE, 0},
      {"query a closed handle", [&] { return Result(QueryServiceStatus(closed, &status)); }, ERROR_INVALID_HANDLE, 0},
      {"close a closed handle", [&] { return Result(CloseServiceHandle(closed)); }, ERROR_INVALID_HANDLE, 0},
      {"open a service through a service handle", [&] { return Result(OpenServiceW(service, u"eventlog", 0)); },
       ERROR_INVALID_HANDLE, 0},
      {"start without SERVICE_START", [&] { return Result(StartServiceW(queryOnly, 0, nullptr)); },
       ERROR_ACCESS_DENIED, 0},
      {"stop without SERVICE_STOP", [&] { return Result(ControlService(queryOnly, SERVICE_CONTROL_STOP, &status)); },
       ERROR_ACCESS_DENIED, 0},
      {"delete without DELETE", [&] { return Result(DeleteService(queryOnly)); }, ERROR_ACCESS_DENIED, 0},
      {"describe without SERVICE_CHANGE_CONFIG",
       [&] { return Result(ChangeServiceConfig2W(queryOnly, SERVICE_CONFIG_DESCRIPTION, &description)); },
       ERROR_ACCESS_DENIED, 0},
      {"an unknown configuration level", [&] { return Result(ChangeServiceConfig2W(service, 99, &description)); },
       ERROR_INVALID_LEVEL, 0},
      {"a service control with no status record",
       [&] { return Result(ControlService(service, SERVICE_CONTROL_STOP, nullptr)); }, ERROR_INVALID_PARAMETER, 0},
      {"a name with a backslash", [&] { return Result(Create(u"svc\\bad", Image("simple"))); }, ERROR_INVALID_NAME,
       0},
      {"an empty name", [&] { return Result(Create(u"", Image("simple"))); }, ERROR_INVALID_NAME, 0},
      {"another database",
       [&] { return Result(OpenSCManagerW(nullptr, u"ServicesFailed", SC_MANAGER_CONNECT)); },
       ERROR_DATABASE_DOES_NOT_EXIST, 0},
  };
  for (const Step& step : steps) {
    SetLastError(0xdeadbeef);
    EXPECT_EQ(step.call(), step.error) << step.what;
  }
}

TEST_F(Services, TheDispatcherNeedsTheManager) {
  // In this process, which the manager did not start.
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(u"svc"), [](DWORD, LPWSTR*) {}}, {nullptr, nullptr}};
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(StartServiceCtrlDispatcherW(table));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
  SetLastError(0xdeadbeef);
  EXPECT_EQ(RegisterServiceCtrlHandlerExW(u"svc", [](DWORD, DWORD, LPVOID, LPVOID) -> DWORD { return 0; }, nullptr),
            nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_NOT_IN_EXE));
  SERVICE_STATUS status = {SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, 0, 0, 0, 0, 0};
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(static_cast<UINT_PTR>(0x5E000001)), &status));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

  // The service program run by hand, as a user would.
  ChildProcess child({W32_SERVICE_PROGRAM, trace_, "simple"});
  EXPECT_EQ(child.Finish(), 3);
  EXPECT_EQ(Lines(trace_), std::vector<std::string>{"dispatcher failed 1063"});
}

TEST_F(Services, DeviceInterfacesReachTheServiceHandler) {
  SC_HANDLE service = Create(name_, Image("devices " + Utf8(w32::GuidToString(kUnitClass))));
  ASSERT_NE(service, nullptr) << GetLastError();
  ASSERT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
  ASSERT_EQ(Query(service).dwCurrentState, SERVICE_RUNNING);

  // Another class first: the service registered for one class only, so only the unit's own
  // arrival and removal may follow.
  ASSERT_EQ(w32::EnableDeviceInterface(kOtherClass, u"other-1", true), 0u);
  ASSERT_EQ(w32::EnableDeviceInterface(kUnitClass, u"unit-1", true), 0u);
  const std::string path = Utf8(w32::DeviceInterfacePath(kUnitClass, u"unit-1"));
  EXPECT_TRUE(WaitUntil([&] { return HasLine(trace_, "device 8000 " + path); })) << trace_;
  ASSERT_EQ(w32::EnableDeviceInterface(kUnitClass, u"unit-1", false), 0u);
  EXPECT_TRUE(WaitUntil([&] { return HasLine(trace_, "device 8004 " + path); })) << trace_;
  ASSERT_EQ(w32::EnableDeviceInterface(kOtherClass, u"other-1", false), 0u);

  SERVICE_STATUS status;
  EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status)) << GetLastError();
  EXPECT_EQ(WaitState(service, SERVICE_STOPPED), 0u);
  ASSERT_TRUE(WaitUntil([&] { return HasLine(trace_, "dispatcher returned"); }));
  const std::vector<std::string> expected = {"main 1 " + Utf8(name_), "device 8000 " + path, "device 8004 " + path,
                                             "control 1 dispatcher", "dispatcher returned"};
  EXPECT_EQ(Lines(trace_), expected);
}

}  // namespace

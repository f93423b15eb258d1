// Test helpers shared by the service tests: queries, the trace files of the test service
// program, and the clean-up that leaves the service manager of the test's root as new.
#pragma once

#include <windows.h>
#include <w32/utf.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"

namespace service_test {

inline std::string Root() { return std::getenv("TAVORN_ROOT"); }
inline std::string Utf8(std::u16string_view text) { return w32::Utf16ToUtf8(text); }
inline std::u16string Utf16(std::string_view text) { return w32::Utf8ToUtf16(text); }

// The error of a call: 0 when it succeeded, else the last error.
inline DWORD Result(BOOL ok) { return ok ? ERROR_SUCCESS : GetLastError(); }
inline DWORD Result(SC_HANDLE handle) { return handle != nullptr ? ERROR_SUCCESS : GetLastError(); }

inline SERVICE_STATUS Query(SC_HANDLE service) {
  SERVICE_STATUS status = {};
  EXPECT_TRUE(QueryServiceStatus(service, &status)) << GetLastError();
  return status;
}

inline DWORD WaitState(SC_HANDLE service, DWORD state) {
  return WaitUntil([&] { return Query(service).dwCurrentState == state; }) ? ERROR_SUCCESS : ERROR_TIMEOUT;
}

inline std::vector<std::string> Lines(const std::string& path) {
  std::ifstream file(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

inline bool HasLine(const std::string& path, const std::string& line) {
  for (const std::string& found : Lines(path))
    if (found == line) return true;
  return false;
}

// Stops (by force) and deletes every installed service, and leaves the manager as a fresh root
// has it.
inline void RemoveAllServices() {
  SC_HANDLE manager = OpenSCManagerW(nullptr, SERVICES_ACTIVE_DATABASEW, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, nullptr) << GetLastError();
  std::vector<BYTE> buffer(256 * 1024);
  DWORD needed = 0;
  DWORD count = 0;
  DWORD resume = 0;
  ASSERT_TRUE(EnumServicesStatusExW(manager, SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL, buffer.data(),
                                    static_cast<DWORD>(buffer.size()), &needed, &count, &resume, nullptr))
      << GetLastError();
  const auto* entries = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(buffer.data());
  for (DWORD i = 0; i < count; ++i) {
    const std::u16string name = entries[i].lpServiceName;
    if (name == u"eventlog" || name == u"PlugPlay") continue;
    if (entries[i].ServiceStatusProcess.dwProcessId != 0)
      kill(static_cast<pid_t>(entries[i].ServiceStatusProcess.dwProcessId), SIGKILL);
    SC_HANDLE service = OpenServiceW(manager, name.c_str(), DELETE | SERVICE_QUERY_STATUS);
    if (service == nullptr) continue;
    EXPECT_EQ(WaitState(service, SERVICE_STOPPED), 0u) << Utf8(name);
    DeleteService(service);
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  HKEY control = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control", 0, KEY_SET_VALUE, &control) == 0) {
    RegDeleteValueW(control, u"ServicesPipeTimeout");
    RegCloseKey(control);
  }
}

// Whether a process of the test service program runs on this test's root. A process that has
// ended (a zombie among them) has no executable link any more.
inline bool ServiceProgramRuns() {
  const std::string rootVariable = "TAVORN_ROOT=" + Root();
  bool found = false;
  DIR* processes = opendir("/proc");
  if (processes == nullptr) return false;
  while (dirent* entry = readdir(processes)) {
    const std::string pid = entry->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    char exe[4096];
    const ssize_t length = readlink(("/proc/" + pid + "/exe").c_str(), exe, sizeof exe - 1);
    if (length <= 0 || std::string(exe, length) != W32_SERVICE_PROGRAM) continue;
    std::ifstream environment("/proc/" + pid + "/environ");
    for (std::string variable; std::getline(environment, variable, '\0');)
      found = found || variable == rootVariable;
  }
  closedir(processes);
  return found;
}

// What the service processes wrote to their standard error: a sanitizer report there fails the
// test that started them. The processes report leaks as they exit, so they are waited for.
inline void ExpectCleanServiceLogs() {
  EXPECT_TRUE(WaitUntil([] { return !ServiceProgramRuns(); })) << "a service process did not end";
  const std::string directory = Root() + "/run/services";
  DIR* listing = opendir(directory.c_str());
  if (listing == nullptr) return;
  while (dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".log") != 0) continue;
    std::ifstream file(directory + "/" + name);
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_EQ(text.str().find("Sanitizer"), std::string::npos) << name << ":\n" << text.str();
    EXPECT_EQ(text.str().find("runtime error"), std::string::npos) << name << ":\n" << text.str();
    unlink((directory + "/" + name).c_str());
  }
  closedir(listing);
}

}  // namespace service_test

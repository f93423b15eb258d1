// tavorn-scm: lists, queries, starts and stops the services of the system root from the command
// line, and starts every automatic service as booting the machine does. It is a Windows-style
// program: it works through the service control manager's API and converts to UTF-8 only for
// the console.
//
//   tavorn-scm list                    every service: name, state, start type, display name
//   tavorn-scm query NAME              status and configuration of one service
//   tavorn-scm start NAME [ARG...]     starts it (ServiceMain gets the arguments)
//   tavorn-scm stop NAME [--wait MS]   stops it and waits until it has stopped (default 30000)
//   tavorn-scm boot                    starts every automatic service that is not running
//
// Exit code 0 on success, 1 when the manager refused (the message gives the Win32 code), 2 for
// a wrong command line.
#include <windows.h>
#include <w32/utf.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr DWORD kDefaultStopWaitMs = 30000;
constexpr DWORD kStopPollMs = 50;

void Usage(FILE* out) {
  std::fprintf(out,
               "Usage: tavorn-scm COMMAND [ARGUMENTS]\n"
               "Works with the services of the system root (TAVORN_ROOT).\n"
               "  list                    every service: name, state, start type, display name\n"
               "  query NAME              the status and configuration of one service\n"
               "  start NAME [ARG...]     starts the service (its ServiceMain gets the arguments)\n"
               "  stop NAME [--wait MS]   stops the service and waits until it has stopped\n"
               "                          (default %u ms)\n"
               "  boot                    starts every automatic service that is not running, as\n"
               "                          booting the machine does\n"
               "  --help                  this text\n"
               "Exit code 0 on success, 1 when the service manager refused, 2 for a wrong command line.\n",
               static_cast<unsigned>(kDefaultStopWaitMs));
}

int BadCommandLine(const char* text) {
  std::fprintf(stderr, "tavorn-scm: %s\nType \"tavorn-scm --help\" for usage.\n", text);
  return 2;
}

std::string Utf8(LPCWSTR text) { return w32::Utf16ToUtf8(text); }

std::string ErrorText(DWORD error) {
  const char* text = nullptr;
  switch (error) {
    case ERROR_ACCESS_DENIED: text = "access denied"; break;
    case ERROR_FILE_NOT_FOUND: text = "the program of the service is not there"; break;
    case ERROR_INVALID_NAME: text = "not a valid service name"; break;
    case ERROR_DEPENDENT_SERVICES_RUNNING: text = "services that depend on it are running"; break;
    case ERROR_INVALID_SERVICE_CONTROL: text = "the service does not accept this control"; break;
    case ERROR_SERVICE_REQUEST_TIMEOUT: text = "the service did not answer in time"; break;
    case ERROR_SERVICE_ALREADY_RUNNING: text = "the service is already running"; break;
    case ERROR_SERVICE_DISABLED: text = "the service is disabled"; break;
    case ERROR_SERVICE_DOES_NOT_EXIST: text = "no such service is installed"; break;
    case ERROR_SERVICE_CANNOT_ACCEPT_CTRL: text = "the service cannot take controls in its present state"; break;
    case ERROR_SERVICE_NOT_ACTIVE: text = "the service is not running"; break;
    case ERROR_SERVICE_DEPENDENCY_FAIL: text = "a service it depends on failed to start"; break;
    case ERROR_SERVICE_DEPENDENCY_DELETED: text = "a service it depends on is not installed"; break;
    case ERROR_SERVICE_MARKED_FOR_DELETE: text = "the service is marked for deletion"; break;
    case ERROR_SERVICE_NOT_IN_EXE: text = "its program does not run this service"; break;
    case ERROR_CIRCULAR_DEPENDENCY: text = "its dependencies form a circle"; break;
    case ERROR_TIMEOUT: text = "the service did not stop in time"; break;
    default: break;
  }
  return "error " + std::to_string(error) + (text != nullptr ? std::string(" (") + text + ")" : std::string());
}

int Refused(const std::string& what, DWORD error) {
  std::fflush(stdout);
  std::fprintf(stderr, "tavorn-scm: %s: %s\n", what.c_str(), ErrorText(error).c_str());
  return 1;
}

const char* StateName(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED: return "STOPPED";
    case SERVICE_START_PENDING: return "START_PENDING";
    case SERVICE_STOP_PENDING: return "STOP_PENDING";
    case SERVICE_RUNNING: return "RUNNING";
    case SERVICE_CONTINUE_PENDING: return "CONTINUE_PENDING";
    case SERVICE_PAUSE_PENDING: return "PAUSE_PENDING";
    case SERVICE_PAUSED: return "PAUSED";
    default: return "UNKNOWN";
  }
}

const char* StartName(DWORD start) {
  switch (start) {
    case SERVICE_BOOT_START: return "BOOT_START";
    case SERVICE_SYSTEM_START: return "SYSTEM_START";
    case SERVICE_AUTO_START: return "AUTO_START";
    case SERVICE_DEMAND_START: return "DEMAND_START";
    case SERVICE_DISABLED: return "DISABLED";
    default: return "UNKNOWN";
  }
}

std::string TypeName(DWORD type) {
  std::string name;
  switch (type & ~SERVICE_INTERACTIVE_PROCESS) {
    case SERVICE_WIN32_OWN_PROCESS: name = "WIN32_OWN_PROCESS"; break;
    case SERVICE_WIN32_SHARE_PROCESS: name = "WIN32_SHARE_PROCESS"; break;
    case SERVICE_KERNEL_DRIVER: name = "KERNEL_DRIVER"; break;
    case SERVICE_FILE_SYSTEM_DRIVER: name = "FILE_SYSTEM_DRIVER"; break;
    default: name = "UNKNOWN"; break;
  }
  if ((type & SERVICE_INTERACTIVE_PROCESS) != 0) name += " INTERACTIVE_PROCESS";
  return name;
}

// Closes a service-manager handle when it goes out of scope.
class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE handle = nullptr) : handle_(handle) {}
  ~ScHandle() {
    if (handle_ != nullptr) CloseServiceHandle(handle_);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  SC_HANDLE Get() const { return handle_; }

 private:
  SC_HANDLE handle_;
};

// The configuration of a service (QueryServiceConfigW with a buffer of the size it asks for).
bool QueryConfig(SC_HANDLE service, std::vector<BYTE>& buffer) {
  DWORD needed = 0;
  buffer.assign(1024, 0);
  for (;;) {
    if (QueryServiceConfigW(service, reinterpret_cast<LPQUERY_SERVICE_CONFIGW>(buffer.data()),
                            static_cast<DWORD>(buffer.size()), &needed))
      return true;
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return false;
    buffer.assign(needed, 0);
  }
}

// Every service with its status, in the manager's order (names ignoring case).
bool EnumerateServices(SC_HANDLE manager, std::vector<BYTE>& buffer, DWORD& count) {
  DWORD needed = 0;
  DWORD resume = 0;
  buffer.assign(16 * 1024, 0);
  for (;;) {
    count = 0;
    resume = 0;
    if (EnumServicesStatusExW(manager, SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL, buffer.data(),
                              static_cast<DWORD>(buffer.size()), &needed, &count, &resume, nullptr))
      return true;
    if (GetLastError() != ERROR_MORE_DATA) return false;
    // Everything in one buffer: the records returned so far and what is left.
    buffer.assign(buffer.size() + needed, 0);
  }
}

int List(SC_HANDLE manager) {
  std::vector<BYTE> buffer;
  DWORD count = 0;
  if (!EnumerateServices(manager, buffer, count)) return Refused("list", GetLastError());
  const auto* entries = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(buffer.data());
  for (DWORD i = 0; i < count; ++i) {
    std::string start = "-";
    ScHandle service(OpenServiceW(manager, entries[i].lpServiceName, SERVICE_QUERY_CONFIG));
    std::vector<BYTE> config;
    if (service.Get() != nullptr && QueryConfig(service.Get(), config))
      start = StartName(reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(config.data())->dwStartType);
    std::printf("%-28s %-14s %-13s %s\n", Utf8(entries[i].lpServiceName).c_str(),
                StateName(entries[i].ServiceStatusProcess.dwCurrentState), start.c_str(),
                Utf8(entries[i].lpDisplayName).c_str());
  }
  return 0;
}

int Query(SC_HANDLE manager, LPCWSTR name) {
  const std::string what = "query " + Utf8(name);
  ScHandle service(OpenServiceW(manager, name, SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG));
  if (service.Get() == nullptr) return Refused(what, GetLastError());
  SERVICE_STATUS_PROCESS status = {};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(service.Get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status), sizeof status,
                            &needed))
    return Refused(what, GetLastError());
  std::vector<BYTE> buffer;
  if (!QueryConfig(service.Get(), buffer)) return Refused(what, GetLastError());
  const auto* config = reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(buffer.data());
  std::vector<BYTE> description(sizeof(SERVICE_DESCRIPTIONW));
  if (!QueryServiceConfig2W(service.Get(), SERVICE_CONFIG_DESCRIPTION, description.data(),
                            static_cast<DWORD>(description.size()), &needed)) {
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return Refused(what, GetLastError());
    description.assign(needed, 0);
    if (!QueryServiceConfig2W(service.Get(), SERVICE_CONFIG_DESCRIPTION, description.data(), needed, &needed))
      return Refused(what, GetLastError());
  }
  const LPCWSTR descriptionText = reinterpret_cast<const SERVICE_DESCRIPTIONW*>(description.data())->lpDescription;
  std::string dependencies;
  for (LPCWSTR entry = config->lpDependencies; entry != nullptr && entry[0] != 0;
       entry += std::char_traits<char16_t>::length(entry) + 1)
    dependencies += (dependencies.empty() ? "" : ", ") + Utf8(entry);

  std::printf("SERVICE_NAME       : %s\n", Utf8(name).c_str());
  std::printf("DISPLAY_NAME       : %s\n", Utf8(config->lpDisplayName).c_str());
  std::printf("DESCRIPTION        : %s\n", Utf8(descriptionText).c_str());
  std::printf("TYPE               : %x %s\n", status.dwServiceType, TypeName(status.dwServiceType).c_str());
  std::printf("STATE              : %u %s\n", status.dwCurrentState, StateName(status.dwCurrentState));
  std::printf("WIN32_EXIT_CODE    : %u\n", status.dwWin32ExitCode);
  std::printf("SERVICE_EXIT_CODE  : %u\n", status.dwServiceSpecificExitCode);
  std::printf("CHECKPOINT         : %u\n", status.dwCheckPoint);
  std::printf("WAIT_HINT          : %u\n", status.dwWaitHint);
  std::printf("PID                : %u\n", status.dwProcessId);
  std::printf("START_TYPE         : %u %s\n", config->dwStartType, StartName(config->dwStartType));
  std::printf("ERROR_CONTROL      : %u\n", config->dwErrorControl);
  std::printf("BINARY_PATH_NAME   : %s\n", Utf8(config->lpBinaryPathName).c_str());
  std::printf("LOAD_ORDER_GROUP   : %s\n", Utf8(config->lpLoadOrderGroup).c_str());
  std::printf("DEPENDENCIES       : %s\n", dependencies.c_str());
  std::printf("SERVICE_START_NAME : %s\n", Utf8(config->lpServiceStartName).c_str());
  return 0;
}

int Start(SC_HANDLE manager, LPCWSTR name, const std::vector<std::u16string>& arguments) {
  const std::string what = "start " + Utf8(name);
  ScHandle service(OpenServiceW(manager, name, SERVICE_START | SERVICE_QUERY_STATUS));
  if (service.Get() == nullptr) return Refused(what, GetLastError());
  std::vector<LPCWSTR> argv;
  for (const std::u16string& argument : arguments) argv.push_back(argument.c_str());
  if (!StartServiceW(service.Get(), static_cast<DWORD>(argv.size()), argv.empty() ? nullptr : argv.data()))
    return Refused(what, GetLastError());
  SERVICE_STATUS status = {};
  if (!QueryServiceStatus(service.Get(), &status)) return Refused(what, GetLastError());
  // The start returns once the service has left SERVICE_START_PENDING: one that is stopped by
  // then has failed to start, with its exit code as the reason.
  if (status.dwCurrentState == SERVICE_STOPPED) {
    std::fflush(stdout);
    std::string reason = "the service stopped as it started";
    if (status.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR)
      reason += ", service-specific exit code " + std::to_string(status.dwServiceSpecificExitCode);
    else if (status.dwWin32ExitCode != 0)
      reason += ", exit code " + ErrorText(status.dwWin32ExitCode);
    std::fprintf(stderr, "tavorn-scm: %s: %s\n", what.c_str(), reason.c_str());
    return 1;
  }
  std::printf("%s: %s\n", Utf8(name).c_str(), StateName(status.dwCurrentState));
  return 0;
}

int Stop(SC_HANDLE manager, LPCWSTR name, DWORD waitMs) {
  const std::string what = "stop " + Utf8(name);
  ScHandle service(OpenServiceW(manager, name, SERVICE_STOP | SERVICE_QUERY_STATUS));
  if (service.Get() == nullptr) return Refused(what, GetLastError());
  SERVICE_STATUS status = {};
  if (!ControlService(service.Get(), SERVICE_CONTROL_STOP, &status)) return Refused(what, GetLastError());
  // The service reports its own progress; the manager has no call that waits for it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  while (status.dwCurrentState != SERVICE_STOPPED) {
    if (std::chrono::steady_clock::now() >= deadline) return Refused(what, ERROR_TIMEOUT);
    std::this_thread::sleep_for(std::chrono::milliseconds(kStopPollMs));
    if (!QueryServiceStatus(service.Get(), &status)) return Refused(what, GetLastError());
  }
  std::printf("%s: %s", Utf8(name).c_str(), StateName(status.dwCurrentState));
  if (status.dwWin32ExitCode != 0) std::printf(" (exit code %u)", status.dwWin32ExitCode);
  std::printf("\n");
  return 0;
}

int Boot(SC_HANDLE manager) {
  std::vector<BYTE> buffer;
  DWORD count = 0;
  if (!EnumerateServices(manager, buffer, count)) return Refused("boot", GetLastError());
  const auto* entries = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(buffer.data());
  int result = 0;
  for (DWORD i = 0; i < count; ++i) {
    const LPCWSTR name = entries[i].lpServiceName;
    ScHandle service(OpenServiceW(manager, name, SERVICE_START | SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG));
    std::vector<BYTE> config;
    if (service.Get() == nullptr || !QueryConfig(service.Get(), config)) {
      result = Refused("boot " + Utf8(name), GetLastError());
      continue;
    }
    if (reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(config.data())->dwStartType != SERVICE_AUTO_START) continue;
    SERVICE_STATUS status = {};
    // A service started earlier, also as a dependency of another, is left as it is.
    if (QueryServiceStatus(service.Get(), &status) && status.dwCurrentState != SERVICE_STOPPED) continue;
    if (!StartServiceW(service.Get(), 0, nullptr) && GetLastError() != ERROR_SERVICE_ALREADY_RUNNING) {
      result = Refused("boot " + Utf8(name), GetLastError());
      continue;
    }
    QueryServiceStatus(service.Get(), &status);
    std::printf("%s: %s\n", Utf8(name).c_str(), StateName(status.dwCurrentState));
  }
  return result;
}

bool ParseMilliseconds(const char* text, DWORD& value) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long number = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != 0 || text[0] == '-' || number > 0xFFFFFFFFull) return false;
  value = static_cast<DWORD>(number);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    Usage(stderr);
    return 2;
  }
  const std::string command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") {
    Usage(stdout);
    return 0;
  }
  const bool named = command == "query" || command == "start" || command == "stop";
  if (!named && command != "list" && command != "boot") return BadCommandLine(("unknown command " + command).c_str());
  if (named && argc < 3) return BadCommandLine((command + " needs a service name").c_str());
  if ((command == "list" || command == "boot" || command == "query") && argc > (named ? 3 : 2))
    return BadCommandLine(("too many arguments for " + command).c_str());
  DWORD waitMs = kDefaultStopWaitMs;
  if (command == "stop" && argc > 3) {
    if (argc != 5 || std::string(argv[3]) != "--wait" || !ParseMilliseconds(argv[4], waitMs))
      return BadCommandLine("stop takes NAME [--wait MS]");
  }

  ScHandle manager(OpenSCManagerW(nullptr, SERVICES_ACTIVE_DATABASEW,
                                  SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE));
  if (manager.Get() == nullptr) return Refused("open the service manager", GetLastError());
  if (command == "list") return List(manager.Get());
  if (command == "boot") return Boot(manager.Get());
  const std::u16string name = w32::Utf8ToUtf16(argv[2]);
  if (command == "query") return Query(manager.Get(), name.c_str());
  if (command == "stop") return Stop(manager.Get(), name.c_str(), waitMs);
  std::vector<std::u16string> arguments;
  for (int i = 3; i < argc; ++i) arguments.push_back(w32::Utf8ToUtf16(argv[i]));
  return Start(manager.Get(), name.c_str(), arguments);
}

// Test helper: a service program for the service-manager tests, installed with the command line
//
//   w32_service_program <trace file> <mode> [<interface class GUID>]
//
// It writes what happens to it, one line each, to the trace file:
//   "main <argc> <argv[0]>|<argv[1]>|..."        ServiceMain ran with these arguments
//   "control <code> <dispatcher|other>"          the handler got a control, on which thread
//   "device <event type in hex> <path>"          the handler got a device event
//   "dispatcher failed <error>"                  StartServiceCtrlDispatcherW failed (exit code 3)
//   "dispatcher returned"                        it returned (exit code 0)
// Modes:
//   simple   reports SERVICE_RUNNING at once (accepting stop); a stop reports SERVICE_STOPPED
//   gated    reports SERVICE_START_PENDING and waits for the gate "<trace>.start" before it
//            reports SERVICE_RUNNING; a stop reports SERVICE_STOP_PENDING and waits for the gate
//            "<trace>.stop" before it reports SERVICE_STOPPED
//   devices  as simple, and registers for arrivals and removals of the interface class given
//   silent   never calls the dispatcher (it only waits to be ended)
//   failing  reports SERVICE_STOPPED with exit code ERROR_DEVICE_NOT_CONNECTED from ServiceMain,
//            as a service that cannot start
// A gate is a FIFO the test makes; writing one byte to it opens the gate. Every wait is bounded.
// User-defined control 201 fails with ERROR_NOT_SUPPORTED; every other control succeeds.
#include <windows.h>
#include <w32/devinterface.h>
#include <w32/utf.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr int kGateLimitMs = 30000;
constexpr DWORD kStopLimitMs = 60000;

std::string g_trace;
std::string g_mode;
GUID g_class = {};
int g_startGate = -1;
int g_stopGate = -1;
DWORD g_dispatcherThread = 0;
SERVICE_STATUS_HANDLE g_status = nullptr;
HANDLE g_stopEvent = nullptr;

void Trace(const std::string& line) {
  const int fd = open(g_trace.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string text = line + "\n";
  if (write(fd, text.data(), text.size()) < 0) std::perror("trace");
  close(fd);
}

// Opens a gate FIFO if the test made one (at start, so that a byte written early is kept).
int OpenGate(const char* name) { return open((g_trace + "." + name).c_str(), O_RDWR | O_CLOEXEC); }

void WaitGate(int gate) {
  if (gate < 0) return;
  pollfd wait = {gate, POLLIN, 0};
  char byte;
  if (poll(&wait, 1, kGateLimitMs) > 0 && read(gate, &byte, 1) != 1) std::perror("gate");
}

void Report(DWORD state, DWORD accepted, DWORD checkPoint, DWORD waitHint, DWORD exitCode = NO_ERROR) {
  SERVICE_STATUS status = {};
  status.dwWin32ExitCode = exitCode;
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = accepted;
  status.dwCheckPoint = checkPoint;
  status.dwWaitHint = waitHint;
  if (!SetServiceStatus(g_status, &status)) Trace("report failed " + std::to_string(GetLastError()));
}

DWORD WINAPI Handler(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context) {
  if (context != &g_status) Trace("wrong context");
  if (control == SERVICE_CONTROL_DEVICEEVENT) {
    const auto* record = static_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(eventData);
    char type[16];
    std::snprintf(type, sizeof type, "%x", eventType);
    Trace(std::string("device ") + type + " " + w32::Utf16ToUtf8(record->dbcc_name));
    return NO_ERROR;
  }
  Trace("control " + std::to_string(control) + (GetCurrentThreadId() == g_dispatcherThread ? " dispatcher" : " other"));
  if (control == SERVICE_CONTROL_STOP) {
    if (g_mode == "gated") Report(SERVICE_STOP_PENDING, 0, 1, 30000);
    SetEvent(g_stopEvent);
  }
  return control == 201 ? ERROR_NOT_SUPPORTED : NO_ERROR;
}

VOID WINAPI ServiceMain(DWORD argc, LPWSTR* argv) {
  std::string line = "main " + std::to_string(argc) + " ";
  for (DWORD i = 0; i < argc; ++i) line += (i > 0 ? "|" : "") + w32::Utf16ToUtf8(argv[i]);
  g_status = RegisterServiceCtrlHandlerExW(u"", Handler, &g_status);
  if (g_status == nullptr) {
    Trace("register failed " + std::to_string(GetLastError()));
    return;
  }
  if (g_mode == "failing") {
    Trace(line);
    Report(SERVICE_STOPPED, 0, 0, 0, ERROR_DEVICE_NOT_CONNECTED);
    return;
  }
  g_stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (g_mode == "gated") {
    Report(SERVICE_START_PENDING, 0, 1, 30000);
    Trace(line);
    WaitGate(g_startGate);
  } else {
    Trace(line);
  }
  HDEVNOTIFY notification = nullptr;
  if (g_mode == "devices") {
    DEV_BROADCAST_DEVICEINTERFACE_W filter = {};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = g_class;
    notification = RegisterDeviceNotificationW(g_status, &filter, DEVICE_NOTIFY_SERVICE_HANDLE);
    if (notification == nullptr) Trace("notification failed " + std::to_string(GetLastError()));
  }
  Report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP, 0, 0);
  WaitForSingleObject(g_stopEvent, kStopLimitMs);
  if (notification != nullptr) UnregisterDeviceNotification(notification);
  if (g_mode == "gated") WaitGate(g_stopGate);
  Report(SERVICE_STOPPED, 0, 0, 0);
}


}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  g_trace = argv[1];
  g_mode = argv[2];
  if (g_mode == "devices" && (argc < 4 || !w32::GuidFromString(argv[3], &g_class))) return 2;
  if (g_mode == "silent") {
    pollfd never = {-1, 0, 0};
    poll(&never, 1, kGateLimitMs);
    return 0;
  }
  g_startGate = OpenGate("start");
  g_stopGate = OpenGate("stop");
  g_dispatcherThread = GetCurrentThreadId();
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(u"TestService"), ServiceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    Trace("dispatcher failed " + std::to_string(GetLastError()));
    return 3;
  }
  Trace("dispatcher returned");
  return 0;
}

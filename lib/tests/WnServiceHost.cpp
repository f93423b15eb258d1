// Test helper: a service built on the Wn service classes, for the service wrapper tests.
//
//   wn_service_host <service name> <trace file> <interface class GUID>
//
// Its control handler is WnServiceControlHandler with a WnServiceCallbackForwarderT bound to the
// service object; it registers its status handle for the interface class through a
// DeviceNotificationList. It appends one line per happening to the trace file:
//   "registered <result>"                            the device registration's result
//   "control <code> <event type in hex> [<path>]"    a control (device events with the path)
//   "stopped"                                        it is about to report SERVICE_STOPPED
// A user-defined control (128 to 255) is answered with (code - 128), so control 130 fails with
// ERROR_FILE_NOT_FOUND; a stop ends the service; every other control is answered with 0.
#include <windows.h>
#include <w32/devinterface.h>
#include <w32/utf.h>

#include <cstdio>
#include <string>

#include "WnHandle.h"
#include "WnPnPNotificator.h"
#include "WnService.h"

namespace {

// How long the service runs at most when nobody stops it.
constexpr DWORD kRunLimitMs = 60000;

std::u16string g_name;
std::string g_trace;
GUID g_class = {};

void Trace(const std::string& line) {
  FILE* file = std::fopen(g_trace.c_str(), "a");
  if (file == nullptr) return;
  std::fprintf(file, "%s\n", line.c_str());
  std::fclose(file);
}

class HostService {
 public:
  HostService() : m_forwarder(this, &HostService::OnServiceControl) { m_stopEvent.Create(true, false, nullptr); }

  DWORD OnServiceControl(DWORD control, DWORD eventType, void* eventData) {
    char line[64];
    std::snprintf(line, sizeof line, "control %u %x", control, eventType);
    std::string text = line;
    if (control == SERVICE_CONTROL_DEVICEEVENT && eventData != nullptr)
      text += " " + w32::Utf16ToUtf8(static_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(eventData)->dbcc_name);
    Trace(text);
    if (control == SERVICE_CONTROL_STOP) m_stopEvent.Set();
    if (control >= 128 && control <= 255) return control - 128;
    return NO_ERROR;
  }

  void Run() {
    m_status = RegisterServiceCtrlHandlerExW(g_name.c_str(), WnServiceControlHandler, &m_forwarder);
    if (m_status == nullptr) {
      Trace("handler failed " + std::to_string(GetLastError()));
      return;
    }
    Trace("registered " + std::to_string(m_notifications.Add(m_status, g_class, DEVICE_NOTIFY_SERVICE_HANDLE)));
    Report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP);
    WaitForSingleObject(m_stopEvent.Get(), kRunLimitMs);
    m_notifications.RemoveAll();
    Trace("stopped");
    Report(SERVICE_STOPPED, 0);
  }

 private:
  void Report(DWORD state, DWORD accepted) {
    SERVICE_STATUS status = {};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = accepted;
    SetServiceStatus(m_status, &status);
  }

  WnService m_marker;
  WnServiceCallbackForwarderT<HostService> m_forwarder;
  SERVICE_STATUS_HANDLE m_status = nullptr;
  DeviceNotificationList m_notifications;
  WnEvent m_stopEvent;
};

HostService* g_service = nullptr;

VOID WINAPI ServiceMain(DWORD, LPWSTR*) { g_service->Run(); }


}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || !w32::GuidFromString(argv[3], &g_class)) return 2;
  g_name = w32::Utf8ToUtf16(argv[1]);
  g_trace = argv[2];
  HostService service;
  g_service = &service;
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(g_name.c_str()), ServiceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    Trace("dispatcher failed " + std::to_string(GetLastError()));
    return 3;
  }
  return 0;
}

// tavornsvc: the device control service's program. One option on the command line installs,
// removes, starts or stops the service, prints the help, or runs the service under the service
// control manager (-service) or in this console (-console).
#include <windows.h>
#include <w32/crt.h>
#include <w32/msgtable.h>

#include <string_view>
#include <vector>

#include "OstrelService.h"
#include "WnEventLog.h"
#include "WnService.h"
#include "WnString.h"

namespace {

// The message file of the service's event source: every text is its one insertion string.
constexpr w32::MessageTableEntry kMessages[] = {
    {WN_EVENT_ID_INFORMATION, u"%1\r\n"},
    {WN_EVENT_ID_WARNING, u"%1\r\n"},
    {WN_EVENT_ID_ERROR, u"%1\r\n"},
};
W32_EMBED_MESSAGE_TABLE(kMessages);

constexpr DWORD kVersionMajor = 1;
constexpr DWORD kVersionMinor = 37;
constexpr DWORD kManagerAccess = 0xF003F;  // SC_MANAGER_ALL_ACCESS
constexpr DWORD kStopPolls = 50;
constexpr DWORD kStopPollMs = 100;

std::vector<ServiceBase*> g_services;
bool g_console = false;

DWORD OpenManager(WnServiceCtrlMgr& manager) { return manager.Open(nullptr, u"ServicesActive", kManagerAccess); }

// Opens the manager, then the service with `access`; 0 or the error.
DWORD OpenService(WnServiceCtrlMgr& manager, WnServiceCtrl& control, DWORD access) {
  const DWORD status = OpenManager(manager);
  if (status != ERROR_SUCCESS) return status;
  return control.Open(manager, OstrelService::Instance().GetServiceName(), access);
}

DWORD Install() {
  ServiceBase& service = OstrelService::Instance();
  ModulePath module;
  DWORD status = module.Load(nullptr);
  if (status != ERROR_SUCCESS) return status;
  WnServiceCtrlMgr manager;
  status = OpenManager(manager);
  if (status != ERROR_SUCCESS) return status;
  // The program's path is quoted: unquoted, a path with blanks would name whatever program
  // sits at its first blank ("C:\Program" for "C:\Program Files\...").
  WCHAR binaryPath[280];
  WnStringCopy(binaryPath, 280, u"\"");
  WnStringAppend(binaryPath, 280, module.GetPath());
  WnStringAppend(binaryPath, 280, u"\" -service");
  WnServiceCtrl control;
  status = control.Create(manager, service.GetServiceName(), service.GetDisplayName(), SERVICE_ALL_ACCESS,
                          SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, binaryPath, u"PlugPlay",
                          nullptr, u"eventlog\0PlugPlay\0", nullptr, nullptr);
  if (status != ERROR_SUCCESS) return status;
  SERVICE_DESCRIPTIONW description = {const_cast<LPWSTR>(service.GetDescription())};
  ChangeServiceConfig2W(control.Get(), SERVICE_CONFIG_DESCRIPTION, &description);
  return RegisterEventSourceKey(u"Application", service.GetServiceName(), module.GetPath());
}

DWORD Uninstall() {
  ServiceBase& service = OstrelService::Instance();
  WnServiceCtrlMgr manager;
  WnServiceCtrl control;
  const DWORD status = OpenService(manager, control, DELETE);
  if (status != ERROR_SUCCESS) return status;
  if (!DeleteService(control.Get()) && GetLastError() != ERROR_SUCCESS) return GetLastError();
  UnregisterEventSourceKey(u"Application", service.GetServiceName());
  return ERROR_SUCCESS;
}

DWORD Start() {
  WnServiceCtrlMgr manager;
  WnServiceCtrl control;
  const DWORD status = OpenService(manager, control, SERVICE_START);
  if (status != ERROR_SUCCESS) return status;
  if (!StartServiceW(control.Get(), 0, nullptr)) return GetLastError();
  return ERROR_SUCCESS;
}

DWORD Stop() {
  WnServiceCtrlMgr manager;
  WnServiceCtrl control;
  const DWORD status = OpenService(manager, control, SERVICE_STOP | SERVICE_QUERY_STATUS);
  if (status != ERROR_SUCCESS) return status;
  SERVICE_STATUS serviceStatus = {};
  if (!ControlService(control.Get(), SERVICE_CONTROL_STOP, &serviceStatus) && GetLastError() != ERROR_SUCCESS)
    return GetLastError();
  for (DWORD poll = 0; poll < kStopPolls; ++poll) {
    if (!QueryServiceStatus(control.Get(), &serviceStatus) && GetLastError() != ERROR_SUCCESS) return GetLastError();
    if (serviceStatus.dwCurrentState == SERVICE_STOPPED) return ERROR_SUCCESS;
    Sleep(kStopPollMs);
  }
  return ERROR_TIMEOUT;
}

BOOL WINAPI ConsoleCtrlHandler(DWORD ctrlType) {
  if (ctrlType != CTRL_C_EVENT && ctrlType != CTRL_BREAK_EVENT) return FALSE;
  for (ServiceBase* service : g_services) service->RequestStop();
  return TRUE;
}

// Runs the listed services under the service control manager, or each on a thread of this
// console. The program's exit code: -1 when the run could not be started; in a console, the
// first non-zero result of a service's console run (a refused start), else 0.
int Run() {
  if (!g_console) {
    std::vector<SERVICE_TABLE_ENTRYW> table;
    for (ServiceBase* service : g_services)
      table.push_back({const_cast<LPWSTR>(service->GetServiceName()), service->GetServiceMainEntry()});
    table.push_back({nullptr, nullptr});
    return StartServiceCtrlDispatcherW(table.data()) != FALSE ? 0 : -1;
  }
  if (!SetConsoleCtrlHandler(ConsoleCtrlHandler, TRUE)) return -1;
  std::vector<WnThreadCallbackForwarderT<ServiceBase>> forwarders(g_services.size());
  std::vector<WnThread> threads(g_services.size());
  for (size_t i = 0; i < g_services.size(); ++i) {
    forwarders[i].Bind(g_services[i], &ServiceBase::RunConsole);
    if (threads[i].Start(&forwarders[i]) != ERROR_SUCCESS) {
      // The threads already started end when asked to stop.
      ConsoleCtrlHandler(CTRL_BREAK_EVENT);
      for (size_t j = 0; j < i; ++j) threads[j].Wait(INFINITE);
      return -1;
    }
  }
  int exitCode = 0;
  for (WnThread& thread : threads) {
    // The thread's result is read before the wait closes its handle.
    DWORD result = 0;
    if (WaitForSingleObject(thread.Get(), INFINITE) == WAIT_OBJECT_0 && GetExitCodeThread(thread.Get(), &result) &&
        exitCode == 0)
      exitCode = static_cast<int>(result);
    thread.Wait(INFINITE);
  }
  return exitCode;
}

// Prints one of the two messages and returns the result as the exit code.
int Report(DWORD result, LPCWSTR success, LPCWSTR failure) {
  wprintf(result == ERROR_SUCCESS ? success : failure);
  return static_cast<int>(result);
}

}  // namespace

int wmain(int argc, WCHAR** argv) {
  if (argc < 2) {
    wprintf(u"No arguments given, use -h.\n");
    return 1;
  }
  // Options match exactly, case included.
  const std::u16string_view option = argv[1];
  if (option == u"-install") {
    Stop();
    Uninstall();
    return Report(Install(), u"Service installed successfully.\n", u"Error installing service.\n");
  }
  if (option == u"-uninstall") {
    Stop();
    return Report(Uninstall(), u"Service uninstalled successfully.\n", u"Error uninstalling service.\n");
  }
  if (option == u"-start") return Report(Start(), u"Service started successfully.\n", u"Error starting service.\n");
  if (option == u"-stop") return Report(Stop(), u"Service stopped successfully.\n", u"Error stopping service.\n");
  if (option == u"-h" || option == u"-?") {
    OstrelService& service = OstrelService::Instance();
    wprintf(
        u"\n%s V%d.%02d\n%s Service\n\nSupported command line options:\n -install    Install the service.\n -uninstall "
        u" Uninstall the service.\n -start      Start the service.\n -stop       Stop the service.\n -console    "
        u"Start service in console mode.\n -h, -?      Print this help message.\n\n",
        service.GetServiceName(), kVersionMajor, kVersionMinor, service.GetDisplayName());
    return 0;
  }
  if (option == u"-console" || option == u"-service") {
    g_console = option == u"-console";
    g_services.push_back(&OstrelService::Instance());
    return Run();
  }
  wprintf(u"Unknown argument %s, use -h.\n", argv[1]);
  return 1;
}

// OstrelService: the service's start, run and stop, as a service and in a console.
#include "OstrelService.h"

#include <w32/crt.h>

#include <new>

#include "OstrelStatus.h"
#include "WnEventLog.h"
#include "WnString.h"

namespace {

// The program's version and the driver interface version it was built for.
constexpr DWORD kVersionMajor = 1;
constexpr DWORD kVersionMinor = 37;
constexpr DWORD kVersionBuild = 5;
constexpr DWORD kInterfaceVersionMinor = 0;

// What the service reports when its server loop ended because a wait failed.
constexpr const WCHAR* kRunFailedFormat = u"The server stopped: waiting for its events failed with error %u.";
// What it reports when the driver refused it the server role.
constexpr const WCHAR* kServerRoleTaken = u"Unable to start because another client already holds the server role of the driver.";

}  // namespace

OstrelService::OstrelService() : m_server(new (std::nothrow) CustomServer) {
  m_pnpEvent.Create(false, false, nullptr);
  if (m_server != nullptr) m_server->SetReporter(this);
}

OstrelService::~OstrelService() { delete m_server; }

OstrelService& OstrelService::Instance() {
  static OstrelService service;
  return service;
}

LPCWSTR OstrelService::GetServiceName() { return m_server->GetServiceName(); }
LPCWSTR OstrelService::GetDisplayName() { return m_server->GetDisplayName(); }
LPCWSTR OstrelService::GetDescription() { return m_server->GetDescription(); }
LPSERVICE_MAIN_FUNCTIONW OstrelService::GetServiceMainEntry() { return &OstrelService::ServiceMain; }

void OstrelService::OnDeviceEvent(DWORD eventType, void*) {
  if (eventType == DBT_DEVICEARRIVAL || eventType == DBT_DEVICEREMOVECOMPLETE) SetEvent(m_pnpEvent.Get());
}

void OstrelService::Report(bool error, LPCWSTR text) {
  if (m_log.Get() != nullptr) {
    if (error)
      m_log.ReportError(text);
    else
      m_log.ReportInfo(u"%s", text);
  }
  if (m_console) wprintf(u"%s\n", text);
}

LPCWSTR OstrelService::RunFailure(DWORD status, WCHAR* text, DWORD capacity) {
  if (status == ERROR_SUCCESS) return nullptr;
  if (status == OSTREL_STATUS_ALREADY_DONE) return kServerRoleTaken;
  WnStringFormat(text, capacity, kRunFailedFormat, status);
  return text;
}

DWORD OstrelService::AcquireInstanceMutex() {
  WCHAR name[500] = {};
  WnStringCopy(name, 500, GetServiceName());
  WnStringAppend(name, 500, u"-");
  WnStringAppend(name, 500, m_server->GetDevicePath());
  m_instanceMutex.Create(true, name);
  return GetLastError();
}

void OstrelService::ReleaseInstanceMutex() { m_instanceMutex.Close(); }

VOID WINAPI OstrelService::ServiceMain(DWORD, LPWSTR*) { Instance().RunService(); }

void OstrelService::RunService() {
  if (RegisterControlHandler() != ERROR_SUCCESS) return;
  ResetEvent(m_stopEvent.Get());
  SetStatus(SERVICE_START_PENDING, 3000, 0, NO_ERROR, 0);

  WnEventLogWriter& log = m_log;
  DWORD status = log.Open(GetServiceName());
  if (status != ERROR_SUCCESS) {
    SetStatus(SERVICE_STOPPED, 0, 0, status, status);
    return;
  }

  LPCWSTR failure = nullptr;
  ModulePath module;
  status = module.Load(nullptr);
  if (status != ERROR_SUCCESS) {
    failure = u"Failed to get module name.";
  } else {
    log.ReportInfo(u"%s started\r\nExePath: %s\r\nVersion %u.%u.%u\r\nInterface Version %u.%u", GetServiceName(),
                   module.GetPath(), kVersionMajor, kVersionMinor, kVersionBuild, OSTREL_INTERFACE_VERSION_MAJOR,
                   kInterfaceVersionMinor);
    status = AcquireInstanceMutex();
    if (status != ERROR_SUCCESS) {
      failure = u"Unable to start because another instance is already running.";
    } else {
      GUID interfaceClass;
      m_server->GetInterfaceGuid(interfaceClass);
      status = RegisterPnPService(interfaceClass);
      if (status != ERROR_SUCCESS) failure = u"Unable to register for PnP notifications.";
    }
  }
  if (failure != nullptr) {
    log.ReportError(failure);
    SetStatus(SERVICE_STOPPED, 0, 0, status, status);
    log.Close();
    return;
  }

  SetStatus(SERVICE_RUNNING, 0, 0, NO_ERROR, 0);
  status = m_server->Run(m_stopEvent.Get(), m_pnpEvent.Get());
  WCHAR text[128];
  if (LPCWSTR failure = RunFailure(status, text, 128)) log.ReportError(failure);
  SetStatus(SERVICE_STOPPED, 0, 0, status, status);
  ReleaseInstanceMutex();
  log.ReportInfo(u"%s terminating.", GetServiceName());
  log.Close();
}

DWORD OstrelService::RunConsole() {
  if (AcquireInstanceMutex() != ERROR_SUCCESS) {
    wprintf(u"Cannot start, another instance is already running.\n");
    return 1;
  }
  GUID interfaceClass;
  m_server->GetInterfaceGuid(interfaceClass);
  if (RegisterPnPConsole(interfaceClass) != ERROR_SUCCESS) {
    wprintf(u"Failed to register PnP notifications.\n");
    return 1;
  }
  // The console's reports go to the event log too, when the service's source can be opened.
  m_console = true;
  m_log.Open(GetServiceName());
  const DWORD status = m_server->Run(m_stopEvent.Get(), m_pnpEvent.Get());
  ReleaseInstanceMutex();
  WCHAR text[128];
  LPCWSTR failure = RunFailure(status, text, 128);
  if (failure != nullptr) Report(true, failure);
  m_log.Close();
  m_console = false;
  return failure != nullptr ? 1 : 0;
}

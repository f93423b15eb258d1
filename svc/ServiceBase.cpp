// ServiceBase: status reporting, the control handler, device-interface registrations and the
// stop event.
#include "ServiceBase.h"

ServiceBase::ServiceBase() : m_serviceType(SERVICE_WIN32_OWN_PROCESS), m_controlsAccepted(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN) {
  // A failure leaves the event empty; the run then has nothing to wait for a stop on.
  m_stopEvent.Create(false, false, nullptr);
  m_controlForwarder.Bind(this, &ServiceBase::OnServiceControl);
  m_pnpForwarder.Bind(this, &ServiceBase::OnDeviceEvent);
}

ServiceBase::~ServiceBase() = default;

void ServiceBase::OnDeviceEvent(DWORD, void*) {}

DWORD ServiceBase::OnServiceControl(DWORD control, DWORD eventType, void* eventData) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      RequestStop();
      break;
    case SERVICE_CONTROL_DEVICEEVENT:
      OnDeviceEvent(eventType, eventData);
      break;
    default:
      break;
  }
  return NO_ERROR;
}

bool ServiceBase::SetStatus(DWORD state, DWORD waitHint, DWORD checkPoint, DWORD win32ExitCode,
                            DWORD specificExitCode) {
  if (m_statusHandle == nullptr) return true;
  SERVICE_STATUS status = {};
  status.dwServiceType = m_serviceType;
  status.dwCurrentState = state;
  status.dwControlsAccepted = m_controlsAccepted;
  status.dwWin32ExitCode = win32ExitCode;
  status.dwServiceSpecificExitCode = specificExitCode;
  status.dwCheckPoint = checkPoint;
  status.dwWaitHint = waitHint;
  if (!SetServiceStatus(m_statusHandle, &status)) return GetLastError() == ERROR_SUCCESS;
  return true;
}

void ServiceBase::RequestStop() {
  m_notifications.RemoveAll();
  m_notificator.Stop(INFINITE);
  SetEvent(m_stopEvent.Get());
}

DWORD ServiceBase::RegisterControlHandler() {
  m_statusHandle = RegisterServiceCtrlHandlerExW(GetServiceName(), WnServiceControlHandler, &m_controlForwarder);
  if (m_statusHandle == nullptr) return GetLastError() != ERROR_SUCCESS ? GetLastError() : ERROR_INVALID_HANDLE;
  return ERROR_SUCCESS;
}

DWORD ServiceBase::RegisterPnPService(const GUID& interfaceClass) {
  return m_notifications.Add(m_statusHandle, interfaceClass, DEVICE_NOTIFY_SERVICE_HANDLE);
}

DWORD ServiceBase::RegisterPnPConsole(const GUID& interfaceClass) {
  DWORD status = m_notificator.Start(&m_pnpForwarder, GetModuleHandleW(nullptr));
  if (status != ERROR_SUCCESS && status != ERROR_ALREADY_INITIALIZED) return status;
  return m_notificator.RegisterInterface(interfaceClass);
}

// ServiceBase: a Windows-service skeleton. It reports the service status, handles the control
// requests of the service control manager, registers for device-interface arrivals (through the
// service control manager as a service, through a hidden window in a console) and owns the
// stop event that ends the run.
#pragma once

#include <windows.h>

#include "WnHandle.h"
#include "WnPnPNotificator.h"
#include "WnService.h"

class ServiceBase {
 public:
  ServiceBase();
  ServiceBase(const ServiceBase&) = delete;
  ServiceBase& operator=(const ServiceBase&) = delete;
  virtual ~ServiceBase();

  virtual LPCWSTR GetServiceName() = 0;
  virtual LPCWSTR GetDisplayName() = 0;
  virtual LPCWSTR GetDescription() = 0;
  virtual LPSERVICE_MAIN_FUNCTIONW GetServiceMainEntry() = 0;
  // The console run, on a thread of its own; returns the thread's exit code.
  virtual DWORD RunConsole() = 0;
  virtual void OnDeviceEvent(DWORD eventType, void* eventData);
  virtual DWORD OnServiceControl(DWORD control, DWORD eventType, void* eventData);

  // Reports the status when running as a service (nothing in a console). False only when the
  // service control manager refused it.
  bool SetStatus(DWORD state, DWORD waitHint, DWORD checkPoint, DWORD win32ExitCode, DWORD specificExitCode);
  // Unregisters every device notification, stops the notificator and signals the stop event.
  void RequestStop();

 protected:
  // Registers the service control handler (service mode). 0 or the error.
  DWORD RegisterControlHandler();
  // Registers for arrivals of an interface class through the service status handle.
  DWORD RegisterPnPService(const GUID& interfaceClass);
  // Starts the hidden-window notificator when needed and registers the interface class with it.
  DWORD RegisterPnPConsole(const GUID& interfaceClass);

  WnService m_service;
  SERVICE_STATUS_HANDLE m_statusHandle = nullptr;
  WnServiceCallbackForwarderT<ServiceBase> m_controlForwarder;
  DeviceNotificationList m_notifications;
  DWORD m_serviceType;
  DWORD m_controlsAccepted;
  WnEvent m_stopEvent;
  WnPnPNotificator m_notificator;
  WnPnPNotificatorCallbackForwarderT<ServiceBase> m_pnpForwarder;
};

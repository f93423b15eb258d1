// OstrelService: the device control service. It hosts one CustomServer, which owns the
// connection to the Ostrel USB driver and does all the device work on the service thread.
#pragma once

#include "CustomServer.h"
#include "ServiceBase.h"

class OstrelService : public ServiceBase {
 public:
  OstrelService();
  ~OstrelService() override;

  LPCWSTR GetServiceName() override;
  LPCWSTR GetDisplayName() override;
  LPCWSTR GetDescription() override;
  LPSERVICE_MAIN_FUNCTIONW GetServiceMainEntry() override;
  DWORD RunConsole() override;
  // An interface arrival wakes the server loop; removals come through the driver's notifications.
  void OnDeviceEvent(DWORD eventType, void* eventData) override;

  // Takes the named mutex that keeps a second instance from running: 0, or 183 when another
  // instance holds it.
  DWORD AcquireInstanceMutex();
  void ReleaseInstanceMutex();

  // The one service object of the program.
  static OstrelService& Instance();

 private:
  static VOID WINAPI ServiceMain(DWORD argc, LPWSTR* argv);
  void RunService();

  CustomServer* m_server;
  WnMutex m_instanceMutex;
  WnEvent m_pnpEvent;
};

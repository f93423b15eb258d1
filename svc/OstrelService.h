// OstrelService: the device control service. It hosts one CustomServer, which owns the
// connection to the Ostrel USB driver and does all the device work on the service thread.
#pragma once

#include "CustomServer.h"
#include "ServiceBase.h"
#include "WnEventLog.h"

class OstrelService : public ServiceBase, public CustomServerReporter {
 public:
  OstrelService();
  ~OstrelService() override;

  LPCWSTR GetServiceName() override;
  LPCWSTR GetDisplayName() override;
  LPCWSTR GetDescription() override;
  LPSERVICE_MAIN_FUNCTIONW GetServiceMainEntry() override;
  DWORD RunConsole() override;
  // An interface arrival or removal wakes the server loop: it connects to a driver that came
  // (back), and notices one that went.
  void OnDeviceEvent(DWORD eventType, void* eventData) override;

  // Takes the named mutex that keeps a second instance from running: 0, or 183 when another
  // instance holds it.
  DWORD AcquireInstanceMutex();
  void ReleaseInstanceMutex();

  // Writes `text` to the event log (when open) and, in a console run, to the console.
  void Report(bool error, LPCWSTR text) override;

  // The one service object of the program.
  static OstrelService& Instance();

 private:
  static VOID WINAPI ServiceMain(DWORD argc, LPWSTR* argv);
  void RunService();

  // What the server loop's result says went wrong, or null for a run that ended normally.
  static LPCWSTR RunFailure(DWORD status, WCHAR* text, DWORD capacity);

  CustomServer* m_server;
  WnMutex m_instanceMutex;
  WnEvent m_pnpEvent;
  WnEventLogWriter m_log;  // open while the service runs
  bool m_console = false;  // the run is in a console
};

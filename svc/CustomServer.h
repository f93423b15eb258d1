// CustomServer: the service's server. It creates a CustomDevice for every unit, handing it the
// service's registry key, and answers the two sound-device configuration requests.
#pragma once

#include "OstrelServer.h"

// Where the server's reports go: the service's event log, and its console when it runs in one.
class CustomServerReporter {
 public:
  virtual void Report(bool error, LPCWSTR text) = 0;

 protected:
  ~CustomServerReporter() = default;
};

class CustomServer : public OstrelServer {
 public:
  OstrelDevice* CreateDevice() override;
  DWORD HandleOtherRequest(const OstrelMessage& request, OstrelMessage& reply) override;
  // Reports the loss and the return of the driver.
  void OnDriverLost(DWORD error) override;
  void OnDriverConnected() override;
  // Not owned; null reports nothing.
  void SetReporter(CustomServerReporter* reporter) { m_reporter = reporter; }

 private:
  DWORD OnSetSoundDeviceConfiguration(const OstrelMessage& request);
  DWORD OnGetSoundDeviceConfiguration(const OstrelMessage& request, OstrelMessage& reply);

  CustomServerReporter* m_reporter = nullptr;
};

// CustomServer: the service's server. It creates a CustomDevice for every unit and answers the
// two sound-device configuration requests.
#pragma once

#include "OstrelServer.h"

class CustomServer : public OstrelServer {
 public:
  CustomServer();
  ~CustomServer() override;

  // The service's one server, through which the units reach the registry key name.
  static CustomServer* Instance();

  OstrelDevice* CreateDevice() override;
  DWORD HandleOtherRequest(const OstrelMessage& request, OstrelMessage& reply) override;

 private:
  DWORD OnSetSoundDeviceConfiguration(const OstrelMessage& request);
  DWORD OnGetSoundDeviceConfiguration(const OstrelMessage& request, OstrelMessage& reply);
};

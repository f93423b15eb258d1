// CustomServer: the service's server. It creates a CustomDevice for every unit, handing it the
// service's registry key, and answers the two sound-device configuration requests.
#pragma once

#include "OstrelServer.h"

class CustomServer : public OstrelServer {
 public:
  OstrelDevice* CreateDevice() override;
  DWORD HandleOtherRequest(const OstrelMessage& request, OstrelMessage& reply) override;

 private:
  DWORD OnSetSoundDeviceConfiguration(const OstrelMessage& request);
  DWORD OnGetSoundDeviceConfiguration(const OstrelMessage& request, OstrelMessage& reply);
};

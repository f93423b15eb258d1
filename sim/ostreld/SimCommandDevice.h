// The simulator's own device, through which ostrelctl sends its commands (dev/ostrelctl;
// protocol in sim/common/CtlWire.h); not the driver's control device (UsbControlDevice.h).
// Requests run on the host's loop, between the driver's own calls.
#pragma once

#include <devhost/DeviceHost.h>

#include "SimCommands.h"

namespace ostreld {

class SimCommandDevice : public devhost::Device {
 public:
  explicit SimCommandDevice(SimCommands& commands) : commands_(commands) {}

  void OnCreate(devhost::Connection& connection) override;
  void OnIoControl(std::unique_ptr<devhost::Request> request) override;

 private:
  SimCommands& commands_;
};

}  // namespace ostreld

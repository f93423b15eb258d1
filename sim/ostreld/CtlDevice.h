// The device through which ostrelctl controls the simulator (dev/ostrelctl; protocol in
// sim/common/CtlWire.h). Requests run on the host's loop, between the driver's own calls.
#pragma once

#include <devhost/DeviceHost.h>

#include "Control.h"

namespace ostreld {

class CtlDevice : public devhost::Device {
 public:
  explicit CtlDevice(Control& control) : control_(control) {}

  void OnCreate(devhost::Connection& connection) override;
  void OnIoControl(std::unique_ptr<devhost::Request> request) override;

 private:
  Control& control_;
};

}  // namespace ostreld

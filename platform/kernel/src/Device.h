// The I/O manager's own record of a device object.
#pragma once

#include <kernel/io.h>

#include <string>

namespace nt::detail {

struct DeviceRecord {
  std::u16string instancePath;          // set for physical device objects
  PDEVICE_OBJECT attachedTo = nullptr;  // the device this one is attached above
};

DeviceRecord* RecordOf(PDEVICE_OBJECT device);
// The device instance path of a physical device object; empty for any other device.
std::u16string InstancePathOf(PDEVICE_OBJECT deviceObject);
// Disables the interfaces of a device that goes away; their keys stay, as on Windows.
void ForgetInterfacesOf(PDEVICE_OBJECT deviceObject);

}  // namespace nt::detail

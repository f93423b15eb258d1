// Device interfaces of the simulated driver: an enabled interface is the entry
// dev/interfaces/<class GUID>/<instance> under the system root, holding the interface's symbolic
// link name. Creating and removing the entry is what arrival and removal notifications report.
#pragma once

#include <string>

namespace ostreld {

// The class of the driver's control device and of the interface of each unit.
inline constexpr const char* kInterfaceClass = "{A6C1259C-4686-4FDF-B6F1-908973C97E91}";

// The entry's path; the instance is the unit's device instance (Unit::InstanceId).
std::string DeviceInterfacePath(const std::string& instance);
// Creates the entry with the symbolic link as its content; returns false when it cannot.
bool EnableDeviceInterface(const std::string& instance, const std::string& symbolicLink);
void DisableDeviceInterface(const std::string& instance);
// Removes every entry of the class: those a daemon that died left behind.
void DisableAllDeviceInterfaces();

}  // namespace ostreld

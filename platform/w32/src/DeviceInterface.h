// The device-interface entries as their watcher reads them (see w32/devinterface.h for what an
// entry is).
#pragma once

#include <w32/wintypes.h>

#include <string>

namespace w32 {

// dev/interfaces under the system root: one directory per interface class.
std::string DeviceInterfacesDirectory();
// The interface path that the entry `name` in `directory`, the directory of `interfaceClass`,
// holds. An entry that holds none, or is already gone, is taken for an interface of the instance
// `name` without a reference string.
std::u16string ReadDeviceInterfaceEntry(const GUID& interfaceClass, const std::string& directory,
                                        const std::string& name);

}  // namespace w32

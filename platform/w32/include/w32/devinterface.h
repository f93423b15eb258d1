// Stand-in extension: device interfaces under the system root, and the hook through which the
// service manager receives device events for its services.
//
// An enabled device interface is the file dev/interfaces/<class GUID>/<instance> under the system
// root (the GUID in braces, upper case). Creating and removing such files is what arrivals and
// removals report: every process with registrations watches the tree with inotify.
#pragma once

#include <w32/wintypes.h>
#include <w32/winuser.h>

#include <string>
#include <string_view>

namespace w32 {

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case.
std::u16string GuidToString(const GUID& guid);
// Reads a GUID written as GuidToString writes it (either case); false for anything else.
bool GuidFromString(std::string_view text, GUID* guid);

// The interface path reported in dbcc_name: "\\?\<instance>#<class GUID>", with every backslash
// of the instance written as '#'.
std::u16string DeviceInterfacePath(const GUID& interfaceClass, std::u16string_view instance);

// Enables (creates the entry) or disables (removes it) a device interface, for device hosts and
// tests. The instance is one file name: not empty, no '/', not "." or "..". Returns a Win32 code:
// ERROR_ALREADY_EXISTS when enabling an enabled interface, ERROR_FILE_NOT_FOUND when disabling
// one that is not enabled, ERROR_INVALID_NAME for a bad instance.
DWORD EnableDeviceInterface(const GUID& interfaceClass, std::u16string_view instance, bool enable);

// Receives the events of a callback registration (DBT_DEVICEARRIVAL, DBT_DEVICEREMOVECOMPLETE)
// on the process's device-notification thread; eventData points to a broadcast record that is
// valid during the call.
typedef void (*DeviceEventCallback)(void* context, DWORD eventType, LPVOID eventData);

// Registers a callback for the device interfaces that `filter` selects (a
// DEV_BROADCAST_DEVICEINTERFACE_W; DEVICE_NOTIFY_ALL_INTERFACE_CLASSES in `flags` for every
// class). The service manager uses it to turn arrivals and removals into
// SERVICE_CONTROL_DEVICEEVENT. Release it with UnregisterDeviceNotification. Null with the last
// error on failure.
HDEVNOTIFY RegisterServiceDeviceNotification(LPVOID filter, DWORD flags, DeviceEventCallback callback,
                                             void* context);

// What RegisterDeviceNotificationW does for DEVICE_NOTIFY_SERVICE_HANDLE: the service manager
// installs a hook that looks the status handle up and registers the service with
// RegisterServiceDeviceNotification. Without a hook such registrations fail loudly
// (ERROR_CALL_NOT_IMPLEMENTED). A null hook removes it.
typedef HDEVNOTIFY (*ServiceDeviceNotificationHook)(HANDLE serviceStatus, LPVOID filter, DWORD flags);
void SetServiceDeviceNotificationHook(ServiceDeviceNotificationHook hook);

}  // namespace w32

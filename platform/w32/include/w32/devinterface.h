// Stand-in extension: device interfaces under the system root, and the hook through which the
// service manager receives device events for its services.
//
// An enabled device interface is the file dev/interfaces/<class GUID>/<instance> under the system
// root (the GUID in braces, upper case), or <instance>\<reference string> for an interface with a
// reference string. The file holds the interface path (UTF-8) and is complete from the moment it
// appears. Creating and removing such files is what arrivals and removals report: every process
// with registrations watches the tree with inotify. Every writer of the entries (device hosts, the
// kernel's IoSetDeviceInterfaceState, tests) goes through EnableDeviceInterface.
#pragma once

#include <w32/guidtext.h>
#include <w32/wintypes.h>
#include <w32/winuser.h>

#include <string>
#include <string_view>

namespace w32 {

// The interface path reported in dbcc_name: "\\?\<instance>#<class GUID>", with every backslash
// of the instance written as '#', followed by "\<reference string>" when there is one.
std::u16string DeviceInterfacePath(const GUID& interfaceClass, std::u16string_view instance,
                                   std::u16string_view reference = {});

// Enables (writes the entry) or disables (removes it) the interface of class `interfaceClass` of
// the device instance `instance`, with an optional reference string. The instance and the
// reference string are not "." or "..", hold no '/', the reference string no backslash either, and
// together they make a file name of at most 255 bytes. Returns a Win32 code: ERROR_ALREADY_EXISTS
// when enabling an enabled interface, ERROR_FILE_NOT_FOUND when disabling one that is not
// enabled, ERROR_INVALID_NAME for a bad instance or reference string.
DWORD EnableDeviceInterface(const GUID& interfaceClass, std::u16string_view instance, bool enable,
                            std::u16string_view reference = {});
// Disables every interface of a class: those that a device host which ended without disabling
// them left behind.
void DisableDeviceInterfaces(const GUID& interfaceClass);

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

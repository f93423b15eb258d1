// Stand-in extensions of the kernel layer, for the host and for tests: the record of broken
// context rules, the reports of what the stand-in does not implement, and the pool accounting.
//
// A driver that breaks a rule that Windows enforces with a bug check (paged pool, registry calls
// or a blocking wait above the allowed IRQL, a spin lock released by a thread that does not hold
// it, a pool tag that does not match...) is not stopped here: the call is refused, a line naming
// the routine and the rule goes to stderr, and the violation is recorded. Tests fail on any
// recorded violation they did not expect.
#pragma once

#include <kernel/io.h>

#include <cstddef>
#include <string>
#include <vector>

namespace nt {

// Records a broken rule: `routine` is the NT routine called, `rule` what was wrong.
void ReportViolation(const char* routine, const std::string& rule);
// The violations recorded since the last call, oldest first; clears the record.
std::vector<std::string> TakeViolations();

// Says on stderr, once per text, that a driver used a part of the kernel or of ks.sys that the
// stand-in does not implement (the call itself then fails with STATUS_NOT_IMPLEMENTED). `what`
// names the routine and the case: "alertable waits (KeWaitForSingleObject)".
void ReportNotImplemented(const char* what);

// The threads blocked in KeWaitForSingleObject on a dispatcher object (event or timer), for
// tests that must know a waiter is waiting before they signal.
size_t WaitersOf(PVOID dispatcherObject);

// One block of pool still allocated.
struct PoolBlock {
  ULONG Tag;
  int PoolType;
  SIZE_T Size;
  const void* Address;
};
// The blocks allocated and not yet freed, in allocation order.
std::vector<PoolBlock> OutstandingPool();
// Writes one line per tag with the blocks and bytes still allocated (to stderr, prefixed by
// `who`), and returns the number of blocks. Called by the host when a driver unloads.
size_t ReportPoolLeaks(const char* who);
// A tag as pool tools show it: its four bytes, low byte first ("TSVA" for 0x41565354).
std::string TagText(ULONG tag);

// Driver objects, as the host makes them for a driver it loads: "\Driver\<name>", with a
// driver extension and every major function answering STATUS_INVALID_DEVICE_REQUEST until the
// driver sets its own. Null when there is no memory.
PDRIVER_OBJECT CreateDriverObject(PCWSTR name);
// Frees a driver object whose devices are all deleted (a device left is a violation and keeps
// the object).
void DeleteDriverObject(PDRIVER_OBJECT driverObject);

// Makes a device object a physical device object with the given device instance path, as the
// PnP manager does for the devices that bus drivers report.
NTSTATUS SetDeviceInstancePath(PDEVICE_OBJECT deviceObject, PCWSTR instancePath);
// The device at the top of the stack that `deviceObject` belongs to.
PDEVICE_OBJECT TopOfStack(PDEVICE_OBJECT deviceObject);

// The symbolic links of the enabled interfaces of a class, in the order they were registered.
std::vector<std::u16string> EnabledDeviceInterfaces(const GUID& interfaceClass);
// Counts the changes of any interface's enabled state since the process started: a watcher that
// sees the same count again need not read the interfaces again.
ULONGLONG DeviceInterfaceChanges();
// The device object that registered an interface; null when the link is unknown.
PDEVICE_OBJECT DeviceOfInterface(const std::u16string& symbolicLink);

// Told of each interface that is enabled, before user mode can see it, and of each that is
// disabled, after user mode no longer sees it: the symbolic link ("\??\...") and the interface
// path user mode opens ("\\?\..."). Called at PASSIVE_LEVEL on the thread that changes the
// state, with no lock of the interface table held.
typedef void (*DeviceInterfaceObserver)(void* context, const std::u16string& symbolicLink,
                                        const std::u16string& interfacePath, bool enabled);
// Sets the process's one observer (null removes it) and tells it at once of every interface
// enabled now.
void SetDeviceInterfaceObserver(DeviceInterfaceObserver observer, void* context);

}  // namespace nt

// Stand-in extension: the host of a kernel-mode driver, as the PnP manager and the I/O manager
// run it. It loads a driver (a shared module exporting DriverEntry, or an entry routine linked
// into the program), adds its devices above physical device objects, sends the PnP and power
// requests of a device's life, and unloads it, reporting the pool the driver left behind.
#pragma once

#include <kernel/io.h>

#include <string>

namespace nt {

class DriverHost {
 public:
  DriverHost() = default;
  DriverHost(const DriverHost&) = delete;
  DriverHost& operator=(const DriverHost&) = delete;
  // Unloads a driver still loaded.
  ~DriverHost();

  // Loads the module, makes the driver object "\Driver\<serviceName>" and calls DriverEntry with
  // the registry path \Registry\Machine\SYSTEM\CurrentControlSet\Services\<serviceName>.
  // STATUS_OBJECT_NAME_NOT_FOUND when the module cannot be loaded or exports no DriverEntry;
  // otherwise DriverEntry's status (on failure nothing stays loaded).
  NTSTATUS Load(const std::string& modulePath, PCWSTR serviceName);
  // The same for an entry routine linked into the program.
  NTSTATUS Load(PDRIVER_INITIALIZE entry, PCWSTR serviceName);

  // Calls the driver's AddDevice for a physical device object.
  NTSTATUS AddDevice(PDEVICE_OBJECT physicalDeviceObject);
  // IRP_MN_START_DEVICE, IRP_MN_STOP_DEVICE and IRP_MN_REMOVE_DEVICE to the top of the device's
  // stack, each waited for; the result is the request's status.
  NTSTATUS Start(PDEVICE_OBJECT physicalDeviceObject);
  NTSTATUS Stop(PDEVICE_OBJECT physicalDeviceObject);
  NTSTATUS Remove(PDEVICE_OBJECT physicalDeviceObject);
  // IRP_MN_SET_POWER for a device power state.
  NTSTATUS SetPower(PDEVICE_OBJECT physicalDeviceObject, DEVICE_POWER_STATE state);

  // Calls DriverUnload, deletes the driver object and unloads the module once the work items
  // queued until then have run (as a queued work item keeps its device object, and so the
  // driver, from going away). Returns the number of
  // pool blocks still allocated afterwards (each tag is reported on stderr); a device the
  // driver did not delete is a violation.
  size_t Unload();

  PDRIVER_OBJECT Driver() const { return driver_; }

 private:
  NTSTATUS Enter(PDRIVER_INITIALIZE entry, PCWSTR serviceName);

  PDRIVER_OBJECT driver_ = nullptr;
  void* module_ = nullptr;
  std::u16string registryPath_;
};

// Sends a request with the given major and minor function to the top of a device's stack and
// waits for it. The caller fills the parameters through `prepare`, which gets the location the
// top driver will see.
NTSTATUS SendDeviceRequest(PDEVICE_OBJECT deviceObject, UCHAR majorFunction, UCHAR minorFunction,
                           void (*prepare)(PIO_STACK_LOCATION location, void* context), void* context);

}  // namespace nt

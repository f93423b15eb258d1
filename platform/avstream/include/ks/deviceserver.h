// Stand-in extension: the I/O manager's user-mode face for kernel devices. A process that hosts
// kernel drivers starts one KernelDeviceServer on its device host; from then on every device
// interface the kernel enables is served as a device of that host (dev/<name> with the name
// w32::devwire::InterfaceDeviceName gives its interface path), so that other processes open it
// with CreateFileW on the interface path and drive it with DeviceIoControl:
//
//   create (interface path, or a name below an open file: a pin)  -> IRP_MJ_CREATE
//   DeviceIoControl                                                -> IRP_MJ_DEVICE_CONTROL
//   CloseHandle, or the death of the caller's process              -> IRP_MJ_CLEANUP, IRP_MJ_CLOSE
//
// Each open file has its own FILE_OBJECT, whose RelatedFileObject is the file it was opened
// below; a file's close waits until the files opened below it are closed, as a pin's file holds
// its filter's. Inputs are copied into the request (Type3InputBuffer), outputs out of it
// (UserBuffer), and the request completes back to the caller from whichever thread the driver
// completes it on. Events enabled with a caller's event handle (KSEVENTF_EVENT_HANDLE) signal
// that handle in the caller's process. A stream request's header travels with its frame, and
// each side points the header's Data at its own copy (w32/devwire.h).
//
// When a device is removed with files open, its interfaces are disabled first: the requests in
// progress on its files complete with ERROR_DEVICE_NOT_CONNECTED, later ones fail with it, and
// ks.sys closes the files' objects itself; the callers' closes then send nothing, and the file
// objects stay until the server goes (ks.sys may hold them until its removal is done).
#pragma once

#include <devhost/DeviceHost.h>

#include <memory>

namespace ks {

class KernelDeviceServer {
 public:
  explicit KernelDeviceServer(devhost::DeviceHost& host);
  // Stops observing the kernel's interfaces. Destroy it once its host's loop has ended: the
  // host's connections call into the server's devices until then.
  ~KernelDeviceServer();
  KernelDeviceServer(const KernelDeviceServer&) = delete;
  KernelDeviceServer& operator=(const KernelDeviceServer&) = delete;

  // Serves the interfaces enabled now and from now on. Call it before the host's loop runs or on
  // its thread. One server per process.
  void Start();
  // The files open on the served interfaces (loop thread): what a test looks at to see that a
  // caller's close, or its death, reached the host.
  size_t OpenFiles() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ks

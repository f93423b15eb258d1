// Device interface entries under the system root.
#include "DeviceInterface.h"

#include <fcntl.h>
#include <unistd.h>
#include <w32/sysroot.h>

#include <filesystem>
#include <system_error>

namespace ostreld {

namespace {

std::string ClassDirectory() { return w32::SystemRoot() + "/dev/interfaces/" + kInterfaceClass; }

}  // namespace

std::string DeviceInterfacePath(const std::string& instance) { return ClassDirectory() + "/" + instance; }

bool EnableDeviceInterface(const std::string& instance, const std::string& symbolicLink) {
  std::error_code error;
  std::filesystem::create_directories(ClassDirectory(), error);
  // One write, so that a watcher that reads the entry on its creation finds the whole link.
  const int fd = open(DeviceInterfacePath(instance).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool written = write(fd, symbolicLink.data(), symbolicLink.size()) == static_cast<ssize_t>(symbolicLink.size());
  close(fd);
  return written;
}

void DisableDeviceInterface(const std::string& instance) { unlink(DeviceInterfacePath(instance).c_str()); }

void DisableAllDeviceInterfaces() {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(ClassDirectory(), error))
    std::filesystem::remove(entry.path(), error);
}

}  // namespace ostreld

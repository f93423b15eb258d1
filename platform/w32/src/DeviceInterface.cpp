// Device-interface entries under the system root: the one place that writes, removes and reads
// them. Whoever enables an interface (a device host of the simulator, the kernel's
// IoSetDeviceInterfaceState, a test) goes through EnableDeviceInterface; the notification
// watcher reads what the entries hold.
#include "DeviceInterface.h"

#include <w32/devinterface.h>
#include <w32/errormap.h>
#include <w32/sysroot.h>
#include <w32/utf.h>
#include <w32/winerror.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace w32 {

namespace {

// The longest file name an entry may have, in bytes.
constexpr size_t kMaxEntryName = 255;

std::string ClassDirectory(const GUID& interfaceClass) {
  return DeviceInterfacesDirectory() + "/" + Utf16ToUtf8(GuidToString(interfaceClass));
}

// One part of an entry's name: not empty, not "." or "..", no '/' and no NUL.
bool ValidPart(std::u16string_view part) {
  return !part.empty() && part != u"." && part != u".." && part.find(u'/') == std::u16string_view::npos &&
         part.find(u'\0') == std::u16string_view::npos;
}

// Writes `text` to a new file that the watcher does not look at (the root of the interfaces
// tree holds only class directories for it); returns its path, or "" with `error` set.
std::string WriteStagingFile(const std::string& text, DWORD& error) {
  static std::atomic<unsigned> counter{0};
  const std::string path = DeviceInterfacesDirectory() + "/.staging-" + std::to_string(getpid()) + "-" +
                           std::to_string(counter.fetch_add(1));
  const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (file < 0) {
    error = ErrorFromErrno(errno);
    return "";
  }
  const bool written = write(file, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int writeError = errno;
  close(file);
  if (!written) {
    unlink(path.c_str());
    error = ErrorFromErrno(writeError != 0 ? writeError : ENOSPC);
    return "";
  }
  return path;
}

}  // namespace

std::string DeviceInterfacesDirectory() { return SystemRoot() + "/dev/interfaces"; }

std::u16string DeviceInterfacePath(const GUID& interfaceClass, std::u16string_view instance,
                                   std::u16string_view reference) {
  std::u16string path = u"\\\\?\\";
  for (char16_t c : instance) path += c == u'\\' ? u'#' : c;
  path += u"#" + GuidToString(interfaceClass);
  if (!reference.empty()) path += u"\\" + std::u16string(reference);
  return path;
}

DWORD EnableDeviceInterface(const GUID& interfaceClass, std::u16string_view instance, bool enable,
                            std::u16string_view reference) {
  if (!ValidPart(instance)) return ERROR_INVALID_NAME;
  if (!reference.empty() && (!ValidPart(reference) || reference.find(u'\\') != std::u16string_view::npos))
    return ERROR_INVALID_NAME;
  std::u16string name(instance);
  if (!reference.empty()) name += u"\\" + std::u16string(reference);
  const std::string entryName = Utf16ToUtf8(name);
  if (entryName.size() > kMaxEntryName) return ERROR_INVALID_NAME;
  const std::string directory = ClassDirectory(interfaceClass);
  const std::string entry = directory + "/" + entryName;
  if (!enable) return unlink(entry.c_str()) == 0 ? ERROR_SUCCESS : ErrorFromErrno(errno);

  std::error_code ignored;
  std::filesystem::create_directories(directory, ignored);
  // The entry appears with its whole content: the path is written to a file of its own first,
  // which is then linked under the entry's name (failing if the entry exists).
  DWORD error = ERROR_SUCCESS;
  const std::string staging =
      WriteStagingFile(Utf16ToUtf8(DeviceInterfacePath(interfaceClass, instance, reference)), error);
  if (staging.empty()) return error;
  if (link(staging.c_str(), entry.c_str()) != 0) error = ErrorFromErrno(errno);
  unlink(staging.c_str());
  return error;
}

void DisableDeviceInterfaces(const GUID& interfaceClass) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(ClassDirectory(interfaceClass), error))
    if (!entry.is_directory(error)) std::filesystem::remove(entry.path(), error);
}

std::u16string ReadDeviceInterfaceEntry(const GUID& interfaceClass, const std::string& directory,
                                        const std::string& name) {
  std::ifstream file(directory + "/" + name, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (!text.empty()) return Utf8ToUtf16(text);
  return DeviceInterfacePath(interfaceClass, Utf8ToUtf16(name));
}

}  // namespace w32

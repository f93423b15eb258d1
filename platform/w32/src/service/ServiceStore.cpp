// The service database: configuration in the registry, run-time state in run/services/.
#include "ServiceStore.h"

#include "Object.h"

#include <w32/handleapi.h>
#include <w32/stringapiset.h>
#include <w32/sysroot.h>
#include <w32/utf.h>
#include <w32/winerror.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace w32::svc {

const char16_t kServicesKey[] = u"SYSTEM\\CurrentControlSet\\Services";

namespace {

constexpr uint32_t kStatusMagic = 0x54535653;  // "SVST"

// What the status file holds.
struct StatusRecord {
  uint32_t magic;
  uint32_t processId;
  SERVICE_STATUS status;
};

struct BuiltinService {
  const char16_t* name;
};
constexpr BuiltinService kBuiltinServices[] = {{u"eventlog"}, {u"PlugPlay"}};

// An open-file-description lock on the first byte of a file.
bool LockByte(int fd, short type, bool wait) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  for (;;) {
    if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// Whether another open file description holds a lock on the first byte that conflicts with
// `type`.
bool ByteLockedByOthers(int fd, short type) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  if (fcntl(fd, F_OFD_GETLK, &lock) != 0) return false;
  return lock.l_type != F_UNLCK;
}

int OpenRunFile(const std::string& file) {
  return openat(RunDirectory(), file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
}

// Opens a lock file and locks its first byte. The lock files of a service go with the service,
// so a lock taken on a file that was unlinked meanwhile is retried on the file now there.
// Returns the descriptor, or -1 with errno set.
int LockRunFile(const std::string& file, short type, bool wait) {
  for (;;) {
    const int fd = OpenRunFile(file);
    if (fd < 0) return -1;
    if (!LockByte(fd, type, wait)) {
      const int error = errno;
      close(fd);
      errno = error;
      return -1;
    }
    struct stat held;
    struct stat named;
    if (fstat(fd, &held) == 0 && fstatat(RunDirectory(), file.c_str(), &named, 0) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino)
      return fd;
    close(fd);
  }
}

bool ReadStatusRecord(const std::string& stem, StatusRecord& record) {
  const int fd = openat(RunDirectory(), (stem + ".status").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t got = read(fd, &record, sizeof record);
  close(fd);
  return got == static_cast<ssize_t>(sizeof record) && record.magic == kStatusMagic;
}

// Opens HKLM\<kServicesKey>[\<name>].
DWORD OpenServicesKey(const std::u16string& name, REGSAM access, HKEY& key) {
  std::u16string path = kServicesKey;
  if (!name.empty()) path += u"\\" + name;
  return static_cast<DWORD>(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, access, &key));
}

// The names of the subkeys of `key`.
DWORD SubkeyNames(HKEY key, std::vector<std::u16string>& names) {
  names.clear();
  for (DWORD index = 0;; ++index) {
    WCHAR name[W32_MAX_KEY_NAME + 1];
    DWORD length = W32_MAX_KEY_NAME + 1;
    const LSTATUS status = RegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
    if (status != ERROR_SUCCESS) return static_cast<DWORD>(status);
    names.emplace_back(name, length);
  }
}

// Whether the subkey `name` of the services key is a service (has a "Type" value).
bool IsServiceKey(HKEY services, const std::u16string& name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(services, name.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
  DWORD type = 0;
  const bool isService = QueryDwordValue(key, u"Type", type) == ERROR_SUCCESS;
  RegCloseKey(key);
  return isService;
}

DWORD RemoveKeyTree(HKEY parent, const std::u16string& name) {
  HKEY key = nullptr;
  DWORD status = static_cast<DWORD>(RegOpenKeyExW(parent, name.c_str(), 0, KEY_READ, &key));
  if (status != ERROR_SUCCESS) return status;
  std::vector<std::u16string> children;
  status = SubkeyNames(key, children);
  for (size_t i = 0; status == ERROR_SUCCESS && i < children.size(); ++i) status = RemoveKeyTree(key, children[i]);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return status;
  return static_cast<DWORD>(RegDeleteKeyW(parent, name.c_str()));
}

}  // namespace

bool SameName(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() && lstrcmpiW(std::u16string(a).c_str(), std::u16string(b).c_str()) == 0;
}

bool IsBuiltinService(std::u16string_view name, std::u16string* canonical) {
  for (const BuiltinService& builtin : kBuiltinServices) {
    if (SameName(name, builtin.name)) {
      if (canonical != nullptr) *canonical = builtin.name;
      return true;
    }
  }
  return false;
}

SERVICE_STATUS_PROCESS BuiltinStatus() {
  SERVICE_STATUS_PROCESS status = {};
  status.dwServiceType = SERVICE_WIN32_SHARE_PROCESS;
  status.dwCurrentState = SERVICE_RUNNING;
  return status;
}

DWORD QueryDwordValue(HKEY key, LPCWSTR name, DWORD& value) {
  DWORD type = 0;
  DWORD data = 0;
  DWORD size = sizeof data;
  const LSTATUS status = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(&data), &size);
  if (status == ERROR_MORE_DATA) return ERROR_BAD_FORMAT;
  if (status != ERROR_SUCCESS) return static_cast<DWORD>(status);
  if (type != REG_DWORD || size != sizeof data) return ERROR_BAD_FORMAT;
  value = data;
  return ERROR_SUCCESS;
}

// Reads the raw bytes of a value of one of `types`.
static DWORD QueryBytes(HKEY key, LPCWSTR name, std::initializer_list<DWORD> types, std::u16string& text) {
  std::vector<BYTE> data(256);
  for (;;) {
    DWORD type = 0;
    DWORD size = static_cast<DWORD>(data.size());
    const LSTATUS status = RegQueryValueExW(key, name, nullptr, &type, data.data(), &size);
    if (status == ERROR_MORE_DATA) {
      data.resize(size);
      continue;
    }
    if (status != ERROR_SUCCESS) return static_cast<DWORD>(status);
    if (std::find(types.begin(), types.end(), type) == types.end()) return ERROR_BAD_FORMAT;
    text.assign(reinterpret_cast<const char16_t*>(data.data()), size / sizeof(char16_t));
    return ERROR_SUCCESS;
  }
}

DWORD QueryStringValue(HKEY key, LPCWSTR name, std::u16string& value) {
  std::u16string text;
  const DWORD status = QueryBytes(key, name, {REG_SZ, REG_EXPAND_SZ}, text);
  if (status != ERROR_SUCCESS) return status;
  const size_t end = text.find(u'\0');
  if (end != std::u16string::npos) text.resize(end);
  value = text;
  return ERROR_SUCCESS;
}

DWORD QueryMultiStringValue(HKEY key, LPCWSTR name, std::vector<std::u16string>& values) {
  std::u16string text;
  const DWORD status = QueryBytes(key, name, {REG_MULTI_SZ}, text);
  if (status != ERROR_SUCCESS) return status;
  values.clear();
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(u'\0', start);
    if (end == std::u16string::npos) end = text.size();
    if (end == start) break;  // the empty string that ends the list
    values.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return ERROR_SUCCESS;
}

DWORD SetDwordValue(HKEY key, LPCWSTR name, DWORD value) {
  return static_cast<DWORD>(
      RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value));
}

DWORD SetStringValue(HKEY key, LPCWSTR name, DWORD type, std::u16string_view value) {
  const std::u16string text(value);
  return static_cast<DWORD>(RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                                           static_cast<DWORD>((text.size() + 1) * sizeof(char16_t))));
}

DWORD SetMultiStringValue(HKEY key, LPCWSTR name, const std::vector<std::u16string>& values) {
  std::u16string text;
  for (const std::u16string& value : values) {
    text += value;
    text += u'\0';
  }
  text += u'\0';
  return static_cast<DWORD>(RegSetValueExW(key, name, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(text.data()),
                                           static_cast<DWORD>(text.size() * sizeof(char16_t))));
}

DWORD FindService(std::u16string_view name, std::u16string& canonical) {
  HKEY services = nullptr;
  if (OpenServicesKey(u"", KEY_READ, services) != ERROR_SUCCESS) return ERROR_SERVICE_DOES_NOT_EXIST;
  std::vector<std::u16string> names;
  DWORD status = SubkeyNames(services, names);
  if (status == ERROR_SUCCESS) {
    status = ERROR_SERVICE_DOES_NOT_EXIST;
    for (const std::u16string& candidate : names) {
      if (SameName(candidate, name) && IsServiceKey(services, candidate)) {
        canonical = candidate;
        status = ERROR_SUCCESS;
        break;
      }
    }
  }
  RegCloseKey(services);
  return status;
}

DWORD ListServices(std::vector<std::u16string>& names) {
  names.clear();
  HKEY services = nullptr;
  if (OpenServicesKey(u"", KEY_READ, services) != ERROR_SUCCESS) return ERROR_SUCCESS;
  std::vector<std::u16string> keys;
  const DWORD status = SubkeyNames(services, keys);
  for (const std::u16string& key : keys)
    if (IsServiceKey(services, key)) names.push_back(key);
  RegCloseKey(services);
  std::sort(names.begin(), names.end(),
            [](const std::u16string& a, const std::u16string& b) { return lstrcmpiW(a.c_str(), b.c_str()) < 0; });
  return status;
}

DWORD ReadConfig(const std::u16string& canonical, ServiceConfig& config) {
  HKEY key = nullptr;
  if (OpenServicesKey(canonical, KEY_READ, key) != ERROR_SUCCESS) return ERROR_SERVICE_DOES_NOT_EXIST;
  config = ServiceConfig();
  config.name = canonical;
  DWORD status = QueryDwordValue(key, u"Type", config.type);
  if (status != ERROR_SUCCESS) {
    RegCloseKey(key);
    return ERROR_SERVICE_DOES_NOT_EXIST;
  }
  // Absent values keep their defaults; a value of the wrong type reads as absent.
  QueryDwordValue(key, u"Start", config.start);
  QueryDwordValue(key, u"ErrorControl", config.errorControl);
  QueryStringValue(key, u"ImagePath", config.imagePath);
  if (QueryStringValue(key, u"DisplayName", config.displayName) != ERROR_SUCCESS) config.displayName = canonical;
  QueryStringValue(key, u"Group", config.group);
  QueryStringValue(key, u"ObjectName", config.objectName);
  QueryStringValue(key, u"Description", config.description);
  QueryMultiStringValue(key, u"DependOnService", config.dependServices);
  QueryMultiStringValue(key, u"DependOnGroup", config.dependGroups);
  DWORD deleteFlag = 0;
  config.deleteFlag = QueryDwordValue(key, u"DeleteFlag", deleteFlag) == ERROR_SUCCESS && deleteFlag != 0;
  RegCloseKey(key);
  return ERROR_SUCCESS;
}

DWORD RemoveServiceKey(const std::u16string& canonical) {
  HKEY services = nullptr;
  DWORD status = OpenServicesKey(u"", KEY_READ, services);
  if (status != ERROR_SUCCESS) return status;
  status = RemoveKeyTree(services, canonical);
  RegCloseKey(services);
  return status;
}

std::string Stem(const std::u16string& canonical) {
  static const char kHex[] = "0123456789ABCDEF";
  const std::string utf8 = Utf16ToUtf8(canonical);
  std::string stem;
  for (const char c : utf8) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
        byte == '_' || byte == '-') {
      stem += c;
    } else {
      stem += '%';
      stem += kHex[byte >> 4];
      stem += kHex[byte & 15];
    }
  }
  // Socket addresses hold about a hundred bytes; long names use a hash (FNV-1a, 64 bits).
  if (stem.size() > 64) {
    uint64_t hash = 0xCBF29CE484222325ull;
    for (const char c : utf8) {
      hash ^= static_cast<unsigned char>(c);
      hash *= 0x100000001B3ull;
    }
    char text[24];
    std::snprintf(text, sizeof text, "=%016llX", static_cast<unsigned long long>(hash));
    stem = text;
  }
  return stem;
}

int RunDirectory() {
  // Held for the life of the process; the root is fixed per process.
  static const int directory = [] {
    const std::string keep = SystemPath("run/services/.keep");
    const std::string path = keep.substr(0, keep.size() - 6);
    return open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }();
  return directory;
}

std::string RunSocketAddress(const std::string& file) {
  return "/proc/self/fd/" + std::to_string(RunDirectory()) + "/" + file;
}

bool IsRunning(const std::string& stem) {
  const int fd = openat(RunDirectory(), (stem + ".lock").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool running = ByteLockedByOthers(fd, F_WRLCK);
  close(fd);
  return running;
}

int AcquireRunLock(const std::string& stem, DWORD& error) {
  const int fd = LockRunFile(stem + ".lock", F_WRLCK, false);
  if (fd < 0) error = (errno == EAGAIN || errno == EACCES) ? ERROR_SERVICE_ALREADY_RUNNING : ErrorFromErrno(errno);
  return fd;
}

DWORD WriteStatus(const std::string& stem, const SERVICE_STATUS& status, DWORD processId) {
  const StatusRecord record = {kStatusMagic, processId, status};
  const std::string temporary =
      stem + ".status." + std::to_string(getpid()) + "." + std::to_string(gettid()) + ".tmp";
  const int fd = openat(RunDirectory(), temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return ErrorFromErrno(errno);
  const ssize_t written = write(fd, &record, sizeof record);
  DWORD error = written < 0 ? ErrorFromErrno(errno)
                : written != static_cast<ssize_t>(sizeof record) ? ErrorFromErrno(ENOSPC)
                                                                 : ERROR_SUCCESS;
  close(fd);
  if (error == ERROR_SUCCESS &&
      renameat(RunDirectory(), temporary.c_str(), RunDirectory(), (stem + ".status").c_str()) != 0)
    error = ErrorFromErrno(errno);
  if (error != ERROR_SUCCESS) unlinkat(RunDirectory(), temporary.c_str(), 0);
  return error;
}

void RemoveRunFiles(const std::string& stem) {
  unlinkat(RunDirectory(), (stem + ".status").c_str(), 0);
  unlinkat(RunDirectory(), (stem + ".ctl").c_str(), 0);
}

SERVICE_STATUS_PROCESS CurrentStatus(const std::string& stem, DWORD serviceType) {
  const bool running = IsRunning(stem);
  StatusRecord record;
  const bool reported = ReadStatusRecord(stem, record);
  SERVICE_STATUS_PROCESS status = {};
  status.dwServiceType = serviceType;
  if (reported) {
    const SERVICE_STATUS& last = record.status;
    status.dwServiceType = last.dwServiceType;
    status.dwCurrentState = last.dwCurrentState;
    status.dwControlsAccepted = last.dwControlsAccepted;
    status.dwWin32ExitCode = last.dwWin32ExitCode;
    status.dwServiceSpecificExitCode = last.dwServiceSpecificExitCode;
    status.dwCheckPoint = last.dwCheckPoint;
    status.dwWaitHint = last.dwWaitHint;
    status.dwProcessId = record.processId;
  }
  if (running) {
    if (!reported) {
      status.dwCurrentState = SERVICE_START_PENDING;
      status.dwWaitHint = 2000;
    }
    // A service that reported SERVICE_STOPPED has no process, even while its process ends.
    if (status.dwCurrentState == SERVICE_STOPPED) status.dwProcessId = 0;
    return status;
  }
  status.dwProcessId = 0;
  if (reported && status.dwCurrentState == SERVICE_STOPPED) return status;
  // The process ended without reporting SERVICE_STOPPED, or never ran.
  const SERVICE_STATUS_PROCESS reportedStatus = status;
  status = {};
  status.dwServiceType = reported ? reportedStatus.dwServiceType : serviceType;
  status.dwCurrentState = SERVICE_STOPPED;
  status.dwWin32ExitCode = reported ? ERROR_PROCESS_ABORTED : ERROR_SERVICE_NEVER_STARTED;
  return status;
}

int OpenHandleLock(const std::string& stem) { return LockRunFile(stem + ".handles", F_RDLCK, true); }

DatabaseLock::DatabaseLock() {
  fd_ = OpenRunFile("@database.lock");
  if (fd_ >= 0 && !LockByte(fd_, F_WRLCK, true)) {
    close(fd_);
    fd_ = -1;
  }
}

DatabaseLock::~DatabaseLock() {
  if (fd_ >= 0) close(fd_);
}

bool CollectIfMarked(const std::u16string& canonical) {
  DatabaseLock lock;
  return CollectIfMarkedLocked(canonical);
}

bool CollectIfMarkedLocked(const std::u16string& canonical) {
  ServiceConfig config;
  if (ReadConfig(canonical, config) != ERROR_SUCCESS || !config.deleteFlag) return false;
  const std::string stem = Stem(canonical);
  if (IsRunning(stem)) return false;
  // Holding the write lock keeps new handles out while the service goes; a handle opened
  // meanwhile finds its lock file gone and the service with it.
  const int fd = LockRunFile(stem + ".handles", F_WRLCK, false);
  if (fd < 0) return false;
  const bool removed = RemoveServiceKey(canonical) == ERROR_SUCCESS;
  if (removed) {
    RemoveRunFiles(stem);
    unlinkat(RunDirectory(), (stem + ".lock").c_str(), 0);
    unlinkat(RunDirectory(), (stem + ".handles").c_str(), 0);
  }
  close(fd);
  return removed;
}

}  // namespace w32::svc

// The manager side of services: handles, installation and removal, configuration, status and
// controls. Starting a service is in ServiceStart.cpp.
#include "Object.h"
#include "ServiceHandles.h"
#include "ServiceStore.h"
#include "ServiceWire.h"

#include <w32/fileapi.h>
#include <w32/handleapi.h>
#include <w32/stringapiset.h>
#include <w32/winerror.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

namespace w32::svc {
namespace {

constexpr UINT_PTR kScHandleTag = 0x5C000000;
constexpr UINT_PTR kScHandleIndexMask = 0x00FFFFFF;
constexpr DWORD kMaximumAllowed = 0x02000000u;
constexpr size_t kMaxNameLength = 256;

// The handle table. Freed slots are reused oldest first and only once more than 64 are free,
// so that a stale handle names nothing for a while.
struct ScHandleTable {
  std::mutex lock;
  std::vector<std::shared_ptr<ScObject>> entries;
  std::deque<size_t> freeSlots;
};

ScHandleTable& Table() {
  static ScHandleTable* table = new ScHandleTable;  // never destroyed: handles may outlive main
  return *table;
}

SC_HANDLE InsertScHandle(std::shared_ptr<ScObject> object) {
  ScHandleTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  size_t index;
  if (table.freeSlots.size() > 64) {
    index = table.freeSlots.front();
    table.freeSlots.pop_front();
  } else {
    index = table.entries.size();
    if (index >= kScHandleIndexMask) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    table.entries.emplace_back();
  }
  table.entries[index] = std::move(object);
  return reinterpret_cast<SC_HANDLE>(kScHandleTag | (index + 1));
}

// Index of a tagged handle, or -1.
long HandleIndex(SC_HANDLE handle) {
  const UINT_PTR value = reinterpret_cast<UINT_PTR>(handle);
  if ((value & ~kScHandleIndexMask) != kScHandleTag || (value & kScHandleIndexMask) == 0) return -1;
  return static_cast<long>((value & kScHandleIndexMask) - 1);
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

SC_HANDLE FailHandle(DWORD error) {
  SetLastError(error);
  return nullptr;
}

DWORD ManagerAccess(DWORD desired) {
  if (desired & (GENERIC_ALL | kMaximumAllowed)) return SC_MANAGER_ALL_ACCESS;
  DWORD access = desired & (SC_MANAGER_ALL_ACCESS);
  if (desired & GENERIC_READ) access |= READ_CONTROL | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS;
  if (desired & GENERIC_WRITE) access |= READ_CONTROL | SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG;
  if (desired & GENERIC_EXECUTE) access |= READ_CONTROL | SC_MANAGER_CONNECT | SC_MANAGER_LOCK;
  return access | SC_MANAGER_CONNECT;
}

DWORD ServiceAccess(DWORD desired) {
  if (desired & (GENERIC_ALL | kMaximumAllowed)) return SERVICE_ALL_ACCESS;
  DWORD access = desired & SERVICE_ALL_ACCESS;
  if (desired & GENERIC_READ)
    access |= READ_CONTROL | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE |
              SERVICE_ENUMERATE_DEPENDENTS;
  if (desired & GENERIC_WRITE) access |= READ_CONTROL | SERVICE_CHANGE_CONFIG;
  if (desired & GENERIC_EXECUTE)
    access |= READ_CONTROL | SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_USER_DEFINED_CONTROL;
  return access;
}

// A service name: 1 to 256 characters, neither slash nor backslash.
bool ValidServiceName(LPCWSTR name) {
  if (name == nullptr || name[0] == 0) return false;
  const std::u16string_view text(name);
  return text.size() <= kMaxNameLength && text.find_first_of(u"/\\") == std::u16string_view::npos;
}

// A handle to an installed service; takes the shared lock that stands for it and checks that
// the service still exists once the lock is held (a removal holds the lock exclusively).
SC_HANDLE InsertServiceHandle(const std::u16string& canonical, DWORD desiredAccess) {
  auto object = std::make_shared<ScObject>(ScObject::Kind::Service, ServiceAccess(desiredAccess));
  object->name = canonical;
  object->handleLock = OpenHandleLock(Stem(canonical));
  if (object->handleLock < 0) return FailHandle(ErrorFromErrno(errno));
  std::u16string check;
  if (FindService(canonical, check) != ERROR_SUCCESS) return FailHandle(ERROR_SERVICE_DOES_NOT_EXIST);
  SC_HANDLE handle = InsertScHandle(std::move(object));
  if (handle != nullptr) SetLastError(ERROR_SUCCESS);
  return handle;
}

SERVICE_STATUS_PROCESS StatusOf(const ScObject& service) {
  if (service.builtin) return BuiltinStatus();
  ServiceConfig config;
  const DWORD type = ReadConfig(service.name, config) == ERROR_SUCCESS ? config.type : SERVICE_WIN32_OWN_PROCESS;
  return CurrentStatus(Stem(service.name), type);
}

void CopyStatus(const SERVICE_STATUS_PROCESS& from, SERVICE_STATUS& to) {
  to.dwServiceType = from.dwServiceType;
  to.dwCurrentState = from.dwCurrentState;
  to.dwControlsAccepted = from.dwControlsAccepted;
  to.dwWin32ExitCode = from.dwWin32ExitCode;
  to.dwServiceSpecificExitCode = from.dwServiceSpecificExitCode;
  to.dwCheckPoint = from.dwCheckPoint;
  to.dwWaitHint = from.dwWaitHint;
}

// Splits a double-terminated dependency list into services and "+" groups.
DWORD ParseDependencies(LPCWSTR list, std::vector<std::u16string>& services, std::vector<std::u16string>& groups) {
  if (list == nullptr) return ERROR_SUCCESS;
  for (LPCWSTR entry = list; entry[0] != 0; entry += std::char_traits<char16_t>::length(entry) + 1) {
    std::u16string name(entry);
    const bool group = name[0] == SC_GROUP_IDENTIFIERW;
    if (group) name.erase(0, 1);
    if (name.empty() || name.size() > kMaxNameLength) return ERROR_INVALID_PARAMETER;
    (group ? groups : services).push_back(name);
  }
  return ERROR_SUCCESS;
}

// Whether following DependOnService from `from` reaches `target`.
bool DependsOn(const std::u16string& from, const std::u16string& target, std::vector<std::u16string>& visited) {
  if (SameName(from, target)) return true;
  for (const std::u16string& seen : visited)
    if (SameName(seen, from)) return false;
  visited.push_back(from);
  std::u16string canonical;
  ServiceConfig config;
  if (FindService(from, canonical) != ERROR_SUCCESS || ReadConfig(canonical, config) != ERROR_SUCCESS) return false;
  for (const std::u16string& next : config.dependServices)
    if (DependsOn(next, target, visited)) return true;
  return false;
}

// The account a service runs under. There are no user accounts here: only the built-in ones.
bool KnownAccount(const std::u16string& account) {
  static const char16_t* const kAccounts[] = {u"LocalSystem", u".\\LocalSystem", u"NT AUTHORITY\\LocalService",
                                              u"NT AUTHORITY\\NetworkService"};
  for (const char16_t* known : kAccounts)
    if (SameName(account, known)) return true;
  return false;
}

// Writes the configuration values of a new service; "Type" goes last, since a key with a Type
// value is what makes a service.
DWORD WriteNewService(HKEY key, const ServiceConfig& config, LPCWSTR imagePath) {
  DWORD status = SetDwordValue(key, u"Start", config.start);
  if (status == ERROR_SUCCESS) status = SetDwordValue(key, u"ErrorControl", config.errorControl);
  if (status == ERROR_SUCCESS) status = SetStringValue(key, u"ImagePath", REG_EXPAND_SZ, imagePath);
  if (status == ERROR_SUCCESS) status = SetStringValue(key, u"DisplayName", REG_SZ, config.displayName);
  if (status == ERROR_SUCCESS && !config.group.empty()) status = SetStringValue(key, u"Group", REG_SZ, config.group);
  if (status == ERROR_SUCCESS && !config.dependServices.empty())
    status = SetMultiStringValue(key, u"DependOnService", config.dependServices);
  if (status == ERROR_SUCCESS && !config.dependGroups.empty())
    status = SetMultiStringValue(key, u"DependOnGroup", config.dependGroups);
  if (status == ERROR_SUCCESS) status = SetStringValue(key, u"ObjectName", REG_SZ, config.objectName);
  if (status == ERROR_SUCCESS) status = SetDwordValue(key, u"Type", config.type);
  return status;
}

// Whether another service uses `displayName` as its name or display name.
bool DisplayNameTaken(const std::u16string& serviceName, const std::u16string& displayName) {
  if (IsBuiltinService(displayName, nullptr) && !SameName(serviceName, displayName)) return true;
  std::vector<std::u16string> names;
  ListServices(names);
  for (const std::u16string& other : names) {
    if (SameName(other, serviceName)) continue;
    ServiceConfig config;
    if (ReadConfig(other, config) != ERROR_SUCCESS) continue;
    if (SameName(other, displayName) || SameName(config.displayName, displayName) ||
        SameName(config.displayName, serviceName))
      return true;
  }
  return false;
}

// Sends one control to the service's dispatcher and reads the reply.
DWORD SendControl(const std::string& stem, DWORD control, ControlReply& reply) {
  const std::string address = RunSocketAddress(stem + ".ctl");
  sockaddr_un socketAddress = {};
  socketAddress.sun_family = AF_UNIX;
  if (address.size() >= sizeof socketAddress.sun_path) return ERROR_INVALID_NAME;
  std::memcpy(socketAddress.sun_path, address.c_str(), address.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return ErrorFromErrno(errno);
  DWORD status = ERROR_SUCCESS;
  const ControlRequest request = {kControlMagic, control};
  if (connect(fd, reinterpret_cast<const sockaddr*>(&socketAddress), sizeof socketAddress) != 0 ||
      send(fd, &request, sizeof request, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request)) {
    status = ERROR_SERVICE_NOT_ACTIVE;
  } else {
    pollfd wait = {fd, POLLIN, 0};
    int ready;
    do {
      ready = poll(&wait, 1, kControlTimeoutMs);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) {
      status = ERROR_SERVICE_REQUEST_TIMEOUT;
    } else if (recv(fd, &reply, sizeof reply, 0) != static_cast<ssize_t>(sizeof reply) ||
               reply.magic != kControlMagic) {
      status = ERROR_SERVICE_NOT_ACTIVE;  // the process went away with the request
    }
  }
  close(fd);
  return status;
}

// What a control needs: the handle's access right and the bit of dwControlsAccepted (0: any
// state accepts it). False for a control that ControlService does not send.
bool ControlRights(DWORD control, DWORD& access, DWORD& acceptBit) {
  acceptBit = 0;
  switch (control) {
    case SERVICE_CONTROL_STOP:
      access = SERVICE_STOP;
      acceptBit = SERVICE_ACCEPT_STOP;
      return true;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
      access = SERVICE_PAUSE_CONTINUE;
      acceptBit = SERVICE_ACCEPT_PAUSE_CONTINUE;
      return true;
    case SERVICE_CONTROL_INTERROGATE:
      access = SERVICE_INTERROGATE;
      return true;
    case SERVICE_CONTROL_PARAMCHANGE:
      access = SERVICE_PAUSE_CONTINUE;
      acceptBit = SERVICE_ACCEPT_PARAMCHANGE;
      return true;
    case SERVICE_CONTROL_NETBINDADD:
    case SERVICE_CONTROL_NETBINDREMOVE:
    case SERVICE_CONTROL_NETBINDENABLE:
    case SERVICE_CONTROL_NETBINDDISABLE:
      access = SERVICE_PAUSE_CONTINUE;
      acceptBit = SERVICE_ACCEPT_NETBINDCHANGE;
      return true;
    default:
      if (control >= 128 && control <= 255) {
        access = SERVICE_USER_DEFINED_CONTROL;
        return true;
      }
      return false;
  }
}

// Whether a running service depends on `name`.
bool DependentsRunning(const std::u16string& name) {
  std::vector<std::u16string> names;
  ListServices(names);
  for (const std::u16string& other : names) {
    ServiceConfig config;
    if (SameName(other, name) || ReadConfig(other, config) != ERROR_SUCCESS) continue;
    for (const std::u16string& dependency : config.dependServices) {
      if (SameName(dependency, name) && CurrentStatus(Stem(other), config.type).dwCurrentState != SERVICE_STOPPED)
        return true;
    }
  }
  return false;
}

// Appends a string to the string area that grows down from `end`; returns where it went.
LPWSTR PackString(BYTE*& end, std::u16string_view text) {
  end -= (text.size() + 1) * sizeof(char16_t);
  auto* target = reinterpret_cast<LPWSTR>(end);
  std::memcpy(target, text.data(), text.size() * sizeof(char16_t));
  target[text.size()] = 0;
  return target;
}

}  // namespace

ScObject::~ScObject() {
  if (handleLock >= 0) close(handleLock);
}

std::shared_ptr<ScObject> LookupScHandle(SC_HANDLE handle, ScObject::Kind kind, DWORD access) {
  const long index = HandleIndex(handle);
  ScHandleTable& table = Table();
  std::shared_ptr<ScObject> object;
  {
    std::lock_guard<std::mutex> guard(table.lock);
    if (index >= 0 && static_cast<size_t>(index) < table.entries.size()) object = table.entries[index];
  }
  if (object == nullptr || object->kind != kind) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if ((object->access & access) != access) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return object;
}

}  // namespace w32::svc

using namespace w32;
using namespace w32::svc;

SC_HANDLE WINAPI OpenSCManagerW(LPCWSTR machineName, LPCWSTR databaseName, DWORD desiredAccess) {
  if (machineName != nullptr && machineName[0] != 0) {
    NotImplemented("service managers of other machines");
    return nullptr;
  }
  if (databaseName != nullptr && !SameName(databaseName, SERVICES_ACTIVE_DATABASEW))
    return FailHandle(ERROR_DATABASE_DOES_NOT_EXIST);
  SC_HANDLE handle = InsertScHandle(std::make_shared<ScObject>(ScObject::Kind::Manager, ManagerAccess(desiredAccess)));
  if (handle != nullptr) SetLastError(ERROR_SUCCESS);
  return handle;
}

BOOL WINAPI CloseServiceHandle(SC_HANDLE handle) {
  const long index = HandleIndex(handle);
  std::shared_ptr<ScObject> object;
  {
    ScHandleTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    if (index >= 0 && static_cast<size_t>(index) < table.entries.size() && table.entries[index] != nullptr) {
      object = std::move(table.entries[index]);
      table.entries[index] = nullptr;
      table.freeSlots.push_back(static_cast<size_t>(index));
    }
  }
  if (object == nullptr) return Fail(ERROR_INVALID_HANDLE);
  const bool installedService = object->kind == ScObject::Kind::Service && !object->builtin;
  const std::u16string name = object->name;
  object.reset();  // releases this handle's lock unless a call in progress still holds it
  if (installedService) CollectIfMarked(name);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

SC_HANDLE WINAPI CreateServiceW(SC_HANDLE manager, LPCWSTR serviceName, LPCWSTR displayName, DWORD desiredAccess,
                                DWORD serviceType, DWORD startType, DWORD errorControl, LPCWSTR binaryPathName,
                                LPCWSTR loadOrderGroup, LPDWORD tagId, LPCWSTR dependencies,
                                LPCWSTR serviceStartName, LPCWSTR /*password: the built-in accounts have none*/) {
  if (LookupScHandle(manager, ScObject::Kind::Manager, SC_MANAGER_CREATE_SERVICE) == nullptr) return nullptr;
  if (!ValidServiceName(serviceName)) return FailHandle(ERROR_INVALID_NAME);
  const DWORD baseType = serviceType & ~SERVICE_INTERACTIVE_PROCESS;
  if (baseType == SERVICE_KERNEL_DRIVER || baseType == SERVICE_FILE_SYSTEM_DRIVER) {
    NotImplemented("driver services");
    return nullptr;
  }
  if (baseType != SERVICE_WIN32_OWN_PROCESS && baseType != SERVICE_WIN32_SHARE_PROCESS)
    return FailHandle(ERROR_INVALID_PARAMETER);
  if (startType != SERVICE_AUTO_START && startType != SERVICE_DEMAND_START && startType != SERVICE_DISABLED)
    return FailHandle(ERROR_INVALID_PARAMETER);
  if (errorControl > SERVICE_ERROR_CRITICAL) return FailHandle(ERROR_INVALID_PARAMETER);
  if (binaryPathName == nullptr || binaryPathName[0] == 0) return FailHandle(ERROR_INVALID_PARAMETER);
  const std::u16string group = loadOrderGroup != nullptr ? loadOrderGroup : u"";
  if (tagId != nullptr) {
    // Tags order the drivers of a group; services of a process have none.
    if (group.empty()) return FailHandle(ERROR_INVALID_PARAMETER);
    NotImplemented("load-order tags");
    return nullptr;
  }

  ServiceConfig config;
  config.name = serviceName;
  config.type = serviceType;
  config.start = startType;
  config.errorControl = errorControl;
  config.displayName = displayName != nullptr && displayName[0] != 0 ? displayName : serviceName;
  if (config.displayName.size() > kMaxNameLength) return FailHandle(ERROR_INVALID_NAME);
  config.group = group;
  config.objectName = serviceStartName != nullptr && serviceStartName[0] != 0 ? serviceStartName : u"LocalSystem";
  if (!KnownAccount(config.objectName)) {
    NotImplemented("service accounts other than LocalSystem, LocalService and NetworkService");
    return nullptr;
  }
  if ((serviceType & SERVICE_INTERACTIVE_PROCESS) && !SameName(config.objectName, u"LocalSystem") &&
      !SameName(config.objectName, u".\\LocalSystem"))
    return FailHandle(ERROR_INVALID_PARAMETER);
  DWORD status = ParseDependencies(dependencies, config.dependServices, config.dependGroups);
  if (status != ERROR_SUCCESS) return FailHandle(status);
  if (IsBuiltinService(config.name, nullptr)) return FailHandle(ERROR_SERVICE_EXISTS);

  std::u16string canonical;
  {
    DatabaseLock lock;
    if (FindService(config.name, canonical) == ERROR_SUCCESS) {
      ServiceConfig existing;
      const bool marked = ReadConfig(canonical, existing) == ERROR_SUCCESS && existing.deleteFlag;
      if (!marked) return FailHandle(ERROR_SERVICE_EXISTS);
      if (!CollectIfMarkedLocked(canonical)) return FailHandle(ERROR_SERVICE_MARKED_FOR_DELETE);
    }
    if (DisplayNameTaken(config.name, config.displayName)) return FailHandle(ERROR_DUPLICATE_SERVICE_NAME);
    for (const std::u16string& dependency : config.dependServices) {
      std::vector<std::u16string> visited;
      if (DependsOn(dependency, config.name, visited)) return FailHandle(ERROR_CIRCULAR_DEPENDENCY);
    }

    const std::u16string path = std::u16string(kServicesKey) + u"\\" + config.name;
    HKEY key = nullptr;
    DWORD disposition = 0;
    status = static_cast<DWORD>(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                                KEY_ALL_ACCESS, nullptr, &key, &disposition));
    if (status != ERROR_SUCCESS) return FailHandle(status);
    status = WriteNewService(key, config, binaryPathName);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) {
      if (disposition == REG_CREATED_NEW_KEY) RemoveServiceKey(config.name);
      return FailHandle(status);
    }
    if (FindService(config.name, canonical) != ERROR_SUCCESS) return FailHandle(ERROR_SERVICE_DOES_NOT_EXIST);
    // A service of the same name that ran before leaves its last status behind.
    RemoveRunFiles(Stem(canonical));
  }
  return InsertServiceHandle(canonical, desiredAccess);
}

SC_HANDLE WINAPI OpenServiceW(SC_HANDLE manager, LPCWSTR serviceName, DWORD desiredAccess) {
  if (LookupScHandle(manager, ScObject::Kind::Manager, SC_MANAGER_CONNECT) == nullptr) return nullptr;
  if (!ValidServiceName(serviceName)) return FailHandle(ERROR_INVALID_NAME);
  std::u16string canonical;
  if (IsBuiltinService(serviceName, &canonical)) {
    auto object = std::make_shared<ScObject>(ScObject::Kind::Service, ServiceAccess(desiredAccess));
    object->name = canonical;
    object->builtin = true;
    SC_HANDLE handle = InsertScHandle(std::move(object));
    if (handle != nullptr) SetLastError(ERROR_SUCCESS);
    return handle;
  }
  DWORD status = FindService(serviceName, canonical);
  if (status != ERROR_SUCCESS) return FailHandle(status);
  // A service marked for deletion whose last user has gone is removed now.
  if (CollectIfMarked(canonical)) return FailHandle(ERROR_SERVICE_DOES_NOT_EXIST);
  return InsertServiceHandle(canonical, desiredAccess);
}

BOOL WINAPI DeleteService(SC_HANDLE service) {
  std::shared_ptr<ScObject> object = LookupScHandle(service, ScObject::Kind::Service, DELETE);
  if (object == nullptr) return FALSE;
  if (object->builtin) return Fail(ERROR_ACCESS_DENIED);
  DatabaseLock lock;
  ServiceConfig config;
  if (ReadConfig(object->name, config) != ERROR_SUCCESS) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
  if (config.deleteFlag) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  HKEY key = nullptr;
  const std::u16string path = std::u16string(kServicesKey) + u"\\" + object->name;
  DWORD status = static_cast<DWORD>(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_SET_VALUE, &key));
  if (status == ERROR_SUCCESS) {
    status = SetDwordValue(key, u"DeleteFlag", 1);
    RegCloseKey(key);
  }
  if (status != ERROR_SUCCESS) return Fail(status);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL WINAPI ChangeServiceConfig2W(SC_HANDLE service, DWORD infoLevel, LPVOID info) {
  std::shared_ptr<ScObject> object = LookupScHandle(service, ScObject::Kind::Service, SERVICE_CHANGE_CONFIG);
  if (object == nullptr) return FALSE;
  if (infoLevel != SERVICE_CONFIG_DESCRIPTION) {
    if (infoLevel >= SERVICE_CONFIG_FAILURE_ACTIONS && infoLevel <= 12) {
      NotImplemented("service configuration other than the description");
      return FALSE;
    }
    return Fail(ERROR_INVALID_LEVEL);
  }
  if (info == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (object->builtin) return Fail(ERROR_ACCESS_DENIED);
  ServiceConfig config;
  if (ReadConfig(object->name, config) != ERROR_SUCCESS) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
  if (config.deleteFlag) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  LPCWSTR description = static_cast<const SERVICE_DESCRIPTIONW*>(info)->lpDescription;
  if (description == nullptr) {
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  HKEY key = nullptr;
  const std::u16string path = std::u16string(kServicesKey) + u"\\" + object->name;
  DWORD status = static_cast<DWORD>(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_SET_VALUE, &key));
  if (status != ERROR_SUCCESS) return Fail(status);
  if (description[0] == 0) {
    status = static_cast<DWORD>(RegDeleteValueW(key, u"Description"));
    if (status == ERROR_FILE_NOT_FOUND) status = ERROR_SUCCESS;
  } else {
    status = SetStringValue(key, u"Description", REG_SZ, description);
  }
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return Fail(status);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL WINAPI QueryServiceConfig2W(SC_HANDLE service, DWORD infoLevel, LPBYTE buffer, DWORD bufferSize,
                                 LPDWORD bytesNeeded) {
  std::shared_ptr<ScObject> object = LookupScHandle(service, ScObject::Kind::Service, SERVICE_QUERY_CONFIG);
  if (object == nullptr) return FALSE;
  if (infoLevel != SERVICE_CONFIG_DESCRIPTION) {
    if (infoLevel >= SERVICE_CONFIG_FAILURE_ACTIONS && infoLevel <= 12) {
      NotImplemented("service configuration other than the description");
      return FALSE;
    }
    return Fail(ERROR_INVALID_LEVEL);
  }
  if (bytesNeeded == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  ServiceConfig config;
  if (!object->builtin && ReadConfig(object->name, config) != ERROR_SUCCESS) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
  const size_t text = config.description.empty() ? 0 : (config.description.size() + 1) * sizeof(char16_t);
  const DWORD needed = static_cast<DWORD>(sizeof(SERVICE_DESCRIPTIONW) + text);
  *bytesNeeded = needed;
  if (buffer == nullptr || bufferSize < needed) return Fail(ERROR_INSUFFICIENT_BUFFER);
  auto* description = reinterpret_cast<LPSERVICE_DESCRIPTIONW>(buffer);
  BYTE* end = buffer + needed;
  description->lpDescription = text == 0 ? nullptr : PackString(end, config.description);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL WINAPI QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status) {
  std::shared_ptr<ScObject> object = LookupScHandle(service, ScObject::Kind::Service, SERVICE_QUERY_STATUS);
  if (object == nullptr) return FALSE;
  if (status == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  CopyStatus(StatusOf(*object), *status);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL WINAPI QueryServiceStatusEx(SC_HANDLE service, SC_STATUS_TYPE infoLevel, LPBYTE buffer, DWORD bufferSize,
                                 LPDWORD bytesNeeded) {
  std::shared_ptr<ScObject> object = LookupScHandle(service, ScObject::Kind::Service, SERVICE_QUERY_STATUS);
  if (object == nullptr) return FALSE;
  if (infoLevel != SC_STATUS_PROCESS_INFO) return Fail(ERROR_INVALID_LEVEL);
  if (bytesNeeded == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (buffer == nullptr || bufferSize < sizeof(SERVICE_STATUS_PROCESS)) {
    *bytesNeeded = sizeof(SERVICE_STATUS_PROCESS);
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  const SERVICE_STATUS_PROCESS status = StatusOf(*object);
  std::memcpy(buffer, &status, sizeof status);
  *bytesNeeded = sizeof status;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL WINAPI QueryServiceConfigW(SC_HANDLE service, LPQUERY_SERVICE_CONFIGW config, DWORD bufferSize,
                                LPDWORD bytesNeeded) {
  std::shared_ptr<ScObject> object = LookupScHandle(service, ScObject::Kind::Service, SERVICE_QUERY_CONFIG);
  if (object == nullptr) return FALSE;
  if (bytesNeeded == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  ServiceConfig stored;
  if (object->builtin) {
    stored.name = object->name;
    stored.type = SERVICE_WIN32_SHARE_PROCESS;
    stored.start = SERVICE_AUTO_START;
    stored.displayName = object->name;
    stored.objectName = u"LocalSystem";
  } else if (ReadConfig(object->name, stored) != ERROR_SUCCESS) {
    return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
  }
  std::u16string dependencies;
  for (const std::u16string& name : stored.dependServices) dependencies += name + u'\0';
  for (const std::u16string& name : stored.dependGroups) dependencies += SC_GROUP_IDENTIFIERW + name + u'\0';
  // The list's final terminator is the one PackString adds.
  const size_t strings = stored.imagePath.size() + stored.group.size() + dependencies.size() +
                         stored.objectName.size() + stored.displayName.size() + 5;
  const DWORD needed = static_cast<DWORD>(sizeof(QUERY_SERVICE_CONFIGW) + strings * sizeof(char16_t));
  *bytesNeeded = needed;
  if (config == nullptr || bufferSize < needed) return Fail(ERROR_INSUFFICIENT_BUFFER);
  BYTE* end = reinterpret_cast<BYTE*>(config) + needed;
  config->dwServiceType = stored.type;
  config->dwStartType = stored.start;
  config->dwErrorControl = stored.errorControl;
  config->dwTagId = 0;
  config->lpDisplayName = PackString(end, stored.displayName);
  config->lpServiceStartName = PackString(end, stored.objectName);
  config->lpDependencies = PackString(end, dependencies);
  config->lpLoadOrderGroup = PackString(end, stored.group);
  config->lpBinaryPathName = PackString(end, stored.imagePath);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL WINAPI EnumServicesStatusExW(SC_HANDLE manager, SC_ENUM_TYPE infoLevel, DWORD serviceType, DWORD serviceState,
                                  LPBYTE services, DWORD bufferSize, LPDWORD bytesNeeded, LPDWORD servicesReturned,
                                  LPDWORD resumeHandle, LPCWSTR groupName) {
  if (LookupScHandle(manager, ScObject::Kind::Manager, SC_MANAGER_ENUMERATE_SERVICE) == nullptr) return FALSE;
  if (infoLevel != SC_ENUM_PROCESS_INFO) return Fail(ERROR_INVALID_LEVEL);
  if (bytesNeeded == nullptr || servicesReturned == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if ((serviceType & SERVICE_TYPE_ALL) == 0 || (serviceType & ~SERVICE_TYPE_ALL) != 0)
    return Fail(ERROR_INVALID_PARAMETER);
  if (serviceState < SERVICE_ACTIVE || serviceState > SERVICE_STATE_ALL) return Fail(ERROR_INVALID_PARAMETER);

  struct Entry {
    std::u16string name;
    std::u16string displayName;
    SERVICE_STATUS_PROCESS status;
  };
  std::vector<Entry> entries;
  std::vector<std::u16string> names;
  ListServices(names);
  for (const char16_t* builtin : {u"eventlog", u"PlugPlay"}) names.push_back(builtin);
  std::sort(names.begin(), names.end(),
            [](const std::u16string& a, const std::u16string& b) { return lstrcmpiW(a.c_str(), b.c_str()) < 0; });
  for (const std::u16string& name : names) {
    ServiceConfig config;
    Entry entry;
    entry.name = name;
    if (IsBuiltinService(name, nullptr)) {
      entry.displayName = name;
      entry.status = BuiltinStatus();
    } else {
      if (ReadConfig(name, config) != ERROR_SUCCESS) continue;
      if (config.deleteFlag && CollectIfMarked(name)) continue;
      entry.displayName = config.displayName;
      entry.status = CurrentStatus(Stem(name), config.type);
    }
    if (groupName != nullptr && !SameName(config.group, groupName)) continue;
    if ((entry.status.dwServiceType & serviceType) == 0) continue;
    const bool active = entry.status.dwCurrentState != SERVICE_STOPPED;
    if (!((active && (serviceState & SERVICE_ACTIVE)) || (!active && (serviceState & SERVICE_INACTIVE)))) continue;
    entries.push_back(entry);
  }

  const size_t first = resumeHandle != nullptr ? *resumeHandle : 0;
  auto sizeOf = [](const Entry& entry) {
    return sizeof(ENUM_SERVICE_STATUS_PROCESSW) + (entry.name.size() + entry.displayName.size() + 2) * sizeof(char16_t);
  };
  // Records from the start of the buffer, strings from its end.
  const size_t capacity = services != nullptr ? bufferSize : 0;
  size_t used = 0;
  size_t count = 0;
  while (first + count < entries.size() && used + sizeOf(entries[first + count]) <= capacity) {
    used += sizeOf(entries[first + count]);
    ++count;
  }
  auto* records = reinterpret_cast<LPENUM_SERVICE_STATUS_PROCESSW>(services);
  BYTE* stringsEnd = services + used;
  for (size_t i = 0; i < count; ++i) {
    const Entry& entry = entries[first + i];
    records[i].ServiceStatusProcess = entry.status;
    records[i].lpDisplayName = PackString(stringsEnd, entry.displayName);
    records[i].lpServiceName = PackString(stringsEnd, entry.name);
  }
  *servicesReturned = static_cast<DWORD>(count);
  if (first + count < entries.size()) {
    size_t rest = 0;
    for (size_t i = first + count; i < entries.size(); ++i) rest += sizeOf(entries[i]);
    *bytesNeeded = static_cast<DWORD>(rest);
    if (resumeHandle != nullptr) *resumeHandle = static_cast<DWORD>(first + count);
    return Fail(ERROR_MORE_DATA);
  }
  *bytesNeeded = 0;
  if (resumeHandle != nullptr) *resumeHandle = 0;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL WINAPI ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status) {
  DWORD access = 0;
  DWORD acceptBit = 0;
  const bool sendable = ControlRights(control, access, acceptBit);
  std::shared_ptr<ScObject> object = LookupScHandle(service, ScObject::Kind::Service, 0);
  if (object == nullptr) return FALSE;
  if (status == nullptr || !sendable) return Fail(ERROR_INVALID_PARAMETER);
  if ((object->access & access) != access) return Fail(ERROR_ACCESS_DENIED);

  SERVICE_STATUS_PROCESS current = StatusOf(*object);
  auto failWithStatus = [&](DWORD error) {
    CopyStatus(current, *status);
    return Fail(error);
  };
  if (current.dwCurrentState == SERVICE_STOPPED) return failWithStatus(ERROR_SERVICE_NOT_ACTIVE);
  if (current.dwCurrentState == SERVICE_START_PENDING || current.dwCurrentState == SERVICE_STOP_PENDING)
    return failWithStatus(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  if (acceptBit != 0 && (current.dwControlsAccepted & acceptBit) == 0)
    return failWithStatus(ERROR_INVALID_SERVICE_CONTROL);
  if (object->builtin) {
    CopyStatus(current, *status);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  if (control == SERVICE_CONTROL_STOP && DependentsRunning(object->name))
    return Fail(ERROR_DEPENDENT_SERVICES_RUNNING);

  ControlReply reply = {};
  const DWORD sent = SendControl(Stem(object->name), control, reply);
  if (sent == ERROR_SERVICE_NOT_ACTIVE) {
    current = StatusOf(*object);
    return failWithStatus(current.dwCurrentState == SERVICE_STOPPED ? ERROR_SERVICE_NOT_ACTIVE
                                                                    : ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  }
  if (sent != ERROR_SUCCESS) return Fail(sent);
  if (reply.result != ERROR_SUCCESS) {
    if (reply.result == ERROR_INVALID_SERVICE_CONTROL || reply.result == ERROR_SERVICE_CANNOT_ACCEPT_CTRL)
      *status = reply.status;
    return Fail(reply.result);
  }
  *status = reply.status;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

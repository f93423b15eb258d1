// The service database shared by every process on a system root: the configuration of each
// service in the registry, and its run-time state in files under run/services/.
//
// Per service (files named by the service's stem, see Stem):
//   <stem>.lock     the run lock: held (an open-file-description write lock) by the service's
//                   process from its start until its dispatcher returns, so a process that
//                   ends releases it whatever way it ends
//   <stem>.status   the last status the service reported, with its process id, replaced
//                   atomically on each report
//   <stem>.handles  one shared lock per open service handle in any process; the removal of a
//                   service marked for deletion waits until none is left
//   <stem>.ctl      the dispatcher's control endpoint (a SOCK_SEQPACKET socket)
//   <stem>.log      standard output and error of the service's process
// and "@database.lock", held while a service is created, marked or removed. Everything but the
// log goes when the service is removed; a lock taken on a lock file that was removed meanwhile
// is taken again on the file now there.
#pragma once

#include <w32/winreg.h>
#include <w32/winsvc.h>

#include <string>
#include <string_view>
#include <vector>

namespace w32::svc {

// The configuration of one service, as stored under its key.
struct ServiceConfig {
  std::u16string name;  // the key name, spelled as created
  DWORD type = 0;
  DWORD start = SERVICE_DEMAND_START;
  DWORD errorControl = SERVICE_ERROR_NORMAL;
  std::u16string imagePath;
  std::u16string displayName;
  std::u16string group;
  std::u16string objectName;
  std::u16string description;
  std::vector<std::u16string> dependServices;
  std::vector<std::u16string> dependGroups;
  bool deleteFlag = false;
};

// The key of all services, below HKEY_LOCAL_MACHINE.
extern const char16_t kServicesKey[];

// Case-insensitive equality of service, group and display names.
bool SameName(std::u16string_view a, std::u16string_view b);

// The built-in services that always run; gives the canonical spelling.
bool IsBuiltinService(std::u16string_view name, std::u16string* canonical);
SERVICE_STATUS_PROCESS BuiltinStatus();

// Looks a service up by name ignoring case; gives its name as stored. A key without a "Type"
// value is not a service. ERROR_SERVICE_DOES_NOT_EXIST when there is none.
DWORD FindService(std::u16string_view name, std::u16string& canonical);
DWORD ReadConfig(const std::u16string& canonical, ServiceConfig& config);
// Every installed service (not the built-in ones), in the order of their names ignoring case.
DWORD ListServices(std::vector<std::u16string>& names);
// Removes the key of a service with everything below it.
DWORD RemoveServiceKey(const std::u16string& canonical);

// Registry value helpers; each returns the registry's error code.
DWORD QueryDwordValue(HKEY key, LPCWSTR name, DWORD& value);
DWORD QueryStringValue(HKEY key, LPCWSTR name, std::u16string& value);
DWORD QueryMultiStringValue(HKEY key, LPCWSTR name, std::vector<std::u16string>& values);
DWORD SetDwordValue(HKEY key, LPCWSTR name, DWORD value);
DWORD SetStringValue(HKEY key, LPCWSTR name, DWORD type, std::u16string_view value);
DWORD SetMultiStringValue(HKEY key, LPCWSTR name, const std::vector<std::u16string>& values);

// The file stem of a service under run/services/: its name with every byte outside
// [A-Za-z0-9_-] written as %XX, or, when that is long, '=' and a hash of the name.
std::string Stem(const std::u16string& canonical);
// The run/services/ directory, held open for the life of the process (an O_PATH descriptor).
int RunDirectory();
// A socket address for a file in run/services/ that fits a sockaddr_un.
std::string RunSocketAddress(const std::string& file);

// Whether the run lock of the service is held, that is whether its process runs.
bool IsRunning(const std::string& stem);
// Takes the run lock; returns the descriptor that holds it, or -1 with `error` set
// (ERROR_SERVICE_ALREADY_RUNNING when another holder has it).
int AcquireRunLock(const std::string& stem, DWORD& error);

// The status file, replaced as a whole; 0 or the error that kept it from being written.
DWORD WriteStatus(const std::string& stem, const SERVICE_STATUS& status, DWORD processId);
void RemoveRunFiles(const std::string& stem);
// The status of a service as a client sees it: what it last reported while its process runs;
// SERVICE_STOPPED with ERROR_PROCESS_ABORTED when the process ended without reporting it, and
// with ERROR_SERVICE_NEVER_STARTED when it never ran.
SERVICE_STATUS_PROCESS CurrentStatus(const std::string& stem, DWORD serviceType);

// Takes a shared lock that stands for one open service handle; returns its descriptor or -1.
int OpenHandleLock(const std::string& stem);

// Holds the database lock for a scope.
class DatabaseLock {
 public:
  DatabaseLock();
  ~DatabaseLock();
  DatabaseLock(const DatabaseLock&) = delete;
  DatabaseLock& operator=(const DatabaseLock&) = delete;

 private:
  int fd_ = -1;
};

// Removes a service marked for deletion when it is stopped and no handle to it is open
// anywhere. Returns whether it was removed. The Locked form expects the database lock held.
bool CollectIfMarked(const std::u16string& canonical);
bool CollectIfMarkedLocked(const std::u16string& canonical);

}  // namespace w32::svc

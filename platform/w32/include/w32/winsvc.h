// The service control manager: installed services, their configuration and state, starting and
// controlling them; and the service side: the dispatcher, control handlers and status reports.
//
// The configuration of a service lives in the registry under
// HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\<name>, with the value names and types
// Windows uses (Type, Start, ErrorControl, ImagePath, DisplayName, Group, DependOnService,
// DependOnGroup, ObjectName, Description, DeleteFlag). A started service is a detached process
// that runs the ImagePath command line (split as the C runtime of Windows splits it; the program
// path is a host path, a relative one is taken from the system root) in the system root, with
// TAVORN_ROOT passed on, standard input from /dev/null and standard output and error appended to
// run/services/<name>.log; its dispatcher serves a control endpoint under run/services/ of the
// system root. Each start runs a process of its own, also for SERVICE_WIN32_SHARE_PROCESS. The
// state of a service is what it last reported with SetServiceStatus while its process lives; a
// service whose process ended without reporting SERVICE_STOPPED reads as stopped with
// ERROR_PROCESS_ABORTED.
//
// RegisterDeviceNotificationW with DEVICE_NOTIFY_SERVICE_HANDLE and a status handle delivers
// device-interface arrivals and removals to the service's HandlerEx as
// SERVICE_CONTROL_DEVICEEVENT, on the dispatcher's thread like every other control.
//
// The built-in services "eventlog" and "PlugPlay" always run: they can be opened, queried,
// interrogated and depended on, but not started, stopped, changed or deleted.
//
// Only the local machine and its active database exist. Only services of their own or shared
// process (SERVICE_WIN32) are supported; driver services are refused loudly. There are no
// security descriptors: every caller is an administrator, and each handle is still limited to
// the access it was opened with.
#pragma once

#include <w32/wintypes.h>

struct SC_HANDLE__;
typedef SC_HANDLE__* SC_HANDLE;
typedef SC_HANDLE* LPSC_HANDLE;
struct SERVICE_STATUS_HANDLE__;
typedef SERVICE_STATUS_HANDLE__* SERVICE_STATUS_HANDLE;

// Error codes that only the service functions return.
#ifndef ERROR_INVALID_LEVEL
#define ERROR_INVALID_LEVEL 124u
#endif
#ifndef ERROR_CIRCULAR_DEPENDENCY
#define ERROR_CIRCULAR_DEPENDENCY 1059u
#endif
#ifndef ERROR_DATABASE_DOES_NOT_EXIST
#define ERROR_DATABASE_DOES_NOT_EXIST 1065u
#endif
#ifndef ERROR_SERVICE_DEPENDENCY_FAIL
#define ERROR_SERVICE_DEPENDENCY_FAIL 1068u
#endif
#ifndef ERROR_SERVICE_DEPENDENCY_DELETED
#define ERROR_SERVICE_DEPENDENCY_DELETED 1075u
#endif
#ifndef ERROR_SERVICE_NEVER_STARTED
#define ERROR_SERVICE_NEVER_STARTED 1077u
#endif
#ifndef ERROR_DUPLICATE_SERVICE_NAME
#define ERROR_DUPLICATE_SERVICE_NAME 1078u
#endif
#ifndef ERROR_SERVICE_NOT_IN_EXE
#define ERROR_SERVICE_NOT_IN_EXE 1083u
#endif
#ifndef ERROR_BAD_EXE_FORMAT
#define ERROR_BAD_EXE_FORMAT 193u
#endif

// Database names of OpenSCManagerW.
#define SERVICES_ACTIVE_DATABASEW u"ServicesActive"
#define SERVICES_FAILED_DATABASEW u"ServicesFailed"

// The prefix that marks a load-order group in a dependency list.
#define SC_GROUP_IDENTIFIERW u'+'

#define SERVICE_NO_CHANGE 0xFFFFFFFFu

// Service types.
#define SERVICE_KERNEL_DRIVER 0x00000001u
#define SERVICE_FILE_SYSTEM_DRIVER 0x00000002u
#define SERVICE_ADAPTER 0x00000004u
#define SERVICE_RECOGNIZER_DRIVER 0x00000008u
#define SERVICE_DRIVER 0x0000000Bu
#define SERVICE_WIN32_OWN_PROCESS 0x00000010u
#define SERVICE_WIN32_SHARE_PROCESS 0x00000020u
#define SERVICE_WIN32 0x00000030u
#define SERVICE_INTERACTIVE_PROCESS 0x00000100u
#define SERVICE_TYPE_ALL 0x0000013Fu

// Start types.
#define SERVICE_BOOT_START 0x00000000u
#define SERVICE_SYSTEM_START 0x00000001u
#define SERVICE_AUTO_START 0x00000002u
#define SERVICE_DEMAND_START 0x00000003u
#define SERVICE_DISABLED 0x00000004u

// Error control.
#define SERVICE_ERROR_IGNORE 0x00000000u
#define SERVICE_ERROR_NORMAL 0x00000001u
#define SERVICE_ERROR_SEVERE 0x00000002u
#define SERVICE_ERROR_CRITICAL 0x00000003u

// Current states.
#define SERVICE_STOPPED 0x00000001u
#define SERVICE_START_PENDING 0x00000002u
#define SERVICE_STOP_PENDING 0x00000003u
#define SERVICE_RUNNING 0x00000004u
#define SERVICE_CONTINUE_PENDING 0x00000005u
#define SERVICE_PAUSE_PENDING 0x00000006u
#define SERVICE_PAUSED 0x00000007u

// States selected by EnumServicesStatusExW.
#define SERVICE_ACTIVE 0x00000001u
#define SERVICE_INACTIVE 0x00000002u
#define SERVICE_STATE_ALL 0x00000003u

// Controls. ControlService sends STOP, PAUSE, CONTINUE, INTERROGATE, PARAMCHANGE, the NETBIND
// controls and the user-defined range 128 to 255; the others come from the system only.
#define SERVICE_CONTROL_STOP 0x00000001u
#define SERVICE_CONTROL_PAUSE 0x00000002u
#define SERVICE_CONTROL_CONTINUE 0x00000003u
#define SERVICE_CONTROL_INTERROGATE 0x00000004u
#define SERVICE_CONTROL_SHUTDOWN 0x00000005u
#define SERVICE_CONTROL_PARAMCHANGE 0x00000006u
#define SERVICE_CONTROL_NETBINDADD 0x00000007u
#define SERVICE_CONTROL_NETBINDREMOVE 0x00000008u
#define SERVICE_CONTROL_NETBINDENABLE 0x00000009u
#define SERVICE_CONTROL_NETBINDDISABLE 0x0000000Au
#define SERVICE_CONTROL_DEVICEEVENT 0x0000000Bu
#define SERVICE_CONTROL_HARDWAREPROFILECHANGE 0x0000000Cu
#define SERVICE_CONTROL_POWEREVENT 0x0000000Du
#define SERVICE_CONTROL_SESSIONCHANGE 0x0000000Eu
#define SERVICE_CONTROL_PRESHUTDOWN 0x0000000Fu

// Controls a service accepts (SERVICE_STATUS::dwControlsAccepted).
#define SERVICE_ACCEPT_STOP 0x00000001u
#define SERVICE_ACCEPT_PAUSE_CONTINUE 0x00000002u
#define SERVICE_ACCEPT_SHUTDOWN 0x00000004u
#define SERVICE_ACCEPT_PARAMCHANGE 0x00000008u
#define SERVICE_ACCEPT_NETBINDCHANGE 0x00000010u
#define SERVICE_ACCEPT_HARDWAREPROFILECHANGE 0x00000020u
#define SERVICE_ACCEPT_POWEREVENT 0x00000040u
#define SERVICE_ACCEPT_SESSIONCHANGE 0x00000080u
#define SERVICE_ACCEPT_PRESHUTDOWN 0x00000100u

// Access rights of the manager handle. SC_MANAGER_CONNECT is granted to every manager handle.
#define SC_MANAGER_CONNECT 0x0001u
#define SC_MANAGER_CREATE_SERVICE 0x0002u
#define SC_MANAGER_ENUMERATE_SERVICE 0x0004u
#define SC_MANAGER_LOCK 0x0008u
#define SC_MANAGER_QUERY_LOCK_STATUS 0x0010u
#define SC_MANAGER_MODIFY_BOOT_CONFIG 0x0020u
#define SC_MANAGER_ALL_ACCESS 0x000F003Fu

// Access rights of a service handle.
#define SERVICE_QUERY_CONFIG 0x0001u
#define SERVICE_CHANGE_CONFIG 0x0002u
#define SERVICE_QUERY_STATUS 0x0004u
#define SERVICE_ENUMERATE_DEPENDENTS 0x0008u
#define SERVICE_START 0x0010u
#define SERVICE_STOP 0x0020u
#define SERVICE_PAUSE_CONTINUE 0x0040u
#define SERVICE_INTERROGATE 0x0080u
#define SERVICE_USER_DEFINED_CONTROL 0x0100u
#define SERVICE_ALL_ACCESS 0x000F01FFu

// Information levels of ChangeServiceConfig2W.
#define SERVICE_CONFIG_DESCRIPTION 1u
#define SERVICE_CONFIG_FAILURE_ACTIONS 2u

// SERVICE_STATUS_PROCESS::dwServiceFlags.
#define SERVICE_RUNS_IN_SYSTEM_PROCESS 0x00000001u

typedef enum _SC_STATUS_TYPE { SC_STATUS_PROCESS_INFO = 0 } SC_STATUS_TYPE;
typedef enum _SC_ENUM_TYPE { SC_ENUM_PROCESS_INFO = 0 } SC_ENUM_TYPE;

typedef struct _SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
} SERVICE_STATUS, *LPSERVICE_STATUS;
static_assert(sizeof(SERVICE_STATUS) == 28);

typedef struct _SERVICE_STATUS_PROCESS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
  DWORD dwProcessId;
  DWORD dwServiceFlags;
} SERVICE_STATUS_PROCESS, *LPSERVICE_STATUS_PROCESS;
static_assert(sizeof(SERVICE_STATUS_PROCESS) == 36);

typedef struct _ENUM_SERVICE_STATUS_PROCESSW {
  LPWSTR lpServiceName;
  LPWSTR lpDisplayName;
  SERVICE_STATUS_PROCESS ServiceStatusProcess;
} ENUM_SERVICE_STATUS_PROCESSW, *LPENUM_SERVICE_STATUS_PROCESSW;

typedef struct _QUERY_SERVICE_CONFIGW {
  DWORD dwServiceType;
  DWORD dwStartType;
  DWORD dwErrorControl;
  LPWSTR lpBinaryPathName;
  LPWSTR lpLoadOrderGroup;
  DWORD dwTagId;
  LPWSTR lpDependencies;  // double-terminated; groups carry the SC_GROUP_IDENTIFIERW prefix
  LPWSTR lpServiceStartName;
  LPWSTR lpDisplayName;
} QUERY_SERVICE_CONFIGW, *LPQUERY_SERVICE_CONFIGW;

typedef struct _SERVICE_DESCRIPTIONW {
  LPWSTR lpDescription;
} SERVICE_DESCRIPTIONW, *LPSERVICE_DESCRIPTIONW;

typedef VOID(WINAPI* LPSERVICE_MAIN_FUNCTIONW)(DWORD argc, LPWSTR* argv);
typedef VOID(WINAPI* LPHANDLER_FUNCTION)(DWORD control);
typedef DWORD(WINAPI* LPHANDLER_FUNCTION_EX)(DWORD control, DWORD eventType, LPVOID eventData,
                                             LPVOID context);

typedef struct _SERVICE_TABLE_ENTRYW {
  LPWSTR lpServiceName;
  LPSERVICE_MAIN_FUNCTIONW lpServiceProc;
} SERVICE_TABLE_ENTRYW, *LPSERVICE_TABLE_ENTRYW;

// The manager. `machineName` must be null or empty (the local machine); `databaseName` null or
// SERVICES_ACTIVE_DATABASEW (any other gives ERROR_DATABASE_DOES_NOT_EXIST).
SC_HANDLE WINAPI OpenSCManagerW(LPCWSTR machineName, LPCWSTR databaseName, DWORD desiredAccess);
BOOL WINAPI CloseServiceHandle(SC_HANDLE handle);

// Installs a service: ERROR_SERVICE_EXISTS for a name in use, ERROR_DUPLICATE_SERVICE_NAME for a
// display name in use, ERROR_SERVICE_MARKED_FOR_DELETE while a service of that name awaits its
// removal. The dependency list is double-terminated; "+name" entries name load-order groups.
SC_HANDLE WINAPI CreateServiceW(SC_HANDLE manager, LPCWSTR serviceName, LPCWSTR displayName,
                                DWORD desiredAccess, DWORD serviceType, DWORD startType,
                                DWORD errorControl, LPCWSTR binaryPathName, LPCWSTR loadOrderGroup,
                                LPDWORD tagId, LPCWSTR dependencies, LPCWSTR serviceStartName,
                                LPCWSTR password);
// Names are compared without regard to case. ERROR_SERVICE_DOES_NOT_EXIST for an unknown name.
SC_HANDLE WINAPI OpenServiceW(SC_HANDLE manager, LPCWSTR serviceName, DWORD desiredAccess);

// Starts the service, after starting the services it depends on that are not running. The call
// returns once the service's dispatcher has started its ServiceMain and the service has left
// SERVICE_START_PENDING (or stopped making progress within its wait hint). ServiceMain gets the
// service name followed by `arguments`. A process that does not reach the dispatcher within
// the ServicesPipeTimeout (HKLM\SYSTEM\CurrentControlSet\Control, milliseconds, 30000 when
// absent) is ended and the call fails with ERROR_SERVICE_REQUEST_TIMEOUT.
BOOL WINAPI StartServiceW(SC_HANDLE service, DWORD argumentCount, LPCWSTR* arguments);
// Sends a control and waits (up to 30 s) for the handler. `status` receives the latest status
// on success and with ERROR_INVALID_SERVICE_CONTROL, ERROR_SERVICE_CANNOT_ACCEPT_CTRL and
// ERROR_SERVICE_NOT_ACTIVE; a handler's own error code fails the call with that code.
BOOL WINAPI ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status);
BOOL WINAPI QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status);
BOOL WINAPI QueryServiceStatusEx(SC_HANDLE service, SC_STATUS_TYPE infoLevel, LPBYTE buffer,
                                 DWORD bufferSize, LPDWORD bytesNeeded);
BOOL WINAPI QueryServiceConfigW(SC_HANDLE service, LPQUERY_SERVICE_CONFIGW config, DWORD bufferSize,
                                LPDWORD bytesNeeded);
// Lists services in the order of their names ignoring case. `groupName` null lists every group,
// empty lists services without a group.
BOOL WINAPI EnumServicesStatusExW(SC_HANDLE manager, SC_ENUM_TYPE infoLevel, DWORD serviceType,
                                  DWORD serviceState, LPBYTE services, DWORD bufferSize,
                                  LPDWORD bytesNeeded, LPDWORD servicesReturned,
                                  LPDWORD resumeHandle, LPCWSTR groupName);
// Marks the service for deletion (value DeleteFlag); it is removed once it is stopped and the
// last handle to it, in any process, is closed.
BOOL WINAPI DeleteService(SC_HANDLE service);
// SERVICE_CONFIG_DESCRIPTION only: a null description keeps it, an empty one removes it.
BOOL WINAPI ChangeServiceConfig2W(SC_HANDLE service, DWORD infoLevel, LPVOID info);
// SERVICE_CONFIG_DESCRIPTION only: a SERVICE_DESCRIPTIONW followed by its text (a null
// lpDescription when there is none); ERROR_INSUFFICIENT_BUFFER with `bytesNeeded` set when the
// buffer is short.
BOOL WINAPI QueryServiceConfig2W(SC_HANDLE service, DWORD infoLevel, LPBYTE buffer, DWORD bufferSize,
                                 LPDWORD bytesNeeded);

// The service side. The dispatcher connects a process that the manager started to the manager,
// runs ServiceMain of the service on a new thread, calls the control handler on the calling
// thread for each control and returns when the service has reported SERVICE_STOPPED (giving
// ServiceMain up to 10 s more to return). A service of its own process runs the first entry of
// the table whatever its name; a shared-process service the entry of its name (else the start
// fails with ERROR_SERVICE_NOT_IN_EXE). In a process the manager did not start it fails with
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT; a second call fails with
// ERROR_SERVICE_ALREADY_RUNNING. A ServiceMain that returns without having registered a
// handler leaves the service stopped with ERROR_SERVICE_REQUEST_TIMEOUT.
BOOL WINAPI StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* serviceTable);
// ERROR_SERVICE_NOT_IN_EXE outside a running dispatcher. The name is not checked for a service
// of its own process, as on Windows. Registering again replaces the handler.
SERVICE_STATUS_HANDLE WINAPI RegisterServiceCtrlHandlerExW(LPCWSTR serviceName,
                                                          LPHANDLER_FUNCTION_EX handler,
                                                          LPVOID context);
SERVICE_STATUS_HANDLE WINAPI RegisterServiceCtrlHandlerW(LPCWSTR serviceName, LPHANDLER_FUNCTION handler);
// ERROR_INVALID_HANDLE for anything but the status handle of the running service (also after it
// reported SERVICE_STOPPED), ERROR_INVALID_DATA for an unknown state or service type.
BOOL WINAPI SetServiceStatus(SERVICE_STATUS_HANDLE statusHandle, LPSERVICE_STATUS status);

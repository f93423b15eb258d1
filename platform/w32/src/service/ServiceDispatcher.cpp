// The service side: StartServiceCtrlDispatcherW, the control handler, SetServiceStatus, and the
// device events that reach a service through its status handle.
//
// A process that StartServiceW started finds its start channel and run lock in its environment
// (ServiceWire.h). The dispatcher takes them over (no child of the service inherits them), binds
// the service's control endpoint, runs ServiceMain on a thread of its own and then serves, on the
// calling thread, each control that a ControlService caller sends and each device event that the
// device-notification watcher queued for the service; every handler call runs there. It returns
// once the service has reported SERVICE_STOPPED and its ServiceMain has returned (or after a grace
// period), letting go of the run lock: from then on the process is no longer the service.
//
// The manager starts one process per service start, also for services of type
// SERVICE_WIN32_SHARE_PROCESS: such a process runs the one service it was started for.
//
// Device events are queued by the watcher thread and handed to the handler by the dispatcher,
// so an event that was queued just before UnregisterDeviceNotification may still be delivered
// after it.
#include "Object.h"
#include "ServiceStore.h"
#include "ServiceWire.h"

#include <w32/dbt.h>
#include <w32/devinterface.h>
#include <w32/handleapi.h>
#include <w32/processthreadsapi.h>
#include <w32/synchapi.h>
#include <w32/utf.h>
#include <w32/winerror.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace w32::svc {
namespace {

// The status handle of the one service a process runs. Not a pointer and not a kernel handle.
const SERVICE_STATUS_HANDLE kStatusHandle = reinterpret_cast<SERVICE_STATUS_HANDLE>(static_cast<UINT_PTR>(0x5E000001));

// How long the dispatcher waits for the ServiceMain arguments from the manager.
constexpr int kArgumentsLimitMs = 30000;
// How long it waits for a ControlService caller to send its request once connected.
constexpr int kRequestLimitMs = 5000;
// How long it lets ServiceMain finish its clean-up after SERVICE_STOPPED was reported.
constexpr DWORD kServiceMainGraceMs = 10000;

struct DeviceEvent {
  DWORD eventType;
  std::vector<BYTE> record;
};

// The service this process runs. One per process, never destroyed: the device-notification
// watcher may still call in after the dispatcher has returned.
struct ServiceProcess {
  std::mutex lock;
  bool dispatcherCalled = false;  // a dispatcher connected; a second call is refused
  bool serving = false;           // between the connection and the dispatcher's return

  // Set by the dispatcher before ServiceMain starts, constant while it serves.
  std::u16string name;  // as installed
  std::string stem;
  DWORD type = SERVICE_WIN32_OWN_PROCESS;
  LPSERVICE_MAIN_FUNCTIONW serviceMain = nullptr;
  std::vector<std::u16string> arguments;  // the service name, then the start arguments
  std::vector<LPWSTR> argv;
  int wake = -1;  // eventfd: a device event was queued, the service stopped, ServiceMain returned

  // Under `lock`.
  int channel = -1;  // the start channel, until the service leaves SERVICE_START_PENDING
  bool registered = false;
  LPHANDLER_FUNCTION_EX handlerEx = nullptr;
  LPHANDLER_FUNCTION handler = nullptr;
  void* context = nullptr;
  SERVICE_STATUS status = {};
  bool stopped = false;
  bool mainReturned = false;
  std::deque<DeviceEvent> events;
};

ServiceProcess& Process() {
  static auto* process = new ServiceProcess;
  return *process;
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

void Wake(const ServiceProcess& process) {
  const uint64_t one = 1;
  if (process.wake >= 0 && write(process.wake, &one, sizeof one) < 0) {
    // The counter cannot overflow in practice; a failed write leaves the wake already pending.
  }
}

void SendFrame(int channel, uint32_t kind, uint32_t value) {
  const StartFrame frame = {kind, value};
  send(channel, &frame, sizeof frame, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Reads "<channel>,<run lock>" from the environment; false when this process was not started
// by the manager (or the descriptors are not what the manager hands over).
bool TakeStartDescriptors(int& channel, int& runLock, std::u16string& name) {
  const char* descriptors = std::getenv(kServiceChannelVariable);
  const char* serviceName = std::getenv(kServiceNameVariable);
  if (descriptors == nullptr || serviceName == nullptr || serviceName[0] == 0) return false;
  char* end = nullptr;
  const long first = std::strtol(descriptors, &end, 10);
  if (end == descriptors || *end != ',') return false;
  const char* second = end + 1;
  const long lock = std::strtol(second, &end, 10);
  if (end == second || *end != 0 || first < 3 || lock < 3 || first > 1 << 20 || lock > 1 << 20) return false;
  int type = 0;
  socklen_t length = sizeof type;
  if (getsockopt(static_cast<int>(first), SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_SEQPACKET)
    return false;
  if (fcntl(static_cast<int>(lock), F_GETFD) < 0) return false;
  channel = static_cast<int>(first);
  runLock = static_cast<int>(lock);
  name = Utf8ToUtf16(serviceName);
  // Neither the descriptors nor the variables pass on to programs the service starts.
  fcntl(channel, F_SETFD, FD_CLOEXEC);
  fcntl(runLock, F_SETFD, FD_CLOEXEC);
  unsetenv(kServiceChannelVariable);
  unsetenv(kServiceNameVariable);
  return true;
}

// Receives the Arguments frame: the start arguments after the service name.
DWORD ReceiveArguments(int channel, std::vector<std::u16string>& arguments) {
  std::vector<char> message(sizeof(StartFrame) + kMaxStartArguments);
  pollfd wait = {channel, POLLIN, 0};
  int ready;
  do {
    ready = poll(&wait, 1, kArgumentsLimitMs);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return ERROR_SERVICE_REQUEST_TIMEOUT;
  const ssize_t got = recv(channel, message.data(), message.size(), 0);
  StartFrame header = {};
  if (got < static_cast<ssize_t>(sizeof header)) return ERROR_SERVICE_REQUEST_TIMEOUT;
  std::memcpy(&header, message.data(), sizeof header);
  if (header.kind != kStartArguments) return ERROR_INVALID_DATA;
  const size_t characters = (static_cast<size_t>(got) - sizeof header) / sizeof(char16_t);
  std::u16string payload(characters, u'\0');
  std::memcpy(payload.data(), message.data() + sizeof header, characters * sizeof(char16_t));
  size_t start = 0;
  for (uint32_t i = 0; i < header.value; ++i) {
    const size_t end = payload.find(u'\0', start);
    if (end == std::u16string::npos) return ERROR_INVALID_DATA;
    arguments.push_back(payload.substr(start, end - start));
    start = end + 1;
  }
  return ERROR_SUCCESS;
}

// Binds and listens on run/services/<stem>.ctl. The run lock is ours, so an endpoint that is
// there is a leftover of a process that ended.
int BindEndpoint(const std::string& stem, DWORD& error) {
  const std::string file = stem + ".ctl";
  const std::string address = RunSocketAddress(file);
  sockaddr_un socketAddress = {};
  socketAddress.sun_family = AF_UNIX;
  if (address.size() >= sizeof socketAddress.sun_path) {
    error = ERROR_INVALID_NAME;
    return -1;
  }
  std::memcpy(socketAddress.sun_path, address.c_str(), address.size() + 1);
  unlinkat(RunDirectory(), file.c_str(), 0);
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&socketAddress), sizeof socketAddress) != 0 ||
      listen(fd, SOMAXCONN) != 0) {
    error = ErrorFromErrno(errno);
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// Picks the table entry of the service: a service of its own process runs the first entry
// whatever its name; a shared-process service runs the entry of its name.
LPSERVICE_MAIN_FUNCTIONW FindEntry(const SERVICE_TABLE_ENTRYW* table, const std::u16string& name, DWORD type) {
  for (const SERVICE_TABLE_ENTRYW* entry = table; entry->lpServiceName != nullptr; ++entry) {
    if ((type & SERVICE_WIN32_OWN_PROCESS) != 0 || SameName(entry->lpServiceName, name)) return entry->lpServiceProc;
  }
  return nullptr;
}

DWORD WINAPI ServiceMainThread(LPVOID parameter) {
  auto& process = *static_cast<ServiceProcess*>(parameter);
  process.serviceMain(static_cast<DWORD>(process.argv.size()), process.argv.data());
  std::lock_guard<std::mutex> guard(process.lock);
  process.mainReturned = true;
  Wake(process);
  return 0;
}

// Records a status (lock held): the status file for every client, and the start channel while
// StartServiceW waits for the service to leave SERVICE_START_PENDING.
void ReportLocked(ServiceProcess& process, const SERVICE_STATUS& status) {
  process.status = status;
  WriteStatus(process.stem, status, GetCurrentProcessId());
  if (process.channel >= 0) {
    struct {
      StartFrame frame;
      SERVICE_STATUS status;
    } message = {{kStartStatus, 0}, status};
    send(process.channel, &message, sizeof message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (status.dwCurrentState != SERVICE_START_PENDING) {
      close(process.channel);
      process.channel = -1;
    }
  }
  if (status.dwCurrentState == SERVICE_STOPPED) {
    process.stopped = true;
    Wake(process);
  }
}

// Serves one ControlService caller: reads its request, runs the handler, replies with the result
// and the status after it. Owns `fd`.
void ServeControl(ServiceProcess& process, int fd) {
  ControlRequest request = {};
  pollfd wait = {fd, POLLIN, 0};
  int ready;
  do {
    ready = poll(&wait, 1, kRequestLimitMs);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0 || recv(fd, &request, sizeof request, MSG_DONTWAIT) != static_cast<ssize_t>(sizeof request) ||
      request.magic != kControlMagic) {
    close(fd);
    return;
  }
  LPHANDLER_FUNCTION_EX handlerEx = nullptr;
  LPHANDLER_FUNCTION handler = nullptr;
  void* context = nullptr;
  DWORD result = ERROR_SUCCESS;
  {
    std::lock_guard<std::mutex> guard(process.lock);
    if (process.stopped)
      result = ERROR_SERVICE_NOT_ACTIVE;
    else if (!process.registered)
      result = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    handlerEx = process.handlerEx;
    handler = process.handler;
    context = process.context;
  }
  if (result == ERROR_SUCCESS) {
    if (handlerEx != nullptr)
      result = handlerEx(request.control, 0, nullptr, context);
    else
      handler(request.control);
  }
  ControlReply reply = {kControlMagic, result, {}};
  {
    std::lock_guard<std::mutex> guard(process.lock);
    reply.status = process.status;
  }
  send(fd, &reply, sizeof reply, MSG_NOSIGNAL | MSG_DONTWAIT);
  close(fd);
}

// Hands the queued device events to the handler, in the order they came.
void DeliverDeviceEvents(ServiceProcess& process) {
  for (;;) {
    DeviceEvent event;
    LPHANDLER_FUNCTION_EX handlerEx = nullptr;
    void* context = nullptr;
    {
      std::lock_guard<std::mutex> guard(process.lock);
      if (process.events.empty() || process.stopped) {
        process.events.clear();
        return;
      }
      event = std::move(process.events.front());
      process.events.pop_front();
      handlerEx = process.handlerEx;
      context = process.context;
    }
    // Only an extended handler receives device events (a plain one has no place for the data).
    if (handlerEx != nullptr) handlerEx(SERVICE_CONTROL_DEVICEEVENT, event.eventType, event.record.data(), context);
  }
}

// Called on the device-notification thread: queues a copy of the record for the dispatcher.
void QueueDeviceEvent(void* context, DWORD eventType, LPVOID eventData) {
  auto& process = *static_cast<ServiceProcess*>(context);
  DEV_BROADCAST_HDR header;
  std::memcpy(&header, eventData, sizeof header);
  const auto* bytes = static_cast<const BYTE*>(eventData);
  std::lock_guard<std::mutex> guard(process.lock);
  if (!process.serving || process.stopped) return;
  process.events.push_back({eventType, std::vector<BYTE>(bytes, bytes + header.dbch_size)});
  Wake(process);
}

// RegisterDeviceNotificationW with DEVICE_NOTIFY_SERVICE_HANDLE comes here.
HDEVNOTIFY RegisterForService(HANDLE statusHandle, LPVOID filter, DWORD flags) {
  ServiceProcess& process = Process();
  {
    std::lock_guard<std::mutex> guard(process.lock);
    if (reinterpret_cast<SERVICE_STATUS_HANDLE>(statusHandle) != kStatusHandle || !process.serving ||
        !process.registered || process.stopped) {
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
  }
  return RegisterServiceDeviceNotification(filter, flags & ~DEVICE_NOTIFY_SERVICE_HANDLE, QueueDeviceEvent, &process);
}

// The dispatcher's loop: controls and device events until the service has stopped.
void Serve(ServiceProcess& process, int endpoint) {
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(process.lock);
      if (process.stopped) return;
      if (process.mainReturned && !process.registered) {
        // ServiceMain returned without a control handler: the service can never report again.
        SERVICE_STATUS status = {};
        status.dwServiceType = process.type;
        status.dwCurrentState = SERVICE_STOPPED;
        status.dwWin32ExitCode = ERROR_SERVICE_REQUEST_TIMEOUT;
        ReportLocked(process, status);
        return;
      }
    }
    pollfd waits[2] = {{endpoint, POLLIN, 0}, {process.wake, POLLIN, 0}};
    if (poll(waits, 2, -1) < 0) continue;  // EINTR
    if ((waits[1].revents & POLLIN) != 0) {
      uint64_t count = 0;
      if (read(process.wake, &count, sizeof count) < 0) {
        // Non-blocking: nothing to read means another pass already took the wake.
      }
      DeliverDeviceEvents(process);
    }
    if ((waits[0].revents & POLLIN) != 0) {
      const int client = accept4(endpoint, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) ServeControl(process, client);
    }
  }
}

}  // namespace
}  // namespace w32::svc

using namespace w32;
using namespace w32::svc;

BOOL WINAPI StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* serviceTable) {
  if (serviceTable == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  ServiceProcess& process = Process();
  int channel = -1;
  int runLock = -1;
  std::u16string name;
  {
    std::lock_guard<std::mutex> guard(process.lock);
    if (process.dispatcherCalled) return Fail(ERROR_SERVICE_ALREADY_RUNNING);
    if (!TakeStartDescriptors(channel, runLock, name)) return Fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    process.dispatcherCalled = true;
  }
  // Refuses the start: the manager's StartServiceW fails with `error`, and so does this call.
  auto refuse = [&](DWORD error) {
    SendFrame(channel, kStartFailed, error);
    close(channel);
    close(runLock);
    return Fail(error);
  };

  // The arguments are read first: a socket closed with a frame unread would make the manager
  // see the connection reset instead of the reason of a refusal.
  std::vector<std::u16string> arguments{name};
  DWORD error = ReceiveArguments(channel, arguments);
  if (error != ERROR_SUCCESS) return refuse(error);
  std::u16string canonical;
  ServiceConfig config;
  if (FindService(name, canonical) != ERROR_SUCCESS || ReadConfig(canonical, config) != ERROR_SUCCESS)
    return refuse(ERROR_SERVICE_DOES_NOT_EXIST);
  arguments[0] = canonical;
  const LPSERVICE_MAIN_FUNCTIONW serviceMain = FindEntry(serviceTable, canonical, config.type);
  if (serviceMain == nullptr) return refuse(ERROR_SERVICE_NOT_IN_EXE);
  const std::string stem = Stem(canonical);
  const int endpoint = BindEndpoint(stem, error);
  if (endpoint < 0) return refuse(error);
  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    error = ErrorFromErrno(errno);
    close(endpoint);
    return refuse(error);
  }

  {
    std::lock_guard<std::mutex> guard(process.lock);
    process.name = canonical;
    process.stem = stem;
    process.type = config.type;
    process.serviceMain = serviceMain;
    process.arguments = std::move(arguments);
    for (std::u16string& argument : process.arguments) process.argv.push_back(argument.data());
    process.wake = wake;
    process.channel = channel;
    process.serving = true;
    SERVICE_STATUS starting = {};
    starting.dwServiceType = config.type;
    starting.dwCurrentState = SERVICE_START_PENDING;
    starting.dwWaitHint = 2000;
    process.status = starting;
    WriteStatus(stem, starting, GetCurrentProcessId());
  }
  SetServiceDeviceNotificationHook(RegisterForService);

  HANDLE thread = CreateThread(nullptr, 0, ServiceMainThread, &process, 0, nullptr);
  if (thread == nullptr) {
    std::lock_guard<std::mutex> guard(process.lock);
    process.serving = false;
    process.channel = -1;
    SERVICE_STATUS stopped = process.status;
    stopped.dwCurrentState = SERVICE_STOPPED;
    stopped.dwWin32ExitCode = ERROR_SERVICE_NO_THREAD;
    WriteStatus(stem, stopped, 0);
    close(endpoint);
    unlinkat(RunDirectory(), (stem + ".ctl").c_str(), 0);
    return refuse(ERROR_SERVICE_NO_THREAD);
  }
  {
    std::lock_guard<std::mutex> guard(process.lock);
    if (process.channel >= 0) SendFrame(process.channel, kStartStarted, 0);
  }

  Serve(process, endpoint);

  close(endpoint);
  unlinkat(RunDirectory(), (stem + ".ctl").c_str(), 0);
  WaitForSingleObject(thread, kServiceMainGraceMs);
  CloseHandle(thread);
  {
    std::lock_guard<std::mutex> guard(process.lock);
    process.serving = false;
    process.events.clear();
    if (process.channel >= 0) close(process.channel);
    process.channel = -1;
  }
  close(runLock);
  // A service deleted while it ran goes now, unless a handle to it is still open somewhere.
  CollectIfMarked(canonical);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

static SERVICE_STATUS_HANDLE RegisterHandler(LPCWSTR serviceName, LPHANDLER_FUNCTION_EX handlerEx,
                                             LPHANDLER_FUNCTION handler, LPVOID context) {
  if (handlerEx == nullptr && handler == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  ServiceProcess& process = Process();
  std::lock_guard<std::mutex> guard(process.lock);
  if (!process.serving || process.stopped) {
    SetLastError(ERROR_SERVICE_NOT_IN_EXE);
    return nullptr;
  }
  // The only service of its process answers to any name; a shared-process service to its own.
  if ((process.type & SERVICE_WIN32_OWN_PROCESS) == 0 &&
      (serviceName == nullptr || !SameName(serviceName, process.name))) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  process.handlerEx = handlerEx;
  process.handler = handler;
  process.context = context;
  process.registered = true;
  SetLastError(ERROR_SUCCESS);
  return kStatusHandle;
}

SERVICE_STATUS_HANDLE WINAPI RegisterServiceCtrlHandlerExW(LPCWSTR serviceName, LPHANDLER_FUNCTION_EX handler,
                                                          LPVOID context) {
  return RegisterHandler(serviceName, handler, nullptr, context);
}

SERVICE_STATUS_HANDLE WINAPI RegisterServiceCtrlHandlerW(LPCWSTR serviceName, LPHANDLER_FUNCTION handler) {
  return RegisterHandler(serviceName, nullptr, handler, nullptr);
}

BOOL WINAPI SetServiceStatus(SERVICE_STATUS_HANDLE statusHandle, LPSERVICE_STATUS status) {
  ServiceProcess& process = Process();
  std::lock_guard<std::mutex> guard(process.lock);
  if (statusHandle != kStatusHandle || !process.serving || !process.registered || process.stopped)
    return Fail(ERROR_INVALID_HANDLE);
  if (status == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  const DWORD baseType = status->dwServiceType & ~SERVICE_INTERACTIVE_PROCESS;
  if (status->dwCurrentState < SERVICE_STOPPED || status->dwCurrentState > SERVICE_PAUSED ||
      (baseType != SERVICE_WIN32_OWN_PROCESS && baseType != SERVICE_WIN32_SHARE_PROCESS))
    return Fail(ERROR_INVALID_DATA);
  ReportLocked(process, *status);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// StartServiceW: dependencies first, then a detached process that runs the service's command
// line, and the start handshake with its dispatcher.
//
// The process is the grandchild of the caller in a session of its own (the middle process ends
// at once), so it outlives the caller and nobody has to reap it. It inherits the run lock (its
// holding the lock is what "running" means) and one end of the start channel; its standard
// input is /dev/null and its standard output and error go to run/services/<stem>.log; its
// working directory is the system root.
#include "Object.h"
#include "ServiceHandles.h"
#include "ServiceStore.h"
#include "ServiceWire.h"

#include <w32/handleapi.h>
#include <w32/sysroot.h>
#include <w32/utf.h>
#include <w32/winerror.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

extern char** environ;

namespace w32::svc {
namespace {

using Clock = std::chrono::steady_clock;

constexpr DWORD kDefaultPipeTimeoutMs = 30000;
// How long a start waits for the process of a service that has just reported SERVICE_STOPPED
// to let go of its run lock.
constexpr auto kStoppingProcessLimit = std::chrono::seconds(10);
// How long a start waits for a process it ended to go.
constexpr int kEndedProcessLimitMs = 10000;

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// Expands %NAME% from the environment, as for a REG_EXPAND_SZ value; unknown names stay.
std::u16string ExpandEnvironment(const std::u16string& text) {
  std::u16string out;
  size_t i = 0;
  while (i < text.size()) {
    const size_t open = text.find(u'%', i);
    const size_t close = open == std::u16string::npos ? open : text.find(u'%', open + 1);
    if (close == std::u16string::npos) {
      out.append(text, i, std::u16string::npos);
      break;
    }
    out.append(text, i, open - i);
    const std::string name = Utf16ToUtf8(text.substr(open + 1, close - open - 1));
    const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
    if (value != nullptr) {
      out += Utf8ToUtf16(value);
      i = close + 1;
    } else {
      out += u'%';
      i = open + 1;
    }
  }
  return out;
}

// Splits a command line into arguments with the rules of the Windows C runtime: the program
// name runs to the next blank or is quoted (no escapes in it); after it, blanks separate
// arguments, double quotes group, 2n backslashes before a quote give n backslashes and the
// quote groups, 2n+1 give n backslashes and a literal quote, other backslashes are literal,
// and two quotes inside a quoted part give one literal quote.
std::vector<std::u16string> SplitCommandLine(const std::u16string& text) {
  std::vector<std::u16string> arguments;
  const size_t n = text.size();
  size_t i = 0;
  while (i < n && (text[i] == u' ' || text[i] == u'\t')) ++i;
  std::u16string program;
  if (i < n && text[i] == u'"') {
    for (++i; i < n && text[i] != u'"'; ++i) program += text[i];
    if (i < n) ++i;
  } else {
    for (; i < n && text[i] != u' ' && text[i] != u'\t'; ++i) program += text[i];
  }
  arguments.push_back(program);
  for (;;) {
    while (i < n && (text[i] == u' ' || text[i] == u'\t')) ++i;
    if (i >= n) break;
    std::u16string argument;
    bool quoted = false;
    while (i < n) {
      const char16_t c = text[i];
      if (!quoted && (c == u' ' || c == u'\t')) break;
      if (c == u'\\') {
        size_t count = 0;
        while (i < n && text[i] == u'\\') {
          ++count;
          ++i;
        }
        if (i < n && text[i] == u'"') {
          argument.append(count / 2, u'\\');
          if (count % 2 == 1) {
            argument += u'"';
            ++i;
          }
        } else {
          argument.append(count, u'\\');
        }
        continue;
      }
      if (c == u'"') {
        if (quoted && i + 1 < n && text[i + 1] == u'"') {
          argument += u'"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      argument += c;
      ++i;
    }
    arguments.push_back(argument);
  }
  return arguments;
}

// HKLM\SYSTEM\CurrentControlSet\Control "ServicesPipeTimeout": how long a new service process
// has to reach its dispatcher.
DWORD PipeTimeoutMs() {
  HKEY key = nullptr;
  DWORD timeout = kDefaultPipeTimeoutMs;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control", 0, KEY_QUERY_VALUE, &key) ==
      ERROR_SUCCESS) {
    QueryDwordValue(key, u"ServicesPipeTimeout", timeout);
    RegCloseKey(key);
  }
  return timeout;
}

DWORD ExecError(int error) {
  switch (error) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case ENOEXEC: return ERROR_BAD_EXE_FORMAT;
    default: return ErrorFromErrno(error);
  }
}

SERVICE_STATUS StoppedStatus(DWORD type, DWORD exitCode) {
  SERVICE_STATUS status = {};
  status.dwServiceType = type;
  status.dwCurrentState = SERVICE_STOPPED;
  status.dwWin32ExitCode = exitCode;
  return status;
}

// Everything the new process needs, prepared before the fork: after it only calls that are
// safe in a forked child of a threaded process are made.
struct ChildPlan {
  std::vector<std::string> argumentText;
  std::vector<std::string> environmentText;
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::string logPath;
  std::string root;
  int channel = -1;
  int runLock = -1;
  int maxDescriptor = 1024;
};

[[noreturn]] void RunServiceProcess(const ChildPlan& plan) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  const int input = open("/dev/null", O_RDONLY);
  if (input >= 0) dup2(input, 0);
  int output = open(plan.logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (output < 0) output = open("/dev/null", O_WRONLY);
  if (output >= 0) {
    dup2(output, 1);
    dup2(output, 2);
  }
  // Only the start channel and the run lock pass to the program.
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < plan.maxDescriptor; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  fcntl(plan.channel, F_SETFD, 0);
  fcntl(plan.runLock, F_SETFD, 0);
  if (chdir(plan.root.c_str()) != 0) {
    // The root exists (the manager made it); a failure leaves the inherited directory.
  }
  const StartFrame hello = {kStartProcessId, static_cast<uint32_t>(getpid())};
  send(plan.channel, &hello, sizeof hello, MSG_NOSIGNAL);
  execve(plan.argv[0], plan.argv.data(), plan.envp.data());
  const StartFrame failed = {kStartExecFailed, static_cast<uint32_t>(errno)};
  send(plan.channel, &failed, sizeof failed, MSG_NOSIGNAL);
  _exit(127);
}

bool StartsWith(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

void BuildEnvironment(ChildPlan& plan, const std::u16string& name, int channel, int runLock) {
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (StartsWith(*entry, "TAVORN_ROOT=") || StartsWith(*entry, kServiceNameVariable)) continue;
    plan.environmentText.emplace_back(*entry);
  }
  plan.environmentText.push_back("TAVORN_ROOT=" + plan.root);
  plan.environmentText.push_back(std::string(kServiceNameVariable) + "=" + Utf16ToUtf8(name));
  plan.environmentText.push_back(std::string(kServiceChannelVariable) + "=" + std::to_string(channel) + "," +
                                 std::to_string(runLock));
  for (std::string& text : plan.environmentText) plan.envp.push_back(text.data());
  plan.envp.push_back(nullptr);
}

// Waits for the new process to reach its dispatcher and for the service to leave
// SERVICE_START_PENDING. Owns (closes) `channel`.
DWORD AwaitStart(int channel, const std::string& stem, DWORD type) {
  const Clock::time_point connectDeadline = Clock::now() + std::chrono::milliseconds(PipeTimeoutMs());
  pid_t pid = 0;
  bool started = false;
  Clock::time_point lastProgress = Clock::now();
  DWORD checkPoint = 0;
  DWORD waitHint = 2000;
  DWORD result = ERROR_SUCCESS;
  for (;;) {
    Clock::time_point deadline = connectDeadline;
    if (started) {
      // A starting service is given its wait hint (at least a second, at most 30) to make
      // progress; one that stops making progress is left starting.
      const DWORD window = std::clamp<DWORD>(waitHint, 1000, 30000);
      deadline = lastProgress + std::chrono::milliseconds(window);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd wait = {channel, POLLIN, 0};
    const int ready = left > 0 ? poll(&wait, 1, static_cast<int>(std::min<long long>(left, 60000))) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0 && Clock::now() < deadline) continue;
    if (ready == 0) {
      if (started) break;
      // The program did not reach its dispatcher in time: end it, as the manager does.
      if (pid > 0) kill(pid, SIGKILL);
      pollfd gone = {channel, POLLIN, 0};
      char drain[64];
      while (poll(&gone, 1, kEndedProcessLimitMs) > 0 && recv(channel, drain, sizeof drain, 0) > 0) {
      }
      WriteStatus(stem, StoppedStatus(type, ERROR_SERVICE_REQUEST_TIMEOUT), 0);
      result = ERROR_SERVICE_REQUEST_TIMEOUT;
      break;
    }
    struct {
      StartFrame frame;
      SERVICE_STATUS status;
    } message = {};
    const ssize_t got = recv(channel, &message, sizeof message, 0);
    if (got < static_cast<ssize_t>(sizeof(StartFrame))) {
      if (got < 0 && errno == EINTR) continue;
      // The process ended (or closed the channel after starting the service).
      if (!started) {
        WriteStatus(stem, StoppedStatus(type, ERROR_SERVICE_REQUEST_TIMEOUT), 0);
        result = ERROR_SERVICE_REQUEST_TIMEOUT;
      }
      break;
    }
    const StartFrame& frame = message.frame;
    if (frame.kind == kStartProcessId) {
      pid = static_cast<pid_t>(frame.value);
    } else if (frame.kind == kStartExecFailed) {
      result = ExecError(static_cast<int>(frame.value));
      WriteStatus(stem, StoppedStatus(type, result), 0);
      break;
    } else if (frame.kind == kStartStarted) {
      started = true;
      lastProgress = Clock::now();
    } else if (frame.kind == kStartFailed) {
      result = frame.value;
      WriteStatus(stem, StoppedStatus(type, result), 0);
      break;
    } else if (frame.kind == kStartStatus && got == static_cast<ssize_t>(sizeof message)) {
      if (message.status.dwCurrentState != SERVICE_START_PENDING) break;
      if (message.status.dwCheckPoint != checkPoint) lastProgress = Clock::now();
      checkPoint = message.status.dwCheckPoint;
      waitHint = message.status.dwWaitHint;
    }
  }
  close(channel);
  return result;
}

// Takes the run lock. A service that has just reported SERVICE_STOPPED may still be leaving:
// its process lets go of the lock when its dispatcher returns.
int TakeRunLock(const std::string& stem, DWORD type, DWORD& error) {
  const Clock::time_point limit = Clock::now() + kStoppingProcessLimit;
  for (;;) {
    const int fd = AcquireRunLock(stem, error);
    if (fd >= 0 || error != ERROR_SERVICE_ALREADY_RUNNING) return fd;
    if (CurrentStatus(stem, type).dwCurrentState != SERVICE_STOPPED || Clock::now() >= limit) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

DWORD Launch(const ServiceConfig& config, const std::vector<std::u16string>& arguments) {
  const std::vector<std::u16string> commandLine = SplitCommandLine(ExpandEnvironment(config.imagePath));
  if (commandLine[0].empty()) return ERROR_FILE_NOT_FOUND;
  ChildPlan plan;
  // The program runs in the root, so a relative root is made absolute first; a relative program
  // path is taken from the root too.
  std::error_code ignored;
  plan.root = std::filesystem::absolute(SystemRoot(), ignored).lexically_normal().string();
  while (plan.root.size() > 1 && plan.root.back() == '/') plan.root.pop_back();
  for (const std::u16string& argument : commandLine) plan.argumentText.push_back(Utf16ToUtf8(argument));
  if (plan.argumentText[0][0] != '/') plan.argumentText[0] = plan.root + "/" + plan.argumentText[0];
  if (access(plan.argumentText[0].c_str(), X_OK) != 0) return ExecError(errno);
  std::u16string payload;
  for (const std::u16string& argument : arguments) payload += argument + u'\0';
  if (payload.size() * sizeof(char16_t) > kMaxStartArguments) return ERROR_INVALID_PARAMETER;

  const std::string stem = Stem(config.name);
  DWORD error = ERROR_SUCCESS;
  const int runLock = TakeRunLock(stem, config.type, error);
  if (runLock < 0) return error;
  SERVICE_STATUS starting = {};
  starting.dwServiceType = config.type;
  starting.dwCurrentState = SERVICE_START_PENDING;
  starting.dwWaitHint = 2000;
  // A status that cannot be recorded fails the start: the service would run with a status
  // nobody can read, reported as pending for ever and never stoppable.
  error = WriteStatus(stem, starting, 0);
  if (error != ERROR_SUCCESS) {
    close(runLock);
    return error;
  }

  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    error = ErrorFromErrno(errno);
    WriteStatus(stem, StoppedStatus(config.type, error), 0);
    close(runLock);
    return error;
  }
  // The descriptors the program inherits stay clear of the standard ones.
  plan.channel = fcntl(pair[1], F_DUPFD_CLOEXEC, 3);
  plan.runLock = fcntl(runLock, F_DUPFD_CLOEXEC, 3);
  close(pair[1]);
  close(runLock);
  plan.logPath = plan.root + "/run/services/" + stem + ".log";
  const long openMax = sysconf(_SC_OPEN_MAX);
  plan.maxDescriptor = static_cast<int>(std::clamp<long>(openMax, 1024, 65536));
  for (std::string& text : plan.argumentText) plan.argv.push_back(text.data());
  plan.argv.push_back(nullptr);
  BuildEnvironment(plan, config.name, plan.channel, plan.runLock);

  const pid_t middle = plan.channel >= 0 && plan.runLock >= 0 ? fork() : -1;
  if (middle == 0) {
    setsid();
    const pid_t service = fork();
    if (service == 0) RunServiceProcess(plan);
    _exit(service < 0 ? 1 : 0);
  }
  const int forkErrno = errno;
  if (plan.channel >= 0) close(plan.channel);
  if (plan.runLock >= 0) close(plan.runLock);
  int middleStatus = 0;
  if (middle > 0) {
    while (waitpid(middle, &middleStatus, 0) < 0 && errno == EINTR) {
    }
  }
  if (middle < 0 || !WIFEXITED(middleStatus) || WEXITSTATUS(middleStatus) != 0) {
    error = middle < 0 ? ErrorFromErrno(forkErrno) : ERROR_NOT_ENOUGH_MEMORY;
    close(pair[0]);
    WriteStatus(stem, StoppedStatus(config.type, error), 0);
    return error;
  }

  std::vector<char> message(sizeof(StartFrame) + payload.size() * sizeof(char16_t));
  const StartFrame header = {kStartArguments, static_cast<uint32_t>(arguments.size())};
  std::memcpy(message.data(), &header, sizeof header);
  if (!payload.empty()) std::memcpy(message.data() + sizeof header, payload.data(), payload.size() * sizeof(char16_t));
  send(pair[0], message.data(), message.size(), MSG_NOSIGNAL);
  return AwaitStart(pair[0], stem, config.type);
}

// Starts a service after the services and groups it depends on. `chain` holds the services
// whose start led here, to find a circle.
DWORD StartByName(const std::u16string& name, const std::vector<std::u16string>& arguments,
                  std::vector<std::u16string>& chain) {
  ServiceConfig config;
  if (ReadConfig(name, config) != ERROR_SUCCESS) return ERROR_SERVICE_DOES_NOT_EXIST;
  if (config.deleteFlag) return ERROR_SERVICE_MARKED_FOR_DELETE;
  if (config.start == SERVICE_DISABLED) return ERROR_SERVICE_DISABLED;
  if (CurrentStatus(Stem(name), config.type).dwCurrentState != SERVICE_STOPPED) return ERROR_SERVICE_ALREADY_RUNNING;

  chain.push_back(name);
  for (const std::u16string& dependency : config.dependServices) {
    if (IsBuiltinService(dependency, nullptr)) continue;
    std::u16string canonical;
    ServiceConfig dependencyConfig;
    if (FindService(dependency, canonical) != ERROR_SUCCESS ||
        ReadConfig(canonical, dependencyConfig) != ERROR_SUCCESS || dependencyConfig.deleteFlag)
      return ERROR_SERVICE_DEPENDENCY_DELETED;
    for (const std::u16string& link : chain)
      if (SameName(link, canonical)) return ERROR_CIRCULAR_DEPENDENCY;
    const std::string stem = Stem(canonical);
    if (CurrentStatus(stem, dependencyConfig.type).dwCurrentState != SERVICE_STOPPED) continue;
    const DWORD started = StartByName(canonical, {}, chain);
    if ((started != ERROR_SUCCESS && started != ERROR_SERVICE_ALREADY_RUNNING) ||
        CurrentStatus(stem, dependencyConfig.type).dwCurrentState == SERVICE_STOPPED)
      return ERROR_SERVICE_DEPENDENCY_FAIL;
  }
  // A group dependency holds when, after an attempt to start them all, a member of the group runs.
  for (const std::u16string& group : config.dependGroups) {
    std::vector<std::u16string> names;
    ListServices(names);
    bool running = false;
    for (const std::u16string& member : names) {
      ServiceConfig memberConfig;
      if (ReadConfig(member, memberConfig) != ERROR_SUCCESS || !SameName(memberConfig.group, group)) continue;
      bool inChain = false;
      for (const std::u16string& link : chain) inChain = inChain || SameName(link, member);
      const std::string stem = Stem(member);
      if (!inChain && !memberConfig.deleteFlag && memberConfig.start != SERVICE_DISABLED &&
          CurrentStatus(stem, memberConfig.type).dwCurrentState == SERVICE_STOPPED)
        StartByName(member, {}, chain);
      running = running || CurrentStatus(stem, memberConfig.type).dwCurrentState != SERVICE_STOPPED;
    }
    if (!running) return ERROR_SERVICE_DEPENDENCY_FAIL;
  }
  chain.pop_back();
  return Launch(config, arguments);
}

}  // namespace
}  // namespace w32::svc

using namespace w32;
using namespace w32::svc;

BOOL WINAPI StartServiceW(SC_HANDLE service, DWORD argumentCount, LPCWSTR* arguments) {
  std::shared_ptr<ScObject> object = LookupScHandle(service, ScObject::Kind::Service, SERVICE_START);
  if (object == nullptr) return FALSE;
  if (argumentCount > 0 && arguments == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  std::vector<std::u16string> list;
  for (DWORD i = 0; i < argumentCount; ++i) {
    if (arguments[i] == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    list.emplace_back(arguments[i]);
  }
  if (object->builtin) return Fail(ERROR_SERVICE_ALREADY_RUNNING);
  std::vector<std::u16string> chain;
  const DWORD status = StartByName(object->name, list, chain);
  if (status != ERROR_SUCCESS) return Fail(status);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

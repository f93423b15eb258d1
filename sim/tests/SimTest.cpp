// Helpers of the simulator's end-to-end tests (SimTest.h): child processes with deadlines, ostreld,
// ostrelctl and the driver's control device.
#include "SimTest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <w32/sysroot.h>

#include <cerrno>

extern char** environ;

namespace simtest {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, for poll; 0 once it has passed.
int MillisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Appends what `fd` has to `sink`; closes it at its end.
void Drain(int& fd, std::string& sink) {
  char buffer[4096];
  const ssize_t size = read(fd, buffer, sizeof buffer);
  if (size > 0)
    sink.append(buffer, static_cast<size_t>(size));
  else if (size == 0 || errno != EINTR)
    CloseFd(fd);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Child processes
// ---------------------------------------------------------------------------------------------

Child::Child(const std::vector<std::string>& arguments, bool captureErrors) {
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || (captureErrors && pipe2(err, O_CLOEXEC) != 0)) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
      if (fd >= 0) close(fd);
    return;
  }
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls until the program runs. It dies with the test process.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    // dup2 leaves the close-on-exec flag off on the copies.
    if (dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0 || (err[1] >= 0 && dup2(err[1], 2) < 0)) _exit(127);
    execve(argv[0], argv.data(), environ);
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  if (err[1] >= 0) close(err[1]);
  input_ = in[1];
  output_ = out[0];
  errors_ = err[0];
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    CloseFd(input_);
    CloseFd(output_);
    CloseFd(errors_);
    return;
  }
  pid_ = pid;
  exit_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (exit_ < 0) {
    ADD_FAILURE() << "pidfd_open: " << std::strerror(errno);
    kill(pid_, SIGKILL);
    Finish();
  }
}

Child::~Child() {
  // A child still running when its test is over (a failed test) is not waited for.
  Kill(SIGKILL);
  Finish();
}

std::optional<std::string> Child::ReadLine() {
  const Clock::time_point deadline = Clock::now() + kWaitLimit;
  while (true) {
    if (const size_t newline = pending_.find('\n'); newline != std::string::npos) {
      std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return line;
    }
    if (output_ < 0) return std::nullopt;
    pollfd ready = {output_, POLLIN, 0};
    const int polled = poll(&ready, 1, MillisecondsLeft(deadline));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return std::nullopt;
    Drain(output_, pending_);
  }
}

bool Child::ReadToEnd(std::string& output, std::string& errors) {
  output = std::move(pending_);
  pending_.clear();
  const Clock::time_point deadline = Clock::now() + kWaitLimit;
  while (output_ >= 0 || errors_ >= 0) {
    // A closed pipe has a negative descriptor, which poll skips.
    pollfd ready[2] = {{output_, POLLIN, 0}, {errors_, POLLIN, 0}};
    const int polled = poll(ready, 2, MillisecondsLeft(deadline));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return false;
    if (ready[0].revents != 0) Drain(output_, output);
    if (ready[1].revents != 0) Drain(errors_, errors);
  }
  return true;
}

void Child::Kill(int signal) {
  if (pid_ > 0 && !status_) kill(pid_, signal);
}

int Child::Finish() {
  if (status_) return *status_;
  CloseFd(input_);
  if (pid_ <= 0) return -1;
  bool exited = false;
  const Clock::time_point deadline = Clock::now() + kWaitLimit;
  while (exit_ >= 0) {
    pollfd ready = {exit_, POLLIN, 0};
    const int polled = poll(&ready, 1, MillisecondsLeft(deadline));
    if (polled < 0 && errno == EINTR) continue;
    exited = polled > 0;
    break;
  }
  if (!exited) kill(pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = exited && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  CloseFd(exit_);
  CloseFd(output_);
  CloseFd(errors_);
  return *status_;
}

// ---------------------------------------------------------------------------------------------
// ostreld and ostrelctl
// ---------------------------------------------------------------------------------------------

Ostreld::Ostreld(std::vector<std::string> options)
    : process_([&] {
        options.insert(options.begin(), OSTRELD);
        return options;
      }()) {
  const std::optional<std::string> line = process_.ReadLine();
  ready_ = line && line->rfind("ostreld ready", 0) == 0;
}

int Ostreld::Stop() {
  if (status_) return *status_;
  process_.Kill(SIGTERM);
  // A clean stop says so before it exits; the output ends when it has.
  while (const std::optional<std::string> line = process_.ReadLine())
    saidStopped_ = saidStopped_ || *line == "ostreld stopped";
  if (!process_.OutputEnded()) process_.Kill(SIGKILL);  // it hangs: no use waiting again
  status_ = process_.Finish();
  return *status_;
}

ProgramRun RunProgram(const std::vector<std::string>& arguments) {
  Child program(arguments, true);
  ProgramRun run = {-1, "", ""};
  if (!program.ReadToEnd(run.output, run.errors)) program.Kill(SIGKILL);  // it hangs: no use waiting again
  run.status = program.Finish();
  return run;
}

CtlRun RunCtl(const std::vector<std::string>& arguments) {
  std::vector<std::string> all = {OSTRELCTL};
  all.insert(all.end(), arguments.begin(), arguments.end());
  return RunProgram(all);
}

ProgramRun RunOstreld(const std::vector<std::string>& options) {
  std::vector<std::string> all = {OSTRELD};
  all.insert(all.end(), options.begin(), options.end());
  return RunProgram(all);
}

nlohmann::json Status() {
  const CtlRun run = RunCtl({"status", "--json"});
  EXPECT_EQ(run.status, 0) << run.errors;
  nlohmann::json status = nlohmann::json::parse(run.output, nullptr, false);
  EXPECT_FALSE(status.is_discarded()) << run.output;
  return status.is_discarded() ? nlohmann::json::object() : status;
}

std::string RootPath(const std::string& relative) { return w32::SystemRoot() + "/" + relative; }

// ---------------------------------------------------------------------------------------------
// The driver's control device
// ---------------------------------------------------------------------------------------------

DriverHandle::DriverHandle() {
  file_ = CreateFileW(kControlDevice, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  openError_ = file_ == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

DriverHandle::~DriverHandle() {
  if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
  CloseHandle(event_);
}

Answer DriverHandle::Call(DWORD code, std::span<const BYTE> input, DWORD outputSize) {
  Answer answer = {0, 0, std::vector<BYTE>(outputSize)};
  std::vector<BYTE> in(input.begin(), input.end());
  OVERLAPPED overlapped = {};
  overlapped.hEvent = event_;
  if (DeviceIoControl(file_, code, in.empty() ? nullptr : in.data(), static_cast<DWORD>(in.size()),
                      answer.output.empty() ? nullptr : answer.output.data(), outputSize, &answer.bytes, &overlapped))
    return answer;
  if (const DWORD error = GetLastError(); error != ERROR_IO_PENDING) {
    answer.status = error;
    return answer;
  }
  if (WaitForSingleObject(event_, kWaitMs) != WAIT_OBJECT_0) {
    ADD_FAILURE() << "I/O control 0x" << std::hex << code << " did not complete in time";
    CancelIo(file_);
    GetOverlappedResult(file_, &overlapped, &answer.bytes, TRUE);  // a cancelled call completes at once
    answer.status = WAIT_TIMEOUT;
    return answer;
  }
  if (!GetOverlappedResult(file_, &overlapped, &answer.bytes, FALSE)) answer.status = GetLastError();
  return answer;
}

DWORD DriverHandle::SetEvents(HANDLE messageEvent, HANDLE notificationEvent) {
  return Call(IOCTL_OSTREL_SET_EVENTS, OstrelMakeEventRegistration(messageEvent, notificationEvent)).status;
}

DWORD DriverHandle::Post(const OstrelMessage& message) {
  return Call(IOCTL_OSTREL_POST_MESSAGE,
              std::span(reinterpret_cast<const BYTE*>(&message), OstrelMessagePostSize(message)), 0)
      .status;
}

DWORD DriverHandle::Read(bool notification, OstrelMessage& message) {
  OstrelMessagePrepareRead(message);
  const Answer answer =
      Call(notification ? IOCTL_OSTREL_READ_NOTIFICATION : IOCTL_OSTREL_READ_MESSAGE, {}, sizeof(OstrelMessage));
  if (answer.status == 0) message = answer.As<OstrelMessage>();
  return answer.status;
}

OstrelDeviceList DriverHandle::DeviceList() {
  const Answer answer = Call(IOCTL_OSTREL_GET_DEVICE_LIST, {}, sizeof(OstrelDeviceList));
  EXPECT_EQ(answer.status, 0u);
  return answer.As<OstrelDeviceList>();
}

std::optional<OstrelDeviceInfo> FindUnit(const OstrelDeviceList& list, const std::u16string& serial) {
  for (DWORD i = 0; i < list.Count && i < OSTREL_MAX_DEVICES; ++i)
    if (list.Devices[i].SerialNumber == serial) return list.Devices[i];
  return std::nullopt;
}

bool NextNotification(DriverHandle& handle, const Event& event, OstrelMessage& message) {
  // The event may still be set for an entry read before; then the queue is looked at again.
  while (handle.Read(true, message) != 0)
    if (!event.Wait()) return false;
  return true;
}

}  // namespace simtest

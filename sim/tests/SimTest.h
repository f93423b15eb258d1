// Helpers of the simulator's end-to-end tests: ostreld, ostrelctl and test clients as child
// processes on the test's system root, and a handle to the driver's control device used the way
// the service and the control panel use it (overlapped DeviceIoControl, then the result).
//
// Every wait here ends at a deadline, so a test whose peer stalls fails instead of hanging, and
// every child process dies with the test process.
#pragma once

#include <OstrelProtocol.h>
#include <sys/types.h>
#include <testsupport/Wait.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace simtest {

inline constexpr const char16_t* kControlDevice = u"\\\\.\\{A6C1259C-4686-4FDF-B6F1-908973C97E91}";

// How long any one wait of these tests lasts at most: ample on a loaded machine under the
// sanitizers, short enough that a failure shows quickly.
inline constexpr std::chrono::milliseconds kWaitLimit{10000 * testsupport::kSlowdown};
inline constexpr DWORD kWaitMs = static_cast<DWORD>(kWaitLimit.count());

// A program run as a child process, with a pipe to its standard input and one from its standard
// output; its standard error is the test's, or a pipe of its own with `captureErrors`. The pipes
// are not inherited by later children, and the child is killed when the test process (more
// exactly, the thread that started it) ends.
class Child {
 public:
  explicit Child(const std::vector<std::string>& arguments, bool captureErrors = false);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Started() const { return pid_ > 0; }
  // The next line of standard output without its newline; nullopt at the end of the output or
  // when no whole line came within the wait limit.
  std::optional<std::string> ReadLine();
  // Whether standard output has ended and every line of it has been read.
  bool OutputEnded() const { return output_ < 0 && pending_.empty(); }
  // Reads standard output and the captured standard error to their end; false when they did not
  // end within the wait limit.
  bool ReadToEnd(std::string& output, std::string& errors);
  // Sends `signal` to the child while it runs.
  void Kill(int signal);
  // Closes the child's standard input and waits for it to exit, within the wait limit (after
  // which it is killed). Its exit status, or -1 when it did not exit normally in time.
  int Finish();

 private:
  pid_t pid_ = -1;
  int exit_ = -1;  // pidfd: readable once the child has exited
  int input_ = -1;
  int output_ = -1;
  int errors_ = -1;      // with captureErrors
  std::string pending_;  // output read but not yet returned by ReadLine
  std::optional<int> status_;
};

// ostreld with the given options, from its ready line to a clean stop.
class Ostreld {
 public:
  explicit Ostreld(std::vector<std::string> options = {});
  ~Ostreld() { Stop(); }
  // Whether it printed its ready line.
  bool Ready() const { return ready_; }
  // SIGTERM (if still running); the exit status once it has stopped.
  int Stop();
  // Whether it said it stopped cleanly.
  bool SaidStopped() const { return saidStopped_; }
  // Its process id while it runs.
  pid_t Pid() const;

 private:
  Child process_;
  bool ready_ = false;
  bool saidStopped_ = false;
  std::optional<int> status_;
};

// A finished run of a program.
struct ProgramRun {
  int status;  // exit status, -1 when it did not exit normally within the wait limit
  std::string output;
  std::string errors;
};
using CtlRun = ProgramRun;
// Runs a program (the path, then its arguments) to its end.
ProgramRun RunProgram(const std::vector<std::string>& arguments);
// Runs ostrelctl with the arguments.
CtlRun RunCtl(const std::vector<std::string>& arguments);
// Runs ostreld with the options to its end: for command lines and roots it refuses.
ProgramRun RunOstreld(const std::vector<std::string>& options);
// `ostrelctl status --json`, parsed; a failed run fails the calling test.
nlohmann::json Status();

// A path below the test's system root.
std::string RootPath(const std::string& relative);

// The result of one I/O control.
struct Answer {
  DWORD status;  // 0 or the driver's status
  DWORD bytes;
  std::vector<BYTE> output;

  template <typename T>
  T As() const {
    T record{};
    std::memcpy(&record, output.data(), std::min(sizeof record, output.size()));
    return record;
  }
};

// One open device file on the driver's control device.
class DriverHandle {
 public:
  DriverHandle();
  ~DriverHandle();
  DriverHandle(const DriverHandle&) = delete;
  DriverHandle& operator=(const DriverHandle&) = delete;

  bool Open() const { return file_ != INVALID_HANDLE_VALUE; }
  DWORD OpenError() const { return openError_; }

  // One call; a call that does not complete within the wait limit fails the test, is cancelled
  // and answers WAIT_TIMEOUT.
  Answer Call(DWORD code, std::span<const BYTE> input, DWORD outputSize);
  template <typename T>
  requires std::is_trivially_copyable_v<T> Answer Call(DWORD code, const T& input, DWORD outputSize = 0) {
    return Call(code, std::span(reinterpret_cast<const BYTE*>(&input), sizeof input), outputSize);
  }

  // The usual steps of a program; each returns the driver's status.
  DWORD Register(DWORD kind) { return Call(IOCTL_OSTREL_REGISTER, kind).status; }
  DWORD SetEvents(HANDLE messageEvent, HANDLE notificationEvent);
  DWORD Attach(const OstrelDeviceKey& key) { return Call(IOCTL_OSTREL_ATTACH, key).status; }
  DWORD Post(const OstrelMessage& message);
  DWORD Read(bool notification, OstrelMessage& message);
  OstrelDeviceList DeviceList();

 private:
  HANDLE file_;
  HANDLE event_;
  DWORD openError_ = 0;
};

// The unit `serial` in a device list, if it is there.
std::optional<OstrelDeviceInfo> FindUnit(const OstrelDeviceList& list, const std::u16string& serial);

// An auto-reset event, closed with its owner.
class Event {
 public:
  Event() : handle_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
  ~Event() { CloseHandle(handle_); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  operator HANDLE() const { return handle_; }
  // Whether it is set within the wait limit.
  bool Wait() const { return WaitForSingleObject(handle_, kWaitMs) == WAIT_OBJECT_0; }

 private:
  HANDLE handle_;
};

// Reads the next notification of `handle` into `message`, waiting on `event` (the handle's
// notification event) while its queue is empty. False when none came within the wait limit.
bool NextNotification(DriverHandle& handle, const Event& event, OstrelMessage& message);

// Checks `condition` until it holds or the wait limit has passed; whether it held. For states
// that only the daemon's status report shows, so it looks less often as the wait goes on.
inline bool WaitUntil(const std::function<bool()>& condition) {
  return testsupport::WaitUntil(condition, kWaitLimit, std::chrono::milliseconds(100));
}

}  // namespace simtest

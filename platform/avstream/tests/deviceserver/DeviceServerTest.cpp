// Kernel devices reached from other processes: a kernel host (the helper's "host") serves the
// test minidriver's interfaces; this process opens the filter by its interface path, sends
// properties with DeviceIoControl, creates pins below the filter, and sees what the host does
// when a handle is closed or a client process is killed.
#include <w32/fileapi.h>
#include <w32/handleapi.h>
#include <w32/synchapi.h>
#include <w32/sysroot.h>
#include <w32/winerror.h>

#include <gtest/gtest.h>
#include <testsupport/Wait.h>

#include "KernelSide.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using testsupport::WaitUntil;

constexpr char16_t kPinName[] = u"{146F1A80-4791-11D0-A5D6-28DB04C10000}";  // KSSTRING_Pin
constexpr char kCaptureClass[] = "{65E8773D-8F56-11D0-A3B9-00A0C9223196}";  // KSCATEGORY_CAPTURE

// A helper process with its standard output read line by line.
class Helper {
 public:
  explicit Helper(const std::vector<std::string>& arguments) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> argv;
    std::string program = HELPER;
    argv.push_back(program.data());
    std::vector<std::string> copies = arguments;
    for (std::string& argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    output_ = out[0];
  }
  ~Helper() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0) close(output_);
  }
  // The next line, or nothing when the helper ends or the wait's limit passes.
  std::optional<std::string> ReadLine() {
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kWaitLimit;
    for (;;) {
      if (const size_t newline = pending_.find('\n'); newline != std::string::npos) {
        std::string line = pending_.substr(0, newline);
        pending_.erase(0, newline + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd ready = {output_, POLLIN, 0};
      if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buffer[256];
      const ssize_t size = read(output_, buffer, sizeof buffer);
      if (size <= 0) return std::nullopt;
      pending_.append(buffer, static_cast<size_t>(size));
    }
  }
  // Sends a signal and waits for the exit; the exit code, or 128 + the signal that ended it.
  int End(int signal) {
    if (pid_ <= 0) return -1;
    kill(pid_, signal);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  bool Started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  std::string pending_;
};

// The interface path of the first enabled capture interface, as user mode finds it.
std::u16string CaptureInterface() {
  const std::filesystem::path directory = std::filesystem::path(w32::SystemRoot()) / "dev/interfaces" / kCaptureClass;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    // The entry holds the interface path in UTF-8; these paths are ASCII.
    std::ifstream file(entry.path());
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return std::u16string(text.begin(), text.end());
  }
  return {};
}

// Sends an I/O control to the host's probe device; its 4-byte answer, or -1 when the host does not
// answer.
int64_t AskProbe(uint32_t code) {
  const std::string name = std::string("\\\\.\\") + kProbeDevice;
  const std::u16string path(name.begin(), name.end());
  HANDLE probe = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (probe == INVALID_HANDLE_VALUE) return -1;
  uint32_t answer = 0;
  DWORD bytes = 0;
  const bool answered = DeviceIoControl(probe, code, nullptr, 0, &answer, sizeof answer, &bytes, nullptr) &&
                        bytes == sizeof answer;
  CloseHandle(probe);
  return answered ? static_cast<int64_t>(answer) : -1;
}

// The number of files open on the host's interfaces, or -1 when the host does not answer.
int OpenFilesInHost() { return static_cast<int>(AskProbe(1)); }

class DeviceServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host_.Started());
    ASSERT_EQ(host_.ReadLine(), std::optional<std::string>("started"));
    link_ = CaptureInterface();
    ASSERT_FALSE(link_.empty());
  }
  void TearDown() override {
    for (HANDLE handle : open_) CloseHandle(handle);
    EXPECT_TRUE(WaitUntil([] { return OpenFilesInHost() == 0; }, testsupport::kWaitLimit, std::chrono::milliseconds(20)))
        << OpenFilesInHost() << " files open";
    // The host ends cleanly: no pool left, no broken rule, no file left open.
    EXPECT_EQ(host_.End(SIGTERM), 0);
  }

  HANDLE OpenFilter() {
    HANDLE filter = CreateFileW(link_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(filter, INVALID_HANDLE_VALUE) << "error " << GetLastError();
    if (filter != INVALID_HANDLE_VALUE) open_.push_back(filter);
    return filter;
  }
  // Creates the capture pin below the filter; the handle, or INVALID_HANDLE_VALUE with `error`.
  static HANDLE CreatePin(HANDLE filter, const std::vector<uint8_t>& parameters, DWORD* error) {
    SetLastError(0xdeadbeef);
    HANDLE pin = w32::CreateFileBelow(filter, kPinName, GENERIC_READ | GENERIC_WRITE, parameters.data(),
                                      static_cast<DWORD>(parameters.size()), 0);
    *error = GetLastError();
    return pin;
  }

  // Creates the capture pin below the filter for overlapped I/O, pauses it (frames queue and
  // are not filled) and leaves a read of a frame pending with `reading`.
  static HANDLE PausedPinWithARead(HANDLE filter, OVERLAPPED* reading) {
    const std::vector<uint8_t> parameters = PinCreateParameters(0, 48000);
    HANDLE pin = w32::CreateFileBelow(filter, kPinName, GENERIC_READ | GENERIC_WRITE, parameters.data(),
                                      static_cast<DWORD>(parameters.size()), FILE_FLAG_OVERLAPPED);
    EXPECT_NE(pin, INVALID_HANDLE_VALUE) << "error " << GetLastError();
    if (pin == INVALID_HANDLE_VALUE) return pin;
    std::vector<uint8_t> set = StateProperty(true);
    uint32_t paused = 2;  // KSSTATE_PAUSE
    DWORD bytes = 0;
    EXPECT_EQ(Overlapped(pin, KsIoctl(KsRequest::Property), set.data(), static_cast<DWORD>(set.size()), &paused,
                         sizeof paused, &bytes),
              static_cast<DWORD>(ERROR_SUCCESS));
    static std::vector<uint8_t> frame(4096);
    static std::vector<uint8_t> header = StreamHeader(frame.data(), 4096, 0);
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(DeviceIoControl(pin, KsIoctl(KsRequest::ReadStream), nullptr, 0, header.data(),
                                 static_cast<DWORD>(header.size()), nullptr, reading));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    return pin;
  }
  // An overlapped request waited for; ERROR_SUCCESS or its error.
  static DWORD Overlapped(HANDLE file, DWORD code, void* input, DWORD inputSize, void* output, DWORD outputSize,
                          DWORD* bytes) {
    OVERLAPPED overlapped = {};
    if (DeviceIoControl(file, code, input, inputSize, output, outputSize, nullptr, &overlapped)) return ERROR_SUCCESS;
    if (GetLastError() != ERROR_IO_PENDING) return GetLastError();
    return GetOverlappedResult(file, &overlapped, bytes, TRUE) ? static_cast<DWORD>(ERROR_SUCCESS) : GetLastError();
  }

  Helper host_{{"host"}};
  std::u16string link_;
  std::vector<HANDLE> open_;
  std::deque<OVERLAPPED> reads_;  // kept for the whole test: reads left pending when handles close
};

TEST_F(DeviceServerTest, PropertiesTravelWithTheirBuffersAndTheSizeNeeded) {
  HANDLE filter = OpenFilter();
  std::vector<uint8_t> request = IntersectionProperty(0);
  DWORD bytes = 0;
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(DeviceIoControl(filter, KsIoctl(KsRequest::Property), request.data(),
                               static_cast<DWORD>(request.size()), nullptr, 0, &bytes, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_EQ(bytes, IntersectionSize());
  std::vector<uint8_t> format(IntersectionSize());
  EXPECT_TRUE(DeviceIoControl(filter, KsIoctl(KsRequest::Property), request.data(), static_cast<DWORD>(request.size()),
                              format.data(), static_cast<DWORD>(format.size()), &bytes, nullptr))
      << "error " << GetLastError();
  EXPECT_EQ(bytes, IntersectionSize());
  uint32_t formatSize = 0;
  std::memcpy(&formatSize, format.data(), sizeof formatSize);
  EXPECT_EQ(formatSize, IntersectionSize());
  // A request cut short of its record is refused by ks.sys, not read beyond its end.
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(DeviceIoControl(filter, KsIoctl(KsRequest::Property), request.data(), 20, format.data(),
                               static_cast<DWORD>(format.size()), &bytes, nullptr));
  EXPECT_NE(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
}

TEST_F(DeviceServerTest, APinIsCreatedBelowItsFilterAndItsCloseReachesTheHost) {
  HANDLE filter = OpenFilter();
  DWORD error = 0;
  HANDLE pin = CreatePin(filter, PinCreateParameters(0, 48000), &error);
  ASSERT_NE(pin, INVALID_HANDLE_VALUE) << "error " << error;
  std::vector<uint8_t> get = StateProperty(false);
  uint32_t state = 0xFFFF;
  DWORD bytes = 0;
  EXPECT_TRUE(DeviceIoControl(pin, KsIoctl(KsRequest::Property), get.data(), static_cast<DWORD>(get.size()), &state,
                              sizeof state, &bytes, nullptr))
      << "error " << GetLastError();
  EXPECT_EQ(bytes, sizeof state);
  EXPECT_EQ(state, 0u);  // KSSTATE_STOP
  std::vector<uint8_t> set = StateProperty(true);
  uint32_t acquire = 1;  // KSSTATE_ACQUIRE
  EXPECT_TRUE(DeviceIoControl(pin, KsIoctl(KsRequest::Property), set.data(), static_cast<DWORD>(set.size()), &acquire,
                              sizeof acquire, &bytes, nullptr))
      << "error " << GetLastError();
  EXPECT_TRUE(DeviceIoControl(pin, KsIoctl(KsRequest::Property), get.data(), static_cast<DWORD>(get.size()), &state,
                              sizeof state, &bytes, nullptr));
  EXPECT_EQ(state, 1u);

  // The pin has one instance: a second is refused while the first is open, and taken after.
  HANDLE second = CreatePin(filter, PinCreateParameters(0, 48000), &error);
  EXPECT_EQ(second, INVALID_HANDLE_VALUE);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_BUSY));
  EXPECT_TRUE(CloseHandle(pin));
  HANDLE again = INVALID_HANDLE_VALUE;
  EXPECT_TRUE(WaitUntil([&] {
    again = CreatePin(filter, PinCreateParameters(0, 48000), &error);
    return again != INVALID_HANDLE_VALUE;
  }, testsupport::kWaitLimit, std::chrono::milliseconds(20)))
      << "error " << error;
  if (again != INVALID_HANDLE_VALUE) open_.insert(open_.begin(), again);
}

TEST_F(DeviceServerTest, AnEventEnabledWithAHandleSignalsItInTheCallersProcess) {
  HANDLE filter = OpenFilter();
  HANDLE changed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(changed, nullptr);
  std::vector<uint8_t> enable = ControlChangeEvent();
  std::vector<uint8_t> data = EventDataWithHandle(changed);
  DWORD bytes = 0;
  ASSERT_TRUE(DeviceIoControl(filter, KsIoctl(KsRequest::EnableEvent), enable.data(), static_cast<DWORD>(enable.size()),
                              data.data(), static_cast<DWORD>(data.size()), &bytes, nullptr))
      << "error " << GetLastError();
  EXPECT_EQ(WaitForSingleObject(changed, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  std::vector<uint8_t> set = VolumeProperty(true, 1);
  int32_t level = -12 * 65536;
  ASSERT_TRUE(DeviceIoControl(filter, KsIoctl(KsRequest::Property), set.data(), static_cast<DWORD>(set.size()), &level,
                              sizeof level, &bytes, nullptr))
      << "error " << GetLastError();
  EXPECT_EQ(WaitForSingleObject(changed, 20000), static_cast<DWORD>(WAIT_OBJECT_0));
  // The level set travelled in the output buffer and reads back.
  std::vector<uint8_t> get = VolumeProperty(false, 1);
  int32_t read = 0;
  EXPECT_TRUE(DeviceIoControl(filter, KsIoctl(KsRequest::Property), get.data(), static_cast<DWORD>(get.size()), &read,
                              sizeof read, &bytes, nullptr));
  EXPECT_EQ(read, level);
  EXPECT_TRUE(DeviceIoControl(filter, KsIoctl(KsRequest::DisableEvent), data.data(), static_cast<DWORD>(data.size()),
                              nullptr, 0, &bytes, nullptr))
      << "error " << GetLastError();
  // Disabled once, the event is unknown.
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(DeviceIoControl(filter, KsIoctl(KsRequest::DisableEvent), data.data(), static_cast<DWORD>(data.size()),
                               nullptr, 0, &bytes, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
  // Enabled again and left enabled: the close of the filter takes it down.
  EXPECT_TRUE(DeviceIoControl(filter, KsIoctl(KsRequest::EnableEvent), enable.data(), static_cast<DWORD>(enable.size()),
                              data.data(), static_cast<DWORD>(data.size()), &bytes, nullptr));
  CloseHandle(changed);
}

struct BadCreate {
  const char* what;
  size_t keep;  // bytes of the create parameters sent
  uint32_t rate;
  DWORD error;
};

TEST_F(DeviceServerTest, CreatesWithShortOrWrongParametersAreRefusedWithTheirError) {
  HANDLE filter = OpenFilter();
  const size_t whole = PinCreateParameters(0, 48000).size();
  const BadCreate cases[] = {
      {"no parameters", 0, 48000, ERROR_INVALID_PARAMETER},
      {"the connect record only", 72, 48000, ERROR_INVALID_PARAMETER},
      {"the format one byte short", whole - 1, 48000, ERROR_INVALID_PARAMETER},
      {"a rate the pin does not take", whole, 44100, ERROR_NO_MATCH},
  };
  for (const BadCreate& bad : cases) {
    std::vector<uint8_t> parameters = PinCreateParameters(0, bad.rate);
    parameters.resize(bad.keep);
    DWORD error = 0;
    EXPECT_EQ(CreatePin(filter, parameters, &error), INVALID_HANDLE_VALUE) << bad.what;
    EXPECT_EQ(error, bad.error) << bad.what;
  }
  DWORD error = 0;
  EXPECT_EQ(CreatePin(nullptr, PinCreateParameters(0, 48000), &error), INVALID_HANDLE_VALUE);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(DeviceServerTest, FramesUpToTheLargestTravelWithTheirHeadersAndLargerOnesAreRefused) {
  HANDLE filter = OpenFilter();
  DWORD error = 0;
  HANDLE pin = CreatePin(filter, PinCreateParameters(0, 48000), &error);
  ASSERT_NE(pin, INVALID_HANDLE_VALUE) << "error " << error;
  open_.insert(open_.begin(), pin);
  std::vector<uint8_t> set = StateProperty(true);
  uint32_t run = 3;  // KSSTATE_RUN
  DWORD bytes = 0;
  ASSERT_TRUE(DeviceIoControl(pin, KsIoctl(KsRequest::Property), set.data(), static_cast<DWORD>(set.size()), &run,
                              sizeof run, &bytes, nullptr))
      << "error " << GetLastError();

  constexpr uint32_t kLargest = 8192 * 2 * 4;  // 8192 stereo 32-bit sample frames
  struct Case {
    uint32_t extent;
    DWORD error;
  } cases[] = {{kLargest, ERROR_SUCCESS}, {256, ERROR_SUCCESS}, {kLargest + 1, ERROR_INVALID_PARAMETER}};
  for (const Case& c : cases) {
    std::vector<uint8_t> frame(c.extent, 0);
    std::vector<uint8_t> header = StreamHeader(frame.data(), c.extent, 0);
    SetLastError(0xdeadbeef);
    const BOOL read = DeviceIoControl(pin, KsIoctl(KsRequest::ReadStream), nullptr, 0, header.data(),
                                      static_cast<DWORD>(header.size()), &bytes, nullptr);
    if (c.error != ERROR_SUCCESS) {
      EXPECT_FALSE(read) << c.extent;
      EXPECT_EQ(GetLastError(), c.error) << c.extent;
      continue;
    }
    ASSERT_TRUE(read) << c.extent << ": error " << GetLastError();
    EXPECT_EQ(bytes, header.size());
    const StreamHeaderView view = ReadStreamHeader(header);
    EXPECT_EQ(view.data, frame.data()) << "the caller's own pointer comes back";
    EXPECT_EQ(view.extent, c.extent);
    EXPECT_EQ(view.used, c.extent);
    size_t filled = 0;
    for (uint8_t byte : frame) filled += byte == 0x3C;
    EXPECT_EQ(filled, c.extent) << "bytes of the frame filled by the pin";
  }
  // A capture pin takes no frames in.
  std::vector<uint8_t> frame(64, 1);
  std::vector<uint8_t> header = StreamHeader(frame.data(), 64, 64);
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(DeviceIoControl(pin, KsIoctl(KsRequest::WriteStream), nullptr, 0, header.data(),
                               static_cast<DWORD>(header.size()), &bytes, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
}

TEST_F(DeviceServerTest, AKilledClientsFilesAreClosedInTheHost) {
  Helper client({"client", std::string(link_.begin(), link_.end())});
  ASSERT_EQ(client.ReadLine(), std::optional<std::string>("open"));
  EXPECT_EQ(OpenFilesInHost(), 2);  // its filter and its pin, with a read pending
  EXPECT_EQ(client.End(SIGKILL), 128 + SIGKILL);
  // The pin is closed (its pending read cancelled) before the filter it was opened below.
  EXPECT_TRUE(WaitUntil([] { return OpenFilesInHost() == 0; }, testsupport::kWaitLimit, std::chrono::milliseconds(20)))
      << OpenFilesInHost() << " files open";
}

// The device goes while a client has its filter and a pin open with a read pending: the read
// completes with the error of a removed device, every later request on either handle fails with
// it, the interface is no longer found, and the client's closes end its files; the host then
// ends without pool left or a broken rule (TearDown).
TEST_F(DeviceServerTest, ARemovedDevicesClientsAreDisconnectedAndTheHostKeepsNothing) {
  HANDLE filter = OpenFilter();
  OVERLAPPED& reading = reads_.emplace_back();
  reading.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE pin = PausedPinWithARead(filter, &reading);
  ASSERT_NE(pin, INVALID_HANDLE_VALUE);
  open_.insert(open_.begin(), pin);
  EXPECT_EQ(WaitForSingleObject(reading.hEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the read is pending";

  ASSERT_EQ(AskProbe(kProbeRemove), 0) << "the removal's status";
  DWORD bytes = 0;
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(GetOverlappedResult(pin, &reading, &bytes, TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
  CloseHandle(reading.hEvent);

  std::vector<uint8_t> intersection = IntersectionProperty(0);
  std::vector<uint8_t> format(IntersectionSize());
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(DeviceIoControl(filter, KsIoctl(KsRequest::Property), intersection.data(),
                               static_cast<DWORD>(intersection.size()), format.data(),
                               static_cast<DWORD>(format.size()), &bytes, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED)) << "a property of the filter";
  std::vector<uint8_t> get = StateProperty(false);
  uint32_t state = 0;
  EXPECT_EQ(Overlapped(pin, KsIoctl(KsRequest::Property), get.data(), static_cast<DWORD>(get.size()), &state,
                       sizeof state, &bytes),
            static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED))
      << "a property of the pin";
  EXPECT_TRUE(WaitUntil([] { return CaptureInterface().empty(); }, testsupport::kWaitLimit,
                        std::chrono::milliseconds(20)));
  EXPECT_EQ(OpenFilesInHost(), 2) << "the files end when the client closes them";
}

// Clients close their pins and filters (a read pending) while the device is removed, round after
// round: whichever comes first, each object is closed once and the host stays sound (a sanitizer
// report or a broken rule ends the host with an error, seen in TearDown).
TEST_F(DeviceServerTest, ClosesRacingTheDevicesRemovalLeaveTheHostSound) {
  constexpr int kRounds = 20;
  constexpr int kClients = 6;  // filters, each with its pin, closed while the device goes
  for (int round = 0; round < kRounds; ++round) {
    std::vector<HANDLE> handles;  // pins before their filters
    for (int client = 0; client < kClients; ++client) {
      HANDLE filter = CreateFileW(link_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      ASSERT_NE(filter, INVALID_HANDLE_VALUE) << "round " << round << ": error " << GetLastError();
      HANDLE pin = PausedPinWithARead(filter, &reads_.emplace_back());
      ASSERT_NE(pin, INVALID_HANDLE_VALUE) << "round " << round;
      handles.insert(handles.begin() + client, pin);
      handles.push_back(filter);
    }
    std::atomic<bool> go{false};
    std::thread closer([&] {
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      // The closes start a little before or after the removal, differently each round.
      std::this_thread::sleep_for(std::chrono::microseconds(100 * (round % 5)));
      for (HANDLE handle : handles) CloseHandle(handle);
    });
    go.store(true, std::memory_order_release);
    const int64_t removed = AskProbe(kProbeRemove);
    closer.join();
    ASSERT_EQ(removed, 0) << "round " << round << ": the removal's status";
    ASSERT_TRUE(WaitUntil([] { return OpenFilesInHost() == 0; }, testsupport::kWaitLimit,
                          std::chrono::milliseconds(5)))
        << "round " << round << ": " << OpenFilesInHost() << " files open";
    ASSERT_EQ(AskProbe(kProbeRestart), 0) << "round " << round << ": the restart's status";
    ASSERT_TRUE(WaitUntil([this] { return CaptureInterface() == link_; }, testsupport::kWaitLimit,
                          std::chrono::milliseconds(5)))
        << "round " << round << ": the interface did not come back";
  }
}

TEST_F(DeviceServerTest, PathsThatNameNoServedInterfaceAreNotFound) {
  const std::u16string unknown =
      u"\\\\?\\USB#VID_1234&PID_0003&MI_01#9&1&0&0002#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\Capture_01";
  SetLastError(0xdeadbeef);
  EXPECT_EQ(CreateFileW(unknown.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

}  // namespace

// Device I/O between device files (CreateFileW, DeviceIoControl, GetOverlappedResult) and a
// device host in another process.
#include <windows.h>
#include <w32/devwire.h>

#include <gtest/gtest.h>
#include <testsupport/Wait.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"

namespace {

using w32::devwire::FrameHeader;

// A connection to the test device that speaks the frames itself; -1 if it cannot connect.
int RawConnect() {
  const std::string address = w32::devwire::DeviceSocketAddress("TestDevice");
  sockaddr_un socketAddress = {};
  socketAddress.sun_family = AF_UNIX;
  std::memcpy(socketAddress.sun_path, address.c_str(), address.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&socketAddress), sizeof socketAddress) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// Sends an echo request (I/O code 1) of `size` bytes, each byte the low byte of `id`, that takes
// `outputSize` bytes back (`size` by default), without waiting for room; returns what send
// returned.
ssize_t SendEcho(int fd, uint32_t id, uint32_t size, uint32_t outputSize = ~0u) {
  std::vector<BYTE> frame(sizeof(FrameHeader) + size, static_cast<BYTE>(id));
  const FrameHeader header = {w32::devwire::kRequest, id, 1, size, outputSize == ~0u ? size : outputSize};
  std::memcpy(frame.data(), &header, sizeof header);
  return send(fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Runs `work` on a thread until the end of the scope, then tells it to stop and joins it.
class Background {
 public:
  explicit Background(std::function<void(const std::atomic<bool>& stop)> work)
      : thread_([this, work = std::move(work)] { work(stop_); }) {}
  ~Background() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Runs the test device in a child process for the length of a test.
class DeviceIo : public ::testing::Test {
 protected:
  void SetUp() override {
    device_ = std::make_unique<ChildProcess>(std::vector<std::string>{TEST_DEVICE, "TestDevice"});
    ASSERT_EQ(device_->ReadLine(), "ready");
    event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  void TearDown() override {
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
    CloseHandle(event_);
    device_->Kill(SIGTERM);
    device_->Finish();
  }

  HANDLE Open(DWORD flags = FILE_FLAG_OVERLAPPED) {
    return CreateFileW(u"\\\\.\\TestDevice", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, flags, nullptr);
  }

  // Starts a request on file_; returns the OVERLAPPED, which must stay in place.
  void Start(DWORD code, const void* input, DWORD inputSize, void* output, DWORD outputSize) {
    overlapped_ = {};
    overlapped_.hEvent = event_;
    SetLastError(0xdeadbeef);
    ASSERT_FALSE(DeviceIoControl(file_, code, const_cast<void*>(input), inputSize, output, outputSize, nullptr,
                                 &overlapped_));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  }

  std::unique_ptr<ChildProcess> device_;
  HANDLE file_ = INVALID_HANDLE_VALUE;
  HANDLE event_ = nullptr;
  OVERLAPPED overlapped_ = {};
};

TEST_F(DeviceIo, RequestCompletesWithTheDriverStatusAndBytes) {
  file_ = Open();
  ASSERT_NE(file_, INVALID_HANDLE_VALUE) << GetLastError();
  BYTE input[24];
  for (int i = 0; i < 24; ++i) input[i] = static_cast<BYTE>(i * 7);
  BYTE output[32] = {};
  Start(1, input, sizeof input, output, sizeof output);
  DWORD bytes = 0;
  ASSERT_TRUE(GetOverlappedResult(file_, &overlapped_, &bytes, TRUE)) << GetLastError();
  EXPECT_EQ(bytes, 24u);
  EXPECT_EQ(std::memcmp(input, output, 24), 0);
  EXPECT_EQ(WaitForSingleObject(event_, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(HasOverlappedIoCompleted(&overlapped_));

  // A driver status comes back as the last error, unchanged.
  const DWORD status = 0xE0000035;
  Start(2, &status, 4, nullptr, 0);
  EXPECT_EQ(WaitForSingleObject(event_, INFINITE), WAIT_OBJECT_0);
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(GetOverlappedResult(file_, &overlapped_, &bytes, FALSE));
  EXPECT_EQ(GetLastError(), status);
  EXPECT_EQ(bytes, 0u);
}

TEST_F(DeviceIo, AMethodNeitherDeviceReadsTheOutputBufferAndAnswersIntoIt) {
  // The device answers with the output bytes it was sent, each one higher: a METHOD_NEITHER
  // driver may read the caller's output buffer (a property value to set is there), a buffered
  // one sees only the input.
  struct Case {
    const char* what;
    DWORD code;
    DWORD bytes;
    BYTE first;
  } cases[] = {
      {"METHOD_NEITHER", 39, 4, 11},
      {"METHOD_BUFFERED", 36, 0, 10},
  };
  file_ = Open();
  ASSERT_NE(file_, INVALID_HANDLE_VALUE) << GetLastError();
  for (const Case& c : cases) {
    const BYTE input[3] = {1, 2, 3};
    BYTE output[4] = {10, 20, 30, 40};
    Start(c.code, input, sizeof input, output, sizeof output);
    DWORD bytes = 99;
    ASSERT_TRUE(GetOverlappedResult(file_, &overlapped_, &bytes, TRUE)) << c.what << ": " << GetLastError();
    EXPECT_EQ(bytes, c.bytes) << c.what;
    EXPECT_EQ(output[0], c.first) << c.what;
    EXPECT_EQ(output[3], c.bytes == 4 ? 41 : 40) << c.what;
  }
}

TEST_F(DeviceIo, OneBufferExchangedInPlaceComesBackWithTheAnswer) {
  // Input and output in the same memory, as a caller that exchanges a record in place passes
  // them: the device sees the input as it was, and the answer replaces it.
  file_ = Open();
  ASSERT_NE(file_, INVALID_HANDLE_VALUE) << GetLastError();
  BYTE record[16];
  for (int i = 0; i < 16; ++i) record[i] = static_cast<BYTE>(100 + i);
  Start(39, record, 12, record + 4, 12);  // overlapping: the device answers its output bytes, one higher
  DWORD bytes = 0;
  ASSERT_TRUE(GetOverlappedResult(file_, &overlapped_, &bytes, TRUE)) << GetLastError();
  EXPECT_EQ(bytes, 12u);
  EXPECT_EQ(record[0], 100) << "before the output";
  EXPECT_EQ(record[4], 105) << "the first output byte, as it was sent, one higher";
  EXPECT_EQ(record[15], 116) << "the last output byte, as it was sent, one higher";
  Start(1, record, 16, record, 16);  // the same buffer both ways: echoed
  ASSERT_TRUE(GetOverlappedResult(file_, &overlapped_, &bytes, TRUE)) << GetLastError();
  EXPECT_EQ(bytes, 16u);
  EXPECT_EQ(record[4], 105);
}

TEST_F(DeviceIo, EveryCompletionStatusIsReadAsItWasSent) {
  // Whatever a device completes with, Win32 error or driver status, the request is complete and
  // the caller reads the same value, whichever way it asks. Internal keeps an NTSTATUS, so a
  // Win32 error whose number is STATUS_PENDING (ERROR_NO_MORE_ITEMS, 259 = 0x103) is no
  // request still running.
  struct Case {
    const char* what;
    DWORD status;
  } cases[] = {
      {"ERROR_NO_MORE_ITEMS (259, the number of STATUS_PENDING 0x103)", ERROR_NO_MORE_ITEMS},
      {"ERROR_MORE_DATA", ERROR_MORE_DATA},
      {"ERROR_GEN_FAILURE", ERROR_GEN_FAILURE},
      {"ERROR_OPERATION_ABORTED", ERROR_OPERATION_ABORTED},
      {"a driver status", 0xE0000035},
      {"a driver status ending in 0x103", 0xE0000103},
      {"the largest Win32 code", 0xFFFF},
  };
  file_ = Open();
  ASSERT_NE(file_, INVALID_HANDLE_VALUE) << GetLastError();
  HANDLE plain = Open(FILE_ATTRIBUTE_NORMAL);
  ASSERT_NE(plain, INVALID_HANDLE_VALUE) << GetLastError();
  for (const Case& c : cases) {
    Start(2, &c.status, sizeof c.status, nullptr, 0);
    ASSERT_EQ(WaitForSingleObject(event_, 20000), WAIT_OBJECT_0) << c.what;
    EXPECT_TRUE(HasOverlappedIoCompleted(&overlapped_)) << c.what;
    DWORD bytes = 99;
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(GetOverlappedResult(file_, &overlapped_, &bytes, FALSE)) << c.what;
    EXPECT_EQ(GetLastError(), c.status) << c.what;
    EXPECT_EQ(bytes, 0u) << c.what;
    // Only a request seen complete is waited for: were it taken for one in progress, a wait
    // would never end.
    if (!HasOverlappedIoCompleted(&overlapped_)) continue;
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(GetOverlappedResult(file_, &overlapped_, &bytes, TRUE)) << c.what;
    EXPECT_EQ(GetLastError(), c.status) << c.what;
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(DeviceIoControl(plain, 2, const_cast<DWORD*>(&c.status), sizeof c.status, nullptr, 0, &bytes,
                                 nullptr))
        << c.what;
    EXPECT_EQ(GetLastError(), c.status) << c.what;
  }
  CloseHandle(plain);
}

TEST_F(DeviceIo, GetOverlappedResultWithAndWithoutWaiting) {
  file_ = Open();
  char output[8] = {};
  Start(5, nullptr, 0, output, sizeof output);
  DWORD bytes = 99;
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(GetOverlappedResult(file_, &overlapped_, &bytes, FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));
  EXPECT_EQ(WaitForSingleObject(event_, 0), WAIT_TIMEOUT) << "the event was reset when the request started";
  EXPECT_TRUE(GetOverlappedResult(file_, &overlapped_, &bytes, TRUE));
  EXPECT_EQ(bytes, 4u);
  EXPECT_EQ(std::string(output, 4), "late");
}

TEST_F(DeviceIo, WithoutAnEventTheFileHandleIsWaitedFor) {
  file_ = Open();
  char output[8] = {};
  OVERLAPPED overlapped = {};
  ASSERT_FALSE(DeviceIoControl(file_, 5, nullptr, 0, output, sizeof output, nullptr, &overlapped));
  DWORD bytes = 0;
  EXPECT_TRUE(GetOverlappedResult(file_, &overlapped, &bytes, TRUE));
  EXPECT_EQ(bytes, 4u);
}

TEST_F(DeviceIo, NonOverlappedHandleCompletesBeforeReturning) {
  file_ = Open(FILE_ATTRIBUTE_NORMAL);
  ASSERT_NE(file_, INVALID_HANDLE_VALUE);
  DWORD value = 0x12345678, echoed = 0, bytes = 0;
  EXPECT_TRUE(DeviceIoControl(file_, 1, &value, 4, &echoed, 4, &bytes, nullptr));
  EXPECT_EQ(bytes, 4u);
  EXPECT_EQ(echoed, value);
  const DWORD status = 0xE0000007;
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(DeviceIoControl(file_, 2, const_cast<DWORD*>(&status), 4, nullptr, 0, &bytes, nullptr));
  EXPECT_EQ(GetLastError(), status);
}

TEST_F(DeviceIo, RefusalsBeforeAnythingIsSent) {
  SetLastError(0xdeadbeef);
  EXPECT_EQ(CreateFileW(u"\\\\.\\NoSuchDevice", GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  SetLastError(0xdeadbeef);
  EXPECT_EQ(CreateFileW(u"C:\\file.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));

  file_ = Open();
  std::vector<BYTE> big(64 * 1024 + 1);
  OVERLAPPED overlapped = {};
  struct Case {
    DWORD inSize;
    DWORD outSize;
  } cases[] = {{64 * 1024 + 1, 0}, {0, 64 * 1024 + 1}};
  for (const Case& c : cases) {
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(DeviceIoControl(file_, 1, big.data(), c.inSize, big.data(), c.outSize, nullptr, &overlapped));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << c.inSize << " " << c.outSize;
  }
  // 64 KiB exactly goes through.
  Start(1, big.data(), 64 * 1024, big.data(), 64 * 1024);
  DWORD bytes = 0;
  EXPECT_TRUE(GetOverlappedResult(file_, &overlapped_, &bytes, TRUE));
  EXPECT_EQ(bytes, 64u * 1024);

  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(DeviceIoControl(event, 1, nullptr, 0, nullptr, 0, nullptr, &overlapped));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  CloseHandle(event);
}

TEST_F(DeviceIo, DeviceSignalsACallerEventAcrossProcesses) {
  file_ = Open();
  HANDLE notify = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  for (DWORD code : {4u, 7u}) {
    const uint64_t value = reinterpret_cast<UINT_PTR>(notify);
    Start(code, &value, sizeof value, nullptr, 0);
    DWORD bytes;
    EXPECT_TRUE(GetOverlappedResult(file_, &overlapped_, &bytes, TRUE));
    EXPECT_EQ(WaitForSingleObject(notify, 20000), WAIT_OBJECT_0) << "code " << code;
  }
  // A handle that is not an event of ours is ignored.
  HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
  const uint64_t notAnEvent = reinterpret_cast<UINT_PTR>(mutex);
  Start(4, &notAnEvent, sizeof notAnEvent, nullptr, 0);
  DWORD bytes;
  EXPECT_TRUE(GetOverlappedResult(file_, &overlapped_, &bytes, TRUE));
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
  ReleaseMutex(mutex);
  CloseHandle(mutex);
  CloseHandle(notify);
}

// True once the thread `tid` of this process sleeps (its state in /proc is S), so that a test
// acts on a wait that has blocked.
bool ThreadSleeps(pid_t tid) {
  if (tid == 0) return false;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", tid);
  FILE* stat = std::fopen(path, "r");
  if (stat == nullptr) return false;
  char line[512] = {};
  const bool read = std::fgets(line, sizeof line, stat) != nullptr;
  std::fclose(stat);
  const char* end = read ? std::strrchr(line, ')') : nullptr;
  return end != nullptr && end[1] == ' ' && end[2] == 'S';
}

// A thread that prepares, then waits in the background.
class Waiter {
 public:
  Waiter(std::function<void()> prepare, std::function<DWORD()> wait)
      : thread_([this, prepare = std::move(prepare), wait = std::move(wait)] {
          prepare();
          tid_ = gettid();
          result_ = wait();
          done_ = true;
        }) {}
  ~Waiter() {
    if (thread_.joinable()) thread_.join();
  }
  bool Blocked() const { return !done_ && ThreadSleeps(tid_); }
  DWORD Join() {
    thread_.join();
    return result_;
  }

 private:
  std::atomic<pid_t> tid_{0};
  std::atomic<bool> done_{false};
  DWORD result_ = WAIT_FAILED;
  std::thread thread_;
};

// Has the device signal `notify` through `file` once, so that the connection is known to signal
// it and the calling thread is the last to have sent on it.
void SignalThrough(HANDLE file, HANDLE notify) {
  OVERLAPPED overlapped = {};
  const uint64_t value = reinterpret_cast<UINT_PTR>(notify);
  ASSERT_FALSE(DeviceIoControl(file, 4, const_cast<uint64_t*>(&value), sizeof value, nullptr, 0, nullptr, &overlapped));
  DWORD bytes;
  ASSERT_TRUE(GetOverlappedResult(file, &overlapped, &bytes, TRUE)) << GetLastError();
  ASSERT_EQ(WaitForSingleObject(notify, 20000), WAIT_OBJECT_0);
}

// An alertable wait on a thread of the stand-in, which APCs can be queued to, on an event that
// `file` signals.
struct AlertableWait {
  HANDLE file;
  HANDLE event;
  std::atomic<pid_t> tid{0};
  DWORD result = WAIT_FAILED;
};

DWORD WINAPI WaitAlertably(LPVOID parameter) {
  auto* wait = static_cast<AlertableWait*>(parameter);
  SignalThrough(wait->file, wait->event);
  wait->tid = gettid();
  wait->result = WaitForSingleObjectEx(wait->event, 20000, TRUE);
  return 0;
}

TEST_F(DeviceIo, OthersUseAConnectionThatAWaitingThreadReads) {
  // A thread waits for an event the device signals through file_, and reads file_ itself while
  // it waits (it sent on it last); requests of other threads on file_ meanwhile complete all
  // the same, and the event, when it comes, ends the wait.
  file_ = Open();
  HANDLE notify = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  Waiter waiter([this, notify] { SignalThrough(file_, notify); },
                [notify] { return WaitForSingleObject(notify, 20000); });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return waiter.Blocked(); }));
  for (DWORD round = 0; round < 20; ++round) {
    DWORD value = 0x5100 + round, echoed = 0;
    Start(1, &value, 4, &echoed, 4);
    DWORD bytes = 0;
    ASSERT_TRUE(GetOverlappedResult(file_, &overlapped_, &bytes, TRUE)) << "round " << round << ": " << GetLastError();
    EXPECT_EQ(echoed, value) << "round " << round;
  }
  const uint64_t value = reinterpret_cast<UINT_PTR>(notify);
  Start(7, &value, sizeof value, nullptr, 0);  // signals 50 ms later
  EXPECT_EQ(WaitForSingleObject(event_, 20000), WAIT_OBJECT_0);
  EXPECT_EQ(waiter.Join(), WAIT_OBJECT_0);
  CloseHandle(notify);
}

TEST_F(DeviceIo, AWaitReadingItsConnectionIsWokenByEverythingElse) {
  // A thread waiting on an event that file_ signals, and on an event of this process, is woken
  // by SetEvent from another thread; an alertable one by an APC.
  file_ = Open();
  HANDLE notify = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE local = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  {
    Waiter waiter([&] { SignalThrough(file_, notify); }, [&] {
      const HANDLE handles[2] = {notify, local};
      return WaitForMultipleObjects(2, handles, FALSE, 20000);
    });
    ASSERT_TRUE(testsupport::WaitUntil([&] { return waiter.Blocked(); }));
    SetEvent(local);
    EXPECT_EQ(waiter.Join(), WAIT_OBJECT_0 + 1);
  }
  AlertableWait wait{file_, notify};
  HANDLE thread = CreateThread(nullptr, 0, WaitAlertably, &wait, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return ThreadSleeps(wait.tid); }));
  ASSERT_NE(QueueUserAPC([](ULONG_PTR) {}, thread, 0), 0u) << GetLastError();
  ASSERT_EQ(WaitForSingleObject(thread, 20000), WAIT_OBJECT_0);
  EXPECT_EQ(wait.result, static_cast<DWORD>(WAIT_IO_COMPLETION));
  CloseHandle(thread);
  CloseHandle(local);
  CloseHandle(notify);
}

TEST_F(DeviceIo, AWaitReadingOneConnectionGetsASignalFromAnother) {
  // The waiting thread reads file_, whose signals it knows; the other event comes through a
  // second connection that no thread reads when its signal arrives. It still ends the wait.
  file_ = Open();
  HANDLE second = Open();
  ASSERT_NE(second, INVALID_HANDLE_VALUE) << GetLastError();
  HANDLE known = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE unknown = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  Waiter waiter([&] { SignalThrough(file_, known); }, [&] {
    const HANDLE handles[2] = {known, unknown};
    return WaitForMultipleObjects(2, handles, FALSE, 20000);
  });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return waiter.Blocked(); }));
  OVERLAPPED overlapped = {};
  const uint64_t value = reinterpret_cast<UINT_PTR>(unknown);
  ASSERT_FALSE(DeviceIoControl(second, 7, const_cast<uint64_t*>(&value), sizeof value, nullptr, 0, nullptr,
                               &overlapped));
  DWORD bytes;
  ASSERT_TRUE(GetOverlappedResult(second, &overlapped, &bytes, TRUE)) << GetLastError();
  EXPECT_EQ(waiter.Join(), WAIT_OBJECT_0 + 1);
  CloseHandle(second);
  CloseHandle(unknown);
  CloseHandle(known);
}

TEST_F(DeviceIo, RequestCompletesWhileItsCallerNeverWaits) {
  // The caller neither waits nor asks for the result; it only looks at the OVERLAPPED. The
  // answer must still be read for it, though no thread of the process blocks anywhere.
  file_ = Open();
  DWORD value = 0xCAFE, echoed = 0;
  Start(1, &value, 4, &echoed, 4);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return HasOverlappedIoCompleted(&overlapped_); }));
  EXPECT_EQ(overlapped_.Internal, static_cast<ULONG_PTR>(ERROR_SUCCESS));
  EXPECT_EQ(echoed, value);
}

TEST_F(DeviceIo, DeadDeviceCompletesPendingRequestsAndFailsLaterCalls) {
  file_ = Open();
  Start(3, nullptr, 0, nullptr, 0);
  EXPECT_EQ(WaitForSingleObject(event_, 0), WAIT_TIMEOUT);
  device_->Kill(SIGKILL);
  EXPECT_EQ(WaitForSingleObject(event_, 20000), WAIT_OBJECT_0);
  DWORD bytes;
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(GetOverlappedResult(file_, &overlapped_, &bytes, FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
  OVERLAPPED later = {};
  later.hEvent = event_;
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(DeviceIoControl(file_, 1, nullptr, 0, nullptr, 0, nullptr, &later));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
  // Once the process is gone for good, its device name no longer connects (until then its
  // listening socket may still take a connection while the process is being torn down).
  device_->Finish();
  SetLastError(0xdeadbeef);
  EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(DeviceIo, CloseAndCancelAbortRequestsInProgress) {
  file_ = Open();
  Start(3, nullptr, 0, nullptr, 0);
  EXPECT_TRUE(CancelIo(file_));
  DWORD bytes;
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(GetOverlappedResult(file_, &overlapped_, &bytes, TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));

  Start(3, nullptr, 0, nullptr, 0);
  CloseHandle(file_);
  file_ = INVALID_HANDLE_VALUE;
  EXPECT_EQ(WaitForSingleObject(event_, 0), WAIT_OBJECT_0);
  EXPECT_EQ(overlapped_.Internal, static_cast<ULONG_PTR>(0xC0000120u)) << "STATUS_CANCELLED, as Windows keeps it";
}

TEST_F(DeviceIo, RequestDroppedByTheDeviceFails) {
  file_ = Open();
  Start(6, nullptr, 0, nullptr, 0);
  DWORD bytes;
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(GetOverlappedResult(file_, &overlapped_, &bytes, TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
}

TEST_F(DeviceIo, MalformedFramesDropOnlyTheirConnection) {
  file_ = Open();
  const std::string address = w32::devwire::DeviceSocketAddress("TestDevice");
  sockaddr_un socketAddress = {};
  socketAddress.sun_family = AF_UNIX;
  std::memcpy(socketAddress.sun_path, address.c_str(), address.size() + 1);
  for (int round = 0; round < 50; ++round) {
    const int raw = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    ASSERT_EQ(connect(raw, reinterpret_cast<sockaddr*>(&socketAddress), sizeof socketAddress), 0);
    const char garbage[] = "not a frame at all, just bytes";
    const size_t sizes[] = {1, 8, sizeof garbage};
    send(raw, garbage, sizes[round % 3], MSG_NOSIGNAL);
    w32::devwire::FrameHeader lying = {w32::devwire::kRequest, 1, 1, 1000, 0};  // claims more input than sent
    send(raw, &lying, sizeof lying, MSG_NOSIGNAL);
    close(raw);

    DWORD value = static_cast<DWORD>(round), echoed = 0, bytes = 0;
    Start(1, &value, 4, &echoed, 4);
    ASSERT_TRUE(GetOverlappedResult(file_, &overlapped_, &bytes, TRUE)) << "round " << round;
    EXPECT_EQ(echoed, value);
  }
}

TEST_F(DeviceIo, ClientsThatNeverReadCostTheOthersNothing) {
  // Flooders send large requests as fast as the host takes them and never read an answer; one
  // that is dropped comes back. Every round trip of a client that reads must still complete
  // within a deadline far above its usual time (a host that waits on a full socket stalls
  // for seconds).
  constexpr int kFlooders = 16;
  constexpr uint32_t kSize = 64 * 1024;
  std::atomic<int> filled{0};  // flooders whose socket has been full at least once
  Background flood([&](const std::atomic<bool>& stop) {
    int fds[kFlooders];
    bool full[kFlooders] = {};
    uint32_t id = 0;
    for (int& fd : fds) fd = RawConnect();
    while (!stop) {
      pollfd polls[kFlooders];
      for (int i = 0; i < kFlooders; ++i) {
        if (fds[i] < 0) fds[i] = RawConnect();
        polls[i] = {fds[i], POLLOUT, 0};
      }
      poll(polls, kFlooders, 50);
      for (int i = 0; i < kFlooders; ++i) {
        while (fds[i] >= 0 && SendEcho(fds[i], ++id, kSize) >= 0) {
        }
        if (fds[i] >= 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
          close(fds[i]);
          fds[i] = -1;
        } else if (fds[i] >= 0 && !full[i]) {
          full[i] = true;
          ++filled;
        }
      }
    }
    for (int fd : fds)
      if (fd >= 0) close(fd);
  });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return filled.load() == kFlooders; })) << filled.load();

  file_ = Open();
  ASSERT_NE(file_, INVALID_HANDLE_VALUE) << GetLastError();
  for (DWORD round = 0; round < 10; ++round) {
    DWORD value = 0x5000 + round, echoed = 0, bytes = 0;
    Start(1, &value, sizeof value, &echoed, sizeof echoed);
    ASSERT_EQ(WaitForSingleObject(event_, 3000), WAIT_OBJECT_0) << "round " << round << ": the host stalled";
    ASSERT_TRUE(GetOverlappedResult(file_, &overlapped_, &bytes, FALSE)) << GetLastError();
    EXPECT_EQ(echoed, value) << "round " << round;
  }
}

TEST_F(DeviceIo, AnswersWaitForAClientThatReadsLate) {
  // A client sends requests while the host takes them, reading nothing; then another client is
  // served; then the first reads: every answer comes, in order, with its bytes.
  constexpr uint32_t kSize = 64 * 1024;
  const int raw = RawConnect();
  ASSERT_GE(raw, 0) << errno;
  uint32_t sent = 0;
  for (pollfd room = {raw, POLLOUT, 0}; sent < 64;) {
    if (SendEcho(raw, sent + 1, kSize) >= 0) {
      ++sent;
      continue;
    }
    ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
    if (poll(&room, 1, 500) != 1) break;  // the host takes no more until this client reads
  }
  ASSERT_GT(sent, 0u);

  file_ = Open();
  ASSERT_NE(file_, INVALID_HANDLE_VALUE) << GetLastError();
  DWORD value = 0xFEED, echoed = 0, bytes = 0;
  Start(1, &value, sizeof value, &echoed, sizeof echoed);
  ASSERT_EQ(WaitForSingleObject(event_, 3000), WAIT_OBJECT_0) << "the host stalled";
  ASSERT_TRUE(GetOverlappedResult(file_, &overlapped_, &bytes, FALSE)) << GetLastError();
  EXPECT_EQ(echoed, value);

  std::vector<BYTE> frame(w32::devwire::kMaxFrame + 1);
  for (uint32_t id = 1; id <= sent; ++id) {
    pollfd answer = {raw, POLLIN, 0};
    ASSERT_EQ(poll(&answer, 1, 20000), 1) << "answer " << id << " of " << sent;
    const ssize_t got = recv(raw, frame.data(), frame.size(), 0);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof(FrameHeader) + kSize)) << "answer " << id << " of " << sent;
    FrameHeader header;
    std::memcpy(&header, frame.data(), sizeof header);
    EXPECT_EQ(header.kind, w32::devwire::kComplete);
    EXPECT_EQ(header.id, id);
    EXPECT_EQ(header.value1, static_cast<uint32_t>(ERROR_SUCCESS));
    EXPECT_EQ(header.value2, kSize);
    EXPECT_EQ(frame[sizeof header + kSize - 1], static_cast<BYTE>(id)) << "answer " << id;
  }
  close(raw);
}

TEST_F(DeviceIo, RequestOverTheLargestTransferDropsItsConnection) {
  struct Case {
    const char* what;
    uint32_t size;
    bool answered;
  } cases[] = {
      {"64 KiB of input", 64 * 1024, true},
      {"64 KiB + 1 of input", 64 * 1024 + 1, false},
  };
  for (const Case& c : cases) {
    const int raw = RawConnect();
    ASSERT_GE(raw, 0) << errno;
    ASSERT_GE(SendEcho(raw, 1, c.size, 16), 0) << c.what << " " << errno;
    std::vector<BYTE> frame(w32::devwire::kMaxFrame + 2);
    pollfd answer = {raw, POLLIN, 0};
    ASSERT_EQ(poll(&answer, 1, 20000), 1) << c.what;
    const ssize_t got = recv(raw, frame.data(), frame.size(), 0);
    if (c.answered)
      EXPECT_EQ(got, static_cast<ssize_t>(sizeof(FrameHeader) + 16)) << c.what;
    else
      EXPECT_EQ(got, 0) << c.what << ": the connection is dropped, not answered";
    close(raw);
  }
}

// The CPU time the test device's process has used, as the device reports it (I/O code 8).
uint64_t HostCpuMicroseconds(HANDLE file) {
  uint64_t value = 0;
  DWORD bytes = 0;
  if (!DeviceIoControl(file, 8, nullptr, 0, &value, sizeof value, &bytes, nullptr) || bytes != sizeof value)
    return ~0ull;
  return value;
}

TEST(DeviceHostDescriptors, OutOfDescriptorsTheHostWaitsAndServesAgain) {
  // The host may hold few descriptors; more clients connect than it can accept. It must neither
  // spin on the listener that stays readable nor stop serving once descriptors are free.
  constexpr int kLimit = 32;
  ChildProcess device({TEST_DEVICE, "TestDevice", std::to_string(kLimit)});
  ASSERT_EQ(device.ReadLine(), "ready");
  HANDLE file = CreateFileW(u"\\\\.\\TestDevice", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
  std::vector<int> clients;
  for (int i = 0; i < kLimit + 8; ++i) {
    const int fd = RawConnect();
    EXPECT_GE(fd, 0) << "client " << i << ": " << errno;
    if (fd >= 0) clients.push_back(fd);
  }
  ASSERT_FALSE(clients.empty());
  // The last client waits to be accepted; its request is answered once the host accepts again.
  const int last = clients.back();
  clients.pop_back();
  EXPECT_GE(SendEcho(last, 7, 16), 0) << errno;

  const uint64_t before = HostCpuMicroseconds(file);
  const auto window = std::chrono::milliseconds(1500);
  std::this_thread::sleep_for(window);  // the span over which the host's CPU time is measured
  const uint64_t after = HostCpuMicroseconds(file);
  ASSERT_NE(before, ~0ull) << GetLastError();
  ASSERT_NE(after, ~0ull) << GetLastError();
  EXPECT_LT(after - before, 1500000u * 3 / 10) << "microseconds of CPU time over 1.5 s: the host spins";

  for (int fd : clients) close(fd);
  pollfd answer = {last, POLLIN, 0};
  EXPECT_EQ(poll(&answer, 1, 20000), 1) << "the waiting client was never served";
  std::vector<BYTE> frame(w32::devwire::kMaxFrame);
  EXPECT_EQ(recv(last, frame.data(), frame.size(), MSG_DONTWAIT), static_cast<ssize_t>(sizeof(FrameHeader) + 16));
  close(last);

  HANDLE later = CreateFileW(u"\\\\.\\TestDevice", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(later, INVALID_HANDLE_VALUE) << GetLastError();
  EXPECT_NE(HostCpuMicroseconds(later), ~0ull) << "a new client is served: " << GetLastError();
  CloseHandle(later);
  CloseHandle(file);
  device.Kill(SIGTERM);
  EXPECT_EQ(device.Finish(), 0);
}

}  // namespace

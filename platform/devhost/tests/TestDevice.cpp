// Test helper: a device host serving dev/<name> (argument) with behaviours chosen by I/O code.
// Prints "ready" once serving; runs until SIGINT or SIGTERM. A second argument lowers the
// process's limit of open file descriptors to that number once it serves.
//   1 echo the input            2 status = first input u32, no output
//   3 never complete            4 signal the event in the input (u64), then complete
//   5 complete after 100 ms     6 drop the request without an answer
//   7 signal the event in the input after 50 ms, complete at once
//   8 the CPU time the process has used so far, in microseconds (u64)
#include <devhost/DeviceHost.h>

#include <w32/winerror.h>

#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <csignal>
#include <cstring>
#include <list>
#include <memory>
#include <vector>

namespace {

class TestDevice : public devhost::Device {
 public:
  explicit TestDevice(devhost::DeviceHost& host) : host_(host) {}

  void OnIoControl(std::unique_ptr<devhost::Request> request) override {
    const auto& input = request->Input();
    switch (request->Code()) {
      case 1:
        request->Complete(ERROR_SUCCESS, input.data(), static_cast<DWORD>(input.size()));
        break;
      case 2: {
        DWORD status = 0;
        if (input.size() >= 4) std::memcpy(&status, input.data(), 4);
        request->Complete(status);
        break;
      }
      case 3:
        kept_.push_back(std::move(request));
        break;
      case 4:
        request->Caller().SignalEvent(Handle(input));
        request->Complete(ERROR_SUCCESS);
        break;
      case 5: {
        auto shared = std::shared_ptr<devhost::Request>(std::move(request));
        int* id = new int(0);
        *id = host_.AddTimer(std::chrono::milliseconds(100), [this, shared, id] {
          shared->Complete(ERROR_SUCCESS, "late", 4);
          host_.CancelTimer(*id);
          delete id;
        });
        break;
      }
      case 6:
        break;  // the request is destroyed unanswered
      case 7: {
        std::weak_ptr<devhost::Connection> caller = request->CallerPointer();
        const uint64_t handle = Handle(input);
        int* id = new int(0);
        *id = host_.AddTimer(std::chrono::milliseconds(50), [this, caller, handle, id] {
          if (auto connection = caller.lock()) connection->SignalEvent(handle);
          host_.CancelTimer(*id);
          delete id;
        });
        request->Complete(ERROR_SUCCESS);
        break;
      }
      case 8: {
        rusage usage = {};
        getrusage(RUSAGE_SELF, &usage);
        const uint64_t microseconds =
            static_cast<uint64_t>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000u +
            static_cast<uint64_t>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
        request->Complete(ERROR_SUCCESS, &microseconds, sizeof microseconds);
        break;
      }
      case 36:    // function 9, METHOD_BUFFERED: the caller's output bytes do not travel
      case 39: {  // function 9, METHOD_NEITHER: they follow the input
        // Answers with the output bytes it was sent, each one higher.
        const size_t sent = request->Code() == 39 ? std::min<size_t>(request->OutputSize(), input.size()) : 0;
        std::vector<BYTE> answer(input.end() - static_cast<std::ptrdiff_t>(sent), input.end());
        for (BYTE& byte : answer) ++byte;
        request->Complete(ERROR_SUCCESS, answer.data(), static_cast<DWORD>(answer.size()));
        break;
      }
      default:
        request->Complete(ERROR_INVALID_FUNCTION);
    }
  }

 private:
  static uint64_t Handle(const std::vector<BYTE>& input) {
    uint64_t handle = 0;
    if (input.size() >= 8) std::memcpy(&handle, input.data(), 8);
    return handle;
  }

  devhost::DeviceHost& host_;
  std::list<std::unique_ptr<devhost::Request>> kept_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) return 2;
  // The device ends with the test that started it, even when that test dies without stopping it
  // (an orphan would keep the test's inherited descriptors open).
  const pid_t parent = getppid();
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) return 1;
  devhost::DeviceHost host;
  host.StopOnSignals();
  TestDevice device(host);
  const DWORD error = host.Serve(argv[1], &device);
  if (error != ERROR_SUCCESS) {
    std::printf("error %u\n", error);
    return 1;
  }
  if (argc == 3) {
    rlimit limit = {};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::strtoul(argv[2], nullptr, 10);
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      std::printf("setrlimit failed\n");
      return 1;
    }
  }
  std::printf("ready\n");
  std::fflush(stdout);
  host.Run();
  return 0;
}

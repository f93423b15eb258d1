// A 24-byte IOCTL_KS_PROPERTY round trip from this process to a kernel device in another one
// (DeviceIoControl on the filter's interface path, through the kernel device server and its IRP
// to ks.sys, which answers KSPROPERTY_PIN_CTYPES from the filter's descriptor), against the
// DeviceIoControl round trip of the device I/O benchmark (24 bytes to an echoing device of a
// plain device host in another process), in the same run. Both overlapped, then
// GetOverlappedResult; argument 1: another thread of the process is blocked in a wait meanwhile.
// Run pinned and compare:
//   taskset -c 0 ks_ioctl_bench --benchmark_repetitions=12
//                               --benchmark_enable_random_interleaving=true
//                               --benchmark_report_aggregates_only=true
#include <windows.h>
#include <devhost/DeviceHost.h>
#include <w32/devinterface.h>

#include <benchmark/benchmark.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "KsIoctlBench.h"

namespace {

pid_t g_children[2] = {-1, -1};

class EchoDevice : public devhost::Device {
 public:
  void OnIoControl(std::unique_ptr<devhost::Request> request) override {
    request->Complete(ERROR_SUCCESS, request->Input().data(), request->InputSize());
  }
};

// Round trips of `code` with the input and an output of `outputSize` bytes on `path`.
void RoundTrips(benchmark::State& state, const std::u16string& path, DWORD code, std::vector<uint8_t> input,
                DWORD outputSize) {
  HANDLE device = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
  if (device == INVALID_HANDLE_VALUE) {
    state.SkipWithError("cannot open the device");
    return;
  }
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread waiter;
  if (state.range(0) != 0) waiter = std::thread([stop] { WaitForSingleObject(stop, INFINITE); });
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::vector<uint8_t> output(outputSize);
  bool failed = false;
  for (auto _ : state) {
    OVERLAPPED overlapped = {};
    overlapped.hEvent = event;
    DWORD bytes = 0;
    if (DeviceIoControl(device, code, input.data(), static_cast<DWORD>(input.size()), output.data(), outputSize,
                        nullptr, &overlapped))
      continue;
    if (GetLastError() != ERROR_IO_PENDING || !GetOverlappedResult(device, &overlapped, &bytes, TRUE)) failed = true;
  }
  if (failed) state.SkipWithError("a request failed");
  CloseHandle(event);
  CloseHandle(device);
  SetEvent(stop);
  if (waiter.joinable()) waiter.join();
  CloseHandle(stop);
}

void DeviceIoControlRoundTrip(benchmark::State& state) {
  RoundTrips(state, u"\\\\.\\BenchDevice", 1, std::vector<uint8_t>(24), 24);
}
BENCHMARK(DeviceIoControlRoundTrip)->Arg(0)->Arg(1)->UseRealTime();

void KsPropertyRoundTrip(benchmark::State& state) {
  GUID audio{};
  w32::GuidFromString(std::string_view(kAudioCategory), &audio);
  RoundTrips(state, w32::DeviceInterfacePath(audio, kBenchInstance, kBenchReference), IoctlKsProperty(),
             PinCountRequest(), sizeof(uint32_t));
}
BENCHMARK(KsPropertyRoundTrip)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  char root[] = "/tmp/tavorn-bench-XXXXXX";
  setenv("TAVORN_ROOT", mkdtemp(root), 1);

  // The hosts are forked before this process starts any thread.
  int ready[2];
  (void)!pipe(ready);
  g_children[0] = fork();
  if (g_children[0] == 0) {
    devhost::DeviceHost host;
    host.StopOnSignals();
    EchoDevice device;
    host.Serve("BenchDevice", &device);
    (void)!write(ready[1], "d", 1);
    host.Run();
    _exit(0);
  }
  g_children[1] = fork();
  if (g_children[1] == 0) _exit(RunBenchKernelHost(ready[1]));
  for (int started = 0; started < 2; ++started) {
    char flag;
    if (read(ready[0], &flag, 1) != 1) {
      std::fprintf(stderr, "a host did not start\n");
      for (pid_t child : g_children) kill(child, SIGKILL);
      return 1;
    }
  }

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  int exitCode = 0;
  for (pid_t child : g_children) {
    kill(child, SIGTERM);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "a host ended with %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
      exitCode = 1;
    }
  }
  return exitCode;
}

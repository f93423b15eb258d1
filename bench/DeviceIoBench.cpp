// A 24-byte DeviceIoControl round trip (overlapped, then GetOverlappedResult) to a device host in
// another process, against a raw AF_UNIX SOCK_SEQPACKET ping-pong of the same size between two
// processes, in the same run. Run pinned (taskset -c 0) and compare the two:
//   taskset -c 0 device_io_bench --benchmark_repetitions=12
//                                --benchmark_enable_random_interleaving=true
//                                --benchmark_report_aggregates_only=true
#include <windows.h>
#include <devhost/DeviceHost.h>

#include <benchmark/benchmark.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

namespace {

int g_rawSocket = -1;
pid_t g_children[2] = {-1, -1};

class EchoDevice : public devhost::Device {
 public:
  void OnIoControl(std::unique_ptr<devhost::Request> request) override {
    request->Complete(ERROR_SUCCESS, request->Input().data(), request->InputSize());
  }
};

void RawPingPong(benchmark::State& state) {
  char buffer[24] = {};
  for (auto _ : state) {
    send(g_rawSocket, buffer, sizeof buffer, 0);
    recv(g_rawSocket, buffer, sizeof buffer, 0);
  }
}
BENCHMARK(RawPingPong)->UseRealTime();

// Argument 1: another thread of the process is blocked in a wait meanwhile, as in the service
// and the control panel, so that the connection goes back to the I/O thread after each answer.
void DeviceIoControlRoundTrip(benchmark::State& state) {
  HANDLE device = CreateFileW(u"\\\\.\\BenchDevice", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
  if (device == INVALID_HANDLE_VALUE) {
    state.SkipWithError("cannot open the device");
    return;
  }
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread waiter;
  if (state.range(0) != 0) waiter = std::thread([stop] { WaitForSingleObject(stop, INFINITE); });
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  BYTE input[24] = {}, output[24];
  for (auto _ : state) {
    OVERLAPPED overlapped = {};
    overlapped.hEvent = event;
    DWORD bytes = 0;
    if (!DeviceIoControl(device, 1, input, sizeof input, output, sizeof output, nullptr, &overlapped) &&
        GetLastError() == ERROR_IO_PENDING)
      GetOverlappedResult(device, &overlapped, &bytes, TRUE);
  }
  CloseHandle(event);
  CloseHandle(device);
  SetEvent(stop);
  if (waiter.joinable()) waiter.join();
  CloseHandle(stop);
}
BENCHMARK(DeviceIoControlRoundTrip)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  char root[] = "/tmp/tavorn-bench-XXXXXX";
  setenv("TAVORN_ROOT", mkdtemp(root), 1);

  // The peers are forked before this process starts any thread.
  int pair[2];
  socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair);
  g_children[0] = fork();
  if (g_children[0] == 0) {
    close(pair[0]);
    char buffer[24];
    while (recv(pair[1], buffer, sizeof buffer, 0) > 0) send(pair[1], buffer, sizeof buffer, 0);
    _exit(0);
  }
  close(pair[1]);
  g_rawSocket = pair[0];

  int ready[2];
  (void)!pipe(ready);
  g_children[1] = fork();
  if (g_children[1] == 0) {
    devhost::DeviceHost host;
    host.StopOnSignals();
    EchoDevice device;
    host.Serve("BenchDevice", &device);
    (void)!write(ready[1], "r", 1);
    host.Run();
    _exit(0);
  }
  char flag;
  (void)!read(ready[0], &flag, 1);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  close(g_rawSocket);
  kill(g_children[1], SIGTERM);
  for (pid_t child : g_children) waitpid(child, nullptr, 0);
  return 0;
}

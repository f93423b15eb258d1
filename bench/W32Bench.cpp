// Synchronisation costs of the stand-in against the C++ standard library in the same run:
//  - an event ping-pong between two threads (SetEvent + WaitForSingleObject) against the same
//    ping-pong on std::mutex + std::condition_variable;
//  - uncontended critical-section enter and leave against std::recursive_mutex.
// Run pinned to one CPU (taskset -c 0) to compare like with like; report the ratios.
#include <windows.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

void EventPingPong(benchmark::State& state) {
  HANDLE ping = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE pong = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  std::atomic<bool> stop{false};
  std::thread partner([&] {
    for (;;) {
      WaitForSingleObject(ping, INFINITE);
      if (stop) break;
      SetEvent(pong);
    }
  });
  for (auto _ : state) {
    SetEvent(ping);
    WaitForSingleObject(pong, INFINITE);
  }
  stop = true;
  SetEvent(ping);
  partner.join();
  CloseHandle(ping);
  CloseHandle(pong);
}
BENCHMARK(EventPingPong)->UseRealTime();

// An auto-reset event made of the standard library's parts, as a fair baseline.
struct StdEvent {
  std::mutex lock;
  std::condition_variable changed;
  bool signalled = false;

  void Set() {
    {
      std::lock_guard<std::mutex> guard(lock);
      signalled = true;
    }
    changed.notify_one();
  }
  void Wait() {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [this] { return signalled; });
    signalled = false;
  }
};

void StdPingPong(benchmark::State& state) {
  StdEvent ping, pong;
  std::atomic<bool> stop{false};
  std::thread partner([&] {
    for (;;) {
      ping.Wait();
      if (stop) break;
      pong.Set();
    }
  });
  for (auto _ : state) {
    ping.Set();
    pong.Wait();
  }
  stop = true;
  ping.Set();
  partner.join();
}
BENCHMARK(StdPingPong)->UseRealTime();

void CriticalSectionEnterLeave(benchmark::State& state) {
  CRITICAL_SECTION section;
  InitializeCriticalSection(&section);
  for (auto _ : state) {
    EnterCriticalSection(&section);
    benchmark::ClobberMemory();
    LeaveCriticalSection(&section);
  }
  DeleteCriticalSection(&section);
}
BENCHMARK(CriticalSectionEnterLeave);

void RecursiveMutexLockUnlock(benchmark::State& state) {
  std::recursive_mutex mutex;
  for (auto _ : state) {
    mutex.lock();
    benchmark::ClobberMemory();
    mutex.unlock();
  }
}
BENCHMARK(RecursiveMutexLockUnlock);

}  // namespace

BENCHMARK_MAIN();

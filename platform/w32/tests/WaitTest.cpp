// Events, the wait functions and user APCs: the Windows results of each call.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "TestUtil.h"

namespace {

HANDLE NewEvent(bool manualReset, bool initialState) {
  HANDLE event = CreateEventW(nullptr, manualReset, initialState, nullptr);
  EXPECT_NE(event, nullptr) << "last error " << GetLastError();
  return event;
}

// Threads that each wait once on `event` and count how many got through.
struct Waiters {
  std::atomic<int> released{0};
  std::vector<std::thread> threads;

  Waiters(HANDLE event, int count) {
    for (int i = 0; i < count; ++i)
      threads.emplace_back([this, event] {
        if (WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0) ++released;
      });
  }
  void Join() {
    for (auto& thread : threads) thread.join();
  }
};

TEST(Event, AutoResetReleasesExactlyOneWaiterPerSet) {
  HANDLE event = NewEvent(false, false);
  Waiters waiters(event, 3);
  for (int expected = 1; expected <= 3; ++expected) {
    ASSERT_TRUE(SetEvent(event));
    ASSERT_TRUE(WaitUntil([&] { return waiters.released == expected; })) << "released " << waiters.released;
    // The released waiter consumed the signal, so nobody else can get it.
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(waiters.released, expected);
  }
  waiters.Join();
  CloseHandle(event);
}

TEST(Event, ManualResetReleasesAllWaitersAndStaysSignalled) {
  HANDLE event = NewEvent(true, false);
  Waiters waiters(event, 4);
  ASSERT_TRUE(SetEvent(event));
  ASSERT_TRUE(WaitUntil([&] { return waiters.released == 4; })) << "released " << waiters.released;
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  ASSERT_TRUE(ResetEvent(event));
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  waiters.Join();
  CloseHandle(event);
}

TEST(Event, ReleasedWaiterKeepsItsResultWhenTheEventIsResetAtOnce) {
  // SetEvent hands the signal to the waiter before it returns, as on Windows.
  HANDLE event = NewEvent(true, false);
  Waiters waiters(event, 1);
  // Give the waiter time to block; if it has not, it finds the event reset and the test
  // would hang, so wait for it through PulseEvent in a loop instead of a fixed sleep.
  ASSERT_TRUE(WaitUntil([&] {
    PulseEvent(event);
    return waiters.released == 1;
  }));
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  waiters.Join();
  CloseHandle(event);
}

TEST(Event, InitialStateAndResetWithoutWaiters) {
  struct Case {
    bool manualReset;
    bool initialState;
    DWORD first;
    DWORD second;
  } cases[] = {
      {false, true, WAIT_OBJECT_0, WAIT_TIMEOUT},
      {true, true, WAIT_OBJECT_0, WAIT_OBJECT_0},
      {false, false, WAIT_TIMEOUT, WAIT_TIMEOUT},
      {true, false, WAIT_TIMEOUT, WAIT_TIMEOUT},
  };
  for (const Case& c : cases) {
    HANDLE event = NewEvent(c.manualReset, c.initialState);
    EXPECT_EQ(WaitForSingleObject(event, 0), c.first) << "manual " << c.manualReset << " initial " << c.initialState;
    EXPECT_EQ(WaitForSingleObject(event, 0), c.second) << "manual " << c.manualReset << " initial " << c.initialState;
    CloseHandle(event);
  }
}

TEST(Wait, LowestSignalledIndexWinsAndOnlyItIsConsumed) {
  HANDLE events[4];
  for (HANDLE& event : events) event = NewEvent(false, false);
  SetEvent(events[3]);
  SetEvent(events[1]);
  EXPECT_EQ(WaitForMultipleObjects(4, events, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(4, events, FALSE, 0), WAIT_OBJECT_0 + 3);
  EXPECT_EQ(WaitForMultipleObjects(4, events, FALSE, 0), WAIT_TIMEOUT);
  for (HANDLE event : events) CloseHandle(event);
}

TEST(Wait, SixtyFourHandlesAndTheLastOneSignalled) {
  std::vector<HANDLE> events(MAXIMUM_WAIT_OBJECTS);
  for (HANDLE& event : events) event = NewEvent(true, false);
  std::thread setter([&] { SetEvent(events.back()); });
  EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, events.data(), FALSE, INFINITE),
            WAIT_OBJECT_0 + MAXIMUM_WAIT_OBJECTS - 1);
  setter.join();
  for (HANDLE event : events) CloseHandle(event);
}

TEST(Wait, WaitAllNeedsEveryObjectAndConsumesEach) {
  HANDLE events[2] = {NewEvent(false, false), NewEvent(false, true)};
  EXPECT_EQ(WaitForMultipleObjects(2, events, TRUE, 0), WAIT_TIMEOUT);
  // The failed wait consumed nothing.
  std::thread setter([&] { SetEvent(events[0]); });
  EXPECT_EQ(WaitForMultipleObjects(2, events, TRUE, INFINITE), WAIT_OBJECT_0);
  setter.join();
  EXPECT_EQ(WaitForSingleObject(events[0], 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(events[1], 0), WAIT_TIMEOUT);
  for (HANDLE event : events) CloseHandle(event);
}

TEST(Wait, TimeOuts) {
  HANDLE event = NewEvent(false, false);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForSingleObject(event, 60), WAIT_TIMEOUT);
  EXPECT_GE(MillisecondsSince(start), 60);
  std::thread setter([&] { SetEvent(event); });
  EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
  setter.join();
  CloseHandle(event);
}

TEST(Wait, BadHandlesFailWithInvalidHandle) {
  HANDLE closed = NewEvent(true, true);
  CloseHandle(closed);
  HANDLE good = NewEvent(true, true);
  struct Case {
    const char* what;
    HANDLE handle;
  } cases[] = {
      {"null", nullptr},
      {"never issued", reinterpret_cast<HANDLE>(static_cast<UINT_PTR>(123456))},
      {"closed", closed},
  };
  for (const Case& c : cases) {
    SetLastError(0xdeadbeef);
    EXPECT_EQ(WaitForSingleObject(c.handle, 0), WAIT_FAILED) << c.what;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE)) << c.what;
    HANDLE pair[2] = {good, c.handle};
    SetLastError(0xdeadbeef);
    EXPECT_EQ(WaitForMultipleObjects(2, pair, FALSE, 0), WAIT_FAILED) << c.what;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE)) << c.what;
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(SetEvent(c.handle)) << c.what;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE)) << c.what;
  }
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(CloseHandle(closed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  CloseHandle(good);
}

TEST(Wait, WrongObjectTypeAndBadCounts) {
  HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(SetEvent(mutex));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  HANDLE handles[MAXIMUM_WAIT_OBJECTS + 1];
  for (HANDLE& handle : handles) handle = mutex;
  for (DWORD count : {0u, static_cast<DWORD>(MAXIMUM_WAIT_OBJECTS + 1)}) {
    SetLastError(0xdeadbeef);
    EXPECT_EQ(WaitForMultipleObjects(count, handles, FALSE, 0), WAIT_FAILED) << count;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << count;
  }
  CloseHandle(mutex);
}

TEST(Wait, ClosingAHandleDuringAWaitKeepsTheObjectForTheWaiter) {
  // The close must land while the other thread waits; a round where the waiter started too
  // late (and so found no handle) is tried again.
  bool closedDuringWait = false;
  for (int round = 0; round < 50 && !closedDuringWait; ++round) {
    HANDLE event = NewEvent(false, false);
    std::atomic<DWORD> result{0};
    std::thread waiter([&] { result = WaitForSingleObject(event, 300); });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    CloseHandle(event);
    waiter.join();
    if (result != WAIT_FAILED) {
      EXPECT_EQ(result, WAIT_TIMEOUT);
      closedDuringWait = true;
    }
  }
  EXPECT_TRUE(closedDuringWait);
}

// APC bookkeeping shared with the routines below.
std::atomic<int> g_apcRuns{0};
std::atomic<DWORD> g_apcThread{0};

VOID CALLBACK CountingApc(ULONG_PTR data) {
  g_apcRuns += static_cast<int>(data);
  g_apcThread = GetCurrentThreadId();
}

struct ApcWorker {
  HANDLE ready;
  HANDLE go;
  std::atomic<int> runsBeforeAlertable{-1};
  std::atomic<DWORD> alertableResult{0};
  std::atomic<DWORD> secondResult{0};
};

DWORD WINAPI ApcWorkerProc(LPVOID parameter) {
  auto* worker = static_cast<ApcWorker*>(parameter);
  SetEvent(worker->ready);
  WaitForSingleObject(worker->go, INFINITE);  // not alertable: the queued APC must wait
  Sleep(1);
  SleepEx(1, FALSE);
  worker->runsBeforeAlertable = g_apcRuns.load();
  worker->alertableResult = SleepEx(INFINITE, TRUE);
  worker->secondResult = SleepEx(0, TRUE);
  return 0;
}

TEST(Apc, QueuedApcWaitsForAnAlertableWaitOnItsThread) {
  g_apcRuns = 0;
  g_apcThread = 0;
  ApcWorker worker;
  worker.ready = NewEvent(true, false);
  worker.go = NewEvent(true, false);
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, ApcWorkerProc, &worker, 0, &id);
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(WaitForSingleObject(worker.ready, INFINITE), WAIT_OBJECT_0);
  ASSERT_NE(QueueUserAPC(CountingApc, thread, 1), 0u);
  ASSERT_NE(QueueUserAPC(CountingApc, thread, 10), 0u);
  // Our own alertable wait does not run another thread's APCs.
  EXPECT_EQ(SleepEx(0, TRUE), 0u);
  EXPECT_EQ(g_apcRuns, 0);
  SetEvent(worker.go);
  ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(worker.runsBeforeAlertable, 0);
  EXPECT_EQ(worker.alertableResult, WAIT_IO_COMPLETION);
  EXPECT_EQ(g_apcRuns, 11) << "both queued APCs run in the one alertable wait";
  EXPECT_EQ(g_apcThread, id);
  EXPECT_EQ(worker.secondResult, 0u);
  CloseHandle(thread);
  CloseHandle(worker.ready);
  CloseHandle(worker.go);
}

TEST(Apc, SignalledObjectComesBeforeQueuedApcs) {
  g_apcRuns = 0;
  HANDLE event = NewEvent(true, true);
  ASSERT_NE(QueueUserAPC(CountingApc, GetCurrentThread(), 1), 0u);
  EXPECT_EQ(WaitForSingleObjectEx(event, 0, TRUE), WAIT_OBJECT_0);
  EXPECT_EQ(g_apcRuns, 0);
  ResetEvent(event);
  EXPECT_EQ(WaitForSingleObjectEx(event, INFINITE, TRUE), WAIT_IO_COMPLETION);
  EXPECT_EQ(g_apcRuns, 1);
  CloseHandle(event);
}

TEST(Apc, AlertableWaitWakesForAnApcQueuedWhileWaiting) {
  g_apcRuns = 0;
  HANDLE ready = NewEvent(true, false);
  DWORD id = 0;
  HANDLE waiter = CreateThread(
      nullptr, 0,
      [](LPVOID parameter) -> DWORD {
        SetEvent(*static_cast<HANDLE*>(parameter));
        HANDLE never = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        const DWORD result = WaitForSingleObjectEx(never, INFINITE, TRUE);
        CloseHandle(never);
        return result;
      },
      &ready, 0, &id);
  ASSERT_EQ(WaitForSingleObject(ready, INFINITE), WAIT_OBJECT_0);
  ASSERT_NE(QueueUserAPC(CountingApc, waiter, 1), 0u);
  ASSERT_EQ(WaitForSingleObject(waiter, INFINITE), WAIT_OBJECT_0);
  DWORD exitCode = 0;
  ASSERT_TRUE(GetExitCodeThread(waiter, &exitCode));
  EXPECT_EQ(exitCode, WAIT_IO_COMPLETION);
  EXPECT_EQ(g_apcRuns, 1);
  CloseHandle(waiter);
  CloseHandle(ready);
}

TEST(Wait, TheCurrentProcessIsNeverSignalledForItsOwnThreads) {
  // GetCurrentProcess is (HANDLE)-1, INVALID_HANDLE_VALUE; a wait on it is a wait for the
  // calling process to end: it times out, or ends for an APC.
  HANDLE process = GetCurrentProcess();
  EXPECT_EQ(process, INVALID_HANDLE_VALUE);
  HANDLE signalled = NewEvent(true, true);
  HANDLE withSignalled[2] = {process, signalled};
  struct Case {
    const char* what;
    std::function<DWORD()> wait;
    DWORD result;
  } cases[] = {
      {"alone, no time", [&] { return WaitForSingleObject(process, 0); }, WAIT_TIMEOUT},
      {"alone, 30 ms", [&] { return WaitForSingleObject(process, 30); }, WAIT_TIMEOUT},
      {"for any, with a signalled event", [&] { return WaitForMultipleObjects(2, withSignalled, FALSE, 0); },
       WAIT_OBJECT_0 + 1},
      {"for all, with a signalled event", [&] { return WaitForMultipleObjects(2, withSignalled, TRUE, 30); },
       WAIT_TIMEOUT},
      {"alertable and infinite, with an APC queued",
       [&] {
         QueueUserAPC(CountingApc, GetCurrentThread(), 1);
         return WaitForSingleObjectEx(process, INFINITE, TRUE);
       },
       WAIT_IO_COMPLETION},
  };
  for (const Case& c : cases) {
    SetLastError(0xdeadbeef);
    EXPECT_EQ(c.wait(), c.result) << c.what;
    EXPECT_EQ(GetLastError(), 0xdeadbeefu) << c.what << ": a wait that does not fail leaves the last error";
  }
  EXPECT_EQ(WaitForSingleObject(signalled, 0), WAIT_OBJECT_0) << "the wait for all consumed nothing";

  // It is no event, and closing it does nothing.
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(SetEvent(process));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_TRUE(CloseHandle(process));
  EXPECT_EQ(WaitForSingleObject(process, 0), WAIT_TIMEOUT);
  CloseHandle(signalled);
}

}  // namespace

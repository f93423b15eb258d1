// The Wn wrappers: ownership of one handle, the exact return codes, threads and timers with
// their callback forwarders.
#include "WnHandle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "ChildProcess.h"

namespace {

TEST(WnHandle, EmptyCloseAndCreateReleasesTheOldHandle) {
  WnHandle empty;
  EXPECT_EQ(empty.Close(), 0u);
  EXPECT_EQ(empty.Get(), nullptr);

  WnEvent event;
  ASSERT_EQ(event.Create(false, false, nullptr), 0u);
  HANDLE first = event.Get();
  ASSERT_EQ(event.Create(true, false, nullptr), 0u);
  EXPECT_NE(event.Get(), nullptr);
  EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_FAILED) << "the first handle was closed";
  EXPECT_EQ(event.Set(), 0u);
  EXPECT_EQ(WaitForSingleObject(event.Get(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(event.Reset(), 0u);
  EXPECT_EQ(WaitForSingleObject(event.Get(), 0), WAIT_TIMEOUT);
  EXPECT_EQ(event.Close(), 0u);
  EXPECT_EQ(event.Get(), nullptr);
  EXPECT_EQ(event.Set(), static_cast<DWORD>(ERROR_INVALID_HANDLE)) << "Set on an empty event";
}

TEST(WnHandle, EventTakesOwnershipOfAGivenHandle) {
  HANDLE raw = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  {
    WnEvent owner(raw);
    EXPECT_EQ(owner.Get(), raw);
  }
  EXPECT_EQ(WaitForSingleObject(raw, 0), WAIT_FAILED) << "closed by the destructor";
}

TEST(WnMutex, NameHeldByAnotherProcessGives183AndAHandle) {
  const std::string name = "tavorn-wn-mutex-" + std::to_string(GetCurrentProcessId());
  ChildProcess holder({W32_MUTEX_HOLDER, name});
  ASSERT_EQ(holder.ReadLine(), "0");
  WnMutex mutex;
  const std::u16string wide(name.begin(), name.end());
  EXPECT_EQ(mutex.Create(true, wide.c_str()), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_NE(mutex.Get(), nullptr);
  EXPECT_EQ(WaitForSingleObject(mutex.Get(), 0), WAIT_TIMEOUT) << "owned by the other process";
  WnMutex unnamed;
  EXPECT_EQ(unnamed.Create(false, nullptr), 0u);
}

// A thread body that waits for a release event and returns a chosen code.
class Worker {
 public:
  Worker() : m_forwarder(this, &Worker::Run) { m_release.Create(true, false, nullptr); }
  DWORD Run() {
    m_ranOn = GetCurrentThreadId();
    WaitForSingleObject(m_release.Get(), INFINITE);
    return 0x1234;
  }

  WnThreadCallbackForwarderT<Worker> m_forwarder;
  WnEvent m_release;
  std::atomic<DWORD> m_ranOn{0};
};

TEST(WnThread, StartWaitAndTheReturnCodes) {
  Worker worker;
  WnThread thread;
  EXPECT_EQ(thread.Wait(INFINITE), 0u) << "no thread: 0";
  ASSERT_EQ(thread.Start(&worker.m_forwarder), 0u);
  EXPECT_NE(thread.GetId(), 0u);
  HANDLE handle = thread.Get();
  EXPECT_EQ(thread.Start(&worker.m_forwarder), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(thread.Wait(0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(thread.Get(), handle) << "a timed-out wait keeps the handle";

  worker.m_release.Set();
  DWORD code = 0;
  ASSERT_EQ(WaitForSingleObject(handle, INFINITE), WAIT_OBJECT_0);
  GetExitCodeThread(handle, &code);
  EXPECT_EQ(code, 0x1234u) << "ThreadProc's result is the exit code";
  EXPECT_EQ(worker.m_ranOn, thread.GetId());
  EXPECT_EQ(thread.Start(&worker.m_forwarder), static_cast<DWORD>(ERROR_ALREADY_EXISTS))
      << "ended but not waited for";
  EXPECT_EQ(thread.Wait(INFINITE), 0u);
  EXPECT_EQ(thread.Get(), nullptr);
  EXPECT_EQ(thread.Start(&worker.m_forwarder), 0u) << "a waited thread can start again";
  EXPECT_EQ(thread.Wait(INFINITE), 0u);
}

class TimerClient {
 public:
  TimerClient() : m_forwarder(this, &TimerClient::OnTimer) {}
  void OnTimer(DWORD low, DWORD high) {
    ++m_calls;
    m_last = (static_cast<ULONGLONG>(high) << 32) | low;
  }

  WnWaitableTimerCallbackForwarderT<TimerClient> m_forwarder;
  int m_calls = 0;
  ULONGLONG m_last = 0;
};

TEST(WnWaitableTimer, SetRunsTheCallbackInAlertableWaits) {
  TimerClient client;
  WnWaitableTimer timer;
  ASSERT_EQ(timer.Create(false, nullptr, nullptr), 0u);
  ASSERT_EQ(timer.Set(5, &client.m_forwarder, false), 0u);
  EXPECT_EQ(SleepEx(INFINITE, TRUE), WAIT_IO_COMPLETION);
  EXPECT_EQ(SleepEx(INFINITE, TRUE), WAIT_IO_COMPLETION);
  EXPECT_EQ(client.m_calls, 2);
  EXPECT_NE(client.m_last, 0u);
  EXPECT_EQ(timer.Cancel(), 0u);
  EXPECT_EQ(SleepEx(20, TRUE), 0u);
  EXPECT_EQ(client.m_calls, 2);
}

TEST(WnWaitableTimer, NonPositivePeriodsGive87AndLeaveTheTimerAlone) {
  TimerClient client;
  WnWaitableTimer timer;
  ASSERT_EQ(timer.Create(true, nullptr, nullptr), 0u);
  ASSERT_EQ(timer.Set(100000, nullptr, false), 0u);
  for (LONG period : {0, -5}) {
    EXPECT_EQ(timer.Set(period, &client.m_forwarder, false), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << period;
  }
  EXPECT_EQ(WaitForSingleObject(timer.Get(), 0), WAIT_TIMEOUT) << "still armed for 100 s, not re-armed";
  EXPECT_EQ(SleepEx(20, TRUE), 0u);
  EXPECT_EQ(client.m_calls, 0);
  WnWaitableTimer empty;
  EXPECT_EQ(empty.Cancel(), 0u);
}

TEST(WnWaitableTimer, NoCallbackAfterDestruction) {
  TimerClient client;
  {
    WnWaitableTimer timer;
    ASSERT_EQ(timer.Create(false, nullptr, nullptr), 0u);
    ASSERT_EQ(timer.Set(1, &client.m_forwarder, false), 0u);
    Sleep(20);  // expiries are due and one callback is queued
  }
  EXPECT_EQ(SleepEx(20, TRUE), 0u);
  EXPECT_EQ(client.m_calls, 0);
}

TEST(WnForwarders, UnboundForwardersDoNothing) {
  WnThreadCallbackForwarderT<Worker> thread;
  EXPECT_EQ(thread.ThreadProc(), 0u);
  WnWaitableTimerCallbackForwarderT<TimerClient> timer;
  timer.OnTimer(1, 2);
}

}  // namespace

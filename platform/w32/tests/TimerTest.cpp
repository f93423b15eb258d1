// Waitable timers: due times, periods, manual and auto reset, and completion routines queued as
// APCs to the thread that set the timer.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "TestUtil.h"

namespace {

// A negative due time is relative and counts in 100-ns units: 20 ms becomes -200000.
LARGE_INTEGER RelativeMs(LONGLONG milliseconds) {
  LARGE_INTEGER due;
  due.QuadPart = -milliseconds * 10000;
  return due;
}

// CountExpiry fills this in. It runs as an APC on the thread that set the timer, so the test reads
// it on that same thread without atomics.
struct Expiries {
  int count = 0;
  DWORD thread = 0;
  ULONGLONG lastExpiry = 0;
};

// The low and high halves together are the expiry time as a FILETIME value.
VOID CALLBACK CountExpiry(LPVOID argument, DWORD low, DWORD high) {
  auto* expiries = static_cast<Expiries*>(argument);
  ++expiries->count;
  expiries->thread = GetCurrentThreadId();
  expiries->lastExpiry = (static_cast<ULONGLONG>(high) << 32) | low;
}

TEST(Timer, ManualResetStaysSignalledAutoResetIsConsumed) {
  for (BOOL manual : {TRUE, FALSE}) {
    HANDLE timer = CreateWaitableTimerW(nullptr, manual, nullptr);
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(WaitForSingleObject(timer, 0), WAIT_TIMEOUT) << "a new timer is not signalled";
    const LARGE_INTEGER due = RelativeMs(20);
    // The due time counts from the call, so the clock starts before it: a slow call (several
    // milliseconds under ThreadSanitizer) is part of the 20 ms.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE));
    EXPECT_EQ(WaitForSingleObject(timer, INFINITE), WAIT_OBJECT_0);
    EXPECT_GE(MillisecondsSince(start), 19);
    // A manual-reset timer stays signalled after the wait, while an auto-reset timer's signal is
    // consumed by it.
    EXPECT_EQ(WaitForSingleObject(timer, 0), manual ? WAIT_OBJECT_0 : WAIT_TIMEOUT) << "manual " << manual;
    CloseHandle(timer);
  }
}

TEST(Timer, AbsoluteDueTimeInThePastFiresAtOnce) {
  HANDLE timer = CreateWaitableTimerW(nullptr, TRUE, nullptr);
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  LARGE_INTEGER due;
  // A positive due time is absolute. Now minus 10000000 intervals is one second in the past.
  due.QuadPart = static_cast<LONGLONG>((static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime) -
                 10000000;
  ASSERT_TRUE(SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE));
  // The 20000 ms limit only bounds a failing run; the timer is expected to fire at once.
  EXPECT_EQ(WaitForSingleObject(timer, 20000), WAIT_OBJECT_0);
  CloseHandle(timer);
}

TEST(Timer, SettingAgainResetsTheSignal) {
  HANDLE timer = CreateWaitableTimerW(nullptr, TRUE, nullptr);
  LARGE_INTEGER due = RelativeMs(0);
  ASSERT_TRUE(SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE));
  ASSERT_EQ(WaitForSingleObject(timer, INFINITE), WAIT_OBJECT_0);
  // Setting a signalled manual-reset timer again clears its signal until the new due time, 60 s
  // away.
  due = RelativeMs(60000);
  ASSERT_TRUE(SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE));
  EXPECT_EQ(WaitForSingleObject(timer, 0), WAIT_TIMEOUT);
  // Cancelled so the timer does not fire after the test.
  EXPECT_TRUE(CancelWaitableTimer(timer));
  CloseHandle(timer);
}

TEST(Timer, BadArguments) {
  HANDLE timer = CreateWaitableTimerW(nullptr, FALSE, nullptr);
  SetLastError(0xdeadbeef);
  // A missing due time, a negative period and a handle of another type are each refused with their
  // own error.
  EXPECT_FALSE(SetWaitableTimer(timer, nullptr, 0, nullptr, nullptr, FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  const LARGE_INTEGER due = RelativeMs(10);
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(SetWaitableTimer(timer, &due, -1, nullptr, nullptr, FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(SetWaitableTimer(event, &due, 0, nullptr, nullptr, FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(CancelWaitableTimer(event));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  CloseHandle(event);
  CloseHandle(timer);
}

TEST(Timer, PeriodicRoutineRunsOncePerAlertableWaitOnTheSettingThread) {
  HANDLE timer = CreateWaitableTimerW(nullptr, FALSE, nullptr);
  Expiries expiries;
  const LARGE_INTEGER due = RelativeMs(5);
  // Due after 5 ms and then every 5 ms, with CountExpiry queued to this thread.
  ASSERT_TRUE(SetWaitableTimer(timer, &due, 5, CountExpiry, &expiries, FALSE));
  for (int i = 1; i <= 3; ++i) {
    // Each alertable sleep returns after running one routine call, so the count rises by exactly
    // one per wait.
    EXPECT_EQ(SleepEx(INFINITE, TRUE), WAIT_IO_COMPLETION);
    EXPECT_EQ(expiries.count, i);
  }
  EXPECT_EQ(expiries.thread, GetCurrentThreadId());
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  const ULONGLONG nowValue = (static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  EXPECT_LE(expiries.lastExpiry, nowValue);
  // 10ull * 10000000ull is ten seconds in 100-ns units.
  EXPECT_GT(expiries.lastExpiry, nowValue - 10ull * 10000000ull) << "the expiry time is the system time";

  // Many periods pass without an alertable wait: one routine call, not one per period.
  Sleep(50);
  EXPECT_EQ(SleepEx(0, TRUE), WAIT_IO_COMPLETION);
  // About ten periods passed, yet the count rises only from 3 to 4.
  EXPECT_EQ(expiries.count, 4);
  CloseHandle(timer);
}

TEST(Timer, RoutineNeverRunsAfterCancelOrClose) {
  for (bool close : {false, true}) {
    HANDLE timer = CreateWaitableTimerW(nullptr, FALSE, nullptr);
    Expiries expiries;
    const LARGE_INTEGER due = RelativeMs(1);
    ASSERT_TRUE(SetWaitableTimer(timer, &due, 1, CountExpiry, &expiries, FALSE));
    // Sleep is not alertable, so queued expiries cannot run during it.
    Sleep(30);  // an APC is queued by now, but has not run
    EXPECT_EQ(expiries.count, 0);
    if (close)
      CloseHandle(timer);
    else
      CancelWaitableTimer(timer);
    // SleepEx returns 0 when it times out without running an APC.
    EXPECT_EQ(SleepEx(40, TRUE), 0u) << (close ? "close" : "cancel");
    EXPECT_EQ(expiries.count, 0) << (close ? "close" : "cancel");
    // In the close case the handle is already closed.
    if (!close) CloseHandle(timer);
  }
}

TEST(Timer, RoutineGoesToTheSettingThreadNotTheWaiter) {
  HANDLE timer = CreateWaitableTimerW(nullptr, TRUE, nullptr);
  Expiries expiries;
  const LARGE_INTEGER due = RelativeMs(1);
  ASSERT_TRUE(SetWaitableTimer(timer, &due, 0, CountExpiry, &expiries, FALSE));
  std::atomic<DWORD> otherResult{0};
  std::thread other([&] {
    // The other thread sees the signal, but its alertable sleep has nothing to run, so it returns
    // 0.
    WaitForSingleObject(timer, INFINITE);
    otherResult = SleepEx(20, TRUE);
  });
  other.join();
  EXPECT_EQ(otherResult, 0u);
  EXPECT_EQ(expiries.count, 0);
  // The routine was queued to this thread and runs at its first alertable wait.
  EXPECT_EQ(SleepEx(0, TRUE), WAIT_IO_COMPLETION);
  EXPECT_EQ(expiries.count, 1);
  CloseHandle(timer);
}

}  // namespace

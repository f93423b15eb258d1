// Clocks: tick count, performance counter and the conversions between FILETIME and SYSTEMTIME.
#include <windows.h>

#include <gtest/gtest.h>

#include <ctime>

namespace {

TEST(Clock, TickCountAndPerformanceCounterAdvanceTogether) {
  LARGE_INTEGER frequency;
  ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
  // The counter runs at 10 MHz here, so 30 ms is 30 * 10000000 / 1000 = 300000 counts.
  EXPECT_EQ(frequency.QuadPart, 10000000);
  LARGE_INTEGER before, after;
  QueryPerformanceCounter(&before);
  const ULONGLONG ticksBefore = GetTickCount64();
  Sleep(30);
  QueryPerformanceCounter(&after);
  const ULONGLONG ticksAfter = GetTickCount64();
  EXPECT_GE(after.QuadPart - before.QuadPart, 30 * frequency.QuadPart / 1000);
  EXPECT_GE(ticksAfter - ticksBefore, 29u);
  EXPECT_EQ(static_cast<DWORD>(ticksAfter) - GetTickCount() <= 1000u, true) << "GetTickCount is the low 32 bits";
}

TEST(Clock, FileTimeAndSystemTimeRoundTrip) {
  // Each case pairs a SYSTEMTIME with its FILETIME count of 100-ns intervals since 1601-01-01. The
  // SYSTEMTIME fields run in the order year, month, day of week, day, hour, minute, second,
  // millisecond. 1601-01-01 itself is 0, and 999 ms adds 9990000 intervals.
  struct Case {
    SYSTEMTIME time;
    ULONGLONG fileTime;
  } cases[] = {
      {{1601, 1, 1, 1, 0, 0, 0, 0}, 0},
      {{1970, 1, 4, 1, 0, 0, 0, 0}, 116444736000000000ull},
      {{2000, 2, 2, 29, 12, 30, 15, 250}, 125963010152500000ull},
      {{2026, 12, 6, 12, 23, 59, 59, 999}, 134415935999990000ull},
  };
  for (const Case& c : cases) {
    FILETIME fileTime;
    ASSERT_TRUE(SystemTimeToFileTime(&c.time, &fileTime)) << c.time.wYear;
    // The two 32-bit halves form one 64-bit count.
    const ULONGLONG value = (static_cast<ULONGLONG>(fileTime.dwHighDateTime) << 32) | fileTime.dwLowDateTime;
    EXPECT_EQ(value, c.fileTime) << c.time.wYear;
    SYSTEMTIME back;
    ASSERT_TRUE(FileTimeToSystemTime(&fileTime, &back));
    EXPECT_EQ(back.wYear, c.time.wYear);
    EXPECT_EQ(back.wMonth, c.time.wMonth);
    EXPECT_EQ(back.wDay, c.time.wDay);
    // FileTimeToSystemTime computes the day of week. For example, 2000-02-29 is a valid leap day,
    // since 2000 is divisible by 400, and it is a Tuesday, 2.
    EXPECT_EQ(back.wDayOfWeek, c.time.wDayOfWeek) << c.time.wYear;
    EXPECT_EQ(back.wHour, c.time.wHour);
    EXPECT_EQ(back.wMinute, c.time.wMinute);
    EXPECT_EQ(back.wSecond, c.time.wSecond);
    EXPECT_EQ(back.wMilliseconds, c.time.wMilliseconds);
  }
}

TEST(Clock, InvalidSystemTimesAreRefused) {
  // Each entry breaks one rule: a year before 1601, 29 February in a non-leap year, month 13, 31
  // April, hour 24, and 1000 milliseconds.
  const SYSTEMTIME invalid[] = {
      {1600, 12, 0, 31, 0, 0, 0, 0}, {2023, 2, 0, 29, 0, 0, 0, 0}, {2024, 13, 0, 1, 0, 0, 0, 0},
      {2024, 4, 0, 31, 0, 0, 0, 0},  {2024, 1, 0, 1, 24, 0, 0, 0},  {2024, 1, 0, 1, 0, 0, 0, 1000},
  };
  for (const SYSTEMTIME& time : invalid) {
    FILETIME fileTime;
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(SystemTimeToFileTime(&time, &fileTime)) << time.wYear << "-" << time.wMonth << "-" << time.wDay;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
}

TEST(Clock, SystemTimeIsUtcNow) {
  SYSTEMTIME now;
  GetSystemTime(&now);
  const std::time_t unixNow = std::time(nullptr);
  std::tm utc;
  gmtime_r(&unixNow, &utc);
  // Only year and weekday are compared, which is coarse enough for two clock reads made moments
  // apart.
  EXPECT_EQ(now.wYear, utc.tm_year + 1900);
  EXPECT_EQ(now.wDayOfWeek, utc.tm_wday);
}

}  // namespace

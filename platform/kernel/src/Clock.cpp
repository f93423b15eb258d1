// Clocks: interrupt time (monotonic), the performance counter and due-time conversion.
#include "Kernel.h"

namespace {

// 100 ns units between 1 January 1601 and 1 January 1970.
constexpr LONGLONG kEpochDifference = 116444736000000000LL;

LONGLONG SystemTimeNow() {
  const auto since1970 = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return since1970.count() / 100 + kEpochDifference;
}

}  // namespace

namespace nt::detail {

ULONGLONG InterruptTime() {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  return static_cast<ULONGLONG>(since.count() / 100);
}

std::chrono::steady_clock::time_point SteadyPoint(ULONGLONG interruptTime) {
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::nanoseconds(static_cast<LONGLONG>(interruptTime) * 100)));
}

ULONGLONG DueInterruptTime(LONGLONG dueTime) {
  const ULONGLONG now = InterruptTime();
  if (dueTime <= 0) return now + static_cast<ULONGLONG>(-dueTime);
  const LONGLONG fromNow = dueTime - SystemTimeNow();
  return fromNow <= 0 ? now : now + static_cast<ULONGLONG>(fromNow);
}

}  // namespace nt::detail

LARGE_INTEGER NTAPI KeQueryPerformanceCounter(PLARGE_INTEGER performanceFrequency) {
  if (performanceFrequency != nullptr) performanceFrequency->QuadPart = 10000000;
  LARGE_INTEGER counter;
  counter.QuadPart = static_cast<LONGLONG>(nt::detail::InterruptTime());
  return counter;
}

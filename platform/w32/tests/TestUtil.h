// Test helpers shared by the stand-in's tests.
#pragma once

#include <testsupport/Wait.h>

#include <chrono>

using testsupport::WaitUntil;

inline long long MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

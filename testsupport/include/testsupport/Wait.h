// Waiting in a test for a condition that no object signals: look, pause, look again, until it
// holds or a limit has passed. Tests wait for conditions rather than for a fixed time, so that
// they pass on a slow machine as on a fast one, and fail at the limit instead of hanging.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

// ThreadSanitizer runs a program several times slower than AddressSanitizer does; the limits of
// the waits grow with it, so that a slow build reads as slow, not as a hang.
#if defined(__SANITIZE_THREAD__)
inline constexpr int kSlowdown = 4;
#else
inline constexpr int kSlowdown = 1;
#endif

// How long a wait lasts at most unless the test says otherwise: ample on a loaded machine under
// the sanitizers.
inline constexpr std::chrono::milliseconds kWaitLimit{20000 * kSlowdown};

// Looks at `condition` until it holds or `limit` has passed; returns whether it held. Between
// two looks it calls `pause(left)`, which waits at most `left`, the time that remains, and may
// return earlier (a pause that handles messages returns when one comes).
template <class Pause>
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit, Pause pause) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pause(left);
  }
}

// The same with sleeps between the looks: 1 ms at first, doubling up to `longestPause`. A
// condition that is costly to look at (a query answered by another process) passes a longer
// one, so that it is looked at less often the longer the wait lasts.
inline bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = kWaitLimit,
                      std::chrono::milliseconds longestPause = std::chrono::milliseconds(1)) {
  std::chrono::milliseconds next(1);
  return WaitUntil(condition, limit, [&](std::chrono::milliseconds left) {
    std::this_thread::sleep_for(std::min(next, left));
    next = std::min(next * 2, longestPause);
  });
}

}  // namespace testsupport

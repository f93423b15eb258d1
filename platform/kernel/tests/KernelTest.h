// Test helpers of the kernel layer: a fixture that fails any test which leaves pool allocated,
// a broken context rule unexpected, or the test thread above PASSIVE_LEVEL; and a wait with a
// deadline.
#pragma once

#include <kernel/ke.h>
#include <kernel/standin.h>

#include <gtest/gtest.h>
#include <testsupport/Wait.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

class KernelTest : public ::testing::Test {
 protected:
  void TearDown() override {
    const std::vector<std::string> violations = nt::TakeViolations();
    for (const std::string& violation : violations) ADD_FAILURE() << "unexpected violation: " << violation;
    const std::vector<nt::PoolBlock> blocks = nt::OutstandingPool();
    for (const nt::PoolBlock& block : blocks)
      ADD_FAILURE() << "pool left allocated: tag " << nt::TagText(block.Tag) << ", " << block.Size << " bytes";
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  }

  // Returns the violations recorded so far (and forgets them), for tests that provoke them.
  static std::vector<std::string> Violations() { return nt::TakeViolations(); }
};

// Waits for a condition, up to a generous limit; returns whether it became true.
using testsupport::WaitUntil;

// A relative NT due time or timeout of `milliseconds`.
inline LARGE_INTEGER RelativeMs(LONGLONG milliseconds) {
  LARGE_INTEGER due;
  due.QuadPart = -milliseconds * 10000;
  return due;
}

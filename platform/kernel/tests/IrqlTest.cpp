// IRQL bookkeeping: raising and lowering, spin locks, and the refusals of calls made at too high
// an IRQL.
#include <kernel/pool.h>

#include "KernelTest.h"

#include <atomic>
#include <thread>

namespace {

class IrqlTest : public KernelTest {};

TEST_F(IrqlTest, RaiseAndLowerFollowTheRules) {
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  KIRQL old = 0xFF;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  EXPECT_EQ(old, PASSIVE_LEVEL);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  KIRQL ignored;
  KeRaiseIrql(APC_LEVEL, &ignored);  // below the current one
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  EXPECT_EQ(Violations().size(), 1u);
  KeLowerIrql(old);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  KeLowerIrql(APC_LEVEL);  // above the current one
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  EXPECT_EQ(Violations().size(), 1u);
}

TEST_F(IrqlTest, BlockingCallsAreRefusedAtDispatchLevel) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  LARGE_INTEGER zero;
  zero.QuadPart = 0;
  LARGE_INTEGER tenMs = RelativeMs(10);
  struct Case {
    const char* what;
    std::function<bool()> call;  // returns whether the call was carried out
    bool allowed;
  } const cases[] = {
      {"wait without timeout",
       [&] { return KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr) != STATUS_UNSUCCESSFUL; },
       false},
      {"wait with a timeout",
       [&] { return KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &tenMs) != STATUS_UNSUCCESSFUL; },
       false},
      {"wait with a zero timeout",
       [&] { return KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero) == STATUS_TIMEOUT; }, true},
      {"paged pool",
       [&] {
         PVOID block = ExAllocatePoolWithTag(PagedPool, 8, 0x74736554);
         if (block != nullptr) ExFreePool(block);
         return block != nullptr;
       },
       false},
      {"setting an event", [&] { return KeSetEvent(&event, IO_NO_INCREMENT, FALSE) == 0; }, true},
  };
  for (const Case& c : cases) {
    KeClearEvent(&event);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    const bool carriedOut = c.call();
    KeLowerIrql(old);
    const std::vector<std::string> violations = Violations();
    EXPECT_EQ(carriedOut, c.allowed) << c.what;
    EXPECT_EQ(violations.size(), c.allowed ? 0u : 1u) << c.what;
    if (!violations.empty()) {
      EXPECT_NE(violations[0].find("IRQL 2"), std::string::npos) << violations[0];
    }
  }
}

// A routine that may be paged out, as a driver writes one.
void PageableRoutine() { PAGED_CODE(); }

TEST_F(IrqlTest, PageableCodeAboveApcLevelIsAViolation) {
  struct Case {
    KIRQL irql;
    bool violation;
  } const cases[] = {
      {PASSIVE_LEVEL, false},
      {APC_LEVEL, false},
      {DISPATCH_LEVEL, true},
  };
  for (const Case& c : cases) {
    KIRQL old;
    KeRaiseIrql(c.irql, &old);
    PageableRoutine();
    KeLowerIrql(old);
    const std::vector<std::string> violations = Violations();
    ASSERT_EQ(violations.size(), c.violation ? 1u : 0u) << "at IRQL " << int(c.irql);
    if (c.violation) {
      EXPECT_EQ(violations[0].rfind("PageableRoutine: ", 0), 0u) << violations[0];
      EXPECT_NE(violations[0].find("IRQL 2"), std::string::npos) << violations[0];
    }
  }
}

TEST_F(IrqlTest, WhatIsNotImplementedIsSaidOncePerText) {
  ::testing::internal::CaptureStderr();
  nt::ReportNotImplemented("the first missing part");
  nt::ReportNotImplemented("the second missing part");
  const std::string again = std::string("the first ") + "missing part";  // the same text elsewhere
  nt::ReportNotImplemented(again.c_str());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "kernel stand-in: not implemented: the first missing part\n"
            "kernel stand-in: not implemented: the second missing part\n");
  EXPECT_TRUE(Violations().empty());
}

TEST_F(IrqlTest, SpinLockRaisesToDispatchAndExcludesOtherThreads) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KIRQL old;
  KeAcquireSpinLock(&lock, &old);
  EXPECT_EQ(old, PASSIVE_LEVEL);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  std::atomic<bool> otherHolds{false};
  std::thread other([&] {
    KIRQL otherOld;
    KeAcquireSpinLock(&lock, &otherOld);
    otherHolds = true;
    KeReleaseSpinLock(&lock, otherOld);
  });
  // The other thread cannot get in while this one holds the lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(otherHolds.load());
  KeReleaseSpinLock(&lock, old);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  other.join();
  EXPECT_TRUE(otherHolds.load());
}

TEST_F(IrqlTest, SpinLockMisuseIsReported) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KIRQL old, again;
  KeAcquireSpinLock(&lock, &old);
  KeAcquireSpinLock(&lock, &again);  // recursive: would hang a processor
  std::vector<std::string> violations = Violations();
  ASSERT_EQ(violations.size(), 1u);
  EXPECT_NE(violations[0].find("already held"), std::string::npos) << violations[0];
  std::thread other([&] { KeReleaseSpinLock(&lock, PASSIVE_LEVEL); });  // not the holder
  other.join();
  violations = Violations();
  ASSERT_EQ(violations.size(), 1u);
  EXPECT_NE(violations[0].find("not held"), std::string::npos) << violations[0];
  KeReleaseSpinLock(&lock, old);
  EXPECT_TRUE(Violations().empty());
  EXPECT_EQ(lock, 0u);
}

}  // namespace

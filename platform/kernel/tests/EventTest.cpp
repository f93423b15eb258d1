// Events and waits: notification and synchronization events, time-outs, wake-up across threads,
// the waiters a set releases.
#include "KernelTest.h"

#include <atomic>
#include <thread>

namespace {

class EventTest : public KernelTest {};

NTSTATUS Poll(PVOID object) {
  LARGE_INTEGER zero;
  zero.QuadPart = 0;
  return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &zero);
}

TEST_F(EventTest, WaitsAreSatisfiedByTheEventKind) {
  struct Case {
    EVENT_TYPE type;
    BOOLEAN initial;
    NTSTATUS first, second;  // two polls in a row
  } const cases[] = {
      {NotificationEvent, TRUE, STATUS_SUCCESS, STATUS_SUCCESS},        // stays signalled
      {SynchronizationEvent, TRUE, STATUS_SUCCESS, STATUS_TIMEOUT},     // resets on the satisfied wait
      {NotificationEvent, FALSE, STATUS_TIMEOUT, STATUS_TIMEOUT},
      {SynchronizationEvent, FALSE, STATUS_TIMEOUT, STATUS_TIMEOUT},
  };
  for (const Case& c : cases) {
    KEVENT event;
    KeInitializeEvent(&event, c.type, c.initial);
    EXPECT_EQ(Poll(&event), c.first) << c.type << "/" << int(c.initial);
    EXPECT_EQ(Poll(&event), c.second) << c.type << "/" << int(c.initial);
  }
}

TEST_F(EventTest, SetReturnsThePreviousStateAndClearResets) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 0);
  EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 1);
  KeClearEvent(&event);
  EXPECT_EQ(Poll(&event), STATUS_TIMEOUT);
}

TEST_F(EventTest, RelativeTimeoutExpiresNoEarlierThanAsked) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  LARGE_INTEGER timeout = RelativeMs(30);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}

TEST_F(EventTest, AnotherThreadsSetEndsAnUnboundedWait) {
  KEVENT event;
  KeInitializeEvent(&event, SynchronizationEvent, FALSE);
  std::thread setter([&] { KeSetEvent(&event, IO_NO_INCREMENT, FALSE); });
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  setter.join();
  EXPECT_EQ(Poll(&event), STATUS_TIMEOUT);
}

TEST_F(EventTest, ASetReleasesTheWaitersItSatisfiesEvenIfTheEventIsClearedAtOnce) {
  // Two threads wait; one set, cleared right away, releases both waiters of a notification
  // event and exactly one of a synchronization event, whose signal is consumed for that waiter:
  // nobody else finds it signalled, and the other waiter waits on until the next set.
  struct Case {
    EVENT_TYPE type;
    int releasedByOneSet;
  } const cases[] = {
      {NotificationEvent, 2},
      {SynchronizationEvent, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "event type " << c.type);
    KEVENT event;
    KeInitializeEvent(&event, c.type, FALSE);
    std::atomic<int> released{0};
    NTSTATUS results[2] = {STATUS_PENDING, STATUS_PENDING};
    auto wait = [&](int i) {
      LARGE_INTEGER limit = RelativeMs(20000);  // a failing test still ends
      results[i] = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &limit);
      ++released;
    };
    std::thread first(wait, 0), second(wait, 1);
    EXPECT_TRUE(WaitUntil([&] { return nt::WaitersOf(&event) == 2; })) << nt::WaitersOf(&event);
    EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 0);
    KeClearEvent(&event);
    EXPECT_EQ(Poll(&event), STATUS_TIMEOUT);
    EXPECT_TRUE(WaitUntil([&] { return released == c.releasedByOneSet; })) << released;
    EXPECT_EQ(nt::WaitersOf(&event), size_t(2 - c.releasedByOneSet));
    if (c.releasedByOneSet < 2) {
      EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 0);
      EXPECT_TRUE(WaitUntil([&] { return released == 2; })) << released;
      EXPECT_EQ(Poll(&event), STATUS_TIMEOUT) << "the second set went to the second waiter";
    }
    first.join();
    second.join();
    EXPECT_EQ(results[0], STATUS_SUCCESS);
    EXPECT_EQ(results[1], STATUS_SUCCESS);
  }
}

TEST_F(EventTest, AlertableWaitIsNotImplemented) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, TRUE);
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, TRUE, nullptr), STATUS_NOT_IMPLEMENTED);
}

}  // namespace

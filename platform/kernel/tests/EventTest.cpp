// Events and waits: notification and synchronization events, time-outs, wake-up across threads.
#include "KernelTest.h"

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

TEST_F(EventTest, AlertableWaitIsNotImplemented) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, TRUE);
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, TRUE, nullptr), STATUS_NOT_IMPLEMENTED);
}

}  // namespace

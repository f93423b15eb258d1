// Message queues: posted and sent messages within and across threads, the quit message,
// filters, timers and MsgWaitForMultipleObjects.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "TestUtil.h"
#include "WindowTestUtil.h"

namespace {

// Messages that the window thread's loop took out of the queue are logged with this bias.
constexpr UINT kRetrieved = 0x10000;

// A window owned by a thread of its own that runs a message loop until WM_QUIT.
class WindowThread {
 public:
  explicit WindowThread(const std::u16string& className) {
    thread_ = std::thread([this, className] {
      window_ = CreateTestWindow(className, u"window thread");
      threadId_ = GetCurrentThreadId();
      ready_ = true;
      MSG message;
      while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        Log().Add({message.hwnd, message.message + kRetrieved, message.wParam, message.lParam, GetCurrentThreadId(), TRUE});
        DispatchMessageW(&message);
      }
      quitCode_ = static_cast<int>(message.wParam);
    });
    WaitUntil([this] { return ready_.load(); });
  }
  ~WindowThread() { Stop(); }
  void Stop() {
    if (!thread_.joinable()) return;
    PostThreadMessageW(threadId_, WM_QUIT, 0, 0);
    thread_.join();
  }
  HWND Window() const { return window_; }
  DWORD ThreadId() const { return threadId_; }

 private:
  std::thread thread_;
  std::atomic<bool> ready_{false};
  HWND window_ = nullptr;
  DWORD threadId_ = 0;
  int quitCode_ = 0;
};

TEST(PostedMessages, ComeOutInOrderThroughFilters) {
  const std::u16string name = RegisterTestClass(u"Order");
  HWND window = CreateTestWindow(name);
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
  }
  for (UINT id : {WM_APP + 3, WM_APP + 1, WM_APP + 2}) ASSERT_TRUE(PostMessageW(window, id, id, 0));
  ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_APP + 9, 0, 0));

  EXPECT_TRUE(PeekMessageW(&message, window, WM_APP + 2, WM_APP + 2, PM_NOREMOVE));
  EXPECT_EQ(message.message, WM_APP + 2);
  EXPECT_TRUE(PeekMessageW(&message, reinterpret_cast<HWND>(-1), 0, 0, PM_REMOVE)) << "thread messages only";
  EXPECT_EQ(message.message, WM_APP + 9);
  EXPECT_EQ(message.hwnd, nullptr);
  EXPECT_FALSE(PeekMessageW(&message, reinterpret_cast<HWND>(-1), 0, 0, PM_REMOVE));
  for (UINT id : {WM_APP + 3, WM_APP + 1, WM_APP + 2}) {
    ASSERT_GT(GetMessageW(&message, window, 0, 0), 0);
    EXPECT_EQ(message.message, id);
    EXPECT_EQ(message.hwnd, window);
  }
  EXPECT_FALSE(PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE));
  DestroyWindow(window);
}

TEST(PostedMessages, QuitComesAfterThePostedMessages) {
  MSG message;
  PostQuitMessage(5);
  PostThreadMessageW(GetCurrentThreadId(), WM_APP, 0, 0);
  EXPECT_EQ(GetMessageW(&message, nullptr, WM_USER, WM_USER), FALSE) << "WM_QUIT passes any filter";
  EXPECT_EQ(message.message, WM_QUIT);
  EXPECT_EQ(message.wParam, 5u);
  EXPECT_GT(GetMessageW(&message, nullptr, 0, 0), 0);
  EXPECT_EQ(message.message, WM_APP);
}

TEST(PostedMessages, Refusals) {
  const std::u16string name = RegisterTestClass(u"Refusals");
  HWND window = CreateTestWindow(name);
  HWND gone = CreateTestWindow(name);
  DestroyWindow(gone);
  DWORD threadWithoutQueue = 0;
  std::thread([&] { threadWithoutQueue = GetCurrentThreadId(); }).join();
  struct Case {
    const char* what;
    std::function<BOOL()> post;
    DWORD error;
  } cases[] = {
      {"a message carrying a pointer", [&] { return PostMessageW(window, WM_SETTEXT, 0, 0); }, ERROR_MESSAGE_SYNC_ONLY},
      {"a destroyed window", [&] { return PostMessageW(gone, WM_APP, 0, 0); }, ERROR_INVALID_WINDOW_HANDLE},
      {"a thread without a queue", [&] { return PostThreadMessageW(threadWithoutQueue, WM_APP, 0, 0); },
       ERROR_INVALID_THREAD_ID},
      {"no window at all", [&] { return PostMessageW(reinterpret_cast<HWND>(0x1234), WM_APP, 0, 0); },
       ERROR_INVALID_WINDOW_HANDLE},
  };
  for (const Case& c : cases) {
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(c.post()) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
  MSG message;
  SetLastError(0xdeadbeef);
  EXPECT_EQ(GetMessageW(&message, gone, 0, 0), -1);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  DestroyWindow(window);
}

TEST(PostedMessages, AQueueHoldsTenThousand) {
  DWORD threadId = 0;
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<bool> ready{false};
  std::thread owner([&] {
    MSG message;
    PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE);  // makes the queue
    threadId = GetCurrentThreadId();
    ready = true;
    WaitForSingleObject(stop, INFINITE);
  });
  ASSERT_TRUE(WaitUntil([&] { return ready.load(); }));
  int posted = 0;
  SetLastError(0xdeadbeef);
  while (posted < 20000 && PostThreadMessageW(threadId, WM_APP, 0, 0)) ++posted;
  EXPECT_EQ(posted, 10000);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_QUOTA));
  SetEvent(stop);
  owner.join();
  CloseHandle(stop);
}

TEST(PostedMessages, APostFromAnotherThreadWakesGetMessage) {
  const std::u16string name = RegisterTestClass(u"Wake");
  WindowThread windowThread(name);
  Log().Clear();
  ASSERT_TRUE(PostMessageW(windowThread.Window(), WM_APP + 5, 1, 2));
  EXPECT_TRUE(WaitUntil([&] { return Log().Count(windowThread.Window(), WM_APP + 5) == 1; }));
  for (const LoggedMessage& entry : Log().Entries()) EXPECT_EQ(entry.thread, windowThread.ThreadId());
}

TEST(SentMessages, SameThreadIsADirectCall) {
  const std::u16string name = RegisterTestClass(u"Direct");
  HWND window = CreateTestWindow(name);
  Log().Clear();
  EXPECT_EQ(SendMessageW(window, WM_APP + 1, 21, 0), 42);
  EXPECT_EQ(Log().Count(window, WM_APP + 1), 1u);
  MSG message;
  EXPECT_FALSE(PeekMessageW(&message, window, 0, 0, PM_REMOVE)) << "nothing was queued";
  DestroyWindow(window);
}

TEST(SentMessages, AnotherThreadHandlesThemInsideGetMessage) {
  const std::u16string name = RegisterTestClass(u"Cross");
  WindowThread windowThread(name);
  Log().Clear();
  EXPECT_EQ(SendMessageW(windowThread.Window(), WM_APP + 1, 50, 0), 100);
  std::vector<LoggedMessage> entries = Log().Entries();
  ASSERT_EQ(entries.size(), 1u) << "handled by the procedure, never returned by GetMessageW";
  EXPECT_EQ(entries[0].thread, windowThread.ThreadId());
  EXPECT_EQ(entries[0].message, WM_APP + 1);
}

// Sends WM_APP + 1 on to the window in its lParam and returns that result plus one.
LRESULT CALLBACK RelayProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_APP + 2) return SendMessageW(reinterpret_cast<HWND>(lParam), WM_APP + 1, wParam, 0) + 1;
  return RecordingProc(window, message, wParam, lParam);
}

TEST(SentMessages, ASenderHandlesWhatIsSentToItWhileItWaits) {
  const std::u16string relayClass = RegisterTestClass(u"Relay", RelayProc);
  const std::u16string name = RegisterTestClass(u"Back");
  WindowThread relay(relayClass);
  HWND mine = CreateTestWindow(name);
  Log().Clear();
  // Our thread waits for the relay, whose handler sends back to our window.
  EXPECT_EQ(SendMessageW(relay.Window(), WM_APP + 2, 4, reinterpret_cast<LPARAM>(mine)), 9);
  ASSERT_EQ(Log().Count(mine, WM_APP + 1), 1u);
  EXPECT_EQ(Log().Entries().back().thread, GetCurrentThreadId());
  DestroyWindow(mine);
}

TEST(SentMessages, TheSenderGetsZeroWhenTheOwnerThreadEnds) {
  const std::u16string name = RegisterTestClass(u"Vanish");
  HWND window = nullptr;
  std::atomic<bool> ready{false};
  std::thread owner([&] {
    window = CreateTestWindow(name);
    ready = true;
    // Sees the sent message arrive, and ends without handling it.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, INFINITE, QS_SENDMESSAGE);
  });
  ASSERT_TRUE(WaitUntil([&] { return ready.load(); }));
  Log().Clear();
  EXPECT_EQ(SendMessageW(window, WM_APP + 1, 7, 0), 0);
  owner.join();
  EXPECT_EQ(Log().Count(window, WM_APP + 1), 0u);
  EXPECT_FALSE(IsWindow(window));
}

VOID CALLBACK CountingTimerProc(HWND window, UINT message, UINT_PTR id, DWORD) {
  Log().Add({window, message, id, 0, GetCurrentThreadId(), TRUE});
}

TEST(Timers, WindowTimerTimerProcedureAndThreadTimer) {
  const std::u16string name = RegisterTestClass(u"Timer");
  HWND window = CreateTestWindow(name);
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
  }
  Log().Clear();
  ASSERT_EQ(SetTimer(window, 7, 10, nullptr), 7u);
  ASSERT_GT(GetMessageW(&message, nullptr, 0, 0), 0);
  EXPECT_EQ(message.message, WM_TIMER);
  EXPECT_EQ(message.hwnd, window);
  EXPECT_EQ(message.wParam, 7u);
  DispatchMessageW(&message);
  EXPECT_EQ(Log().Count(window, WM_TIMER), 1u);
  EXPECT_TRUE(KillTimer(window, 7));

  const UINT_PTR threadTimer = SetTimer(nullptr, 0, 1, CountingTimerProc);
  ASSERT_NE(threadTimer, 0u);
  ASSERT_GT(GetMessageW(&message, nullptr, 0, 0), 0);
  EXPECT_EQ(message.message, WM_TIMER);
  EXPECT_EQ(message.hwnd, nullptr);
  EXPECT_EQ(message.wParam, threadTimer);
  DispatchMessageW(&message);
  EXPECT_EQ(Log().Count(nullptr, WM_TIMER), 1u) << "the procedure ran instead of a window's";
  EXPECT_TRUE(KillTimer(nullptr, threadTimer));
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(KillTimer(nullptr, threadTimer));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  DestroyWindow(window);
}

TEST(Timers, AKilledTimerNeverFires) {
  const std::u16string name = RegisterTestClass(u"Killed");
  HWND window = CreateTestWindow(name);
  MSG message;
  ASSERT_TRUE(SetTimer(window, 1, 10, nullptr));
  ASSERT_TRUE(SetTimer(window, 2, 60, nullptr));
  ASSERT_TRUE(KillTimer(window, 1));
  // Timer 1 was due first; only timer 2 can come.
  ASSERT_GT(GetMessageW(&message, window, WM_TIMER, WM_TIMER), 0);
  EXPECT_EQ(message.wParam, 2u);
  KillTimer(window, 2);
  DestroyWindow(window);
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(SetTimer(window, 3, 10, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
}

// Timers of one period set at different moments come due together, as on Windows where timers
// expire on the clock's tick: from the second timer's first message on, one wake-up of the
// thread finds both of them due. (The first timer may fire once alone before: each timer's first
// message comes no sooner than its period after it was set.)
TEST(Timers, TimersOfOnePeriodComeDueTogether) {
  const std::u16string name = RegisterTestClass(u"InStep");
  HWND first = CreateTestWindow(name);
  HWND second = CreateTestWindow(name);
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
  }
  for (UINT period : {20u, 50u}) {
    ASSERT_TRUE(SetTimer(first, 1, period, nullptr));
    Sleep(period / 3);  // the second timer starts a third of a period later
    ASSERT_TRUE(SetTimer(second, 1, period, nullptr));
    bool secondFired = false;
    for (int round = 0; round < 4; ++round) {
      ASSERT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, INFINITE, QS_TIMER), WAIT_OBJECT_0);
      std::set<HWND> fired;
      while (PeekMessageW(&message, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE)) fired.insert(message.hwnd);
      secondFired = secondFired || fired.count(second) != 0;
      if (round == 0 && !secondFired) {
        EXPECT_EQ(fired, std::set<HWND>{first}) << "period " << period;
        continue;
      }
      EXPECT_EQ(fired, (std::set<HWND>{first, second})) << "period " << period << " round " << round;
    }
    KillTimer(first, 1);
    KillTimer(second, 1);
  }
  DestroyWindow(first);
  DestroyWindow(second);
}

// In step or not, a timer's first message comes no sooner than its period after it was set or
// set again.
TEST(Timers, FirstMessageComesNoSoonerThanThePeriod) {
  const std::u16string name = RegisterTestClass(u"NoSooner");
  HWND window = CreateTestWindow(name);
  MSG message;
  for (UINT period : {7u, 20u, 120u}) {
    ASSERT_TRUE(SetTimer(window, 3, period, nullptr));
    Sleep(period / 2);
    const auto reset = std::chrono::steady_clock::now();
    ASSERT_TRUE(SetTimer(window, 3, period, nullptr));  // the same id starts over
    ASSERT_GT(GetMessageW(&message, window, WM_TIMER, WM_TIMER), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - reset, std::chrono::milliseconds(period)) << period;
    EXPECT_FALSE(PeekMessageW(&message, window, WM_TIMER, WM_TIMER, PM_REMOVE)) << "one message per timer";
  }
  KillTimer(window, 3);
  DestroyWindow(window);
}

TEST(MsgWait, HandlesQueueInputAndTimeOuts) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
  }
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &event, FALSE, 0, QS_ALLINPUT), WAIT_TIMEOUT);

  const DWORD self = GetCurrentThreadId();
  std::thread poster([self] { PostThreadMessageW(self, WM_APP, 0, 0); });
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &event, FALSE, INFINITE, QS_POSTMESSAGE), WAIT_OBJECT_0 + 1);
  poster.join();

  // Input that was looked at is no longer new, unless MWMO_INPUTAVAILABLE asks for any input.
  EXPECT_TRUE(PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE));
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, &event, 0, QS_ALLINPUT, 0), WAIT_TIMEOUT);
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, &event, 0, QS_ALLINPUT, MWMO_INPUTAVAILABLE), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, &event, 0, QS_TIMER, MWMO_INPUTAVAILABLE), WAIT_TIMEOUT)
      << "only the kinds in the mask count";

  SetEvent(event);
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &event, FALSE, INFINITE, QS_ALLINPUT), WAIT_OBJECT_0);
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &event, TRUE, 0, QS_ALLINPUT), WAIT_TIMEOUT) << "all: no new input";
  PostThreadMessageW(self, WM_APP, 0, 0);
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &event, TRUE, 0, QS_ALLINPUT), WAIT_OBJECT_0);
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
  }

  const UINT_PTR timer = SetTimer(nullptr, 0, 10, nullptr);
  ResetEvent(event);
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &event, FALSE, INFINITE, QS_TIMER), WAIT_OBJECT_0 + 1);
  EXPECT_TRUE(PeekMessageW(&message, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE));
  KillTimer(nullptr, timer);

  HANDLE many[MAXIMUM_WAIT_OBJECTS] = {};
  for (HANDLE& handle : many) handle = event;
  SetLastError(0xdeadbeef);
  EXPECT_EQ(MsgWaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, many, FALSE, 0, QS_ALLINPUT), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  CloseHandle(event);
}

TEST(MsgWait, SentMessagesWakeButAreLeftForPeekMessage) {
  const std::u16string name = RegisterTestClass(u"SentWake");
  HWND window = CreateTestWindow(name);
  Log().Clear();
  LRESULT result = 0;
  std::thread sender([&] { result = SendMessageW(window, WM_APP + 1, 3, 0); });
  EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, INFINITE, QS_SENDMESSAGE), WAIT_OBJECT_0);
  EXPECT_EQ(Log().Count(window, WM_APP + 1), 0u);
  MSG message;
  EXPECT_FALSE(PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) << "the sent message is handled, not returned";
  sender.join();
  EXPECT_EQ(result, 6);
  EXPECT_EQ(Log().Count(window, WM_APP + 1), 1u);
  DestroyWindow(window);
}

}  // namespace

// The hooks of the windowing layer: the wake routine runs for input from other threads, the
// timer time-out counts down to the next due timer, the observer sees show, text and destroy.
std::atomic<int> g_wakes{0};
VOID CALLBACK CountWake(PVOID context) { static_cast<std::atomic<int>*>(context)->fetch_add(1); }

std::vector<std::pair<HWND, UINT>>& ObservedChanges() {
  static std::vector<std::pair<HWND, UINT>> changes;
  return changes;
}
VOID CALLBACK RecordChange(HWND window, UINT change) { ObservedChanges().push_back({window, change}); }

TEST(LayerHooks, WakeRoutineAndTimerTimeout) {
  ASSERT_TRUE(W32SetQueueWakeHook(CountWake, &g_wakes));
  HWND window = CreateTestWindow(RegisterTestClass(u"HookWindow"), u"hooks");
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(W32NextTimerTimeout(), INFINITE);
  const int before = g_wakes.load();
  std::thread([window] { PostMessageW(window, WM_APP, 1, 2); }).join();
  EXPECT_GT(g_wakes.load(), before);
  ASSERT_NE(SetTimer(window, 7, 5000, nullptr), 0u);
  const DWORD timeout = W32NextTimerTimeout();
  EXPECT_GT(timeout, 4000u) << timeout;
  EXPECT_LE(timeout, 5000u) << timeout;
  ASSERT_NE(SetTimer(window, 8, 10, nullptr), 0u);
  WaitUntil([] { return W32NextTimerTimeout() == 0; });
  ASSERT_TRUE(W32SetQueueWakeHook(nullptr, nullptr));
  const int after = g_wakes.load();
  PostMessageW(window, WM_APP, 3, 4);
  EXPECT_EQ(g_wakes.load(), after);
  DestroyWindow(window);
}

TEST(LayerHooks, ObserverSeesStyleTextForegroundAndDestruction) {
  ObservedChanges().clear();
  W32SetWindowObserver(RecordChange);
  HWND window = CreateTestWindow(RegisterTestClass(u"ObservedWindow"), u"observed");
  ASSERT_NE(window, nullptr);
  ShowWindow(window, SW_SHOW);
  ShowWindow(window, SW_SHOW);  // no change, no report
  SetWindowTextW(window, u"renamed");
  SetWindowLongW(window, GWL_STYLE, GetWindowLongW(window, GWL_STYLE) | WS_DISABLED);
  SetForegroundWindow(window);
  DestroyWindow(window);
  W32SetWindowObserver(nullptr);
  std::vector<UINT> changes;
  for (const auto& [hwnd, change] : ObservedChanges())
    if (hwnd == window) changes.push_back(change);
  // The text given at creation is reported too, from WM_NCCREATE.
  EXPECT_EQ(changes, (std::vector<UINT>{W32_WINDOW_TEXT, W32_WINDOW_STYLE, W32_WINDOW_TEXT, W32_WINDOW_STYLE,
                                        W32_WINDOW_FOREGROUND, W32_WINDOW_DESTROYED}));
}

// SendMessageTimeoutW: a window of the calling thread is called directly; a window of another
// thread or process answers in time, or the sender gives up with ERROR_TIMEOUT when the time-out
// passes or, with SMTO_ABORTIFHUNG, when the receiving thread leaves its input unlooked at for
// five seconds (at once when it does so already); SMTO_BLOCK keeps the sender from handling the
// messages sent to it meanwhile; a message that timed out is still delivered later.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "ChildProcess.h"
#include "TestUtil.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr UINT kDouble = WM_APP + 1;  // answered with twice its wParam
std::atomic<int> g_handled{0};         // messages the test windows handled

LRESULT CALLBACK DoublingProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kDouble) {
    ++g_handled;
    return static_cast<LRESULT>(wParam * 2);
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

// A window of the doubling class, created on the thread that calls Create.
class TestWindowClass {
 public:
  TestWindowClass() {
    WNDCLASSEXW windowClass = {};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = DoublingProc;
    windowClass.lpszClassName = u"SendTimeoutTest";
    EXPECT_NE(RegisterClassExW(&windowClass), 0);
  }
  ~TestWindowClass() { UnregisterClassW(u"SendTimeoutTest", nullptr); }
  static HWND Create() {
    return CreateWindowExW(0, u"SendTimeoutTest", u"", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr, nullptr,
                           nullptr);
  }
};

// A thread with a window that serves its queue, or stops serving it while `stalled` is set
// (it then sleeps without looking at its queue, as a hung program does).
class WindowThread {
 public:
  WindowThread() : thread_([this] { Run(); }) {
    while (window_.load() == nullptr) std::this_thread::yield();
  }
  ~WindowThread() {
    Stall(false);
    PostMessageW(window_, WM_CLOSE, 0, 0);
    thread_.join();
  }
  HWND Window() const { return window_; }
  // Returns once the thread has taken the change: a stalled thread looks at nothing any more.
  void Stall(bool stalled) {
    stalled_ = stalled;
    EXPECT_TRUE(WaitUntil([&] { return acknowledged_.load() == stalled; }));
  }

 private:
  void Run() {
    HWND window = TestWindowClass::Create();
    window_ = window;
    for (;;) {
      acknowledged_ = stalled_.load();
      if (acknowledged_) {
        Sleep(10);
        continue;
      }
      MSG message;
      if (MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT) == WAIT_FAILED) break;
      bool closing = false;
      while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (message.message == WM_CLOSE) closing = true;
        DispatchMessageW(&message);
      }
      if (closing) break;
    }
    DestroyWindow(window);
  }

  std::atomic<HWND> window_{nullptr};
  std::atomic<bool> stalled_{false};
  std::atomic<bool> acknowledged_{false};
  std::thread thread_;
};

DWORD_PTR kUnset = 0xdeadbeef;

TEST(SendMessageTimeout, AnsweredByTheCallingThreadAndByAnother) {
  TestWindowClass windowClass;
  HWND own = TestWindowClass::Create();
  ASSERT_NE(own, nullptr);
  DWORD_PTR result = kUnset;
  EXPECT_NE(SendMessageTimeoutW(own, kDouble, 21, 0, SMTO_ABORTIFHUNG, 0, &result), 0) << "called directly";
  EXPECT_EQ(result, 42u);
  DestroyWindow(own);

  WindowThread other;
  for (UINT flags : {SMTO_NORMAL, SMTO_BLOCK, SMTO_ABORTIFHUNG | SMTO_BLOCK, SMTO_NOTIMEOUTIFNOTHUNG}) {
    result = kUnset;
    EXPECT_NE(SendMessageTimeoutW(other.Window(), kDouble, 5, 0, flags, 10000, &result), 0) << "flags " << flags;
    EXPECT_EQ(result, 10u) << "flags " << flags;
  }
  EXPECT_NE(SendMessageTimeoutW(other.Window(), kDouble, 5, 0, SMTO_NORMAL, 10000, nullptr), 0) << "no result place";

  SetLastError(0xdeadbeef);
  EXPECT_EQ(SendMessageTimeoutW(reinterpret_cast<HWND>(0x1234), kDouble, 1, 0, SMTO_NORMAL, 100, &result), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  SetLastError(0xdeadbeef);
  EXPECT_EQ(SendMessageTimeoutW(other.Window(), kDouble, 1, 0, SMTO_ERRORONEXIT, 100, &result), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));
}

TEST(SendMessageTimeout, AStalledThreadTimesOutAndGetsTheMessageLater) {
  TestWindowClass windowClass;
  WindowThread other;
  g_handled = 0;
  other.Stall(true);
  DWORD_PTR result = kUnset;
  SetLastError(0xdeadbeef);
  EXPECT_EQ(SendMessageTimeoutW(other.Window(), kDouble, 1, 0, SMTO_NORMAL, 100, &result), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
  EXPECT_EQ(result, kUnset) << "no result on a time-out";
  SetLastError(0xdeadbeef);
  EXPECT_EQ(SendMessageTimeoutW(other.Window(), kDouble, 1, 0, SMTO_BLOCK, 0, &result), 0) << "no time at all";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
  // The thread looks at its queue again: both messages are handled, nobody waits for them.
  other.Stall(false);
  EXPECT_TRUE(WaitUntil([] { return g_handled.load() == 2; }));
}

TEST(SendMessageTimeout, AbortIfHungGivesUpOnceTheThreadIsHungAndThenAtOnce) {
  TestWindowClass windowClass;
  WindowThread other;
  other.Stall(true);
  // The time-out is far off; the receiver counts as hung five seconds after the message reached
  // it unlooked at, and the sender gives up then.
  const Clock::time_point start = Clock::now();
  DWORD_PTR result = kUnset;
  SetLastError(0xdeadbeef);
  EXPECT_EQ(SendMessageTimeoutW(other.Window(), kDouble, 1, 0, SMTO_ABORTIFHUNG | SMTO_BLOCK, 60000, &result), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30)) << "gave up long before the time-out";
  // Hung now: the next message is not even queued, whatever the time-out.
  g_handled = 0;
  SetLastError(0xdeadbeef);
  EXPECT_EQ(SendMessageTimeoutW(other.Window(), kDouble, 1, 0, SMTO_ABORTIFHUNG, 60000, &result), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
  // Without the flag the sender waits for the thread to come back, and gets its answer.
  std::thread wake([&other] { other.Stall(false); });  // while this thread waits
  result = kUnset;
  EXPECT_NE(SendMessageTimeoutW(other.Window(), kDouble, 4, 0, SMTO_NOTIMEOUTIFNOTHUNG, 60000, &result), 0);
  EXPECT_EQ(result, 8u);
  wake.join();
  EXPECT_TRUE(WaitUntil([] { return g_handled.load() == 2; })) << "the first message and the last";
}

// A sender waiting without SMTO_BLOCK handles what is sent to it; with it, it does not.
TEST(SendMessageTimeout, BlockKeepsTheSenderFromHandlingMessagesSentToIt) {
  TestWindowClass windowClass;
  HWND own = TestWindowClass::Create();
  ASSERT_NE(own, nullptr);
  WindowThread other;
  other.Stall(true);
  for (UINT flags : {SMTO_NORMAL, SMTO_BLOCK}) {
    SCOPED_TRACE(flags);
    g_handled = 0;
    std::atomic<bool> answered{false};
    std::thread sender([own, &answered] {
      DWORD_PTR result = 0;
      answered = SendMessageTimeoutW(own, kDouble, 1, 0, SMTO_NORMAL, 60000, &result) != 0;
    });
    // Another thread's message waits for this one, which then waits on a stalled window.
    ASSERT_TRUE(WaitUntil([] { return (HIWORD(GetQueueStatus(QS_SENDMESSAGE)) & QS_SENDMESSAGE) != 0; }));
    DWORD_PTR result = kUnset;
    EXPECT_EQ(SendMessageTimeoutW(other.Window(), kDouble, 1, 0, flags, 500, &result), 0);
    EXPECT_EQ(g_handled.load(), flags == SMTO_NORMAL ? 1 : 0) << "handled while waiting";
    // Now this thread looks at its queue: the sender gets its answer either way.
    EXPECT_TRUE(WaitUntil([&] {
      MSG message;
      PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE);
      return answered.load();
    }));
    sender.join();
  }
  DestroyWindow(own);
}

TEST(SendMessageTimeout, AWindowOfAnotherProcess) {
  ChildProcess child({W32_WINDOW_HOST, "TimeoutHost", "Timeout host"});
  const std::string ready = child.ReadLine();
  ASSERT_EQ(ready.rfind("ready ", 0), 0u) << ready;
  HWND window = FindWindowW(u"TimeoutHost", nullptr);
  ASSERT_NE(window, nullptr);
  for (UINT flags : {SMTO_NORMAL, SMTO_BLOCK | SMTO_ABORTIFHUNG}) {
    DWORD_PTR result = kUnset;
    EXPECT_NE(SendMessageTimeoutW(window, kDouble, 21, 0, flags, 10000, &result), 0) << "flags " << flags;
    EXPECT_EQ(result, 42u) << "flags " << flags;
  }
  SetLastError(0xdeadbeef);
  DWORD_PTR result = kUnset;
  EXPECT_EQ(SendMessageTimeoutW(window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(u"x"), SMTO_NORMAL, 100, &result),
            0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED)) << "pointers do not cross processes";
  EXPECT_NE(SendMessageTimeoutW(window, WM_CLOSE, 0, 0, SMTO_ABORTIFHUNG | SMTO_BLOCK, 10000, &result), 0);
  EXPECT_EQ(child.ReadLine(), "main 10 0");
  EXPECT_EQ(child.Finish(), 7);
  SetLastError(0xdeadbeef);
  EXPECT_EQ(SendMessageTimeoutW(window, kDouble, 1, 0, SMTO_NORMAL, 100, &result), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
}

}  // namespace

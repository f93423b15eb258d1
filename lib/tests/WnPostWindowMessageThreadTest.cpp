// WnPostWindowMessageThread: one posted message per signal of the watched handle, to the given
// window; Stop ends the thread, also when the watched handle cannot be waited on.
#include "WnPostWindowMessageThread.h"

#include <gtest/gtest.h>

#include <vector>

#include "MessagePump.h"

namespace {

constexpr UINT kMessage = WM_APP + 10;

struct Posted {
  HWND window;
  WPARAM wParam;
  LPARAM lParam;
};

// What the window received; its procedure runs on the test thread, inside the pump.
std::vector<Posted> g_posted;

LRESULT CALLBACK RecordingProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kMessage) {
    g_posted.push_back({window, wParam, lParam});
    return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

size_t PostedCount() { return g_posted.size(); }

class WnPostWindowMessageThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_posted.clear();
    m_window = CreateMessageWindow(u"PostTarget", RecordingProc);
    ASSERT_NE(m_window, nullptr) << GetLastError();
  }
  void TearDown() override { DestroyWindow(m_window); }

  HWND m_window = nullptr;
};

TEST_F(WnPostWindowMessageThreadTest, PostsOncePerSignalUntilStopped) {
  WnEvent watched;
  ASSERT_EQ(watched.Create(false, false, nullptr), 0u);
  WnPostWindowMessageThread thread;
  EXPECT_EQ(thread.Stop(), 0u) << "nothing to stop";
  ASSERT_EQ(thread.Start(m_window, watched.Get(), kMessage), 0u);
  EXPECT_EQ(thread.Start(m_window, watched.Get(), kMessage), static_cast<DWORD>(ERROR_ALREADY_EXISTS));

  // A signal consumed before the next is set, so each one is seen on its own.
  for (size_t i = 1; i <= 3; ++i) {
    ASSERT_EQ(watched.Set(), 0u);
    ASSERT_TRUE(PumpUntil([&] { return PostedCount() == i; })) << "signal " << i << ": " << PostedCount();
  }
  for (const Posted& posted : g_posted) {
    EXPECT_EQ(posted.window, m_window);
    EXPECT_EQ(posted.wParam, 0u);
    EXPECT_EQ(posted.lParam, 0);
  }

  EXPECT_EQ(thread.Stop(), 0u);
  ASSERT_EQ(watched.Set(), 0u);
  EXPECT_EQ(WaitForSingleObject(watched.Get(), 0), WAIT_OBJECT_0) << "nobody watches the event after Stop";
  PumpPending();
  EXPECT_EQ(PostedCount(), 3u);

  // The earlier Stop left no signal behind: a new thread watches again.
  ASSERT_EQ(thread.Start(m_window, watched.Get(), kMessage), 0u);
  ASSERT_EQ(watched.Set(), 0u);
  EXPECT_TRUE(PumpUntil([&] { return PostedCount() == 4; })) << PostedCount();
  EXPECT_EQ(thread.Stop(), 0u);
}

TEST_F(WnPostWindowMessageThreadTest, AHandleThatCannotBeWaitedOnStillLetsItStop) {
  const HANDLE bogus = reinterpret_cast<HANDLE>(static_cast<UINT_PTR>(0xDEAD0));
  ASSERT_EQ(WaitForSingleObject(bogus, 0), WAIT_FAILED);
  WnPostWindowMessageThread thread;
  ASSERT_EQ(thread.Start(m_window, bogus, kMessage), 0u);
  EXPECT_EQ(thread.Stop(), 0u);
  PumpPending();
  EXPECT_EQ(PostedCount(), 0u);
}

}  // namespace

// The message loop: messages posted from other threads and WM_CLOSE sent from another process
// are handled on the window's thread while the toolkit's events are served; filters and idle
// handlers; timers; the quit code.
#include "Gallery.h"
#include "UiTestUtil.h"

#include <w32/synchapi.h>

#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <string>
#include <thread>

extern char** environ;

using namespace uitest;

namespace {

class Loop : public UiTest {};

// Starts the second process with a window title and an action; returns its process id.
pid_t Spawn(const char* windowTitle, const char* what) {
  char className[] = "#32770";
  std::string title = windowTitle;
  std::string action = what;
  char program[] = UI_WINDOW_CLOSER;
  char* argv[] = {program, className, title.data(), action.data(), nullptr};
  pid_t child = -1;
  return posix_spawn(&child, program, nullptr, nullptr, argv, environ) == 0 ? child : -1;
}

// A filter that takes WM_APP + 2 away from dispatching and counts what it saw.
class SwallowingFilter final : public CMessageFilter {
 public:
  BOOL PreTranslateMessage(MSG* message) override {
    if (message->message == WM_APP + 2) ++swallowed;
    return message->message == WM_APP + 2 ? TRUE : FALSE;
  }
  int swallowed = 0;
};

class CountingIdle final : public CIdleHandler {
 public:
  BOOL OnIdle() override {
    ++calls;
    return FALSE;
  }
  int calls = 0;
};

TEST_F(Loop, RunServesPostsFromOtherThreadsOnTheWindowsThreadUntilQuit) {
  HWND dialog = Open(gallery::kTemplate);
  ASSERT_NE(dialog, nullptr);
  const DWORD self = GetCurrentThreadId();
  CMessageLoop loop;
  SwallowingFilter filter;
  CountingIdle idle;
  loop.AddMessageFilter(&filter);
  loop.AddIdleHandler(&idle);
  ASSERT_TRUE(ui::AddThreadMessageLoop(&loop));
  EXPECT_EQ(ui::GetThreadMessageLoop(), &loop);
  Hook() = [](HWND, UINT message, WPARAM wParam, LPARAM, INT_PTR*) {
    if (message == WM_APP + 3) PostQuitMessage(static_cast<int>(wParam));
    return false;
  };
  std::thread poster([dialog] {
    PostMessageW(dialog, WM_APP + 1, 11, 0);
    PostMessageW(dialog, WM_APP + 2, 22, 0);
    PostMessageW(dialog, WM_APP + 1, 33, 0);
    PostMessageW(dialog, WM_APP + 3, 5, 0);
  });
  const int code = loop.Run();
  poster.join();
  ui::RemoveThreadMessageLoop();
  EXPECT_EQ(code, 5);
  const auto first = Only(WM_APP + 1);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].id, 11u);
  EXPECT_EQ(first[1].id, 33u);
  for (const Received& r : first) EXPECT_EQ(r.thread, self);
  EXPECT_TRUE(Only(WM_APP + 2).empty());
  EXPECT_EQ(filter.swallowed, 1);
  EXPECT_EQ(ui::GetThreadMessageLoop(), nullptr);
}

TEST_F(Loop, AMessageSentFromAnotherThreadIsAnsweredByTheWindowsThread) {
  HWND dialog = Open(gallery::kTemplate);
  const DWORD self = GetCurrentThreadId();
  DWORD handledOn = 0;
  Hook() = [&](HWND dialogWindow, UINT message, WPARAM wParam, LPARAM, INT_PTR* answer) {
    if (message != WM_APP + 9) return false;
    handledOn = GetCurrentThreadId();
    SetWindowLongPtrW(dialogWindow, DWLP_MSGRESULT, static_cast<LONG_PTR>(wParam * 3));
    *answer = TRUE;
    return true;
  };
  std::atomic<LRESULT> result{0};
  std::atomic<bool> done{false};
  std::thread sender([&] {
    result = SendMessageW(dialog, WM_APP + 9, 14, 0);
    done = true;
  });
  EXPECT_TRUE(WaitFor([&] { return done.load(); }, 10000));
  sender.join();
  EXPECT_EQ(result.load(), 42);
  EXPECT_EQ(handledOn, self);
}

TEST_F(Loop, TimersAndIdleHandlersRunInTheLoop) {
  HWND dialog = Open(gallery::kTemplate);
  CMessageLoop loop;
  CountingIdle idle;
  loop.AddIdleHandler(&idle);
  ui::AddThreadMessageLoop(&loop);
  ASSERT_NE(SetTimer(dialog, 1113, 20, nullptr), 0u);
  EXPECT_TRUE(WaitFor([] { return Only(WM_TIMER).size() >= 3; }, 5000));
  KillTimer(dialog, 1113);
  ui::RemoveThreadMessageLoop();
  for (const Received& r : Only(WM_TIMER)) EXPECT_EQ(r.id, 1113u);
  EXPECT_GT(idle.calls, 0);
}

TEST_F(Loop, WmCloseFromAnotherProcessIsHandledOnTheWindowsThread) {
  constexpr DialogTemplate kNamed = {
      gallery::kTemplate.style, 0, 0, 0, 100, 40, u"Tavorn close target", 8, u"MS Shell Dlg", nullptr, 0};
  HWND dialog = Keep(CreateDialogIndirectParamW(nullptr, &kNamed, nullptr, RecordingDialogProc, 0));
  ASSERT_NE(dialog, nullptr);
  ShowWindow(dialog, SW_SHOW);
  pid_t child = Spawn("Tavorn close target", "close");
  ASSERT_GT(child, 0);
  // The other process waits in SendMessageW until this loop has handled the message; the
  // dialog's default turns it into IDCANCEL, which ends the dialog.
  EXPECT_TRUE(WaitFor([] { return !Only(WM_CLOSE).empty(); }, 20000));
  int status = 0;
  ASSERT_TRUE(WaitFor([&] { return waitpid(child, &status, WNOHANG) == child; }, 20000));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const auto closes = Only(WM_CLOSE);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].thread, GetCurrentThreadId());
  const auto commands = Only(WM_COMMAND);
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].id, static_cast<UINT_PTR>(IDCANCEL));
  EXPECT_FALSE(IsWindowVisible(dialog));
}

}  // namespace

namespace {

TEST_F(Loop, AnotherProcessShowsAHiddenMinimisedWindowOnScreen) {
  constexpr DialogTemplate kNamed = {
      gallery::kTemplate.style | WS_MINIMIZEBOX, 0, 0, 0, 100, 40, u"Tavorn show target", 8, u"MS Shell Dlg", nullptr, 0};
  HWND dialog = Keep(CreateDialogIndirectParamW(nullptr, &kNamed, nullptr, RecordingDialogProc, 0));
  ASSERT_NE(dialog, nullptr);
  ShowWindow(dialog, SW_MINIMIZE);
  ShowWindow(dialog, SW_HIDE);
  Settle();
  EXPECT_FALSE(IsShown(dialog));
  const pid_t child = Spawn("Tavorn show target", "show");
  ASSERT_GT(child, 0);
  EXPECT_TRUE(WaitFor([dialog] { return IsShown(dialog) && !IsIconic(dialog); }, 20000));
  int status = 0;
  ASSERT_TRUE(WaitFor([&] { return waitpid(child, &status, WNOHANG) == child; }, 20000));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(WaitFor([dialog] { return GetActiveWindow() == dialog; }, 5000));
}

}  // namespace

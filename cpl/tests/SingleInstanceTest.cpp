// tavorncpl against a running instance that is not an ordinary one: a second start whose instance's
// last active pop-up is a hidden owned window shows the main window, not the hidden pop-up; and
// "-exit" against an instance whose window thread is hung ends within its budget instead of
// waiting for ever.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <testsupport/Wait.h>
#include <ui/TestDriver.h>
#include <w32/utf.h>

#include <chrono>
#include <string>
#include <vector>

#include "MainFrame.h"
#include "SimTest.h"

namespace {

class SingleInstance : public ::testing::Test {
 protected:
  void SetUp() override { uitest::UseHeadlessPlatform(); }
};

// An instance made of the window host (a program with a hidden main window of the given class
// and a hidden owned pop-up that was last in the foreground), with the instance mutex held by
// this process, so that tavorncpl takes it for a running control panel.
TEST_F(SingleInstance, ASecondStartShowsTheMainWindowWhenTheLastPopupIsHidden) {
  HANDLE mutex = CreateMutexW(nullptr, TRUE, CPL_WINDOW_CLASS_NAME);
  ASSERT_NE(mutex, nullptr);
  simtest::Child host({W32_WINDOW_HOST, w32::Utf16ToUtf8(CPL_WINDOW_CLASS_NAME), "instance"});
  ASSERT_EQ(host.ReadLine().value_or("").rfind("ready ", 0), 0u);
  HWND main = FindWindowW(CPL_WINDOW_CLASS_NAME, nullptr);
  HWND popup = FindWindowW((std::u16string(CPL_WINDOW_CLASS_NAME) + u"-popup").c_str(), nullptr);
  ASSERT_NE(main, nullptr);
  ASSERT_NE(popup, nullptr);
  ASSERT_EQ(GetLastActivePopup(main), popup);
  ASSERT_FALSE(IsWindowVisible(popup));

  const simtest::ProgramRun second = simtest::RunProgram({TAVORNCPL});
  EXPECT_EQ(second.status, 1) << second.errors;
  // The host reports each WM_SHOWWINDOW (0x18) it gets: the main window's, and no other.
  EXPECT_EQ(host.ReadLine().value_or(""), "main 18 1");
  EXPECT_TRUE(IsWindowVisible(main));
  EXPECT_FALSE(IsWindowVisible(popup));
  EXPECT_EQ(GetForegroundWindow(), main);

  EXPECT_EQ(SendMessageW(main, WM_CLOSE, 0, 0), 0);
  EXPECT_EQ(host.ReadLine().value_or(""), "main 10 0");
  EXPECT_EQ(host.Finish(), 7);
  CloseHandle(mutex);
}

// A window of the control panel's class in this process whose thread stops looking at its
// queue while "-exit" runs: it counts the WM_CLOSE messages it gets once it looks again.
int g_closeRequests = 0;
LRESULT CALLBACK HungWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_CLOSE) {
    ++g_closeRequests;
    return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

TEST_F(SingleInstance, ExitEndsWithinItsBudgetWhenTheInstanceIsHung) {
  WNDCLASSEXW windowClass = {};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = HungWindowProc;
  windowClass.lpszClassName = CPL_WINDOW_CLASS_NAME;
  ASSERT_NE(RegisterClassExW(&windowClass), 0);
  HWND window = CreateWindowExW(0, CPL_WINDOW_CLASS_NAME, u"hung", WS_OVERLAPPED, 0, 0, 100, 100, nullptr, nullptr,
                                nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  g_closeRequests = 0;

  // This thread does not look at its queue until "-exit" has ended: the instance hangs.
  const std::string program = TAVORNCPL;
  char* const arguments[] = {const_cast<char*>(program.c_str()), const_cast<char*>("-exit"), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, arguments, environ), 0);
  int status = -1;
  const auto exited = [&] { return waitpid(pid, &status, WNOHANG) == pid; };
  const bool ended = testsupport::WaitUntil(exited, std::chrono::seconds(30), std::chrono::milliseconds(50));
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(ended) << "tavorncpl -exit hung with the instance";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << "the instance is still there";

  // The instance looks at its queue again: what was sent to it before it counted as hung arrives.
  EXPECT_EQ(g_closeRequests, 0);
  EXPECT_TRUE(testsupport::WaitUntil(
      [] {
        MSG message = {};
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
        return g_closeRequests >= 1;
      },
      std::chrono::seconds(10)));
  EXPECT_TRUE(IsWindow(window));
  DestroyWindow(window);
  UnregisterClassW(CPL_WINDOW_CLASS_NAME, nullptr);
}

}  // namespace

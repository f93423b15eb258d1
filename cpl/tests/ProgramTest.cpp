// tavorncpl as a program of its own on the test's system root: "-exit" with no instance, a
// second instance bringing a hidden first one forward and ending with 1, "-exit" closing the
// running instance, which saves its placement on the way out, and "-exit" giving up on an
// instance window that will not close.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <testsupport/Wait.h>
#include <ui/TestDriver.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "MainFrame.h"
#include "RegistryKey.h"
#include "SimTest.h"

namespace {

simtest::ProgramRun Tavorncpl(const std::vector<std::string>& arguments) {
  std::vector<std::string> all = {TAVORNCPL};
  all.insert(all.end(), arguments.begin(), arguments.end());
  return simtest::RunProgram(all);
}

HWND InstanceWindow() { return FindWindowW(CPL_WINDOW_CLASS_NAME, nullptr); }

class Program : public ::testing::Test {
 protected:
  // The programs this test starts run headless.
  void SetUp() override { uitest::UseHeadlessPlatform(); }
};

TEST_F(Program, ExitWithoutARunningInstanceEndsWithZero) {
  const simtest::ProgramRun run = Tavorncpl({"-exit"});
  EXPECT_EQ(run.status, 0) << run.errors;
  EXPECT_EQ(InstanceWindow(), nullptr);
}

TEST_F(Program, ASecondInstanceShowsTheFirstAndEndsWithOne) {
  simtest::Child first({TAVORNCPL, "-hide"});
  ASSERT_TRUE(first.Started());
  ASSERT_TRUE(simtest::WaitUntil([] { return InstanceWindow() != nullptr; }));
  HWND window = InstanceWindow();
  // The first instance has its window, hidden in the tray.
  ASSERT_TRUE(simtest::WaitUntil([window] {
    WCHAR title[64] = {};
    GetWindowTextW(window, title, 64);
    return std::u16string(title) == u"Tavorn Control Panel";
  }));
  EXPECT_FALSE(IsWindowVisible(window));

  const simtest::ProgramRun second = Tavorncpl({});
  EXPECT_EQ(second.status, 1) << second.errors;
  EXPECT_TRUE(simtest::WaitUntil([window] { return IsWindowVisible(window) != FALSE; }));
  EXPECT_EQ(GetForegroundWindow(), window);
  EXPECT_EQ(InstanceWindow(), window);  // still one instance

  // "-exit", in any case, closes it: the instance saves its placement and ends with 1.
  const simtest::ProgramRun exit = Tavorncpl({"-EXIT"});
  EXPECT_EQ(exit.status, 0) << exit.errors;
  EXPECT_EQ(InstanceWindow(), nullptr);
  EXPECT_EQ(first.Finish(), 1);
  RegistryKey key;
  DWORD width = 0, height = 0;
  ASSERT_EQ(key.Open(HKEY_CURRENT_USER, u"Software\\BRASKEN\\tavorn\\cpl", KEY_READ), 0u);
  EXPECT_EQ(key.QueryDword(u"Width", width), 0u);
  EXPECT_EQ(key.QueryDword(u"Height", height), 0u);
  EXPECT_EQ(width, static_cast<DWORD>(CPL_MIN_WIDTH));
  EXPECT_EQ(height, static_cast<DWORD>(CPL_MIN_HEIGHT));
}

TEST_F(Program, ASecondInstanceRestoresAMinimisedFirstOne) {
  simtest::Child first({TAVORNCPL, "-notray"});
  ASSERT_TRUE(first.Started());
  ASSERT_TRUE(simtest::WaitUntil([] { return InstanceWindow() != nullptr && IsWindowVisible(InstanceWindow()); }));
  HWND window = InstanceWindow();
  ShowWindow(window, SW_MINIMIZE);
  ASSERT_TRUE(simtest::WaitUntil([window] { return IsIconic(window) != FALSE; }));
  const simtest::ProgramRun second = Tavorncpl({});
  EXPECT_EQ(second.status, 1) << second.errors;
  EXPECT_TRUE(simtest::WaitUntil([window] { return !IsIconic(window) && IsWindowVisible(window); }));
  const simtest::ProgramRun exit = Tavorncpl({"-exit"});
  EXPECT_EQ(exit.status, 0) << exit.errors;
  EXPECT_EQ(first.Finish(), 1);
}

TEST_F(Program, AnOptionThatOnlyBeginsLikeExitStartsAnInstance) {
  // "-exits" is no "-exit": the program starts (hidden) and stays until closed.
  simtest::Child started({TAVORNCPL, "-exits", "-Hide", "-NOTRAY"});
  ASSERT_TRUE(started.Started());
  ASSERT_TRUE(simtest::WaitUntil([] { return InstanceWindow() != nullptr; }));
  EXPECT_FALSE(IsWindowVisible(InstanceWindow()));
  const simtest::ProgramRun exit = Tavorncpl({"-exit"});
  EXPECT_EQ(exit.status, 0) << exit.errors;
  EXPECT_EQ(started.Finish(), 1);
}

// A window of the control panel's class in this process that will not close: it counts the
// WM_CLOSE messages it gets.
int g_closeRequests = 0;
LRESULT CALLBACK StubbornWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_CLOSE) {
    ++g_closeRequests;
    return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

TEST_F(Program, ExitGivesUpAfterFiftyCloseRequests) {
  WNDCLASSEXW windowClass = {};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = StubbornWindowProc;
  windowClass.lpszClassName = CPL_WINDOW_CLASS_NAME;
  ASSERT_NE(RegisterClassExW(&windowClass), 0);
  HWND window = CreateWindowExW(0, CPL_WINDOW_CLASS_NAME, u"stubborn", WS_OVERLAPPED, 0, 0, 100, 100, nullptr, nullptr,
                                nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  g_closeRequests = 0;

  // "-exit" runs for its whole budget of ten seconds, longer than the helpers' wait limit: it is
  // started here and this thread serves the window's messages until it ends.
  const std::string program = TAVORNCPL;
  char* const arguments[] = {const_cast<char*>(program.c_str()), const_cast<char*>("-exit"), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, arguments, environ), 0);
  int status = -1;
  const auto serveWindow = [](std::chrono::milliseconds left) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(std::min<long long>(left.count(), 50)),
                              QS_ALLINPUT);
    MSG message = {};
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
  };
  const auto exited = [&] { return waitpid(pid, &status, WNOHANG) == pid; };
  const bool ended = testsupport::WaitUntil(exited, std::chrono::seconds(30), serveWindow);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(ended) << "tavorncpl -exit did not end";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(g_closeRequests, 50);
  EXPECT_TRUE(IsWindow(window));
  DestroyWindow(window);
  UnregisterClassW(CPL_WINDOW_CLASS_NAME, nullptr);
}

}  // namespace

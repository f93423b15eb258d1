// tavorncpl as a program of its own on the test's system root: "-exit" with no instance, a
// second instance bringing a hidden first one forward and ending with 1, and "-exit" closing the
// running instance, which saves its placement on the way out.
#include <gtest/gtest.h>
#include <ui/TestDriver.h>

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

}  // namespace

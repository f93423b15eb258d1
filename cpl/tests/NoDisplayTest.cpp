// tavorncpl where no display can be reached: "-exit" still finds and closes a running instance
// (nothing on screen is needed for that), and a normal start ends with a message and 1 instead
// of being aborted by the toolkit.
#include <gtest/gtest.h>
#include <ui/TestDriver.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "MainFrame.h"
#include "SimTest.h"

namespace {

// The environment of a session without a display: X is asked for, and no server answers.
class NoDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    setenv("DISPLAY", ":97531", 1);
    unsetenv("WAYLAND_DISPLAY");
  }
  void TearDown() override { uitest::UseHeadlessPlatform(); }
};

TEST_F(NoDisplay, ExitWithoutAnInstanceEndsWithZero) {
  const simtest::ProgramRun run = simtest::RunProgram({TAVORNCPL, "-exit"});
  EXPECT_EQ(run.status, 0) << run.errors;
}

TEST_F(NoDisplay, ExitClosesAnInstanceThatRunsOnAnotherDisplay) {
  // The instance runs headless; the closing program has no display at all.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  simtest::Child first({TAVORNCPL, "-hide"});
  ASSERT_TRUE(first.Started());
  ASSERT_TRUE(simtest::WaitUntil([] { return FindWindowW(CPL_WINDOW_CLASS_NAME, nullptr) != nullptr; }));
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  const simtest::ProgramRun exit = simtest::RunProgram({TAVORNCPL, "-exit"});
  EXPECT_EQ(exit.status, 0) << exit.errors;
  EXPECT_EQ(FindWindowW(CPL_WINDOW_CLASS_NAME, nullptr), nullptr);
  EXPECT_EQ(first.Finish(), 1);
}

TEST_F(NoDisplay, AStartSaysWhyAndEndsWithOne) {
  for (const char* display : {":97531", ""}) {
    setenv("DISPLAY", display, 1);
    const simtest::ProgramRun run = simtest::RunProgram({TAVORNCPL});
    EXPECT_EQ(run.status, 1) << "DISPLAY=" << display << ": " << run.errors;
    EXPECT_NE(run.errors.find("no display"), std::string::npos) << run.errors;
    EXPECT_EQ(FindWindowW(CPL_WINDOW_CLASS_NAME, nullptr), nullptr);
  }
}

}  // namespace

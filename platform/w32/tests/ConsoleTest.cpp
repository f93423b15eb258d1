// Console control handlers in a child process: the signal, the event it becomes, the order of
// the handlers, the thread they run on and the default action.
#include <windows.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "ChildProcess.h"

namespace {

std::vector<std::string> Lines(ChildProcess& child) {
  std::vector<std::string> lines;
  for (std::string line = child.ReadLine(); !line.empty(); line = child.ReadLine()) lines.push_back(line);
  return lines;
}

TEST(ConsoleCtrlHandler, TheNewestHandlerRunsFirstAndTrueStopsTheChain) {
  struct Case {
    int signal;
    const char* line;
  } cases[] = {{SIGINT, "B 0 other"}, {SIGTERM, "B 1 other"}, {SIGQUIT, "B 1 other"}};
  for (const Case& c : cases) {
    ChildProcess child({W32_CONSOLE_CHILD, "first-true"});
    ASSERT_EQ(child.ReadLine(), "ready");
    child.Kill(c.signal);
    EXPECT_EQ(Lines(child), (std::vector<std::string>{c.line, "done"})) << c.signal;
    EXPECT_EQ(child.Finish(), 0) << c.signal;
  }
}

TEST(ConsoleCtrlHandler, WithoutATrueAnswerTheSignalEndsTheProcess) {
  struct Case {
    const char* mode;
    int signal;
    std::vector<std::string> lines;
  } cases[] = {
      {"none-true", SIGINT, {"A 0 other"}},
      {"true-stays", SIGHUP, {"T 2 other"}},  // after CTRL_CLOSE_EVENT the process ends anyway
  };
  for (const Case& c : cases) {
    ChildProcess child({W32_CONSOLE_CHILD, c.mode});
    ASSERT_EQ(child.ReadLine(), "ready");
    child.Kill(c.signal);
    EXPECT_EQ(Lines(child), c.lines) << c.mode;
    EXPECT_EQ(child.Finish(), -1) << c.mode << ": ended by the signal";
  }
}

// The kernel hands a signal to any thread that does not block it; the handlers run whichever
// one that is, here a thread the program started.
TEST(ConsoleCtrlHandler, HandlersRunWhenTheMainThreadBlocksTheSignal) {
  ChildProcess child({W32_CONSOLE_CHILD, "main-blocks"});
  ASSERT_EQ(child.ReadLine(), "ready");
  child.Kill(SIGINT);
  EXPECT_EQ(Lines(child), (std::vector<std::string>{"B 0 other", "done"}));
  EXPECT_EQ(child.Finish(), 0);
}

TEST(ConsoleCtrlHandler, RemovedHandlersAreNotCalled) {
  ChildProcess child({W32_CONSOLE_CHILD, "removed"});
  EXPECT_EQ(child.ReadLine(), "remove-unknown 0 87");
  ASSERT_EQ(child.ReadLine(), "ready");
  child.Kill(SIGINT);
  EXPECT_EQ(Lines(child), (std::vector<std::string>{"A 0 other", "done"}));
  EXPECT_EQ(child.Finish(), 0);
}

}  // namespace

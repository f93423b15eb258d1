// Top-level windows of another process: FindWindowW, the state queries, messages, the show and
// foreground calls that bring a running instance forward, and windows of a process that died.
#include <windows.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>

#include <string>
#include <vector>

#include "ChildProcess.h"
#include "TestUtil.h"

namespace {

// Starts the window host and returns the thread id it reports.
DWORD StartHost(ChildProcess& child) {
  const std::string line = child.ReadLine();
  EXPECT_EQ(line.rfind("ready ", 0), 0u) << line;
  return line.size() > 6 ? static_cast<DWORD>(std::stoul(line.substr(6))) : 0;
}

std::u16string Text(const WCHAR* text) { return std::u16string(text); }

TEST(OtherProcessWindow, FoundQueriedMessagedAndClosed) {
  ChildProcess child({W32_WINDOW_HOST, "HostClass", "Host window"});
  const DWORD hostThread = StartHost(child);
  HWND window = FindWindowW(u"hostclass", u"HOST WINDOW");
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(IsWindow(window));
  DWORD process = 0;
  EXPECT_EQ(GetWindowThreadProcessId(window, &process), hostThread);
  EXPECT_NE(process, GetCurrentProcessId());
  WCHAR buffer[64];
  EXPECT_EQ(GetClassNameW(window, buffer, 64), 9);
  EXPECT_EQ(Text(buffer), u"HostClass");
  EXPECT_EQ(GetWindowTextW(window, buffer, 5), 4);
  EXPECT_EQ(Text(buffer), u"Host");
  EXPECT_FALSE(IsWindowVisible(window));
  EXPECT_EQ(GetWindowLongW(window, GWL_STYLE) & WS_CAPTION, static_cast<LONG>(WS_CAPTION));

  EXPECT_EQ(SendMessageW(window, WM_APP + 1, 21, 0), 42);
  EXPECT_TRUE(PostMessageW(window, WM_APP + 2, 5, 0));
  EXPECT_EQ(child.ReadLine(), "main 8002 5");
  SetLastError(0xdeadbeef);
  EXPECT_EQ(SendMessageW(window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(u"x")), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED)) << "pointers do not cross processes";

  EXPECT_EQ(SendMessageW(window, WM_CLOSE, 0, 0), 0);
  EXPECT_EQ(child.ReadLine(), "main 10 0");
  EXPECT_EQ(child.Finish(), 7);
  EXPECT_FALSE(IsWindow(window));
  EXPECT_EQ(FindWindowW(u"HostClass", nullptr), nullptr);
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(PostMessageW(window, WM_APP + 2, 0, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
}

TEST(OtherProcessWindow, ASecondStartBringsTheFirstForward) {
  ChildProcess child({W32_WINDOW_HOST, "Instance", "Main"});
  StartHost(child);
  HWND window = FindWindowW(u"Instance", nullptr);
  ASSERT_NE(window, nullptr);
  EXPECT_FALSE(ShowWindow(window, SW_SHOWMINIMIZED));
  EXPECT_TRUE(IsIconic(window));

  // What a second instance does with the first one's window.
  HWND popup = GetLastActivePopup(window);
  EXPECT_NE(popup, window);
  EXPECT_EQ(GetParent(popup), window);
  if (IsIconic(window)) ShowWindow(window, SW_RESTORE);
  ShowWindow(popup, SW_SHOW);
  EXPECT_TRUE(SetForegroundWindow(popup));

  EXPECT_FALSE(IsIconic(window));
  EXPECT_TRUE(IsWindowVisible(window));
  EXPECT_TRUE(IsWindowVisible(popup));
  EXPECT_EQ(GetForegroundWindow(), popup);
  SendMessageW(window, WM_CLOSE, 0, 0);
  std::vector<std::string> lines;
  for (std::string line = child.ReadLine(); !line.empty(); line = child.ReadLine()) lines.push_back(line);
  const std::vector<std::string> expected = {"main 18 1", "main 5 1", "main 5 0", "popup 18 1", "main 10 0"};
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(child.Finish(), 7);
}

TEST(OtherProcessWindow, WindowsOfADeadProcessAreIgnoredAndRemoved) {
  HWND window = nullptr;
  DWORD process = 0;
  {
    ChildProcess child({W32_WINDOW_HOST, "Doomed", "Doomed"});
    StartHost(child);
    window = FindWindowW(u"Doomed", u"Doomed");
    ASSERT_NE(window, nullptr);
    GetWindowThreadProcessId(window, &process);
    child.Kill(SIGKILL);
    child.Finish();
  }
  EXPECT_EQ(FindWindowW(u"Doomed", nullptr), nullptr);
  EXPECT_FALSE(IsWindow(window));
  const std::string directory = std::string(getenv("TAVORN_ROOT")) + "/run/windows";
  const std::string prefix = std::to_string(process) + ".";
  DIR* listing = opendir(directory.c_str());
  ASSERT_NE(listing, nullptr);
  while (dirent* entry = readdir(listing)) EXPECT_NE(std::string(entry->d_name).rfind(prefix, 0), 0u) << entry->d_name;
  closedir(listing);
}

}  // namespace

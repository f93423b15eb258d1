// Window classes and windows: registration, the messages of creation and destruction, window
// data, text, visibility and minimised state, owners and FindWindowW within the process.
#include <windows.h>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "TestUtil.h"
#include "WindowTestUtil.h"

namespace {

TEST(WindowClass, RegistrationErrors) {
  const std::u16string name = RegisterTestClass(u"Errors");
  std::u16string upper = name;
  for (char16_t& c : upper)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  struct Case {
    const char* what;
    UINT size;
    LPCWSTR className;
    WNDPROC procedure;
    int classExtra;
    DWORD error;
  } cases[] = {
      {"size of another layout", 48, u"Other", RecordingProc, 0, ERROR_INVALID_PARAMETER},
      {"no name", sizeof(WNDCLASSEXW), nullptr, RecordingProc, 0, ERROR_INVALID_PARAMETER},
      {"no procedure", sizeof(WNDCLASSEXW), u"Other", nullptr, 0, ERROR_INVALID_PARAMETER},
      {"name taken, other case", sizeof(WNDCLASSEXW), upper.c_str(), RecordingProc, 0, ERROR_CLASS_ALREADY_EXISTS},
      {"class extra bytes", sizeof(WNDCLASSEXW), u"Other", RecordingProc, 8, ERROR_CALL_NOT_IMPLEMENTED},
  };
  for (const Case& c : cases) {
    WNDCLASSEXW windowClass = {};
    windowClass.cbSize = c.size;
    windowClass.lpfnWndProc = c.procedure;
    windowClass.lpszClassName = c.className;
    windowClass.cbClsExtra = c.classExtra;
    SetLastError(0xdeadbeef);
    EXPECT_EQ(RegisterClassExW(&windowClass), 0) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(UnregisterClassW(u"NeverRegistered", nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_DOES_NOT_EXIST));
}

TEST(WindowClass, CannotBeUnregisteredWhileWindowsExist) {
  const std::u16string name = RegisterTestClass(u"InUse");
  HWND window = CreateTestWindow(name);
  ASSERT_NE(window, nullptr) << GetLastError();
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(UnregisterClassW(name.c_str(), nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_HAS_WINDOWS));
  EXPECT_TRUE(DestroyWindow(window));
  EXPECT_TRUE(UnregisterClassW(name.c_str(), GetModuleHandleW(nullptr))) << "a null module is the program's";
  SetLastError(0xdeadbeef);
  EXPECT_EQ(CreateTestWindow(name), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANNOT_FIND_WND_CLASS));
}

// A forked child is a process of its own: its windows carry its id, not its parent's.
TEST(Window, AForkedChildsWindowsAreItsOwn) {
  const std::u16string name = RegisterTestClass(u"Forked");
  HWND parentWindow = CreateTestWindow(name, u"parent", WS_OVERLAPPED, HWND_MESSAGE);
  ASSERT_NE(parentWindow, nullptr);
  DWORD owner = 0;
  GetWindowThreadProcessId(parentWindow, &owner);
  ASSERT_EQ(owner, static_cast<DWORD>(getpid()));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    HWND childWindow = CreateTestWindow(name, u"child", WS_OVERLAPPED, HWND_MESSAGE);
    DWORD process = 0;
    GetWindowThreadProcessId(childWindow, &process);
    _exit(childWindow == nullptr ? 2 : process == static_cast<DWORD>(getpid()) && IsWindow(childWindow) ? 0 : 1);
  }
  int status = -1;
  const bool ended = WaitUntil([&] { return waitpid(child, &status, WNOHANG) == child; });
  if (!ended) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  ASSERT_TRUE(ended) << "the child hung";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the child's window carries another process's id";
  DestroyWindow(parentWindow);
}

TEST(Window, CreationAndDestructionMessages) {
  const std::u16string name = RegisterTestClass(u"Life");
  int parameter = 0;
  Log().Clear();
  HWND window = CreateWindowExW(WS_EX_APPWINDOW, name.c_str(), u"Life window", WS_OVERLAPPEDWINDOW, 1, 2, 3, 4, nullptr,
                                nullptr, nullptr, &parameter);
  ASSERT_NE(window, nullptr) << GetLastError();
  std::vector<LoggedMessage> entries = Log().Entries();
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(entries[0].message, WM_NCCREATE);
  EXPECT_EQ(entries[1].message, WM_CREATE);
  EXPECT_TRUE(entries[1].windowExists);

  EXPECT_TRUE(DestroyWindow(window));
  EXPECT_EQ(Log().Messages(window, {WM_NCCREATE, WM_CREATE, WM_DESTROY, WM_NCDESTROY}),
            (std::vector<UINT>{WM_NCCREATE, WM_CREATE, WM_DESTROY, WM_NCDESTROY}));
  for (const LoggedMessage& entry : Log().Entries()) {
    if (entry.message == WM_DESTROY || entry.message == WM_NCDESTROY) {
      EXPECT_TRUE(entry.windowExists);
    }
  }
  EXPECT_FALSE(IsWindow(window));
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(DestroyWindow(window));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
}

// WM_NCCREATE and WM_CREATE see the arguments of CreateWindowExW.
LRESULT CALLBACK CheckCreateProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE || message == WM_CREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
    const bool ok = create != nullptr && *static_cast<int*>(create->lpCreateParams) == 42 && create->x == 1 &&
                    create->y == 2 && create->cx == 3 && create->cy == 4 && create->dwExStyle == WS_EX_APPWINDOW &&
                    std::u16string(create->lpszName) == u"Args";
    if (!ok) return message == WM_NCCREATE ? FALSE : -1;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

TEST(Window, CreateStructCarriesTheArguments) {
  const std::u16string name = RegisterTestClass(u"Args", CheckCreateProc);
  int parameter = 42;
  HWND window = CreateWindowExW(WS_EX_APPWINDOW, name.c_str(), u"Args", WS_OVERLAPPED, 1, 2, 3, 4, nullptr, nullptr,
                                nullptr, &parameter);
  ASSERT_NE(window, nullptr);
  DestroyWindow(window);
}

// Fails creation at WM_NCCREATE or WM_CREATE, as the window's name says.
LRESULT CALLBACK FailingProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  Log().Add({window, message, wParam, lParam, GetCurrentThreadId(), IsWindow(window)});
  const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
  if (message == WM_NCCREATE && std::u16string(create->lpszName) == u"nccreate") return FALSE;
  if (message == WM_CREATE && std::u16string(create->lpszName) == u"create") return -1;
  return DefWindowProcW(window, message, wParam, lParam);
}

TEST(Window, CreationFailsWhenTheProcedureRefuses) {
  const std::u16string name = RegisterTestClass(u"Refuse", FailingProc);
  struct Case {
    LPCWSTR refuse;
    std::vector<UINT> messages;
  } cases[] = {
      {u"nccreate", {WM_NCCREATE, WM_NCDESTROY}},
      {u"create", {WM_NCCREATE, WM_CREATE, WM_DESTROY, WM_NCDESTROY}},
  };
  for (const Case& c : cases) {
    Log().Clear();
    EXPECT_EQ(CreateTestWindow(name, c.refuse), nullptr);
    std::vector<UINT> seen;
    for (const LoggedMessage& entry : Log().Entries()) seen.push_back(entry.message);
    EXPECT_EQ(seen, c.messages);
    EXPECT_FALSE(IsWindow(Log().Entries().front().window));
  }
  EXPECT_TRUE(UnregisterClassW(name.c_str(), nullptr)) << "no window of the class is left";
}

TEST(Window, ChildWithoutParentIsRefused) {
  const std::u16string name = RegisterTestClass(u"Orphan");
  SetLastError(0xdeadbeef);
  EXPECT_EQ(CreateTestWindow(name, u"orphan", WS_CHILD), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TLW_WITH_WSCHILD));
}

TEST(Window, ChildrenAndOwnedWindowsGoWithTheirWindow) {
  const std::u16string name = RegisterTestClass(u"Family");
  HWND parent = CreateTestWindow(name, u"parent");
  HWND child = CreateTestWindow(name, u"child", WS_CHILD, parent);
  HWND owned = CreateTestWindow(name, u"owned", WS_POPUP, child);  // owned by the top-level window above
  ASSERT_TRUE(parent && child && owned);
  EXPECT_EQ(GetParent(child), parent);
  EXPECT_EQ(GetParent(owned), parent);
  EXPECT_EQ(GetWindowLongPtrW(owned, GWLP_HWNDPARENT), reinterpret_cast<LONG_PTR>(parent));
  Log().Clear();
  EXPECT_TRUE(DestroyWindow(parent));
  std::vector<std::pair<HWND, UINT>> order;
  for (const LoggedMessage& entry : Log().Entries())
    if (entry.message == WM_DESTROY || entry.message == WM_NCDESTROY) order.push_back({entry.window, entry.message});
  const std::vector<std::pair<HWND, UINT>> expected = {
      {owned, WM_DESTROY}, {owned, WM_NCDESTROY}, {parent, WM_DESTROY},
      {child, WM_DESTROY}, {child, WM_NCDESTROY}, {parent, WM_NCDESTROY}};
  EXPECT_EQ(order, expected);
  EXPECT_FALSE(IsWindow(child));
  EXPECT_FALSE(IsWindow(owned));
}

TEST(Window, CloseDestroysByDefault) {
  const std::u16string name = RegisterTestClass(u"Close");
  HWND window = CreateTestWindow(name);
  Log().Clear();
  EXPECT_EQ(SendMessageW(window, WM_CLOSE, 0, 0), 0);
  EXPECT_FALSE(IsWindow(window));
  EXPECT_EQ(Log().Messages(window, {WM_CLOSE, WM_DESTROY, WM_NCDESTROY}),
            (std::vector<UINT>{WM_CLOSE, WM_DESTROY, WM_NCDESTROY}));
}

TEST(Window, OnlyTheOwnerThreadDestroys) {
  const std::u16string name = RegisterTestClass(u"Owner");
  HWND window = CreateTestWindow(name);
  BOOL destroyed = TRUE;
  DWORD error = 0;
  std::thread([&] {
    destroyed = DestroyWindow(window);
    error = GetLastError();
  }).join();
  EXPECT_FALSE(destroyed);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(DestroyWindow(window));
}

TEST(Window, WindowsEndWithTheirThread) {
  const std::u16string name = RegisterTestClass(u"Thread");
  HWND window = nullptr;
  std::thread([&] { window = CreateTestWindow(name, u"of a thread"); }).join();
  ASSERT_NE(window, nullptr);
  EXPECT_FALSE(IsWindow(window));
  EXPECT_EQ(FindWindowW(name.c_str(), nullptr), nullptr);
}

TEST(WindowData, UserDataProcedureAndExtraBytes) {
  const std::u16string name = RegisterTestClass(u"Data", RecordingProc, 16);
  HWND window = CreateTestWindow(name);
  ASSERT_NE(window, nullptr);

  SetLastError(1234);
  EXPECT_EQ(SetWindowLongPtrW(window, GWLP_USERDATA, 0x1234567890), 0);
  EXPECT_EQ(GetLastError(), 1234u) << "a previous value of 0 leaves the last error";
  EXPECT_EQ(SetWindowLongPtrW(window, GWLP_USERDATA, 7), 0x1234567890);
  EXPECT_EQ(GetWindowLongPtrW(window, GWLP_USERDATA), 7);

  struct Case {
    int index;
    bool valid;
  } cases[] = {{0, true}, {8, true}, {9, false}, {16, false}, {-100, false}};
  for (const Case& c : cases) {
    SetLastError(0xdeadbeef);
    SetWindowLongPtrW(window, c.index, 0x55);
    const LONG_PTR value = GetWindowLongPtrW(window, c.index);
    EXPECT_EQ(value, c.valid ? 0x55 : 0) << c.index;
    EXPECT_EQ(GetLastError(), c.valid ? 0xdeadbeefu : static_cast<DWORD>(ERROR_INVALID_INDEX)) << c.index;
  }
  EXPECT_EQ(GetWindowLongW(window, 12), 0) << "4 bytes at the end of the extra bytes";
  SetLastError(0xdeadbeef);
  EXPECT_EQ(GetWindowLongW(window, 13), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_INDEX));

  // Replacing the procedure (subclassing): messages go to the new one, which can call the old.
  static WNDPROC previous = nullptr;
  static int seen = 0;
  struct Subclass {
    static LRESULT CALLBACK Proc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
      if (m == WM_APP + 1) ++seen;
      return CallWindowProcW(previous, w, m, wp, lp);
    }
  };
  previous = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(Subclass::Proc)));
  EXPECT_EQ(previous, RecordingProc);
  EXPECT_EQ(SendMessageW(window, WM_APP + 1, 5, 0), 10);
  EXPECT_EQ(seen, 1);

  DestroyWindow(window);
  SetLastError(0xdeadbeef);
  EXPECT_EQ(GetWindowLongPtrW(window, GWLP_USERDATA), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
}

TEST(WindowData, ClassNameAndTextAreCutToTheBuffer) {
  const std::u16string name = RegisterTestClass(u"Names");
  HWND window = CreateTestWindow(name, u"Title");
  const int length = static_cast<int>(name.size());
  WCHAR buffer[64];
  struct Case {
    int size;
    int copied;
  } cases[] = {{length + 1, length}, {length, length - 1}, {1, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(GetClassNameW(window, buffer, c.size), c.copied) << c.size;
    EXPECT_EQ(std::u16string(buffer), name.substr(0, static_cast<size_t>(c.copied)));
  }
  EXPECT_EQ(GetWindowTextLengthW(window), 5);
  EXPECT_EQ(GetWindowTextW(window, buffer, 3), 2);
  EXPECT_EQ(std::u16string(buffer), u"Ti");
  EXPECT_TRUE(SetWindowTextW(window, u"Renamed"));
  EXPECT_EQ(GetWindowTextW(window, buffer, 64), 7);
  EXPECT_EQ(std::u16string(buffer), u"Renamed");
  DestroyWindow(window);
}

TEST(WindowState, ShowWindowCommandsInSequence) {
  const std::u16string name = RegisterTestClass(u"Show");
  HWND window = CreateTestWindow(name);
  struct Step {
    int command;
    BOOL wasVisible;
    bool visible, iconic, zoomed;
    size_t showMessages, sizeMessages;  // WM_SHOWWINDOW and WM_SIZE of this step
  } steps[] = {
      {SW_SHOW, FALSE, true, false, false, 1, 0},
      {SW_SHOW, TRUE, true, false, false, 0, 0},
      {SW_MINIMIZE, TRUE, true, true, false, 0, 1},
      {SW_RESTORE, TRUE, true, false, false, 0, 1},
      {SW_SHOWMAXIMIZED, TRUE, true, false, true, 0, 1},
      {SW_SHOWMINIMIZED, TRUE, true, true, false, 0, 1},
      {SW_RESTORE, TRUE, true, false, true, 0, 1},  // back to maximised
      {SW_HIDE, TRUE, false, false, true, 1, 0},
      {SW_HIDE, FALSE, false, false, true, 0, 0},
      {SW_SHOWNORMAL, FALSE, true, false, false, 1, 1},
  };
  for (const Step& step : steps) {
    Log().Clear();
    EXPECT_EQ(ShowWindow(window, step.command), step.wasVisible) << step.command;
    EXPECT_EQ(IsWindowVisible(window) != FALSE, step.visible) << step.command;
    EXPECT_EQ(IsIconic(window) != FALSE, step.iconic) << step.command;
    EXPECT_EQ(IsZoomed(window) != FALSE, step.zoomed) << step.command;
    EXPECT_EQ(Log().Count(window, WM_SHOWWINDOW), step.showMessages) << step.command;
    EXPECT_EQ(Log().Count(window, WM_SIZE), step.sizeMessages) << step.command;
  }
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(ShowWindow(window, 12));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  DestroyWindow(window);
}

TEST(WindowState, SystemCommandsTakeTheirDefaultCourse) {
  const std::u16string name = RegisterTestClass(u"SysCommand");
  HWND window = CreateTestWindow(name, u"sys", WS_OVERLAPPEDWINDOW | WS_VISIBLE);
  EXPECT_TRUE(IsWindowVisible(window));
  SendMessageW(window, WM_SYSCOMMAND, SC_MINIMIZE, 0);
  EXPECT_TRUE(IsIconic(window));
  SendMessageW(window, WM_SYSCOMMAND, SC_RESTORE, 0);
  EXPECT_FALSE(IsIconic(window));
  SendMessageW(window, WM_SYSCOMMAND, SC_CLOSE | 3, 0);
  EXPECT_FALSE(IsWindow(window));
}

TEST(WindowState, LastActivePopupFollowsTheForeground) {
  const std::u16string name = RegisterTestClass(u"Popup");
  HWND owner = CreateTestWindow(name, u"owner");
  HWND popup = CreateTestWindow(name, u"popup", WS_POPUP, owner);
  EXPECT_EQ(GetLastActivePopup(owner), owner);
  EXPECT_TRUE(SetForegroundWindow(popup));
  EXPECT_EQ(GetLastActivePopup(owner), popup);
  EXPECT_EQ(GetForegroundWindow(), popup);
  EXPECT_TRUE(SetForegroundWindow(owner));
  EXPECT_EQ(GetLastActivePopup(owner), owner);
  SetForegroundWindow(popup);
  DestroyWindow(popup);
  EXPECT_EQ(GetLastActivePopup(owner), owner);
  EXPECT_EQ(GetForegroundWindow(), nullptr);
  DestroyWindow(owner);
}

TEST(FindWindow, TopLevelWindowsByClassAndName) {
  const std::u16string name = RegisterTestClass(u"Find");
  HWND first = CreateTestWindow(name, u"First");
  HWND hidden = CreateTestWindow(name, u"Second");
  HWND messageOnly = CreateTestWindow(name, u"Hidden away", WS_OVERLAPPED, HWND_MESSAGE);
  ASSERT_TRUE(first && hidden && messageOnly);
  std::u16string lower = name;
  for (char16_t& c : lower)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
  struct Case {
    LPCWSTR className;
    LPCWSTR windowName;
    HWND expected;
  } cases[] = {
      {lower.c_str(), u"FIRST", first},
      {name.c_str(), u"Second", hidden},
      {name.c_str(), nullptr, hidden},  // the most recent one first
      {nullptr, u"second", hidden},
      {name.c_str(), u"Hidden away", nullptr},  // message-only windows are not found
      {name.c_str(), u"Third", nullptr},
  };
  for (const Case& c : cases) EXPECT_EQ(FindWindowW(c.className, c.windowName), c.expected);
  SetForegroundWindow(first);
  EXPECT_EQ(FindWindowW(name.c_str(), nullptr), first) << "the foreground window comes first";
  DestroyWindow(first);
  EXPECT_EQ(FindWindowW(name.c_str(), nullptr), hidden);
  DestroyWindow(hidden);
  DestroyWindow(messageOnly);
}

TEST(WindowData, ThreadAndProcessOfAWindow) {
  const std::u16string name = RegisterTestClass(u"Ids");
  HWND window = CreateTestWindow(name);
  DWORD process = 0;
  EXPECT_EQ(GetWindowThreadProcessId(window, &process), GetCurrentThreadId());
  EXPECT_EQ(process, GetCurrentProcessId());
  DestroyWindow(window);
  SetLastError(0xdeadbeef);
  EXPECT_EQ(GetWindowThreadProcessId(window, &process), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
}

}  // namespace

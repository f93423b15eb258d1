// tavorncpl: the control panel's entry. Reads the command line, closes running instances on
// "-exit", refuses a second instance by bringing the first one forward, creates the main window
// (shown, or hidden in the notification area with "-hide") and runs the message loop.
//
// Exit codes: 0 when "-exit" found no instance or saw the last one go; 1 when an instance is
// still there after "-exit", when another instance runs or the mutex cannot be made, when there
// is no display to show the window on, or when the main window cannot be created; otherwise the code the main window ends the loop with (1).
#include <commctrl.h>
#include <ui/MessageLoop.h>
#include <w32/crt.h>
#include <w32/synchapi.h>
#include <w32/sysinfoapi.h>

#include <cstdio>
#include <string>

#include "MainFrame.h"
#include "OstrelClient.h"
#include "Resources.h"
#include "WnHandle.h"
#include "WnPostWindowMessageThread.h"

namespace {

// How long "-exit" keeps closing instances, and the pause after each WM_CLOSE.
constexpr int kExitBudgetMs = 10000;
constexpr DWORD kExitPauseMs = 200;
// The default window: 550 by 420 pixels in the middle of the desktop.
constexpr LONG kDefaultWidth = 550;
constexpr LONG kDefaultHeight = 420;

// "-exit": closes every running instance through WM_CLOSE, so that each saves its placement and
// closes its driver connection. An instance whose window thread does not answer (hung) would hold
// this program up for good: each WM_CLOSE waits at most for what is left of the budget, not at
// all once the instance counts as hung, and the time waited in vain counts against the budget.
int CloseRunningInstances() {
  HWND window = ::FindWindowW(CPL_WINDOW_CLASS_NAME, nullptr);
  if (window == nullptr) return 0;
  int budget = kExitBudgetMs;
  for (;;) {
    const DWORD start = ::GetTickCount();
    DWORD_PTR ignored = 0;
    const bool answered = ::SendMessageTimeoutW(window, WM_CLOSE, 0, 0, SMTO_ABORTIFHUNG | SMTO_BLOCK,
                                                static_cast<UINT>(budget), &ignored) != 0;
    const int waited = static_cast<int>(::GetTickCount() - start);
    ::Sleep(kExitPauseMs);
    budget -= static_cast<int>(kExitPauseMs);
    if (!answered) budget -= waited;
    if (budget <= 0) return 1;
    window = ::FindWindowW(CPL_WINDOW_CLASS_NAME, nullptr);
    if (window == nullptr) return 0;
  }
}

// Another instance runs: its window (or its last active pop-up, when that shows) comes forward.
int ShowRunningInstance() {
  HWND window = ::FindWindowW(CPL_WINDOW_CLASS_NAME, nullptr);
  if (window == nullptr) return 1;
  HWND popup = ::GetLastActivePopup(window);
  // A pop-up that is hidden (a mixer window the user closed keeps its window) is not what the
  // user asked for: the main window comes forward instead.
  if (popup == nullptr || !::IsWindowVisible(popup)) popup = window;
  if (::IsIconic(window)) ::ShowWindow(window, SW_RESTORE);
  ::ShowWindow(popup, SW_SHOW);
  ::SetForegroundWindow(popup);
  return 1;
}

// The default rectangle, centred on the desktop.
RECT DefaultRect() {
  RECT desktop = {};
  LONG left = 100;
  LONG top = 100;
  if (::GetWindowRect(::GetDesktopWindow(), &desktop)) {
    left = (desktop.right - desktop.left) / 2 - kDefaultWidth / 2;
    top = (desktop.bottom - desktop.top) / 2 - kDefaultHeight / 2;
  }
  return RECT{left, top, left + kDefaultWidth, top + kDefaultHeight};
}

int Run() {
  const LPCWSTR commandLine = GetProgramCommandLine();

  WnMutex instanceMutex;
  const DWORD mutexResult = instanceMutex.Create(true, CPL_WINDOW_CLASS_NAME);
  if (mutexResult != 0) return ShowRunningInstance();

  // Process-wide: the driver connection with its events and the thread that watches its
  // notification event. Both outlive the main window.
  OstrelCplClient mainClient;
  WnPostWindowMessageThread notificationThread;

  CMessageLoop loop;
  ui::AddThreadMessageLoop(&loop);
  // The frame object is destroyed after the loop is unregistered, on the way out.
  MainFrame frame(mainClient, notificationThread);
  if (frame.CreateMainWindow(DefaultRect()) == nullptr) {
    ui::RemoveThreadMessageLoop();
    return 1;
  }
  frame.ShowWindow(FindCommandLineOption(commandLine, u"-hide", nullptr, true) ? SW_HIDE : SW_SHOW);
  const int result = loop.Run();
  ui::RemoveThreadMessageLoop();
  return result;
}

}  // namespace

int wmain(int argc, WCHAR** argv) {
  // The command line as Windows hands it to a program: the text after the program path.
  std::u16string commandLine;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) commandLine += u' ';
    commandLine += argv[i];
  }
  SetProgramCommandLine(commandLine.c_str());
  ui::SetResources(&CplResources());

  // Before anything else: COM for this thread (apartment model).
  ::CoInitialize(nullptr);
  int result = 1;
  if (FindCommandLineOption(GetProgramCommandLine(), u"-exit", nullptr, true)) {
    // Finding and closing an instance needs nothing on screen.
    result = CloseRunningInstances();
  } else {
    // The bar classes; they need a display.
    INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_BAR_CLASSES | ICC_COOL_CLASSES};
    if (::InitCommonControlsEx(&controls)) {
      result = Run();
    } else {
      std::fputs("tavorncpl: no display to show the control panel on: set DISPLAY to a running X server "
                 "(or QT_QPA_PLATFORM=offscreen to run without one)\n",
                 stderr);
    }
  }
  ui::SetResources(nullptr);
  // Whichever way Run ended, COM is uninitialised just before the program ends.
  ::CoUninitialize();
  return result;
}

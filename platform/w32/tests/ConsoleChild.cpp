// Test helper: installs console control handlers, prints "ready" and waits up to 20 s for a
// handler to finish the run. Handlers print "<name> <event> <main|other>" (the thread they run
// on). Modes:
//   first-true  A (returns FALSE) then B (returns TRUE and ends the run with exit code 0)
//   none-true   A only
//   true-stays  T (returns TRUE and leaves the run going)
//   removed     A (returns TRUE and ends the run), B added and removed again; also prints the
//               error of removing a handler that was never added
#include <windows.h>

#include <cstdio>
#include <cstring>

namespace {

DWORD g_mainThread = 0;
HANDLE g_done = nullptr;

void Print(const char* name, DWORD event) {
  std::printf("%s %u %s\n", name, event, GetCurrentThreadId() == g_mainThread ? "main" : "other");
  std::fflush(stdout);
}

BOOL WINAPI HandlerA(DWORD event) {
  Print("A", event);
  return FALSE;
}

BOOL WINAPI HandlerB(DWORD event) {
  Print("B", event);
  SetEvent(g_done);
  return TRUE;
}

BOOL WINAPI HandlerEnds(DWORD event) {
  Print("A", event);
  SetEvent(g_done);
  return TRUE;
}

BOOL WINAPI HandlerStays(DWORD event) {
  Print("T", event);
  return TRUE;
}

BOOL WINAPI NeverAdded(DWORD) { return TRUE; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  g_mainThread = GetCurrentThreadId();
  g_done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (std::strcmp(argv[1], "first-true") == 0) {
    SetConsoleCtrlHandler(HandlerA, TRUE);
    SetConsoleCtrlHandler(HandlerB, TRUE);
  } else if (std::strcmp(argv[1], "none-true") == 0) {
    SetConsoleCtrlHandler(HandlerA, TRUE);
  } else if (std::strcmp(argv[1], "true-stays") == 0) {
    SetConsoleCtrlHandler(HandlerStays, TRUE);
  } else if (std::strcmp(argv[1], "removed") == 0) {
    SetConsoleCtrlHandler(HandlerEnds, TRUE);
    SetConsoleCtrlHandler(HandlerB, TRUE);
    SetConsoleCtrlHandler(HandlerB, FALSE);
    SetLastError(0xdeadbeef);
    const BOOL removed = SetConsoleCtrlHandler(NeverAdded, FALSE);
    std::printf("remove-unknown %d %u\n", removed, GetLastError());
  } else {
    return 2;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  if (WaitForSingleObject(g_done, 20000) != WAIT_OBJECT_0) return 3;
  std::printf("done\n");
  std::fflush(stdout);
  return 0;
}

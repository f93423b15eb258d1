// Test helper: installs console control handlers, prints "ready" and waits up to 20 s for a
// handler to finish the run. Handlers print "<name> <event> <main|other>" (the thread they run
// on). Modes:
//   first-true  A (returns FALSE) then B (returns TRUE and ends the run with exit code 0)
//   none-true   A only
//   true-stays  T (returns TRUE and leaves the run going)
//   removed     A (returns TRUE and ends the run), B added and removed again; also prints the
//               error of removing a handler that was never added
//   main-blocks  B, with the signals blocked in the main thread and a second thread waiting, so
//               that the signal reaches a thread the program started
#include <windows.h>

#include <signal.h>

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

HANDLE g_workerWaits = nullptr;

// Waits for the end of the run; the short wait first is explained in main().
DWORD WINAPI Worker(LPVOID) {
  WaitForSingleObject(g_done, 1);
  SetEvent(g_workerWaits);
  WaitForSingleObject(g_done, INFINITE);
  return 0;
}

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
  } else if (std::strcmp(argv[1], "main-blocks") == 0) {
    SetConsoleCtrlHandler(HandlerB, TRUE);
    g_workerWaits = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE worker = CreateThread(nullptr, 0, Worker, nullptr, 0, nullptr);
    if (worker == nullptr || WaitForSingleObject(g_workerWaits, 20000) != WAIT_OBJECT_0) return 2;
    CloseHandle(worker);
    // Blocked after the worker started, which keeps them open.
    sigset_t signals;
    sigemptyset(&signals);
    for (int signal : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) sigaddset(&signals, signal);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  } else {
    return 2;
  }
  // One short wait before "ready", so that the test's signal never meets this thread's first
  // wait. ThreadSanitizer (GCC 12) sets up a thread's signal bookkeeping lazily, at its first
  // blocking call, without guarding against a signal arriving meanwhile: a signal caught in that
  // window is recorded in a copy that is then overwritten, and is lost. The test sends its
  // signal the moment it reads "ready", exactly when the long wait below starts.
  if (WaitForSingleObject(g_done, 1) != WAIT_TIMEOUT) return 2;
  std::printf("ready\n");
  std::fflush(stdout);
  if (WaitForSingleObject(g_done, 20000) != WAIT_OBJECT_0) return 3;
  std::printf("done\n");
  std::fflush(stdout);
  return 0;
}

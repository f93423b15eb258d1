// Console control handlers on POSIX signals. The signal handler only writes the signal number
// into a pipe; a dispatcher thread reads it and starts one thread per event that runs the
// handlers, the most recently added first, until one returns TRUE. When none does, or for
// CTRL_CLOSE_EVENT in any case, the process ends as the signal would have ended it. The
// dispatcher keeps the signals blocked, so that they reach a thread that can write the pipe.
#include "../Object.h"

#include <w32/consoleapi.h>
#include <w32/handleapi.h>
#include <w32/processthreadsapi.h>
#include <w32/winerror.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace w32 {
namespace {

struct SignalEvent {
  int signal;
  DWORD event;
};

constexpr SignalEvent kSignals[] = {
    {SIGINT, CTRL_C_EVENT},
    {SIGTERM, CTRL_BREAK_EVENT},
    {SIGQUIT, CTRL_BREAK_EVENT},
    {SIGHUP, CTRL_CLOSE_EVENT},
};

struct ConsoleState {
  std::mutex lock;
  std::vector<PHANDLER_ROUTINE> handlers;  // in the order added
  bool ignoreCtrlC = false;
  bool installed = false;
  int pipe[2] = {-1, -1};
};

ConsoleState& State() {
  static auto* state = new ConsoleState;  // never destroyed: handler threads may run at exit
  return *state;
}

int g_signalPipe = -1;  // the write end, for the signal handler

void OnSignal(int signal) {
  const int saved = errno;
  const unsigned char number = static_cast<unsigned char>(signal);
  if (write(g_signalPipe, &number, 1) < 0) {
  }
  errno = saved;
}

// The signals above as a set.
sigset_t ConsoleSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const SignalEvent& entry : kSignals) sigaddset(&set, entry.signal);
  return set;
}

// Ends the process the way the signal would have.
[[noreturn]] void DefaultAction(int signal) {
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigaction(signal, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(signal);
  _exit(128 + signal);
}

DWORD WINAPI RunHandlers(LPVOID parameter) {
  // Started by the dispatcher, which keeps the signals blocked; a handler's thread is an ordinary
  // thread of the program and passes no blocked signals on to the threads it starts.
  const sigset_t signals = ConsoleSignals();
  pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
  const int signal = static_cast<int>(reinterpret_cast<INT_PTR>(parameter));
  DWORD event = CTRL_C_EVENT;
  for (const SignalEvent& entry : kSignals)
    if (entry.signal == signal) event = entry.event;
  std::vector<PHANDLER_ROUTINE> handlers;
  {
    ConsoleState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    if (event == CTRL_C_EVENT && state.ignoreCtrlC) return 0;
    handlers.assign(state.handlers.rbegin(), state.handlers.rend());
  }
  bool handled = false;
  for (PHANDLER_ROUTINE handler : handlers) {
    if (handler(event)) {
      handled = true;
      break;
    }
  }
  if (!handled || event == CTRL_CLOSE_EVENT) DefaultAction(signal);
  return 0;
}

void* Dispatcher(void* argument) {
  const int input = static_cast<int>(reinterpret_cast<intptr_t>(argument));
  for (;;) {
    unsigned char number;
    const ssize_t count = read(input, &number, 1);
    if (count < 0 && errno == EINTR) continue;
    if (count != 1) return nullptr;
    HANDLE thread = CreateThread(nullptr, 0, RunHandlers, reinterpret_cast<LPVOID>(static_cast<INT_PTR>(number)), 0,
                                 nullptr);
    if (thread != nullptr)
      CloseHandle(thread);
    else
      std::fprintf(stderr, "tavorn stand-in: no thread for a console control event (signal %d)\n", number);
  }
}

// Catches the signals from now on (state lock held). Returns a Win32 code.
DWORD InstallLocked(ConsoleState& state) {
  if (state.installed) return ERROR_SUCCESS;
  if (pipe2(state.pipe, O_CLOEXEC) != 0) return ErrorFromErrno(errno);
  g_signalPipe = state.pipe[1];
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  // The dispatcher is born with the signals blocked, so that they always reach a thread that
  // can run the handler and write the pipe: one caught by the dispatcher itself, asleep in
  // read(), would wait for that read to end wherever delivery is deferred to the next call the
  // thread makes (ThreadSanitizer does so for calls it does not know to block).
  const sigset_t signals = ConsoleSignals();
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &signals, &previous);
  pthread_t thread;
  const int error = pthread_create(&thread, &attributes, Dispatcher,
                                   reinterpret_cast<void*>(static_cast<intptr_t>(state.pipe[0])));
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    close(state.pipe[0]);
    close(state.pipe[1]);
    g_signalPipe = -1;
    return ErrorFromErrno(error);
  }
  for (const SignalEvent& entry : kSignals) {
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(entry.signal, &action, nullptr);
  }
  state.installed = true;
  return ERROR_SUCCESS;
}

}  // namespace
}  // namespace w32

using namespace w32;

BOOL WINAPI SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add) {
  ConsoleState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  if (add) {
    const DWORD error = InstallLocked(state);
    if (error != ERROR_SUCCESS) {
      SetLastError(error);
      return FALSE;
    }
  }
  if (handler == nullptr) {
    state.ignoreCtrlC = add != FALSE;
    return TRUE;
  }
  if (add) {
    state.handlers.push_back(handler);
    return TRUE;
  }
  // The most recent registration of the handler goes.
  auto found = std::find(state.handlers.rbegin(), state.handlers.rend(), handler);
  if (found == state.handlers.rend()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  state.handlers.erase(std::next(found).base());
  return TRUE;
}

// Window and thread timers. A timer lives in the queue of the thread that set it (a window's
// timer is set by the window's thread) and produces WM_TIMER when that queue holds nothing else;
// see MessageQueue.cpp for their retrieval.
#include "User.h"

#include <w32/handleapi.h>
#include <w32/processthreadsapi.h>
#include <w32/winerror.h>

#include <algorithm>

namespace w32 {
namespace {

// Ids of thread timers (timers without a window), never 0 (kernel lock).
UINT_PTR g_nextThreadTimer = 1;

}  // namespace
}  // namespace w32

using namespace w32;

UINT_PTR WINAPI SetTimer(HWND window, UINT_PTR idEvent, UINT elapse, TIMERPROC timerFunction) {
  if (window != nullptr) {
    std::shared_ptr<Window> found;
    if (IsLocalWindow(window)) found = ReferenceWindow(window);
    if (found == nullptr) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    if (found->threadId != GetCurrentThreadId()) {
      SetLastError(ERROR_ACCESS_DENIED);
      return 0;
    }
  }
  elapse = std::clamp(elapse, USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM);
  MessageQueue* queue = CurrentQueue();
  KernelGuard guard;
  auto existing = std::find_if(queue->timers.begin(), queue->timers.end(),
                               [&](const Timer& t) { return t.window == window && t.id == idEvent; });
  Timer* timer;
  if (existing != queue->timers.end()) {
    timer = &*existing;  // replaced: counts from now with the new period
  } else {
    queue->timers.push_back({});
    timer = &queue->timers.back();
    timer->window = window;
    if (window != nullptr) {
      timer->id = idEvent;
    } else {
      // A thread timer gets a new id unless it replaces one of the thread's timers.
      auto used = [&](UINT_PTR id) {
        return std::any_of(queue->timers.begin(), queue->timers.end(),
                           [&](const Timer& t) { return t.window == nullptr && t.id == id; });
      };
      while (g_nextThreadTimer == 0 || used(g_nextThreadTimer)) ++g_nextThreadTimer;
      timer->id = g_nextThreadTimer++;
    }
  }
  timer->elapse = elapse;
  timer->procedure = timerFunction;
  timer->due = SteadyClock::now() + std::chrono::milliseconds(elapse);
  timer->reported = false;
  // A window timer with id 0 still succeeds, with a non-zero result.
  return timer->id != 0 ? timer->id : 1;
}

BOOL WINAPI KillTimer(HWND window, UINT_PTR idEvent) {
  MessageQueue* queue = CurrentQueue();
  KernelGuard guard;
  auto found = std::find_if(queue->timers.begin(), queue->timers.end(),
                            [&](const Timer& t) { return t.window == window && t.id == idEvent; });
  if (found == queue->timers.end()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  queue->timers.erase(found);
  return TRUE;
}

// Window and thread timers. A timer lives in the queue of the thread that set it (a window's
// timer is set by the window's thread) and produces WM_TIMER when that queue holds nothing else;
// see MessageQueue.cpp for their retrieval.
//
// Timers fire in step, as on Windows where every timer expires on the system clock's tick: a
// timer of a short period comes due at whole multiples of its period on the steady clock, so
// that timers of one period (two windows' meter timers, say) come due at the same instant and
// wake their thread once, and timers whose periods divide one another meet at every tick of the
// longer one. Longer timers come due exactly their period after they were set.
#include "User.h"

#include <w32/handleapi.h>
#include <w32/processthreadsapi.h>
#include <w32/winerror.h>

#include <algorithm>

namespace w32 {
namespace {

// Ids of thread timers (timers without a window), never 0 (kernel lock).
UINT_PTR g_nextThreadTimer = 1;

// Timers of up to this period (animations, meters, polling) come due on their period's grid.
constexpr UINT kInStepPeriodLimit = 100;

}  // namespace

SteadyClock::time_point TimerDueFrom(SteadyClock::time_point earliest, UINT elapse) {
  if (elapse > kInStepPeriodLimit) return earliest;
  const SteadyClock::duration period = std::chrono::milliseconds(elapse);
  const SteadyClock::duration since = earliest.time_since_epoch();
  if (since.count() <= 0) return earliest;
  // The first multiple of the period at or after `earliest`.
  return SteadyClock::time_point((since + period - SteadyClock::duration(1)) / period * period);
}

void RearmTimerLocked(Timer& timer, SteadyClock::time_point now) {
  const SteadyClock::duration period = std::chrono::milliseconds(timer.elapse);
  timer.due += period;
  // Periods missed while nobody looked collapse into the message just taken: a timer in step
  // comes due at the next tick of its grid, another one period from now.
  if (timer.due <= now) {
    timer.due = timer.elapse > kInStepPeriodLimit ? now + period
                                                  : TimerDueFrom(now + SteadyClock::duration(1), timer.elapse);
  }
  timer.reported = false;
}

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
  // The first message comes no sooner than the period from now.
  timer->due = TimerDueFrom(SteadyClock::now() + std::chrono::milliseconds(elapse), elapse);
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

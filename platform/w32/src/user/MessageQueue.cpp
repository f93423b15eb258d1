// Message queues: one per thread, created with the thread's first call of the window manager and
// ended with the thread. Posted and sent messages, the quit flag, GetMessageW and PeekMessageW,
// dispatching, and MsgWaitForMultipleObjects on top of the wait engine.
//
// Retrieval follows Windows: first every message sent by other threads is handled (inside
// GetMessageW, PeekMessageW and while waiting in SendMessageW), then a posted message matching
// the filter is returned, then WM_QUIT when the quit flag is set, then WM_TIMER of a timer that
// is due.
#include "User.h"

#include "../ThreadObject.h"

#include <w32/handleapi.h>
#include <w32/processthreadsapi.h>
#include <w32/synchapi.h>
#include <w32/sysinfoapi.h>
#include <w32/winerror.h>

#include <algorithm>
#include <unordered_map>

namespace w32 {
namespace {

// Windows refuses to post more than this many messages to one queue.
constexpr size_t kPostedLimit = 10000;

// Filter value that `MessageFilter::Matches` treats as "only messages with a null window", that
// is, thread messages. It is also let through by `CheckFilterWindow` without a lookup.
const HWND kThreadMessagesOnly = reinterpret_cast<HWND>(static_cast<LONG_PTR>(-1));

// The queues of the threads of this process by thread id (kernel lock). Each queue is
// referenced once for the table and the thread together.
std::unordered_map<DWORD, MessageQueue*>& Queues() {
  // The table is allocated and never deleted, so no static destructor ever runs for it. An
  // `EndQueue` that runs late from a thread-local holder still finds it.
  static auto* queues = new std::unordered_map<DWORD, MessageQueue*>;
  return *queues;
}

// The thread's windows are destroyed first, outside the lock. Then, under the lock, the queue is
// marked ended so later posts and sends to it fail, and it is taken out of the table. Its pending
// sent messages, posted messages and timers are dropped. Last, the one reference shared by table
// and thread is released.
void EndQueue(MessageQueue* queue) {
  DestroyWindowsOfThread(queue->threadId);
  std::deque<std::shared_ptr<SentMessage>> incoming;
  {
    KernelGuard guard;
    queue->ended = true;
    Queues().erase(queue->threadId);
    // The sent messages are moved out so they can be completed after the guard's scope ends, since
    // `CompleteSentMessage` takes the kernel lock itself.
    incoming.swap(queue->incoming);
    queue->posted.clear();
    queue->timers.clear();
  }
  // Senders waiting for a thread that is gone get 0.
  for (const auto& message : incoming) CompleteSentMessage(message, 0);
  queue->Release();
}

// Ends the calling thread's queue when the thread ends. It is created after the thread's object
// (CurrentQueue makes sure of it), so it is destroyed before it.
struct QueueHolder {
  MessageQueue* queue = nullptr;
  // Runs at thread exit only for a thread that ever got a queue through `CurrentQueue`.
  ~QueueHolder() {
    if (queue != nullptr) EndQueue(queue);
  }
};

thread_local QueueHolder t_queue;

// Converts a due time into a wait length. `max()` means no due time, so the wait is infinite. A
// past time gives 0. Rounding up keeps a wait from waking just before the time, e.g. 1.2 ms left
// gives 2. Long finite waits are capped at `INFINITE - 1` so they never turn into an infinite
// wait.
DWORD MillisecondsUntil(SteadyClock::time_point until, SteadyClock::time_point now) {
  if (until == SteadyClock::time_point::max()) return INFINITE;
  if (until <= now) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
  return ms >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(ms);
}

// The next due time of a timer whose WM_TIMER the filter lets through (kernel lock held).
SteadyClock::time_point NextTimerLocked(const MessageQueue* queue, const MessageFilter& filter) {
  // Stays at `max()` when no timer passes the filter, which `MillisecondsUntil` turns into an
  // infinite wait.
  SteadyClock::time_point next = SteadyClock::time_point::max();
  for (const Timer& timer : queue->timers)
    if (filter.Matches(timer.window, WM_TIMER)) next = std::min(next, timer.due);
  return next;
}

// Both failure paths set the last error and leave the queue unchanged. A queue that already holds
// `kPostedLimit` messages refuses the 10000th-and-later post until one is taken.
bool PostLocked(MessageQueue* queue, const MSG& message) {
  if (queue->ended) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return false;
  }
  if (queue->posted.size() >= kPostedLimit) {
    SetLastError(ERROR_NOT_ENOUGH_QUOTA);
    return false;
  }
  queue->posted.push_back(message);
  // Marks the input as new and wakes any thread waiting on this queue.
  queue->InputLocked(QS_POSTMESSAGE | QS_ALLPOSTMESSAGE);
  return true;
}

MSG MakeMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // Fields not set here, such as the point, stay zero. The time is the tick count at the moment of
  // posting or of the look that made the message.
  MSG msg = {};
  msg.hwnd = window;
  msg.message = message;
  msg.wParam = wParam;
  msg.lParam = lParam;
  msg.time = GetTickCount();
  return msg;
}

// Handles the messages other threads sent to the calling thread, one at a time.
void HandleIncoming(MessageQueue* queue) {
  // Each message is taken from the queue under the lock, but the window procedure runs without it,
  // so a handler may itself send, post or wait. A message whose window is gone, or now belongs to
  // another thread, is still completed with result 0, so its sender never waits forever.
  for (;;) {
    std::shared_ptr<SentMessage> message;
    std::shared_ptr<Window> window;
    {
      KernelGuard guard;
      queue->LookedLocked();
      if (queue->incoming.empty()) return;
      message = queue->incoming.front();
      queue->incoming.pop_front();
      window = LookupWindowLocked(message->window);
    }
    LRESULT result = 0;
    if (window != nullptr && window->threadId == queue->threadId)
      result = CallWindow(window, message->message, message->wParam, message->lParam);
    CompleteSentMessage(message, result);
  }
}

// One look into the queue: handles sent messages, then takes (or, without PM_REMOVE, copies)
// the first message that the filter and the PM_QS_ kinds let through.
bool PeekQueue(MessageQueue* queue, MSG* out, const MessageFilter& filter, UINT flags) {
  // The high word of the flags holds the `PM_QS_` kinds as `QS_` bits. A high word of 0 means
  // every kind.
  DWORD kinds = flags >> 16;
  if (kinds == 0) kinds = QS_ALLINPUT | QS_ALLPOSTMESSAGE;
  const bool remove = (flags & PM_REMOVE) != 0;
  // Sent messages are handled before anything is returned, and only when the kinds ask for them.
  if ((kinds & QS_SENDMESSAGE) != 0) HandleIncoming(queue);

  KernelGuard guard;
  queue->LookedLocked();
  // Looking clears what counted as new; a filtered look leaves QS_ALLPOSTMESSAGE.
  queue->changed &= filter.IsFiltering() ? QS_ALLPOSTMESSAGE : 0u;
  if ((kinds & (QS_POSTMESSAGE | QS_ALLPOSTMESSAGE)) != 0) {
    // Posted messages come out in order of posting; the first match wins. Without `PM_REMOVE` the
    // same message is returned again on the next look.
    for (auto it = queue->posted.begin(); it != queue->posted.end(); ++it) {
      if (!filter.Matches(it->hwnd, it->message)) continue;
      *out = *it;
      // Erasing invalidates `it`, which is safe only because the function returns at once.
      if (remove) queue->posted.erase(it);
      return true;
    }
    // The quit flag is checked only after no posted message matched, and without the filter, so a
    // filtered look can still return `WM_QUIT`. Without `PM_REMOVE` the flag stays set.
    if (queue->quitPending) {
      *out = MakeMessage(nullptr, WM_QUIT, static_cast<WPARAM>(queue->quitCode), 0);
      if (remove) queue->quitPending = false;
      return true;
    }
  }
  if ((kinds & QS_TIMER) != 0) {
    const SteadyClock::time_point now = SteadyClock::now();
    for (Timer& timer : queue->timers) {
      if (timer.due > now || !filter.Matches(timer.window, WM_TIMER)) continue;
      *out = MakeMessage(timer.window, WM_TIMER, timer.id, reinterpret_cast<LPARAM>(timer.procedure));
      // Without `PM_REMOVE` the timer is not rearmed, so it stays due and the next look returns it
      // again.
      if (remove) RearmTimerLocked(timer, now);
      return true;
    }
  }
  return false;
}

// A filter window must be a window of the calling thread (or null, or -1 for thread messages).
bool CheckFilterWindow(HWND window) {
  // Null means any window and -1 means thread messages only; neither needs a lookup.
  if (window == nullptr || window == kThreadMessagesOnly) return true;
  if (IsLocalWindow(window)) {
    KernelGuard guard;
    std::shared_ptr<Window> found = LookupWindowLocked(window);
    if (found != nullptr && found->threadId == GetCurrentThreadId()) return true;
  }
  // Windows of other threads or processes, and unknown handles, all fail the same way.
  SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return false;
}

}  // namespace

bool MessageFilter::Matches(HWND messageWindow, UINT message) const {
  // With the -1 filter only window-less messages pass. With null any window passes; otherwise the
  // window must be equal.
  if (window == kThreadMessagesOnly) {
    if (messageWindow != nullptr) return false;
  } else if (window != nullptr && messageWindow != window) {
    return false;
  }
  // A range of 0 to 0 lets every message through. Otherwise the bounds are inclusive, so first 5
  // and last 5 matches only message 5. With first greater than last, nothing matches here.
  if (first == 0 && last == 0) return true;
  return message >= first && message <= last;
}

bool MessageQueue::IsSignalled(const ThreadObject*) const {
  // This is the wait engine's test for whether a waiter on this queue may wake. Its meaning is
  // chosen by `waitKind`, which the caller sets under the kernel lock just before waiting.
  switch (waitKind) {
    case QueueWait::Messages:
      // Timers are not checked here. `GetMessageW` instead bounds its wait by the next timer's due
      // time.
      if (!incoming.empty() || quitPending) return true;
      for (const MSG& message : posted)
        if (waitFilter.Matches(message.hwnd, message.message)) return true;
      return false;
    case QueueWait::NewInput:
      // `NewInput` wakes only for bits that arrived since they were last cleared. `AnyInput`
      // (`MWMO_INPUTAVAILABLE`) also wakes for input already in the queue.
      return (changed & waitMask) != 0;
    case QueueWait::AnyInput:
      return ((changed | StatusLocked(SteadyClock::now())) & waitMask) != 0;
    case QueueWait::Reply:
      // A waiting sender wakes for its reply or for a message sent to it, which it must handle to
      // avoid two threads waiting on each other. `ReplyOnly` (`SMTO_BLOCK`) wakes for the reply
      // alone.
      return (awaited != nullptr && *awaited) || !incoming.empty();
    case QueueWait::ReplyOnly:
      return awaited != nullptr && *awaited;
  }
  return false;
}

DWORD MessageQueue::StatusLocked(SteadyClock::time_point now) const {
  // Status is derived from what the queue holds right now. A pending quit counts as a posted
  // message, and every due timer sets `QS_TIMER`, whether or not it has been reported.
  DWORD status = 0;
  if (!posted.empty() || quitPending) status |= QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;
  if (!incoming.empty()) status |= QS_SENDMESSAGE;
  for (const Timer& timer : timers)
    if (timer.due <= now) status |= QS_TIMER;
  return status;
}

bool MessageQueue::HungLocked(SteadyClock::time_point now, SteadyClock::time_point* until) const {
  // A default time point means no input has been left unlooked at. Otherwise the queue counts as
  // hung once it has been left `kHungAfter` since then. `until` gets that moment, or `max()` when
  // nothing is waiting.
  const bool waiting = unlookedSince != SteadyClock::time_point{};
  if (until != nullptr) *until = waiting ? unlookedSince + kHungAfter : SteadyClock::time_point::max();
  return waiting && now - unlookedSince >= kHungAfter;
}

void MessageQueue::InputLocked(DWORD bits) {
  // A reply to this thread's own send (no bits) is no input it has left lying.
  if (bits != 0 && unlookedSince == SteadyClock::time_point{}) unlookedSince = SteadyClock::now();
  changed |= bits;
  if (waitHead != nullptr) SignalWaiters();
  // The hook runs on the thread that adds the input, under the kernel lock.
  if (wakeHook != nullptr) wakeHook(wakeContext);
}

SteadyClock::time_point MessageQueue::ReportDueTimersLocked(SteadyClock::time_point now) {
  SteadyClock::time_point next = SteadyClock::time_point::max();
  // Each due timer turns on `QS_TIMER` in `changed` only once, through its `reported` flag, so a
  // timer left due does not count as new on every call. The earliest time of the timers not yet
  // due is returned, or `max()` if there are none.
  for (Timer& timer : timers) {
    if (timer.due > now) {
      next = std::min(next, timer.due);
    } else if (!timer.reported) {
      timer.reported = true;
      changed |= QS_TIMER;
    }
  }
  return next;
}

SentMessage::~SentMessage() {
  // Gives back the reference on the sender's queue taken in `NewSentMessage`. It runs when the
  // last of sender and receiver lets the message go, even after the sender's thread has ended.
  if (replyTo != nullptr) replyTo->Release();
}

MessageQueue* CurrentQueue() {
  // The thread object first: its destructor must run after the queue's.
  const DWORD threadId = CurrentThread()->id;
  // The queue is created lazily, once per thread, and entered in the table under the lock so other
  // threads can post to it.
  if (t_queue.queue == nullptr) {
    auto* queue = new MessageQueue(threadId);
    KernelGuard guard;
    Queues()[threadId] = queue;
    t_queue.queue = queue;
  }
  return t_queue.queue;
}

MessageQueue* QueueOfThreadLocked(DWORD threadId) {
  auto it = Queues().find(threadId);
  // Null for a thread that never called the window manager or whose queue has ended.
  return it == Queues().end() ? nullptr : it->second;
}

void CompleteSentMessage(const std::shared_ptr<SentMessage>& message, LRESULT result) {
  KernelGuard guard;
  message->result = result;
  // `done` and `result` are written under the lock that the waiting sender reads them under.
  message->done = true;
  // `InputLocked(0)` only wakes the sender's waits and hook, without marking any input as new or
  // unlooked. Notify messages have no `replyTo`.
  if (message->replyTo != nullptr) message->replyTo->InputLocked(0);
}

void WaitForReply(MessageQueue* queue, const bool* done) {
  for (;;) {
    // Messages sent to this thread are handled while it waits, so a thread that is sending to it
    // in turn is not blocked forever.
    HandleIncoming(queue);
    {
      KernelGuard guard;
      if (*done) {
        queue->awaited = nullptr;
        return;
      }
      // Set on every round: a handler may have waited for replies of its own meanwhile.
      queue->waitKind = QueueWait::Reply;
      queue->awaited = done;
    }
    // With no handles and no time-out, this returns only when `IsSignalled` sees the reply or a
    // new sent message; the loop then looks again.
    WaitForHandles(0, nullptr, false, INFINITE, false, queue);
  }
}

// A message sent to `window` whose reply goes to the sending thread's queue `self` (referenced
// until the reply is taken).
static std::shared_ptr<SentMessage> NewSentMessage(const std::shared_ptr<Window>& window, UINT message,
                                                   WPARAM wParam, LPARAM lParam, MessageQueue* self) {
  auto sent = std::make_shared<SentMessage>();
  sent->window = window->handle;
  sent->message = message;
  sent->wParam = wParam;
  sent->lParam = lParam;
  self->AddRef();
  sent->replyTo = self;
  return sent;
}

LRESULT SendToWindow(const std::shared_ptr<Window>& window, UINT message, WPARAM wParam, LPARAM lParam) {
  // Sending to a window of the calling thread is a direct call, with no queueing.
  if (window->threadId == GetCurrentThreadId()) return CallWindow(window, message, wParam, lParam);
  MessageQueue* self = CurrentQueue();
  auto sent = NewSentMessage(window, message, wParam, lParam, self);
  {
    KernelGuard guard;
    // On this early return the message is dropped, and its destructor releases the reference on
    // `self`.
    if (window->state == WindowState::Gone || window->queue->ended) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    window->queue->incoming.push_back(sent);
    window->queue->InputLocked(QS_SENDMESSAGE);
  }
  WaitForReply(self, &sent->done);
  return sent->result;
}

bool SendToWindowTimeout(const std::shared_ptr<Window>& window, UINT message, WPARAM wParam, LPARAM lParam,
                         UINT flags, UINT timeout, LRESULT* result) {
  if (window->threadId == GetCurrentThreadId()) {
    *result = CallWindow(window, message, wParam, lParam);
    return true;
  }
  // With `SMTO_BLOCK` the sender does not handle messages sent to it while it waits.
  const bool block = (flags & SMTO_BLOCK) != 0;
  const bool abortIfHung = (flags & SMTO_ABORTIFHUNG) != 0;
  const bool onlyWhileHung = (flags & SMTO_NOTIMEOUTIFNOTHUNG) != 0;
  MessageQueue* self = CurrentQueue();
  MessageQueue* target = window->queue;
  auto sent = NewSentMessage(window, message, wParam, lParam, self);
  const SteadyClock::time_point start = SteadyClock::now();
  const SteadyClock::time_point deadline = start + std::chrono::milliseconds(timeout);
  SteadyClock::time_point hungFrom = SteadyClock::time_point::max();  // since when the receiver is hung
  {
    KernelGuard guard;
    if (window->state == WindowState::Gone || target->ended) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return false;
    }
    // A thread that is hung already is not sent to at all.
    if (abortIfHung && target->HungLocked(start)) {
      SetLastError(ERROR_TIMEOUT);
      return false;
    }
    target->incoming.push_back(sent);
    target->InputLocked(QS_SENDMESSAGE);
  }
  for (;;) {
    if (!block) HandleIncoming(self);
    SteadyClock::time_point wake;
    {
      KernelGuard guard;
      const SteadyClock::time_point now = SteadyClock::now();
      if (sent->done) {
        self->awaited = nullptr;
        *result = sent->result;
        return true;
      }
      SteadyClock::time_point becomesHung;
      const bool hung = !target->ended && target->HungLocked(now, &becomesHung);
      // `hungFrom` keeps the moment the receiver was first seen hung. It is reset when the
      // receiver looks at its queue again, so with `SMTO_NOTIMEOUTIFNOTHUNG` the time-out starts
      // over.
      if (hung && hungFrom == SteadyClock::time_point::max()) hungFrom = now;
      if (!hung) hungFrom = SteadyClock::time_point::max();
      // Without SMTO_NOTIMEOUTIFNOTHUNG the time-out runs from the start; with it, only while
      // the receiver is hung.
      const SteadyClock::time_point limit =
          onlyWhileHung ? (hung ? hungFrom + std::chrono::milliseconds(timeout) : SteadyClock::time_point::max())
                        : deadline;
      // With a 1000 ms time-out and `SMTO_NOTIMEOUTIFNOTHUNG`, a receiver first seen hung at time
      // h makes the send fail at h+1000. A receiver never seen hung lets it wait without a limit.
      if ((abortIfHung && hung) || now >= limit) {
        self->awaited = nullptr;
        SetLastError(ERROR_TIMEOUT);
        return false;
      }
      wake = limit;
      // While the receiver is not hung, the sender also wakes when it would become hung, so the
      // hung state is tested again. Otherwise a limit of `max()` would wait forever unseen.
      if ((abortIfHung || onlyWhileHung) && !hung) wake = std::min(wake, becomesHung);
      self->waitKind = block ? QueueWait::ReplyOnly : QueueWait::Reply;
      self->awaited = &sent->done;
    }
    // A time-out from the wait is not a result; the loop tests the reply, hung state and limit
    // again.
    WaitForHandles(0, nullptr, false, MillisecondsUntil(wake, SteadyClock::now()), false, self);
  }
}

bool SendNotifyWithPayload(HWND window, UINT message, WPARAM wParam, std::vector<unsigned char> payload) {
  auto sent = std::make_shared<SentMessage>();
  sent->window = window;
  sent->message = message;
  sent->wParam = wParam;
  // The payload moves into the message, so the pointer in `lParam` stays valid for as long as the
  // queue or handler holds the message. An empty payload gives an `lParam` of 0.
  sent->payload = std::move(payload);
  sent->lParam = sent->payload.empty() ? 0 : reinterpret_cast<LPARAM>(sent->payload.data());
  KernelGuard guard;
  std::shared_ptr<Window> target = LookupWindowLocked(window);
  // With no `replyTo` nobody waits, and `CompleteSentMessage` only records the result. Only
  // windows in the `Alive` state receive notifications.
  if (target == nullptr || target->state != WindowState::Alive || target->queue->ended) return false;
  target->queue->incoming.push_back(sent);
  target->queue->InputLocked(QS_SENDMESSAGE);
  return true;
}

void ForgetWindowLocked(MessageQueue* queue, HWND window) {
  // Removes every posted message and timer that names the window, so none is delivered to the
  // handle after the window is gone.
  auto& posted = queue->posted;
  posted.erase(std::remove_if(posted.begin(), posted.end(), [&](const MSG& m) { return m.hwnd == window; }),
               posted.end());
  auto& timers = queue->timers;
  timers.erase(std::remove_if(timers.begin(), timers.end(), [&](const Timer& t) { return t.window == window; }),
               timers.end());
}

bool IsPointerMessage(UINT message) {
  // These messages carry a pointer in a parameter, so `PostMessageW` and `PostThreadMessageW`
  // refuse them with `ERROR_MESSAGE_SYNC_ONLY`.
  switch (message) {
    case WM_CREATE:
    case WM_NCCREATE:
    case WM_SETTEXT:
    case WM_GETTEXT:
    case WM_SETTINGCHANGE:
    case WM_GETMINMAXINFO:
    case WM_DRAWITEM:
    case WM_MEASUREITEM:
    case WM_DELETEITEM:
    case WM_COMPAREITEM:
    case WM_WINDOWPOSCHANGING:
    case WM_WINDOWPOSCHANGED:
    case WM_COPYDATA:
    case WM_NOTIFY:
    case WM_HELP:
    case WM_STYLECHANGING:
    case WM_STYLECHANGED:
    case WM_NCCALCSIZE:
    case WM_DEVICECHANGE:
      return true;
    default:
      return false;
  }
}

}  // namespace w32

using namespace w32;

LRESULT WINAPI SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (window == HWND_BROADCAST) {
    NotImplemented("SendMessageW to HWND_BROADCAST");
    return 0;
  }
  // Windows of other processes go to `RemoteSendMessage`, and its result is returned as is.
  if (window != nullptr && !IsLocalWindow(window)) {
    LRESULT result = 0;
    RemoteSendMessage(window, message, wParam, lParam, &result);
    return result;
  }
  // A window of the calling thread (nearly every message) is looked up and called in one go.
  std::shared_ptr<Window> target;
  // The procedure comes back only for a window of the calling thread. For a window of another
  // thread, `target` is filled in instead, and the message is queued and waited for.
  const WNDPROC procedure = ProcedureOfOwnWindow(window, GetCurrentThreadId(), &target);
  if (procedure != nullptr) return procedure(window, message, wParam, lParam);
  if (target == nullptr) return 0;
  return SendToWindow(target, message, wParam, lParam);
}

LRESULT WINAPI SendMessageTimeoutW(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT flags,
                                   UINT timeout, DWORD_PTR* result) {
  // Only `SMTO_BLOCK`, `SMTO_ABORTIFHUNG` and `SMTO_NOTIMEOUTIFNOTHUNG` are handled; any other
  // flag returns 0 at once.
  if ((flags & ~(SMTO_BLOCK | SMTO_ABORTIFHUNG | SMTO_NOTIMEOUTIFNOTHUNG)) != 0) {
    NotImplemented("SendMessageTimeoutW with SMTO_ERRORONEXIT or unknown flags");
    return 0;
  }
  if (window == HWND_BROADCAST) {
    NotImplemented("SendMessageTimeoutW to HWND_BROADCAST");
    return 0;
  }
  LRESULT answer = 0;
  bool answered;
  if (window != nullptr && !IsLocalWindow(window)) {
    answered = RemoteSendMessageTimeout(window, message, wParam, lParam, flags, timeout, &answer);
  } else {
    std::shared_ptr<Window> target = ReferenceWindow(window);
    answered = target != nullptr && SendToWindowTimeout(target, message, wParam, lParam, flags, timeout, &answer);
  }
  // Returns 0 on failure and `TRUE` on success. `result` is written only on success.
  if (!answered) return 0;
  if (result != nullptr) *result = static_cast<DWORD_PTR>(answer);
  return TRUE;
}

BOOL WINAPI PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (IsPointerMessage(message)) {
    SetLastError(ERROR_MESSAGE_SYNC_ONLY);
    return FALSE;
  }
  // A null window posts a thread message to the calling thread, as the API defines.
  if (window == nullptr) return PostThreadMessageW(GetCurrentThreadId(), message, wParam, lParam);
  if (window == HWND_BROADCAST) {
    NotImplemented("PostMessageW to HWND_BROADCAST");
    return FALSE;
  }
  if (!IsLocalWindow(window)) return RemotePostMessage(window, message, wParam, lParam) ? TRUE : FALSE;
  KernelGuard guard;
  std::shared_ptr<Window> target = LookupWindowLocked(window);
  if (target == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  // A window whose thread has ended is refused in `PostLocked` with `ERROR_INVALID_THREAD_ID`.
  return PostLocked(target->queue, MakeMessage(window, message, wParam, lParam)) ? TRUE : FALSE;
}

BOOL WINAPI PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
  if (IsPointerMessage(message)) {
    SetLastError(ERROR_MESSAGE_SYNC_ONLY);
    return FALSE;
  }
  // A thread posting to itself gets its queue now, as with any other call of the window manager.
  if (threadId == GetCurrentThreadId()) CurrentQueue();
  KernelGuard guard;
  MessageQueue* queue = QueueOfThreadLocked(threadId);
  if (queue == nullptr) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return FALSE;
  }
  return PostLocked(queue, MakeMessage(nullptr, message, wParam, lParam)) ? TRUE : FALSE;
}

VOID WINAPI PostQuitMessage(int exitCode) {
  MessageQueue* queue = CurrentQueue();
  KernelGuard guard;
  // Only a flag and a code are kept, so repeated calls yield one `WM_QUIT` with the last code. It
  // is returned only after the matching posted messages.
  queue->quitPending = true;
  queue->quitCode = exitCode;
  queue->InputLocked(QS_POSTMESSAGE | QS_ALLPOSTMESSAGE);
}

BOOL WINAPI GetMessageW(LPMSG message, HWND window, UINT filterMin, UINT filterMax) {
  if (message == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    // Errors return -1, `WM_QUIT` returns `FALSE`, and any other message returns `TRUE`.
    return -1;
  }
  if (!CheckFilterWindow(window)) return -1;
  MessageQueue* queue = CurrentQueue();
  MessageFilter filter;
  filter.window = window;
  filter.first = filterMin;
  filter.last = filterMax;
  for (;;) {
    if (PeekQueue(queue, message, filter, PM_REMOVE)) return message->message == WM_QUIT ? FALSE : TRUE;
    SteadyClock::time_point nextTimer;
    {
      KernelGuard guard;
      queue->waitKind = QueueWait::Messages;
      queue->waitFilter = filter;
      // `IsSignalled` ignores timers in the `Messages` case, so the wait is cut off at the next
      // matching timer's due time. With no timer it waits until some input arrives.
      nextTimer = NextTimerLocked(queue, filter);
    }
    WaitForHandles(0, nullptr, false, MillisecondsUntil(nextTimer, SteadyClock::now()), false, queue);
  }
}

BOOL WINAPI PeekMessageW(LPMSG message, HWND window, UINT filterMin, UINT filterMax, UINT removeMessage) {
  if (message == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!CheckFilterWindow(window)) return FALSE;
  MessageFilter filter;
  filter.window = window;
  filter.first = filterMin;
  filter.last = filterMax;
  // `removeMessage` carries both `PM_REMOVE` and the `PM_QS_` kinds. This never waits.
  return PeekQueue(CurrentQueue(), message, filter, removeMessage) ? TRUE : FALSE;
}

BOOL WINAPI TranslateMessage(const MSG* message) {
  if (message == nullptr) return FALSE;
  // Every message returns `FALSE`; keyboard messages are not translated into character messages.
  switch (message->message) {
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_SYSKEYDOWN:
    case WM_SYSKEYUP:
      NotImplemented("TranslateMessage of keyboard messages");
      return FALSE;
    default:
      return FALSE;  // nothing to translate
  }
}

LRESULT WINAPI DispatchMessageW(const MSG* message) {
  if (message == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // A timer message with a procedure in `lParam` calls that procedure instead of a window
  // procedure. The fourth argument is the current tick count, and the result is always 0.
  if (message->message == WM_TIMER && message->lParam != 0) {
    // Only the procedure of a timer of this thread is called, never an arbitrary address.
    const auto procedure = reinterpret_cast<TIMERPROC>(message->lParam);
    MessageQueue* queue = CurrentQueue();
    bool known = false;
    {
      KernelGuard guard;
      for (const Timer& timer : queue->timers)
        known = known || (timer.window == message->hwnd && timer.id == message->wParam && timer.procedure == procedure);
    }
    if (known) procedure(message->hwnd, WM_TIMER, message->wParam, GetTickCount());
    return 0;
  }
  // A thread message with no window and no timer procedure has nothing to be dispatched to.
  if (message->hwnd == nullptr) return 0;
  if (!IsLocalWindow(message->hwnd)) {
    SetLastError(ERROR_WINDOW_OF_OTHER_THREAD);
    return 0;
  }
  std::shared_ptr<Window> other;
  const WNDPROC procedure = ProcedureOfOwnWindow(message->hwnd, GetCurrentThreadId(), &other);
  if (procedure != nullptr) return procedure(message->hwnd, message->message, message->wParam, message->lParam);
  // A window of another thread in this process is not called; it only sets the error.
  if (other != nullptr) SetLastError(ERROR_WINDOW_OF_OTHER_THREAD);
  return 0;
}

DWORD WINAPI GetQueueStatus(UINT flags) {
  MessageQueue* queue = CurrentQueue();
  KernelGuard guard;
  const SteadyClock::time_point now = SteadyClock::now();
  // Due timers are reported first, so one that has just come due counts as new in the low word.
  queue->ReportDueTimersLocked(now);
  const DWORD status = queue->StatusLocked(now) & flags;
  const DWORD arrived = queue->changed & status;
  queue->changed &= ~flags;
  // The high word holds the kinds now in the queue and the low word those new since the last
  // clear. For example, after one post, a call with `QS_POSTMESSAGE` gives the bit in both words,
  // and a second call gives it only in the high word, because the bits asked about are cleared.
  return (status << 16) | arrived;
}

DWORD WINAPI MsgWaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, DWORD milliseconds,
                                         DWORD wakeMask, DWORD flags) {
  // At most `MAXIMUM_WAIT_OBJECTS - 1` handles are accepted, and unknown wait flags or wake bits
  // fail with `ERROR_INVALID_PARAMETER`.
  if (count > MAXIMUM_WAIT_OBJECTS - 1 || (count > 0 && handles == nullptr) ||
      (flags & ~(MWMO_WAITALL | MWMO_ALERTABLE | MWMO_INPUTAVAILABLE)) != 0 ||
      (wakeMask & ~(QS_ALLINPUT | QS_ALLPOSTMESSAGE)) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  MessageQueue* queue = CurrentQueue();
  const SteadyClock::time_point deadline = DeadlineAfter(milliseconds);
  for (;;) {
    SteadyClock::time_point nextTimer;
    SteadyClock::time_point now = SteadyClock::now();
    {
      KernelGuard guard;
      // Due timers become new `QS_TIMER` input before each wait, so a timer that came due during
      // the previous round wakes the next one at once.
      nextTimer = queue->ReportDueTimersLocked(now);
      queue->waitKind = (flags & MWMO_INPUTAVAILABLE) != 0 ? QueueWait::AnyInput : QueueWait::NewInput;
      queue->waitMask = wakeMask;
    }
    // A timer coming due is new input too: wake up for it and look again.
    const SteadyClock::time_point until = (wakeMask & QS_TIMER) != 0 ? std::min(deadline, nextTimer) : deadline;
    const DWORD result = WaitForHandles(count, handles, (flags & MWMO_WAITALL) != 0, MillisecondsUntil(until, now),
                                        (flags & MWMO_ALERTABLE) != 0, queue);
    // A time-out that came only from a timer falls back into the loop; the caller sees
    // `WAIT_TIMEOUT` only once its own deadline has passed.
    if (result != WAIT_TIMEOUT || SteadyClock::now() >= deadline) return result;
  }
}

DWORD WINAPI MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                       DWORD milliseconds, DWORD wakeMask) {
  // The `BOOL` `waitAll` maps to `MWMO_WAITALL`, with no other flags.
  return MsgWaitForMultipleObjectsEx(count, handles, milliseconds, wakeMask, waitAll ? MWMO_WAITALL : 0);
}

BOOL WINAPI W32SetQueueWakeHook(W32_QUEUE_WAKE wake, PVOID context) {
  MessageQueue* queue = CurrentQueue();
  KernelGuard guard;
  // One hook per queue; a later call replaces it, and a null `wake` turns it off, since
  // `InputLocked` skips a null hook.
  queue->wakeHook = wake;
  queue->wakeContext = context;
  return TRUE;
}

// Milliseconds until the earliest timer of the calling thread comes due. It returns 0 when one is
// already due and `INFINITE` when there is none.
DWORD WINAPI W32NextTimerTimeout() {
  MessageQueue* queue = CurrentQueue();
  SteadyClock::time_point next;
  {
    KernelGuard guard;
    next = NextTimerLocked(queue, MessageFilter{});
  }
  return MillisecondsUntil(next, SteadyClock::now());
}

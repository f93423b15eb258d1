// The objects of the window manager: window classes, windows, the per-thread message queues and
// the messages sent between threads, shared by the sources of the user area.
//
// All of their state is guarded by the kernel lock, so that a message queue can take part in the
// wait engine like any other object: posting or sending a message signals the queue of the
// receiving thread, and a thread waiting in GetMessageW, SendMessageW or
// MsgWaitForMultipleObjects wakes up. Window procedures, timer procedures and file or socket I/O
// never run under the kernel lock.
//
// Window handles are global: bits 32 to 63 hold the id of the owning process, bits 16 to 31 a
// reuse count of the slot and bits 0 to 15 the slot number + 1. A handle whose process is not this
// one names a window of another process, reached through that process's window server.
#pragma once

#include "../Object.h"

#include <w32/winuser.h>

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace w32 {

class MessageQueue;

struct WindowClass {
  std::u16string name;
  ATOM atom = 0;
  UINT style = 0;
  WNDPROC procedure = nullptr;
  int windowExtra = 0;
  HINSTANCE instance = nullptr;
  HICON icon = nullptr;
  HICON smallIcon = nullptr;
  HCURSOR cursor = nullptr;
  HBRUSH background = nullptr;
  LPCWSTR menuName = nullptr;
  DWORD windows = 0;  // windows of the class that still exist
};

enum class WindowState {
  Alive,       // from the start of creation until DestroyWindow begins
  Destroying,  // between WM_DESTROY and the end of WM_NCDESTROY; IsWindow is still TRUE
  Gone,
};

struct Window {
  HWND handle = nullptr;
  std::shared_ptr<WindowClass> windowClass;
  MessageQueue* queue = nullptr;  // the owner thread's queue (referenced)
  DWORD threadId = 0;
  WNDPROC procedure = nullptr;
  LONG_PTR userData = 0;
  LONG_PTR id = 0;
  HINSTANCE instance = nullptr;
  DWORD style = 0;
  DWORD exStyle = 0;
  HWND parent = nullptr;  // child windows only
  HWND owner = nullptr;   // owned top-level windows only
  bool messageOnly = false;
  bool restoreMaximized = false;  // SW_RESTORE of a minimised window maximises it again
  std::u16string text;
  std::vector<unsigned char> extra;
  WindowState state = WindowState::Alive;
  HWND lastActivePopup = nullptr;
  // Order among top-level windows for FindWindowW (the greatest comes first): the wall-clock
  // time of creation or of the last SetForegroundWindow, comparable between processes.
  int64_t zOrder = 0;
  bool findable = false;   // created as a top-level window and not being destroyed
  bool published = false;  // has an entry under run/windows/
  bool withdrawn = false;  // its entry is removed for good

  bool IsTopLevel() const { return (style & WS_CHILD) == 0 && !messageOnly; }
  ~Window();
};

// A message sent to a window of another thread, or a call into another process, that a thread
// may be waiting for. `done` and `result` are written under the kernel lock; the thread to wake
// is `replyTo` (referenced), absent for messages nobody waits for.
struct SentMessage {
  HWND window = nullptr;
  UINT message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  std::vector<unsigned char> payload;  // the data lParam points to, when the message owns it
  LRESULT result = 0;
  bool done = false;
  MessageQueue* replyTo = nullptr;
  ~SentMessage();
};

struct Timer {
  HWND window = nullptr;
  UINT_PTR id = 0;
  UINT elapse = 0;
  TIMERPROC procedure = nullptr;
  SteadyClock::time_point due;
  bool reported = false;  // counted as new input (QS_TIMER) since it came due
};

// When a timer of period `elapse` (milliseconds) set to come due no sooner than `earliest` comes
// due: timers of short periods come due on their period's grid of the steady clock, so that
// timers of one period fire together.
SteadyClock::time_point TimerDueFrom(SteadyClock::time_point earliest, UINT elapse);
// Sets the next due time of a timer whose WM_TIMER was taken at `now` (kernel lock held).
void RearmTimerLocked(Timer& timer, SteadyClock::time_point now);

// Which messages GetMessageW or PeekMessageW is looking for.
struct MessageFilter {
  HWND window = nullptr;  // null: any; (HWND)-1: thread messages only
  UINT first = 0;
  UINT last = 0;
  bool Matches(HWND messageWindow, UINT message) const;
  bool IsFiltering() const { return window != nullptr || first != 0 || last != 0; }
};

// What the owner thread is waiting for when it waits on its queue.
enum class QueueWait {
  Messages,      // GetMessageW: a sent message, a matching posted message or the quit flag
  NewInput,      // MsgWaitForMultipleObjects: input of the wake mask that arrived since the last look
  AnyInput,      // the same with MWMO_INPUTAVAILABLE: any input of the wake mask
  Reply,         // SendMessageW: the awaited reply, or a message sent to this thread
  ReplyOnly,     // SendMessageTimeoutW with SMTO_BLOCK: the awaited reply only
};

// A thread that has left input in its queue unlooked at for this long counts as hung (not
// responding), as Windows judges a thread that does not look at its queue for five seconds.
inline constexpr std::chrono::milliseconds kHungAfter{5000};

class MessageQueue final : public KObject {
 public:
  explicit MessageQueue(DWORD thread) : KObject(ObjectType::MessageQueue), threadId(thread) {}

  bool IsWaitable() const override { return true; }
  bool IsSignalled(const ThreadObject* waiter) const override;
  DWORD Consume(ThreadObject*) override { return 0; }

  // The QS_ kinds of input in the queue now (kernel lock held).
  DWORD StatusLocked(SteadyClock::time_point now) const;
  // Records new input of the kinds in `bits` and wakes the owner if that is what it waits for.
  void InputLocked(DWORD bits);
  // Counts timers that came due as new QS_TIMER input; returns the next due time of a timer
  // that has not come due yet (max() when none).
  SteadyClock::time_point ReportDueTimersLocked(SteadyClock::time_point now);

  const DWORD threadId;
  std::deque<MSG> posted;
  std::deque<std::shared_ptr<SentMessage>> incoming;
  bool quitPending = false;
  int quitCode = 0;
  std::vector<Timer> timers;
  DWORD changed = 0;  // QS_ kinds that arrived since the owner last looked
  bool ended = false;
  // When input first arrived that the owner has not looked at since (time_point{} when none).
  SteadyClock::time_point unlookedSince{};
  // The owner looks at its queue (GetMessageW, PeekMessageW, waiting for a reply).
  void LookedLocked() { unlookedSince = {}; }
  // Whether the owner has left input unlooked at for kHungAfter (kernel lock held); `until`
  // receives when it will count as hung if it does not look before.
  bool HungLocked(SteadyClock::time_point now, SteadyClock::time_point* until = nullptr) const;

  // The owner's current wait on the queue.
  QueueWait waitKind = QueueWait::Messages;
  DWORD waitMask = 0;
  MessageFilter waitFilter;
  const bool* awaited = nullptr;

  // The windowing layer's wake routine (W32SetQueueWakeHook), called by InputLocked.
  W32_QUEUE_WAKE wakeHook = nullptr;
  PVOID wakeContext = nullptr;
};

// The program's module, what a null instance stands for.
HINSTANCE ProgramModule();

// The class registered under a name (ignoring case) or atom, or null (kernel lock held).
std::shared_ptr<WindowClass> FindClassLocked(LPCWSTR nameOrAtom, HINSTANCE instance);
// Whether two names are equal ignoring case.
bool EqualNoCase(std::u16string_view a, std::u16string_view b);

// Window handles.
DWORD ProcessOfWindow(HWND window);
bool IsLocalWindow(HWND window);

// The calling thread's queue, created on first use.
MessageQueue* CurrentQueue();
// The queue of a thread of this process, or null (kernel lock held).
MessageQueue* QueueOfThreadLocked(DWORD threadId);

// A window of this process that exists (alive or being destroyed), or null. Kernel lock held.
std::shared_ptr<Window> LookupWindowLocked(HWND window);
// The same without the lock held; sets ERROR_INVALID_WINDOW_HANDLE when there is none.
std::shared_ptr<Window> ReferenceWindow(HWND window);
// The table's reference to such a window, or null (kernel lock held).
const std::shared_ptr<Window>* FindWindowLocked(HWND window);
// For a window of this process, in one look: the procedure when thread `self` owns the window,
// to be called directly; otherwise null, with the window in `*other` (or null and
// ERROR_INVALID_WINDOW_HANDLE when there is no such window).
WNDPROC ProcedureOfOwnWindow(HWND window, DWORD self, std::shared_ptr<Window>* other);
// The top-level windows of this process (kernel lock held).
std::vector<std::shared_ptr<Window>> TopLevelWindowsLocked();

// Calls the window's procedure on the calling thread.
LRESULT CallWindow(const std::shared_ptr<Window>& window, UINT message, WPARAM wParam, LPARAM lParam);
// Sends to a window of this process: a direct call on its own thread, otherwise through its
// thread's queue, waiting for the result.
LRESULT SendToWindow(const std::shared_ptr<Window>& window, UINT message, WPARAM wParam, LPARAM lParam);
// Queues a sent message that nobody waits for, with the data lParam points to; false when the
// window no longer exists.
bool SendNotifyWithPayload(HWND window, UINT message, WPARAM wParam, std::vector<unsigned char> payload);
// Waits until `*done` (set under the kernel lock by whoever completes the call) and handles the
// messages sent to the calling thread meanwhile.
void WaitForReply(MessageQueue* queue, const bool* done);
// SendMessageTimeoutW to a window of this process. True with the result when the window
// answered; false with the last error set: ERROR_TIMEOUT when the time-out passed or (with
// SMTO_ABORTIFHUNG) the window's thread is or became hung, ERROR_INVALID_WINDOW_HANDLE when the
// window is gone. A message that was queued stays queued when the sender stops waiting.
bool SendToWindowTimeout(const std::shared_ptr<Window>& window, UINT message, WPARAM wParam, LPARAM lParam,
                         UINT flags, UINT timeout, LRESULT* result);
// Completes a sent message with its result and wakes its sender.
void CompleteSentMessage(const std::shared_ptr<SentMessage>& message, LRESULT result);

// Messages whose parameters point into the sender's memory: they cannot be posted and are not
// carried to other processes.
bool IsPointerMessage(UINT message);

// Window destruction without messages, when the owner thread ends.
void DestroyWindowsOfThread(DWORD threadId);
// Removes timers and posted messages of a window that is gone (kernel lock held).
void ForgetWindowLocked(MessageQueue* queue, HWND window);

// Publication of top-level windows under run/windows/ and the window server of this process.
void PublishWindow(const std::shared_ptr<Window>& window);
void UnpublishWindow(const std::shared_ptr<Window>& window);

// Operations on windows of other processes.
struct RemoteWindowInfo {
  DWORD threadId = 0;
  DWORD style = 0;
  DWORD exStyle = 0;
  HWND lastActivePopup = nullptr;
  HWND parent = nullptr;
  std::u16string className;
  std::u16string text;
};
// Each returns false with the last error set when the window does not exist.
bool RemoteQueryWindow(HWND window, RemoteWindowInfo* info);
bool RemotePostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
bool RemoteSendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);
// SendMessageTimeoutW to another process: the other process waits as SendToWindowTimeout does,
// and this one gives up too when that process does not answer in time.
bool RemoteSendMessageTimeout(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT flags, UINT timeout,
                              LRESULT* result);
bool RemoteShowWindow(HWND window, int command, BOOL* wasVisible);
bool RemoteSetForegroundWindow(HWND window);
// Top-level windows of other processes for FindWindowW: (handle, z-order, class, text).
struct PublishedWindow {
  HWND handle = nullptr;
  int64_t zOrder = 0;
  std::u16string className;
  std::u16string text;
};
std::vector<PublishedWindow> PublishedWindowsOfOtherProcesses();
// The foreground window as recorded under run/windows/.
void RecordForegroundWindow(HWND window);
HWND RecordedForegroundWindow();

// Device notifications: DBT_DEVNODES_CHANGED reaches the top-level windows of processes whose
// device watcher runs; it starts with the first top-level window or registration.
void StartDeviceWatcher();

// Tells the windowing layer's observer of a change (no lock held).
void NotifyWindowObserver(HWND window, UINT change);

// Wall-clock nanoseconds, the z-order stamp.
int64_t ZOrderNow();

}  // namespace w32

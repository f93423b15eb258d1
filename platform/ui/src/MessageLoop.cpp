// One loop for the window core's queue and the toolkit's events. The core calls a wake routine
// whenever input reaches the thread's queue; it writes an event counter that the toolkit's
// dispatcher watches, so the loop can wait in the dispatcher for both. Timers of the core are
// covered by a toolkit timer set to the next due time.
#include <ui/MessageLoop.h>

#include "Surface.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSocketNotifier>
#include <QTimer>

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

namespace ui {
namespace {

struct Waker {
  int fd = -1;
  QSocketNotifier* notifier = nullptr;
  QTimer* timer = nullptr;
};

void Drain(int fd) {
  uint64_t count = 0;
  while (read(fd, &count, sizeof count) == static_cast<ssize_t>(sizeof count)) {
  }
}

VOID CALLBACK WakeLoop(PVOID context) {
  const int fd = *static_cast<int*>(context);
  const uint64_t one = 1;
  // A full counter is already a wake-up; nothing else can fail here.
  [[maybe_unused]] const ssize_t written = write(fd, &one, sizeof one);
}

// The waker of the thread of the user interface, made on first use.
Waker& ThreadWaker() {
  static Waker* waker = [] {
    EnsureApplication();
    auto* made = new Waker;
    made->fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    made->notifier = new QSocketNotifier(made->fd, QSocketNotifier::Read);
    QObject::connect(made->notifier, &QSocketNotifier::activated, [fd = made->fd] { Drain(fd); });
    made->timer = new QTimer;
    made->timer->setSingleShot(true);
    // To the millisecond: a coarse timer may fire up to a twentieth of its interval early, and
    // a wake-up before the core's timer is due only waits again for the rest.
    made->timer->setTimerType(Qt::PreciseTimer);
    W32SetQueueWakeHook(WakeLoop, &made->fd);
    return made;
  }();
  return *waker;
}

thread_local CMessageLoop* t_loop = nullptr;

enum class Round { Idle, Worked, Quit };

// Dispatches what the queue holds, then the toolkit's pending events.
Round DispatchPending(CMessageLoop* loop, int* quitCode) {
  Waker& waker = ThreadWaker();
  Drain(waker.fd);
  bool worked = false;
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    if (message.message == WM_QUIT) {
      *quitCode = static_cast<int>(message.wParam);
      return Round::Quit;
    }
    worked = true;
    if (loop == nullptr || !loop->PreTranslateMessage(&message)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
  QCoreApplication::sendPostedEvents();
  QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
  if (dispatcher != nullptr && dispatcher->processEvents(QEventLoop::AllEvents)) worked = true;
  return worked ? Round::Worked : Round::Idle;
}

// Waits for queue input, a core timer, a toolkit event or `milliseconds`.
void WaitForInput(DWORD milliseconds) {
  Waker& waker = ThreadWaker();
  DWORD timeout = W32NextTimerTimeout();
  if (GetQueueStatus(QS_ALLINPUT) >> 16 != 0) return;
  timeout = std::min(timeout, milliseconds);
  if (timeout == 0) return;
  if (timeout != INFINITE) waker.timer->start(static_cast<int>(std::min<DWORD>(timeout, 0x7FFFFFFF)));
  W32BeforeLoopWait();
  QAbstractEventDispatcher::instance()->processEvents(QEventLoop::WaitForMoreEvents);
  waker.timer->stop();
}

}  // namespace

BOOL AddThreadMessageLoop(CMessageLoop* loop) {
  if (t_loop != nullptr) return FALSE;
  t_loop = loop;
  return TRUE;
}

BOOL RemoveThreadMessageLoop() {
  if (t_loop == nullptr) return FALSE;
  t_loop = nullptr;
  return TRUE;
}

CMessageLoop* GetThreadMessageLoop() { return t_loop; }

BOOL PumpPending() {
  int quitCode = 0;
  for (int round = 0; round < 100; ++round) {
    const Round result = DispatchPending(t_loop, &quitCode);
    if (result == Round::Quit) {
      PostQuitMessage(quitCode);
      return FALSE;
    }
    if (result == Round::Idle) break;
  }
  return TRUE;
}

BOOL PumpUntil(bool (*done)(void* context), void* context, DWORD milliseconds) {
  QElapsedTimer clock;
  clock.start();
  for (;;) {
    if (done(context)) return TRUE;
    int quitCode = 0;
    const Round result = DispatchPending(t_loop, &quitCode);
    if (result == Round::Quit) {
      PostQuitMessage(quitCode);
      return done(context) ? TRUE : FALSE;
    }
    if (done(context)) return TRUE;
    const qint64 elapsed = clock.elapsed();
    if (milliseconds != INFINITE && elapsed >= static_cast<qint64>(milliseconds)) return FALSE;
    if (result == Round::Idle) {
      if (t_loop != nullptr) t_loop->OnIdle(0);
      if (done(context)) return TRUE;
      WaitForInput(milliseconds == INFINITE ? INFINITE : milliseconds - static_cast<DWORD>(elapsed));
    }
  }
}

}  // namespace ui

BOOL CMessageLoop::AddMessageFilter(CMessageFilter* filter) {
  if (filter == nullptr) return FALSE;
  filters_.push_back(filter);
  return TRUE;
}

BOOL CMessageLoop::RemoveMessageFilter(CMessageFilter* filter) {
  auto it = std::find(filters_.begin(), filters_.end(), filter);
  if (it == filters_.end()) return FALSE;
  filters_.erase(it);
  return TRUE;
}

BOOL CMessageLoop::AddIdleHandler(CIdleHandler* handler) {
  if (handler == nullptr) return FALSE;
  idleHandlers_.push_back(handler);
  return TRUE;
}

BOOL CMessageLoop::RemoveIdleHandler(CIdleHandler* handler) {
  auto it = std::find(idleHandlers_.begin(), idleHandlers_.end(), handler);
  if (it == idleHandlers_.end()) return FALSE;
  idleHandlers_.erase(it);
  return TRUE;
}

BOOL CMessageLoop::PreTranslateMessage(MSG* message) {
  // A filter may remove itself (or another) while it runs: walk a copy.
  const std::vector<CMessageFilter*> filters = filters_;
  for (auto it = filters.rbegin(); it != filters.rend(); ++it)
    if ((*it)->PreTranslateMessage(message)) return TRUE;
  return FALSE;
}

BOOL CMessageLoop::OnIdle(int) {
  const std::vector<CIdleHandler*> handlers = idleHandlers_;
  BOOL again = FALSE;
  for (CIdleHandler* handler : handlers)
    if (handler->OnIdle()) again = TRUE;
  return again;
}

int CMessageLoop::Run() {
  using namespace ui;
  for (;;) {
    int quitCode = 0;
    const Round result = DispatchPending(this, &quitCode);
    if (result == Round::Quit) return quitCode;
    if (result == Round::Idle) {
      OnIdle(0);
      WaitForInput(INFINITE);
    }
  }
}

// The thread's message loop: it serves the window core's queue (posted and sent messages,
// timers, WM_QUIT) and the events of the drawing toolkit (input, painting) as one loop, with
// message filters that may take a message before it is dispatched and idle handlers that run
// when both have nothing left.
#pragma once

#include <uiuser.h>

#include <vector>

class CMessageFilter {
 public:
  virtual ~CMessageFilter() = default;
  // TRUE when the message was handled and must not be dispatched.
  virtual BOOL PreTranslateMessage(MSG* message) = 0;
};

class CIdleHandler {
 public:
  virtual ~CIdleHandler() = default;
  virtual BOOL OnIdle() = 0;
};

class CMessageLoop {
 public:
  BOOL AddMessageFilter(CMessageFilter* filter);
  BOOL RemoveMessageFilter(CMessageFilter* filter);
  BOOL AddIdleHandler(CIdleHandler* handler);
  BOOL RemoveIdleHandler(CIdleHandler* handler);
  // Runs until WM_QUIT; returns its exit code.
  int Run();
  // Offers the message to the filters, last added first.
  BOOL PreTranslateMessage(MSG* message);
  // Calls every idle handler; TRUE when one asked to be called again.
  BOOL OnIdle(int idleCount);

 private:
  std::vector<CMessageFilter*> filters_;
  std::vector<CIdleHandler*> idleHandlers_;
};

namespace ui {

// The loop registered for the calling thread (null when none), as the frame finds it.
BOOL AddThreadMessageLoop(CMessageLoop* loop);
BOOL RemoveThreadMessageLoop();
CMessageLoop* GetThreadMessageLoop();

// One round of the loop without waiting: dispatches every queued message and toolkit event.
// Returns FALSE when WM_QUIT was taken out (and posts it again). Tests and nested loops use it.
BOOL PumpPending();
// Runs the loop until `done` returns true or `milliseconds` pass; returns whether `done` held.
// WM_QUIT ends it early and is posted again.
BOOL PumpUntil(bool (*done)(void* context), void* context, DWORD milliseconds);

}  // namespace ui

// Events: manual-reset events stay signalled until reset and release every waiter; auto-reset
// events release exactly one waiter and reset themselves when they do.
#include "Object.h"
#include "ThreadObject.h"

#include <w32/handleapi.h>
#include <w32/synchapi.h>
#include <w32/winerror.h>

namespace w32 {
namespace {

class EventObject final : public KObject {
 public:
  EventObject(bool manualReset, bool initialState)
      : KObject(ObjectType::Event), manualReset_(manualReset), signalled_(initialState) {}

  bool IsWaitable() const override { return true; }
  bool IsSignalled(const ThreadObject*) const override { return signalled_; }
  DWORD Consume(ThreadObject*) override {
    if (!manualReset_) signalled_ = false;
    return 0;
  }

  void SetLocked() {
    signalled_ = true;
    if (waitHead != nullptr) SignalWaiters();
  }
  void ResetLocked() { signalled_ = false; }

 private:
  const bool manualReset_;
  bool signalled_;
};

// Runs `change` on the event named by `handle` under the kernel lock.
template <class Change>
BOOL ChangeEvent(HANDLE handle, Change change) {
  KernelGuard guard;
  const ObjectType type = ObjectType::Event;
  auto* event = static_cast<EventObject*>(LookupHandleLocked(handle, &type, EVENT_MODIFY_STATE));
  if (event == nullptr) return FALSE;
  change(*event);
  return TRUE;
}

EventObject* LookupEventQuietlyLocked(HANDLE handle) {
  const DWORD lastError = GetLastError();
  const ObjectType type = ObjectType::Event;
  auto* event = static_cast<EventObject*>(LookupHandleLocked(handle, &type, EVENT_MODIFY_STATE));
  SetLastError(lastError);
  return event;
}

}  // namespace

KObject* SetEventLocked(HANDLE handle) {
  EventObject* event = LookupEventQuietlyLocked(handle);
  if (event == nullptr) return nullptr;
  event->SetLocked();
  return event;
}

KObject* ResetEventLocked(HANDLE handle) {
  EventObject* event = LookupEventQuietlyLocked(handle);
  if (event == nullptr) return nullptr;
  event->ResetLocked();
  return event;
}

}  // namespace w32

using namespace w32;

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) {
  if (name != nullptr && name[0] != 0) {
    NotImplemented("named events");
    return nullptr;
  }
  auto* event = new EventObject(manualReset != FALSE, initialState != FALSE);
  HANDLE handle = InsertHandle(event, EVENT_ALL_ACCESS);
  event->Release();
  if (handle != nullptr) SetLastError(ERROR_SUCCESS);
  return handle;
}

BOOL WINAPI SetEvent(HANDLE handle) {
  return ChangeEvent(handle, [](EventObject& event) { event.SetLocked(); });
}

BOOL WINAPI ResetEvent(HANDLE handle) {
  return ChangeEvent(handle, [](EventObject& event) { event.ResetLocked(); });
}

BOOL WINAPI PulseEvent(HANDLE handle) {
  return ChangeEvent(handle, [](EventObject& event) {
    event.SetLocked();
    event.ResetLocked();
  });
}

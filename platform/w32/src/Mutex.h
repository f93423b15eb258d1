// The mutex object: owned by one thread at a time, recursively, released by its owner only,
// abandoned when the owner ends. A named mutex is shared with the other processes on the same
// system root through lock files under run/mutex/: every process with a handle holds a shared
// lock on "<name>.ref" (so a creator can tell that the name exists), and the owning process holds
// a record lock on "<name>" (so the other processes see it owned).
#pragma once

#include "Object.h"

#include <string>

namespace w32 {

class MutexObject final : public KObject {
 public:
  MutexObject() : KObject(ObjectType::Mutex) {}
  ~MutexObject() override;

  bool IsWaitable() const override { return true; }
  bool IsSignalled(const ThreadObject* waiter) const override;
  DWORD Consume(ThreadObject* waiter) override;
  bool NeedsPolling() const override { return ownerFile >= 0; }
  void OnLastHandleClosed() override;

  // Releases one level of ownership held by `thread`; false when it is not the owner.
  bool ReleaseLocked(ThreadObject* thread);
  // The owner ended while holding the mutex: the next acquirer sees WAIT_ABANDONED.
  void AbandonLocked();

  // Kernel-lock state.
  ThreadObject* owner = nullptr;
  DWORD recursion = 0;
  bool abandoned = false;

  // Named mutexes only.
  std::u16string name;
  int ownerFile = -1;     // record-locked by the owning process
  int referenceFile = -1; // share-locked by every process with a handle
  bool ownerFileLocked = false;
};

}  // namespace w32

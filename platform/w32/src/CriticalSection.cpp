// Critical sections: recursive locks owned by a thread, entered and left without touching the
// kernel lock. The owner's thread id and the recursion depth live in the structure as on
// Windows; the stand-in keeps a plain POSIX mutex in its private bytes for the blocking part.
#include "ThreadObject.h"

#include <w32/synchapi.h>

#include <pthread.h>

#include <new>

namespace {

static_assert(sizeof(pthread_mutex_t) <= sizeof(CRITICAL_SECTION::Lock));
static_assert(alignof(pthread_mutex_t) <= 8);

pthread_mutex_t* LockOf(LPCRITICAL_SECTION section) {
  return std::launder(reinterpret_cast<pthread_mutex_t*>(section->Lock));
}

// The calling thread's id as the critical section records it.
HANDLE Self() {
  thread_local HANDLE self = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(w32::CurrentThread()->id));
  return self;
}

HANDLE Owner(LPCRITICAL_SECTION section) {
  return __atomic_load_n(&section->OwningThread, __ATOMIC_RELAXED);
}

void SetOwner(LPCRITICAL_SECTION section, HANDLE owner) {
  __atomic_store_n(&section->OwningThread, owner, __ATOMIC_RELAXED);
}

}  // namespace

VOID WINAPI InitializeCriticalSection(LPCRITICAL_SECTION section) {
  section->DebugInfo = nullptr;
  section->LockCount = -1;
  section->RecursionCount = 0;
  section->OwningThread = nullptr;
  section->LockSemaphore = nullptr;
  section->SpinCount = 0;
  new (section->Lock) pthread_mutex_t;
  pthread_mutex_init(LockOf(section), nullptr);
}

BOOL WINAPI InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION section, DWORD spinCount) {
  InitializeCriticalSection(section);
  section->SpinCount = spinCount;
  return TRUE;
}

VOID WINAPI DeleteCriticalSection(LPCRITICAL_SECTION section) {
  pthread_mutex_destroy(LockOf(section));
}

VOID WINAPI EnterCriticalSection(LPCRITICAL_SECTION section) {
  const HANDLE self = Self();
  if (Owner(section) == self) {
    ++section->RecursionCount;
    return;
  }
  pthread_mutex_lock(LockOf(section));
  SetOwner(section, self);
  section->RecursionCount = 1;
}

BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION section) {
  const HANDLE self = Self();
  if (Owner(section) == self) {
    ++section->RecursionCount;
    return TRUE;
  }
  if (pthread_mutex_trylock(LockOf(section)) != 0) return FALSE;
  SetOwner(section, self);
  section->RecursionCount = 1;
  return TRUE;
}

VOID WINAPI LeaveCriticalSection(LPCRITICAL_SECTION section) {
  if (--section->RecursionCount > 0) return;
  SetOwner(section, nullptr);
  pthread_mutex_unlock(LockOf(section));
}

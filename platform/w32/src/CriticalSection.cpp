// Critical sections: recursive locks owned by a thread, entered and left without touching the
// kernel lock. The owner's thread id and the recursion depth live in the structure as on
// Windows; the stand-in keeps a lock word in its private bytes for the blocking part: taken and
// given back with one atomic instruction each while nobody else wants it, slept on (a futex, through
// std::atomic's wait) only when a thread finds it held.
#include "ThreadObject.h"

#include <w32/synchapi.h>

#include <atomic>
#include <new>

namespace {

// The lock word's states.
constexpr int kFree = 0;
constexpr int kHeld = 1;
constexpr int kHeldWithWaiters = 2;  // a thread sleeps, or is about to, until it is given back

using LockWord = std::atomic<int>;
static_assert(sizeof(LockWord) <= sizeof(CRITICAL_SECTION::Lock));
static_assert(alignof(LockWord) <= 8);

LockWord& LockOf(LPCRITICAL_SECTION section) { return *std::launder(reinterpret_cast<LockWord*>(section->Lock)); }

bool TryAcquire(LockWord& word) {
  int expected = kFree;
  return word.compare_exchange_strong(expected, kHeld, std::memory_order_acquire, std::memory_order_relaxed);
}

void Acquire(LockWord& word) {
  int seen = kFree;
  if (word.compare_exchange_strong(seen, kHeld, std::memory_order_acquire, std::memory_order_relaxed)) return;
  // Held: mark that someone waits, and sleep until the word changes; whoever takes the word
  // this way leaves the mark, so that its own release wakes the next sleeper.
  if (seen != kHeldWithWaiters) seen = word.exchange(kHeldWithWaiters, std::memory_order_acquire);
  while (seen != kFree) {
    word.wait(kHeldWithWaiters, std::memory_order_relaxed);
    seen = word.exchange(kHeldWithWaiters, std::memory_order_acquire);
  }
}

void Release(LockWord& word) {
  if (word.exchange(kFree, std::memory_order_release) == kHeldWithWaiters) word.notify_one();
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
  new (section->Lock) LockWord(kFree);
}

BOOL WINAPI InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION section, DWORD spinCount) {
  InitializeCriticalSection(section);
  section->SpinCount = spinCount;
  return TRUE;
}

VOID WINAPI DeleteCriticalSection(LPCRITICAL_SECTION section) {
  // The lock word holds nothing to free.
  LockOf(section).~LockWord();
}

VOID WINAPI EnterCriticalSection(LPCRITICAL_SECTION section) {
  const HANDLE self = Self();
  if (Owner(section) == self) {
    ++section->RecursionCount;
    return;
  }
  Acquire(LockOf(section));
  SetOwner(section, self);
  section->RecursionCount = 1;
}

BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION section) {
  const HANDLE self = Self();
  if (Owner(section) == self) {
    ++section->RecursionCount;
    return TRUE;
  }
  if (!TryAcquire(LockOf(section))) return FALSE;
  SetOwner(section, self);
  section->RecursionCount = 1;
  return TRUE;
}

VOID WINAPI LeaveCriticalSection(LPCRITICAL_SECTION section) {
  if (--section->RecursionCount > 0) return;
  SetOwner(section, nullptr);
  Release(LockOf(section));
}

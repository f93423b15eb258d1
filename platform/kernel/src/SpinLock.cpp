// Spin locks: the holder runs at DISPATCH_LEVEL; the lock word holds the holder's token.
#include "Kernel.h"

#include <atomic>
#include <thread>

namespace {

// A value unique to the calling thread, never 0.
ULONG_PTR ThreadToken() {
  static thread_local char token;
  return reinterpret_cast<ULONG_PTR>(&token);
}

}  // namespace

VOID NTAPI KeInitializeSpinLock(PKSPIN_LOCK spinLock) { *spinLock = 0; }

VOID NTAPI KeAcquireSpinLock(PKSPIN_LOCK spinLock, PKIRQL oldIrql) {
  *oldIrql = KeGetCurrentIrql();
  if (!nt::detail::IrqlAtMost(DISPATCH_LEVEL, "KeAcquireSpinLock")) return;
  KeRaiseIrql(DISPATCH_LEVEL, oldIrql);
  std::atomic_ref<ULONG_PTR> word(*spinLock);
  const ULONG_PTR token = ThreadToken();
  if (word.load(std::memory_order_relaxed) == token) {
    nt::ReportViolation("KeAcquireSpinLock", "the lock is already held by this thread");
    return;
  }
  for (;;) {
    ULONG_PTR expected = 0;
    if (word.compare_exchange_weak(expected, token, std::memory_order_acquire, std::memory_order_relaxed)) return;
    std::this_thread::yield();
  }
}

VOID NTAPI KeReleaseSpinLock(PKSPIN_LOCK spinLock, KIRQL newIrql) {
  std::atomic_ref<ULONG_PTR> word(*spinLock);
  if (word.load(std::memory_order_relaxed) != ThreadToken())
    nt::ReportViolation("KeReleaseSpinLock", "the lock is not held by this thread");
  else
    word.store(0, std::memory_order_release);
  KeLowerIrql(newIrql);
}

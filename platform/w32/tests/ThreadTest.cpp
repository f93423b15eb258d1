// Threads: exit codes, waitable thread handles, ids, suspension and priorities.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// The exit value travels in the pointer argument through UINT_PTR, so each thread returns exactly
// the 32-bit value it was given.
DWORD WINAPI ReturnParameter(LPVOID parameter) {
  return static_cast<DWORD>(reinterpret_cast<UINT_PTR>(parameter));
}

// The event is manual-reset and starts unsignalled. Once set it stays set, so a thread that
// reaches the wait later still passes. seenId is atomic because the new thread writes it while the
// test reads it.
struct Gate {
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<DWORD> seenId{0};
  ~Gate() { CloseHandle(release); }
};

// Records its own id before blocking, then returns 7 once the gate opens.
DWORD WINAPI WaitForGate(LPVOID parameter) {
  auto* gate = static_cast<Gate*>(parameter);
  gate->seenId = GetCurrentThreadId();
  WaitForSingleObject(gate->release, INFINITE);
  return 7;
}

TEST(Thread, ExitCodeIdAndWaitableHandle) {
  Gate gate;
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, WaitForGate, &gate, 0, &id);
  ASSERT_NE(thread, nullptr) << GetLastError();
  EXPECT_NE(id, 0u);
  EXPECT_NE(id, GetCurrentThreadId());
  EXPECT_EQ(GetThreadId(thread), id);
  DWORD code = 0;
  // The thread is blocked on the gate, so STILL_ACTIVE and the zero-time timeout are certain and
  // do not depend on timing.
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_TIMEOUT);
  SetEvent(gate.release);
  EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  // This is read after the thread ended, so the id it saw is final.
  EXPECT_EQ(gate.seenId, id);
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 7u);
  // An ended thread stays signalled for every later wait.
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(CloseHandle(thread));
}

TEST(Thread, ExitCodesPassThroughUnchanged) {
  // A value with the high bit set and one with all bits set check that no bits are lost or
  // sign-changed.
  for (DWORD value : {0u, 1u, 0xE0000005u, 0xFFFFFFFFu}) {
    HANDLE thread = CreateThread(nullptr, 0, ReturnParameter, reinterpret_cast<LPVOID>(static_cast<UINT_PTR>(value)),
                                 0, nullptr);
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, value);
    CloseHandle(thread);
  }
}

TEST(Thread, SuspendedThreadRunsAfterResume) {
  Gate gate;
  // The gate is opened first, so only the suspension keeps the thread from finishing.
  SetEvent(gate.release);
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, WaitForGate, &gate, CREATE_SUSPENDED, &id);
  ASSERT_NE(thread, nullptr);
  // The 30 ms timeout and the still-zero id show that the thread has not run at all.
  EXPECT_EQ(WaitForSingleObject(thread, 30), WAIT_TIMEOUT);
  EXPECT_EQ(gate.seenId, 0u);
  // ResumeThread returns the suspend count from before the call, which is 1 for a thread created
  // suspended.
  EXPECT_EQ(ResumeThread(thread), 1u);
  EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(gate.seenId, id);
  CloseHandle(thread);
}

TEST(Thread, BeginThreadExGivesAWaitableHandle) {
  unsigned id = 0;
  // A captureless lambda converts to the plain function pointer that _beginthreadex takes. The
  // returned value is the thread handle.
  const uintptr_t handle = _beginthreadex(
      nullptr, 0, [](void*) -> unsigned { return 42; }, nullptr, 0, &id);
  ASSERT_NE(handle, 0u);
  EXPECT_NE(id, 0u);
  HANDLE thread = reinterpret_cast<HANDLE>(handle);
  EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeThread(thread, &code);
  EXPECT_EQ(code, 42u);
  CloseHandle(thread);
}

TEST(Thread, PrioritiesAreKeptAndBadValuesRefused) {
  HANDLE self = GetCurrentThread();
  const int original = GetThreadPriority(self);
  // Each of the three values must read back unchanged.
  for (int priority : {THREAD_PRIORITY_TIME_CRITICAL, THREAD_PRIORITY_LOWEST, THREAD_PRIORITY_NORMAL}) {
    EXPECT_TRUE(SetThreadPriority(self, priority)) << priority;
    EXPECT_EQ(GetThreadPriority(self), priority);
  }
  SetLastError(0xdeadbeef);
  // 7 is not one of the priority values, so the call is refused.
  EXPECT_FALSE(SetThreadPriority(self, 7));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // Later tests run on this same thread, so its priority is put back.
  SetThreadPriority(self, original);
}

TEST(Thread, ThreadCallsOnOtherObjectsFail) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  DWORD code = 0;
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(GetExitCodeThread(event, &code));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  SetLastError(0xdeadbeef);
  // QueueUserAPC returns 0 for a handle that is not a thread.
  EXPECT_EQ(QueueUserAPC([](ULONG_PTR) {}, event, 0), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  CloseHandle(event);
}

TEST(CriticalSection, RecursiveOwnershipExcludesOtherThreads) {
  CRITICAL_SECTION section;
  InitializeCriticalSection(&section);
  // With the TryEnter below, the section is entered three times, so three leaves are needed before
  // another thread gets in.
  EnterCriticalSection(&section);
  EnterCriticalSection(&section);
  EXPECT_TRUE(TryEnterCriticalSection(&section));
  std::atomic<BOOL> otherTry{TRUE};
  // This thread blocks in EnterCriticalSection until the section is fully left.
  HANDLE other = CreateThread(
      nullptr, 0,
      [](LPVOID parameter) -> DWORD {
        auto* s = static_cast<CRITICAL_SECTION*>(parameter);
        EnterCriticalSection(s);
        LeaveCriticalSection(s);
        return 0;
      },
      &section, 0, nullptr);
  // TryEnter from another thread fails while the section has an owner. otherTry starts as TRUE, so
  // the check fails unless the call really returned FALSE.
  std::thread tryer([&] { otherTry = TryEnterCriticalSection(&section); });
  tryer.join();
  EXPECT_FALSE(otherTry);
  LeaveCriticalSection(&section);
  LeaveCriticalSection(&section);
  // After two of the three leaves the section is still held, so the waiting thread cannot finish.
  EXPECT_EQ(WaitForSingleObject(other, 30), WAIT_TIMEOUT) << "still entered once";
  LeaveCriticalSection(&section);
  EXPECT_EQ(WaitForSingleObject(other, INFINITE), WAIT_OBJECT_0);
  CloseHandle(other);
  DeleteCriticalSection(&section);
}

TEST(CriticalSection, ContendedEntriesExcludeEachOtherAndAllGetIn) {
  // Threads that find the section held sleep until it is left; with several of them, each
  // leave must hand it on, or a thread sleeps for ever. A plain counter shows any overlap.
  CRITICAL_SECTION section;
  InitializeCriticalSection(&section);
  constexpr int kThreads = 4;
  constexpr int kEntries = 20000;
  long counter = 0;
  std::vector<std::thread> threads;
  // Each thread reads the counter, may yield, then writes seen + 1. Without exclusion, two threads
  // could write the same value and lose an increment.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEntries; ++i) {
        EnterCriticalSection(&section);
        const long seen = counter;
        // Yields happen at i = 0, 64, ..., 19968, which is 313 yields per thread.
        if (i % 64 == 0) std::this_thread::yield();  // held a while: the others queue up
        counter = seen + 1;
        LeaveCriticalSection(&section);
      }
    });
  for (std::thread& thread : threads) thread.join();
  // 4 threads times 20000 entries gives exactly 80000 only if every entry was exclusive.
  EXPECT_EQ(counter, static_cast<long>(kThreads) * kEntries);
  DeleteCriticalSection(&section);
}

TEST(Thread, ComInitialisationIsCountedPerThreadAndModel) {
  EXPECT_EQ(CoInitialize(nullptr), S_OK);
  // A second initialisation in the same model is counted and returns S_FALSE.
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
  // Asking for a different model on the same thread fails and adds no count, since the two
  // CoUninitialize calls below balance the two successful ones.
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
  // Another thread starts uninitialised, in a model of its own.
  HRESULT other = E_FAIL;
  std::thread([&other] {
    other = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    CoUninitialize();
  }).join();
  EXPECT_EQ(other, S_OK);
  CoUninitialize();
  CoUninitialize();
  // Balanced: the thread may choose its model again.
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  CoUninitialize();
  // A non-null reserved argument is refused.
  EXPECT_EQ(CoInitialize(reinterpret_cast<LPVOID>(1)), E_INVALIDARG);
}

}  // namespace

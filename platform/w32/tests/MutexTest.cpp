// Mutexes: ownership by thread, recursion, release by the owner only, abandonment, and named
// mutexes shared with another process.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "ChildProcess.h"
#include "TestUtil.h"

namespace {

TEST(Mutex, OwnerReentersAndMustReleaseAsOftenAsItWaited) {
  HANDLE mutex = CreateMutexW(nullptr, TRUE, nullptr);
  ASSERT_NE(mutex, nullptr);
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);  // recursion 2
  std::atomic<DWORD> otherResult{0xDEAD};
  std::atomic<BOOL> otherRelease{TRUE};
  std::atomic<DWORD> otherError{0};
  std::thread other([&] {
    otherRelease = ReleaseMutex(mutex);
    otherError = GetLastError();
    otherResult = WaitForSingleObject(mutex, INFINITE);
    ReleaseMutex(mutex);
  });
  ASSERT_TRUE(WaitUntil([&] { return otherRelease == FALSE; }));
  EXPECT_EQ(otherError, static_cast<DWORD>(ERROR_NOT_OWNER));
  EXPECT_TRUE(ReleaseMutex(mutex));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(otherResult, 0xDEADu) << "still owned once";
  EXPECT_TRUE(ReleaseMutex(mutex));
  other.join();
  EXPECT_EQ(otherResult, WAIT_OBJECT_0);
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(ReleaseMutex(mutex));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
  CloseHandle(mutex);
}

TEST(Mutex, OwnerThatEndsAbandonsTheMutex) {
  HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
  std::thread owner([&] { EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0); });
  owner.join();
  EXPECT_EQ(WaitForSingleObject(mutex, INFINITE), WAIT_ABANDONED_0);
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(mutex));
  CloseHandle(mutex);
}

TEST(Mutex, AbandonedIndexInAMultipleWait) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
  std::thread owner([&] { WaitForSingleObject(mutex, 0); });
  owner.join();
  HANDLE handles[2] = {event, mutex};
  EXPECT_EQ(WaitForMultipleObjects(2, handles, FALSE, 0), WAIT_ABANDONED_0 + 1);
  ReleaseMutex(mutex);
  CloseHandle(mutex);
  CloseHandle(event);
}

std::u16string UniqueName(const char* base) {
  return u"Local\\tavorn-test-" + std::u16string(base, base + strlen(base)) + u"-" +
         std::u16string(1, static_cast<char16_t>(u'A' + GetCurrentProcessId() % 26)) +
         std::u16string(1, static_cast<char16_t>(u'A' + GetTickCount() % 26));
}

TEST(NamedMutex, SecondCreateInTheSameProcessReportsAlreadyExists) {
  const std::u16string name = UniqueName("same");
  SetLastError(0xdeadbeef);
  HANDLE first = CreateMutexW(nullptr, TRUE, name.c_str());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(GetLastError(), 0u);
  SetLastError(0xdeadbeef);
  HANDLE second = CreateMutexW(nullptr, TRUE, name.c_str());
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_NE(first, second);
  // One object behind both handles: the owner of one owns the other.
  std::atomic<DWORD> otherResult{0};
  std::thread other([&] { otherResult = WaitForSingleObject(second, 0); });
  other.join();
  EXPECT_EQ(otherResult, WAIT_TIMEOUT);
  EXPECT_TRUE(ReleaseMutex(second));
  EXPECT_FALSE(ReleaseMutex(second)) << "initial ownership is ignored when the name existed";
  CloseHandle(first);
  CloseHandle(second);
  // The name disappears with its last handle.
  SetLastError(0xdeadbeef);
  HANDLE again = CreateMutexW(nullptr, FALSE, name.c_str());
  EXPECT_EQ(GetLastError(), 0u);
  CloseHandle(again);
}

TEST(NamedMutex, HeldByAnotherProcess) {
  const std::u16string name = UniqueName("cross");
  std::string utf8(name.begin(), name.end());
  ChildProcess holder({W32_MUTEX_HOLDER, utf8});
  ASSERT_EQ(holder.ReadLine(), "0") << "the child created the mutex";

  SetLastError(0xdeadbeef);
  HANDLE mutex = CreateMutexW(nullptr, TRUE, name.c_str());
  ASSERT_NE(mutex, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_TIMEOUT) << "the child owns it";
  EXPECT_FALSE(ReleaseMutex(mutex));

  EXPECT_EQ(holder.Finish(), 0);
  EXPECT_EQ(WaitForSingleObject(mutex, 20000), WAIT_OBJECT_0) << "the child ended";
  EXPECT_TRUE(ReleaseMutex(mutex));
  CloseHandle(mutex);

  // Nobody has the name open any more.
  SetLastError(0xdeadbeef);
  HANDLE fresh = CreateMutexW(nullptr, FALSE, name.c_str());
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(GetLastError(), 0u);
  CloseHandle(fresh);
}

TEST(NamedMutex, OwnedHereBlocksAnotherProcess) {
  const std::u16string name = UniqueName("here");
  HANDLE mutex = CreateMutexW(nullptr, TRUE, name.c_str());
  ASSERT_NE(mutex, nullptr);
  std::string utf8(name.begin(), name.end());
  {
    ChildProcess holder({W32_MUTEX_HOLDER, utf8});
    EXPECT_EQ(holder.ReadLine(), "183");
  }
  EXPECT_TRUE(ReleaseMutex(mutex));
  CloseHandle(mutex);
}

}  // namespace

// Mutexes: CreateMutexW, ReleaseMutex, ownership, abandonment and named mutexes shared between
// the processes of one system root.
#include "Mutex.h"

#include "ThreadObject.h"

#include <w32/handleapi.h>
#include <w32/synchapi.h>
#include <w32/sysroot.h>
#include <w32/utf.h>
#include <w32/winerror.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>

namespace w32 {
namespace {

// Named mutexes of this process by name (case-sensitive, as object names are), under the kernel
// lock. NamedLock serialises creation (taken before the kernel lock, never after it), so that
// two threads never create the lock files of one name at once.
std::map<std::u16string, MutexObject*>& NamedMutexes() {
  static auto* table = new std::map<std::u16string, MutexObject*>;
  return *table;
}

std::mutex& NamedLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

// A file name for an object name: letters, digits and - _ . { } stay, the rest is %XX of UTF-8.
std::string FileNameFor(std::u16string_view name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : Utf16ToUtf8(name)) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '{' || c == '}' || (c == '.' && !out.empty());
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool SetRecordLock(int file, short type, bool testOnly, bool* heldElsewhere) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  if (testOnly) {
    if (fcntl(file, F_GETLK, &lock) != 0) return false;
    *heldElsewhere = lock.l_type != F_UNLCK;
    return true;
  }
  return fcntl(file, F_SETLK, &lock) == 0;
}

// Opens the two lock files of a named mutex and tells whether another process already has the
// name open. Returns a Win32 error.
DWORD OpenNamedFiles(MutexObject* mutex, bool* existed) {
  const std::string base = SystemPath("run/mutex/" + FileNameFor(mutex->name));
  const std::string guardPath = SystemPath("run/mutex/.guard");
  const int guard = open(guardPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (guard < 0) return ErrorFromErrno(errno);
  while (flock(guard, LOCK_EX) != 0 && errno == EINTR) {
  }
  DWORD error = ERROR_SUCCESS;
  mutex->referenceFile = open((base + ".ref").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  mutex->ownerFile = open(base.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (mutex->referenceFile < 0 || mutex->ownerFile < 0) {
    error = ErrorFromErrno(errno);
  } else {
    *existed = flock(mutex->referenceFile, LOCK_EX | LOCK_NB) != 0;
    flock(mutex->referenceFile, LOCK_SH);
  }
  close(guard);  // also drops the guard lock
  return error;
}

}  // namespace

MutexObject::~MutexObject() {
  if (ownerFile >= 0) close(ownerFile);
  if (referenceFile >= 0) close(referenceFile);
}

bool MutexObject::IsSignalled(const ThreadObject* waiter) const {
  if (owner == waiter) return true;
  if (owner != nullptr) return false;
  if (ownerFile < 0) return true;
  bool heldElsewhere = false;
  if (!SetRecordLock(ownerFile, F_WRLCK, true, &heldElsewhere)) return true;
  return !heldElsewhere;
}

DWORD MutexObject::Consume(ThreadObject* waiter) {
  if (owner == waiter) {
    ++recursion;
    return 0;
  }
  owner = waiter;
  recursion = 1;
  AddRef();  // the owner keeps the mutex alive until it releases or abandons it
  waiter->ownedMutexes.push_back(this);
  if (ownerFile >= 0) {
    ownerFileLocked = SetRecordLock(ownerFile, F_WRLCK, false, nullptr);
    if (!ownerFileLocked)
      std::fprintf(stderr, "tavorn stand-in: another process took named mutex %s at the same time\n",
                   Utf16ToUtf8(name).c_str());
  }
  if (abandoned) {
    abandoned = false;
    return WAIT_ABANDONED_0;
  }
  return 0;
}

void MutexObject::OnLastHandleClosed() {
  if (name.empty()) return;
  auto it = NamedMutexes().find(name);
  if (it != NamedMutexes().end() && it->second == this) NamedMutexes().erase(it);
  // The name disappears for the other processes with the last handle.
  if (referenceFile >= 0) {
    close(referenceFile);
    referenceFile = -1;
  }
}

bool MutexObject::ReleaseLocked(ThreadObject* thread) {
  if (owner != thread || thread == nullptr) return false;
  if (--recursion > 0) return true;
  owner = nullptr;
  auto& owned = thread->ownedMutexes;
  owned.erase(std::remove(owned.begin(), owned.end(), this), owned.end());
  if (ownerFileLocked) {
    SetRecordLock(ownerFile, F_UNLCK, false, nullptr);
    ownerFileLocked = false;
  }
  SignalWaiters();
  Release();  // the owner's reference; handles or waiters still hold theirs
  return true;
}

void MutexObject::AbandonLocked() {
  owner = nullptr;
  recursion = 0;
  abandoned = true;
  if (ownerFileLocked) {
    SetRecordLock(ownerFile, F_UNLCK, false, nullptr);
    ownerFileLocked = false;
  }
  SignalWaiters();
  Release();
}

}  // namespace w32

using namespace w32;

HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCWSTR name) {
  ThreadObject* self = CurrentThread();
  if (name == nullptr || name[0] == 0) {
    auto* mutex = new MutexObject;
    if (initialOwner) {
      KernelGuard guard;
      mutex->Consume(self);
    }
    HANDLE handle = InsertHandle(mutex, MUTEX_ALL_ACCESS);
    mutex->Release();
    if (handle != nullptr) SetLastError(ERROR_SUCCESS);
    return handle;
  }

  std::lock_guard<std::mutex> named(NamedLock());
  {
    KernelGuard guard;
    auto it = NamedMutexes().find(name);
    if (it != NamedMutexes().end()) {
      HANDLE handle = InsertHandleLocked(it->second, MUTEX_ALL_ACCESS);
      if (handle != nullptr) SetLastError(ERROR_ALREADY_EXISTS);
      return handle;
    }
  }

  auto* mutex = new MutexObject;
  mutex->name = name;
  bool existed = false;
  const DWORD error = OpenNamedFiles(mutex, &existed);
  if (error != ERROR_SUCCESS) {
    mutex->Release();
    SetLastError(error);
    return nullptr;
  }
  HANDLE handle;
  {
    KernelGuard guard;
    if (initialOwner && !existed) mutex->Consume(self);
    handle = InsertHandleLocked(mutex, MUTEX_ALL_ACCESS);
    if (handle != nullptr) NamedMutexes()[mutex->name] = mutex;
  }
  if (handle != nullptr) SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  mutex->Release();
  return handle;
}

BOOL WINAPI ReleaseMutex(HANDLE handle) {
  KernelGuard guard;
  const ObjectType type = ObjectType::Mutex;
  auto* mutex = static_cast<MutexObject*>(LookupHandleLocked(handle, &type, 0));
  if (mutex == nullptr) return FALSE;
  if (!mutex->ReleaseLocked(CurrentThread())) {
    SetLastError(ERROR_NOT_OWNER);
    return FALSE;
  }
  return TRUE;
}

// Threads: CreateThread, _beginthreadex, exit codes, ids, priorities and the per-thread object
// that the wait engine and the APC queue use; the current process's object.
#include "Mutex.h"
#include "Object.h"
#include "ThreadObject.h"

#include <w32/handleapi.h>
#include <w32/processthreadsapi.h>
#include <w32/winerror.h>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace w32 {
namespace {

DWORD OsThreadId() { return static_cast<DWORD>(syscall(SYS_gettid)); }

// Ends the calling thread's object when the thread ends, whoever created the thread.
struct CurrentThreadHolder {
  ThreadObject* object = nullptr;
  DWORD exitCode = 0;
  ~CurrentThreadHolder() {
    // The main thread's thread-locals end before the destructors of static objects run, and
    // those may still wait or lock: its object stays for the rest of the process.
    if (object == nullptr || OsThreadId() == static_cast<DWORD>(getpid())) return;
    {
      KernelGuard guard;
      object->ExitLocked(exitCode);
    }
    object->Release();
  }
};

thread_local CurrentThreadHolder t_current;

// Maps a thread priority to a nice value for the scheduling hint.
int NiceForPriority(int priority) {
  if (priority <= THREAD_PRIORITY_IDLE) return 19;
  if (priority >= THREAD_PRIORITY_TIME_CRITICAL) return -15;
  return std::clamp(-5 * priority, -10, 10);
}

void* ThreadTrampoline(void* parameter) {
  auto* self = static_cast<ThreadObject*>(parameter);
  t_current.object = self;  // takes over the reference the creator made for the thread
  {
    std::unique_lock<std::mutex> lock(KernelLock());
    self->id = OsThreadId();
    self->started = true;
    self->wake.notify_all();
    while (self->suspended) self->wake.wait(lock);
  }
  t_current.exitCode = self->startRoutine(self->startParameter);
  return nullptr;
}

}  // namespace

ThreadObject::~ThreadObject() = default;

namespace {

class ProcessObject final : public KObject {
 public:
  ProcessObject() : KObject(ObjectType::Process) {}
  bool IsWaitable() const override { return true; }
};

}  // namespace

KObject* CurrentProcess() {
  static auto* process = new ProcessObject;  // never destroyed: waited on by threads at exit
  return process;
}

ThreadObject* CurrentThread() {
  if (t_current.object == nullptr) {
    auto* self = new ThreadObject;
    self->id = OsThreadId();
    self->started = true;
    t_current.object = self;
  }
  return t_current.object;
}

bool ThreadObject::QueueApcLocked(const ApcEntry& apc) {
  if (exited) return false;
  if (apc.owner != nullptr) apc.owner->AddRef();
  apcs.push_back(apc);
  if (waitingAlertably) WakeLater(this);
  return true;
}

size_t ThreadObject::RemoveApcsOfLocked(const KObject* owner) {
  size_t removed = 0;
  for (auto it = apcs.begin(); it != apcs.end();) {
    if (it->owner == owner) {
      // The owner still holds its own reference, so this release never deletes it.
      it->owner->Release();
      it = apcs.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

void ThreadObject::ExitLocked(DWORD code) {
  exitCode = code;
  exited = true;
  for (MutexObject* mutex : std::vector<MutexObject*>(ownedMutexes)) mutex->AbandonLocked();
  ownedMutexes.clear();
  for (ApcEntry& apc : apcs) {
    if (apc.owner != nullptr) apc.owner->Release();
  }
  apcs.clear();
  SignalWaiters();
}

}  // namespace w32

using namespace w32;

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T stackSize,
                           LPTHREAD_START_ROUTINE startAddress, LPVOID parameter,
                           DWORD creationFlags, LPDWORD threadId) {
  if (startAddress == nullptr || (creationFlags & ~CREATE_SUSPENDED) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* thread = new ThreadObject;
  thread->startRoutine = startAddress;
  thread->startParameter = parameter;
  thread->suspended = (creationFlags & CREATE_SUSPENDED) != 0;
  thread->started = false;
  HANDLE handle = InsertHandle(thread, THREAD_ALL_ACCESS);
  if (handle == nullptr) {
    thread->Release();
    return nullptr;
  }

  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  if (stackSize != 0)
    pthread_attr_setstacksize(&attributes, std::max<SIZE_T>(stackSize, PTHREAD_STACK_MIN));
  pthread_t os;
  // The creation reference goes to the new thread, which drops it when it ends.
  const int error = pthread_create(&os, &attributes, ThreadTrampoline, thread);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    thread->Release();
    CloseHandle(handle);
    SetLastError(ErrorFromErrno(error));
    return nullptr;
  }

  std::unique_lock<std::mutex> lock(KernelLock());
  while (!thread->started) thread->wake.wait(lock);
  if (threadId != nullptr) *threadId = thread->id;
  return handle;
}

uintptr_t _beginthreadex(void* security, unsigned stackSize, unsigned (*startAddress)(void*),
                         void* argument, unsigned initFlag, unsigned* threadId) {
  // unsigned (*)(void*) and DWORD (*)(LPVOID) are the same function type here.
  static_assert(sizeof(unsigned) == sizeof(DWORD));
  DWORD id = 0;
  HANDLE handle = CreateThread(static_cast<LPSECURITY_ATTRIBUTES>(security), stackSize,
                               reinterpret_cast<LPTHREAD_START_ROUTINE>(startAddress), argument,
                               initFlag, &id);
  if (handle == nullptr) {
    errno = GetLastError() == ERROR_INVALID_PARAMETER ? EINVAL : EAGAIN;
    return 0;
  }
  if (threadId != nullptr) *threadId = id;
  return reinterpret_cast<uintptr_t>(handle);
}

DWORD WINAPI ResumeThread(HANDLE handle) {
  KernelGuard guard;
  const ObjectType type = ObjectType::Thread;
  auto* thread = static_cast<ThreadObject*>(LookupHandleLocked(handle, &type, 0));
  if (thread == nullptr) return static_cast<DWORD>(-1);
  const DWORD previous = thread->suspended ? 1 : 0;
  thread->suspended = false;
  thread->wake.notify_all();
  return previous;
}

BOOL WINAPI GetExitCodeThread(HANDLE handle, LPDWORD exitCode) {
  if (exitCode == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  KernelGuard guard;
  const ObjectType type = ObjectType::Thread;
  auto* thread = static_cast<ThreadObject*>(LookupHandleLocked(handle, &type, 0));
  if (thread == nullptr) return FALSE;
  *exitCode = thread->exitCode;
  return TRUE;
}

DWORD WINAPI GetThreadId(HANDLE handle) {
  KernelGuard guard;
  const ObjectType type = ObjectType::Thread;
  auto* thread = static_cast<ThreadObject*>(LookupHandleLocked(handle, &type, 0));
  return thread == nullptr ? 0 : thread->id;
}

DWORD WINAPI GetCurrentThreadId() { return CurrentThread()->id; }

DWORD WINAPI GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

HANDLE WINAPI GetCurrentThread() { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2)); }

HANDLE WINAPI GetCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)); }

BOOL WINAPI SetThreadPriority(HANDLE handle, int priority) {
  const bool valid = (priority >= THREAD_PRIORITY_LOWEST && priority <= THREAD_PRIORITY_HIGHEST) ||
                     priority == THREAD_PRIORITY_IDLE || priority == THREAD_PRIORITY_TIME_CRITICAL;
  if (!valid) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DWORD osId;
  {
    KernelGuard guard;
    const ObjectType type = ObjectType::Thread;
    auto* thread = static_cast<ThreadObject*>(LookupHandleLocked(handle, &type, 0));
    if (thread == nullptr) return FALSE;
    thread->priority = priority;
    osId = thread->exited ? 0 : thread->id;
  }
  // A hint only: the host may refuse a higher priority to an unprivileged process.
  if (osId != 0) setpriority(PRIO_PROCESS, static_cast<id_t>(osId), NiceForPriority(priority));
  return TRUE;
}

int WINAPI GetThreadPriority(HANDLE handle) {
  KernelGuard guard;
  const ObjectType type = ObjectType::Thread;
  auto* thread = static_cast<ThreadObject*>(LookupHandleLocked(handle, &type, 0));
  return thread == nullptr ? THREAD_PRIORITY_ERROR_RETURN : thread->priority;
}

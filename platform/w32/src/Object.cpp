// The kernel lock, the handle table, CloseHandle, the last-error value and the error mapping.
#include "Object.h"
#include "ThreadObject.h"

#include <w32/handleapi.h>
#include <w32/winerror.h>

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace w32 {
namespace {

thread_local DWORD t_lastError = 0;
// Whether this thread deferred wakes (WakeLater): every release of the kernel lock looks, and
// most find none.
thread_local bool t_wakesDeferred = false;

struct HandleEntry {
  KObject* object = nullptr;
  DWORD access = 0;
};

// The handle table (kernel lock). Freed slots are reused oldest first and only once more than
// 64 are free, so a stale handle names nothing for a while after it was closed rather than a
// new object.
struct HandleTable {
  std::vector<HandleEntry> entries;
  std::deque<size_t> freeSlots;
};

HandleTable& Table() {
  static HandleTable* table = new HandleTable;  // never destroyed: used by threads at exit
  return *table;
}

// Pseudo-handles of GetCurrentThread and GetCurrentProcess (the latter is INVALID_HANDLE_VALUE,
// so a wait on INVALID_HANDLE_VALUE is a wait on the calling process, as on Windows).
const HANDLE kCurrentThreadPseudoHandle = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2));
const HANDLE kCurrentProcessPseudoHandle = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1));

}  // namespace

std::mutex& KernelLock() {
  static std::mutex* lock = new std::mutex;  // never destroyed: used by threads at exit
  return *lock;
}

// The deferred wakes live in the waker's thread object, which outlives every lock the thread
// takes, also in its exit path.
void WakeLater(ThreadObject* thread) {
  thread->AddRef();  // the thread may end between the unlock and the wake
  CurrentThread()->pendingWakes.push_back(thread);
  t_wakesDeferred = true;
}

void WakePending() {
  if (!t_wakesDeferred) return;
  t_wakesDeferred = false;
  ThreadObject* self = CurrentThread();
  if (self->pendingWakes.empty()) return;
  std::vector<ThreadObject*> wakes;
  wakes.swap(self->pendingWakes);
  for (ThreadObject* thread : wakes) {
    thread->wake.notify_one();
    // A thread waiting in poll() on device connections (never the waker itself).
    if (thread != self && thread->polling.load(std::memory_order_seq_cst)) {
      const uint64_t one = 1;
      (void)!write(thread->pollWake.fd, &one, sizeof one);
    }
    thread->Release();
  }
  wakes.clear();
  if (self->pendingWakes.empty()) self->pendingWakes.swap(wakes);  // keep the buffer
}

bool KObject::IsSignalled(const ThreadObject*) const { return false; }
DWORD KObject::Consume(ThreadObject*) { return 0; }

HANDLE InsertHandle(KObject* object, DWORD access) {
  KernelGuard guard;
  return InsertHandleLocked(object, access);
}

HANDLE InsertHandleLocked(KObject* object, DWORD access) {
  HandleTable& table = Table();
  size_t index;
  if (table.freeSlots.size() > 64) {
    index = table.freeSlots.front();
    table.freeSlots.pop_front();
  } else {
    index = table.entries.size();
    if (index >= 0xFFFFFF) {
      t_lastError = ERROR_NOT_ENOUGH_MEMORY;
      return nullptr;
    }
    table.entries.push_back({});
  }
  object->AddRef();
  ++object->handleCount;
  table.entries[index] = {object, access};
  return reinterpret_cast<HANDLE>(static_cast<UINT_PTR>(index + 1));
}

KObject* LookupHandleLocked(HANDLE handle, const ObjectType* type, DWORD access) {
  // A table handle first: every wait and every device call looks one up. Null (index 0 - 1)
  // and the pseudo-handles (the largest values) fall outside the table.
  const UINT_PTR index = reinterpret_cast<UINT_PTR>(handle) - 1;
  HandleTable& table = Table();
  if (index < table.entries.size()) {
    const HandleEntry& entry = table.entries[index];
    if (entry.object != nullptr && (type == nullptr || entry.object->Type() == *type)) {
      if ((entry.access & access) == access) return entry.object;
      t_lastError = ERROR_ACCESS_DENIED;
      return nullptr;
    }
    t_lastError = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  if (handle == kCurrentThreadPseudoHandle) {
    if (type == nullptr || *type == ObjectType::Thread) return CurrentThread();
    t_lastError = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  if (handle == kCurrentProcessPseudoHandle) {
    if (type == nullptr || *type == ObjectType::Process) return CurrentProcess();
    t_lastError = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  t_lastError = ERROR_INVALID_HANDLE;
  return nullptr;
}

KObject* ReferenceHandle(HANDLE handle, ObjectType type, DWORD access) {
  KernelGuard guard;
  KObject* object = LookupHandleLocked(handle, &type, access);
  if (object != nullptr) object->AddRef();
  return object;
}

SteadyClock::time_point DeadlineAfter(DWORD milliseconds) {
  if (milliseconds == INFINITE) return SteadyClock::time_point::max();
  return SteadyClock::now() + std::chrono::milliseconds(milliseconds);
}

void NotImplemented(const char* feature) {
  static std::mutex* lock = new std::mutex;
  static std::set<std::string>* reported = new std::set<std::string>;
  {
    std::lock_guard<std::mutex> guard(*lock);
    if (reported->insert(feature).second)
      std::fprintf(stderr, "tavorn stand-in: not implemented: %s\n", feature);
  }
  t_lastError = ERROR_CALL_NOT_IMPLEMENTED;
}

DWORD ErrorFromErrno(int error) {
  switch (error) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENOSPC: return ERROR_DISK_FULL;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case ECONNREFUSED:
    case ECONNRESET:
    case ENOTCONN: return ERROR_DEVICE_NOT_CONNECTED;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    case EBUSY: return ERROR_BUSY;
    case ENAMETOOLONG: return ERROR_INVALID_NAME;
    case ENOSYS: return ERROR_CALL_NOT_IMPLEMENTED;
    case EAGAIN: return ERROR_NOT_READY;
    default: return ERROR_GEN_FAILURE;
  }
}

DWORD ErrorFromNtStatus(LONG status) {
  const auto code = static_cast<DWORD>(status);
  if (code == 0) return ERROR_SUCCESS;
  if ((code & 0x20000000u) != 0) return code;                      // customer bit: a driver's own code
  if ((code & 0xFFFF0000u) == 0xC0070000u) return code & 0xFFFFu;  // NTWIN32
  static constexpr struct {
    DWORD status;
    DWORD error;
  } kTable[] = {
      {0x00000103u, ERROR_IO_PENDING},           // STATUS_PENDING
      {0x80000005u, ERROR_MORE_DATA},            // STATUS_BUFFER_OVERFLOW
      {0x80000011u, ERROR_BUSY},                 // STATUS_DEVICE_BUSY
      {0x8000001Au, ERROR_NO_MORE_ITEMS},        // STATUS_NO_MORE_ENTRIES
      {0xC0000001u, ERROR_GEN_FAILURE},          // STATUS_UNSUCCESSFUL
      {0xC0000002u, ERROR_INVALID_FUNCTION},     // STATUS_NOT_IMPLEMENTED
      {0xC0000008u, ERROR_INVALID_HANDLE},       // STATUS_INVALID_HANDLE
      {0xC000000Du, ERROR_INVALID_PARAMETER},    // STATUS_INVALID_PARAMETER
      {0xC0000010u, ERROR_INVALID_FUNCTION},     // STATUS_INVALID_DEVICE_REQUEST
      {0xC0000022u, ERROR_ACCESS_DENIED},        // STATUS_ACCESS_DENIED
      {0xC0000023u, ERROR_INSUFFICIENT_BUFFER},  // STATUS_BUFFER_TOO_SMALL
      {0xC0000034u, ERROR_FILE_NOT_FOUND},       // STATUS_OBJECT_NAME_NOT_FOUND
      {0xC0000120u, ERROR_OPERATION_ABORTED},    // STATUS_CANCELLED
      {0xC0000225u, ERROR_NOT_FOUND},            // STATUS_NOT_FOUND
      {0xC0000272u, ERROR_NO_MATCH},             // STATUS_NO_MATCH
  };
  for (const auto& entry : kTable)
    if (entry.status == code) return entry.error;
  return ERROR_MR_MID_NOT_FOUND;
}

namespace {

std::atomic<const DeviceWaitHooks*> g_deviceWaitHooks{nullptr};

}  // namespace

void SetDeviceWaitHooks(const DeviceWaitHooks* hooks) { g_deviceWaitHooks.store(hooks, std::memory_order_release); }

const DeviceWaitHooks* GetDeviceWaitHooks() { return g_deviceWaitHooks.load(std::memory_order_acquire); }

}  // namespace w32

using namespace w32;

DWORD WINAPI GetLastError() { return t_lastError; }

VOID WINAPI SetLastError(DWORD errorCode) { t_lastError = errorCode; }

BOOL WINAPI CloseHandle(HANDLE handle) {
  // Closing a pseudo-handle does nothing.
  if (handle == kCurrentThreadPseudoHandle || handle == kCurrentProcessPseudoHandle) return TRUE;
  KObject* object = nullptr;
  {
    KernelGuard guard;
    const UINT_PTR value = reinterpret_cast<UINT_PTR>(handle);
    HandleTable& table = Table();
    if (value == 0 || value > table.entries.size() || table.entries[value - 1].object == nullptr) {
      t_lastError = ERROR_INVALID_HANDLE;
      return FALSE;
    }
    object = table.entries[value - 1].object;
    table.entries[value - 1] = {};
    table.freeSlots.push_back(value - 1);
    if (--object->handleCount == 0) object->OnLastHandleClosed();
  }
  object->Release();
  return TRUE;
}

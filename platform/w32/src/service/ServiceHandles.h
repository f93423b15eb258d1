// The handles of the service manager (SC_HANDLE): a table of the process, apart from the kernel
// handle table as on Windows (CloseHandle does not take them). A handle is its table index + 1,
// tagged with kScHandleTag so that a kernel handle passed by mistake is refused.
#pragma once

#include <w32/winsvc.h>

#include <memory>
#include <string>

namespace w32::svc {

struct ScObject {
  enum class Kind { Manager, Service };

  ScObject(Kind kind, DWORD access) : kind(kind), access(access) {}
  ~ScObject();
  ScObject(const ScObject&) = delete;
  ScObject& operator=(const ScObject&) = delete;

  const Kind kind;
  const DWORD access;
  // Services only: the name as stored (or the built-in name), whether it is built in, and the
  // descriptor of the shared lock that stands for this handle.
  std::u16string name;
  bool builtin = false;
  int handleLock = -1;
};

// Looks a handle up: null with ERROR_INVALID_HANDLE for a handle that is not of `kind`, with
// ERROR_ACCESS_DENIED when it lacks `access`.
std::shared_ptr<ScObject> LookupScHandle(SC_HANDLE handle, ScObject::Kind kind, DWORD access);

}  // namespace w32::svc

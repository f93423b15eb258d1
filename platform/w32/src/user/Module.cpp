// The program's module: one module, the executable, whose handle is the conventional image base
// of a Windows program and whose file is what /proc/self/exe names.
#include "User.h"

#include <w32/handleapi.h>
#include <w32/libloaderapi.h>
#include <w32/stringapiset.h>
#include <w32/utf.h>
#include <w32/winerror.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace w32 {
namespace {

// Where a Windows program is loaded by default; it is only ever compared, never dereferenced.
const HMODULE kProgramModule = reinterpret_cast<HMODULE>(static_cast<ULONG_PTR>(0x00400000));

// The program's path; false with the last error set when it cannot be read.
bool ProgramPath(std::u16string* path) {
  char buffer[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer);
  if (length < 0) {
    SetLastError(ErrorFromErrno(errno));
    return false;
  }
  *path = Utf8ToUtf16(std::string_view(buffer, static_cast<size_t>(length)));
  return true;
}

}  // namespace

HINSTANCE ProgramModule() { return kProgramModule; }

}  // namespace w32

using namespace w32;

HMODULE WINAPI GetModuleHandleW(LPCWSTR moduleName) {
  if (moduleName == nullptr) return kProgramModule;
  std::u16string path;
  if (!ProgramPath(&path)) return nullptr;
  const std::u16string fileName = path.substr(path.find_last_of(u'/') + 1);
  if (EqualNoCase(moduleName, fileName) || EqualNoCase(moduleName, fileName + u".exe")) return kProgramModule;
  NotImplemented("GetModuleHandleW for modules other than the program");
  return nullptr;
}

DWORD WINAPI GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size) {
  if (module != nullptr && module != kProgramModule) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  if (fileName == nullptr && size > 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string path;
  if (!ProgramPath(&path)) return 0;
  if (path.size() < size) {
    std::copy(path.begin(), path.end(), fileName);
    fileName[path.size()] = 0;
    return static_cast<DWORD>(path.size());
  }
  // Too small: cut to size characters including the terminator.
  if (size > 0) {
    std::copy_n(path.begin(), size - 1, fileName);
    fileName[size - 1] = 0;
  }
  SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return size;
}

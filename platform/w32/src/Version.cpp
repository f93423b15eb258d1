// The Windows version the stand-in reports, read from the registry where Windows keeps it.
#include <w32/handleapi.h>
#include <w32/sysinfoapi.h>
#include <w32/winerror.h>
#include <w32/winreg.h>

#include <cstring>

namespace w32 {
namespace {

DWORD ReadDword(HKEY key, LPCWSTR name, DWORD fallback) {
  DWORD value = 0, type = 0, size = sizeof value;
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size) != ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof value)
    return fallback;
  return value;
}

}  // namespace

void QueryWindowsVersion(DWORD* major, DWORD* minor) {
  *major = 10;
  *minor = 0;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0, KEY_QUERY_VALUE,
                    &key) != ERROR_SUCCESS)
    return;
  *major = ReadDword(key, u"CurrentMajorVersionNumber", 10);
  *minor = ReadDword(key, u"CurrentMinorVersionNumber", 0);
  RegCloseKey(key);
}

}  // namespace w32

BOOL WINAPI GetVersionExW(LPOSVERSIONINFOW information) {
  if (information == nullptr || information->dwOSVersionInfoSize < sizeof(OSVERSIONINFOW)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  const DWORD size = information->dwOSVersionInfoSize;
  std::memset(information, 0, sizeof(OSVERSIONINFOW));
  information->dwOSVersionInfoSize = size;
  w32::QueryWindowsVersion(&information->dwMajorVersion, &information->dwMinorVersion);
  information->dwPlatformId = VER_PLATFORM_WIN32_NT;
  return TRUE;
}

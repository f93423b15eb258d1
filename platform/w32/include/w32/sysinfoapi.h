// Clocks: tick count, performance counter and system time.
#pragma once

#include <w32/wintypes.h>

DWORD WINAPI GetTickCount();
ULONGLONG WINAPI GetTickCount64();
BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* count);
BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* frequency);
VOID WINAPI GetSystemTimeAsFileTime(LPFILETIME time);
VOID WINAPI GetSystemTime(LPSYSTEMTIME time);
VOID WINAPI GetLocalTime(LPSYSTEMTIME time);
BOOL WINAPI FileTimeToSystemTime(const FILETIME* fileTime, LPSYSTEMTIME systemTime);
BOOL WINAPI SystemTimeToFileTime(const SYSTEMTIME* systemTime, LPFILETIME fileTime);

// The Windows version the stand-in reports, from HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion
// values "CurrentMajorVersionNumber" and "CurrentMinorVersionNumber" (REG_DWORD); 10.0 when they
// are absent. 5.1 selects the paths of Windows before Vista.
typedef struct _OSVERSIONINFOW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
} OSVERSIONINFOW, *POSVERSIONINFOW, *LPOSVERSIONINFOW;

#define VER_PLATFORM_WIN32_NT 2u

BOOL WINAPI GetVersionExW(LPOSVERSIONINFOW versionInformation);

namespace w32 {
// Stand-in extension for the kernel layer: the same version as GetVersionExW.
void QueryWindowsVersion(DWORD* major, DWORD* minor);
}  // namespace w32

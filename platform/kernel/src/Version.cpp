// The WDM version, from the Windows version of the system root.
#include <kernel/workitem.h>

#include <w32/sysinfoapi.h>

BOOLEAN NTAPI IoIsWdmVersionAvailable(UCHAR majorVersion, UCHAR minorVersion) {
  DWORD windowsMajor = 0, windowsMinor = 0;
  w32::QueryWindowsVersion(&windowsMajor, &windowsMinor);
  unsigned wdmMajor = 1, wdmMinor = 0;
  if (windowsMajor >= 6) {
    wdmMajor = 6;
  } else if (windowsMajor == 5) {
    wdmMinor = windowsMinor >= 2 ? 0x30 : windowsMinor == 1 ? 0x20 : 0x10;
  }
  if (wdmMajor != majorVersion) return wdmMajor > majorVersion ? TRUE : FALSE;
  return wdmMinor >= minorVersion ? TRUE : FALSE;
}

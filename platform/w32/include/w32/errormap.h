// Stand-in extension: the one mapping of POSIX failures to Win32 error codes, for every part of
// the stand-in that works on POSIX calls (the w32 layer itself, the device host, the kernel).
#pragma once

#include <w32/wintypes.h>

namespace w32 {

// Maps an errno value to the Win32 error code that describes the same failure
// (ERROR_GEN_FAILURE for one without a closer code).
DWORD ErrorFromErrno(int error);

}  // namespace w32

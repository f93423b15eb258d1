// Stand-in extension: the one mapping of POSIX failures to Win32 error codes, for every part of
// the stand-in that works on POSIX calls (the w32 layer itself, the device host, the kernel).
#pragma once

#include <w32/wintypes.h>

namespace w32 {

// Maps an errno value to the Win32 error code that describes the same failure
// (ERROR_GEN_FAILURE for one without a closer code).
DWORD ErrorFromErrno(int error);

// Maps an NTSTATUS to the Win32 error that a caller reads from GetLastError, as Windows does
// when it hands a request's result to user mode: success gives ERROR_SUCCESS, drivers' own codes
// (customer bit set) pass through unchanged, a code of facility NTWIN32 gives the Win32 error it
// carries, the usual statuses go by table, and one without a Win32 counterpart gives
// ERROR_MR_MID_NOT_FOUND.
DWORD ErrorFromNtStatus(LONG status);

// The NTSTATUS that carries the Win32 error `error` (severity error, facility NTWIN32), which
// ErrorFromNtStatus turns back into `error`; ERROR_SUCCESS gives STATUS_SUCCESS.
constexpr LONG NtStatusFromError(DWORD error) {
  return error == 0 ? 0 : static_cast<LONG>(0xC0070000u | (error & 0xFFFFu));
}

}  // namespace w32

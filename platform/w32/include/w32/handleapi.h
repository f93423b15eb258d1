// Handles and the thread's last-error value.
#pragma once

#include <w32/wintypes.h>

DWORD WINAPI GetLastError();
VOID WINAPI SetLastError(DWORD errorCode);

// Closes a handle of any kind; the object lives on while other handles or waits refer to it.
BOOL WINAPI CloseHandle(HANDLE object);

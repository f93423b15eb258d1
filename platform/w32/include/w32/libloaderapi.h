// The program's module: its handle and the path of its executable file.
#pragma once

#include <w32/wintypes.h>

// Null, or the program's own file name (with or without ".exe", ignoring case), gives the
// program's module. Other modules are not provided and fail loudly.
HMODULE WINAPI GetModuleHandleW(LPCWSTR moduleName);
// The program's path (from /proc/self/exe). Returns the length without the terminator; when the
// buffer is too small the path is cut to size - 1 characters and terminated, the function
// returns size and sets ERROR_INSUFFICIENT_BUFFER.
DWORD WINAPI GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size);

// Conversions between UTF-16 and 8-bit text, and the plain string helpers of kernel32.
#pragma once

#include <w32/wintypes.h>

#define CP_ACP 0u
#define CP_UTF8 65001u
#define MB_ERR_INVALID_CHARS 0x00000008u
#define WC_ERR_INVALID_CHARS 0x00000080u

// Only CP_UTF8 (and CP_ACP, which is UTF-8 here) is supported. A length of -1 includes the
// terminator. Returns the number of units written (or needed when the output size is 0).
int WINAPI MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR source, int sourceLength,
                               LPWSTR destination, int destinationLength);
int WINAPI WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR source, int sourceLength,
                               LPSTR destination, int destinationLength, LPCSTR defaultChar,
                               BOOL* usedDefaultChar);

int WINAPI lstrlenW(LPCWSTR text);
int WINAPI lstrcmpW(LPCWSTR a, LPCWSTR b);
// Compares ignoring the case of letters (simple case folding of the Basic Multilingual Plane).
int WINAPI lstrcmpiW(LPCWSTR a, LPCWSTR b);

// Bounded UTF-16 string functions: formatting, copy and append into a buffer of a given
// capacity in characters. Results are always terminated when the capacity is at least 1.
//
// Results: S_OK; STRSAFE_E_INSUFFICIENT_BUFFER when the text was truncated to fit;
// STRSAFE_E_INVALID_PARAMETER for a zero capacity, a null buffer or an invalid format.
//
// The formatting understands the conversions of the Windows wide-character printf family:
// %s and %ls (UTF-16 string), %hs and %S (8-bit string), %c, %d, %i, %u, %x, %X, %p and %%,
// with the flags - + space # 0, a width and a precision (each may be *), and the length
// prefixes h, l, ll, I64 and z. An unknown conversion is an invalid parameter.
#pragma once

#include <w32/wintypes.h>

#include <cstdarg>

#define STRSAFE_MAX_CCH 2147483647

HRESULT StringCchPrintfW(LPWSTR destination, size_t capacity, LPCWSTR format, ...);
HRESULT StringCchVPrintfW(LPWSTR destination, size_t capacity, LPCWSTR format, va_list arguments);
HRESULT StringCchCopyW(LPWSTR destination, size_t capacity, LPCWSTR source);
HRESULT StringCchCatW(LPWSTR destination, size_t capacity, LPCWSTR source);
HRESULT StringCchLengthW(LPCWSTR text, size_t maxCapacity, size_t* length);

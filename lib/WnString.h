// Bounded UTF-16 string helpers for fixed-size fields and buffers. The text is always
// terminated when the capacity is at least 1.
//
// Results: 0 when everything fit, 111 (ERROR_BUFFER_OVERFLOW) when the text was truncated,
// 87 (ERROR_INVALID_PARAMETER) for an empty buffer or an invalid argument. Callers that only
// need the text may ignore the result.
#pragma once

#include <windows.h>

#include <cstdarg>
#include <cstddef>

// Formats with the wide printf conversions (%s UTF-16, %hs 8-bit, %u, %d, %x, %02u...).
DWORD WnStringFormat(LPWSTR buffer, size_t capacity, LPCWSTR format, ...);
DWORD WnStringFormatV(LPWSTR buffer, size_t capacity, LPCWSTR format, va_list arguments);
// Copies at most capacity - 1 characters.
DWORD WnStringCopy(LPWSTR buffer, size_t capacity, LPCWSTR text);
// Appends while the total stays below capacity; never writes past it, even when full.
DWORD WnStringAppend(LPWSTR buffer, size_t capacity, LPCWSTR text);

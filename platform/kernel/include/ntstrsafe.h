// Bounded UTF-16 string functions of kernel mode: copy, append and formatting into a buffer of a
// given capacity in characters, always terminated when the capacity is at least 1.
//
// Results: STATUS_SUCCESS; STATUS_BUFFER_OVERFLOW when the text was cut to fit;
// STATUS_INVALID_PARAMETER for a zero capacity, a null buffer or an invalid format. The formatting
// understands the conversions of the user-mode StringCchPrintfW (%s is a UTF-16 string).
#pragma once

#include <kernel/ntdef.h>

#include <cstdarg>

#define NTSTRSAFE_MAX_CCH 2147483647

NTSTATUS NTAPI RtlStringCchCopyW(PWSTR destination, SIZE_T capacity, PCWSTR source);
NTSTATUS NTAPI RtlStringCchCatW(PWSTR destination, SIZE_T capacity, PCWSTR source);
NTSTATUS NTAPI RtlStringCchLengthW(PCWSTR text, SIZE_T maxCapacity, SIZE_T* length);
NTSTATUS RtlStringCchPrintfW(PWSTR destination, SIZE_T capacity, PCWSTR format, ...);
NTSTATUS NTAPI RtlStringCchVPrintfW(PWSTR destination, SIZE_T capacity, PCWSTR format, va_list arguments);

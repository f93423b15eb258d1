// Bounded UTF-16 string helpers on top of the StringCch functions.
#include "WnString.h"

#include <w32/strsafe.h>

namespace {

DWORD ResultOf(HRESULT result) {
  if (result == S_OK) return ERROR_SUCCESS;
  return result == STRSAFE_E_INSUFFICIENT_BUFFER ? ERROR_BUFFER_OVERFLOW : ERROR_INVALID_PARAMETER;
}

}  // namespace

DWORD WnStringFormatV(LPWSTR buffer, size_t capacity, LPCWSTR format, va_list arguments) {
  return ResultOf(StringCchVPrintfW(buffer, capacity, format, arguments));
}

DWORD WnStringFormat(LPWSTR buffer, size_t capacity, LPCWSTR format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const DWORD result = WnStringFormatV(buffer, capacity, format, arguments);
  va_end(arguments);
  return result;
}

DWORD WnStringCopy(LPWSTR buffer, size_t capacity, LPCWSTR text) {
  return ResultOf(StringCchCopyW(buffer, capacity, text));
}

DWORD WnStringAppend(LPWSTR buffer, size_t capacity, LPCWSTR text) {
  return ResultOf(StringCchCatW(buffer, capacity, text));
}

// The kernel's bounded string functions, on the user-mode layer's formatter: the same
// conversions, results as NTSTATUS.
#include <ntstrsafe.h>

#include <w32/strsafe.h>
#include <w32/winerror.h>

namespace {

NTSTATUS FromHresult(HRESULT result) {
  if (result == S_OK) return STATUS_SUCCESS;
  if (result == STRSAFE_E_INSUFFICIENT_BUFFER) return STATUS_BUFFER_OVERFLOW;
  return STATUS_INVALID_PARAMETER;
}

}  // namespace

NTSTATUS NTAPI RtlStringCchCopyW(PWSTR destination, SIZE_T capacity, PCWSTR source) {
  return FromHresult(StringCchCopyW(destination, capacity, source));
}

NTSTATUS NTAPI RtlStringCchCatW(PWSTR destination, SIZE_T capacity, PCWSTR source) {
  return FromHresult(StringCchCatW(destination, capacity, source));
}

NTSTATUS NTAPI RtlStringCchLengthW(PCWSTR text, SIZE_T maxCapacity, SIZE_T* length) {
  return FromHresult(StringCchLengthW(text, maxCapacity, length));
}

NTSTATUS NTAPI RtlStringCchVPrintfW(PWSTR destination, SIZE_T capacity, PCWSTR format, va_list arguments) {
  return FromHresult(StringCchVPrintfW(destination, capacity, format, arguments));
}

NTSTATUS RtlStringCchPrintfW(PWSTR destination, SIZE_T capacity, PCWSTR format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const NTSTATUS status = RtlStringCchVPrintfW(destination, capacity, format, arguments);
  va_end(arguments);
  return status;
}

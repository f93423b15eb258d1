// Counted strings.
#include <kernel/pool.h>

#include "Kernel.h"

#include <algorithm>

namespace {

WCHAR Upper(WCHAR c) { return (c >= u'a' && c <= u'z') ? static_cast<WCHAR>(c - (u'a' - u'A')) : c; }

}  // namespace

VOID NTAPI RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source) {
  destination->Buffer = const_cast<PWSTR>(source);
  if (source == nullptr) {
    destination->Length = destination->MaximumLength = 0;
    return;
  }
  size_t length = 0;
  while (source[length] != 0) ++length;
  destination->Length = static_cast<USHORT>(std::min<size_t>(length * sizeof(WCHAR), 0xFFFC));
  destination->MaximumLength = static_cast<USHORT>(destination->Length + sizeof(WCHAR));
}

VOID NTAPI RtlFreeUnicodeString(PUNICODE_STRING string) {
  if (string->Buffer != nullptr) ExFreePool(string->Buffer);
  string->Buffer = nullptr;
  string->Length = string->MaximumLength = 0;
}

LONG NTAPI RtlCompareUnicodeString(PCUNICODE_STRING first, PCUNICODE_STRING second, BOOLEAN caseInsensitive) {
  const size_t a = first->Length / sizeof(WCHAR), b = second->Length / sizeof(WCHAR);
  for (size_t i = 0; i < std::min(a, b); ++i) {
    WCHAR x = first->Buffer[i], y = second->Buffer[i];
    if (caseInsensitive) {
      x = Upper(x);
      y = Upper(y);
    }
    if (x != y) return static_cast<LONG>(x) - static_cast<LONG>(y);
  }
  return static_cast<LONG>(a) - static_cast<LONG>(b);
}

BOOLEAN NTAPI RtlEqualUnicodeString(PCUNICODE_STRING first, PCUNICODE_STRING second, BOOLEAN caseInsensitive) {
  return first->Length == second->Length && RtlCompareUnicodeString(first, second, caseInsensitive) == 0;
}

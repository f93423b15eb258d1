// The wide printf of the runtime, on top of the bounded formatting.
#include <w32/crt.h>
#include <w32/strsafe.h>
#include <w32/utf.h>
#include <w32/winerror.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

int wprintf(LPCWSTR format, ...) {
  // Grows the buffer until the text fits; the runtime's printf has no length limit.
  std::vector<WCHAR> buffer(512);
  for (;;) {
    va_list arguments;
    va_start(arguments, format);
    const HRESULT result = StringCchVPrintfW(buffer.data(), buffer.size(), format, arguments);
    va_end(arguments);
    if (result == STRSAFE_E_INSUFFICIENT_BUFFER && buffer.size() < (1u << 24)) {
      buffer.resize(buffer.size() * 4);
      continue;
    }
    if (FAILED(result) && result != STRSAFE_E_INSUFFICIENT_BUFFER) return -1;
    break;
  }
  const std::u16string text(buffer.data());
  const std::string utf8 = w32::Utf16ToUtf8(text);
  if (std::fwrite(utf8.data(), 1, utf8.size(), stdout) != utf8.size()) return -1;
  std::fflush(stdout);
  return static_cast<int>(text.size());
}

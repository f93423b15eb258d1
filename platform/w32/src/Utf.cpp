// UTF-16 <-> UTF-8 conversion, MultiByteToWideChar, WideCharToMultiByte and the lstr helpers.
#include <w32/handleapi.h>
#include <w32/stringapiset.h>
#include <w32/utf.h>
#include <w32/winerror.h>

#include "Object.h"

#include <string>

namespace w32 {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point from UTF-8 at text[i]; advances i; sets *valid.
char32_t DecodeUtf8(std::string_view text, size_t& i, bool* valid) {
  const unsigned char lead = static_cast<unsigned char>(text[i++]);
  *valid = true;
  if (lead < 0x80) return lead;
  int extra;
  char32_t code;
  char32_t minimum;
  if ((lead & 0xE0) == 0xC0) {
    extra = 1, code = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2, code = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3, code = lead & 0x07, minimum = 0x10000;
  } else {
    *valid = false;
    return kReplacement;
  }
  for (int k = 0; k < extra; ++k) {
    if (i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      *valid = false;
      return kReplacement;
    }
    code = (code << 6) | (static_cast<unsigned char>(text[i++]) & 0x3F);
  }
  if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    *valid = false;
    return kReplacement;
  }
  return code;
}

// Decodes one code point from UTF-16 at text[i]; advances i; sets *valid.
char32_t DecodeUtf16(std::u16string_view text, size_t& i, bool* valid) {
  const char16_t unit = text[i++];
  *valid = true;
  if (unit < 0xD800 || unit > 0xDFFF) return unit;
  if (unit <= 0xDBFF && i < text.size() && text[i] >= 0xDC00 && text[i] <= 0xDFFF) {
    const char16_t low = text[i++];
    return 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (low - 0xDC00);
  }
  *valid = false;
  return kReplacement;
}

void AppendUtf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

void AppendUtf16(std::u16string& out, char32_t code) {
  if (code < 0x10000) {
    out += static_cast<char16_t>(code);
  } else {
    code -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (code >> 10));
    out += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
  }
}

// Converts, reporting whether every sequence was valid.
std::string ToUtf8(std::u16string_view text, bool* allValid) {
  std::string out;
  out.reserve(text.size());
  *allValid = true;
  for (size_t i = 0; i < text.size();) {
    bool valid;
    AppendUtf8(out, DecodeUtf16(text, i, &valid));
    *allValid = *allValid && valid;
  }
  return out;
}

std::u16string ToUtf16(std::string_view text, bool* allValid) {
  std::u16string out;
  out.reserve(text.size());
  *allValid = true;
  for (size_t i = 0; i < text.size();) {
    bool valid;
    AppendUtf16(out, DecodeUtf8(text, i, &valid));
    *allValid = *allValid && valid;
  }
  return out;
}

char16_t FoldCase(char16_t c) {
  if (c >= u'A' && c <= u'Z') return static_cast<char16_t>(c + 32);
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return static_cast<char16_t>(c + 32);
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return static_cast<char16_t>(c + 32);  // Greek
  if (c >= 0x410 && c <= 0x42F) return static_cast<char16_t>(c + 32);                // Cyrillic
  if (c >= 0x400 && c <= 0x40F) return static_cast<char16_t>(c + 80);
  return c;
}

// Copies a converted result into a caller's buffer with the Win32 conventions: size 0 asks
// for the length, a short buffer gives ERROR_INSUFFICIENT_BUFFER.
template <class Char>
int CopyOut(const std::basic_string<Char>& converted, Char* destination, int destinationLength) {
  const int needed = static_cast<int>(converted.size());
  if (destinationLength == 0) return needed;
  if (destination == nullptr || destinationLength < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::char_traits<Char>::copy(destination, converted.data(), converted.size());
  return needed;
}

}  // namespace

std::string Utf16ToUtf8(std::u16string_view text) {
  bool valid;
  return ToUtf8(text, &valid);
}

std::string Utf16ToUtf8(LPCWSTR text) {
  return text == nullptr ? std::string() : Utf16ToUtf8(std::u16string_view(text));
}

std::u16string Utf8ToUtf16(std::string_view text) {
  bool valid;
  return ToUtf16(text, &valid);
}

}  // namespace w32

using namespace w32;

int WINAPI MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR source, int sourceLength,
                               LPWSTR destination, int destinationLength) {
  if (codePage != CP_UTF8 && codePage != CP_ACP) {
    NotImplemented("code pages other than UTF-8");
    return 0;
  }
  if (source == nullptr || sourceLength < -1 || destinationLength < 0 ||
      (flags & ~MB_ERR_INVALID_CHARS) != 0) {
    SetLastError(source == nullptr || sourceLength < -1 || destinationLength < 0 ? ERROR_INVALID_PARAMETER
                                                                                 : ERROR_INVALID_FLAGS);
    return 0;
  }
  const size_t length = sourceLength == -1 ? std::char_traits<char>::length(source) + 1
                                           : static_cast<size_t>(sourceLength);
  bool valid;
  const std::u16string converted = ToUtf16(std::string_view(source, length), &valid);
  if (!valid && (flags & MB_ERR_INVALID_CHARS) != 0) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  return CopyOut(converted, destination, destinationLength);
}

int WINAPI WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR source, int sourceLength,
                               LPSTR destination, int destinationLength, LPCSTR defaultChar,
                               BOOL* usedDefaultChar) {
  if (codePage != CP_UTF8 && codePage != CP_ACP) {
    NotImplemented("code pages other than UTF-8");
    return 0;
  }
  // UTF-8 takes no default character, as on Windows.
  if (source == nullptr || sourceLength < -1 || destinationLength < 0 || defaultChar != nullptr ||
      usedDefaultChar != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if ((flags & ~WC_ERR_INVALID_CHARS) != 0) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  const size_t length = sourceLength == -1 ? std::char_traits<char16_t>::length(source) + 1
                                           : static_cast<size_t>(sourceLength);
  bool valid;
  const std::string converted = ToUtf8(std::u16string_view(source, length), &valid);
  if (!valid && (flags & WC_ERR_INVALID_CHARS) != 0) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  return CopyOut(converted, destination, destinationLength);
}

int WINAPI lstrlenW(LPCWSTR text) {
  return text == nullptr ? 0 : static_cast<int>(std::char_traits<char16_t>::length(text));
}

int WINAPI lstrcmpW(LPCWSTR a, LPCWSTR b) {
  const std::u16string_view left = a == nullptr ? u"" : a;
  const std::u16string_view right = b == nullptr ? u"" : b;
  const int order = left.compare(right);
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

int WINAPI lstrcmpiW(LPCWSTR a, LPCWSTR b) {
  if (a == nullptr) a = u"";
  if (b == nullptr) b = u"";
  for (;; ++a, ++b) {
    const char16_t left = FoldCase(*a);
    const char16_t right = FoldCase(*b);
    if (left != right) return left < right ? -1 : 1;
    if (left == 0) return 0;
  }
}

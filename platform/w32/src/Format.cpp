// Bounded UTF-16 string functions: StringCchPrintfW, StringCchVPrintfW, StringCchCopyW,
// StringCchCatW and StringCchLengthW, with the Windows wide-character printf conversions.
#include <w32/strsafe.h>
#include <w32/utf.h>
#include <w32/winerror.h>

#include <cstring>
#include <string>

namespace {

// Collects output into a bounded buffer, always leaving room for the terminator.
class BoundedWriter {
 public:
  BoundedWriter(LPWSTR destination, size_t capacity) : destination_(destination), limit_(capacity - 1) {}

  void Put(char16_t c) {
    if (length_ < limit_)
      destination_[length_++] = c;
    else
      truncated_ = true;
  }
  void Put(std::u16string_view text) {
    for (char16_t c : text) Put(c);
  }
  void Pad(char16_t c, size_t count) {
    for (size_t i = 0; i < count; ++i) Put(c);
  }
  HRESULT Finish(bool valid) {
    destination_[length_] = 0;
    if (!valid) return STRSAFE_E_INVALID_PARAMETER;
    return truncated_ ? STRSAFE_E_INSUFFICIENT_BUFFER : S_OK;
  }

 private:
  LPWSTR destination_;
  size_t limit_;
  size_t length_ = 0;
  bool truncated_ = false;
};

struct Directive {
  bool left = false;
  bool plus = false;
  bool space = false;
  bool alternate = false;
  bool zero = false;
  int width = 0;
  int precision = -1;
  enum class Size { Default, Short, Char, Long, LongLong, SizeT } size = Size::Default;
  bool narrowString = false;  // h prefix (or %S)
};

void PutPadded(BoundedWriter& out, const Directive& directive, std::u16string_view body) {
  const size_t padding = directive.width > static_cast<int>(body.size()) ? directive.width - body.size() : 0;
  if (!directive.left) out.Pad(u' ', padding);
  out.Put(body);
  if (directive.left) out.Pad(u' ', padding);
}

void PutNumber(BoundedWriter& out, const Directive& directive, ULONGLONG magnitude, bool negative, unsigned base,
               bool upper) {
  std::u16string digits;
  const char* alphabet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  while (magnitude != 0) {
    digits.insert(digits.begin(), static_cast<char16_t>(alphabet[magnitude % base]));
    magnitude /= base;
  }
  // Precision is the minimum number of digits; precision 0 with value 0 prints no digit.
  const size_t minimumDigits = directive.precision >= 0 ? static_cast<size_t>(directive.precision) : 1;
  if (digits.size() < minimumDigits) digits.insert(0, minimumDigits - digits.size(), u'0');

  std::u16string prefix;
  if (negative)
    prefix = u"-";
  else if (directive.plus && base == 10)
    prefix = u"+";
  else if (directive.space && base == 10)
    prefix = u" ";
  if (directive.alternate && base == 16 && !digits.empty() && digits.find_first_not_of(u'0') != std::u16string::npos)
    prefix += upper ? u"0X" : u"0x";

  const size_t bodyLength = prefix.size() + digits.size();
  const size_t padding = directive.width > static_cast<int>(bodyLength) ? directive.width - bodyLength : 0;
  if (directive.zero && !directive.left && directive.precision < 0) {
    out.Put(prefix);
    out.Pad(u'0', padding);
    out.Put(digits);
    return;
  }
  if (!directive.left) out.Pad(u' ', padding);
  out.Put(prefix);
  out.Put(digits);
  if (directive.left) out.Pad(u' ', padding);
}

// Formats into `out`; returns false on an invalid format.
bool FormatInto(BoundedWriter& out, LPCWSTR format, va_list arguments) {
  for (const char16_t* p = format; *p != 0; ++p) {
    if (*p != u'%') {
      out.Put(*p);
      continue;
    }
    ++p;
    Directive directive;
    for (;; ++p) {
      if (*p == u'-') directive.left = true;
      else if (*p == u'+') directive.plus = true;
      else if (*p == u' ') directive.space = true;
      else if (*p == u'#') directive.alternate = true;
      else if (*p == u'0') directive.zero = true;
      else break;
    }
    if (*p == u'*') {
      directive.width = va_arg(arguments, int);
      if (directive.width < 0) {
        directive.left = true;
        directive.width = -directive.width;
      }
      ++p;
    } else {
      while (*p >= u'0' && *p <= u'9') directive.width = directive.width * 10 + (*p++ - u'0');
    }
    if (*p == u'.') {
      ++p;
      directive.precision = 0;
      if (*p == u'*') {
        directive.precision = va_arg(arguments, int);
        if (directive.precision < 0) directive.precision = -1;
        ++p;
      } else {
        while (*p >= u'0' && *p <= u'9') directive.precision = directive.precision * 10 + (*p++ - u'0');
      }
    }
    // Length prefixes; "l" is 32 bits, as LONG is on Windows.
    if (p[0] == u'h' && p[1] == u'h') {
      directive.size = Directive::Size::Char, p += 2;
    } else if (*p == u'h') {
      directive.size = Directive::Size::Short, directive.narrowString = true, ++p;
    } else if (p[0] == u'l' && p[1] == u'l') {
      directive.size = Directive::Size::LongLong, p += 2;
    } else if (*p == u'l' || *p == u'w') {
      directive.size = Directive::Size::Long, ++p;
    } else if (p[0] == u'I' && p[1] == u'6' && p[2] == u'4') {
      directive.size = Directive::Size::LongLong, p += 3;
    } else if (p[0] == u'I' && p[1] == u'3' && p[2] == u'2') {
      directive.size = Directive::Size::Long, p += 3;
    } else if (*p == u'z' || *p == u'I') {
      directive.size = Directive::Size::SizeT, ++p;
    }

    const char16_t conversion = *p;
    switch (conversion) {
      case u'%':
        out.Put(u'%');
        break;
      case u'c': {
        const int value = va_arg(arguments, int);
        const char16_t c = directive.narrowString ? static_cast<char16_t>(static_cast<unsigned char>(value))
                                             : static_cast<char16_t>(value);
        PutPadded(out, directive, std::u16string_view(&c, 1));
        break;
      }
      case u's':
      case u'S': {
        const bool narrow = conversion == u'S' ? directive.size != Directive::Size::Long : directive.narrowString;
        std::u16string text;
        if (narrow) {
          const char* value = va_arg(arguments, const char*);
          if (value == nullptr) value = "(null)";
          size_t length = std::strlen(value);
          // The precision counts characters of the source text.
          if (directive.precision >= 0 && static_cast<size_t>(directive.precision) < length) length = directive.precision;
          text = w32::Utf8ToUtf16(std::string_view(value, length));
        } else {
          const char16_t* value = va_arg(arguments, const char16_t*);
          if (value == nullptr) value = u"(null)";
          size_t length = std::char_traits<char16_t>::length(value);
          if (directive.precision >= 0 && static_cast<size_t>(directive.precision) < length) length = directive.precision;
          text.assign(value, length);
        }
        PutPadded(out, directive, text);
        break;
      }
      case u'd':
      case u'i': {
        LONGLONG value;
        switch (directive.size) {
          case Directive::Size::LongLong: value = va_arg(arguments, long long); break;
          case Directive::Size::SizeT: value = va_arg(arguments, SSIZE_T); break;
          case Directive::Size::Short: value = static_cast<short>(va_arg(arguments, int)); break;
          case Directive::Size::Char: value = static_cast<signed char>(va_arg(arguments, int)); break;
          default: value = va_arg(arguments, int); break;
        }
        const ULONGLONG magnitude = value < 0 ? 0ull - static_cast<ULONGLONG>(value) : static_cast<ULONGLONG>(value);
        PutNumber(out, directive, magnitude, value < 0, 10, false);
        break;
      }
      case u'u':
      case u'x':
      case u'X':
      case u'o': {
        ULONGLONG value;
        switch (directive.size) {
          case Directive::Size::LongLong: value = va_arg(arguments, unsigned long long); break;
          case Directive::Size::SizeT: value = va_arg(arguments, SIZE_T); break;
          case Directive::Size::Short: value = static_cast<unsigned short>(va_arg(arguments, unsigned)); break;
          case Directive::Size::Char: value = static_cast<unsigned char>(va_arg(arguments, unsigned)); break;
          default: value = va_arg(arguments, unsigned); break;
        }
        const unsigned base = conversion == u'u' ? 10 : (conversion == u'o' ? 8 : 16);
        PutNumber(out, directive, value, false, base, conversion == u'X');
        break;
      }
      case u'p': {
        Directive pointer;
        pointer.precision = 2 * static_cast<int>(sizeof(void*));
        PutNumber(out, pointer, reinterpret_cast<UINT_PTR>(va_arg(arguments, void*)), false, 16, true);
        break;
      }
      default:
        return false;  // unknown or missing conversion
    }
  }
  return true;
}

}  // namespace

HRESULT StringCchVPrintfW(LPWSTR destination, size_t capacity, LPCWSTR format, va_list arguments) {
  if (destination == nullptr || capacity == 0 || capacity > STRSAFE_MAX_CCH) return STRSAFE_E_INVALID_PARAMETER;
  BoundedWriter out(destination, capacity);
  if (format == nullptr) return out.Finish(false);
  va_list copy;
  va_copy(copy, arguments);
  const bool valid = FormatInto(out, format, copy);
  va_end(copy);
  return out.Finish(valid);
}

HRESULT StringCchPrintfW(LPWSTR destination, size_t capacity, LPCWSTR format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const HRESULT result = StringCchVPrintfW(destination, capacity, format, arguments);
  va_end(arguments);
  return result;
}

HRESULT StringCchCopyW(LPWSTR destination, size_t capacity, LPCWSTR source) {
  if (destination == nullptr || capacity == 0 || capacity > STRSAFE_MAX_CCH) return STRSAFE_E_INVALID_PARAMETER;
  BoundedWriter out(destination, capacity);
  if (source == nullptr) return out.Finish(false);
  for (; *source != 0; ++source) out.Put(*source);
  return out.Finish(true);
}

HRESULT StringCchCatW(LPWSTR destination, size_t capacity, LPCWSTR source) {
  if (destination == nullptr || capacity == 0 || capacity > STRSAFE_MAX_CCH) return STRSAFE_E_INVALID_PARAMETER;
  size_t length = 0;
  while (length < capacity && destination[length] != 0) ++length;
  if (length == capacity) return STRSAFE_E_INVALID_PARAMETER;  // not terminated within capacity
  if (source == nullptr) return STRSAFE_E_INVALID_PARAMETER;
  return StringCchCopyW(destination + length, capacity - length, source);
}

HRESULT StringCchLengthW(LPCWSTR text, size_t maxCapacity, size_t* length) {
  if (text == nullptr || maxCapacity > STRSAFE_MAX_CCH) {
    if (length != nullptr) *length = 0;
    return STRSAFE_E_INVALID_PARAMETER;
  }
  size_t count = 0;
  while (count < maxCapacity && text[count] != 0) ++count;
  if (length != nullptr) *length = count < maxCapacity ? count : 0;
  return count < maxCapacity ? S_OK : STRSAFE_E_INVALID_PARAMETER;
}

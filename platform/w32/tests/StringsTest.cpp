// Bounded UTF-16 formatting, copy and append, and the UTF-8 conversions.
#include <windows.h>
#include <w32/strsafe.h>
#include <w32/utf.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// A narrow-string helper, used only by the lstr test below.
std::string Utf8(const WCHAR* text) { return w32::Utf16ToUtf8(text); }

TEST(StringCchPrintf, Conversions) {
  WCHAR buffer[128];
  // Every call uses the full 128-character capacity and expects S_OK, so any truncation shows up
  // as a failure.
  auto format = [&](auto... arguments) {
    const HRESULT result = StringCchPrintfW(buffer, 128, arguments...);
    EXPECT_EQ(result, S_OK);
    return std::u16string(buffer);
  };
  EXPECT_EQ(format(u"%s and %hs", u"wide", "narrow"), u"wide and narrow");
  // In these wide functions %S takes a narrow string, while %ls and %ws take wide ones.
  EXPECT_EQ(format(u"%ls|%S|%ws", u"l", "S", u"w"), u"l|S|w");
  EXPECT_EQ(format(u"%u %d %i", 4294967295u, -5, 17), u"4294967295 -5 17");
  // %#x adds the 0x prefix, and %08X pads with zeros to eight digits.
  EXPECT_EQ(format(u"%x %X %#x %08X", 0xbeefu, 0xbeefu, 255u, 0xE0000005u), u"beef BEEF 0xff E0000005");
  // A width smaller than the number never cuts digits: %1u with 12345 still prints all five.
  EXPECT_EQ(format(u"%02u:%03u:%1u", 7u, 7u, 12345u), u"07:007:12345");
  EXPECT_EQ(format(u"[%5s][%-5s][%.2s]", u"ab", u"ab", u"abcdef"), u"[   ab][ab   ][ab]");
  // %* takes the width from the argument list, here 4 for the value 42. %+d forces a sign, and % d
  // puts a space where the plus would go.
  EXPECT_EQ(format(u"[%*d][%-4d][%+d][% d]", 4, 42, 42, 42, 42), u"[  42][42  ][+42][ 42]");
  EXPECT_EQ(format(u"%I64u %llu %lu %zu", 1ull << 40, 1ull << 41, 4000000000u, static_cast<size_t>(9)),
            u"1099511627776 2199023255552 4000000000 9");
  // In a wide format %c takes a wide character and %hc a narrow one.
  EXPECT_EQ(format(u"%c%hc", u'\u00e9', 'x'), u"\u00e9x");
  EXPECT_EQ(format(u"%hs", "gr\xc3\xbc\xc3\x9f"), u"gr\u00fc\u00df") << "8-bit text is UTF-8 here";
  EXPECT_EQ(format(u"%s|%hs", static_cast<const WCHAR*>(nullptr), static_cast<const char*>(nullptr)),
            u"(null)|(null)");
  EXPECT_EQ(format(u"%%s 100%%"), u"%s 100%");
  // The minimum int is written as an expression because 2147483648 as a literal does not fit int,
  // so negating it would not give an int.
  EXPECT_EQ(format(u"%d", -2147483647 - 1), u"-2147483648");
  // Zero with precision 0 prints no characters. %.3d pads the digits but not the sign, giving
  // -007.
  EXPECT_EQ(format(u"%.0u|%.3d", 0u, -7), u"|-007");
}

TEST(StringCchPrintf, TruncationAndInvalidArguments) {
  WCHAR buffer[8];
  // Capacity 8 holds seven characters plus the terminator, so seven characters fit exactly and
  // eight are cut to seven.
  EXPECT_EQ(StringCchPrintfW(buffer, 8, u"%s", u"1234567"), S_OK);
  EXPECT_EQ(std::u16string(buffer), u"1234567");
  EXPECT_EQ(StringCchPrintfW(buffer, 8, u"%s", u"12345678"), STRSAFE_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::u16string(buffer), u"1234567") << "truncated and terminated";
  // Capacity 1 only has room for the terminator.
  EXPECT_EQ(StringCchPrintfW(buffer, 1, u"x"), STRSAFE_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(buffer[0], 0);
  buffer[0] = u'z';
  EXPECT_EQ(StringCchPrintfW(buffer, 0, u"x"), STRSAFE_E_INVALID_PARAMETER);
  EXPECT_EQ(buffer[0], u'z') << "nothing written into a zero-size buffer";
  EXPECT_EQ(StringCchPrintfW(nullptr, 8, u"x"), STRSAFE_E_INVALID_PARAMETER);
  // An unknown conversion fails the whole call, but the text formatted before it is still
  // terminated.
  EXPECT_EQ(StringCchPrintfW(buffer, 8, u"ab%q"), STRSAFE_E_INVALID_PARAMETER);
  EXPECT_EQ(std::u16string(buffer), u"ab") << "terminated after the valid part";
  EXPECT_EQ(StringCchPrintfW(buffer, 8, u"ab%"), STRSAFE_E_INVALID_PARAMETER);
}

TEST(StringCchCopyAndCat, BoundsAndTermination) {
  WCHAR buffer[6];
  // Guard characters after the buffer catch any write past the capacity.
  struct {
    WCHAR text[6];
    WCHAR guard[2];
  } guarded = {{}, {u'#', u'#'}};
  EXPECT_EQ(StringCchCopyW(guarded.text, 6, u"abc"), S_OK);
  EXPECT_EQ(StringCchCatW(guarded.text, 6, u"de"), S_OK);
  EXPECT_EQ(std::u16string(guarded.text), u"abcde");
  // Capacity 6 holds five characters plus the terminator, so "abcde" is already full.
  EXPECT_EQ(StringCchCatW(guarded.text, 6, u"f"), STRSAFE_E_INSUFFICIENT_BUFFER) << "already full";
  EXPECT_EQ(std::u16string(guarded.text), u"abcde");
  EXPECT_EQ(guarded.guard[0], u'#');
  // A copy that is too long keeps its first five characters rather than leaving the old contents.
  EXPECT_EQ(StringCchCopyW(guarded.text, 6, u"abcdefgh"), STRSAFE_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::u16string(guarded.text), u"abcde");
  EXPECT_EQ(StringCchCopyW(guarded.text, 6, u"ab"), S_OK);
  // Appending "cdefgh" to "ab" fills the three free places with "cde" and reports truncation.
  EXPECT_EQ(StringCchCatW(guarded.text, 6, u"cdefgh"), STRSAFE_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::u16string(guarded.text), u"abcde");
  EXPECT_EQ(guarded.guard[0], u'#');
  EXPECT_EQ(guarded.guard[1], u'#');

  // A destination that is not terminated within its capacity is refused and left alone.
  for (WCHAR& c : buffer) c = u'x';
  EXPECT_EQ(StringCchCatW(buffer, 6, u"a"), STRSAFE_E_INVALID_PARAMETER);
  EXPECT_EQ(buffer[5], u'x');
  // Capacity 0 is refused by both copy and cat.
  EXPECT_EQ(StringCchCopyW(buffer, 0, u"a"), STRSAFE_E_INVALID_PARAMETER);
  EXPECT_EQ(StringCchCatW(buffer, 0, u"a"), STRSAFE_E_INVALID_PARAMETER);
}

TEST(Utf, RoundTripsAndReplacesInvalidSequences) {
  const std::u16string samples[] = {u"", u"ascii", u"gr\u00fc\u00df", u"\u20ac", u"\U0001F3B5 note"};
  // The samples include the empty string and a character outside the BMP, which needs a surrogate
  // pair in UTF-16 and four bytes in UTF-8.
  for (const std::u16string& sample : samples) EXPECT_EQ(w32::Utf8ToUtf16(w32::Utf16ToUtf8(sample)), sample);
  EXPECT_EQ(w32::Utf16ToUtf8(u"\U0001F3B5"), "\xF0\x9F\x8E\xB5");
  // An invalid byte becomes U+FFFD, and decoding carries on with the next byte.
  EXPECT_EQ(w32::Utf8ToUtf16("a\xFF" "b"), u"a\uFFFDb");
  EXPECT_EQ(w32::Utf8ToUtf16("\xC0\xAF"), u"\uFFFD") << "overlong form";
  const char16_t lone[] = {u'a', 0xD800, u'b', 0};
  // A lone high surrogate is encoded as the three UTF-8 bytes of U+FFFD.
  EXPECT_EQ(w32::Utf16ToUtf8(lone), "a\xEF\xBF\xBD" "b");
}

TEST(Utf, MultiByteToWideCharConventions) {
  WCHAR wide[8];
  // Length -1 means the input is terminated. With no output buffer, the call returns the size
  // needed: 'h' plus the two-byte é give two characters, and the terminator makes three.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "h\xC3\xA9", -1, nullptr, 0), 3) << "size with terminator";
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "h\xC3\xA9", -1, wide, 8), 3);
  EXPECT_EQ(std::u16string(wide), u"h\u00e9");
  // Setting a known error first shows that the expected code comes from this call and not from an
  // earlier one.
  SetLastError(0xdeadbeef);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "hello", 5, wide, 2), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  SetLastError(0xdeadbeef);
  // MB_ERR_INVALID_CHARS turns an invalid byte into a failure instead of a replacement.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "\xFF", 1, wide, 8), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
  char narrow[8];
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\u00e9", -1, narrow, 8, nullptr, nullptr), 3);
  EXPECT_EQ(std::string(narrow), "\xC3\xA9");
  SetLastError(0xdeadbeef);
  // Code page 1252 is refused here, while CP_UTF8 above works.
  EXPECT_EQ(WideCharToMultiByte(1252, 0, u"x", -1, narrow, 8, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));
}

TEST(Lstr, LengthAndComparisons) {
  EXPECT_EQ(lstrlenW(u"abc"), 3);
  EXPECT_EQ(lstrlenW(nullptr), 0);
  EXPECT_EQ(lstrcmpiW(u"-INSTALL", u"-install"), 0);
  // Case-insensitive comparison also folds letters beyond ASCII.
  EXPECT_EQ(lstrcmpiW(u"\u00c4rger", u"\u00e4RGER"), 0);
  EXPECT_LT(lstrcmpiW(u"abc", u"ABD"), 0);
  EXPECT_GT(lstrcmpW(u"b", u"a"), 0);
  EXPECT_NE(lstrcmpW(u"A", u"a"), 0);
  EXPECT_EQ(Utf8(u"ok"), "ok");
}

}  // namespace

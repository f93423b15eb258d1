// GUIDs as text.
#include <w32/guidtext.h>
#include <w32/utf.h>

#include <cstdio>

namespace w32 {

namespace {

constexpr size_t kGuidTextLength = 38;

}  // namespace

std::u16string GuidToString(const GUID& guid) {
  char text[kGuidTextLength + 1];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1, guid.Data2,
                guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                guid.Data4[6], guid.Data4[7]);
  return Utf8ToUtf16(text);
}

bool GuidFromString(std::string_view text, GUID* guid) {
  if (text.size() != kGuidTextLength) return false;
  // sscanf's %x also takes signs, spaces and "0x": every character is checked first.
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool expected = i == 0 ? c == '{'
                          : i == kGuidTextLength - 1 ? c == '}'
                          : (i == 9 || i == 14 || i == 19 || i == 24)
                              ? c == '-'
                              : (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!expected) return false;
  }
  const std::string terminated(text);
  unsigned data1, data2, data3, b[8];
  if (std::sscanf(terminated.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &data1, &data2, &data3, &b[0], &b[1],
                  &b[2], &b[3], &b[4], &b[5], &b[6], &b[7]) != 11)
    return false;
  guid->Data1 = data1;
  guid->Data2 = static_cast<uint16_t>(data2);
  guid->Data3 = static_cast<uint16_t>(data3);
  for (int i = 0; i < 8; ++i) guid->Data4[i] = static_cast<uint8_t>(b[i]);
  return true;
}

bool GuidFromString(std::u16string_view text, GUID* guid) {
  for (char16_t c : text)
    if (c > 0x7F) return false;
  return GuidFromString(std::string_view(Utf16ToUtf8(text)), guid);
}

}  // namespace w32

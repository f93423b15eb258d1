// Stand-in extension: UTF-16 <-> UTF-8 for the edges of the system (console output, file paths,
// SQLite and Qt strings). Invalid sequences become U+FFFD.
#pragma once

#include <w32/wintypes.h>

#include <string>
#include <string_view>

namespace w32 {

std::string Utf16ToUtf8(std::u16string_view text);
std::string Utf16ToUtf8(LPCWSTR text);  // null gives ""
std::u16string Utf8ToUtf16(std::string_view text);

}  // namespace w32

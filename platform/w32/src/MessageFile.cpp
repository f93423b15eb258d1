// Message tables embedded in program files, the viewer's formatting of a message with its
// insertion strings, and %VAR% expansion.
#include "MessageFile.h"

#include <w32/eventlogreader.h>
#include <w32/msgtable.h>
#include <w32/utf.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace w32 {
namespace {

using Table = std::map<DWORD, std::u16string>;

// Program files larger than this are not searched.
constexpr std::streamoff kMaxFileSize = 1ll << 30;

// A 32-bit number stored as two units, low first.
uint32_t Pair(const char16_t* units) { return static_cast<uint32_t>(units[0]) | (static_cast<uint32_t>(units[1]) << 16); }

// Parses the block that starts at `units` (at most `available` units). False when it is not a
// whole, intact table.
bool ParseTable(const char16_t* units, size_t available, Table& table) {
  if (available < kMessageTableHeaderUnits) return false;
  const uint32_t count = Pair(units + 16);
  const uint32_t length = Pair(units + 18);
  if (length < kMessageTableHeaderUnits || length > available) return false;
  if (MessageTableChecksum(units + kMessageTableHeaderUnits, length - kMessageTableHeaderUnits) != Pair(units + 20))
    return false;
  size_t at = kMessageTableHeaderUnits;
  for (uint32_t i = 0; i < count; ++i) {
    if (length - at < 4) return false;
    const DWORD id = Pair(units + at);
    const uint32_t textLength = Pair(units + at + 2);
    at += 4;
    if (length - at < textLength) return false;
    table.emplace(id, std::u16string(units + at, textLength));
    at += textLength;
  }
  return at == length;
}

// The first intact message table in the file, if any.
std::optional<Table> LoadTable(const std::u16string& path) {
  std::ifstream file(Utf16ToUtf8(path), std::ios::binary | std::ios::ate);
  if (!file) return std::nullopt;
  const std::streamoff size = file.tellg();
  if (size <= 0 || size > kMaxFileSize) return std::nullopt;
  std::vector<char> bytes(static_cast<size_t>(size));
  file.seekg(0);
  if (!file.read(bytes.data(), size)) return std::nullopt;
  const char* marker = reinterpret_cast<const char*>(kMessageTableMarker);
  const size_t markerBytes = kMessageTableMarkerUnits * sizeof(char16_t);
  for (auto at = bytes.begin();;) {
    at = std::search(at, bytes.end(), marker, marker + markerBytes);
    if (at == bytes.end()) return std::nullopt;
    // Copy out so that the units are aligned whatever the block's offset in the file.
    const size_t offset = static_cast<size_t>(at - bytes.begin());
    std::u16string units((bytes.size() - offset) / sizeof(char16_t), u'\0');
    std::memcpy(units.data(), bytes.data() + offset, units.size() * sizeof(char16_t));
    Table table;
    if (ParseTable(units.data(), units.size(), table)) return table;
    ++at;
  }
}

}  // namespace

MessageLookup MessageFiles::Find(const std::u16string& path, DWORD id, std::u16string& text) {
  auto found = tables_.find(path);
  if (found == tables_.end()) found = tables_.emplace(path, LoadTable(path)).first;
  if (!found->second) return MessageLookup::NoFile;
  const auto entry = found->second->find(id);
  if (entry == found->second->end()) return MessageLookup::NoEntry;
  text = entry->second;
  return MessageLookup::Found;
}

std::u16string ExpandEnvironment(std::u16string_view text) {
  std::u16string out;
  size_t at = 0;
  while (at < text.size()) {
    const size_t open = text.find(u'%', at);
    const size_t close = open == std::u16string_view::npos ? open : text.find(u'%', open + 1);
    if (close == std::u16string_view::npos) break;
    out.append(text.substr(at, open - at));
    const std::string name = Utf16ToUtf8(text.substr(open + 1, close - open - 1));
    const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
    if (value != nullptr)
      out += Utf8ToUtf16(value);
    else
      out.append(text.substr(open, close + 1 - open));  // an unknown name stays as written
    at = close + 1;
  }
  out.append(text.substr(std::min(at, text.size())));
  return out;
}

std::u16string FormatEventMessage(std::u16string_view text, const std::vector<std::u16string>& strings) {
  std::u16string out;
  for (size_t at = 0; at < text.size(); ++at) {
    const char16_t c = text[at];
    if (c != u'%' || at + 1 >= text.size()) {
      out += c;
      continue;
    }
    const char16_t next = text[++at];
    switch (next) {
      case u'0': return out;
      case u'n': out += u"\r\n"; continue;
      case u'r': out += u'\r'; continue;
      case u't': out += u'\t'; continue;
      case u'%':
      case u'.':
      case u'!':
      case u' ': out += next; continue;
      default: break;
    }
    if (next < u'1' || next > u'9') {
      out += c;
      out += next;
      continue;
    }
    // %1..%99, optionally with a !format! that the viewer applies to a string: the string.
    const size_t start = at - 1;
    size_t index = next - u'0';
    if (at + 1 < text.size() && text[at + 1] >= u'0' && text[at + 1] <= u'9') index = index * 10 + (text[++at] - u'0');
    if (at + 1 < text.size() && text[at + 1] == u'!') {
      const size_t end = text.find(u'!', at + 2);
      if (end != std::u16string_view::npos) at = end;
    }
    if (index <= strings.size())
      out += strings[index - 1];
    else
      out.append(text.substr(start, at + 1 - start));
  }
  return out;
}

}  // namespace w32

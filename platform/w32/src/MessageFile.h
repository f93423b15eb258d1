// Message files for the event-log reader: the message tables that programs embed (see
// w32/msgtable.h), found by reading the program file, and the expansion of %VAR% in the file
// names that the registry holds.
#pragma once

#include <w32/wintypes.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace w32 {

enum class MessageLookup {
  Found,
  NoFile,   // the file cannot be read or holds no message table
  NoEntry,  // the table has no entry for the id
};

// The tables read so far, kept for the length of one read of a log.
class MessageFiles {
 public:
  MessageLookup Find(const std::u16string& path, DWORD id, std::u16string& text);

 private:
  std::map<std::u16string, std::optional<std::map<DWORD, std::u16string>>> tables_;
};

// Replaces each %NAME% by the environment variable NAME; unknown names stay as written.
std::u16string ExpandEnvironment(std::u16string_view text);

}  // namespace w32

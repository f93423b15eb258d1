// Stand-in extension: reading an event log with the text the event-log viewer shows, for the
// tools and the tests.
//
// The text of a record is made as the viewer makes it: the source's registry key names its
// message files in "EventMessageFile" (REG_EXPAND_SZ, %VAR% expanded from the environment,
// several files separated by ';'); the first file whose message table (w32/msgtable.h) has the
// record's event id gives the text, with the insertion strings put in for %1..%99. Without a
// file or an entry the text is the viewer's "The description for Event ID ... cannot be
// found" followed by the insertion strings.
#pragma once

#include <w32/wintypes.h>

#include <string>
#include <string_view>
#include <vector>

namespace w32 {

struct EventRecord {
  DWORD recordNumber = 0;   // increases with every report to any log
  FILETIME timeGenerated{};  // UTC
  std::u16string logName;
  std::u16string sourceName;
  WORD eventType = 0;
  WORD eventCategory = 0;
  DWORD eventId = 0;
  std::vector<std::u16string> strings;
  std::u16string message;  // the resolved text
};

// The records of one log (name compared without case), oldest first. 0 or a Win32 error.
DWORD ReadEventLog(std::u16string_view logName, std::vector<EventRecord>& records);

// The viewer's text for one event from its message text and insertion strings: %1..%99
// (optionally followed by !format!) insert a string, %% %. %! and "% " give the character,
// %n a line break, %r a carriage return, %t a tab, %0 ends the text. An insert beyond the
// strings stays as written.
std::u16string FormatEventMessage(std::u16string_view text, const std::vector<std::u16string>& strings);

}  // namespace w32

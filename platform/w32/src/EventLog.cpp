// The event log on SQLite: eventlog.db under the system root, one row per report.
//
// An event source is a kernel object of its own type in the handle table; it holds the source
// name and the log that the registry assigned it when it was registered. The text of a record
// is not stored: the reader makes it from the source's message files as the viewer does.
#include "MessageFile.h"
#include "Object.h"
#include "SqliteStore.h"

#include <w32/eventlog.h>
#include <w32/eventlogreader.h>
#include <w32/handleapi.h>
#include <w32/sysinfoapi.h>
#include <w32/winerror.h>
#include <w32/utf.h>
#include <w32/winreg.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace w32 {
namespace {

const char kSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS events(
  record INTEGER PRIMARY KEY AUTOINCREMENT,
  log TEXT NOT NULL,
  log_upper TEXT NOT NULL,
  source TEXT NOT NULL,
  type INTEGER NOT NULL,
  category INTEGER NOT NULL,
  event_id INTEGER NOT NULL,
  time INTEGER NOT NULL,
  strings BLOB NOT NULL);
CREATE INDEX IF NOT EXISTS events_by_log ON events(log_upper, record);
)sql";

const char16_t kEventLogKey[] = u"SYSTEM\\CurrentControlSet\\Services\\EventLog";
const char16_t kDefaultLog[] = u"Application";
constexpr size_t kMaxInsertionString = 31839;

SqliteStore& Store() {
  static SqliteStore* store = new SqliteStore("eventlog.db", kSchema);  // never destroyed
  return *store;
}

class EventSourceObject final : public KObject {
 public:
  EventSourceObject(std::u16string log, std::u16string source)
      : KObject(ObjectType::EventSource), log_(std::move(log)), source_(std::move(source)) {}
  const std::u16string& Log() const { return log_; }
  const std::u16string& Source() const { return source_; }

 private:
  const std::u16string log_;
  const std::u16string source_;
};

// The log under whose key the source is registered (with the key's spelling), else
// "Application".
std::u16string LogOfSource(const std::u16string& source) {
  HKEY logs = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kEventLogKey, 0, KEY_ENUMERATE_SUB_KEYS, &logs) != ERROR_SUCCESS)
    return kDefaultLog;
  std::u16string found = kDefaultLog;
  for (DWORD index = 0;; ++index) {
    WCHAR log[W32_MAX_KEY_NAME + 1];
    DWORD length = W32_MAX_KEY_NAME + 1;
    if (RegEnumKeyExW(logs, index, log, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    const std::u16string path = std::u16string(log) + u"\\" + source;
    HKEY key = nullptr;
    if (RegOpenKeyExW(logs, path.c_str(), 0, KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
      RegCloseKey(key);
      found = log;
      break;
    }
  }
  RegCloseKey(logs);
  return found;
}

// The source's "EventMessageFile", expanded; empty when there is none.
std::u16string MessageFileOf(const std::u16string& log, const std::u16string& source) {
  const std::u16string path = std::u16string(kEventLogKey) + u"\\" + log + u"\\" + source;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return {};
  std::u16string value;
  DWORD type = 0;
  DWORD size = 0;
  if (RegQueryValueExW(key, u"EventMessageFile", nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ)) {
    value.resize(size / sizeof(char16_t));
    if (RegQueryValueExW(key, u"EventMessageFile", nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &size) !=
        ERROR_SUCCESS)
      value.clear();
    value.resize(std::min(value.size(), size / sizeof(char16_t)));
    while (!value.empty() && value.back() == 0) value.pop_back();
  }
  RegCloseKey(key);
  return type == REG_EXPAND_SZ ? ExpandEnvironment(value) : value;
}

// The viewer's text for a record whose description it cannot find. The event id it shows is
// the low 16 bits of the id.
std::u16string DescriptionNotFound(const EventRecord& record, bool tablePresent) {
  std::u16string text = u"The description for Event ID " + Utf8ToUtf16(std::to_string(record.eventId & 0xFFFF)) +
                        u" from source " + record.sourceName +
          u" cannot be found. Either the component that raises this event is not installed on your local "
          u"computer or the installation is corrupted. You can install or repair the component on the local "
          u"computer.\r\n\r\nIf the event originated on another computer, the display information had to be "
          u"saved with the event.\r\n\r\nThe following information was included with the event: \r\n";
  for (const std::u16string& string : record.strings) text += u"\r\n" + string;
  if (tablePresent) text += u"\r\n\r\nThe message resource is present but the message was not found in the message table";
  return text;
}

std::u16string ResolveMessage(const EventRecord& record, MessageFiles& files) {
  const std::u16string list = MessageFileOf(record.logName, record.sourceName);
  bool tablePresent = false;
  for (size_t start = 0; start < list.size();) {
    size_t end = list.find(u';', start);
    if (end == std::u16string::npos) end = list.size();
    const std::u16string path = list.substr(start, end - start);
    start = end + 1;
    if (path.empty()) continue;
    std::u16string text;
    switch (files.Find(path, record.eventId, text)) {
      case MessageLookup::Found: return FormatEventMessage(text, record.strings);
      case MessageLookup::NoEntry: tablePresent = true; break;
      case MessageLookup::NoFile: break;
    }
  }
  return DescriptionNotFound(record, tablePresent);
}

bool IsEventType(WORD type) {
  switch (type) {
    case EVENTLOG_SUCCESS:
    case EVENTLOG_ERROR_TYPE:
    case EVENTLOG_WARNING_TYPE:
    case EVENTLOG_INFORMATION_TYPE:
    case EVENTLOG_AUDIT_SUCCESS:
    case EVENTLOG_AUDIT_FAILURE: return true;
    default: return false;
  }
}

}  // namespace

DWORD ReadEventLog(std::u16string_view logName, std::vector<EventRecord>& records) {
  records.clear();
  const DWORD status = Store().Transaction(false, [&](sqlite3* db) {
    SqliteStatement query(db,
                          "SELECT record, log, source, type, category, event_id, time, strings FROM events "
                          "WHERE log_upper = ? ORDER BY record");
    query.Bind(1, UpcaseName(logName));
    int step;
    while ((step = query.Step()) == SQLITE_ROW) {
      EventRecord record;
      record.recordNumber = static_cast<DWORD>(query.Int(0));
      record.logName = query.Text(1);
      record.sourceName = query.Text(2);
      record.eventType = static_cast<WORD>(query.Int(3));
      record.eventCategory = static_cast<WORD>(query.Int(4));
      record.eventId = static_cast<DWORD>(query.Int(5));
      const auto time = static_cast<uint64_t>(query.Int(6));
      record.timeGenerated = {static_cast<DWORD>(time & 0xFFFFFFFFu), static_cast<DWORD>(time >> 32)};
      // The strings, each with its terminator.
      std::u16string all(query.BlobSize(7) / sizeof(char16_t), u'\0');
      if (!all.empty()) std::memcpy(all.data(), query.Blob(7), all.size() * sizeof(char16_t));
      for (size_t start = 0; start < all.size();) {
        const size_t end = all.find(u'\0', start);
        record.strings.push_back(all.substr(start, end - start));
        start = end + 1;
      }
      records.push_back(std::move(record));
    }
    return step == SQLITE_DONE ? ERROR_SUCCESS : ErrorFromSqlite(step);
  });
  if (status != ERROR_SUCCESS) return status;
  // Texts are made outside the store's lock: making them reads the registry.
  MessageFiles files;
  for (EventRecord& record : records) record.message = ResolveMessage(record, files);
  return ERROR_SUCCESS;
}

}  // namespace w32

using namespace w32;

HANDLE WINAPI RegisterEventSourceW(LPCWSTR serverName, LPCWSTR sourceName) {
  if (serverName != nullptr && serverName[0] != 0) {
    NotImplemented("event logs of other computers");
    return nullptr;
  }
  if (sourceName == nullptr || sourceName[0] == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const std::u16string source(sourceName);
  auto* object = new EventSourceObject(LogOfSource(source), source);
  HANDLE handle = InsertHandle(object, 0);
  object->Release();
  return handle;
}

BOOL WINAPI DeregisterEventSource(HANDLE eventLog) {
  KObject* object = ReferenceHandle(eventLog, ObjectType::EventSource, 0);
  if (object == nullptr) return FALSE;
  object->Release();
  return CloseHandle(eventLog);
}

BOOL WINAPI ReportEventW(HANDLE eventLog, WORD type, WORD category, DWORD eventId, PSID userSid, WORD stringCount,
                         DWORD dataSize, LPCWSTR* strings, LPVOID rawData) {
  auto* source = ReferenceHandleAs<EventSourceObject>(eventLog, ObjectType::EventSource, 0);
  if (source == nullptr) return FALSE;
  const std::u16string log = source->Log();
  const std::u16string sourceName = source->Source();
  source->Release();
  if (userSid != nullptr) {
    NotImplemented("user SIDs in event records");
    return FALSE;
  }
  if (dataSize != 0 || rawData != nullptr) {
    NotImplemented("binary data in event records");
    return FALSE;
  }
  if (!IsEventType(type) || (stringCount != 0 && strings == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::u16string all;
  for (WORD i = 0; i < stringCount; ++i) {
    const size_t length = strings[i] == nullptr ? 0 : std::char_traits<char16_t>::length(strings[i]);
    if (strings[i] == nullptr || length > kMaxInsertionString) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    all.append(strings[i], length + 1);
  }
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  const DWORD status = Store().Transaction(true, [&](sqlite3* db) {
    SqliteStatement insert(db,
                           "INSERT INTO events(log, log_upper, source, type, category, event_id, time, strings) "
                           "VALUES(?, ?, ?, ?, ?, ?, ?, ?)");
    insert.Bind(1, log);
    insert.Bind(2, UpcaseName(log));
    insert.Bind(3, sourceName);
    insert.Bind(4, static_cast<int64_t>(type));
    insert.Bind(5, static_cast<int64_t>(category));
    insert.Bind(6, static_cast<int64_t>(eventId));
    insert.Bind(7, static_cast<int64_t>((static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime));
    insert.BindBlob(8, all.data(), all.size() * sizeof(char16_t));
    return insert.Run();
  });
  if (status != ERROR_SUCCESS) {
    SetLastError(status);
    return FALSE;
  }
  return TRUE;
}

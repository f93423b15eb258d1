// tavorn-eventlog: lists the records of an event log of the system root, oldest first, one a
// line: time (UTC), source, type, event id and the text the event-log viewer shows.
//
//   tavorn-eventlog [LOG] [--source SOURCE] [--last N]     LOG defaults to "Application"
//
// Exit code 0 on success, 1 for a wrong command line, a log that is not there or cannot be read,
// or a list that cannot be written.
#include <windows.h>
#include <w32/eventlogreader.h>
#include <w32/utf.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void Usage(FILE* out) {
  std::fprintf(out,
               "Usage: tavorn-eventlog [LOG] [--source SOURCE] [--last N]\n"
               "Lists the records of the event log LOG (default Application) of the system root\n"
               "(TAVORN_ROOT), oldest first: time (UTC), source, type, event id and text.\n"
               "  --source SOURCE  only the records of this source (any case)\n"
               "  --last N         only the newest N records\n"
               "Exit code 0 on success, 1 for a wrong command line, a log that is not there or cannot\n"
               "be read, or a list that cannot be written.\n");
}

const char* TypeName(WORD type) {
  switch (type) {
    case EVENTLOG_SUCCESS: return "Success";
    case EVENTLOG_ERROR_TYPE: return "Error";
    case EVENTLOG_WARNING_TYPE: return "Warning";
    case EVENTLOG_INFORMATION_TYPE: return "Information";
    case EVENTLOG_AUDIT_SUCCESS: return "Audit Success";
    case EVENTLOG_AUDIT_FAILURE: return "Audit Failure";
    default: return "Unknown";
  }
}

// The text on one line: each line break becomes one space; trailing blanks go.
std::string OneLine(const std::u16string& text) {
  std::string line;
  for (const char c : w32::Utf16ToUtf8(text)) {
    if (c == '\r' || c == '\n') {
      if (line.empty() || line.back() != ' ') line += ' ';
    } else {
      line += c;
    }
  }
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
  return line;
}

// Whether the machine has the log: the standard logs always, any other when it holds records
// or is registered as Windows registers logs, as a key under Services\EventLog. 0 when it has
// it, ERROR_FILE_NOT_FOUND when not, or the error that kept the registry from telling.
DWORD FindLog(const std::u16string& log, bool hasRecords) {
  if (hasRecords) return ERROR_SUCCESS;
  for (const char16_t* standard : {u"Application", u"System", u"Security"})
    if (lstrcmpiW(log.c_str(), standard) == 0) return ERROR_SUCCESS;
  if (log.empty() || log.find(u'\\') != std::u16string::npos) return ERROR_FILE_NOT_FOUND;
  const std::u16string path = u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\" + log;
  HKEY key = nullptr;
  const LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key);
  if (status == ERROR_SUCCESS) RegCloseKey(key);
  return static_cast<DWORD>(status);
}

}  // namespace

int main(int argc, char** argv) {
  // Output to a reader that has gone fails as a write and is reported below, instead of a signal.
  std::signal(SIGPIPE, SIG_IGN);
  std::u16string log = u"Application";
  std::u16string source;
  bool bySource = false;
  size_t last = 0;
  bool haveLast = false;
  bool haveLog = false;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      Usage(stdout);
      return 0;
    }
    if ((argument == "--source" || argument == "--last") && i + 1 >= argc) {
      Usage(stderr);
      return 1;
    }
    if (argument == "--source") {
      source = w32::Utf8ToUtf16(argv[++i]);
      bySource = true;
    } else if (argument == "--last") {
      char* end = nullptr;
      errno = 0;
      const char* text = argv[++i];
      const unsigned long long value = std::strtoull(text, &end, 10);
      if (errno != 0 || end == text || *end != 0 || text[0] == '-') {
        std::fprintf(stderr, "tavorn-eventlog: not a count: %s\n", text);
        return 1;
      }
      last = static_cast<size_t>(value);
      haveLast = true;
    } else if (!argument.empty() && argument[0] != '-' && !haveLog) {
      log = w32::Utf8ToUtf16(argument);
      haveLog = true;
    } else {
      Usage(stderr);
      return 1;
    }
  }

  std::vector<w32::EventRecord> records;
  const DWORD status = w32::ReadEventLog(log, records);
  if (status != ERROR_SUCCESS) {
    std::fprintf(stderr, "tavorn-eventlog: cannot read the log %s (error %u)\n", w32::Utf16ToUtf8(log).c_str(),
                 status);
    return 1;
  }
  const DWORD found = FindLog(log, !records.empty());
  if (found == ERROR_FILE_NOT_FOUND) {
    std::fprintf(stderr, "tavorn-eventlog: there is no event log named %s\n", w32::Utf16ToUtf8(log).c_str());
    return 1;
  }
  if (found != ERROR_SUCCESS) {
    std::fprintf(stderr, "tavorn-eventlog: cannot look up the log %s (error %u)\n", w32::Utf16ToUtf8(log).c_str(),
                 found);
    return 1;
  }
  std::vector<const w32::EventRecord*> shown;
  for (const w32::EventRecord& record : records)
    if (!bySource || lstrcmpiW(record.sourceName.c_str(), source.c_str()) == 0) shown.push_back(&record);
  const size_t first = haveLast && last < shown.size() ? shown.size() - last : 0;
  for (size_t i = first; i < shown.size(); ++i) {
    const w32::EventRecord& record = *shown[i];
    SYSTEMTIME time{};
    FileTimeToSystemTime(&record.timeGenerated, &time);
    std::printf("%04u-%02u-%02u %02u:%02u:%02u.%03uZ  %s  %s  0x%08X  %s\n", time.wYear, time.wMonth, time.wDay,
                time.wHour, time.wMinute, time.wSecond, time.wMilliseconds,
                w32::Utf16ToUtf8(record.sourceName).c_str(), TypeName(record.eventType), record.eventId,
                OneLine(record.message).c_str());
  }
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    const int error = errno;
    std::fprintf(stderr, "tavorn-eventlog: cannot write the list: %s\n",
                 error != 0 ? std::strerror(error) : "the system gave no reason");
    return 1;
  }
  return 0;
}

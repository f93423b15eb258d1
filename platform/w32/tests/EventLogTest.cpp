// The event log: reports read back with the text of the source's message table, the logs that
// sources belong to, the viewer's text when a description cannot be found, the formatting of
// insertion strings, and the checks of handles and arguments.
#include <windows.h>
#include <w32/eventlogreader.h>
#include <w32/utf.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "ChildProcess.h"

namespace {

using Strings = std::vector<std::u16string>;

std::string Utf8(std::u16string_view text) { return w32::Utf16ToUtf8(text); }

const char16_t kReporterFile[] = u"%W32_TEST_REPORTER_DIR%/w32_eventlog_reporter";

// Registers `source` under `log` with the message files `files` (REG_EXPAND_SZ).
void RegisterSource(const std::u16string& log, const std::u16string& source, const std::u16string& files) {
  const std::u16string path = u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\" + log + u"\\" + source;
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, u"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(files.c_str()),
                           static_cast<DWORD>((files.size() + 1) * sizeof(char16_t))),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

BOOL Report(HANDLE source, WORD type, DWORD id, const Strings& strings, WORD category = 0) {
  std::vector<LPCWSTR> pointers;
  for (const std::u16string& string : strings) pointers.push_back(string.c_str());
  return ReportEventW(source, type, category, id, nullptr, static_cast<WORD>(pointers.size()), 0, pointers.data(),
                      nullptr);
}

ULONGLONG Ticks(const FILETIME& time) {
  return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

class EventLog : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { setenv("W32_TEST_REPORTER_DIR", W32_EVENTLOG_REPORTER_DIR, 1); }

  // Only the records of this run count: the store outlives the test program.
  void SetUp() override {
    for (const char16_t* log : {u"Application", u"TavornTestLog"}) {
      std::vector<w32::EventRecord> records;
      ASSERT_EQ(w32::ReadEventLog(log, records), ERROR_SUCCESS);
      if (!records.empty()) mark_ = std::max(mark_, records.back().recordNumber);
    }
  }

  // The records of `source` in `log` reported during this test.
  std::vector<w32::EventRecord> Read(std::u16string_view log, const std::u16string& source) {
    std::vector<w32::EventRecord> all;
    EXPECT_EQ(w32::ReadEventLog(log, all), ERROR_SUCCESS);
    std::vector<w32::EventRecord> mine;
    for (w32::EventRecord& record : all)
      if (record.recordNumber > mark_ && record.sourceName == source) mine.push_back(std::move(record));
    return mine;
  }

  DWORD mark_ = 0;
};

TEST_F(EventLog, ReportsComeBackOldestFirstWithTheirText) {
  const std::u16string source = u"TavornTestSource";
  RegisterSource(u"Application", source, kReporterFile);
  HANDLE log = RegisterEventSourceW(nullptr, source.c_str());
  ASSERT_NE(log, nullptr) << GetLastError();
  FILETIME before;
  GetSystemTimeAsFileTime(&before);
  ASSERT_TRUE(Report(log, EVENTLOG_INFORMATION_TYPE, 0x60070001, {u"started"}));
  ASSERT_TRUE(Report(log, EVENTLOG_ERROR_TYPE, 0xE0070003, {u"failed badly"}, 7));
  ASSERT_TRUE(Report(log, EVENTLOG_WARNING_TYPE, 0x40000010, {u"2", u"idle", u"running"}));
  FILETIME after;
  GetSystemTimeAsFileTime(&after);
  EXPECT_TRUE(DeregisterEventSource(log));

  const std::vector<w32::EventRecord> records = Read(u"Application", source);
  ASSERT_EQ(records.size(), 3u);
  struct Expected {
    WORD type;
    WORD category;
    DWORD id;
    Strings strings;
    std::u16string message;
  };
  const Expected expected[] = {
      {EVENTLOG_INFORMATION_TYPE, 0, 0x60070001, {u"started"}, u"started\r\n"},
      {EVENTLOG_ERROR_TYPE, 7, 0xE0070003, {u"failed badly"}, u"failed badly\r\n"},
      {EVENTLOG_WARNING_TYPE, 0, 0x40000010, {u"2", u"idle", u"running"}, u"Unit 2 went from idle to running.\r\n"},
  };
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(records[i].logName, u"Application");
    EXPECT_EQ(records[i].eventType, expected[i].type);
    EXPECT_EQ(records[i].eventCategory, expected[i].category);
    EXPECT_EQ(records[i].eventId, expected[i].id);
    EXPECT_EQ(records[i].strings, expected[i].strings);
    EXPECT_EQ(Utf8(records[i].message), Utf8(expected[i].message));
    EXPECT_GE(Ticks(records[i].timeGenerated), Ticks(before));
    EXPECT_LE(Ticks(records[i].timeGenerated), Ticks(after));
    if (i > 0) {
      EXPECT_GT(records[i].recordNumber, records[i - 1].recordNumber);
    }
  }
}

TEST_F(EventLog, AnotherProgramReportsAndTheReaderUsesItsTable) {
  const std::u16string source = u"TavornTestChild";
  RegisterSource(u"Application", source, u"/nonexistent/first.exe;" + std::u16string(kReporterFile));
  ChildProcess reporter({W32_EVENTLOG_REPORTER, Utf8(source), "0x40000012", "one", "two"});
  EXPECT_EQ(reporter.ReadLine(), "reported");
  EXPECT_EQ(reporter.Finish(), 0);
  const std::vector<w32::EventRecord> records = Read(u"Application", source);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(Utf8(records[0].message), "Only one and two; %3 and %12 stay.") << "from the second message file";
}

TEST_F(EventLog, SourcesReportToTheLogTheyAreRegisteredIn) {
  RegisterSource(u"TavornTestLog", u"TavornLogged", kReporterFile);
  struct Case {
    const char16_t* source;
    const char16_t* log;
  };
  const Case cases[] = {
      {u"TavornLogged", u"TavornTestLog"},
      {u"TAVORNLOGGED", u"TavornTestLog"},
      {u"TavornNowhere", u"Application"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8(c.source));
    HANDLE log = RegisterEventSourceW(u"", c.source);
    ASSERT_NE(log, nullptr);
    ASSERT_TRUE(Report(log, EVENTLOG_INFORMATION_TYPE, 0x60070001, {u"where"}));
    DeregisterEventSource(log);
    const std::vector<w32::EventRecord> records = Read(u"tavorntestlog", c.source);
    EXPECT_EQ(records.size(), c.log == std::u16string(u"TavornTestLog") ? 1u : 0u);
    const std::vector<w32::EventRecord> application = Read(u"Application", c.source);
    EXPECT_EQ(application.size(), c.log == std::u16string(u"Application") ? 1u : 0u);
    for (const auto& record : records) EXPECT_EQ(record.logName, u"TavornTestLog") << "the key's spelling";
  }
}

TEST_F(EventLog, DescriptionNotFoundShowsTheViewersText) {
  RegisterSource(u"Application", u"TavornNoFile", u"%W32_NO_SUCH_VARIABLE%/reporter");
  RegisterSource(u"Application", u"TavornNoEntry", kReporterFile);
  struct Case {
    const char16_t* source;
    bool tablePresent;
  };
  const Case cases[] = {
      {u"TavornUnregistered", false},
      {u"TavornNoFile", false},
      {u"TavornNoEntry", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8(c.source));
    HANDLE log = RegisterEventSourceW(nullptr, c.source);
    ASSERT_NE(log, nullptr);
    ASSERT_TRUE(Report(log, EVENTLOG_ERROR_TYPE, 0xC0070105, {u"first", u"second"}));
    DeregisterEventSource(log);
    const std::vector<w32::EventRecord> records = Read(u"Application", c.source);
    ASSERT_EQ(records.size(), 1u);
    const std::string text = Utf8(records[0].message);
    const std::string opening =
        "The description for Event ID 261 from source " + Utf8(c.source) + " cannot be found.";
    EXPECT_EQ(text.substr(0, opening.size()), opening) << text;
    EXPECT_NE(text.find("The following information was included with the event: \r\n\r\nfirst\r\nsecond"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("The message resource is present") != std::string::npos, c.tablePresent) << text;
  }
}

TEST(EventMessageFormat, InsertsAndEscapes) {
  const Strings twelve = {u"1", u"2", u"3", u"4", u"5", u"6", u"7", u"8", u"9", u"10", u"11", u"twelve"};
  struct Case {
    const char16_t* text;
    Strings strings;
    const char16_t* expected;
  };
  const Case cases[] = {
      {u"%1 and %2", {u"a", u"b"}, u"a and b"},
      {u"%2%1", {u"a", u"b"}, u"ba"},
      {u"%1!s! and %2!d!", {u"a", u"b"}, u"a and b"},
      {u"%12 %1", twelve, u"twelve 1"},
      {u"%1 %3", {u"x"}, u"x %3"},
      {u"%3!s!", {}, u"%3!s!"},
      {u"100%% %. %! % x", {}, u"100% . !  x"},
      {u"a%nb%rc%td", {}, u"a\r\nb\rc\td"},
      {u"kept%0 dropped %1", {u"x"}, u"kept"},
      {u"%q and trailing %", {}, u"%q and trailing %"},
      {u"", {u"unused"}, u""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Utf8(w32::FormatEventMessage(c.text, c.strings)), Utf8(c.expected)) << Utf8(c.text);
}

TEST_F(EventLog, HandlesAndArgumentsAreChecked) {
  const std::u16string source = u"TavornChecks";
  HANDLE log = RegisterEventSourceW(nullptr, source.c_str());
  ASSERT_NE(log, nullptr);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const std::u16string longest(31839, u'x');
  const std::u16string tooLong(31840, u'x');
  LPCWSTR nullString[] = {nullptr};
  int data = 0;
  struct Case {
    const char* name;
    std::function<BOOL()> call;
    BOOL result;
    DWORD error;
  };
  const WORD info = EVENTLOG_INFORMATION_TYPE;
  const Case cases[] = {
      {"event handle", [&] { return Report(event, info, 1, {}); }, FALSE, ERROR_INVALID_HANDLE},
      {"null handle", [&] { return Report(nullptr, info, 1, {}); }, FALSE, ERROR_INVALID_HANDLE},
      {"type 3", [&] { return Report(log, 3, 1, {}); }, FALSE, ERROR_INVALID_PARAMETER},
      {"null strings", [&] { return ReportEventW(log, info, 0, 1, nullptr, 1, 0, nullptr, nullptr); }, FALSE,
       ERROR_INVALID_PARAMETER},
      {"null string", [&] { return ReportEventW(log, info, 0, 1, nullptr, 1, 0, nullString, nullptr); }, FALSE,
       ERROR_INVALID_PARAMETER},
      {"string too long", [&] { return Report(log, info, 1, {tooLong}); }, FALSE, ERROR_INVALID_PARAMETER},
      {"raw data", [&] { return ReportEventW(log, info, 0, 1, nullptr, 0, sizeof data, nullptr, &data); }, FALSE,
       ERROR_CALL_NOT_IMPLEMENTED},
      {"user SID", [&] { return ReportEventW(log, info, 0, 1, &data, 0, 0, nullptr, nullptr); }, FALSE,
       ERROR_CALL_NOT_IMPLEMENTED},
      {"longest string", [&] { return Report(log, info, 1, {longest}); }, TRUE, 0},
      {"no strings", [&] { return Report(log, EVENTLOG_SUCCESS, 1, {}); }, TRUE, 0},
      {"deregister an event", [&] { return DeregisterEventSource(event); }, FALSE, ERROR_INVALID_HANDLE},
  };
  for (const Case& c : cases) {
    SetLastError(0xdeadbeef);
    EXPECT_EQ(c.call(), c.result) << c.name;
    if (!c.result) {
      EXPECT_EQ(GetLastError(), c.error) << c.name;
    }
  }

  const std::vector<w32::EventRecord> records = Read(u"Application", source);
  ASSERT_EQ(records.size(), 2u) << "refused reports leave nothing";
  EXPECT_EQ(records[0].strings, Strings{longest});
  EXPECT_EQ(records[1].strings, Strings{});

  EXPECT_EQ(RegCloseKey(static_cast<HKEY>(log)), ERROR_INVALID_HANDLE) << "an event source is no key";
  EXPECT_TRUE(DeregisterEventSource(log));
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(DeregisterEventSource(log));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  SetLastError(0xdeadbeef);
  EXPECT_EQ(RegisterEventSourceW(u"\\\\elsewhere", source.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));
  SetLastError(0xdeadbeef);
  EXPECT_EQ(RegisterEventSourceW(nullptr, u""), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  CloseHandle(event);
}

}  // namespace

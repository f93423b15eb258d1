// WnEventLogWriter and the event-source registration: what reaches the event log and the
// registry.
#include "RegistryKey.h"
#include "WnEventLog.h"

#include <w32/eventlogreader.h>
#include <w32/utf.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

const WCHAR kSourceKey[] = u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\TavornWriterTest";

class WnEventLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<w32::EventRecord> records;
    ASSERT_EQ(w32::ReadEventLog(u"Application", records), 0u);
    mark_ = records.empty() ? 0 : records.back().recordNumber;
  }

  // The records of `source` reported during this test.
  std::vector<w32::EventRecord> Reported(const std::u16string& source) {
    std::vector<w32::EventRecord> all;
    EXPECT_EQ(w32::ReadEventLog(u"Application", all), 0u);
    std::vector<w32::EventRecord> mine;
    for (w32::EventRecord& record : all)
      if (record.recordNumber > mark_ && record.sourceName == source) mine.push_back(std::move(record));
    return mine;
  }

  DWORD mark_ = 0;
};

TEST_F(WnEventLogTest, ReportsInformationFormattedAndErrorsUnchanged) {
  WnEventLogWriter writer;
  ASSERT_EQ(writer.Open(u"TavornWriter"), 0u);
  EXPECT_EQ(writer.ReportInfo(u"%s started with %u units", u"tavornsvc", 2u), 0u);
  EXPECT_EQ(writer.ReportError(u"100% failed: %s"), 0u);
  const std::u16string longText(5000, u'x');
  const std::u16string head = std::u16string(4090, u'a') + u"bcdef";
  EXPECT_EQ(writer.ReportInfo(u"%s", (head + longText).c_str()), 0u);

  const std::vector<w32::EventRecord> records = Reported(u"TavornWriter");
  ASSERT_EQ(records.size(), 3u);
  struct Expected {
    WORD type;
    DWORD id;
    std::u16string text;
  };
  const Expected expected[] = {
      {EVENTLOG_INFORMATION_TYPE, 0x60070001, u"tavornsvc started with 2 units"},
      {EVENTLOG_ERROR_TYPE, 0xE0070003, u"100% failed: %s"},
      {EVENTLOG_INFORMATION_TYPE, 0x60070001, head},
  };
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(records[i].eventType, expected[i].type) << i;
    EXPECT_EQ(records[i].eventId, expected[i].id) << i;
    EXPECT_EQ(records[i].eventCategory, 0) << i;
    ASSERT_EQ(records[i].strings.size(), 1u) << i;
    EXPECT_EQ(records[i].strings[0].size(), expected[i].text.size()) << i;
    EXPECT_TRUE(records[i].strings[0] == expected[i].text) << i;
  }
  EXPECT_EQ(records[2].strings[0].size(), 4095u) << "a longer text keeps its first 4095 characters";
}

TEST_F(WnEventLogTest, OpenAndCloseOwnOneSource) {
  WnEventLogWriter writer;
  EXPECT_EQ(writer.Close(), 0u) << "closing nothing";
  ASSERT_EQ(writer.Open(u"TavornWriterA"), 0u);
  const HANDLE first = writer.Get();
  ASSERT_EQ(writer.Open(u"TavornWriterB"), 0u);
  EXPECT_FALSE(DeregisterEventSource(first)) << "Open closed the source held before";
  EXPECT_EQ(writer.Close(), 0u);
  EXPECT_EQ(writer.Get(), nullptr);
  EXPECT_EQ(writer.ReportError(u"nowhere"), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(writer.Open(u""), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  HANDLE held = nullptr;
  {
    WnEventLogWriter scoped;
    ASSERT_EQ(scoped.Open(u"TavornWriterC"), 0u);
    held = scoped.Get();
  }
  EXPECT_FALSE(DeregisterEventSource(held)) << "the destructor closed the source";
}

TEST_F(WnEventLogTest, SourceKeyIsWrittenAndRemoved) {
  ASSERT_EQ(RegisterEventSourceKey(u"Application", u"TavornWriterTest", u"%TAVORN_BIN%\\tavornsvc.exe"), 0u);
  RegistryKey key;
  ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, kSourceKey, KEY_READ), 0u);
  DWORD types = 0;
  EXPECT_EQ(key.QueryDword(u"TypesSupported", types), 0u);
  EXPECT_EQ(types, 7u);
  const std::u16string file = u"%TAVORN_BIN%\\tavornsvc.exe";
  std::vector<BYTE> data((file.size() + 1) * sizeof(WCHAR) + 8);
  DWORD type = 0;
  DWORD size = static_cast<DWORD>(data.size());
  ASSERT_EQ(RegQueryValueExW(key.Get(), u"EventMessageFile", nullptr, &type, data.data(), &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_EXPAND_SZ);
  EXPECT_EQ(size, (file.size() + 1) * sizeof(WCHAR));
  EXPECT_EQ(std::memcmp(data.data(), file.c_str(), size), 0);
  key.Close();

  EXPECT_EQ(UnregisterEventSourceKey(u"Application", u"TavornWriterTest"), 0u);
  EXPECT_EQ(key.Open(HKEY_LOCAL_MACHINE, kSourceKey, KEY_READ), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(UnregisterEventSourceKey(u"Application", u"TavornWriterTest"), 0u) << "a missing source is not reported";
  EXPECT_EQ(UnregisterEventSourceKey(u"TavornNoSuchLog", u"TavornWriterTest"), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

}  // namespace

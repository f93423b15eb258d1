// tavorn-reg and tavorn-eventlog as a user runs them: their output, their messages and their
// exit codes, against the registry and the event log of the test's system root.
#include <windows.h>
#include <w32/sysroot.h>
#include <w32/utf.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"

namespace {

struct ToolRun {
  int exitCode;
  std::string output;  // standard output and standard error
};

std::string Quote(const std::string& argument) {
  std::string quoted = "'";
  for (char c : argument) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Runs a tool through the shell with `input` on its standard input; its output is collected
// in a file of the system root.
ToolRun Tool(const char* program, const std::vector<std::string>& arguments, const std::string& input = "") {
  const std::string outputFile = w32::SystemPath("tool-output.txt");
  std::string command = "printf %s " + Quote(input) + " | " + Quote(program);
  for (const std::string& argument : arguments) command += " " + Quote(argument);
  ChildProcess child({"/bin/sh", "-c", command + " >" + Quote(outputFile) + " 2>&1"});
  const int exitCode = child.Finish();
  std::ifstream file(outputFile, std::ios::binary);
  std::stringstream output;
  output << file.rdbuf();
  return {exitCode, output.str()};
}

ToolRun Reg(const std::vector<std::string>& arguments, const std::string& input = "") {
  return Tool(TAVORN_REG, arguments, input);
}

const std::string kOk = "The operation completed successfully.\n";
const std::string kNotFound = "ERROR: The system was unable to find the specified registry key or value.\n";
const std::string kKey = "HKCU\\Software\\TavornTest\\Tools";
const std::u16string kKeyPath = u"Software\\TavornTest\\Tools";

class RegistryTools : public ::testing::Test {
 protected:
  void SetUp() override { RegDeleteTreeW(HKEY_CURRENT_USER, kKeyPath.c_str()); }

  static std::vector<BYTE> Bytes(const std::u16string& value) {
    HKEY key = nullptr;
    std::vector<BYTE> data(256);
    DWORD size = static_cast<DWORD>(data.size());
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kKeyPath.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
    EXPECT_EQ(RegQueryValueExW(key, value.c_str(), nullptr, nullptr, data.data(), &size), ERROR_SUCCESS);
    RegCloseKey(key);
    data.resize(size);
    return data;
  }
};

TEST_F(RegistryTools, AddThenQueryEachType) {
  struct Case {
    const char* type;
    const char* data;
    const char* shown;
  };
  const Case cases[] = {
      {"REG_SZ", "hello world", "hello world"},
      {"REG_EXPAND_SZ", "%HOME%\\bin", "%HOME%\\bin"},
      {"REG_MULTI_SZ", "one\\0two", "one\\0two"},
      {"REG_DWORD", "42", "0x2a"},
      {"REG_DWORD", "0xE0070003", "0xe0070003"},
      {"REG_QWORD", "5000000000", "0x12a05f200"},
      {"REG_BINARY", "00ff10", "00FF10"},
      {"REG_NONE", "", ""},
  };
  int index = 0;
  for (const Case& c : cases) {
    const std::string name = std::string("v") + std::to_string(index++);
    EXPECT_EQ(Reg({"add", kKey, "/v", name, "/t", c.type, "/d", c.data, "/f"}).output, kOk) << c.type;
    const ToolRun query = Reg({"query", kKey, "/v", name});
    EXPECT_EQ(query.exitCode, 0);
    EXPECT_EQ(query.output, "\nHKEY_CURRENT_USER\\Software\\TavornTest\\Tools\n    " + name + "    " + c.type +
                                "    " + c.shown + "\n\n");
  }
  const std::u16string multi(u"one\0two\0\0", 9);
  EXPECT_EQ(Bytes(u"v2"), std::vector<BYTE>(reinterpret_cast<const BYTE*>(multi.data()),
                                             reinterpret_cast<const BYTE*>(multi.data()) + 18));
  EXPECT_EQ(Bytes(u"v6"), (std::vector<BYTE>{0x00, 0xFF, 0x10}));
}

TEST_F(RegistryTools, QueryListsValuesAndSubkeysAndSearches) {
  ASSERT_EQ(Reg({"add", kKey + "\\b", "/v", "x", "/t", "REG_DWORD", "/d", "1", "/f"}).exitCode, 0);
  ASSERT_EQ(Reg({"add", kKey + "\\a\\deep", "/v", "x", "/d", "text", "/f"}).exitCode, 0);
  ASSERT_EQ(Reg({"add", kKey, "/ve", "/d", "default", "/f"}).exitCode, 0);
  const std::string full = "HKEY_CURRENT_USER\\Software\\TavornTest\\Tools";
  EXPECT_EQ(Reg({"query", "hkey_current_user\\Software\\TavornTest\\Tools"}).output,
            "\n" + full + "\n    (Default)    REG_SZ    default\n\n" + full + "\\a\n" + full + "\\b\n");
  EXPECT_EQ(Reg({"query", kKey, "/s"}).output, "\n" + full + "\n    (Default)    REG_SZ    default\n\n" + full +
                                                   "\\a\n\n" + full + "\\a\\deep\n    x    REG_SZ    text\n\n" +
                                                   full + "\\b\n    x    REG_DWORD    0x1\n\n");
  EXPECT_EQ(Reg({"query", kKey, "/v", "X", "/s"}).output,
            "\n" + full + "\\a\\deep\n    x    REG_SZ    text\n\n" + full + "\\b\n    x    REG_DWORD    0x1\n\n" +
                "End of search: 2 match(es) found.\n");
  EXPECT_EQ(Reg({"query", kKey + "\\a", "/ve"}).output,
            "\n" + full + "\\a\n    (Default)    REG_SZ    (value not set)\n\n");
}

TEST_F(RegistryTools, FailuresAndTheirExitCodes) {
  ASSERT_EQ(Reg({"add", kKey, "/f"}).exitCode, 0);
  struct Case {
    std::vector<std::string> arguments;
    std::string output;
  };
  const Case cases[] = {
      {{"query", kKey + "\\missing"}, kNotFound},
      {{"query", kKey, "/v", "missing"}, kNotFound},
      {{"delete", kKey, "/v", "missing", "/f"}, kNotFound},
      {{"delete", kKey + "\\missing", "/f"}, kNotFound},
      {{"query", "HKXX\\Software"}, "ERROR: Invalid key name.\nType \"tavorn-reg query /?\" for usage.\n"},
      {{"query", kKey, "/q"}, "ERROR: Invalid syntax.\nType \"tavorn-reg query /?\" for usage.\n"},
      {{"query", kKey, "/v", "a", "/ve"}, "ERROR: Invalid syntax.\nType \"tavorn-reg query /?\" for usage.\n"},
      {{"add", kKey, "/v", "x", "/t", "REG_WORD", "/d", "1"}, "ERROR: Invalid value type.\n"},
      {{"add", kKey, "/v", "x", "/t", "REG_DWORD", "/d", "0x100000000"},
       "ERROR: Invalid syntax.\nSpecify a valid REG_DWORD value for '/d'.\n"},
      {{"add", kKey, "/v", "x", "/t", "REG_BINARY", "/d", "0g"},
       "ERROR: Invalid syntax.\nSpecify a valid REG_BINARY value for '/d'.\n"},
      {{"add", "HKLM\\NewHive", "/f"}, "ERROR: Access is denied.\n"},
      {{"remove", kKey}, "ERROR: Invalid syntax.\nType \"tavorn-reg /?\" for usage.\n"},
  };
  for (const Case& c : cases) {
    const ToolRun run = Reg(c.arguments);
    EXPECT_EQ(run.exitCode, 1) << c.arguments[0] << " " << c.arguments.back();
    EXPECT_EQ(run.output, c.output) << c.arguments[0] << " " << c.arguments.back();
  }
}

TEST_F(RegistryTools, ChangesAskFirstWithoutForce) {
  ASSERT_EQ(Reg({"add", kKey, "/v", "n", "/t", "REG_DWORD", "/d", "1", "/f"}).exitCode, 0);
  const ToolRun declined = Reg({"add", kKey, "/v", "n", "/t", "REG_DWORD", "/d", "2"}, "no\n");
  EXPECT_EQ(declined.exitCode, 1);
  EXPECT_EQ(declined.output, "Value n exists, overwrite (Yes/No)? The operation was cancelled by the user.\n");
  EXPECT_EQ(Bytes(u"n"), (std::vector<BYTE>{1, 0, 0, 0})) << "unchanged";
  const ToolRun accepted = Reg({"add", kKey, "/v", "n", "/t", "REG_DWORD", "/d", "2"}, "maybe\nyes\n");
  EXPECT_EQ(accepted.exitCode, 0);
  EXPECT_EQ(accepted.output, "Value n exists, overwrite (Yes/No)? Value n exists, overwrite (Yes/No)? " + kOk);
  EXPECT_EQ(Bytes(u"n"), (std::vector<BYTE>{2, 0, 0, 0}));

  ASSERT_EQ(Reg({"add", kKey + "\\sub\\deeper", "/f"}).exitCode, 0);
  const ToolRun kept = Reg({"delete", kKey + "\\sub"});
  EXPECT_EQ(kept.exitCode, 1) << "end of input is a no";
  EXPECT_EQ(kept.output, "Permanently delete the registry key HKEY_CURRENT_USER\\Software\\TavornTest\\Tools\\sub "
                         "(Yes/No)? \nThe operation was cancelled by the user.\n");
  EXPECT_EQ(Reg({"delete", kKey + "\\sub"}, "y\n").exitCode, 0) << "the key goes with its subkeys";
  EXPECT_EQ(Reg({"query", kKey + "\\sub"}).output, kNotFound);
  EXPECT_EQ(Reg({"delete", kKey, "/va", "/f"}).output, kOk);
  EXPECT_EQ(Reg({"query", kKey, "/v", "n"}).output, kNotFound);
}

TEST_F(RegistryTools, ExportWritesRegistryEditorText) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, (kKeyPath + u"\\Sub").c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kKeyPath.c_str(), 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  auto set = [&](const char16_t* name, DWORD type, const void* data, size_t size) {
    ASSERT_EQ(RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), static_cast<DWORD>(size)),
              ERROR_SUCCESS);
  };
  const char16_t text[] = u"say \"C:\\dir\"";
  const char16_t expand[] = u"%A%";
  const DWORD number = 0x1234ABCD;
  const BYTE binary[30] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29};
  set(nullptr, REG_SZ, u"default", 16);
  set(u"Text", REG_SZ, text, sizeof text);
  set(u"Number", REG_DWORD, &number, sizeof number);
  set(u"Expand", REG_EXPAND_SZ, expand, sizeof expand);
  set(u"Binary", REG_BINARY, binary, sizeof binary);
  RegCloseKey(key);

  const std::string file = w32::SystemPath("export.reg");
  std::remove(file.c_str());
  EXPECT_EQ(Reg({"export", kKey, file}).output, kOk);
  std::ifstream in(file, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(),
            "Windows Registry Editor Version 5.00\r\n\r\n"
            "[HKEY_CURRENT_USER\\Software\\TavornTest\\Tools]\r\n"
            "@=\"default\"\r\n"
            "\"Text\"=\"say \\\"C:\\\\dir\\\"\"\r\n"
            "\"Number\"=dword:1234abcd\r\n"
            "\"Expand\"=hex(2):25,00,41,00,25,00,00,00\r\n"
            "\"Binary\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,\\\r\n"
            "  15,16,17,18,19,1a,1b,1c,1d\r\n"
            "\r\n"
            "[HKEY_CURRENT_USER\\Software\\TavornTest\\Tools\\Sub]\r\n"
            "\r\n");
  const ToolRun again = Reg({"export", kKey, file});
  EXPECT_EQ(again.exitCode, 1) << "an existing file is kept unless the user agrees";
  EXPECT_EQ(Reg({"export", kKey, file, "/y"}).output, kOk);
  EXPECT_EQ(Reg({"export", kKey + "\\missing", file, "/y"}).output, kNotFound);
}

TEST(EventLogTool, ListsRecordsOnePerLine) {
  const std::u16string source = u"TavornToolSource";
  const std::u16string path = u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + source;
  const std::u16string file = w32::Utf8ToUtf16(W32_EVENTLOG_REPORTER_DIR) + u"/w32_eventlog_reporter";
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, u"EventMessageFile", 0, REG_SZ, reinterpret_cast<const BYTE*>(file.c_str()),
                           static_cast<DWORD>((file.size() + 1) * 2)),
            ERROR_SUCCESS);
  RegCloseKey(key);
  HANDLE log = RegisterEventSourceW(nullptr, source.c_str());
  ASSERT_NE(log, nullptr);
  const std::u16string run = w32::Utf8ToUtf16("run " + std::to_string(GetTickCount64()));
  struct Event {
    WORD type;
    DWORD id;
    const char16_t* string;
  };
  const Event events[] = {
      {EVENTLOG_INFORMATION_TYPE, 0x60070001, u"first"},
      {EVENTLOG_ERROR_TYPE, 0xE0070003, u"second"},
      {EVENTLOG_WARNING_TYPE, 0x40000099, run.c_str()},
  };
  for (const Event& event : events) {
    LPCWSTR strings[] = {event.string};
    ASSERT_TRUE(ReportEventW(log, event.type, 0, event.id, nullptr, 1, 0, strings, nullptr));
  }
  DeregisterEventSource(log);

  const ToolRun listed = Tool(TAVORN_EVENTLOG, {"--source", "tavorntoolsource", "--last", "3"});
  EXPECT_EQ(listed.exitCode, 0);
  const std::string time = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}Z  TavornToolSource  )";
  const std::regex expected(
      time + "Information  0x60070001  first\n" + time + "Error  0xE0070003  second\n" + time +
      "Warning  0x40000099  The description for Event ID 153 from source TavornToolSource cannot be found\\. .*"
      "The following information was included with the event: " +
      w32::Utf16ToUtf8(run) + " The message resource is present but the message was not found in the message table\n");
  EXPECT_TRUE(std::regex_match(listed.output, expected)) << listed.output;

  const ToolRun newest = Tool(TAVORN_EVENTLOG, {"Application", "--source", "TavornToolSource", "--last", "1"});
  EXPECT_EQ(std::count(newest.output.begin(), newest.output.end(), '\n'), 1) << newest.output;
  EXPECT_NE(newest.output.find(w32::Utf16ToUtf8(run)), std::string::npos) << newest.output;
  EXPECT_EQ(Tool(TAVORN_EVENTLOG, {"--last", "many"}).exitCode, 1);
  EXPECT_EQ(Tool(TAVORN_EVENTLOG, {"--bogus"}).exitCode, 1);
  EXPECT_EQ(Tool(TAVORN_EVENTLOG, {"--help"}).exitCode, 0);

  // A list that cannot be written, to a full disk or a closed output, is a failure with the
  // reason, not a success. The shell prints the tool's messages, then its exit code.
  const struct {
    const char* redirection;
    const char* reason;
  } unwritable[] = {{">/dev/full", "No space left on device"}, {">&-", "Bad file descriptor"}};
  for (const auto& c : unwritable) {
    ChildProcess child({"/bin/sh", "-c",
                        "\"$0\" --source TavornToolSource 2>&1 " + std::string(c.redirection) + "; echo \"exit $?\"",
                        TAVORN_EVENTLOG});
    EXPECT_EQ(child.ReadLine(), std::string("tavorn-eventlog: cannot write the list: ") + c.reason) << c.redirection;
    EXPECT_EQ(child.ReadLine(), "exit 1") << c.redirection;
  }
}

// A log the machine does not have is an error with a message; one it has lists its records,
// none if it holds none.
TEST(EventLogTool, ALogThatIsNotThereIsAFailure) {
  // A log with one source registered in it.
  const std::u16string registered =
      u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\TavornToolLog\\TavornToolLogSource";
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, registered.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
  struct Case {
    const char* log;
    int exitCode;
    std::string output;
  } cases[] = {
      {"Applicaton", 1, "tavorn-eventlog: there is no event log named Applicaton\n"},
      {"TavornToolLog\\TavornToolLogSource", 1,
       "tavorn-eventlog: there is no event log named TavornToolLog\\TavornToolLogSource\n"},
      {"system", 0, ""},
      {"TAVORNTOOLLOG", 0, ""},
  };
  for (const Case& c : cases) {
    const ToolRun run = Tool(TAVORN_EVENTLOG, {c.log});
    EXPECT_EQ(run.exitCode, c.exitCode) << c.log;
    EXPECT_EQ(run.output, c.output) << c.log;
  }
}

}  // namespace

// The program's module: its handle by name and its file name, cut to the buffer.
#include <windows.h>

#include <gtest/gtest.h>
#include <w32/utf.h>

#include <unistd.h>

#include <climits>
#include <string>

namespace {

// A last-error value that no call sets, set before a call to see whether it touched it.
constexpr DWORD kUntouched = 0xdeadbeef;

std::u16string ExecutablePath() {
  char buffer[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer);
  return w32::Utf8ToUtf16(std::string(buffer, length > 0 ? static_cast<size_t>(length) : 0));
}

TEST(Module, FileNameIsCutToTheBuffer) {
  const std::u16string path = ExecutablePath();
  const DWORD length = static_cast<DWORD>(path.size());
  ASSERT_GT(length, 2u);
  struct Case {
    DWORD size;
    DWORD result;
    DWORD error;  // kUntouched: the last error is left alone
    size_t copied;
  } cases[] = {
      {length + 2, length, kUntouched, length},
      {length + 1, length, kUntouched, length},
      {length, length, ERROR_INSUFFICIENT_BUFFER, length - 1},
      {1, 1, ERROR_INSUFFICIENT_BUFFER, 0},
      {0, 0, ERROR_INSUFFICIENT_BUFFER, 0},
  };
  for (const Case& c : cases) {
    std::u16string buffer(length + 4, u'#');
    SetLastError(kUntouched);
    EXPECT_EQ(GetModuleFileNameW(nullptr, buffer.data(), c.size), c.result) << c.size;
    EXPECT_EQ(GetLastError(), c.error) << c.size;
    if (c.size > 0) {
      EXPECT_EQ(buffer.substr(0, c.copied), path.substr(0, c.copied)) << c.size;
      EXPECT_EQ(buffer[c.copied], 0) << c.size << ": always terminated";
    }
    EXPECT_EQ(buffer[c.size], u'#') << c.size << ": nothing written past the buffer";
  }
}

TEST(Module, TheProgramsModuleByNameAndHandle) {
  HMODULE module = GetModuleHandleW(nullptr);
  ASSERT_NE(module, nullptr);
  const std::u16string path = ExecutablePath();
  std::u16string fileName = path.substr(path.find_last_of(u'/') + 1);
  EXPECT_EQ(GetModuleHandleW(fileName.c_str()), module);
  for (char16_t& c : fileName)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  EXPECT_EQ(GetModuleHandleW((fileName + u".EXE").c_str()), module);

  WCHAR buffer[MAX_PATH];
  EXPECT_EQ(GetModuleFileNameW(module, buffer, MAX_PATH), path.size());
  SetLastError(0xdeadbeef);
  EXPECT_EQ(GetModuleHandleW(u"kernel32.dll"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));
  SetLastError(0xdeadbeef);
  EXPECT_EQ(GetModuleFileNameW(reinterpret_cast<HMODULE>(0x1000), buffer, MAX_PATH), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

}  // namespace

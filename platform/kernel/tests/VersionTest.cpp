// IoIsWdmVersionAvailable against the Windows version kept in the registry of the system root.
#include <kernel/workitem.h>

#include <w32/winerror.h>
#include <w32/winreg.h>

#include "KernelTest.h"

namespace {

class VersionTest : public KernelTest {
 protected:
  void TearDown() override {
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion");
    KernelTest::TearDown();
  }

  static void SetWindowsVersion(DWORD major, DWORD minor) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, u"CurrentMajorVersionNumber", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&major), 4);
    RegSetValueExW(key, u"CurrentMinorVersionNumber", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&minor), 4);
    RegCloseKey(key);
  }
};

TEST_F(VersionTest, WdmVersionFollowsTheWindowsVersion) {
  struct Query {
    UCHAR major, minor;
  } const queries[] = {{1, 0x00}, {1, 0x10}, {1, 0x20}, {1, 0x30}, {6, 0x00}, {6, 0x01}};
  struct Case {
    DWORD windowsMajor, windowsMinor;  // 0.0: no value in the registry (10.0)
    bool expected[std::size(queries)];
  } const cases[] = {
      {5, 0, {true, true, false, false, false, false}},
      {5, 1, {true, true, true, false, false, false}},
      {5, 2, {true, true, true, true, false, false}},
      {6, 0, {true, true, true, true, true, false}},
      {6, 1, {true, true, true, true, true, false}},
      {10, 0, {true, true, true, true, true, false}},
      {0, 0, {true, true, true, true, true, false}},
  };
  for (const Case& c : cases) {
    if (c.windowsMajor == 0)
      RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion");
    else
      SetWindowsVersion(c.windowsMajor, c.windowsMinor);
    for (size_t q = 0; q < std::size(queries); ++q)
      EXPECT_EQ(IoIsWdmVersionAvailable(queries[q].major, queries[q].minor) != FALSE, c.expected[q])
          << "Windows " << c.windowsMajor << "." << c.windowsMinor << ", WDM " << int(queries[q].major) << "."
          << std::hex << int(queries[q].minor);
  }
}

}  // namespace

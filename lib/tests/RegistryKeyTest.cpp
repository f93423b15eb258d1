// RegistryKey: lifecycle, DWORD and string values with their type and size rules, subkey
// deletion.
#include "RegistryKey.h"

#include <w32/utf.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

class RegistryKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = u"Software\\TavornTest\\RegistryKey\\" + w32::Utf8ToUtf16(::testing::UnitTest::GetInstance()->current_test_info()->name());
    RegDeleteTreeW(HKEY_CURRENT_USER, path_.c_str());  // what an earlier run left
    ASSERT_EQ(key_.Create(HKEY_CURRENT_USER, path_.c_str(), KEY_READ | KEY_WRITE), 0u);
  }

  // The type and bytes of a value, read past the wrapper.
  bool Read(LPCWSTR name, DWORD& type, std::vector<BYTE>& data) {
    DWORD size = 0;
    if (RegQueryValueExW(key_.Get(), name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return false;
    data.resize(size);
    return RegQueryValueExW(key_.Get(), name, nullptr, &type, data.data(), &size) == ERROR_SUCCESS;
  }

  std::u16string path_;
  RegistryKey key_;
};

TEST_F(RegistryKeyTest, CreateOpenAndCloseOwnOneHandle) {
  const HKEY first = key_.Get();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(key_.Open(HKEY_CURRENT_USER, path_.c_str(), KEY_READ), 0u);
  EXPECT_NE(key_.Get(), nullptr);
  EXPECT_EQ(RegCloseKey(first), ERROR_INVALID_HANDLE) << "Open closed the key held before";
  EXPECT_EQ(key_.Open(HKEY_CURRENT_USER, (path_ + u"\\missing").c_str(), KEY_READ), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(key_.Get(), nullptr);
  EXPECT_EQ(key_.Close(), 0u) << "closing nothing";
  HKEY held = nullptr;
  {
    RegistryKey scoped;
    ASSERT_EQ(scoped.Create(HKEY_CURRENT_USER, path_.c_str(), KEY_READ), 0u);
    held = scoped.Get();
  }
  EXPECT_EQ(RegCloseKey(held), ERROR_INVALID_HANDLE) << "the destructor closed the key";
}

TEST_F(RegistryKeyTest, DwordRoundTripAndMissingValue) {
  ASSERT_EQ(key_.SetDword(u"Value", 0x12345678), 0u);
  DWORD value = 0;
  EXPECT_EQ(key_.QueryDword(u"value", value), 0u);
  EXPECT_EQ(value, 0x12345678u);
  DWORD untouched = 77;
  EXPECT_EQ(key_.QueryDword(u"missing", untouched), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(untouched, 77u);
}

TEST_F(RegistryKeyTest, QueryDwordRefusesOtherTypesAndSizes) {
  struct Case {
    const char16_t* name;
    DWORD type;
    std::vector<BYTE> data;
  };
  const Case cases[] = {
      {u"short string", REG_SZ, {'a', 0, 0, 0}},
      {u"long string", REG_SZ, {'h', 0, 'e', 0, 'l', 0, 'l', 0, 'o', 0, 0, 0}},
      {u"binary of four", REG_BINARY, {1, 2, 3, 4}},
      {u"short dword", REG_DWORD, {1, 2}},
      {u"qword", REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(RegSetValueExW(key_.Get(), c.name, 0, c.type, c.data.data(), static_cast<DWORD>(c.data.size())),
              ERROR_SUCCESS);
    DWORD value = 0xA5A5A5A5;
    EXPECT_EQ(key_.QueryDword(c.name, value), static_cast<DWORD>(ERROR_BAD_FORMAT)) << w32::Utf16ToUtf8(c.name);
    EXPECT_EQ(value, 0xA5A5A5A5u) << w32::Utf16ToUtf8(c.name);
  }
}

TEST_F(RegistryKeyTest, SetStringWritesOnlyStringTypes) {
  struct Case {
    DWORD type;
    DWORD expected;
  };
  const Case cases[] = {
      {REG_SZ, 0},
      {REG_EXPAND_SZ, 0},
      {REG_DWORD, ERROR_BAD_FORMAT},
      {REG_MULTI_SZ, ERROR_BAD_FORMAT},
      {REG_BINARY, ERROR_BAD_FORMAT},
  };
  for (const Case& c : cases) {
    const std::u16string name = u"type" + w32::Utf8ToUtf16(std::to_string(c.type));
    EXPECT_EQ(key_.SetString(name.c_str(), u"%Path%\\x", c.type), c.expected) << c.type;
    DWORD type = 0;
    std::vector<BYTE> data;
    const bool written = Read(name.c_str(), type, data);
    EXPECT_EQ(written, c.expected == 0) << c.type;
    if (!written) continue;
    EXPECT_EQ(type, c.type);
    ASSERT_EQ(data.size(), 2 * 8 + 2u) << "two bytes a character and the terminator";
    EXPECT_EQ(std::memcmp(data.data(), u"%Path%\\x", data.size()), 0);
  }
}

TEST_F(RegistryKeyTest, DeleteSubKey) {
  RegistryKey child;
  ASSERT_EQ(child.Create(key_.Get(), u"child\\grandchild", KEY_READ), 0u);
  child.Close();
  EXPECT_EQ(key_.DeleteSubKey(u"child"), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << "it has a subkey";
  EXPECT_EQ(key_.DeleteSubKey(u"child\\grandchild"), 0u);
  EXPECT_EQ(key_.DeleteSubKey(u"child"), 0u);
  EXPECT_EQ(key_.DeleteSubKey(u"child"), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

}  // namespace

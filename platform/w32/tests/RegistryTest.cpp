// The registry: typed values and their sizes, names without regard to case, access of handles,
// handle types, deletion rules, enumeration, key information, deleted keys, and the store
// shared by several processes.
#include <windows.h>
#include <w32/utf.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "ChildProcess.h"

namespace {

using Bytes = std::vector<BYTE>;

std::string Utf8(std::u16string_view text) { return w32::Utf16ToUtf8(text); }

template <class T>
Bytes BytesOf(const T& value) {
  Bytes bytes(sizeof value);
  std::memcpy(bytes.data(), &value, sizeof value);
  return bytes;
}

Bytes TextBytes(std::u16string_view text) {
  Bytes bytes(text.size() * sizeof(char16_t));
  std::memcpy(bytes.data(), text.data(), bytes.size());
  return bytes;
}

// Every test works below a key of its own under HKEY_CURRENT_USER.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = u"Software\\TavornTest\\" + w32::Utf8ToUtf16(info->test_suite_name()) + u"." +
            w32::Utf8ToUtf16(info->name());
    for (char16_t& c : path_)
      if (c == u'/') c = u'.';
    RegDeleteTreeW(HKEY_CURRENT_USER, path_.c_str());  // what an earlier run left
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_,
                              nullptr),
              ERROR_SUCCESS);
  }
  void TearDown() override {
    if (key_ != nullptr) RegCloseKey(key_);
  }

  HKEY Create(LPCWSTR subKey, REGSAM access = KEY_ALL_ACCESS, DWORD* disposition = nullptr) {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExW(key_, subKey, 0, nullptr, 0, access, nullptr, &key, disposition), ERROR_SUCCESS)
        << Utf8(subKey);
    return key;
  }
  HKEY Open(LPCWSTR subKey, REGSAM access) {
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(key_, subKey, 0, access, &key), ERROR_SUCCESS) << Utf8(subKey);
    return key;
  }
  LSTATUS Set(HKEY key, LPCWSTR name, DWORD type, const Bytes& data) {
    return RegSetValueExW(key, name, 0, type, data.data(), static_cast<DWORD>(data.size()));
  }
  LSTATUS SetDword(HKEY key, LPCWSTR name, DWORD value) { return Set(key, name, REG_DWORD, BytesOf(value)); }

  std::vector<std::u16string> SubKeys(HKEY key) {
    std::vector<std::u16string> names;
    for (DWORD i = 0;; ++i) {
      WCHAR name[256];
      DWORD length = 256;
      const LSTATUS status = RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr);
      if (status != ERROR_SUCCESS) {
        EXPECT_EQ(status, ERROR_NO_MORE_ITEMS);
        return names;
      }
      names.emplace_back(name, length);
    }
  }
  std::vector<std::u16string> ValueNames(HKEY key) {
    std::vector<std::u16string> names;
    for (DWORD i = 0;; ++i) {
      WCHAR name[256];
      DWORD length = 256;
      const LSTATUS status = RegEnumValueW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr);
      if (status != ERROR_SUCCESS) {
        EXPECT_EQ(status, ERROR_NO_MORE_ITEMS);
        return names;
      }
      names.emplace_back(name, length);
    }
  }

  std::u16string path_;
  HKEY key_ = nullptr;
};

TEST_F(Registry, PredefinedRootsHaveTheirWindowsValues) {
  EXPECT_EQ(reinterpret_cast<ULONG_PTR>(HKEY_LOCAL_MACHINE), static_cast<ULONG_PTR>(0xFFFFFFFF80000002ull));
  EXPECT_EQ(reinterpret_cast<ULONG_PTR>(HKEY_CURRENT_USER), static_cast<ULONG_PTR>(0xFFFFFFFF80000001ull));
}

TEST_F(Registry, ValuesKeepTheirTypeAndBytes) {
  struct Case {
    const char16_t* name;
    DWORD type;
    Bytes data;
  };
  const Case cases[] = {
      {u"sz", REG_SZ, TextBytes(std::u16string_view(u"text\0", 5))},
      {u"expand", REG_EXPAND_SZ, TextBytes(std::u16string_view(u"%HOME%\\x\0", 9))},
      {u"multi", REG_MULTI_SZ, TextBytes(std::u16string_view(u"a\0bc\0\0", 6))},
      {u"dword", REG_DWORD, BytesOf<DWORD>(0xDEADBEEF)},
      {u"qword", REG_QWORD, BytesOf<ULONGLONG>(0x0123456789ABCDEFull)},
      {u"binary", REG_BINARY, Bytes{0, 1, 2, 0xFF, 0}},
      {u"empty", REG_BINARY, Bytes{}},
      {u"short dword", REG_DWORD, Bytes{1, 2}},
      {u"none", REG_NONE, Bytes{7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8(c.name));
    ASSERT_EQ(Set(key_, c.name, c.type, c.data), ERROR_SUCCESS);
    const DWORD size = static_cast<DWORD>(c.data.size());

    DWORD type = 0xFFFF;
    DWORD needed = 0;
    EXPECT_EQ(RegQueryValueExW(key_, c.name, nullptr, &type, nullptr, &needed), ERROR_SUCCESS) << "size only";
    EXPECT_EQ(needed, size);
    EXPECT_EQ(type, c.type);

    Bytes buffer(size + 1, 0xCC);
    DWORD length = size + 1;
    EXPECT_EQ(RegQueryValueExW(key_, c.name, nullptr, &type, buffer.data(), &length), ERROR_SUCCESS) << "one above";
    EXPECT_EQ(length, size);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + size), c.data);
    EXPECT_EQ(buffer[size], 0xCC) << "nothing written past the data";

    length = size;
    EXPECT_EQ(RegQueryValueExW(key_, c.name, nullptr, nullptr, buffer.data(), &length), ERROR_SUCCESS) << "exact";
    if (size == 0) continue;
    length = size - 1;
    type = 0xFFFF;
    EXPECT_EQ(RegQueryValueExW(key_, c.name, nullptr, &type, buffer.data(), &length), ERROR_MORE_DATA) << "one below";
    EXPECT_EQ(length, size) << "the size needed";
    EXPECT_EQ(type, c.type);
  }
}

TEST_F(Registry, ValueArgumentsAndMissingValues) {
  DWORD value = 5;
  DWORD size = sizeof value;
  DWORD reserved = 0;
  EXPECT_EQ(RegQueryValueExW(key_, u"missing", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteValueW(key_, u"missing"), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(SetDword(key_, u"v", 1), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExW(key_, u"v", &reserved, nullptr, nullptr, &size), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegQueryValueExW(key_, u"v", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), nullptr),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegSetValueExW(key_, u"v", 0, REG_DWORD, nullptr, 4), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegQueryValueExW(key_, u"v", nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS) << "existence only";
  const std::u16string longName(W32_MAX_VALUE_NAME + 1, u'n');
  EXPECT_EQ(SetDword(key_, longName.c_str(), 1), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegDeleteValueW(key_, u"V"), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExW(key_, u"v", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
}

TEST_F(Registry, DefaultValueIsTheNullOrEmptyName) {
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(key_, nullptr, nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND)
      << "a key has no default value until one is set";
  ASSERT_EQ(Set(key_, nullptr, REG_SZ, TextBytes(std::u16string_view(u"default\0", 8))), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExW(key_, u"", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 16u);
  EXPECT_EQ(ValueNames(key_), std::vector<std::u16string>{u""});
  EXPECT_EQ(RegDeleteValueW(key_, u""), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExW(key_, nullptr, nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
}

TEST_F(Registry, NamesIgnoreCaseAndKeepTheirSpelling) {
  HKEY sub = Create(u"MixedCase\\\u00C9t\u00E9");
  RegCloseKey(sub);
  DWORD disposition = 0;
  sub = Create(u"MIXEDCASE\\\u00E9T\u00C9", KEY_ALL_ACCESS, &disposition);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  EXPECT_EQ(SubKeys(key_), std::vector<std::u16string>{u"MixedCase"});
  HKEY mixed = Open(u"mixedcase", KEY_READ);
  EXPECT_EQ(SubKeys(mixed), std::vector<std::u16string>{u"\u00C9t\u00E9"});
  RegCloseKey(mixed);

  ASSERT_EQ(SetDword(sub, u"ValueName", 1), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(sub, u"VALUENAME", 2), ERROR_SUCCESS);
  EXPECT_EQ(ValueNames(sub), std::vector<std::u16string>{u"ValueName"}) << "the first spelling stays";
  DWORD value = 0;
  DWORD size = sizeof value;
  EXPECT_EQ(RegQueryValueExW(sub, u"valuename", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(value, 2u);
  RegCloseKey(sub);
}

TEST_F(Registry, CreateMakesIntermediateKeysAndReportsDisposition) {
  DWORD disposition = 0;
  HKEY deep = Create(u"a\\b\\c", KEY_READ, &disposition);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  RegCloseKey(deep);
  RegCloseKey(Open(u"a\\b", KEY_READ));
  deep = Create(u"a\\b\\c\\", KEY_READ, &disposition);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY) << "a trailing backslash names the same key";
  RegCloseKey(deep);
  HKEY missing = reinterpret_cast<HKEY>(1);
  EXPECT_EQ(RegOpenKeyExW(key_, u"a\\x", 0, KEY_READ, &missing), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(missing, nullptr);
}

TEST_F(Registry, BadPathsAreRefused) {
  const std::u16string tooLong(W32_MAX_KEY_NAME + 1, u'k');
  const std::u16string longest(W32_MAX_KEY_NAME, u'k');
  struct Case {
    std::u16string path;
    LSTATUS expected;
  };
  const Case cases[] = {
      {u"\\leading", ERROR_BAD_PATHNAME},
      {u"a\\\\b", ERROR_INVALID_PARAMETER},
      {tooLong, ERROR_INVALID_PARAMETER},
      {longest, ERROR_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8(c.path));
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExW(key_, c.path.c_str(), 0, nullptr, 0, KEY_READ, nullptr, &key, nullptr), c.expected);
    if (key != nullptr) RegCloseKey(key);
    key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(key_, c.path.c_str(), 0, KEY_READ, &key), c.expected);
    if (key != nullptr) RegCloseKey(key);
  }
  HKEY key = nullptr;
  EXPECT_EQ(RegCreateKeyExW(key_, nullptr, 0, nullptr, 0, KEY_READ, nullptr, &key, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegDeleteKeyW(key_, nullptr), ERROR_INVALID_PARAMETER);
}

TEST_F(Registry, UnsupportedOptionsAreLoud) {
  HKEY key = nullptr;
  EXPECT_EQ(RegCreateKeyExW(key_, u"v", 0, nullptr, REG_OPTION_VOLATILE, KEY_READ, nullptr, &key, nullptr),
            ERROR_CALL_NOT_IMPLEMENTED);
  EXPECT_EQ(RegOpenKeyExW(key_, u"v", REG_OPTION_OPEN_LINK, KEY_READ, &key), ERROR_CALL_NOT_IMPLEMENTED);
  EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"x", 0, KEY_READ, &key), ERROR_CALL_NOT_IMPLEMENTED);
  EXPECT_EQ(RegOpenKeyExW(HKEY_USERS, u"x", 0, KEY_READ, &key), ERROR_CALL_NOT_IMPLEMENTED);
  EXPECT_EQ(key, nullptr);
}

// Which operations a handle opened with a given access may do. Creating and deleting subkeys
// are checked against the keys' security (which allows everything), not against the handle.
TEST_F(Registry, HandleAccessIsChecked) {
  enum Op { kQuery, kSet, kDeleteValue, kEnumKeys, kEnumValues, kInfo, kCreateSub, kDeleteSub, kOps };
  const char* const opNames[kOps] = {"query", "set", "delete value", "enum keys", "enum values", "info", "create sub", "delete sub"};
  struct Case {
    const char* name;
    REGSAM access;
    bool allowed[kOps];
  };
  const Case cases[] = {
      {"KEY_READ", KEY_READ, {true, false, false, true, true, true, true, true}},
      {"KEY_WRITE", KEY_WRITE, {false, true, true, false, false, false, true, true}},
      {"KEY_QUERY_VALUE", KEY_QUERY_VALUE, {true, false, false, false, true, true, true, true}},
      {"KEY_SET_VALUE", KEY_SET_VALUE, {false, true, true, false, false, false, true, true}},
      {"KEY_ENUMERATE_SUB_KEYS", KEY_ENUMERATE_SUB_KEYS, {false, false, false, true, false, false, true, true}},
      {"KEY_CREATE_SUB_KEY", KEY_CREATE_SUB_KEY, {false, false, false, false, false, false, true, true}},
      {"KEY_ALL_ACCESS", KEY_ALL_ACCESS, {true, true, true, true, true, true, true, true}},
      {"GENERIC_READ", GENERIC_READ, {true, false, false, true, true, true, true, true}},
      {"GENERIC_WRITE", GENERIC_WRITE, {false, true, true, false, false, false, true, true}},
      {"none", 0, {false, false, false, false, false, false, true, true}},
  };
  HKEY setup = Create(u"target");
  ASSERT_EQ(SetDword(setup, u"v", 1), ERROR_SUCCESS);
  RegCloseKey(Create(u"target\\child"));
  for (const Case& c : cases) {
    HKEY key = Open(u"target", c.access);
    ASSERT_EQ(SetDword(setup, u"gone", 1), ERROR_SUCCESS);
    WCHAR name[64];
    DWORD length = 64;
    DWORD size = 4;
    LSTATUS results[kOps];
    results[kQuery] = RegQueryValueExW(key, u"v", nullptr, nullptr, nullptr, &size);
    results[kSet] = SetDword(key, u"v", 2);
    results[kDeleteValue] = RegDeleteValueW(key, u"gone");
    results[kEnumKeys] = RegEnumKeyExW(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr);
    length = 64;
    results[kEnumValues] = RegEnumValueW(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr);
    results[kInfo] = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
    HKEY sub = nullptr;
    results[kCreateSub] = RegCreateKeyExW(key, u"made", 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr);
    if (sub != nullptr) RegCloseKey(sub);
    results[kDeleteSub] = RegDeleteKeyW(key, u"made");
    for (int op = 0; op < kOps; ++op)
      EXPECT_EQ(results[op], c.allowed[op] ? ERROR_SUCCESS : ERROR_ACCESS_DENIED) << c.name << ": " << opNames[op];
    RegCloseKey(key);
  }
  RegCloseKey(setup);
}

TEST_F(Registry, HandlesAreCheckedForType) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  HKEY closed = Create(u"closed");
  ASSERT_EQ(RegCloseKey(closed), ERROR_SUCCESS);
  struct Case {
    const char* name;
    HKEY key;
  };
  const Case cases[] = {
      {"event", reinterpret_cast<HKEY>(event)},
      {"null", nullptr},
      {"closed key", closed},
      {"never issued", reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x7FFFFF))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HKEY opened = nullptr;
    DWORD size = 4;
    WCHAR name[8];
    DWORD length = 8;
    EXPECT_EQ(RegOpenKeyExW(c.key, u"x", 0, KEY_READ, &opened), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegQueryValueExW(c.key, u"x", nullptr, nullptr, nullptr, &size), ERROR_INVALID_HANDLE);
    EXPECT_EQ(SetDword(c.key, u"x", 1), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegEnumKeyExW(c.key, 0, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(c.key), ERROR_INVALID_HANDLE);
  }
  EXPECT_TRUE(SetEvent(event)) << "RegCloseKey left the event alone";
  EXPECT_TRUE(CloseHandle(event));
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
  HKEY same = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, nullptr, 0, KEY_READ, &same), ERROR_SUCCESS);
  EXPECT_EQ(same, HKEY_CURRENT_USER) << "no subkey on a predefined key gives that key";
}

TEST_F(Registry, KeyWithSubkeysCannotBeDeleted) {
  RegCloseKey(Create(u"parent\\child"));
  EXPECT_EQ(RegDeleteKeyW(key_, u"parent"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKeyW(key_, u"PARENT\\Child"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyW(key_, u"parent\\child"), ERROR_FILE_NOT_FOUND);
  HKEY parent = Open(u"parent", KEY_SET_VALUE);
  ASSERT_EQ(SetDword(parent, u"v", 1), ERROR_SUCCESS);
  RegCloseKey(parent);
  EXPECT_EQ(RegDeleteKeyW(key_, u"parent"), ERROR_SUCCESS) << "values go with their key";
  HKEY gone = nullptr;
  EXPECT_EQ(RegOpenKeyExW(key_, u"parent", 0, KEY_READ, &gone), ERROR_FILE_NOT_FOUND);
}

TEST_F(Registry, DeleteTreeTakesEverythingBelow) {
  HKEY deep = Create(u"tree\\a\\b");
  ASSERT_EQ(SetDword(deep, u"v", 1), ERROR_SUCCESS);
  RegCloseKey(Create(u"tree\\c"));
  HKEY tree = Open(u"tree", KEY_READ);
  ASSERT_EQ(SetDword(key_, u"kept", 1), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteTreeW(tree, nullptr), ERROR_ACCESS_DENIED) << "KEY_READ lacks DELETE";
  EXPECT_EQ(RegDeleteTreeW(key_, u"tree"), ERROR_SUCCESS);
  EXPECT_EQ(SetDword(deep, u"v", 2), ERROR_KEY_DELETED);
  WCHAR name[8];
  DWORD length = 8;
  EXPECT_EQ(RegEnumKeyExW(tree, 0, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
  EXPECT_EQ(SubKeys(key_), std::vector<std::u16string>{});
  EXPECT_EQ(ValueNames(key_), std::vector<std::u16string>{u"kept"});
  RegCloseKey(Create(u"again\\x"));
  EXPECT_EQ(RegDeleteTreeW(key_, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(SubKeys(key_), std::vector<std::u16string>{});
  EXPECT_EQ(ValueNames(key_), std::vector<std::u16string>{}) << "the key itself stays, empty";
  EXPECT_EQ(RegDeleteTreeW(key_, u"missing"), ERROR_FILE_NOT_FOUND);
  RegCloseKey(tree);
  RegCloseKey(deep);
}

TEST_F(Registry, MachineRootHoldsOnlyItsHives) {
  HKEY key = nullptr;
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"NewHive", 0, nullptr, 0, KEY_READ, nullptr, &key, nullptr),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE"), ERROR_ACCESS_DENIED);
  DWORD disposition = 0;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\TavornTest\\Hives", 0, nullptr, 0, KEY_READ, nullptr,
                            &key, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  RegCloseKey(key);
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\TavornTest\\Hives"), ERROR_SUCCESS);
}

TEST_F(Registry, EnumerationOrderAndEnd) {
  for (const char16_t* name : {u"beta", u"Alpha", u"_under", u"gamma", u"DELTA"}) RegCloseKey(Create(name));
  EXPECT_EQ(SubKeys(key_), (std::vector<std::u16string>{u"Alpha", u"beta", u"DELTA", u"gamma", u"_under"}))
      << "subkeys sort by their upper-case names";
  for (const char16_t* name : {u"z", u"a", u"m"}) ASSERT_EQ(SetDword(key_, name, 1), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(key_, u"a", 2), ERROR_SUCCESS);
  EXPECT_EQ(ValueNames(key_), (std::vector<std::u16string>{u"z", u"a", u"m"})) << "values keep the order of creation";
  ASSERT_EQ(RegDeleteValueW(key_, u"z"), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(key_, u"Z", 1), ERROR_SUCCESS);
  EXPECT_EQ(ValueNames(key_), (std::vector<std::u16string>{u"a", u"m", u"Z"}));

  // Name buffers: exactly the length is one too short (the terminator); a short data buffer
  // gives the size it needs.
  WCHAR name[8];
  DWORD length = 5;
  EXPECT_EQ(RegEnumKeyExW(key_, 0, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  length = 6;
  EXPECT_EQ(RegEnumKeyExW(key_, 0, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(length, 5u);
  EXPECT_EQ(std::u16string(name), u"Alpha");
  BYTE data[4];
  DWORD size = 3;
  DWORD type = 0;
  length = 8;
  EXPECT_EQ(RegEnumValueW(key_, 1, name, &length, nullptr, &type, data, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(type, REG_DWORD);
  length = 8;
  EXPECT_EQ(RegEnumValueW(key_, 3, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  length = 8;
  EXPECT_EQ(RegEnumKeyExW(key_, 5, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
}

TEST_F(Registry, InfoCountsAndLongestNames) {
  WCHAR keyClass[] = u"classy";
  HKEY sub = nullptr;
  ASSERT_EQ(RegCreateKeyExW(key_, u"abcdef", 0, keyClass, 0, KEY_READ, nullptr, &sub, nullptr), ERROR_SUCCESS);
  RegCloseKey(sub);
  RegCloseKey(Create(u"a"));
  ASSERT_EQ(Set(key_, u"n", REG_BINARY, Bytes(10, 1)), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(key_, u"longer name", 1), ERROR_SUCCESS);
  DWORD subKeys = 0, maxSubKey = 0, maxClass = 0, values = 0, maxValueName = 0, maxValue = 0;
  FILETIME written{};
  ASSERT_EQ(RegQueryInfoKeyW(key_, nullptr, nullptr, nullptr, &subKeys, &maxSubKey, &maxClass, &values,
                             &maxValueName, &maxValue, nullptr, &written),
            ERROR_SUCCESS);
  EXPECT_EQ(subKeys, 2u);
  EXPECT_EQ(maxSubKey, 6u);
  EXPECT_EQ(maxClass, 6u);
  EXPECT_EQ(values, 2u);
  EXPECT_EQ(maxValueName, 11u);
  EXPECT_EQ(maxValue, 10u);
  EXPECT_NE(written.dwHighDateTime, 0u);

  HKEY classy = Open(u"abcdef", KEY_READ);
  WCHAR text[8];
  DWORD length = 6;
  EXPECT_EQ(RegQueryInfoKeyW(classy, text, &length, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_MORE_DATA);
  length = 8;
  EXPECT_EQ(RegQueryInfoKeyW(classy, text, &length, nullptr, &subKeys, nullptr, nullptr, &values, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(text), u"classy");
  EXPECT_EQ(length, 6u);
  EXPECT_EQ(subKeys, 0u);
  EXPECT_EQ(values, 0u);
  RegCloseKey(classy);
}

TEST_F(Registry, DeletedKeyIsReportedOnOtherHandles) {
  HKEY first = Create(u"doomed");
  HKEY second = Open(u"doomed", KEY_ALL_ACCESS);
  ASSERT_EQ(SetDword(second, u"v", 1), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteKeyW(first, u""), ERROR_SUCCESS) << "an empty subkey deletes the key itself";
  DWORD size = 4;
  WCHAR name[8];
  DWORD length = 8;
  HKEY sub = nullptr;
  EXPECT_EQ(RegQueryValueExW(second, u"v", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
  EXPECT_EQ(SetDword(second, u"v", 2), ERROR_KEY_DELETED);
  EXPECT_EQ(RegDeleteValueW(second, u"v"), ERROR_KEY_DELETED);
  EXPECT_EQ(RegEnumValueW(second, 0, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
  EXPECT_EQ(RegQueryInfoKeyW(second, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_KEY_DELETED);
  EXPECT_EQ(RegCreateKeyExW(second, u"sub", 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr), ERROR_KEY_DELETED);
  EXPECT_EQ(RegOpenKeyExW(second, u"", 0, KEY_READ, &sub), ERROR_KEY_DELETED);

  HKEY again = Create(u"doomed");
  EXPECT_EQ(SetDword(again, u"v", 3), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExW(second, u"v", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED)
      << "a new key of the same name is another key";
  EXPECT_EQ(RegCloseKey(second), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(first), ERROR_SUCCESS);
  RegCloseKey(again);
}

// Processes sharing the store.

DWORD CountValues(HKEY key) {
  DWORD values = 0;
  EXPECT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  return values;
}

// Every value PREFIX0..PREFIX(count-1) holds its index.
void ExpectValues(HKEY key, const std::string& prefix, DWORD count) {
  for (DWORD i = 0; i < count; ++i) {
    const std::u16string name = w32::Utf8ToUtf16(prefix + std::to_string(i));
    DWORD value = 0xFFFFFFFF;
    DWORD size = sizeof value;
    ASSERT_EQ(RegQueryValueExW(key, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
              ERROR_SUCCESS)
        << prefix << i;
    ASSERT_EQ(value, i) << prefix << i;
  }
}

TEST_F(Registry, TwoWritingProcessesLoseNothing) {
  const std::string key = Utf8(path_) + "\\shared";
  ChildProcess first({W32_REGISTRY_WRITER, key, "first", "1000"});
  ChildProcess second({W32_REGISTRY_WRITER, key, "second", "1000"});
  std::string line;
  while ((line = first.ReadLine()) != "done") ASSERT_EQ(line.find("error"), std::string::npos) << line;
  while ((line = second.ReadLine()) != "done") ASSERT_EQ(line.find("error"), std::string::npos) << line;
  // The second child inherited the first one's pipes, so it ends first.
  EXPECT_EQ(second.Finish(), 0);
  EXPECT_EQ(first.Finish(), 0);
  HKEY shared = Open(u"shared", KEY_READ);
  EXPECT_EQ(CountValues(shared), 2000u);
  ExpectValues(shared, "first", 1000);
  ExpectValues(shared, "second", 1000);
  RegCloseKey(shared);
}

TEST_F(Registry, ValueWrittenByAnotherProcessIsSeenAtOnce) {
  ChildProcess writer({W32_REGISTRY_WRITER, Utf8(path_), "seen", "1"});
  ASSERT_EQ(writer.ReadLine(), "0");
  DWORD value = 0xFFFFFFFF;
  DWORD size = sizeof value;
  EXPECT_EQ(RegQueryValueExW(key_, u"seen0", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(writer.ReadLine(), "done");
  EXPECT_EQ(writer.Finish(), 0);
}

TEST_F(Registry, KilledWriterLeavesEveryCommittedValue) {
  ChildProcess writer({W32_REGISTRY_WRITER, Utf8(path_), "k", "1000000"});
  DWORD committed = 0;
  for (; committed < 300; ++committed) ASSERT_EQ(writer.ReadLine(), std::to_string(committed));
  writer.Kill(SIGKILL);
  writer.Finish();
  const DWORD count = CountValues(key_);
  EXPECT_GE(count, committed);
  ExpectValues(key_, "k", count);
  ASSERT_EQ(SetDword(key_, u"after", 1), ERROR_SUCCESS) << "the store takes changes again";
}

}  // namespace

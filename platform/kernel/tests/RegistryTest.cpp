// The kernel's registry calls on the registry of the system root, the device-interface and
// device keys, and what user mode (tavorn-reg) reads of what the kernel side wrote.
#include <wdm.h>

#include <w32/winreg.h>

#include "KernelTest.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// {6994AD04-93EF-11D0-A3CC-00A0C9223196}
constexpr GUID kAudioCategory = {0x6994AD04, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};

class RegistryTest : public KernelTest {
 protected:
  // Every test starts without the keys the tests make.
  void SetUp() override {
    for (PCWSTR path : {u"Software\\KernelTest", u"Software\\KernelEnumerationTest"})
      RegDeleteTreeW(HKEY_LOCAL_MACHINE, path);
  }

  static NTSTATUS Open(PCWSTR path, ACCESS_MASK access, HANDLE* key, HANDLE root = nullptr) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
    return ZwOpenKey(key, access, &attributes);
  }

  static NTSTATUS Create(PCWSTR path, HANDLE* key, ULONG* disposition, HANDLE root = nullptr) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
    return ZwCreateKey(key, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, disposition);
  }

  static NTSTATUS SetString(HANDLE key, PCWSTR name, PCWSTR text) {
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name);
    ULONG bytes = 0;
    while (text[bytes / 2] != 0) bytes += 2;
    return ZwSetValueKey(key, &valueName, 0, REG_SZ, const_cast<PWSTR>(text), bytes + 2);
  }

  static NTSTATUS SetRaw(HANDLE key, PCWSTR name, ULONG type, const void* data, ULONG size) {
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name);
    return ZwSetValueKey(key, &valueName, 0, type, const_cast<void*>(data), size);
  }

  // Runs tavorn-reg with the arguments and returns what it printed.
  static std::string RunRegTool(const std::string& arguments) {
    const std::string command = std::string(TAVORN_REG) + " " + arguments + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return "cannot run tavorn-reg";
    std::string output;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    pclose(pipe);
    return output;
  }
};

TEST_F(RegistryTest, OpenAndCreateFollowTheKernelRules) {
  HANDLE key = nullptr;
  ULONG disposition = 0;
  struct Case {
    const char* what;
    std::function<NTSTATUS()> call;
    NTSTATUS expected;
  } const cases[] = {
      {"open a missing key", [&] { return Open(u"\\Registry\\Machine\\Software\\KernelTest", KEY_READ, &key); },
       STATUS_OBJECT_NAME_NOT_FOUND},
      {"create under a missing parent",
       [&] { return Create(u"\\Registry\\Machine\\Software\\KernelTest\\Child", &key, &disposition); },
       STATUS_OBJECT_NAME_NOT_FOUND},
      {"create a key", [&] { return Create(u"\\Registry\\Machine\\Software\\KernelTest", &key, &disposition); },
       STATUS_SUCCESS},
      {"a root other than the machine",
       [&] { return Open(u"\\Registry\\User\\Software", KEY_READ, &key); }, STATUS_NOT_IMPLEMENTED},
      {"not a registry path", [&] { return Open(u"\\Device\\Foo", KEY_READ, &key); }, STATUS_OBJECT_PATH_NOT_FOUND},
  };
  for (const Case& c : cases) {
    key = nullptr;
    EXPECT_EQ(c.call(), c.expected) << c.what;
    if (key != nullptr) {
      EXPECT_EQ(disposition, ULONG(REG_CREATED_NEW_KEY)) << c.what;
      EXPECT_LT(reinterpret_cast<intptr_t>(key), 0) << "a kernel handle has its top bit set";
      EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
      EXPECT_EQ(ZwClose(key), STATUS_INVALID_HANDLE) << "closed twice";
    }
  }
  HANDLE parent = nullptr, child = nullptr;
  ASSERT_EQ(Create(u"\\REGISTRY\\MACHINE\\software\\kerneltest", &parent, &disposition), STATUS_SUCCESS);
  EXPECT_EQ(disposition, ULONG(REG_OPENED_EXISTING_KEY));
  ASSERT_EQ(Create(u"Child", &child, &disposition, parent), STATUS_SUCCESS);  // relative to a handle
  EXPECT_EQ(disposition, ULONG(REG_CREATED_NEW_KEY));
  ZwClose(child);
  ASSERT_EQ(Open(u"\\Registry\\Machine\\Software\\KernelTest\\CHILD", KEY_READ, &child), STATUS_SUCCESS);
  ZwClose(child);
  EXPECT_EQ(Open(u"\\Child", KEY_READ, &child, parent), STATUS_OBJECT_PATH_NOT_FOUND);
  ZwClose(parent);
  EXPECT_EQ(ZwClose(nullptr), STATUS_INVALID_HANDLE);
}

TEST_F(RegistryTest, PartialValueInformationAnswersEveryBufferSize) {
  HANDLE key = nullptr;
  ASSERT_EQ(Create(u"\\Registry\\Machine\\Software\\KernelTest", &key, nullptr), STATUS_SUCCESS);
  UCHAR format[48];
  for (size_t i = 0; i < sizeof format; ++i) format[i] = static_cast<UCHAR>(i + 1);
  ASSERT_EQ(SetRaw(key, u"{f19f064d-082c-4e27-bc73-6882a1bb8e4c},0", REG_BINARY, format, sizeof format),
            STATUS_SUCCESS);
  const ULONG header = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
  ASSERT_EQ(header, 12u);
  struct Case {
    ULONG length;
    NTSTATUS expected;
    ULONG copied;  // data bytes that must be in the buffer
  } const cases[] = {
      {0, STATUS_BUFFER_TOO_SMALL, 0},         {header - 1, STATUS_BUFFER_TOO_SMALL, 0},
      {header, STATUS_BUFFER_OVERFLOW, 0},     {header + 47, STATUS_BUFFER_OVERFLOW, 47},
      {header + 48, STATUS_SUCCESS, 48},       {64 + 15, STATUS_SUCCESS, 48},
  };
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"{F19F064D-082C-4E27-BC73-6882A1BB8E4C},0");  // names ignore case
  for (const Case& c : cases) {
    std::vector<UCHAR> buffer(c.length + 1, 0xEE);
    ULONG result = 0;
    EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer.data(), c.length, &result), c.expected)
        << c.length;
    EXPECT_EQ(result, header + 48) << c.length;
    if (c.length >= header) {
      auto* information = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer.data());
      EXPECT_EQ(information->Type, ULONG(REG_BINARY));
      EXPECT_EQ(information->DataLength, 48u);
      EXPECT_EQ(std::memcmp(information->Data, format, c.copied), 0) << c.length;
    }
    EXPECT_EQ(buffer[c.length], 0xEE) << "written past the buffer of " << c.length;
  }
  RtlInitUnicodeString(&name, u"missing");
  ULONG result = 0;
  UCHAR small[16];
  EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValuePartialInformation, small, sizeof small, &result),
            STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValueFullInformation, small, sizeof small, &result),
            STATUS_NOT_IMPLEMENTED);
  ZwClose(key);
}

TEST_F(RegistryTest, EnumerateKeyGivesBasicInformationUntilNoMoreEntries) {
  HANDLE root = nullptr;
  ASSERT_EQ(Create(u"\\Registry\\Machine\\Software\\KernelEnumerationTest", &root, nullptr), STATUS_SUCCESS);
  for (PCWSTR name : {u"{0.0.0.00000000}.{b}", u"{0.0.0.00000000}.{a}"}) {
    HANDLE child = nullptr;
    ASSERT_EQ(Create(name, &child, nullptr, root), STATUS_SUCCESS);
    ZwClose(child);
  }
  const ULONG header = offsetof(KEY_BASIC_INFORMATION, Name);
  std::vector<std::u16string> names;
  for (ULONG index = 0;; ++index) {
    UCHAR buffer[16 + 150 * 2];
    ULONG result = 0;
    const NTSTATUS status = ZwEnumerateKey(root, index, KeyBasicInformation, buffer, sizeof buffer, &result);
    if (status == STATUS_NO_MORE_ENTRIES) break;
    ASSERT_EQ(status, STATUS_SUCCESS) << index;
    auto* information = reinterpret_cast<PKEY_BASIC_INFORMATION>(buffer);
    EXPECT_EQ(result, header + information->NameLength);
    names.emplace_back(information->Name, information->NameLength / 2);
  }
  EXPECT_EQ(names, (std::vector<std::u16string>{u"{0.0.0.00000000}.{a}", u"{0.0.0.00000000}.{b}"}));
  struct Case {
    ULONG length;
    NTSTATUS expected;
  } const cases[] = {{header - 1, STATUS_BUFFER_TOO_SMALL}, {header + 10, STATUS_BUFFER_OVERFLOW},
                     {header + 40, STATUS_SUCCESS}};
  for (const Case& c : cases) {
    std::vector<UCHAR> buffer(c.length);
    ULONG result = 0;
    EXPECT_EQ(ZwEnumerateKey(root, 0, KeyBasicInformation, buffer.data(), c.length, &result), c.expected) << c.length;
    EXPECT_EQ(result, header + 40) << c.length;
  }
  ZwClose(root);
}

struct QueryContext {
  std::vector<std::pair<ULONG, std::u16string>> strings;
  std::vector<ULONG> dwords;
};

NTSTATUS NTAPI CollectValue(PWSTR, ULONG type, PVOID data, ULONG length, PVOID context, PVOID entryContext) {
  auto* collected = static_cast<QueryContext*>(context);
  if (entryContext != nullptr && *static_cast<ULONG*>(entryContext) != type) return STATUS_OBJECT_TYPE_MISMATCH;
  if (type == REG_DWORD) {
    if (length != 4) return STATUS_UNSUCCESSFUL;
    collected->dwords.push_back(*static_cast<ULONG*>(data));
  } else {
    collected->strings.push_back({type, std::u16string(static_cast<PWSTR>(data), length / 2)});
  }
  return STATUS_SUCCESS;
}

TEST_F(RegistryTest, QueryRegistryValuesCallsTheRoutineAsDocumented) {
  HANDLE key = nullptr;
  ASSERT_EQ(Create(u"\\Registry\\Machine\\Software\\KernelTest", &key, nullptr), STATUS_SUCCESS);
  const ULONG state = 1;
  ASSERT_EQ(SetRaw(key, u"DeviceState", REG_DWORD, &state, 4), STATUS_SUCCESS);
  ASSERT_EQ(SetString(key, u"Name", u"Line 1/2"), STATUS_SUCCESS);
  const char16_t multi[] = u"first\0second\0";
  ASSERT_EQ(SetRaw(key, u"List", REG_MULTI_SZ, multi, sizeof multi), STATUS_SUCCESS);
  const char16_t unterminated[] = {u'a', u'b'};
  ASSERT_EQ(SetRaw(key, u"Raw", REG_SZ, unterminated, sizeof unterminated), STATUS_SUCCESS);

  ULONG expectSz = REG_SZ, expectDword = REG_DWORD;
  struct Case {
    const char* what;
    PCWSTR name;
    ULONG flags;
    ULONG* expectType;
    NTSTATUS expected;
    std::vector<std::u16string> strings;
    std::vector<ULONG> dwords;
  } const cases[] = {
      {"a DWORD", u"DeviceState", RTL_QUERY_REGISTRY_REQUIRED, &expectDword, STATUS_SUCCESS, {}, {1}},
      {"a string with its terminator", u"Name", RTL_QUERY_REGISTRY_REQUIRED, &expectSz, STATUS_SUCCESS,
       {std::u16string(u"Line 1/2\0", 9)}, {}},
      {"a string stored without one", u"Raw", RTL_QUERY_REGISTRY_REQUIRED, &expectSz, STATUS_SUCCESS, {u"ab"}, {}},
      {"a multi-string, one call per string", u"List", RTL_QUERY_REGISTRY_REQUIRED, nullptr, STATUS_SUCCESS,
       {std::u16string(u"first\0", 6), std::u16string(u"second\0", 7)}, {}},
      {"a multi-string kept whole", u"List", RTL_QUERY_REGISTRY_REQUIRED | RTL_QUERY_REGISTRY_NOEXPAND, nullptr,
       STATUS_SUCCESS, {std::u16string(multi, 14)}, {}},
      {"the routine refuses the type", u"Name", RTL_QUERY_REGISTRY_REQUIRED, &expectDword,
       STATUS_OBJECT_TYPE_MISMATCH, {}, {}},
      {"a required value that is missing", u"Missing", RTL_QUERY_REGISTRY_REQUIRED, nullptr,
       STATUS_OBJECT_NAME_NOT_FOUND, {}, {}},
      {"an optional value that is missing", u"Missing", 0, nullptr, STATUS_SUCCESS, {}, {}},
      {"an unsupported flag", u"Name", RTL_QUERY_REGISTRY_DIRECT, nullptr, STATUS_NOT_IMPLEMENTED, {}, {}},
  };
  for (const Case& c : cases) {
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    table[0].QueryRoutine = CollectValue;
    table[0].Flags = c.flags;
    table[0].Name = const_cast<PWSTR>(c.name);
    table[0].EntryContext = c.expectType;
    table[0].DefaultType = REG_NONE;
    QueryContext collected;
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_HANDLE, static_cast<PCWSTR>(key), table, &collected, nullptr),
              c.expected)
        << c.what;
    std::vector<std::u16string> strings;
    for (const auto& [type, text] : collected.strings) {
      EXPECT_EQ(type, ULONG(c.name == std::u16string(u"List") && (c.flags & RTL_QUERY_REGISTRY_NOEXPAND) ? REG_MULTI_SZ
                                                                                                       : REG_SZ))
          << c.what;
      strings.push_back(text);
    }
    EXPECT_EQ(strings, c.strings) << c.what;
    EXPECT_EQ(collected.dwords, c.dwords) << c.what;
  }
  RTL_QUERY_REGISTRY_TABLE table[2] = {};
  table[0].QueryRoutine = CollectValue;
  table[0].Name = const_cast<PWSTR>(u"Name");
  EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, u"\\Registry\\Machine\\Software", table, nullptr, nullptr),
            STATUS_NOT_IMPLEMENTED);
  ZwClose(key);
}

TEST_F(RegistryTest, RegistryCallsAreRefusedAbovePassiveLevel) {
  HANDLE key = nullptr;
  ASSERT_EQ(Create(u"\\Registry\\Machine\\Software\\KernelTest", &key, nullptr), STATUS_SUCCESS);
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"Value");
  ULONG value = 5, result = 0;
  UCHAR buffer[64];
  struct Case {
    const char* what;
    std::function<NTSTATUS()> call;
  } const cases[] = {
      {"ZwOpenKey", [&] { HANDLE other; return Open(u"\\Registry\\Machine\\Software", KEY_READ, &other); }},
      {"ZwSetValueKey", [&] { return ZwSetValueKey(key, &name, 0, REG_DWORD, &value, 4); }},
      {"ZwQueryValueKey",
       [&] { return ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof buffer, &result); }},
      {"ZwEnumerateKey", [&] { return ZwEnumerateKey(key, 0, KeyBasicInformation, buffer, sizeof buffer, &result); }},
      {"ZwClose", [&] { return ZwClose(key); }},
  };
  for (KIRQL irql : {KIRQL(APC_LEVEL), KIRQL(DISPATCH_LEVEL)}) {
    for (const Case& c : cases) {
      KIRQL old;
      KeRaiseIrql(irql, &old);
      const NTSTATUS status = c.call();
      KeLowerIrql(old);
      EXPECT_EQ(status, STATUS_UNSUCCESSFUL) << c.what << " at " << int(irql);
      const std::vector<std::string> violations = Violations();
      ASSERT_EQ(violations.size(), 1u) << c.what;
      EXPECT_EQ(violations[0].rfind(c.what, 0), 0u) << violations[0];
    }
  }
  EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);  // the refused close left the handle open
}

TEST_F(RegistryTest, InterfaceAndDeviceKeysLiveWhereWindowsKeepsThemAndUserModeReadsThem) {
  PDRIVER_OBJECT bus = nt::CreateDriverObject(u"ostrel");
  ASSERT_NE(bus, nullptr);
  PDEVICE_OBJECT pdo = nullptr;
  ASSERT_EQ(IoCreateDevice(bus, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &pdo), STATUS_SUCCESS);
  UNICODE_STRING reference;
  RtlInitUnicodeString(&reference, u"PcmRenderer_01_02");
  UNICODE_STRING link{};
  // Not yet a physical device object.
  EXPECT_EQ(IoRegisterDeviceInterface(pdo, &kAudioCategory, &reference, &link), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(Violations().size(), 1u);
  ASSERT_EQ(nt::SetDeviceInstancePath(pdo, u"USB\\VID_1234&PID_0001&MI_01\\6&2B1&0&0001"), STATUS_SUCCESS);
  ASSERT_EQ(IoRegisterDeviceInterface(pdo, &kAudioCategory, &reference, &link), STATUS_SUCCESS);
  const std::u16string expectedLink =
      u"\\??\\USB#VID_1234&PID_0001&MI_01#6&2B1&0&0001#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\PcmRenderer_01_02";
  EXPECT_EQ(std::u16string(link.Buffer, link.Length / 2), expectedLink);
  EXPECT_EQ(link.MaximumLength, link.Length + 2);

  // Registering again gives the same link; until enabled the interface is not listed.
  UNICODE_STRING again{};
  ASSERT_EQ(IoRegisterDeviceInterface(pdo, &kAudioCategory, &reference, &again), STATUS_SUCCESS);
  EXPECT_EQ(RtlEqualUnicodeString(&link, &again, FALSE), TRUE);
  RtlFreeUnicodeString(&again);
  EXPECT_TRUE(nt::EnabledDeviceInterfaces(kAudioCategory).empty());
  ASSERT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);
  EXPECT_EQ(nt::EnabledDeviceInterfaces(kAudioCategory), std::vector<std::u16string>{expectedLink});
  EXPECT_EQ(nt::DeviceOfInterface(expectedLink), pdo);

  HANDLE key = nullptr;
  ASSERT_EQ(IoOpenDeviceInterfaceRegistryKey(&link, KEY_ALL_ACCESS, &key), STATUS_SUCCESS);
  ASSERT_EQ(SetString(key, u"CLSID", u"{17CCA71B-ECD7-11D0-B908-00A0C9223196}"), STATUS_SUCCESS);
  ASSERT_EQ(SetString(key, u"FriendlyName", u"Analog Out 1/2"), STATUS_SUCCESS);
  ZwClose(key);
  ASSERT_EQ(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DEVICE, KEY_READ | KEY_WRITE, &key), STATUS_SUCCESS);
  ASSERT_EQ(SetString(key, u"SoundDevNameAlreadySet_??_USB#VID_1234", u"Analog Out 1/2"), STATUS_SUCCESS);
  ZwClose(key);
  EXPECT_EQ(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key), STATUS_NOT_IMPLEMENTED);

  const std::string interfaceKey =
      "\"HKLM\\SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\{6994AD04-93EF-11D0-A3CC-00A0C9223196}\\"
      "##?#USB#VID_1234&PID_0001&MI_01#6&2B1&0&0001#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\#PcmRenderer_01_02";
  std::string output = RunRegTool("query " + interfaceKey + "\\Device Parameters\"");
  EXPECT_NE(output.find("CLSID    REG_SZ    {17CCA71B-ECD7-11D0-B908-00A0C9223196}"), std::string::npos) << output;
  EXPECT_NE(output.find("FriendlyName    REG_SZ    Analog Out 1/2"), std::string::npos) << output;
  output = RunRegTool("query " + interfaceKey + "\" /v SymbolicLink");
  EXPECT_NE(output.find("\\\\?\\USB#VID_1234&PID_0001&MI_01#6&2B1&0&0001#{6994ad04-93ef-11d0-a3cc-00a0c9223196}"
                        "\\PcmRenderer_01_02"),
            std::string::npos)
      << output;
  output = RunRegTool(
      "query \"HKLM\\SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_1234&PID_0001&MI_01\\6&2B1&0&0001\\Device Parameters\"");
  EXPECT_NE(output.find("SoundDevNameAlreadySet_??_USB#VID_1234    REG_SZ    Analog Out 1/2"), std::string::npos)
      << output;

  RtlFreeUnicodeString(&link);
  IoDeleteDevice(pdo);
  EXPECT_TRUE(nt::EnabledDeviceInterfaces(kAudioCategory).empty());
  nt::DeleteDriverObject(bus);
}

}  // namespace

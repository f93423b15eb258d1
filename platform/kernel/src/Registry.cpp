// The Zw registry calls and RtlQueryRegistryValues on the registry store of the system root,
// through the user-mode registry, with kernel handles of their own.
#include <kernel/registry.h>

#include <w32/winerror.h>
#include <w32/winreg.h>

#include "Kernel.h"
#include "Registry.h"

#include <cstring>
#include <vector>

namespace {

// Kernel handles: the top bit set, the slot index + 1 in the bits above the two low ones.
constexpr uint32_t kKernelHandleBit = 0x80000000u;

struct HandleTable {
  std::mutex lock;
  std::vector<HKEY> keys;  // null: free slot
};

HandleTable& Handles() {
  static HandleTable table;
  return table;
}

HANDLE MakeHandle(size_t index) {
  const uint32_t value = kKernelHandleBit | (static_cast<uint32_t>(index + 1) << 2);
  return reinterpret_cast<HANDLE>(static_cast<intptr_t>(static_cast<int32_t>(value)));
}

// The slot of a handle, or -1 when it is not one of ours.
long SlotOf(HANDLE handle) {
  const auto bits = reinterpret_cast<intptr_t>(handle);
  if (bits >= 0 || bits < INT32_MIN) return -1;
  const uint32_t value = static_cast<uint32_t>(bits);
  if ((value & 3) != 0) return -1;
  return static_cast<long>(((value & ~kKernelHandleBit) >> 2)) - 1;
}

HKEY KeyOf(HANDLE handle) {
  HandleTable& table = Handles();
  std::lock_guard<std::mutex> guard(table.lock);
  const long slot = SlotOf(handle);
  if (slot < 0 || static_cast<size_t>(slot) >= table.keys.size()) return nullptr;
  return table.keys[slot];
}

std::u16string FromCounted(const UNICODE_STRING* string) {
  if (string == nullptr || string->Buffer == nullptr) return {};
  return std::u16string(string->Buffer, string->Length / sizeof(WCHAR));
}

bool StartsWithNoCase(const std::u16string& text, std::u16string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    WCHAR a = text[i], b = prefix[i];
    if (a >= u'a' && a <= u'z') a = static_cast<WCHAR>(a - 32);
    if (b >= u'a' && b <= u'z') b = static_cast<WCHAR>(b - 32);
    if (a != b) return false;
  }
  return true;
}

// Resolves object attributes to a base key and a path below it; STATUS_SUCCESS or the error.
NTSTATUS Resolve(POBJECT_ATTRIBUTES attributes, HKEY* base, std::u16string* path) {
  if (attributes == nullptr) return STATUS_INVALID_PARAMETER;
  const std::u16string name = FromCounted(attributes->ObjectName);
  if (attributes->RootDirectory != nullptr) {
    *base = KeyOf(attributes->RootDirectory);
    if (*base == nullptr) return STATUS_INVALID_HANDLE;
    if (!name.empty() && name[0] == u'\\') return STATUS_OBJECT_PATH_NOT_FOUND;
    *path = name;
    return STATUS_SUCCESS;
  }
  static constexpr std::u16string_view kMachine = u"\\Registry\\Machine";
  if (!StartsWithNoCase(name, kMachine) || (name.size() > kMachine.size() && name[kMachine.size()] != u'\\')) {
    if (StartsWithNoCase(name, u"\\Registry\\")) {
      nt::ReportNotImplemented("a registry root other than \\Registry\\Machine");
      return STATUS_NOT_IMPLEMENTED;
    }
    return STATUS_OBJECT_PATH_NOT_FOUND;
  }
  *base = HKEY_LOCAL_MACHINE;
  *path = name.size() > kMachine.size() ? name.substr(kMachine.size() + 1) : std::u16string();
  return STATUS_SUCCESS;
}

}  // namespace

namespace nt::detail {

NTSTATUS StatusFromWin32(LONG error) {
  switch (static_cast<DWORD>(error)) {
    case ERROR_SUCCESS: return STATUS_SUCCESS;
    case ERROR_FILE_NOT_FOUND: return STATUS_OBJECT_NAME_NOT_FOUND;
    case ERROR_PATH_NOT_FOUND: return STATUS_OBJECT_PATH_NOT_FOUND;
    case ERROR_ACCESS_DENIED: return STATUS_ACCESS_DENIED;
    case ERROR_INVALID_HANDLE: return STATUS_INVALID_HANDLE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return STATUS_INSUFFICIENT_RESOURCES;
    case ERROR_INVALID_PARAMETER: return STATUS_INVALID_PARAMETER;
    case ERROR_MORE_DATA: return STATUS_BUFFER_OVERFLOW;
    case ERROR_NO_MORE_ITEMS: return STATUS_NO_MORE_ENTRIES;
    case ERROR_CALL_NOT_IMPLEMENTED: return STATUS_NOT_IMPLEMENTED;
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_NAME: return STATUS_OBJECT_NAME_INVALID;
    default: return STATUS_UNSUCCESSFUL;
  }
}

HANDLE InsertKeyHandle(HKEY key) {
  HandleTable& table = Handles();
  std::lock_guard<std::mutex> guard(table.lock);
  for (size_t i = 0; i < table.keys.size(); ++i) {
    if (table.keys[i] == nullptr) {
      table.keys[i] = key;
      return MakeHandle(i);
    }
  }
  table.keys.push_back(key);
  return MakeHandle(table.keys.size() - 1);
}

NTSTATUS CreateKeyPath(const std::u16string& path, ACCESS_MASK access, PHANDLE handle) {
  HKEY key = nullptr;
  const LONG error = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, access, nullptr, &key, nullptr);
  if (error != ERROR_SUCCESS) return StatusFromWin32(error);
  *handle = InsertKeyHandle(key);
  return STATUS_SUCCESS;
}

NTSTATUS SetStringValue(const std::u16string& path, const char16_t* name, const std::u16string& text) {
  HKEY key = nullptr;
  LONG error = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
  if (error != ERROR_SUCCESS) return StatusFromWin32(error);
  error = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                         static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)));
  RegCloseKey(key);
  return StatusFromWin32(error);
}

}  // namespace nt::detail

NTSTATUS NTAPI ZwOpenKey(PHANDLE keyHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES objectAttributes) {
  if (!nt::detail::IrqlAtMost(PASSIVE_LEVEL, "ZwOpenKey")) return STATUS_UNSUCCESSFUL;
  HKEY base = nullptr;
  std::u16string path;
  NTSTATUS status = Resolve(objectAttributes, &base, &path);
  if (!NT_SUCCESS(status)) return status;
  HKEY key = nullptr;
  const LONG error = RegOpenKeyExW(base, path.c_str(), 0, desiredAccess, &key);
  if (error != ERROR_SUCCESS) return nt::detail::StatusFromWin32(error);
  *keyHandle = nt::detail::InsertKeyHandle(key);
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI ZwCreateKey(PHANDLE keyHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES objectAttributes, ULONG,
                           PUNICODE_STRING, ULONG createOptions, PULONG disposition) {
  if (!nt::detail::IrqlAtMost(PASSIVE_LEVEL, "ZwCreateKey")) return STATUS_UNSUCCESSFUL;
  HKEY base = nullptr;
  std::u16string path;
  NTSTATUS status = Resolve(objectAttributes, &base, &path);
  if (!NT_SUCCESS(status)) return status;
  while (!path.empty() && path.back() == u'\\') path.pop_back();
  if (path.empty()) return STATUS_OBJECT_NAME_INVALID;
  // Only the last component may be new.
  const size_t split = path.rfind(u'\\');
  if (split != std::u16string::npos) {
    HKEY parent = nullptr;
    const LONG error = RegOpenKeyExW(base, path.substr(0, split).c_str(), 0, KEY_QUERY_VALUE, &parent);
    if (error != ERROR_SUCCESS) return STATUS_OBJECT_NAME_NOT_FOUND;
    RegCloseKey(parent);
  }
  HKEY key = nullptr;
  DWORD created = 0;
  const LONG error =
      RegCreateKeyExW(base, path.c_str(), 0, nullptr, createOptions, desiredAccess, nullptr, &key, &created);
  if (error != ERROR_SUCCESS) return nt::detail::StatusFromWin32(error);
  *keyHandle = nt::detail::InsertKeyHandle(key);
  if (disposition != nullptr) *disposition = created;
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI ZwClose(HANDLE handle) {
  if (!nt::detail::IrqlAtMost(PASSIVE_LEVEL, "ZwClose")) return STATUS_UNSUCCESSFUL;
  HKEY key = nullptr;
  {
    HandleTable& table = Handles();
    std::lock_guard<std::mutex> guard(table.lock);
    const long slot = SlotOf(handle);
    if (slot < 0 || static_cast<size_t>(slot) >= table.keys.size() || table.keys[slot] == nullptr)
      return STATUS_INVALID_HANDLE;
    key = table.keys[slot];
    table.keys[slot] = nullptr;
  }
  RegCloseKey(key);
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI ZwQueryValueKey(HANDLE keyHandle, PUNICODE_STRING valueName,
                               KEY_VALUE_INFORMATION_CLASS keyValueInformationClass, PVOID keyValueInformation,
                               ULONG length, PULONG resultLength) {
  if (!nt::detail::IrqlAtMost(PASSIVE_LEVEL, "ZwQueryValueKey")) return STATUS_UNSUCCESSFUL;
  if (keyValueInformationClass != KeyValuePartialInformation) {
    nt::ReportNotImplemented("ZwQueryValueKey with an information class other than partial");
    return STATUS_NOT_IMPLEMENTED;
  }
  HKEY key = KeyOf(keyHandle);
  if (key == nullptr) return STATUS_INVALID_HANDLE;
  const std::u16string name = FromCounted(valueName);
  DWORD type = 0, size = 0;
  LONG error = RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size);
  if (error != ERROR_SUCCESS) return nt::detail::StatusFromWin32(error);
  std::vector<BYTE> data(size);
  error = RegQueryValueExW(key, name.c_str(), nullptr, &type, data.data(), &size);
  if (error != ERROR_SUCCESS) return nt::detail::StatusFromWin32(error);
  const ULONG header = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
  *resultLength = header + size;
  if (length < header) return STATUS_BUFFER_TOO_SMALL;
  auto* information = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(keyValueInformation);
  information->TitleIndex = 0;
  information->Type = type;
  information->DataLength = size;
  const ULONG room = length - header;
  std::memcpy(information->Data, data.data(), room < size ? room : size);
  return room < size ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS NTAPI ZwSetValueKey(HANDLE keyHandle, PUNICODE_STRING valueName, ULONG, ULONG type, PVOID data,
                             ULONG dataSize) {
  if (!nt::detail::IrqlAtMost(PASSIVE_LEVEL, "ZwSetValueKey")) return STATUS_UNSUCCESSFUL;
  HKEY key = KeyOf(keyHandle);
  if (key == nullptr) return STATUS_INVALID_HANDLE;
  const std::u16string name = FromCounted(valueName);
  return nt::detail::StatusFromWin32(
      RegSetValueExW(key, name.c_str(), 0, type, static_cast<const BYTE*>(data), dataSize));
}

NTSTATUS NTAPI ZwEnumerateKey(HANDLE keyHandle, ULONG index, KEY_INFORMATION_CLASS keyInformationClass,
                              PVOID keyInformation, ULONG length, PULONG resultLength) {
  if (!nt::detail::IrqlAtMost(PASSIVE_LEVEL, "ZwEnumerateKey")) return STATUS_UNSUCCESSFUL;
  if (keyInformationClass != KeyBasicInformation) {
    nt::ReportNotImplemented("ZwEnumerateKey with an information class other than basic");
    return STATUS_NOT_IMPLEMENTED;
  }
  HKEY key = KeyOf(keyHandle);
  if (key == nullptr) return STATUS_INVALID_HANDLE;
  WCHAR name[W32_MAX_KEY_NAME + 1];
  DWORD nameLength = W32_MAX_KEY_NAME + 1;
  FILETIME written{};
  const LONG error = RegEnumKeyExW(key, index, name, &nameLength, nullptr, nullptr, nullptr, &written);
  if (error != ERROR_SUCCESS) return nt::detail::StatusFromWin32(error);
  const ULONG header = offsetof(KEY_BASIC_INFORMATION, Name);
  const ULONG nameBytes = nameLength * sizeof(WCHAR);
  *resultLength = header + nameBytes;
  if (length < header) return STATUS_BUFFER_TOO_SMALL;
  auto* information = static_cast<PKEY_BASIC_INFORMATION>(keyInformation);
  information->LastWriteTime.u.LowPart = written.dwLowDateTime;
  information->LastWriteTime.u.HighPart = static_cast<LONG>(written.dwHighDateTime);
  information->TitleIndex = 0;
  information->NameLength = nameBytes;
  const ULONG room = length - header;
  std::memcpy(information->Name, name, room < nameBytes ? room : nameBytes);
  return room < nameBytes ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

namespace {

// Calls an entry's routine for one value, splitting REG_MULTI_SZ unless NOEXPAND is given.
NTSTATUS CallRoutine(const RTL_QUERY_REGISTRY_TABLE& entry, PWSTR name, ULONG type, BYTE* data, ULONG size,
                     PVOID context) {
  const bool noExpand = (entry.Flags & RTL_QUERY_REGISTRY_NOEXPAND) != 0;
  if (type == REG_MULTI_SZ && !noExpand) {
    auto* text = reinterpret_cast<PWSTR>(data);
    const size_t count = size / sizeof(WCHAR);
    size_t start = 0;
    while (start < count && text[start] != 0) {
      size_t end = start;
      while (end < count && text[end] != 0) ++end;
      const ULONG bytes = static_cast<ULONG>((end - start + (end < count ? 1 : 0)) * sizeof(WCHAR));
      NTSTATUS status = entry.QueryRoutine(name, REG_SZ, text + start, bytes, context, entry.EntryContext);
      if (!NT_SUCCESS(status)) return status;
      start = end + 1;
    }
    return STATUS_SUCCESS;
  }
  if (type == REG_EXPAND_SZ && !noExpand) type = REG_SZ;
  return entry.QueryRoutine(name, type, data, size, context, entry.EntryContext);
}

}  // namespace

NTSTATUS NTAPI RtlQueryRegistryValues(ULONG relativeTo, PCWSTR path, PRTL_QUERY_REGISTRY_TABLE queryTable,
                                      PVOID context, PVOID) {
  if (!nt::detail::IrqlAtMost(PASSIVE_LEVEL, "RtlQueryRegistryValues")) return STATUS_UNSUCCESSFUL;
  if ((relativeTo & ~RTL_REGISTRY_OPTIONAL) != RTL_REGISTRY_HANDLE) {
    nt::ReportNotImplemented("RtlQueryRegistryValues relative to anything but a handle");
    return STATUS_NOT_IMPLEMENTED;
  }
  HKEY key = KeyOf(reinterpret_cast<HANDLE>(const_cast<PWSTR>(path)));
  if (key == nullptr) return STATUS_INVALID_HANDLE;
  constexpr ULONG kSupported = RTL_QUERY_REGISTRY_REQUIRED | RTL_QUERY_REGISTRY_NOEXPAND;
  for (PRTL_QUERY_REGISTRY_TABLE entry = queryTable; entry->QueryRoutine != nullptr || entry->Name != nullptr;
       ++entry) {
    if ((entry->Flags & ~kSupported) != 0 || entry->QueryRoutine == nullptr) {
      nt::ReportNotImplemented("RtlQueryRegistryValues with flags other than REQUIRED and NOEXPAND");
      return STATUS_NOT_IMPLEMENTED;
    }
    if (entry->Name == nullptr) {
      for (DWORD index = 0;; ++index) {
        WCHAR name[W32_MAX_KEY_NAME + 1];
        DWORD nameLength = W32_MAX_KEY_NAME + 1, type = 0, size = 0;
        LONG error = RegEnumValueW(key, index, name, &nameLength, nullptr, &type, nullptr, &size);
        if (error == ERROR_NO_MORE_ITEMS) break;
        if (error != ERROR_SUCCESS) return nt::detail::StatusFromWin32(error);
        std::vector<BYTE> data(size + sizeof(WCHAR));
        nameLength = W32_MAX_KEY_NAME + 1;
        error = RegEnumValueW(key, index, name, &nameLength, nullptr, &type, data.data(), &size);
        if (error != ERROR_SUCCESS) return nt::detail::StatusFromWin32(error);
        NTSTATUS status = CallRoutine(*entry, name, type, data.data(), size, context);
        if (!NT_SUCCESS(status)) return status;
      }
      continue;
    }
    DWORD type = 0, size = 0;
    LONG error = RegQueryValueExW(key, entry->Name, nullptr, &type, nullptr, &size);
    if (error == ERROR_FILE_NOT_FOUND) {
      if (entry->Flags & RTL_QUERY_REGISTRY_REQUIRED) return STATUS_OBJECT_NAME_NOT_FOUND;
      if (entry->DefaultType == REG_NONE) continue;
      ULONG defaultLength = entry->DefaultLength;
      if (defaultLength == 0 && entry->DefaultType == REG_SZ && entry->DefaultData != nullptr) {
        const auto* text = static_cast<const WCHAR*>(entry->DefaultData);
        while (text[defaultLength / sizeof(WCHAR)] != 0) defaultLength += sizeof(WCHAR);
        defaultLength += sizeof(WCHAR);
      }
      NTSTATUS status = CallRoutine(*entry, entry->Name, entry->DefaultType, static_cast<BYTE*>(entry->DefaultData),
                                    defaultLength, context);
      if (!NT_SUCCESS(status)) return status;
      continue;
    }
    if (error != ERROR_SUCCESS) return nt::detail::StatusFromWin32(error);
    std::vector<BYTE> data(size + sizeof(WCHAR));
    error = RegQueryValueExW(key, entry->Name, nullptr, &type, data.data(), &size);
    if (error != ERROR_SUCCESS) return nt::detail::StatusFromWin32(error);
    NTSTATUS status = CallRoutine(*entry, entry->Name, type, data.data(), size, context);
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}

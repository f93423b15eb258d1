// Device interfaces of physical device objects: registration with a reference string, the
// symbolic link, enabling, and the interface and device keys where Windows keeps them. An enabled
// interface is also an entry under the system root (w32::EnableDeviceInterface), where user mode
// finds it and every process's notification watcher sees it arrive and leave.
#include <kernel/registry.h>
#include <w32/devinterface.h>
#include <w32/winerror.h>

#include "Device.h"
#include "Kernel.h"
#include "Registry.h"

#include <cstring>
#include <vector>

namespace {

constexpr ULONG kLinkTag = 0x6E496F49;  // "IoIn"

const std::u16string kDeviceClasses = u"SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\";
const std::u16string kEnum = u"SYSTEM\\CurrentControlSet\\Enum\\";

struct Interface {
  GUID interfaceClass;
  std::u16string instance;   // the device instance path of the physical device object
  std::u16string reference;  // empty without a reference string
  std::u16string link;       // "\??\..." as drivers see it
  std::u16string keyPath;    // below HKLM: the reference string's key
  PDEVICE_OBJECT device;
  bool enabled;
};

struct InterfaceTable {
  std::mutex lock;
  std::vector<Interface> interfaces;
  ULONGLONG changes = 0;  // enabled states changed so far (see nt::DeviceInterfaceChanges)
};

InterfaceTable& Interfaces() {
  static InterfaceTable table;
  return table;
}

std::u16string Upper(std::u16string text) {
  for (WCHAR& c : text)
    if (c >= u'a' && c <= u'z') c = static_cast<WCHAR>(c - 32);
  return text;
}

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" in lower case, as symbolic links carry it.
std::u16string GuidText(const GUID& guid) {
  std::u16string text = w32::GuidToString(guid);
  for (WCHAR& c : text)
    if (c >= u'A' && c <= u'Z') c = static_cast<WCHAR>(c + 32);
  return text;
}

// Writes or removes the entry that makes an interface visible to user mode (table lock held).
NTSTATUS PublishInterface(const Interface& entry, bool enable) {
  const DWORD error = w32::EnableDeviceInterface(entry.interfaceClass, entry.instance, enable, entry.reference);
  // An entry that is already there (left by a host that ended) or already gone is the state asked for.
  if (error == ERROR_SUCCESS || error == (enable ? ERROR_ALREADY_EXISTS : ERROR_FILE_NOT_FOUND))
    return STATUS_SUCCESS;
  return nt::detail::StatusFromWin32(static_cast<LONG>(error));
}

std::u16string FromCounted(const UNICODE_STRING* string) {
  if (string == nullptr || string->Buffer == nullptr) return {};
  return std::u16string(string->Buffer, string->Length / sizeof(WCHAR));
}

// Looks a link up, ignoring case; null when unknown. Under the table lock.
Interface* Find(InterfaceTable& table, const std::u16string& link) {
  const std::u16string wanted = Upper(link);
  for (Interface& entry : table.interfaces)
    if (Upper(entry.link) == wanted) return &entry;
  return nullptr;
}

struct ObserverRecord {
  std::mutex lock;
  nt::DeviceInterfaceObserver observer = nullptr;
  void* context = nullptr;
};

ObserverRecord& Observer() {
  static ObserverRecord record;
  return record;
}

void TellObserver(const std::u16string& link, const std::u16string& path, bool enabled) {
  ObserverRecord& record = Observer();
  nt::DeviceInterfaceObserver observer;
  void* context;
  {
    std::lock_guard<std::mutex> guard(record.lock);
    observer = record.observer;
    context = record.context;
  }
  if (observer != nullptr) observer(context, link, path, enabled);
}

}  // namespace

void nt::SetDeviceInterfaceObserver(DeviceInterfaceObserver observer, void* context) {
  {
    ObserverRecord& record = Observer();
    std::lock_guard<std::mutex> guard(record.lock);
    record.observer = observer;
    record.context = context;
  }
  if (observer == nullptr) return;
  std::vector<std::pair<std::u16string, std::u16string>> enabled;
  {
    InterfaceTable& table = Interfaces();
    std::lock_guard<std::mutex> guard(table.lock);
    for (const Interface& entry : table.interfaces)
      if (entry.enabled)
        enabled.emplace_back(entry.link,
                             w32::DeviceInterfacePath(entry.interfaceClass, entry.instance, entry.reference));
  }
  for (const auto& [link, path] : enabled) observer(context, link, path, true);
}

NTSTATUS NTAPI IoRegisterDeviceInterface(PDEVICE_OBJECT physicalDeviceObject, const GUID* interfaceClassGuid,
                                         PUNICODE_STRING referenceString, PUNICODE_STRING symbolicLinkName) {
  if (!nt::detail::IrqlAtMost(PASSIVE_LEVEL, "IoRegisterDeviceInterface")) return STATUS_UNSUCCESSFUL;
  const std::u16string instance = nt::detail::InstancePathOf(physicalDeviceObject);
  if (instance.empty()) {
    nt::ReportViolation("IoRegisterDeviceInterface", "the device object is not a physical device object");
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  const std::u16string reference = FromCounted(referenceString);
  if (reference.find(u'\\') != std::u16string::npos) return STATUS_INVALID_DEVICE_REQUEST;
  std::u16string hashed = instance;
  for (WCHAR& c : hashed)
    if (c == u'\\') c = u'#';
  const std::u16string guid = GuidText(*interfaceClassGuid);
  const std::u16string base = hashed + u"#" + guid;
  const std::u16string link = u"\\??\\" + base + (reference.empty() ? u"" : u"\\" + reference);
  const std::u16string interfaceKey = kDeviceClasses + Upper(guid) + u"\\##?#" + base;
  const std::u16string referenceKey = interfaceKey + u"\\#" + reference;

  InterfaceTable& table = Interfaces();
  bool known = false;
  {
    std::lock_guard<std::mutex> guard(table.lock);
    if (Interface* entry = Find(table, link)) {
      known = true;
      entry->device = physicalDeviceObject;  // a device that came back registers again
    }
  }
  if (!known) {
    NTSTATUS status = nt::detail::SetStringValue(interfaceKey, u"DeviceInstance", instance);
    if (NT_SUCCESS(status))
      status = nt::detail::SetStringValue(referenceKey, u"SymbolicLink",
                                          u"\\\\?\\" + base + (reference.empty() ? u"" : u"\\" + reference));
    if (!NT_SUCCESS(status)) return status;
    std::lock_guard<std::mutex> guard(table.lock);
    if (Find(table, link) == nullptr)
      table.interfaces.push_back(
          Interface{*interfaceClassGuid, instance, reference, link, referenceKey, physicalDeviceObject, false});
  }
  const SIZE_T bytes = (link.size() + 1) * sizeof(WCHAR);
  auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes, kLinkTag));
  if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memcpy(buffer, link.c_str(), bytes);
  symbolicLinkName->Buffer = buffer;
  symbolicLinkName->Length = static_cast<USHORT>(link.size() * sizeof(WCHAR));
  symbolicLinkName->MaximumLength = static_cast<USHORT>(bytes);
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI IoSetDeviceInterfaceState(PUNICODE_STRING symbolicLinkName, BOOLEAN enable) {
  if (!nt::detail::IrqlAtMost(PASSIVE_LEVEL, "IoSetDeviceInterfaceState")) return STATUS_UNSUCCESSFUL;
  InterfaceTable& table = Interfaces();
  const bool enabled = enable != FALSE;
  const std::u16string link = FromCounted(symbolicLinkName);
  std::u16string path;
  {
    std::lock_guard<std::mutex> guard(table.lock);
    Interface* entry = Find(table, link);
    if (entry == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (entry->enabled == enabled) return STATUS_SUCCESS;
    path = w32::DeviceInterfacePath(entry->interfaceClass, entry->instance, entry->reference);
  }
  // An interface is served before user mode sees it and stops being served after.
  if (enabled) TellObserver(link, path, true);
  NTSTATUS status;
  {
    std::lock_guard<std::mutex> guard(table.lock);
    Interface* entry = Find(table, link);
    if (entry == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (entry->enabled == enabled) return STATUS_SUCCESS;
    status = PublishInterface(*entry, enabled);
    if (NT_SUCCESS(status)) {
      entry->enabled = enabled;
      ++table.changes;
    }
  }
  if (NT_SUCCESS(status) != enabled) TellObserver(link, path, false);
  return status;
}

NTSTATUS NTAPI IoOpenDeviceInterfaceRegistryKey(PUNICODE_STRING symbolicLinkName, ACCESS_MASK desiredAccess,
                                                PHANDLE deviceInterfaceKey) {
  if (!nt::detail::IrqlAtMost(PASSIVE_LEVEL, "IoOpenDeviceInterfaceRegistryKey")) return STATUS_UNSUCCESSFUL;
  std::u16string keyPath;
  {
    InterfaceTable& table = Interfaces();
    std::lock_guard<std::mutex> guard(table.lock);
    Interface* entry = Find(table, FromCounted(symbolicLinkName));
    if (entry == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    keyPath = entry->keyPath;
  }
  return nt::detail::CreateKeyPath(keyPath + u"\\Device Parameters", desiredAccess, deviceInterfaceKey);
}

NTSTATUS NTAPI IoOpenDeviceRegistryKey(PDEVICE_OBJECT deviceObject, ULONG devInstKeyType, ACCESS_MASK desiredAccess,
                                       PHANDLE devInstRegKey) {
  if (!nt::detail::IrqlAtMost(PASSIVE_LEVEL, "IoOpenDeviceRegistryKey")) return STATUS_UNSUCCESSFUL;
  if (devInstKeyType != PLUGPLAY_REGKEY_DEVICE) {
    nt::ReportNotImplemented("IoOpenDeviceRegistryKey for a key other than PLUGPLAY_REGKEY_DEVICE");
    return STATUS_NOT_IMPLEMENTED;
  }
  const std::u16string instance = nt::detail::InstancePathOf(deviceObject);
  if (instance.empty()) {
    nt::ReportViolation("IoOpenDeviceRegistryKey", "the device object is not a physical device object");
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  return nt::detail::CreateKeyPath(kEnum + instance + u"\\Device Parameters", desiredAccess, devInstRegKey);
}

namespace nt {

namespace detail {

void ForgetInterfacesOf(PDEVICE_OBJECT deviceObject) {
  InterfaceTable& table = Interfaces();
  std::lock_guard<std::mutex> guard(table.lock);
  for (Interface& entry : table.interfaces) {
    if (entry.device != deviceObject) continue;
    if (entry.enabled) {
      PublishInterface(entry, false);
      ++table.changes;
    }
    entry.device = nullptr;
    entry.enabled = false;
  }
}

}  // namespace detail

std::vector<std::u16string> EnabledDeviceInterfaces(const GUID& interfaceClass) {
  InterfaceTable& table = Interfaces();
  std::lock_guard<std::mutex> guard(table.lock);
  std::vector<std::u16string> links;
  for (const Interface& entry : table.interfaces)
    if (entry.enabled && entry.interfaceClass == interfaceClass) links.push_back(entry.link);
  return links;
}

ULONGLONG DeviceInterfaceChanges() {
  InterfaceTable& table = Interfaces();
  std::lock_guard<std::mutex> guard(table.lock);
  return table.changes;
}

PDEVICE_OBJECT DeviceOfInterface(const std::u16string& symbolicLink) {
  InterfaceTable& table = Interfaces();
  std::lock_guard<std::mutex> guard(table.lock);
  Interface* entry = Find(table, symbolicLink);
  return entry != nullptr ? entry->device : nullptr;
}

}  // namespace nt

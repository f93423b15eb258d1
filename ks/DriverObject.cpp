// The object base, owned buffers, registry keys and the bounded string helpers of tavornks.
#include "DriverObject.h"

#include <cstring>

BOOLEAN IsVistaOrLater = FALSE;

// Fills the block with zeros and returns null instead of throwing when the pool is exhausted, so
// callers of new(pool, tag) must test the result for null.
void* DriverObjectBase::operator new(size_t size, POOL_TYPE pool, ULONG tag) noexcept {
  void* block = ExAllocatePoolWithTag(pool, size, tag);
  if (block != nullptr) RtlZeroMemory(block, size);
  return block;
}

void DriverObjectBase::operator delete(void* block) noexcept {
  if (block != nullptr) ExFreePoolWithTag(block, 0);
}

// The placement form of delete that the language calls when a constructor run by new(pool, tag)
// throws, so the block is freed the same way as by plain delete.
void DriverObjectBase::operator delete(void* block, POOL_TYPE, ULONG) noexcept {
  if (block != nullptr) ExFreePoolWithTag(block, 0);
}

// The bag owns the object from now on: when the bag frees the item, FreeFromBag deletes it through
// DriverObjectBase.
NTSTATUS DriverObjectBase::AddToBag(KSOBJECT_BAG bag) { return KsAddItemToObjectBag(bag, this, FreeFromBag); }

VOID NTAPI DriverObjectBase::FreeFromBag(PVOID item) { delete static_cast<DriverObjectBase*>(item); }

// Any earlier block is freed first, so on failure the buffer is left empty (null, zero bytes)
// rather than still holding old data.
BOOLEAN OwnedBuffer::Allocate(POOL_TYPE pool, SIZE_T bytes, ULONG tag) {
  Free();
  m_data = ExAllocatePoolWithTag(pool, bytes, tag);
  if (m_data == nullptr) return FALSE;
  RtlZeroMemory(m_data, bytes);
  m_bytes = bytes;
  return TRUE;
}

VOID OwnedBuffer::Free() {
  if (m_data != nullptr) ExFreePoolWithTag(m_data, 0);
  m_data = nullptr;
  m_bytes = 0;
}

// Closes a key this object already holds before opening, so a handle is never leaked by reopening;
// root may be null when name is a full path.
NTSTATUS KernelRegistryKey::Open(PCWSTR name, ACCESS_MASK access, HANDLE root) {
  PAGED_CODE();
  Close();
  UNICODE_STRING path;
  RtlInitUnicodeString(&path, name);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
  return ZwOpenKey(&m_handle, access, &attributes);
}

NTSTATUS KernelRegistryKey::OpenDeviceKey(PDEVICE_OBJECT physicalDeviceObject, ACCESS_MASK access) {
  PAGED_CODE();
  Close();
  return IoOpenDeviceRegistryKey(physicalDeviceObject, PLUGPLAY_REGKEY_DEVICE, access, &m_handle);
}

NTSTATUS KernelRegistryKey::OpenInterfaceKey(PUNICODE_STRING symbolicLink, ACCESS_MASK access) {
  PAGED_CODE();
  Close();
  return IoOpenDeviceInterfaceRegistryKey(symbolicLink, access, &m_handle);
}

VOID KernelRegistryKey::Close() {
  if (m_handle != nullptr) ZwClose(m_handle);
  m_handle = nullptr;
}

NTSTATUS KernelRegistryKey::SetString(PCWSTR name, PCWSTR text) {
  PAGED_CODE();
  UNICODE_STRING valueName;
  RtlInitUnicodeString(&valueName, name);
  // Counts at most 0x7FFF characters plus one for the terminator: for "abc" chars is 4 and 8 bytes
  // are stored, NUL included.
  const SIZE_T chars = BoundedLength(text, 0x7FFF) + 1;
  return ZwSetValueKey(m_handle, &valueName, 0, REG_SZ, const_cast<PWSTR>(text),
                       static_cast<ULONG>(chars * sizeof(WCHAR)));
}

namespace {

// Where a typed query puts its value.
struct QueryTarget {
  ULONG Type;
  PVOID Data;
  SIZE_T Bytes;    // room at Data
  NTSTATUS Status;  // the outcome the query routine saw
};

// Checks the stored type, then copies the value: strings terminated, DWORDs only when 4 bytes.
NTSTATUS NTAPI CopyTypedValue(PWSTR, ULONG valueType, PVOID valueData, ULONG valueLength, PVOID, PVOID entryContext) {
  auto* target = static_cast<QueryTarget*>(entryContext);
  // Every outcome is also stored in target->Status, because QueryTyped returns that status
  // whenever RtlQueryRegistryValues itself succeeds.
  if (valueType != target->Type) return target->Status = STATUS_OBJECT_TYPE_MISMATCH;
  if (valueType == REG_DWORD) {
    if (valueLength != sizeof(ULONG)) return target->Status = STATUS_UNSUCCESSFUL;
    std::memcpy(target->Data, valueData, sizeof(ULONG));
    return target->Status = STATUS_SUCCESS;
  }
  // A string: add the terminating NUL when the stored text lacks one.
  SIZE_T chars = valueLength / sizeof(WCHAR);
  const auto* text = static_cast<const WCHAR*>(valueData);
  // A stored terminator is not counted twice: "abc" stored as 8 bytes gives 4 chars, trimmed to 3,
  // and then needs 4 WCHARs of room.
  if (chars > 0 && text[chars - 1] == 0) --chars;
  if ((chars + 1) * sizeof(WCHAR) > target->Bytes) return target->Status = STATUS_BUFFER_TOO_SMALL;
  std::memcpy(target->Data, text, chars * sizeof(WCHAR));
  static_cast<PWSTR>(target->Data)[chars] = 0;
  return target->Status = STATUS_SUCCESS;
}

NTSTATUS QueryTyped(HANDLE key, PCWSTR name, QueryTarget* target) {
  RTL_QUERY_REGISTRY_TABLE table[2] = {};
  table[0].QueryRoutine = CopyTypedValue;
  table[0].Flags = RTL_QUERY_REGISTRY_REQUIRED | RTL_QUERY_REGISTRY_NOEXPAND;
  table[0].Name = const_cast<PWSTR>(name);
  table[0].EntryContext = target;
  // Kept as the result if the query succeeds without ever calling CopyTypedValue.
  target->Status = STATUS_OBJECT_NAME_NOT_FOUND;
  const NTSTATUS status =
      RtlQueryRegistryValues(RTL_REGISTRY_HANDLE, static_cast<PCWSTR>(key), table, nullptr, nullptr);
  return NT_SUCCESS(status) ? target->Status : status;
}

}  // namespace

NTSTATUS KernelRegistryKey::QueryString(PCWSTR name, PWSTR text, SIZE_T chars) {
  PAGED_CODE();
  if (chars == 0) return STATUS_BUFFER_TOO_SMALL;
  // The string is emptied up front and again on failure, so the caller never reads a half-written
  // or stale value.
  text[0] = 0;
  QueryTarget target{REG_SZ, text, chars * sizeof(WCHAR), STATUS_SUCCESS};
  const NTSTATUS status = QueryTyped(m_handle, name, &target);
  if (!NT_SUCCESS(status)) text[0] = 0;
  return status;
}

NTSTATUS KernelRegistryKey::QueryDword(PCWSTR name, ULONG* value) {
  PAGED_CODE();
  QueryTarget target{REG_DWORD, value, sizeof(ULONG), STATUS_SUCCESS};
  return QueryTyped(m_handle, name, &target);
}

SIZE_T BoundedLength(PCWSTR text, SIZE_T chars) {
  SIZE_T length = 0;
  while (length < chars && text[length] != 0) ++length;
  return length;
}

VOID CopyBounded(PWSTR destination, SIZE_T chars, PCWSTR source, SIZE_T sourceChars) {
  if (chars == 0) return;
  SIZE_T length = BoundedLength(source, sourceChars);
  // Truncates to leave room for the NUL: with chars 4 and source "hello", length 5 becomes 3 and
  // "hel" is written.
  if (length > chars - 1) length = chars - 1;
  std::memcpy(destination, source, length * sizeof(WCHAR));
  destination[length] = 0;
}

namespace {

// Only ASCII letters are folded; every other character must match exactly.
WCHAR UpperAscii(WCHAR c) { return (c >= u'a' && c <= u'z') ? static_cast<WCHAR>(c - (u'a' - u'A')) : c; }

}  // namespace

LONG FindNoCase(PCWSTR haystack, PCWSTR needle) {
  // An empty needle counts as not found (-1), not as a match at 0.
  if (haystack == nullptr || needle == nullptr || haystack[0] == 0 || needle[0] == 0) return -1;
  for (LONG start = 0; haystack[start] != 0; ++start) {
    LONG i = 0;
    while (needle[i] != 0 && haystack[start + i] != 0 && UpperAscii(haystack[start + i]) == UpperAscii(needle[i])) ++i;
    if (needle[i] == 0) return start;
    // The haystack ended during a partial match, so no later start has enough characters left for
    // the needle.
    if (haystack[start + i] == 0) return -1;
  }
  return -1;
}

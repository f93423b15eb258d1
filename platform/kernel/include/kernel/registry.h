// The kernel's registry calls and the device-interface registration that keeps its keys there.
//
// Zw calls work on the registry of the system root, the same store as user mode's Reg calls:
// "\Registry\Machine\X" is HKEY_LOCAL_MACHINE\X. They must be called at PASSIVE_LEVEL; above it
// they are violations and return STATUS_UNSUCCESSFUL. Handles are kernel handles (the top bit
// set) valid in every thread until ZwClose.
#pragma once

#include <kernel/io.h>

typedef HANDLE* PHANDLE;

// Key access rights (as in user mode).
#ifndef KEY_QUERY_VALUE
#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_NOTIFY 0x0010u
#define KEY_READ 0x00020019u
#define KEY_WRITE 0x00020006u
#define KEY_ALL_ACCESS 0x000F003Fu
#endif

#ifndef REG_NONE
#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_MULTI_SZ 7u
#define REG_QWORD 11u
#endif

#define REG_OPTION_NON_VOLATILE 0x00000000u
#define REG_CREATED_NEW_KEY 0x00000001u
#define REG_OPENED_EXISTING_KEY 0x00000002u

typedef enum _KEY_VALUE_INFORMATION_CLASS {
  KeyValueBasicInformation = 0,
  KeyValueFullInformation = 1,
  KeyValuePartialInformation = 2,
} KEY_VALUE_INFORMATION_CLASS;

typedef struct _KEY_VALUE_PARTIAL_INFORMATION {
  ULONG TitleIndex;
  ULONG Type;
  ULONG DataLength;
  UCHAR Data[1];
} KEY_VALUE_PARTIAL_INFORMATION, *PKEY_VALUE_PARTIAL_INFORMATION;

typedef enum _KEY_INFORMATION_CLASS {
  KeyBasicInformation = 0,
  KeyNodeInformation = 1,
  KeyFullInformation = 2,
} KEY_INFORMATION_CLASS;

typedef struct _KEY_BASIC_INFORMATION {
  LARGE_INTEGER LastWriteTime;
  ULONG TitleIndex;
  ULONG NameLength;  // bytes, no terminator
  WCHAR Name[1];
} KEY_BASIC_INFORMATION, *PKEY_BASIC_INFORMATION;

NTSTATUS NTAPI ZwOpenKey(PHANDLE keyHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES objectAttributes);
// Creates the last component of the path only; a missing parent is STATUS_OBJECT_NAME_NOT_FOUND.
NTSTATUS NTAPI ZwCreateKey(PHANDLE keyHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES objectAttributes,
                           ULONG titleIndex, PUNICODE_STRING keyClass, ULONG createOptions, PULONG disposition);
NTSTATUS NTAPI ZwClose(HANDLE handle);
// Partial information only (other classes: STATUS_NOT_IMPLEMENTED). A buffer shorter than the
// fixed part gives STATUS_BUFFER_TOO_SMALL; one shorter than the whole value gives
// STATUS_BUFFER_OVERFLOW with the fixed part and as much data as fits. resultLength is always the
// size of the whole answer.
NTSTATUS NTAPI ZwQueryValueKey(HANDLE keyHandle, PUNICODE_STRING valueName,
                               KEY_VALUE_INFORMATION_CLASS keyValueInformationClass, PVOID keyValueInformation,
                               ULONG length, PULONG resultLength);
NTSTATUS NTAPI ZwSetValueKey(HANDLE keyHandle, PUNICODE_STRING valueName, ULONG titleIndex, ULONG type, PVOID data,
                             ULONG dataSize);
// Basic information only, subkeys in the order of their names ignoring case; past the last
// subkey STATUS_NO_MORE_ENTRIES. Short buffers as for ZwQueryValueKey.
NTSTATUS NTAPI ZwEnumerateKey(HANDLE keyHandle, ULONG index, KEY_INFORMATION_CLASS keyInformationClass,
                              PVOID keyInformation, ULONG length, PULONG resultLength);

// RtlQueryRegistryValues: only RTL_REGISTRY_HANDLE (Path is an open key handle), entries with a
// query routine and optionally RTL_QUERY_REGISTRY_REQUIRED and RTL_QUERY_REGISTRY_NOEXPAND; other
// relative-to values and flags are refused with STATUS_NOT_IMPLEMENTED, said once. A
// REG_MULTI_SZ value is passed one string at a time as REG_SZ unless NOEXPAND is given; a
// REG_EXPAND_SZ value is passed as REG_SZ unchanged (there are no environment variables to
// expand). An entry with a null name is called for every value of the key.
typedef NTSTATUS NTAPI RTL_QUERY_REGISTRY_ROUTINE(PWSTR valueName, ULONG valueType, PVOID valueData,
                                                  ULONG valueLength, PVOID context, PVOID entryContext);
typedef RTL_QUERY_REGISTRY_ROUTINE* PRTL_QUERY_REGISTRY_ROUTINE;

typedef struct _RTL_QUERY_REGISTRY_TABLE {
  PRTL_QUERY_REGISTRY_ROUTINE QueryRoutine;
  ULONG Flags;
  PWSTR Name;
  PVOID EntryContext;
  ULONG DefaultType;
  PVOID DefaultData;
  ULONG DefaultLength;
} RTL_QUERY_REGISTRY_TABLE, *PRTL_QUERY_REGISTRY_TABLE;

#define RTL_REGISTRY_ABSOLUTE 0
#define RTL_REGISTRY_HANDLE 0x40000000u
#define RTL_REGISTRY_OPTIONAL 0x80000000u

#define RTL_QUERY_REGISTRY_SUBKEY 0x00000001u
#define RTL_QUERY_REGISTRY_TOPKEY 0x00000002u
#define RTL_QUERY_REGISTRY_REQUIRED 0x00000004u
#define RTL_QUERY_REGISTRY_NOVALUE 0x00000008u
#define RTL_QUERY_REGISTRY_NOEXPAND 0x00000010u
#define RTL_QUERY_REGISTRY_DIRECT 0x00000020u
#define RTL_QUERY_REGISTRY_DELETE 0x00000040u

NTSTATUS NTAPI RtlQueryRegistryValues(ULONG relativeTo, PCWSTR path, PRTL_QUERY_REGISTRY_TABLE queryTable,
                                      PVOID context, PVOID environment);

// Device interfaces. A physical device object (one made by a bus driver, with a device instance
// path such as "USB\VID_1234&PID_0001\5&1A2B&0&1") registers an interface of a class with an
// optional reference string and gets its symbolic link,
// "\??\USB#VID_1234&PID_0001#5&1A2B&0&1#{class}\reference", allocated from pool: free it with
// RtlFreeUnicodeString. The interface's keys are where Windows keeps them, under
// HKLM\SYSTEM\CurrentControlSet\Control\DeviceClasses\{class}.
NTSTATUS NTAPI IoRegisterDeviceInterface(PDEVICE_OBJECT physicalDeviceObject, const GUID* interfaceClassGuid,
                                         PUNICODE_STRING referenceString, PUNICODE_STRING symbolicLinkName);
// Enables or disables a registered interface (the client side finds only enabled ones).
NTSTATUS NTAPI IoSetDeviceInterfaceState(PUNICODE_STRING symbolicLinkName, BOOLEAN enable);
// The interface's "Device Parameters" key, created when missing.
NTSTATUS NTAPI IoOpenDeviceInterfaceRegistryKey(PUNICODE_STRING symbolicLinkName, ACCESS_MASK desiredAccess,
                                                PHANDLE deviceInterfaceKey);

#define PLUGPLAY_REGKEY_DEVICE 1
#define PLUGPLAY_REGKEY_DRIVER 2
#define PLUGPLAY_REGKEY_CURRENT_HWPROFILE 4
// The hardware key of a physical device object, its "Device Parameters" key under
// HKLM\SYSTEM\CurrentControlSet\Enum\<instance>, created when missing. Only PLUGPLAY_REGKEY_DEVICE is provided.
NTSTATUS NTAPI IoOpenDeviceRegistryKey(PDEVICE_OBJECT deviceObject, ULONG devInstKeyType, ACCESS_MASK desiredAccess,
                                       PHANDLE devInstRegKey);

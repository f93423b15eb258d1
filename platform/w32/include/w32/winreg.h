// The registry: keys under the predefined roots HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER,
// typed values, enumeration and key information, with the Windows return codes.
//
// The registry of a machine is shared by every process on the same system root. Key and value
// names are compared without regard to case and keep the spelling they were created with.
// Every function returns its Win32 error code directly (LSTATUS); the last-error value of the
// thread is not part of the contract.
//
// There are no security descriptors: every key allows everything, as for an administrator.
// What a handle may do is still limited to the access it was opened with, for the operations
// that Windows checks against the handle: query, set and delete values, enumerate, key
// information. Creating and deleting subkeys are checked against the keys' security, not the
// handle's access, as on Windows, so they are allowed through any handle. The generic rights
// (GENERIC_READ...) map to KEY_READ, KEY_WRITE, KEY_EXECUTE and KEY_ALL_ACCESS.
#pragma once

#include <w32/wintypes.h>

struct HKEY__;
typedef HKEY__* HKEY;
typedef HKEY* PHKEY;
typedef DWORD ACCESS_MASK;
typedef ACCESS_MASK REGSAM;
typedef LONG LSTATUS;

// The predefined keys are sign-extended 32-bit values. Only HKEY_LOCAL_MACHINE and
// HKEY_CURRENT_USER exist in the stand-in; the other roots are refused as not implemented.
#define W32_PREDEFINED_HKEY(value) (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(static_cast<LONG>(value))))
#define HKEY_CLASSES_ROOT W32_PREDEFINED_HKEY(0x80000000u)
#define HKEY_CURRENT_USER W32_PREDEFINED_HKEY(0x80000001u)
#define HKEY_LOCAL_MACHINE W32_PREDEFINED_HKEY(0x80000002u)
#define HKEY_USERS W32_PREDEFINED_HKEY(0x80000003u)
#define HKEY_PERFORMANCE_DATA W32_PREDEFINED_HKEY(0x80000004u)
#define HKEY_CURRENT_CONFIG W32_PREDEFINED_HKEY(0x80000005u)

// Access rights of keys.
#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_NOTIFY 0x0010u
#define KEY_CREATE_LINK 0x0020u
#define KEY_WOW64_64KEY 0x0100u
#define KEY_WOW64_32KEY 0x0200u
#define KEY_READ 0x00020019u
#define KEY_EXECUTE KEY_READ
#define KEY_WRITE 0x00020006u
#define KEY_ALL_ACCESS 0x000F003Fu

// Options of RegCreateKeyExW and RegOpenKeyExW.
#define REG_OPTION_NON_VOLATILE 0x00000000u
#define REG_OPTION_VOLATILE 0x00000001u
#define REG_OPTION_CREATE_LINK 0x00000002u
#define REG_OPTION_BACKUP_RESTORE 0x00000004u
#define REG_OPTION_OPEN_LINK 0x00000008u

// Dispositions of RegCreateKeyExW.
#define REG_CREATED_NEW_KEY 0x00000001u
#define REG_OPENED_EXISTING_KEY 0x00000002u

// Value types. Values of any type are stored as the bytes the caller gave.
#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_DWORD_LITTLE_ENDIAN 4u
#define REG_DWORD_BIG_ENDIAN 5u
#define REG_LINK 6u
#define REG_MULTI_SZ 7u
#define REG_RESOURCE_LIST 8u
#define REG_QWORD 11u
#define REG_QWORD_LITTLE_ENDIAN 11u

// Lengths in characters, without the terminator.
#define W32_MAX_KEY_NAME 255
#define W32_MAX_VALUE_NAME 16383

LSTATUS WINAPI RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options,
                               REGSAM desired, const LPSECURITY_ATTRIBUTES security, PHKEY result,
                               LPDWORD disposition);
LSTATUS WINAPI RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM desired, PHKEY result);
LSTATUS WINAPI RegCloseKey(HKEY key);

LSTATUS WINAPI RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                                LPDWORD dataSize);
LSTATUS WINAPI RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE* data,
                              DWORD dataSize);
LSTATUS WINAPI RegDeleteValueW(HKEY key, LPCWSTR valueName);
// Refused with ERROR_ACCESS_DENIED while the key has subkeys.
LSTATUS WINAPI RegDeleteKeyW(HKEY key, LPCWSTR subKey);
// Deletes the subkey with everything below it; a null subkey deletes the subkeys and values of
// the key itself (which needs DELETE, KEY_ENUMERATE_SUB_KEYS and KEY_QUERY_VALUE on the handle).
LSTATUS WINAPI RegDeleteTreeW(HKEY key, LPCWSTR subKey);

// Subkeys are enumerated in the order of their names ignoring case, values in the order they
// were first set.
LSTATUS WINAPI RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameLength, LPDWORD reserved,
                             LPWSTR keyClass, LPDWORD classLength, PFILETIME lastWriteTime);
LSTATUS WINAPI RegEnumValueW(HKEY key, DWORD index, LPWSTR valueName, LPDWORD valueNameLength,
                             LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD dataSize);
LSTATUS WINAPI RegQueryInfoKeyW(HKEY key, LPWSTR keyClass, LPDWORD classLength, LPDWORD reserved,
                                LPDWORD subKeys, LPDWORD maxSubKeyLength, LPDWORD maxClassLength,
                                LPDWORD values, LPDWORD maxValueNameLength, LPDWORD maxValueLength,
                                LPDWORD securityDescriptorSize, PFILETIME lastWriteTime);

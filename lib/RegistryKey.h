// RegistryKey: one open registry key and the few typed operations the service needs.
//
// Every operation returns a Win32 error code (0 = success). The object owns at most one key
// handle; Create and Open close a held key first; the destructor closes what is still open and
// ignores a failure to close.
#pragma once

#include <windows.h>

class RegistryKey {
 public:
  RegistryKey() = default;
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  ~RegistryKey();

  // Creates the key (and the keys on its path) or opens it when it exists.
  DWORD Create(HKEY parent, LPCWSTR subKey, REGSAM access);
  DWORD Open(HKEY parent, LPCWSTR subKey, REGSAM access);
  // The RegCloseKey result; 0 when no key is held.
  DWORD Close();

  // Stores the value in `value` only when it is a REG_DWORD of 4 bytes; another type or size
  // gives 11 (ERROR_BAD_FORMAT) and leaves `value` alone, as does any registry error.
  DWORD QueryDword(LPCWSTR name, DWORD& value);
  DWORD SetDword(LPCWSTR name, DWORD value);
  // Writes `text` with its terminator as REG_SZ or REG_EXPAND_SZ; any other type gives 11 and
  // writes nothing.
  DWORD SetString(LPCWSTR name, LPCWSTR text, DWORD type);
  DWORD DeleteSubKey(LPCWSTR name);

  HKEY Get() const { return m_key; }

 private:
  HKEY m_key = nullptr;
};

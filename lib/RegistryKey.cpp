// RegistryKey: create, open, typed values and subkey deletion on one held key.
#include "RegistryKey.h"

RegistryKey::~RegistryKey() { Close(); }

DWORD RegistryKey::Create(HKEY parent, LPCWSTR subKey, REGSAM access) {
  Close();
  return static_cast<DWORD>(
      RegCreateKeyExW(parent, subKey, 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr, &m_key, nullptr));
}

DWORD RegistryKey::Open(HKEY parent, LPCWSTR subKey, REGSAM access) {
  Close();
  return static_cast<DWORD>(RegOpenKeyExW(parent, subKey, 0, access, &m_key));
}

DWORD RegistryKey::Close() {
  if (m_key == nullptr) return ERROR_SUCCESS;
  const DWORD result = static_cast<DWORD>(RegCloseKey(m_key));
  m_key = nullptr;
  return result;
}

DWORD RegistryKey::QueryDword(LPCWSTR name, DWORD& value) {
  DWORD data = 0;
  DWORD type = REG_NONE;
  DWORD size = sizeof data;
  const DWORD result =
      static_cast<DWORD>(RegQueryValueExW(m_key, name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size));
  // A value too large for the buffer is of the wrong size, whatever its type.
  if (result != ERROR_SUCCESS && result != ERROR_MORE_DATA) return result;
  if (result == ERROR_MORE_DATA || type != REG_DWORD || size != sizeof data) return ERROR_BAD_FORMAT;
  value = data;
  return ERROR_SUCCESS;
}

DWORD RegistryKey::SetDword(LPCWSTR name, DWORD value) {
  return static_cast<DWORD>(
      RegSetValueExW(m_key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value));
}

DWORD RegistryKey::SetString(LPCWSTR name, LPCWSTR text, DWORD type) {
  if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_BAD_FORMAT;
  const DWORD size = static_cast<DWORD>((lstrlenW(text) + 1) * sizeof(WCHAR));
  return static_cast<DWORD>(RegSetValueExW(m_key, name, 0, type, reinterpret_cast<const BYTE*>(text), size));
}

DWORD RegistryKey::DeleteSubKey(LPCWSTR name) { return static_cast<DWORD>(RegDeleteKeyW(m_key, name)); }

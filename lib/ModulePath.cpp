// ModulePath: a module's file name and its split into drive, directory, name and extension.
#include "WnService.h"

#include "WnString.h"

#include <string>

namespace {

bool IsSeparator(WCHAR c) { return c == u'\\' || c == u'/'; }

// Copies `count` characters of `text` into `field`, terminated; false when they do not fit.
template <size_t N>
bool CopyPart(WCHAR (&field)[N], LPCWSTR text, size_t count) {
  if (count + 1 > N) return false;
  for (size_t i = 0; i < count; ++i) field[i] = text[i];
  field[count] = 0;
  return true;
}

}  // namespace

ModulePath::ModulePath() { Clear(); }

void ModulePath::Clear() {
  m_path[0] = 0;
  m_drive[0] = 0;
  m_directory[0] = 0;
  m_fileName[0] = 0;
  m_extension[0] = 0;
}

DWORD ModulePath::Load(HMODULE module) {
  Clear();
  const DWORD length = GetModuleFileNameW(module, m_path, MAX_PATH);
  if (length == 0) {
    const DWORD error = GetLastError();
    Clear();
    return error != ERROR_SUCCESS ? error : ERROR_MOD_NOT_FOUND;
  }
  if (length >= MAX_PATH) {
    // Cut to fit: a path that names some other file is worse than none.
    Clear();
    return ERROR_INSUFFICIENT_BUFFER;
  }
  return Split();
}

DWORD ModulePath::Set(LPCWSTR fullPath) {
  Clear();
  if (fullPath == nullptr) return ERROR_INVALID_PARAMETER;
  if (WnStringCopy(m_path, MAX_PATH, fullPath) != ERROR_SUCCESS) {
    Clear();
    return ERROR_INSUFFICIENT_BUFFER;
  }
  return Split();
}

// Splits m_path as the runtime's path split does: "X:" when the second character is a colon,
// the directory up to and including the last separator, the extension from the last dot of
// what follows, the file name in between.
DWORD ModulePath::Split() {
  LPCWSTR rest = m_path;
  size_t driveLength = 0;
  if (rest[0] != 0 && rest[1] == u':') driveLength = 2;
  rest += driveLength;
  const size_t restLength = std::char_traits<WCHAR>::length(rest);
  size_t directoryLength = 0;
  for (size_t i = restLength; i > 0; --i) {
    if (IsSeparator(rest[i - 1])) {
      directoryLength = i;
      break;
    }
  }
  LPCWSTR file = rest + directoryLength;
  const size_t fileLength = restLength - directoryLength;
  size_t nameLength = fileLength;
  for (size_t i = fileLength; i > 0; --i) {
    if (file[i - 1] == u'.') {
      nameLength = i - 1;
      break;
    }
  }
  if (!CopyPart(m_drive, m_path, driveLength) || !CopyPart(m_directory, rest, directoryLength) ||
      !CopyPart(m_fileName, file, nameLength) || !CopyPart(m_extension, file + nameLength, fileLength - nameLength)) {
    Clear();
    return ERROR_BUFFER_OVERFLOW;
  }
  return ERROR_SUCCESS;
}

// The registry on SQLite: registry.db under the system root, shared by every process.
//
// A key is a row (id, parent, name, upper-case name, class, last write time); a value is a row
// (key, name, upper-case name, type, data bytes). Ids are never reused, so a handle that names
// a deleted key keeps naming nothing and answers ERROR_KEY_DELETED. An open key is a kernel
// object of its own type in the process's handle table that holds the key's id; the access the
// handle was opened with is checked on every operation that Windows checks against a handle.
#include "Object.h"
#include "SqliteStore.h"

#include <w32/fileapi.h>
#include <w32/handleapi.h>
#include <w32/sysinfoapi.h>
#include <w32/winerror.h>
#include <w32/winreg.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace w32 {
namespace {

// The two roots are the first rows of the store.
constexpr int64_t kLocalMachineId = 1;
constexpr int64_t kCurrentUserId = 2;

constexpr DWORD kMaximumAllowed = 0x02000000u;
constexpr DWORD kWow64Flags = KEY_WOW64_32KEY | KEY_WOW64_64KEY;

// HKEY_LOCAL_MACHINE holds only the hives of the machine; nobody creates or deletes a direct
// child of it, as on Windows.
const char kSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS keys(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  parent INTEGER NOT NULL,
  name TEXT NOT NULL,
  upper TEXT NOT NULL,
  class TEXT NOT NULL DEFAULT '',
  written INTEGER NOT NULL DEFAULT 0,
  UNIQUE(parent, upper));
CREATE TABLE IF NOT EXISTS vals(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  key INTEGER NOT NULL,
  name TEXT NOT NULL,
  upper TEXT NOT NULL,
  type INTEGER NOT NULL,
  data BLOB NOT NULL,
  UNIQUE(key, upper));
INSERT OR IGNORE INTO keys(id, parent, name, upper) VALUES
  (1, 0, 'HKEY_LOCAL_MACHINE', 'HKEY_LOCAL_MACHINE'),
  (2, 0, 'HKEY_CURRENT_USER', 'HKEY_CURRENT_USER');
INSERT OR IGNORE INTO keys(parent, name, upper) VALUES
  (1, 'HARDWARE', 'HARDWARE'), (1, 'SOFTWARE', 'SOFTWARE'), (1, 'SYSTEM', 'SYSTEM');
)sql";

SqliteStore& Store() {
  static SqliteStore* store = new SqliteStore("registry.db", kSchema);  // never destroyed
  return *store;
}

class KeyObject final : public KObject {
 public:
  explicit KeyObject(int64_t id) : KObject(ObjectType::RegistryKey), id_(id) {}
  int64_t Id() const { return id_; }

 private:
  const int64_t id_;
};

// A key named by a handle or a predefined root, resolved for one call.
struct KeyRef {
  int64_t id = 0;
  KeyObject* object = nullptr;  // referenced; null for a root

  KeyRef() = default;
  KeyRef(const KeyRef&) = delete;
  KeyRef& operator=(const KeyRef&) = delete;
  ~KeyRef() {
    if (object != nullptr) object->Release();
  }
};

bool IsPredefined(HKEY key) {
  const auto value = reinterpret_cast<ULONG_PTR>(key);
  return value >= reinterpret_cast<ULONG_PTR>(HKEY_CLASSES_ROOT) &&
         value <= reinterpret_cast<ULONG_PTR>(HKEY_CLASSES_ROOT) + 0xFF;
}

// Resolves `key` with at least `access`. Roots allow everything.
DWORD ResolveKey(HKEY key, DWORD access, KeyRef& ref) {
  if (key == HKEY_LOCAL_MACHINE || key == HKEY_CURRENT_USER) {
    ref.id = key == HKEY_LOCAL_MACHINE ? kLocalMachineId : kCurrentUserId;
    return ERROR_SUCCESS;
  }
  if (IsPredefined(key)) {
    NotImplemented("registry roots other than HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER");
    return ERROR_CALL_NOT_IMPLEMENTED;
  }
  ref.object = ReferenceHandleAs<KeyObject>(reinterpret_cast<HANDLE>(key), ObjectType::RegistryKey, access);
  if (ref.object == nullptr) return GetLastError();
  ref.id = ref.object->Id();
  return ERROR_SUCCESS;
}

// The access a new handle gets for `desired`: generic rights become key rights, the WOW64
// view flags select nothing (there is one view).
DWORD GrantedAccess(REGSAM desired) {
  DWORD access = desired & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | kMaximumAllowed | kWow64Flags);
  if (desired & GENERIC_READ) access |= KEY_READ;
  if (desired & GENERIC_WRITE) access |= KEY_WRITE;
  if (desired & GENERIC_EXECUTE) access |= KEY_EXECUTE;
  if (desired & (GENERIC_ALL | kMaximumAllowed)) access |= KEY_ALL_ACCESS;
  return access;
}

size_t Length(LPCWSTR text) { return text == nullptr ? 0 : std::char_traits<char16_t>::length(text); }

// Splits a relative key path into its names. A leading backslash is a bad path name, an empty
// name inside the path or a name longer than 255 characters an invalid parameter; one
// trailing backslash is allowed.
DWORD SplitPath(LPCWSTR path, std::vector<std::u16string>& names) {
  const std::u16string_view text(path, Length(path));
  if (!text.empty() && text[0] == u'\\') return ERROR_BAD_PATHNAME;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(u'\\', start);
    if (end == std::u16string_view::npos) end = text.size();
    if (end == start || end - start > W32_MAX_KEY_NAME) return ERROR_INVALID_PARAMETER;
    names.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return ERROR_SUCCESS;
}

int64_t Now() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return static_cast<int64_t>((static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
}

FILETIME ToFileTime(int64_t value) {
  return {static_cast<DWORD>(static_cast<uint64_t>(value) & 0xFFFFFFFFu), static_cast<DWORD>(static_cast<uint64_t>(value) >> 32)};
}

// ERROR_KEY_DELETED when the key named by a handle no longer exists.
DWORD CheckExists(sqlite3* db, int64_t id) {
  SqliteStatement query(db, "SELECT 1 FROM keys WHERE id = ?");
  query.Bind(1, id);
  const int result = query.Step();
  if (result == SQLITE_ROW) return ERROR_SUCCESS;
  return result == SQLITE_DONE ? ERROR_KEY_DELETED : ErrorFromSqlite(result);
}

// Steps an enumeration query of an existing key (the key's id bound first, the entry's index
// second) to its row: 0 with the row ready, ERROR_NO_MORE_ITEMS past the last entry, or the error.
DWORD StepToEntry(sqlite3* db, SqliteStatement& query, int64_t key, DWORD index) {
  const DWORD status = CheckExists(db, key);
  if (status != ERROR_SUCCESS) return status;
  query.Bind(1, key);
  query.Bind(2, static_cast<int64_t>(index));
  const int row = query.Step();
  if (row == SQLITE_ROW) return ERROR_SUCCESS;
  return row == SQLITE_DONE ? static_cast<DWORD>(ERROR_NO_MORE_ITEMS) : ErrorFromSqlite(row);
}

// The child of `parent` called `name` (any case); 0 when there is none.
DWORD FindChild(sqlite3* db, int64_t parent, std::u16string_view name, int64_t& child) {
  SqliteStatement query(db, "SELECT id FROM keys WHERE parent = ? AND upper = ?");
  query.Bind(1, parent);
  query.Bind(2, UpcaseName(name));
  const int result = query.Step();
  child = result == SQLITE_ROW ? query.Int(0) : 0;
  return result == SQLITE_ROW || result == SQLITE_DONE ? ERROR_SUCCESS : ErrorFromSqlite(result);
}

// Walks `names` down from `id`; ERROR_FILE_NOT_FOUND when a key on the way is missing.
DWORD Walk(sqlite3* db, int64_t id, const std::vector<std::u16string>& names, int64_t& found) {
  for (const std::u16string& name : names) {
    int64_t child = 0;
    const DWORD result = FindChild(db, id, name, child);
    if (result != ERROR_SUCCESS) return result;
    if (child == 0) return ERROR_FILE_NOT_FOUND;
    id = child;
  }
  found = id;
  return ERROR_SUCCESS;
}

DWORD Touch(sqlite3* db, int64_t id) {
  SqliteStatement update(db, "UPDATE keys SET written = ? WHERE id = ?");
  update.Bind(1, Now());
  update.Bind(2, id);
  return update.Run();
}

// Copies a name into a caller's buffer of `*length` characters (terminator included). Too
// small: ERROR_MORE_DATA and the length unchanged. Otherwise the length without terminator.
DWORD CopyName(const std::u16string& name, LPWSTR buffer, LPDWORD length) {
  if (*length <= name.size()) return ERROR_MORE_DATA;
  std::memcpy(buffer, name.data(), name.size() * sizeof(char16_t));
  buffer[name.size()] = 0;
  *length = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

// Copies value data with the RegQueryValueExW rules: no buffer gives the size only; a short
// buffer gives ERROR_MORE_DATA and the size needed.
DWORD CopyData(const void* source, size_t size, LPBYTE data, LPDWORD dataSize) {
  if (dataSize == nullptr) return ERROR_SUCCESS;
  const DWORD needed = static_cast<DWORD>(size);
  if (data != nullptr) {
    if (*dataSize < needed) {
      *dataSize = needed;
      return ERROR_MORE_DATA;
    }
    if (size != 0) std::memcpy(data, source, size);
  }
  *dataSize = needed;
  return ERROR_SUCCESS;
}

std::u16string_view ValueName(LPCWSTR name) { return std::u16string_view(name == nullptr ? u"" : name, Length(name)); }

HKEY InsertKeyHandle(int64_t id, REGSAM desired) {
  auto* object = new KeyObject(id);
  HANDLE handle = InsertHandle(object, GrantedAccess(desired));
  object->Release();
  return static_cast<HKEY>(handle);
}

}  // namespace
}  // namespace w32

using namespace w32;

LSTATUS WINAPI RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options,
                               REGSAM desired, const LPSECURITY_ATTRIBUTES security, PHKEY result,
                               LPDWORD disposition) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  if (subKey == nullptr || reserved != 0) return ERROR_INVALID_PARAMETER;
  if (options & REG_OPTION_VOLATILE) {
    NotImplemented("volatile registry keys");
    return ERROR_CALL_NOT_IMPLEMENTED;
  }
  if (options & (REG_OPTION_CREATE_LINK | REG_OPTION_OPEN_LINK)) {
    NotImplemented("registry links");
    return ERROR_CALL_NOT_IMPLEMENTED;
  }
  if (options & REG_OPTION_BACKUP_RESTORE) {
    NotImplemented("registry backup and restore");
    return ERROR_CALL_NOT_IMPLEMENTED;
  }
  if (options != REG_OPTION_NON_VOLATILE) return ERROR_INVALID_PARAMETER;
  if (security != nullptr && security->lpSecurityDescriptor != nullptr) {
    NotImplemented("registry key security descriptors");
    return ERROR_CALL_NOT_IMPLEMENTED;
  }
  std::vector<std::u16string> names;
  DWORD status = SplitPath(subKey, names);
  if (status != ERROR_SUCCESS) return static_cast<LSTATUS>(status);
  const std::u16string_view className(keyClass == nullptr ? u"" : keyClass, Length(keyClass));
  KeyRef base;
  status = ResolveKey(key, 0, base);
  if (status != ERROR_SUCCESS) return static_cast<LSTATUS>(status);

  int64_t id = base.id;
  bool created = false;
  status = Store().Transaction(true, [&](sqlite3* db) {
    DWORD step = CheckExists(db, id);
    for (size_t i = 0; step == ERROR_SUCCESS && i < names.size(); ++i) {
      int64_t child = 0;
      step = FindChild(db, id, names[i], child);
      if (step != ERROR_SUCCESS) break;
      created = child == 0;
      if (created) {
        if (id == kLocalMachineId) return static_cast<DWORD>(ERROR_ACCESS_DENIED);
        SqliteStatement insert(db, "INSERT INTO keys(parent, name, upper, class, written) VALUES(?, ?, ?, ?, ?)");
        insert.Bind(1, id);
        insert.Bind(2, names[i]);
        insert.Bind(3, UpcaseName(names[i]));
        insert.Bind(4, i + 1 == names.size() ? className : std::u16string_view());
        insert.Bind(5, Now());
        step = insert.Run();
        if (step == ERROR_SUCCESS) step = Touch(db, id);
        child = sqlite3_last_insert_rowid(db);
      }
      id = child;
    }
    return step;
  });
  if (status != ERROR_SUCCESS) return static_cast<LSTATUS>(status);
  HKEY handle = InsertKeyHandle(id, desired);
  if (handle == nullptr) return static_cast<LSTATUS>(GetLastError());
  *result = handle;
  if (disposition != nullptr) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return ERROR_SUCCESS;
}

LSTATUS WINAPI RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM desired, PHKEY result) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  if (options & REG_OPTION_OPEN_LINK) {
    NotImplemented("registry links");
    return ERROR_CALL_NOT_IMPLEMENTED;
  }
  if (options != 0) return ERROR_INVALID_PARAMETER;
  // No subkey on a predefined key gives that key back, as on Windows.
  if (Length(subKey) == 0 && (key == HKEY_LOCAL_MACHINE || key == HKEY_CURRENT_USER)) {
    *result = key;
    return ERROR_SUCCESS;
  }
  std::vector<std::u16string> names;
  DWORD status = SplitPath(subKey, names);
  if (status != ERROR_SUCCESS) return static_cast<LSTATUS>(status);
  KeyRef base;
  status = ResolveKey(key, 0, base);
  if (status != ERROR_SUCCESS) return static_cast<LSTATUS>(status);
  int64_t id = 0;
  status = Store().Transaction(false, [&](sqlite3* db) {
    const DWORD exists = CheckExists(db, base.id);
    return exists != ERROR_SUCCESS ? exists : Walk(db, base.id, names, id);
  });
  if (status != ERROR_SUCCESS) return static_cast<LSTATUS>(status);
  HKEY handle = InsertKeyHandle(id, desired);
  if (handle == nullptr) return static_cast<LSTATUS>(GetLastError());
  *result = handle;
  return ERROR_SUCCESS;
}

LSTATUS WINAPI RegCloseKey(HKEY key) {
  if (IsPredefined(key)) return ERROR_SUCCESS;
  {
    KeyRef ref;
    const DWORD status = ResolveKey(key, 0, ref);
    if (status != ERROR_SUCCESS) return static_cast<LSTATUS>(status);
  }
  return CloseHandle(reinterpret_cast<HANDLE>(key)) ? ERROR_SUCCESS : static_cast<LSTATUS>(GetLastError());
}

LSTATUS WINAPI RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                                LPDWORD dataSize) {
  if (reserved != nullptr || (data != nullptr && dataSize == nullptr)) return ERROR_INVALID_PARAMETER;
  KeyRef ref;
  DWORD status = ResolveKey(key, KEY_QUERY_VALUE, ref);
  if (status != ERROR_SUCCESS) return static_cast<LSTATUS>(status);
  const std::u16string upper = UpcaseName(ValueName(valueName));
  status = Store().Transaction(false, [&](sqlite3* db) {
    const DWORD exists = CheckExists(db, ref.id);
    if (exists != ERROR_SUCCESS) return exists;
    SqliteStatement query(db, "SELECT type, data FROM vals WHERE key = ? AND upper = ?");
    query.Bind(1, ref.id);
    query.Bind(2, upper);
    const int step = query.Step();
    if (step != SQLITE_ROW) return step == SQLITE_DONE ? static_cast<DWORD>(ERROR_FILE_NOT_FOUND) : ErrorFromSqlite(step);
    if (type != nullptr) *type = static_cast<DWORD>(query.Int(0));
    return CopyData(query.Blob(1), query.BlobSize(1), data, dataSize);
  });
  return static_cast<LSTATUS>(status);
}

LSTATUS WINAPI RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE* data,
                              DWORD dataSize) {
  if (reserved != 0 || (data == nullptr && dataSize != 0)) return ERROR_INVALID_PARAMETER;
  const std::u16string_view name = ValueName(valueName);
  if (name.size() > W32_MAX_VALUE_NAME) return ERROR_INVALID_PARAMETER;
  KeyRef ref;
  const DWORD status = ResolveKey(key, KEY_SET_VALUE, ref);
  if (status != ERROR_SUCCESS) return static_cast<LSTATUS>(status);
  // A value set again keeps its place in the enumeration and the spelling of its name.
  return static_cast<LSTATUS>(Store().Transaction(true, [&](sqlite3* db) {
    DWORD step = CheckExists(db, ref.id);
    if (step != ERROR_SUCCESS) return step;
    SqliteStatement upsert(db,
                           "INSERT INTO vals(key, name, upper, type, data) VALUES(?, ?, ?, ?, ?) "
                           "ON CONFLICT(key, upper) DO UPDATE SET type = excluded.type, data = excluded.data");
    upsert.Bind(1, ref.id);
    upsert.Bind(2, name);
    upsert.Bind(3, UpcaseName(name));
    upsert.Bind(4, static_cast<int64_t>(type));
    upsert.BindBlob(5, data, dataSize);
    step = upsert.Run();
    return step != ERROR_SUCCESS ? step : Touch(db, ref.id);
  }));
}

LSTATUS WINAPI RegDeleteValueW(HKEY key, LPCWSTR valueName) {
  KeyRef ref;
  const DWORD status = ResolveKey(key, KEY_SET_VALUE, ref);
  if (status != ERROR_SUCCESS) return static_cast<LSTATUS>(status);
  const std::u16string upper = UpcaseName(ValueName(valueName));
  return static_cast<LSTATUS>(Store().Transaction(true, [&](sqlite3* db) {
    DWORD step = CheckExists(db, ref.id);
    if (step != ERROR_SUCCESS) return step;
    SqliteStatement remove(db, "DELETE FROM vals WHERE key = ? AND upper = ?");
    remove.Bind(1, ref.id);
    remove.Bind(2, upper);
    step = remove.Run();
    if (step != ERROR_SUCCESS) return step;
    if (sqlite3_changes(db) == 0) return static_cast<DWORD>(ERROR_FILE_NOT_FOUND);
    return Touch(db, ref.id);
  }));
}

LSTATUS WINAPI RegDeleteKeyW(HKEY key, LPCWSTR subKey) {
  if (subKey == nullptr) return ERROR_INVALID_PARAMETER;
  std::vector<std::u16string> names;
  DWORD status = SplitPath(subKey, names);
  if (status != ERROR_SUCCESS) return static_cast<LSTATUS>(status);
  // The handle's access does not matter: the key to delete is opened anew for deletion.
  KeyRef base;
  status = ResolveKey(key, 0, base);
  if (status != ERROR_SUCCESS) return static_cast<LSTATUS>(status);
  return static_cast<LSTATUS>(Store().Transaction(true, [&](sqlite3* db) {
    DWORD step = CheckExists(db, base.id);
    int64_t target = 0;
    if (step == ERROR_SUCCESS) step = Walk(db, base.id, names, target);
    if (step != ERROR_SUCCESS) return step;
    SqliteStatement query(db, "SELECT parent, EXISTS(SELECT 1 FROM keys WHERE parent = ?1) FROM keys WHERE id = ?1");
    query.Bind(1, target);
    step = query.Step();
    if (step != SQLITE_ROW) return ErrorFromSqlite(step);
    const int64_t parent = query.Int(0);
    // Roots, hives and keys with subkeys are refused.
    if (parent == 0 || parent == kLocalMachineId || query.Int(1) != 0) return static_cast<DWORD>(ERROR_ACCESS_DENIED);
    SqliteStatement values(db, "DELETE FROM vals WHERE key = ?");
    values.Bind(1, target);
    SqliteStatement keys(db, "DELETE FROM keys WHERE id = ?");
    keys.Bind(1, target);
    step = values.Run();
    if (step == ERROR_SUCCESS) step = keys.Run();
    return step != ERROR_SUCCESS ? step : Touch(db, parent);
  }));
}

LSTATUS WINAPI RegDeleteTreeW(HKEY key, LPCWSTR subKey) {
  std::vector<std::u16string> names;
  DWORD status = SplitPath(subKey, names);
  if (status != ERROR_SUCCESS) return static_cast<LSTATUS>(status);
  const bool itself = subKey == nullptr;
  KeyRef base;
  status = ResolveKey(key, itself ? DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE : 0, base);
  if (status != ERROR_SUCCESS) return static_cast<LSTATUS>(status);
  return static_cast<LSTATUS>(Store().Transaction(true, [&](sqlite3* db) {
    DWORD step = CheckExists(db, base.id);
    int64_t target = 0;
    if (step == ERROR_SUCCESS) step = Walk(db, base.id, names, target);
    if (step != ERROR_SUCCESS) return step;
    SqliteStatement query(db, "SELECT parent FROM keys WHERE id = ?");
    query.Bind(1, target);
    step = query.Step();
    if (step != SQLITE_ROW) return ErrorFromSqlite(step);
    const int64_t parent = query.Int(0);
    // The roots and the hives stay; so does the key itself when no subkey was named.
    if (target == kLocalMachineId || (!itself && (parent == 0 || parent == kLocalMachineId)))
      return static_cast<DWORD>(ERROR_ACCESS_DENIED);
    const char* const statements[] = {
        "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL SELECT keys.id FROM keys JOIN tree ON keys.parent = tree.id) "
        "DELETE FROM vals WHERE key IN tree",
        "WITH RECURSIVE tree(id) AS (SELECT id FROM keys WHERE parent = ?1 "
        "UNION ALL SELECT keys.id FROM keys JOIN tree ON keys.parent = tree.id) "
        "DELETE FROM keys WHERE id IN tree",
        itself ? nullptr : "DELETE FROM keys WHERE id = ?1",
    };
    for (const char* sql : statements) {
      if (sql == nullptr) continue;
      SqliteStatement remove(db, sql);
      remove.Bind(1, target);
      step = remove.Run();
      if (step != ERROR_SUCCESS) return step;
    }
    return Touch(db, itself ? target : parent);
  }));
}

LSTATUS WINAPI RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameLength, LPDWORD reserved,
                             LPWSTR keyClass, LPDWORD classLength, PFILETIME lastWriteTime) {
  if (name == nullptr || nameLength == nullptr || reserved != nullptr || (keyClass != nullptr && classLength == nullptr))
    return ERROR_INVALID_PARAMETER;
  KeyRef ref;
  const DWORD status = ResolveKey(key, KEY_ENUMERATE_SUB_KEYS, ref);
  if (status != ERROR_SUCCESS) return static_cast<LSTATUS>(status);
  return static_cast<LSTATUS>(Store().Transaction(false, [&](sqlite3* db) {
    SqliteStatement query(db, "SELECT name, class, written FROM keys WHERE parent = ? ORDER BY upper LIMIT 1 OFFSET ?");
    DWORD step = StepToEntry(db, query, ref.id, index);
    if (step != ERROR_SUCCESS) return step;
    step = CopyName(query.Text(0), name, nameLength);
    if (step == ERROR_SUCCESS && keyClass != nullptr) step = CopyName(query.Text(1), keyClass, classLength);
    if (step == ERROR_SUCCESS && lastWriteTime != nullptr) *lastWriteTime = ToFileTime(query.Int(2));
    return step;
  }));
}

LSTATUS WINAPI RegEnumValueW(HKEY key, DWORD index, LPWSTR valueName, LPDWORD valueNameLength, LPDWORD reserved,
                             LPDWORD type, LPBYTE data, LPDWORD dataSize) {
  if (valueName == nullptr || valueNameLength == nullptr || reserved != nullptr ||
      (data != nullptr && dataSize == nullptr))
    return ERROR_INVALID_PARAMETER;
  KeyRef ref;
  const DWORD status = ResolveKey(key, KEY_QUERY_VALUE, ref);
  if (status != ERROR_SUCCESS) return static_cast<LSTATUS>(status);
  return static_cast<LSTATUS>(Store().Transaction(false, [&](sqlite3* db) {
    SqliteStatement query(db, "SELECT name, type, data FROM vals WHERE key = ? ORDER BY id LIMIT 1 OFFSET ?");
    DWORD step = StepToEntry(db, query, ref.id, index);
    if (step != ERROR_SUCCESS) return step;
    step = CopyName(query.Text(0), valueName, valueNameLength);
    if (step != ERROR_SUCCESS) return step;
    if (type != nullptr) *type = static_cast<DWORD>(query.Int(1));
    return CopyData(query.Blob(2), query.BlobSize(2), data, dataSize);
  }));
}

LSTATUS WINAPI RegQueryInfoKeyW(HKEY key, LPWSTR keyClass, LPDWORD classLength, LPDWORD reserved, LPDWORD subKeys,
                                LPDWORD maxSubKeyLength, LPDWORD maxClassLength, LPDWORD values,
                                LPDWORD maxValueNameLength, LPDWORD maxValueLength, LPDWORD securityDescriptorSize,
                                PFILETIME lastWriteTime) {
  if (reserved != nullptr || (keyClass != nullptr && classLength == nullptr)) return ERROR_INVALID_PARAMETER;
  KeyRef ref;
  const DWORD status = ResolveKey(key, KEY_QUERY_VALUE, ref);
  if (status != ERROR_SUCCESS) return static_cast<LSTATUS>(status);
  return static_cast<LSTATUS>(Store().Transaction(false, [&](sqlite3* db) {
    SqliteStatement self(db, "SELECT class, written FROM keys WHERE id = ?");
    self.Bind(1, ref.id);
    const int row = self.Step();
    if (row != SQLITE_ROW) return row == SQLITE_DONE ? static_cast<DWORD>(ERROR_KEY_DELETED) : ErrorFromSqlite(row);
    const std::u16string className = self.Text(0);
    DWORD keyCount = 0, keyNameMax = 0, classMax = 0, valueCount = 0, valueNameMax = 0, valueMax = 0;
    SqliteStatement children(db, "SELECT name, class FROM keys WHERE parent = ?");
    children.Bind(1, ref.id);
    int step;
    while ((step = children.Step()) == SQLITE_ROW) {
      ++keyCount;
      keyNameMax = std::max(keyNameMax, static_cast<DWORD>(children.Text(0).size()));
      classMax = std::max(classMax, static_cast<DWORD>(children.Text(1).size()));
    }
    if (step != SQLITE_DONE) return ErrorFromSqlite(step);
    SqliteStatement vals(db, "SELECT name, length(data) FROM vals WHERE key = ?");
    vals.Bind(1, ref.id);
    while ((step = vals.Step()) == SQLITE_ROW) {
      ++valueCount;
      valueNameMax = std::max(valueNameMax, static_cast<DWORD>(vals.Text(0).size()));
      valueMax = std::max(valueMax, static_cast<DWORD>(vals.Int(1)));
    }
    if (step != SQLITE_DONE) return ErrorFromSqlite(step);
    if (keyClass != nullptr) {
      const DWORD copied = CopyName(className, keyClass, classLength);
      if (copied != ERROR_SUCCESS) return copied;
    } else if (classLength != nullptr) {
      *classLength = static_cast<DWORD>(className.size());
    }
    if (subKeys != nullptr) *subKeys = keyCount;
    if (maxSubKeyLength != nullptr) *maxSubKeyLength = keyNameMax;
    if (maxClassLength != nullptr) *maxClassLength = classMax;
    if (values != nullptr) *values = valueCount;
    if (maxValueNameLength != nullptr) *maxValueNameLength = valueNameMax;
    if (maxValueLength != nullptr) *maxValueLength = valueMax;
    // Keys carry no security descriptor here.
    if (securityDescriptorSize != nullptr) *securityDescriptorSize = 0;
    if (lastWriteTime != nullptr) *lastWriteTime = ToFileTime(self.Int(1));
    return static_cast<DWORD>(ERROR_SUCCESS);
  }));
}

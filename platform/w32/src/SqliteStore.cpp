// The SQLite stores: connection set-up, statements, case folding of names and error mapping.
#include "SqliteStore.h"

#include <w32/sysroot.h>
#include <w32/winerror.h>

namespace w32 {
namespace {

// How long a writer waits for the writers of other processes before giving up.
constexpr int kBusyTimeoutMs = 60000;

// Upper case of one UTF-16 unit: ASCII, Latin-1, Greek and Cyrillic letters.
char16_t UpcaseUnit(char16_t c) {
  if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 32);
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 32);
  if (c == 0xFF) return 0x178;
  if (c >= 0x3B1 && c <= 0x3CB && c != 0x3C2) return static_cast<char16_t>(c - 32);  // Greek
  if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 32);                // Cyrillic
  if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 80);
  return c;
}

}  // namespace

DWORD ErrorFromSqlite(int result) {
  switch (result & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE: return ERROR_SUCCESS;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return ERROR_BUSY;
    case SQLITE_NOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH: return ERROR_ACCESS_DENIED;
    case SQLITE_IOERR:
      return result == SQLITE_IOERR_READ || result == SQLITE_IOERR_SHORT_READ ? ERROR_CANTREAD : ERROR_CANTWRITE;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_FORMAT:
    case SQLITE_SCHEMA: return ERROR_BADDB;
    case SQLITE_FULL: return ERROR_DISK_FULL;
    case SQLITE_CANTOPEN: return ERROR_CANTOPEN;
    case SQLITE_TOOBIG:
    case SQLITE_RANGE:
    case SQLITE_MISMATCH: return ERROR_INVALID_PARAMETER;
    case SQLITE_CONSTRAINT: return ERROR_ALREADY_EXISTS;
    default: return ERROR_GEN_FAILURE;
  }
}

std::u16string UpcaseName(std::u16string_view name) {
  std::u16string upper(name);
  for (char16_t& c : upper) c = UpcaseUnit(c);
  return upper;
}

SqliteStatement::SqliteStatement(sqlite3* db, const char* sql) {
  prepared_ = sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr);
}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(statement_); }

void SqliteStatement::Bind(int index, int64_t value) { sqlite3_bind_int64(statement_, index, value); }

void SqliteStatement::Bind(int index, std::u16string_view text) {
  // An empty view may have no data; it is still text, not NULL.
  sqlite3_bind_text16(statement_, index, text.empty() ? u"" : text.data(), static_cast<int>(text.size() * sizeof(char16_t)),
                      SQLITE_TRANSIENT);
}

void SqliteStatement::BindBlob(int index, const void* data, size_t size) {
  // A zero-length blob must still be a blob, not NULL.
  static const char kEmpty = 0;
  sqlite3_bind_blob64(statement_, index, size != 0 ? data : &kEmpty, size, SQLITE_TRANSIENT);
}

int SqliteStatement::Step() { return prepared_ != SQLITE_OK ? prepared_ : sqlite3_step(statement_); }

DWORD SqliteStatement::Run() {
  const int result = Step();
  return result == SQLITE_DONE || result == SQLITE_ROW ? ERROR_SUCCESS : ErrorFromSqlite(result);
}

int64_t SqliteStatement::Int(int column) { return sqlite3_column_int64(statement_, column); }

std::u16string SqliteStatement::Text(int column) {
  const auto* text = static_cast<const char16_t*>(sqlite3_column_text16(statement_, column));
  const int bytes = sqlite3_column_bytes16(statement_, column);
  return text == nullptr ? std::u16string() : std::u16string(text, static_cast<size_t>(bytes) / sizeof(char16_t));
}

const void* SqliteStatement::Blob(int column) { return sqlite3_column_blob(statement_, column); }

size_t SqliteStatement::BlobSize(int column) {
  return static_cast<size_t>(sqlite3_column_bytes(statement_, column));
}

DWORD SqliteStore::OpenLocked() {
  if (db_ != nullptr) return ERROR_SUCCESS;
  const std::string path = SystemPath(file_);
  sqlite3* db = nullptr;
  int result = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                               nullptr);
  if (result == SQLITE_OK) result = sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // WAL survives the death of a writer: what was committed stays, what was not is dropped.
  // NORMAL synchronisation loses nothing when a process dies, only on a power failure.
  if (result == SQLITE_OK) result = sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  if (result == SQLITE_OK) result = sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  // The schema creates only what is missing; the write lock keeps two first openers apart.
  if (result == SQLITE_OK) result = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if (result == SQLITE_OK) {
    result = sqlite3_exec(db, schema_, nullptr, nullptr, nullptr);
    if (result == SQLITE_OK) result = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    if (result != SQLITE_OK) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  if (result != SQLITE_OK) {
    sqlite3_close(db);
    return ErrorFromSqlite(result);
  }
  db_ = db;
  return ERROR_SUCCESS;
}

}  // namespace w32

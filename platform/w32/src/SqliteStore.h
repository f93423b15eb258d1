// The SQLite stores of the stand-in (the registry, the event log): files under the system root
// that every process of the machine shares.
//
// Each process keeps one connection per store, opened on first use, in WAL mode (readers never
// wait for a writer) with a busy time-out (writers of several processes take turns instead of
// failing). Every change runs in one transaction that takes the write lock at its start, so a
// change is either wholly in the file or not at all, also when its process is killed.
//
// One lock per store serialises the threads of a process on its connection.
#pragma once

#include <w32/wintypes.h>

#include <sqlite3.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace w32 {

// Maps an SQLite result code to the Win32 error code that describes the same failure.
DWORD ErrorFromSqlite(int result);

// Names that the stores compare without regard to case are kept beside their upper-case form,
// which is also their sort key (the registry sorts subkeys this way).
std::u16string UpcaseName(std::u16string_view name);

// One prepared statement; finalised when it goes out of scope.
class SqliteStatement {
 public:
  SqliteStatement(sqlite3* db, const char* sql);
  ~SqliteStatement();
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;

  // The result of preparing (SQLITE_OK when the statement can run).
  int PrepareResult() const { return prepared_; }

  void Bind(int index, int64_t value);
  void Bind(int index, std::u16string_view text);
  void BindBlob(int index, const void* data, size_t size);

  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step();
  // Steps a statement that returns no rows; 0 or the Win32 error.
  DWORD Run();

  int64_t Int(int column);
  std::u16string Text(int column);
  const void* Blob(int column);
  size_t BlobSize(int column);

 private:
  sqlite3_stmt* statement_ = nullptr;
  int prepared_;
};

class SqliteStore {
 public:
  // `file` is the store's name under the system root; `schema` creates its tables (it runs in
  // a write transaction when the store is first opened by a process).
  SqliteStore(const char* file, const char* schema) : file_(file), schema_(schema) {}
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

  // Runs `work(db)` in one transaction under the store's lock: a write transaction when
  // `write`, else a read snapshot. `work` returns a Win32 code; the transaction commits when
  // it is 0 and rolls back otherwise. Returns the work's code or the store's failure.
  template <class Work>
  DWORD Transaction(bool write, Work work) {
    std::lock_guard<std::mutex> guard(lock_);
    DWORD result = OpenLocked();
    if (result != 0) return result;
    result = ErrorFromSqlite(sqlite3_exec(db_, write ? "BEGIN IMMEDIATE" : "BEGIN", nullptr, nullptr, nullptr));
    if (result != 0) return result;
    result = work(db_);
    if (result == 0) {
      result = ErrorFromSqlite(sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr));
      if (result == 0) return 0;
    }
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return result;
  }

 private:
  DWORD OpenLocked();

  const char* file_;
  const char* schema_;
  std::mutex lock_;
  sqlite3* db_ = nullptr;  // never closed: detached threads may use the store at exit
};

}  // namespace w32

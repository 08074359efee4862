#pragma once
// The SQLite stores of the machine folder: the mechanics that the registry
// ("registry.db"), the machine model ("model.db") and the Mobile Broadband
// scene ("mbn.db") share. Each store keeps its own tables and queries; this
// module opens the file, sets it up the same way for all of them and turns
// SQLite's results into Windows error numbers.
//
// Opening (Connection::Open):
//   - a missing file is made here with mode 0600 (never through a symbolic
//     link), before SQLite opens it, so the file and the -wal and -shm files
//     SQLite gives the same mode are the owner's alone; an existing file is
//     taken as it is: a symbolic link or anything but a regular file is
//     refused (5);
//   - an existing file is never opened and closed outside SQLite: closing any
//     descriptor of it would drop the POSIX locks that this process's other
//     connections hold on it, and another process could then take the store
//     for unused and remove its write-ahead log under them;
//   - a busy store is waited for up to kBusyTimeoutMs (another process
//     writing, or switching the journal mode);
//   - the tables are made once, in one write transaction, when the file's
//     user_version is 0; a file of a newer layout is refused (1015).
//
// A Connection may stay open across calls; nothing in it is tied to a call.
// It is not locked: its owner uses it from one thread at a time (the stores
// hold a lock of their own, which fork() also takes).

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace plat::store {

constexpr int kBusyTimeoutMs = 30000;

// SQLite result (primary or extended) -> Windows error number:
//   OK, ROW, DONE                         0
//   BUSY, LOCKED                          170 (the store stayed busy)
//   NOMEM                                 8
//   READONLY, PERM, AUTH, CANTOPEN        5
//   FULL                                  112
//   CORRUPT, NOTADB, SCHEMA, MISMATCH     1015 (the store is unusable)
//   anything else (IOERR, ...)            1016 (reading or writing failed)
uint32_t MapError(int sqliteResult);

// A prepared statement. A one-off statement is finalised when it goes out of
// scope; a cached one (Connection::Cached) is reset and kept for the next use.
// Bind errors are kept and answered by Step.
class Statement {
 public:
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& Bind(int i, int64_t v);
  Statement& Bind(int i, const std::string& text);
  // An empty value is a zero-length blob, never NULL.
  Statement& BindBlob(int i, const void* data, size_t size);
  // SQLITE_ROW, SQLITE_DONE or an error.
  int Step();
  int64_t Int(int col);
  std::string Text(int col);
  // The column's bytes (text or blob).
  std::string Bytes(int col);

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, int prepareRc, bool cached)
      : m_stmt(stmt), m_rc(prepareRc), m_cached(cached) {}

  sqlite3_stmt* m_stmt;
  int m_rc;  // the first failure of prepare or bind
  bool m_cached;
};

// The layout a store file gets when it has none yet.
struct Schema {
  int version;      // user_version of the layout
  const char* sql;  // makes the tables (and any rows every store has)
};

// The identity of a store file.
struct FileId {
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool operator==(const FileId& o) const { return dev == o.dev && ino == o.ino; }
  bool operator!=(const FileId& o) const { return !(*this == o); }
};

// One connection to a store file.
class Connection {
 public:
  Connection() = default;
  ~Connection() { Close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens (and when new, makes) the store file `path` as described above.
  // Answers 0 or a Windows error number; on failure the connection is closed.
  uint32_t Open(const std::string& path, const Schema& schema);
  // Rolls back an open transaction and closes.
  void Close();
  // Lets go of the connection without touching it: a child of fork() must
  // leave the parent's connection alone (closing it could disturb the locks
  // the parent holds on the file). Answers the handle, for the caller to keep.
  sqlite3* Forget();

  bool IsOpen() const { return m_db != nullptr; }
  sqlite3* Handle() { return m_db; }
  const std::string& Path() const { return m_path; }
  // The file that was opened (or that the last Open found or made before a
  // later step failed).
  const FileId& File() const { return m_file; }

  // Runs SQL without results.
  uint32_t Exec(const char* sql);
  // Transactions: a reader begins deferred, a writer immediate (it takes the
  // write lock at once, waiting out other writers). A failed commit is rolled
  // back.
  uint32_t Begin(bool write);
  uint32_t Commit();
  void Rollback();

  // A one-off statement.
  Statement Prepare(const char* sql);
  // A statement prepared once per connection and kept (keyed by the address
  // of `sql`, which must be a string literal). One use of it at a time.
  Statement Cached(const char* sql);

  int64_t LastInsertId() { return sqlite3_last_insert_rowid(m_db); }
  int Changes() { return sqlite3_changes(m_db); }

 private:
  uint32_t MakeTables(const Schema& schema);

  sqlite3* m_db = nullptr;
  std::string m_path;
  FileId m_file;
  std::map<const char*, sqlite3_stmt*> m_cached;
};

}  // namespace plat::store

#pragma once
// The registry's SQLite store (internal to platform/reg).
//
//   key(id, parent, name, name_ci)        id 1 is HKEY_LOCAL_MACHINE, id 2
//                                         HKEY_USERS (parent 0); ids are never
//                                         reused, so a handle to a deleted key
//                                         cannot reach a newer one
//   value(key, name, name_ci, type, data) one row per value; data is the raw
//                                         bytes
//
// name_ci is the name folded by FoldCase; both tables are unique on
// (parent or key, name_ci), which also gives the enumeration order.
//
// One connection per process, used under one process-wide lock (Store::Lock);
// across processes SQLite's locks and a busy timeout keep writers apart. The
// file is created with mode 0600 and runs in WAL mode.

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace plat::reg::detail {

constexpr int64_t kMachineId = 1;
constexpr int64_t kUsersId = 2;

// Registry error numbers of the store beyond platform/core/Error.h.
constexpr long kBadPathname = 161;        // ERROR_BAD_PATHNAME
constexpr long kRegistryCorrupt = 1015;   // ERROR_REGISTRY_CORRUPT
constexpr long kRegistryIoFailed = 1016;  // ERROR_REGISTRY_IO_FAILED
constexpr long kKeyDeleted = 1018;        // ERROR_KEY_DELETED

// Lower-cases the letters of Latin-1, Latin Extended-A and parts of B and
// Additional, Greek, Cyrillic, Armenian and the full-width Latin forms. The
// same fold in every process: it decides which names are equal.
std::wstring FoldCase(const std::wstring& text);

// A prepared statement, reset when it goes out of scope.
class Stmt {
 public:
  Stmt(sqlite3_stmt* stmt, int prepareRc) : m_stmt(stmt), m_rc(prepareRc) {}
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& Bind(int i, int64_t v);
  Stmt& Bind(int i, const std::string& text);
  Stmt& BindBlob(int i, const void* data, uint32_t size);
  // SQLITE_ROW, SQLITE_DONE or an error.
  int Step();
  int64_t Int(int col);
  std::string Text(int col);
  const void* Blob(int col);
  uint32_t Bytes(int col);

 private:
  sqlite3_stmt* m_stmt;
  int m_rc;  // the first failure of prepare or bind, answered by Step
};

class Store {
 public:
  // The process's store; every use happens while Lock() is held.
  static Store& Instance();
  std::mutex& Lock() { return m_lock; }

  // Makes sure the connection belongs to this process and to the machine
  // folder's current store file (opening or re-opening it as needed).
  // Answers 0 or a Windows error number.
  long Attach();
  // Changes whenever a different store file was attached; handles remember
  // it so that a handle of an earlier store is refused.
  uint64_t Generation() const { return m_generation; }

  // Transactions: a reader begins deferred, a writer immediate (it takes the
  // write lock at once, waiting out other writers).
  long Begin(bool write);
  long Commit();
  void Rollback();

  Stmt Prepare(const char* sql);
  sqlite3* Db() { return m_db; }
  int64_t LastInsertId() { return sqlite3_last_insert_rowid(m_db); }
  int Changes() { return sqlite3_changes(m_db); }

  // Keys every store has once the profile is known (the current user's key,
  // the 32-bit SOFTWARE node on a 64-bit OS): made once per connection and
  // profile.
  bool Seeded(const std::string& what) const { return m_seeded.count(what) != 0; }
  void MarkSeeded(const std::string& what) { m_seeded[what] = true; }

  // SQLite result -> Windows error number.
  static long MapError(int rc);

 private:
  Store();
  long Open(const std::string& path);
  void Abandon(bool close);
  long Schema();

  std::mutex m_lock;
  sqlite3* m_db = nullptr;
  std::map<const char*, sqlite3_stmt*> m_statements;
  std::string m_path;
  uint64_t m_dev = 0;
  uint64_t m_ino = 0;
  int m_pid = 0;
  uint64_t m_generation = 0;
  std::map<std::string, bool> m_seeded;
  std::vector<sqlite3*> m_abandoned;  // connections inherited through fork()
};

}  // namespace plat::reg::detail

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
// file is opened as every store of the machine folder is (platform/store).

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/store/Store.h"
#include "platform/text/Fold.h"

namespace plat::reg::detail {

constexpr int64_t kMachineId = 1;
constexpr int64_t kUsersId = 2;

// Registry error numbers of the store beyond platform/core/Error.h.
constexpr long kBadPathname = 161;  // ERROR_BAD_PATHNAME
constexpr long kKeyDeleted = 1018;  // ERROR_KEY_DELETED

// The fold that decides which names are equal (platform/text/Fold.h).
using plat::text::FoldCase;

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
  long Begin(bool write) { return m_db.Begin(write); }
  long Commit() { return m_db.Commit(); }
  void Rollback() { m_db.Rollback(); }

  // Kept prepared for the connection's life.
  store::Statement Prepare(const char* sql) { return m_db.Cached(sql); }
  int64_t LastInsertId() { return m_db.LastInsertId(); }
  int Changes() { return m_db.Changes(); }

  // Keys every store has once the profile is known (the current user's key,
  // the 32-bit SOFTWARE node on a 64-bit OS): made once per connection and
  // profile.
  bool Seeded(const std::string& what) const { return m_seeded.count(what) != 0; }
  void MarkSeeded(const std::string& what) { m_seeded[what] = true; }

 private:
  Store();
  long Open(const std::string& path);
  void Abandon(bool close);

  std::mutex m_lock;
  store::Connection m_db;
  std::string m_path;
  store::FileId m_file;
  int m_pid = 0;
  uint64_t m_generation = 0;
  std::map<std::string, bool> m_seeded;
  std::vector<sqlite3*> m_abandoned;  // connections inherited through fork()
};

}  // namespace plat::reg::detail

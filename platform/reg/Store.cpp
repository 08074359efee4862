#include "platform/reg/Store.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/core/Error.h"
#include "platform/core/Machine.h"

namespace plat::reg::detail {

namespace {

constexpr const char* kFileName = "registry.db";
constexpr int kSchemaVersion = 1;

const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS key("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  parent INTEGER NOT NULL,"
    "  name TEXT NOT NULL,"
    "  name_ci TEXT NOT NULL,"
    "  UNIQUE(parent, name_ci));"
    "CREATE TABLE IF NOT EXISTS value("
    "  key INTEGER NOT NULL,"
    "  name TEXT NOT NULL,"
    "  name_ci TEXT NOT NULL,"
    "  type INTEGER NOT NULL,"
    "  data BLOB NOT NULL,"
    "  PRIMARY KEY(key, name_ci)) WITHOUT ROWID;"
    "INSERT OR IGNORE INTO key(id, parent, name, name_ci) VALUES"
    "  (1, 0, 'HKEY_LOCAL_MACHINE', 'hkey_local_machine'),"
    "  (2, 0, 'HKEY_USERS', 'hkey_users');"
    "INSERT OR IGNORE INTO key(parent, name, name_ci) VALUES"
    "  (1, 'HARDWARE', 'hardware'), (1, 'SOFTWARE', 'software'), (1, 'SYSTEM', 'system');"
    "INSERT OR IGNORE INTO key(parent, name, name_ci)"
    "  SELECT id, 'Classes', 'classes' FROM key WHERE parent = 1 AND name_ci = 'software';";

}  // namespace

// ---------------------------------------------------------------- Store

Store& Store::Instance() {
  static Store* store = new Store();  // lives until the process ends
  return *store;
}

Store::Store() {
  // A child made by fork() must find the lock free and no statement in use:
  // fork waits until no thread of the parent is inside the store.
  pthread_atfork([] { Instance().m_lock.lock(); }, [] { Instance().m_lock.unlock(); },
                 [] { Instance().m_lock.unlock(); });
}

void Store::Abandon(bool close) {
  if (close)
    m_db.Close();
  else
    m_abandoned.push_back(m_db.Forget());
  m_seeded.clear();
}

long Store::Attach() {
  std::string path = machine::Path(kFileName);
  struct stat st {};
  bool present = ::stat(path.c_str(), &st) == 0;
  bool sameFile = m_db.IsOpen() && present && path == m_path &&
                  static_cast<uint64_t>(st.st_dev) == m_file.dev &&
                  static_cast<uint64_t>(st.st_ino) == m_file.ino;
  if (sameFile && m_pid == ::getpid()) return err::kSuccess;
  // A forked child leaves the parent's connection alone: closing it here
  // could disturb the locks the parent holds on the file.
  if (m_db.IsOpen()) Abandon(m_pid == ::getpid());
  long result = m_db.Open(path, {kSchemaVersion, kSchema});
  // Handles remember the generation, so that a handle of an earlier store
  // file is refused.
  if (path != m_path || m_db.File() != m_file) ++m_generation;
  m_path = path;
  m_file = m_db.File();
  m_pid = ::getpid();
  return result;
}

}  // namespace plat::reg::detail

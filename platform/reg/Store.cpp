#include "platform/reg/Store.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/core/Error.h"
#include "platform/core/Machine.h"

namespace plat::reg::detail {

namespace {

constexpr const char* kFileName = "registry.db";
constexpr int kBusyTimeoutMs = 30000;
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

// ---------------------------------------------------------------- Stmt

Stmt::~Stmt() {
  if (m_stmt) {
    sqlite3_reset(m_stmt);
    sqlite3_clear_bindings(m_stmt);
  }
}

Stmt& Stmt::Bind(int i, int64_t v) {
  if (m_stmt && m_rc == SQLITE_OK) m_rc = sqlite3_bind_int64(m_stmt, i, v);
  return *this;
}

Stmt& Stmt::Bind(int i, const std::string& text) {
  if (m_stmt && m_rc == SQLITE_OK)
    m_rc =
        sqlite3_bind_text(m_stmt, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  return *this;
}

Stmt& Stmt::BindBlob(int i, const void* data, uint32_t size) {
  if (m_stmt && m_rc == SQLITE_OK) {
    // An empty value is a zero-length blob, never NULL.
    m_rc = size == 0 || !data ? sqlite3_bind_zeroblob(m_stmt, i, 0)
                              : sqlite3_bind_blob64(m_stmt, i, data, size, SQLITE_TRANSIENT);
  }
  return *this;
}

int Stmt::Step() {
  if (!m_stmt) return m_rc == SQLITE_OK ? SQLITE_ERROR : m_rc;
  if (m_rc != SQLITE_OK) return m_rc;
  return sqlite3_step(m_stmt);
}

int64_t Stmt::Int(int col) {
  return sqlite3_column_int64(m_stmt, col);
}

std::string Stmt::Text(int col) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, col));
  int n = sqlite3_column_bytes(m_stmt, col);
  return p ? std::string(p, static_cast<size_t>(n)) : std::string();
}

const void* Stmt::Blob(int col) {
  return sqlite3_column_blob(m_stmt, col);
}

uint32_t Stmt::Bytes(int col) {
  return static_cast<uint32_t>(sqlite3_column_bytes(m_stmt, col));
}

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

long Store::MapError(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
      return err::kSuccess;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return err::kBusy;
    case SQLITE_NOMEM:
      return err::kNotEnoughMemory;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return err::kAccessDenied;
    case SQLITE_FULL:
      return err::kDiskFull;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_SCHEMA:
    case SQLITE_MISMATCH:
      return kRegistryCorrupt;
    default:
      return kRegistryIoFailed;
  }
}

void Store::Abandon(bool close) {
  if (close) {
    for (auto& s : m_statements) sqlite3_finalize(s.second);
    sqlite3_close_v2(m_db);
  } else if (m_db) {
    // A forked child leaves the parent's connection alone: closing it here
    // could disturb the locks the parent holds on the file.
    m_abandoned.push_back(m_db);
  }
  m_statements.clear();
  m_db = nullptr;
  m_seeded.clear();
}

long Store::Attach() {
  std::string path = machine::Path(kFileName);
  struct stat st {};
  bool present = ::stat(path.c_str(), &st) == 0;
  bool sameFile = m_db && present && path == m_path && static_cast<uint64_t>(st.st_dev) == m_dev &&
                  static_cast<uint64_t>(st.st_ino) == m_ino;
  if (sameFile && m_pid == ::getpid()) return err::kSuccess;
  if (m_db) Abandon(m_pid == ::getpid());
  return Open(path);
}

long Store::Open(const std::string& path) {
  // Created here, not by SQLite, so that the file is the owner's alone; the
  // -wal and -shm files SQLite makes take the same mode.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return static_cast<long>(FromErrno(errno));
  struct stat st {};
  int statRc = ::fstat(fd, &st);
  ::close(fd);
  if (statRc != 0 || !S_ISREG(st.st_mode)) return err::kAccessDenied;

  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_close_v2(db);
    return MapError(rc);
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  sqlite3_extended_result_codes(db, 1);

  uint64_t dev = static_cast<uint64_t>(st.st_dev), ino = static_cast<uint64_t>(st.st_ino);
  if (path != m_path || dev != m_dev || ino != m_ino) ++m_generation;
  m_db = db;
  m_path = path;
  m_dev = dev;
  m_ino = ino;
  m_pid = ::getpid();

  long result = Schema();
  if (result != err::kSuccess) Abandon(true);
  return result;
}

long Store::Schema() {
  // WAL lets readers go on while one writer writes. Switching needs the file
  // to itself for a moment; the busy handler waits for that.
  char* msg = nullptr;
  int rc = sqlite3_exec(m_db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr,
                        nullptr, &msg);
  sqlite3_free(msg);
  if (rc != SQLITE_OK) return MapError(rc);

  long result = Begin(true);
  if (result != err::kSuccess) return result;
  int version = 0;
  {
    Stmt s = Prepare("PRAGMA user_version");
    rc = s.Step();
    if (rc == SQLITE_ROW) version = static_cast<int>(s.Int(0));
  }
  if (rc != SQLITE_ROW) {
    Rollback();
    return MapError(rc);
  }
  if (version == 0) {
    rc = sqlite3_exec(m_db, kSchema, nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK)
      rc = sqlite3_exec(m_db, ("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str(),
                        nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      Rollback();
      return MapError(rc);
    }
  } else if (version > kSchemaVersion) {
    Rollback();
    return kRegistryCorrupt;  // a store of a newer layout than this program knows
  }
  return Commit();
}

long Store::Begin(bool write) {
  int rc = sqlite3_exec(m_db, write ? "BEGIN IMMEDIATE" : "BEGIN", nullptr, nullptr, nullptr);
  return MapError(rc);
}

long Store::Commit() {
  int rc = sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    Rollback();
    return MapError(rc);
  }
  return err::kSuccess;
}

void Store::Rollback() {
  if (m_db && !sqlite3_get_autocommit(m_db))
    sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
}

Stmt Store::Prepare(const char* sql) {
  auto it = m_statements.find(sql);
  if (it != m_statements.end()) return Stmt(it->second, SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return Stmt(nullptr, rc);
  }
  m_statements[sql] = stmt;
  return Stmt(stmt, SQLITE_OK);
}

}  // namespace plat::reg::detail

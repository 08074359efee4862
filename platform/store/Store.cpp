#include "platform/store/Store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/core/Error.h"

namespace plat::store {

namespace {

// Durability. A write answered as done must survive the writing process
// being killed right after, and no crash may leave a damaged file. The
// write-ahead log gives both: a commit is in the log (written to the file
// system, which outlives the process) before it is answered, and readers go
// on while one writer writes. synchronous=NORMAL syncs the log at each
// checkpoint rather than at each commit: a power loss or a crash of the
// system may take back the last commits but never damages the file, and a
// commit costs no fsync. (synchronous=OFF would also survive a killed
// process but may leave a damaged file after a power loss.)
const char* const kSetup = "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;";

// Makes the creation of a missing store file one step within the process.
std::mutex g_createLock;

}  // namespace

uint32_t MapError(int rc) {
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
    case SQLITE_CANTOPEN:
      return err::kAccessDenied;
    case SQLITE_FULL:
      return err::kDiskFull;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_SCHEMA:
    case SQLITE_MISMATCH:
      return err::kRegistryCorrupt;
    default:
      return err::kRegistryIoFailed;
  }
}

// ---------------------------------------------------------------- Statement

Statement::~Statement() {
  if (!m_stmt) return;
  if (m_cached) {
    sqlite3_reset(m_stmt);
    sqlite3_clear_bindings(m_stmt);
  } else {
    sqlite3_finalize(m_stmt);
  }
}

Statement& Statement::Bind(int i, int64_t v) {
  if (m_stmt && m_rc == SQLITE_OK) m_rc = sqlite3_bind_int64(m_stmt, i, v);
  return *this;
}

Statement& Statement::Bind(int i, const std::string& text) {
  if (m_stmt && m_rc == SQLITE_OK)
    m_rc =
        sqlite3_bind_text(m_stmt, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  return *this;
}

Statement& Statement::BindBlob(int i, const void* data, size_t size) {
  if (m_stmt && m_rc == SQLITE_OK) {
    m_rc = size == 0 || !data ? sqlite3_bind_zeroblob(m_stmt, i, 0)
                              : sqlite3_bind_blob64(m_stmt, i, data, size, SQLITE_TRANSIENT);
  }
  return *this;
}

int Statement::Step() {
  if (!m_stmt) return m_rc == SQLITE_OK ? SQLITE_ERROR : m_rc;
  if (m_rc != SQLITE_OK) return m_rc;
  return sqlite3_step(m_stmt);
}

int64_t Statement::Int(int col) {
  return sqlite3_column_int64(m_stmt, col);
}

std::string Statement::Text(int col) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, col));
  return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(m_stmt, col))) : std::string();
}

std::string Statement::Bytes(int col) {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(m_stmt, col));
  return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(m_stmt, col))) : std::string();
}

// ---------------------------------------------------------------- Connection

uint32_t Connection::Open(const std::string& path, const Schema& schema) {
  Close();
  m_path = path;
  m_file = FileId();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return FromErrno(errno);
    std::lock_guard<std::mutex> guard(g_createLock);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0)
      ::close(fd);  // new: no connection of this process can have it open
    else if (errno != EEXIST)
      return FromErrno(errno);
    if (::lstat(path.c_str(), &st) != 0) return FromErrno(errno);
  }
  if (!S_ISREG(st.st_mode)) return err::kAccessDenied;
  m_file.dev = static_cast<uint64_t>(st.st_dev);
  m_file.ino = static_cast<uint64_t>(st.st_ino);

  int rc =
      sqlite3_open_v2(path.c_str(), &m_db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX, nullptr);
  uint32_t result = MapError(rc);
  if (result == err::kSuccess) {
    sqlite3_busy_timeout(m_db, kBusyTimeoutMs);
    sqlite3_extended_result_codes(m_db, 1);
    // Switching to WAL needs the file to itself for a moment; the busy
    // handler waits for that.
    result = Exec(kSetup);
  }
  if (result == err::kSuccess) result = MakeTables(schema);
  if (result != err::kSuccess) Close();
  return result;
}

uint32_t Connection::MakeTables(const Schema& schema) {
  // A quick look first: a store in use has its tables and needs no write
  // lock to tell.
  int version = 0;
  for (bool locked : {false, true}) {
    if (locked) {
      uint32_t result = Begin(true);
      if (result != err::kSuccess) return result;
    }
    {
      Statement s = Prepare("PRAGMA user_version");
      int rc = s.Step();
      if (rc != SQLITE_ROW) {
        Rollback();
        return MapError(rc);
      }
      version = static_cast<int>(s.Int(0));
    }
    if (version == schema.version) return locked ? Commit() : err::kSuccess;
    if (version > schema.version) {
      Rollback();
      return err::kRegistryCorrupt;  // a newer layout than this program knows
    }
  }
  if (version == 0) {
    uint32_t result = Exec(schema.sql);
    if (result == err::kSuccess)
      result = Exec(("PRAGMA user_version=" + std::to_string(schema.version)).c_str());
    if (result != err::kSuccess) {
      Rollback();
      return result;
    }
  }
  return Commit();
}

void Connection::Close() {
  if (!m_db) return;
  Rollback();
  for (auto& s : m_cached) sqlite3_finalize(s.second);
  m_cached.clear();
  sqlite3_close_v2(m_db);
  m_db = nullptr;
}

sqlite3* Connection::Forget() {
  sqlite3* db = m_db;
  m_cached.clear();
  m_db = nullptr;
  return db;
}

uint32_t Connection::Exec(const char* sql) {
  return MapError(sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr));
}

uint32_t Connection::Begin(bool write) {
  return Exec(write ? "BEGIN IMMEDIATE" : "BEGIN");
}

uint32_t Connection::Commit() {
  uint32_t rc = Exec("COMMIT");
  if (rc != err::kSuccess) Rollback();
  return rc;
}

void Connection::Rollback() {
  if (m_db && !sqlite3_get_autocommit(m_db))
    sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
}

Statement Connection::Prepare(const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(m_db, sql, -1, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    stmt = nullptr;
  }
  return Statement(stmt, rc, false);
}

Statement Connection::Cached(const char* sql) {
  auto it = m_cached.find(sql);
  if (it != m_cached.end()) return Statement(it->second, SQLITE_OK, true);
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return Statement(nullptr, rc, true);
  }
  m_cached[sql] = stmt;
  return Statement(stmt, SQLITE_OK, true);
}

}  // namespace plat::store

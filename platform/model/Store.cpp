// The model's store: "model.db" in the machine folder.
//
//   item(kind, ord, body)     one row per record, in order within its kind:
//                             "device", "adapter", "wifi.interface",
//                             "wifi.network", "wifi.profile",
//                             "wifi.connection", "wifi.outcome"; body is the
//                             record's text (Codec.cpp)
//   setting(name, value)      "adapters" = "model" | "linux"
//   change(seq, body)         the change log that subscribers follow; the
//                             newest kKeptChanges are kept
//   owned(path, name, type, data)
//                             the registry values the model wrote last
//                             (RegistryMirror.cpp)
//
// Every call opens its own connection (nothing is cached, forked children
// are safe); the file is made with mode 0600 and runs in WAL mode, so
// readers go on while one writer writes.

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <new>

#include "platform/core/Error.h"
#include "platform/core/Fault.h"
#include "platform/core/Machine.h"
#include "platform/model/Internal.h"
#include "platform/reg/Registry.h"

namespace plat::model::detail {

namespace {

constexpr int kBusyTimeoutMs = 30000;
constexpr int kSchemaVersion = 1;
constexpr int64_t kKeptChanges = 1000;

// Makes the creation of a missing store file one step within the process.
std::mutex g_createLock;

const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS item("
    "  kind TEXT NOT NULL,"
    "  ord INTEGER NOT NULL,"
    "  body TEXT NOT NULL,"
    "  PRIMARY KEY(kind, ord));"
    "CREATE TABLE IF NOT EXISTS setting("
    "  name TEXT PRIMARY KEY,"
    "  value TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS change("
    "  seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  body TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS owned("
    "  path TEXT NOT NULL,"
    "  name TEXT NOT NULL,"
    "  type INTEGER NOT NULL,"
    "  data BLOB NOT NULL,"
    "  PRIMARY KEY(path, name));";

// A statement that is finalised when it goes out of scope.
class Query {
 public:
  Query(sqlite3* db, const char* sql) {
    m_rc = sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr);
  }
  ~Query() { sqlite3_finalize(m_stmt); }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  Query& Bind(int i, int64_t v) {
    if (m_rc == SQLITE_OK) m_rc = sqlite3_bind_int64(m_stmt, i, v);
    return *this;
  }
  Query& Bind(int i, const std::string& text) {
    if (m_rc == SQLITE_OK)
      m_rc = sqlite3_bind_text(m_stmt, i, text.data(), static_cast<int>(text.size()),
                               SQLITE_TRANSIENT);
    return *this;
  }
  int Step() { return m_rc == SQLITE_OK ? sqlite3_step(m_stmt) : m_rc; }
  int64_t Int(int col) { return sqlite3_column_int64(m_stmt, col); }
  std::string Text(int col) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, col));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(m_stmt, col)))
             : std::string();
  }

 private:
  sqlite3_stmt* m_stmt = nullptr;
  int m_rc = SQLITE_OK;
};

template <class T>
uint32_t WriteItems(sqlite3* db, const char* kind, const std::vector<T>& items) {
  int64_t ord = 0;
  for (const auto& item : items) {
    Query q(db, "INSERT INTO item(kind, ord, body) VALUES(?1, ?2, ?3)");
    int rc = q.Bind(1, std::string(kind)).Bind(2, ord++).Bind(3, Encode(item)).Step();
    if (rc != SQLITE_DONE) return MapError(rc);
  }
  return err::kSuccess;
}

template <class T>
void ReadItem(const std::string& body, std::vector<T>& items) {
  T item;
  Decode(body, item);
  items.push_back(std::move(item));
}

}  // namespace

std::unique_lock<std::recursive_mutex> UseSqlite() {
  static std::recursive_mutex* lock = [] {
    auto* m = new std::recursive_mutex();  // lives until the process ends
    // A change holds this lock while it writes the registry, which takes
    // the registry store's lock; fork() must take them in that order too.
    // Prepare handlers run in the reverse order of their registration, so
    // the registry's is registered first (its store is made here).
    reg::CloseKey(reg::kNull);
    static std::recursive_mutex* forkLock = m;
    // The child's only thread is not the owner the recursive mutex recorded,
    // so it cannot unlock it: it starts with a fresh one instead.
    pthread_atfork([] { forkLock->lock(); }, [] { forkLock->unlock(); },
                   [] { new (forkLock) std::recursive_mutex(); });
    return m;
  }();
  return std::unique_lock<std::recursive_mutex>(*lock);
}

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
      return 1015;  // ERROR_REGISTRY_CORRUPT: the store is unusable
    default:
      return 1016;  // ERROR_REGISTRY_IO_FAILED
  }
}

// ---------------------------------------------------------------- Db

Db::~Db() {
  if (m_db) {
    Rollback();
    sqlite3_close_v2(m_db);
  }
}

uint32_t Db::Open(const std::string& path) {
  m_path = path.empty() ? machine::Path(kStoreFile) : path;
  // A missing file is made here, not by SQLite, so that it (and the -wal and
  // -shm files SQLite gives the same mode) is the owner's alone: profiles
  // hold keys. An existing file is never opened and closed outside SQLite:
  // closing any descriptor of it would drop the POSIX locks that this
  // process's other connections hold on it, and another process could then
  // take the store for unused and remove its write-ahead log under them.
  struct stat st {};
  if (::lstat(m_path.c_str(), &st) != 0) {
    if (errno != ENOENT) return FromErrno(errno);
    std::lock_guard<std::mutex> guard(g_createLock);
    int fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0)
      ::close(fd);  // new: no connection of this process can have it open
    else if (errno != EEXIST)
      return FromErrno(errno);
    if (::lstat(m_path.c_str(), &st) != 0) return FromErrno(errno);
  }
  if (!S_ISREG(st.st_mode)) return err::kAccessDenied;

  int rc = sqlite3_open_v2(m_path.c_str(), &m_db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) return MapError(rc);
  sqlite3_busy_timeout(m_db, kBusyTimeoutMs);
  sqlite3_extended_result_codes(m_db, 1);

  uint32_t result = Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
  if (result != err::kSuccess) return result;
  int version = 0;
  {
    Query q(m_db, "PRAGMA user_version");
    rc = q.Step();
    if (rc != SQLITE_ROW) return MapError(rc);
    version = static_cast<int>(q.Int(0));
  }
  if (version == kSchemaVersion) return err::kSuccess;
  if (version > kSchemaVersion) return 1015;  // a newer layout than this program knows
  if ((result = Begin(true)) != err::kSuccess) return result;
  {
    Query q(m_db, "PRAGMA user_version");
    rc = q.Step();
    if (rc != SQLITE_ROW) return MapError(rc);
    version = static_cast<int>(q.Int(0));
  }
  if (version == 0) {
    if ((result = Exec(kSchema)) != err::kSuccess) return result;
    if ((result = Exec("PRAGMA user_version=1")) != err::kSuccess) return result;
  }
  return Commit();
}

uint32_t Db::Exec(const char* sql) {
  return MapError(sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr));
}

uint32_t Db::Begin(bool write) {
  return Exec(write ? "BEGIN IMMEDIATE" : "BEGIN");
}

uint32_t Db::Commit() {
  uint32_t rc = Exec("COMMIT");
  if (rc != err::kSuccess) Rollback();
  return rc;
}

void Db::Rollback() {
  if (m_db && !sqlite3_get_autocommit(m_db))
    sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
}

// ---------------------------------------------------------------- state

uint32_t ReadState(Db& db, State& out) {
  out = State();
  {
    Query q(db.Handle(), "SELECT kind, body FROM item ORDER BY kind, ord");
    int rc;
    while ((rc = q.Step()) == SQLITE_ROW) {
      std::string kind = q.Text(0), body = q.Text(1);
      if (kind == "device")
        ReadItem(body, out.devices);
      else if (kind == "adapter")
        ReadItem(body, out.adapters);
      else if (kind == "wifi.interface")
        ReadItem(body, out.wifiInterfaces);
      else if (kind == "wifi.network")
        ReadItem(body, out.wifiNetworks);
      else if (kind == "wifi.profile")
        ReadItem(body, out.wifiProfiles);
      else if (kind == "wifi.connection")
        ReadItem(body, out.wifiConnections);
      else if (kind == "wifi.outcome")
        ReadItem(body, out.wifiOutcomes);
    }
    if (rc != SQLITE_DONE) return MapError(rc);
  }
  Query q(db.Handle(), "SELECT value FROM setting WHERE name = 'adapters'");
  int rc = q.Step();
  if (rc == SQLITE_ROW) out.adapterSource = q.Text(0);
  else if (rc != SQLITE_DONE) return MapError(rc);
  return err::kSuccess;
}

uint32_t WriteState(Db& db, const State& s) {
  uint32_t rc = db.Exec("DELETE FROM item");
  if (rc == err::kSuccess) rc = WriteItems(db.Handle(), "device", s.devices);
  if (rc == err::kSuccess) rc = WriteItems(db.Handle(), "adapter", s.adapters);
  if (rc == err::kSuccess) rc = WriteItems(db.Handle(), "wifi.interface", s.wifiInterfaces);
  if (rc == err::kSuccess) rc = WriteItems(db.Handle(), "wifi.network", s.wifiNetworks);
  if (rc == err::kSuccess) rc = WriteItems(db.Handle(), "wifi.profile", s.wifiProfiles);
  if (rc == err::kSuccess) rc = WriteItems(db.Handle(), "wifi.connection", s.wifiConnections);
  if (rc == err::kSuccess) rc = WriteItems(db.Handle(), "wifi.outcome", s.wifiOutcomes);
  if (rc != err::kSuccess) return rc;
  Query q(db.Handle(), "INSERT OR REPLACE INTO setting(name, value) VALUES('adapters', ?1)");
  int r = q.Bind(1, s.adapterSource).Step();
  return r == SQLITE_DONE ? err::kSuccess : MapError(r);
}

// ---------------------------------------------------------------- changes

uint32_t ReadChanges(Db& db, uint64_t after, size_t limit, std::vector<Change>& out,
                     uint64_t* oldest) {
  out.clear();
  if (oldest) {
    Query q(db.Handle(), "SELECT min(seq) FROM change");
    int rc = q.Step();
    if (rc != SQLITE_ROW) return MapError(rc);
    *oldest = static_cast<uint64_t>(q.Int(0));
  }
  Query q(db.Handle(), "SELECT seq, body FROM change WHERE seq > ?1 ORDER BY seq LIMIT ?2");
  q.Bind(1, static_cast<int64_t>(after)).Bind(2, static_cast<int64_t>(limit));
  int rc;
  while ((rc = q.Step()) == SQLITE_ROW) {
    Change c;
    Decode(q.Text(1), c);
    c.sequence = static_cast<uint64_t>(q.Int(0));
    out.push_back(std::move(c));
  }
  return rc == SQLITE_DONE ? err::kSuccess : MapError(rc);
}

uint32_t NewestChange(Db& db, uint64_t& sequence) {
  // The AUTOINCREMENT counter survives the pruning of old rows.
  Query q(db.Handle(), "SELECT seq FROM sqlite_sequence WHERE name = 'change'");
  int rc = q.Step();
  sequence = rc == SQLITE_ROW ? static_cast<uint64_t>(q.Int(0)) : 0;
  return rc == SQLITE_ROW || rc == SQLITE_DONE ? err::kSuccess : MapError(rc);
}

uint32_t AppendChanges(Db& db, std::vector<Change>& changes) {
  if (changes.empty()) return err::kSuccess;
  for (auto& c : changes) {
    Query q(db.Handle(), "INSERT INTO change(body) VALUES(?1)");
    int rc = q.Bind(1, Encode(c)).Step();
    if (rc != SQLITE_DONE) return MapError(rc);
    c.sequence = static_cast<uint64_t>(sqlite3_last_insert_rowid(db.Handle()));
  }
  Query q(db.Handle(), "DELETE FROM change WHERE seq <= ?1");
  int rc = q.Bind(1, static_cast<int64_t>(changes.back().sequence) - kKeptChanges).Step();
  return rc == SQLITE_DONE ? err::kSuccess : MapError(rc);
}

}  // namespace plat::model::detail

// ---------------------------------------------------------------- public

namespace plat::model {

using namespace detail;

namespace {

bool Fault(const char* op, uint32_t& code) {
  return fault::Take(op, code);
}

// One change in one write transaction; `changed` tells whether anything was
// announced.
uint32_t Commit(const std::function<uint32_t(State&)>& change, std::vector<Change> extra,
                bool rewriteRegistry, bool& changed) {
  auto sqlite = UseSqlite();
  Db db;
  uint32_t rc;
  if ((rc = db.Open()) != err::kSuccess) return rc;
  if ((rc = db.Begin(true)) != err::kSuccess) return rc;
  State before;
  if ((rc = ReadState(db, before)) != err::kSuccess) return rc;
  State after = before;
  if (change && (rc = change(after)) != err::kSuccess) return rc;
  if ((rc = Normalize(before, after)) != err::kSuccess) return rc;
  std::vector<Change> changes = Diff(before, after);
  for (auto& c : extra) changes.push_back(std::move(c));
  if ((rc = WriteState(db, after)) != err::kSuccess) return rc;
  if (Fault("model.Registry", rc)) return rc;
  if ((rc = SyncRegistry(db, after, rewriteRegistry)) != err::kSuccess) return rc;
  if ((rc = AppendChanges(db, changes)) != err::kSuccess) return rc;
  if ((rc = db.Commit()) != err::kSuccess) return rc;
  changed = !changes.empty();
  return err::kSuccess;
}

uint32_t EditWith(const std::function<uint32_t(State&)>& change, std::vector<Change> extra,
                  bool rewriteRegistry) {
  uint32_t rc;
  if (Fault("model.Edit", rc)) return rc;
  bool changed = false;
  rc = Commit(change, std::move(extra), rewriteRegistry, changed);
  // Outside the SQLite lock: the subscriptions' list has a lock of its own.
  if (rc == err::kSuccess && changed) WakeSubscriptions();
  return rc;
}

}  // namespace

uint32_t Load(State& out) {
  uint32_t rc;
  if (Fault("model.Load", rc)) return rc;
  auto sqlite = UseSqlite();
  Db db;
  if ((rc = db.Open()) != err::kSuccess) return rc;
  if ((rc = db.Begin(false)) != err::kSuccess) return rc;
  if ((rc = ReadState(db, out)) != err::kSuccess) return rc;
  db.Commit();
  for (auto& a : out.adapters) Derive(out, a);
  return err::kSuccess;
}

uint32_t Edit(const std::function<uint32_t(State&)>& change) {
  return EditWith(change, {}, false);
}

uint32_t Clear() {
  return EditWith(
      [](State& s) {
        std::string source = s.adapterSource;
        s = State();
        s.adapterSource = source;
        return err::kSuccess;
      },
      {}, false);
}

uint32_t RewriteRegistry() {
  return EditWith(nullptr, {}, true);
}

uint32_t PostWifiEvent(const Guid& interfaceGuid, uint32_t source, uint32_t code,
                       const std::string& data) {
  Change c;
  c.kind = ChangeKind::kWifiEvent;
  c.subject = GuidText(interfaceGuid);
  c.source = source;
  c.code = code;
  c.data = data;
  return EditWith(nullptr, {c}, false);
}

uint64_t LastChange() {
  auto sqlite = UseSqlite();
  Db db;
  uint64_t seq = 0;
  if (db.Open() != err::kSuccess) return 0;
  NewestChange(db, seq);
  return seq;
}

}  // namespace plat::model

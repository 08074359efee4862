#include "lib/Database/Database.h"

#include <sqlite3.h>

#include <boost/format.hpp>

#include "lib/Logging/Logger.h"
#include "platform/clock/Clock.h"
#include "platform/cp/CodePage.h"

#define KC_SOURCE_FILE L"..\\..\\Database\\Database"

namespace KC::Database {

namespace {

// How long a statement waits for a lock held by another connection or
// process (scaled time, so tests wait a thousandth of it).
constexpr uint64_t kBusyTimeoutMs = 30000;

std::wstring Message(const wchar_t* format, const std::wstring& error) {
  return (boost::wformat(format) % error).str();
}

std::wstring ErrorOf(sqlite3* db) {
  return plat::cp::Wide(db ? sqlite3_errmsg(db) : sqlite3_errstr(SQLITE_NOMEM));
}

// The file name as SQLite gets it. This build of SQLite reads names that
// begin with "file:" as URIs even without SQLITE_OPEN_URI, and a URI can
// change what is opened (another file, a memory database, the open mode).
// "./" in front keeps such a (relative) name an ordinary path to the same
// file.
std::string FileName(const std::wstring& path) {
  std::string name = plat::cp::Utf8(path);
  if (name.compare(0, 5, "file:") == 0) name.insert(0, "./");
  return name;
}

}  // namespace

namespace Impl {

class Table {
 public:
  std::vector<std::wstring> columns;
  std::vector<std::vector<std::wstring>> rows;
  size_t position = 0;
  bool filled = false;
};

class Database {
 public:
  explicit Database(const std::wstring& path) : m_path(path) {}

  ~Database() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    Close(false);
  }

  bool Open();
  bool Close(bool takeLock);
  // Runs the first statement of `sql`; fills `columns` and `rows` when given.
  bool Run(const wchar_t* function, const std::wstring& sql,
           const KC::Database::Database::Parameters& params, std::vector<std::wstring>* columns,
           std::vector<std::vector<std::wstring>>* rows);

  std::recursive_mutex m_lock;

 private:
  void Finalize(const wchar_t* function, bool log);

  std::wstring m_path;
  sqlite3* m_db = nullptr;
  sqlite3_stmt* m_statement = nullptr;
  KC::Logging::Logger m_log;
};

void Database::Finalize(const wchar_t* function, bool log) {
  if (!m_statement) return;
  int rc = sqlite3_finalize(m_statement);
  m_statement = nullptr;
  if (rc != SQLITE_OK && log)
    m_log.TraceCoreWarning(KC_HERE(function),
                           Message(L"sqlite3_finalize() failed. Error: %1%", ErrorOf(m_db)));
}

bool Database::Open() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  Close(false);

  // New files are created as UTF-8 databases (SQLite's default for this open
  // call), with SQLite's default file mode less the process umask. No
  // SQLITE_OPEN_URI: the path is a file name and nothing else.
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(FileName(m_path).c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    std::wstring error = db ? ErrorOf(db) : plat::cp::Wide(sqlite3_errstr(rc));
    m_log.TraceCoreWarning(KC_HERE(L"KC::Database::Database::Open"),
                           Message(L"sqlite3_open16() failed. Error: %1%.", error));
    sqlite3_close(db);
    return false;
  }
  m_db = db;
  sqlite3_busy_timeout(m_db, static_cast<int>(plat::clock::Real(kBusyTimeoutMs).count()));
  m_log.TraceCoreInfo(KC_HERE(L"KC::Database::Database::Open"), L"Database Opened");
  return true;
}

bool Database::Close(bool takeLock) {
  std::unique_lock<std::recursive_mutex> lock(m_lock, std::defer_lock);
  if (takeLock) lock.lock();
  Finalize(L"KC::Database::Database::Close", true);
  if (m_db) {
    if (sqlite3_close(m_db) != SQLITE_OK) {
      m_log.TraceCoreWarning(KC_HERE(L"KC::Database::Database::Close"),
                             Message(L"sqlite3_close() failed. Error: %1%.", ErrorOf(m_db)));
      return false;
    }
    m_db = nullptr;
    m_log.TraceCoreInfo(KC_HERE(L"KC::Database::Database::Close"), L"Database Closed");
  }
  return true;
}

bool Database::Run(const wchar_t* function, const std::wstring& sql,
                   const KC::Database::Database::Parameters& params,
                   std::vector<std::wstring>* columns,
                   std::vector<std::vector<std::wstring>>* rows) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  Finalize(function, true);

  // Another thread may have closed the connection (callers that do not hold
  // the group lock); SQLite must never see a null handle.
  if (!m_db) {
    m_log.TraceCoreWarning(KC_HERE(function), Message(L"sqlite3_prepare16_v2() failed. Error: %1%",
                                                      L"database is not open"));
    return false;
  }

  // Only the first statement of the text is compiled; the rest is ignored.
  const std::string text = plat::cp::Utf8(sql);
  if (sqlite3_prepare_v2(m_db, text.c_str(), -1, &m_statement, nullptr) != SQLITE_OK) {
    m_log.TraceCoreWarning(KC_HERE(function),
                           Message(L"sqlite3_prepare16_v2() failed. Error: %1%", ErrorOf(m_db)));
    Finalize(function, false);
    return false;
  }
  if (!m_statement) {
    // A text without a statement (empty, blanks or comments only): nothing
    // runs, which is not a completed statement.
    m_log.TraceCoreWarning(KC_HERE(function),
                           Message(L"sqlite3_step() failed. Error: %1%", L"no statement to run"));
    return false;
  }

  // Parameters are bound as texts that SQLite copies. Their values are never
  // logged: they carry message texts and other private data.
  for (size_t i = 0; i < params.size(); ++i) {
    const std::string value = plat::cp::Utf8(params[i]);
    if (sqlite3_bind_text(m_statement, static_cast<int>(i + 1), value.data(),
                          static_cast<int>(value.size()), SQLITE_TRANSIENT) != SQLITE_OK) {
      m_log.TraceCoreWarning(KC_HERE(function),
                             Message(L"sqlite3_bind_text16() failed. Error: %1%", ErrorOf(m_db)));
      Finalize(function, false);
      return false;
    }
  }

  std::vector<std::wstring> names;
  std::vector<std::vector<std::wstring>> read;
  int rc;
  while ((rc = sqlite3_step(m_statement)) == SQLITE_ROW) {
    if (!rows) continue;  // Execute: rows are stepped over and dropped
    const int count = sqlite3_data_count(m_statement);
    if (names.empty()) {
      for (int c = 0; c < count; ++c) {
        const char* name = sqlite3_column_name(m_statement, c);
        names.push_back(name ? plat::cp::Wide(name) : std::wstring());
      }
    }
    std::vector<std::wstring> row;
    row.reserve(static_cast<size_t>(count));
    for (int c = 0; c < count; ++c) {
      const auto* cell = reinterpret_cast<const char*>(sqlite3_column_text(m_statement, c));
      const int bytes = sqlite3_column_bytes(m_statement, c);
      row.push_back(cell ? plat::cp::Wide(std::string(cell, static_cast<size_t>(bytes)))
                         : std::wstring());
    }
    read.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE)
    m_log.TraceCoreWarning(KC_HERE(function),
                           Message(L"sqlite3_step() failed. Error: %1%", ErrorOf(m_db)));

  // After a failed step finalize answers that step's error again; it is the
  // same failure and was logged above.
  Finalize(function, rc == SQLITE_DONE);
  if (rc != SQLITE_DONE) return false;
  if (columns) *columns = std::move(names);
  if (rows) *rows = std::move(read);
  return true;
}

}  // namespace Impl

Table::Table() : m_impl(std::make_shared<Impl::Table>()) {}

Table::Table(const Table& other) : m_impl(std::make_shared<Impl::Table>(*other.m_impl)) {}

Table& Table::operator=(const Table& other) {
  if (this != &other) m_impl = std::make_shared<Impl::Table>(*other.m_impl);
  return *this;
}

Table::~Table() = default;

bool Table::GetNextRow(std::map<std::wstring, std::wstring>& row) {
  if (!m_impl->filled || m_impl->position >= m_impl->rows.size()) return false;
  const auto& cells = m_impl->rows[m_impl->position++];
  row.clear();
  for (size_t c = 0; c < m_impl->columns.size(); ++c)
    row[m_impl->columns[c]] = c < cells.size() ? cells[c] : std::wstring();
  return true;
}

bool Table::IsFilled() const {
  return m_impl->filled;
}

const std::vector<std::wstring>& Table::GetColumnNames() const {
  return m_impl->columns;
}

size_t Table::GetRowCount() const {
  return m_impl->rows.size();
}

Database::Database(const std::wstring& path) : m_impl(std::make_shared<Impl::Database>(path)) {}

Database::~Database() = default;

bool Database::Open() {
  return m_impl->Open();
}

bool Database::CloseWithLock() {
  return m_impl->Close(true);
}

bool Database::ExecuteWithParams(const std::wstring& sql, const Parameters& params) {
  return m_impl->Run(L"KC::Database::Database::ExecuteWithParams", sql, params, nullptr, nullptr);
}

bool Database::Execute(const std::wstring& sql) {
  return ExecuteWithParams(sql, {});
}

bool Database::QueryWithParams(const std::wstring& sql, const Parameters& params, Table& table) {
  std::vector<std::wstring> columns;
  std::vector<std::vector<std::wstring>> rows;
  if (!m_impl->Run(L"KC::Database::Database::QueryWithParams", sql, params, &columns, &rows))
    return false;
  table.m_impl->columns = std::move(columns);
  table.m_impl->rows = std::move(rows);
  table.m_impl->position = 0;
  table.m_impl->filled = true;
  return true;
}

bool Database::Query(const std::wstring& sql, Table& table) {
  return QueryWithParams(sql, {}, table);
}

Database::GroupLock Database::Lock() {
  return GroupLock(m_impl->m_lock);
}

}  // namespace KC::Database

#include "core/Data/UsageManager.h"

#include "lib/Database/Database.h"
#include "platform/clock/Clock.h"

namespace Halvo {

namespace {

// The primary key and the foreign key of usage_Logs follow each other without
// a comma, as the files in the field were made; SQLite accepts it.
constexpr const wchar_t* kCreateMonths =
    L"CREATE TABLE IF NOT EXISTS usage_Months("
    L"Date DATE PRIMARY KEY NOT NULL,"
    L"Logged BIT NOT NULL"
    L");";
constexpr const wchar_t* kCreateLogs =
    L"CREATE TABLE IF NOT EXISTS usage_Logs("
    L"Id VARCHAR(128) NOT NULL,"
    L"Date DATE NOT NULL,"
    L"ClickCount INTEGER NOT NULL,"
    L"PRIMARY KEY (Id, Date)"
    L"FOREIGN KEY (Date) REFERENCES usage_Months(Date)"
    L");";
// The month row exists from the first count of the month on; a count's row
// likewise. Neither insert is an error when its row is there already.
constexpr const wchar_t* kInsertMonth =
    L"INSERT OR IGNORE INTO usage_Months (Date, Logged) VALUES (?, ?);";
constexpr const wchar_t* kInsertCount =
    L"INSERT OR IGNORE INTO usage_Logs (Id, Date, ClickCount) VALUES (?, ?, 0);";
constexpr const wchar_t* kAddCount =
    L"UPDATE usage_Logs SET ClickCount = ClickCount + 1 WHERE Id = ? AND Date = ?;";

}  // namespace

UsageManager::UsageManager(const std::wstring& path) : m_path(path) {
  CreateTables();
}

bool UsageManager::CreateTables() {
  std::lock_guard<std::mutex> lock(m_lock);
  KC::Database::Database db(m_path);
  auto hold = db.Lock();
  if (!db.Open()) return false;
  db.Execute(kCreateMonths);
  db.Execute(kCreateLogs);
  db.CloseWithLock();
  return true;
}

bool UsageManager::IncrementUsage(const std::wstring& id) {
  std::lock_guard<std::mutex> lock(m_lock);
  KC::Database::Database db(m_path);
  auto hold = db.Lock();
  if (!db.Open()) return false;
  const std::wstring month = GetCurrentMonth();
  // The three statements are one transaction, so that a count is never
  // half written (a row at 0) and another process sees whole counts only.
  bool ok = db.Execute(L"BEGIN IMMEDIATE;");
  ok = ok && db.ExecuteWithParams(kInsertMonth, {month, L"0"});
  ok = ok && db.ExecuteWithParams(kInsertCount, {id, month});
  ok = ok && db.ExecuteWithParams(kAddCount, {id, month});
  ok = ok && db.Execute(L"COMMIT;");
  if (!ok) db.Execute(L"ROLLBACK;");
  db.CloseWithLock();
  return ok;
}

std::wstring UsageManager::GetCurrentMonth() {
  return plat::clock::FormatDate(plat::clock::Now(), L"yyyy-MM") + L"-01";
}

}  // namespace Halvo

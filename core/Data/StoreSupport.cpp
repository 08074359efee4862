/*
 * Gives the stores their common helpers: reading column texts, making ids, deleting by key list
 * and guarding a transaction. DeleteKeys opens no transaction itself; a caller that needs several
 * statements to succeed or fail together puts a Transaction around it.
 */
#include "core/Data/StoreSupport.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "lib/String/String.h"
#include "platform/sync/Event.h"

namespace Halvo::Data {

int ToInt(const std::wstring& text) {
  if (text.empty()) return 0;
  const wchar_t* begin = text.c_str();
  wchar_t* end = nullptr;
  // wcstoll sets errno on overflow but does not clear it, so an old ERANGE would spoil a good
  // number. "12" gives 12; "12x" and "3000000000" give 0.
  errno = 0;
  const long long value = std::wcstoll(begin, &end, 10);
  if (end == begin || *end != L'\0' || errno == ERANGE || value < INT_MIN || value > INT_MAX)
    return 0;
  return static_cast<int>(value);
}

std::wstring Column(const Row& row, const wchar_t* name) {
  const auto it = row.find(name);
  return it == row.end() ? std::wstring() : it->second;
}

std::wstring NewGuidText() {
  const KC::GUID guid = plat::NewGuid();
  if (guid == KC::GUID{}) return std::wstring();
  return KC::String::GuidToWString(guid);
}

std::vector<Row> Rows(KC::Database::Table& table) {
  std::vector<Row> rows;
  Row row;
  while (table.GetNextRow(row)) rows.push_back(row);
  return rows;
}

bool DeleteKeys(KC::Database::Database& db, const wchar_t* table, const wchar_t* column,
                const std::vector<std::wstring>& keys, std::wstring& failed) {
  // 1200 keys make statements of 500, 500 and 200. Table and column names become part of the SQL
  // text, so they must be fixed names.
  for (size_t at = 0; at < keys.size(); at += kKeysPerStatement) {
    const size_t count = std::min(kKeysPerStatement, keys.size() - at);
    std::wstring sql = std::wstring(L"DELETE FROM ") + table + L" WHERE " + column + L" IN (";
    for (size_t i = 0; i < count; ++i) sql += i ? L",?" : L"?";
    sql += L");";
    if (!db.ExecuteWithParams(sql, {keys.begin() + at, keys.begin() + at + count})) {
      failed = sql;
      return false;
    }
  }
  return true;
}

Transaction::~Transaction() {
  if (m_open) m_db.Execute(L"ROLLBACK;");
}

bool Transaction::Begin() {
  m_open = m_db.Execute(L"BEGIN IMMEDIATE;");
  return m_open;
}

bool Transaction::Commit() {
  // A failed COMMIT leaves m_open set, so the destructor still rolls back.
  if (!m_open || !m_db.Execute(L"COMMIT;")) return false;
  m_open = false;
  return true;
}

}  // namespace Halvo::Data

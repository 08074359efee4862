#pragma once
// What the core's stores share: the text forms of their values, new ids, and
// a transaction that is rolled back unless committed.

#include <map>
#include <string>
#include <vector>

#include "lib/Database/Database.h"

namespace Halvo::Data {

using Row = std::map<std::wstring, std::wstring>;

// A flag as the SMS, report and notification files keep it.
inline std::wstring Flag(bool value) {
  return value ? L"1" : L"0";
}

// A column's text as a 32-bit decimal number: optional blanks, an optional
// sign and digits, nothing after them. 0 for any other text and for a number
// out of range.
int ToInt(const std::wstring& text);

// The column `name` of `row`; a missing column reads as the empty text.
std::wstring Column(const Row& row, const wchar_t* name);

// A fresh GUID as "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (upper case), or
// the empty text when the random source fails.
std::wstring NewGuidText();

// Every row of a query result.
std::vector<Row> Rows(KC::Database::Table& table);

// Deletes the rows of `table` whose `column` is one of `keys`: one statement
// per kKeysPerStatement keys, each key a bound parameter. False at the first
// statement that fails, with its text in `failed`. Several statements belong
// in a transaction.
constexpr size_t kKeysPerStatement = 500;
bool DeleteKeys(KC::Database::Database& db, const wchar_t* table, const wchar_t* column,
                const std::vector<std::wstring>& keys, std::wstring& failed);

// One write transaction on an open database. Begin takes the file's write
// lock at once (waiting as long as the database waits for a lock), so the
// reads that follow see what the writes will change. Whatever is not
// committed when the object ends is rolled back.
class Transaction {
 public:
  explicit Transaction(KC::Database::Database& db) : m_db(db) {}
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  bool Begin();
  bool Commit();

 private:
  KC::Database::Database& m_db;
  bool m_open = false;
};

}  // namespace Halvo::Data

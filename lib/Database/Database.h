#pragma once
// Access to one local SQLite database file.
//
// A Database opens one file, runs statements with text parameters and hands
// query results over as a Table of texts. It never throws: a failing SQLite
// call is logged with SQLite's own error message and the operation answers
// false.
//
// Every value that comes from outside the program goes into a statement as a
// "?" parameter (bound by position from 1, always as text), never into the
// SQL text itself.
//
// Threads: one recursive mutex per database. Open, CloseWithLock,
// ExecuteWithParams and QueryWithParams each hold it for their whole run. A
// caller that runs a group of statements (open, statements, close) holds it
// for the whole group through Lock(), so that no other thread can close or
// reopen the connection in the middle:
//
//   auto hold = db->Lock();
//   if (db->Open()) { db->ExecuteWithParams(sql, {a, b}); db->CloseWithLock(); }

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace KC::Database {

class Database;

namespace Impl {
class Database;
class Table;
}  // namespace Impl

// The result of one query: column names and rows of texts (NULL reads as the
// empty text), read row by row with GetNextRow. A copy is independent of the
// original, read position included.
class Table {
 public:
  Table();
  Table(const Table& other);
  Table& operator=(const Table& other);
  virtual ~Table();

  // Copies the row at the read position into `row` (which is cleared first;
  // one entry per column) and advances. False, leaving `row` alone, when the
  // table was never filled or every row was read.
  bool GetNextRow(std::map<std::wstring, std::wstring>& row);

  // Whether a query has stored its result here.
  bool IsFilled() const;
  // Column names in result order; empty when the query gave no rows.
  const std::vector<std::wstring>& GetColumnNames() const;
  size_t GetRowCount() const;

 private:
  friend class Database;
  std::shared_ptr<Impl::Table> m_impl;
};

class Database {
 public:
  using Parameters = std::vector<std::wstring>;
  using GroupLock = std::unique_lock<std::recursive_mutex>;

  // Keeps the path (a native path); nothing is opened yet.
  explicit Database(const std::wstring& path);
  // Closes the database under its own lock.
  virtual ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Opens the file, creating it when missing; an open connection is closed
  // first. Statements wait up to 30 s (scaled time) for a lock held by
  // another connection.
  bool Open();
  // Closes the connection; true when none is open.
  bool CloseWithLock();

  // Runs the first statement of `sql` to its end, dropping result rows. True
  // when it ran to completion.
  bool ExecuteWithParams(const std::wstring& sql, const Parameters& params);
  bool Execute(const std::wstring& sql);
  // Runs the first statement of `sql` and stores its column names and rows in
  // `table`. True when it ran to completion; a failing query leaves `table`
  // untouched.
  bool QueryWithParams(const std::wstring& sql, const Parameters& params, Table& table);
  bool Query(const std::wstring& sql, Table& table);

  // Holds this database for a group of statements; the other calls of this
  // object from other threads wait until the guard is released. Release it
  // before the database is destroyed.
  GroupLock Lock();

 private:
  std::shared_ptr<Impl::Database> m_impl;
};

}  // namespace KC::Database

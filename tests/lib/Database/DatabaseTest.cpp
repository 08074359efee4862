/*
 * Exercises the SQLite wrapper against real database files and checks it from both sides: text
 * written by one of the wrapper and the sqlite3 command-line tool is read back by the other. Most
 * tests work on a file in the fixture's temporary folder, run statements, drain the resulting
 * table into plain vectors and compare these. Log capture is part of the contract under test,
 * since exact texts, severities and function names are compared. Later tests add a second raw
 * connection that holds the write lock, and threads that share one database object. Waiting times
 * depend on a global time scale, so a test that changes it also changes how long the busy time-out
 * lasts.
 */
#include "lib/Database/Database.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <boost/algorithm/string/case_conv.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/clock/Clock.h"
#include "platform/cp/CodePage.h"
#include "tests/support/Support.h"

namespace {

using KC::Database::Database;
using KC::Database::Table;
using KC::Logging::Severity;
using Row = std::map<std::wstring, std::wstring>;

// Compared literally with the file name in the log entries, so the backslashes and the missing
// extension must match what the module logs.
const wchar_t kSourceFile[] = L"..\\..\\Database\\Database";

// Every row of `table` (from its read position on) in column order.
std::vector<std::vector<std::wstring>> Rows(Table& table) {
  std::vector<std::vector<std::wstring>> rows;
  Row row;
  // Reading moves the table's position forward, so a second call on the same table gives no rows.
  while (table.GetNextRow(row)) {
    std::vector<std::wstring> cells;
    // The map is sorted by name, so cells are fetched through the column list to restore query
    // order: id, name, count would otherwise come out as count, id, name. A name missing from the
    // row would read as an empty string, the same as NULL.
    for (const auto& name : table.GetColumnNames()) cells.push_back(row[name]);
    rows.push_back(cells);
  }
  return rows;
}

// Fixture that gives a test its own folder and the helpers to look at a database file without
// using the wrapper.
class DatabaseTest : public kc::test::MachineTest {
 protected:
  std::string File(const std::string& name = "test.kmdb") const { return m_dir / name; }
  static std::wstring W(const std::string& path) { return plat::cp::Wide(path); }

  // The sqlite3 command-line tool on `db`: an independent reader and writer.
  static std::string Tool(const std::string& db, const std::string& sql) {
    std::string out;
    // Both arguments are shell-quoted because the SQL holds quotes and semicolons. Error output is
    // merged into the result, so a failing statement also shows up in the caller's comparison, and
    // -bail stops at the first error.
    int rc = kc::test::Run("sqlite3 -batch -bail " + kc::test::ShellQuote(db) + " " +
                               kc::test::ShellQuote(sql) + " 2>&1",
                           &out);
    // A failure is recorded but the function still returns its text; an ASSERT cannot be used in a
    // function that returns a value.
    EXPECT_EQ(rc, 0) << sql << "\n" << out;
    return out;
  }

  // Checks that the one entry is a Trace/Core warning of this module.
  static void ExpectWarning(const KC::Logging::Record& e, const std::wstring& text,
                            const std::wstring& function) {
    EXPECT_EQ(e.description, text);
    EXPECT_EQ(e.type, KC::Logging::Type::Trace);
    EXPECT_EQ(e.severity, Severity::Warning);
    EXPECT_EQ(e.module, L"Core");
    EXPECT_EQ(e.location.Filename, kSourceFile);
    EXPECT_EQ(e.location.Function, function);
  }

  kc::test::TempFolder m_dir;
};

// Parameters must reach the file byte for byte, whatever quotes, line breaks or non-ASCII
// characters they contain.
TEST_F(DatabaseTest, TheToolReadsWhatWeWrite) {
  const std::vector<std::wstring> values = {
      L"plain",
      L"O'Brien'); DROP TABLE msg; --",
      L"\"double\" and ? and %1% and ;",
      L"line one\r\nline two\ttab",
      L"Hyvää päivää \u2603 \U0001F600",
      L"",
  };
  {
    Database db(W(File()));
    ASSERT_TRUE(db.Open());
    ASSERT_TRUE(db.Execute(L"CREATE TABLE msg (id INTEGER, text TEXT);"));
    // The ids are passed as text, as all parameters are, and the INTEGER column's affinity turns
    // them into numbers. The tool's typeof(id) confirms this below.
    for (size_t i = 0; i < values.size(); ++i)
      ASSERT_TRUE(db.ExecuteWithParams(L"INSERT INTO msg (id, text) VALUES (?, ?);",
                                       {std::to_wstring(i + 1), values[i]}));
    ASSERT_TRUE(db.CloseWithLock());
  }

  std::string expected;
  // Comparing hex avoids any quoting, line-break or console-encoding trouble in the tool's output.
  // SQLite's hex() writes capitals, hence the upper-casing. The second value starts
  // 2|integer|4F27427269656E, and the empty sixth one gives 6|integer| with nothing after it.
  for (size_t i = 0; i < values.size(); ++i)
    expected += std::to_string(i + 1) + "|integer|" +
                boost::to_upper_copy(kc::test::Hex(plat::cp::Utf8(values[i]))) + "\n";
  EXPECT_EQ(Tool(File(), "SELECT id, typeof(id), hex(text) FROM msg ORDER BY rowid;"), expected);
  // New files are UTF-8 databases.
  EXPECT_EQ(Tool(File(), "PRAGMA encoding;"), "UTF-8\n");
}

TEST_F(DatabaseTest, WeReadWhatTheToolWrote) {
  Tool(File(),
       "CREATE TABLE n (id INTEGER PRIMARY KEY, name TEXT, count INTEGER, ratio REAL);"
       "INSERT INTO n VALUES (1, 'Päivää ☃', 42, 0.5);"
       "INSERT INTO n VALUES (2, NULL, -7, NULL);"
       "INSERT INTO n VALUES (3, 'it''s', NULL, 1e3);");
  Database db(W(File()));
  ASSERT_TRUE(db.Open());
  Table table;
  ASSERT_TRUE(db.Query(L"SELECT * FROM n ORDER BY id;", table));
  EXPECT_TRUE(table.IsFilled());
  EXPECT_EQ(table.GetColumnNames(),
            (std::vector<std::wstring>{L"id", L"name", L"count", L"ratio"}));
  // Every cell arrives as text: NULL becomes an empty string, and 1e3 in the REAL column comes
  // back in SQLite's own form, 1000.0.
  EXPECT_EQ(Rows(table), (std::vector<std::vector<std::wstring>>{
                             {L"1", L"Päivää \u2603", L"42", L"0.5"},
                             {L"2", L"", L"-7", L""},
                             {L"3", L"it's", L"", L"1000.0"},
                         }));
  EXPECT_TRUE(db.CloseWithLock());
}

// Queries against a small table; each case also shows that outside values
// stay data.
TEST_F(DatabaseTest, QueryResults) {
  Tool(File(),
       "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT);"
       "INSERT INTO t VALUES (1, 'a'), (2, NULL), (3, 'O''Brien');");
  // One query with its expected table. Where no row is expected, the column list is empty too,
  // because names are only reported together with at least one row.
  struct Case {
    const char* what;
    std::wstring sql;
    // Bound as text in order of the question marks. In the sum case "41" is text, and the addition
    // converts it, giving 42. A list shorter than the placeholders leaves the rest NULL, while a
    // longer one is an error, covered by the failure test.
    Database::Parameters params;
    std::vector<std::wstring> columns;
    std::vector<std::vector<std::wstring>> rows;
  } cases[] = {
      {"no rows: no column names", L"SELECT id, v FROM t WHERE id = ?;", {L"99"}, {}, {}},
      {"NULL reads as empty", L"SELECT v FROM t WHERE id = 2;", {}, {L"v"}, {{L""}}},
      {"numbers read as decimal text",
       L"SELECT 42 AS i, -7 AS n, 1.5 AS r, ? + 1 AS sum;",
       {L"41"},
       {L"i", L"n", L"r", L"sum"},
       {{L"42", L"-7", L"1.5", L"42"}}},
      {"positional parameters",
       L"SELECT ? AS first, ? AS second, ? AS third;",
       {L"1", L"2", L"3"},
       {L"first", L"second", L"third"},
       {{L"1", L"2", L"3"}}},
      {"a quote in a parameter matches the stored text",
       L"SELECT id FROM t WHERE v = ?;",
       {L"O'Brien"},
       {L"id"},
       {{L"3"}}},
      {"SQL in a parameter stays data",
       L"SELECT id FROM t WHERE v = ?;",
       {L"a' OR '1'='1"},
       {},
       {}},
      {"SQL in a parameter is returned unchanged",
       L"SELECT ? AS echo;",
       {L"x'); DELETE FROM t; --"},
       {L"echo"},
       {{L"x'); DELETE FROM t; --"}}},
      {"an unbound parameter is NULL",
       L"SELECT ? AS a, ? AS b;",
       {L"x"},
       {L"a", L"b"},
       {{L"x", L""}}},
      {"rows in statement order",
       L"SELECT id FROM t ORDER BY id DESC;",
       {},
       {L"id"},
       {{L"3"}, {L"2"}, {L"1"}}},
  };
  Database db(W(File()));
  ASSERT_TRUE(db.Open());
  for (auto& c : cases) {
    // A fresh capture for each case, so the check for an empty log covers this query alone.
    kc::test::LogCapture log;
    Table table;
    ASSERT_TRUE(db.QueryWithParams(c.sql, c.params, table)) << c.what;
    EXPECT_TRUE(table.IsFilled()) << c.what;
    EXPECT_EQ(table.GetColumnNames(), c.columns) << c.what;
    EXPECT_EQ(Rows(table), c.rows) << c.what;
    EXPECT_TRUE(log.Entries().empty()) << c.what;
  }
  ASSERT_TRUE(db.CloseWithLock());
  // Still three rows, so the DELETE text passed as a parameter was never run.
  EXPECT_EQ(Tool(File(), "SELECT count(*) FROM t;"), "3\n");
}

// Each failure answers false with exactly one warning carrying SQLite's
// message, no parameter value in the log, and the connection stays usable.
TEST_F(DatabaseTest, FailuresAreOneWarningAndTheConnectionStaysUsable) {
  Tool(File(),
       "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT NOT NULL);"
       "INSERT INTO t VALUES (1, 'a');");
  // Stands for user data; the text is searched for in the log after each failed call.
  const std::wstring secret = L"secret message text";
  // The cases fail at different stages: preparing, binding or stepping. The bind case passes three
  // values for two placeholders, so it fails at the third, before the statement runs, and row 2 is
  // never inserted. Empty or comment-only text prepares to no statement at all, which is reported
  // as a step failure.
  struct Case {
    std::wstring sql;
    Database::Parameters params;
    std::wstring log;
  } cases[] = {
      {L"SELEC * FROM t;",
       {},
       L"sqlite3_prepare16_v2() failed. Error: near \"SELEC\": syntax error"},
      {L"SELECT * FROM missing WHERE v = ?;",
       {secret},
       L"sqlite3_prepare16_v2() failed. Error: no such table: missing"},
      {L"INSERT INTO t (id, v) VALUES (?, ?);",
       {L"1", secret},
       L"sqlite3_step() failed. Error: UNIQUE constraint failed: t.id"},
      {L"INSERT INTO t (id, v) VALUES (?, ?);",
       {L"2", secret, secret},
       L"sqlite3_bind_text16() failed. Error: column index out of range"},
      {L"", {}, L"sqlite3_step() failed. Error: no statement to run"},
      {L"  -- only a comment", {}, L"sqlite3_step() failed. Error: no statement to run"},
  };
  Database db(W(File()));
  ASSERT_TRUE(db.Open());
  for (const auto& c : cases) {
    {
      kc::test::LogCapture log;
      EXPECT_FALSE(db.ExecuteWithParams(c.sql, c.params)) << c.sql;
      auto entries = log.Entries();
      // Must stop the test here, since the next line indexes the first entry.
      ASSERT_EQ(entries.size(), 1u) << c.sql;
      ExpectWarning(entries[0], c.log, L"KC::Database::Database::ExecuteWithParams");
      EXPECT_EQ(log.Count(secret), 0u);
    }
    {
      // The same text goes through the query path, which must log the same message under its own
      // function name and leave the table unfilled.
      kc::test::LogCapture log;
      Table table;
      EXPECT_FALSE(db.QueryWithParams(c.sql, c.params, table)) << c.sql;
      EXPECT_FALSE(table.IsFilled());
      auto entries = log.Entries();
      ASSERT_EQ(entries.size(), 1u) << c.sql;
      ExpectWarning(entries[0], c.log, L"KC::Database::Database::QueryWithParams");
    }
    // The next statement on the same connection works and nothing changed.
    Table table;
    // Collapses the whole table into one cell. Any row added by a failed case would show up, for
    // example as 1=a,2=secret message text.
    ASSERT_TRUE(db.Query(L"SELECT group_concat(id || '=' || v) AS all_rows FROM t;", table));
    EXPECT_EQ(Rows(table), (std::vector<std::vector<std::wstring>>{{L"1=a"}})) << c.sql;
  }
  EXPECT_TRUE(db.CloseWithLock());
}

TEST_F(DatabaseTest, AFailingQueryLeavesTheTableUntouched) {
  Database db(W(File()));
  ASSERT_TRUE(db.Open());
  Table table;
  ASSERT_TRUE(db.Query(L"SELECT 1 AS a UNION ALL SELECT 2;", table));
  Row row;
  // Moves past row 1 first, so the check after the failure covers the read position as well as the
  // contents.
  ASSERT_TRUE(table.GetNextRow(row));
  EXPECT_FALSE(db.Query(L"SELECT nothing FROM nowhere;", table));
  EXPECT_EQ(table.GetColumnNames(), std::vector<std::wstring>{L"a"});
  // Only row 2 is left, which shows that the failed query neither cleared the rows nor rewound the
  // table.
  EXPECT_EQ(Rows(table), (std::vector<std::vector<std::wstring>>{{L"2"}}));
  // A successful query replaces everything and starts reading afresh.
  ASSERT_TRUE(db.Query(L"SELECT 'x' AS b;", table));
  EXPECT_EQ(table.GetColumnNames(), std::vector<std::wstring>{L"b"});
  EXPECT_EQ(Rows(table), (std::vector<std::vector<std::wstring>>{{L"x"}}));
}

TEST_F(DatabaseTest, OnlyTheFirstStatementOfATextRuns) {
  Tool(File(), "CREATE TABLE t (id INTEGER);");
  Database db(W(File()));
  ASSERT_TRUE(db.Open());
  // The text after the first semicolon is ignored without an error, so the answer is true although
  // the second INSERT never runs.
  EXPECT_TRUE(db.Execute(L"INSERT INTO t VALUES (1); INSERT INTO t VALUES (2);"));
  Table table;
  EXPECT_TRUE(db.QueryWithParams(L"SELECT ? AS v; DROP TABLE t;", {L"7"}, table));
  EXPECT_EQ(Rows(table), (std::vector<std::vector<std::wstring>>{{L"7"}}));
  ASSERT_TRUE(db.CloseWithLock());
  // A single 1 proves both points: the second INSERT did not run, and neither did the DROP TABLE
  // behind the SELECT.
  EXPECT_EQ(Tool(File(), "SELECT group_concat(id) FROM t;"), "1\n");
}

TEST_F(DatabaseTest, GetNextRow) {
  Table never;
  // Filled in advance to show what happens to the caller's row: a failed read leaves it alone, a
  // successful one replaces it entirely.
  Row row{{L"stale", L"kept"}};
  EXPECT_FALSE(never.IsFilled());
  EXPECT_FALSE(never.GetNextRow(row));
  EXPECT_EQ(row, (Row{{L"stale", L"kept"}}));

  Database db(W(File()));
  ASSERT_TRUE(db.Open());
  Table table;
  ASSERT_TRUE(db.Query(L"SELECT 1 AS id, 'a' AS v UNION ALL SELECT 2, NULL;", table));
  EXPECT_EQ(table.GetRowCount(), 2u);
  // Taken before anything is read, so the copy must still start at the first row after the
  // original has reached its end.
  Table copy = table;

  ASSERT_TRUE(table.GetNextRow(row));
  EXPECT_EQ(row, (Row{{L"id", L"1"}, {L"v", L"a"}}));  // the stale entry is gone
  ASSERT_TRUE(table.GetNextRow(row));
  EXPECT_EQ(row, (Row{{L"id", L"2"}, {L"v", L""}}));
  // Uses count() because operator[] would insert the missing key.
  EXPECT_EQ(row.count(L"other"), 0u);
  // At the end of the table the answer is false and the row keeps the values of the last one read.
  EXPECT_FALSE(table.GetNextRow(row));
  EXPECT_EQ(row, (Row{{L"id", L"2"}, {L"v", L""}}));

  // A copy reads on its own.
  ASSERT_TRUE(copy.GetNextRow(row));
  EXPECT_EQ(row[L"id"], L"1");

  // A query without rows is filled and ends at once.
  ASSERT_TRUE(db.Query(L"SELECT 1 AS id WHERE 0;", table));
  EXPECT_TRUE(table.IsFilled());
  EXPECT_TRUE(table.GetColumnNames().empty());
  EXPECT_FALSE(table.GetNextRow(row));
}

TEST_F(DatabaseTest, OpenCloseAndDestructionLog) {
  // Declared outside the inner block so that it outlives the database and also catches the entry
  // written by its destructor.
  kc::test::LogCapture log;
  {
    Database db(W(File()));
    EXPECT_TRUE(db.CloseWithLock());  // nothing open: true, no entry
    EXPECT_TRUE(log.Entries().empty());
    ASSERT_TRUE(db.Open());
    // Logs two entries, the close of the old connection and then the new open. With the first
    // Open, the explicit close, the last Open and the destructor this makes the six entries
    // expected below; the repeated close adds none.
    ASSERT_TRUE(db.Open());  // closes the first connection
    ASSERT_TRUE(db.Execute(L"CREATE TABLE t (id INTEGER);"));
    ASSERT_TRUE(db.CloseWithLock());
    EXPECT_TRUE(db.CloseWithLock());
    ASSERT_TRUE(db.Open());
  }  // the destructor closes
  std::vector<std::wstring> texts, functions;
  for (const auto& e : log.Entries()) {
    EXPECT_EQ(e.severity, Severity::Info);
    EXPECT_EQ(e.type, KC::Logging::Type::Trace);
    EXPECT_EQ(e.module, L"Core");
    EXPECT_EQ(e.location.Filename, kSourceFile);
    texts.push_back(e.description);
    functions.push_back(e.location.Function);
  }
  EXPECT_EQ(texts, (std::vector<std::wstring>{L"Database Opened", L"Database Closed",
                                              L"Database Opened", L"Database Closed",
                                              L"Database Opened", L"Database Closed"}));
  EXPECT_EQ(functions[0], L"KC::Database::Database::Open");
  // This close was caused by the second Open, yet it is logged under Close.
  EXPECT_EQ(functions[1], L"KC::Database::Database::Close");
  EXPECT_EQ(Tool(File(), "SELECT name FROM sqlite_master;"), "t\n");
}

TEST_F(DatabaseTest, MissingFolderFailsCleanly) {
  kc::test::LogCapture log;
  Database db(W(m_dir / "no such folder/test.kmdb"));
  EXPECT_FALSE(db.Open());
  auto entries = log.Entries();
  ASSERT_EQ(entries.size(), 1u);
  ExpectWarning(entries[0], L"sqlite3_open16() failed. Error: unable to open database file.",
                L"KC::Database::Database::Open");
  // After a failed Open there is nothing to close, so this answers true and adds no entry.
  EXPECT_TRUE(db.CloseWithLock());
  EXPECT_EQ(log.Entries().size(), 1u);
  // Open does not create missing parent folders.
  EXPECT_FALSE(std::filesystem::exists(m_dir / "no such folder"));
}

TEST_F(DatabaseTest, StatementsOnAClosedDatabaseFailCleanly) {
  Database db(W(File()));
  Table table;
  // Round one uses an object that was never opened, round two one that was opened and closed
  // again. Both must fail in the same way.
  for (int round = 0; round < 2; ++round) {
    kc::test::LogCapture log;
    EXPECT_FALSE(db.Execute(L"CREATE TABLE t (id INTEGER);"));
    EXPECT_FALSE(db.QueryWithParams(L"SELECT ? AS v;", {L"x"}, table));
    EXPECT_FALSE(table.IsFilled());
    // Copied before the Open and close below, whose own entries would otherwise be counted.
    auto entries = log.Entries();
    ASSERT_EQ(entries.size(), 2u);
    ExpectWarning(entries[0], L"sqlite3_prepare16_v2() failed. Error: database is not open",
                  L"KC::Database::Database::ExecuteWithParams");
    ExpectWarning(entries[1], L"sqlite3_prepare16_v2() failed. Error: database is not open",
                  L"KC::Database::Database::QueryWithParams");
    // Open and close for the second round.
    ASSERT_TRUE(db.Open());
    ASSERT_TRUE(db.CloseWithLock());
  }
}

TEST_F(DatabaseTest, NamesThatLookLikeUrisAreFiles) {
  // SQLite reads "file:..." as a URI in this build; the wrapper must open a
  // file of exactly that name instead (here: not a memory database).
  const auto cwd = std::filesystem::current_path();
  // The name is relative, so the working directory decides where the file lands; it is moved to
  // the temporary folder for the time of the test.
  std::filesystem::current_path(m_dir.Path());
  {
    Database db(L"file:probe.kmdb?mode=memory");
    ASSERT_TRUE(db.Open());
    EXPECT_TRUE(db.Execute(L"CREATE TABLE t (id INTEGER);"));
    EXPECT_TRUE(db.CloseWithLock());
  }
  std::filesystem::current_path(cwd);
  // With the folder in front, the name no longer begins with "file:", so the tool takes it as a
  // plain path. Had a memory database been opened, the tool would find no table t and print
  // nothing.
  EXPECT_EQ(Tool(m_dir / "file:probe.kmdb?mode=memory", "SELECT name FROM sqlite_master;"), "t\n");
}

// The path is converted from UTF-8 to wide text for the wrapper, while the tool gets the UTF-8
// bytes; both must end up at the same file.
TEST_F(DatabaseTest, NonAsciiPath) {
  std::filesystem::create_directory(m_dir / "Käyttäjä \u2603");
  const std::string path = m_dir / "Käyttäjä \u2603/viestit.kmdb";
  Database db(W(path));
  ASSERT_TRUE(db.Open());
  ASSERT_TRUE(db.Execute(L"CREATE TABLE t (id INTEGER);"));
  ASSERT_TRUE(db.CloseWithLock());
  EXPECT_EQ(Tool(path, "SELECT name FROM sqlite_master;"), "t\n");
}

TEST_F(DatabaseTest, NewFilesGetTheDefaultModeLessTheUmask) {
  // The mask can only be read by setting it, so it is replaced and put back at once.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  Database db(W(File()));
  ASSERT_TRUE(db.Open());
  // SQLite may put off creating the file until it is needed, so a statement runs before the file
  // is examined.
  ASSERT_TRUE(db.Execute(L"CREATE TABLE t (id INTEGER);"));
  ASSERT_TRUE(db.CloseWithLock());
  struct stat st {};
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  // Keeps only the permission bits. A mask of 022 gives 0644, one of 077 gives 0600.
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
}

// The busy time-out runs on the scaled clock: 30000 ms, a thousandth of it
// under the tests' time scale.
TEST_F(DatabaseTest, BusyTimeoutIsThirtySecondsScaled) {
  for (auto [scale, expected] :
       {std::pair<double, const wchar_t*>{1.0, L"30000"}, {0.001, L"30"}}) {
    // Set before the database is opened, so that the connection gets its time-out under this
    // scale.
    plat::test::SetTimeScale(scale);
    Database db(W(File()));
    ASSERT_TRUE(db.Open());
    Table table;
    // Asks SQLite itself for the time-out in force on this connection, in real milliseconds.
    ASSERT_TRUE(db.Query(L"PRAGMA busy_timeout;", table));
    EXPECT_EQ(Rows(table), (std::vector<std::vector<std::wstring>>{{expected}}));
  }
  // Puts back the scale that the other tests reckon with.
  plat::test::SetTimeScale(0.001);
}

// Fixture in which another connection holds an uncommitted row 100, so that writes through the
// wrapper find the database locked until Release() is called.
class DatabaseBusyTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    Tool(File(), "CREATE TABLE t (id INTEGER);");
    // A second connection that holds the write lock (readers may still read).
    ASSERT_EQ(sqlite3_open_v2(File().c_str(), &m_holder, SQLITE_OPEN_READWRITE, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(m_holder, "BEGIN IMMEDIATE; INSERT INTO t VALUES (100);", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
  }
  void TearDown() override {
    // Does nothing if the test has already released the lock, because the holder is then back in
    // autocommit mode.
    Release();
    sqlite3_close(m_holder);
    DatabaseTest::TearDown();
  }
  // Commits the holder's transaction. A COMMIT answers "busy" while the
  // connection under test holds its read lock for a moment: try again.
  void Release() {
    // An autocommit value of 0 means that the transaction is still open. The loop gives up after
    // 500 tries of 10 ms, about five seconds, and the null check covers a set-up that failed
    // before opening.
    for (int i = 0; i < 500 && m_holder && sqlite3_get_autocommit(m_holder) == 0; ++i) {
      if (sqlite3_exec(m_holder, "COMMIT;", nullptr, nullptr, nullptr) == SQLITE_OK) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Raw connection owned by the fixture: opened in SetUp, closed in TearDown.
  sqlite3* m_holder = nullptr;
};

TEST_F(DatabaseBusyTest, AStatementWaitsForTheTimeoutThenFails) {
  Database db(W(File()));
  ASSERT_TRUE(db.Open());
  kc::test::LogCapture log;
  const uint64_t start = plat::clock::Ticks();
  // The holder has the write lock and does not let go, so SQLite retries until the time-out and
  // then reports the lock.
  EXPECT_FALSE(db.ExecuteWithParams(L"INSERT INTO t VALUES (?);", {L"1"}));
  // SQLite's own busy timer (30 s scaled to 30 ms of real time).
  EXPECT_GE(plat::clock::Ticks() - start, 25000u);
  auto entries = log.Entries();
  ASSERT_EQ(entries.size(), 1u);
  ExpectWarning(entries[0], L"sqlite3_step() failed. Error: database is locked",
                L"KC::Database::Database::ExecuteWithParams");

  // Once the other connection lets go, the same connection works again.
  Release();
  EXPECT_TRUE(db.ExecuteWithParams(L"INSERT INTO t VALUES (?);", {L"1"}));
  ASSERT_TRUE(db.CloseWithLock());
  // The holder's row was committed first, and a single 1 follows: the attempt that timed out left
  // nothing behind.
  EXPECT_EQ(Tool(File(), "SELECT group_concat(id) FROM t;"), "100,1\n");
}

TEST_F(DatabaseBusyTest, AStatementSucceedsWhenTheLockIsReleasedInTime) {
  plat::test::SetTimeScale(0.1);  // a 3-second time-out: ample for the release below
  Database db(W(File()));
  ASSERT_TRUE(db.Open());
  // Commits from a second thread while the insert below is waiting. Until the join only EXPECT is
  // used, because an early return would destroy a running thread object and end the program.
  std::thread releaser([this] {
    plat::clock::SleepFor(500);  // 50 ms
    Release();
  });
  const uint64_t start = plat::clock::Ticks();
  EXPECT_TRUE(db.ExecuteWithParams(L"INSERT INTO t VALUES (?);", {L"1"}));
  const uint64_t waited = plat::clock::Ticks() - start;
  releaser.join();
  // The release comes 500 ticks after the thread starts. The bound is lower because the thread may
  // begin its sleep before the start time is taken.
  EXPECT_GE(waited, 400u);
  ASSERT_TRUE(db.CloseWithLock());
  EXPECT_EQ(Tool(File(), "SELECT group_concat(id) FROM t;"), "100,1\n");
}

// Threads run groups (open, statements, close) on one database object under
// the group lock: no group is cut, no row is lost.
TEST_F(DatabaseTest, GroupsFromSeveralThreadsDoNotInterleave) {
  Tool(File(), "CREATE TABLE t (thread TEXT, n INTEGER);");
  auto db = std::make_shared<Database>(W(File()));
  constexpr int kGroups = 60;
  // Counts groups rather than single calls: a group with several failed steps adds one.
  std::atomic<int> failures{0};
  auto work = [&](const std::wstring& name) {
    for (int i = 0; i < kGroups; ++i) {
      // Held for one pass of the loop, so other threads can get in between groups but not inside
      // one. The calls below take place while this thread already holds the lock.
      auto hold = db->Lock();
      bool ok = db->Open();
      // The call stands to the left of && so that it runs even when an earlier step failed; the
      // same goes for the steps below, and the connection is closed in any case.
      ok = db->ExecuteWithParams(L"INSERT INTO t (thread, n) VALUES (?, ?);",
                                 {name, std::to_wstring(i)}) &&
           ok;
      Table table;
      ok = db->QueryWithParams(L"SELECT count(*) AS c FROM t WHERE thread = ?;", {name}, table) &&
           ok;
      Row row;
      // Counts this thread's rows only, so other threads do not disturb it: in pass 0 the answer
      // must be 1, in pass 59 it must be 60.
      ok = table.GetNextRow(row) && row[L"c"] == std::to_wstring(i + 1) && ok;
      ok = db->CloseWithLock() && ok;
      if (!ok) ++failures;
    }
  };
  std::vector<std::thread> threads;
  for (const wchar_t* name : {L"a", L"b", L"c", L"d"}) threads.emplace_back(work, name);
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Each thread inserts the numbers 0 to 59, whose sum is 59 * 60 / 2 = 1770, so a lost or doubled
  // row changes the count or the sum.
  EXPECT_EQ(Tool(File(), "SELECT thread, count(*), sum(n) FROM t GROUP BY thread ORDER BY thread;"),
            "a|60|1770\nb|60|1770\nc|60|1770\nd|60|1770\n");
}

// The group lock keeps another thread's close out until the group ends.
TEST_F(DatabaseTest, TheGroupLockHoldsOffAnotherThreadsClose) {
  Database db(W(File()));
  std::atomic<bool> closed{false};
  // Declared outside the block because it must be joined after the group lock is released; joining
  // inside would wait for a thread that is itself waiting for the lock.
  std::thread other;
  {
    auto hold = db.Lock();
    ASSERT_TRUE(db.Open());
    other = std::thread([&] {
      db.CloseWithLock();
      closed = true;
    });
    plat::clock::SleepFor(20000);  // 20 ms: the close would have run by now
    EXPECT_FALSE(closed.load());
    // Works only if the other thread's close has not slipped in since the Open.
    EXPECT_TRUE(db.Execute(L"CREATE TABLE t (id INTEGER);"));
    EXPECT_TRUE(db.CloseWithLock());
  }
  other.join();
  EXPECT_TRUE(closed.load());
}

// Without the group lock, threads may close each other's connection between
// calls: a statement then fails cleanly (false, logged) and never crashes,
// and every statement that answered true has its row in the file.
TEST_F(DatabaseTest, CallersWithoutTheGroupLockFailCleanly) {
  Tool(File(), "CREATE TABLE t (n INTEGER);");
  Database db(W(File()));
  kc::test::LogCapture log;
  std::atomic<int> inserted{0};
  auto work = [&] {
    for (int i = 0; i < 50; ++i) {
      // The result is not used, since another thread may close or replace the connection before
      // the next line anyway.
      db.Open();
      if (db.ExecuteWithParams(L"INSERT INTO t (n) VALUES (?);", {std::to_wstring(i)})) ++inserted;
      db.CloseWithLock();
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back(work);
  for (auto& t : threads) t.join();
  EXPECT_GT(inserted.load(), 0);
  // Compares the answers with the file: too many rows would mean that a false answer had still
  // written, too few that a true one had not.
  EXPECT_EQ(Tool(File(), "SELECT count(*) FROM t;"), std::to_string(inserted.load()) + "\n");
  for (const auto& e : log.Entries()) {
    // The captured log also holds the Info entries for opening and closing, which are skipped
    // here. The only failure allowed is finding the connection closed.
    if (e.severity == Severity::Warning) {
      EXPECT_EQ(e.description, L"sqlite3_prepare16_v2() failed. Error: database is not open");
    }
  }
  // Four threads make 50 attempts each, 200 in all, and each one either inserts or logs one
  // warning: 150 inserted rows would leave 50 warnings.
  EXPECT_EQ(log.Count(L"sqlite3_prepare16_v2() failed."), 200u - inserted.load());
}

}  // namespace

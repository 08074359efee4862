// The stores' shared mechanics: opening a store file, its durability
// setting, and the one SQLite -> Windows error mapping.

#include "platform/store/Store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/core/Error.h"
#include "platform/core/Machine.h"
#include "platform/mbn/Mbn.h"
#include "platform/model/Model.h"
#include "platform/reg/Registry.h"
#include "tests/support/Support.h"

namespace {

namespace store = plat::store;
namespace err = plat::err;
using kc::test::ShellQuote;

const store::Schema kSchema{2, "CREATE TABLE item(name TEXT PRIMARY KEY, value INTEGER);"};

class StoreTest : public kc::test::MachineTest {
 protected:
  std::string File(const std::string& name = "test.db") { return Machine() + "/" + name; }

  // Runs SQL with the sqlite3 tool; its output.
  static std::string Sql(const std::string& file, const std::string& sql) {
    std::string out;
    EXPECT_EQ(kc::test::Run("sqlite3 " + ShellQuote(file) + " " + ShellQuote(sql), &out), 0) << sql;
    return out;
  }

  static int64_t Pragma(store::Connection& db, const char* sql) {
    store::Statement s = db.Prepare(sql);
    EXPECT_EQ(s.Step(), SQLITE_ROW) << sql;
    return s.Int(0);
  }
};

TEST(StoreErrors, EachSqliteResultHasOneWindowsNumber) {
  const struct {
    int sqlite;
    uint32_t windows;
  } kCases[] = {
      {SQLITE_OK, 0},
      {SQLITE_ROW, 0},
      {SQLITE_DONE, 0},
      // Another connection holds the store past the busy timeout.
      {SQLITE_BUSY, err::kBusy},
      {SQLITE_BUSY_SNAPSHOT, err::kBusy},
      {SQLITE_LOCKED, err::kBusy},
      {SQLITE_NOMEM, err::kNotEnoughMemory},
      // The file or its folder may not be written or opened.
      {SQLITE_READONLY, err::kAccessDenied},
      {SQLITE_READONLY_DBMOVED, err::kAccessDenied},
      {SQLITE_PERM, err::kAccessDenied},
      {SQLITE_AUTH, err::kAccessDenied},
      {SQLITE_CANTOPEN, err::kAccessDenied},
      {SQLITE_CANTOPEN_ISDIR, err::kAccessDenied},
      {SQLITE_FULL, err::kDiskFull},
      // The file is not a store this program can use.
      {SQLITE_CORRUPT, 1015},
      {SQLITE_CORRUPT_INDEX, 1015},
      {SQLITE_NOTADB, 1015},
      {SQLITE_SCHEMA, 1015},
      {SQLITE_MISMATCH, 1015},
      // Reading or writing failed, or anything else went wrong.
      {SQLITE_IOERR, 1016},
      {SQLITE_IOERR_FSYNC, 1016},
      {SQLITE_IOERR_SHORT_READ, 1016},
      {SQLITE_ERROR, 1016},
      {SQLITE_CONSTRAINT, 1016},
      {SQLITE_PROTOCOL, 1016},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(store::MapError(c.sqlite), c.windows) << sqlite3_errstr(c.sqlite) << " " << c.sqlite;
}

TEST_F(StoreTest, NewFileIsTheOwnersWithItsTablesInWriteAheadLogMode) {
  store::Connection db;
  ASSERT_EQ(db.Open(File(), kSchema), 0u);
  EXPECT_EQ(db.Exec("INSERT INTO item VALUES('a', 1)"), 0u);
  for (const char* extra : {"", "-wal", "-shm"})
    EXPECT_EQ(kc::test::FileMode(File() + extra), 0600u) << extra;
  // A write answered as done is in the log before the answer; the log is
  // synced at checkpoints (synchronous=NORMAL, 1).
  EXPECT_EQ(Pragma(db, "PRAGMA synchronous"), 1);
  db.Close();

  EXPECT_EQ(Sql(File(), "PRAGMA journal_mode; PRAGMA user_version; SELECT * FROM item;"),
            "wal\n2\na|1\n");
  EXPECT_EQ(Sql(File(), "PRAGMA integrity_check;"), "ok\n");
}

TEST_F(StoreTest, ExistingStoreKeepsItsRowsAndLayout) {
  {
    store::Connection db;
    ASSERT_EQ(db.Open(File(), kSchema), 0u);
    ASSERT_EQ(db.Exec("INSERT INTO item VALUES('kept', 7)"), 0u);
  }
  ASSERT_EQ(::chmod(File().c_str(), 0640), 0);  // an existing file's mode is left alone
  store::Connection db;
  ASSERT_EQ(db.Open(File(), kSchema), 0u);
  store::Statement s = db.Prepare("SELECT value FROM item WHERE name = 'kept'");
  ASSERT_EQ(s.Step(), SQLITE_ROW);
  EXPECT_EQ(s.Int(0), 7);
  EXPECT_EQ(kc::test::FileMode(File()), 0640u);
}

TEST_F(StoreTest, UnusableFilesAreRefusedWithTheirNumber) {
  // A store of a newer layout than the program knows.
  Sql(File("newer.db"), "PRAGMA user_version=3;");
  // Not a database at all.
  kc::test::WriteBytes(File("text.db"), std::string(4096, 'x'));
  // Never through a symbolic link, never anything but a regular file.
  ASSERT_EQ(::symlink(File("elsewhere.db").c_str(), File("link.db").c_str()), 0);
  ASSERT_EQ(::mkdir(File("folder.db").c_str(), 0700), 0);

  const struct {
    const char* name;
    uint32_t rc;
  } kCases[] = {
      {"newer.db", 1015},
      {"text.db", 1015},
      {"link.db", err::kAccessDenied},
      {"folder.db", err::kAccessDenied},
      {"missing/test.db", err::kFileNotFound},
  };
  for (const auto& c : kCases) {
    store::Connection db;
    EXPECT_EQ(db.Open(File(c.name), kSchema), c.rc) << c.name;
    EXPECT_FALSE(db.IsOpen()) << c.name;
  }
  // The link's target was not made and the damaged file was left as it was.
  EXPECT_NE(::access(File("elsewhere.db").c_str(), F_OK), 0);
  EXPECT_EQ(kc::test::ReadBytes(File("text.db")), std::string(4096, 'x'));
}

TEST_F(StoreTest, StatementsKeepFirstErrorAndBytesAsGiven) {
  store::Connection db;
  ASSERT_EQ(db.Open(File(), {1, "CREATE TABLE b(k INTEGER PRIMARY KEY, data BLOB NOT NULL);"}), 0u);
  const std::string bytes("\0\xff\n", 3);
  for (int64_t k : {1, 2}) {
    const std::string& data = k == 1 ? bytes : std::string();
    ASSERT_EQ(db.Cached("INSERT INTO b VALUES(?1, ?2)")
                  .Bind(1, k)
                  .BindBlob(2, data.data(), data.size())
                  .Step(),
              SQLITE_DONE);
  }
  {
    store::Statement s = db.Prepare("SELECT data, typeof(data) FROM b ORDER BY k");
    ASSERT_EQ(s.Step(), SQLITE_ROW);
    EXPECT_EQ(s.Bytes(0), bytes);
    ASSERT_EQ(s.Step(), SQLITE_ROW);
    EXPECT_EQ(s.Bytes(0), "");
    EXPECT_EQ(s.Text(1), "blob");  // an empty value is never NULL
  }
  // A statement that did not prepare answers its error at Step; so does a
  // bind out of range, and later binds change nothing.
  EXPECT_EQ(store::MapError(db.Prepare("SELECT * FROM missing").Step()), 1016u);
  EXPECT_EQ(db.Prepare("SELECT ?1").Bind(5, 1).Bind(1, 2).Step(), SQLITE_RANGE);
  // A failed commit rolls back.
  ASSERT_EQ(db.Begin(true), 0u);
  EXPECT_EQ(db.Exec("INSERT INTO b VALUES(1, x'00')"), 1016u);  // constraint
  db.Rollback();
  EXPECT_EQ(db.Begin(true), 0u);
  EXPECT_EQ(db.Commit(), 0u);
}

TEST_F(StoreTest, EveryStoreOfTheMachineFolderRunsTheSameWay) {
  // Each store made by its first use.
  plat::reg::HKEY key = plat::reg::kNull;
  ASSERT_EQ(plat::reg::CreateKey(plat::reg::kCurrentUser, L"Software\\Store", plat::reg::kAllAccess,
                                 &key),
            0);
  plat::reg::CloseKey(key);
  plat::model::State state;
  ASSERT_EQ(plat::model::Load(state), 0u);
  std::vector<plat::mbn::SimInterface> interfaces;
  ASSERT_EQ(plat::test::ListMbnInterfaces(interfaces), 0u);

  for (const char* name : {"registry.db", "model.db", "mbn.db"}) {
    std::string file = plat::machine::Path(name);
    EXPECT_EQ(kc::test::FileMode(file), 0600u) << name;
    EXPECT_EQ(Sql(file, "PRAGMA journal_mode; PRAGMA user_version; PRAGMA integrity_check;"),
              "wal\n1\nok\n")
        << name;
  }
}

}  // namespace

/*
 * Runs the connection-report store on real database files and checks it from two sides: through
 * its own read calls, and through a separate SQL tool that reads and writes the same file. The
 * fixture opens one store on first use and keeps it for the whole test. Where the stored date
 * matters the clock is pinned first, because the store, not the caller, decides the date of a row.
 * The cases cover the table layout, a full round trip, dates that would collide, deletion of a
 * batch read earlier, and files that are damaged or locked.
 */
#include "core/Data/MobileConnectionReport.h"

#include "platform/clock/Clock.h"
#include "tests/core/Data/StoreTest.h"

namespace {

using store_test::StoreTest;

plat::clock::LocalTime At(int year, int month, int day, int hour, int minute, int second) {
  plat::clock::LocalTime t;
  t.year = year;
  t.month = month;
  t.day = day;
  t.hour = hour;
  t.minute = minute;
  t.second = second;
  return t;
}

// A row whose every field differs from the others and from a new row.
MobileConnectionReportRow Distinct() {
  MobileConnectionReportRow r;
  // AddReport replaces this value with the insertion time. The year lies far from the clock times
  // used below, so a row that comes back with 1999 would show that the caller's date was stored.
  r.date = L"1999-01-01 00:00:00";
  r.ipAddress = L"203.0.113.7";
  r.networkTypePreference = L"pref";
  r.connectTime = L"2026-12-17 09:00:00";
  r.connectNetworkType = L"ctype";
  r.connectNetworkMode = L"cmode";
  r.connectNetworkFrequency = L"cfreq";
  r.connectRSCP = -101;
  r.connectECNO = -7;
  r.connectRSSI = 21;
  r.connectCellID = L"ccell";
  r.connectCellLAC = L"clac";
  r.connectQoS = L"cqos";
  // A quote together with characters outside ASCII: this text tests quoting and encoding at once,
  // and its stored bytes are later compared in hex.
  r.connectNetworkName = kc::test::W("Operaattori 'Ö' ☃");
  r.connectNetworkOpCode = L"24405";
  r.connectLatency = 87;
  r.disconnectTime = L"2026-12-17 09:30:00";
  r.disconnectNetworkType = L"dtype";
  r.disconnectNetworkMode = L"dmode";
  r.disconnectNetworkFrequency = L"dfreq";
  r.disconnectRSCP = -99;
  r.disconnectECNO = -9;
  r.disconnectRSSI = 17;
  r.disconnectCellID = L"dcell";
  r.disconnectCellLAC = L"dlac";
  r.disconnectQoS = L"dqos";
  // Holds both kinds of quote and text that would end an INSERT if it were pasted into one; it
  // must come back unchanged, as plain data.
  r.disconnectNetworkName = L"O\"Brien'); DROP TABLE x; --";
  r.disconnectNetworkOpCode = L"24491";
  r.roaming = true;
  return r;
}

class ReportStore : public StoreTest {
 protected:
  void TearDown() override {
    // The fixed clock is set through a free function and not held by the fixture, so it would
    // outlast the test. Clearing it here also covers a test that stops early at a failed ASSERT.
    plat::test::ClearFixedClock();
    StoreTest::TearDown();
  }
  std::string Db() const { return File("mobileReport.kmdb"); }
  MobileConnectionReport& Store() {
    // Opened on first use, so a test can prepare its surroundings before the file exists; later
    // calls return the same object.
    if (!m_store) m_store = std::make_unique<MobileConnectionReport>(W(Db()));
    return *m_store;
  }
  std::string Dates() {
    // The inner query sorts before the join. The dates have a fixed width with the year first, so
    // their text order is also their time order.
    return Tool(Db(),
                "SELECT group_concat(date, ',') FROM "
                "(SELECT date FROM MobileConnectionReports ORDER BY date);");
  }
  std::unique_ptr<MobileConnectionReport> m_store;
};

TEST_F(ReportStore, TheFileHasTheTableAsDeclared) {
  Store();
  // Each column reads as name, type, then two digits: the NOT NULL flag and the place in the
  // primary key. "11" for date means a required key, "10" a required plain column, "00" an
  // optional one.
  EXPECT_EQ(
      Tool(Db(),
           "SELECT group_concat(name || ' ' || type || ' ' || \"notnull\" || pk, ', ') "
           "FROM pragma_table_info('MobileConnectionReports');"),
      "date VARCHAR(64) 11, ipAddress VARCHAR(64) 00, networkTypePreference VARCHAR(16) 00, "
      "connectTime VARCHAR(64) 00, connectNetworkType VARCHAR(16) 00, "
      "connectNetworkMode VARCHAR(16) 00, connectNetworkFrequency VARCHAR(16) 00, "
      "connectRSCP INTEGER 10, connectECNO INTEGER 10, connectRSSI INTEGER 10, "
      "connectCellID VARCHAR(32) 00, connectCellLAC VARCHAR(32) 00, connectQoS VARCHAR(32) 00, "
      "connectLatency INTEGER 10, connectNetworkName VARCHAR(64) 00, "
      "connectNetworkOpCode VARCHAR(64) 00, disconnectTime VARCHAR(64) 00, "
      "disconnectNetworkType VARCHAR(16) 00, disconnectNetworkMode VARCHAR(16) 00, "
      "disconnectNetworkFrequency VARCHAR(16) 00, disconnectRSCP INTEGER 10, "
      "disconnectECNO INTEGER 10, disconnectRSSI INTEGER 10, disconnectCellID VARCHAR(32) 00, "
      "disconnectCellLAC VARCHAR(32) 00, disconnectQoS VARCHAR(32) 00, "
      "disconnectNetworkName VARCHAR(64) 00, disconnectNetworkOpCode VARCHAR(64) 00, "
      "roaming BOOL 10");

  // An existing file keeps its rows; one left empty gets the table.
  ASSERT_TRUE(Store().AddReport({}));
  // Opens the same file a second time while the first store still has it open. The row must still
  // be there, so creating the table may not replace an existing one.
  MobileConnectionReport again(W(Db()));
  EXPECT_EQ(again.GetReports().size(), 1u);
  // A file of zero bytes exists but holds no table, which is a different start from a missing
  // file.
  kc::test::WriteBytes(File("empty.kmdb"), "");
  MobileConnectionReport empty(W(File("empty.kmdb")));
  EXPECT_TRUE(empty.AddReport({}));
}

TEST_F(ReportStore, ARowComesBackWithTheInsertionTimeAsItsDate) {
  plat::test::SetFixedClock(At(2026, 12, 17, 9, 30, 5));
  const auto row = Distinct();
  ASSERT_TRUE(Store().AddReport(row));
  const auto rows = Store().GetReports();
  ASSERT_EQ(rows.size(), 1u);
  auto expected = row;
  // Date is the one field that may differ from what was handed in; it follows the pinned clock,
  // 09:30:05.
  expected.date = L"2026-12-17 09:30:05";
  const auto& got = rows[0];
  EXPECT_EQ(got.date, expected.date);
  EXPECT_EQ(got.ipAddress, expected.ipAddress);
  EXPECT_EQ(got.networkTypePreference, expected.networkTypePreference);
  EXPECT_EQ(got.connectTime, expected.connectTime);
  EXPECT_EQ(got.connectNetworkType, expected.connectNetworkType);
  EXPECT_EQ(got.connectNetworkMode, expected.connectNetworkMode);
  EXPECT_EQ(got.connectNetworkFrequency, expected.connectNetworkFrequency);
  EXPECT_EQ(got.connectRSCP, expected.connectRSCP);
  EXPECT_EQ(got.connectECNO, expected.connectECNO);
  EXPECT_EQ(got.connectRSSI, expected.connectRSSI);
  EXPECT_EQ(got.connectCellID, expected.connectCellID);
  EXPECT_EQ(got.connectCellLAC, expected.connectCellLAC);
  EXPECT_EQ(got.connectQoS, expected.connectQoS);
  EXPECT_EQ(got.connectNetworkName, expected.connectNetworkName);
  EXPECT_EQ(got.connectNetworkOpCode, expected.connectNetworkOpCode);
  EXPECT_EQ(got.connectLatency, expected.connectLatency);
  EXPECT_EQ(got.disconnectTime, expected.disconnectTime);
  EXPECT_EQ(got.disconnectNetworkType, expected.disconnectNetworkType);
  EXPECT_EQ(got.disconnectNetworkMode, expected.disconnectNetworkMode);
  EXPECT_EQ(got.disconnectNetworkFrequency, expected.disconnectNetworkFrequency);
  EXPECT_EQ(got.disconnectRSCP, expected.disconnectRSCP);
  EXPECT_EQ(got.disconnectECNO, expected.disconnectECNO);
  EXPECT_EQ(got.disconnectRSSI, expected.disconnectRSSI);
  EXPECT_EQ(got.disconnectCellID, expected.disconnectCellID);
  EXPECT_EQ(got.disconnectCellLAC, expected.disconnectCellLAC);
  EXPECT_EQ(got.disconnectQoS, expected.disconnectQoS);
  EXPECT_EQ(got.disconnectNetworkName, expected.disconnectNetworkName);
  EXPECT_EQ(got.disconnectNetworkOpCode, expected.disconnectNetworkOpCode);
  EXPECT_TRUE(got.roaming);

  // What the tool sees: numbers stored as numbers, roaming as 1, texts whole.
  EXPECT_EQ(Tool(Db(),
                 "SELECT typeof(connectRSCP), connectRSCP, roaming, typeof(roaming), "
                 "lower(hex(connectNetworkName)) FROM MobileConnectionReports;"),
            "integer|-101|1|integer|" + kc::test::Hex("Operaattori 'Ö' ☃"));

  // A row the tool writes, with a number column holding no number.
  Tool(Db(),
       "INSERT INTO MobileConnectionReports(date, connectRSCP, connectECNO, connectRSSI, "
       "connectLatency, disconnectRSCP, disconnectECNO, disconnectRSSI, roaming, "
       "connectQoS) VALUES('2026-12-17 10:00:00', 'abc', 5, 6, 7, 8, 9, 10, 0, 'q''s');");
  // The tool's row is at index 1 whether rows come by date or by insertion: 10:00:00 is later than
  // 09:30:05, and it was also written second.
  const auto both = Store().GetReports();
  ASSERT_EQ(both.size(), 2u);
  // SQLite keeps 'abc' as text even in an INTEGER column, as it can't be converted; the store
  // reads such a value as 0 and still returns the row.
  EXPECT_EQ(both[1].connectRSCP, 0);
  EXPECT_EQ(both[1].disconnectRSSI, 10);
  EXPECT_EQ(both[1].connectQoS, L"q's");
  EXPECT_FALSE(both[1].roaming);
}

// Date is the primary key, so reports added in the same second would collide; the store moves to
// the next second not yet taken. The cases make this step cross a minute, a year and the end of a
// leap-year February: 2028-02-28 23:59:59 is followed by 2028-02-29 00:00:00.
TEST_F(ReportStore, ReportsWithinOneSecondTakeTheNextFreeSeconds) {
  struct Case {
    plat::clock::LocalTime now;
    std::string dates;
  } cases[] = {
      {At(2026, 12, 17, 9, 30, 5), "2026-12-17 09:30:05,2026-12-17 09:30:06,2026-12-17 09:30:07"},
      {At(2026, 12, 31, 23, 59, 59), "2026-12-31 23:59:59,2027-01-01 00:00:00,2027-01-01 00:00:01"},
      {At(2028, 2, 28, 23, 59, 58), "2028-02-28 23:59:58,2028-02-28 23:59:59,2028-02-29 00:00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dates);
    // The cases share one file, and Dates() lists the whole table, so rows of the case before must
    // go first.
    ASSERT_TRUE(Store().DeleteAllReports());
    plat::test::SetFixedClock(c.now);
    // The clock stands still during the loop, so each add starts from the same second and finds
    // one more taken.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(Store().AddReport(Distinct()));
    EXPECT_EQ(Dates(), c.dates);
  }
}

TEST_F(ReportStore, DeletingTheSentRowsKeepsRowsAddedMeanwhile) {
  EXPECT_TRUE(Store().DeleteAllReports());  // empty table
  plat::test::SetFixedClock(At(2026, 12, 17, 9, 0, 0));
  ASSERT_TRUE(Store().AddReport({}));
  ASSERT_TRUE(Store().AddReport({}));
  // The rows as read at this moment, dated 09:00:00 and 09:00:01, are what is later handed back
  // for deletion.
  const auto sent = Store().GetReports();
  ASSERT_EQ(sent.size(), 2u);
  plat::test::SetFixedClock(At(2026, 12, 17, 9, 5, 0));
  ASSERT_TRUE(Store().AddReport({}));  // during the upload
  EXPECT_TRUE(Store().DeleteReports(sent));
  // The row of 09:05:00 was not in the list, so it has to survive; clearing the whole table here
  // would lose a report that was never sent.
  EXPECT_EQ(Dates(), "2026-12-17 09:05:00");
  EXPECT_TRUE(Store().DeleteAllReports());
  EXPECT_TRUE(Store().GetReports().empty());
}

TEST_F(ReportStore, ADamagedOrLockedFileFailsEveryOperation) {
  for (const bool damaged : {true, false}) {
    SCOPED_TRACE(damaged ? "damaged" : "locked");
    const std::string path = File(damaged ? "damaged.kmdb" : "locked.kmdb");
    if (damaged) Damage(path);
    MobileConnectionReport store(W(path));
    // The damaged run skips the add. The locked run needs one stored row, so that the end of the
    // loop can show nothing was changed.
    ASSERT_TRUE(damaged || store.AddReport(Distinct()));
    // Read before the lock is taken, so the locked run tries to delete a real row. In the damaged
    // run the list is empty, and DeleteReports must return false even then.
    const auto rows = store.GetReports();
    if (!damaged) Lock(path);
    EXPECT_FALSE(store.AddReport(Distinct()));
    // GetReports has no separate sign of failure: an empty list stands for an unreadable file as
    // well as for an empty table.
    EXPECT_TRUE(store.GetReports().empty());
    EXPECT_FALSE(store.DeleteReports(rows));
    EXPECT_FALSE(store.DeleteAllReports());
    Unlock();
    if (!damaged) {
      // Exactly one row: the refused add left nothing behind and the refused deletes removed
      // nothing. The same store object works again without being reopened.
      EXPECT_EQ(store.GetReports().size(), 1u);
    }
  }
}

}  // namespace

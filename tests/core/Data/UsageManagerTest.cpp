// The usage counters on a real file, read back with the sqlite3 tool.

#include "core/Data/UsageManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "platform/clock/Clock.h"
#include "tests/core/Data/StoreTest.h"

namespace {

using Halvo::UsageManager;

class UsageManagerTest : public store_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    SetDay(2012, 5, 17);
  }
  void TearDown() override {
    plat::test::ClearFixedClock();
    StoreTest::TearDown();
  }
  static void SetDay(int year, int month, int day) {
    plat::clock::LocalTime t;
    t.year = year, t.month = month, t.day = day, t.hour = 23, t.minute = 59;
    plat::test::SetFixedClock(t);
  }
  std::string Db() const { return File("usage.kmdb"); }
  std::string Rows() const {
    return Tool(Db(),
                "SELECT m.Date, typeof(m.Logged), m.Logged, l.Id, l.ClickCount FROM usage_Logs l "
                "JOIN usage_Months m ON m.Date = l.Date ORDER BY l.Date, l.Id;");
  }
};

TEST_F(UsageManagerTest, MakesTheTablesAsTheUploadExpectsThem) {
  UsageManager usage(W(Db()));
  EXPECT_EQ(Tool(Db(), "SELECT sql FROM sqlite_master WHERE type='table' ORDER BY name;"),
            "CREATE TABLE usage_Logs(Id VARCHAR(128) NOT NULL,Date DATE NOT NULL,"
            "ClickCount INTEGER NOT NULL,PRIMARY KEY (Id, Date)FOREIGN KEY (Date) REFERENCES "
            "usage_Months(Date))\n"
            "CREATE TABLE usage_Months(Date DATE PRIMARY KEY NOT NULL,Logged BIT NOT NULL)");
  // A second manager on the same file keeps what is there.
  ASSERT_TRUE(usage.IncrementUsage(L"General.ApplicationStarted"));
  UsageManager again(W(Db()));
  EXPECT_EQ(Tool(Db(), "SELECT ClickCount FROM usage_Logs;"), "1");
}

TEST_F(UsageManagerTest, CountsPerIdAndMonthOnTheCalendar) {
  UsageManager usage(W(Db()));
  EXPECT_EQ(UsageManager::GetCurrentMonth(), L"2012-05-01");
  ASSERT_TRUE(usage.IncrementUsage(L"General.ApplicationStarted"));
  // The first count makes the month (Logged an integer 0, as the upload's
  // "Logged = '0'" matches it) and a row of 1.
  EXPECT_EQ(Rows(), "2012-05-01|integer|0|General.ApplicationStarted|1");
  EXPECT_EQ(Tool(Db(), "SELECT count(*) FROM usage_Months WHERE Logged = '0';"), "1");
  ASSERT_TRUE(usage.IncrementUsage(L"General.ApplicationStarted"));
  ASSERT_TRUE(usage.IncrementUsage(L"Settings.Language.FI"));
  EXPECT_EQ(Rows(),
            "2012-05-01|integer|0|General.ApplicationStarted|2\n"
            "2012-05-01|integer|0|Settings.Language.FI|1");

  // The upload sends May; June starts afresh and leaves May alone.
  Tool(Db(), "UPDATE usage_Months SET Logged = 1 WHERE Date = '2012-05-01';");
  SetDay(2012, 6, 1);
  ASSERT_TRUE(usage.IncrementUsage(L"General.ApplicationStarted"));
  // Over the year's end.
  SetDay(2013, 1, 31);
  ASSERT_TRUE(usage.IncrementUsage(L"General.ApplicationStarted"));
  EXPECT_EQ(Rows(),
            "2012-05-01|integer|1|General.ApplicationStarted|2\n"
            "2012-05-01|integer|1|Settings.Language.FI|1\n"
            "2012-06-01|integer|0|General.ApplicationStarted|1\n"
            "2013-01-01|integer|0|General.ApplicationStarted|1");
}

TEST_F(UsageManagerTest, AnyIdIsAValueNeverStatementText) {
  UsageManager usage(W(Db()));
  const std::vector<std::string> ids = {"It's", "x'); DROP TABLE usage_Logs; --",
                                        std::string(300, 'a'), "Ääkköset.€", ""};
  for (const auto& id : ids) {
    ASSERT_TRUE(usage.IncrementUsage(W(id))) << id;
    ASSERT_TRUE(usage.IncrementUsage(W(id))) << id;
  }
  // Each id as it was given (in hexadecimal, so that any text compares).
  std::vector<std::string> expected;
  for (const auto& id : ids) expected.push_back(kc::test::Hex(id) + "|2");
  std::sort(expected.begin(), expected.end());
  auto stored = kc::test::Lines(Tool(Db(), "SELECT lower(hex(Id)), ClickCount FROM usage_Logs;"));
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(stored, expected);
  EXPECT_EQ(Tool(Db(), "SELECT count(*), max(length(Id)) FROM usage_Logs;"), "5|300");
}

TEST_F(UsageManagerTest, AFileThatCannotBeMadeCountsNothingQuietly) {
  // The folder is a file: nothing below it can be created.
  kc::test::WriteBytes(File("blocked"), "x");
  UsageManager usage(W(File("blocked") + "/usage.kmdb"));
  EXPECT_FALSE(usage.CreateTables());
  EXPECT_FALSE(usage.IncrementUsage(L"General.ApplicationStarted"));
}

TEST_F(UsageManagerTest, CountsFromManyThreadsAndTwoConnectionsAllLand) {
  // Real waits on the other connection's lock, never a time-out.
  plat::test::SetTimeScale(1.0);
  UsageManager first(W(Db()));
  UsageManager second(W(Db()));
  constexpr int kThreads = 6, kCounts = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCounts; ++i)
        EXPECT_TRUE((t % 2 ? first : second).IncrementUsage(L"CreateHalvoWindow.HelpWindow"));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(Tool(Db(), "SELECT ClickCount FROM usage_Logs;"), std::to_string(kThreads * kCounts));
}

}  // namespace

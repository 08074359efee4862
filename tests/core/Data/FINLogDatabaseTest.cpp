/*
 * Writes sessions through FINLogDatabase and reads the file back with separate SQL, so the stored
 * rows are compared and not the class's own view of them. Write makes a store, sets the session,
 * adds the problems and writes, in that order; Tool then queries the same file. The tests go from
 * the table layout and the upgrade of an older file to row contents, rollback and files that are
 * empty, damaged or locked. Expected texts have | between columns and a newline between rows.
 */
#include "core/Data/FINLogDatabase.h"

#include <regex>

#include "tests/core/Data/StoreTest.h"

namespace {

using Halvo::FINLogDatabase;
using Halvo::FINProblem;
using store_test::StoreTest;

// Gives one line per table, with each column's name, type and two digits: not null, then the
// position in the primary key. So "P_ID VARCHAR(128) 11" is not null and first in the key, "Rank
// INTEGER 12" is second in it, and "Type VARCHAR(128) 00" may be null and is outside it.
const char kColumns[] =
    "SELECT m.name || ': ' || group_concat(p.name || ' ' || p.type || ' ' || p.\"notnull\" || "
    "p.pk, ', ') FROM sqlite_master m, pragma_table_info(m.name) p WHERE m.type = 'table' "
    "GROUP BY m.name ORDER BY m.name;";

// Just the error and the resolutions vary. The additional info is built from the error, so awkward
// text reaches both columns, and the duration of 120 fits the two minutes between start and end.
FINProblem Problem(const std::string& error, std::vector<std::wstring> resolutions) {
  FINProblem p;
  p.startTime = L"2026-12-17 10:00:00";
  p.endTime = L"2026-12-17 10:02:00";
  p.type = L"NoNetwork";
  p.error = kc::test::W(error);
  p.finishReason = L"Fixed";
  p.supportType = L"Self";
  p.duration = 120;
  p.resolutions = std::move(resolutions);
  p.additionalInfo = kc::test::W("info: " + error);
  return p;
}

class FinLog : public StoreTest {
 protected:
  std::string Db() const { return File("FINLog.kmdb"); }
  // Each call uses a store of its own that is gone on return, so two calls are two sessions in one
  // file. An empty path means Db().
  bool Write(const std::vector<FINProblem>& problems, const std::string& path = "") {
    FINLogDatabase store(W(path.empty() ? Db() : path));
    store.SetSession(L"2026-12-17 10:00:00", L"Manual", L"2026-12-17 10:05:00", L"Done");
    for (const auto& p : problems) store.AddProblem(p);
    return store.WriteSession();
  }
  std::string Count(const std::string& table) {
    return Tool(Db(), "SELECT COUNT(*) FROM " + table + ";");
  }
};

TEST_F(FinLog, TheFileHasTheThreeTablesAsDeclared) {
  // Constructing the store is enough to create the tables; no session is written here.
  FINLogDatabase store(W(Db()));
  EXPECT_EQ(Tool(Db(), kColumns),
            "fin_Problems: P_ID VARCHAR(128) 11, S_ID VARCHAR(128) 10, Error VARCHAR(128) 10, "
            "TimeStarted DATETIME 10, TimeEnded DATETIME 10, Duration INTEGER 10, "
            "SupportType VARCHAR(128) 10, TimeNetBack INTEGER 10, FinishReason VARCHAR(128) 10, "
            "Type VARCHAR(128) 00, AdditionalInfo VARCHAR(2048) 00\n"
            "fin_Resolutions: P_ID VARCHAR(128) 11, Resolution VARCHAR(128) 10, "
            "Rank INTEGER 12\n"
            "fin_Sessions: S_ID VARCHAR(128) 11, DateStarted DATETIME 10, "
            "DateFinished DATETIME 10, Type VARCHAR(128) 00, FinishReason VARCHAR(128) 10, "
            "Logged BOOLEAN 10, Rating INTEGER 10");
  EXPECT_EQ(Tool(Db(),
                 "SELECT \"table\" || '(' || \"to\" || ') <- ' || \"from\" FROM "
                 "pragma_foreign_key_list('fin_Problems') UNION ALL "
                 "SELECT \"table\" || '(' || \"to\" || ') <- ' || \"from\" FROM "
                 "pragma_foreign_key_list('fin_Resolutions');"),
            "fin_Sessions(S_ID) <- S_ID\nfin_Problems(P_ID) <- P_ID");
}

TEST_F(FinLog, AFileOfAnEarlierVersionGetsTheNewColumnsAndKeepsItsRows) {
  // The older layout has no Type in fin_Sessions, no Type or AdditionalInfo in fin_Problems and no
  // fin_Resolutions. The one row shows whether old data survives.
  Tool(Db(),
       "CREATE TABLE fin_Sessions (S_ID VARCHAR(128) PRIMARY KEY NOT NULL, "
       "DateStarted DATETIME NOT NULL, DateFinished DATETIME NOT NULL, "
       "FinishReason VARCHAR(128) NOT NULL, Logged BOOLEAN NOT NULL, "
       "Rating INTEGER NOT NULL);"
       "CREATE TABLE fin_Problems (P_ID VARCHAR(128) PRIMARY KEY NOT NULL, "
       "S_ID VARCHAR(128) NOT NULL, Error VARCHAR(128) NOT NULL, "
       "TimeStarted DATETIME NOT NULL, TimeEnded DATETIME NOT NULL, "
       "Duration INTEGER NOT NULL, SupportType VARCHAR(128) NOT NULL, "
       "TimeNetBack INTEGER NOT NULL, FinishReason VARCHAR(128) NOT NULL);"
       "INSERT INTO fin_Sessions VALUES('{OLD}', 'a', 'b', 'c', 'FALSE', 0);");
  ASSERT_TRUE(Write({Problem("E1", {L"R1"})}));
  // Added columns stand at the end, while a new file has Type before FinishReason. Column
  // positions thus differ between files, and statements must go by name.
  EXPECT_EQ(Tool(Db(), "SELECT group_concat(name) FROM pragma_table_info('fin_Sessions');"),
            "S_ID,DateStarted,DateFinished,FinishReason,Logged,Rating,Type");
  EXPECT_EQ(Tool(Db(), "SELECT group_concat(name) FROM pragma_table_info('fin_Problems');"),
            "P_ID,S_ID,Error,TimeStarted,TimeEnded,Duration,SupportType,TimeNetBack,"
            "FinishReason,AdditionalInfo,Type");
  // The old row and the new one.
  EXPECT_EQ(Tool(Db(), "SELECT COUNT(*) FROM fin_Sessions WHERE Logged = 'FALSE';"), "2");
  EXPECT_EQ(Tool(Db(), "SELECT Type, AdditionalInfo FROM fin_Problems;"), "NoNetwork|info: E1");

  // An up-to-date file is left alone, without a failed statement.
  kc::test::LogCapture log;
  FINLogDatabase again(W(Db()));
  EXPECT_EQ(log.Count(KC::Logging::Severity::Warning), 0u);
}

TEST_F(FinLog, ASessionIsWrittenWithItsProblemsAndRankedResolutions) {
  // The apostrophe would break a statement put together without escaping, and the last character
  // lies outside the 16-bit range, so it tests the conversion between wide text and UTF-8.
  const std::string awkward = "It's \"down\" ☃ 😀";
  ASSERT_TRUE(
      Write({Problem("E1", {L"first", kc::test::W(awkward), L"third"}), Problem(awkward, {})}));
  const std::string session = Tool(Db(), "SELECT S_ID FROM fin_Sessions;");
  EXPECT_TRUE(
      std::regex_match(session, std::regex("\\{[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\\}")))
      << session;
  // SQLite gives a BOOLEAN column numeric affinity, but FALSE in quotes does not convert to a
  // number and stays text. Queries for unsent sessions therefore compare with 'FALSE'.
  EXPECT_EQ(Tool(Db(),
                 "SELECT DateStarted, DateFinished, Type, FinishReason, Logged, Rating, "
                 "typeof(Logged) FROM fin_Sessions;"),
            "2026-12-17 10:00:00|2026-12-17 10:05:00|Manual|Done|FALSE|0|text");
  EXPECT_EQ(Tool(Db(),
                 "SELECT Error, TimeStarted, TimeEnded, Duration, SupportType, TimeNetBack, "
                 "FinishReason, Type, lower(hex(AdditionalInfo)) FROM fin_Problems "
                 "WHERE S_ID = '" +
                     session + "' ORDER BY Error;"),
            "E1|2026-12-17 10:00:00|2026-12-17 10:02:00|120|Self|0|Fixed|NoNetwork|" +
                kc::test::Hex("info: E1") + "\n" + awkward +
                "|2026-12-17 10:00:00|2026-12-17 10:02:00|120|Self|0|Fixed|NoNetwork|" +
                kc::test::Hex("info: " + awkward));
  // Ranks start at 1 and follow the order of the vector. The second problem has no resolutions and
  // adds no row, so the total below is 3.
  EXPECT_EQ(Tool(Db(),
                 "SELECT group_concat(Rank || '=' || Resolution, ',') FROM (SELECT r.* "
                 "FROM fin_Resolutions r JOIN fin_Problems p ON p.P_ID = r.P_ID "
                 "WHERE p.Error = 'E1' ORDER BY Rank);"),
            "1=first,2=" + awkward + ",3=third");
  EXPECT_EQ(Count("fin_Resolutions"), "3");
}

TEST_F(FinLog, SessionsWithoutProblemsAndInOneSecondAreRowsOfTheirOwn) {
  // Both sessions have the same times, so an id made from the time alone would collide.
  ASSERT_TRUE(Write({}));
  ASSERT_TRUE(Write({}));
  EXPECT_EQ(Tool(Db(), "SELECT COUNT(DISTINCT S_ID) FROM fin_Sessions;"), "2");
  EXPECT_EQ(Count("fin_Problems"), "0");
  // The report client marks one sent; the unsent count follows.
  Tool(Db(), "UPDATE fin_Sessions SET Logged = 'TRUE' WHERE rowid = 1;");
  EXPECT_EQ(Tool(Db(), "SELECT COUNT(*) FROM fin_Sessions WHERE Logged='FALSE';"), "1");
}

TEST_F(FinLog, AFailureMidwayLeavesNothingOfTheSession) {
  ASSERT_TRUE(Write({Problem("kept", {L"r"})}));
  // E1 has one resolution and passes; E2 is refused at its second. The failure thus comes when the
  // session has valid rows too, and those must vanish with it, leaving just the earlier session.
  Tool(Db(),
       "CREATE TRIGGER refuse BEFORE INSERT ON fin_Resolutions WHEN NEW.Rank = 2 "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  EXPECT_FALSE(Write({Problem("E1", {L"one"}), Problem("E2", {L"one", L"two"})}));
  EXPECT_EQ(Count("fin_Sessions"), "1");
  EXPECT_EQ(Tool(Db(), "SELECT group_concat(Error) FROM fin_Problems;"), "kept");
  EXPECT_EQ(Count("fin_Resolutions"), "1");
}

TEST_F(FinLog, AnEmptyDamagedOrLockedFile) {
  // A file another opener made empty gets the tables at the next store.
  kc::test::WriteBytes(Db(), "");
  EXPECT_TRUE(Write({Problem("E", {L"r"})}));

  Damage(File("damaged.kmdb"));
  // Constructing a store on the damaged file is tolerated; the failure shows in the result of
  // WriteSession.
  EXPECT_FALSE(Write({}, File("damaged.kmdb")));

  // Opened before the lock is taken, so it is the write that meets the lock. The same object must
  // then succeed after Unlock without the session being set again.
  FINLogDatabase store(W(Db()));
  store.SetSession(L"s", L"t", L"f", L"r");
  Lock(Db());
  EXPECT_FALSE(store.WriteSession());
  Unlock();
  EXPECT_TRUE(store.WriteSession());
  // One row from the first Write and one from the retry; the locked attempt left none.
  EXPECT_EQ(Count("fin_Sessions"), "2");
}

}  // namespace

/*
 * Checks the notification store on real database files, comparing its answers with what a separate
 * SQL tool sees in the same file. Notifications are keyed by a number the caller gives, so much
 * here turns on what happens when that number is already stored, is unknown, or is refused by the
 * file. The four flags of a row are read back by the tool as one string, which shows that a mark
 * changes its own column and no other. The last tests cover damaged and locked files and four
 * threads working on one store.
 */
#include "core/Data/NotificationDatabase.h"

#include <atomic>
#include <thread>

#include "tests/core/Data/StoreTest.h"

namespace {

using Halvo::Notification;
using Halvo::NotificationDatabase;
using store_test::StoreTest;

// Every text field is derived from the given text, so two notifications with the same number but
// different texts can be told apart. The flags keep their defaults.
Notification Make(int id, const std::wstring& text = L"text") {
  Notification n;
  n.ID = id;
  n.Heading = L"Heading " + text;
  n.Message = text;
  n.Link = L"https://example.com/?q=" + text;
  n.LinkLabel = L"Label " + text;
  n.DateReceived = L"2026-12-17 10:00:00";
  return n;
}

// Keeps the order of the list, so a comparison checks the order of the rows as well as which ones
// are there.
std::vector<int> Ids(const std::vector<Notification>& list) {
  std::vector<int> ids;
  for (const auto& n : list) ids.push_back(n.ID);
  return ids;
}

class NotificationStore : public StoreTest {
 protected:
  std::string Db() const { return File("notifications.kmdb"); }
  NotificationDatabase& Store() {
    if (!m_store) m_store = std::make_unique<NotificationDatabase>(W(Db()));
    return *m_store;
  }
  std::string Flags(int id) {
    // The result follows the column order of the query: "1|0|1|0" means Persist and Read are set,
    // Acknowledged and Deleted are not.
    return Tool(Db(), "SELECT Persist, Acknowledged, Read, Deleted FROM Notifications WHERE ID = " +
                          std::to_string(id) + ";");
  }
  std::unique_ptr<NotificationDatabase> m_store;
};

TEST_F(NotificationStore, TheFileHasTheTableAsDeclared) {
  Store();
  EXPECT_EQ(Tool(Db(),
                 "SELECT group_concat(name || ' ' || type || ' ' || \"notnull\" || pk, ', ') "
                 "FROM pragma_table_info('Notifications');"),
            "ID INT 11, Heading VARCHAR(1000) 00, Message VARCHAR(1000) 00, "
            "Link VARCHAR(1000) 00, LinkLabel VARCHAR(1000) 00, Persist BIT 10, "
            "Acknowledged BIT 10, Read BIT 10, DateReceived DATETIME 10, Deleted BIT 10");
  ASSERT_TRUE(Store().AddNotification(Make(1)));
  NotificationDatabase again(W(Db()));
  EXPECT_EQ(again.GetNotifications().size(), 1u);
  kc::test::WriteBytes(File("empty.kmdb"), "");
  // The empty file has no table when it is opened; a successful add shows that the store made one.
  NotificationDatabase empty(W(File("empty.kmdb")));
  EXPECT_TRUE(empty.AddNotification(Make(1)));
}

TEST_F(NotificationStore, TextsGoInAndComeBackAsTheyAre) {
  int id = 100;
  for (const auto& text : store_test::AwkwardTexts()) {
    auto n = Make(++id, W(text));
    // Persist and Read are set while Acknowledged and Deleted stay clear. Set and clear flags
    // alternate in the column order, so values bound one column off would show.
    n.Persist = true;
    n.Read = true;
    ASSERT_TRUE(Store().AddNotification(n)) << text;
    Notification back;
    ASSERT_TRUE(Store().GetNotification(id, back));
    EXPECT_EQ(back.ID, id);
    EXPECT_EQ(back.Heading, n.Heading);
    EXPECT_EQ(back.Message, n.Message);
    EXPECT_EQ(back.Link, n.Link);
    EXPECT_EQ(back.LinkLabel, n.LinkLabel);
    EXPECT_EQ(back.DateReceived, n.DateReceived);
    EXPECT_TRUE(back.Persist && back.Read);
    EXPECT_FALSE(back.Acknowledged || back.Deleted);
    // The hex form compares the stored UTF-8 bytes themselves, and typeof shows that the number
    // and the flag were not stored as text.
    EXPECT_EQ(Tool(Db(),
                   "SELECT lower(hex(Message)), typeof(ID), typeof(Persist) FROM "
                   "Notifications WHERE ID = " +
                       std::to_string(id) + ";"),
              kc::test::Hex(text) + "|integer|integer");
  }
  // 101 is the row of the first text, as id is raised before its first use.
  EXPECT_EQ(Flags(101), "1|0|1|0");
}

TEST_F(NotificationStore, AStoredNumberKeepsItsRowAndMarks) {
  auto first = Make(7, L"first");
  ASSERT_TRUE(Store().AddNotification(first));
  ASSERT_TRUE(Store().SetRead(7));
  auto second = Make(7, L"second");
  second.DateReceived = L"2027-01-01 00:00:00";
  // Adding a number that is already stored counts as success but changes nothing: text, date and
  // the Read mark stay those of the first row.
  EXPECT_TRUE(Store().AddNotification(second));
  Notification back;
  ASSERT_TRUE(Store().GetNotification(7, back));
  EXPECT_EQ(back.Message, L"first");
  EXPECT_EQ(back.DateReceived, L"2026-12-17 10:00:00");
  EXPECT_TRUE(back.Read);
  EXPECT_EQ(Tool(Db(), "SELECT COUNT(*) FROM Notifications;"), "1");
}

TEST_F(NotificationStore, MarksListsAndCounts) {
  ASSERT_TRUE(Store().AddNotifications({Make(1), Make(2), Make(3)}));
  EXPECT_TRUE(Store().SetDeleted(2));
  EXPECT_TRUE(Store().SetAcknowledged(3));
  EXPECT_TRUE(Store().SetRead(1));
  // Each mark sets its own column only.
  EXPECT_EQ(Flags(1), "0|0|1|0");
  EXPECT_EQ(Flags(2), "0|0|0|1");
  EXPECT_EQ(Flags(3), "0|1|0|0");
  // Only this list leaves out deleted rows, here number 2.
  EXPECT_EQ(Ids(Store().GetNotifications()), (std::vector<int>{1, 3}));
  EXPECT_EQ(Ids(Store().GetUnacknowledged()), (std::vector<int>{1, 2}));  // deleted included
  EXPECT_EQ(Store().GetUnreadCount(), 2);                                 // deleted included

  // Unknown numbers: false, nothing written.
  EXPECT_FALSE(Store().SetRead(99));
  EXPECT_FALSE(Store().SetAcknowledged(99));
  EXPECT_FALSE(Store().SetDeleted(99));
  Notification none;
  EXPECT_FALSE(Store().GetNotification(99, none));
  EXPECT_EQ(Tool(Db(), "SELECT COUNT(*) FROM Notifications;"), "3");
}

TEST_F(NotificationStore, RowsOtherProgramsWroteReadByTheirTexts) {
  // Creates the table, which the tool's INSERT below needs.
  Store();
  // ID, the flag text of every flag, and what the store reads.
  struct Case {
    std::string id, flag;
    int readId;
    bool set;
  } cases[] = {{"11", "1", 11, true},
               {"12", "0", 12, false},
               {"13", "TRUE", 13, false},
               {"14", "", 14, false},
               {"'x1'", "1", 0, true}};
  std::string sql;
  for (const auto& c : cases) {
    // The flag is written as quoted text, so SQLite's column conversion decides what is stored:
    // '1' becomes the integer 1, while 'TRUE' and '' stay text. Only the first reads as set.
    const std::string f = "'" + c.flag + "'";
    sql += "INSERT INTO Notifications VALUES(" + c.id + ", 'h', 'm', NULL, 'l', " + f + ", " + f +
           ", " + f + ", '2026-01-01 00:00:00', '0');";
  }
  Tool(Db(), sql);
  const auto list = Store().GetNotifications();
  // Stops here on a wrong count, since the loop pairs list[i] with cases[i]. 'x1' stays text in
  // the INT column, and SQLite sorts text after numbers, so it is last by ID as well as by
  // insertion.
  ASSERT_EQ(list.size(), std::size(cases));
  for (size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(cases[i].id + " " + cases[i].flag);
    EXPECT_EQ(list[i].ID, cases[i].readId);
    EXPECT_EQ(list[i].Persist, cases[i].set);
    EXPECT_EQ(list[i].Acknowledged, cases[i].set);
    EXPECT_EQ(list[i].Read, cases[i].set);
    // The tool wrote NULL as the link; it reads back as an empty string.
    EXPECT_TRUE(list[i].Link.empty());
  }
}

TEST_F(NotificationStore, AWriteTheFileRefusesIsAFailure) {
  ASSERT_TRUE(Store().AddNotification(Make(1)));
  // The first trigger refuses just the number 3, the second refuses any update, so inserts and
  // marks can be made to fail separately on a healthy file.
  Tool(Db(),
       "CREATE TRIGGER no3 BEFORE INSERT ON Notifications WHEN NEW.ID = 3 "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END;"
       "CREATE TRIGGER frozen BEFORE UPDATE ON Notifications "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  // The list is not stored as a unit: 2 goes in and stays, 3 is refused, and 4 is not tried.
  EXPECT_FALSE(Store().AddNotifications({Make(2), Make(3), Make(4)}));
  EXPECT_EQ(Ids(Store().GetNotifications()), (std::vector<int>{1, 2}));  // stopped at 3
  // Row 1 exists, so false here comes from the refused update and not from an unknown number.
  EXPECT_FALSE(Store().SetRead(1));
  EXPECT_FALSE(Store().SetAcknowledged(1));
  EXPECT_FALSE(Store().SetDeleted(1));
  EXPECT_EQ(Flags(1), "0|0|0|0");
}

TEST_F(NotificationStore, ADamagedOrLockedFileFailsEveryOperation) {
  for (const bool damaged : {true, false}) {
    SCOPED_TRACE(damaged ? "damaged" : "locked");
    const std::string path = File(damaged ? "damaged.kmdb" : "locked.kmdb");
    if (damaged) Damage(path);
    NotificationDatabase store(W(path));
    // Only the locked run stores row 1; the damaged run goes straight on to the failing calls.
    ASSERT_TRUE(damaged || store.AddNotification(Make(1)));
    if (!damaged) Lock(path);
    Notification n;
    EXPECT_FALSE(store.AddNotification(Make(2)));
    EXPECT_FALSE(store.AddNotifications({Make(2)}));
    EXPECT_FALSE(store.GetNotification(1, n));
    EXPECT_TRUE(store.GetNotifications().empty());
    EXPECT_TRUE(store.GetUnacknowledged().empty());
    // A failed count gives 0, the same as no unread notifications.
    EXPECT_EQ(store.GetUnreadCount(), 0);
    EXPECT_FALSE(store.SetRead(1));
    EXPECT_FALSE(store.SetAcknowledged(1));
    EXPECT_FALSE(store.SetDeleted(1));
    Unlock();
    if (!damaged) {
      // Number 1 alone is left and still unread, so neither the refused adds nor the refused marks
      // had an effect.
      EXPECT_EQ(store.GetUnreadCount(), 1);
    }
  }
}

TEST_F(NotificationStore, ThreadsAddingAndMarkingTheSameNumbers) {
  // The fixture creates its store on first use without a lock, so the object must exist before the
  // threads ask for it.
  Store();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int id = 1; id <= 20; ++id) {
        if (!Store().AddNotification(Make(id))) ++failures;
        // The row is certain to exist by now, since this thread has just added it or found it
        // stored by another. A false result would therefore be a real failure.
        if (!Store().SetRead(id) || !Store().SetAcknowledged(id)) ++failures;
        Store().GetNotifications();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  // The threads make 80 adds of 20 numbers. A duplicate would raise the first count above 20, and
  // a lost Read mark would lower the sum.
  EXPECT_EQ(Tool(Db(), "SELECT COUNT(*), COUNT(DISTINCT ID), SUM(Read) FROM Notifications;"),
            "20|20|20");
}

}  // namespace

/*
 * Tests the store for text messages, including how it turns raw PDUs into messages. The PDUs come
 * from an outside encoder run as a Python script, so an error shared by the program's own encoder
 * and decoder can't hide. Parts of a long message wait in the table pduItem until the last one
 * arrives; then they leave it and one row goes into smsItem. Most of the tests watch both tables
 * across calls, with the store's methods on one side and a separate SQL tool on the other. Others
 * cover lists, marks, long deletions, refused writes, unusable files and threads.
 */
#include "core/Data/SMSDatabase.h"

#include <algorithm>
#include <regex>
#include <thread>

#include "tests/core/Data/StoreTest.h"

namespace {

using kc::test::Hex;
using store_test::StoreTest;

// Builds SMS-DELIVER PDUs with python3-gammu, independently of our codec.
// Each argument "number|hex of UTF-8 text|u or 7|class|YYYYmmddHHMMSS|ref"
// gives one line: the message's PDUs joined by commas (several for a long
// text, with the 8-bit concatenation reference `ref`).
const char kGammu[] = R"PY(
import sys, binascii, datetime
try:
    import gammu
except ImportError:
    sys.path.append('/usr/lib/python3/dist-packages')
    import gammu
for a in sys.argv[1:]:
    number, text, coding, cls, when, ref = a.split('|')
    parts = gammu.EncodeSMS({'Class': int(cls), 'Unicode': coding == 'u', 'Entries': [
        {'ID': 'ConcatenatedTextLong', 'Buffer': bytes.fromhex(text).decode('utf-8')}]})
    out = []
    for m in parts:
        u = m['UDH']
        if u['Type'] == 'ConcatenatedMessages':
            t = bytearray(u['Text']); t[3] = int(ref); u['Text'] = bytes(t); u['ID8bit'] = int(ref)
        m.update({'SMSC': {'Number': '+358405202000', 'Location': 0}, 'Number': number,
                  'Type': 'Deliver',
                  'DateTime': datetime.datetime.strptime(when, '%Y%m%d%H%M%S')})
        out.append(binascii.hexlify(gammu.EncodePDU(m, 'Deliver')).decode().upper())
    print(','.join(out))
)PY";

// One message to encode, with the fields the script expects in each argument.
struct Sms {
  std::string number;
  std::string text;
  // False asks for the 7-bit alphabet, which has no room for characters such as ☃; texts with
  // those need true.
  bool ucs2 = false;
  int cls = -1;  // no class
  std::string when = "20261217101112";
  // Matters only for a text long enough to be split. Messages share the default, so a test that
  // needs distinct references sets them itself.
  int ref = 7;
};

// The PDUs of each message, in part order.
std::vector<std::vector<std::wstring>> Encode(const std::vector<Sms>& messages) {
  std::vector<std::string> args;
  // The text travels as hex, so a "|", a quote or a line break in it can't disturb the fields of
  // the argument.
  for (const auto& m : messages)
    args.push_back(m.number + "|" + Hex(m.text) + "|" + (m.ucs2 ? "u" : "7") + "|" +
                   std::to_string(m.cls) + "|" + m.when + "|" + std::to_string(m.ref));
  std::string out;
  // ASSERT macros need a function that returns void, so failures in this helper are recorded with
  // EXPECT and the function runs on.
  EXPECT_EQ(kc::test::RunPython(kGammu, args, &out), 0) << out;
  std::vector<std::vector<std::wstring>> pdus;
  for (const auto& line : kc::test::Lines(out)) {
    std::vector<std::wstring> parts;
    std::string rest = line;
    // Cuts off the first PDU at each comma. For "A,B,C" the loop stores A and B and leaves C in
    // rest, which the line after it adds; a message of one part skips the loop.
    for (size_t comma; (comma = rest.find(',')) != std::string::npos; rest.erase(0, comma + 1))
      parts.push_back(kc::test::W(rest.substr(0, comma)));
    parts.push_back(kc::test::W(rest));
    pdus.push_back(parts);
  }
  EXPECT_EQ(pdus.size(), messages.size());
  return pdus;
}

// Wraps PDU texts as items that all have the same storage type; a test passes another value than 0
// when it wants a PDU that must not be kept.
std::vector<PduItem> Items(const std::vector<std::wstring>& texts, int storage = 0) {
  std::vector<PduItem> items;
  for (const auto& t : texts) items.emplace_back(L"", t, storage);
  return items;
}

// Cycles through three letters, so Long('a', 4) gives "abca", and parts joined in the wrong order
// are likely to show. A 7-bit message holds 160 characters alone but 153 per part when split, so
// 200 characters make two parts and 400 make three (153 + 153 + 94).
std::string Long(char letter, size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) text += static_cast<char>(letter + i % 3);
  return text;
}

class SmsStore : public StoreTest {
 protected:
  std::string Db() const { return File("sms.kmdb"); }
  SMSDatabase& Store() {
    // Some tests put a store on another file into m_store; from then on this returns that one and
    // no longer opens Db().
    if (!m_store) m_store = std::make_unique<SMSDatabase>(W(Db()));
    return *m_store;
  }
  int Count(const std::string& table) {
    // Reads the file at Db(), not whichever file the current store has open.
    return std::stoi(Tool(Db(), "SELECT COUNT(*) FROM " + table));
  }

  // Hands over PDUs in one call, checks the reported success, and returns just the messages
  // completed by that call. Parts that still wait are not in the result.
  std::vector<SmsItem> Add(const std::vector<PduItem>& pdus, bool expected = true) {
    std::vector<SmsItem> added;
    EXPECT_EQ(Store().AddPduItems(added, pdus), expected);
    return added;
  }

  std::unique_ptr<SMSDatabase> m_store;
};

TEST_F(SmsStore, FilesGetBothTablesAsDeclaredAndKeepTheirRows) {
  Store();
  EXPECT_EQ(Tool(Db(), "SELECT name, type, \"notnull\", pk FROM pragma_table_info('smsItem');"),
            "smsId|VARCHAR(255)|1|1\nsenderNumber|VARCHAR(255)|1|0\ntype|INT|1|0\n"
            "read|BOOL|1|0\ndate|VARCHAR(255)|1|0\nmessageText|VARCHAR(2000)|1|0");
  EXPECT_EQ(Tool(Db(), "SELECT name, type, \"notnull\", pk FROM pragma_table_info('pduItem');"),
            "pduId|VARCHAR(255)|1|1\npduText|VARCHAR(2000)|1|0\nstorageType|INT|1|0");

  // An existing file keeps what it holds; one left empty gets its tables.
  Tool(Db(), "INSERT INTO smsItem VALUES('kept', '+1', 0, 0, '2020-01-01 00:00:00', 'hi');");
  SMSDatabase again(W(Db()));
  // The file is opened a second time after the tool wrote to it, and the row must outlast the
  // creation of the tables.
  EXPECT_EQ(again.GetSmsItems(0).size(), 1u);
  kc::test::WriteBytes(File("empty.kmdb"), "");
  SMSDatabase empty(W(File("empty.kmdb")));
  SmsItem item;
  EXPECT_TRUE(empty.AddSmsItem(item));
}

TEST_F(SmsStore, TextsGoInAndComeBackAsTheyAre) {
  for (const auto& text : store_test::AwkwardTexts()) {
    SmsItem item;
    item.senderNumber = W(text);
    item.messageText = W(text);
    item.date = L"2026-12-17 10:00:00";
    item.type = 1;
    item.read = true;
    ASSERT_TRUE(Store().AddSmsItem(item)) << text;
    // AddSmsItem fills in the id of the item it is given: a GUID in capital letters, grouped
    // 8-4-4-4-12. The test needs it to find the row again.
    EXPECT_TRUE(std::regex_match(plat::cp::Utf8(item.smsId),
                                 std::regex("[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}")))
        << plat::cp::Utf8(item.smsId);
    // The tool reads the same bytes, with type and read stored as numbers.
    EXPECT_EQ(Tool(Db(),
                   "SELECT lower(hex(messageText)), lower(hex(senderNumber)), typeof(type), "
                   "typeof(read), read FROM smsItem WHERE smsId = '" +
                       plat::cp::Utf8(item.smsId) + "';"),
              Hex(text) + "|" + Hex(text) + "|integer|integer|1");
  }
  // A row the tool writes reads back as it wrote it.
  Tool(Db(),
       "INSERT INTO smsItem VALUES('tool', '+44', 1, 0, '2030-01-01 00:00:00', "
       "CAST(X'" +
           Hex("It's ☃") + "' AS TEXT));");
  const auto sent = Store().GetSmsItems(1);
  // One more than the texts, for the row the tool wrote.
  ASSERT_EQ(sent.size(), store_test::AwkwardTexts().size() + 1);
  // Its date in 2030 is later than the others, and lists start with the newest.
  EXPECT_EQ(sent[0].smsId, L"tool");
  EXPECT_EQ(sent[0].messageText, W("It's ☃"));
  EXPECT_FALSE(sent[0].read);
  EXPECT_TRUE(sent[1].read);
}

TEST_F(SmsStore, ListsCountsMarksAndDeletes) {
  // The dates are out of order on purpose, so that newest first differs from the order of
  // insertion: the rows of type 0 must come back as 1, 0, 2.
  struct {
    const wchar_t* date;
    int type;
    bool read;
  } rows[] = {{L"2026-01-02 00:00:00", 0, false},
              {L"2026-03-01 08:00:00", 0, false},
              {L"2025-12-31 23:59:59", 0, true},
              {L"2026-06-01 00:00:00", 1, true}};
  std::vector<std::wstring> ids;
  for (const auto& r : rows) {
    SmsItem item;
    item.date = r.date;
    item.type = r.type;
    item.read = r.read;
    ASSERT_TRUE(Store().AddSmsItem(item));
    // ids[i] belongs to rows[i]; the checks below rely on this pairing.
    ids.push_back(item.smsId);
  }
  auto received = Store().GetSmsItems(0);
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0].smsId, ids[1]);  // newest first
  EXPECT_EQ(received[1].smsId, ids[0]);
  EXPECT_EQ(received[2].smsId, ids[2]);
  EXPECT_EQ(Store().GetSmsItems(1).size(), 1u);
  // Rows 0 and 1; row 2 and the one of type 1 were stored as read.
  EXPECT_EQ(Store().GetUnreadCount(), 2);

  EXPECT_TRUE(Store().SetRead(ids[0]));
  // An unknown id is not an error: the statement runs and changes no row.
  EXPECT_TRUE(Store().SetRead(L"no such id"));
  EXPECT_EQ(Store().GetUnreadCount(), 1);
  EXPECT_EQ(Tool(Db(), "SELECT read FROM smsItem WHERE smsId = '" + plat::cp::Utf8(ids[0]) + "';"),
            "1");

  // An empty list succeeds and removes nothing; it must not be taken as a request to delete
  // everything.
  EXPECT_TRUE(Store().DeleteSmsItems({}));
  // Mixes a received row, one of type 1 and an id that doesn't exist; the unknown one must not
  // stop the others.
  EXPECT_TRUE(Store().DeleteSmsItems({ids[0], ids[3], L"no such id"}));
  EXPECT_TRUE(Store().DeleteSmsItem(ids[2]));
  ASSERT_EQ(Store().GetSmsItems(0).size(), 1u);
  EXPECT_EQ(Store().GetSmsItems(0)[0].smsId, ids[1]);
  EXPECT_TRUE(Store().GetSmsItems(1).empty());
}

TEST_F(SmsStore, ALongDeleteListTakesSeveralStatementsInOneGo) {
  Store();
  // Writes the rows in one statement with ids known in advance, which AddSmsItem would not allow
  // since it makes its own. There are three more rows than ids in the delete list.
  Tool(Db(),
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1203) "
       "INSERT INTO smsItem SELECT 'id' || i, '+1', 0, 0, '2026-01-01 00:00:00', 'x' FROM n;");
  std::vector<std::wstring> ids;
  for (int i = 1; i <= 1200; ++i) ids.push_back(L"id" + std::to_wstring(i));
  EXPECT_TRUE(Store().DeleteSmsItems(ids));
  // Exactly the three rows outside the list must be left. An id missed where one statement ends
  // and the next begins would appear here too.
  EXPECT_EQ(Tool(Db(), "SELECT group_concat(smsId) FROM (SELECT smsId FROM smsItem ORDER BY 1);"),
            "id1201,id1202,id1203");
}

TEST_F(SmsStore, SinglePartMessagesBecomeMessagesAtOnce) {
  const auto pdus = Encode(
      {{"+358401234567", "Hello 'there'"}, {"0401234567", "Grüße, ☃", true, -1, "20270102030405"}});
  auto added = Add(Items({pdus[0][0], pdus[1][0]}));
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(added[0].senderNumber, L"+358401234567");  // international
  EXPECT_EQ(added[0].messageText, L"Hello 'there'");
  // The date is the time carried in the PDU, not the time of the call.
  EXPECT_EQ(added[0].date, L"2026-12-17 10:11:12");
  EXPECT_EQ(added[1].senderNumber, L"0401234567");  // national: no "+"
  EXPECT_EQ(added[1].messageText, W("Grüße, ☃"));
  EXPECT_EQ(added[1].date, L"2027-01-02 03:04:05");
  for (const auto& m : added) {
    EXPECT_EQ(m.type, 0);
    EXPECT_FALSE(m.read);
    // 32 hex digits and four hyphens.
    EXPECT_EQ(m.smsId.size(), 36u);
  }
  EXPECT_EQ(Tool(Db(), "SELECT read, type, date FROM smsItem WHERE smsId = '" +
                           plat::cp::Utf8(added[0].smsId) + "';"),
            "0|0|2026-12-17 10:11:12");
  // A message of one part has nothing to wait for and leaves no row among the parts.
  EXPECT_EQ(Count("pduItem"), 0);
  EXPECT_EQ(Store().GetUnreadCount(), 2);
}

TEST_F(SmsStore, PartsWaitAcrossCallsAndJoinInOrder) {
  const std::string text = Long('a', 400);  // three parts
  const auto parts = Encode({{"+3584011", text}})[0];
  ASSERT_EQ(parts.size(), 3u);
  // Part numbers handed in each call; the message is whole after the last.
  const std::vector<std::vector<std::vector<int>>> orders = {
      {{1, 2}, {3}}, {{2}, {1, 3}}, {{3, 1}, {2}}, {{1}, {2}, {3}}, {{3, 2, 1}}};
  for (size_t o = 0; o < orders.size(); ++o) {
    const std::string path = File("order" + std::to_string(o) + ".kmdb");
    // A fresh file for every order, so no part or message of the order before can play a role. Add
    // and Store() follow this store, but Count() would still look at Db(), which is why the tool
    // is given the path below.
    m_store = std::make_unique<SMSDatabase>(W(path));
    int handed = 0;
    for (size_t call = 0; call < orders[o].size(); ++call) {
      std::vector<std::wstring> texts;
      // The orders number the parts from 1, the vector from 0.
      for (int n : orders[o][call]) texts.push_back(parts[static_cast<size_t>(n - 1)]);
      handed += static_cast<int>(texts.size());
      const auto added = Add(Items(texts));
      const bool last = call + 1 == orders[o].size();
      SCOPED_TRACE("order " + std::to_string(o) + " call " + std::to_string(call));
      // Must stop on a wrong count, as added[0] is read below.
      ASSERT_EQ(added.size(), last ? 1u : 0u);
      EXPECT_EQ(Store().GetSmsItems(0).size(), last ? 1u : 0u);
      if (last) {
        EXPECT_EQ(added[0].messageText, W(text));
      }
      // Each part handed in waits as one row until the message is whole. For {{1, 2}, {3}} that is
      // 2 rows after the first call and 0 after the second.
      EXPECT_EQ(std::stoi(Tool(path, "SELECT COUNT(*) FROM pduItem")), last ? 0 : handed);
    }
  }
}

TEST_F(SmsStore, PartsJoinOnlyWithPartsOfTheirOwnMessage) {
  // One call: two senders share reference 7, a third message of the first
  // sender uses 8, and a part of a three-part message with reference 7.
  const std::string a = Long('a', 200), b = Long('k', 200), c = Long('p', 200);
  // The first and the last message share sender and reference and differ in their number of parts,
  // two against three, so that number has to be part of the match as well.
  const auto pdus = Encode({{"+3584011", a, false, -1, "20261217101112", 7},
                            {"+3584022", b, false, -1, "20261217101113", 7},
                            {"+3584011", c, false, -1, "20261217101114", 8},
                            {"+3584011", Long('u', 400), false, -1, "20261217101115", 7}});
  // The parts are interleaved, and the second message has its second part first, so neighbours in
  // the list rarely belong together.
  auto added = Add(
      Items({pdus[0][0], pdus[1][1], pdus[2][0], pdus[3][1], pdus[0][1], pdus[1][0], pdus[2][1]}));
  std::vector<std::wstring> texts;
  for (const auto& m : added) texts.push_back(m.messageText);
  // Sorted because the order in which messages of one call are returned is not under test here.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::wstring>{W(a), W(b), W(c)}));
  EXPECT_EQ(Count("pduItem"), 1);  // the lone part of the three-part message
}

TEST_F(SmsStore, MessagesNotToKeepCompleteWithoutARow) {
  // Class 0 (shown, not kept) and a PDU of another storage status.
  const auto pdus = Encode(
      {{"+3584011", Long('a', 200), false, 0, "20261217101112", 9}, {"+3584022", "sent copy"}});
  // A class 0 part waits like any other, since the message can't be finished without it.
  EXPECT_TRUE(Add(Items({pdus[0][0]})).empty());
  EXPECT_EQ(Count("pduItem"), 1);
  // The second part completes the message: the waiting row goes, but nothing is returned or
  // stored.
  EXPECT_TRUE(Add(Items({pdus[0][1]})).empty());
  // This PDU would make a message with storage type 0; with 3 it is dropped without waiting or
  // being stored.
  EXPECT_TRUE(Add(Items({pdus[1][0]}, 3)).empty());
  EXPECT_EQ(Count("pduItem"), 0);
  EXPECT_EQ(Count("smsItem"), 0);
}

TEST_F(SmsStore, APduHandedAgainIsTakenOnce) {
  const auto pdus = Encode({{"+3584011", Long('a', 200)}, {"+3584022", "once"}});
  // The modem kept part 1 after it was asked to drop it: it comes again.
  EXPECT_TRUE(Add(Items({pdus[0][0]})).empty());
  // The call succeeds and adds no second row for a PDU text that is already waiting.
  EXPECT_TRUE(Add(Items({pdus[0][0]})).empty());
  EXPECT_EQ(Count("pduItem"), 1);
  // One call with part 2, a repeat of the waiting part 1, and a single message twice: the result
  // is two messages, not three or four.
  EXPECT_EQ(Add(Items({pdus[0][1], pdus[0][0], pdus[1][0], pdus[1][0]})).size(), 2u);
  EXPECT_EQ(Count("pduItem"), 0);
  EXPECT_EQ(Count("smsItem"), 2);

  // Copies an older store kept leave with the part they copy.
  Tool(Db(), "INSERT INTO pduItem VALUES('a', '" + plat::cp::Utf8(pdus[0][0]) + "', 0);" +
                 "INSERT INTO pduItem VALUES('b', '" + plat::cp::Utf8(pdus[0][0]) + "', 0);");
  // Both rows hold part 1. The message is completed once and both rows go, or the spare copy would
  // be left waiting. It is returned as new although the same message was stored above: finished
  // messages are not compared with later PDUs.
  EXPECT_EQ(Add(Items({pdus[0][1]})).size(), 1u);
  EXPECT_EQ(Count("pduItem"), 0);
}

TEST_F(SmsStore, AFailedStoreKeepsEverythingAsItWas) {
  const auto pdus = Encode({{"+3584011", Long('a', 200)}, {"+3584022", "single"}});
  EXPECT_TRUE(Add(Items({pdus[0][0]})).empty());
  // Refuses new messages only; parts could still be added or removed, so any such change left
  // behind after the failure would be seen.
  Tool(Db(),
       "CREATE TRIGGER refuse BEFORE INSERT ON smsItem "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  // Has to exist before the failing call, so that the entry it writes is caught.
  kc::test::LogCapture log;
  EXPECT_TRUE(Add(Items({pdus[0][1], pdus[1][0]}), false).empty());
  // Part 1 still waits and part 2 was not kept: the whole call was undone, not just the insert
  // that was refused.
  EXPECT_EQ(Tool(Db(), "SELECT pduText FROM pduItem;"), plat::cp::Utf8(pdus[0][0]));
  EXPECT_EQ(Count("smsItem"), 0);
  const auto entries = log.Entries();
  // Looks for the start of the text only, as the rest of the query and what follows it are not
  // under test.
  const auto entry = std::find_if(entries.begin(), entries.end(), [](const auto& e) {
    return e.description.find(L"Could not execute query 'INSERT INTO smsItem") == 0;
  });
  // Guards the use of entry below, which would be invalid if nothing was found.
  ASSERT_NE(entry, entries.end());
  EXPECT_EQ(entry->severity, KC::Logging::Severity::Warning);
  EXPECT_EQ(entry->type, KC::Logging::Type::Trace);
  EXPECT_EQ(entry->module, L"App");
  EXPECT_EQ(entry->location.Filename, L".\\Code\\SMSDatabase");
  EXPECT_EQ(entry->location.Function, L"SMSDatabase::AddPduItems");

  // The same PDUs again once the file takes them.
  Tool(Db(), "DROP TRIGGER refuse;");
  // The caller loses nothing by a failed call: handing over the same PDUs once more completes both
  // messages.
  EXPECT_EQ(Add(Items({pdus[0][1], pdus[1][0]})).size(), 2u);
  EXPECT_EQ(Count("pduItem"), 0);
}

TEST_F(SmsStore, ADamagedOrLockedFileFailsEveryOperation) {
  for (const bool damaged : {true, false}) {
    SCOPED_TRACE(damaged ? "damaged" : "locked");
    const std::string path = File(damaged ? "damaged.kmdb" : "locked.kmdb");
    if (damaged) Damage(path);
    SMSDatabase store(W(path));
    SmsItem kept;
    // Only the locked run gets a stored row. In the damaged run kept has no id from the store, and
    // the calls below must fail all the same.
    ASSERT_TRUE(damaged || store.AddSmsItem(kept));
    if (!damaged) Lock(path);
    const auto pdus = Encode({{"+3584011", "hi"}});
    std::vector<SmsItem> added;
    SmsItem item;
    EXPECT_FALSE(store.AddPduItems(added, Items({pdus[0][0]})));
    // A failed call must not report messages that were never stored.
    EXPECT_TRUE(added.empty());
    EXPECT_FALSE(store.AddSmsItem(item));
    EXPECT_FALSE(store.DeleteSmsItems({kept.smsId}));
    EXPECT_FALSE(store.DeleteSmsItem(kept.smsId));
    EXPECT_FALSE(store.SetRead(kept.smsId));
    // Neither this list nor the count below can signal an error; they fall back to empty and 0.
    EXPECT_TRUE(store.GetSmsItems(0).empty());
    EXPECT_EQ(store.GetUnreadCount(), 0);
    Unlock();
    if (!damaged) {
      // The one row left is the item stored before the lock: the add was not carried out late, and
      // the deletes had no effect.
      EXPECT_EQ(store.GetSmsItems(0).size(), 1u);
    }
  }
}

TEST_F(SmsStore, ThreadsShareOneStore) {
  // Creates the store before the threads start, because the fixture's check on first use has no
  // lock.
  Store();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        SmsItem item;
        item.date = L"2026-12-17 10:00:00";
        if (!Store().AddSmsItem(item)) ++failures;
        // The thread has just added an unread message and no thread marks or deletes any, so the
        // count can't be below 1.
        if (Store().GetUnreadCount() < 1) ++failures;
        Store().GetSmsItems(0);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  // Four threads with 25 messages each. The id is the primary key, so 100 rows also mean that 100
  // different ids were made.
  EXPECT_EQ(Count("smsItem"), 100);
}

}  // namespace

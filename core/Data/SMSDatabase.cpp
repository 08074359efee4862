/*
 * Turns PDUs into stored text messages and lists, counts, marks and deletes those messages.
 * AddPduItems does the main work in one transaction: it merges the new PDUs with the kept rows of
 * pduItem, joins what is whole, inserts the resulting messages, deletes the rows used up and keeps
 * the parts still waiting. InsertSms is shared with AddSmsItem and expects the lock held and the
 * file open. The other operations run a single statement each, apart from table creation and long
 * deletions.
 */
#include "core/Data/SMSDatabase.h"

#include <boost/format.hpp>

#include <algorithm>
#include <cwchar>
#include <cwctype>
#include <set>

#include "core/Data/StoreSupport.h"
#include "lib/SMSPDU/SMSPDUMgr.h"
#include "platform/cp/CodePage.h"

#define KC_SOURCE_FILE L".\\Code\\SMSDatabase"

namespace {

using Halvo::Data::Column;
using Halvo::Data::Flag;
using Halvo::Data::ToInt;
using KC::Logging::Severity;

const wchar_t kCreateSms[] =
    L"CREATE TABLE IF NOT EXISTS smsItem (smsId VARCHAR(255) NOT NULL PRIMARY KEY, "
    L"senderNumber VARCHAR(255) NOT NULL, type INT NOT NULL, read BOOL NOT NULL, "
    L"date VARCHAR(255) NOT NULL, messageText VARCHAR(2000) NOT NULL);";
const wchar_t kCreatePdu[] =
    L"CREATE TABLE IF NOT EXISTS pduItem (pduId VARCHAR(255) NOT NULL PRIMARY KEY, "
    L"pduText VARCHAR(2000) NOT NULL, storageType INT NOT NULL);";
const wchar_t kInsertSms[] =
    L"INSERT INTO smsItem(smsId, senderNumber, type, read, date, messageText) "
    L"VALUES (?,?,?,?,?,?);";
const wchar_t kInsertPdu[] = L"INSERT INTO pduItem(pduId, pduText, storageType) VALUES (?,?,?);";
const wchar_t kSelectPdus[] = L"SELECT * FROM pduItem;";
const wchar_t kDeleteSms[] = L"DELETE FROM smsItem WHERE smsId = ?;";
const wchar_t kSelectSms[] = L"SELECT * FROM smsItem WHERE type = ? ORDER BY date DESC;";
const wchar_t kCountUnread[] =
    L"SELECT COUNT(*) AS TheCount FROM smsItem WHERE type = ? AND read = ?;";
const wchar_t kSetRead[] = L"UPDATE smsItem SET read = '1' WHERE smsId = ?;";

std::wstring CouldNotExecute(const std::wstring& sql) {
  return (boost::wformat(L"Could not execute query '%1%'") % sql).str();
}

// Gives hexadecimal texts one spelling for comparison, so that "07a1" and "07A1" count as the same
// PDU. The stored text keeps its own case.
std::wstring Upper(std::wstring text) {
  for (auto& c : text) c = static_cast<wchar_t>(std::towupper(c));
  return text;
}

// The parts of one concatenated message share the sender, the reference and
// the number of parts.
bool SameMessage(const KC::SMSPDU::SmsMessage& a, const KC::SMSPDU::SmsMessage& b) {
  return a.isConcatenated && b.isConcatenated && a.concatenationID == b.concatenationID &&
         a.totalConcatenatedItems == b.totalConcatenatedItems && a.senderNumber == b.senderNumber &&
         a.senderTypeOfAddress == b.senderTypeOfAddress;
}

SmsItem MessageOf(const PduItem& start, const std::wstring& text) {
  const auto& m = start.message;
  // The PDU carries a two-digit year: 24, 3, 5, 9, 7, 0 becomes "2024-03-05 09:07:00". The zero
  // padding matters, because kSelectSms sorts these dates as text.
  wchar_t date[64];
  std::swprintf(date, sizeof date / sizeof *date, L"20%02d-%02d-%02d %02d:%02d:%02d", m.year,
                m.month, m.day, m.hour, m.minute, m.second);
  // Type and read keep their defaults, a received and unread message; the empty id makes InsertSms
  // create one.
  SmsItem item;
  item.date = date;
  item.senderNumber = plat::cp::Wide(m.senderNumber);
  if (m.senderTypeOfAddress == 1) item.senderNumber = L"+" + item.senderNumber;
  item.messageText = text;
  return item;
}

}  // namespace

PduItem::PduItem(const std::wstring& id, const std::wstring& text, int storage)
    : pduId(id), pduText(text), storageType(storage) {
  KC::SMSPDU::CSMSPDUMgr().Decode(text, message);
}

SMSDatabase::SMSDatabase(const std::wstring& path)
    : m_path(path), m_db(std::make_unique<KC::Database::Database>(path)) {
  // Also on an existing file: one that was left empty (made by another
  // opener, or cut off before its tables) gets them; a whole one is untouched.
  CreateTables();
}

SMSDatabase::~SMSDatabase() = default;

bool SMSDatabase::CreateTables() {
  auto hold = m_db->Lock();
  if (!m_db->Open()) return false;
  const bool created = m_db->Execute(kCreateSms) && m_db->Execute(kCreatePdu);
  return m_db->CloseWithLock() && created;
}

std::wstring SMSDatabase::NewItemId() {
  std::wstring id = Halvo::Data::NewGuidText();
  id.erase(std::remove_if(id.begin(), id.end(), [](wchar_t c) { return c == L'{' || c == L'}'; }),
           id.end());
  return id;
}

bool SMSDatabase::InsertSms(SmsItem& item) {
  // The id goes back into the item only after the insert succeeded, so a failed call leaves the
  // item as it was. An id that is stored already breaks the primary key and the insert fails.
  const std::wstring id = item.smsId.empty() ? NewItemId() : item.smsId;
  if (id.empty()) return false;
  if (!m_db->ExecuteWithParams(kInsertSms, {id, item.senderNumber, std::to_wstring(item.type),
                                            Flag(item.read), item.date, item.messageText}))
    return false;
  item.smsId = id;
  return true;
}

bool SMSDatabase::AddPduItems(std::vector<SmsItem>& newMessages, const std::vector<PduItem>& pdus) {
  newMessages.clear();
  auto hold = m_db->Lock();
  if (!m_db->Open()) return false;

  // Takes null where there is no statement to log. The messages are dropped because their rows are
  // rolled back and their new ids would lead nowhere; the false result lets callers return it
  // directly.
  auto fail = [&](const wchar_t* sql) {
    if (sql) m_log.TraceAppWarning(KC_HERE(L"SMSDatabase::AddPduItems"), CouldNotExecute(sql));
    newMessages.clear();
    return false;
  };

  // The lambda bounds the life of the transaction: on an early return its destructor rolls back
  // while the file is still open, before CloseWithLock below.
  bool stored = [&] {
    Halvo::Data::Transaction transaction(*m_db);
    if (!transaction.Begin()) return fail(nullptr);

    KC::Database::Table table;
    if (!m_db->Query(kSelectPdus, table)) return fail(kSelectPdus);

    // The new PDUs, then the kept ones. A PDU already kept, or handed twice
    // (the modem kept a copy it was asked to drop), is taken once: a copy
    // would become a second message or a part that never completes.
    std::vector<PduItem> items;
    std::set<std::wstring> texts;
    std::vector<PduItem> kept;
    std::vector<std::wstring> done;  // kept rows to delete: copies, parts of whole messages
    // Kept rows go in first, so a new PDU with the same text gives way to the row already in the
    // file. Of several equal rows the first stays and the others are marked for deletion.
    for (const auto& row : Halvo::Data::Rows(table)) {
      const std::wstring id = Column(row, L"pduId"), text = Column(row, L"pduText");
      if (texts.insert(Upper(text)).second)
        kept.emplace_back(id, text, ToInt(Column(row, L"storageType")));
      else
        done.push_back(id);
    }
    for (const auto& pdu : pdus) {
      if (!texts.insert(Upper(pdu.pduText)).second) continue;
      // An empty id marks a PDU as new. One handed in with an id would be taken for a kept row and
      // not be written if its message stays incomplete.
      items.push_back(pdu);
      items.back().complete = false;
    }
    // After this the vector must not grow: the loop below holds references and pointers to its
    // elements. New PDUs come first, so they are preferred when two differing parts have the same
    // number.
    items.insert(items.end(), kept.begin(), kept.end());

    for (auto& start : items) {
      const auto& m = start.message;
      // A message is built from its only PDU or from part 1; other parts are passed over here and
      // found by the search below. If part 2 was kept earlier and part 1 arrives now, part 1
      // starts the join and picks up part 2.
      if (start.complete || (m.isConcatenated && m.concatenationItemNumber != 1)) continue;
      std::vector<std::wstring> ids;
      if (!start.pduId.empty()) ids.push_back(start.pduId);
      std::wstring text = m.text;
      if (m.isConcatenated) {
        // Parts 2, 3, ... in order, each the first unused one of its number.
        std::vector<KC::SMSPDU::SmsMessage> parts{m};
        std::vector<PduItem*> used{&start};
        // The size of parts counts what is found so far. With a total of 3, the search runs for
        // numbers 2 and 3 and then stops; if 2 is missing, it ends at once and the size stays 1.
        for (int number = 2; static_cast<int>(parts.size()) < m.totalConcatenatedItems; ++number) {
          const auto part = std::find_if(items.begin(), items.end(), [&](const PduItem& p) {
            return !p.complete && &p != &start && p.message.concatenationItemNumber == number &&
                   SameMessage(p.message, m);
          });
          if (part == items.end()) break;
          parts.push_back(part->message);
          used.push_back(&*part);
          if (!part->pduId.empty()) ids.push_back(part->pduId);
        }
        // Nothing is marked complete until the join has succeeded, so a failed attempt leaves its
        // parts unmarked and their rows in place.
        KC::SMSPDU::SmsMessage whole;
        if (static_cast<int>(parts.size()) != m.totalConcatenatedItems ||
            !KC::SMSPDU::CSMSPDUMgr::JoinParts(parts, whole))
          continue;  // incomplete: its parts wait for a later call
        text = whole.text;
        for (auto* item : used) item->complete = true;
      }
      start.complete = true;
      // Only ids of finished messages get here; new parts have no row and add none. The status
      // tested below is that of the first part alone, which is why storageType is saved with each
      // kept part.
      done.insert(done.end(), ids.begin(), ids.end());
      // Only received text messages are kept; class 0 (shown, not stored)
      // and other statuses complete without a row.
      if (m.dcsMessageClass != 1 && (start.storageType == 0 || start.storageType == 1))
        newMessages.push_back(MessageOf(start, text));
    }

    for (auto& message : newMessages)
      if (!InsertSms(message)) return fail(kInsertSms);

    std::wstring failed;
    if (!Halvo::Data::DeleteKeys(*m_db, L"pduItem", L"pduId", done, failed))
      return fail(failed.c_str());

    // New parts of incomplete messages are kept; kept ones stay as they are.
    for (const auto& item : items) {
      if (item.complete || !item.pduId.empty()) continue;
      const std::wstring id = NewItemId();
      if (id.empty() || !m_db->ExecuteWithParams(
                            kInsertPdu, {id, item.pduText, std::to_wstring(item.storageType)}))
        return fail(kInsertPdu);
    }
    // When the commit fails the transaction still counts as open, so its destructor rolls it back.
    return transaction.Commit() || fail(nullptr);
  }();

  return m_db->CloseWithLock() && stored;
}

bool SMSDatabase::AddSmsItem(SmsItem& item) {
  auto hold = m_db->Lock();
  if (!m_db->Open()) return false;
  const bool added = InsertSms(item);
  if (!added) m_log.TraceAppError(KC_HERE(L"SMSDatabase::AddSmsItem"), CouldNotExecute(kInsertSms));
  return m_db->CloseWithLock() && added;
}

bool SMSDatabase::DeleteSmsItems(const std::vector<std::wstring>& ids) {
  auto hold = m_db->Lock();
  if (!m_db->Open()) return false;
  // Long lists take several statements, in one transaction: all go or none.
  const bool several = ids.size() > Halvo::Data::kKeysPerStatement;
  std::wstring failed;
  bool deleted;
  {
    // The block ends the transaction before the file is closed. Up to 500 ids fit one statement,
    // which is atomic by itself; 501 ids need two, and then a failure of the second also undoes
    // the first.
    Halvo::Data::Transaction transaction(*m_db);
    deleted = (!several || transaction.Begin()) &&
              Halvo::Data::DeleteKeys(*m_db, L"smsItem", L"smsId", ids, failed) &&
              (!several || transaction.Commit());
  }
  // The text is set only by a failed DELETE, so a failed begin or commit returns false without
  // this log entry.
  if (!failed.empty())
    m_log.TraceAppError(KC_HERE(L"SMSDatabase::DeleteSmsItems"), CouldNotExecute(failed));
  return m_db->CloseWithLock() && deleted;
}

bool SMSDatabase::DeleteSmsItem(const std::wstring& id) {
  auto hold = m_db->Lock();
  if (!m_db->Open()) return false;
  // An unknown id matches no row, which is still a success.
  const bool deleted = m_db->ExecuteWithParams(kDeleteSms, {id});
  if (!deleted)
    m_log.TraceAppError(KC_HERE(L"SMSDatabase::DeleteSmsItem"), CouldNotExecute(kDeleteSms));
  return m_db->CloseWithLock() && deleted;
}

std::vector<SmsItem> SMSDatabase::GetSmsItems(int type) {
  auto hold = m_db->Lock();
  if (!m_db->Open()) return {};
  KC::Database::Table table;
  const bool read = m_db->QueryWithParams(kSelectSms, {std::to_wstring(type)}, table);
  m_db->CloseWithLock();
  std::vector<SmsItem> items;
  if (!read) return items;
  for (const auto& row : Halvo::Data::Rows(table)) {
    SmsItem item;
    item.smsId = Column(row, L"smsId");
    item.senderNumber = Column(row, L"senderNumber");
    item.type = ToInt(Column(row, L"type"));
    item.date = Column(row, L"date");
    item.messageText = Column(row, L"messageText");
    item.read = Column(row, L"read") == L"1";
    items.push_back(item);
  }
  return items;
}

int SMSDatabase::GetUnreadCount() {
  auto hold = m_db->Lock();
  if (!m_db->Open()) return 0;
  KC::Database::Table table;
  // The first "0" is the type, received; the second is the read flag.
  const bool read = m_db->QueryWithParams(kCountUnread, {L"0", L"0"}, table);
  m_db->CloseWithLock();
  Halvo::Data::Row row;
  return read && table.GetNextRow(row) ? ToInt(Column(row, L"TheCount")) : 0;
}

bool SMSDatabase::SetRead(const std::wstring& id) {
  auto hold = m_db->Lock();
  if (!m_db->Open()) return false;
  const bool ran = m_db->ExecuteWithParams(kSetRead, {id});
  return m_db->CloseWithLock() && ran;
}

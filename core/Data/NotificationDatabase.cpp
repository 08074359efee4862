/*
 * Stores notifications as rows keyed by their number and answers queries on their marks. The
 * constructor runs CreateTables, whose table the other statements need. Adding, reading one and
 * setting a mark go through Find, which expects its caller to hold the lock and have the file
 * open. The two listings share Select and the mark setters share SetFlag, differing only in the
 * SQL constant they pass. Rows become Notification objects in FromRow, by column name.
 */
#include "core/Data/NotificationDatabase.h"

#include <boost/algorithm/string/predicate.hpp>

#include "core/Data/StoreSupport.h"

namespace Halvo {

namespace {

using Data::Column;
using Data::Flag;

// Flags and numbers are bound as text, but SQLite gives BIT and INT columns numeric affinity: "1"
// is stored as the number 1, and a bound "0" is converted before it is compared, so conditions
// such as Read = ? match. A date text does not look like a number and stays text.
const wchar_t kCreate[] =
    L"CREATE TABLE IF NOT EXISTS Notifications (ID INT NOT NULL, Heading VARCHAR(1000), "
    L"Message VARCHAR(1000), Link VARCHAR(1000), LinkLabel VARCHAR(1000), "
    L"Persist BIT NOT NULL, Acknowledged BIT NOT NULL, Read BIT NOT NULL, "
    L"DateReceived DATETIME NOT NULL, Deleted BIT NOT NULL, PRIMARY KEY (ID));";
const wchar_t kInsert[] =
    L"INSERT INTO Notifications(ID, Heading, Message, Link, LinkLabel, Persist, Acknowledged, "
    L"Read, DateReceived, Deleted) VALUES (?,?,?,?,?,?,?,?,?,?);";
const wchar_t kSelectOne[] = L"SELECT * FROM Notifications WHERE ID = ?;";
const wchar_t kSelectListed[] = L"SELECT * FROM Notifications WHERE Deleted = ?;";
const wchar_t kSelectUnacknowledged[] = L"SELECT * FROM Notifications WHERE Acknowledged = ?;";
const wchar_t kCountUnread[] = L"SELECT COUNT(*) AS TheCount FROM Notifications WHERE Read = ?;";
const wchar_t kSetRead[] = L"UPDATE Notifications SET Read = ? WHERE ID = ?;";
const wchar_t kSetAcknowledged[] = L"UPDATE Notifications SET Acknowledged = ? WHERE ID = ?;";
const wchar_t kSetDeleted[] = L"UPDATE Notifications SET Deleted = ? WHERE ID = ?;";

// A missing column reads as the empty text and therefore as false.
bool FlagOf(const Data::Row& row, const wchar_t* name) {
  return boost::algorithm::iequals(Column(row, name), L"1");
}

Notification FromRow(const Data::Row& row) {
  Notification n;
  n.ID = Data::ToInt(Column(row, L"ID"));
  n.Heading = Column(row, L"Heading");
  n.Message = Column(row, L"Message");
  n.Link = Column(row, L"Link");
  n.LinkLabel = Column(row, L"LinkLabel");
  n.Persist = FlagOf(row, L"Persist");
  n.Acknowledged = FlagOf(row, L"Acknowledged");
  n.Read = FlagOf(row, L"Read");
  n.DateReceived = Column(row, L"DateReceived");
  n.Deleted = FlagOf(row, L"Deleted");
  return n;
}

}  // namespace

NotificationDatabase::NotificationDatabase(const std::wstring& path)
    : m_path(path), m_db(std::make_unique<KC::Database::Database>(path)) {
  // Also on an existing file, so that one left empty gets its table.
  CreateTables();
}

NotificationDatabase::~NotificationDatabase() = default;

bool NotificationDatabase::CreateTables() {
  auto hold = m_db->Lock();
  if (!m_db->Open()) return false;
  const bool created = m_db->Execute(kCreate);
  // CloseWithLock stands on the left so that the file is closed even when the statement failed;
  // with the operands swapped, && would skip the close. The other methods that return this way
  // rely on the same order.
  return m_db->CloseWithLock() && created;
}

// With the file open and the group lock held.
bool NotificationDatabase::Find(int id, Notification* out) {
  KC::Database::Table table;
  Data::Row row;
  if (!m_db->QueryWithParams(kSelectOne, {std::to_wstring(id)}, table) || !table.GetNextRow(row))
    return false;
  if (out) *out = FromRow(row);
  return true;
}

bool NotificationDatabase::AddNotification(const Notification& n) {
  auto hold = m_db->Lock();
  if (!m_db->Open()) return false;
  // The look and the insert under one lock: no other caller of this store
  // adds the same number in between.
  const bool stored =
      Find(n.ID, nullptr) ||
      m_db->ExecuteWithParams(
          kInsert, {std::to_wstring(n.ID), n.Heading, n.Message, n.Link, n.LinkLabel,
                    Flag(n.Persist), Flag(n.Acknowledged), Flag(n.Read), n.DateReceived, L"0"});
  return m_db->CloseWithLock() && stored;
}

bool NotificationDatabase::AddNotifications(const std::vector<Notification>& notifications) {
  // Each call locks, opens and closes by itself, so notifications stored before a failure stay.
  // Passing the whole list again does no harm: numbers already stored count as success.
  for (const auto& n : notifications)
    if (!AddNotification(n)) return false;
  return true;
}

bool NotificationDatabase::GetNotification(int id, Notification& out) {
  auto hold = m_db->Lock();
  if (!m_db->Open()) return false;
  const bool found = Find(id, &out);
  return m_db->CloseWithLock() && found;
}

std::vector<Notification> NotificationDatabase::Select(const wchar_t* sql) {
  auto hold = m_db->Lock();
  if (!m_db->Open()) return {};
  KC::Database::Table table;
  // Both listing statements have one placeholder, the flag they filter on; "0" picks the rows
  // without that mark.
  const bool read = m_db->QueryWithParams(sql, {L"0"}, table);
  m_db->CloseWithLock();
  std::vector<Notification> list;
  if (read)
    for (const auto& row : Data::Rows(table)) list.push_back(FromRow(row));
  return list;
}

std::vector<Notification> NotificationDatabase::GetNotifications() {
  return Select(kSelectListed);
}

std::vector<Notification> NotificationDatabase::GetUnacknowledged() {
  return Select(kSelectUnacknowledged);
}

int NotificationDatabase::GetUnreadCount() {
  auto hold = m_db->Lock();
  if (!m_db->Open()) return 0;
  KC::Database::Table table;
  const bool read = m_db->QueryWithParams(kCountUnread, {L"0"}, table);
  m_db->CloseWithLock();
  Data::Row row;
  return read && table.GetNextRow(row) ? Data::ToInt(Column(row, L"TheCount")) : 0;
}

bool NotificationDatabase::SetFlag(const wchar_t* sql, int id) {
  auto hold = m_db->Lock();
  if (!m_db->Open()) return false;
  // An UPDATE that matches no row still succeeds in SQLite, so Find is what turns an unknown
  // number into false. The values follow the order of the placeholders: the flag first, then the
  // number.
  const bool set = Find(id, nullptr) && m_db->ExecuteWithParams(sql, {L"1", std::to_wstring(id)});
  return m_db->CloseWithLock() && set;
}

bool NotificationDatabase::SetRead(int id) {
  return SetFlag(kSetRead, id);
}

bool NotificationDatabase::SetAcknowledged(int id) {
  return SetFlag(kSetAcknowledged, id);
}

bool NotificationDatabase::SetDeleted(int id) {
  return SetFlag(kSetDeleted, id);
}

}  // namespace Halvo

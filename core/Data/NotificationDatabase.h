#pragma once
// The operator's notifications in the SQLite file "notifications.kmdb" of
// the data folder, with the user's marks on them (read, deleted, already
// shown as an alert). A deleted notification stays in the table with its
// Deleted mark.
//
// Every operation opens the file, runs its statements and closes it again,
// all under the database's group lock, so an operation of one thread never
// meets another thread's open or close. Every value is bound as text; flags
// are "1" or "0" and read true when the text is "1".

#include <memory>
#include <string>
#include <vector>

#include "lib/Database/Database.h"

namespace Halvo {

struct Notification {
  int ID = -1;  // the web service's number
  std::wstring Heading;
  std::wstring Message;
  std::wstring Link;
  std::wstring LinkLabel;
  std::wstring DateReceived;  // local "yyyy-MM-dd HH:mm:ss" of the first download
  bool Persist = false;
  bool Read = false;
  bool Acknowledged = false;  // shown as an alert
  bool Deleted = false;
};

class NotificationDatabase {
 public:
  // Keeps the path and makes sure the file has its table.
  explicit NotificationDatabase(const std::wstring& path);
  virtual ~NotificationDatabase();
  NotificationDatabase(const NotificationDatabase&) = delete;
  NotificationDatabase& operator=(const NotificationDatabase&) = delete;

  // The table, created when missing; false when that failed.
  bool CreateTables();

  // Stores `notification` (not deleted) unless its number is stored already,
  // which leaves the stored row and its marks as they are. True when the
  // number is in the file afterwards.
  bool AddNotification(const Notification& notification);
  // AddNotification for each in order, up to the first failure.
  bool AddNotifications(const std::vector<Notification>& notifications);
  // True when the number is stored; `out` then holds its row.
  bool GetNotification(int id, Notification& out);
  // The notifications not deleted, in table order; empty on failure.
  std::vector<Notification> GetNotifications();
  // The notifications not yet shown as alerts, deleted ones included.
  std::vector<Notification> GetUnacknowledged();
  // Unread notifications, deleted ones included; 0 on failure.
  int GetUnreadCount();
  // Set one mark of a stored number; false (nothing written) for a number
  // that is not stored, and when the update failed.
  bool SetRead(int id);
  bool SetAcknowledged(int id);
  bool SetDeleted(int id);

 private:
  bool Find(int id, Notification* out);
  std::vector<Notification> Select(const wchar_t* sql);
  bool SetFlag(const wchar_t* sql, int id);

  std::wstring m_path;
  std::unique_ptr<KC::Database::Database> m_db;
};

}  // namespace Halvo

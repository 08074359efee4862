#pragma once
// The user's SMS messages in the SQLite file "sms.kmdb" of the data folder.
//
// Table smsItem holds the messages the message pages show (received, type 0,
// and sent, type 1); table pduItem holds the parts of long messages that
// came before the rest of their parts. One store is made at start and shared
// by the mobile connection (which adds received and sent messages) and the
// messages extension (which lists, counts, marks and deletes them).
//
// Every operation opens the file, runs its statements and closes it again,
// all under the database's group lock, so operations of different threads
// never overlap. Every value is bound as text; dates are
// "yyyy-MM-dd HH:mm:ss", so text order is time order.
//
// AddPduItems stores all it was handed or nothing: its writes form one
// transaction, and it answers true only when they are in the file. A caller
// may therefore drop the PDUs from the modem exactly when it answers true.

#include <memory>
#include <string>
#include <vector>

#include "lib/Database/Database.h"
#include "lib/Logging/Logger.h"
#include "lib/SMSPDU/SmsMessage.h"

// One row of smsItem.
struct SmsItem {
  std::wstring smsId;
  std::wstring senderNumber;
  int type = 0;  // 0 received, 1 sent
  std::wstring date;
  std::wstring messageText;
  bool read = false;
};

// One PDU: read from the modem (empty id) or kept in pduItem.
struct PduItem {
  PduItem() = default;
  // Keeps the values and decodes `text` into `message`; an undecodable PDU
  // keeps what the decoder left there.
  PduItem(const std::wstring& id, const std::wstring& text, int storage);

  std::wstring pduId;
  std::wstring pduText;  // the PDU as hexadecimal text
  int storageType = 0;   // the modem's status: 0 received unread, 1 received read
  KC::SMSPDU::SmsMessage message;
  // Working marks: `complete` once the PDU's message is whole (AddPduItems
  // sets it); `used` is free for callers and ignored here.
  bool complete = false;
  bool used = false;
};

class SMSDatabase {
 public:
  // Keeps the path and makes sure the file has both tables (a missing file
  // is created; an existing one keeps what it holds).
  explicit SMSDatabase(const std::wstring& path);
  virtual ~SMSDatabase();
  SMSDatabase(const SMSDatabase&) = delete;
  SMSDatabase& operator=(const SMSDatabase&) = delete;

  // The two tables, each created when missing. False when the file cannot be
  // opened or a table cannot be created.
  bool CreateTables();

  // Turns PDUs read from the modem into messages. Parts of a concatenated
  // message are joined with the parts kept from earlier calls (same sender,
  // reference and number of parts); a whole received message is stored in
  // smsItem and returned in `newMessages` with its new id, its kept parts
  // leave pduItem; parts of messages still incomplete are kept in pduItem.
  // A PDU already kept (the same text) is not kept twice. Messages of class 0
  // and PDUs of another storage status than 0 or 1 complete without being
  // stored. False, with `newMessages` empty and the file unchanged, when
  // anything could not be stored.
  bool AddPduItems(std::vector<SmsItem>& newMessages, const std::vector<PduItem>& pdus);

  // Inserts `item`, with a new id when its id is empty; the id is written
  // back. False (logged) when the insert failed.
  bool AddSmsItem(SmsItem& item);
  // Deletes the messages of these ids; true for an empty list.
  bool DeleteSmsItems(const std::vector<std::wstring>& ids);
  bool DeleteSmsItem(const std::wstring& id);
  // The messages of one type, newest first; empty when they cannot be read.
  std::vector<SmsItem> GetSmsItems(int type);
  // Unread received messages; 0 when they cannot be counted.
  int GetUnreadCount();
  // Marks one message read; true when the statement ran (an unknown id
  // changes nothing).
  bool SetRead(const std::wstring& id);

  // A new GUID's text without braces; empty when no GUID could be made.
  static std::wstring NewItemId();

 private:
  bool InsertSms(SmsItem& item);

  std::wstring m_path;
  KC::Logging::Logger m_log;
  std::unique_ptr<KC::Database::Database> m_db;
};

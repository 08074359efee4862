#pragma once
// The mobile connection's reports in the SQLite file "mobileReport.kmdb" of
// the data folder, kept until the report service has them.
//
// One row per finished connection: network, radio and cell values at connect
// and at disconnect, the public address, the latency and roaming. The key is
// the local time of the insertion ("yyyy-MM-dd HH:mm:ss"); a second report in
// the same second takes the next free second, so no report is lost.
//
// Every operation opens the file, runs its statements and closes it again
// under the database's group lock. Every value is bound as text.

#include <memory>
#include <string>
#include <vector>

#include "lib/Database/Database.h"

// One row of MobileConnectionReports.
struct MobileConnectionReportRow {
  std::wstring date;
  std::wstring ipAddress;
  std::wstring networkTypePreference;
  std::wstring connectTime;
  std::wstring connectNetworkType;
  std::wstring connectNetworkMode;
  std::wstring connectNetworkFrequency;
  int connectRSCP = 0;
  int connectECNO = 0;
  int connectRSSI = 0;
  std::wstring connectCellID;
  std::wstring connectCellLAC;
  std::wstring connectQoS;
  std::wstring connectNetworkName;
  std::wstring connectNetworkOpCode;
  int connectLatency = 0;
  std::wstring disconnectTime;
  std::wstring disconnectNetworkType;
  std::wstring disconnectNetworkMode;
  std::wstring disconnectNetworkFrequency;
  int disconnectRSCP = 0;
  int disconnectECNO = 0;
  int disconnectRSSI = 0;
  std::wstring disconnectCellID;
  std::wstring disconnectCellLAC;
  std::wstring disconnectQoS;
  std::wstring disconnectNetworkName;
  std::wstring disconnectNetworkOpCode;
  bool roaming = false;
};

class MobileConnectionReport {
 public:
  // Keeps the path and makes sure the file has its table.
  explicit MobileConnectionReport(const std::wstring& path);
  virtual ~MobileConnectionReport();
  MobileConnectionReport(const MobileConnectionReport&) = delete;
  MobileConnectionReport& operator=(const MobileConnectionReport&) = delete;

  // The table, created when missing. False when the file cannot be opened or
  // the table cannot be created.
  bool CreateTables();

  // Stores `row` keyed by the current local time (the row's own date is not
  // used). True when the row is in the file.
  bool AddReport(const MobileConnectionReportRow& row);
  // Every stored row, oldest first; empty when they cannot be read.
  std::vector<MobileConnectionReportRow> GetReports();
  // Deletes every row, also rows added since the last GetReports.
  bool DeleteAllReports();
  // Deletes the rows with the dates of `rows` (those GetReports answered and
  // that were sent), all or none; rows added since stay.
  bool DeleteReports(const std::vector<MobileConnectionReportRow>& rows);

 private:
  std::wstring m_path;
  std::unique_ptr<KC::Database::Database> m_db;
};

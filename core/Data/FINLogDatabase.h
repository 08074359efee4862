#pragma once
// The troubleshooting log, the SQLite file "FINLog.kmdb" of the data folder:
// every troubleshooting session with the problems it met and the
// resolutions it tried, kept until the report client has sent them.
//
// One FINLogDatabase holds one session: it is made (which ensures the file's
// tables, adding the columns that files of earlier versions lack), filled,
// written once and dropped. Other readers open the file themselves: the
// unsent sessions are the fin_Sessions rows whose Logged is 'FALSE'; the
// report client sets 'TRUE' once it has sent them. Rows are never deleted.
//
// A session is written in one transaction: the file holds it whole, with
// every problem and resolution, or not at all.

#include <memory>
#include <string>
#include <vector>

#include "lib/Database/Database.h"

namespace Halvo {

struct FINProblem {
  std::wstring startTime;
  std::wstring type;
  std::wstring endTime;
  std::wstring error;
  std::wstring finishReason;
  std::wstring supportType;
  int duration = 0;
  std::vector<std::wstring> resolutions;  // in the order tried
  std::wstring additionalInfo;
};

class FINLogDatabase {
 public:
  // Keeps the path and ensures the tables (CreateTables).
  explicit FINLogDatabase(const std::wstring& path);
  virtual ~FINLogDatabase();
  FINLogDatabase(const FINLogDatabase&) = delete;
  FINLogDatabase& operator=(const FINLogDatabase&) = delete;

  // Creates the three tables when missing and adds missing columns of
  // earlier versions. False when the file cannot be opened or a table is
  // missing afterwards.
  bool CreateTables();

  // The session's texts as the troubleshooter's page gives them.
  void SetSession(const std::wstring& started, const std::wstring& type,
                  const std::wstring& finished, const std::wstring& finishReason);
  void AddProblem(const FINProblem& problem);

  // Writes the session with its problems and resolutions under fresh ids.
  // True when all of it is in the file; otherwise nothing of it is.
  bool WriteSession();

 private:
  bool AddMissingColumns(const wchar_t* table, const std::vector<const wchar_t*>& additions);
  bool WriteRows();

  std::wstring m_path;
  std::unique_ptr<KC::Database::Database> m_db;
  std::wstring m_started;
  std::wstring m_type;
  std::wstring m_finished;
  std::wstring m_finishReason;
  std::vector<FINProblem> m_problems;
  int m_rating = 0;
};

}  // namespace Halvo

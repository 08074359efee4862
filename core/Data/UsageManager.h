#pragma once
// The usage counters, the SQLite file "usage.kmdb" of the data folder: how
// often each use (a dotted id such as "General.ApplicationStarted") was
// counted in each month. The monthly metric upload reads the months whose
// Logged is 0 and sets 1 once it has sent them.
//
//   usage_Months(Date "yyyy-MM-01" primary key, Logged 0/1)
//   usage_Logs(Id, Date, ClickCount; primary key (Id, Date))
//
// The file is opened and closed for every operation; nothing stays open
// between calls. Months are Gregorian whatever the machine's calendar, as
// the upload's dates are. Every value goes into a statement as a parameter.
//
// Threads: any thread; the counts of one manager are serialised by its
// mutex, and the file's own lock (30 s busy wait) serialises them with
// other processes and connections.

#include <mutex>
#include <string>

namespace Halvo {

class UsageManager {
 public:
  // Keeps the path and creates the tables when missing (CreateTables).
  explicit UsageManager(const std::wstring& path);
  UsageManager(const UsageManager&) = delete;
  UsageManager& operator=(const UsageManager&) = delete;

  // False when the file does not open; existing tables stay as they are.
  bool CreateTables();
  // One more use of `id` in the current month. False when the file does not
  // open or the count could not be written; never throws.
  bool IncrementUsage(const std::wstring& id);
  // The first day of the current local month: "yyyy-MM-01".
  static std::wstring GetCurrentMonth();

 private:
  std::mutex m_lock;
  std::wstring m_path;
};

}  // namespace Halvo

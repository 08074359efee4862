#pragma once
// Shared test helpers: a private machine folder per test, a capture of log
// entries, and running independent peers (python3, sqlite3, ...).

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "lib/Logging/Logger.h"

namespace kc::test {

// A fresh temporary folder, removed with everything in it at the end.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& Path() const { return m_path; }
  std::string operator/(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

// The one way a test waits for something to happen: looks at `done` until it
// holds, pausing on the platform clock between looks (plat::test::Pause).
// The bound (60,000 looks) only ends a broken test and is never a timing
// check; false (with a test failure naming `what`) when it ran out.
// Time-outs of the code under test are tested on the manual clock
// (plat::test::UseManualClock, AdvanceClock below).
bool WaitUntil(const std::function<bool()>& done, const std::string& what = "");

// On the manual clock: waits until at least `count` threads wait on it, that
// is until the code under test has come to its timed wait.
bool WaitForClockWaiters(size_t count = 1);

// On the manual clock: waits for a timed wait (WaitForClockWaiters), then
// moves the clock `ms` forward and lets the waits that ran out go on.
bool AdvanceClockOnceWaiting(uint64_t ms, size_t waiters = 1);

// Test fixture: every test runs in its own machine folder, with faults
// cleared, the real clock and a time scale of 1/1000 (scaled, not manual).
class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  const std::string& Machine() const { return m_machine->Path(); }

 private:
  std::unique_ptr<TempFolder> m_machine;
};

// Collects the log entries written while it lives (logging on or off).
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<KC::Logging::Record> Entries() const;
  // Entries whose description contains `text`.
  size_t Count(const std::wstring& text) const;
  size_t Count(KC::Logging::Severity severity) const;

 private:
  mutable std::mutex m_lock;
  std::vector<KC::Logging::Record> m_entries;
};

// Runs a shell command; returns its exit status and fills `out` with its
// standard output.
int Run(const std::string& command, std::string* out = nullptr);

// Runs `python3 -c <script>` with the arguments (shell-quoted here).
int RunPython(const std::string& script, const std::vector<std::string>& args,
              std::string* out = nullptr);

std::string ShellQuote(const std::string& text);

// Lower-case hexadecimal digits of the bytes, and back.
std::string Hex(const std::string& bytes);
std::string FromHex(const std::string& hex);
// The lines of a text, without their line ends.
std::vector<std::string> Lines(const std::string& text);
// A UTF-8 text as wide text.
std::wstring W(const std::string& utf8);
// The permission bits of a file (0xFFFF when it does not exist); with
// followLinks false, those of a symbolic link itself.
unsigned FileMode(const std::string& path, bool followLinks = true);
std::string ReadBytes(const std::string& path);
// Copies the stand-in library lib<name>.so of the build's vendor folder
// (kc_vendor_library) into `folder` (made with its parents, mode 0755; the
// file mode 0755) and answers the copy's path.
std::string InstallVendorLibrary(const std::string& name, const std::string& folder);
void WriteBytes(const std::string& path, const std::string& bytes);

}  // namespace kc::test

#pragma once
// The fixture of the store tests: a data folder in the test's machine folder,
// the sqlite3 tool as an independent reader and writer of the files, and a
// second connection that holds a file's write lock.

#include <sqlite3.h>

#include <string>

#include "platform/cp/CodePage.h"
#include "tests/support/Support.h"

namespace store_test {

class StoreTest : public kc::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    m_data = Machine() + "/data";
    ASSERT_EQ(kc::test::Run("mkdir -p " + kc::test::ShellQuote(m_data)), 0);
  }
  void TearDown() override {
    Unlock();
    MachineTest::TearDown();
  }

  std::string File(const std::string& name) const { return m_data + "/" + name; }
  static std::wstring W(const std::string& text) { return plat::cp::Wide(text); }

  // Runs `sql` with the sqlite3 tool on `db`; its output, one line a row,
  // columns split by "|".
  static std::string Tool(const std::string& db, const std::string& sql) {
    std::string out;
    const int rc = kc::test::Run("sqlite3 -batch -bail " + kc::test::ShellQuote(db) + " " +
                                     kc::test::ShellQuote(sql) + " 2>&1",
                                 &out);
    EXPECT_EQ(rc, 0) << sql << "\n" << out;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // Fills `path` with bytes that are no SQLite file.
  static void Damage(const std::string& path) {
    kc::test::WriteBytes(path, std::string(4096, 'x'));
  }

  // Holds the write lock of `path` from another connection until Unlock.
  void Lock(const std::string& path) {
    ASSERT_EQ(sqlite3_open(path.c_str(), &m_holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(m_holder, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  void Unlock() {
    if (!m_holder) return;
    sqlite3_exec(m_holder, "ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close(m_holder);
    m_holder = nullptr;
  }

 private:
  std::string m_data;
  sqlite3* m_holder = nullptr;
};

// Texts that must come back as they went in: quotes, SQL and format
// characters, line ends, non-ASCII letters and a character beyond the BMP.
inline const std::vector<std::string>& AwkwardTexts() {
  static const std::vector<std::string> texts = {
      "plain",
      "O'Brien'); DROP TABLE x; --",
      "\"double\" ? %1% ; \\",
      "line one\r\nline two\ttab",
      "Hyvää päivää ☃ 😀",
      "",
  };
  return texts;
}

}  // namespace store_test

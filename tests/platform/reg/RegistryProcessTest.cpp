// The registry store shared between processes: forked children, the regtool
// program, concurrent writers, and the store file read by the sqlite3 tool.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/core/Machine.h"
#include "platform/cp/CodePage.h"
#include "tests/platform/reg/RegTestSupport.h"

namespace {

namespace reg = plat::reg;
using kc::test::ShellQuote;
using regtest::Dword;
using regtest::Key;

const std::wstring kModemSvc = L"SOFTWARE\\Tarvel\\ModemSvc";

class RegistryProcesses : public regtest::RegistryTest {
 protected:
  // Runs `body` in a forked child; answers the child's exit status.
  static int InChild(const std::function<int()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Runs regtool with the arguments; answers its exit status.
  static int Regtool(const std::vector<std::string>& args, std::string* out = nullptr) {
    std::string command = ShellQuote(std::string(KC_TEST_PROGRAM_DIR) + "/regtool");
    for (const auto& a : args) command += " " + ShellQuote(a);
    return kc::test::Run(command + " 2>/dev/null", out);
  }

  std::string Sql(const std::string& sql) {
    std::string out;
    EXPECT_EQ(kc::test::Run("sqlite3 " + ShellQuote(StorePath()) + " " + ShellQuote(sql), &out), 0)
        << sql;
    return out;
  }
};

TEST_F(RegistryProcesses, ForkedChildWritesPortAndParentReadsIt) {
  Scene(true, true, true);
  // The parent has the store open (and a handle) before the fork.
  Key tarvel;
  ASSERT_EQ(reg::CreateKey(reg::kLocalMachine, L"SOFTWARE\\Tarvel", reg::kAllAccess, &tarvel.h), 0);

  EXPECT_EQ(InChild([] {
              return static_cast<int>(PutDword(reg::kLocalMachine, kModemSvc, L"Port", 4455));
            }),
            0);
  EXPECT_EQ(GetDword(reg::kLocalMachine, kModemSvc, L"Port"), 4455u);
  EXPECT_EQ(GetDword(tarvel.h, L"ModemSvc", L"Port"), 4455u);
  // A 32-bit process wrote it: it sits below WOW6432Node.
  EXPECT_EQ(GetDword(reg::kLocalMachine, L"SOFTWARE\\WOW6432Node\\Tarvel\\ModemSvc", L"Port",
                     reg::kWow64_64Key),
            4455u);

  // And the other way round: the child reads what the parent wrote.
  ASSERT_EQ(PutDword(reg::kLocalMachine, kModemSvc, L"Port", 5566), 0);
  EXPECT_EQ(
      InChild([] { return GetDword(reg::kLocalMachine, kModemSvc, L"Port") == 5566 ? 0 : 1; }), 0);
}

TEST_F(RegistryProcesses, RegtoolSharesTheStore) {
  Scene(true, true, true);
  std::string out;
  EXPECT_EQ(Regtool({"set", "HKLM\\SOFTWARE\\Tarvel\\ModemSvc", "Port", "dword", "4455"}), 0);
  EXPECT_EQ(GetDword(reg::kLocalMachine, kModemSvc, L"Port"), 4455u);
  EXPECT_EQ(Regtool({"get", "HKLM\\software\\tarvel\\modemsvc", "PORT"}, &out), 0);
  EXPECT_EQ(out, "4455\n");
  EXPECT_EQ(Regtool({"type", "HKLM\\SOFTWARE\\Tarvel\\ModemSvc", "Port"}, &out), 0);
  EXPECT_EQ(out, "dword\n");
  // The views of the tool are the store's.
  EXPECT_EQ(Regtool({"--64", "get", "HKLM\\SOFTWARE\\Tarvel\\ModemSvc", "Port"}), 2);
  EXPECT_EQ(Regtool({"--64", "get", "HKLM\\SOFTWARE\\WOW6432Node\\Tarvel\\ModemSvc", "Port"}, &out),
            0);
  EXPECT_EQ(out, "4455\n");

  // Text the parent wrote, read by the tool (UTF-8 out).
  ASSERT_EQ(
      Put(reg::kCurrentUser, L"Software\\Pru", L"Name", reg::kSz, reg::EncodeString(L"Grüße €")),
      0);
  EXPECT_EQ(Regtool({"get", "HKCU\\Software\\Pru", "Name"}, &out), 0);
  EXPECT_EQ(out, "Grüße €\n");
  // Text, binary and strings lists the tool wrote, read here.
  EXPECT_EQ(Regtool({"set", "HKCU\\Software\\Pru", "Bin", "binary", "00ff10"}), 0);
  EXPECT_EQ(Regtool({"set", "HKCU\\Software\\Pru", "Multi", "multi_sz", "a", "bc"}), 0);
  EXPECT_EQ(Regtool({"set", "HKCU\\Software\\Pru", "", "sz", "default"}), 0);
  uint32_t type;
  std::string bytes;
  ASSERT_EQ(Get(reg::kCurrentUser, L"Software\\Pru", L"Bin", &type, &bytes), 0);
  EXPECT_EQ(bytes, std::string("\x00\xff\x10", 3));
  ASSERT_EQ(Get(reg::kCurrentUser, L"Software\\Pru", L"Multi", &type, &bytes), 0);
  EXPECT_EQ(type, reg::kMultiSz);
  EXPECT_EQ(bytes, std::string("a\0\0\0b\0c\0\0\0\0\0", 12));
  ASSERT_EQ(Get(reg::kCurrentUser, L"Software\\Pru", L"", &type, &bytes), 0);
  EXPECT_EQ(reg::DecodeString(bytes.data(), static_cast<uint32_t>(bytes.size())), L"default");
  EXPECT_EQ(Regtool({"list", "HKCU\\Software\\Pru"}, &out), 0);
  EXPECT_EQ(out,
            "value\t\tsz\tdefault\n"
            "value\tBin\tbinary\t00ff10\n"
            "value\tMulti\tmulti_sz\ta\nbc\n"
            "value\tName\tsz\tGrüße €\n");

  // Exit codes are the Windows error numbers.
  EXPECT_EQ(Regtool({"get", "HKCU\\Software\\Nope", "x"}), 2);
  EXPECT_EQ(Regtool({"get", "HKCU\\Software\\Pru", "Nope"}), 2);
  EXPECT_EQ(Regtool({"delkey", "HKLM\\SOFTWARE\\Tarvel"}), 5);  // it has sub-keys
  EXPECT_EQ(Regtool({"set", "HKCU\\Software\\Pru", "n", "dword", "notanumber"}), 87);
  EXPECT_EQ(Regtool({"get", "HKXX\\Software", "n"}), 87);
  Elevate(false);
  EXPECT_EQ(Regtool({"set", "HKLM\\SOFTWARE\\Tarvel\\ModemSvc", "Port", "dword", "1"}), 5);
  EXPECT_EQ(GetDword(reg::kLocalMachine, kModemSvc, L"Port"), 4455u);
  Elevate(true);

  // A key another process deletes answers 1018 through the handles open here.
  Key modemSvc;
  ASSERT_EQ(reg::OpenKey(reg::kLocalMachine, kModemSvc, reg::kRead, &modemSvc.h), 0);
  EXPECT_EQ(Regtool({"deltree", "HKLM\\SOFTWARE\\Tarvel"}), 0);
  uint32_t size;
  EXPECT_EQ(reg::QueryValue(modemSvc.h, L"Port", nullptr, nullptr, &size), 1018);
  EXPECT_FALSE(KeyExists(reg::kLocalMachine, L"SOFTWARE\\Tarvel"));
  EXPECT_EQ(Regtool({"del", "HKCU\\Software\\Pru", "bin"}), 0);
  EXPECT_EQ(Get(reg::kCurrentUser, L"Software\\Pru", L"Bin", &type, &bytes), 2);
}

TEST_F(RegistryProcesses, ConcurrentWritersInTwoProcessesLoseNothing) {
  Scene(true, true, false);
  constexpr int kWrites = 150;
  // Nothing has made the store yet: the two also race to create it.
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    pid_t pid = ::fork();
    if (pid == 0) {
      char c;
      ::close(gate[1]);
      if (::read(gate[0], &c, 1) != 0) ::_exit(90);  // both start when the gate closes
      int failures = 0;
      for (int i = 0; i < kWrites; ++i) {
        std::wstring id = L"p" + std::to_wstring(p) + L"_" + std::to_wstring(i);
        // A value in the shared key, and a key of its own below a shared parent.
        failures += PutDword(reg::kCurrentUser, L"Software\\Race\\Shared", id, i) != 0;
        failures += PutDword(reg::kCurrentUser, L"Software\\Race\\Keys\\" + id, L"v", i) != 0;
        failures += PutDword(reg::kCurrentUser, L"Software\\Race", L"last", p) != 0;
      }
      ::_exit(failures > 80 ? 80 : failures);
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  for (int p = 0; p < 2; ++p)
    for (int i = 0; i < kWrites; ++i) {
      std::wstring id = L"p" + std::to_wstring(p) + L"_" + std::to_wstring(i);
      long rc;
      EXPECT_EQ(GetDword(reg::kCurrentUser, L"Software\\Race\\Shared", id, 0, &rc),
                static_cast<uint32_t>(i))
          << rc;
      EXPECT_EQ(GetDword(reg::kCurrentUser, L"Software\\Race\\Keys\\" + id, L"v", 0, &rc),
                static_cast<uint32_t>(i))
          << rc;
    }
  EXPECT_EQ(
      Sql("SELECT count(*) FROM value WHERE key = (SELECT id FROM key WHERE name_ci = 'shared');"),
      std::to_string(2 * kWrites) + "\n");
  EXPECT_EQ(Sql("PRAGMA integrity_check;"), "ok\n");
}

TEST_F(RegistryProcesses, StoreFileIsAnSqliteDatabaseOfTheOwnerAlone) {
  Scene(true, true, true);
  mode_t old = ::umask(0);  // the file's mode must not depend on the umask
  long rc = PutDword(reg::kLocalMachine, kModemSvc, L"Port", 4455);
  ::umask(old);
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(Put(reg::kCurrentUser, L"Software\\Pru", L"Name", reg::kSz, reg::EncodeString(L"Ä")),
            0);

  struct stat st {};
  ASSERT_EQ(::stat(StorePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const char* extra : {"-wal", "-shm"})
    if (::stat((StorePath() + extra).c_str(), &st) == 0) {
      EXPECT_EQ(st.st_mode & 0777, 0600u) << extra;
    }

  EXPECT_EQ(Sql("PRAGMA integrity_check;"), "ok\n");
  EXPECT_EQ(Sql("SELECT name FROM sqlite_master WHERE type = 'table' AND name IN ('key', 'value') "
                "ORDER BY name;"),
            "key\nvalue\n");
  // The value's bytes and type as stored, and the full path of its key.
  EXPECT_EQ(Sql("SELECT name, name_ci, type, hex(data) FROM value WHERE name_ci = 'port';"),
            "Port|port|4|67110000\n");
  EXPECT_EQ(Sql("WITH RECURSIVE up(id, parent, path) AS ("
                "  SELECT id, parent, name FROM key WHERE id = (SELECT key FROM value WHERE name = "
                "'Port')"
                "  UNION ALL SELECT k.id, k.parent, k.name || '\\' || up.path"
                "  FROM key k JOIN up ON k.id = up.parent)"
                "SELECT path FROM up WHERE parent = 0;"),
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Tarvel\\ModemSvc\n");
  EXPECT_EQ(Sql("SELECT hex(data) FROM value WHERE name = 'Name';"), "C4000000\n");

  // A value another writer put into the file is read like our own.
  Sql("INSERT INTO value(key, name, name_ci, type, data) SELECT key, 'Extra', 'extra', 4, "
      "x'2a000000' FROM value WHERE name = 'Port';");
  EXPECT_EQ(GetDword(reg::kLocalMachine, kModemSvc, L"EXTRA"), 42u);
}

TEST_F(RegistryProcesses, WriteAnsweredAsDoneSurvivesTheWriterBeingKilled) {
  Scene(true, true, true);
  int done[2];
  ASSERT_EQ(::pipe(done), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(done[0]);
    if (PutDword(reg::kLocalMachine, kModemSvc, L"Port", 4455) != 0) ::_exit(1);
    char byte = 'd';
    if (::write(done[1], &byte, 1) != 1) ::_exit(2);
    // Goes on writing, so that the kill may land inside a transaction.
    for (uint32_t i = 0;; ++i) PutDword(reg::kLocalMachine, kModemSvc, L"Counter", i);
  }
  ::close(done[1]);
  char byte = 0;
  ssize_t n = ::read(done[0], &byte, 1);
  ::kill(pid, SIGKILL);
  ::close(done[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_EQ(n, 1) << "the writer ended with " << status;
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  // The value is there for another reader and for this process; the file is
  // sound and takes new writes.
  EXPECT_EQ(Sql("PRAGMA integrity_check;"), "ok\n");
  EXPECT_EQ(Sql("SELECT hex(data) FROM value WHERE name = 'Port';"), "67110000\n");
  EXPECT_EQ(GetDword(reg::kLocalMachine, kModemSvc, L"Port"), 4455u);
  EXPECT_EQ(PutDword(reg::kLocalMachine, kModemSvc, L"Port", 5566), 0);
  EXPECT_EQ(GetDword(reg::kLocalMachine, kModemSvc, L"Port"), 5566u);
}

TEST_F(RegistryProcesses, DamagedStoreFileAnswersAnErrorNotACrash) {
  kc::test::WriteBytes(StorePath(), std::string(4096, 'x'));
  Key k;
  long rc = reg::OpenKey(reg::kCurrentUser, L"Software", reg::kRead, &k.h);
  EXPECT_EQ(rc, 1015);
  EXPECT_EQ(PutDword(reg::kCurrentUser, L"Software\\X", L"v", 1), 1015);
  std::wstring name;
  EXPECT_EQ(reg::EnumKey(reg::kCurrentUser, 0, &name), 1015);
  // Once the file is gone, a fresh store is made.
  ASSERT_EQ(::unlink(StorePath().c_str()), 0);
  EXPECT_EQ(PutDword(reg::kCurrentUser, L"Software\\X", L"v", 1), 0);
}

}  // namespace

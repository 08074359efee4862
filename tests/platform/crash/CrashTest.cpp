/*
 * Tests the handler that plat::crash::Install sets up, by crashing children in several ways and
 * reading the dumps they leave. Most tests go through CrashTest::Crash, which installs the handler
 * for DumpFile() and calls one of the crash functions; the parent then checks the signal that
 * ended the child and passes the parsed dump to ExpectValidDump. Exit codes tell what went wrong
 * when a child did not crash: 101 means that Install refused a path it should take, 102 that the
 * crash did not happen, and 103 that another step failed.
 */
#include "platform/crash/Crash.h"

#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "tests/platform/crash/CrashChild.h"
#include "tests/support/Support.h"

namespace {

using kc::test::ReadBytes;
using kc::test::WriteBytes;
using kc::test::crash::Dump;
using kc::test::crash::ReadDump;
using kc::test::crash::RunChild;

// ---- ways to crash ---------------------------------------------------------
// Each is kept out of line so that the dump's frames can be matched against
// its address (the child is a fork, so addresses are the same in the parent).

volatile int g_zero = 0;
// Nothing sets this to true. Being volatile, it is read on each call of Recurse, so the compiler
// has to allow for an end to the recursion.
volatile bool g_stop = false;

__attribute__((noinline, no_sanitize_address, no_sanitize_undefined)) void WriteNull() {
  // The pointer itself is volatile too, so the compiler cannot work out that it is null and turn
  // the store into something else.
  volatile int* volatile p = nullptr;
  *p = 42;
}

__attribute__((noinline)) void CallAbort() {
  std::abort();
}

__attribute__((noinline)) void ThrowUncaught() {
  // The line break is there to be flattened: the dump has one line per field, and the test expects
  // a space in its place.
  throw std::runtime_error("modem gone\nsecond line");
}

__attribute__((noinline, no_sanitize_undefined)) void DivideByZero() {
  // The volatile operands keep the division for run time, where the processor raises SIGFPE for it
  // on x86.
  volatile int a = 7;
  volatile int b = a / g_zero;
  (void)b;
}

__attribute__((noinline)) void RaiseBus() {
  ::raise(SIGBUS);
  g_stop = false;  // keeps the call from becoming a jump
}

__attribute__((noinline)) void Trap() {
  __builtin_trap();
}

__attribute__((noinline)) int Recurse(int depth) {
  // Each level takes at least 2048 bytes, so a stack of 512 KB is used up within 256 calls. The
  // read of pad after the inner call keeps the recursion from becoming a loop that needs no stack.
  volatile char pad[2048];
  pad[0] = static_cast<char>(depth);
  if (g_stop) return pad[0];
  return Recurse(depth + 1) + pad[0];
}

uintptr_t Address(void (*f)()) {
  return reinterpret_cast<uintptr_t>(f);
}

// True when one of the frames lies in the function that starts at `start`.
bool HasFrameIn(const Dump& dump, uintptr_t start) {
  // The end of a function is not known here, so the 1024 bytes from its start count as the
  // function.
  for (uint64_t frame : dump.frames)
    if (frame >= start && frame < start + 1024) return true;
  return false;
}

class CrashTest : public kc::test::MachineTest {
 protected:
  std::string DumpFile() const { return Machine() + "/Temp/Test.dmp"; }
  void SetUp() override {
    MachineTest::SetUp();
    // The folder has to be there before the crash, because the handler does not create a missing
    // one.
    std::filesystem::create_directories(Machine() + "/Temp");
  }

  // Runs `crash` in a child that installed the handler for DumpFile().
  kc::test::crash::Outcome Crash(void (*crash)()) {
    const std::string path = DumpFile();
    // The references stay valid in the child, which runs on its own copy of this stack frame.
    return RunChild([&](int) {
      if (!plat::crash::Install(path)) ::_exit(101);
      crash();
      ::_exit(102);  // did not crash
    });
  }

  // A failed ASSERT leaves only this helper; the test that called it goes on.
  void ExpectValidDump(const Dump& dump, int signal, pid_t pid) {
    ASSERT_TRUE(dump.exists);
    EXPECT_EQ(dump.mode, 0600u);
    EXPECT_EQ(dump.magic, plat::crash::kMagic);
    EXPECT_EQ(dump.Number("signal"), signal) << dump.text;
    EXPECT_EQ(dump.Number("pid"), pid);
    // Number gives -1 for a missing field, so these comparisons fail for an absent value as well.
    EXPECT_GT(dump.Number("tid"), 0);
    EXPECT_GT(dump.Number("time"), 1600000000);
    ASSERT_FALSE(dump.frames.empty()) << dump.text;
    // The dump states its own number of frames, which must match the frame lines and the symbol
    // lines.
    EXPECT_EQ(dump.Number("frames"), static_cast<long>(dump.frames.size()));
    EXPECT_EQ(dump.symbols.size(), dump.frames.size()) << dump.text;
    EXPECT_TRUE(dump.complete) << dump.text;
#if defined(__x86_64__)
    EXPECT_TRUE(dump.registers.count("rip"));
    EXPECT_TRUE(dump.registers.count("rsp"));
#endif
  }
};

struct CrashCase {
  const char* name;
  void (*crash)();
  int signal;
  bool fault;  // raised by the processor (a faulting address is recorded)
};

const CrashCase kCases[] = {
    {"NullPointer", WriteNull, SIGSEGV, true},
    {"Abort", CallAbort, SIGABRT, false},
    {"UncaughtException", ThrowUncaught, SIGABRT, false},
    {"DivideByZero", DivideByZero, SIGFPE, true},
    {"SentBusError", RaiseBus, SIGBUS, false},
    {"IllegalInstruction", Trap, SIGILL, true},
};

TEST_F(CrashTest, EachCrashLeavesADumpAndEndsTheProcessByItsSignal) {
  for (const CrashCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // A dump from the case before must not pass for this one's.
    std::filesystem::remove(DumpFile());
    auto outcome = Crash(c.crash);
    ASSERT_TRUE(outcome.finished) << "the child hung";
    ASSERT_TRUE(outcome.signaled) << "exit code " << outcome.exitCode;
    EXPECT_EQ(outcome.signal, c.signal);

    Dump dump = ReadDump(DumpFile());
    ExpectValidDump(dump, c.signal, outcome.pid);
    // On Linux the main thread's id equals the process id.
    EXPECT_EQ(dump.Number("tid"), outcome.pid);  // the main thread crashed
    // The crash function need not be the top frame: abort and raise put library frames above it.
    EXPECT_TRUE(HasFrameIn(dump, Address(c.crash))) << dump.text;
    if (c.fault) {
      // Linux gives a signal raised by a fault a positive code. One that a process sends, as raise
      // and abort do, has a code of zero or below and names its sender, here the child itself.
      EXPECT_GT(dump.Number("code"), 0);
      EXPECT_TRUE(dump.fields.count("address"));
#if defined(__x86_64__)
      // The backtrace starts at the faulting instruction.
      EXPECT_EQ(dump.frames[0], dump.registers["rip"]);
#endif
    } else {
      EXPECT_LE(dump.Number("code"), 0);
      EXPECT_EQ(dump.Number("sender"), outcome.pid);
    }
  }
}

TEST_F(CrashTest, NullPointerDumpNamesTheAddressAndTheCrashSite) {
  auto outcome = Crash(WriteNull);
  ASSERT_TRUE(outcome.signaled);
  Dump dump = ReadDump(DumpFile());
  ExpectValidDump(dump, SIGSEGV, outcome.pid);
  EXPECT_EQ(dump.fields["signal"], "11 SIGSEGV");
  // SEGV_MAPERR means that nothing is mapped at the address; a page that is mapped but protected
  // gives another code.
  EXPECT_EQ(dump.Number("code"), SEGV_MAPERR);
  EXPECT_EQ(dump.fields["address"], "0x0000000000000000");
  EXPECT_GE(dump.frames[0], Address(WriteNull));
  EXPECT_LT(dump.frames[0], Address(WriteNull) + 1024);
  EXPECT_EQ(dump.fields.count("exception"), 0u);
}

TEST_F(CrashTest, UncaughtExceptionIsNamedWithItsTextOnOneLine) {
  auto outcome = Crash(ThrowUncaught);
  ASSERT_TRUE(outcome.signaled);
  EXPECT_EQ(outcome.signal, SIGABRT);
  Dump dump = ReadDump(DumpFile());
  ExpectValidDump(dump, SIGABRT, outcome.pid);
  // The dump holds the name as typeid gives it, not a readable form.
  EXPECT_EQ(dump.fields["exception"], typeid(std::runtime_error).name());
  EXPECT_EQ(dump.fields["what"], "modem gone second line");
}

TEST_F(CrashTest, CrashOnAnotherThreadNamesThatThread) {
  const std::string path = DumpFile();
  auto outcome = RunChild([&](int report) {
    // Signal handlers belong to the whole process, so installing on the main thread also covers
    // the thread started below.
    if (!plat::crash::Install(path)) ::_exit(101);
    pthread_t thread;
    auto body = [](void*) -> void* {
      ::prctl(PR_SET_NAME, "crasher", 0, 0, 0);
      WriteNull();
      return nullptr;
    };
    if (::pthread_create(&thread, nullptr, body, nullptr) != 0) ::_exit(103);
    // The main thread then waits in the join. The signal ends the whole process, so the exit after
    // the join is reached only if the thread did not crash.
    kc::test::crash::Report(report, "started");
    ::pthread_join(thread, nullptr);
    ::_exit(102);
  });
  ASSERT_TRUE(outcome.finished);
  ASSERT_TRUE(outcome.signaled);
  EXPECT_EQ(outcome.signal, SIGSEGV);
  Dump dump = ReadDump(DumpFile());
  ExpectValidDump(dump, SIGSEGV, outcome.pid);
  // An id other than the process id shows that it was not the main thread.
  EXPECT_NE(dump.Number("tid"), outcome.pid);
  EXPECT_EQ(dump.fields["thread"], "crasher");
  EXPECT_TRUE(HasFrameIn(dump, Address(WriteNull)));
}

TEST_F(CrashTest, StackOverflowStillLeavesADump) {
  // The thread that installs the handler gets an alternate stack for it.
  const std::string path = DumpFile();
  auto outcome = RunChild([&](int) {
    pthread_attr_t attr;
    ::pthread_attr_init(&attr);
    ::pthread_attr_setstacksize(&attr, 512 * 1024);
    pthread_t thread;
    auto body = [](void* arg) -> void* {
      // An alternate signal stack belongs to a single thread, so Install is called on the thread
      // that will overflow. Without one the handler would have no room to run on the full stack,
      // and the child would die without a dump.
      if (!plat::crash::Install(*static_cast<const std::string*>(arg))) ::_exit(101);
      Recurse(0);
      return nullptr;
    };
    if (::pthread_create(&thread, &attr, body, const_cast<std::string*>(&path)) != 0) ::_exit(103);
    ::pthread_join(thread, nullptr);
    ::_exit(102);
  });
  ASSERT_TRUE(outcome.finished);
  ASSERT_TRUE(outcome.signaled) << "exit code " << outcome.exitCode;
  EXPECT_EQ(outcome.signal, SIGSEGV);
  Dump dump = ReadDump(DumpFile());
  ExpectValidDump(dump, SIGSEGV, outcome.pid);
  // Recurse has another signature than Address() takes, hence the direct cast.
  EXPECT_TRUE(HasFrameIn(dump, reinterpret_cast<uintptr_t>(&Recurse)));
}

TEST_F(CrashTest, EachCrashReplacesTheDumpBefore) {
  // A larger, looser file from before is cut down and made private.
  WriteBytes(DumpFile(), std::string(100000, 'x'));
  ::chmod(DumpFile().c_str(), 0644);

  auto first = Crash(WriteNull);
  ASSERT_TRUE(first.signaled);
  Dump dump = ReadDump(DumpFile());
  // The check for mode 0600 in here also shows that the 0644 set above was tightened.
  ExpectValidDump(dump, SIGSEGV, first.pid);
  EXPECT_EQ(dump.text.find("xxxx"), std::string::npos);

  auto second = Crash(CallAbort);
  ASSERT_TRUE(second.signaled);
  dump = ReadDump(DumpFile());
  ExpectValidDump(dump, SIGABRT, second.pid);
  EXPECT_EQ(dump.text.find("SIGSEGV"), std::string::npos);
  // The search starts at 1 to pass over the magic that opens the file; a second find would mean
  // that one dump was appended to another.
  EXPECT_EQ(dump.text.find(plat::crash::kMagic, 1), std::string::npos) << "one dump only";
}

TEST_F(CrashTest, NoDumpThroughALinkOrIntoAMissingFolder) {
  // A symbolic link at the dump's place is not followed.
  const std::string target = Machine() + "/precious";
  WriteBytes(target, "keep me");
  std::filesystem::create_symlink(target, DumpFile());
  auto linked = Crash(WriteNull);
  ASSERT_TRUE(linked.finished);
  EXPECT_TRUE(linked.signaled);
  EXPECT_EQ(linked.signal, SIGSEGV);
  // Had the link been followed, the dump would have replaced this text.
  EXPECT_EQ(ReadBytes(target), "keep me");

  // A folder that does not exist: nothing is written, the crash goes on.
  const std::string missing = Machine() + "/gone/Test.dmp";
  auto outcome = RunChild([&](int) {
    // Install has to accept the path even though its folder is missing; that shows only when the
    // dump is to be written.
    if (!plat::crash::Install(missing)) ::_exit(101);
    CallAbort();
  });
  ASSERT_TRUE(outcome.finished);
  EXPECT_TRUE(outcome.signaled);
  EXPECT_EQ(outcome.signal, SIGABRT);
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(CrashTest, InstallKeepsTheLastPathAndRefusesAnUnusableOne) {
  const std::string first = Machine() + "/Temp/First.dmp";
  const std::string second = DumpFile();
  auto outcome = RunChild([&](int report) {
    if (!plat::crash::Install(first) || !plat::crash::Install(second)) ::_exit(101);
    // Refused calls change nothing.
    if (plat::crash::Install("") || plat::crash::Install(std::string(PATH_MAX, 'a'))) ::_exit(103);
    // PATH_MAX counts the closing zero, so a path of that many characters is one too long. After
    // both refusals the second path must still be in force.
    kc::test::crash::Report(report, plat::crash::DumpPath());
    WriteNull();
  });
  ASSERT_TRUE(outcome.signaled) << "exit code " << outcome.exitCode;
  EXPECT_EQ(outcome.output, second);
  // The first path was installed and then replaced, so installing alone must not create a file.
  EXPECT_FALSE(std::filesystem::exists(first));
  ExpectValidDump(ReadDump(second), SIGSEGV, outcome.pid);
}

}  // namespace

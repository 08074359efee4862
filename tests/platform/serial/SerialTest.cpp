// The serial layer on pseudo-terminals: names, the exclusive open against
// another process, line settings as stty sees them, waits for events,
// reads and writes with their time-outs, hang-up, line errors, the
// simulated driver's control codes.

#include "platform/serial/Serial.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "platform/clock/Clock.h"
#include "platform/core/Error.h"
#include "platform/core/Fault.h"
#include "platform/model/Model.h"
#include "tests/platform/serial/SerialTestSupport.h"
#include "tests/support/Support.h"

namespace {

namespace ps = plat::serial;
using serialtest::HasWord;
using serialtest::Holder;
using serialtest::PtyPair;
using serialtest::Stty;

// Bounds the reads that are expected to finish, so a lost byte ends in a failed assertion where
// kInfinite would hang the test.
constexpr uint32_t kLongWait = 60u * 1000u * 1000u;  // scaled: about a minute of real time

// Googletest builds a new fixture for each test, so each one starts with its own pseudo-terminal
// and an empty port handle. The tests open the slave through the serial layer and play the device
// at the other end through m_pty.
class SerialLayerTest : public kc::test::MachineTest {
 protected:
  // Runs after each test, including those that never opened m_port or have already closed it, so
  // Close is also called on an empty handle here. The port goes before the base class takes its
  // machine down and while the pty still exists.
  void TearDown() override {
    ps::Close(m_port);
    kc::test::MachineTest::TearDown();
  }
  // ASSERT_EQ needs a function returning void, so the helper leaves its result in m_port.
  void OpenSlave() { ASSERT_EQ(ps::Open(m_pty.Slave(), m_port), 0u); }
  // Enters a COM port in the machine model with a fixed hardware id and description; the tests
  // choose just the name and the tty it leads to.
  void AddComPort(const std::wstring& name, const std::string& tty) {
    ASSERT_EQ(plat::model::AddDevice(plat::model::MakeComPort(
                  L"USB\\VID_12D1&PID_1001&MI_02\\6&2A1B3C4D&0&0002",
                  L"Generic Mobile Connect - 3G PC UI Interface", name, tty)),
              0u);
  }

  // Declared before m_port, so it is destroyed after it.
  PtyPair m_pty;
  // Tests copy this handle into threads. Close empties the variable it is given, while the copies
  // stay non-empty and are answered with kInvalidHandle.
  ps::PortHandle m_port;
};

// ---------------------------------------------------------------------------
// Names and the exclusive open

TEST_F(SerialLayerTest, NamesResolveThroughTheMachineModelOrAsNativePaths) {
  // COM7 is the one COM name registered here, which is why COM8 below must come back as not found.
  AddComPort(L"COM7", m_pty.Slave());
  struct Case {
    std::string name;
    uint32_t rc;
    std::string path;
  };
  const Case cases[] = {
      {"COM7", 0, m_pty.Slave()},
      {"\\\\.\\COM7", 0, m_pty.Slave()},
      {"\\\\.\\\\\\.\\COM7", 0, m_pty.Slave()},  // the doubled prefix
      {"com7:", 0, m_pty.Slave()},
      {"COM8", 2, ""},
      {m_pty.Slave(), 0, m_pty.Slave()},
      {"\\\\.\\" + m_pty.Slave(), 0, m_pty.Slave()},
      {"dev/ttyS0", 2, ""},  // nothing relative to the working folder
      {"", ps::kInvalidName, ""},
      {"\\\\.\\", ps::kInvalidName, ""},
      {"/" + std::string(600, 'x'), ps::kInvalidName, ""},
  };
  for (const auto& c : cases) {
    std::string path;
    EXPECT_EQ(ps::ResolveName(c.name, path), c.rc) << c.name;
    // The path is compared on success alone; what a failed call leaves in it is not part of the
    // contract checked here.
    if (c.rc == 0) {
      EXPECT_EQ(path, c.path) << c.name;
    }
  }
}

// The answers told apart are 0 for free, 1 for missing, 2 for held by someone and -1 for any other
// failure.
TEST_F(SerialLayerTest, CheckPortTellsFreeMissingHeldAndOtherErrors) {
  EXPECT_EQ(ps::CheckPort(m_pty.Slave()), 0);
  EXPECT_EQ(ps::CheckPort("/dev/kc-no-such-tty"), 1);
  EXPECT_EQ(ps::CheckPort("COM3"), 1);
  EXPECT_EQ(ps::CheckPort("/tmp"), -1);  // a folder cannot be opened for writing
  {
    // The block limits the holder's life: its destructor closes the pipe the Python process reads,
    // waits for that process to end, and the lock goes with it. The check after the block
    // therefore finds the port free without any polling.
    Holder other(m_pty.Slave());
    ASSERT_TRUE(other.Locked());
    EXPECT_EQ(ps::CheckPort(m_pty.Slave()), 2);
  }
  EXPECT_EQ(ps::CheckPort(m_pty.Slave()), 0);
  // The model unreadable: neither missing nor held.
  AddComPort(L"COM7", m_pty.Slave());
  // The injected failure hits the next load of the model, so the port is asked for by its COM
  // name, which has to be looked up there.
  plat::test::FailNext("model.Load", 1015);
  EXPECT_EQ(ps::CheckPort("COM7"), -1);
}

TEST_F(SerialLayerTest, OpenIsExclusiveWithinAndBetweenProcesses) {
  OpenSlave();
  ps::PortHandle second;
  // An flock belongs to the open file description, not to the process, so a second open in this
  // same process conflicts just as one from outside does.
  EXPECT_EQ(ps::Open(m_pty.Slave(), second), plat::err::kAccessDenied);
  EXPECT_FALSE(second);
  EXPECT_EQ(ps::CheckPort(m_pty.Slave()), 2);
  // Another process sees the port held as well (flock holds for root too).
  std::string out;
  // The script catches BlockingIOError alone. Any other trouble, such as a failing open, ends
  // Python with a non-zero status, so "held" cannot be confused with a script that broke.
  int status = kc::test::RunPython(
      "import fcntl, os, sys\n"
      "fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)\n"
      "try:\n"
      "    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
      "    print('free')\n"
      "except BlockingIOError:\n"
      "    print('held')\n",
      {m_pty.Slave()}, &out);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "held\n");
  // Close must empty the handle and drop the lock together: the same slave opens through the
  // second handle right afterwards.
  ps::Close(m_port);
  EXPECT_FALSE(m_port);
  EXPECT_EQ(ps::Open(m_pty.Slave(), second), 0u);
  ps::Close(second);

  // The reverse direction: the other process has the lock first and Open has to give way. A held
  // port and a missing one give different errors, matching the 2 and 1 of CheckPort.
  Holder other(m_pty.Slave());
  ASSERT_TRUE(other.Locked());
  EXPECT_EQ(ps::Open(m_pty.Slave(), m_port), plat::err::kAccessDenied);
  EXPECT_EQ(ps::Open("/dev/kc-no-such-tty", m_port), plat::err::kFileNotFound);
}

TEST_F(SerialLayerTest, OpenHonoursItsFault) {
  // The fault counts for one call. The OpenSlave at the end succeeds, which shows that the failed
  // open left no lock behind.
  plat::test::FailNext("serial.Open", plat::err::kGenFailure);
  EXPECT_EQ(ps::Open(m_pty.Slave(), m_port), plat::err::kGenFailure);
  EXPECT_FALSE(m_port);
  OpenSlave();
}

// ---------------------------------------------------------------------------
// Line settings

TEST_F(SerialLayerTest, OpenPutsTheLineIntoRawMode) {
  OpenSlave();
  // stty opens the slave while the port holds it. That works because flock is advisory and stty
  // does not ask for the lock.
  std::string s = Stty(m_pty.Slave());
  // A leading minus means switched off: no line assembly, no echo, no CR to NL translation, no
  // output processing, no signal characters. clocal ignores the modem lines and cread enables the
  // receiver.
  for (const char* word : {"-icanon", "-echo", "-icrnl", "-opost", "-isig", "clocal", "cread"})
    EXPECT_TRUE(HasWord(s, word)) << word << "\n" << s;
  // Bytes pass unchanged both ways.
  m_pty.Write("A\rB\n");
  size_t put = 0;
  // With output processing on, the newline would typically leave as CR NL, and the three bytes
  // read at the master would be "x\r\n" instead of "x\ny".
  ASSERT_EQ(ps::Write(m_port, "x\ny", 3, put, ps::kInfinite), 0u);
  EXPECT_EQ(put, 3u);
  EXPECT_EQ(m_pty.Read(3), "x\ny");
  ps::CommTimeouts blocking;  // all 0: wait for every byte
  ASSERT_EQ(ps::SetTimeouts(m_port, blocking), 0u);
  char buf[4];
  size_t got = 0;
  // Asks for exactly the four bytes written above, since a blocking read for more would keep
  // waiting. With icrnl on, the CR would arrive as a second newline.
  ASSERT_EQ(ps::Read(m_port, buf, 4, got, kLongWait), 0u);
  EXPECT_EQ(std::string(buf, got), "A\rB\n");
}

TEST_F(SerialLayerTest, StateReachesTermiosAndReadsBackAsSet) {
  OpenSlave();
  ps::Dcb dcb;
  // Starts from the port's current settings, so the fields this test does not name keep valid
  // values.
  ASSERT_EQ(ps::GetState(m_port, dcb), 0u);
  dcb.baudRate = 9600;
  dcb.byteSize = 8;
  dcb.parity = ps::kNoParity;
  dcb.stopBits = ps::kOneStopBit;
  // termios has a single crtscts flag for both directions, so CTS flow on output and the RTS
  // handshake are switched on together here and off together below.
  dcb.fOutxCtsFlow = true;
  dcb.fRtsControl = ps::kRtsControlHandshake;
  dcb.fOutxDsrFlow = true;
  dcb.fDtrControl = ps::kDtrControlHandshake;
  ASSERT_EQ(ps::SetState(m_port, dcb), 0u);
  std::string s = Stty(m_pty.Slave());
  EXPECT_NE(s.find("speed 9600 baud"), std::string::npos) << s;
  for (const char* word : {"cs8", "-parenb", "-cstopb", "crtscts", "-ixon", "-ixoff"})
    EXPECT_TRUE(HasWord(s, word)) << word << "\n" << s;

  // Two stop bits, XON/XOFF both ways, 115200; the fields termios has no
  // place for (DSR handshake, DTR control, event character) read back too.
  dcb.baudRate = 115200;
  dcb.stopBits = ps::kTwoStopBits;
  dcb.fOutxCtsFlow = false;
  dcb.fRtsControl = ps::kRtsControlDisable;
  dcb.fOutX = dcb.fInX = true;
  dcb.evtChar = '\n';
  ASSERT_EQ(ps::SetState(m_port, dcb), 0u);
  s = Stty(m_pty.Slave());
  EXPECT_NE(s.find("speed 115200 baud"), std::string::npos) << s;
  // HasWord matches whole words, so "cstopb" is not satisfied by the "-cstopb" that the first
  // setting produced.
  for (const char* word : {"cstopb", "-crtscts", "ixon", "ixoff"})
    EXPECT_TRUE(HasWord(s, word)) << word << "\n" << s;
  // A fresh structure, so the values checked below come from the port and not from what was left
  // in dcb.
  ps::Dcb back;
  ASSERT_EQ(ps::GetState(m_port, back), 0u);
  EXPECT_EQ(back.baudRate, 115200u);
  EXPECT_EQ(back.stopBits, ps::kTwoStopBits);
  // Neither this field nor the DTR control was touched for the second setting; both still carry
  // the values given in the first.
  EXPECT_TRUE(back.fOutxDsrFlow);
  EXPECT_EQ(back.fDtrControl, ps::kDtrControlHandshake);
  EXPECT_EQ(back.fRtsControl, ps::kRtsControlDisable);
  EXPECT_EQ(back.evtChar, '\n');

  // A pty keeps 8 bits without parity whatever it is told; the port still
  // answers what was set.
  dcb.byteSize = 7;
  // Reading termios back would give 8 bits and no parity on a pty, so the values expected below
  // can come only from settings the port remembers itself.
  dcb.parity = ps::kEvenParity;
  dcb.fParity = true;
  ASSERT_EQ(ps::SetState(m_port, dcb), 0u);
  ASSERT_EQ(ps::GetState(m_port, back), 0u);
  EXPECT_EQ(back.byteSize, 7);
  EXPECT_EQ(back.parity, ps::kEvenParity);
  EXPECT_TRUE(back.fParity);
  // inpck is an input flag that a pty does keep, so it shows that fParity reached termios even
  // though the parity itself did not stick.
  EXPECT_TRUE(HasWord(Stty(m_pty.Slave()), "inpck"));
}

TEST_F(SerialLayerTest, ValuesThePortCannotTakeAreRefusedAndChangeNothing) {
  OpenSlave();
  ps::Dcb good;
  ASSERT_EQ(ps::GetState(m_port, good), 0u);
  // A known baseline that no case below uses, so a refused setting that leaked through would be
  // visible.
  good.baudRate = 19200;
  ASSERT_EQ(ps::SetState(m_port, good), 0u);
  struct Case {
    const char* what;
    std::function<void(ps::Dcb&)> change;
  };
  // Each case spoils one field of otherwise good settings. Sizes 4 and 9 lie just outside the 5 to
  // 8 data bits termios can express, and 12345 is not one of its standard rates.
  const Case cases[] = {
      {"baud 12345", [](ps::Dcb& d) { d.baudRate = 12345; }},
      {"byte size 9", [](ps::Dcb& d) { d.byteSize = 9; }},
      {"byte size 4", [](ps::Dcb& d) { d.byteSize = 4; }},
      {"parity 5", [](ps::Dcb& d) { d.parity = 5; }},
      {"stop bits 3", [](ps::Dcb& d) { d.stopBits = 3; }},
      {"DTR control 3", [](ps::Dcb& d) { d.fDtrControl = 3; }},
  };
  for (const auto& c : cases) {
    ps::Dcb bad = good;
    // A valid change travels along with the bad value. If SetState stored fields before it had
    // checked them all, 'z' would read back below although the call was refused.
    bad.evtChar = 'z';
    c.change(bad);
    EXPECT_EQ(ps::SetState(m_port, bad), plat::err::kInvalidParameter) << c.what;
    ps::Dcb back;
    ASSERT_EQ(ps::GetState(m_port, back), 0u);
    EXPECT_EQ(back.baudRate, 19200u) << c.what;
    EXPECT_EQ(back.evtChar, good.evtChar) << c.what;
  }
  EXPECT_NE(Stty(m_pty.Slave()).find("speed 19200 baud"), std::string::npos);
  // The settings passed are ones the port has already accepted, so the injected fault is the sole
  // reason for the refusal.
  plat::test::FailNext("serial.SetState", plat::err::kGenFailure);
  EXPECT_EQ(ps::SetState(m_port, good), plat::err::kGenFailure);
}

// ---------------------------------------------------------------------------
// Events

TEST_F(SerialLayerTest, ReceivedBytesCompleteAWaitOnceNotOverAndOver) {
  OpenSlave();
  ASSERT_EQ(ps::SetMask(m_port, ps::kEvRxChar | ps::kEvBreak | ps::kEvErr), 0u);
  uint32_t events = 0;
  EXPECT_EQ(ps::WaitEvent(m_port, events, 20), plat::err::kTimeout);
  m_pty.Write("AT");
  // An infinite wait is fine here because the bytes have been written; it ends as soon as the port
  // has received them.
  ASSERT_EQ(ps::WaitEvent(m_port, events, ps::kInfinite), 0u);
  EXPECT_EQ(events, ps::kEvRxChar);
  // Nothing new arrived: the unread bytes do not report again.
  EXPECT_EQ(ps::WaitEvent(m_port, events, 20), plat::err::kTimeout);
  // "AT" is still unread at this point. The event stands for a new arrival and not for a queue
  // that holds something, so one more byte must complete one more wait.
  m_pty.Write("\r");
  ASSERT_EQ(ps::WaitEvent(m_port, events, ps::kInfinite), 0u);
  EXPECT_EQ(events, ps::kEvRxChar);
  ps::CommTimeouts immediate;
  // An interval time-out of kMaxDword with both totals at 0 makes a read return at once with
  // whatever is queued.
  immediate.readIntervalTimeout = ps::kMaxDword;
  ASSERT_EQ(ps::SetTimeouts(m_port, immediate), 0u);
  char buf[16];
  size_t got = 0;
  ASSERT_EQ(ps::Read(m_port, buf, sizeof buf, got, ps::kInfinite), 0u);
  // All three bytes are still there: waiting for events consumes no data.
  EXPECT_EQ(std::string(buf, got), "AT\r");
}

TEST_F(SerialLayerTest, TheEventCharacterAndTheMaskDecideWhatIsReported) {
  OpenSlave();
  ps::Dcb dcb;
  ASSERT_EQ(ps::GetState(m_port, dcb), 0u);
  dcb.evtChar = '\n';
  ASSERT_EQ(ps::SetState(m_port, dcb), 0u);
  ASSERT_EQ(ps::SetMask(m_port, ps::kEvRxChar | ps::kEvRxFlag), 0u);
  uint32_t events = 0;
  m_pty.Write("OK\r\n");
  ASSERT_EQ(ps::WaitEvent(m_port, events, ps::kInfinite), 0u);
  // One wait reports both bits: bytes arrived, and the event character was among them.
  EXPECT_EQ(events, ps::kEvRxChar | ps::kEvRxFlag);

  // Only the flag: bytes without the character report nothing.
  ASSERT_EQ(ps::SetMask(m_port, ps::kEvRxFlag), 0u);
  m_pty.Write("abc");
  EXPECT_EQ(ps::WaitEvent(m_port, events, 50), plat::err::kTimeout);
  m_pty.Write("d\n");
  ASSERT_EQ(ps::WaitEvent(m_port, events, ps::kInfinite), 0u);
  // Bytes came in too, "abc" as well as the "d", but kEvRxChar is outside the mask and must not
  // show up in the result.
  EXPECT_EQ(events, ps::kEvRxFlag);
  uint32_t mask = 0;
  ASSERT_EQ(ps::GetMask(m_port, mask), 0u);
  EXPECT_EQ(mask, ps::kEvRxFlag);
}

TEST_F(SerialLayerTest, SettingTheMaskAgainCompletesAPendingWait) {
  OpenSlave();
  ASSERT_EQ(ps::SetMask(m_port, ps::kEvRxChar), 0u);
  ps::PortHandle port = m_port;
  auto waiter = std::async(std::launch::async, [port] {
    // Starts non-zero so that the 0 expected at the end proves the call wrote it.
    uint32_t events = 0xFFFF;
    uint32_t rc = ps::WaitEvent(port, events, ps::kInfinite);
    return std::make_pair(rc, events);
  });
  // Once the wait is registered a second one is refused.
  ASSERT_TRUE(serialtest::WaitUntil([&] {
    // A port takes one registered wait at a time, which the probe uses to find out whether the
    // thread has got that far. A probe that succeeds was too early and is withdrawn at once, or it
    // would occupy the place the waiter needs.
    ps::WaitTicket probe;
    uint32_t rc = ps::StartWait(m_port, probe);
    if (rc == 0) ps::EndWait(m_port, probe);
    return rc == plat::err::kInvalidParameter;
  }));
  // The same mask as before: the act of setting it completes the wait, not a change of value. The
  // waiter gets success with no events.
  ASSERT_EQ(ps::SetMask(m_port, ps::kEvRxChar), 0u);
  auto result = waiter.get();
  EXPECT_EQ(result.first, 0u);
  EXPECT_EQ(result.second, 0u);
}

TEST_F(SerialLayerTest, ARegisteredWaitSeesAMaskSetBeforeItBlocks) {
  OpenSlave();
  ASSERT_EQ(ps::SetMask(m_port, ps::kEvRxChar), 0u);
  ps::WaitTicket ticket;
  // StartWait, CompleteWait and EndWait are the steps of a wait taken singly. With one thread
  // doing everything, the mask is certain to be set between registering and blocking.
  ASSERT_EQ(ps::StartWait(m_port, ticket), 0u);
  ASSERT_EQ(ps::SetMask(m_port, ps::kEvRxChar), 0u);
  uint32_t events = 7;
  // If the port did not remember the mask set after registration, this infinite wait would hang.
  // Completing also frees the registration, so the next StartWait succeeds without an EndWait.
  EXPECT_EQ(ps::CompleteWait(m_port, ticket, events, ps::kInfinite), 0u);
  EXPECT_EQ(events, 0u);
  // A timed-out wait stays registered until it is withdrawn.
  ASSERT_EQ(ps::StartWait(m_port, ticket), 0u);
  EXPECT_EQ(ps::CompleteWait(m_port, ticket, events, 10), plat::err::kTimeout);
  ps::WaitTicket other;
  EXPECT_EQ(ps::StartWait(m_port, other), plat::err::kInvalidParameter);
  ps::EndWait(m_port, ticket);
  EXPECT_EQ(ps::StartWait(m_port, other), 0u);
  ps::EndWait(m_port, other);
}

TEST_F(SerialLayerTest, InjectedLineErrorsArriveAsEventsAndFlags) {
  OpenSlave();
  ASSERT_EQ(ps::SetMask(m_port, ps::kEvRxChar | ps::kEvBreak | ps::kEvErr), 0u);
  uint32_t errors = 0xFF;
  ASSERT_EQ(ps::ClearError(m_port, errors), 0u);
  EXPECT_EQ(errors, 0u);  // a pty counts no line errors
  // The result is 1 for the tty that is open here and 0 for the unknown path further down.
  EXPECT_EQ(plat::test::InjectLineErrors(m_pty.Slave(), ps::kCeFrame | ps::kCeBreak), 1);
  uint32_t events = 0;
  ASSERT_EQ(ps::WaitEvent(m_port, events, ps::kInfinite), 0u);
  // The framing error arrives as kEvErr and the break as kEvBreak. kEvRxChar is in the mask too
  // but stays out, since no byte was received.
  EXPECT_EQ(events, ps::kEvErr | ps::kEvBreak);
  // ClearError hands over the collected flags and resets them, so the second call reports 0.
  ASSERT_EQ(ps::ClearError(m_port, errors), 0u);
  EXPECT_EQ(errors, ps::kCeFrame | ps::kCeBreak);
  ASSERT_EQ(ps::ClearError(m_port, errors), 0u);
  EXPECT_EQ(errors, 0u);
  EXPECT_EQ(plat::test::InjectLineErrors("/dev/kc-no-such-tty", ps::kCeFrame), 0);
  plat::test::FailNext("serial.ClearError", plat::err::kGenFailure);
  EXPECT_EQ(ps::ClearError(m_port, errors), plat::err::kGenFailure);
}

// ---------------------------------------------------------------------------
// Reads and writes

TEST_F(SerialLayerTest, ReadTimeoutsDecideWhenAReadEnds) {
  OpenSlave();
  char buf[64];
  // A value no read here could produce, so the 0 checked below must have been written by the call.
  size_t got = 99;
  // Non-blocking: at once, with nothing or with what has arrived.
  ps::CommTimeouts immediate;
  immediate.readIntervalTimeout = ps::kMaxDword;
  ASSERT_EQ(ps::SetTimeouts(m_port, immediate), 0u);
  ASSERT_EQ(ps::Read(m_port, buf, sizeof buf, got, ps::kInfinite), 0u);
  EXPECT_EQ(got, 0u);

  // Blocking: waits for all the bytes, across several arrivals.
  ASSERT_EQ(ps::SetTimeouts(m_port, ps::CommTimeouts{}), 0u);
  // The thread fills buf by reference; the test leaves buf alone until get() has returned.
  auto reader = std::async(std::launch::async, [this, &buf] {
    size_t n = 0;
    uint32_t rc = ps::Read(m_port, buf, 6, n, ps::kInfinite);
    return std::make_pair(rc, n);
  });
  m_pty.Write("abc");
  // Three of the six bytes are in, so the read must still be pending after 50 ms.
  EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  m_pty.Write("def");
  auto r = reader.get();
  EXPECT_EQ(r.first, 0u);
  ASSERT_EQ(r.second, 6u);
  EXPECT_EQ(std::string(buf, 6), "abcdef");

  // The caller's bound ends a blocking read with a time-out; what came is
  // in the buffer and counted.
  ASSERT_EQ(ps::SetMask(m_port, ps::kEvRxChar), 0u);
  m_pty.Write("gh");
  uint32_t events = 0;
  ASSERT_EQ(ps::WaitEvent(m_port, events, ps::kInfinite), 0u);  // "gh" is in
  // The port is still set to blocking, so the caller's bound of 30 ends this read. The result is a
  // time-out, yet got is 2 and the bytes are delivered.
  EXPECT_EQ(ps::Read(m_port, buf, sizeof buf, got, 30), plat::err::kTimeout);
  EXPECT_EQ(std::string(buf, got), "gh");

  // The port's own total time-out ends the read successfully.
  ps::CommTimeouts total;
  total.readTotalTimeoutConstant = 30;
  ASSERT_EQ(ps::SetTimeouts(m_port, total), 0u);
  // Nothing is queued and the caller sets no bound, so the port's own 30 ends the call. Unlike the
  // caller's bound, this counts as success.
  EXPECT_EQ(ps::Read(m_port, buf, sizeof buf, got, ps::kInfinite), 0u);
  plat::test::FailNext("serial.Read", plat::err::kGenFailure);
  EXPECT_EQ(ps::Read(m_port, buf, sizeof buf, got, ps::kInfinite), plat::err::kGenFailure);
}

TEST_F(SerialLayerTest, ALargeTransferPassesThroughTheFullQueueIntact) {
  OpenSlave();
  std::string data;
  // Counting numbers ("0,1,2,...") make the text differ from place to place, so a lost, repeated
  // or swapped block shows in the comparison. Three times the queue limit leaves plenty that
  // cannot fit.
  for (size_t i = 0; data.size() < 3 * ps::kQueueLimit; ++i) data += std::to_string(i) + ",";
  std::atomic<size_t> written{0};
  // Writing needs its own thread, because PtyPair::Write blocks once the pty takes no more.
  std::thread writer([&] {
    for (size_t at = 0; at < data.size(); at += 1024) {
      m_pty.Write(data.substr(at, 1024));
      // Rounded up to whole pieces: for 3000 bytes it would end at 3072. A finished writer
      // therefore never shows less than data.size(), which the check for a stalled one relies on.
      written = at + 1024;
    }
  });
  // Nothing is read until the writer stalls: the queue is at its limit and
  // the pty's own buffer is full.
  size_t seen = 0;
  ASSERT_TRUE(serialtest::WaitUntil([&] {
    size_t now = written;
    // Stalled means that two looks in a row, about 20 ms apart, find the same count and that it is
    // already past the queue limit.
    if (now > ps::kQueueLimit && now == seen) return true;
    seen = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return false;
  }));
  EXPECT_LT(written.load(), data.size());
  ASSERT_EQ(ps::SetTimeouts(m_port, ps::CommTimeouts{}), 0u);
  std::string got(data.size(), '\0');
  size_t n = 0;
  // Reading drains the queue and so lets the writer go on. Joining the writer before this read
  // would wait forever.
  ASSERT_EQ(ps::Read(m_port, got.data(), got.size(), n, kLongWait), 0u);
  writer.join();
  ASSERT_EQ(n, data.size());
  // Comparing inside EXPECT_TRUE keeps a failure from printing both large strings.
  EXPECT_TRUE(got == data);
}

TEST_F(SerialLayerTest, WritesReachTheOtherSide) {
  OpenSlave();
  std::string text = "AT+CPIN?\r";
  size_t put = 0;
  ASSERT_EQ(ps::Write(m_port, text.data(), text.size(), put, ps::kInfinite), 0u);
  EXPECT_EQ(put, text.size());
  EXPECT_EQ(m_pty.Read(text.size()), text);
  plat::test::FailNext("serial.Write", plat::err::kGenFailure);
  EXPECT_EQ(ps::Write(m_port, "x", 1, put, ps::kInfinite), plat::err::kGenFailure);
  // put still held 9 from the first write; a failed write has to reset it.
  EXPECT_EQ(put, 0u);
}

TEST_F(SerialLayerTest, AHangUpIsAnErrorNotABusyLoop) {
  OpenSlave();
  ASSERT_EQ(ps::SetMask(m_port, ps::kEvRxChar), 0u);
  ps::PortHandle port = m_port;
  auto waiter = std::async(std::launch::async, [port] {
    uint32_t events = 0;
    return ps::WaitEvent(port, events, ps::kInfinite);
  });
  m_pty.Write("last");
  // The bytes that came before the hang-up are still delivered.
  EXPECT_EQ(waiter.get(), 0u);
  // Closed only after the waiter has reported the arrival, so "last" reached the port before the
  // hang-up.
  m_pty.CloseMaster();
  uint32_t events = 0;
  EXPECT_EQ(ps::WaitEvent(m_port, events, ps::kInfinite), ps::kDeviceNotConnected);
  // Asked twice because the hang-up is a lasting state: each later wait must fail at once instead
  // of blocking.
  EXPECT_EQ(ps::WaitEvent(m_port, events, ps::kInfinite), ps::kDeviceNotConnected);
  ASSERT_EQ(ps::SetTimeouts(m_port, ps::CommTimeouts{}), 0u);
  char buf[16];
  size_t got = 0;
  // Sixteen bytes are asked for and four are left. As no more can come, the blocking read ends
  // early with success, and the error follows on the next read, when the queue is empty.
  EXPECT_EQ(ps::Read(m_port, buf, sizeof buf, got, ps::kInfinite), 0u);
  EXPECT_EQ(std::string(buf, got), "last");
  EXPECT_EQ(ps::Read(m_port, buf, sizeof buf, got, ps::kInfinite), ps::kDeviceNotConnected);
  ps::CommTimeouts immediate;
  immediate.readIntervalTimeout = ps::kMaxDword;
  ASSERT_EQ(ps::SetTimeouts(m_port, immediate), 0u);
  // On a live port an immediate read of an empty queue succeeds with 0 bytes; after the hang-up it
  // must report the error instead.
  EXPECT_EQ(ps::Read(m_port, buf, sizeof buf, got, ps::kInfinite), ps::kDeviceNotConnected);
  size_t put = 0;
  EXPECT_EQ(ps::Write(m_port, "AT\r", 3, put, ps::kInfinite), ps::kDeviceNotConnected);
}

TEST_F(SerialLayerTest, CloseEndsPendingCallsAndFreesThePort) {
  OpenSlave();
  ASSERT_EQ(ps::SetMask(m_port, ps::kEvRxChar), 0u);
  ASSERT_EQ(ps::SetTimeouts(m_port, ps::CommTimeouts{}), 0u);
  ps::PortHandle port = m_port;
  auto waiter = std::async(std::launch::async, [port] {
    uint32_t events = 0;
    return ps::WaitEvent(port, events, ps::kInfinite);
  });
  auto reader = std::async(std::launch::async, [port] {
    char buf[8];
    size_t got = 0;
    return ps::Read(port, buf, sizeof buf, got, ps::kInfinite);
  });
  // Shows that the event wait is registered. There is no such probe for the read, hence the two
  // results accepted for it below.
  ASSERT_TRUE(serialtest::WaitUntil([&] {
    ps::WaitTicket probe;
    uint32_t rc = ps::StartWait(m_port, probe);
    if (rc == 0) ps::EndWait(m_port, probe);
    return rc == plat::err::kInvalidParameter;
  }));
  ps::Close(m_port);
  EXPECT_EQ(waiter.get(), ps::kOperationAborted);
  // The read may not have begun before Close (then the handle is dead).
  uint32_t rc = reader.get();
  EXPECT_TRUE(rc == ps::kOperationAborted || rc == plat::err::kInvalidHandle) << rc;
  // The port is free again although the test still holds a copy of the handle: Close releases it,
  // not the end of the last copy.
  EXPECT_EQ(ps::CheckPort(m_pty.Slave()), 0);
  // The handle the threads kept is dead.
  uint32_t mask = 0;
  EXPECT_EQ(ps::GetMask(port, mask), plat::err::kInvalidHandle);
}

// ---------------------------------------------------------------------------
// Device control: the simulated driver of the tty

class DeviceControlTest : public SerialLayerTest {
 protected:
  // The connection-state code of a modem driver: serial port, function 0x80D.
  static constexpr uint32_t kStateCode = ps::ControlCode(ps::kDeviceTypeSerialPort, 0x80D);
  // Answers are registered under the tty's path, and the system reuses pty names, so answers left
  // behind could reach a later test.
  void TearDown() override {
    plat::test::ClearControlAnswers();
    SerialLayerTest::TearDown();
  }
};

TEST_F(DeviceControlTest, TheDriverAnswersTheCodesItWasGivenAndNoOthers) {
  // The device type sits in the upper 16 bits and the function number starts at bit 2: 0x1B
  // shifted by 16 is 0x001B0000, 0x80D times 4 is 0x2034.
  EXPECT_EQ(kStateCode, 0x001B2034u);
  OpenSlave();
  const std::vector<uint8_t> state = {1, 0, 0, 0, 0x2A, 0, 0, 0};
  ASSERT_TRUE(plat::test::SetControlAnswer(m_pty.Slave(), kStateCode, state));
  // Another tty's driver knows nothing of it.
  ASSERT_TRUE(plat::test::SetControlAnswer("/dev/null-modem", kStateCode + 4, {9}));

  struct Case {
    const char* what;
    uint32_t code;
    size_t outSize;
    bool nullOut;
    uint32_t rc;
    size_t returned;
  };
  // The answer is 8 bytes long, so a size of 7 fails and 64 still returns 8. A null buffer with a
  // size is a wrong argument, while one with size 0 is merely too small. The last code has an
  // answer, but under another tty's path.
  const Case cases[] = {
      {"the answer", kStateCode, 8, false, 0, 8},
      {"a larger buffer", kStateCode, 64, false, 0, 8},
      {"a buffer too small", kStateCode, 7, false, plat::err::kInsufficientBuffer, 0},
      {"no buffer with a size", kStateCode, 8, true, plat::err::kInvalidParameter, 0},
      {"no buffer, no answer", kStateCode, 0, true, plat::err::kInsufficientBuffer, 0},
      {"an unknown code", kStateCode + 4, 64, false, plat::err::kInvalidFunction, 0},
  };
  for (const auto& c : cases) {
    // The filler differs from the answer's first byte, so a copy made by a failing call would show
    // in out[0].
    std::vector<uint8_t> out(64, 0xEE);
    size_t returned = 99;
    EXPECT_EQ(ps::DeviceControl(m_port, c.code, nullptr, 0, c.nullOut ? nullptr : out.data(),
                                c.outSize, returned),
              c.rc)
        << c.what;
    EXPECT_EQ(returned, c.returned) << c.what;
    if (c.rc == 0) {
      EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 8), state) << c.what;
    } else {
      EXPECT_EQ(out[0], 0xEE) << c.what << ": nothing is copied on a failure";
    }
  }

  // A changed answer counts from the next call; a forgotten code is unknown.
  ASSERT_TRUE(plat::test::SetControlAnswer(m_pty.Slave(), kStateCode, {2, 0, 0, 0, 0, 0, 0, 0}));
  uint8_t out[8] = {};
  size_t returned = 0;
  ASSERT_EQ(ps::DeviceControl(m_port, kStateCode, nullptr, 0, out, sizeof out, returned), 0u);
  EXPECT_EQ(out[0], 2);
  plat::test::ClearControlAnswer(m_pty.Slave(), kStateCode);
  EXPECT_EQ(ps::DeviceControl(m_port, kStateCode, nullptr, 0, out, sizeof out, returned),
            plat::err::kInvalidFunction);
  // One byte over the limit is refused when the answer is registered, before any call asks for it.
  EXPECT_FALSE(plat::test::SetControlAnswer(m_pty.Slave(), kStateCode,
                                            std::vector<uint8_t>(ps::kMaxControlAnswer + 1, 0)));
}

TEST_F(DeviceControlTest, AHandlerAnswersEachCallAfreshAndStandsBeforeAFixedAnswer) {
  OpenSlave();
  // The nines mark the fixed answer, so the results below tell which of the two sources replied.
  ASSERT_TRUE(plat::test::SetControlAnswer(m_pty.Slave(), kStateCode, {9, 9, 9, 9, 9, 9, 9, 9}));
  // A driver whose state moves: connected from the third request on.
  auto calls = std::make_shared<int>(0);
  plat::test::SetControlHandler(m_pty.Slave(), kStateCode, [calls](std::vector<uint8_t>& answer) {
    ++*calls;
    answer = {static_cast<uint8_t>(*calls >= 3 ? 1 : 0), 0, 0, 0, 0, 0, 0, 0};
    return 0u;
  });
  uint8_t out[8] = {};
  size_t returned = 0;
  std::vector<int> seen;
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(ps::DeviceControl(m_port, kStateCode, nullptr, 0, out, sizeof out, returned), 0u);
    EXPECT_EQ(returned, 8u);
    seen.push_back(out[0]);
  }
  // The handler ran once per call: requests one and two give 0, three and four give 1.
  EXPECT_EQ(seen, (std::vector<int>{0, 0, 1, 1}));

  // Its failures and answers that do not fit are the call's.
  plat::test::SetControlHandler(m_pty.Slave(), kStateCode,
                                [](std::vector<uint8_t>&) { return plat::err::kInvalidFunction; });
  EXPECT_EQ(ps::DeviceControl(m_port, kStateCode, nullptr, 0, out, sizeof out, returned),
            plat::err::kInvalidFunction);
  // SetControlAnswer turns down an oversized answer beforehand, but a handler's answer is known
  // only when it runs, so here the device call itself fails.
  plat::test::SetControlHandler(m_pty.Slave(), kStateCode, [](std::vector<uint8_t>& answer) {
    answer.assign(ps::kMaxControlAnswer + 1, 0);
    return 0u;
  });
  EXPECT_EQ(ps::DeviceControl(m_port, kStateCode, nullptr, 0, out, sizeof out, returned),
            plat::err::kInsufficientBuffer);

  // Without the handler the fixed answer is back; clearing the code forgets both.
  plat::test::ClearControlHandler(m_pty.Slave(), kStateCode);
  ASSERT_EQ(ps::DeviceControl(m_port, kStateCode, nullptr, 0, out, sizeof out, returned), 0u);
  // The fixed answer was hidden by the handler, not replaced by it.
  EXPECT_EQ(out[0], 9);
  plat::test::SetControlHandler(m_pty.Slave(), kStateCode, [](std::vector<uint8_t>& answer) {
    answer = {1};
    return 0u;
  });
  // Had the handler survived this, the call below would succeed with its one-byte answer.
  plat::test::ClearControlAnswer(m_pty.Slave(), kStateCode);
  EXPECT_EQ(ps::DeviceControl(m_port, kStateCode, nullptr, 0, out, sizeof out, returned),
            plat::err::kInvalidFunction);
}

TEST_F(DeviceControlTest, FaultsHangUpAndAClosedPortEndTheCall) {
  OpenSlave();
  ASSERT_TRUE(plat::test::SetControlAnswer(m_pty.Slave(), kStateCode, {1, 0, 0, 0, 0, 0, 0, 0}));
  uint8_t out[8] = {};
  size_t returned = 0;
  plat::test::FailNext("serial.DeviceControl", plat::err::kGenFailure);
  EXPECT_EQ(ps::DeviceControl(m_port, kStateCode, nullptr, 0, out, sizeof out, returned),
            plat::err::kGenFailure);
  // The fault is used up after one call, and the registered answer is back.
  EXPECT_EQ(ps::DeviceControl(m_port, kStateCode, nullptr, 0, out, sizeof out, returned), 0u);
  EXPECT_EQ(returned, 8u);

  m_pty.CloseMaster();
  // The reader notices the hang-up on its own time.
  ASSERT_TRUE(serialtest::WaitUntil([&] {
    return ps::DeviceControl(m_port, kStateCode, nullptr, 0, out, sizeof out, returned) ==
           ps::kDeviceNotConnected;
  }));
  // After Abort the result changes from not connected to aborted, so the abort takes precedence
  // over the hang-up. The handle itself remains valid until Close.
  ps::Abort(m_port);
  EXPECT_EQ(ps::DeviceControl(m_port, kStateCode, nullptr, 0, out, sizeof out, returned),
            ps::kOperationAborted);
  // Close empties m_port, so a copy is kept to show that a closed handle and a null one get the
  // same answer.
  ps::PortHandle closed = m_port;
  ps::Close(m_port);
  EXPECT_EQ(ps::DeviceControl(closed, kStateCode, nullptr, 0, out, sizeof out, returned),
            plat::err::kInvalidHandle);
  EXPECT_EQ(ps::DeviceControl(nullptr, kStateCode, nullptr, 0, out, sizeof out, returned),
            plat::err::kInvalidHandle);
}

}  // namespace

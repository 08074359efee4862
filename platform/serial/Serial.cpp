// Serial ports on Linux ttys: exclusive open, the device control block over
// termios with its shadow, the input queue fed by a reader thread, waits for
// communication events, reads, writes and line errors.

#include "platform/serial/Serial.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/clock/Clock.h"
#include "platform/core/Error.h"
#include "platform/core/Fault.h"
#include "platform/cp/CodePage.h"
#include "platform/model/Model.h"

namespace plat::serial {

// Gives serial handles their behaviour over one non-blocking tty descriptor per Port. Open
// resolves the name, locks the tty, makes it raw and starts a reader thread; that thread, Read and
// CompleteWait all move bytes into the shared queue through DrainLocked, which also records events
// and line errors. The port's lock guards that state and one condition variable announces its
// changes, while Write works on the descriptor outside the lock and is counted instead. Abort ends
// waiting calls; Close aborts first, joins the reader, waits for the writers and then closes the
// descriptor. The functions in plat::test supply the answers of DeviceControl and feed line errors
// into open ports.
class Port {
 public:
  ~Port();

  int fd = -1;
  int wakeFd = -1;  // eventfd: tells the reader and writers that the port ends
  std::string path;
  // Runs ReaderThrd on a raw pointer to this object, so the thread has to be joined before the
  // object goes.
  std::thread reader;

  // Guards the state below. InjectLineErrors takes it while holding RegistryLock, so no code may
  // ask for RegistryLock while holding this one.
  std::mutex lock;
  // One condition for several kinds of waiter: the reader waiting for room, Read and CompleteWait
  // waiting for input, Close waiting for writers. That is why it is signalled with notify_all:
  // notify_one could wake the wrong one.
  std::condition_variable changed;
  // Bytes received but not yet read. DrainLocked keeps it at or below kQueueLimit; beyond that,
  // input stays in the tty.
  std::deque<char> queue;
  // The shadow that GetState answers from. It holds fields termios cannot express, such as the
  // exact DTR mode, so it is replaced only after the driver took the new settings.
  Dcb dcb;
  CommTimeouts timeouts;
  uint32_t inQueue = 0;
  uint32_t outQueue = 0;
  uint32_t mask = 0;
  // Raised by each SetMask. A wait compares it with the number in its ticket to notice that the
  // mask was set again.
  uint64_t maskGeneration = 1;
  // Events not yet reported, filtered by the mask at the time they occur; an event outside the
  // mask is not kept for a later one.
  uint32_t pendingEvents = 0;
  // Line errors gathered until ClearError fetches them, whatever the mask is.
  uint32_t pendingErrors = 0;
  bool waitActive = false;
  // Stays set once the line is lost: the reader ends and DrainLocked no longer touches the tty,
  // but queued bytes can still be read.
  bool hungUp = false;
  bool aborted = false;
  bool closed = false;
  // Writes that use fd without holding the lock. Close may not close the descriptor until this is
  // 0, or its number could be reused under a running write.
  int activeWrites = 0;
  // Cleared when the driver refuses TIOCGICOUNT, as a pty does, so that it is not asked again.
  bool haveCounts = true;
  // The driver's totals at the last look; errors are found as differences from these.
  serial_icounter_struct counts{};
};

namespace {

// Open ports of this process, for the test hook.
std::mutex& RegistryLock() {
  static std::mutex m;
  return m;
}
std::vector<Port*>& Registry() {
  static std::vector<Port*> ports;
  return ports;
}

// Removes a port that may not be listed, as when Open failed early; then nothing changes. Waiting
// for RegistryLock also keeps the port alive until a running InjectLineErrors is done with its raw
// pointer.
void Unregister(Port* p) {
  std::lock_guard<std::mutex> lock(RegistryLock());
  auto& ports = Registry();
  ports.erase(std::remove(ports.begin(), ports.end(), p), ports.end());
}

void Wake(int wakeFd);

// The simulated drivers' answers: tty path and control code -> bytes.
std::mutex& ControlLock() {
  static std::mutex m;
  return m;
}
// Keyed by the resolved tty path that Port keeps, not by the COM name the caller opened.
std::map<std::pair<std::string, uint32_t>, std::vector<uint8_t>>& ControlAnswers() {
  static std::map<std::pair<std::string, uint32_t>, std::vector<uint8_t>> answers;
  return answers;
}
// Drivers that answer through a handler, under the same lock.
std::map<std::pair<std::string, uint32_t>, std::shared_ptr<plat::test::ControlHandler>>&
ControlHandlers() {
  static std::map<std::pair<std::string, uint32_t>, std::shared_ptr<plat::test::ControlHandler>>
      handlers;
  return handlers;
}

}  // namespace

// A port whose last handle goes without Close is closed here.
Port::~Port() {
  // Comes first, so InjectLineErrors can no longer find the port while it is being taken apart.
  Unregister(this);
  if (reader.joinable()) {
    {
      std::lock_guard<std::mutex> guard(lock);
      aborted = true;
    }
    Wake(wakeFd);
    reader.join();
  }
  if (fd >= 0) ::close(fd);
  if (wakeFd >= 0) ::close(wakeFd);
}

namespace {

struct Speed {
  uint32_t rate;
  speed_t code;
};
const Speed kSpeeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

// Exact matches only, with no rounding to a near rate: 9600 gives B9600, while 14400 is not in the
// table and is refused, leaving code untouched.
bool SpeedCode(uint32_t rate, speed_t& code) {
  for (const auto& s : kSpeeds)
    if (s.rate == rate) {
      code = s.code;
      return true;
    }
  return false;
}

// Answers 0 for a code outside the table, which FromTermios takes as a sign to keep the default
// rate of Dcb.
uint32_t SpeedRate(speed_t code) {
  for (const auto& s : kSpeeds)
    if (s.code == code) return s.rate;
  return 0;
}

bool StartsWithPrefix(const std::string& s) {
  return s.size() >= 4 && s[0] == '\\' && s[1] == '\\' && s[2] == '.' && s[3] == '\\';
}

// "COM" followed by digits (any case), with an optional ':'.
bool IsComName(std::string s) {
  if (!s.empty() && s.back() == ':') s.pop_back();
  // Checked after the colon is gone, so at least one digit must remain: "COM1:" passes as "COM1",
  // while "COM:" shrinks to three characters and fails.
  if (s.size() < 4) return false;
  if (std::toupper(static_cast<unsigned char>(s[0])) != 'C' ||
      std::toupper(static_cast<unsigned char>(s[1])) != 'O' ||
      std::toupper(static_cast<unsigned char>(s[2])) != 'M')
    return false;
  for (size_t i = 3; i < s.size(); ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// errno of open() -> the codes callers test for.
uint32_t OpenError(int e) {
  // A missing node and a node without a device both count as "not found", and a port in use counts
  // as "access denied" just like missing rights. CheckPort builds its answers 1 and 2 on these two
  // groups.
  switch (e) {
    case ENOENT:
    case ENXIO:
    case ENODEV:
      return err::kFileNotFound;
    case EBUSY:
    case EWOULDBLOCK:
    case EACCES:
    case EPERM:
      return err::kAccessDenied;
    default:
      return plat::FromErrno(e);
  }
}

// Opens and locks the tty; the descriptor in `fd`.
uint32_t OpenExclusive(const std::string& name, std::string& path, int& fd) {
  fd = -1;
  uint32_t rc = ResolveName(name, path);
  if (rc != err::kSuccess) return rc;
  // O_NOCTTY keeps the tty from becoming the process's controlling terminal. O_NONBLOCK keeps open
  // from waiting for a carrier, and DrainLocked and Write rely on the EAGAIN it brings. O_CLOEXEC
  // keeps programs started with exec from inheriting the descriptor and with it the lock.
  int f = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (f < 0) return OpenError(errno);
  // The lock is the test of exclusivity: it holds between processes, root
  // included, and goes away with the last descriptor (a crash leaves none).
  if (::flock(f, LOCK_EX | LOCK_NB) != 0) {
    // Saved before close, which may overwrite errno.
    int e = errno;
    ::close(f);
    return OpenError(e == EWOULDBLOCK ? EBUSY : e);
  }
  fd = f;
  return err::kSuccess;
}

void Wake(int wakeFd) {
  // Adds to the eventfd's counter. Nothing here reads the counter back, so the descriptor stays
  // readable and each later poll on it, by the reader or by any number of writers, returns at
  // once.
  uint64_t one = 1;
  ssize_t n = ::write(wakeFd, &one, sizeof one);
  (void)n;
}

// Line errors from the driver's counters since the last look.
void CollectCountsLocked(Port& p) {
  if (!p.haveCounts) return;
  serial_icounter_struct now{};
  // A refusal switches the counters off for good; errors can then still arrive through
  // InjectLineErrors.
  if (::ioctl(p.fd, TIOCGICOUNT, &now) != 0) {
    p.haveCounts = false;
    return;
  }
  uint32_t errors = 0;
  // Tests for difference, not growth, so a counter that wraps around is still noticed. Three
  // framing errors since the last look give the same single bit as one.
  if (now.frame != p.counts.frame) errors |= kCeFrame;
  if (now.overrun != p.counts.overrun) errors |= kCeOverrun;
  if (now.parity != p.counts.parity) errors |= kCeRxParity;
  if (now.brk != p.counts.brk) errors |= kCeBreak;
  if (now.buf_overrun != p.counts.buf_overrun) errors |= kCeRxOver;
  p.counts = now;
  if (errors != 0) {
    // Errors are kept regardless of the mask, but events are filtered. A parity error together
    // with a break gives kEvErr and kEvBreak; with a mask of kEvBreak alone, only the break
    // becomes an event, yet ClearError reports both errors.
    p.pendingErrors |= errors;
    uint32_t events = 0;
    if (errors & ~kCeBreak) events |= kEvErr;
    if (errors & kCeBreak) events |= kEvBreak;
    p.pendingEvents |= events & p.mask;
  }
}

// Moves what the tty has into the queue (room permitting) and records the
// events. Marks a hang-up.
void DrainLocked(Port& p) {
  if (p.hungUp || p.closed || p.fd < 0) return;
  char buf[4096];
  bool any = false;
  // Reads until the tty is empty (EAGAIN), the line is lost or the queue is full. What does not
  // fit stays in the tty for a later call.
  while (p.queue.size() < kQueueLimit) {
    size_t room = std::min(sizeof buf, kQueueLimit - p.queue.size());
    ssize_t n = ::read(p.fd, buf, room);
    if (n > 0) {
      p.queue.insert(p.queue.end(), buf, buf + n);
      uint32_t events = kEvRxChar;
      // One kEvRxFlag covers the whole chunk, however often the event character occurs in it.
      if (std::memchr(buf, p.dcb.evtChar, static_cast<size_t>(n)) != nullptr) events |= kEvRxFlag;
      p.pendingEvents |= events & p.mask;
      any = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // End of file or EIO: the other side went away.
    p.hungUp = true;
    break;
  }
  // The counters are looked at only when bytes came in. Errors without data wait for the next
  // input or for ClearError, which looks by itself.
  if (any) CollectCountsLocked(p);
}

void ReaderThrd(Port* p) {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(p->lock);
      // Sleeps while the queue is full. Poll reports unread input for as long as it lasts, so
      // without this wait the loop would spin until a Read makes room.
      p->changed.wait(lock, [p] { return p->aborted || p->queue.size() < kQueueLimit; });
      if (p->aborted || p->hungUp) return;
    }
    // Polls without the lock, so other calls can go on during the endless wait. The use of fd here
    // depends on Close joining this thread before it closes the descriptor.
    pollfd fds[2] = {{p->fd, POLLIN, 0}, {p->wakeFd, POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      std::lock_guard<std::mutex> lock(p->lock);
      p->hungUp = true;
      p->changed.notify_all();
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    std::lock_guard<std::mutex> lock(p->lock);
    DrainLocked(*p);
    // With room left in the queue, DrainLocked stopped because the tty was empty, so a hang-up
    // flag really means the end. With a full queue there may be more to read, and the decision is
    // left to a later round.
    if (!p->hungUp && (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) &&
        p->queue.size() < kQueueLimit)
      p->hungUp = true;  // nothing more to read and the line is down
    p->changed.notify_all();
    if (p->hungUp) return;
  }
}

// Scaled deadlines.
uint64_t DeadlineOf(uint32_t ms) {
  // UINT64_MAX stands for "no limit" throughout, so std::min can combine deadlines without a
  // special case.
  return ms == kInfinite ? UINT64_MAX : plat::clock::Ticks() + ms;
}

// Waits on the port's condition until `deadline` (scaled ms); false when
// the deadline has passed.
bool WaitUntil(Port& p, std::unique_lock<std::mutex>& lock, uint64_t deadline) {
  return plat::clock::WaitNotified(p.changed, lock, deadline);
}

// Tests closed before aborted: Close sets both, and a second handle to a closed port gets "invalid
// handle", while one that was only aborted gets "operation aborted".
uint32_t Usable(const Port* p) {
  if (p == nullptr || p->closed) return err::kInvalidHandle;
  if (p->aborted) return kOperationAborted;
  return err::kSuccess;
}

void ApplyRaw(termios& t) {
  // Turns off every input rewrite that would alter binary data, for example ICRNL making a line
  // feed out of a carriage return, or IXON swallowing the flow control characters.
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                      IXON | IXANY | IUCLC | IMAXBEL);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  // CLOCAL makes the tty ignore the modem status lines, so a cable without carrier works; CREAD
  // switches the receiver on.
  t.c_cflag |= CLOCAL | CREAD;
  // With MIN 1 an empty line answers EAGAIN (the descriptor does not
  // block), so a read of 0 bytes means the line hung up.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
}

// The shadow's start: what termios says, DTR and RTS on.
Dcb FromTermios(const termios& t) {
  Dcb d;
  uint32_t rate = SpeedRate(cfgetospeed(&t));
  // A rate the table does not know leaves the default of Dcb in place, so the shadow always holds
  // a rate from a known source instead of 0.
  if (rate != 0) d.baudRate = rate;
  switch (t.c_cflag & CSIZE) {
    case CS5:
      d.byteSize = 5;
      break;
    case CS6:
      d.byteSize = 6;
      break;
    case CS7:
      d.byteSize = 7;
      break;
    default:
      d.byteSize = 8;
      break;
  }
  if (t.c_cflag & PARENB) {
    bool odd = (t.c_cflag & PARODD) != 0;
    // CMSPAR turns odd and even into mark and space: PARENB with PARODD is odd parity, and the
    // same pair with CMSPAR is mark. ToTermios sets the same combinations.
    if (t.c_cflag & CMSPAR)
      d.parity = odd ? kMarkParity : kSpaceParity;
    else
      d.parity = odd ? kOddParity : kEvenParity;
  }
  d.fParity = (t.c_iflag & INPCK) != 0;
  d.stopBits = (t.c_cflag & CSTOPB) ? kTwoStopBits : kOneStopBit;
  if (t.c_cflag & CRTSCTS) {
    d.fOutxCtsFlow = true;
    d.fRtsControl = kRtsControlHandshake;
  }
  // Open calls ApplyRaw first, which clears IXON, so a fresh port starts with fOutX off. IXOFF is
  // not cleared there, so fInX carries over what the tty had.
  d.fOutX = (t.c_iflag & IXON) != 0;
  d.fInX = (t.c_iflag & IXOFF) != 0;
  d.xonChar = static_cast<char>(t.c_cc[VSTART]);
  d.xoffChar = static_cast<char>(t.c_cc[VSTOP]);
  return d;
}

// Makes all its checks before the first change to t, so a refused block leaves t as it was. It
// changes only the settings a Dcb describes; raw mode and VMIN stay as they are in t.
uint32_t ToTermios(const Dcb& d, termios& t) {
  speed_t speed;
  if (!SpeedCode(d.baudRate, speed)) return err::kInvalidParameter;
  tcflag_t size;
  switch (d.byteSize) {
    case 5:
      size = CS5;
      break;
    case 6:
      size = CS6;
      break;
    case 7:
      size = CS7;
      break;
    case 8:
      size = CS8;
      break;
    default:
      return err::kInvalidParameter;
  }
  if (d.parity > kSpaceParity || d.stopBits > kTwoStopBits) return err::kInvalidParameter;
  if (d.fDtrControl > kDtrControlHandshake || d.fRtsControl > kRtsControlToggle)
    return err::kInvalidParameter;
  cfsetispeed(&t, speed);
  cfsetospeed(&t, speed);
  t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(CSIZE)) | size;
  t.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD | CMSPAR);
  switch (d.parity) {
    case kOddParity:
      t.c_cflag |= PARENB | PARODD;
      break;
    case kEvenParity:
      t.c_cflag |= PARENB;
      break;
    case kMarkParity:
      t.c_cflag |= PARENB | PARODD | CMSPAR;
      break;
    case kSpaceParity:
      t.c_cflag |= PARENB | CMSPAR;
      break;
    default:
      break;
  }
  if (d.fParity) {
    t.c_iflag |= INPCK;
    t.c_iflag &= ~static_cast<tcflag_t>(IGNPAR);
  } else {
    t.c_iflag &= ~static_cast<tcflag_t>(INPCK);
  }
  if (d.stopBits == kOneStopBit)
    t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
  else
    t.c_cflag |= CSTOPB;  // one and a half is two on this line
  // Linux has one flag for both directions of hardware flow control, so asking for either CTS or
  // RTS handshake turns on both. The shadow still shows what the caller asked for.
  if (d.fOutxCtsFlow || d.fRtsControl == kRtsControlHandshake)
    t.c_cflag |= CRTSCTS;
  else
    t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF);
  if (d.fOutX) t.c_iflag |= IXON;
  if (d.fInX) t.c_iflag |= IXOFF;
  t.c_cc[VSTART] = static_cast<cc_t>(d.xonChar);
  t.c_cc[VSTOP] = static_cast<cc_t>(d.xoffChar);
  return err::kSuccess;
}

// DTR and RTS as the control fields say; drivers without modem lines (a
// pty) refuse, which is no error.
void ApplyLines(int fd, const Dcb& d) {
  // Only the "disable" setting lowers a line; enable, handshake and toggle all raise it.
  int dtr = TIOCM_DTR, rts = TIOCM_RTS;
  ::ioctl(fd, d.fDtrControl == kDtrControlDisable ? TIOCMBIC : TIOCMBIS, &dtr);
  ::ioctl(fd, d.fRtsControl == kRtsControlDisable ? TIOCMBIC : TIOCMBIS, &rts);
}

}  // namespace

uint32_t ResolveName(const std::string& name, std::string& path) {
  // An embedded NUL is refused because open takes a C string and would see a shorter name than the
  // one checked here.
  if (name.empty() || name.size() > kMaxName || name.find('\0') != std::string::npos)
    return kInvalidName;
  std::string bare = name;
  while (StartsWithPrefix(bare)) bare.erase(0, 4);
  if (bare.empty()) return kInvalidName;
  // COM names are looked up in the machine model and other names must be absolute paths:
  // "/dev/ttyS0" is taken as it stands, while "ttyS0" is answered with "file not found".
  if (IsComName(bare)) return plat::model::ResolvePort(plat::cp::Wide(bare), path);
  // Native paths only: nothing relative to the working folder.
  if (bare[0] != '/') return err::kFileNotFound;
  path = bare;
  return err::kSuccess;
}

// Tries a real exclusive open and gives it up at once: 0 means the port could be opened, 1 not
// found, 2 in use or no rights, -1 any other failure. The lock is not kept, so another program may
// take the port before a following Open.
int CheckPort(const std::string& name) {
  std::string path;
  int fd;
  uint32_t rc = OpenExclusive(name, path, fd);
  if (rc == err::kSuccess) {
    ::close(fd);
    return 0;
  }
  if (rc == err::kFileNotFound) return 1;
  if (rc == err::kAccessDenied) return 2;
  return -1;
}

uint32_t Open(const std::string& name, PortHandle& out) {
  out.reset();
  uint32_t code;
  if (plat::fault::Take("serial.Open", code)) return code;
  // Owned from the start, so each early return below runs the destructor, which closes the
  // descriptors and thereby releases the lock on the tty.
  auto port = std::make_shared<Port>();
  uint32_t rc = OpenExclusive(name, port->path, port->fd);
  if (rc != err::kSuccess) return rc;
  termios t{};
  if (::tcgetattr(port->fd, &t) != 0) return plat::FromErrno(errno);
  ApplyRaw(t);
  if (::tcsetattr(port->fd, TCSANOW, &t) != 0) return plat::FromErrno(errno);
  port->dcb = FromTermios(t);
  // Takes the present totals as the starting point, so errors from before this open are not
  // reported.
  if (::ioctl(port->fd, TIOCGICOUNT, &port->counts) != 0) port->haveCounts = false;
  port->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (port->wakeFd < 0) return plat::FromErrno(errno);
  try {
    port->reader = std::thread(ReaderThrd, port.get());
  } catch (const std::system_error&) {
    return err::kNotEnoughMemory;
  }
  {
    std::lock_guard<std::mutex> lock(RegistryLock());
    // Listed only once nothing can fail any more, so the test hook does not meet a half-built
    // port.
    Registry().push_back(port.get());
  }
  out = std::move(port);
  return err::kSuccess;
}

void Abort(const PortHandle& port) {
  if (!port) return;
  std::lock_guard<std::mutex> lock(port->lock);
  if (port->aborted) return;
  port->aborted = true;
  // Both signals are needed: the eventfd ends the polls of the reader and the writers, the
  // condition ends the waits of Read, CompleteWait and a reader with a full queue.
  Wake(port->wakeFd);
  port->changed.notify_all();
}

void Close(PortHandle& port) {
  if (!port) return;
  Abort(port);
  // Joined without holding the lock, since the reader needs that lock to see the abort and leave.
  if (port->reader.joinable()) port->reader.join();
  {
    std::unique_lock<std::mutex> lock(port->lock);
    // Writers have been woken by Abort; the last one to leave brings the count to 0 and signals.
    // Only then can the descriptor be closed.
    port->changed.wait(lock, [&] { return port->activeWrites == 0; });
    port->closed = true;
    if (port->fd >= 0) ::close(port->fd);  // the lock goes with it
    port->fd = -1;
  }
  // Called after the port's lock is released, to keep the order of RegistryLock before port lock.
  Unregister(port.get());
  port.reset();
}

uint32_t SetupQueues(const PortHandle& port, uint32_t inQueue, uint32_t outQueue) {
  uint32_t code;
  if (plat::fault::Take("serial.SetupQueues", code)) return code;
  if (!port) return err::kInvalidHandle;
  std::lock_guard<std::mutex> lock(port->lock);
  if (uint32_t rc = Usable(port.get())) return rc;
  if (inQueue != 0) port->inQueue = inQueue;
  if (outQueue != 0) port->outQueue = outQueue;
  return err::kSuccess;
}

uint32_t GetState(const PortHandle& port, Dcb& out) {
  if (!port) return err::kInvalidHandle;
  std::lock_guard<std::mutex> lock(port->lock);
  if (uint32_t rc = Usable(port.get())) return rc;
  out = port->dcb;
  return err::kSuccess;
}

uint32_t SetState(const PortHandle& port, const Dcb& dcb) {
  uint32_t code;
  if (plat::fault::Take("serial.SetState", code)) return code;
  if (!port) return err::kInvalidHandle;
  std::lock_guard<std::mutex> lock(port->lock);
  if (uint32_t rc = Usable(port.get())) return rc;
  termios t{};
  // Starts from the tty's present settings, so the raw mode set by Open survives and only the
  // fields of the Dcb change.
  if (::tcgetattr(port->fd, &t) != 0) return plat::FromErrno(errno);
  if (uint32_t rc = ToTermios(dcb, t)) return rc;
  if (::tcsetattr(port->fd, TCSANOW, &t) != 0) return plat::FromErrno(errno);
  ApplyLines(port->fd, dcb);
  port->dcb = dcb;
  return err::kSuccess;
}

uint32_t GetTimeouts(const PortHandle& port, CommTimeouts& out) {
  if (!port) return err::kInvalidHandle;
  std::lock_guard<std::mutex> lock(port->lock);
  if (uint32_t rc = Usable(port.get())) return rc;
  out = port->timeouts;
  return err::kSuccess;
}

uint32_t SetTimeouts(const PortHandle& port, const CommTimeouts& timeouts) {
  uint32_t code;
  if (plat::fault::Take("serial.SetTimeouts", code)) return code;
  if (!port) return err::kInvalidHandle;
  std::lock_guard<std::mutex> lock(port->lock);
  if (uint32_t rc = Usable(port.get())) return rc;
  port->timeouts = timeouts;
  return err::kSuccess;
}

uint32_t SetMask(const PortHandle& port, uint32_t mask) {
  uint32_t code;
  if (plat::fault::Take("serial.SetMask", code)) return code;
  if (!port) return err::kInvalidHandle;
  std::lock_guard<std::mutex> lock(port->lock);
  if (uint32_t rc = Usable(port.get())) return rc;
  port->mask = mask & kEvAll;
  // Events gathered under the old mask are dropped, and the new generation ends a wait in
  // progress. With a ticket of generation 1, this call makes it 2, and CompleteWait returns
  // success with events 0, even if the mask value is the same.
  port->pendingEvents = 0;
  ++port->maskGeneration;
  port->changed.notify_all();
  return err::kSuccess;
}

uint32_t GetMask(const PortHandle& port, uint32_t& mask) {
  if (!port) return err::kInvalidHandle;
  std::lock_guard<std::mutex> lock(port->lock);
  if (uint32_t rc = Usable(port.get())) return rc;
  mask = port->mask;
  return err::kSuccess;
}

uint32_t StartWait(const PortHandle& port, WaitTicket& ticket) {
  uint32_t code;
  if (plat::fault::Take("serial.WaitEvent", code)) return code;
  if (!port) return err::kInvalidHandle;
  std::lock_guard<std::mutex> lock(port->lock);
  if (uint32_t rc = Usable(port.get())) return rc;
  // One wait at a time: a second is refused until the first completes or EndWait gives it up.
  if (port->waitActive) return err::kInvalidParameter;
  port->waitActive = true;
  ticket.generation = port->maskGeneration;
  ticket.active = true;
  return err::kSuccess;
}

// Finishes a wait begun by StartWait. A time-out leaves the ticket active, so the caller can call
// again with it or drop it through EndWait; the other results of the loop end the wait.
uint32_t CompleteWait(const PortHandle& port, WaitTicket& ticket, uint32_t& events,
                      uint32_t timeoutMs) {
  events = 0;
  if (!port || !ticket.active) return err::kInvalidHandle;
  const uint64_t deadline = DeadlineOf(timeoutMs);
  std::unique_lock<std::mutex> lock(port->lock);
  auto finish = [&](uint32_t rc) {
    port->waitActive = false;
    ticket.active = false;
    return rc;
  };
  for (;;) {
    if (port->aborted) return finish(kOperationAborted);  // Close aborts first
    if (port->maskGeneration != ticket.generation) return finish(err::kSuccess);
    DrainLocked(*port);
    // Tested before hungUp, so events that came in ahead of a lost line are still reported.
    uint32_t ready = port->pendingEvents & port->mask;
    if (ready != 0) {
      port->pendingEvents = 0;
      events = ready;
      return finish(err::kSuccess);
    }
    if (port->hungUp) return finish(kDeviceNotConnected);
    if (!WaitUntil(*port, lock, deadline)) return err::kTimeout;
  }
}

void EndWait(const PortHandle& port, WaitTicket& ticket) {
  if (!port || !ticket.active) return;
  std::lock_guard<std::mutex> lock(port->lock);
  port->waitActive = false;
  ticket.active = false;
}

uint32_t WaitEvent(const PortHandle& port, uint32_t& events, uint32_t timeoutMs) {
  events = 0;
  WaitTicket ticket;
  if (uint32_t rc = StartWait(port, ticket)) return rc;
  uint32_t rc = CompleteWait(port, ticket, events, timeoutMs);
  // Only a time-out leaves the wait open. Without this the port would refuse the next StartWait.
  if (rc == err::kTimeout) EndWait(port, ticket);
  return rc;
}

uint32_t Read(const PortHandle& port, void* buffer, size_t length, size_t& got, uint32_t waitMs) {
  got = 0;
  uint32_t code;
  if (plat::fault::Take("serial.Read", code)) return code;
  if (!port) return err::kInvalidHandle;
  std::unique_lock<std::mutex> lock(port->lock);
  if (uint32_t rc = Usable(port.get())) return rc;
  const CommTimeouts to = port->timeouts;
  // This combination means "take what is there": the loop drains once and returns, even with 0
  // bytes, and waitMs plays no part.
  const bool immediate = to.readIntervalTimeout == kMaxDword &&
                         to.readTotalTimeoutMultiplier == 0 && to.readTotalTimeoutConstant == 0;
  // MAXDWORD interval and multiplier with a constant: the first byte ends it.
  const bool firstByte =
      to.readIntervalTimeout == kMaxDword && to.readTotalTimeoutMultiplier == kMaxDword &&
      to.readTotalTimeoutConstant != 0 && to.readTotalTimeoutConstant != kMaxDword;
  uint64_t total = UINT64_MAX;
  if (firstByte) {
    total = plat::clock::Ticks() + to.readTotalTimeoutConstant;
  } else if (!immediate &&
             (to.readTotalTimeoutMultiplier != 0 || to.readTotalTimeoutConstant != 0)) {
    // Computed in 64 bits, as the product may exceed 32. Multiplier 2, length 100 and constant 50
    // allow 250 ms for the whole read.
    total = plat::clock::Ticks() + static_cast<uint64_t>(to.readTotalTimeoutMultiplier) * length +
            to.readTotalTimeoutConstant;
  }
  const uint32_t interval =
      (immediate || firstByte || to.readIntervalTimeout == kMaxDword) ? 0 : to.readIntervalTimeout;
  const uint64_t wait = DeadlineOf(waitMs);
  uint64_t lastByte = 0;
  auto* out = static_cast<char*>(buffer);
  for (;;) {
    if (port->aborted) return kOperationAborted;
    DrainLocked(*port);
    size_t take = std::min(length - got, port->queue.size());
    if (take > 0) {
      // Noted before the bytes are removed, since the reader sleeps only on a full queue;
      // otherwise there is no need to wake it.
      const bool wasFull = port->queue.size() >= kQueueLimit;
      std::copy_n(port->queue.begin(), take, out + got);
      port->queue.erase(port->queue.begin(), port->queue.begin() + static_cast<long>(take));
      got += take;
      lastByte = plat::clock::Ticks();
      if (wasFull) port->changed.notify_all();  // the reader may go on
    }
    if (got == length) return err::kSuccess;
    // What came before a hang-up is still delivered; then the error.
    if (port->hungUp) return got > 0 ? err::kSuccess : kDeviceNotConnected;
    if (immediate || (got > 0 && firstByte)) return err::kSuccess;
    uint64_t own = total;
    // The gap limit counts from the last bytes taken and starts only after the first. With a total
    // limit at tick 1250, an interval of 20 and bytes taken at 1100, the read ends at 1120 unless
    // more come. With no bytes yet, only the total limit applies.
    if (interval != 0 && got > 0) own = std::min(own, lastByte + interval);
    if (!WaitUntil(*port, lock, std::min(own, wait))) {
      // The port's own limits end the read with what came; the caller's
      // bound is a time-out.
      return wait < own ? err::kTimeout : err::kSuccess;
    }
  }
}

uint32_t Write(const PortHandle& port, const void* buffer, size_t length, size_t& put,
               uint32_t waitMs) {
  put = 0;
  uint32_t code;
  if (plat::fault::Take("serial.Write", code)) return code;
  if (!port) return err::kInvalidHandle;
  int fd, wakeFd;
  uint64_t total = UINT64_MAX;
  {
    std::lock_guard<std::mutex> lock(port->lock);
    if (uint32_t rc = Usable(port.get())) return rc;
    if (port->hungUp) return kDeviceNotConnected;
    const CommTimeouts& to = port->timeouts;
    if (to.writeTotalTimeoutMultiplier != 0 || to.writeTotalTimeoutConstant != 0)
      total = plat::clock::Ticks() +
              static_cast<uint64_t>(to.writeTotalTimeoutMultiplier) * length +
              to.writeTotalTimeoutConstant;
    fd = port->fd;
    wakeFd = port->wakeFd;
    // Counted under the same lock as the Usable check, so Close cannot slip in between and close
    // the descriptor just copied.
    ++port->activeWrites;
  }
  const uint64_t wait = DeadlineOf(waitMs);
  const auto* in = static_cast<const char*>(buffer);
  uint32_t rc = err::kSuccess;
  while (put < length) {
    ssize_t n = ::write(fd, in + put, length - put);
    if (n > 0) {
      put += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      rc = errno == EIO ? kDeviceNotConnected : plat::FromErrno(errno);
      break;
    }
    uint64_t deadline = std::min(total, wait);
    // Checked after a failed attempt to write, so even an expired limit allows one try, and bytes
    // the tty can take at once are still sent.
    if (deadline != UINT64_MAX && plat::clock::Ticks() >= deadline) {
      // The earlier limit decides the result. The port's own limit at 300 against the caller's at
      // 500 gives success with a short put; the reverse gives a time-out, and so does a tie. The
      // bytes already sent stay counted in put.
      rc = (wait != UINT64_MAX && wait <= total) ? err::kTimeout : err::kSuccess;
      break;
    }
    pollfd fds[2] = {{fd, POLLOUT, 0}, {wakeFd, POLLIN, 0}};
    if (plat::clock::Poll(fds, 2, deadline) < 0) {
      rc = plat::FromErrno(errno);
      break;
    }
    if (fds[1].revents != 0) {
      rc = kOperationAborted;
      break;
    }
    if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
      rc = kDeviceNotConnected;
      break;
    }
  }
  std::lock_guard<std::mutex> lock(port->lock);
  if (--port->activeWrites == 0) port->changed.notify_all();
  return rc;
}

uint32_t ClearError(const PortHandle& port, uint32_t& errors) {
  errors = 0;
  uint32_t code;
  if (plat::fault::Take("serial.ClearError", code)) return code;
  if (!port) return err::kInvalidHandle;
  std::lock_guard<std::mutex> lock(port->lock);
  if (uint32_t rc = Usable(port.get())) return rc;
  // Looks at the counters now, so errors that came without any data are included. Reading the
  // errors also clears them.
  if (!port->hungUp) CollectCountsLocked(*port);
  errors = port->pendingErrors;
  port->pendingErrors = 0;
  return err::kSuccess;
}

uint32_t DeviceControl(const PortHandle& port, uint32_t code, const void* /*in*/, size_t /*inSize*/,
                       void* out, size_t outSize, size_t& returned) {
  returned = 0;
  uint32_t fault;
  if (plat::fault::Take("serial.DeviceControl", fault)) return fault;
  if (!port) return err::kInvalidHandle;
  if (out == nullptr && outSize != 0) return err::kInvalidParameter;
  std::string path;
  {
    std::lock_guard<std::mutex> lock(port->lock);
    if (uint32_t rc = Usable(port.get())) return rc;
    if (port->hungUp) return kDeviceNotConnected;
    path = port->path;
  }
  // A shared copy lets the handler run after ControlLock is released. It may then call the hooks
  // below itself, and it stays alive if another thread replaces it meanwhile.
  std::shared_ptr<plat::test::ControlHandler> handler;
  std::vector<uint8_t> answer;
  {
    std::lock_guard<std::mutex> lock(ControlLock());
    const auto h = ControlHandlers().find({path, code});
    // A handler goes before a fixed answer for the same path and code.
    if (h != ControlHandlers().end()) {
      handler = h->second;
    } else {
      const auto it = ControlAnswers().find({path, code});
      if (it == ControlAnswers().end()) return err::kInvalidFunction;
      answer = it->second;
    }
  }
  if (handler) {
    if (uint32_t rc = (*handler)(answer)) return rc;
    // A fixed answer was measured when it was set; a handler's answer can only be measured here.
    if (answer.size() > kMaxControlAnswer) return err::kInsufficientBuffer;
  }
  // All or nothing: an answer that does not fit is not cut short, and returned stays 0.
  if (answer.size() > outSize) return err::kInsufficientBuffer;
  if (!answer.empty()) std::memcpy(out, answer.data(), answer.size());
  returned = answer.size();
  return err::kSuccess;
}

}  // namespace plat::serial

namespace plat::test {

bool SetControlAnswer(const std::string& path, uint32_t code, const std::vector<uint8_t>& answer) {
  using namespace plat::serial;
  // Refused before anything is stored, so an earlier answer for the same key stays in force.
  if (answer.size() > kMaxControlAnswer) return false;
  std::lock_guard<std::mutex> lock(ControlLock());
  ControlAnswers()[{path, code}] = answer;
  return true;
}

void ClearControlAnswer(const std::string& path, uint32_t code) {
  using namespace plat::serial;
  std::lock_guard<std::mutex> lock(ControlLock());
  ControlAnswers().erase({path, code});
  ControlHandlers().erase({path, code});
}

void ClearControlAnswers() {
  using namespace plat::serial;
  std::lock_guard<std::mutex> lock(ControlLock());
  ControlAnswers().clear();
  ControlHandlers().clear();
}

void SetControlHandler(const std::string& path, uint32_t code, ControlHandler handler) {
  using namespace plat::serial;
  std::lock_guard<std::mutex> lock(ControlLock());
  // An empty handler means removal. A fixed answer for the key is left alone and takes effect
  // again.
  if (!handler) {
    ControlHandlers().erase({path, code});
    return;
  }
  ControlHandlers()[{path, code}] = std::make_shared<ControlHandler>(std::move(handler));
}

void ClearControlHandler(const std::string& path, uint32_t code) {
  using namespace plat::serial;
  std::lock_guard<std::mutex> lock(ControlLock());
  ControlHandlers().erase({path, code});
}

// Acts on each open port with this resolved path as if the driver had counted the errors, with the
// same split into errors and masked events as CollectCountsLocked. Answers how many ports were
// reached, 0 if none is open.
int InjectLineErrors(const std::string& path, uint32_t errors) {
  using namespace plat::serial;
  int reached = 0;
  std::lock_guard<std::mutex> registry(RegistryLock());
  for (Port* p : Registry()) {
    if (p->path != path) continue;
    std::lock_guard<std::mutex> lock(p->lock);
    if (p->closed || p->aborted) continue;
    p->pendingErrors |= errors;
    uint32_t events = 0;
    if (errors & ~kCeBreak) events |= kEvErr;
    if (errors & kCeBreak) events |= kEvBreak;
    p->pendingEvents |= events & p->mask;
    // Wakes a CompleteWait at once; no byte arrives here that would make the reader do it.
    p->changed.notify_all();
    ++reached;
  }
  return reached;
}

}  // namespace plat::test

// The simulated modem's hardware side: the pseudo-terminal, the answer
// thread, faults, the transcript and the device nodes in the machine model.

#include "tools/modemsim/ModemSim.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>

#include "platform/clock/Clock.h"
#include "platform/cp/CodePage.h"
#include "platform/model/Model.h"
#include "platform/serial/Serial.h"
#include "tools/modemsim/Dialect.h"
#include "tools/modemsim/Internal.h"

namespace kc::modemsim {

namespace Impl {

namespace {

// Past this many entries the oldest are dropped, so a long run keeps its latest part.
constexpr size_t kTranscriptLimit = 10000;
constexpr size_t kLineLimit = 4096;  // a longer command line is thrown away
// Characters past this are ignored, but unlike an overlong line the text kept so far still goes to
// the interpreter.
constexpr size_t kPduLimit = 4096;
constexpr char kCtrlZ = 0x1A;
constexpr char kEsc = 0x1B;
// Real time a piece of a split write waits before the next one, and the
// longest a write waits for a reader that does not read.
constexpr auto kPiecePause = std::chrono::microseconds(500);
// Handed straight to poll, so this is real time too, not scaled time.
constexpr int kWriteStallMs = 2000;

// Leaves -1 behind, so closing twice does nothing the second time and a plain sign test tells
// whether the descriptor is open.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Raw mode stops the terminal layer from echoing, translating line ends or turning control bytes
// into signals, which would alter what the modem and its user send each other.
void MakeRaw(int fd) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return;
  ::cfmakeraw(&t);
  ::tcsetattr(fd, TCSANOW, &t);
}

// Eight upper-case hex digits of a name (FNV-1a), the per-modem part of
// the instance ids.
std::wstring Hash8(const std::wstring& text) {
  uint32_t h = 2166136261u;
  for (wchar_t c : text) {
    // Upper-casing first gives com5 and COM5 the same hash, in line with SameId.
    h ^= static_cast<uint32_t>(std::towupper(c));
    h *= 16777619u;
  }
  // Room for eight digits and the ending null.
  wchar_t out[9];
  std::swprintf(out, 9, L"%08X", h);
  return out;
}

// Instance ids are compared without regard to case.
bool SameId(const std::wstring& a, const std::wstring& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](wchar_t x, wchar_t y) { return std::towupper(x) == std::towupper(y); });
}

// A fault waits in the list until OnLine meets a line with its prefix, and is then removed unless
// `every` is set. kDelay uses ms, kInject and kAnswer use line, and kCut uses bytes.
struct Fault {
  enum class Kind { kDrop, kDelay, kInject, kCut, kAnswer } kind;
  std::string prefix;
  uint64_t ms = 0;
  std::string line;
  size_t bytes = 0;
  bool every = false;  // stays for every matching line
};

Fault MakeFault(Fault::Kind kind, const std::string& prefix, uint64_t ms = 0,
                const std::string& line = "", size_t bytes = 0, bool every = false) {
  Fault f{kind, prefix, ms, line, bytes, every};
  return f;
}

// One piece of output with the transcript line it stands for (empty: none).
struct Segment {
  std::string bytes;
  std::string transcript;
};

// Raw answer text as segments: one per line with its line ends, each with
// its transcript entry.
std::vector<Segment> RawSegments(const std::string& raw) {
  // A segment ends where text starts again after a line end, so leading line ends stay with the
  // line that follows them. "\r\nA\r\nOK\r\n" becomes "\r\nA\r\n" with the entry "< A", then
  // "OK\r\n" with "< OK".
  std::vector<Segment> segments;
  std::string bytes, line;
  for (char c : raw) {
    if (c != '\r' && c != '\n' && !line.empty() && !bytes.empty() &&
        (bytes.back() == '\r' || bytes.back() == '\n')) {
      segments.push_back(Segment{bytes, "< " + line});
      bytes.clear();
      line.clear();
    }
    bytes.push_back(c);
    if (c != '\r' && c != '\n') line.push_back(c);
  }
  // Line ends alone are sent without a transcript entry, and an empty answer gives no segment at
  // all.
  if (!bytes.empty()) segments.push_back(Segment{bytes, line.empty() ? "" : "< " + line});
  return segments;
}

}  // namespace

class Modem;

// What the serial layer's driver handlers reach: the modem while its pty is
// open, null after (a handler may outlive the pty by one call).
struct DriverLink {
  std::mutex lock;
  Modem* modem = nullptr;
};

// One answer thread reads the pty and answers, while tests call in from other threads. Locks are
// taken in the order plugLock, writeLock, lock, and a driver link's lock also comes before lock.
// Record, WriteRaw and TtyPathLocked take lock themselves, so calling them with it held would
// deadlock.
class Modem {
 public:
  explicit Modem(const Options& options);
  ~Modem();

  Options options;
  std::wstring group, portId, modemId, cdromId, portInterfacePath;

  mutable std::mutex lock;  // state, faults, transcript, split settings, holder, interpreter
  // Notified when the transcript grows and when the modem stops; WaitForTranscript and WaitScaled
  // both wait on it.
  mutable std::condition_variable changed;
  State state;
  Interpreter interpreter;
  std::vector<Fault> faults;
  bool silent = false;  // SetSilent: no line is echoed or carried out
  std::deque<std::string> transcript;
  size_t split = 0;
  bool splitRandom = false;
  // The fixed seed makes random splits repeat from run to run.
  std::mt19937 rng{12345};
  int holder = -1;

  std::mutex plugLock;  // Plug / Unplug / destruction, one at a time
  bool plugged = false;
  // Stays true while unplugged, because Unplug marks the nodes absent without removing them.
  bool published = false;

  std::mutex writeLock;  // every write; guards master
  // -1 while unplugged, in which case WriteRaw drops its bytes.
  int master = -1;
  int keeper = -1;  // our own open slave: the master never sees a hang-up
  int wake = -1;    // eventfd, signalled once to stop
  std::string tty;  // guarded by lock
  // The driver's control codes served on `tty` (OpenPty to ClosePty).
  std::shared_ptr<DriverLink> driver;
  std::string driverTty;
  std::thread thread;
  // Atomic because Run and OnBytes read it without the lock.
  std::atomic<bool> stop{false};

  // Answer thread only.
  std::string pendingLine;
  bool inPrompt = false;
  std::string pendingPdu;
  // Bytes the current exchange may still send: empty means no cut, and 0 means the rest is
  // swallowed.
  std::optional<size_t> cutLeft;
  std::string injectLine;

  std::string TtyPathLocked() const {
    std::lock_guard<std::mutex> l(lock);
    return tty;
  }
  void OpenPty();
  void StartThread();
  void ClosePty();
  const Dialect& Speaks() const { return options.dialect ? *options.dialect : GenericDialect(); }
  void ServeDriver();
  void EndDriver();
  // One control request to the driver of `link`'s modem.
  static uint32_t AnswerControl(DriverLink& link, uint32_t code, std::vector<uint8_t>& answer);
  void Publish();
  void Unpublish();

  void Record(const std::string& entry);
  void Record(const std::vector<Segment>& segments);
  void WriteRaw(const std::string& bytes);
  void Output(std::vector<Segment> segments);  // through the current exchange's faults
  void SendLines(const std::vector<std::string>& lines);
  bool WaitScaled(uint64_t ms);

  void Run();
  void OnBytes(const char* data, size_t size);
  void OnLine(const std::string& line);
  void OnPdu(const std::string& pdu, bool cancelled);
  void SendReply(const Reply& reply);
};

// The pty comes first because Publish needs its path, and the thread last, so that a failed
// Publish leaves no thread to stop.
Modem::Modem(const Options& o)
    : options(o), state(o.state), interpreter(o.dialect ? *o.dialect : GenericDialect()) {
  group = options.group.empty() ? L"modemsim-" + options.portName : options.group;
  const std::wstring hash = Hash8(options.portName);
  portId = L"USB\\" + options.usbId + L"&MI_02\\6&" + hash + L"&0&0002";
  if (!options.modemPortName.empty())
    modemId = L"USB\\" + options.usbId + L"&MI_00\\6&" + hash + L"&0&0000";
  if (options.cdrom)
    cdromId = L"USBSTOR\\CDROM&VEN_GENERIC&PROD_MASS_STORAGE&REV_2.31\\7&" +
              Hash8(L"cd" + options.portName) + L"&0&" + hash + L"&0";
  OpenPty();
  try {
    if (options.publish) Publish();
  } catch (...) {
    // The destructor does not run for a constructor that throws, so the descriptors and driver
    // handlers are released here.
    ClosePty();
    throw;
  }
  StartThread();
  plugged = true;
}

Modem::~Modem() {
  std::lock_guard<std::mutex> guard(plugLock);
  // This joins the answer thread, so nothing runs on the members while the rest is torn down.
  ClosePty();
  {
    std::lock_guard<std::mutex> l(lock);
    CloseFd(holder);
  }
  // An exception leaving a destructor would end the program, so a failed removal of the nodes is
  // ignored.
  try {
    Unpublish();
  } catch (...) {
  }
}

// Works on local descriptors and stores them only when everything has succeeded. Each failure
// closes what was opened so far, and saves errno first because close can change it.
void Modem::OpenPty() {
  int m = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m < 0) throw std::runtime_error(std::string("posix_openpt: ") + std::strerror(errno));
  char name[128];
  if (::grantpt(m) != 0 || ::unlockpt(m) != 0 || ::ptsname_r(m, name, sizeof name) != 0) {
    const int e = errno;
    ::close(m);
    throw std::runtime_error(std::string("pty setup: ") + std::strerror(e));
  }
  int k = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (k < 0) {
    const int e = errno;
    ::close(m);
    throw std::runtime_error(std::string("open ") + name + ": " + std::strerror(e));
  }
  MakeRaw(k);
  MakeRaw(m);
  ::fcntl(m, F_SETFL, ::fcntl(m, F_GETFL) | O_NONBLOCK);
  // Nothing ever reads this counter, so one signal keeps it readable for both polls that watch it,
  // in Run and in WriteRaw.
  int w = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (w < 0) {
    const int e = errno;
    ::close(k);
    ::close(m);
    throw std::runtime_error(std::string("eventfd: ") + std::strerror(e));
  }
  {
    std::lock_guard<std::mutex> guard(writeLock);
    master = m;
    keeper = k;
    wake = w;
  }
  {
    std::lock_guard<std::mutex> l(lock);
    tty = name;
  }
  // Comes after tty is set and the lock released, since ServeDriver reads the path under that
  // lock.
  ServeDriver();
}

uint32_t Modem::AnswerControl(DriverLink& link, uint32_t code, std::vector<uint8_t>& answer) {
  // Held until the handler returns, so EndDriver has to wait and the modem cannot go away in the
  // middle of a request.
  std::lock_guard<std::mutex> held(link.lock);
  if (!link.modem) return plat::serial::kDeviceNotConnected;
  Modem& m = *link.modem;
  std::lock_guard<std::mutex> l(m.lock);
  const ControlHandler* handler = m.Speaks().FindControl(code);
  if (!handler) return 1;  // ERROR_INVALID_FUNCTION
  // Runs under the state's lock, so a handler must not call anything that takes it again.
  return (*handler)(m.state, answer);
}

void Modem::ServeDriver() {
  const std::vector<uint32_t> codes = Speaks().ControlCodes();
  // Without codes `driver` stays null, which tells EndDriver that there is nothing to undo.
  if (codes.empty()) return;
  driver = std::make_shared<DriverLink>();
  driver->modem = this;
  driverTty = TtyPathLocked();
  for (uint32_t code : codes) {
    // Each handler holds its own share of the link, so a call that comes late still finds a link,
    // with a null modem, and reports the device as not connected.
    plat::test::SetControlHandler(driverTty, code,
                                  [link = driver, code](std::vector<uint8_t>& out) {
                                    return AnswerControl(*link, code, out);
                                  });
  }
}

void Modem::EndDriver() {
  if (!driver) return;
  {
    std::lock_guard<std::mutex> held(driver->lock);
    // Taking the lock waits for a request in progress; from here on no handler reaches this modem.
    driver->modem = nullptr;
  }
  for (uint32_t code : Speaks().ControlCodes()) plat::test::ClearControlHandler(driverTty, code);
  driver.reset();
}

// Drops half-typed input and faults left from before an unplug. The previous thread must have been
// joined, because assigning over a running std::thread ends the program; with no thread yet, these
// fields need no lock.
void Modem::StartThread() {
  stop = false;
  pendingLine.clear();
  pendingPdu.clear();
  inPrompt = false;
  cutLeft.reset();
  injectLine.clear();
  thread = std::thread([this] { Run(); });
}

// Must run without lock held and not on the answer thread, which it joins. A second call finds
// closed descriptors and no thread, and does nothing harmful to them.
void Modem::ClosePty() {
  EndDriver();
  {
    // The flag is set under the lock that scaled waits use, so that no
    // wait misses it.
    std::lock_guard<std::mutex> l(lock);
    stop = true;
  }
  changed.notify_all();
  // The notification ends a scaled wait and the eventfd ends a poll; the thread may be in either,
  // so both are needed.
  if (wake >= 0) {
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }
  // Joined before the descriptors close, since Run uses them without writeLock. That lock then
  // waits for a write from another thread, which the eventfd cuts short.
  if (thread.joinable()) thread.join();
  std::lock_guard<std::mutex> guard(writeLock);
  CloseFd(master);
  CloseFd(keeper);
  CloseFd(wake);
}

void Modem::Publish() {
  namespace model = plat::model;
  std::vector<model::Device> nodes;
  model::Device port =
      model::MakeComPort(portId, options.description, options.portName, TtyPathLocked());
  port.group = group;
  port.manufacturer = port.providerName = options.manufacturer;
  port.service = L"usbser";
  port.driverVersion = L"1.0.0.0";
  port.driverDate = L"1-1-2012";
  nodes.push_back(port);
  if (!modemId.empty()) {
    // Without modemOnPty the modem node gets an empty tty path.
    model::Device modem = model::MakeModem(modemId, options.modemDescription, options.modemPortName,
                                           options.modemOnPty ? TtyPathLocked() : std::string());
    modem.friendlyName = options.modemDescription;
    modem.group = group;
    modem.manufacturer = modem.providerName = options.manufacturer;
    modem.service = L"usbser";
    nodes.push_back(modem);
  }
  if (!cdromId.empty()) {
    model::Device cd = model::MakeCdrom(cdromId, options.cdromDescription);
    cd.friendlyName = options.cdromFriendlyName;
    cd.group = group;
    nodes.push_back(cd);
  }
  // All nodes go in with a single edit, so the port, modem and CD-ROM appear together.
  const uint32_t rc = model::Edit([&](model::State& s) {
    // Nodes a simulator that ended without cleaning up left behind are replaced.
    for (const auto& n : nodes)
      s.devices.erase(std::remove_if(s.devices.begin(), s.devices.end(),
                                     [&](const model::Device& d) {
                                       return SameId(d.instanceId, n.instanceId);
                                     }),
                      s.devices.end());
    s.devices.insert(s.devices.end(), nodes.begin(), nodes.end());
    return 0u;
  });
  if (rc != 0)
    throw std::runtime_error("the machine model refused the modem's device nodes (error " +
                             std::to_string(rc) + ")");
  published = true;
  // The interface path is taken from the node as the model stored it, and stays empty if that node
  // has no interface.
  model::Device back;
  if (model::GetDevice(portId, back) == 0 && !back.interfaces.empty())
    portInterfacePath = back.interfaces[0].path;
}

void Modem::Unpublish() {
  if (!published) return;
  published = false;
  std::vector<std::wstring> ids{portId};
  if (!modemId.empty()) ids.push_back(modemId);
  if (!cdromId.empty()) ids.push_back(cdromId);
  plat::model::Edit([&](plat::model::State& s) {
    // Removes by instance id rather than by group, so other devices that share the group stay.
    s.devices.erase(std::remove_if(s.devices.begin(), s.devices.end(),
                                   [&](const plat::model::Device& d) {
                                     return std::any_of(ids.begin(), ids.end(),
                                                        [&](const std::wstring& id) {
                                                          return SameId(id, d.instanceId);
                                                        });
                                   }),
                    s.devices.end());
    return 0u;
  });
}

void Modem::Record(const std::string& entry) {
  {
    std::lock_guard<std::mutex> l(lock);
    transcript.push_back(entry);
    while (transcript.size() > kTranscriptLimit) transcript.pop_front();
  }
  changed.notify_all();
}

void Modem::Record(const std::vector<Segment>& segments) {
  {
    std::lock_guard<std::mutex> l(lock);
    // Echoes and cut-off pieces carry no transcript text and are passed over.
    for (const auto& s : segments)
      if (!s.transcript.empty()) transcript.push_back(s.transcript);
    while (transcript.size() > kTranscriptLimit) transcript.pop_front();
  }
  changed.notify_all();
}

// writeLock is held for the whole text, so output from two threads never mixes within it. If the
// port is gone or nobody reads, the rest is dropped without an error.
void Modem::WriteRaw(const std::string& bytes) {
  if (bytes.empty()) return;
  std::lock_guard<std::mutex> guard(writeLock);
  if (master < 0) return;
  size_t done = 0;
  while (done < bytes.size()) {
    size_t piece = bytes.size() - done;
    {
      // Read again for each piece, so SetSplit also takes hold in a write under way. Ten bytes
      // with a split of 4 go out as 4, 4 and 2; random sizes run from 1 to split, or to 16 when
      // split is 0.
      std::lock_guard<std::mutex> l(lock);
      if (splitRandom) {
        std::uniform_int_distribution<size_t> pick(1, split ? split : 16);
        piece = std::min(piece, pick(rng));
      } else if (split) {
        piece = std::min(piece, split);
      }
    }
    // One piece, whole, unless nobody reads for too long or we stop.
    size_t sent = 0;
    while (sent < piece) {
      const ssize_t n = ::write(master, bytes.data() + done + sent, piece - sent);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return;
      // The master does not block, so a full buffer is waited for here; watching the eventfd as
      // well keeps ClosePty from waiting out the whole stall time.
      pollfd fds[2] = {{master, POLLOUT, 0}, {wake, POLLIN, 0}};
      const int rc = ::poll(fds, 2, kWriteStallMs);
      if (rc <= 0 || (fds[1].revents & POLLIN)) return;
    }
    done += piece;
    if (done < bytes.size() && (split || splitRandom)) std::this_thread::sleep_for(kPiecePause);
  }
}

void Modem::Output(std::vector<Segment> segments) {
  // The budget runs on across the calls of one exchange. With 10 bytes left, segments of 6 and 8
  // bytes give the first whole and 4 bytes of the second, which is then sent without a transcript
  // entry.
  if (cutLeft) {
    std::vector<Segment> kept;
    for (auto& s : segments) {
      if (*cutLeft == 0) break;
      if (s.bytes.size() > *cutLeft) {
        kept.push_back(Segment{s.bytes.substr(0, *cutLeft), ""});
        *cutLeft = 0;
        break;
      }
      *cutLeft -= s.bytes.size();
      kept.push_back(std::move(s));
    }
    segments.swap(kept);
  }
  std::string bytes;
  for (const auto& s : segments) bytes += s.bytes;
  // Recorded before it is written, so whoever has read the bytes finds the entry already there.
  Record(segments);
  WriteRaw(bytes);
}

// Bypasses Output because it runs on callers' threads, and the cut belongs to the answer thread.
// The lines go out in one write, so an answer cannot land between them.
void Modem::SendLines(const std::vector<std::string>& lines) {
  std::vector<Segment> segments;
  std::string bytes;
  for (const auto& l : lines) {
    segments.push_back(Segment{"\r\n" + l + "\r\n", "< " + l});
    bytes += segments.back().bytes;
  }
  Record(segments);
  WriteRaw(bytes);
}

// Returns false when the modem stopped, and the caller must then send nothing more. Transcript
// notifications wake it too, but only `stop` ends the wait early.
bool Modem::WaitScaled(uint64_t ms) {
  std::unique_lock<std::mutex> l(lock);
  plat::clock::WaitUntil(changed, l, plat::clock::Deadline(ms), [&] { return stop.load(); });
  return !stop;
}

void Modem::Run() {
  char buffer[4096];
  while (!stop) {
    pollfd fds[2] = {{master, POLLIN, 0}, {wake, POLLIN, 0}};
    const int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Stopping goes before input, so bytes still waiting in the pty are not answered.
    if (fds[1].revents & POLLIN) break;
    if (fds[0].revents & POLLIN) {
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n > 0) {
        OnBytes(buffer, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    }
    if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL | POLLIN)) {
      // No reader on the other side right now; do not spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

// Input may arrive cut at any point: the unfinished line or PDU is kept between calls. A line can
// also open a prompt in the middle of the buffer, and the bytes after it then count as PDU text.
void Modem::OnBytes(const char* data, size_t size) {
  for (size_t i = 0; i < size && !stop; ++i) {
    const char c = data[i];
    if (inPrompt) {
      if (c == kCtrlZ || c == kEsc) {
        std::string pdu;
        // Emptied before the call, so the next prompt starts with no old text.
        pdu.swap(pendingPdu);
        OnPdu(pdu, c == kEsc);
      } else if (pendingPdu.size() < kPduLimit) {
        pendingPdu.push_back(c);
      }
      continue;
    }
    if (c == '\r' || c == '\n') {
      // The line feed of a CR LF pair finds an empty line and is ignored, so the command runs
      // once.
      if (!pendingLine.empty()) {
        std::string line;
        line.swap(pendingLine);
        if (line.size() <= kLineLimit) OnLine(line);
      }
    } else if (c == 0x08 || c == 0x7F) {
      if (!pendingLine.empty()) pendingLine.pop_back();
    } else if (c == kCtrlZ || c == kEsc) {
      // Stray outside a prompt: ignored.
    } else if (pendingLine.size() <= kLineLimit) {
      pendingLine.push_back(c);
    }
  }
}

void Modem::OnLine(const std::string& line) {
  Record("> " + line);
  const size_t start = line.find_first_not_of(' ');
  // Text that does not start with AT is in the transcript but gets neither echo nor answer.
  if (start == std::string::npos || !StartsWithNoCase(line.substr(start), "AT")) return;

  bool drop = false, echo;
  uint64_t delay = 0;
  std::optional<std::string> answer;
  cutLeft.reset();
  injectLine.clear();
  {
    std::lock_guard<std::mutex> l(lock);
    // Takes the first fault of a kind whose prefix fits, copying it before the erase makes the
    // iterator invalid. Kinds are looked up one by one, so a single line can be delayed, cut and
    // answered by a fault at once.
    auto take = [&](Fault::Kind kind) -> std::optional<Fault> {
      for (auto it = faults.begin(); it != faults.end(); ++it)
        if (it->kind == kind && StartsWithNoCase(line, it->prefix)) {
          Fault f = *it;
          if (!f.every) faults.erase(it);
          return f;
        }
      return std::nullopt;
    };
    // A silent modem does not use up a drop fault, and a dropped line leaves the other kinds
    // waiting for the next match.
    if (silent || take(Fault::Kind::kDrop)) {
      drop = true;
    } else {
      if (auto f = take(Fault::Kind::kDelay)) delay = f->ms;
      if (auto f = take(Fault::Kind::kInject)) injectLine = f->line;
      if (auto f = take(Fault::Kind::kCut)) cutLeft = f->bytes;
      if (auto f = take(Fault::Kind::kAnswer)) answer = f->line;
    }
    // Read before the command runs, so a command that changes the echo is itself echoed under the
    // old setting.
    echo = state.echo;
  }
  if (drop) return;
  // The echo counts towards a cut: "AT\r\n" takes 4 bytes, so a cut at 6 leaves 2 for the answer.
  if (echo) Output({Segment{line + "\r\n", ""}});
  if (delay && !WaitScaled(delay)) return;
  if (answer) {
    // The answer stands in for the interpreter's: the command is not
    // carried out.
    Output(RawSegments(*answer));
    cutLeft.reset();
    return;
  }

  Reply reply;
  std::vector<std::string> reports;
  {
    std::lock_guard<std::mutex> l(lock);
    // Copied and compared under one lock, so a change made by Update meanwhile is not reported a
    // second time here.
    const State before = state;
    reply = interpreter.Execute(state, line);
    reports = RegistrationReports(before, state);
  }
  // The command has already changed the state; only its answer waits, without the lock, so other
  // threads can look at the state meanwhile.
  if (reply.waitMs && !WaitScaled(reply.waitMs)) return;
  inPrompt = reply.prompt;
  reply.after.insert(reply.after.end(), reports.begin(), reports.end());
  SendReply(reply);
}

void Modem::OnPdu(const std::string& pdu, bool cancelled) {
  inPrompt = false;
  Record("> " + pdu);
  bool echo;
  Reply reply;
  {
    std::lock_guard<std::mutex> l(lock);
    // Read before the PDU is handed over; the echo leaves out the closing Ctrl-Z or ESC.
    echo = state.echo;
    reply = interpreter.FinishPrompt(state, pdu, cancelled);
  }
  if (echo) Output({Segment{pdu, ""}});
  SendReply(reply);
}

// Builds the whole reply and sends it at once, so that unsolicited lines from other threads come
// before or after it, not inside.
void Modem::SendReply(const Reply& reply) {
  std::vector<Segment> segments;
  auto line = [&](const std::string& text) {
    segments.push_back(Segment{"\r\n" + text + "\r\n", "< " + text});
  };
  for (size_t i = 0; i < reply.lines.size(); ++i) {
    line(reply.lines[i]);
    // The injected line follows the first information line, or comes just before the final result
    // when there is none.
    if (i == 0 && !injectLine.empty() && !reply.prompt) {
      line(injectLine);
      injectLine.clear();
    }
  }
  // A prompt does not end the exchange: the injected line and what is left of the cut are kept for
  // the reply that follows the PDU.
  if (reply.prompt) {
    segments.push_back(Segment{"\r\n> ", "< > "});
    Output(std::move(segments));
    return;
  }
  if (!injectLine.empty()) {
    line(injectLine);
    injectLine.clear();
  }
  line(reply.final);
  for (const auto& a : reply.after) line(a);
  Output(std::move(segments));
  cutLeft.reset();
}

}  // namespace Impl

// ---------------------------------------------------------------------------

Modem::Modem(const Options& options) : m_impl(std::make_shared<Impl::Modem>(options)) {}

Modem::~Modem() = default;

// Needs the lock because Plug may bring another path; after Unplug the last one is still returned.
std::string Modem::TtyPath() const {
  std::lock_guard<std::mutex> l(m_impl->lock);
  return m_impl->tty;
}
// This and the ids, interface path and group are set while the modem is built and not changed
// later, so they are read without the lock.
std::wstring Modem::PortName() const {
  return m_impl->options.portName;
}
std::wstring Modem::PortInstanceId() const {
  return m_impl->portId;
}
std::wstring Modem::PortInterfacePath() const {
  return m_impl->portInterfacePath;
}
std::wstring Modem::ModemInstanceId() const {
  return m_impl->modemId;
}
std::wstring Modem::CdromInstanceId() const {
  return m_impl->cdromId;
}
std::wstring Modem::Group() const {
  return m_impl->group;
}

// Returns a copy, which does not follow later changes.
State Modem::GetState() const {
  std::lock_guard<std::mutex> l(m_impl->lock);
  return m_impl->state;
}

// `change` runs with the lock held, so it must not call this modem's other methods. The reports go
// out after the lock is released, because SendLines takes it again.
void Modem::Update(const std::function<void(State&)>& change) {
  std::vector<std::string> reports;
  {
    std::lock_guard<std::mutex> l(m_impl->lock);
    const State before = m_impl->state;
    change(m_impl->state);
    reports = Impl::RegistrationReports(before, m_impl->state);
  }
  if (!reports.empty()) m_impl->SendLines(reports);
}

void Modem::SendUnsolicited(const std::string& line) {
  m_impl->SendLines({line});
}

// Returns the storage index, or -1 with nothing stored when there is no room.
int Modem::DeliverSms(const std::string& pdu, int stat) {
  std::string report;
  int index;
  {
    std::lock_guard<std::mutex> l(m_impl->lock);
    State& s = m_impl->state;
    index = Impl::FreeIndex(s);
    if (index < 0) return -1;
    s.sms.push_back(StoredSms{index, stat, Impl::Upper(pdu)});
    // Keeps the list in index order when a freed place is filled: with 1 and 3 taken, the new
    // message gets 2 and belongs between them.
    std::sort(s.sms.begin(), s.sms.end(),
              [](const StoredSms& a, const StoredSms& b) { return a.index < b.index; });
    report = Impl::NewMessageReport(s, index);
  }
  if (!report.empty()) m_impl->SendLines({report});
  return index;
}

void Modem::DropNextAnswer(const std::string& commandPrefix) {
  std::lock_guard<std::mutex> l(m_impl->lock);
  m_impl->faults.push_back(Impl::MakeFault(Impl::Fault::Kind::kDrop, commandPrefix));
}

void Modem::SetSilent(bool silent) {
  std::lock_guard<std::mutex> l(m_impl->lock);
  m_impl->silent = silent;
}

void Modem::DelayNextAnswer(const std::string& commandPrefix, uint64_t scaledMs) {
  std::lock_guard<std::mutex> l(m_impl->lock);
  m_impl->faults.push_back(Impl::MakeFault(Impl::Fault::Kind::kDelay, commandPrefix, scaledMs));
}

// Sent as given, without line ends and past any cut, though SetSplit still applies; the transcript
// gets it as one entry.
void Modem::SendGarbage(const std::string& bytes) {
  m_impl->Record("< " + bytes);
  m_impl->WriteRaw(bytes);
}

// Zero without random turns splitting off.
void Modem::SetSplit(size_t bytesPerWrite, bool random) {
  std::lock_guard<std::mutex> l(m_impl->lock);
  m_impl->split = bytesPerWrite;
  m_impl->splitRandom = random;
}

void Modem::SetRandomSeed(uint32_t seed) {
  std::lock_guard<std::mutex> l(m_impl->lock);
  m_impl->rng.seed(seed);
}

void Modem::InjectMidAnswer(const std::string& commandPrefix, const std::string& unsolicitedLine) {
  std::lock_guard<std::mutex> l(m_impl->lock);
  m_impl->faults.push_back(
      Impl::MakeFault(Impl::Fault::Kind::kInject, commandPrefix, 0, unsolicitedLine));
}

// Bytes count from the start of the echo, so 0 sends nothing at all for that command.
void Modem::CutNextAnswer(const std::string& commandPrefix, size_t bytes) {
  std::lock_guard<std::mutex> l(m_impl->lock);
  m_impl->faults.push_back(Impl::MakeFault(Impl::Fault::Kind::kCut, commandPrefix, 0, "", bytes));
}

void Modem::AnswerWith(const std::string& commandPrefix, const std::string& rawAnswer, bool every) {
  std::lock_guard<std::mutex> l(m_impl->lock);
  auto& faults = m_impl->faults;
  // A standing answer for the same prefix gives way to the new one.
  faults.erase(std::remove_if(faults.begin(), faults.end(),
                              [&](const Impl::Fault& f) {
                                return f.kind == Impl::Fault::Kind::kAnswer && f.every &&
                                       f.prefix == commandPrefix;
                              }),
               faults.end());
  faults.push_back(
      Impl::MakeFault(Impl::Fault::Kind::kAnswer, commandPrefix, 0, rawAnswer, 0, every));
}

void Modem::HoldPort(bool held) {
  // Keeps the modem from being unplugged between the check and the open.
  std::lock_guard<std::mutex> plug(m_impl->plugLock);
  std::lock_guard<std::mutex> l(m_impl->lock);
  const std::string tty = m_impl->tty;
  if (!held) {
    Impl::CloseFd(m_impl->holder);
    return;
  }
  if (m_impl->holder >= 0 || !m_impl->plugged) return;
  int fd = ::open(tty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  // The lock is tried without waiting. If someone else has it, the port stays unheld, which
  // PortHeld shows.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return;
  }
  m_impl->holder = fd;
}

bool Modem::PortHeld() const {
  std::lock_guard<std::mutex> l(m_impl->lock);
  return m_impl->holder >= 0;
}

void Modem::Unplug() {
  Impl::Modem& m = *m_impl;
  std::lock_guard<std::mutex> plug(m.plugLock);
  if (!m.plugged) return;
  m.plugged = false;
  // The nodes turn absent before the pty closes, so a program that loses the port already finds
  // the device gone.
  if (m.published) plat::model::SetGroupPresent(m.group, false);
  m.ClosePty();
  std::lock_guard<std::mutex> l(m.lock);
  Impl::CloseFd(m.holder);
}

// If OpenPty throws, `plugged` is still false and Plug can be tried again.
void Modem::Plug() {
  Impl::Modem& m = *m_impl;
  std::lock_guard<std::mutex> plug(m.plugLock);
  if (m.plugged) return;
  m.OpenPty();
  {
    // A fresh start: settings as after ATZ, a prompt forgotten, and a SIM
    // with its PIN lock on asks for the PIN again.
    std::lock_guard<std::mutex> l(m.lock);
    // A new interpreter with the same dialect also brings the S registers back to their initial
    // values, while the State, with its stored messages, goes on.
    m.interpreter = Impl::Interpreter(m.interpreter.GetDialect());
    m.interpreter.Execute(m.state, "ATZ");
    if (m.state.pinLock && m.state.sim == State::Sim::kReady) m.state.sim = State::Sim::kPin;
  }
  if (m.published) {
    const std::string tty = m.TtyPathLocked();
    plat::model::Edit([&](plat::model::State& s) {
      for (auto& d : s.devices) {
        // The whole group becomes present again, but only nodes on the pty get its new path, which
        // may differ from the old one.
        if (d.group != m.group) continue;
        d.present = true;
        if (Impl::SameId(d.instanceId, m.portId) ||
            (m.options.modemOnPty && Impl::SameId(d.instanceId, m.modemId)))
          d.ttyPath = tty;
      }
      return 0u;
    });
  }
  // Started last, so no command is answered before the reset is done and the nodes are back.
  m.StartThread();
  m.plugged = true;
}

// Waits for a Plug or Unplug in progress, so it does not report a state halfway.
bool Modem::Plugged() const {
  std::lock_guard<std::mutex> plug(m_impl->plugLock);
  return m_impl->plugged;
}

std::vector<std::string> Modem::Transcript() const {
  std::lock_guard<std::mutex> l(m_impl->lock);
  return std::vector<std::string>(m_impl->transcript.begin(), m_impl->transcript.end());
}

void Modem::ClearTranscript() {
  std::lock_guard<std::mutex> l(m_impl->lock);
  m_impl->transcript.clear();
}

// Searches the whole transcript on every wake, so an entry from before the call counts at once;
// clear it first to wait for a new one. Typed lines start with "> " and sent ones with "< ".
bool Modem::WaitForTranscript(const std::string& prefix, uint64_t scaledMs) const {
  std::unique_lock<std::mutex> l(m_impl->lock);
  return plat::clock::WaitUntil(m_impl->changed, l, plat::clock::Deadline(scaledMs), [&] {
    for (const auto& e : m_impl->transcript)
      if (e.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
  });
}

}  // namespace kc::modemsim

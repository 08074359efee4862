/*
 * Carries one control and its answer between two processes over a Unix stream socket named after
 * the service's key. The service listens through ListenControl; the manager calls SendControl,
 * which connects, sends the request and reads the reply on the same connection. Both directions
 * use one framing, a 4-byte length with the low byte first and then the text lines. Both also
 * share one absolute deadline on the RealNowMs clock, so time spent sending shortens what is left
 * for the answer.
 */
#include "platform/svc/Channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <boost/thread/thread.hpp>

#include "platform/clock/Clock.h"
#include "platform/core/Error.h"

namespace plat::svc::detail {

namespace {

constexpr uint32_t kMaxMessage = 64 * 1024;
// The longest single poll. A plain poll is no Boost interruption point, so this bounds how late
// WaitFor notices an interruption.
constexpr uint64_t kSliceMs = 50;

// Fills `addr` for the socket file `name` in the run-time folder. A path too
// long for a socket address is reached through the folder's descriptor
// (`*folderFd`, to be closed by the caller after bind or connect).
bool Address(const std::string& name, sockaddr_un& addr, int* folderFd) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  *folderFd = -1;
  std::string path = RuntimeFolder() + "/" + name;
  if (path.size() >= sizeof addr.sun_path) {
    *folderFd = ::open(RuntimeFolder().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (*folderFd < 0) return false;
    // The descriptor's entry in /proc stands for the folder, so only the name adds length:
    // descriptor 7 gives "/proc/self/fd/7/" plus the name. The descriptor must stay open until the
    // path has been resolved.
    path = "/proc/self/fd/" + std::to_string(*folderFd) + "/" + name;
    if (path.size() >= sizeof addr.sun_path) return false;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

void CloseIf(int fd) {
  if (fd >= 0) ::close(fd);
}

// Waits until `fd` is ready for `events` or the deadline passes: 1 ready,
// 0 time out, -1 error.
int WaitFor(int fd, short events, uint64_t deadline) {
  for (;;) {
    boost::this_thread::interruption_point();
    uint64_t now = RealNowMs();
    // Checked before the subtraction below, which is unsigned and would wrap once the deadline has
    // passed.
    if (now >= deadline) return 0;
    pollfd p{fd, events, 0};
    // With 120 ms left the slices are 50, 50 and 20 ms.
    int n = ::poll(&p, 1, static_cast<int>(std::min(deadline - now, kSliceMs)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // Also reached on a hang-up or socket error; the caller's send or recv then reports it.
    if (n > 0) return 1;
  }
}

}  // namespace

uint64_t RealNowMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec / 1000000);
}

uint64_t HandshakeLimitMs() {
  uint64_t scaled = static_cast<uint64_t>(plat::clock::Real(30000).count());
  return std::max<uint64_t>(scaled, 5000);
}

void RealSleep(uint64_t ms) {
  boost::this_thread::sleep_for(boost::chrono::milliseconds(ms));
}

int ListenControl(const std::string& key) {
  std::string name = SocketName(key);
  sockaddr_un addr{};
  int folder = -1;
  if (!Address(name, addr, &folder)) {
    CloseIf(folder);
    SetLastError(plat::err::kFilenameExcedRange);
    return -1;
  }
  ::unlink((RuntimeFolder() + "/" + name).c_str());
  // Non-blocking, so that an accept cannot hang when a client has gone between the dispatcher's
  // poll and its accept.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 16) != 0) {
    SetLastErrorFromErrno(errno);
    CloseIf(fd);
    CloseIf(folder);
    return -1;
  }
  CloseIf(folder);
  ::chmod((RuntimeFolder() + "/" + name).c_str(), 0600);
  return fd;
}

void RemoveControlSocket(const std::string& key) {
  ::unlink((RuntimeFolder() + "/" + SocketName(key)).c_str());
}

int ConnectControl(const std::string& key) {
  sockaddr_un addr{};
  int folder = -1;
  if (!Address(SocketName(key), addr, &folder)) {
    CloseIf(folder);
    return -1;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int rc = -1;
  if (fd >= 0) {
    do {
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
  }
  // Saved first, as closing the folder may change errno.
  int e = errno;
  CloseIf(folder);
  if (rc != 0) {
    CloseIf(fd);
    SetLastErrorFromErrno(e);
    return -1;
  }
  return fd;
}

bool SendMessage(int fd, const Lines& message, uint64_t deadline) {
  std::string body = FormatLines(message);
  if (body.size() > kMaxMessage) return false;
  uint32_t n = static_cast<uint32_t>(body.size());
  std::string bytes;
  // A body of 300 bytes gets the prefix 2C 01 00 00.
  for (int i = 0; i < 4; ++i) bytes += static_cast<char>((n >> (8 * i)) & 0xFF);
  bytes += body;
  size_t done = 0;
  while (done < bytes.size()) {
    if (WaitFor(fd, POLLOUT, deadline) != 1) return false;
    // MSG_NOSIGNAL turns a vanished peer into an error instead of a SIGPIPE. MSG_DONTWAIT keeps
    // the blocking socket from waiting past the deadline; EAGAIN leads back to WaitFor.
    ssize_t w = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    done += static_cast<size_t>(w);
  }
  return true;
}

bool ReceiveMessage(int fd, Lines& message, uint64_t deadline, bool* timedOut) {
  if (timedOut) *timedOut = false;
  std::string bytes;
  size_t want = 4;
  bool haveLength = false;
  while (bytes.size() < want) {
    int ready = WaitFor(fd, POLLIN, deadline);
    if (ready != 1) {
      if (ready == 0 && timedOut) *timedOut = true;
      return false;
    }
    char buf[4096];
    // Reads no further than the present goal, so the prefix ends at exactly 4 bytes, which the
    // test below relies on.
    ssize_t r = ::recv(fd, buf, std::min(sizeof buf, want - bytes.size()), MSG_DONTWAIT);
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    if (r == 0) return false;
    bytes.append(buf, static_cast<size_t>(r));
    if (!haveLength && bytes.size() == 4) {
      uint32_t n = 0;
      for (int i = 0; i < 4; ++i)
        n |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
      if (n > kMaxMessage) return false;
      haveLength = true;
      want = 4 + n;
    }
  }
  message = ParseLines(bytes.substr(4));
  return true;
}

uint32_t SendControl(const std::string& key, const Lines& request, uint32_t& result) {
  struct Connection {
    int fd;
    ~Connection() { CloseIf(fd); }
  } c{ConnectControl(key)};
  if (c.fd < 0) return err::kServiceCannotAcceptCtrl;
  uint64_t deadline = RealNowMs() + HandshakeLimitMs();
  Lines reply;
  bool timedOut = false;
  bool ok =
      SendMessage(c.fd, request, deadline) && ReceiveMessage(c.fd, reply, deadline, &timedOut);
  // Only a time out while receiving counts as one; running out of time while sending gives
  // kServiceCannotAcceptCtrl.
  if (!ok) return timedOut ? err::kServiceRequestTimeout : err::kServiceCannotAcceptCtrl;
  result = Number(reply, "result", err::kServiceCannotAcceptCtrl);
  return 0;
}

}  // namespace plat::svc::detail

#pragma once
// Helpers of the serial tests: a pseudo-terminal pair whose master the test
// holds, another process that holds a tty locked, and `stty -a` as an
// independent view of the line settings.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/support/Support.h"

namespace serialtest {

// A pty: the test writes and reads the master; the code under test opens
// the slave.
class PtyPair {
 public:
  PtyPair() {
    m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0)
      throw std::runtime_error("no pseudo-terminal");
    char name[128];
    if (::ptsname_r(m_master, name, sizeof name) != 0) throw std::runtime_error("ptsname");
    m_slave = name;
  }
  ~PtyPair() { CloseMaster(); }
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  const std::string& Slave() const { return m_slave; }
  int Master() const { return m_master; }

  void Write(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(m_master, bytes.data() + done, bytes.size() - done);
      if (n > 0)
        done += static_cast<size_t>(n);
      else if (n < 0 && errno != EINTR && errno != EAGAIN)
        throw std::runtime_error("write");
    }
  }
  // Reads from the master until `count` bytes came or about `realMs` passed.
  std::string Read(size_t count, int realMs = 5000) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(realMs);
    while (out.size() < count) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      end - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) break;
      pollfd p{m_master, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(m_master, buf, std::min(sizeof buf, count - out.size()));
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // The other side goes away (a modem unplugged).
  void CloseMaster() {
    if (m_master >= 0) ::close(m_master);
    m_master = -1;
  }

 private:
  int m_master = -1;
  std::string m_slave;
};

// python3 holding an exclusive flock on a path (another program holding
// the port) until it is released or destroyed.
class Holder {
 public:
  explicit Holder(const std::string& path) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    m_pid = ::fork();
    if (m_pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      const char* script =
          "import fcntl, os, sys\n"
          "fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)\n"
          "fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
          "print('locked', flush=True)\n"
          "sys.stdin.read()\n";
      // Debian's interpreter, whatever PATH prefers (exec without a search
      // is safe after fork in a threaded process).
      ::execl("/usr/bin/python3", "python3", "-c", script, path.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    m_in = in[1];
    m_out = out[0];
    // Its "locked" line (or nothing when the lock failed).
    std::string line;
    pollfd p{m_out, POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 20000) > 0) {
      char buf[64];
      ssize_t n = ::read(m_out, buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    m_locked = line.rfind("locked", 0) == 0;
  }
  ~Holder() { Release(); }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  bool Locked() const { return m_locked; }
  // Lets it end and waits for it.
  void Release() {
    if (m_pid <= 0) return;
    ::close(m_in);
    ::close(m_out);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
  }

 private:
  pid_t m_pid = -1;
  int m_in = -1;
  int m_out = -1;
  bool m_locked = false;
};

// `stty -F <path> -a`, split into words.
inline std::string Stty(const std::string& path) {
  std::string out;
  kc::test::Run("stty -F " + kc::test::ShellQuote(path) + " -a 2>&1", &out);
  return out;
}

// True when the word stands alone in stty's output ("cs8", "-parenb").
inline bool HasWord(const std::string& text, const std::string& word) {
  size_t pos = 0;
  while ((pos = text.find(word, pos)) != std::string::npos) {
    bool startOk =
        pos == 0 || text[pos - 1] == ' ' || text[pos - 1] == '\n' || text[pos - 1] == ';';
    size_t end = pos + word.size();
    bool endOk = end == text.size() || text[end] == ' ' || text[end] == '\n' || text[end] == ';';
    // "-parenb" must not count as "parenb".
    if (startOk && endOk) return true;
    pos = end;
  }
  return false;
}

using kc::test::WaitUntil;

}  // namespace serialtest

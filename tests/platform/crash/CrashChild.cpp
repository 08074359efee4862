/*
 * Runs a function in a forked child, collects how the child ended and what it reported, and parses
 * the dump file a crash leaves. The report goes through a pipe that the parent reads only after
 * the child has ended, so a report has to fit in the pipe's buffer. ReadDump needs nothing but a
 * path and can be used without RunChild.
 */
#include "tests/platform/crash/CrashChild.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <sstream>

#include "platform/clock/Clock.h"
#include "tests/support/Support.h"

namespace kc::test::crash {

namespace {

// Nothing is caught here: an exception that leaves the body ends the child
// through std::terminate, as one that leaves a program's main does.
[[noreturn]] void ChildMain(const std::function<void(int)>& body, int report) noexcept {
  // No core files from the crashes the tests cause.
  struct rlimit none {};
  ::setrlimit(RLIMIT_CORE, &none);
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // When the body returns, _exit ends the child without running exit handlers or flushing the
  // stdio buffers copied from the parent, which would otherwise be written twice.
  body(report);
  ::close(report);
  ::_exit(0);
}

}  // namespace

void Report(int fd, const std::string& text) {
  size_t done = 0;
  // write may take only part of the text, so the loop goes on from where it stopped. An
  // interrupted call is repeated; any other error ends the report without telling the caller.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

Outcome RunChild(const std::function<void(int report)>& body, int limitMs) {
  Outcome out;
  int pipeFds[2];
  // If the pipe or the fork fails, the caller gets an Outcome with finished false and pid 0.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return out;
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    return out;
  }
  if (pid == 0) {
    ::close(pipeFds[0]);
    ChildMain(body, pipeFds[1]);
  }
  ::close(pipeFds[1]);
  out.pid = pid;

  // The watchdog: a handler that hangs fails the test instead of hanging it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  int status = 0;
  for (;;) {
    // With WNOHANG the call returns 0 while the child still runs, and the loop goes round again.
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      out.finished = true;
      break;
    }
    if (done < 0 && errno != EINTR) break;
    // The waitpid after the kill blocks until the child is gone, so no zombie stays behind.
    // finished remains false and the status is not decoded.
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    plat::clock::SleepFor(1000);  // 1 ms at the tests' time scale
  }
  if (out.finished) {
    out.signaled = WIFSIGNALED(status);
    if (out.signaled) out.signal = WTERMSIG(status);
    if (WIFEXITED(status)) out.exitCode = WEXITSTATUS(status);
  }

  char buffer[4096];
  for (;;) {
    // End of file comes only when no write end is open any more, which is why the parent closed
    // its own after the fork.
    ssize_t n = ::read(pipeFds[0], buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.output.append(buffer, static_cast<size_t>(n));
  }
  ::close(pipeFds[0]);
  return out;
}

long Dump::Number(const std::string& key) const {
  auto it = fields.find(key);
  if (it == fields.end()) return -1;
  try {
    // stol stops at the first character that is no digit, so "11 SIGSEGV" gives 11.
    return std::stol(it->second);
  } catch (...) {
    return -1;
  }
}

Dump ReadDump(const std::string& path) {
  Dump dump;
  struct stat st {};
  // lstat describes a symbolic link itself and not the file it points to.
  if (::lstat(path.c_str(), &st) != 0) return dump;
  dump.exists = true;
  dump.mode = st.st_mode & 07777;
  dump.text = ReadBytes(path);

  std::istringstream in(dump.text);
  std::string line;
  std::getline(in, dump.magic);
  bool inSymbols = false;
  while (std::getline(in, line)) {
    if (line == "end") {
      dump.complete = true;
      break;
    }
    // From here to "end" each line is kept whole, without a split into key and value.
    if (inSymbols) {
      dump.symbols.push_back(line);
      continue;
    }
    if (line == "symbols") {
      inSymbols = true;
      continue;
    }
    const size_t space = line.find(' ');
    const std::string key = line.substr(0, space);
    const std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
    if (key == "register") {
      const size_t split = rest.find(' ');
      dump.registers[rest.substr(0, split)] = std::stoull(rest.substr(split + 1), nullptr, 16);
    } else if (key == "frame") {
      const size_t split = rest.find(' ');
      // The text before the address is dropped, and the order of the lines is kept. The key
      // "frames" is a different one and lands in the fields.
      dump.frames.push_back(std::stoull(rest.substr(split + 1), nullptr, 16));
    } else {
      // emplace keeps the first value when a key comes twice.
      dump.fields.emplace(key, rest);
    }
  }
  return dump;
}

}  // namespace kc::test::crash

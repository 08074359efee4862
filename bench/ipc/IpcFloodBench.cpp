// The IPC server under a flood from a local program without the family key:
// one process keeps 64 idle connections and 64 connections that each send
// a 16 MB request without its end marker (each opened again as soon as the
// server drops it), while another process sends the family's enciphered
// requests from 4 threads. Printed for a run without the flood and one with
// it: the share of good requests answered, their median and 99th-percentile
// latency, and the server's peak resident memory; after the flood, the
// server's resident memory once the flood has gone.
//
//   bench_ipc_flood [seconds per run (default 5)] [idle (64)] [oversized (64)]
//
// The server runs in this process (real time, default bounds); both peers
// are forked before it starts any thread. Runs in a machine folder of its
// own (a temporary folder with a family key made for the run).

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/ipc/BenchMachine.h"
#include "lib/IPC/IPCSocket.h"
#include "platform/core/Memory.h"

namespace {

using Clock = std::chrono::steady_clock;

int g_idle = 64;
int g_oversized = 64;
constexpr size_t kOversizedBytes = 16u << 20;
constexpr int kGoodThreads = 4;

const std::string kRequest =
    "<invoke name=\"GetGlobalInfo\" returntype=\"xml\"><arguments></arguments></invoke>";

class EchoServer : public KC::IPC::Socket::Server {
 public:
  EchoServer() : Server(0) {}
  bool HandleRequest(const std::string& request, std::string& reply) override {
    reply = "<string>" + std::to_string(request.size()) + "</string>";
    return true;
  }
};

int Connect(uint16_t port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) | O_NONBLOCK);
  return s;
}

// The hostile process: until `seconds` have passed.
void Flood(uint16_t port, int seconds) {
  struct Peer {
    int socket = -1;
    bool oversized = false;
    size_t sent = 0;
  };
  std::vector<Peer> peers(static_cast<size_t>(g_idle + g_oversized));
  for (size_t i = 0; i < peers.size(); ++i) peers[i].oversized = static_cast<int>(i) >= g_idle;
  const std::string start = "=KIPC00000000__";
  const std::string fill(64 * 1024, 'a');
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  std::vector<pollfd> polls(peers.size());
  char sink[4096];
  while (Clock::now() < end) {
    for (size_t i = 0; i < peers.size(); ++i) {
      Peer& p = peers[i];
      if (p.socket < 0) {
        p.socket = Connect(port);
        p.sent = 0;
      }
      short events = POLLIN;
      if (p.oversized && p.socket >= 0 && p.sent < kOversizedBytes) events |= POLLOUT;
      polls[i] = pollfd{p.socket, events, 0};
    }
    if (::poll(polls.data(), polls.size(), 10) <= 0) continue;
    for (size_t i = 0; i < peers.size(); ++i) {
      Peer& p = peers[i];
      if (p.socket < 0 || polls[i].revents == 0) continue;
      bool gone = (polls[i].revents & (POLLERR | POLLHUP)) != 0;
      if (!gone && (polls[i].revents & POLLIN)) gone = ::recv(p.socket, sink, sizeof sink, 0) <= 0;
      if (!gone && (polls[i].revents & POLLOUT)) {
        const std::string& chunk = p.sent == 0 ? start : fill;
        const size_t size = std::min(chunk.size(), kOversizedBytes - p.sent);
        const ssize_t n = ::send(p.socket, chunk.data(), size, MSG_NOSIGNAL);
        if (n > 0) p.sent += static_cast<size_t>(n);
        gone = n < 0 && errno != EAGAIN;
      }
      if (gone) {
        ::close(p.socket);
        p.socket = -1;
      }
    }
  }
  for (Peer& p : peers)
    if (p.socket >= 0) ::close(p.socket);
}

struct Figures {
  long sent = 0;
  long answered = 0;
  double medianMs = 0;
  double p99Ms = 0;
};

// The family's process: good requests from kGoodThreads threads until
// `seconds` have passed.
Figures Good(uint16_t port, int seconds) {
  std::vector<std::vector<double>> latencies(kGoodThreads);
  std::atomic<long> sent{0};
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (int t = 0; t < kGoodThreads; ++t) {
    threads.emplace_back([&, t] {
      while (Clock::now() < end) {
        ++sent;
        const auto start = Clock::now();
        try {
          KC::IPC::Socket::Client client(port);
          if (client.PerformCommand(kRequest, true).find("<string>") == 0)
            latencies[t].push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        } catch (const KC::IPC::Socket::Exception&) {
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Figures f;
  f.sent = sent;
  f.answered = static_cast<long>(all.size());
  if (!all.empty()) {
    f.medianMs = all[all.size() / 2];
    f.p99Ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return f;
}

// Forks a process that runs `body` once it reads a byte from the pipe it
// gets; `result` receives what the body writes to its output pipe.
struct Child {
  pid_t pid = -1;
  int go = -1;
  int out = -1;
};

template <typename Body>
Child Fork(Body body) {
  int goPipe[2], outPipe[2];
  if (::pipe(goPipe) != 0 || ::pipe(outPipe) != 0) std::exit(1);
  Child c;
  c.pid = ::fork();
  if (c.pid == 0) {
    ::close(goPipe[1]);
    ::close(outPipe[0]);
    char byte;
    if (::read(goPipe[0], &byte, 1) == 1) body(outPipe[1]);
    ::_exit(0);
  }
  ::close(goPipe[0]);
  ::close(outPipe[1]);
  c.go = goPipe[1];
  c.out = outPipe[0];
  return c;
}

void Start(const Child& c) {
  const char byte = 1;
  if (::write(c.go, &byte, 1) != 1) std::exit(1);
}

Figures Finish(Child& c) {
  Figures f;
  if (::read(c.out, &f, sizeof f) != static_cast<ssize_t>(sizeof f)) f = Figures{};
  ::waitpid(c.pid, nullptr, 0);
  ::close(c.go);
  ::close(c.out);
  return f;
}

// Samples this process's resident memory until stopped: the peak.
class PeakMemory {
 public:
  PeakMemory()
      : m_thread([this] {
          while (!m_stop) {
            m_peak = std::max(m_peak.load(), plat::mem::ResidentBytes());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}
  size_t Stop() {
    m_stop = true;
    m_thread.join();
    return m_peak;
  }

 private:
  std::atomic<bool> m_stop{false};
  std::atomic<size_t> m_peak{0};
  std::thread m_thread;
};

double Mb(size_t bytes) {
  return bytes / 1048576.0;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  if (argc > 2) g_idle = std::max(0, std::atoi(argv[2]));
  if (argc > 3) g_oversized = std::max(0, std::atoi(argv[3]));
  ::signal(SIGPIPE, SIG_IGN);

  // A machine folder and a family key for this run only.
  const std::string folder = kc::bench::UseFreshMachineWithKey("kc-bench-ipc-flood");
  if (folder.empty()) return 1;

  EchoServer server;
  if (!server.StartServer()) return 1;
  const uint16_t port = server.GetPort();

  // Forked while this process has no other thread.
  auto good = [&](int out) {
    const Figures f = Good(port, seconds);
    if (::write(out, &f, sizeof f) != static_cast<ssize_t>(sizeof f)) ::_exit(1);
  };
  Child quiet = Fork(good);
  Child busy = Fork(good);
  Child flood = Fork([&](int) { Flood(port, seconds + 1); });

  std::thread loop([&] { server.WaitConnections(); });
  const size_t startMemory = plat::mem::ResidentBytes();

  PeakMemory quietPeak;
  Start(quiet);
  const Figures without = Finish(quiet);
  const size_t quietMemory = quietPeak.Stop();

  PeakMemory busyPeak;
  Start(flood);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the flood takes hold
  Start(busy);
  const Figures with = Finish(busy);
  Finish(flood);
  const size_t busyMemory = busyPeak.Stop();
  // The connections of the flood end within the server's request time.
  std::this_thread::sleep_for(
      std::chrono::milliseconds(KC::IPC::Socket::Server::kRequestTimeoutMs + 500));
  const size_t afterMemory = plat::mem::ResidentBytes();

  server.TerminateWaitConnections();
  loop.join();
  server.StopServer();
  std::filesystem::remove_all(folder);

  std::printf(
      "IPC server, %d s per run; flood: %d idle and %d connections of %zu MB "
      "without end marker, each opened again when dropped; %d threads of good "
      "requests\n",
      seconds, g_idle, g_oversized, kOversizedBytes >> 20, kGoodThreads);
  std::printf("%-14s %10s %10s %10s %12s %14s\n", "", "answered", "median ms", "p99 ms", "sent",
              "peak RSS MB");
  auto row = [](const char* name, const Figures& f, size_t peak) {
    std::printf("%-14s %9.1f%% %10.2f %10.2f %12ld %14.1f\n", name,
                f.sent ? 100.0 * f.answered / f.sent : 0.0, f.medianMs, f.p99Ms, f.sent, Mb(peak));
  };
  row("without flood", without, quietMemory);
  row("with flood", with, busyMemory);
  std::printf("server RSS: %.1f MB at start, %.1f MB after the flood\n", Mb(startMemory),
              Mb(afterMemory));
  return 0;
}

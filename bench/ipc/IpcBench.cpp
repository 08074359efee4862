// The local IPC on loopback:
//  1. one enciphered request and its reply of the size of a status reply
//     (about 4 KB) between the family's client and server, against a bare
//     loopback TCP exchange of the same bytes (connect, send, receive,
//     close): both medians and their ratio;
//  2. requests per second with 16 clients sending at once.
//
//   bench_ipc [exchanges (default 200)] [seconds of the concurrent run (default 5)]
//
// Runs in a machine folder of its own (a temporary folder with a family key
// made for the run).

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
#include "lib/Security/Blowfish.h"
#include "platform/net/Net.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace net = plat::net;

const std::string kRequest =
    "<invoke name=\"GetGlobalInfo\" returntype=\"xml\"><arguments></arguments></invoke>";

// A status reply of 4 KB.
std::string StatusReply() {
  std::string text = "<object>";
  for (int i = 0; text.size() < 4096 - 40; ++i)
    text += "<property id=\"field" + std::to_string(i) + "\"><number>" + std::to_string(i * 7) +
            "</number></property>";
  text += "</object>";
  text.resize(4096, ' ');
  return text;
}

class StatusServer : public KC::IPC::Socket::Server {
 public:
  StatusServer() : Server(0), m_reply(StatusReply()) {}
  bool HandleRequest(const std::string&, std::string& reply) override {
    reply = m_reply;
    return true;
  }

 private:
  const std::string m_reply;
};

// A bare TCP server on loopback: reads `requestSize` bytes, sends
// `replySize` bytes, closes.
class BareServer {
 public:
  BareServer(size_t requestSize, size_t replySize)
      : m_requestSize(requestSize), m_reply(replySize, 'r') {
    m_listen = net::TcpSocket();
    net::Bind(m_listen, net::kLoopback, 0);
    net::Listen(m_listen, net::kMaxBacklog);
    m_port = net::LocalPort(m_listen);
    m_thread = std::thread([this] { Run(); });
  }
  ~BareServer() {
    m_stop = true;
    net::Socket wake = net::TcpSocket();
    net::Connect(wake, net::kLoopback, m_port);
    net::Close(wake);
    m_thread.join();
    net::Close(m_listen);
  }
  uint16_t Port() const { return m_port; }

 private:
  void Run() {
    std::vector<char> buffer(m_requestSize + 1);
    while (!m_stop) {
      net::Socket c = net::Accept(m_listen);
      if (c == net::kInvalidSocket) continue;
      net::SetNonBlocking(c, false);
      size_t got = 0;
      while (got < m_requestSize) {
        int n = net::Recv(c, buffer.data() + got, m_requestSize - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      if (got == m_requestSize) {
        size_t sent = 0;
        while (sent < m_reply.size()) {
          int n = net::Send(c, m_reply.data() + sent, m_reply.size() - sent);
          if (n <= 0) break;
          sent += static_cast<size_t>(n);
        }
      }
      net::Close(c);
    }
  }

  size_t m_requestSize;
  std::string m_reply;
  net::Socket m_listen;
  uint16_t m_port;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

bool BareExchange(uint16_t port, const std::string& request, size_t replySize) {
  net::Socket s = net::TcpSocket();
  bool ok = net::Connect(s, net::kLoopback, port) == 0;
  size_t sent = 0;
  while (ok && sent < request.size()) {
    int n = net::Send(s, request.data() + sent, request.size() - sent);
    ok = n > 0;
    if (ok) sent += static_cast<size_t>(n);
  }
  std::vector<char> buffer(replySize);
  size_t got = 0;
  while (ok && got < replySize) {
    int n = net::Recv(s, buffer.data() + got, replySize - got);
    ok = n > 0;
    if (ok) got += static_cast<size_t>(n);
  }
  net::Close(s);
  return ok;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double Microseconds(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int exchanges = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;

  // A machine folder and a family key for this run only.
  const std::string folder = kc::bench::UseFreshMachineWithKey("kc-bench-ipc");
  if (folder.empty()) return 1;

  StatusServer server;
  server.StartServer();
  const uint16_t port = server.GetPort();
  std::thread loop([&] { server.WaitConnections(); });

  // The bytes our exchange puts on the wire.
  const KC::Security::Blowfish cipher = KC::Security::Blowfish::FromFamilyKey();
  const size_t requestBytes =
      std::string("=KIPC00000001__" + cipher.EncryptToBase64(kRequest) + "__KIPC=").size() + 1;
  const size_t replyBytes =
      std::string("=KIPC00000001__" + cipher.EncryptToBase64(StatusReply()) + "__KIPC=").size();

  std::vector<double> ours, bare;
  for (int i = 0; i < exchanges; ++i) {
    KC::IPC::Socket::Client client(port);
    const auto start = Clock::now();
    const std::string reply = client.PerformCommand(kRequest, true);
    ours.push_back(Microseconds(Clock::now() - start));
    if (reply.size() < 4096) {
      std::fprintf(stderr, "short reply (%zu bytes)\n", reply.size());
      return 1;
    }
  }
  {
    BareServer bareServer(requestBytes, replyBytes);
    const std::string request(requestBytes, 'q');
    for (int i = 0; i < exchanges; ++i) {
      const auto start = Clock::now();
      if (!BareExchange(bareServer.Port(), request, replyBytes)) return 1;
      bare.push_back(Microseconds(Clock::now() - start));
    }
  }
  const double oursMedian = Median(ours), bareMedian = Median(bare);
  std::printf("one enciphered request (%zu bytes) and reply (%zu bytes), %d exchanges each\n",
              requestBytes, replyBytes, exchanges);
  std::printf("  IPC client and server:  median %10.1f us\n", oursMedian);
  std::printf("  bare loopback TCP:      median %10.1f us\n", bareMedian);
  std::printf("  ratio:                  %10.1f\n", oursMedian / bareMedian);

  std::atomic<bool> stop{false};
  std::atomic<long> done{0}, failed{0};
  std::vector<std::thread> clients;
  const auto start = Clock::now();
  for (int i = 0; i < 16; ++i) {
    clients.emplace_back([&] {
      while (!stop) {
        KC::IPC::Socket::Client client(port);
        try {
          if (client.PerformCommand(kRequest, true).size() >= 4096)
            ++done;
          else
            ++failed;
        } catch (const KC::IPC::Socket::Exception&) {
          ++failed;
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& t : clients) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("16 concurrent clients for %.1f s: %ld requests, %.1f requests/s, %ld failed\n",
              elapsed, done.load(), done / elapsed, failed.load());

  server.TerminateWaitConnections();
  loop.join();
  server.StopServer();
  std::filesystem::remove_all(folder);
  return 0;
}

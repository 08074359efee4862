#pragma once
// The loopback peers of the HTTP tests (http_peer.py beside this file): an
// HTTP server, the same over HTTPS with a certificate of a test authority
// made with the openssl tool, and a forward proxy. Shared by the tests of
// plat::http and of KC::Network::Http.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Support.h"

extern char** environ;

namespace kc::test {

class HttpPeer {
 public:
  // Makes the certificates in a fresh folder and starts the peers; with
  // `https443` also an HTTPS server on port 443 when the port can be had.
  explicit HttpPeer(bool https443 = false) {
    const std::string& dir = m_dir.Path();
    m_caFile = dir + "/ca.pem";
    std::string script =
        "cd " + ShellQuote(dir) +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -keyout ca.key -out ca.pem -days 2 -subj '/CN=KC Test CA'"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -keyout server.key -out server.csr -subj '/CN=127.0.0.1'"
        " && printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n"
        "extendedKeyUsage=serverAuth\\n' > server.ext"
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
        " -out server.pem -days 2 -extfile server.ext";
    std::string out;
    if (Run("(" + script + ") >" + ShellQuote(dir + "/openssl.out") + " 2>&1", &out) != 0) return;

    std::vector<std::string> args{"python3",
                                  std::string(KC_SOURCE_DIR) + "/tests/platform/http/http_peer.py",
                                  dir, dir + "/server.pem", dir + "/server.key"};
    if (https443) args.push_back("--https443");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string logFile = dir + "/peer.out";
    posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int rc = posix_spawnp(&m_pid, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      m_pid = -1;
      return;
    }
    WaitUntil(
        [&] {
          std::string ports = ReadBytes(dir + "/ports");
          char https443Text[16] = {};
          if (!ports.empty() && std::sscanf(ports.c_str(), "%d %d %d %15s", &m_http, &m_https,
                                            &m_proxy, https443Text) == 4) {
            m_https443 = std::string(https443Text) == "443";
            return true;
          }
          if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
            m_pid = -1;
            return true;
          }
          return false;
        },
        "the HTTP peer's ports");
  }

  ~HttpPeer() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
  }

  HttpPeer(const HttpPeer&) = delete;
  HttpPeer& operator=(const HttpPeer&) = delete;

  bool Started() const { return m_http > 0; }
  // What went wrong when it did not start.
  std::string Output() const {
    return ReadBytes(m_dir / "openssl.out") + ReadBytes(m_dir / "peer.out");
  }

  int HttpPort() const { return m_http; }
  int HttpsPort() const { return m_https; }
  int ProxyPort() const { return m_proxy; }
  bool HasHttps443() const { return m_https443; }
  // The test authority's certificate (PEM).
  const std::string& CaFile() const { return m_caFile; }

  std::string Http(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(m_http) + path;
  }
  std::string Https(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(m_https) + path;
  }
  std::string Proxy() const { return "127.0.0.1:" + std::to_string(m_proxy); }

  // The requests the peers saw, in order: "<server> <method> <path>
  // auth=<scheme or -> ua=<agent or ->", "proxy <method> <target>".
  std::vector<std::string> Requests() const {
    std::vector<std::string> lines;
    std::string text = ReadBytes(m_dir / "requests.log");
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(pos, end - pos));
      pos = end + 1;
    }
    return lines;
  }
  void ClearRequests() const { WriteBytes(m_dir / "requests.log", ""); }

 private:
  TempFolder m_dir;
  pid_t m_pid = -1;
  int m_http = 0, m_https = 0, m_proxy = 0;
  bool m_https443 = false;
  std::string m_caFile;
};

}  // namespace kc::test

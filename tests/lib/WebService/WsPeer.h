#pragma once
// The KLAS, KNAS, KSRS and KADS services played by python3-spyne (ws_peer.py beside this
// file) on a loopback port, over HTTP or, with a certificate, HTTPS.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/Support.h"

extern char** environ;

namespace kc::test {

// A SOAP 1.2 envelope around `body`, declaring the prefixes "soap" and "xsi".
inline std::string SoapEnvelope(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<soap:Envelope xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\""
         " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
         "<soap:Body>" +
         body + "</soap:Body></soap:Envelope>";
}

class WsPeer {
 public:
  WsPeer(const std::string& root, const std::string& cert = "", const std::string& key = "") {
    std::vector<std::string> args{"python3",
                                  std::string(KC_SOURCE_DIR) + "/tests/lib/WebService/ws_peer.py",
                                  m_dir.Path(), root};
    if (!cert.empty()) {
      args.push_back(cert);
      args.push_back(key);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string logFile = m_dir / "peer.out";
    posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawnp(&m_pid, "python3", &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (m_pid < 0) return;
    WaitUntil(
        [&] {
          std::string port = ReadBytes(m_dir / "port");
          if (!port.empty()) {
            m_port = std::atoi(port.c_str());
            return true;
          }
          if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
            m_pid = -1;
            return true;
          }
          return false;
        },
        "the web-service peer's port");
  }
  ~WsPeer() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
  }
  WsPeer(const WsPeer&) = delete;
  WsPeer& operator=(const WsPeer&) = delete;

  bool Started() const { return m_port > 0; }
  std::string Output() const { return ReadBytes(m_dir / "peer.out"); }
  std::string Url(const std::string& scheme, const std::string& path) const {
    return scheme + "://127.0.0.1:" + std::to_string(m_port) + path;
  }

  // What the peer answers next (see ws_peer.py): "spyne", "fault Client",
  // "status 404", "raw 200" (with Reply), "cut", "hang", "drop 2" (the next
  // two connections closed unanswered).
  void Mode(const std::string& mode) const { WriteBytes(m_dir / "mode", mode); }
  void Reply(const std::string& text) const { WriteBytes(m_dir / "reply.xml", text); }
  void Values(const std::string& json) const { WriteBytes(m_dir / "reply.json", json); }

  // One line per request: action, content type, user agent, request element,
  // its children (tab-separated).
  std::vector<std::string> Requests() const { return Lines(ReadBytes(m_dir / "requests.log")); }
  // What spyne read, one JSON line per request.
  std::vector<std::string> Received() const { return Lines(ReadBytes(m_dir / "received.log")); }
  std::string RequestFile(int n) const { return m_dir / ("request-" + std::to_string(n) + ".xml"); }

  // xmllint's word ("0\n" when valid) on the request element of request `n`
  // against the schema of the service description `service` ("KLAS", ...)
  // in the build's generated folder `genDir`.
  std::string Validate(int n, const std::string& genDir, const std::string& service) const {
    std::string out;
    RunPython(
        "import sys, subprocess, tempfile, os\n"
        "from lxml import etree\n"
        "W='{http://schemas.xmlsoap.org/wsdl/}'\n"
        "S='{http://www.w3.org/2001/XMLSchema}'\n"
        "schema=etree.parse(sys.argv[1]).getroot().find(W+'types').find(S+'schema')\n"
        "body=list(etree.parse(sys.argv[2]).getroot())[-1]\n"
        "d=tempfile.mkdtemp()\n"
        "open(os.path.join(d,'s.xsd'),'wb').write(etree.tostring(schema))\n"
        "open(os.path.join(d,'r.xml'),'wb').write(etree.tostring(list(body)[0]))\n"
        "r=subprocess.run(['xmllint','--noout','--schema',os.path.join(d,'s.xsd'),"
        "os.path.join(d,'r.xml')],capture_output=True,text=True)\n"
        "print(r.returncode if r.returncode == 0 else r.stderr)\n",
        {genDir + "/" + service + ".wsdl", RequestFile(n)}, &out);
    return out;
  }

 private:
  TempFolder m_dir;
  pid_t m_pid = -1;
  int m_port = 0;
};

}  // namespace kc::test

/*
 * Gives tests loopback TCP endpoints for events: a sink that accepts connections on its own
 * thread, decrypts the payload of each frame and stores it, then replies or, when silent, leaves
 * the client waiting. Tests read the stored payloads as calls or short descriptions while the
 * thread runs, so a mutex guards the list. Other helpers give a port where nothing listens and one
 * whose queue is filled.
 */
#include "tests/modemsvc/EventSink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lib/Security/Blowfish.h"
#include "lib/String/String.h"
#include "tests/support/Support.h"

namespace kc::test::modemsvc {

namespace {

// Binding to port 0 lets the system pick a free port, which getsockname then reports. On failure
// port is left unchanged.
int ListenOnLoopback(uint16_t& port, int backlog = 16) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ADD_FAILURE() << "no listening socket";
    if (fd >= 0) ::close(fd);
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

bool Readable(int fd, int realMs) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, realMs) > 0;
}

}  // namespace

EventSink::EventSink(bool silent) : m_silent(silent) {
  m_listen = ListenOnLoopback(m_port);
  m_thread = std::thread([this] { Run(); });
}

EventSink::~EventSink() {
  // The thread uses the sockets until it has ended, so they are closed after the join. Its polls
  // of 20 ms let it notice the flag soon.
  m_stop = true;
  m_thread.join();
  if (m_listen >= 0) ::close(m_listen);
  for (int fd : m_held) ::close(fd);
}

void EventSink::Run() {
  while (!m_stop && m_listen >= 0) {
    if (!Readable(m_listen, 20)) continue;
    const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) Serve(fd);
  }
}

void EventSink::Serve(int fd) {
  // The client's frame ends with "__KIPC=" and a zero byte.
  std::string text;
  char buffer[4096];
  // The length 8 is needed to include the zero byte, at which a plain literal would end.
  while (!m_stop && text.find(std::string("__KIPC=\0", 8)) == std::string::npos) {
    if (!Readable(fd, 20)) continue;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  const size_t start = text.find("=KIPC");
  const size_t end = text.find("__KIPC=");
  // The header has 15 characters, as in the reply below: 5 for the mark, 8 digits and 2
  // underscores. An empty payload is not stored.
  if (start != std::string::npos && end != std::string::npos && end > start + 15) {
    std::string payload = KC::Security::Blowfish::FromFamilyKey().DecryptFromBase64(
        text.substr(start + 15, end - start - 15));
    // If there are only zero bytes, the search gives npos, and npos + 1 wraps to 0, which clears
    // the string.
    payload.erase(payload.find_last_not_of('\0') + 1);
    std::lock_guard<std::mutex> lock(m_lock);
    m_payloads.push_back(payload);
  }
  if (m_silent) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_held.push_back(fd);
    return;
  }
  const std::string reply = "=KIPC00000001__" +
                            KC::Security::Blowfish::FromFamilyKey().EncryptToBase64("<true/>") +
                            "__KIPC=";
  if (::write(fd, reply.data(), reply.size()) < 0) ADD_FAILURE() << "reply not sent";
  ::close(fd);
}

std::vector<KC::CFlashCall> EventSink::Calls() const {
  std::vector<std::string> payloads;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    payloads = m_payloads;
  }
  std::vector<KC::CFlashCall> calls;
  for (const std::string& payload : payloads) {
    calls.emplace_back();
    // The result is not used: a call without arguments returns false but still has its name.
    calls.back().LoadXMLFromString(kc::test::W(payload));
  }
  return calls;
}

std::vector<std::string> EventSink::Events() const {
  std::vector<std::string> out;
  for (const KC::CFlashCall& call : Calls()) {
    for (const KC::CFlashValue& event : call.Arguments) out.push_back(Describe(event));
  }
  return out;
}

bool EventSink::WaitForCalls(size_t count) const {
  return kc::test::WaitUntil(
      [&] {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_payloads.size() >= count;
      },
      "event calls");
}

uint16_t DeadPort() {
  uint16_t port = 0;
  const int fd = ListenOnLoopback(port);
  if (fd >= 0) ::close(fd);
  return port;
}

FullPort::FullPort() {
  // With a backlog of 0, one connection that is never accepted is enough to fill the queue.
  m_listen = ListenOnLoopback(m_port, 0);
  m_queued = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(m_port);
  if (::connect(m_queued, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    ADD_FAILURE() << "the queue of the full port could not be filled";
}

FullPort::~FullPort() {
  if (m_queued >= 0) ::close(m_queued);
  if (m_listen >= 0) ::close(m_listen);
}

std::string Describe(const KC::CFlashValue& event) {
  // Works on a copy, since the index operator adds Type when it is missing. Id is looked up with
  // find, so the slash appears only when there is one: Type A with Id 5 gives A/5.
  KC::CFlashValue::PropertyMap properties = event.GetProperties();
  std::string text =
      KC::String::WStringToString(KC::String::kUtf8CodePage, properties[L"Type"].GetString());
  const auto id = properties.find(L"Id");
  if (id != properties.end())
    text += "/" + KC::String::WStringToString(KC::String::kUtf8CodePage, id->second.GetString());
  return text;
}

}  // namespace kc::test::modemsvc

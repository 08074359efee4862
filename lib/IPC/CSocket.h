#pragma once
// Bounded, interruptible reads and writes on a socket, shared by both ends
// of the IPC. Internal to lib/IPC.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/net/Net.h"

namespace KC::IPC::Socket::Impl {

// Receive() result when the deadline passed before anything could be read.
constexpr int kTimedOut = -2;

class CSocket {
 public:
  // With `owns` the destructor closes the socket; the IPC code passes false
  // and closes its sockets itself.
  CSocket(plat::net::Socket socket, bool owns) : m_socket(socket), m_owns(owns) {}
  virtual ~CSocket();
  CSocket(const CSocket&) = delete;
  CSocket& operator=(const CSocket&) = delete;

  // Reads at most `size` bytes once the socket is readable, waiting until
  // `deadline` (plat::clock::Ticks): the byte count, 0 when the peer has
  // closed, -1 on an error (last error set), kTimedOut when the deadline
  // passed. "Would block" is waited through. An interruption point.
  int Receive(char* buffer, size_t size, uint64_t deadline);

  // Sends all of `data`, waiting for room until `deadline`: true when all
  // went; false with the last error set (10060 when the deadline passed).
  // An interruption point.
  bool SendAll(const std::string& data, uint64_t deadline);

 private:
  plat::net::Socket m_socket;
  bool m_owns;
};

// plat::clock::Ticks() + ms, saturating.
uint64_t Deadline(uint64_t ms);

// Appends `size` bytes of a received chunk to `text` and tells whether
// ParseMessage can now succeed where it could not before: a parse can only
// succeed once an end marker is in the text, so the (possibly long) text is
// parsed again only when one has arrived.
bool AppendChunk(std::string& text, const char* chunk, size_t size, bool& sawEnd);

// Closes a socket when the scope ends (also on interruption).
class SocketGuard {
 public:
  explicit SocketGuard(plat::net::Socket& socket) : m_socket(socket) {}
  ~SocketGuard() { Close(); }
  SocketGuard(const SocketGuard&) = delete;
  SocketGuard& operator=(const SocketGuard&) = delete;
  void Close() {
    if (m_socket != plat::net::kInvalidSocket) {
      plat::net::Close(m_socket);
      m_socket = plat::net::kInvalidSocket;
    }
  }

 private:
  plat::net::Socket& m_socket;
};

// Splits a frame as ParseMessage does; `decipherFailed` tells that the
// payload was enciphered and the family key could not be read (the payload
// is then empty).
bool ParseFrame(const std::string& text, std::string& header, std::string& payload,
                bool& decipherFailed);

}  // namespace KC::IPC::Socket::Impl

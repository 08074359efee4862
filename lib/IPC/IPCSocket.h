#pragma once
// The local socket IPC of the family: one request and one reply on a fresh
// TCP connection to a port of the local host (127.0.0.1 only).
//
// Every request and reply travels in one frame:
//
//   "=KIPC" + header (8 characters) + "__" + payload + "__KIPC="
//
// The header is "00000000" for a plain payload (UTF-8 text) and "00000001"
// for an enciphered one (KC::Security::Blowfish under the family key, as
// Base64 text); only its eighth character counts ("1": enciphered). The
// client sends its frame followed by one zero byte; the server answers with
// the request's header and no zero byte. The payload ends at the first
// "__KIPC=", so a plain payload must not contain that sequence.
//
// Waits are bounded and run on the scaled clock (plat::clock); they are
// Boost interruption points, so a thread blocked in a request or in a
// connection ends when its group interrupts it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/System/Exception.h"
#include "platform/net/Net.h"

namespace KC::IPC::Socket {

// The IPC failures. They carry no text: the reason is in the log entry
// written before the throw. Catch Exception_ServerUnavailable for "the
// service is not there" and Exception for any other IPC failure.
class Exception : public KC::Exception {
 public:
  Exception() = default;
};

class Exception_ServerUnavailable : public Exception {
 public:
  Exception_ServerUnavailable() = default;
};

class Exception_SendFailed : public Exception {
 public:
  Exception_SendFailed() = default;
};

class Exception_RecvFailed : public Exception {
 public:
  Exception_RecvFailed() = default;
};

constexpr const char* kStartMarker = "=KIPC";
constexpr const char* kEndMarker = "__KIPC=";
constexpr const char* kPlainHeader = "00000000";
constexpr const char* kEncryptedHeader = "00000001";
// The frame of an empty payload.
constexpr size_t kMinFrameSize = 22;

// Checks and splits one received frame. Anything before the first "=KIPC"
// and after the first "__KIPC=" is ignored. False, with both outputs empty,
// when the text holds no whole frame. An enciphered payload is deciphered
// under the family key; the zero fill of the last block stays. When the key
// cannot be read the payload is left empty (and the failure logged).
bool ParseMessage(const std::string& text, std::string& header, std::string& payload);

// True when `header` marks an enciphered payload (its eighth character is
// "1").
bool IsEncryptedHeader(const std::string& header);

namespace Impl {
class Client;
class Server;
struct Connection;
}  // namespace Impl

// Sends requests to a server on the local host. Every call opens, uses and
// closes its own connection. One thread at a time.
class Client {
 public:
  // How long the client waits for a reply to begin, and then again for the
  // rest of it (scaled milliseconds). The modem service's slowest request
  // answers well within it.
  static constexpr uint64_t kReplyTimeoutMs = 10000;
  // A reply longer than this is refused (the replies of the family are a
  // few kilobytes).
  static constexpr size_t kMaxReplyBytes = 16u << 20;

  explicit Client(uint16_t port);
  virtual ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `request` (UTF-8), enciphered or plain, and answers the reply's
  // payload (deciphered, zero fill included; empty for a frame with an empty
  // payload). Throws Exception_ServerUnavailable (no socket, no local host,
  // no server on the port, none that took the connection within the connect
  // time), Exception_SendFailed (the request could not be
  // sent, or not enciphered) or Exception_RecvFailed (a receive error, a
  // connection closed before a whole reply, a reply that did not come whole
  // within the reply time, one that is too long or no frame, or a plain reply
  // to an enciphered request: whoever can listen on the port could send one).
  std::string PerformCommand(const std::string& request, bool encrypted);
  // The same for wide text: the reply is read as UTF-8 up to its first zero
  // byte.
  std::wstring PerformCommand(const std::wstring& request, bool encrypted);
  // PerformCommand(request, true): how every request of the family is sent.
  std::wstring PerformEncryptedCommand(const std::wstring& request);

  // Changes the reply time of this client (scaled milliseconds, at least 1).
  void SetReplyTimeout(uint64_t ms);
  uint64_t GetReplyTimeout() const;
  // Bounds the connect (scaled milliseconds): a listener whose queue is full
  // takes no connection, and the system would wait minutes for it. 0 (the
  // default): the system's wait, which rides out a short burst of
  // connections at the server.
  void SetConnectTimeout(uint64_t ms);
  uint64_t GetConnectTimeout() const;

 private:
  std::shared_ptr<Impl::Client> m_impl;
};

// A request server on a port of the local host. The owner constructs it,
// calls StartServer (then GetPort to learn a port the system chose),
// runs WaitConnections on a thread of its own, and to stop calls
// TerminateWaitConnections from another thread, then StopServer. Each
// accepted connection is served on a thread of its own: it reads one
// request, passes its payload to HandleRequest, answers with the reply in
// the request's framing and closes.
//
// Peers are held to bounds, so that a local program without the family key
// can neither keep the family's clients out nor exhaust the machine:
// - a connection whose first bytes have not come within the first-byte time,
//   or whose request has not arrived whole within the request time (both
//   from its accept), is closed without an answer, as is one closed by its
//   peer before the request was whole, or one that cannot be a frame;
// - at most GetMaxConnections() connections are served at once, and at most
//   half of them (rounded up) may still wait for their request. A new
//   connection that finds either bound reached takes the place of the oldest
//   connection still waiting for its request, which is closed (the family's
//   clients send their request at once, so the oldest waiting one is the
//   likeliest idle). When every connection holds a whole request, the new
//   one is closed;
// - a request longer than kMaxRequestBytes is dropped, and the requests
//   being received hold at most GetMaxBufferedBytes() together: a request
//   that would go beyond it is refused, unless it is still shorter than
//   kSmallRequestBytes (the family's requests are a few kilobytes): its
//   bytes are dropped, and so is what else comes, until its peer closes,
//   its request time is over or a new connection needs its place.
//   A connection's buffer is freed as soon as its request is whole, and
//   buffers of kLargeBufferBytes and more go back to the system when freed
//   (the server sets the process's allocator so on construction).
class Server {
 public:
  // The name under which every connection thread is recorded.
  static constexpr const wchar_t* kConnectionThreadName = L"QR3::CMain::ICUpdateThrd";
  // Time for a request to arrive whole, from its accept (scaled ms).
  static constexpr uint64_t kRequestTimeoutMs = 5000;
  // Time for its first bytes to arrive, from its accept (scaled ms).
  static constexpr uint64_t kFirstByteTimeoutMs = 1000;
  static constexpr size_t kMaxConnections = 64;
  static constexpr size_t kMaxRequestBytes = 16u << 20;
  // The bytes all requests being received may hold together.
  static constexpr size_t kMaxBufferedBytes = 32u << 20;
  // A request shorter than this is never refused for the bytes others hold.
  static constexpr size_t kSmallRequestBytes = 64u << 10;
  // Buffers this large are mappings of their own, unmapped when freed.
  static constexpr size_t kLargeBufferBytes = 128u << 10;
  // The accept loop's wait for the stop signal between two accepts (ms).
  static constexpr uint64_t kAcceptWaitMs = 50;

  // `port` 0: any free port (see GetPort).
  explicit Server(uint16_t port);

  // Called on the accepting thread for every accepted connection (a
  // non-blocking socket the callee now owns). The default makes room for it
  // (see the bounds above) and starts a connection thread serving it, or
  // closes the socket when there is no room; it answers whether a thread was
  // started.
  virtual bool OnConnection(plat::net::Socket socket);
  // Called on a connection's thread with the request's payload (UTF-8, the
  // zero fill of an enciphered one included). What it leaves in `reply` is
  // sent back. Runs concurrently for concurrent connections. The default
  // answers "<undefined/>".
  virtual bool HandleRequest(const std::string& request, std::string& reply);
  // Connection threads still running are interrupted and waited for (within
  // Halvo::ThreadGroup's bound); call TerminateWaitConnections before a
  // subclass goes, so that none runs into its HandleRequest.
  virtual ~Server();

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Creates the listening socket on 127.0.0.1 and the port. False (logged,
  // no socket left) when a step fails. True at once when already listening.
  bool StartServer();
  // The port the listening socket is bound to; 0 without one.
  uint16_t GetPort() const;
  // The accept loop; returns true once TerminateWaitConnections has run.
  bool WaitConnections();
  // Ends the connection threads (interrupting them), then the accept loop.
  bool TerminateWaitConnections();
  // Closes the listening socket.
  bool StopServer();
  // The body of a connection thread: serves one request on `socket` and
  // closes it. A connection served this way counts against the bounds but
  // made no room for itself.
  void ConnectionThrd(plat::net::Socket socket);

  // Options; set them before WaitConnections.
  // Refuse plain requests: such a connection is closed without an answer.
  void SetRefusePlainFrames(bool refuse);
  bool GetRefusePlainFrames() const;
  void SetRequestTimeout(uint64_t ms);
  uint64_t GetRequestTimeout() const;
  void SetFirstByteTimeout(uint64_t ms);
  uint64_t GetFirstByteTimeout() const;
  void SetMaxConnections(size_t count);
  size_t GetMaxConnections() const;
  void SetMaxBufferedBytes(size_t bytes);
  size_t GetMaxBufferedBytes() const;

  // The names of the connection threads running now.
  std::vector<std::wstring> GetConnectionThreadNames() const;

 private:
  void Serve(plat::net::Socket socket, const std::shared_ptr<Impl::Connection>& connection);

  std::shared_ptr<Impl::Server> m_impl;
};

}  // namespace KC::IPC::Socket

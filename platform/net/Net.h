#pragma once
// TCP sockets on the local host (the family's programs talk to each other
// over loopback connections only).
//
// The calls follow the Winsock pattern the family's code is written for:
// a call that fails answers kSocketError (or kInvalidSocket) and leaves a
// Winsock error number (10035 would block, 10061 refused, 10060 timed out,
// ...) as the calling thread's last error, read with LastError(). Sends never
// raise SIGPIPE; a peer that has gone gives 10054.
//
// Addresses are IPv4 addresses as 32-bit numbers in host order
// (0x7F000001 is 127.0.0.1); ports are in host order.
//
// Waits take milliseconds of scaled time (plat::clock) and are not
// interruption points: callers that must stay interruptible wait in slices.
//
// Faults honoured (plat::test::FailNext): "net.Socket", "net.Resolve",
// "net.Connect", "net.Bind", "net.Listen", "net.Accept", "net.Send",
// "net.Recv" (the call fails with the armed code and does nothing else).

#include <cstddef>
#include <cstdint>
#include <string>

namespace plat::net {

using Socket = int;
constexpr Socket kInvalidSocket = -1;
constexpr int kSocketError = -1;

constexpr uint32_t kLoopback = 0x7F000001;  // 127.0.0.1
// The longest queue of connections that the system keeps for Listen.
constexpr int kMaxBacklog = -1;

// The socket library of the process. Startup() counts its callers and always
// answers 0 (success), Cleanup() balances one Startup(); there is nothing to
// start.
int Startup();
void Cleanup();
// How many Startup() calls are not balanced yet.
int StartupCount();

// A new TCP socket (IPv4, stream, blocking, not inherited by child
// processes); kInvalidSocket on failure.
Socket TcpSocket();

// The address of "localhost" for this family's sockets: 127.0.0.1 when the
// name resolves to a loopback address. False with 11001 (host not found) when
// the name cannot be resolved or names no loopback address: nothing of the
// family ever binds or connects to another address. The name is looked up
// until it first resolves; from then on the answer is kept for the life of
// the process.
bool ResolveLocalhostV4(uint32_t& address);

// Connects (blocking) to `address`:`port`. 0 or kSocketError.
int Connect(Socket s, uint32_t address, uint16_t port);
// Connects within `ms` of scaled time: a listener whose queue of waiting
// connections is full lets a connect wait for minutes otherwise. 0, or
// kSocketError (10060 when the time ran out; the socket is then of no
// further use). The socket's blocking mode is left as it was.
int Connect(Socket s, uint32_t address, uint16_t port, uint64_t ms);
// Binds to `address`:`port` (0: any free port). As on Windows, a port whose
// former listener has left connections winding down (TIME_WAIT) can be bound
// again at once; a port with a listener stays refused (10048). 0 or
// kSocketError.
int Bind(Socket s, uint32_t address, uint16_t port);
// Starts listening; kMaxBacklog asks for the system's maximum. 0 or
// kSocketError.
int Listen(Socket s, int backlog);
// Switches the socket to non-blocking (true) or blocking (false) mode.
int SetNonBlocking(Socket s, bool nonBlocking);

// Takes one waiting connection. The new socket is non-blocking (as the
// listening socket of the family's servers is) and not inherited by child
// processes. `peerAddress`, when given, receives the peer's address.
// kInvalidSocket on failure (10035 when no connection is waiting).
Socket Accept(Socket s, uint32_t* peerAddress = nullptr);

// Sends up to `size` bytes; answers the count sent (which may be less than
// `size` on a non-blocking socket) or kSocketError.
int Send(Socket s, const void* data, size_t size);
// Receives up to `size` bytes; answers the count, 0 when the peer has closed
// its side, or kSocketError.
int Recv(Socket s, void* buffer, size_t size);

// Waits at most `ms` (scaled) until the socket can be read (data, a waiting
// connection, the peer's close or an error): 1 ready, 0 time out,
// kSocketError on failure.
int WaitReadable(Socket s, uint64_t ms);
// The same for writing.
int WaitWritable(Socket s, uint64_t ms);

// The port the socket is bound to (host order); 0 when it has none or on
// failure.
uint16_t LocalPort(Socket s);

// The calling thread's last error (a Winsock number).
uint32_t LastError();

// Closes the socket. 0 or kSocketError.
int Close(Socket s);

// Shuts both directions of a connected socket down without closing it: a
// thread waiting on it wakes and reads the end of the stream. Safe while
// another thread uses the socket (not once it is closed). 0 or kSocketError.
int Shutdown(Socket s);

// "a.b.c.d"
std::string FormatV4(uint32_t address);

}  // namespace plat::net

// The client against small servers written here on plain sockets.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <boost/thread/thread.hpp>

#include "lib/IPC/IPCSocket.h"
#include "platform/clock/Clock.h"
#include "platform/config/FamilyKey.h"
#include "platform/core/Error.h"
#include "platform/core/Fault.h"
#include "tests/lib/IPC/Peers.h"

namespace {

using namespace kc::test::ipc;
using KC::IPC::Socket::Client;
using Step = ScriptedServer::Step;
using namespace std::string_literals;

class ClientTest : public IpcTest {};

// The cases that expect a reply wait with kPatientMs: the default reply time
// is 10 ms of real time at the tests' time scale, which a loaded machine can
// spend before the scripted server's thread has run at all. The default
// itself is checked where the reply time is the point
// (ServerThatNeverAnswersFailsWithinTheReplyTime).

TEST_F(ClientTest, SendsTheFrameAndAZeroByteAndReadsAnAnswerGivenAtOnce) {
  {
    ScriptedServer server({{0, Frame("00000000", "pong")}}, false);
    Client client(server.Port());
    client.SetReplyTimeout(kPatientMs);
    EXPECT_EQ(client.PerformCommand("ping", false), "pong");
    EXPECT_EQ(server.Request(), "=KIPC00000000__ping__KIPC=\0"s);
  }
  {
    ScriptedServer server({{0, Frame("00000001", Encipher("pong"))}}, false);
    Client client(server.Port());
    client.SetReplyTimeout(kPatientMs);
    EXPECT_EQ(client.PerformCommand("ping", true), "pong"s + std::string(4, '\0'));
    const std::string request = server.Request();
    const std::string prefix = "=KIPC00000001__";
    const std::string suffix = "__KIPC=\0"s;
    ASSERT_GT(request.size(), prefix.size() + suffix.size());
    EXPECT_EQ(request.substr(0, prefix.size()), prefix);
    EXPECT_EQ(request.substr(request.size() - suffix.size()), suffix);
    EXPECT_EQ(TrimZeros(Decipher(
                  request.substr(prefix.size(), request.size() - prefix.size() - suffix.size()))),
              "ping");
  }
}

TEST_F(ClientTest, WideRequestsTravelAsUtf8AndLoseTheZeroFill) {
  const std::string reply = "r\xC3\xA9ponse \xE2\x82\xAC";  // "réponse €"
  ScriptedServer server({{0, Frame("00000001", Encipher(reply))}}, false);
  Client client(server.Port());
  client.SetReplyTimeout(kPatientMs);
  EXPECT_EQ(client.PerformEncryptedCommand(L"<invoke name=\"Gr\u00FC\u00DF\"/>"),
            L"r\u00E9ponse \u20AC");
  const std::string request = server.Request();
  const std::string cipherText = request.substr(15, request.size() - 15 - 8);
  EXPECT_EQ(TrimZeros(Decipher(cipherText)), "<invoke name=\"Gr\xC3\xBC\xC3\x9F\"/>");
}

// The rest of a reply that comes late is waited for (within the reply time),
// not cut off.
TEST_F(ClientTest, ReplyInTwoChunksArrivesWhole) {
  const std::string frame = Frame("00000000", std::string(3000, 'x'));
  for (uint64_t gapRealMs : {5, 100}) {
    SCOPED_TRACE(gapRealMs);
    ScriptedServer server({{0, frame.substr(0, 1500)}, {gapRealMs * 1000, frame.substr(1500)}},
                          false);
    Client client(server.Port());
    client.SetReplyTimeout(kPatientMs);
    EXPECT_EQ(client.PerformCommand("ping", false), std::string(3000, 'x'));
  }
}

TEST_F(ClientTest, ServerClosingWithoutAWholeReplyIsAReceiveFailure) {
  struct Case {
    std::string reply;
    const wchar_t* logged;
  };
  const std::vector<Case> cases = {
      {"", L"The connection was closed before a whole reply arrived."},
      {"=KIPC00000000__half a rep", L"The connection was closed before a whole reply arrived."},
      {"__KIPC= garbage before the start",
       L"The connection was closed before a whole reply arrived."},
      {"=KIPC00000000x_no header end__KIPC=", L"The reply is not a frame."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    ScriptedServer server({{0, c.reply}}, false);
    Client client(server.Port());
    client.SetReplyTimeout(kPatientMs);
    kc::test::LogCapture log;
    EXPECT_THROW(client.PerformCommand("ping", false), KC::IPC::Socket::Exception_RecvFailed);
    EXPECT_EQ(log.Count(c.logged), 1u);
  }
  // A whole frame with an empty payload is an empty answer.
  for (const char* header : {"00000000", "00000001"}) {
    ScriptedServer server({{0, Frame(header, "")}}, false);
    Client client(server.Port());
    client.SetReplyTimeout(kPatientMs);
    EXPECT_EQ(client.PerformCommand("ping", header[7] == '1'), "");
  }
}

// Whoever listens on the port (the service is not running, or a program got
// there first) must not be able to answer an enciphered request.
TEST_F(ClientTest, EncipheredRequestRefusesAPlainReply) {
  ScriptedServer server({{0, Frame("00000000", "<forged/>")}}, false);
  Client client(server.Port());
  client.SetReplyTimeout(kPatientMs);
  kc::test::LogCapture log;
  EXPECT_THROW(client.PerformCommand("ping", true), KC::IPC::Socket::Exception_RecvFailed);
  EXPECT_EQ(log.Count(L"A plain reply to an enciphered request was refused."), 1u);
}

// The end marker that comes before any start marker does not make the
// client read the growing text again for every chunk; the reply still
// parses as a whole text does.
TEST_F(ClientTest, ReplyWithItsEndMarkerFirstArrivesInManyChunks) {
  std::vector<Step> steps = {{0, "__KIPC="}};
  for (int i = 0; i < 200; ++i) steps.push_back({0, std::string(1000, 'g')});
  steps.push_back({0, "=KIPC00000000__tail"});
  ScriptedServer server(steps, false);
  Client client(server.Port());
  client.SetReplyTimeout(kPatientMs);
  EXPECT_EQ(client.PerformCommand("ping", false), "");
}

TEST_F(ClientTest, ServerThatNeverAnswersFailsWithinTheReplyTime) {
  for (bool halfAnswer : {false, true}) {
    SCOPED_TRACE(halfAnswer);
    std::vector<Step> steps;
    if (halfAnswer) steps.push_back({0, "=KIPC00000000__the first half"});
    ScriptedServer server(steps, true);
    Client client(server.Port());
    EXPECT_EQ(client.GetReplyTimeout(), Client::kReplyTimeoutMs);
    kc::test::LogCapture log;
    const uint64_t start = plat::clock::Ticks();
    EXPECT_THROW(client.PerformCommand("ping", false), KC::IPC::Socket::Exception_RecvFailed);
    EXPECT_GE(plat::clock::Ticks() - start, static_cast<uint64_t>(Client::kReplyTimeoutMs));
    EXPECT_EQ(log.Count(L"recv() failed. WSAGetLastError = 10060"), 1u);
  }
}

TEST_F(ClientTest, OverlongReplyIsRefused) {
  ScriptedServer server({{0, "=KIPC00000000__" + std::string(Client::kMaxReplyBytes + 8192, 'a')}},
                        false);
  Client client(server.Port());
  client.SetReplyTimeout(kPatientMs);
  kc::test::LogCapture log;
  EXPECT_THROW(client.PerformCommand("ping", false), KC::IPC::Socket::Exception_RecvFailed);
  EXPECT_EQ(log.Count(L"The reply exceeds 16777216 bytes."), 1u);
}

TEST_F(ClientTest, NoServerOnThePortMeansServerUnavailable) {
  RefusingPort port;
  Client client(port.Port());
  kc::test::LogCapture log;
  EXPECT_THROW(client.PerformEncryptedCommand(L"<invoke/>"),
               KC::IPC::Socket::Exception_ServerUnavailable);
  EXPECT_EQ(log.Count(L"connect() failed. WSAGetLastError = 10061"), 1u);
  EXPECT_EQ(log.Count(KC::Logging::Severity::Warning), 1u);
}

TEST_F(ClientTest, FailingSocketCallsThrowTheirExceptionClass) {
  struct FaultCase {
    const char* op;
    uint32_t code;
    const wchar_t* logged;
    int kind;  // 0 unavailable, 1 send failed, 2 receive failed
  };
  const std::vector<FaultCase> cases = {
      {"net.Socket", plat::err::kWsaTooManyFiles, L"socket() failed. WSAGetLastError = 10024", 0},
      {"net.Resolve", plat::err::kWsaHostNotFound,
       L"gethostbyname() failed. WSAGetLastError = 11001", 0},
      {"net.Send", plat::err::kWsaConnectionReset, L"send() failed. WSAGetLastError = 10054", 1},
      {"net.Recv", plat::err::kWsaConnectionAborted, L"recv() failed. WSAGetLastError = 10053", 2},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.op);
    ScriptedServer server({{0, Frame("00000000", "pong")}}, false);
    Client client(server.Port());
    client.SetReplyTimeout(kPatientMs);
    kc::test::LogCapture log;
    plat::test::FailNext(c.op, c.code);
    int kind = -1;
    try {
      client.PerformCommand("ping", false);
    } catch (const KC::IPC::Socket::Exception_ServerUnavailable&) {
      kind = 0;
    } catch (const KC::IPC::Socket::Exception_SendFailed&) {
      kind = 1;
    } catch (const KC::IPC::Socket::Exception_RecvFailed&) {
      kind = 2;
    }
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(log.Count(c.logged), 1u);
    if (c.kind == 0) {
      RawConnection unblock(server.Port());  // the scripted server still waits for one
    } else {
      server.Request();
    }
    plat::test::ClearFaults();
  }
}

TEST_F(ClientTest, EncipheredRequestWithoutFamilyKeyIsNotSent) {
  ScriptedServer server({{0, Frame("00000000", "pong")}}, false);
  Client client(server.Port());
  ASSERT_EQ(::unlink(plat::config::FamilyKeyPath().c_str()), 0);
  EXPECT_THROW(client.PerformCommand("ping", true), KC::IPC::Socket::Exception_SendFailed);
  // Plain requests need no key.
  client.SetReplyTimeout(kPatientMs);
  EXPECT_EQ(client.PerformCommand("ping", false), "pong");
}

TEST_F(ClientTest, WaitForTheReplyEndsOnInterruption) {
  ScriptedServer server({}, true);
  std::atomic<int> outcome{0};  // 1 interrupted, 2 returned, 3 other exception
  boost::thread worker([&] {
    Client client(server.Port());
    client.SetReplyTimeout(kPatientMs);
    try {
      client.PerformCommand("ping", false);
      outcome = 2;
    } catch (const boost::thread_interrupted&) {
      outcome = 1;
    } catch (...) {
      outcome = 3;
    }
  });
  server.Request();  // the client is now waiting for the reply
  worker.interrupt();
  ASSERT_TRUE(worker.try_join_for(boost::chrono::seconds(60)));
  EXPECT_EQ(outcome, 1);
}

}  // namespace

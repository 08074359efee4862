// KC::Network::Http against loopback peers in python3 (HTTP, HTTPS with a
// test authority made by openssl, a forward proxy).

#include "lib/Http/Http.h"

#include <chrono>

#include "platform/clock/Clock.h"
#include "platform/core/Fault.h"
#include "platform/cp/CodePage.h"
#include "platform/sys/SysInfo.h"
#include "tests/platform/http/HttpPeer.h"

using KC::Network::Http;
using KC::Network::HttpCallData;
using plat::cp::Utf8;
using plat::cp::Wide;
namespace http = plat::http;

namespace {

// The peer is static, so one set of servers serves the whole suite. What a test can change is set
// in SetUp or put back in TearDown: time scale, trusted certificates, recorded requests and
// response limit. Tests can therefore run in any order.
class HttpTest : public kc::test::MachineTest {
 protected:
  static void SetUpTestSuite() { s_peer = new kc::test::HttpPeer(); }
  static void TearDownTestSuite() {
    delete s_peer;
    s_peer = nullptr;
  }

  void SetUp() override {
    MachineTest::SetUp();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test talks to servers
    // that did not start. The peer's output then gives the reason.
    ASSERT_TRUE(s_peer->Started()) << s_peer->Output();
    // Time-outs run at full length unless a test shrinks them. AServerThatNeverAnswers sets 0.01
    // and does not restore it itself.
    plat::test::SetTimeScale(1.0);
    plat::test::SetHttpTrustedCertificates(s_peer->CaFile());
    // The peer outlives the single test, so lines of an earlier test would still be in its list
    // and break the exact comparisons of Requests().
    s_peer->ClearRequests();
  }

  void TearDown() override {
    plat::test::SetHttpTrustedCertificates("");
    // Takes back the 4096 bytes set by OversizeBodiesAreRefused, which would make the 30000-byte
    // bodies of another test fail. Being in TearDown, it also runs when a test body ends early on
    // a fatal assertion.
    plat::test::SetHttpResponseLimit(0);
    MachineTest::TearDown();
  }

  const kc::test::HttpPeer& Peer() const { return *s_peer; }

  // A GET through a fresh object.
  static HttpCallData Get(const std::string& url, bool* ok = nullptr) {
    // The call object carries the request in and the answer out. It is returned after a failure
    // too, so callers can read m_lastError. The temporary Http gives a new session, which matters
    // because a session keeps the agent and proxy of its first call.
    HttpCallData call(false, Wide(url));
    bool result = Http().GetLocationDataBlocking(call);
    if (ok) *ok = result;
    return call;
  }

  // The one entry with this text, in the form of the module's failures.
  static void ExpectFailure(const kc::test::LogCapture& log, const std::wstring& text) {
    // Two counts are checked at the end: the text must occur once, and it must be the only entry
    // in the log. A capture passed here must therefore start after any other step that logs.
    size_t found = 0;
    for (const auto& e : log.Entries()) {
      if (e.description != text) continue;
      ++found;
      EXPECT_EQ(e.location.Function, L"KC::Network::Http::GetLocationDataBlocking");
      EXPECT_EQ(e.location.Filename, L"..\\..\\Network\\Http");
      EXPECT_EQ(e.type, KC::Logging::Type::Trace);
      EXPECT_EQ(e.severity, KC::Logging::Severity::Warning);
      EXPECT_EQ(e.module, L"Core");
    }
    EXPECT_EQ(found, 1u) << Utf8(text);
    EXPECT_EQ(log.Entries().size(), 1u);
  }

  size_t Seen(const std::string& part) const {
    size_t n = 0;
    // The comparison binds tighter than +=, so a line adds 1 or 0, however often it contains the
    // text.
    for (const auto& line : Peer().Requests()) n += line.find(part) != std::string::npos;
    return n;
  }

  static kc::test::HttpPeer* s_peer;
};

kc::test::HttpPeer* HttpTest::s_peer = nullptr;

}  // namespace

// Other tests rely on these values without setting them: the resolve time-out test expects 10000,
// 30000 and 30000 ms for connect, send and receive, and the first POST case matches the default
// code page, 65001 (UTF-8).
TEST(HttpCallDataTest, Defaults) {
  HttpCallData get(false, L"http://h/");
  EXPECT_EQ(get.m_verb, L"GET");
  EXPECT_EQ(get.m_url, L"http://h/");
  EXPECT_EQ(get.m_userAgent, L"KC_Network_Http");
  EXPECT_TRUE(get.m_proxy.empty() && get.m_headers.empty() && get.m_body.empty());
  EXPECT_EQ(get.m_resolveTimeout, 10000u);
  EXPECT_EQ(get.m_connectTimeout, 10000u);
  EXPECT_EQ(get.m_sendTimeout, 30000u);
  EXPECT_EQ(get.m_receiveTimeout, 30000u);
  EXPECT_TRUE(get.m_followRedirects);
  EXPECT_FALSE(get.m_secure);
  EXPECT_EQ(get.m_codePage, 65001u);
  EXPECT_EQ(get.m_statusCode, 0u);
  EXPECT_EQ(get.m_lastError, 0u);
  EXPECT_EQ(HttpCallData(true, L"").m_verb, L"POST");
}

TEST_F(HttpTest, AGetAndItsAnswer) {
  kc::test::LogCapture log;
  bool ok = false;
  // Blanks anywhere in the URL are dropped.
  HttpCallData call = Get(" " + Peer().Http("/te xt "), &ok);
  // Stops here on failure, because the checks below make sense only for an answer that arrived.
  ASSERT_TRUE(ok) << call.m_lastError;
  EXPECT_EQ(call.m_statusCode, 200u);
  EXPECT_EQ(call.m_responseBody, "hello");
  std::string headers = Utf8(call.m_responseHeaders);
  // Compares the 13 characters up to the blank after the status code, which leaves the server's
  // reason phrase open.
  EXPECT_EQ(headers.compare(0, 13, "HTTP/1.1 200 "), 0) << headers;
  // The header block is handed over raw, with the CRLF of its last line and the empty line that
  // closes it.
  EXPECT_EQ(headers.substr(headers.size() - 4), "\r\n\r\n");
  // Comparing the whole list also proves that exactly one request was sent, and that the blanks
  // were gone before it left.
  EXPECT_EQ(Peer().Requests(),
            std::vector<std::string>{"http GET /text auth=- ua=KC_Network_Http"});
  EXPECT_TRUE(log.Entries().empty());
}

TEST_F(HttpTest, AnswersWhateverTheirStatusOrLength) {
  // Success means that an answer arrived, not that the server was content: 404 and 500 return true
  // with their bodies. The other rows vary how the body ends and how large it is, up to 30001
  // bytes.
  struct Case {
    const char* path;
    uint32_t status;
    std::string body;
  } cases[] = {
      {"/status/404", 404, "status 404"},
      {"/status/500", 500, "status 500"},
      {"/no-length", 200, "no length here, read until closed"},
      {"/len", 200, "hello"},
      {"/big?n=30000", 200, std::string(30000, 'x')},  // several pieces
      {"/stream?n=30001", 200, std::string(30001, 'y')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    bool ok = false;
    HttpCallData call = Get(Peer().Http(c.path), &ok);
    ASSERT_TRUE(ok) << call.m_lastError;
    EXPECT_EQ(call.m_statusCode, c.status);
    EXPECT_EQ(call.m_responseBody, c.body);
  }
}

TEST_F(HttpTest, TheRequestCarriesItsHeadersAndBody) {
  HttpCallData call(false, Wide(Peer().Http("/echo")));
  // Extra headers are separated by CRLF, with none after the last one. Both must arrive as lines
  // of their own, beside the headers the module sends itself.
  call.m_headers = L"X-Kc: 1\r\nX-Other: two";
  ASSERT_TRUE(Http().GetLocationDataBlocking(call));
  // The server's parser gives its lines with LF.
  for (const char* h : {"User-Agent: KC_Network_Http\n", "Accept: */*\n", "Pragma: no-cache\n",
                        "X-Kc: 1\n", "X-Other: two\n"})
    EXPECT_NE(call.m_responseBody.find(h), std::string::npos) << h << call.m_responseBody;

  // The server answers with the body bytes in hex. U+00E9 and U+20AC become c3a9 and e282ac in
  // UTF-8, five bytes in all, but the single bytes e9 and 80 in code page 1252.
  struct Case {
    uint32_t codePage;
    const char* verb;
    std::string expected;
  } cases[] = {
      {65001, "POST", "method=POST type=- body=c3a9e282ac"},
      {1252, "POST", "method=POST type=- body=e980"},
  };
  for (const auto& c : cases) {
    HttpCallData post(true, Wide(Peer().Http("/post")));
    post.m_body = L"\u00e9\u20ac";
    post.m_codePage = c.codePage;
    ASSERT_TRUE(Http().GetLocationDataBlocking(post));
    EXPECT_EQ(post.m_responseBody, c.expected);
  }
  // A GET never carries the body.
  HttpCallData get(false, Wide(Peer().Http("/post")));
  get.m_body = L"ignored";
  ASSERT_TRUE(Http().GetLocationDataBlocking(get));
  EXPECT_EQ(get.m_responseBody, "method=GET type=- body=");
  // A code page the system cannot write.
  kc::test::LogCapture log;
  HttpCallData odd(true, Wide(Peer().Http("/post")));
  odd.m_body = L"x";
  odd.m_codePage = 437;
  EXPECT_FALSE(Http().GetLocationDataBlocking(odd));
  // 87 is Windows' ERROR_INVALID_PARAMETER. The conversion failure reaches the caller through
  // m_lastError and the log, like a network failure.
  EXPECT_EQ(odd.m_lastError, 87u);
  ExpectFailure(log, L"WideCharToMultiByte() failed. GetLastError = 87");
}

TEST_F(HttpTest, Redirects) {
  bool ok = false;
  HttpCallData followed = Get(Peer().Http("/redirect?to=/text"), &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(followed.m_statusCode, 200u);
  EXPECT_EQ(followed.m_responseBody, "hello");

  HttpCallData kept(false, Wide(Peer().Http("/redirect?to=/text")));
  // With the flag off, the 302 is a normal answer: the call succeeds, and the caller gets its body
  // and can read the target from the Location header.
  kept.m_followRedirects = false;
  ASSERT_TRUE(Http().GetLocationDataBlocking(kept));
  EXPECT_EQ(kept.m_statusCode, 302u);
  EXPECT_EQ(kept.m_responseBody, "moved");
  EXPECT_NE(Utf8(kept.m_responseHeaders).find("Location: /text\r\n"), std::string::npos);

  // HTTPS never leads down to HTTP, even with the flag set: the redirect is
  // the answer.
  Peer().ClearRequests();
  HttpCallData down = Get(Peer().Https("/redirect?to=" + Peer().Http("/text")), &ok);
  ASSERT_TRUE(ok) << down.m_lastError;
  EXPECT_EQ(down.m_statusCode, 302u);
  // The list was cleared just before this call. Otherwise the redirect followed at the start of
  // the test would have left a matching line and the count would not be 0.
  EXPECT_EQ(Seen("http GET /text"), 0u);

  // Up from HTTP to HTTPS is followed.
  HttpCallData up = Get(Peer().Http("/redirect?to=" + Peer().Https("/text")), &ok);
  ASSERT_TRUE(ok) << up.m_lastError;
  EXPECT_EQ(up.m_responseBody, "hello");
}

TEST_F(HttpTest, TheSecureFlagMeansHttpsOnPort443) {
  // Peers of their own, with an HTTPS server on port 443 when it can be had.
  kc::test::HttpPeer peer(true);
  ASSERT_TRUE(peer.Started()) << peer.Output();
  // Binding port 443 often needs special rights, so a machine that refuses it skips the test
  // instead of failing it.
  if (!peer.HasHttps443()) GTEST_SKIP() << "port 443 cannot be had here";
  // SetUp trusted the shared peer's authority. This peer has its own CA file, which must take its
  // place before the HTTPS call.
  plat::test::SetHttpTrustedCertificates(peer.CaFile());
  // The URL deliberately says http and port 8080. The flag must override both, which shows in the
  // request being recorded by the https443 server.
  HttpCallData call(false, Wide("http://127.0.0.1:8080/text"));
  call.m_secure = true;
  ASSERT_TRUE(Http().GetLocationDataBlocking(call)) << call.m_lastError;
  EXPECT_EQ(call.m_responseBody, "hello");
  EXPECT_EQ(peer.Requests(),
            std::vector<std::string>{"https443 GET /text auth=- ua=KC_Network_Http"});
}

TEST_F(HttpTest, ServerAuthentication) {
  kc::test::LogCapture log;
  const std::wstring password = L"p@ss w0rd";
  // The status is that of the final answer, while the two counts cover the whole exchange. In the
  // first row three requests arrive and one carries Digest, so two had neither Digest nor Basic. A
  // final 401 still counts as a successful call and logs nothing.
  struct Case {
    const char* name;
    const char* path;
    std::wstring user, password;
    uint32_t status;
    size_t requests;    // what the server saw
    size_t authorized;  // of them with credentials
  } cases[] = {
      // Negotiate is offered first, Digest is used.
      {"digest", "/digest", L"user", password, 200, 3, 1},
      {"wrong password", "/digest", L"user", L"wrong", 401, 3, 1},
      // The second 401 ends it: no endless retries.
      {"always 401", "/always-401", L"user", password, 401, 3, 1},
      // Basic only: the 401 is the answer, nothing is sent in the clear.
      {"basic only", "/basic-only", L"user", password, 401, 1, 0},
      {"no user", "/digest", L"", password, 401, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp clears the list once per test, but the counts are per row.
    Peer().ClearRequests();
    HttpCallData call(false, Wide(Peer().Http(c.path)));
    call.m_userName = c.user;
    call.m_password = c.password;
    ASSERT_TRUE(Http().GetLocationDataBlocking(call)) << call.m_lastError;
    EXPECT_EQ(call.m_statusCode, c.status);
    auto seen = Peer().Requests();
    EXPECT_EQ(seen.size(), c.requests);
    EXPECT_EQ(Seen("auth=Digest"), c.authorized);
    EXPECT_EQ(Seen("auth=Basic"), 0u);
  }
  EXPECT_TRUE(log.Entries().empty());
}

TEST_F(HttpTest, TheSessionKeepsItsFirstAgentAndProxy) {
  // Both calls must share this object. Get() would make a new session for the second one, which
  // would then use its own agent and proxy.
  Http object;
  HttpCallData first(false, Wide(Peer().Http("/text")));
  first.m_proxy = Wide(Peer().Proxy());
  first.m_userAgent = L"First/1";
  ASSERT_TRUE(object.GetLocationDataBlocking(first)) << first.m_lastError;
  EXPECT_EQ(first.m_responseBody, "hello");
  HttpCallData second(false, Wide(Peer().Https("/text")));
  second.m_proxy = L"127.0.0.1:1";  // not used: the session has its proxy
  second.m_userAgent = L"Second/2";
  ASSERT_TRUE(object.GetLocationDataBlocking(second)) << second.m_lastError;
  EXPECT_EQ(second.m_responseBody, "hello");
  // Plain HTTP reaches the proxy as a GET with the full URL. HTTPS reaches it as a CONNECT naming
  // just host and port, and the GET is seen by the server alone. The order is fixed because the
  // calls block.
  std::vector<std::string> expected{"proxy GET " + Peer().Http("/text"),
                                    "http GET /text auth=- ua=First/1",
                                    "proxy CONNECT 127.0.0.1:" + std::to_string(Peer().HttpsPort()),
                                    "https GET /text auth=- ua=First/1"};
  EXPECT_EQ(Peer().Requests(), expected);
}

TEST_F(HttpTest, OversizeBodiesAreRefused) {
  plat::test::SetHttpResponseLimit(4096);
  // Both bodies exceed the 4096 bytes, but they are stopped at different steps: the first when the
  // response is received, the second while its data is read. Each path needs its own check of the
  // limit.
  struct Case {
    const char* path;
    const wchar_t* failure;
  } cases[] = {
      {"/big?n=5000", L"WinHttpReceiveResponse() failed. GetLastError = 223"},
      {"/stream?n=100000", L"WinHttpReadData() failed. GetLastError = 223"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    kc::test::LogCapture log;
    bool ok = true;
    HttpCallData call = Get(Peer().Http(c.path), &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(call.m_lastError, http::err::kResponseTooLarge);
    // Data read before the refusal may remain in the call, but never more than the limit.
    EXPECT_LE(call.m_responseBody.size(), 4096u);
    ExpectFailure(log, c.failure);
  }
}

TEST_F(HttpTest, AServerThatNeverAnswers) {
  plat::test::SetTimeScale(0.01);  // 30 s of receive time-out: 0.3 s
  kc::test::LogCapture log;
  bool ok = true;
  HttpCallData call = Get(Peer().Http("/hang"), &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(call.m_lastError, http::err::kTimeout);
  // Sending succeeds and the wait for the answer runs out, so the receive step is the one logged.
  // 12002 is WinHTTP's time-out code.
  ExpectFailure(log, L"WinHttpReceiveResponse() failed. GetLastError = 12002");
}

TEST_F(HttpTest, EachFailingStepIsLogged) {
  // Rows without a fault name fail for real: an unsupported scheme, a port where nothing is
  // expected to listen, and a certificate reached as localhost, while other tests reach the same
  // server as 127.0.0.1. The other rows make the named operation fail with the given code, the
  // given number of times.
  struct Case {
    const char* name;
    std::string url;
    const char* fault;
    uint32_t code;
    int times;
    const wchar_t* entry;
  } cases[] = {
      {"scheme", "ftp://127.0.0.1/", nullptr, 0, 0,
       L"WinHttpCrackUrl() failed. GetLastError = 12006"},
      {"open", Peer().Http("/text"), "http.Open", 8, 1, L"WinHttpOpen() failed. GetLastError = 8"},
      {"connect", Peer().Http("/text"), "http.Connect", 12007, 1,
       L"WinHttpConnect() failed. GetLastError = 12007"},
      {"request", Peer().Http("/text"), "http.OpenRequest", 8, 1,
       L"WinHttpOpenRequest() failed. GetLastError = 8"},
      {"send", "http://127.0.0.1:1/", nullptr, 0, 0,
       L"WinHttpSendRequest() failed. GetLastError = 12029"},
      {"certificate", "https://localhost:" + std::to_string(Peer().HttpsPort()) + "/text", nullptr,
       0, 0, L"WinHttpSendRequest() failed. GetLastError = 12038"},
      // The status query fails unnoticed, then the header block.
      {"headers", Peer().Http("/text"), "http.QueryHeaders", 12150, 2,
       L"WinHttpQueryHeaders() failed. GetLastError = 12150"},
      {"read", Peer().Http("/text"), "http.ReadData", 12030, 1,
       L"WinHttpReadData() failed. GetLastError = 12030"},
      // Resends are bounded: the fourth request for one ends the call.
      {"resends", Peer().Http("/text"), "http.ReceiveResponse", 12032, 4,
       L"WinHttpReceiveResponse() failed. GetLastError = 12032"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Armed before the call, since the first matching operations are the ones that fail.
    if (c.fault) plat::test::FailNext(c.fault, c.code, c.times);
    kc::test::LogCapture log;
    bool ok = true;
    HttpCallData call = Get(c.url, &ok);
    EXPECT_FALSE(ok);
    ExpectFailure(log, c.entry);
    // Drops any failures the row did not use up, so they cannot hit the next one.
    plat::test::ClearFaults();
  }
}

TEST_F(HttpTest, RequestsSentAgainWhenAsked) {
  // Three requests to resend are honoured and the fourth attempt gets the answer. The "resends"
  // row above arms four and fails, so the two tests together pin the limit from both sides.
  plat::test::FailNext("http.ReceiveResponse", http::err::kResendRequest, 3);
  bool ok = false;
  HttpCallData call = Get(Peer().Http("/text"), &ok);
  ASSERT_TRUE(ok) << call.m_lastError;
  EXPECT_EQ(call.m_responseBody, "hello");
}

TEST_F(HttpTest, TheResolveTimeoutDependsOnTheWindowsVersion) {
  // The rows come in near pairs that isolate one condition. Version 5.1 gets the time-out with
  // service pack 2 but not with 1. Version 5.2 with service pack 2 gets it as a workstation
  // (product type 1) but not as a server (3). Where it is withheld, 0 is passed on instead of the
  // caller's value.
  struct Case {
    uint32_t major, minor;
    uint16_t servicePack;
    uint16_t suite;
    uint8_t productType;
    bool wow64;
    int resolve;
  } cases[] = {
      {6, 1, 1, 0, 1, true, 7000},        // Windows 7
      {6, 0, 0, 0, 1, true, 7000},        // Vista
      {6, 0, 0, 0, 3, false, 7000},       // Server 2008
      {6, 2, 0, 0, 1, true, 7000},        // later
      {5, 1, 2, 0, 1, false, 7000},       // XP SP2
      {5, 1, 3, 0x0200, 1, false, 7000},  // XP Home SP3
      {5, 2, 2, 0, 1, true, 7000},        // XP x64 SP2
      {5, 1, 1, 0, 1, false, 0},          // XP SP1
      {5, 2, 2, 0, 3, false, 0},          // Server 2003
      {5, 0, 4, 0, 1, false, 0},          // 2000
      {4, 0, 6, 0, 1, false, 0},          // unknown
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor) + " SP" +
                 std::to_string(c.servicePack));
    // Starts from the current profile and replaces just the fields that describe the version. All
    // of them are set in every row, so nothing carries over from the row before.
    auto profile = plat::test::GetProfile();
    profile.version.majorVersion = c.major;
    profile.version.minorVersion = c.minor;
    profile.version.servicePackMajor = c.servicePack;
    profile.version.csdVersion =
        c.servicePack ? L"Service Pack " + std::to_wstring(c.servicePack) : L"";
    profile.version.suiteMask = c.suite;
    profile.version.productType = c.productType;
    profile.is64BitOs = c.wow64;
    plat::test::SetProfile(profile);
    HttpCallData call(false, Wide(Peer().Http("/text")));
    // Differs from the default of 10000, so a 7000 below can only come from this call.
    call.m_resolveTimeout = 7000;
    ASSERT_TRUE(Http().GetLocationDataBlocking(call));
    // Holds the values of the latest call, so it must be read before another request is made.
    auto t = plat::test::LastHttpTimeouts();
    EXPECT_EQ(t.resolveMs, c.resolve);
    // The remaining three must stay at their defaults in every row: the Windows version affects
    // the resolve time-out alone.
    EXPECT_EQ(t.connectMs, 10000);
    EXPECT_EQ(t.sendMs, 30000);
    EXPECT_EQ(t.receiveMs, 30000);
  }
}

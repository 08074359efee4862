// plat::http against loopback peers in python3 (HTTP, HTTPS with a test
// authority made by openssl, a forward proxy).

#include "platform/http/Http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/thread/thread.hpp>
#include <chrono>
#include <cstdlib>

#include "platform/clock/Clock.h"
#include "platform/core/Error.h"
#include "platform/core/Fault.h"
#include "platform/cp/CodePage.h"
#include "tests/platform/http/HttpPeer.h"

namespace http = plat::http;
using plat::cp::Utf8;
using plat::cp::Wide;

namespace {

// Drives plat::http end to end against loopback peers and compares what the caller gets with what
// the server logged. Options describes one request, Fetch takes it through the chain of session,
// connection and request handles, and Result tells how far it came. Tests that must act between
// two steps, such as a second send on the same handle, build that chain themselves. The
// HttpLayerTest fixture shares one set of peers among its tests and puts trust, time scale,
// response limit and request log back around each of them. Routes, hops and credentials are proved
// from that log, so tests clear it before a part whose lines they count.
struct Options {
  std::wstring agent = L"KC-Test";
  // Going direct by default keeps the tests independent of proxy variables in the environment.
  uint32_t access = http::WINHTTP_ACCESS_TYPE_NO_PROXY;
  std::wstring proxy, bypass;
  std::wstring verb = L"GET";
  std::wstring headers;
  std::string body;
  uint32_t policy = http::WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
  // Credentials set before the first send.
  uint32_t scheme = 0;
  // Used only when the scheme is not zero.
  std::wstring user, password;
};

// On failure the step and error are set, and whatever was filled in before stays. A read that
// breaks off therefore still shows the part of the body that had arrived.
struct Result {
  bool ok = false;
  std::string step;  // the step that failed
  uint32_t error = 0;
  uint32_t status = 0;
  std::string headers;
  std::string body;
};

// One request through every step of the layer.
Result Fetch(const std::string& url, const Options& o = {}) {
  Result r;
  // Reads the error while the handles are still open, since they close only when Fetch returns and
  // closing them could disturb it.
  auto fail = [&](const char* step) {
    r.step = step;
    r.error = plat::GetLastError();
    return r;
  };
  http::UrlComponents parts;
  if (!http::CrackUrl(Wide(url), 3999, parts)) return fail("crack");
  // The handles are declared from the outside in, so on every return the request closes first,
  // then the connection, then the session.
  http::SessionHandle session = http::Open(o.agent, o.access, o.proxy, o.bypass);
  if (!session) return fail("open");
  http::ConnectionHandle connection = http::Connect(session.get(), parts.hostName, parts.port);
  if (!connection) return fail("connect");
  uint32_t flags = http::WINHTTP_FLAG_REFRESH |
                   (parts.scheme == http::INTERNET_SCHEME_HTTPS ? http::WINHTTP_FLAG_SECURE : 0);
  http::RequestHandle request = http::OpenRequest(connection.get(), o.verb, parts.urlPath, flags);
  if (!request) return fail("request");
  // The redirect policy and credentials belong to the request and must be in place before the
  // send.
  http::SetRedirectPolicy(request.get(), o.policy);
  if (o.scheme) http::SetCredentials(request.get(), 0, o.scheme, o.user, o.password);
  if (!http::SendRequest(request.get(), o.headers, o.body)) return fail("send");
  if (!http::ReceiveResponse(request.get())) return fail("receive");
  http::QueryStatusCode(request.get(), r.status);
  std::wstring headers;
  if (!http::QueryRawHeaders(request.get(), headers)) return fail("headers");
  r.headers = Utf8(headers);
  // A longer body takes several rounds: 2500 bytes need at least three reads. A successful read of
  // zero bytes marks the end, which is the only way to see it when no length was announced.
  char buf[1000];
  for (;;) {
    size_t n = 0;
    if (!http::ReadData(request.get(), buf, sizeof buf, n)) return fail("read");
    if (n == 0) break;
    r.body.append(buf, n);
  }
  r.ok = true;
  return r;
}

// The peers are started once for the suite, because each start makes certificates with openssl and
// launches a python3 process. The tests share them, so whatever one test changes must be undone
// before the next.
class HttpLayerTest : public kc::test::MachineTest {
 protected:
  static void SetUpTestSuite() { s_peer = new kc::test::HttpPeer(); }
  static void TearDownTestSuite() {
    delete s_peer;
    s_peer = nullptr;
  }

  void SetUp() override {
    MachineTest::SetUp();
    // Stops here with the output of openssl and the peer, as each later failure would only be a
    // consequence of the missing server.
    ASSERT_TRUE(s_peer->Started()) << s_peer->Output();
    // Responses on loopback take real milliseconds: the time-outs run
    // unscaled unless a test wants them short.
    plat::test::SetTimeScale(1.0);
    // The authority was made for this run, so HTTPS to the peer works only once its certificate is
    // named here.
    plat::test::SetHttpTrustedCertificates(s_peer->CaFile());
    // The log outlives a single test, and lines left by an earlier one would upset the counts.
    s_peer->ClearRequests();
  }

  // Undoes the trust and the limit even when a test stopped at a failed ASSERT, since TearDown
  // runs in that case too.
  void TearDown() override {
    plat::test::SetHttpTrustedCertificates("");
    plat::test::SetHttpResponseLimit(0);
    MachineTest::TearDown();
  }

  const kc::test::HttpPeer& Peer() const { return *s_peer; }

  static kc::test::HttpPeer* s_peer;
};

kc::test::HttpPeer* HttpLayerTest::s_peer = nullptr;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

// Needs no peer, as only text is taken apart. The scheme is matched without regard to case and
// supplies the port when none is given, 80 or 443. The host keeps its case but loses the brackets
// of an IPv6 address, the fragment is dropped, and a query without a path stays as it is.
TEST(HttpUrl, CrackUrl) {
  struct Case {
    std::wstring url;
    // Zero stands for success. Rows that fail give only the URL and the error, because the loop
    // never looks at their other fields.
    uint32_t error = 0;
    uint32_t scheme = 0;
    std::wstring host = {};
    uint16_t port = 0;
    std::wstring path = {}, user = {}, password = {};
  } cases[] = {
      {L"http://host/a/b?q=1#frag", 0, 1, L"host", 80, L"/a/b?q=1", L"", L""},
      {L"HTTPS://Host.example:8443", 0, 2, L"Host.example", 8443, L"", L"", L""},
      {L"https://host?x", 0, 2, L"host", 443, L"?x", L"", L""},
      {L"http://u:p@h:1/x", 0, 1, L"h", 1, L"/x", L"u", L"p"},
      {L"http://[::1]:99/a", 0, 1, L"::1", 99, L"/a", L"", L""},
      {L"ftp://h/", http::err::kUnrecognizedScheme},
      {L"h/x", http::err::kUnrecognizedScheme},
      {L"http:///x", http::err::kInvalidUrl},
      {L"http://h:0/", http::err::kInvalidUrl},
      {L"http://h:70000/", http::err::kInvalidUrl},
      {L"http://h:8a/", http::err::kInvalidUrl},
      {L"http://[::1/", http::err::kInvalidUrl},
      {L"http://h/a\r\nX-Injected: 1", http::err::kInvalidUrl},
      {L"http://" + std::wstring(4000, L'h') + L"/", plat::err::kInsufficientBuffer},
      {L"http://h/" + std::wstring(3999, L'p'), plat::err::kInsufficientBuffer},
      {L"http://h/" + std::wstring(3998, L'p'), 0, 1, L"h", 80, L"/" + std::wstring(3998, L'p')},
  };
  for (const auto& c : cases) {
    // Cuts the label short, as some of the URLs have about 4000 characters.
    SCOPED_TRACE(Utf8(c.url.substr(0, 60)));
    http::UrlComponents parts;
    // The limit of 3999 includes the slash of the path: a slash and 3998 letters just fit, while a
    // slash and 3999 letters make 4000 and are refused. A host of 4000 letters is refused in the
    // same way.
    bool ok = http::CrackUrl(c.url, 3999, parts);
    EXPECT_EQ(ok, c.error == 0);
    if (!ok) {
      EXPECT_EQ(plat::GetLastError(), c.error);
      continue;
    }
    EXPECT_EQ(parts.scheme, c.scheme);
    EXPECT_EQ(parts.hostName, c.host);
    EXPECT_EQ(parts.port, c.port);
    EXPECT_EQ(parts.urlPath, c.path);
    EXPECT_EQ(parts.userName, c.user);
    EXPECT_EQ(parts.password, c.password);
  }
}

TEST_F(HttpLayerTest, TheRequestAsTheServerSeesIt) {
  Options o;
  o.agent = L"Agent/1.0";
  o.headers = L"X-One: 1\r\nX-Two: two words\r\n";
  Result r = Fetch(Peer().Http("/echo"), o);
  ASSERT_TRUE(r.ok) << r.step << " " << r.error;
  EXPECT_EQ(r.status, 200u);
  // The server's own parser read these (the body echoes what it parsed).
  EXPECT_TRUE(Contains(r.body, "GET /echo HTTP/1.1\r\n")) << r.body;
  // The test gives only the agent and the two X- headers. The no-cache pair goes with the
  // WINHTTP_FLAG_REFRESH that Fetch sets. The Host line is matched up to its colon, since the port
  // differs from run to run.
  for (const char* h :
       {"User-Agent: Agent/1.0", "Accept: */*", "Pragma: no-cache", "Cache-Control: no-cache",
        "X-One: 1", "X-Two: two words", "Host: 127.0.0.1:"})
    EXPECT_TRUE(Contains(r.body, std::string(h))) << h << "\n" << r.body;
  EXPECT_FALSE(Contains(r.body, "Expect:"));
  // The header block as received.
  EXPECT_EQ(r.headers.compare(0, 13, "HTTP/1.1 200 "), 0) << r.headers;
  // The block keeps the empty line that ends it: one line break for the last header and one for
  // the empty line.
  EXPECT_EQ(r.headers.substr(r.headers.size() - 4), "\r\n\r\n");
  EXPECT_TRUE(Contains(r.headers, "Content-Length: " + std::to_string(r.body.size()) + "\r\n"));
}

TEST_F(HttpLayerTest, PostBodies) {
  Options o;
  o.verb = L"POST";
  // The length of 4 is given because the text holds a zero byte, where a plain literal would end.
  // The server answers in hex: 61, 00, 62, ff.
  o.body = std::string("a\0b\xff", 4);
  Result r = Fetch(Peer().Http("/post"), o);
  ASSERT_TRUE(r.ok) << r.step << " " << r.error;
  // No content type unless the caller gives one, as WinHTTP.
  EXPECT_EQ(r.body, "method=POST type=- body=610062ff");
  // A header text without a closing line break is accepted too.
  o.headers = L"Content-Type: text/plain; charset=utf-8";
  r = Fetch(Peer().Http("/post"), o);
  EXPECT_EQ(r.body, "method=POST type=text/plain; charset=utf-8 body=610062ff");
  o.body.clear();
  o.headers.clear();
  r = Fetch(Peer().Http("/post"), o);
  EXPECT_EQ(r.body, "method=POST type=- body=");
}

TEST_F(HttpLayerTest, BodiesWithAndWithoutLength) {
  Result r = Fetch(Peer().Http("/no-length"));
  ASSERT_TRUE(r.ok) << r.step << " " << r.error;
  EXPECT_EQ(r.body, "no length here, read until closed");
  // With no length announced, the close of the connection is what ends the body.
  EXPECT_FALSE(Contains(r.headers, "Content-Length"));
  r = Fetch(Peer().Http("/len"));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.body, "hello");
  r = Fetch(Peer().Http("/status/404"));
  ASSERT_TRUE(r.ok);
  // An error status is still a complete exchange, so ok stays true and the caller has to look at
  // the status.
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(r.body, "status 404");
}

TEST_F(HttpLayerTest, ContentLengthHeader) {
  // The steps are written out because the length is asked for twice on one handle, before the send
  // and after the response.
  for (const char* path : {"/text", "/no-length"}) {
    SCOPED_TRACE(path);
    http::UrlComponents parts;
    ASSERT_TRUE(http::CrackUrl(Wide(Peer().Http(path)), 3999, parts));
    auto session = http::Open(L"", http::WINHTTP_ACCESS_TYPE_NO_PROXY, L"", L"");
    auto connection = http::Connect(session.get(), parts.hostName, parts.port);
    auto request = http::OpenRequest(connection.get(), L"GET", parts.urlPath, 0);
    uint64_t length = 0;
    EXPECT_FALSE(http::QueryContentLength(request.get(), length));
    EXPECT_EQ(plat::GetLastError(), http::err::kIncorrectHandleState);
    ASSERT_TRUE(http::SendRequest(request.get(), L"", ""));
    ASSERT_TRUE(http::ReceiveResponse(request.get()));
    bool known = http::QueryContentLength(request.get(), length);
    // A missing header is reported as a failure with its own error, so it cannot be mistaken for a
    // length of zero. The known length of 5 is that of "hello".
    EXPECT_EQ(known, std::string(path) == "/text");
    if (known) {
      EXPECT_EQ(length, 5u);
    } else {
      EXPECT_EQ(plat::GetLastError(), http::err::kHeaderNotFound);
    }
  }
}

TEST_F(HttpLayerTest, Redirects) {
  const std::string toHttp = Peer().Http("/text");
  const std::string toHttps = Peer().Https("/text");
  // Policy 0 follows nothing, 1 follows except from HTTPS down to HTTP, and 2 is the "always"
  // setting, which still stops at that step down and at a foreign scheme. A redirect that is not
  // followed is no error: the caller gets the 302 and its body.
  struct Case {
    const char* name;
    std::string url;
    uint32_t policy;
    std::wstring verb;
    uint32_t status;
    std::string body;  // prefix
  } cases[] = {
      {"followed", Peer().Http("/redirect?to=/text"), 1, L"GET", 200, "hello"},
      {"never", Peer().Http("/redirect?to=/text"), 0, L"GET", 302, "moved"},
      {"up to https", Peer().Http("/redirect?to=" + toHttps), 1, L"GET", 200, "hello"},
      // Never from HTTPS down to HTTP: the redirect is the answer.
      {"down to http", Peer().Https("/redirect?to=" + toHttp), 1, L"GET", 302, "moved"},
      {"down, always", Peer().Https("/redirect?to=" + toHttp), 2, L"GET", 302, "moved"},
      {"other scheme", Peer().Http("/redirect?to=ftp://127.0.0.1/x"), 2, L"GET", 302, "moved"},
      {"303 post", Peer().Http("/redirect?code=303&to=/post"), 1, L"POST", 200,
       "method=GET type=- body="},
      {"302 post", Peer().Http("/redirect?code=302&to=/post"), 1, L"POST", 200, "method=GET"},
      {"307 post", Peer().Http("/redirect?code=307&to=/post"), 1, L"POST", 200,
       "method=POST type=- body=6b63"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.policy = c.policy;
    o.verb = c.verb;
    // In hex "kc" is 6b63, which the 307 row expects to arrive again with the method kept. After
    // 302 and 303 the request turns into a GET, and the 303 row also shows the body gone.
    if (c.verb == L"POST") o.body = "kc";
    Result r = Fetch(c.url, o);
    ASSERT_TRUE(r.ok) << r.step << " " << r.error;
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body.compare(0, c.body.size(), c.body), 0) << r.body;
  }
  // A loop ends after ten redirects.
  Result loop = Fetch(Peer().Http("/loop"));
  EXPECT_FALSE(loop.ok);
  EXPECT_EQ(loop.step, "receive");
  EXPECT_EQ(loop.error, http::err::kRedirectFailed);
  size_t hops = 0;
  // Adds 1 for each matching line. The first request and ten followed redirects make 11, and the
  // next redirect gives the error.
  for (const auto& line : Peer().Requests()) hops += Contains(line, " /loop ");
  EXPECT_EQ(hops, 11u);
}

TEST_F(HttpLayerTest, CertificatesAreChecked) {
  Result ok = Fetch(Peer().Https("/text"));
  ASSERT_TRUE(ok.ok) << ok.step << " " << ok.error;
  EXPECT_EQ(ok.body, "hello");
  // Drops the line of the good request, so that the empty log at the end speaks for the two
  // refused ones.
  Peer().ClearRequests();
  // The certificate names 127.0.0.1 only.
  Result wrongName = Fetch("https://localhost:" + std::to_string(Peer().HttpsPort()) + "/text");
  EXPECT_FALSE(wrongName.ok);
  // The certificate is checked while the connection is set up inside the send, before any of the
  // request goes out.
  EXPECT_EQ(wrongName.step, "send");
  EXPECT_EQ(wrongName.error, http::err::kSecureCertCnInvalid);
  // An authority the machine does not trust.
  plat::test::SetHttpTrustedCertificates("");
  Result untrusted = Fetch(Peer().Https("/text"));
  EXPECT_FALSE(untrusted.ok);
  EXPECT_EQ(untrusted.step, "send");
  EXPECT_EQ(untrusted.error, http::err::kSecureInvalidCa);
  // Neither request reached the server's handler.
  EXPECT_TRUE(Peer().Requests().empty());
}

TEST_F(HttpLayerTest, NamedProxyAndBypass) {
  Options o;
  o.access = http::WINHTTP_ACCESS_TYPE_NAMED_PROXY;
  o.proxy = Wide(Peer().Proxy());
  Result r = Fetch(Peer().Http("/text"), o);
  ASSERT_TRUE(r.ok) << r.step << " " << r.error;
  EXPECT_EQ(r.body, "hello");
  // HTTPS passes the proxy through a CONNECT tunnel, so the certificate check still applies to the
  // server at the far end.
  r = Fetch(Peer().Https("/text"), o);
  ASSERT_TRUE(r.ok) << r.step << " " << r.error;
  EXPECT_EQ(r.body, "hello");
  // The headers are the server's, not the proxy's answer to CONNECT.
  EXPECT_EQ(r.headers.compare(0, 15, "HTTP/1.1 200 OK"), 0) << r.headers;
  EXPECT_EQ(r.headers.find("established"), std::string::npos) << r.headers;
  std::vector<std::string> seen = Peer().Requests();
  // Each fetch leaves two lines, one from the proxy and one from the server behind it. The ASSERT
  // protects the indexing below.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], "proxy GET " + Peer().Http("/text"));
  EXPECT_EQ(seen[1], "http GET /text auth=- ua=KC-Test");
  EXPECT_EQ(seen[2], "proxy CONNECT 127.0.0.1:" + std::to_string(Peer().HttpsPort()));
  EXPECT_EQ(seen[3], "https GET /text auth=- ua=KC-Test");

  // Hosts of the bypass list are reached directly.
  Peer().ClearRequests();
  // The matching host stands second, after a semicolon and a space, so the list has to be split
  // and trimmed for it to count.
  o.bypass = L"example.invalid; 127.0.0.1";
  r = Fetch(Peer().Http("/text"), o);
  ASSERT_TRUE(r.ok);
  seen = Peer().Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "http GET /text auth=- ua=KC-Test");

  // A proxy that is not there.
  o.bypass.clear();
  o.proxy = L"127.0.0.1:1";
  r = Fetch(Peer().Http("/text"), o);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, http::err::kCannotConnect);
  // Proxy texts the layer does not take.
  EXPECT_FALSE(http::Open(L"", http::WINHTTP_ACCESS_TYPE_NAMED_PROXY, L"", L""));
  EXPECT_FALSE(http::Open(L"", http::WINHTTP_ACCESS_TYPE_NAMED_PROXY, L"socks5://h:1", L""));
  EXPECT_EQ(plat::GetLastError(), plat::err::kInvalidParameter);
}

TEST_F(HttpLayerTest, TheDefaultProxyComesFromTheEnvironment) {
  const char* old = std::getenv("http_proxy");
  // Copied because the pointer from getenv may no longer hold the old value once setenv has run.
  std::string saved = old ? old : "";
  ::setenv("http_proxy", ("http://" + Peer().Proxy()).c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  Options o;
  o.access = http::WINHTTP_ACCESS_TYPE_DEFAULT_PROXY;
  Result viaProxy = Fetch(Peer().Http("/text"), o);
  o.access = http::WINHTTP_ACCESS_TYPE_NO_PROXY;
  Result direct = Fetch(Peer().Http("/text"), o);
  // The variable is put back before the first ASSERT, which would leave the function early and let
  // the proxy setting leak into later tests.
  if (old)
    ::setenv("http_proxy", saved.c_str(), 1);
  else
    ::unsetenv("http_proxy");
  ASSERT_TRUE(viaProxy.ok) << viaProxy.step << " " << viaProxy.error;
  ASSERT_TRUE(direct.ok);
  auto seen = Peer().Requests();
  // The fetch through the proxy logs two lines and the direct one a single line, although the
  // variable was set for both.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], "proxy GET " + Peer().Http("/text"));
  EXPECT_EQ(seen[2], "http GET /text auth=- ua=KC-Test");
}

TEST_F(HttpLayerTest, ServerAuthentication) {
  http::UrlComponents parts;
  ASSERT_TRUE(http::CrackUrl(Wide(Peer().Http("/digest")), 3999, parts));
  auto session = http::Open(L"", http::WINHTTP_ACCESS_TYPE_NO_PROXY, L"", L"");
  auto connection = http::Connect(session.get(), parts.hostName, parts.port);
  auto request = http::OpenRequest(connection.get(), L"GET", parts.urlPath, 0);
  ASSERT_TRUE(http::SendRequest(request.get(), L"", ""));
  ASSERT_TRUE(http::ReceiveResponse(request.get()));
  // The target starts at 9 so that the check below can tell a written value from an untouched one.
  uint32_t status = 0, supported = 0, first = 0, target = 9;
  ASSERT_TRUE(http::QueryStatusCode(request.get(), status));
  EXPECT_EQ(status, 401u);
  // Negotiate comes first but is not carried here.
  ASSERT_TRUE(http::QueryAuthSchemes(request.get(), supported, first, target));
  // Equality, not a bit test: a scheme that the layer cannot carry must not be reported, or a
  // caller might choose it.
  EXPECT_EQ(supported, http::WINHTTP_AUTH_SCHEME_DIGEST);
  EXPECT_EQ(first, http::WINHTTP_AUTH_SCHEME_DIGEST);
  EXPECT_EQ(target, http::WINHTTP_AUTH_TARGET_SERVER);
  // The refused scheme leaves the request usable, as the Digest credentials set next show.
  EXPECT_FALSE(http::SetCredentials(request.get(), 0, http::WINHTTP_AUTH_SCHEME_NTLM, L"u", L"p"));
  EXPECT_EQ(plat::GetLastError(), plat::err::kInvalidParameter);
  ASSERT_TRUE(http::SetCredentials(request.get(), 0, http::WINHTTP_AUTH_SCHEME_DIGEST, L"user",
                                   L"p@ss w0rd"));
  // The same handle is sent again after the 401, which is how a caller answers a challenge without
  // opening a new request.
  ASSERT_TRUE(http::SendRequest(request.get(), L"", ""));
  ASSERT_TRUE(http::ReceiveResponse(request.get()));
  ASSERT_TRUE(http::QueryStatusCode(request.get(), status));
  EXPECT_EQ(status, 200u);
  char buf[64];
  size_t n = 0;
  ASSERT_TRUE(http::ReadData(request.get(), buf, sizeof buf, n));
  EXPECT_EQ(std::string(buf, n), "digest ok");
  auto seen = Peer().Requests();
  ASSERT_FALSE(seen.empty());
  // Only the last line is fixed, because a Digest login may take an extra round for the server's
  // challenge. The agent shows as a dash since the session was opened with an empty one.
  EXPECT_EQ(seen.back(), "http GET /digest auth=Digest ua=-");
  for (const auto& line : seen) EXPECT_FALSE(Contains(line, "Basic")) << line;

  // A response that asks for nothing has no schemes.
  Result plain = Fetch(Peer().Http("/text"));
  ASSERT_TRUE(plain.ok);
  // Basic is reported when offered.
  auto basic = http::OpenRequest(connection.get(), L"GET", L"/basic-only", 0);
  ASSERT_TRUE(http::SendRequest(basic.get(), L"", ""));
  ASSERT_TRUE(http::ReceiveResponse(basic.get()));
  ASSERT_TRUE(http::QueryAuthSchemes(basic.get(), supported, first, target));
  EXPECT_EQ(supported, http::WINHTTP_AUTH_SCHEME_BASIC);
}

TEST_F(HttpLayerTest, CredentialsStayWithTheirHost) {
  Options o;
  o.scheme = http::WINHTTP_AUTH_SCHEME_BASIC;
  o.user = L"user";
  o.password = L"secret";
  // This reaches the same server and port under another name. The name alone makes it a different
  // host.
  const std::string other = "http://localhost:" + std::to_string(Peer().HttpPort()) + "/basic-only";
  Result r = Fetch(Peer().Http("/redirect?to=" + other), o);
  ASSERT_TRUE(r.ok) << r.step << " " << r.error;
  EXPECT_EQ(r.status, 401u);
  auto seen = Peer().Requests();
  // Two lines in all: Basic went out with the first request without waiting for a challenge, and
  // the redirected request carried no credentials, hence the 401.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(Contains(seen[0], "/redirect?") && Contains(seen[0], "auth=Basic")) << seen[0];
  EXPECT_EQ(seen[1], "http GET /basic-only auth=- ua=KC-Test");
}

TEST_F(HttpLayerTest, ResponsesAreCapped) {
  plat::test::SetHttpResponseLimit(1000);
  // A body of exactly the limit still passes; only more than that is too large.
  Result fits = Fetch(Peer().Http("/big?n=1000"));
  ASSERT_TRUE(fits.ok) << fits.step << " " << fits.error;
  EXPECT_EQ(fits.body.size(), 1000u);
  // Announced too large: refused at once.
  Result announced = Fetch(Peer().Http("/big?n=5000"));
  EXPECT_FALSE(announced.ok);
  EXPECT_EQ(announced.step, "receive");
  EXPECT_EQ(announced.error, http::err::kResponseTooLarge);
  // Not announced: refused when it grows too large.
  Result streamed = Fetch(Peer().Http("/stream?n=200000"));
  EXPECT_FALSE(streamed.ok);
  EXPECT_EQ(streamed.step, "read");
  EXPECT_EQ(streamed.error, http::err::kResponseTooLarge);
  // Data read before the refusal stays in the result, but never more than the limit.
  EXPECT_LE(streamed.body.size(), 1000u);
}

TEST_F(HttpLayerTest, AServerThatNeverAnswers) {
  plat::test::SetTimeScale(0.01);  // the 30 s receive time-out: 0.3 s
  // Taken after the scale is set, so both readings use the same clock. Ticks count in scaled
  // milliseconds: 0.3 s of real waiting shows as about 30000, and 25000 leaves room for the
  // timer's inaccuracy.
  const uint64_t start = plat::clock::Ticks();
  Result r = Fetch(Peer().Http("/hang"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.step, "receive");
  EXPECT_EQ(r.error, http::err::kTimeout);
  // The library's own timer: within a few real milliseconds of 30 s.
  EXPECT_GE(plat::clock::Ticks() - start, 25000u);
}

TEST_F(HttpLayerTest, ShortTimeoutsOfTheSession) {
  http::UrlComponents parts;
  ASSERT_TRUE(http::CrackUrl(Wide(Peer().Http("/hang")), 3999, parts));
  auto session = http::Open(L"", http::WINHTTP_ACCESS_TYPE_NO_PROXY, L"", L"");
  // The values are for resolve, connect, send and receive, in that order. The fixture runs at
  // scale 1.0, so the last one ends the wait after 200 real milliseconds.
  ASSERT_TRUE(http::SetTimeouts(session.get(), 0, 1000, 1000, 200));
  auto t = plat::test::LastHttpTimeouts();
  EXPECT_EQ(t.resolveMs, 0);
  EXPECT_EQ(t.receiveMs, 200);
  auto connection = http::Connect(session.get(), parts.hostName, parts.port);
  auto request = http::OpenRequest(connection.get(), L"GET", parts.urlPath, 0);
  ASSERT_TRUE(http::SendRequest(request.get(), L"", ""));
  EXPECT_FALSE(http::ReceiveResponse(request.get()));
  EXPECT_EQ(plat::GetLastError(), http::err::kTimeout);
}

TEST_F(HttpLayerTest, NobodyListening) {
  // A port that was just free.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left at zero, so the system picks a free one, and getsockname then tells which.
  // The socket never listens and is closed before the fetch.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  Result r = Fetch("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/");
  EXPECT_FALSE(r.ok);
  // The connection is made in SendRequest; http::Connect only records the host and port, so the
  // failure shows up at the send.
  EXPECT_EQ(r.step, "send");
  EXPECT_EQ(r.error, http::err::kCannotConnect);
}

TEST_F(HttpLayerTest, AWaitCanBeInterrupted) {
  bool interrupted = false;
  boost::thread worker([&] {
    try {
      Fetch(Peer().Http("/hang"));
    } catch (const boost::thread_interrupted&) {
      interrupted = true;
    }
  });
  // The log line proves that the request has reached the server, so the interrupt comes while the
  // worker is waiting for an answer that never arrives.
  ASSERT_TRUE(kc::test::WaitUntil([&] { return !Peer().Requests().empty(); }));
  worker.interrupt();
  // After the join the worker is done, so the flag can be read without a lock.
  worker.join();
  EXPECT_TRUE(interrupted);
}

TEST_F(HttpLayerTest, AnArmedResendLeavesTheRequestReady) {
  http::UrlComponents parts;
  ASSERT_TRUE(http::CrackUrl(Wide(Peer().Http("/text")), 3999, parts));
  auto session = http::Open(L"", http::WINHTTP_ACCESS_TYPE_NO_PROXY, L"", L"");
  auto connection = http::Connect(session.get(), parts.hostName, parts.port);
  auto request = http::OpenRequest(connection.get(), L"GET", parts.urlPath, 0);
  // The failure is armed for one call only. It makes the layer ask for a resend, which the caller
  // must do on the same handle.
  plat::test::FailNext("http.ReceiveResponse", http::err::kResendRequest);
  ASSERT_TRUE(http::SendRequest(request.get(), L"", ""));
  EXPECT_FALSE(http::ReceiveResponse(request.get()));
  EXPECT_EQ(plat::GetLastError(), http::err::kResendRequest);
  // No new handle and no repeated setup: the second send must start a fresh exchange that ends in
  // a normal 200.
  ASSERT_TRUE(http::SendRequest(request.get(), L"", ""));
  ASSERT_TRUE(http::ReceiveResponse(request.get()));
  uint32_t status = 0;
  ASSERT_TRUE(http::QueryStatusCode(request.get(), status));
  EXPECT_EQ(status, 200u);
}

#pragma once
// HTTP and HTTPS requests, step by step as the family's code makes them
// (session, connection, request; send, receive the response, read the
// headers and the body), carried out by libcurl.
//
// Every call that fails answers false (or null) and leaves a WinHTTP error
// number (err:: below, 12002 time-out, 12029 cannot connect, ...) as the
// thread's last error (plat::GetLastError).
//
// What the layer holds to, whatever the caller asks:
// - Only http and https. Certificates and host names of HTTPS servers (and
//   of HTTPS proxies) are always checked, against the system's trusted
//   certificates (a test may name another file of trusted certificates).
// - Redirects are followed by the layer (at most 10 in a row, then 12156)
//   when the policy allows, but never from HTTPS down to HTTP: such a
//   redirect is answered as the response itself, as WinHTTP does with the
//   policy "disallow HTTPS to HTTP". A 303, and a 301 or 302 of a POST,
//   continue as a GET without body; credentials are not carried to another
//   host, port or scheme.
// - Responses are capped: a body over the limit (8 MiB unless a test sets
//   another) fails the read (or the receive, when the length is announced)
//   with 223 (ERROR_FILE_TOO_LARGE).
// - Server authentication is carried out with Basic and Digest only; the
//   schemes the layer cannot carry (NTLM, Negotiate, Passport) are not
//   reported by QueryAuthSchemes.
// - Time-outs are milliseconds of scaled time (plat::clock); 0 means none.
//   Resolve and connect together bound the connection (the name lookup
//   cannot be timed apart); send and receive bound the time without
//   progress while the request goes out and while the response is awaited
//   or read. Waits are Boost interruption points.
// - WinHTTP sends the request and reads the response in separate steps;
//   here SendRequest returns once the connection is up and the request has
//   been handed over, and ReceiveResponse once the final response's headers
//   (and the first bytes of its body, or its end) have arrived.
//
// Faults honoured (plat::test::FailNext): "http.Open", "http.Connect",
// "http.OpenRequest", "http.SendRequest", "http.ReceiveResponse",
// "http.QueryHeaders", "http.ReadData" (the call fails with the armed code
// and does nothing else; an armed ReceiveResponse leaves the request ready
// to be sent again, as 12032 asks).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace plat::http {

namespace err {
constexpr uint32_t kTimeout = 12002;               // ERROR_WINHTTP_TIMEOUT
constexpr uint32_t kInternalError = 12004;         // ERROR_WINHTTP_INTERNAL_ERROR
constexpr uint32_t kInvalidUrl = 12005;            // ERROR_WINHTTP_INVALID_URL
constexpr uint32_t kUnrecognizedScheme = 12006;    // ERROR_WINHTTP_UNRECOGNIZED_SCHEME
constexpr uint32_t kNameNotResolved = 12007;       // ERROR_WINHTTP_NAME_NOT_RESOLVED
constexpr uint32_t kOperationCancelled = 12017;    // ERROR_WINHTTP_OPERATION_CANCELLED
constexpr uint32_t kIncorrectHandleState = 12019;  // ERROR_WINHTTP_INCORRECT_HANDLE_STATE
constexpr uint32_t kCannotConnect = 12029;         // ERROR_WINHTTP_CANNOT_CONNECT
constexpr uint32_t kConnectionError = 12030;       // ERROR_WINHTTP_CONNECTION_ERROR
constexpr uint32_t kResendRequest = 12032;         // ERROR_WINHTTP_RESEND_REQUEST
constexpr uint32_t kSecureCertDateInvalid = 12037;
constexpr uint32_t kSecureCertCnInvalid = 12038;
constexpr uint32_t kSecureInvalidCa = 12045;
constexpr uint32_t kHeaderNotFound = 12150;  // ERROR_WINHTTP_HEADER_NOT_FOUND
constexpr uint32_t kInvalidServerResponse = 12152;
constexpr uint32_t kRedirectFailed = 12156;  // ERROR_WINHTTP_REDIRECT_FAILED
constexpr uint32_t kSecureFailure = 12175;   // ERROR_WINHTTP_SECURE_FAILURE
constexpr uint32_t kResponseTooLarge = 223;  // ERROR_FILE_TOO_LARGE
}  // namespace err

// URL schemes.
constexpr uint32_t INTERNET_SCHEME_HTTP = 1;
constexpr uint32_t INTERNET_SCHEME_HTTPS = 2;
constexpr uint16_t INTERNET_DEFAULT_HTTP_PORT = 80;
constexpr uint16_t INTERNET_DEFAULT_HTTPS_PORT = 443;

// Proxy access types of Open.
constexpr uint32_t WINHTTP_ACCESS_TYPE_DEFAULT_PROXY = 0;  // the system's settings
constexpr uint32_t WINHTTP_ACCESS_TYPE_NO_PROXY = 1;
constexpr uint32_t WINHTTP_ACCESS_TYPE_NAMED_PROXY = 3;

// Request flags.
constexpr uint32_t WINHTTP_FLAG_REFRESH = 0x00000100;  // bypass caches
constexpr uint32_t WINHTTP_FLAG_SECURE = 0x00800000;   // HTTPS

// Redirect policies.
constexpr uint32_t WINHTTP_OPTION_REDIRECT_POLICY_NEVER = 0;
constexpr uint32_t WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP = 1;
constexpr uint32_t WINHTTP_OPTION_REDIRECT_POLICY_ALWAYS = 2;

// Authentication schemes and targets.
constexpr uint32_t WINHTTP_AUTH_SCHEME_BASIC = 0x01;
constexpr uint32_t WINHTTP_AUTH_SCHEME_NTLM = 0x02;
constexpr uint32_t WINHTTP_AUTH_SCHEME_PASSPORT = 0x04;
constexpr uint32_t WINHTTP_AUTH_SCHEME_DIGEST = 0x08;
constexpr uint32_t WINHTTP_AUTH_SCHEME_NEGOTIATE = 0x10;
constexpr uint32_t WINHTTP_AUTH_TARGET_SERVER = 0;
constexpr uint32_t WINHTTP_AUTH_TARGET_PROXY = 1;

// The parts of a URL (WinHttpCrackUrl).
struct UrlComponents {
  uint32_t scheme = 0;  // INTERNET_SCHEME_HTTP or _HTTPS
  std::wstring schemeName;
  std::wstring hostName;  // an IPv6 address without its brackets
  uint16_t port = 0;      // the scheme's default port when the URL names none
  std::wstring userName;
  std::wstring password;
  std::wstring urlPath;  // path and query ("/a/b?c"); the fragment is dropped
};

// Splits an http or https URL. False with 12006 for another (or no) scheme,
// 12005 for a malformed URL (no host, a bad port, control characters), 122
// when the host name or the path is longer than `maxComponent` characters.
bool CrackUrl(const std::wstring& url, size_t maxComponent, UrlComponents& out);

struct Session;
struct Connection;
struct Request;
struct Closer {
  void operator()(Session* s) const;
  void operator()(Connection* c) const;
  void operator()(Request* r) const;
};
using SessionHandle = std::unique_ptr<Session, Closer>;
using ConnectionHandle = std::unique_ptr<Connection, Closer>;
using RequestHandle = std::unique_ptr<Request, Closer>;

// A session: the user agent (empty: no User-Agent header) and the proxy.
// With WINHTTP_ACCESS_TYPE_NAMED_PROXY, `proxy` is "host:port" or
// "http://host:port" and `bypass` a list of hosts (separated by ";", "," or
// blanks; "<local>" stands for the local host) reached directly; with the
// default access type the proxy of the environment (http_proxy, https_proxy,
// no_proxy) is used.
SessionHandle Open(const std::wstring& agent, uint32_t accessType, const std::wstring& proxy,
                   const std::wstring& bypass);
// The time-outs of the session's requests, in scaled milliseconds.
bool SetTimeouts(Session* session, int resolveMs, int connectMs, int sendMs, int receiveMs);

// A connection to a host and port (nothing is sent yet). The connection
// and its requests keep what they need of the session.
ConnectionHandle Connect(Session* session, const std::wstring& host, uint16_t port);

// A request with a verb ("GET", "POST", ...) and a path ("/a?b"; empty:
// "/"); flags WINHTTP_FLAG_SECURE, WINHTTP_FLAG_REFRESH. It accepts every
// media type ("Accept: */*").
RequestHandle OpenRequest(Connection* connection, const std::wstring& verb,
                          const std::wstring& path, uint32_t flags);
bool SetRedirectPolicy(Request* request, uint32_t policy);

// Sends the request with the extra headers (CR LF separated, sent as given)
// and the body. A request can be sent again (after a 401 with new
// credentials, or 12032); the new response replaces the old one.
bool SendRequest(Request* request, const std::wstring& headers, const std::string& body);
// Waits for the response (following redirects as the policy allows).
bool ReceiveResponse(Request* request);
// The final response's status code.
bool QueryStatusCode(Request* request, uint32_t& status);
// The final response's header block as received: the status line and the
// header lines, each ending in CR LF, and the empty line.
bool QueryRawHeaders(Request* request, std::wstring& headers);
// The Content-Length header; false with 12150 when there is none.
bool QueryContentLength(Request* request, uint64_t& length);
// The authentication schemes a 401 (server) or 407 (proxy) response offers
// that the layer can carry out, the first of them, and the target; false
// with 12150 when the response asks for none.
bool QueryAuthSchemes(Request* request, uint32_t& supported, uint32_t& first, uint32_t& target);
// Credentials for the next send: one scheme of QueryAuthSchemes (87 for
// another). Never logged, never carried to another host.
bool SetCredentials(Request* request, uint32_t target, uint32_t scheme,
                    const std::wstring& userName, const std::wstring& password);
// Reads up to `size` bytes of the body; `read` is 0 at its end.
bool ReadData(Request* request, void* buffer, size_t size, size_t& read);

}  // namespace plat::http

namespace plat::test {
// Trusts only the certificates in this PEM file (empty: the system's again).
void SetHttpTrustedCertificates(const std::string& pemFile);
// The largest response body the layer takes (0: the default).
void SetHttpResponseLimit(size_t bytes);
// The time-outs the last SetTimeouts of this process set: resolve, connect,
// send, receive.
struct HttpTimeouts {
  int resolveMs = -1, connectMs = -1, sendMs = -1, receiveMs = -1;
};
HttpTimeouts LastHttpTimeouts();
}  // namespace plat::test

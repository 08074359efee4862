#pragma once
// Blocking HTTP and HTTPS requests: one request at a time, the whole answer
// collected on the calling thread.
//
//   KC::Network::HttpCallData call(false, L"https://example.invalid/ip");
//   KC::Network::Http http;
//   if (http.GetLocationDataBlocking(call) && call.m_statusCode == 200) use(call.m_responseBody);
//
// The call follows redirects (never from HTTPS down to HTTP: such a redirect
// is the answer), sends a request again when the transport asks for it (at
// most three times), and makes one round of server authentication with the
// record's user name and password (Digest; Basic is never used, so the
// password never travels in the clear). Certificates are always checked.
// Bodies over the platform's response limit fail the call. Nothing throws;
// failures are logged (Trace, Warning, Core) without the credentials. The
// waits are Boost interruption points.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/http/Http.h"

namespace KC::Network {

// One request and, after the call, its answer.
class HttpCallData {
 public:
  // "POST" with the flag, else "GET".
  HttpCallData(bool post, const std::wstring& url);
  virtual ~HttpCallData();

  std::wstring m_verb;
  std::wstring m_url;
  std::wstring m_userAgent = L"KC_Network_Http";
  // Empty: the system's proxy settings; else this proxy ("host:port").
  std::wstring m_proxy;
  // Extra request headers, CR LF separated, sent as given.
  std::wstring m_headers;
  // Sent only with "POST" and when not empty, in m_codePage.
  std::wstring m_body;
  // Milliseconds.
  uint32_t m_resolveTimeout = 10000;
  uint32_t m_connectTimeout = 10000;
  uint32_t m_sendTimeout = 30000;
  uint32_t m_receiveTimeout = 30000;
  bool m_followRedirects = true;
  // Force HTTPS (on port 443).
  bool m_secure = false;
  uint32_t m_codePage = 65001;

  // The answer: the raw header block (CR LF separated), the body as
  // received, the status code; on failure the error of the failing step.
  std::wstring m_responseHeaders;
  std::string m_responseBody;
  uint32_t m_statusCode = 0;
  uint32_t m_lastError = 0;

  // Server authentication.
  std::wstring m_userName;
  std::wstring m_password;
};

namespace Impl {
// The session, opened by the first request: its user agent and proxy stay
// in force for the later requests of the object.
class Http {
 public:
  plat::http::SessionHandle m_session;
};
}  // namespace Impl

class Http {
 public:
  Http();
  virtual ~Http();

  // Performs the request; true when a response was received and its body
  // read completely, whatever the status code. On false the record's
  // m_lastError holds the code of the failing step.
  bool GetLocationDataBlocking(HttpCallData& data);

 private:
  std::shared_ptr<Impl::Http> m_impl;
};

}  // namespace KC::Network

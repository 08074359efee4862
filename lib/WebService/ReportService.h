#pragma once
// The clients of the report and log service KSRS that retry while a request
// cannot be sent: UserReportService sends the system report the user asked
// to send, MobileReport uploads the stored mobile connection reports as
// network logs. Each is created with its endpoint for one upload, used on
// one thread, then destroyed. Also the reading of the system's local
// date-time texts into the time values of the messages.

#include <cstdint>
#include <string>

#include "lib/Logging/Logger.h"
#include "lib/WebService/Proxies.h"

namespace KSRS {

class UserReportService {
 public:
  // Sets the proxy up with the transport and points it at the endpoint.
  explicit UserReportService(std::string endpoint);
  UserReportService(const UserReportService&) = delete;
  UserReportService& operator=(const UserReportService&) = delete;

  // The proxy's SubmitReport under the retry rule (KC::WebService::
  // WithRetries), one warning entry for each failed attempt. True when an
  // attempt returned 0 (the answer is response.SubmitReportResult); `error`
  // holds the code of the last attempt. Throws only the thread's
  // interruption.
  bool SubmitReport(_KSRS__SubmitReport& request, _KSRS__SubmitReportResponse& response,
                    int& error);

 private:
  KSRSSoap12Proxy m_proxy;
  std::string m_endpoint;
  KC::Logging::Logger m_logger;
};

class MobileReport {
 public:
  explicit MobileReport(std::string endpoint);
  MobileReport(const MobileReport&) = delete;
  MobileReport& operator=(const MobileReport&) = delete;

  // The proxy's InformNetworkLogs under the retry rule, between the entries
  // "PostLogs Start..." and "PostLogs Complete."; as SubmitReport otherwise.
  bool PostLogs(_KSRS__InformNetworkLogs& request, _KSRS__InformNetworkLogsResponse& response,
                int& error);

 private:
  KSRSSoap12Proxy m_proxy;
  std::string m_endpoint;
  KC::Logging::Logger m_logger;
};

// A local date-time text "yyyy-MM-dd HH:mm:ss", optionally with a fraction
// of seconds (dropped), read as UTC fields: seconds since 1970-01-01
// 00:00:00 UTC. No zone shift is applied, so the value written with "Z"
// shows the wall-clock reading of the text. 0 for an empty text and for any
// text of another form or with a field out of its range.
int64_t ParseDateTime(const std::wstring& text);

}  // namespace KSRS

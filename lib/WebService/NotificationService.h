#pragma once
// The client of the notification service KNAS: fetches the operator's
// notifications for the installation and turns them into the core's own
// notification records, and reports what the user did with one. Created
// with its endpoint for one refresh or one report, used on one thread, then
// destroyed.

#include <list>
#include <string>

#include "core/Data/NotificationDatabase.h"
#include "lib/Logging/Logger.h"
#include "lib/WebService/Proxies.h"

namespace KNAS {

// What the refresh knows of the installation. Only the identifier is sent.
struct ClientInfo {
  std::wstring installationId;  // the setting "KLAS.InstallationId"
  std::wstring version;         // the installed product's version
  int osVersion = 0;
  int servicePackMajor = 0;
};

class NotificationService {
 public:
  // Sets the proxy up with the transport and points it at the endpoint.
  explicit NotificationService(std::string endpoint);
  NotificationService(const NotificationService&) = delete;
  NotificationService& operator=(const NotificationService&) = delete;

  // The proxy's GetNotifications under the retry rule (KC::WebService::
  // WithRetries). True when an attempt returned 0; `error` holds the code of
  // the last attempt. The records of the response belong to the proxy.
  bool GetNotificationsWS(_KNAS__GetNotifications& request,
                          _KNAS__GetNotificationsResponse& response, int& error);

  // Fetches the installation's notifications and appends them, in the
  // service's order, to `notifications` (never cleared here): each with the
  // service's number, its Heading, Message and LinkLabel with "<" written
  // "&lt;" and ">" written "&gt;", its Link unchanged, its Persists, and the
  // current local time as DateReceived. An entry whose Link does not begin
  // with "http://", "https://" or "www." (any case) is dropped, and so is a
  // nil entry; the dates and the pulse settings are not used. True when the
  // service answered, with or without notifications; false leaves the list
  // as it was.
  bool GetNotifications(const ClientInfo& info, std::list<Halvo::Notification>& notifications);

  // One call of the proxy's AddLog; true when its code (in `error`) is 0.
  bool AddLog(_KNAS__AddLog& request, int& error);

 private:
  KNASSoap12Proxy m_proxy;
  std::string m_endpoint;
  KC::Logging::Logger m_logger;
};

// `text` with every "<" replaced by "&lt;" and then every ">" by "&gt;".
std::wstring EscapeAngleBrackets(const std::wstring& text);

// True when `link` begins with "http://", "https://" or "www.", in any case.
bool AcceptedLink(const std::wstring& link);

}  // namespace KNAS

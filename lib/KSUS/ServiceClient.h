#pragma once
// The client of the local update service: the service's engine serves
// invoke-XML requests over the enciphered local socket IPC on a port that it
// publishes in the registry ("port" under <key>\Status, HKEY_LOCAL_MACHINE).
// The core registers the installed application with it, passes the modem's
// and SIM's details and tells it whether the modem roams; the update viewer
// sends its own requests through SendRequest.
//
// There is at most one client per process. Its callers create it (Init),
// make a request and delete it (Uninit). The process-wide client is held
// under a lock and each request keeps the client it started with alive, so
// two threads may use it at once, and one may delete it while another
// sends: the sender finishes on the client it had.
//
// Result codes: 0 success; 1 the service did not answer true (for
// SetRoamingStatus: the product's key is missing or cannot be written; for
// Uninit: there was no client); 3 no product id or no details; 4 the
// service could not be reached (the client has been deleted); 6 any other
// IPC failure; 7 no client; 8 Init found a client already there.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "lib/IPC/IPCSocket.h"
#include "lib/KSUS/Data.h"
#include "lib/XML/Flash.h"

namespace KSUS {

class KSUSServiceClient : public KC::IPC::Socket::Server {
 public:
  // The key the core uses when its setting names none.
  static constexpr const wchar_t* kDefaultRegistryKey = L"SOFTWARE\\Tarvel\\KSUS";

  // Creates the process-wide client for the service's key below
  // HKEY_LOCAL_MACHINE (empty: kDefaultRegistryKey) and reads the service's
  // port (0 when the service has published none). 0, or 8 when a client
  // exists already (it is left as it is).
  static int Init(const std::wstring& registryKey);
  // Deletes the process-wide client: 0, or 1 when there was none.
  static int Uninit();
  // True while a client exists.
  static bool IsInitialised();

  // "KSUS:RegisterApplication" with the application's record: 0 when the
  // service answered true, 1 when it answered anything else, 4, 6 or 7.
  static int RegisterApplication(const Data::Application& application);
  // "KSUS:UpdateApplicationDetails" with one text per detail and
  // "ProductID" (which replaces a detail of that name): as RegisterApplication,
  // and 3 when the product id or the details are empty (nothing is sent).
  static int UpdateApplicationDetails(const std::map<std::wstring, std::wstring>& details,
                                      const std::wstring& productId);
  // Writes "roamingStatus" (1 roaming, 0 not) under <key>\<product key>,
  // which the product's installation made: 0, 1 when that key does not exist
  // or the value cannot be written (nothing is created), 7 without a client.
  static int SetRoamingStatus(const std::wstring& productKey, bool roaming);

  // Sends one enciphered request to the port and reads the reply as one
  // value (a reply that does not parse leaves `reply` undefined; the code is
  // still 0). 4 when nothing answers on the port: the process-wide client
  // is then deleted, if it is still the one that was there; 6 for any other
  // IPC failure.
  static int SendRequest(int port, const std::wstring& request, KC::CFlashValue& reply);

  // The process-wide client's key and its "\Status" key (empty without a
  // client).
  static std::wstring GetRegistryKey();
  static std::wstring GetStatusKey();

  // The request handler of the server base, which is never started: with
  // at least one argument "<true/>" and true, otherwise "<false/>" and false.
  bool HandleRequest(const std::string& request, std::string& reply) override;

  ~KSUSServiceClient() override;

 private:
  explicit KSUSServiceClient(const std::wstring& registryKey);

  // The service's port as published, 0 when absent.
  void ReadServicePort();
  // Sends a call with one argument and turns the reply into a code.
  static int SendCall(const std::wstring& name, const KC::CFlashValue& argument);
  static std::shared_ptr<KSUSServiceClient> Current();

  int m_servicePort = 0;
  std::wstring m_registryKey;
};

}  // namespace KSUS

#pragma once
// The client of the modem service: its requests and its event server.
//
// Requests are static and may be called from any thread at the same time.
// Each builds one invoke call, sends it enciphered on a fresh connection to
// the service's port on 127.0.0.1 and answers a ResultCode:
//   - ResultOk: the service answered "<true/>" (GetGlobalInfo: an object,
//     read into the record);
//   - ResultFalse: any other answer, also "<undefined/>" and a reply that is
//     no invoke value: a request is done only when the service says so;
//   - ResultServiceUnavailable: nothing took the connection (no service on
//     the port, or no port published). The client is torn down: the
//     listener hears MBB_ServiceEvent(kServiceUnavailable) once, on the
//     requesting thread, and every request answers ResultNotInitialised
//     until Init runs again (which reads the port anew: a restarted service
//     publishes a new one);
//   - ResultSocketError: the request could not be sent or its reply did not
//     come whole within the request's reply time; the client stays;
//   - ResultNotInitialised: no client; nothing was sent.
// Nothing is thrown to callers, except a thread interruption (requests are
// interruption points).
//
// Reply times: a request answers within the ordinary reply time of the IPC
// client, except the ones the service answers only after its worker acted
// ("EnablePin", "DisablePin", "ChangeTechnologyPreference") or after it
// asked the modem for the SMS centre ("SendSms"): those wait as long as the
// service waits for its worker (kServiceWorkerWaitMs) and the time for its
// answer to travel, and no longer.
//
// The event server listens on 127.0.0.1, on a port the system chooses, and
// takes enciphered event calls only. EventRegister starts it and registers
// its real port; when it cannot listen, nothing is registered and the
// request fails. Each event message is served on a thread of its own, and
// every event of it is handed, in order, to the one listener before the
// message is answered. The listener must be safe for concurrent calls; it
// may make requests. Once EventDeregister or Uninit has returned (called on
// a thread other than a listener call's), no listener call runs any more.
//
// A teardown that starts on one of the event server's own threads (a request
// made in a listener call that finds the service gone, or EventDeregister
// there) cannot wait for that thread: the event server is then stopped and
// the client freed on a thread of their own, which Init and Uninit wait for
// when they are called elsewhere.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/thread/thread.hpp>

#include "lib/IPC/IPCSocket.h"
#include "lib/MBB/GlobalInfo.h"
#include "lib/XML/Flash.h"

namespace MBB {

enum ResultCode : int32_t {
  ResultOk = 0,
  ResultFalse = 1,
  ResultServiceUnavailable = 4,
  ResultSocketError = 6,
  ResultNotInitialised = 7,
  ResultAlreadyInitialised = 8,
};

// Event ids, from the "Id" texts (compared in any letter case; any other
// text gives 0).
enum SimEventId : int32_t {
  kSimEnteringPin = 1,
  kSimEnteringPuk = 2,
  kSimEnteredPin = 3,
  kSimEnteredPuk = 4,
  kSimStatus = 5,
};
enum InternetConnectionEventId : int32_t {
  kInternetConnecting = 1,
  kInternetDisconnecting = 2,
  kInternetConnectSucceeded = 3,
  kInternetConnectFailed = 4,
  kInternetUnexpectedDisconnection = 5,
};
enum NetworkEventId : int32_t {
  kNetworkChange = 1,
  kNetworkSetSucceeded = 2,
  kNetworkSetFailed = 3,
  kNetworkAvailableNetworksReturn = 4,
};
enum SmsEventId : int32_t {
  kSmsNew = 1,
  kSmsSendResponse = 2,
};
enum DeviceEventId : int32_t {
  kDeviceConnection = 1,
  kDeviceRemoval = 2,
  kDeviceConnecting = 3,
};
enum ServiceEventId : int32_t {
  kServiceUnavailable = 1,
  kServiceClosing = 2,
};

// The listener of the service's events. The client does not own it.
class IMsgHandler {
 public:
  virtual void MBB_DeviceEvent(int type) = 0;
  virtual void MBB_SmsEvent(int type, bool sendResult) = 0;
  virtual void MBB_NetworkEvent(int type) = 0;
  virtual void MBB_SignalEvent() = 0;
  virtual void MBB_InternetConnectionEvent(int type) = 0;
  virtual void MBB_SimEvent(int type) = 0;
  virtual void MBB_OutputDebugString(const std::wstring& text) = 0;
  // Made by the client itself: kServiceUnavailable when it lost the service.
  virtual void MBB_ServiceEvent(int type) = 0;

 protected:
  ~IMsgHandler() = default;
};

class MBBServiceClient : public KC::IPC::Socket::Server {
 public:
  static constexpr const wchar_t* kDefaultRegistryKey = L"SOFTWARE\\Tarvel\\ModemSvc";
  // The longest the service waits for its worker on a request (scaled ms).
  static constexpr uint64_t kServiceWorkerWaitMs = 60000;
  // Beyond it, the time the answer may take to arrive.
  static constexpr uint64_t kAnswerMarginMs = 5000;

  // --- Life cycle -------------------------------------------------------------
  // Creates the client (its event server not started) and reads the
  // service's port from the DWORD "Port" under HKEY_LOCAL_MACHINE\`keyPath`
  // (empty: kDefaultRegistryKey). ResultAlreadyInitialised when a client
  // exists (nothing changes), else ResultOk. Does not contact the service.
  static int32_t Init(const std::wstring& keyPath = std::wstring());
  // Destroys the client, its event server first. ResultFalse without one.
  static int32_t Uninit();
  static void SetRegistryKey(const std::wstring& keyPath);
  static std::wstring GetRegistryKey();
  // The string value "OnDeviceInsertRun" of the key (empty when missing).
  static int32_t GetOnDeviceInsertRun(std::wstring& commandLine);
  // Whether a client exists (between Init and Uninit or the loss of the
  // service).
  static bool IsInitialised();

  // --- Requests ---------------------------------------------------------------
  static int32_t Connect(const std::wstring& apn, const std::wstring& username,
                         const std::wstring& password, bool papEnabled, bool chapEnabled);
  static int32_t Disconnect();
  static int32_t EnterPin(const std::wstring& pin);
  static int32_t EnterPuk(const std::wstring& newPin, const std::wstring& puk);
  static int32_t EnablePin(const std::wstring& pin);
  static int32_t DisablePin(const std::wstring& pin);
  static int32_t ChangeTechnologyPreference(int32_t preference);
  static int32_t SendSms(const std::wstring& number, const std::wstring& text);
  static int32_t DeleteSmsByIndicies(const std::vector<int32_t>& indices);
  static int32_t GetAvailableNetworks();
  static int32_t SetNetwork(bool automatic, const std::wstring& operatorCode);
  static int32_t RegisterOnInsertDeviceApplication(const std::wstring& commandLine);
  // ResultOk with `info` read from the reply (see GlobalInfo.h); on any
  // other result `info` is untouched.
  static int32_t GetGlobalInfo(GlobalInfo& info);
  // Makes `listener` the listener (replacing any), starts the event server
  // and registers its port. ResultSocketError when it cannot listen (the
  // listener is then cleared and nothing is sent).
  static int32_t EventRegister(IMsgHandler* listener);
  // Clears the listener, deregisters the port and stops the event server
  // (the client stays).
  static int32_t EventDeregister();

  // Reads a GetGlobalInfo reply object into `info` (MBB::ReadGlobalInfo).
  static bool ParseGlobalInfo(const KC::CFlashValue& reply, GlobalInfo& info);
  // The reply time (scaled ms) a request of that invoke name gets.
  static uint64_t ReplyTimeoutOf(const std::wstring& requestName);

  // The event server's port while it listens, else 0.
  static uint16_t GetEventPort();

  // Event dispatch (on the event server's connection threads).
  bool HandleRequest(const std::string& request, std::string& reply) override;
  ~MBBServiceClient() override;

 private:
  struct Target;

  MBBServiceClient();
  void ReadServicePort();
  // Starts the event server if it does not run: true when it listens.
  bool StartEventServer();
  // Stops the event server (ends its connection threads, then its accept
  // loop); with `retire`, for good. False when it did not run.
  bool StopEventServer(bool retire = false);
  void EventServerThrd();
  // The listener, while this client is the current one.
  IMsgHandler* CurrentListener() const;

  static bool Current(Target& target);
  static int32_t SendRequest(const KC::CFlashCall& call, KC::CFlashValue* value = nullptr);
  static int32_t Exchange(const Target& target, const KC::CFlashCall& call, KC::CFlashValue* value);
  static void ServiceLost(const std::shared_ptr<MBBServiceClient>& client);
  // Stops `client`'s event server (with `retire`, for good) and drops this
  // reference to it, on a thread that may wait for the server's threads.
  static void Retire(std::shared_ptr<MBBServiceClient> client, bool retire);
  static void JoinRetirements();

  static std::shared_ptr<MBBServiceClient> s_instance;
  static bool s_initialised;

  std::wstring m_registryKey;
  uint32_t m_servicePort = 0;
  IMsgHandler* m_listener = nullptr;
  std::unique_ptr<boost::thread> m_eventThread;
  std::atomic<bool> m_listening{false};
  // Serialises starting and stopping the event server.
  std::mutex m_serverLock;
  // Set once the client is no longer the current one: no server starts.
  bool m_retired = false;
};

}  // namespace MBB

#pragma once
// Mobile Broadband: thin holders over the platform's Mobile Broadband API
// (platform/mbn/Mbn.h).
//
// The holders keep the API's objects, advise their event sinks on the API's
// connection points and turn the API's asynchronous requests (a request id
// now, a completion event later on the API's own thread) into blocking calls
// with a time-out: 120 s for a connect and a register-mode change, 5 s for a
// disconnect. Holders are attached once, used and discarded; copies of a
// holder share its one attachment, which ends with the last copy.
//
// Failures answer false; only Connect and SetRegisterMode throw: an
// InvalidInterfaceException when the API answers 0x80070006 or 0x80070490
// (the interface is gone) and a ServiceNotActiveException for 0x80070426
// (the Mobile Broadband service does not run). The only diagnostics are
// lines on the debugger output (plat::debug); none of them carries a profile
// text, a password or a user name.

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "platform/mbn/Mbn.h"

namespace KC::Mobile::WWAN {

// ---------------------------------------------------------------------------
// Exceptions (they carry no text).

struct Exception : std::exception {};
struct InvalidInterfaceException : Exception {};  // HRESULT 0x80070006 / 0x80070490
struct ServiceNotActiveException : Exception {};  // HRESULT 0x80070426

// ---------------------------------------------------------------------------
// Codes.

constexpr int MBN_REGISTER_STATE_NONE = 0, MBN_REGISTER_STATE_DEREGISTERED = 1,
              MBN_REGISTER_STATE_SEARCHING = 2, MBN_REGISTER_STATE_HOME = 3,
              MBN_REGISTER_STATE_ROAMING = 4, MBN_REGISTER_STATE_PARTNER = 5,
              MBN_REGISTER_STATE_DENIED = 6;
constexpr int MBN_REGISTER_MODE_NONE = 0, MBN_REGISTER_MODE_AUTOMATIC = 1,
              MBN_REGISTER_MODE_MANUAL = 2;
constexpr int MBN_ACTIVATION_STATE_NONE = 0, MBN_ACTIVATION_STATE_ACTIVATED = 1,
              MBN_ACTIVATION_STATE_ACTIVATING = 2, MBN_ACTIVATION_STATE_DEACTIVATED = 3,
              MBN_ACTIVATION_STATE_DEACTIVATING = 4;

// The time-outs of the blocking calls, in seconds.
constexpr uint32_t kConnectTimeout = 120;
constexpr uint32_t kRegisterModeTimeout = 120;
constexpr uint32_t kDisconnectTimeout = 5;

// The default namespace of the Mobile Broadband profile schema, version 1.
extern const wchar_t* const kProfileNamespace;

// ---------------------------------------------------------------------------
// Records.

struct InterfaceCaps {
  bool valid = false;  // false until filled
  uint32_t cellularClass = 0, voiceClass = 0, dataClass = 0;
  std::wstring customDataClass;
  uint32_t gsmBandClass = 0, cdmaBandClass = 0;
  std::wstring customBandClass;
  uint32_t smsCaps = 0, controlCaps = 0;
  std::wstring deviceID, manufacturer, model, firmwareInfo;
};

struct SubscriberInformation {
  std::wstring simIccID, subscriberID;
  std::vector<std::wstring> telephoneNumbers;
};

struct Provider {
  std::wstring providerID;
  uint32_t providerState = 0;
  std::wstring providerName;
  uint32_t dataClass = 0;
};

// The temporary connection profile of CMbnConnection::Connect.
struct TemporaryProfile {
  std::wstring name, accessString, userName, password;
  bool pap = false, chap = false;
};

// The profile text Connect hands to the API for `profile` and the
// subscriber id: lines end with CR alone, tabs are literal, inserted values
// are escaped. A user logon element only when the user name or the password
// is set; CHAP wins over PAP; neither gives no protocol line.
std::wstring BuildTemporaryProfile(const TemporaryProfile& profile,
                                   const std::wstring& subscriberId);

// ---------------------------------------------------------------------------
// Sinks. Both store the status of each completed request under its id until
// a wait takes it (an id completed again overwrites its entry; of the
// entries nobody takes, the oldest go beyond kKeptResults).

constexpr size_t kKeptResults = 1024;

namespace Impl {
class CMbnConnectionSink;
class CMbnInterfaceSink;
class CMbnConnectionManager;
class CMbnInterfaceManager;
class CMbnInterface;
class CMbnConnection;
class CMbnRegistration;
}  // namespace Impl

class CMbnConnectionSink : public plat::mbn::IMbnConnectionEvents,
                           public plat::mbn::IMbnConnectionManagerEvents {
 public:
  CMbnConnectionSink();
  ~CMbnConnectionSink() override;
  CMbnConnectionSink(const CMbnConnectionSink&) = delete;
  CMbnConnectionSink& operator=(const CMbnConnectionSink&) = delete;

  // IMbnConnectionEvents: the two completions store their status.
  int32_t OnConnectComplete(const plat::mbn::ConnectionPtr& connection, uint32_t requestID,
                            int32_t status) override;
  int32_t OnDisconnectComplete(const plat::mbn::ConnectionPtr& connection, uint32_t requestID,
                               int32_t status) override;
  int32_t OnConnectStateChange(const plat::mbn::ConnectionPtr& connection) override;
  int32_t OnVoiceCallStateChange(const plat::mbn::ConnectionPtr& connection) override;
  // IMbnConnectionManagerEvents
  int32_t OnConnectionArrival(const plat::mbn::ConnectionPtr& connection) override;
  int32_t OnConnectionRemoval(const plat::mbn::ConnectionPtr& connection) override;

  // Waits up to `seconds` (scaled clock) for the completion of `requestID`;
  // true with its status (the entry is taken). False on the time-out or,
  // within 100 ms, once Cancel was called.
  bool WaitForResult(uint32_t requestID, int32_t& status, uint32_t seconds);
  // Ends every wait on this sink, now and later (the flag is never cleared).
  void Cancel();
  bool IsCancelled() const;

 protected:
  // Stores map[requestID] = status (what the two completions do).
  int32_t StoreResult(uint32_t requestID, int32_t status);

 private:
  std::shared_ptr<Impl::CMbnConnectionSink> m_impl;
};

class CMbnInterfaceSink : public plat::mbn::IMbnInterfaceEvents,
                          public plat::mbn::IMbnConnectionContextEvents,
                          public plat::mbn::IMbnRadioEvents,
                          public plat::mbn::IMbnRegistrationEvents {
 public:
  CMbnInterfaceSink();
  ~CMbnInterfaceSink() override;
  CMbnInterfaceSink(const CMbnInterfaceSink&) = delete;
  CMbnInterfaceSink& operator=(const CMbnInterfaceSink&) = delete;

  // IMbnInterfaceEvents
  int32_t OnInterfaceCapabilityAvailable(const plat::mbn::InterfacePtr& itf) override;
  int32_t OnSubscriberInformationChange(const plat::mbn::InterfacePtr& itf) override;
  int32_t OnReadyStateChange(const plat::mbn::InterfacePtr& itf) override;
  int32_t OnEmergencyModeChange(const plat::mbn::InterfacePtr& itf) override;
  int32_t OnHomeProviderAvailable(const plat::mbn::InterfacePtr& itf) override;
  int32_t OnPreferredProvidersChange(const plat::mbn::InterfacePtr& itf) override;
  int32_t OnSetPreferredProvidersComplete(const plat::mbn::InterfacePtr& itf, uint32_t requestID,
                                          int32_t status) override;
  // Replaces the provider list with the interface's visible providers first.
  int32_t OnScanNetworkComplete(const plat::mbn::InterfacePtr& itf, uint32_t requestID,
                                int32_t status) override;
  // IMbnConnectionContextEvents
  int32_t OnProvisionedContextListChange(const plat::mbn::InterfacePtr& context) override;
  int32_t OnSetProvisionedContextComplete(const plat::mbn::InterfacePtr& context,
                                          uint32_t requestID, int32_t status) override;
  // IMbnRadioEvents
  int32_t OnRadioStateChange(const plat::mbn::InterfacePtr& radio) override;
  int32_t OnSetSoftwareRadioStateComplete(const plat::mbn::InterfacePtr& radio, uint32_t requestID,
                                          int32_t status) override;
  // IMbnRegistrationEvents
  int32_t OnRegisterModeAvailable(const plat::mbn::RegistrationPtr& registration) override;
  int32_t OnRegisterStateChange(const plat::mbn::RegistrationPtr& registration) override;
  int32_t OnPacketServiceStateChange(const plat::mbn::RegistrationPtr& registration) override;
  int32_t OnSetRegisterModeComplete(const plat::mbn::RegistrationPtr& registration,
                                    uint32_t requestID, int32_t status) override;

  // As CMbnConnectionSink::WaitForResult, without a cancel.
  bool WaitForResult(uint32_t requestID, int32_t& status, uint32_t seconds);
  // The providers seen by the last network scan.
  std::vector<Provider> GetProviders() const;

 protected:
  int32_t StoreResult(uint32_t requestID, int32_t status);

 private:
  std::shared_ptr<Impl::CMbnInterfaceSink> m_impl;
};

// ---------------------------------------------------------------------------
// Holders.

class CMbnConnection;
class CMbnRegistration;

// The connection manager, with one sink advised on its two points
// (connection events and connection-manager events).
class CMbnConnectionManager {
 public:
  CMbnConnectionManager();
  virtual ~CMbnConnectionManager();  // unregisters
  // False when a sink is registered already (or the manager could not be
  // made, or a step fails: the later steps are left undone).
  bool RegisterSink(const std::shared_ptr<CMbnConnectionSink>& sink);
  // False when none is registered.
  bool UnregisterSink();
  bool IsRegistered() const;

 private:
  std::shared_ptr<Impl::CMbnConnectionManager> m_impl;
};

// One Mobile Broadband interface, with a CMbnInterfaceSink advised on the
// interface events of the interface manager.
class CMbnInterface {
 public:
  CMbnInterface();
  virtual ~CMbnInterface();
  // False when attached already or given null.
  bool Attach(const std::shared_ptr<plat::mbn::IMbnInterface>& itf);
  bool IsAttached() const;
  // Empty when not attached or when the call fails.
  std::wstring GetInterfaceID();
  bool GetInterfaceCaps(InterfaceCaps& caps);
  // Subscriber id and ICCID are skipped when they cannot be read; numbers
  // that cannot be read fail the whole read.
  bool GetSubscriberInformation(SubscriberInformation& info);
  bool GetConnection(CMbnConnection& connection);
  bool GetRegistration(CMbnRegistration& registration);
  // The interface's sink (null when not attached).
  std::shared_ptr<CMbnInterfaceSink> GetSink() const;

 private:
  std::shared_ptr<Impl::CMbnInterface> m_impl;
};

class CMbnInterfaceManager {
 public:
  CMbnInterfaceManager();
  virtual ~CMbnInterfaceManager();
  // Appends every interface, attached; one that cannot be attached is left
  // out. False only when the list itself cannot be read.
  bool GetInterfaces(std::vector<std::shared_ptr<CMbnInterface>>& interfaces);
  // Attaches the interface of that id to `itf`.
  bool GetInterface(const std::wstring& interfaceId, CMbnInterface& itf);

 private:
  std::shared_ptr<Impl::CMbnInterfaceManager> m_impl;
};

// One connection of an interface, with a CMbnConnectionSink advised on the
// connection events of a connection manager.
class CMbnConnection {
 public:
  CMbnConnection();
  virtual ~CMbnConnection();  // detaches
  // False when attached already or given null.
  bool Attach(const std::shared_ptr<plat::mbn::IMbnConnection>& connection);
  // Unadvises the sink; false when there is none. The connection stays.
  bool Detach();
  bool IsAttached() const;

  // Connects with a temporary profile (mode 1) and waits up to 120 s.
  // False when the subscriber id cannot be read or is empty (before any
  // connect request), when the request fails or times out, when it is
  // cancelled, or when it completes with a failure (the activation network
  // error then goes to the debugger output). Throws as the header says.
  bool Connect(const TemporaryProfile& profile);
  // Disconnects and waits up to 5 s.
  bool Disconnect();
  bool GetConnectionState(int& activationState, std::wstring& profileName);
  // The subscriber id of the connection's interface.
  bool GetSubscriberId(std::wstring& subscriberId);
  // Ends a Connect or Disconnect waiting on another thread within 100 ms
  // (false), and every later wait of this object.
  void CancelAnyActions();
  // The last HRESULT (E_FAIL until a call answered).
  int32_t GetLastResult() const;
  // The connection's sink (null when detached).
  std::shared_ptr<CMbnConnectionSink> GetSink() const;

 private:
  std::shared_ptr<Impl::CMbnConnection> m_impl;
};

// The registration of an interface, with a CMbnInterfaceSink advised on the
// registration events of an interface manager.
class CMbnRegistration {
 public:
  CMbnRegistration();
  virtual ~CMbnRegistration();
  bool Attach(const std::shared_ptr<plat::mbn::IMbnRegistration>& registration);
  bool IsAttached() const;

  bool GetRegisterState(int& state);
  bool GetRegisterMode(int& mode);
  bool GetProviderID(std::wstring& id);
  bool GetProviderName(std::wstring& name);
  // Mode 2 (manual) passes the provider id, any other mode none; waits up
  // to 120 s. Throws as the header says.
  bool SetRegisterMode(int mode, const std::wstring& providerId, uint32_t dataClass);
  int32_t GetLastResult() const;
  std::shared_ptr<CMbnInterfaceSink> GetSink() const;

 private:
  std::shared_ptr<Impl::CMbnRegistration> m_impl;
};

}  // namespace KC::Mobile::WWAN

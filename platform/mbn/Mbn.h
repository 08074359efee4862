#pragma once
// Mobile Broadband: the small interface the family's Mobile Broadband code
// calls in the place of the platform's Mobile Broadband COM API.
//
// The shapes follow that API, kept thin: abstract classes whose calls answer
// an HRESULT (int32_t; negative = failure), std::shared_ptr in the place of
// AddRef/Release, std::vector in the place of SAFEARRAYs, wide text. A
// connection point is one Advise call per event interface; its cookie ends
// the registration (Unadvise, on any object of the layer).
//
// Linux has no counterpart that the test machines could drive, so the
// provider is simulated. Its scene lives in the machine folder ("mbn.db",
// SQLite, mode 0600, WAL) and is never cached: every call reads it afresh,
// so tests and tools of any process set it up (plat::test below). What it
// holds:
//   - interfaces, in the order they were added: the id (the braced GUID
//     text of a network adapter of the machine model, so that the adapter's
//     addresses belong to the interface), the capability record, the
//     subscriber information (subscriber id, SIM ICCID, telephone numbers,
//     or numbers that cannot be read), the visible providers, the
//     registration (state, mode, provider id and name) and the connection
//     (activation state, profile name, activation network error);
//   - scripted outcomes of the asynchronous requests (connect, disconnect,
//     register mode, network scan): the completion's delay on the scaled
//     clock, its status and the activation network error it leaves, or no
//     completion at all; without a script a request succeeds after
//     kDefaultDelayMs;
//   - the calls received (every Connect with its profile text, Disconnect,
//     SetRegisterMode with its provider id or none, ScanNetwork), for tests
//     to read. The profile texts hold passwords: the file is the owner's
//     alone, as the platform's own profile store is.
//   - whether the Mobile Broadband service runs: while it is stopped every
//     call answers kServiceNotActive.
//
// Objects are handles: an interface, connection or registration object
// names its interface and reads the scene at each call; when the interface
// has left the scene its calls answer kElementNotFound.
//
// Asynchronous requests answer a request id at once (unique in the process)
// and complete later on the provider thread of this process, the scripted
// delay after the call returned: the scene is updated (activation state and
// error, register mode and provider; kept in the store as a change with its
// due time, which every reader applies from then on), then the completion
// event goes to the sinks advised on the managers' points
// (events of every interface) and to those advised on the request's own
// object (events of that object's interface). Events go out one at a time
// in the order they fall due; each sink is held by a strong reference for
// the length of its call, so an Unadvise (or the last outside reference
// going) during a callback is safe. A sink may call the layer from its
// callback. Requests of this process only: another process's requests
// complete in that process.
//
// Events besides the completions: the start and end of an activation or
// deactivation raise OnConnectStateChange; an interface added or removed
// by the hooks of this process raises OnConnectionArrival / OnConnectionRemoval
// with its connection; the hooks can post any of the interface completions
// (PostMbnCompletion).
//
// Faults honoured (plat::test::FailNext; the armed code is the HRESULT to
// answer as its 32-bit pattern; a code below 0x10000 is a Windows error
// number and answered as HRESULT_FROM_WIN32): "mbn.CreateInstance",
// "mbn.Advise", "mbn.Unadvise", "mbn.GetInterfaces", "mbn.GetInterface",
// "mbn.GetInterfaceID", "mbn.GetInterfaceCapability",
// "mbn.GetSubscriberInformation", "mbn.GetSubscriberID", "mbn.GetSimIccID",
// "mbn.GetTelephoneNumbers", "mbn.GetVisibleProviders", "mbn.ScanNetwork",
// "mbn.GetConnection", "mbn.GetRegistration", "mbn.GetConnections",
// "mbn.GetConnectionID", "mbn.Connect", "mbn.Disconnect",
// "mbn.GetConnectionState", "mbn.GetActivationNetworkError",
// "mbn.GetRegisterState", "mbn.GetRegisterMode", "mbn.GetProviderID",
// "mbn.GetProviderName", "mbn.SetRegisterMode". A Connect, Disconnect or
// SetRegisterMode that fails this way is still recorded (with its result).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace plat::mbn {

// ---------------------------------------------------------------------------
// Results.

constexpr int32_t kOk = 0;
constexpr int32_t kFail = static_cast<int32_t>(0x80004005);        // E_FAIL
constexpr int32_t kInvalidArg = static_cast<int32_t>(0x80070057);  // E_INVALIDARG
constexpr int32_t kPointer = static_cast<int32_t>(0x80004003);     // E_POINTER
constexpr int32_t kInvalidHandle =
    static_cast<int32_t>(0x80070006);  // E_HANDLE: the interface is gone
constexpr int32_t kElementNotFound =
    static_cast<int32_t>(0x80070490);  // ERROR_NOT_FOUND: the interface is gone
constexpr int32_t kServiceNotActive = static_cast<int32_t>(0x80070426);  // the service does not run
constexpr int32_t kNoConnectionCookie = static_cast<int32_t>(0x80040200);  // CONNECT_E_NOCONNECTION

// ---------------------------------------------------------------------------
// Codes.

// MBN_ACTIVATION_STATE
constexpr int kActivationNone = 0;
constexpr int kActivationActivated = 1;
constexpr int kActivationActivating = 2;
constexpr int kActivationDeactivated = 3;
constexpr int kActivationDeactivating = 4;

// MBN_REGISTER_STATE
constexpr int kRegisterStateNone = 0;
constexpr int kRegisterStateDeregistered = 1;
constexpr int kRegisterStateSearching = 2;
constexpr int kRegisterStateHome = 3;
constexpr int kRegisterStateRoaming = 4;
constexpr int kRegisterStatePartner = 5;
constexpr int kRegisterStateDenied = 6;

// MBN_REGISTER_MODE
constexpr int kRegisterModeNone = 0;
constexpr int kRegisterModeAutomatic = 1;
constexpr int kRegisterModeManual = 2;

// MBN_CONNECTION_MODE of Connect: a stored profile by name, or a temporary
// profile given as its text.
constexpr uint32_t kConnectionModeProfile = 0;
constexpr uint32_t kConnectionModeTemporaryProfile = 1;

// MBN_PROVIDER_STATE bits.
constexpr uint32_t kProviderStateHome = 0x1;
constexpr uint32_t kProviderStateForbidden = 0x2;
constexpr uint32_t kProviderStatePreferred = 0x4;
constexpr uint32_t kProviderStateVisible = 0x8;
constexpr uint32_t kProviderStateRegistered = 0x10;

// The delay (scaled milliseconds) of a request's completion without a script.
constexpr uint64_t kDefaultDelayMs = 100;

// ---------------------------------------------------------------------------
// Records.

// MBN_INTERFACE_CAPS, its members in their order.
struct InterfaceCaps {
  uint32_t cellularClass = 1;  // MBN_CELLULAR_CLASS_GSM
  uint32_t voiceClass = 0;
  uint32_t dataClass = 0;
  std::wstring customDataClass;
  uint32_t gsmBandClass = 0;
  uint32_t cdmaBandClass = 0;
  std::wstring customBandClass;
  uint32_t smsCaps = 0;
  uint32_t controlCaps = 0;
  std::wstring deviceID;
  std::wstring manufacturer;
  std::wstring model;
  std::wstring firmwareInfo;
};

// MBN_PROVIDER
struct Provider {
  std::wstring providerID;
  uint32_t providerState = 0;
  std::wstring providerName;
  uint32_t dataClass = 0;
};

// ---------------------------------------------------------------------------
// Objects and event interfaces.

class IMbnInterface;
class IMbnConnection;
class IMbnRegistration;
using InterfacePtr = std::shared_ptr<IMbnInterface>;
using ConnectionPtr = std::shared_ptr<IMbnConnection>;
using RegistrationPtr = std::shared_ptr<IMbnRegistration>;

// IMbnConnectionEvents (point of the connection manager and of a connection).
class IMbnConnectionEvents {
 public:
  virtual ~IMbnConnectionEvents() = default;
  virtual int32_t OnConnectComplete(const ConnectionPtr& connection, uint32_t requestID,
                                    int32_t status) = 0;
  virtual int32_t OnDisconnectComplete(const ConnectionPtr& connection, uint32_t requestID,
                                       int32_t status) = 0;
  virtual int32_t OnConnectStateChange(const ConnectionPtr& connection) = 0;
  virtual int32_t OnVoiceCallStateChange(const ConnectionPtr& connection) = 0;
};

// IMbnConnectionManagerEvents (point of the connection manager).
class IMbnConnectionManagerEvents {
 public:
  virtual ~IMbnConnectionManagerEvents() = default;
  virtual int32_t OnConnectionArrival(const ConnectionPtr& connection) = 0;
  virtual int32_t OnConnectionRemoval(const ConnectionPtr& connection) = 0;
};

// IMbnInterfaceEvents (point of the interface manager and of an interface).
class IMbnInterfaceEvents {
 public:
  virtual ~IMbnInterfaceEvents() = default;
  virtual int32_t OnInterfaceCapabilityAvailable(const InterfacePtr& itf) = 0;
  virtual int32_t OnSubscriberInformationChange(const InterfacePtr& itf) = 0;
  virtual int32_t OnReadyStateChange(const InterfacePtr& itf) = 0;
  virtual int32_t OnEmergencyModeChange(const InterfacePtr& itf) = 0;
  virtual int32_t OnHomeProviderAvailable(const InterfacePtr& itf) = 0;
  virtual int32_t OnPreferredProvidersChange(const InterfacePtr& itf) = 0;
  virtual int32_t OnSetPreferredProvidersComplete(const InterfacePtr& itf, uint32_t requestID,
                                                  int32_t status) = 0;
  virtual int32_t OnScanNetworkComplete(const InterfacePtr& itf, uint32_t requestID,
                                        int32_t status) = 0;
};

// IMbnConnectionContextEvents (point of the interface manager); the context
// is the interface's.
class IMbnConnectionContextEvents {
 public:
  virtual ~IMbnConnectionContextEvents() = default;
  virtual int32_t OnProvisionedContextListChange(const InterfacePtr& context) = 0;
  virtual int32_t OnSetProvisionedContextComplete(const InterfacePtr& context, uint32_t requestID,
                                                  int32_t status) = 0;
};

// IMbnRadioEvents (point of the interface manager); the radio is the
// interface's.
class IMbnRadioEvents {
 public:
  virtual ~IMbnRadioEvents() = default;
  virtual int32_t OnRadioStateChange(const InterfacePtr& radio) = 0;
  virtual int32_t OnSetSoftwareRadioStateComplete(const InterfacePtr& radio, uint32_t requestID,
                                                  int32_t status) = 0;
};

// IMbnRegistrationEvents (point of the interface manager and of a
// registration).
class IMbnRegistrationEvents {
 public:
  virtual ~IMbnRegistrationEvents() = default;
  virtual int32_t OnRegisterModeAvailable(const RegistrationPtr& registration) = 0;
  virtual int32_t OnRegisterStateChange(const RegistrationPtr& registration) = 0;
  virtual int32_t OnPacketServiceStateChange(const RegistrationPtr& registration) = 0;
  virtual int32_t OnSetRegisterModeComplete(const RegistrationPtr& registration, uint32_t requestID,
                                            int32_t status) = 0;
};

// IMbnSubscriberInformation: a snapshot taken by GetSubscriberInformation.
// GetTelephoneNumbers fails (kFail) when the scene says the numbers cannot
// be read.
class IMbnSubscriberInformation {
 public:
  virtual ~IMbnSubscriberInformation() = default;
  virtual int32_t GetSubscriberID(std::wstring& out) = 0;
  virtual int32_t GetSimIccID(std::wstring& out) = 0;
  virtual int32_t GetTelephoneNumbers(std::vector<std::wstring>& out) = 0;
};

// IMbnConnection
class IMbnConnection {
 public:
  virtual ~IMbnConnection() = default;
  virtual int32_t GetConnectionID(std::wstring& out) = 0;  // the interface id
  virtual int32_t GetInterfaceID(std::wstring& out) = 0;   // answers even when the interface left
  // Starts an activation: `mode` kConnectionModeTemporaryProfile with the
  // profile text (its <Name> becomes the connection's profile name) or
  // kConnectionModeProfile with a profile name. kInvalidArg for another
  // mode or an empty text. Completes with OnConnectComplete.
  virtual int32_t Connect(uint32_t mode, const std::wstring& profile, uint32_t& requestID) = 0;
  // Starts a deactivation; completes with OnDisconnectComplete.
  virtual int32_t Disconnect(uint32_t& requestID) = 0;
  virtual int32_t GetConnectionState(int& activationState, std::wstring& profileName) = 0;
  virtual int32_t GetActivationNetworkError(uint32_t& networkError) = 0;
  // Events of this connection's interface only.
  virtual int32_t Advise(std::shared_ptr<IMbnConnectionEvents> sink, uint32_t& cookie) = 0;
  virtual int32_t Unadvise(uint32_t cookie) = 0;
};

// IMbnRegistration
class IMbnRegistration {
 public:
  virtual ~IMbnRegistration() = default;
  virtual int32_t GetInterfaceID(std::wstring& out) = 0;
  virtual int32_t GetRegisterState(int& state) = 0;
  virtual int32_t GetRegisterMode(int& mode) = 0;
  virtual int32_t GetProviderID(std::wstring& out) = 0;
  virtual int32_t GetProviderName(std::wstring& out) = 0;
  // `providerID` null: none (automatic registration). kInvalidArg for a
  // mode other than automatic or manual, or manual without a provider id.
  // Completes with OnSetRegisterModeComplete; a success sets the mode and,
  // for manual, the provider id (and its name, from the visible providers).
  virtual int32_t SetRegisterMode(int mode, const std::wstring* providerID, uint32_t dataClass,
                                  uint32_t& requestID) = 0;
  virtual int32_t Advise(std::shared_ptr<IMbnRegistrationEvents> sink, uint32_t& cookie) = 0;
  virtual int32_t Unadvise(uint32_t cookie) = 0;
};

// IMbnInterface
class IMbnInterface {
 public:
  virtual ~IMbnInterface() = default;
  virtual int32_t GetInterfaceID(std::wstring& out) = 0;
  virtual int32_t GetInterfaceCapability(InterfaceCaps& out) = 0;
  virtual int32_t GetSubscriberInformation(std::shared_ptr<IMbnSubscriberInformation>& out) = 0;
  virtual int32_t GetVisibleProviders(std::vector<Provider>& out) = 0;
  // Completes with OnScanNetworkComplete.
  virtual int32_t ScanNetwork(uint32_t& requestID) = 0;
  virtual int32_t GetConnection(ConnectionPtr& out) = 0;
  // QueryInterface(IMbnRegistration).
  virtual int32_t GetRegistration(RegistrationPtr& out) = 0;
  // Events of this interface only.
  virtual int32_t Advise(std::shared_ptr<IMbnInterfaceEvents> sink, uint32_t& cookie) = 0;
  virtual int32_t Unadvise(uint32_t cookie) = 0;
};

// IMbnInterfaceManager with its connection points.
class IMbnInterfaceManager {
 public:
  virtual ~IMbnInterfaceManager() = default;
  // The interfaces in the scene's order (an empty list is a success).
  virtual int32_t GetInterfaces(std::vector<InterfacePtr>& out) = 0;
  // kElementNotFound for an id that is not in the scene (compared without
  // regard to case).
  virtual int32_t GetInterface(const std::wstring& interfaceID, InterfacePtr& out) = 0;
  virtual int32_t AdviseInterfaceEvents(std::shared_ptr<IMbnInterfaceEvents> sink,
                                        uint32_t& cookie) = 0;
  virtual int32_t AdviseConnectionContextEvents(std::shared_ptr<IMbnConnectionContextEvents> sink,
                                                uint32_t& cookie) = 0;
  virtual int32_t AdviseRadioEvents(std::shared_ptr<IMbnRadioEvents> sink, uint32_t& cookie) = 0;
  virtual int32_t AdviseRegistrationEvents(std::shared_ptr<IMbnRegistrationEvents> sink,
                                           uint32_t& cookie) = 0;
  virtual int32_t Unadvise(uint32_t cookie) = 0;
};

// IMbnConnectionManager with its connection points.
class IMbnConnectionManager {
 public:
  virtual ~IMbnConnectionManager() = default;
  virtual int32_t GetConnections(std::vector<ConnectionPtr>& out) = 0;
  virtual int32_t AdviseConnectionEvents(std::shared_ptr<IMbnConnectionEvents> sink,
                                         uint32_t& cookie) = 0;
  virtual int32_t AdviseConnectionManagerEvents(std::shared_ptr<IMbnConnectionManagerEvents> sink,
                                                uint32_t& cookie) = 0;
  virtual int32_t Unadvise(uint32_t cookie) = 0;
};

// CoCreateInstance of MbnInterfaceManager / MbnConnectionManager.
int32_t CreateInterfaceManager(std::shared_ptr<IMbnInterfaceManager>& out);
int32_t CreateConnectionManager(std::shared_ptr<IMbnConnectionManager>& out);

// ---------------------------------------------------------------------------
// The scene (set up through plat::test).

// One interface of the scene with everything the API reports about it.
struct SimInterface {
  std::wstring id;  // braced GUID text; empty when adding: a fresh GUID
  InterfaceCaps caps;
  std::wstring subscriberID;
  std::wstring simIccID;
  std::vector<std::wstring> telephoneNumbers;
  bool telephoneNumbersReadable = true;
  std::vector<Provider> visibleProviders;
  int registerState = kRegisterStateHome;
  int registerMode = kRegisterModeAutomatic;
  std::wstring providerID;
  std::wstring providerName;
  int activationState = kActivationDeactivated;
  std::wstring profileName;
  uint32_t activationNetworkError = 0;
};

// The asynchronous requests a script can shape.
enum class Request : uint32_t {
  kConnect = 1,
  kDisconnect = 2,
  kSetRegisterMode = 3,
  kScanNetwork = 4,
};

// How one request completes.
struct Outcome {
  uint64_t delayMs = kDefaultDelayMs;  // scaled milliseconds after the call returned
  int32_t status = kOk;                // the completion's status
  uint32_t networkError = 0;           // a connect: the activation network error left
  bool never = false;                  // no completion at all ("never completes")

  // A completion that arrives `delayMs` after the call, later than the
  // caller waits ("completes late": the family waits 120 s).
  static Outcome Late(uint64_t delayMs = 121000) {
    Outcome o;
    o.delayMs = delayMs;
    return o;
  }
  static Outcome Never() {
    Outcome o;
    o.never = true;
    return o;
  }
};

// One call the provider received (for tests).
struct ReceivedCall {
  Request request = Request::kConnect;
  std::wstring interfaceID;
  int32_t result = kOk;        // what the call answered
  uint32_t requestID = 0;      // 0 when it failed
  uint32_t mode = 0;           // connect: connection mode; register: register mode
  std::wstring profile;        // connect: the profile text (or name)
  bool hasProviderID = false;  // register: a provider id was passed (not null)
  std::wstring providerID;     // register: the provider id passed
  uint32_t dataClass = 0;      // register: the data class
};

// Interface events the hooks can post (PostMbnCompletion).
enum class Completion : uint32_t {
  kSetPreferredProviders = 1,
  kScanNetwork = 2,
  kSetProvisionedContext = 3,
  kSetSoftwareRadioState = 4,
  kSetRegisterMode = 5,
};

}  // namespace plat::mbn

namespace plat::test {

// Adds an interface to the scene (its id filled in when empty; 183 when it
// exists, 87 for an id that is not a GUID text). With `addAdapter`, a
// Mobile Broadband adapter of that GUID is added to the machine model
// unless the model has one. Raises OnConnectionArrival in this process.
uint32_t AddMbnInterface(plat::mbn::SimInterface& itf, bool addAdapter = true);
// Replaces the interface of that id (2 when there is none).
uint32_t UpdateMbnInterface(const plat::mbn::SimInterface& itf);
// Removes it from the scene (not its adapter); raises OnConnectionRemoval.
uint32_t RemoveMbnInterface(const std::wstring& id);
uint32_t GetMbnInterface(const std::wstring& id, plat::mbn::SimInterface& out);
uint32_t ListMbnInterfaces(std::vector<plat::mbn::SimInterface>& out);

// The service stopped: every call answers kServiceNotActive.
uint32_t SetMbnServiceRunning(bool running);

// The next `times` requests of that kind on that interface complete as
// `outcome` (times < 0: every request from now on, until cleared). Scripts
// queue in the order given.
uint32_t ScriptMbnRequest(const std::wstring& id, plat::mbn::Request request,
                          const plat::mbn::Outcome& outcome, int times = 1);
uint32_t ClearMbnScripts();

// The calls received so far, oldest first, and the profile texts of the
// connects among them.
std::vector<plat::mbn::ReceivedCall> MbnCalls();
std::vector<std::wstring> MbnProfiles();
uint32_t ClearMbnCalls();

// Posts an interface completion event for the interface (on the provider
// thread, after `delayMs` scaled milliseconds).
uint32_t PostMbnCompletion(const std::wstring& id, plat::mbn::Completion kind, uint32_t requestID,
                           int32_t status, uint64_t delayMs = 0);

// Arms a fault for the call `call` ("Connect", ...) with an HRESULT.
void FailMbnNext(const std::string& call, int32_t hr, int times = 1);

// Forgets this process's pending completions and advised sinks (between
// tests), after a callback under way has ended (from a callback: without
// waiting for it).
void ResetMbn();

// Waits (real time, at most `ms`) until no completion of this process is
// due within `withinMs` scaled milliseconds and no callback runs; true when
// that was reached.
bool WaitMbnIdle(uint64_t ms, uint64_t withinMs = 0);

}  // namespace plat::test

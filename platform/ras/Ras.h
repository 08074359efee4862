#pragma once
// The Remote Access Service (dial-up) in the manner of the RasXxxW calls,
// simulated in the machine folder so that every process of the family sees
// the same phone books, devices and connections.
//
// What it holds:
//   - phone books: one "rasphone.pbk"-style file per phone-book path (an
//     INI file of one section per entry, values in record text); the empty
//     path is the default book, drive/ProgramData/Microsoft/Network/
//     Connections/Pbk/rasphone.pbk in the machine folder;
//   - dial-up devices: every present, enabled modem node of the machine
//     model (its friendly name, else its description; type "modem"), then
//     the devices tests add (ras/state);
//   - connections (ras/state): handle, entry, phone book, device and state;
//     handles are unique across processes and never used again;
//   - the dial outcomes tests script per entry, and the dials made (ras/state;
//     entry, phone book, device and user name: never the password);
//   - the stored dial parameters (ras/credentials, mode 0600: it holds
//     passwords, kept as the Wi-Fi profiles of the machine model are);
//   - the connection notifications (ras/events), delivered in every process.
//
// Structure sizes: each call checks the dwSize of the structure it is
// handed against the size of the Windows release that the version profile
// (platform/sys) names, and answers 632 (ERROR_INVALID_SIZE) for any other:
//
//   release (profile)                       RASENTRYW  RASCONNW  RASCONNSTATUSW
//   Windows 98 (4.10 build 1998), ME (4.90)    3496      1340        564
//   Windows 2000 (NT 5.0)                      4048      1356        564
//   XP, XP x64, Server 2003 (NT 5.1, 5.2)      5616      1368        564
//   98 SE, Vista, Server 2008, Server 2008 R2  5656      1384        564
//   Windows 7 (workstation 6.1), 8 and later   5656      1384        608
//
// RASDEVINFOW is 296 bytes and RASDIALPARAMSW 2104 on every release.
//
// Every call answers a Windows or RAS error number: 0; 6 (no such
// connection); 87 (a bad argument: an empty or over-long name, a text too
// long for its field); 603 (buffer too small: the bytes needed come back);
// 608 (the entry's device does not exist); 619 (the port went away during
// a dial); 621 (the phone book cannot be read or written); 623 (no such
// entry); 631 (the dial was hung up while it ran); 632 (wrong dwSize); 633
// (the device is in use); or a scripted or injected code.
//
// Faults honoured (plat::test::FailNext): "ras.EnumDevices",
// "ras.EnumConnections", "ras.GetConnectStatus", "ras.HangUp",
// "ras.GetEntryProperties", "ras.SetEntryProperties",
// "ras.GetEntryDialParams", "ras.SetEntryDialParams", "ras.Dial".

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace plat::ras {

// Error numbers.
constexpr uint32_t kSuccess = 0;
constexpr uint32_t kInvalidHandle = 6;         // ERROR_INVALID_HANDLE
constexpr uint32_t kInvalidParameter = 87;     // ERROR_INVALID_PARAMETER
constexpr uint32_t kBufferTooSmall = 603;      // ERROR_BUFFER_TOO_SMALL
constexpr uint32_t kDeviceDoesNotExist = 608;  // ERROR_DEVICE_DOES_NOT_EXIST
constexpr uint32_t kPortDisconnected = 619;    // ERROR_PORT_DISCONNECTED
constexpr uint32_t kCannotOpenPhonebook = 621;
constexpr uint32_t kCannotFindEntry = 623;    // ERROR_CANNOT_FIND_PHONEBOOK_ENTRY
constexpr uint32_t kUserDisconnection = 631;  // ERROR_USER_DISCONNECTION
constexpr uint32_t kInvalidSize = 632;        // ERROR_INVALID_SIZE
constexpr uint32_t kPortNotAvailable = 633;   // ERROR_PORT_NOT_AVAILABLE (device in use)
constexpr uint32_t kNoAnswer = 678;           // ERROR_NO_ANSWER
constexpr uint32_t kAuthenticationFailure = 691;

// Connection states (RASCONNSTATE).
constexpr uint32_t kStateOpenPort = 0;
constexpr uint32_t kStateConnectDevice = 2;  // a dial under way
constexpr uint32_t kStateConnected = 0x2000;
constexpr uint32_t kStateDisconnected = 0x2001;  // a failed dial, until hung up

// Field lengths (characters, without the terminating zero).
constexpr size_t kMaxEntryName = 256;
constexpr size_t kMaxDeviceName = 128;
constexpr size_t kMaxDeviceType = 16;
constexpr size_t kMaxPhoneNumber = 128;
constexpr size_t kMaxUserName = 256;
constexpr size_t kMaxPassword = 256;
constexpr size_t kMaxDomain = 15;
constexpr size_t kMaxPath = 260;

// Structure sizes that do not depend on the release.
constexpr uint32_t kDevInfoSize = 296;
constexpr uint32_t kDialParamsSize = 2104;

// A connection handle (HRASCONN); 0 is none.
using Handle = uint64_t;

// The sizes the running release accepts (from the version profile).
struct Sizes {
  uint32_t entry = 0;       // RASENTRYW
  uint32_t conn = 0;        // RASCONNW
  uint32_t connStatus = 0;  // RASCONNSTATUSW
  uint32_t devInfo = kDevInfoSize;
  uint32_t dialParams = kDialParamsSize;
};
Sizes ExpectedSizes();

// RASDEVINFOW.
struct DeviceInfo {
  uint32_t size = 0;
  std::wstring deviceType;  // "modem", "isdn", ...
  std::wstring deviceName;
};

// RASCONNW.
struct Connection {
  uint32_t size = 0;
  Handle handle = 0;
  std::wstring entryName;
  std::wstring deviceType;
  std::wstring deviceName;
  std::wstring phonebook;  // the native path of its phone book
};

// RASCONNSTATUSW.
struct ConnectStatus {
  uint32_t size = 0;
  uint32_t state = 0;  // RASCONNSTATE
  uint32_t error = 0;  // the failure of a failed dial
  std::wstring deviceType;
  std::wstring deviceName;
  std::wstring phoneNumber;
};

// RASENTRYW, the members the family uses. `size` is dwSize.
struct Entry {
  uint32_t size = 0;
  uint32_t options = 0;   // dwfOptions
  uint32_t options2 = 0;  // dwfOptions2
  uint32_t countryId = 0;
  uint32_t countryCode = 0;
  std::wstring localPhoneNumber;
  std::wstring deviceType;
  std::wstring deviceName;
  uint32_t encryptionType = 0;
  uint32_t netProtocols = 0;  // dwfNetProtocols
  uint32_t type = 0;          // dwType
  uint32_t framingProtocol = 0;
  uint32_t redialCount = 0;
  uint32_t redialPause = 0;
  uint32_t idleDisconnectSeconds = 0;
};

// RASDIALPARAMSW.
struct DialParams {
  uint32_t size = 0;
  std::wstring entryName;
  std::wstring phoneNumber;  // empty: the entry's
  std::wstring callbackNumber;
  std::wstring userName;
  std::wstring password;
  std::wstring domain;
};

// The native path of a phone book: `phonebook` itself, or the default
// book's path when it is empty.
std::string PhonebookPath(const std::wstring& phonebook);

// RasEnumDevicesW: `structSize` is the first element's dwSize (296);
// `bytes` is the buffer's size in and the bytes needed out; `count` the
// devices listed. 603 when the buffer is too small (then `out` is empty).
uint32_t EnumDevices(uint32_t structSize, uint32_t& bytes, std::vector<DeviceInfo>& out,
                     uint32_t& count);

// RasEnumConnectionsW. `structSize` 0 means no buffer. With no connection:
// 0 and count 0. Otherwise a buffer of fewer bytes than count x the
// release's RASCONNW size (or no buffer) answers 603 with the bytes needed;
// a buffer whose dwSize is not the release's answers 632. Connections being
// dialled and failed dials not yet hung up are listed too. A connection
// whose device went away (the modem was unplugged) has dropped: it is no
// longer listed, its status answers 6, and its end is announced by the
// first call that sees it gone (this one or GetConnectStatus).
uint32_t EnumConnections(uint32_t structSize, uint32_t& bytes, std::vector<Connection>& out,
                         uint32_t& count);

// RasGetConnectStatusW: 6 when the handle names no connection (never
// dialled, hung up, or dropped); 632 for a wrong status.size.
uint32_t GetConnectStatus(Handle handle, ConnectStatus& status);

// RasHangUpW: ends the connection (its status answers 6 afterwards, or
// after the polls that the dial's script asked for); 6 when there is none.
uint32_t HangUp(Handle handle);

// RasGetEntryPropertiesW: `entry.size` must be the release's RASENTRYW
// size; `bytes` is the buffer's size in (603 with the size needed when it
// is smaller) and the size used out. 623 when there is no such entry.
uint32_t GetEntryProperties(const std::wstring& phonebook, const std::wstring& entryName,
                            Entry& entry, uint32_t& bytes);
// RasSetEntryPropertiesW: creates or overwrites the entry. 87 for an empty
// or over-long name or a text longer than its field.
uint32_t SetEntryProperties(const std::wstring& phonebook, const std::wstring& entryName,
                            const Entry& entry, uint32_t bytes);

// RasGetEntryDialParamsW: fills user name, password and domain stored for
// `params.entryName` (empty without stored ones); 623 without the entry.
uint32_t GetEntryDialParams(const std::wstring& phonebook, DialParams& params, bool& passwordSaved);
// RasSetEntryDialParamsW: stores user name, domain and (unless
// removePassword) the password for the entry.
uint32_t SetEntryDialParams(const std::wstring& phonebook, const DialParams& params,
                            bool removePassword);

// RasDialW, synchronous (no notifier): blocks until the dial ends. The
// connection appears at once in state kStateConnectDevice. Without a script
// the dial succeeds when the entry exists and its device is listed and
// free. On success `handle` is the connection (state 0x2000, a connection
// notification). On failure `handle` is 0 when the dial never began
// (623 no entry, 632, 87), else the failed connection's handle, which the
// caller must hang up (state kStateDisconnected, status.error the result).
// A pending dial ends with 619 when its device goes away and with 631 when
// another thread hangs it up. It waits in slices of 100 scaled ms on
// plat::clock (an interruption point: an interrupted dial leaves no
// connection behind and rethrows).
uint32_t Dial(const std::wstring& phonebook, const DialParams& params, Handle& handle);

// RasConnectionNotificationW.
constexpr Handle kAllConnections = ~Handle{0};  // INVALID_HANDLE_VALUE
constexpr uint32_t kNotifyConnection = 1;       // RASCN_Connection
constexpr uint32_t kNotifyDisconnection = 2;    // RASCN_Disconnection

struct ConnectionEvent {
  uint64_t sequence = 0;  // increases by one per event in the machine folder
  // kNotifyConnection or kNotifyDisconnection; both, with handle 0, when
  // older events were missed (the folder keeps the newest 256).
  uint32_t kind = 0;
  Handle handle = 0;
  std::wstring entryName;
};
using ConnectionCallback = std::function<void(const ConnectionEvent&)>;

namespace Impl {
class Notification;
}

// A registration for connection notifications. The callback runs on a
// thread of the registration, one call at a time, in sequence order, for
// events made after it was made by this or any other process. Destroying it
// waits for a callback under way (except on the callback's own thread).
class Notification {
 public:
  explicit Notification(std::shared_ptr<Impl::Notification> impl);
  ~Notification();
  Notification(const Notification&) = delete;
  Notification& operator=(const Notification&) = delete;
  void Cancel();

 private:
  std::shared_ptr<Impl::Notification> m_impl;
};

// Registers for the events of `handle` (or of every connection with
// kAllConnections) of the kinds in `flags`; null and the error in `error`
// when the machine folder cannot be used.
std::unique_ptr<Notification> ConnectionNotification(Handle handle, uint32_t flags,
                                                     ConnectionCallback callback,
                                                     uint32_t* error = nullptr);

}  // namespace plat::ras

namespace plat::test {

// Dial-up devices besides the model's modems (183 when one of that name is
// listed, 87 for an empty or over-long name or type; 2 when removing one
// that the tests did not add).
uint32_t RasAddDevice(const std::wstring& name, const std::wstring& type = L"modem");
uint32_t RasRemoveDevice(const std::wstring& name);

// How the dials of an entry (by name, any phone book) end, until cleared.
struct RasDialOutcome {
  uint32_t result = 0;          // 0 success, else the RAS error number
  bool handleOnFailure = true;  // a failure hands back a handle
  uint64_t delayMs = 0;         // scaled ms the dial takes
  bool never = false;           // the dial completes only when the script changes
  uint32_t hangUpPolls = 0;     // status queries after a hang-up that still see it
};
constexpr uint32_t kRasHangUpNever = 0xFFFFFFFF;  // hangUpPolls: the line never goes
uint32_t RasSetDialOutcome(const std::wstring& entryName, const RasDialOutcome& outcome);
uint32_t RasClearDialOutcomes();

// The dials made in the machine folder, oldest first.
constexpr uint32_t kRasDialUnderWay = 0xFFFFFFFF;  // the result of a dial that runs
struct RasDialRecord {
  std::wstring entryName;
  std::wstring phonebook;  // the native path used
  std::wstring deviceName;
  std::wstring userName;
  plat::ras::Handle handle = 0;  // the connection it made (also after a failure)
  uint32_t result = 0;
};
std::vector<RasDialRecord> RasDials();

// The entry as its phone book holds it (2 without the book, 623 without
// the entry); `entry.size` is left 0.
uint32_t RasReadEntry(const std::wstring& phonebook, const std::wstring& entryName,
                      plat::ras::Entry& entry);

// The line goes away: the connection is gone (its status answers 6) and a
// disconnection is announced. 6 when there is none.
uint32_t RasDropConnection(plat::ras::Handle handle);

// The calls this process made, oldest first: the call's name
// ("EnumConnections", ...), the dwSize it was handed (0 for none) and the
// buffer bytes it was handed (0 when the call has no byte count).
struct RasCall {
  std::string call;
  uint32_t structSize = 0;
  uint32_t bytes = 0;
  uint32_t result = 0;
};
std::vector<RasCall> RasCalls();
void RasClearCalls();

}  // namespace plat::test

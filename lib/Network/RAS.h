#pragma once
// Dial-up through the Remote Access Service (platform/ras): the dial-up
// devices and active connections, phone-book entries written and dialled
// synchronously, and hang-up.
//
//   KC::Network::RAS::CEntry entry(L"Mobile Broadband", L"");  // the default book
//   entry.SetDeviceName(name);  entry.SetPhoneNumber(L"*99#");  ...
//   if (entry.Create() && entry.Connect()) { ... }
//   // later: CManager().GetConnections(list), Disconnect() the one of that name
//
// The structure sizes handed to the service follow the Windows version code
// (KC::System::GetOSVersion, read at each call). Nothing here throws: every
// failure is logged (type Trace, module Core) and answered false. No lock:
// an object belongs to one thread. Connect blocks for the whole dial;
// Disconnect for up to 500 status polls 10 ms apart (plat::clock).

#include <cstdint>
#include <string>
#include <vector>

namespace KC::Network::RAS {

using HRASCONN = uint64_t;  // 0: none

// The structure sizes (dwSize) of a Windows version code.
struct StructSizes {
  static uint32_t Entry(int osVersion);          // RASENTRYW
  static uint32_t Conn(int osVersion);           // RASCONNW
  static uint32_t ConnStatus(int osVersion);     // RASCONNSTATUSW
  static constexpr uint32_t kDevInfo = 296;      // RASDEVINFOW
  static constexpr uint32_t kDialParams = 2104;  // RASDIALPARAMSW
  // The buffers, allocated at the largest size.
  static constexpr uint32_t kEntryBuffer = 5680;
  static constexpr uint32_t kConnStatusBuffer = 608;
  static constexpr uint32_t kDialParamsBuffer = 2108;
};

// The RAS device types: 1 "modem", 2 "isdn", 3 "x25", 4 "vpn", 5 "pad",
// 6 "GENERIC", 7 "SERIAL", 8 "FRAMERELAY", 9 "ATM", 10 "SONET", 11 "SW56",
// 12 "IRDA", 13 "PARALLEL", 14 "PPPoE".
struct DeviceType {
  // The code of a name (compared without regard to case); `current` for a
  // name that is none of the table's.
  static uint32_t FromName(const std::wstring& name, uint32_t current);
  // The name of a code; "modem" for a code that is not in the table.
  static std::wstring Name(uint32_t code);
};

class Device {
 public:
  const std::wstring& GetName() const { return m_name; }
  uint32_t GetType() const { return m_type; }
  void SetName(const std::wstring& name) { m_name = name; }
  void SetType(uint32_t type) { m_type = type; }

 private:
  std::wstring m_name;
  uint32_t m_type = 0;
};

// One active connection, as CManager::GetConnections lists it.
class CConnection {
 public:
  HRASCONN GetHandle() const { return m_hRasConn; }
  const std::wstring& GetEntryName() const { return m_entryName; }
  const std::wstring& GetDeviceName() const { return m_deviceName; }
  const std::wstring& GetPhonebook() const { return m_phonebook; }
  uint32_t GetDeviceType() const { return m_deviceType; }

  void SetHandle(HRASCONN handle) { m_hRasConn = handle; }
  void SetEntryName(const std::wstring& name) { m_entryName = name; }
  void SetDeviceName(const std::wstring& name) { m_deviceName = name; }
  void SetPhonebook(const std::wstring& path) { m_phonebook = path; }
  void SetDeviceType(uint32_t type) { m_deviceType = type; }

  // The connection's RASCONNSTATE (0x2000: connected); false without a
  // handle or when the service cannot tell.
  bool RasConnState(uint32_t& state);
  // Hangs up and waits until the connection is gone; clears the handle.
  // True when it went.
  bool Disconnect();

 private:
  HRASCONN m_hRasConn = 0;
  std::wstring m_entryName;
  std::wstring m_deviceName;
  std::wstring m_phonebook;
  uint32_t m_deviceType = 0;
};

// One phone-book entry and the connection dialled from it. Lives for one
// connect attempt; the entry stays in the phone book, the connection
// outlives the object.
class CEntry {
 public:
  // Reads the entry of that name from the phone book (empty path: the
  // default book): device name, device type, options and options 2. An
  // entry that cannot be read keeps empty texts and zero numbers.
  CEntry(const std::wstring& entryName, const std::wstring& phonebookPath);

  HRASCONN GetHandle() const { return m_hRasConn; }
  const std::wstring& GetEntryName() const { return m_entryName; }
  const std::wstring& GetPhonebookPath() const { return m_phonebookPath; }
  const std::wstring& GetDeviceName() const { return m_deviceName; }
  const std::wstring& GetPhoneNumber() const { return m_phoneNumber; }
  uint32_t GetDeviceType() const { return m_deviceType; }
  std::wstring GetDeviceTypeName() const { return DeviceType::Name(m_deviceType); }
  uint32_t GetOptions() const { return m_options; }
  uint32_t GetOptions2() const { return m_options2; }
  uint32_t GetEncryptionType() const { return m_encryptionType; }
  uint32_t GetNetProtocols() const { return m_netProtocols; }
  uint32_t GetEntryType() const { return m_entryType; }
  uint32_t GetFramingProtocol() const { return m_framingProtocol; }
  uint32_t GetRedialCount() const { return m_redialCount; }
  uint32_t GetRedialPause() const { return m_redialPause; }
  uint32_t GetCountryId() const { return m_countryId; }
  uint32_t GetCountryCode() const { return m_countryCode; }
  uint32_t GetIdleDisconnectSeconds() const { return m_idleDisconnectSeconds; }

  void SetEntryName(const std::wstring& name) { m_entryName = name; }
  void SetDeviceName(const std::wstring& name) { m_deviceName = name; }
  void SetPhoneNumber(const std::wstring& number) { m_phoneNumber = number; }
  void SetDeviceType(uint32_t type) { m_deviceType = type; }
  void SetDeviceTypeName(const std::wstring& name) {
    m_deviceType = DeviceType::FromName(name, m_deviceType);
  }
  void SetOptions(uint32_t value) { m_options = value; }
  void SetOptions2(uint32_t value) { m_options2 = value; }
  void SetEncryptionType(uint32_t value) { m_encryptionType = value; }
  void SetNetProtocols(uint32_t value) { m_netProtocols = value; }
  void SetEntryType(uint32_t value) { m_entryType = value; }
  void SetFramingProtocol(uint32_t value) { m_framingProtocol = value; }
  void SetRedialCount(uint32_t value) { m_redialCount = value; }
  void SetRedialPause(uint32_t value) { m_redialPause = value; }
  void SetCountryId(uint32_t value) { m_countryId = value; }
  void SetCountryCode(uint32_t value) { m_countryCode = value; }
  void SetIdleDisconnectSeconds(uint32_t value) { m_idleDisconnectSeconds = value; }

  // Writes the entry into its phone book (created or overwritten).
  bool Create();
  // Dials the entry with its stored credentials, synchronously. False when
  // this object already holds a connection (nothing is dialled).
  bool Connect();
  // Hangs the connection dialled by Connect up (see CConnection).
  bool Disconnect();

 private:
  HRASCONN m_hRasConn = 0;
  std::wstring m_entryName;
  std::wstring m_phonebookPath;
  std::wstring m_deviceName;
  std::wstring m_phoneNumber;
  uint32_t m_deviceType = 0;
  uint32_t m_options = 0;
  uint32_t m_options2 = 0;
  uint32_t m_encryptionType = 0;
  uint32_t m_netProtocols = 0;
  uint32_t m_entryType = 0;
  uint32_t m_framingProtocol = 0;
  uint32_t m_redialCount = 0;
  uint32_t m_redialPause = 0;
  uint32_t m_countryId = 0;
  uint32_t m_countryCode = 0;
  uint32_t m_idleDisconnectSeconds = 0;
};

class CManager {
 public:
  // Appends the dial-up devices; true when at least one was listed.
  bool GetDevices(std::vector<Device>& devices);
  // Appends the active connections; true when at least one was listed.
  bool GetConnections(std::vector<CConnection>& connections);
};

}  // namespace KC::Network::RAS

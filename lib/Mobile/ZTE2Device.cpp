// Runs the data connection of a modem through a vendor library that takes one fixed-size binary
// record, while SIM and version queries go to the base class and only have their answers adjusted.
// Connect checks the settings, makes sure the library is there, fills the record with text and
// number fields at fixed offsets, hands it over and wipes it. Disconnect and the state query pass
// through the same lazy load, so any of the three may be called first.
#define KC_SOURCE_FILE L"..\\..\\Mobile\\ZTE2Device"

#include "lib/Mobile/ZTE2Device.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/format.hpp>

#include <cstring>
#include <limits>

#include "lib/File/File.h"
#include "lib/Logging/Logger.h"
#include "lib/Registry/Registry.h"
#include "lib/System/System.h"
#include "platform/cp/CodePage.h"

namespace KC::Mobile {

namespace {

using Record = std::array<uint8_t, ZTENdisLibrary::kRecordSize>;

void Log(KC::Logging::Severity severity, const std::wstring& text) {
  KC::Logging::Logger().Write(KC_HERE(L"KC::Mobile::ZTE2Device"), KC::Logging::Type::Trace,
                              severity, KC::Logging::Module::Core, text);
}

// Stores the value least significant byte first whatever the host's byte order: 0x0102 becomes 02
// 01 00 00. Neither the offset nor the three bytes after it are checked, so the field must lie
// inside the record.
void PutNumber(Record& record, size_t offset, uint32_t value) {
  for (size_t i = 0; i < 4; ++i) record[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Writes `text` in the ANSI code page into its field, cut to size - 1 bytes
// and NUL-terminated; what was lost is logged under `name`, never the text.
void PutText(Record& record, size_t offset, size_t size, const std::wstring& text,
             const wchar_t* name) {
  // Converting back and comparing is what reveals a loss, since a replaced character leaves no
  // other sign in the bytes.
  std::string bytes = plat::cp::FromWide(plat::cp::kAnsi, text);
  if (plat::cp::ToWide(plat::cp::kAnsi, bytes) != text)
    Log(KC::Logging::Severity::Warning,
        (boost::wformat(L"The %1% has characters the ANSI code page lacks; they went as '?'") %
         name)
            .str());
  // One byte stays reserved for the terminator: with a size of 8, ten bytes are cut to seven. A
  // size of 0 would wrap around, so a field needs at least one byte.
  if (bytes.size() > size - 1) {
    Log(KC::Logging::Severity::Warning, (boost::wformat(L"The %1% was cut from %2% to %3% bytes") %
                                         name % bytes.size() % (size - 1))
                                            .str());
    bytes.resize(size - 1);
  }
  // No NUL is written here; the terminator is the zero already in the record, so the record must
  // start zeroed and each field be filled once.
  std::memcpy(record.data() + offset, bytes.data(), bytes.size());
  std::fill(bytes.begin(), bytes.end(), '\0');  // it may be the password
}

// Bytes in a signed 32-bit field: too much gives the largest value.
int32_t Clamped32(uint64_t bytes) {
  // The comparison is made in 64 bits before narrowing: 3000000000 gives 2147483647 instead of a
  // negative number.
  const uint64_t most = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
  return static_cast<int32_t>(bytes > most ? most : bytes);
}

}  // namespace

ZTE2Device::ZTE2Device(Key key, std::shared_ptr<KC::Device::Device> devicePort)
    : ZTEDeviceBase(key, std::move(devicePort)),
      m_libraryPath(KC::Registry::String(KC::Registry::HKLM, kLibraryKey, L"").Get()) {}

ZTE2Device::~ZTE2Device() = default;

bool ZTE2Device::LoadLibrary() {
  if (m_loadTried) return m_library != nullptr;
  // Set before the attempt, so an empty path or a missing file also counts as the one try.
  m_loadTried = true;
  if (!m_libraryPath.empty() && KC::File::Exists(m_libraryPath))
    m_library = std::make_unique<ZTENdisLibrary>(m_libraryPath);
  return m_library != nullptr;
}

bool ZTE2Device::GetSimStatus(MBB::SimStatus& status) {
  const bool result = ZTEDeviceBase::GetSimStatus(status);
  if (result && status.pinType == MBB::kPinSimBusy) status.simInserted = false;
  return result;
}

Record ZTE2Device::MakeConnectRecord(const std::wstring& adapterId,
                                     const ConnectSettings& settings) {
  // The zero fill supplies the terminators PutText relies on and leaves gaps between fields at a
  // defined value.
  Record record{};
  PutText(record, ZTENdisLibrary::kDevicePathOffset, ZTENdisLibrary::kDevicePathSize,
          L"\\\\.\\" + adapterId + L"_1", L"device path");
  PutText(record, ZTENdisLibrary::kDescriptionOffset, ZTENdisLibrary::kDescriptionSize,
          kAdapterName, L"adapter description");
  PutText(record, ZTENdisLibrary::kApnOffset, ZTENdisLibrary::kApnSize, settings.APN, L"APN");
  PutText(record, ZTENdisLibrary::kDialStringOffset, ZTENdisLibrary::kDialStringSize,
          plat::cp::Wide(kDialString), L"dial string");
  PutText(record, ZTENdisLibrary::kUserNameOffset, ZTENdisLibrary::kUserNameSize, settings.Username,
          L"user name");
  PutText(record, ZTENdisLibrary::kPasswordOffset, ZTENdisLibrary::kPasswordSize, settings.Password,
          L"password");
  PutNumber(record, ZTENdisLibrary::kPdpTypeOffset, 1);
  // PAP adds 1 and CHAP adds 2, so both together give 3.
  const uint32_t authentication =
      settings.PAPEnabled ? (settings.CHAPEnabled ? 3 : 1) : (settings.CHAPEnabled ? 2 : 0);
  PutNumber(record, ZTENdisLibrary::kAuthenticationOffset, authentication);
  return record;
}

bool ZTE2Device::Connect(const ConnectSettings& settings) {
  if (!AcceptConnectSettings(settings) || !LoadLibrary()) return false;
  Record record = MakeConnectRecord(FindAdapterId(kAdapterName), settings);
  const uint32_t result = m_library->Connect(record.data());
  // The record holds the password in readable form, so it is wiped as soon as the call is back,
  // whatever the result.
  Wipe(record.data(), record.size());
  return result == 0;
}

bool ZTE2Device::Disconnect() {
  return LoadLibrary() && m_library->DisConnect() == 0;
}

bool ZTE2Device::GetConnectionState(MBB::ConnectionStatus& status) {
  if (!LoadLibrary()) return false;
  switch (m_library->GetConnectStatus()) {
    case 0:
    case 2:
      status.Status = 0;
      break;
    case 1:
      status.Status = 1;
      break;
    default:
      status.Status = 7;
      break;
  }
  // Starting from zero gives the counters a defined value should the library write nothing to
  // them.
  uint64_t sent = 0;
  uint64_t received = 0;
  m_library->GetConnectionStatistics(&sent, &received);
  status.BytesXmited = Clamped32(sent);
  status.BytesRcved = Clamped32(received);
  return true;
}

bool ZTE2Device::GetHardwareVersion(MBB::DeviceCaps& caps) {
  // The replacement drops everything around the quoted name too; a version without the quotes
  // stays as the base class read it.
  if (!ZTEDeviceBase::GetHardwareVersion(caps)) return false;
  if (boost::algorithm::icontains(caps.hardwareVersion, L"\"MF821D\""))
    caps.hardwareVersion = L"MF821D";
  return true;
}

}  // namespace KC::Mobile

// The NDIS family: the library named by the registry, loaded once and only
// when nobody else can have changed it; the connect record's bytes; the
// connection state; and the AT dialect working without the library.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <limits>
#include <string>

#include "lib/Mobile/ZTE2Device.h"
#include "platform/cp/CodePage.h"
#include "tests/lib/Mobile/ZTEFixture.h"

namespace {

using KC::Mobile::ConnectSettings;
using KC::Mobile::ZTE2Device;
using KC::Mobile::ZTENdisLibrary;
using NdisRecord = std::array<uint8_t, ZTENdisLibrary::kRecordSize>;

// The two constants spell one GUID: the first two bytes of the last array form the fourth text
// group (8E9F), the other six form the fifth (010203040506). Change them together, since a test
// adds the adapter by the binary form and looks for the text form in the record.
const plat::Guid kAdapterGuid = {0x1C2D3E4F, 0x5A6B, 0x4C7D, {0x8E, 0x9F, 1, 2, 3, 4, 5, 6}};
constexpr const wchar_t* kAdapterText = L"{1C2D3E4F-5A6B-4C7D-8E9F-010203040506}";

// The NUL-terminated text of a record field.
std::string Field(const NdisRecord& record, size_t offset, size_t size) {
  // The length is bounded by the field, so a field filled to its last byte without a NUL cannot
  // pull in its neighbour's text.
  const char* text = reinterpret_cast<const char*>(record.data() + offset);
  return std::string(text, strnlen(text, size));
}
uint32_t Number(const NdisRecord& record, size_t offset) {
  uint32_t value = 0;
  // Built byte by byte, lowest first, so neither the host's byte order nor alignment matters: 03
  // 00 00 00 gives 3.
  for (size_t i = 0; i < 4; ++i) value |= uint32_t{record[offset + i]} << (8 * i);
  return value;
}
NdisRecord FromHex(const std::string& hex) {
  NdisRecord record{};
  const std::string bytes = kc::test::FromHex(hex);
  // A wrong length is reported here but does not stop the test, so the copy below takes the
  // smaller of the two sizes and leaves any rest zero.
  EXPECT_EQ(bytes.size(), record.size());
  std::memcpy(record.data(), bytes.data(), std::min(bytes.size(), record.size()));
  return record;
}

TEST(ZTENdisRecord, Layout) {
  ConnectSettings settings;
  settings.APN = L"internet.example";
  settings.Username = L"web";
  settings.Password = L"secret";
  const NdisRecord record = ZTE2Device::MakeConnectRecord(kAdapterText, settings);
  EXPECT_EQ(Field(record, 0, 128), std::string("\\\\.\\") + plat::cp::Utf8(kAdapterText) + "_1");
  EXPECT_EQ(Field(record, 128, 128), "ZTE Mobile Broadband Network Adapter");
  EXPECT_EQ(Field(record, 256, 128), "internet.example");
  EXPECT_EQ(Field(record, 384, 64), "*99#");
  EXPECT_EQ(Field(record, 448, 128), "web");
  EXPECT_EQ(Field(record, 576, 128), "secret");
  EXPECT_EQ(Number(record, 704), 1u);
  EXPECT_EQ(Number(record, 708), 0u);
  // Stops at the first byte that is not zero and prints its offset, instead of failing once for
  // every byte of the tail.
  for (size_t i = 712; i < record.size(); ++i) ASSERT_EQ(record[i], 0) << i;
  // Nothing but the texts and their NULs elsewhere.
  EXPECT_EQ(record[4 + std::wcslen(kAdapterText) + 2], 0);

  // The field at 708 is a sum of bits: PAP gives 1, CHAP 2, both together 3. The texts stay as set
  // above; just the two switches change from row to row.
  struct Row {
    bool pap, chap;
    uint32_t authentication;
  } rows[] = {{false, false, 0}, {true, false, 1}, {false, true, 2}, {true, true, 3}};
  for (const auto& row : rows) {
    settings.PAPEnabled = row.pap;
    settings.CHAPEnabled = row.chap;
    EXPECT_EQ(Number(ZTE2Device::MakeConnectRecord(kAdapterText, settings), 708),
              row.authentication);
  }
}

TEST(ZTENdisRecord, TextsAreCutAndTheLossIsLoggedWithoutTheValue) {
  kc::test::LogCapture log;
  ConnectSettings settings;
  settings.Password = std::wstring(150, L'p');
  settings.Username = L"\u0141ukasz";  // Ł is not in the ANSI code page
  // The path would be 4 + 200 + 2 = 206 bytes. Cut to 127 it keeps the prefix and 123 letters, and
  // the "_1" at its end is lost.
  const NdisRecord record = ZTE2Device::MakeConnectRecord(std::wstring(200, L'A'), settings);
  // The device path keeps 127 bytes and its NUL.
  EXPECT_EQ(Field(record, 0, 128), "\\\\.\\" + std::string(123, 'A'));
  EXPECT_EQ(record[127], 0);
  EXPECT_EQ(Field(record, 576, 128), std::string(127, 'p'));
  EXPECT_EQ(Field(record, 448, 128), "?ukasz");
  EXPECT_EQ(log.Count(L"The password was cut from 150 to 127 bytes"), 1u);
  EXPECT_EQ(log.Count(L"The device path was cut"), 1u);
  EXPECT_EQ(log.Count(L"The user name has characters the ANSI code page lacks"), 1u);
  // No entry may carry the values themselves. The user name is searched for without its first
  // letter, so the check holds whether or not that letter was replaced by "?".
  for (const auto& entry : log.Entries()) {
    EXPECT_EQ(entry.description.find(L"pppp"), std::wstring::npos);
    EXPECT_EQ(entry.description.find(L"ukasz"), std::wstring::npos);
  }
  // No adapter found: the prefix and "_1" alone.
  EXPECT_EQ(Field(ZTE2Device::MakeConnectRecord(L"", settings), 0, 128), "\\\\.\\_1");
}

class ZTE2Test : public kc::test::ZTEDeviceTestBase {
 protected:
  // Installs `name` (a stand-in build) and names it in the registry.
  std::string InstallLibrary(const std::string& name = "ZTENdis51Service") {
    const std::string path =
        kc::test::InstallVendorLibrary(name, Machine() + "/drive/Program Files (x86)/ZTE/NDIS");
    RegisterLibrary(path);
    return path;
  }
  // An ASSERT in a helper leaves just the helper, so after a failed write the test itself still
  // runs on.
  static void RegisterLibrary(const std::string& path) {
    ASSERT_TRUE(KC::Registry::String(KC::Registry::HKLM, ZTE2Device::kLibraryKey, L"")
                    .Set(plat::cp::Wide(path)));
  }
  size_t Loads() const { return RecordLines("ndis.record", "load").size(); }

  // The library operations answer false; the AT dialect still works.
  void ExpectWithoutLibrary(ZTE2Device& device) {
    // The modem is asked right after the refused library calls, which shows that a missing library
    // does not take the AT port down with it.
    ExpectNoConnectPath(device);
    int32_t network = 0, domain = 0;
    EXPECT_TRUE(device.GetRadioTechnology(network, domain));
    EXPECT_EQ(network, 4);
  }
};

TEST_F(ZTE2Test, WithoutTheRegistryValueOrTheFile) {
  StartModem(kAtPort);
  {
    auto device = Make<ZTE2Device>();  // no value
    EXPECT_EQ(device->GetDeviceType(), 1);
    ExpectWithoutLibrary(*device);
  }
  // A value that names no file: the load is not tried again, not even once
  // the file is there.
  RegisterLibrary(Machine() + "/drive/Program Files (x86)/ZTE/NDIS/libZTENdis51Service.so");
  auto device = Make<ZTE2Device>();
  ExpectWithoutLibrary(*device);
  // The path registered above must be the very file this call creates. If the names drifted apart,
  // the check below would pass without proving that the first failed load is remembered.
  kc::test::InstallVendorLibrary("ZTENdis51Service",
                                 Machine() + "/drive/Program Files (x86)/ZTE/NDIS");
  ExpectWithoutLibrary(*device);
  EXPECT_EQ(Loads(), 0u);
}

TEST_F(ZTE2Test, ALibraryOthersMayWriteIsNeverLoaded) {
  const std::string path = InstallLibrary();
  // Mode 0666 lets group and others write. It is set before the device exists, so whenever the
  // library is first needed the file is already open to them.
  std::filesystem::permissions(path, std::filesystem::perms(0666));
  StartModem(kAtPort);
  auto device = Make<ZTE2Device>();
  ConnectSettings settings;
  EXPECT_FALSE(device->Connect(settings));
  EXPECT_FALSE(device->Disconnect());
  // The binder exists without its library: the state is unknown.
  MBB::ConnectionStatus status;
  ASSERT_TRUE(device->GetConnectionState(status));
  EXPECT_EQ(status.Status, 7);
  EXPECT_EQ(Loads(), 0u);
}

TEST_F(ZTE2Test, ConnectsWithTheRecordAndLoadsOnce) {
  InstallLibrary();
  // The device is given no GUID; it has to find the adapter by this name, and the record checked
  // below shows the GUID it found.
  AddAdapter(kAdapterGuid, ZTE2Device::kAdapterName, L"");
  StartModem(kAtPort);
  auto device = Make<ZTE2Device>();
  EXPECT_EQ(Loads(), 0u);  // not before it is needed
  ConnectSettings settings;
  settings.APN = L"web.vodafone.de";
  settings.Username = L"vodafone";
  settings.Password = L"secret";
  settings.PAPEnabled = true;
  settings.CHAPEnabled = true;
  kc::test::LogCapture log;
  ASSERT_TRUE(device->Connect(settings));
  EXPECT_EQ(log.Count(L"secret"), 0u);
  EXPECT_EQ(CountTraces(L"secret"), 0u);
  const auto connects = RecordLines("ndis.record", "connect ");
  ASSERT_EQ(connects.size(), 1u);
  // The eight characters skipped are "connect " with its space; the rest of the line is the record
  // in hex.
  const NdisRecord record = FromHex(connects[0].substr(8));
  EXPECT_EQ(Field(record, 0, 128), std::string("\\\\.\\") + plat::cp::Utf8(kAdapterText) + "_1");
  EXPECT_EQ(Field(record, 256, 128), "web.vodafone.de");
  EXPECT_EQ(Field(record, 448, 128), "vodafone");
  EXPECT_EQ(Field(record, 576, 128), "secret");
  EXPECT_EQ(Number(record, 708), 3u);

  MBB::ConnectionStatus status;
  ASSERT_TRUE(device->GetConnectionState(status));
  EXPECT_EQ(status.Status, 1);
  ASSERT_TRUE(device->Disconnect());
  ASSERT_TRUE(device->GetConnectionState(status));
  EXPECT_EQ(status.Status, 0);

  Script("ndis.script", "connect 1\ndisconnect 7\n");
  EXPECT_FALSE(device->Connect(settings));
  EXPECT_FALSE(device->Disconnect());
  // Unsafe settings never reach the library.
  settings.APN = L"web\"";
  EXPECT_FALSE(device->Connect(settings));
  // Two lines: the successful connect and the one scripted to fail. The APN with the quote added
  // none.
  EXPECT_EQ(RecordLines("ndis.record", "connect ").size(), 2u);
  EXPECT_EQ(Loads(), 1u);
}

TEST_F(ZTE2Test, ConnectionStatusAndCounters) {
  InstallLibrary();
  StartModem(kAtPort);
  auto device = Make<ZTE2Device>();
  // Library states 0 and 2 both read as 0, and 1 as 1. The value 9 shows that a state without a
  // mapping falls to 7, just as 255 does.
  struct Row {
    int library;
    int status;
  } rows[] = {{0, 0}, {1, 1}, {2, 0}, {255, 7}, {9, 7}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.library);
    Script("ndis.script", "status " + std::to_string(row.library) + "\nstatistics 1000 2000\n");
    MBB::ConnectionStatus status;
    ASSERT_TRUE(device->GetConnectionState(status));
    EXPECT_EQ(status.Status, row.status);
    EXPECT_EQ(status.BytesXmited, 1000);
    EXPECT_EQ(status.BytesRcved, 2000);
  }
  // Counters beyond the 32-bit fields are clamped, not wrapped.
  Script("ndis.script", "status 1\nstatistics 5368709120 4294967297\n");
  // Cut to 32 bits, 5368709120 would read as 1073741824 and 4294967297 as 1. Both look like real
  // counts, so the test must see the maximum instead.
  MBB::ConnectionStatus status;
  ASSERT_TRUE(device->GetConnectionState(status));
  EXPECT_EQ(status.BytesXmited, std::numeric_limits<int32_t>::max());
  EXPECT_EQ(status.BytesRcved, std::numeric_limits<int32_t>::max());
}

TEST_F(ZTE2Test, ALibraryWithoutTheStatusCalls) {
  InstallLibrary("ZTENdis51ServicePartial");
  StartModem(kAtPort);
  auto device = Make<ZTE2Device>();
  MBB::ConnectionStatus status;
  // The missing calls are no error for the caller: the answer is still true, with state 7 and zero
  // bytes. The connect further down shows that the calls the library does have stay usable.
  ASSERT_TRUE(device->GetConnectionState(status));
  EXPECT_EQ(status.Status, 7);
  EXPECT_EQ(status.BytesXmited, 0);
  ConnectSettings settings;
  EXPECT_TRUE(device->Connect(settings));
}

TEST_F(ZTE2Test, ABusySimCountsAsNotInserted) {
  StartModem(kAtPort, [](kc::modemsim::State& s) { s.sim = kc::modemsim::State::Sim::kBusy; });
  auto device = Make<ZTE2Device>();
  // A busy SIM is asked again after pauses, so the clock is sped up before the call.
  plat::test::SetTimeScale(0.05);
  MBB::SimStatus status;
  ASSERT_TRUE(device->GetSimStatus(status));
  EXPECT_EQ(status.pinType, MBB::kPinSimBusy);
  // ZTEDevice reports a busy SIM as inserted; this class answers the opposite for the same modem
  // state, while the PIN type is the same for both.
  EXPECT_FALSE(status.simInserted);
}

}  // namespace

// The machine model: builder and queries, the rules a change must pass, the
// registry values that follow the devices and adapters, Wi-Fi records and
// the store file.

#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/core/Error.h"
#include "platform/core/Fault.h"
#include "platform/core/Machine.h"
#include "platform/cp/CodePage.h"
#include "platform/model/Model.h"
#include "platform/reg/Registry.h"
#include "platform/sys/SysInfo.h"
#include "tests/platform/model/ModelTestSupport.h"

namespace {

namespace model = plat::model;
namespace reg = plat::reg;
using modeltest::Fixture;
using modeltest::G;
using modeltest::ReadMulti;
using modeltest::ReadReg;

// The tests rely on starting from an empty store: one expects empty lists, and others add the
// fixture PC and expect exact counts, indexes and driver key numbers.
class ModelTest : public kc::test::MachineTest {};

// ---------------------------------------------------------------- queries

TEST_F(ModelTest, EmptyMachineAnswersEmptyLists) {
  std::vector<model::Device> devices;
  std::vector<model::Adapter> adapters;
  std::vector<model::InterfaceEntry> interfaces;
  // A list query that finds nothing succeeds with an empty list, while a lookup of one named
  // device or port fails with kFileNotFound. Callers rely on telling the two apart.
  EXPECT_EQ(model::ListDevices(devices), 0u);
  EXPECT_EQ(model::ListAdapters(adapters), 0u);
  EXPECT_EQ(model::ListInterfaces(model::kInterfaceComPort, interfaces), 0u);
  EXPECT_TRUE(devices.empty() && adapters.empty() && interfaces.empty());
  model::Device d;
  EXPECT_EQ(model::GetDevice(L"USB\\NONE\\1", d), plat::err::kFileNotFound);
  std::string tty;
  EXPECT_EQ(model::ResolvePort(L"COM5", tty), plat::err::kFileNotFound);
  // The change counter reads 0 as long as nothing has been edited.
  EXPECT_EQ(model::LastChange(), 0u);
}

TEST_F(ModelTest, FixturePcAnswersDeviceQueries) {
  ASSERT_EQ(plat::test::AddFixturePc("/dev/pts/77"), 0u);

  // The present COM-port interfaces: the Huawei PC UI port, with the path
  // Windows makes from its instance id.
  std::vector<model::InterfaceEntry> ports;
  ASSERT_EQ(model::ListInterfaces(model::kInterfaceComPort, ports), 0u);
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_EQ(ports[0].instanceId, Fixture::kPort);
  EXPECT_EQ(ports[0].path,
            L"\\\\?\\usb#vid_12d1&pid_1001&mi_02#6&2a1b3c4d&0&0002#"
            L"{86e0d1e0-8089-11d0-9ce4-08003e301f73}");

  model::Device port;
  // The same path in upper case must find the same device, so the lookup ignores case.
  ASSERT_EQ(model::GetDeviceOfInterface(L"\\\\?\\USB#VID_12D1&PID_1001&MI_02#6&2A1B3C4D&0&0002#"
                                        L"{86E0D1E0-8089-11D0-9CE4-08003E301F73}",
                                        port),
            0u);
  EXPECT_EQ(port.description, L"HUAWEI Mobile Connect - 3G PC UI Interface");
  EXPECT_EQ(port.friendlyName, L"HUAWEI Mobile Connect - 3G PC UI Interface (COM5)");
  EXPECT_EQ(port.portName, L"COM5");
  // A driver key is the setup class GUID in lower case plus a four-digit number within that class.
  // It is later appended to the Class registry path as it stands.
  EXPECT_EQ(port.driverKey, L"{4d36e978-e325-11ce-bfc1-08002be10318}\\0000");
  ASSERT_EQ(port.hardwareIds.size(), 1u);
  EXPECT_EQ(port.hardwareIds[0], L"USB\\VID_12D1&PID_1001&MI_02");

  // The tty behind the port, by any spelling of its name.
  for (const wchar_t* name : {L"COM5", L"com5", L"\\\\.\\COM5", L"\\\\.\\\\\\.\\COM5"}) {
    // Declared inside the loop, so a spelling that fails to resolve can't pass with the tty left
    // over from the one before.
    std::string tty;
    EXPECT_EQ(model::ResolvePort(name, tty), 0u) << name;
    EXPECT_EQ(tty, "/dev/pts/77") << name;
  }
  std::string tty;
  EXPECT_EQ(model::ResolvePort(L"COM4", tty), plat::err::kFileNotFound);  // no tty behind it

  // The NDIS LAN interfaces: the disabled adapter's device is present but
  // its interface is not active.
  std::vector<model::InterfaceEntry> lan;
  ASSERT_EQ(model::ListInterfaces(model::kInterfaceNdisLan, lan), 0u);
  std::vector<std::wstring> ids;
  for (const auto& e : lan) ids.push_back(e.instanceId);
  // The vector comparison fixes the order of the interfaces as well as which ones are active. The
  // disabled Fixture::kNic2 is absent.
  EXPECT_EQ(ids, (std::vector<std::wstring>{Fixture::kCard, Fixture::kNic, Fixture::kWifiNic}));
  std::vector<model::Device> net;
  ASSERT_EQ(model::ListDevicesOfClass(model::kClassNet, true, net), 0u);
  // The three cards above plus the disabled one: this query filters by presence, and a disabled
  // device is still present.
  EXPECT_EQ(net.size(), 4u);

  uint32_t status = 0, problem = 0;
  // The disabled card reports the has-problem bit and not the started bit, and its reason comes
  // back in the separate problem code. The running card has the started bit and problem 0.
  ASSERT_EQ(model::GetDeviceStatus(Fixture::kNic2, status, problem), 0u);
  EXPECT_EQ(problem, model::kProblemDisabled);
  EXPECT_TRUE(status & model::kDnHasProblem);
  EXPECT_FALSE(status & model::kDnStarted);
  ASSERT_EQ(model::GetDeviceStatus(Fixture::kNic, status, problem), 0u);
  EXPECT_EQ(problem, 0u);
  EXPECT_TRUE(status & model::kDnStarted);

  // The CD-ROM's instance id and its interface.
  model::Device cdrom;
  ASSERT_EQ(model::GetDevice(Fixture::kCdrom, cdrom), 0u);
  EXPECT_EQ(cdrom.setupClass, model::kClassCdrom);
  ASSERT_EQ(cdrom.interfaces.size(), 1u);
  EXPECT_EQ(cdrom.interfaces[0].interfaceClass, model::kInterfaceCdrom);
}

TEST_F(ModelTest, UnplugEnableDisableAndEject) {
  ASSERT_EQ(plat::test::AddFixturePc("/dev/pts/77"), 0u);

  // Unplugging the modem takes its port, modem and network card away; the
  // nodes stay known to the any-device search.
  ASSERT_EQ(model::SetGroupPresent(L"huawei", false), 0u);
  std::vector<model::InterfaceEntry> ports;
  ASSERT_EQ(model::ListInterfaces(model::kInterfaceComPort, ports), 0u);
  EXPECT_TRUE(ports.empty());
  std::string tty;
  EXPECT_EQ(model::ResolvePort(L"COM5", tty), plat::err::kFileNotFound);
  uint32_t status, problem;
  // An absent device has no status at all; the query fails rather than reporting a problem code.
  EXPECT_EQ(model::GetDeviceStatus(Fixture::kPort, status, problem), plat::err::kFileNotFound);
  std::vector<model::Device> all, present;
  // The third argument limits the list to present devices. With false the unplugged port is still
  // found, with true the list is empty.
  ASSERT_EQ(model::ListDevicesOfClass(model::kClassPorts, false, all), 0u);
  ASSERT_EQ(model::ListDevicesOfClass(model::kClassPorts, true, present), 0u);
  EXPECT_EQ(all.size(), 1u);
  EXPECT_TRUE(present.empty());
  model::Adapter a;
  // The adapter is hidden along with its device, not deleted: the same GUID answers again once the
  // group is present.
  EXPECT_EQ(model::GetAdapter(Fixture::kMobileGuid, a), plat::err::kFileNotFound);
  ASSERT_EQ(model::SetGroupPresent(L"huawei", true), 0u);
  EXPECT_EQ(model::ResolvePort(L"COM5", tty), 0u);
  EXPECT_EQ(model::GetAdapter(Fixture::kMobileGuid, a), 0u);

  // A disabled port resolves no more; enabling brings it back.
  ASSERT_EQ(model::SetDeviceEnabled(Fixture::kPort, false), 0u);
  EXPECT_EQ(model::ResolvePort(L"COM5", tty), plat::err::kFileNotFound);
  ASSERT_EQ(model::SetDeviceEnabled(Fixture::kPort, true), 0u);
  EXPECT_EQ(model::ResolvePort(L"COM5", tty), 0u);

  // Eject: the CD-ROM goes; a second eject finds nothing; a port is no
  // CD-ROM.
  EXPECT_EQ(model::EjectDevice(Fixture::kPort), plat::err::kInvalidFunction);
  ASSERT_EQ(model::EjectDevice(Fixture::kCdrom), 0u);
  model::Device cdrom;
  // Ejecting clears the present flag and keeps the record, so GetDevice still answers while the
  // list of interfaces no longer shows the drive.
  ASSERT_EQ(model::GetDevice(Fixture::kCdrom, cdrom), 0u);
  EXPECT_FALSE(cdrom.present);
  std::vector<model::InterfaceEntry> drives;
  ASSERT_EQ(model::ListInterfaces(model::kInterfaceCdrom, drives), 0u);
  EXPECT_TRUE(drives.empty());
  EXPECT_EQ(model::EjectDevice(Fixture::kCdrom), plat::err::kFileNotFound);
  // An ejected device can't be enabled back into existence; for this call an absent device counts
  // as unknown.
  EXPECT_EQ(model::SetDeviceEnabled(Fixture::kCdrom, true), plat::err::kFileNotFound);

  // Removing a device removes its adapter too.
  ASSERT_EQ(model::RemoveDevice(Fixture::kNic), 0u);
  EXPECT_EQ(model::GetAdapter(Fixture::kLanGuid, a), plat::err::kFileNotFound);
  EXPECT_EQ(model::RemoveDevice(Fixture::kNic), plat::err::kFileNotFound);
}

TEST_F(ModelTest, AdaptersCarryDerivedStatusIndexAndLuid) {
  ASSERT_EQ(plat::test::AddFixturePc(), 0u);
  std::vector<model::Adapter> list;
  ASSERT_EQ(model::ListAdapters(list), 0u);

  // The columns status, oper and enabled are checked against the effective fields, which the model
  // works out on reading and which can differ from what the adapter record stores.
  struct Expected {
    plat::Guid guid;
    std::wstring name;
    std::wstring description;
    uint32_t status;
    uint32_t oper;
    bool enabled;
  };
  // Rows stand in the order ListAdapters must return them, since they are compared by position.
  // The third row is the disabled card: it reports hardware disabled and operationally down, and
  // it is still listed here.
  const std::vector<Expected> table = {
      {Fixture::kMobileGuid, L"Mobile Broadband Connection",
       L"HUAWEI Mobile Connect - 3G Network Card", model::kStatusMediaDisconnected,
       model::kOperDown, true},
      {Fixture::kLanGuid, L"Local Area Connection", L"Intel(R) 82574L Gigabit Network Connection",
       model::kStatusConnected, model::kOperUp, true},
      {Fixture::kLan2Guid, L"Local Area Connection 2", L"Realtek PCIe GBE Family Controller",
       model::kStatusHardwareDisabled, model::kOperDown, false},
      {Fixture::kWlanGuid, L"Wireless Network Connection", L"Intel(R) Centrino(R) Advanced-N 6205",
       model::kStatusMediaDisconnected, model::kOperDown, true},
  };
  // Stops the test on a different count, because the loop below indexes list up to the size of
  // table.
  ASSERT_EQ(list.size(), table.size());
  for (size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(list[i].guid, table[i].guid);
    EXPECT_EQ(list[i].connectionName, table[i].name);
    EXPECT_EQ(list[i].description, table[i].description);
    EXPECT_EQ(list[i].effectiveStatus, table[i].status);
    EXPECT_EQ(list[i].effectiveOperStatus, table[i].oper);
    EXPECT_EQ(list[i].effectiveEnabled, table[i].enabled);
    // Indexes are given from 11 on, in order; the LUID carries type and index.
    EXPECT_EQ(list[i].index, 11 + i);
    // With type 6 and index 12 this gives 0x0006000000000000 | 0x0C000000 = 0x000600000C000000.
    // Both values are widened to 64 bits first, as shifting a 32-bit value by 48 is undefined.
    EXPECT_EQ(list[i].luid, (uint64_t{list[i].ifType} << 48) | (uint64_t{list[i].index} << 24));
  }

  // IP Helper leaves the disabled adapter out.
  std::vector<model::Adapter> ip;
  ASSERT_EQ(model::ListIpAdapters(ip), 0u);
  // The four adapters of the folder less the disabled one.
  EXPECT_EQ(ip.size(), 3u);
  for (const auto& a : ip) EXPECT_NE(a.guid, Fixture::kLan2Guid);

  // Enabling it through its adapter clears its device's problem code.
  ASSERT_EQ(model::SetAdapterEnabled(Fixture::kLan2Guid, true), 0u);
  model::Adapter lan2;
  ASSERT_EQ(model::GetAdapter(Fixture::kLan2Guid, lan2), 0u);
  EXPECT_EQ(lan2.effectiveStatus, model::kStatusConnected);
  model::Device nic2;
  ASSERT_EQ(model::GetDevice(Fixture::kNic2, nic2), 0u);
  EXPECT_EQ(nic2.problem, 0u);
  // The other direction, on another card: disabling through the adapter sets the problem code of
  // its device. The variable nic2 is reused here for Fixture::kNic.
  ASSERT_EQ(model::SetAdapterEnabled(Fixture::kLanGuid, false), 0u);
  ASSERT_EQ(model::GetDevice(Fixture::kNic, nic2), 0u);
  EXPECT_EQ(nic2.problem, model::kProblemDisabled);

  // An adapter without a device (a dial-up connection) keeps its own flag;
  // loopback and tunnels are in IP Helper's list, never in the folder's.
  model::Adapter dialup;
  dialup.guid = G(L"{00000000-0000-0000-0000-00000000D1A1}");
  dialup.connectionName = L"Dial-up";
  dialup.mediaType = model::kMediaPhone;
  dialup.ifType = model::kIfPpp;
  // This stored status is what the effective status must show while the adapter is enabled. Once
  // it is disabled further down, hardware disabled takes its place.
  dialup.status = model::kStatusDisconnected;
  ASSERT_EQ(model::AddAdapter(dialup), 0u);
  model::Adapter loop;
  loop.guid = G(L"{00000000-0000-0000-0000-0000000000AA}");
  loop.ifType = model::kIfLoopback;
  ASSERT_EQ(model::AddAdapter(loop), 0u);
  ASSERT_EQ(model::ListAdapters(list), 0u);
  // Four from the fixture plus the dial-up connection; the loopback adapter just added must not be
  // counted. New adapters go to the end of the list, hence back().
  EXPECT_EQ(list.size(), 5u);
  EXPECT_EQ(list.back().guid, dialup.guid);
  EXPECT_EQ(list.back().effectiveStatus, model::kStatusDisconnected);
  ASSERT_EQ(model::ListIpAdapters(ip), 0u);
  // The loopback adapter was added last, so it closes this list, which does include it.
  EXPECT_EQ(ip.back().guid, loop.guid);
  ASSERT_EQ(model::SetAdapterEnabled(dialup.guid, false), 0u);
  // Reading into dialup replaces the local copy with the stored record. Adding that record again
  // then fails because its GUID is taken.
  ASSERT_EQ(model::GetAdapter(dialup.guid, dialup), 0u);
  EXPECT_EQ(dialup.effectiveStatus, model::kStatusHardwareDisabled);
  EXPECT_EQ(model::AddAdapter(dialup), plat::err::kAlreadyExists);
}

TEST_F(ModelTest, ChangesThatBreakTheRulesAreRefused) {
  ASSERT_EQ(plat::test::AddFixturePc(), 0u);
  // A copy of the valid state, to show at the end that none of the refused edits was saved.
  model::State before;
  ASSERT_EQ(model::Load(before), 0u);

  // A named way to spoil the state. Each change runs on the state that Edit hands it, so the cases
  // do not build on one another.
  struct Case {
    const char* what;
    std::function<void(model::State&)> change;
  };
  const std::vector<Case> cases = {
      {"empty instance id", [](model::State& s) { s.devices[0].instanceId.clear(); }},
      {"duplicate instance id (case ignored)",
       [](model::State& s) {
         // The copy differs from the first device just in the case of its id. Its interfaces are
         // dropped so that a repeated interface path can't be the reason for the refusal.
         model::Device d = s.devices[0];
         d.instanceId = modeltest::Lower(d.instanceId);
         d.interfaces.clear();
         s.devices.push_back(d);
       }},
      {"two present devices with one port name",
       [](model::State& s) {
         // The fixture's port is COM5 and this one com5, so the rule has to compare port names
         // without regard to case.
         s.devices.push_back(model::MakeComPort(L"ACPI\\PNP0501\\1", L"Communications Port",
                                                L"com5", "/dev/ttyS0"));
       }},
      {"duplicate interface path",
       [](model::State& s) {
         // The new CD-ROM has an id of its own and takes over the path of an existing interface,
         // so the path is what collides.
         model::Device d = model::MakeCdrom(L"USBSTOR\\X\\1", L"CD");
         d.interfaces[0].path = s.devices[1].interfaces[0].path;
         s.devices.push_back(d);
       }},
      {"duplicate driver key",
       [](model::State& s) { s.devices[1].driverKey = s.devices[2].driverKey; }},
      {"adapter without GUID", [](model::State& s) { s.adapters[0].guid = plat::Guid{}; }},
      {"adapter of an unknown device",
       [](model::State& s) { s.adapters[0].deviceInstanceId = L"PCI\\NONE\\0"; }},
      {"duplicate adapter GUID", [](model::State& s) { s.adapters[1].guid = s.adapters[0].guid; }},
      {"duplicate index", [](model::State& s) { s.adapters[1].index = s.adapters[0].index; }},
      {"address that is no address",
       [](model::State& s) {
         // 300 does not fit into one part of an IPv4 address, which ends at 255.
         s.adapters[0].addresses = {{L"192.168.1.300", L"", 0}};
       }},
      {"mask that is no mask",
       [](model::State& s) {
         // The address is valid and the second field is the mask: an IPv6 address can't serve as
         // the mask of an IPv4 one.
         s.adapters[0].addresses = {{L"192.168.1.3", L"fe80::1", 0}};
       }},
      {"MAC of nine bytes", [](model::State& s) { s.adapters[0].mac = std::string(9, 'x'); }},
      {"SSID of 33 bytes", [](model::State& s) { s.wifiNetworks[0].ssid = std::string(33, 'a'); }},
      {"network of an unknown interface",
       [](model::State& s) { s.wifiNetworks[0].interfaceGuid = plat::Guid{}; }},
      {"two connections of one interface",
       [](model::State& s) {
         // The interface exists and each record would be valid alone. Two for the same GUID are
         // refused, as an interface has one connection at a time.
         model::WifiConnection c;
         c.interfaceGuid = s.wifiInterfaces[0].guid;
         s.wifiConnections = {c, c};
       }},
      {"unknown adapter source", [](model::State& s) { s.adapterSource = "windows"; }},
  };
  for (const auto& c : cases) {
    // The callback reports success, so the refusal must come from the checks that Edit runs on the
    // changed state before it saves.
    EXPECT_EQ(model::Edit([&](model::State& s) {
                c.change(s);
                return plat::err::kSuccess;
              }),
              plat::err::kInvalidParameter)
        << c.what;
  }
  // Nothing of it reached the store, and the callback's own failure wins.
  EXPECT_EQ(model::Edit([](model::State& s) {
              // If this were saved despite the error code, the count of devices compared below
              // would be 0.
              s.devices.clear();
              return 1234u;
            }),
            1234u);
  model::State after;
  ASSERT_EQ(model::Load(after), 0u);
  EXPECT_EQ(after.devices.size(), before.devices.size());
  EXPECT_EQ(after.adapters.size(), before.adapters.size());
  // AddDevice has its own code for an id that is taken, while the same duplicate made through Edit
  // is reported as kInvalidParameter.
  EXPECT_EQ(model::AddDevice(before.devices[0]), plat::err::kAlreadyExists);
}

TEST_F(ModelTest, DriverKeysAreKeptAndReused) {
  // MakeComPort leaves the driver key to the model, which gives out the lowest free number of the
  // class: 0000 here and 0001 for the second port.
  ASSERT_EQ(model::AddDevice(model::MakeComPort(L"ACPI\\PNP0501\\1", L"Port 1", L"COM1", "")), 0u);
  ASSERT_EQ(model::AddDevice(model::MakeComPort(L"ACPI\\PNP0501\\2", L"Port 2", L"COM2", "")), 0u);
  model::Device d1, d2;
  ASSERT_EQ(model::GetDevice(L"ACPI\\PNP0501\\1", d1), 0u);
  ASSERT_EQ(model::GetDevice(L"ACPI\\PNP0501\\2", d2), 0u);
  EXPECT_EQ(d1.driverKey, L"{4d36e978-e325-11ce-bfc1-08002be10318}\\0000");
  EXPECT_EQ(d2.driverKey, L"{4d36e978-e325-11ce-bfc1-08002be10318}\\0001");
  // An update without a key keeps it; a removed device's number is free again.
  d2.description = L"Port two";
  // An empty key in an update means "not given". Taking it literally would cut the device off from
  // its Class key in the registry.
  d2.driverKey.clear();
  ASSERT_EQ(model::UpdateDevice(d2), 0u);
  ASSERT_EQ(model::GetDevice(L"ACPI\\PNP0501\\2", d2), 0u);
  EXPECT_EQ(d2.driverKey, L"{4d36e978-e325-11ce-bfc1-08002be10318}\\0001");
  ASSERT_EQ(model::RemoveDevice(L"ACPI\\PNP0501\\1"), 0u);
  // Number 0000 was freed by the removal just above, so the third port gets 0000 and not 0002.
  ASSERT_EQ(model::AddDevice(model::MakeComPort(L"ACPI\\PNP0501\\3", L"Port 3", L"COM3", "")), 0u);
  model::Device d3;
  ASSERT_EQ(model::GetDevice(L"ACPI\\PNP0501\\3", d3), 0u);
  EXPECT_EQ(d3.driverKey, L"{4d36e978-e325-11ce-bfc1-08002be10318}\\0000");
}

TEST_F(ModelTest, FaultsReachTheCaller) {
  ASSERT_EQ(plat::test::AddFixturePc(), 0u);
  std::vector<model::Device> devices;
  // FailNext arms a single failure at the named point: this call returns the given code, and the
  // same call succeeds two lines further down.
  plat::test::FailNext("model.Load", 1016);
  EXPECT_EQ(model::ListDevices(devices), 1016u);
  // A failed query hands back no partial list.
  EXPECT_TRUE(devices.empty());
  EXPECT_EQ(model::ListDevices(devices), 0u);
  plat::test::FailNext("model.Edit", 170);
  EXPECT_EQ(model::SetDeviceEnabled(Fixture::kPort, false), 170u);
  // A failed registry update cancels the whole change.
  plat::test::FailNext("model.Registry", 1016);
  EXPECT_EQ(model::SetDeviceEnabled(Fixture::kPort, false), 1016u);
  model::Device port;
  // Both refused changes are covered by this check: after the failed edit and after the failed
  // registry update the port is still enabled in the store, so store and registry stay in step.
  ASSERT_EQ(model::GetDevice(Fixture::kPort, port), 0u);
  EXPECT_EQ(port.problem, 0u);
}

TEST_F(ModelTest, StoreFileIsTheOwnersAlone) {
  ASSERT_EQ(plat::test::AddFixturePc(), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(plat::machine::Path("model.db").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions. 0600 lets the owner read and
  // write and gives group and others nothing.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// ---------------------------------------------------------------- registry

const std::wstring kEnum = L"SYSTEM\\CurrentControlSet\\Enum\\";
// Ends in a backslash because a device's driverKey, which starts with the class GUID, is appended
// directly. The paths above and below work the same way with an instance id or an adapter GUID.
const std::wstring kClass = L"SYSTEM\\CurrentControlSet\\Control\\Class\\";
const std::wstring kTcpip = L"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\";
const std::wstring kNetwork =
    L"SYSTEM\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}\\";
// Names a complete key, so it has no backslash at the end; the port entries are values in it.
const std::wstring kSerialComm = L"HARDWARE\\DEVICEMAP\\SERIALCOMM";

// A failure to open for reading of whatever kind counts as "not there". The handle starts as kNull
// and is passed to CloseKey even then, and the result of the close does not affect the answer.
bool KeyExists(const std::wstring& path) {
  reg::HKEY k = reg::kNull;
  long rc = reg::OpenKey(reg::kLocalMachine, path, reg::kRead, &k);
  reg::CloseKey(k);
  return rc == 0;
}

TEST_F(ModelTest, RegistryValuesFollowTheDevices) {
  // The profile is not elevated: the model writes as the system does, while
  // the program itself still may not.
  ASSERT_FALSE(plat::sys::IsElevated());
  ASSERT_EQ(plat::test::AddFixturePc("/dev/pts/9"), 0u);
  reg::HKEY k = reg::kNull;
  // 5 is the Windows code for access denied. It proves that the values checked below were written
  // by the model although this process has no right to create keys here.
  EXPECT_EQ(reg::CreateKey(reg::kLocalMachine, kSerialComm, reg::kSetValue, &k), 5);

  model::Device port, nic;
  ASSERT_EQ(model::GetDevice(Fixture::kPort, port), 0u);
  ASSERT_EQ(model::GetDevice(Fixture::kNic, nic), 0u);
  std::wstring portEnum = kEnum + Fixture::kPort;
  // The port name sits in a subkey of the device's Enum key, and the description, driver and ids
  // in the Enum key itself.
  EXPECT_EQ(ReadReg(portEnum + L"\\Device Parameters", L"PortName"), L"COM5");
  EXPECT_EQ(ReadReg(portEnum, L"DeviceDesc"), L"HUAWEI Mobile Connect - 3G PC UI Interface");
  // This value links the two trees: appended to the Class path it leads to the driver details read
  // below.
  EXPECT_EQ(ReadReg(portEnum, L"Driver"), port.driverKey);
  EXPECT_EQ(ReadReg(portEnum, L"ClassGUID"), L"{4d36e978-e325-11ce-bfc1-08002be10318}");
  EXPECT_EQ(ReadMulti(portEnum, L"HardwareID"),
            (std::vector<std::wstring>{L"USB\\VID_12D1&PID_1001&MI_02"}));
  // The driver key reads as SetupAPI gives it (lower case) and as the class
  // key shows it.
  EXPECT_EQ(ReadReg(kClass + port.driverKey, L"DriverDesc"),
            L"HUAWEI Mobile Connect - 3G PC UI Interface");
  // The same key as above with the GUID in upper case. Key names ignore case, so both spellings
  // must lead to the same values.
  EXPECT_EQ(ReadReg(kClass + L"{4D36E978-E325-11CE-BFC1-08002BE10318}\\0000", L"DriverVersion"),
            L"2.0.6.701");
  // Month, day and year without leading zeros.
  EXPECT_EQ(ReadReg(kClass + port.driverKey, L"DriverDate"), L"5-18-2010");
  EXPECT_EQ(ReadReg(kClass + port.driverKey, L"ProviderName"), L"HUAWEI Incorporated");
  // The hardware id of the port in lower case.
  EXPECT_EQ(ReadReg(kClass + port.driverKey, L"MatchingDeviceId"), L"usb\\vid_12d1&pid_1001&mi_02");
  // The device name is the value's name and the port name its data, so a program that lists the
  // serial ports enumerates the values of this key.
  EXPECT_EQ(ReadReg(kSerialComm, L"\\Device\\Serial5"), L"COM5");
  // Leads from the card's driver key to the GUID of its adapter, under which the Tcpip and Network
  // keys are filed.
  EXPECT_EQ(ReadReg(kClass + nic.driverKey, L"NetCfgInstanceId"),
            L"{1D5E7A40-3C2B-4F1A-8B6D-0E9F2A3B4C5D}");

  // A disabled port leaves SERIALCOMM but keeps its port name.
  ASSERT_EQ(model::SetDeviceEnabled(Fixture::kPort, false), 0u);
  // ReadReg answers "<missing>" for a value that isn't there, so absence can be compared like any
  // other text.
  EXPECT_EQ(ReadReg(kSerialComm, L"\\Device\\Serial5"), L"<missing>");
  EXPECT_EQ(ReadReg(portEnum + L"\\Device Parameters", L"PortName"), L"COM5");
  ASSERT_EQ(model::SetDeviceEnabled(Fixture::kPort, true), 0u);

  // Unplugging removes the values and the keys they leave empty; the class
  // key itself stays.
  ASSERT_EQ(model::SetGroupPresent(L"huawei", false), 0u);
  EXPECT_EQ(ReadReg(portEnum + L"\\Device Parameters", L"PortName"), L"<missing>");
  EXPECT_FALSE(KeyExists(portEnum));
  // Cleaning up goes on to the parents: once no device is left under USB, that key goes as well.
  EXPECT_FALSE(KeyExists(kEnum + L"USB"));
  EXPECT_FALSE(KeyExists(kClass + port.driverKey));
  EXPECT_TRUE(KeyExists(kClass + L"{4D36E978-E325-11CE-BFC1-08002BE10318}"));
  EXPECT_EQ(ReadReg(kSerialComm, L"\\Device\\Serial5"), L"<missing>");
  // The key outlives its last value, unlike the Enum keys above, so a program that opens it finds
  // it empty and not absent.
  EXPECT_TRUE(KeyExists(kSerialComm));
  EXPECT_FALSE(KeyExists(kTcpip + L"{3F8B6C1E-52A4-4D7B-9E21-6A0C4B7D8E90}"));
  EXPECT_TRUE(KeyExists(kEnum + Fixture::kNic));  // the others stay

  // Plugged in again, everything is back.
  ASSERT_EQ(model::SetGroupPresent(L"huawei", true), 0u);
  EXPECT_EQ(ReadReg(portEnum + L"\\Device Parameters", L"PortName"), L"COM5");
  EXPECT_EQ(ReadReg(kSerialComm, L"\\Device\\Serial5"), L"COM5");

  // Something else removed a value: RewriteRegistry puts it back.
  {
    // Deleting under the local machine root needs an elevated profile. GetProfile returns a copy,
    // so each change takes effect with SetProfile, and elevation is switched off again before
    // RewriteRegistry is tried.
    plat::sys::Profile p = plat::test::GetProfile();
    p.elevated = true;
    plat::test::SetProfile(p);
    reg::HKEY key = reg::kNull;
    ASSERT_EQ(
        reg::OpenKey(reg::kLocalMachine, portEnum + L"\\Device Parameters", reg::kSetValue, &key),
        0);
    ASSERT_EQ(reg::DeleteValue(key, L"PortName"), 0);
    reg::CloseKey(key);
    p.elevated = false;
    plat::test::SetProfile(p);
  }
  EXPECT_EQ(ReadReg(portEnum + L"\\Device Parameters", L"PortName"), L"<missing>");
  // Works from the stored devices without any change to them, and from a profile that is not
  // elevated, like the model's other registry writes.
  ASSERT_EQ(model::RewriteRegistry(), 0u);
  EXPECT_EQ(ReadReg(portEnum + L"\\Device Parameters", L"PortName"), L"COM5");

  // Clear leaves no value of the model behind.
  ASSERT_EQ(model::Clear(), 0u);
  EXPECT_FALSE(KeyExists(kEnum + Fixture::kNic));
  EXPECT_FALSE(KeyExists(kTcpip + L"{1D5E7A40-3C2B-4F1A-8B6D-0E9F2A3B4C5D}"));
  EXPECT_EQ(ReadReg(kSerialComm, L"\\Device\\Serial5"), L"<missing>");
}

TEST_F(ModelTest, RegistryValuesOfAdapters) {
  ASSERT_EQ(plat::test::AddFixturePc(), 0u);
  // The Tcpip key of the wired adapter; the cases below rewrite this adapter and read their
  // results here.
  const std::wstring lan = kTcpip + L"{1D5E7A40-3C2B-4F1A-8B6D-0E9F2A3B4C5D}";
  // Static servers are joined with a comma into one string, while addresses, masks and gateways
  // are multi-strings with one entry each.
  EXPECT_EQ(ReadReg(lan, L"NameServer"), L"192.168.200.254,8.8.8.8");
  // ReadReg gives a numeric value back as decimal text, so 0 reads as "0".
  EXPECT_EQ(ReadReg(lan, L"EnableDHCP"), L"0");
  EXPECT_EQ(ReadMulti(lan, L"IPAddress"), (std::vector<std::wstring>{L"192.168.200.10"}));
  EXPECT_EQ(ReadMulti(lan, L"SubnetMask"), (std::vector<std::wstring>{L"255.255.255.0"}));
  EXPECT_EQ(ReadMulti(lan, L"DefaultGateway"), (std::vector<std::wstring>{L"192.168.200.254"}));
  EXPECT_EQ(ReadReg(kNetwork + L"{1D5E7A40-3C2B-4F1A-8B6D-0E9F2A3B4C5D}\\Connection", L"Name"),
            L"Local Area Connection");
  // Leads from the connection back to the device that carries it, the reverse of NetCfgInstanceId.
  EXPECT_EQ(
      ReadReg(kNetwork + L"{1D5E7A40-3C2B-4F1A-8B6D-0E9F2A3B4C5D}\\Connection", L"PnpInstanceID"),
      Fixture::kNic);
  EXPECT_EQ(
      ReadReg(kNetwork + L"{1D5E7A40-3C2B-4F1A-8B6D-0E9F2A3B4C5D}\\Connection", L"MediaSubType"),
      L"<missing>");
  EXPECT_EQ(
      ReadReg(kNetwork + L"{C4E1F0A2-9B8D-4C7E-B6A5-D4C3B2A19080}\\Connection", L"MediaSubType"),
      L"2");

  // "NameServer" as the builder asks for it.
  struct Case {
    // Inputs first, then the two expected values. Without has there is no NameServer, whatever dns
    // holds. Otherwise a text that isn't empty is written unchanged, stray commas included, and an
    // empty one gives way to the dns list joined with commas. With DHCP, NameServer is present but
    // empty and the list goes to DhcpNameServer, joined with spaces.
    const char* what;
    bool dhcp;
    bool has;
    std::wstring text;
    std::vector<std::wstring> dns;
    std::wstring nameServer;
    std::wstring dhcpNameServer;
  };
  const std::vector<Case> cases = {
      {"static list", false, true, L"", {L"1.1.1.1", L"8.8.8.8"}, L"1.1.1.1,8.8.8.8", L"<missing>"},
      {"text as it stands", false, true, L",,9.9.9.9,", {L"1.1.1.1"}, L",,9.9.9.9,", L"<missing>"},
      {"no value", false, false, L"", {L"1.1.1.1"}, L"<missing>", L"<missing>"},
      {"DHCP", true, true, L"", {L"10.0.0.1", L"10.0.0.2"}, L"", L"10.0.0.1 10.0.0.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    model::Adapter a;
    // The stored adapter is read again for each case, so fields the case does not set keep their
    // stored values in the update. The fields it does set are assigned in each round, so nothing
    // carries over from the case before.
    ASSERT_EQ(model::GetAdapter(Fixture::kLanGuid, a), 0u);
    a.dhcpEnabled = c.dhcp;
    a.hasNameServer = c.has;
    a.nameServer = c.text;
    a.dnsServers = c.dns;
    // Set in each case on purpose: the registry value must appear with DHCP on and be gone again
    // when it is off.
    a.dhcpServer = L"10.0.0.254";
    ASSERT_EQ(model::UpdateAdapter(a), 0u);
    EXPECT_EQ(ReadReg(lan, L"NameServer"), c.nameServer);
    EXPECT_EQ(ReadReg(lan, L"DhcpNameServer"), c.dhcpNameServer);
    EXPECT_EQ(ReadReg(lan, L"EnableDHCP"), c.dhcp ? L"1" : L"0");
    EXPECT_EQ(ReadReg(lan, L"DhcpServer"), c.dhcp ? L"10.0.0.254" : L"<missing>");
  }

  // A value the model did not write survives the adapter, and so does its key.
  plat::sys::Profile p = plat::test::GetProfile();
  p.elevated = true;
  plat::test::SetProfile(p);
  reg::HKEY key = reg::kNull;
  ASSERT_EQ(reg::OpenKey(reg::kLocalMachine, lan, reg::kSetValue, &key), 0);
  uint32_t window = 262144;
  // The size is in bytes, 4 for a 32-bit number. The model has no record of this value, which is
  // what should keep it alive below.
  ASSERT_EQ(reg::SetValue(key, L"TcpWindowSize", reg::kDword, &window, 4), 0);
  reg::CloseKey(key);
  // Values are deleted one by one, by what the model wrote, and a key goes only when it is left
  // empty. TcpWindowSize therefore holds the Tcpip key, while the Network key disappears.
  ASSERT_EQ(model::RemoveAdapter(Fixture::kLanGuid), 0u);
  EXPECT_EQ(ReadReg(lan, L"NameServer"), L"<missing>");
  EXPECT_EQ(ReadReg(lan, L"TcpWindowSize"), L"262144");
  EXPECT_FALSE(KeyExists(kNetwork + L"{1D5E7A40-3C2B-4F1A-8B6D-0E9F2A3B4C5D}"));
  // The device is still there, but no more carries a NetCfgInstanceId.
  model::Device nic;
  ASSERT_EQ(model::GetDevice(Fixture::kNic, nic), 0u);
  // This value belongs to the adapter although it stands in the device's driver key, so removing
  // the adapter has to clean up there too.
  EXPECT_EQ(ReadReg(kClass + nic.driverKey, L"NetCfgInstanceId"), L"<missing>");
}

// ---------------------------------------------------------------- Wi-Fi

TEST_F(ModelTest, WifiRecords) {
  ASSERT_EQ(plat::test::AddFixturePc(), 0u);
  std::vector<model::WifiInterface> itfs;
  ASSERT_EQ(model::ListWifiInterfaces(itfs), 0u);
  ASSERT_EQ(itfs.size(), 1u);
  // A copy, because itfs is filled again further down and a reference into it would not survive
  // that.
  const plat::Guid itf = itfs[0].guid;
  EXPECT_EQ(itf, Fixture::kWlanGuid);  // the adapter's GUID
  EXPECT_EQ(itfs[0].state, model::kWlanDisconnected);

  // Networks keep their order and their SSID bytes, whatever they are.
  model::WifiNetwork odd;
  odd.interfaceGuid = itf;
  // The length is given because the zero byte would otherwise end the string after "a". The 8
  // bytes also hold a newline, a backslash, an equals sign and 0xFF, so an SSID has to be kept as
  // raw bytes and not as text.
  odd.ssid = std::string("a\0b\xff\n\\=x", 8);
  odd.profileName = L"Tom & Jerry's\tnet";
  odd.phyTypes = {4, 7};
  uint64_t id = 0;
  ASSERT_EQ(model::AddWifiNetwork(odd, &id), 0u);
  // The fixture has already added two networks, so the next id is 3.
  EXPECT_EQ(id, 3u);
  // A network with an empty SSID is valid and must be listed like the others.
  model::WifiNetwork hidden;
  hidden.interfaceGuid = itf;
  ASSERT_EQ(model::AddWifiNetwork(hidden), 0u);
  std::vector<model::WifiNetwork> nets;
  ASSERT_EQ(model::ListWifiNetworks(itf, nets), 0u);
  ASSERT_EQ(nets.size(), 4u);
  EXPECT_EQ(nets[0].ssid, "HomeNet");
  // The two new networks follow the fixture's two, at positions 2 and 3, in the order they were
  // added.
  EXPECT_EQ(nets[2].ssid, odd.ssid);
  EXPECT_EQ(nets[2].profileName, odd.profileName);
  EXPECT_EQ(nets[2].phyTypes, odd.phyTypes);
  EXPECT_EQ(nets[3].ssid, "");
  // Removal goes by the id handed out when the network was added, since an SSID may be empty.
  ASSERT_EQ(model::RemoveWifiNetwork(id), 0u);
  EXPECT_EQ(model::RemoveWifiNetwork(id), plat::err::kFileNotFound);

  // The radio off: no networks.
  ASSERT_EQ(model::SetWifiRadio(itf, false), 0u);
  // The radio being off is no error: the call succeeds and clears what nets held before. An
  // unknown interface, tried below, fails instead.
  ASSERT_EQ(model::ListWifiNetworks(itf, nets), 0u);
  EXPECT_TRUE(nets.empty());
  ASSERT_EQ(model::SetWifiRadio(itf, true), 0u);
  EXPECT_EQ(model::ListWifiNetworks(G(L"{00000000-0000-0000-0000-000000000001}"), nets),
            plat::err::kFileNotFound);

  // Profiles: overwrite only when asked; deleting an unknown name.
  model::WifiProfile profile;
  profile.interfaceGuid = itf;
  profile.name = L"HomeNet";
  profile.xml = L"<WLANProfile>1</WLANProfile>";
  // The second argument allows overwriting. It makes no difference here, as no profile of that
  // name exists yet.
  ASSERT_EQ(model::SetWifiProfile(profile, false), 0u);
  profile.xml = L"<WLANProfile>2</WLANProfile>";
  EXPECT_EQ(model::SetWifiProfile(profile, false), plat::err::kAlreadyExists);
  model::WifiProfile read;
  ASSERT_EQ(model::GetWifiProfile(itf, L"HomeNet", read), 0u);
  // The refused overwrite must leave the first text in place.
  EXPECT_EQ(read.xml, L"<WLANProfile>1</WLANProfile>");
  ASSERT_EQ(model::SetWifiProfile(profile, true), 0u);
  ASSERT_EQ(model::GetWifiProfile(itf, L"HomeNet", read), 0u);
  EXPECT_EQ(read.xml, L"<WLANProfile>2</WLANProfile>");
  // Deleting an unknown profile gives kNotFound, but reading one gives kFileNotFound. The two
  // codes differ, and a change must keep them apart.
  EXPECT_EQ(model::DeleteWifiProfile(itf, L"Nope"), plat::err::kNotFound);
  ASSERT_EQ(model::DeleteWifiProfile(itf, L"HomeNet"), 0u);
  EXPECT_EQ(model::GetWifiProfile(itf, L"HomeNet", read), plat::err::kFileNotFound);

  // The connection and the interface state go together.
  model::WifiConnection conn;
  // Without a connection the answer is kInvalidState, not one of the not-found codes, because the
  // interface itself is known.
  EXPECT_EQ(model::GetWifiConnection(itf, conn), model::kInvalidState);
  conn.interfaceGuid = itf;
  conn.profileName = L"HomeNet";
  conn.ssid = "HomeNet";
  conn.signalQuality = 80;
  ASSERT_EQ(model::SetWifiConnection(conn), 0u);
  model::WifiConnection got;
  ASSERT_EQ(model::GetWifiConnection(itf, got), 0u);
  EXPECT_EQ(got.profileName, L"HomeNet");
  // The connected state was not set by the test; storing the connection record has to bring it
  // about.
  ASSERT_EQ(model::ListWifiInterfaces(itfs), 0u);
  EXPECT_EQ(itfs[0].state, model::kWlanConnected);
  ASSERT_EQ(model::SetWifiRadio(itf, false), 0u);  // the radio off drops it
  EXPECT_EQ(model::GetWifiConnection(itf, got), model::kInvalidState);
  ASSERT_EQ(model::SetWifiRadio(itf, true), 0u);
  // Set anew because switching the radio off dropped the connection. This time it is ended by
  // ClearWifiConnection, with the radio on.
  ASSERT_EQ(model::SetWifiConnection(conn), 0u);
  ASSERT_EQ(model::ClearWifiConnection(itf), 0u);
  EXPECT_EQ(model::GetWifiConnection(itf, got), model::kInvalidState);

  // Outcomes: success unless a test says otherwise.
  model::WifiOutcome outcome;
  // Nothing is stored for this network yet, so a default comes back. It has to carry the interface
  // and the SSID already, as the test changes the other fields and stores it without filling those
  // in.
  ASSERT_EQ(model::GetWifiOutcome(itf, "HomeNet", outcome), 0u);
  EXPECT_EQ(outcome.result, model::ConnectResult::kSuccess);
  outcome.result = model::ConnectResult::kWrongKey;
  outcome.delayMs = 3000;
  outcome.reasonCode = 0x48001;
  ASSERT_EQ(model::SetWifiOutcome(outcome), 0u);
  model::WifiOutcome back;
  ASSERT_EQ(model::GetWifiOutcome(itf, "HomeNet", back), 0u);
  EXPECT_EQ(back.result, model::ConnectResult::kWrongKey);
  EXPECT_EQ(back.delayMs, 3000u);
  EXPECT_EQ(back.reasonCode, 0x48001u);
  // An outcome holds for one SSID of the interface; the other network still succeeds.
  ASSERT_EQ(model::GetWifiOutcome(itf, "Cafe", back), 0u);
  EXPECT_EQ(back.result, model::ConnectResult::kSuccess);

  // Removing the interface takes its records along.
  ASSERT_EQ(model::RemoveWifiInterface(itf), 0u);
  // The raw state is loaded because the list queries fail for an interface that is gone and so
  // could not show leftover records.
  model::State s;
  ASSERT_EQ(model::Load(s), 0u);
  EXPECT_TRUE(s.wifiNetworks.empty() && s.wifiOutcomes.empty() && s.wifiInterfaces.empty());
}

TEST_F(ModelTest, TextOfEveryKindSurvivesTheStore) {
  // The texts hold what a line-based store could trip over: newline, tab, carriage return, equals
  // sign, backslash, and the two characters backslash and n, which must not come back as a
  // newline. The id also goes beyond 16-bit characters, and the tty path ends in a byte that is
  // not valid UTF-8.
  model::Device d =
      model::MakeComPort(L"USB\\VID_0001&PID_0002\\\u00e9\u4e2d\U0001F600=\\n",
                         L"line1\nline2\ttab\\back=eq\r", L"COM9", "/dev/pts/\x01\xfe");
  model::RegValue v;
  v.name = L"Extra";
  v.type = reg::kBinary;
  // The length keeps the leading zero byte, at which the string would otherwise end with nothing
  // in it.
  v.bytes = std::string("\0\1\2\xff", 4);
  d.classValues = {v};
  // The empty first entry must not be dropped, and the tab inside the second must not split it in
  // two.
  d.hardwareIds = {L"", L"a\tb", L"c"};
  ASSERT_EQ(model::AddDevice(d), 0u);
  model::Device back;
  // The lookup is a check too: the stored id must still equal the one asked for, special
  // characters included.
  ASSERT_EQ(model::GetDevice(d.instanceId, back), 0u);
  EXPECT_EQ(back.instanceId, d.instanceId);
  EXPECT_EQ(back.description, d.description);
  EXPECT_EQ(back.ttyPath, d.ttyPath);
  EXPECT_EQ(back.hardwareIds, d.hardwareIds);
  ASSERT_EQ(back.classValues.size(), 1u);
  // Binary data is compared byte for byte, zero and 0xFF included.
  EXPECT_EQ(back.classValues[0].bytes, v.bytes);
}

}  // namespace

/*
 * Runs the SetupDi and CM device calls against a modelled PC and compares the answers with the
 * fixture's ids, paths and texts. A test opens a device information set, reads nodes, interfaces,
 * properties or registry keys through it, and in places changes the machine through the model
 * calls to see how the device calls answer afterwards. Results come back as a return value plus
 * plat::GetLastError, so the error is read straight after the call it belongs to. The fixture
 * counts open sets before and after the test body, so a test must destroy the sets it makes,
 * directly or by way of Opened.
 */
#include "platform/dev/Dev.h"

#include <cwctype>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock/Clock.h"
#include "platform/core/Error.h"
#include "platform/core/Fault.h"
#include "platform/model/Model.h"
#include "platform/reg/Registry.h"
#include "tests/platform/dev/FixturePc.h"
#include "tests/support/Support.h"

namespace {

using namespace plat::dev;
using namespace kc::test::dev;
namespace err = plat::err;

// Adds the fixture PC on top of the base machine and watches for leaked sets. The static helpers
// turn a set into a plain vector, so a test can compare contents and order in one expectation.
class DevTest : public kc::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    // A fatal assertion inside a helper returns only from that helper. The wrapper makes SetUp
    // stop as well, so no test body runs on a half-built machine.
    ASSERT_NO_FATAL_FAILURE(AddFixturePc());
    // Taken last, so the baseline is the count with the PC in place. TearDown compares against
    // this number, not against zero.
    m_sets = plat::test::OpenDeviceInfoSets();
  }
  void TearDown() override {
    // Every set a test made is freed again.
    EXPECT_EQ(plat::test::OpenDeviceInfoSets(), m_sets);
    // Reached even when the count is off, because EXPECT does not return. An ASSERT there would
    // skip the base class's cleanup.
    MachineTest::TearDown();
  }

  // The instance ids of a set's elements, in order.
  static std::vector<std::wstring> Elements(HDEVINFO set) {
    std::vector<std::wstring> ids;
    SP_DEVINFO_DATA d;
    // Indexes run from 0 until the call returns false. The loop alone cannot tell the end of the
    // set from a failure, which is why the last error is checked after it.
    for (uint32_t i = 0; SetupDiEnumDeviceInfo(set, i, &d); ++i) {
      std::wstring id;
      // 512 is the capacity offered for the id. A failed read is reported, but the entry is still
      // pushed, so later ids keep their positions in the comparison.
      EXPECT_TRUE(SetupDiGetDeviceInstanceId(set, d, &id, 512, nullptr));
      ids.push_back(id);
    }
    // Only the end of the list may stop the loop. A bad handle also returns false from the first
    // call, but with kInvalidHandle, and would otherwise pass for an empty set.
    EXPECT_EQ(plat::GetLastError(), err::kNoMoreItems);
    return ids;
  }

  // The paths and flags of a set's interfaces of one class, in order.
  static std::vector<std::pair<std::wstring, uint32_t>> Interfaces(HDEVINFO set,
                                                                   const plat::Guid& cls) {
    std::vector<std::pair<std::wstring, uint32_t>> out;
    SP_DEVICE_INTERFACE_DATA itf;
    // The null element asks for interfaces across the whole set. The last error is not checked
    // here, so a failed enumeration shows up as a shorter list and callers should check the size
    // before indexing.
    for (uint32_t i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, cls, i, &itf); ++i) {
      std::wstring path;
      EXPECT_TRUE(SetupDiGetDeviceInterfaceDetail(set, itf, &path, 512, nullptr, nullptr));
      out.emplace_back(path, itf.Flags);
    }
    return out;
  }

  // The first element of a fresh set opened on an instance id.
  struct Opened {
    // The starting value tells the destructor that there is nothing to free, as when creating the
    // set failed. Copying an Opened would give two owners of one handle, so it is filled by
    // reference instead of being returned.
    HDEVINFO set = kInvalidSet;
    SP_DEVINFO_DATA device;
    ~Opened() {
      if (set != kInvalidSet) SetupDiDestroyDeviceInfoList(set);
    }
  };
  // Returns void because gtest's fatal assertions need it, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE. The set is stored in out before the id is opened; if that step fails,
  // the destructor still frees the set.
  static void Open(const std::wstring& id, Opened& out) {
    out.set = SetupDiCreateDeviceInfoList(nullptr);
    ASSERT_NE(out.set, kInvalidSet);
    ASSERT_TRUE(SetupDiOpenDeviceInfo(out.set, id, 0, &out.device)) << plat::GetLastError();
  }

 private:
  // Number of open sets at the end of SetUp.
  int m_sets = 0;
};

// --- Sets ------------------------------------------------------------------------

struct ListCase {
  const char* what;
  // Null means no class filter, which has to go with DIGCF_ALLCLASSES. With DIGCF_DEVICEINTERFACE
  // it is read as an interface class, otherwise as a setup class.
  const plat::Guid* cls;
  const wchar_t* enumerator;
  uint32_t flags;
  std::vector<std::wstring> ids;  // elements, in order
};

TEST_F(DevTest, SetsHoldWhatTheFlagsSelect) {
  // The rows vary one filter at a time. The same LAN interface class gives one adapter with
  // DIGCF_PRESENT, two without it, and none once DIGCF_DEVICEINTERFACE is dropped, as no node has
  // that GUID as its setup class. The last row passes "usb" in lower case to show that enumerator
  // names match regardless of case.
  const ListCase cases[] = {
      {"present COM-port interfaces",
       &model::kInterfaceComPort,
       nullptr,
       DIGCF_PRESENT | DIGCF_DEVICEINTERFACE,
       {kAppPortId, kPcUiId}},
      {"present LAN interfaces: the disabled adapter's is not active",
       &model::kInterfaceNdisLan,
       nullptr,
       DIGCF_PRESENT | DIGCF_DEVICEINTERFACE,
       {kNic1Id}},
      {"LAN interfaces, active or not",
       &model::kInterfaceNdisLan,
       nullptr,
       DIGCF_DEVICEINTERFACE,
       {kNic1Id, kNic2Id}},
      {"present nodes of the Net class: disabled ones are present",
       &model::kClassNet,
       nullptr,
       DIGCF_PRESENT | DIGCF_PROFILE,
       {kNic1Id, kNic2Id}},
      {"an interface class taken as a setup class selects nothing",
       &model::kInterfaceNdisLan,
       nullptr,
       DIGCF_PROFILE,
       {}},
      {"every present node",
       nullptr,
       nullptr,
       DIGCF_PRESENT | DIGCF_ALLCLASSES,
       {kCompositeId, kModemId, kAppPortId, kPcUiId, kCdromId, kNic1Id, kNic2Id}},
      {"one enumerator", nullptr, L"USBSTOR", DIGCF_ALLCLASSES, {kCdromId}},
      {"enumerator and class", &model::kClassPorts, L"usb", DIGCF_PROFILE, {kAppPortId, kPcUiId}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HDEVINFO set = SetupDiGetClassDevs(c.cls, c.enumerator, c.flags);
    // A selection that matches nothing still yields a valid, empty set; kInvalidSet is kept for
    // refused or failed calls.
    ASSERT_NE(set, kInvalidSet);
    // Has to come before Elements, whose enumeration leaves kNoMoreItems as the last error.
    EXPECT_EQ(plat::GetLastError(), err::kSuccess);
    EXPECT_EQ(Elements(set), c.ids);
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
  }

  // A null class needs DIGCF_ALLCLASSES.
  EXPECT_EQ(SetupDiGetClassDevs(nullptr, nullptr, DIGCF_PRESENT), kInvalidSet);
  EXPECT_EQ(plat::GetLastError(), err::kInvalidParameter);
}

TEST_F(DevTest, UnpluggedNodesStayInTheClassButLeaveThePresentLists) {
  // Unplugs the whole group at once, which takes both port nodes away while they stay registered.
  ASSERT_EQ(model::SetGroupPresent(L"huawei", false), err::kSuccess);

  // Without DIGCF_PRESENT the set takes registered nodes whether plugged in or not. The second set
  // below differs only in that flag.
  HDEVINFO all = SetupDiGetClassDevs(&model::kClassPorts, nullptr, DIGCF_PROFILE);
  EXPECT_EQ(Elements(all), (std::vector<std::wstring>{kAppPortId, kPcUiId}));
  SetupDiDestroyDeviceInfoList(all);

  HDEVINFO present = SetupDiGetClassDevs(&model::kClassPorts, nullptr, DIGCF_PRESENT);
  EXPECT_TRUE(Elements(present).empty());
  SetupDiDestroyDeviceInfoList(present);

  // Their interfaces are registered, marked removed.
  HDEVINFO interfaces =
      SetupDiGetClassDevs(&model::kInterfaceComPort, nullptr, DIGCF_DEVICEINTERFACE);
  const auto listed = Interfaces(interfaces, model::kInterfaceComPort);
  // Fatal, so that listed[1] below stays in range. Index 1 is the PC UI port, which follows the
  // application port.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1].first, kPcUiPath);
  EXPECT_EQ(listed[1].second, SPINT_REMOVED);
  SetupDiDestroyDeviceInfoList(interfaces);
}

TEST_F(DevTest, SetsAreSnapshotsAndHandlesDieWithThem) {
  HDEVINFO set = SetupDiGetClassDevs(&model::kInterfaceComPort, nullptr,
                                     DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  ASSERT_NE(set, kInvalidSet);
  // A device that arrives later is not in the set taken before.
  ASSERT_EQ(model::AddDevice(model::MakeComPort(L"USB\\VID_19D2&PID_0031&MI_01\\6&1&0&0001",
                                                L"ZTE NMEA Device", L"COM9", "/dev/null")),
            err::kSuccess);
  // The set's elements were fixed when it was made: still two ports, although the model now has a
  // third.
  EXPECT_EQ(Elements(set), (std::vector<std::wstring>{kAppPortId, kPcUiId}));
  EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));

  // The handle is now stale. Enumerating with it and destroying it a second time must both fail
  // with kInvalidHandle, and the kInvalidSet constant is refused too.
  SP_DEVINFO_DATA d;
  EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 0, &d));
  EXPECT_EQ(plat::GetLastError(), err::kInvalidHandle);
  EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set));
  EXPECT_EQ(plat::GetLastError(), err::kInvalidHandle);
  EXPECT_FALSE(SetupDiDestroyDeviceInfoList(kInvalidSet));
}

// --- Interfaces and their details --------------------------------------------------

TEST_F(DevTest, InterfaceDetailGivesThePathAndItsNode) {
  HDEVINFO set = SetupDiGetClassDevs(&model::kInterfaceComPort, nullptr,
                                     DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  ASSERT_NE(set, kInvalidSet);
  SP_DEVICE_INTERFACE_DATA itf;
  // Index 1 picks the PC UI port, since the application port comes first in this set.
  ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, model::kInterfaceComPort, 1, &itf));
  EXPECT_EQ(itf.InterfaceClassGuid, model::kInterfaceComPort);
  EXPECT_EQ(itf.Flags, SPINT_ACTIVE);

  // The size query: 122 with the size, and the node all the same.
  uint32_t required = 0;
  SP_DEVINFO_DATA device;
  // A null buffer with capacity 0 makes this a size query. It returns false, yet both outputs are
  // filled, and the node it gives is used for the rest of the test.
  EXPECT_FALSE(SetupDiGetDeviceInterfaceDetail(set, itf, nullptr, 0, &required, &device));
  EXPECT_EQ(plat::GetLastError(), err::kInsufficientBuffer);
  // Sizes count the terminating null, so a path of n characters requires n + 1.
  EXPECT_EQ(required, kPcUiPath.size() + 1);
  EXPECT_EQ(device.ClassGuid, model::kClassPorts);
  std::wstring id;
  EXPECT_TRUE(SetupDiGetDeviceInstanceId(set, device, &id, 512, nullptr));
  EXPECT_EQ(id, kPcUiId);

  std::wstring path = L"untouched";
  // One short of the required size must fail and leave the text alone, while exactly the required
  // size below must succeed. Together they pin the limit from both sides.
  EXPECT_FALSE(SetupDiGetDeviceInterfaceDetail(set, itf, &path, required - 1, nullptr, nullptr));
  EXPECT_EQ(path, L"untouched");
  EXPECT_TRUE(SetupDiGetDeviceInterfaceDetail(set, itf, &path, required, nullptr, nullptr));
  EXPECT_EQ(path, kPcUiPath);

  // Interfaces of one element only; past the end.
  SP_DEVICE_INTERFACE_DATA first;
  // With an element given, the index counts within that element. The interface found at 1 in the
  // whole set is therefore at 0 here, and 1 is already past the end.
  EXPECT_TRUE(SetupDiEnumDeviceInterfaces(set, &device, model::kInterfaceComPort, 0, &first));
  // Equal Reserved values show that both enumerations reached the same interface entry.
  EXPECT_EQ(first.Reserved, itf.Reserved);
  EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, &device, model::kInterfaceComPort, 1, &first));
  EXPECT_EQ(plat::GetLastError(), err::kNoMoreItems);
  EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, model::kInterfaceModem, 0, &first));
  EXPECT_EQ(plat::GetLastError(), err::kNoMoreItems);

  // The instance id's own capacity rule.
  EXPECT_FALSE(SetupDiGetDeviceInstanceId(set, device, &id, 10, &required));
  EXPECT_EQ(plat::GetLastError(), err::kInsufficientBuffer);
  EXPECT_EQ(required, kPcUiId.size() + 1);
  SetupDiDestroyDeviceInfoList(set);
}

TEST_F(DevTest, OpeningAnInterfaceByPath) {
  HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr);
  ASSERT_NE(set, kInvalidSet);
  SP_DEVICE_INTERFACE_DATA itf;

  // Paths compare without regard to case; the set keeps the platform's.
  std::wstring upper = kPcUiPath;
  for (auto& c : upper) c = static_cast<wchar_t>(towupper(c));
  ASSERT_TRUE(SetupDiOpenDeviceInterface(set, upper, 0, &itf));
  EXPECT_EQ(itf.InterfaceClassGuid, model::kInterfaceComPort);
  std::wstring path;
  SP_DEVINFO_DATA device;
  // Opening the interface also brought its node into the set, so the device filled in here can be
  // used for property reads without opening it by id.
  ASSERT_TRUE(SetupDiGetDeviceInterfaceDetail(set, itf, &path, 512, nullptr, &device));
  EXPECT_EQ(path, kPcUiPath);
  std::wstring text;
  EXPECT_TRUE(SetupDiGetDeviceRegistryProperty(set, device, SPDRP_DEVICEDESC, nullptr, &text, 512,
                                               nullptr));
  EXPECT_EQ(text, kPcUiDescription);

  EXPECT_FALSE(SetupDiOpenDeviceInterface(set, L"\\\\?\\usb#nothing#{0}", 0, &itf));
  EXPECT_EQ(plat::GetLastError(), ERROR_NO_SUCH_DEVICE_INTERFACE);
  SP_DEVINFO_DATA none;
  EXPECT_FALSE(SetupDiOpenDeviceInfo(set, L"USB\\VID_0000&PID_0000\\0", 0, &none));
  EXPECT_EQ(plat::GetLastError(), ERROR_NO_SUCH_DEVINST);

  // An unplugged device's interface still opens, marked removed, and its
  // node still answers for its properties.
  ASSERT_EQ(model::SetDevicePresent(kPcUiId, false), err::kSuccess);
  // Opened again from the same set to get fresh flags; the itf filled earlier described the
  // interface while it was plugged in.
  ASSERT_TRUE(SetupDiOpenDeviceInterface(set, kPcUiPath, 0, &itf));
  EXPECT_EQ(itf.Flags, SPINT_REMOVED);
  EXPECT_TRUE(SetupDiGetDeviceRegistryProperty(set, device, SPDRP_FRIENDLYNAME, nullptr, &text, 512,
                                               nullptr));
  EXPECT_EQ(text, kPcUiDescription + L" (COM5)");

  // A node removed from the machine does not.
  ASSERT_EQ(model::RemoveDevice(kPcUiId), err::kSuccess);
  // The set and its element still exist, but the node behind them is gone. The read fails instead
  // of answering from an earlier copy.
  EXPECT_FALSE(SetupDiGetDeviceRegistryProperty(set, device, SPDRP_DEVICEDESC, nullptr, &text, 512,
                                                nullptr));
  EXPECT_EQ(plat::GetLastError(), ERROR_NO_SUCH_DEVINST);
  SetupDiDestroyDeviceInfoList(set);
}

// --- Properties ------------------------------------------------------------------

struct PropertyCase {
  uint32_t property;
  // When this is not 0, type and text are ignored and the caller's buffer is expected to stay
  // unchanged.
  uint32_t error;  // 0: read
  uint32_t type;
  std::wstring text;
};

TEST_F(DevTest, RegistryPropertiesOfANode) {
  Opened pcui;
  ASSERT_NO_FATAL_FAILURE(Open(kPcUiId, pcui));
  const model::Device node = Node(kPcUiId);
  // Guards the SPDRP_DRIVER row, whose expected text comes from the model: an empty key there
  // would prove nothing.
  ASSERT_FALSE(node.driverKey.empty());
  using namespace std::string_literals;
  // The hardware id needs the s suffix. Built from a plain pointer, the wide string would stop at
  // the first null and lose the two that end a REG_MULTI_SZ list.
  const PropertyCase cases[] = {
      {SPDRP_DEVICEDESC, 0, REG_SZ, kPcUiDescription},
      {SPDRP_FRIENDLYNAME, 0, REG_SZ, kPcUiDescription + L" (COM5)"},
      {SPDRP_HARDWAREID, 0, REG_MULTI_SZ, L"USB\\VID_12D1&PID_1001&MI_02\0\0"s},
      {SPDRP_CLASS, 0, REG_SZ, L"Ports"},
      {SPDRP_CLASSGUID, 0, REG_SZ, L"{4D36E978-E325-11CE-BFC1-08002BE10318}"},
      {SPDRP_DRIVER, 0, REG_SZ, node.driverKey},
      {SPDRP_ENUMERATOR_NAME, 0, REG_SZ, L"USB"},
      // Values the node does not have.
      {SPDRP_MFG, err::kInvalidData, 0, L""},
      {SPDRP_COMPATIBLEIDS, err::kInvalidData, 0, L""},
      {SPDRP_LOCATION_INFORMATION, err::kInvalidData, 0, L""},
      {SPDRP_MAXIMUM_PROPERTY, ERROR_INVALID_REG_PROPERTY, 0, L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.property);
    uint32_t type = 0;
    uint32_t required = 0;
    // A marker text, so that a failing call which still writes to the buffer is noticed.
    std::wstring text = L"before";
    const bool ok = SetupDiGetDeviceRegistryProperty(pcui.set, pcui.device, c.property, &type,
                                                     &text, 512, &required);
    if (c.error != 0) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(plat::GetLastError(), c.error);
      EXPECT_EQ(text, L"before");
      continue;
    }
    ASSERT_TRUE(ok) << plat::GetLastError();
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(text, c.text);
    // A REG_SZ text excludes its terminator, so one is added: "Ports" has 5 characters and
    // requires 6. The multi-string already carries its nulls in the text, 27 characters plus 2,
    // and requires 29.
    EXPECT_EQ(required, c.text.size() + (c.type == REG_SZ ? 1 : 0));

    // Too small a buffer: 122, the size, and the text left alone.
    std::wstring small = L"before";
    EXPECT_FALSE(SetupDiGetDeviceRegistryProperty(pcui.set, pcui.device, c.property, nullptr,
                                                  &small, required - 1, nullptr));
    EXPECT_EQ(plat::GetLastError(), err::kInsufficientBuffer);
    EXPECT_EQ(small, L"before");
  }

  // Class name and GUID of the other kinds.
  Opened nic;
  ASSERT_NO_FATAL_FAILURE(Open(kNic2Id, nic));
  std::wstring text;
  EXPECT_TRUE(SetupDiGetDeviceRegistryProperty(nic.set, nic.device, SPDRP_CLASS, nullptr, &text,
                                               512, nullptr));
  EXPECT_EQ(text, L"Net");
  EXPECT_EQ(nic.device.ClassGuid, model::kClassNet);
}

TEST_F(DevTest, PropertiesAreReadAfresh) {
  Opened pcui;
  ASSERT_NO_FATAL_FAILURE(Open(kPcUiId, pcui));
  model::Device node = Node(kPcUiId);
  // Changes only the local copy; the machine sees it after UpdateDevice. The set was opened before
  // that, so reading the new text shows that a set fixes its membership, not its property values.
  node.description = L"HUAWEI Mobile Connect - 3G PC UI Interface #2";
  ASSERT_EQ(model::UpdateDevice(node), err::kSuccess);
  std::wstring text;
  EXPECT_TRUE(SetupDiGetDeviceRegistryProperty(pcui.set, pcui.device, SPDRP_DEVICEDESC, nullptr,
                                               &text, 512, nullptr));
  EXPECT_EQ(text, node.description);
}

// --- Driver and hardware keys ------------------------------------------------------

std::wstring QueryText(plat::reg::HKEY key, const std::wstring& name) {
  uint32_t type = 0;
  uint32_t size = 0;
  if (plat::reg::QueryValue(key, name, &type, nullptr, &size) != 0) return L"<missing>";
  std::string data(size, '\0');
  if (plat::reg::QueryValue(key, name, &type, data.data(), &size) != 0) return L"<unreadable>";
  return plat::reg::DecodeString(data.data(), size);
}

TEST_F(DevTest, DriverAndHardwareKeysHoldTheModelsValues) {
  Opened pcui;
  ASSERT_NO_FATAL_FAILURE(Open(kPcUiId, pcui));
  plat::reg::HKEY key = SetupDiOpenDevRegKey(pcui.set, pcui.device, DICS_FLAG_GLOBAL, 0, DIREG_DRV,
                                             plat::reg::kQueryValue);
  ASSERT_NE(key, plat::reg::kNull) << std::hex << plat::GetLastError();
  EXPECT_EQ(QueryText(key, L"DriverVersion"), L"2.0.6.701");
  EXPECT_EQ(QueryText(key, L"DriverDate"), L"5-18-2010");
  EXPECT_EQ(QueryText(key, L"ProviderName"), L"Huawei Technologies Co., Ltd.");
  plat::reg::CloseKey(key);

  // DIREG_DEV opens the hardware key, which holds the port name, where DIREG_DRV above opened the
  // driver key with the version data.
  key = SetupDiOpenDevRegKey(pcui.set, pcui.device, DICS_FLAG_GLOBAL, 0, DIREG_DEV,
                             plat::reg::kQueryValue);
  ASSERT_NE(key, plat::reg::kNull) << std::hex << plat::GetLastError();
  EXPECT_EQ(QueryText(key, L"PortName"), L"COM5");
  plat::reg::CloseKey(key);

  // A network adapter's driver key names its configuration GUID.
  Opened nic;
  ASSERT_NO_FATAL_FAILURE(Open(kNic1Id, nic));
  key = SetupDiOpenDevRegKey(nic.set, nic.device, DICS_FLAG_GLOBAL, 0, DIREG_DRV,
                             plat::reg::kQueryValue);
  ASSERT_NE(key, plat::reg::kNull);
  EXPECT_EQ(QueryText(key, L"NetCfgInstanceId"), kNic1Guid);
  plat::reg::CloseKey(key);

  // Unplugged, the values go with the device.
  ASSERT_EQ(model::SetDevicePresent(kPcUiId, false), err::kSuccess);
  key = SetupDiOpenDevRegKey(pcui.set, pcui.device, DICS_FLAG_GLOBAL, 0, DIREG_DRV,
                             plat::reg::kQueryValue);
  // Either outcome is accepted: the key may still open with its values gone, or be gone itself.
  // What must not happen is that the old version is still readable.
  if (key != plat::reg::kNull) {
    EXPECT_EQ(QueryText(key, L"DriverVersion"), L"<missing>");
    plat::reg::CloseKey(key);
  } else {
    EXPECT_EQ(plat::GetLastError(), ERROR_KEY_DOES_NOT_EXIST);
  }

  EXPECT_EQ(
      SetupDiOpenDevRegKey(pcui.set, pcui.device, DICS_FLAG_GLOBAL, 0, 3, plat::reg::kQueryValue),
      plat::reg::kNull);
  // The device is unplugged by now, yet the unknown key type is what gets reported.
  EXPECT_EQ(plat::GetLastError(), err::kInvalidParameter);
}

// --- Status and state changes ------------------------------------------------------

TEST_F(DevTest, NodeStatusAndProblem) {
  struct Case {
    const std::wstring* id;
    uint32_t result;
    uint32_t problem;
    bool started;
  };
  // Both changes are made before the table runs, giving four states: working, disabled, another
  // problem, and absent.
  ASSERT_EQ(model::SetDeviceProblem(kAppPortId, CM_PROB_HARDWARE_DISABLED), err::kSuccess);
  ASSERT_EQ(model::SetDevicePresent(kCdromId, false), err::kSuccess);
  const Case cases[] = {
      {&kPcUiId, CR_SUCCESS, 0, true},
      {&kNic2Id, CR_SUCCESS, CM_PROB_DISABLED, false},
      {&kAppPortId, CR_SUCCESS, CM_PROB_HARDWARE_DISABLED, false},
      {&kCdromId, CR_NO_SUCH_DEVNODE, 0, false},
  };
  for (const auto& c : cases) {
    Opened node;
    // Opening by id works for the absent drive as well, so its handle can be passed to the status
    // call.
    ASSERT_NO_FATAL_FAILURE(Open(*c.id, node));
    // Odd starting values, so that a problem of 0 on a working node must really have been written
    // by the call.
    uint32_t status = 0xDEAD;
    uint32_t problem = 0xDEAD;
    ASSERT_EQ(CM_Get_DevNode_Status(&status, &problem, node.device.DevInst, 0), c.result);
    // After a failure the outputs carry no expectation.
    if (c.result != CR_SUCCESS) continue;
    EXPECT_EQ(problem, c.problem);
    EXPECT_EQ((status & DN_STARTED) != 0, c.started);
    EXPECT_EQ((status & DN_HAS_PROBLEM) != 0, c.problem != 0);
  }

  uint32_t status = 0;
  uint32_t problem = 0;
  EXPECT_EQ(CM_Get_DevNode_Status(&status, &problem, 0xFFFFFF, 0), CR_INVALID_DEVNODE);
  EXPECT_EQ(CM_Get_DevNode_Status(nullptr, &problem, 1, 0), CR_INVALID_POINTER);

  // Locating: present nodes, or phantoms too; one handle per node.
  Opened pcui;
  ASSERT_NO_FATAL_FAILURE(Open(kPcUiId, pcui));
  uint32_t devInst = 0;
  EXPECT_EQ(CM_Locate_DevNode(&devInst, kPcUiId, CM_LOCATE_DEVNODE_NORMAL), CR_SUCCESS);
  // Locating a node gives the same handle as opening it through a set, so the two families of
  // calls can be mixed.
  EXPECT_EQ(devInst, pcui.device.DevInst);
  EXPECT_EQ(CM_Locate_DevNode(&devInst, kCdromId, CM_LOCATE_DEVNODE_NORMAL), CR_NO_SUCH_DEVNODE);
  EXPECT_EQ(CM_Locate_DevNode(&devInst, kCdromId, CM_LOCATE_DEVNODE_PHANTOM), CR_SUCCESS);
}

TEST_F(DevTest, ClassInstallerEnablesAndDisablesTheNode) {
  Opened pcui;
  ASSERT_NO_FATAL_FAILURE(Open(kPcUiId, pcui));

  // Nothing to carry out yet.
  EXPECT_FALSE(SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, pcui.set, &pcui.device));
  EXPECT_EQ(plat::GetLastError(), ERROR_NO_CLASSINSTALL_PARAMS);

  SP_PROPCHANGE_PARAMS params;
  params.ClassInstallHeader.InstallFunction = DIF_PROPERTYCHANGE;
  params.StateChange = DICS_DISABLE;
  params.Scope = DICS_FLAG_GLOBAL;
  // A size other than the structure's is refused. The same parameters pass below with
  // kPropChangeParamsSize.
  EXPECT_FALSE(SetupDiSetClassInstallParams(pcui.set, &pcui.device, &params, 16));
  EXPECT_EQ(plat::GetLastError(), err::kInvalidParameter);
  ASSERT_TRUE(SetupDiSetClassInstallParams(pcui.set, &pcui.device, &params, kPropChangeParamsSize));
  ASSERT_TRUE(SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, pcui.set, &pcui.device));
  EXPECT_EQ(Node(kPcUiId).problem, CM_PROB_DISABLED);

  // The disabled port's interface is no longer active.
  HDEVINFO ports = SetupDiGetClassDevs(&model::kInterfaceComPort, nullptr,
                                       DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  EXPECT_EQ(Elements(ports), (std::vector<std::wstring>{kAppPortId}));
  SetupDiDestroyDeviceInfoList(ports);

  // Parameters of the whole set serve elements without their own.
  ASSERT_TRUE(SetupDiSetClassInstallParams(pcui.set, &pcui.device, nullptr, 0));
  // The null parameters just above cleared the element's own request. Had the disable request
  // stayed there, it would be used ahead of the set-wide enable stored below.
  params.StateChange = DICS_ENABLE;
  // The other scope is used this time, and enabling must clear the problem all the same.
  params.Scope = DICS_FLAG_CONFIGSPECIFIC;
  ASSERT_TRUE(SetupDiSetClassInstallParams(pcui.set, nullptr, &params, kPropChangeParamsSize));
  ASSERT_TRUE(SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, pcui.set, &pcui.device));
  EXPECT_EQ(Node(kPcUiId).problem, 0u);

  // Other requests are not served; a node that is not present cannot change.
  EXPECT_FALSE(SetupDiCallClassInstaller(0x13, pcui.set, &pcui.device));
  EXPECT_EQ(plat::GetLastError(), err::kInvalidParameter);
  ASSERT_EQ(model::SetDevicePresent(kPcUiId, false), err::kSuccess);
  // The set-wide enable parameters are still in place, so this fails because of the absent node
  // and not for lack of parameters.
  EXPECT_FALSE(SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, pcui.set, &pcui.device));
  EXPECT_EQ(plat::GetLastError(), ERROR_NO_SUCH_DEVINST);
  EXPECT_FALSE(Node(kPcUiId).present);
}

TEST_F(DevTest, ChangesAreAnnounced) {
  // Guards seen, since the subscriber may run on another thread than the test. Both are declared
  // before the subscription, so they are destroyed after it.
  std::mutex lock;
  std::vector<std::pair<model::ChangeKind, std::wstring>> seen;
  auto subscription = model::Subscribe([&](const model::Change& c) {
    std::lock_guard<std::mutex> guard(lock);
    seen.emplace_back(c.kind, c.subject);
  });
  ASSERT_TRUE(subscription);

  Opened nic;
  // This adapter starts out disabled in the fixture, so enabling it is a real change to announce.
  ASSERT_NO_FATAL_FAILURE(Open(kNic2Id, nic));
  SP_PROPCHANGE_PARAMS params;
  params.ClassInstallHeader.InstallFunction = DIF_PROPERTYCHANGE;
  params.StateChange = DICS_ENABLE;
  params.Scope = DICS_FLAG_GLOBAL;
  ASSERT_TRUE(SetupDiSetClassInstallParams(nic.set, &nic.device, &params, kPropChangeParamsSize));
  ASSERT_TRUE(SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, nic.set, &nic.device));

  // The announcement may arrive after the installer call has returned, hence the wait. The whole
  // list is searched because other changes may have been recorded too.
  EXPECT_TRUE(kc::test::WaitUntil([&] {
    std::lock_guard<std::mutex> guard(lock);
    for (const auto& s : seen) {
      if (s.first == model::ChangeKind::kDeviceEnabled && s.second == kNic2Id) return true;
    }
    return false;
  }));
}

// --- Faults ----------------------------------------------------------------------

TEST_F(DevTest, InjectedFaultsReachTheCaller) {
  // A code chosen by the test, so finding it as the last error points to the armed fault.
  constexpr uint32_t kCode = 0x1234;
  Opened pcui;
  ASSERT_NO_FATAL_FAILURE(Open(kPcUiId, pcui));
  std::wstring text;
  SP_DEVINFO_DATA d;
  SP_DEVICE_INTERFACE_DATA itf;
  SP_PROPCHANGE_PARAMS params;
  params.ClassInstallHeader.InstallFunction = DIF_PROPERTYCHANGE;
  params.StateChange = DICS_ENABLE;
  params.Scope = DICS_FLAG_GLOBAL;
  ASSERT_TRUE(SetupDiSetClassInstallParams(pcui.set, nullptr, &params, kPropChangeParamsSize));

  struct Case {
    const char* op;
    // True means the call succeeded. The different return types are reduced to bool so that one
    // loop can check them all.
    std::function<bool()> call;
  };
  const Case cases[] = {
      {"dev.SetupDiGetClassDevs",
       [&] { return SetupDiGetClassDevs(nullptr, nullptr, DIGCF_ALLCLASSES) != kInvalidSet; }},
      {"dev.SetupDiCreateDeviceInfoList",
       [&] { return SetupDiCreateDeviceInfoList(nullptr) != kInvalidSet; }},
      {"dev.SetupDiEnumDeviceInfo", [&] { return SetupDiEnumDeviceInfo(pcui.set, 0, &d); }},
      {"dev.SetupDiOpenDeviceInfo",
       [&] { return SetupDiOpenDeviceInfo(pcui.set, kPcUiId, 0, &d); }},
      {"dev.SetupDiOpenDeviceInterface",
       [&] { return SetupDiOpenDeviceInterface(pcui.set, kPcUiPath, 0, &itf); }},
      {"dev.SetupDiEnumDeviceInterfaces",
       [&] {
         return SetupDiEnumDeviceInterfaces(pcui.set, nullptr, model::kInterfaceComPort, 0, &itf);
       }},
      {"dev.SetupDiGetDeviceInterfaceDetail",
       [&] {
         // itf is still unfilled here, because the calls that would fill it are made to fail as
         // well. The armed code must come back regardless of the argument.
         return SetupDiGetDeviceInterfaceDetail(pcui.set, itf, &text, 512, nullptr, nullptr);
       }},
      {"dev.SetupDiGetDeviceInstanceId",
       [&] { return SetupDiGetDeviceInstanceId(pcui.set, pcui.device, &text, 512, nullptr); }},
      {"dev.SetupDiGetDeviceRegistryProperty",
       [&] {
         return SetupDiGetDeviceRegistryProperty(pcui.set, pcui.device, SPDRP_DEVICEDESC, nullptr,
                                                 &text, 512, nullptr);
       }},
      {"dev.SetupDiSetClassInstallParams",
       [&] {
         return SetupDiSetClassInstallParams(pcui.set, nullptr, &params, kPropChangeParamsSize);
       }},
      {"dev.SetupDiCallClassInstaller",
       [&] { return SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, pcui.set, &pcui.device); }},
      {"dev.SetupDiOpenDevRegKey",
       [&] {
         plat::reg::HKEY k = SetupDiOpenDevRegKey(pcui.set, pcui.device, DICS_FLAG_GLOBAL, 0,
                                                  DIREG_DRV, plat::reg::kQueryValue);
         // Runs with a null key when the fault works. The loop reads the last error afterwards, so
         // this close must leave it as it was.
         plat::reg::CloseKey(k);
         return k != plat::reg::kNull;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    // Arms a single call, so the order of the cases does not matter as long as each one makes the
    // call it names.
    plat::test::FailNext(c.op, kCode);
    EXPECT_FALSE(c.call());
    EXPECT_EQ(plat::GetLastError(), kCode);
  }
  // The configuration manager answers the armed code as its result.
  uint32_t status = 0;
  uint32_t problem = 0;
  plat::test::FailNext("dev.CM_Get_DevNode_Status", CR_FAILURE);
  // These calls return their code directly, so the last error is not consulted. The repeat
  // succeeds, which shows that the fault was used up by the first call.
  EXPECT_EQ(CM_Get_DevNode_Status(&status, &problem, pcui.device.DevInst, 0), CR_FAILURE);
  EXPECT_EQ(CM_Get_DevNode_Status(&status, &problem, pcui.device.DevInst, 0), CR_SUCCESS);

  // A failing model read reaches the set's maker.
  plat::test::FailNext("model.Load", 1016);
  // The fault sits one layer down, in loading the model. The set call must pass that code on
  // unchanged and make no set.
  EXPECT_EQ(SetupDiGetClassDevs(&model::kClassPorts, nullptr, DIGCF_PRESENT), kInvalidSet);
  EXPECT_EQ(plat::GetLastError(), 1016u);
}

}  // namespace

// COM ports found by their description, their port names, and the eject of
// a storage medium, on devices of the machine model.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/Device/Device.h"
#include "lib/Device/Port.h"
#include "lib/System/Exception.h"
#include "platform/clock/Clock.h"
#include "platform/core/Error.h"
#include "platform/core/Fault.h"
#include "platform/dev/Dev.h"
#include "platform/model/Model.h"
#include "tests/support/Support.h"

namespace {

namespace model = plat::model;
namespace err = plat::err;
using KC::Device::Device;
using KC::Device::Port;

// The PC UI and modem ids share VID and PID and differ only in the MI_ part and the last digits
// (MI_02 with 0002 against MI_00 with 0000), so a search by id has to compare the whole text to
// tell the two apart.
const std::wstring kPcUiId = L"USB\\VID_12D1&PID_1001&MI_02\\6&2A1B3C4D&0&0002";
const std::wstring kPcUiDescription = L"HUAWEI Mobile Connect - 3G PC UI Interface";
const std::wstring kModemId = L"USB\\VID_12D1&PID_1001&MI_00\\6&2A1B3C4D&0&0000";
const std::wstring kSerialId = L"ACPI\\PNP0501\\1";
const std::wstring kBareId = L"USB\\VID_1410&PID_4400&MI_01\\6&5E6F7A8B&0&0001";
const std::wstring kCdromId = L"USBSTOR\\CDROM&VEN_HUAWEI&PROD_MASS_STORAGE&REV_2.31\\7&3A1B2C3D&0";

// The pattern must cover the whole description, so the trailing (.*) is what admits devices with
// more text after "Interface". The group may also match nothing, which is why kPcUiDescription
// itself fits.
constexpr const wchar_t* kDetection = L"HUAWEI Mobile Connect - 3G PC UI Interface(.*)";

// A modem with its PC UI port (COM7), its modem node (COM8) and its virtual
// CD-ROM; a plain serial port (COM1); a port whose hardware key has no
// "PortName".
class PortTest : public kc::test::MachineTest {
 protected:
  // A failed ASSERT ends SetUp early and GoogleTest then skips the test body, so no test runs on a
  // half-built machine.
  void SetUp() override {
    MachineTest::SetUp();
    model::Device pcui = model::MakeComPort(kPcUiId, kPcUiDescription, L"COM7", "/dev/null");
    // The PC UI port, the modem node and the CD-ROM get the same group. The last eject test
    // depends on all three being there, as it checks that ejecting the CD-ROM leaves the other two
    // present.
    pcui.group = L"huawei";
    model::Device modem =
        model::MakeModem(kModemId, L"HUAWEI Mobile Connect - 3G Modem", L"COM8", "/dev/null");
    modem.group = L"huawei";
    model::Device cdrom = model::MakeCdrom(kCdromId, L"HUAWEI Mass Storage USB Device");
    cdrom.group = L"huawei";
    model::Device serial =
        model::MakeComPort(kSerialId, L"Communications Port", L"COM1", "/dev/null");
    model::Device bare = model::MakeComPort(
        kBareId, L"Generic Mobile Connect - 3G Application Interface", L"", "/dev/null");
    for (const auto* d : {&pcui, &modem, &cdrom, &serial, &bare}) {
      ASSERT_EQ(model::AddDevice(*d), err::kSuccess);
    }
  }

  // False covers two states: the model does not know the id, or it knows the device but has it
  // marked as not present. The eject cases for an unplugged and for a removed device therefore
  // expect the same answer.
  static bool Present(const std::wstring& instanceId) {
    model::Device d;
    return model::GetDevice(instanceId, d) == err::kSuccess && d.present;
  }

  // The search runs in the Device constructor with FindPresent, so the CD-ROM must be in the model
  // and plugged in when this is called. A test that wants it gone has to build the object first
  // and remove the device afterwards.
  static std::unique_ptr<Device> Cdrom(const std::wstring& instanceId) {
    return std::make_unique<Device>(model::kClassCdrom, model::kInterfaceCdrom,
                                    KC::Device::FindPresent, KC::Device::MatchInstanceId,
                                    instanceId);
  }
};

// --- Finding a port ----------------------------------------------------------------

TEST_F(PortTest, InterfaceClassGuids) {
  EXPECT_EQ(model::GuidText(KC::Device::GUID_DEVINTERFACE_COMPORT),
            L"{86E0D1E0-8089-11D0-9CE4-08003E301F73}");
  EXPECT_EQ(model::GuidText(KC::Device::GUID_DEVINTERFACE_MODEM),
            L"{2C7089AA-2E0E-11D1-B114-00C04FC2AAE4}");
}

// An empty `found` means that the constructor must throw. A pattern that fails to compile ends in
// the same exception and the same log entry as one that matches nothing, so callers cannot tell
// the two apart by these.
TEST_F(PortTest, FoundByTheWholeDescriptionAsPattern) {
  struct Case {
    const char* what;
    std::wstring pattern;
    std::wstring found;  // empty: nothing matches
  };
  const Case cases[] = {
      {"detection pattern", kDetection, kPcUiId},
      {"case is ignored", L"huawei mobile connect - 3g pc ui interface(.*)", kPcUiId},
      {"exact description", L"Communications Port", kSerialId},
      {"a part of the description is not enough", L"HUAWEI Mobile Connect", L""},
      {"a modem is not a COM port", L"HUAWEI Mobile Connect - 3G Modem", L""},
      {"the CD-ROM is not a COM port", L"HUAWEI Mass Storage USB Device", L""},
      {"no such device", L"ZTE Proprietary USB Modem(.*)", L""},
      {"a pattern that does not compile", L"HUAWEI Mobile Connect - 3G PC UI Interface(", L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Created anew for each case, so the count of exactly one entry below is not mixed with
    // entries of earlier cases.
    kc::test::LogCapture log;
    if (c.found.empty()) {
      EXPECT_THROW(Port(KC::Device::FindPresent, KC::Device::MatchDescriptionRegex, c.pattern),
                   KC::Exception);
      EXPECT_EQ(log.Count(L"Could not find device."), 1u);
      continue;
    }
    Port port(KC::Device::FindPresent, KC::Device::MatchDescriptionRegex, c.pattern);
    EXPECT_EQ(port.GetInstanceId(), c.found);
    // The interface path spells the class GUID in lower case, while GuidText gives upper case;
    // this search is case-sensitive and needs the lower-case form.
    EXPECT_NE(port.GetInterfacePath().find(L"{86e0d1e0-8089-11d0-9ce4-08003e301f73}"),
              std::wstring::npos);
    EXPECT_TRUE(port.IsPresent());
  }
}

TEST_F(PortTest, OtherMatchModesPassThrough) {
  Port byId(KC::Device::FindPresent, KC::Device::MatchInstanceId, kSerialId);
  EXPECT_EQ(byId.GetDescription(), L"Communications Port");
  // A port that went away is not found.
  ASSERT_EQ(model::SetDevicePresent(kPcUiId, false), err::kSuccess);
  EXPECT_THROW(Port(KC::Device::FindPresent, KC::Device::MatchDescriptionRegex, kDetection),
               KC::Exception);
  // The interface class is no setup class: every device of it finds nothing.
  EXPECT_THROW(Port(KC::Device::FindAny, KC::Device::MatchInstanceId, kSerialId), KC::Exception);
}

// --- Port names ---------------------------------------------------------------------

TEST_F(PortTest, PortNameFromTheHardwareKey) {
  // The member call and the static one taking a Device must agree. The static form also serves
  // devices that are no Port, as the modem test shows.
  Port pcui(KC::Device::FindPresent, KC::Device::MatchDescriptionRegex, kDetection);
  EXPECT_EQ(pcui.GetPortName(), L"COM7");
  EXPECT_EQ(Port::GetPortName(pcui), L"COM7");

  Port serial(KC::Device::FindPresent, KC::Device::MatchInstanceId, kSerialId);
  EXPECT_EQ(serial.GetPortName(), L"COM1");

  // Read afresh: a new name is seen at once.
  model::Device node;
  // Only the model is changed, by altering `node` and handing it back with UpdateDevice. The
  // `pcui` object was built while the name was still COM7, so its answer of COM12 shows that the
  // name is not kept from construction.
  ASSERT_EQ(model::GetDevice(kPcUiId, node), err::kSuccess);
  node.portName = L"COM12";
  ASSERT_EQ(model::UpdateDevice(node), err::kSuccess);
  EXPECT_EQ(pcui.GetPortName(), L"COM12");
}

TEST_F(PortTest, MissingPortNameGivesEmptyText) {
  // The key exists, the value does not.
  Port bare(KC::Device::FindPresent, KC::Device::MatchInstanceId, kBareId);
  EXPECT_EQ(bare.GetPortName(), L"");

  // An unplugged port's values leave the registry.
  Port pcui(KC::Device::FindPresent, KC::Device::MatchDescriptionRegex, kDetection);
  // The port is unplugged only after `pcui` was built, since a FindPresent search would no longer
  // find it. The existing object stays usable and answers with empty text instead of throwing.
  ASSERT_EQ(model::SetDevicePresent(kPcUiId, false), err::kSuccess);
  EXPECT_EQ(pcui.GetPortName(), L"");
}

TEST_F(PortTest, PortNameOfADeviceOfTheModemClass) {
  // A plain Device is used because Port searches COM ports only and would throw for this
  // description. The modem GUID is passed both as the class and as the interface, unlike in
  // Cdrom(), where the two are separate constants.
  const Device modem(KC::Device::GUID_DEVINTERFACE_MODEM, KC::Device::GUID_DEVINTERFACE_MODEM,
                     KC::Device::FindPresent, KC::Device::MatchDescriptionRegex,
                     L"HUAWEI Mobile Connect - 3G Modem");
  EXPECT_EQ(Port::GetPortName(modem), L"COM8");
}

// --- Eject ----------------------------------------------------------------------------

TEST_F(PortTest, EjectCases) {
  struct Case {
    const char* what;
    std::string mediaPath;  // of the CD-ROM; set: a native drive
    bool ejectPort;         // eject the PC UI port instead of a CD-ROM
    // Runs after the Device object is built and just before Eject, with the instance id and
    // interface path of the case's device, so it can arm faults or change the model under an
    // object that already exists.
    std::function<void(const std::wstring& id, const std::wstring& path)> before;
    bool ejected;
    // Kept apart from `ejected` because a failed eject does not imply that the device is still
    // there: unplugged and removed devices expect false for both.
    bool presentAfter;
  };
  // Cases without preparation still need a callable here, as calling an empty std::function would
  // throw std::bad_function_call.
  const auto nothing = [](const std::wstring&, const std::wstring&) {};
  const Case cases[] = {
      {"CD-ROM, with a stale last error on the thread", "", false,
       [](const std::wstring&, const std::wstring&) { plat::SetLastError(1234); }, true, false},
      {"write access refused, read-only accepted", "", false,
       [](const std::wstring&, const std::wstring& path) { plat::test::RefuseWriteAccess(path); },
       true, false},
      {"first open fails, the retry works", "", false,
       [](const std::wstring&, const std::wstring&) {
         // One failure hits only the first open. Together with the next case, where two failures
         // make Eject give up, this fixes the number of attempts at two.
         plat::test::FailNext("dev.OpenInterface", err::kSharingViolation);
       },
       true, false},
      {"both opens fail", "", false,
       [](const std::wstring&, const std::wstring&) {
         plat::test::FailNext("dev.OpenInterface", err::kAccessDenied, 2);
       },
       false, true},
      {"eject request refused", "", false,
       [](const std::wstring&, const std::wstring&) {
         // The open succeeds here and only the request on the handle fails, so this case also
         // checks, through the handle count below, that the handle is closed on the error path.
         plat::test::FailNext("dev.EjectMedia", err::kGenFailure);
       },
       false, true},
      {"device unplugged", "", false,
       [](const std::wstring& id, const std::wstring&) {
         ASSERT_EQ(model::SetDevicePresent(id, false), err::kSuccess);
       },
       false, false},
      {"device removed", "", false,
       [](const std::wstring& id, const std::wstring&) {
         ASSERT_EQ(model::RemoveDevice(id), err::kSuccess);
       },
       false, false},
      {"device disabled", "", false,
       [](const std::wstring& id, const std::wstring&) {
         // A disabled device differs from an unplugged one: the eject fails, yet the model still
         // reports it as present.
         ASSERT_EQ(model::SetDeviceEnabled(id, false), err::kSuccess);
       },
       false, true},
      {"a COM port has no medium", "", true, nothing, false, true},
      {"native drive missing", "/nonexistent/kc-sr9", false, nothing, false, true},
      {"native device refuses the request", "/dev/null", false, nothing, false, true},
  };
  // Gives each CD-ROM case an id of its own, from PROD_CASE_1 to PROD_CASE_10. Devices of earlier
  // cases stay in the model, so a repeated id could pick up their state. The COM port case uses
  // the fixture's port and does not advance the counter.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<Device> device;
    std::wstring id = kPcUiId;
    if (c.ejectPort) {
      device = std::make_unique<Port>(KC::Device::FindPresent, KC::Device::MatchInstanceId, id);
    } else {
      id = L"USBSTOR\\CDROM&VEN_TEST&PROD_CASE_" + std::to_wstring(++n) + L"\\7&1&0";
      model::Device cdrom = model::MakeCdrom(id, L"Test CD-ROM");
      cdrom.mediaPath = c.mediaPath;
      ASSERT_EQ(model::AddDevice(cdrom), err::kSuccess);
      device = Cdrom(id);
    }
    // An ASSERT inside the lambda returns only from the lambda; this wrapper makes such a failure
    // end the test as well. The interface path is read before the lambda runs, while the device is
    // still plugged in.
    ASSERT_NO_FATAL_FAILURE(c.before(id, device->GetInterfacePath()));
    EXPECT_EQ(device->Eject(), c.ejected);
    EXPECT_EQ(Present(id), c.presentAfter);
    EXPECT_EQ(plat::test::OpenInterfaceHandles(), 0) << "a handle was left open";
    // Drops faults that Eject did not use up, which would otherwise strike in the next case.
    plat::test::ClearFaults();
  }
}

// The longest path that can be ejected has 1023 characters, which with a terminating zero makes
// 1024. Longer paths must make Eject fail and leave the device present.
TEST_F(PortTest, EjectPathFitsTheBuffer) {
  // A CD-ROM whose interface path has `length` characters.
  const auto cdromWithPath = [](size_t length) {
    // Head and tail have 27 and 39 characters, so a length of 1022 is filled up with 956 times
    // "x". The length must be at least 66, or the unsigned subtraction below would wrap around.
    const std::wstring head = L"\\\\?\\usbstor#cdrom&ven_long#";
    const std::wstring tail = L"#{53f56308-b6bf-11d0-94f2-00a0c91efb8b}";
    const std::wstring id = L"USBSTOR\\CDROM&VEN_LONG\\" + std::to_wstring(length);
    model::Device cdrom = model::MakeCdrom(id, L"Long CD-ROM");
    cdrom.interfaces = {model::DeviceInterface{
        model::kInterfaceCdrom,
        head + std::wstring(length - head.size() - tail.size(), L'x') + tail}};
    // ASSERT_EQ cannot be used here, since it returns without a value and this lambda returns the
    // id.
    EXPECT_EQ(model::AddDevice(cdrom), err::kSuccess);
    return id;
  };
  struct Case {
    size_t length;
    bool ejected;
  };
  for (const Case& c : {Case{1022, true}, Case{1023, true}, Case{1024, false}, Case{1025, false},
                        Case{4000, false}}) {
    SCOPED_TRACE(c.length);
    const std::wstring id = cdromWithPath(c.length);
    const auto device = Cdrom(id);
    // Makes sure the device reports the path in full, even at 4000 characters. A false from Eject
    // then comes from its own limit and not from a path cut short earlier.
    ASSERT_EQ(device->GetInterfacePath().size(), c.length);
    EXPECT_EQ(device->Eject(), c.ejected);
    EXPECT_EQ(Present(id), !c.ejected);
  }
}

TEST_F(PortTest, EjectTakesTheModemsCdromAwayAndAnnouncesIt) {
  std::mutex lock;
  std::vector<std::pair<model::ChangeKind, std::wstring>> seen;
  // The callback refers to `lock` and `seen`, which are declared before the subscription and so
  // are destroyed after it. Keep that order. Both the callback and the check at the end take the
  // lock before touching `seen`.
  auto subscription = model::Subscribe([&](const model::Change& c) {
    std::lock_guard<std::mutex> guard(lock);
    seen.emplace_back(c.kind, c.subject);
  });
  ASSERT_TRUE(subscription);

  const auto cdrom = Cdrom(kCdromId);
  EXPECT_TRUE(cdrom->Eject());
  EXPECT_FALSE(cdrom->IsPresent());
  EXPECT_FALSE(Present(kCdromId));
  // The rest of the modem stays.
  EXPECT_TRUE(Present(kPcUiId));
  EXPECT_TRUE(Present(kModemId));
  // Nothing is left to eject.
  EXPECT_FALSE(cdrom->Eject());

  // Polls for the removal instead of looking once, so the announcement may arrive after Eject has
  // returned. Other changes may be in the list too; only one with this kind and this id counts.
  EXPECT_TRUE(kc::test::WaitUntil([&] {
    std::lock_guard<std::mutex> guard(lock);
    for (const auto& s : seen) {
      if (s.first == model::ChangeKind::kDeviceRemoved && s.second == kCdromId) return true;
    }
    return false;
  }));
}

// --- The platform's interface handles ---------------------------------------------------

TEST_F(PortTest, InterfaceHandles) {
  using namespace plat::dev;
  const auto cdrom = Cdrom(kCdromId);
  const std::wstring path = cdrom->GetInterfacePath();

  struct OpenCase {
    const char* what;
    std::wstring path;
    uint32_t access;
    uint32_t error;  // 0: opens
  };
  // The refusal stays in force for the whole table: asking for write access fails, while the
  // read-only case still opens the same path.
  plat::test::RefuseWriteAccess(path);
  const OpenCase cases[] = {
      {"no such interface", path + L"x", GENERIC_READ, err::kFileNotFound},
      {"empty path", L"", GENERIC_READ, err::kPathNotFound},
      {"write refused", path, GENERIC_READ | GENERIC_WRITE, err::kAccessDenied},
      {"read-only", path, GENERIC_READ, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A value that no case expects. The successful open must replace it with 0, so an untouched
    // last error would fail the check.
    plat::SetLastError(4321);
    const DevHandle h = OpenInterface(c.path, c.access, FILE_SHARE_READ | FILE_SHARE_WRITE);
    EXPECT_EQ(plat::GetLastError(), c.error);
    EXPECT_EQ(h != kInvalidHandle, c.error == 0);
    if (h != kInvalidHandle) {
      EXPECT_TRUE(CloseInterface(h));
    }
  }

  // The refusal is undone, and the path is compared without regard to case.
  plat::test::RefuseWriteAccess(path, false);
  DevHandle h =
      OpenInterface(L"\\\\?\\USBSTOR#" + path.substr(12), GENERIC_READ | GENERIC_WRITE, 0);
  ASSERT_NE(h, kInvalidHandle);
  EXPECT_TRUE(CloseInterface(h));
  // `h` keeps its old value after the first close. Closing it again and ejecting through it must
  // both report an invalid handle.
  EXPECT_FALSE(CloseInterface(h));
  EXPECT_EQ(plat::GetLastError(), err::kInvalidHandle);
  EXPECT_FALSE(EjectMedia(h));
  EXPECT_EQ(plat::GetLastError(), err::kInvalidHandle);

  // A handle for queries only cannot eject.
  h = OpenInterface(path, 0, 0);
  // Access 0 opens the device without read or write rights. The refused eject must also leave the
  // CD-ROM present.
  ASSERT_NE(h, kInvalidHandle);
  EXPECT_FALSE(EjectMedia(h));
  EXPECT_EQ(plat::GetLastError(), err::kAccessDenied);
  EXPECT_TRUE(Present(kCdromId));
  EXPECT_TRUE(CloseInterface(h));

  // A device without a medium says so.
  const Port port(KC::Device::FindPresent, KC::Device::MatchInstanceId, kPcUiId);
  // Opened with read access, so the failure comes from the missing medium and not from the
  // handle's rights, which would give kAccessDenied as above.
  h = OpenInterface(port.GetInterfacePath(), GENERIC_READ, 0);
  ASSERT_NE(h, kInvalidHandle);
  EXPECT_FALSE(EjectMedia(h));
  EXPECT_EQ(plat::GetLastError(), err::kInvalidFunction);
  EXPECT_TRUE(CloseInterface(h));
  EXPECT_EQ(plat::test::OpenInterfaceHandles(), 0);
}

}  // namespace

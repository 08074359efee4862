/*
 * Runs Device and NetworkAdapter against a modelled PC and checks what they find, record, throw
 * and log. A test sets the scene through model:: calls, constructs a Device from classes, a find
 * type, a match mode and a pattern, and then reads its accessors or switches the device. Results
 * are verified from outside too: the problem code comes from the model's node, and messages come
 * from a LogCapture. Faults are armed with FailNext just before the call they must hit, and a
 * LogCapture must exist before the action whose entries it counts. Network adapter switching runs
 * on threads with a chosen COM apartment, and the last test compares pattern matching with
 * Python's regular expressions.
 */
#include "lib/Device/Device.h"

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/Com/COM.h"
#include "lib/System/Exception.h"
#include "platform/com/Com.h"
#include "platform/core/Error.h"
#include "platform/core/Fault.h"
#include "platform/cp/CodePage.h"
#include "platform/dev/Dev.h"
#include "platform/model/Model.h"
#include "tests/platform/dev/FixturePc.h"
#include "tests/support/Support.h"

namespace {

using namespace kc::test::dev;
using KC::Device::Device;
using KC::Device::NetworkAdapter;
using KC::Logging::Severity;
namespace err = plat::err;

// References rather than copies: the case tables below store the addresses of these GUIDs, so the
// pointers lead to the original constants.
const plat::Guid& kComPort = model::kInterfaceComPort;
const plat::Guid& kCdrom = model::kInterfaceCdrom;
const plat::Guid& kLan = KC::Device::GUID_NDIS_LAN_CLASS;

// Compared in full with the one log entry of a failed search, so a change of wording in the
// library shows up here.
constexpr const wchar_t* kNotFound = L"Could not find device.";

class DeviceTest : public kc::test::MachineTest {
 protected:
  // The base class sets up first, because the fixture devices are added to the machine it
  // prepares. A fatal assertion inside AddFixturePc would only leave that function; the macro
  // makes SetUp return as well, and the test framework then skips the test body.
  void SetUp() override {
    MachineTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(AddFixturePc());
  }

  // Runs `body` on a thread of its own, in an apartment when `mode` is
  // given: apartments belong to threads.
  static void OnThread(std::optional<uint32_t> mode, const std::function<void()>& body) {
    // Capturing by reference works because join() below keeps this function, and so its
    // parameters, alive until the body has finished. An exception that leaves the body would end
    // the whole process, so calls expected to throw on this thread go through Thrown.
    std::thread worker([&] {
      // Declared before the body runs so that it is destroyed after it: COM objects local to the
      // body are released while the apartment still exists, and on the same thread.
      std::optional<KC::COM::Init> com;
      if (mode) com.emplace(*mode);
      body();
    });
    // A std::thread destroyed while still joinable terminates the process. A fatal assertion in
    // the body leaves only the body, so the calling test carries on from here.
    worker.join();
  }

  // The KC::Exception a call throws, or nothing.
  static std::optional<KC::Exception> Thrown(const std::function<void()>& call) {
    // Only KC::Exception is turned into a value. Another exception type passes through and fails
    // the test, so a wrong type cannot be mistaken for the expected error.
    try {
      call();
    } catch (const KC::Exception& e) {
      return e;
    }
    return std::nullopt;
  }
};

// --- Finding a device ----------------------------------------------------------------

struct SearchCase {
  const char* what;
  // 1 searches the present devices, 0 searches all devices including absent and disabled ones.
  // Some match modes work in only one of the two.
  KC::Device::FindType findType;
  // The rows for find type 1 pass an interface class here as well. Find type 0 needs a setup
  // class: the row that gives it kLan finds nothing, though the same adapter is found with kLan
  // under find type 1.
  const plat::Guid* cls;
  const plat::Guid* itf;
  KC::Device::MatchMode mode;
  std::wstring pattern;
  std::wstring found;  // the instance id, empty: nothing matches
};

// Each row is one search, and rows that differ in a single argument show the rule. In mode 4, for
// instance, the pattern "PC UI Interface" fails although the description contains those words,
// because the whole text has to match; mode 1 with "pc ui interface" finds the same port. A
// pattern that does not compile ends as an ordinary "not found" instead of an error of its own.
TEST_F(DeviceTest, MatchModesAndFindTypes) {
  const SearchCase cases[] = {
      // 4: the whole description as a case-insensitive regular expression.
      {"PC UI port by the detection pattern", 1, &kComPort, &kComPort, 4,
       L"HUAWEI Mobile Connect - 3G PC UI Interface(.*)", kPcUiId},
      {"regex ignores case", 1, &kComPort, &kComPort, 4,
       L"huawei mobile connect - 3g pc ui INTERFACE(.*)", kPcUiId},
      {"regex must match the whole description", 1, &kComPort, &kComPort, 4, L"PC UI Interface",
       L""},
      {"regex picks the first device that matches", 1, &kComPort, &kComPort, 4,
       L"HUAWEI Mobile Connect - 3G (.*)", kAppPortId},
      {"regex that does not compile", 1, &kComPort, &kComPort, 4, L"HUAWEI (Mobile", L""},
      {"regex in the any-device search", 0, &model::kClassPorts, &kComPort, 4, L".*pc ui.*",
       kPcUiId},
      // 1: substring, ignoring case.
      {"description substring", 1, &kComPort, &kComPort, 1, L"pc ui interface", kPcUiId},
      {"an empty substring is never found", 1, &kComPort, &kComPort, 1, L"", L""},
      // 2: the instance id exactly.
      {"instance id", 1, &kComPort, &kComPort, 2, kPcUiId, kPcUiId},
      {"instance id compares case", 1, &kComPort, &kComPort, 2,
       L"usb\\vid_12d1&pid_1001&mi_02\\6&2a1b3c4d&0&0002", L""},
      {"instance id in the any-device search", 0, &model::kClassCdrom, &kCdrom, 2, kCdromId,
       kCdromId},
      // 6: the whole instance id as a regular expression, present devices only.
      {"Novatel CD-ROM by the eject pattern", 1, &kCdrom, &kCdrom, 6,
       L"USBSTOR\\\\CDROM&VEN_NVTL&PROD_MASS_STORAGE(.*)", kCdromId},
      {"instance-id regex ignores case", 1, &kCdrom, &kCdrom, 6, L"usbstor\\\\cdrom&ven_nvtl(.*)",
       kCdromId},
      {"mode 6 never matches in the any-device search", 0, &model::kClassCdrom, &kCdrom, 6,
       L"USBSTOR\\\\CDROM&VEN_NVTL&PROD_MASS_STORAGE(.*)", L""},
      // 7: the interface path exactly, present devices only.
      {"interface path", 1, &kComPort, &kComPort, 7, kPcUiPath, kPcUiId},
      {"mode 7 never matches in the any-device search", 0, &model::kClassPorts, &kComPort, 7,
       kPcUiPath, L""},
      // 5: a USB composite device by part of its instance id, any-device search only.
      {"composite device", 0, &model::kClassUsb, &model::kInterfaceUsbDevice, 5,
       L"vid_12d1&pid_1001", kCompositeId},
      {"composite device needs its description", 0, &model::kClassPorts, &kComPort, 5, L"VID_12D1",
       L""},
      {"mode 5 never matches in the present-device search", 1, &model::kInterfaceUsbDevice,
       &model::kInterfaceUsbDevice, 5, L"VID_12D1", L""},
      // 3: the driver key's NetCfgInstanceId exactly.
      {"adapter by its GUID", 1, &kLan, &kLan, 3, kNic1Guid, kNic1Id},
      {"adapter GUID compares case", 1, &kLan, &kLan, 3, L"{2e1f4b6a-8c3d-4e5f-9a0b-1c2d3e4f5a6b}",
       L""},
      {"a disabled adapter has no active interface", 1, &kLan, &kLan, 3, kNic2Guid, L""},
      {"the any-device search finds the disabled adapter", 0, &model::kClassNet, &kLan, 3,
       kNic2Guid, kNic2Id},
      {"the any-device search takes a setup class", 0, &kLan, &kLan, 3, kNic1Guid, L""},
      // Unknown match modes.
      {"mode 0", 1, &kComPort, &kComPort, 0, kPcUiId, L""},
      {"mode 8", 1, &kComPort, &kComPort, 8, kPcUiId, L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new capture for every row, so the counts below belong to this search alone.
    kc::test::LogCapture log;
    // The constructor throws when nothing matches. The optional stays empty in that case, and
    // otherwise keeps the device alive after the lambda returns.
    std::optional<Device> device;
    const auto thrown =
        Thrown([&] { device.emplace(*c.cls, *c.itf, c.findType, c.mode, c.pattern); });
    if (c.found.empty()) {
      ASSERT_TRUE(thrown);
      // These texts are part of the checked behaviour: the function name ends in "()" here, while
      // the exception for an unknown find type has none.
      EXPECT_EQ(thrown->GetFunction(), L"KC::Device::Device::Device()");
      EXPECT_EQ(thrown->GetFile(), "..\\..\\Device\\Device");
      // "Could not find device." and nothing else that looks like a failure.
      ASSERT_EQ(log.Entries().size(), 1u);
      EXPECT_EQ(log.Entries()[0].description, kNotFound);
      EXPECT_EQ(log.Entries()[0].severity, Severity::Error);
      continue;
    }
    // Has to be fatal: after a throw the optional is empty and must not be dereferenced below.
    ASSERT_FALSE(thrown) << "not found";
    EXPECT_EQ(device->GetInstanceId(), c.found);
    // Only errors are ruled out; entries of a lower severity would pass.
    EXPECT_EQ(log.Count(Severity::Error), 0u);
  }
}

TEST_F(DeviceTest, APatternWhoseMatchFailsIsNoMatchAndTheSearchGoesOn) {
  // Matching "(a*)*b" against a long run of "a" is too complex for the
  // regular expression engine: that device counts as not matching.
  ASSERT_EQ(model::AddDevice(model::MakeComPort(L"ACPI\\PNP0501\\1", std::wstring(60, L'a'),
                                                L"COM1", "/dev/null")),
            err::kSuccess);
  // The description "aaab" matches: the group takes "aaa" and then "b" follows. Sixty "a" without
  // a "b" leave a backtracking engine to try a vast number of ways to split the run before it
  // could give up.
  ASSERT_EQ(
      model::AddDevice(model::MakeComPort(L"ACPI\\PNP0501\\2", L"aaab", L"COM2", "/dev/null")),
      err::kSuccess);
  // Getting the second port proves two things at once: the failed match did not escape as an
  // exception, and it did not end the search.
  Device device(kComPort, kComPort, 1, 4, L"(a*)*b");
  EXPECT_EQ(device.GetInstanceId(), L"ACPI\\PNP0501\\2");
}

TEST_F(DeviceTest, ThePresentDeviceSearchRecordsTheDevice) {
  kc::test::LogCapture log;
  Device port(kComPort, kComPort, 1, 4, L"HUAWEI Mobile Connect - 3G PC UI Interface(.*)");
  EXPECT_EQ(port.GetDescription(), kPcUiDescription);
  EXPECT_EQ(port.GetInstanceId(), kPcUiId);
  EXPECT_EQ(port.GetInterfacePath(), kPcUiPath);
  EXPECT_EQ(port.GetDriverVersion(), L"2.0.6.701");
  EXPECT_EQ(port.GetDriverDate(), L"5-18-2010");
  EXPECT_EQ(port.GetDriverProvider(), L"Huawei Technologies Co., Ltd.");
  EXPECT_TRUE(port.IsPresent());
  // Stricter than counting errors: a successful search leaves no entry of any severity.
  EXPECT_TRUE(log.Entries().empty());

  // Accessors hand out copies.
  std::wstring copy = port.GetDescription();
  copy += L"!";
  EXPECT_EQ(port.GetDescription(), kPcUiDescription);
}

TEST_F(DeviceTest, TheAnyDeviceSearchRecordsLessAndFindsAbsentDevices) {
  // Must come before the search, so that the object is made while the device has no active
  // interface and starts without a path.
  ASSERT_EQ(model::SetGroupPresent(L"novatel", false), err::kSuccess);
  Device cdrom(model::kClassCdrom, kCdrom, 0, 1, L"nvtl mass storage");
  EXPECT_EQ(cdrom.GetInstanceId(), kCdromId);
  EXPECT_EQ(cdrom.GetDescription(), L"NVTL Mass Storage USB Device");
  // No present interface: no path; the driver values are not read.
  EXPECT_EQ(cdrom.GetInterfacePath(), L"");
  EXPECT_FALSE(cdrom.IsPresent());
  EXPECT_EQ(cdrom.GetDriverVersion(), L"");
  EXPECT_EQ(cdrom.GetDriverProvider(), L"");

  // Plugged in again, the path lookup finds it.
  ASSERT_EQ(model::SetGroupPresent(L"novatel", true), err::kSuccess);
  // The same object is asked again, without a new search: neither the absence nor the empty path
  // from construction is final.
  EXPECT_TRUE(cdrom.IsPresent());
  EXPECT_EQ(cdrom.GetInterfacePath(),
            L"\\\\?\\usbstor#cdrom&ven_nvtl&prod_mass_storage&rev_2.31#7&3a1b2c3d&0#"
            L"{53f56308-b6bf-11d0-94f2-00a0c91efb8b}");

  // Present when found: the any-device search looks the path up.
  Device port(model::kClassPorts, kComPort, 0, 2, kPcUiId);
  EXPECT_EQ(port.GetInterfacePath(), kPcUiPath);
}

TEST_F(DeviceTest, UnpluggingMakesIsPresentFalse) {
  Device port(kComPort, kComPort, 1, 4, L"HUAWEI Mobile Connect - 3G PC UI Interface(.*)");
  ASSERT_TRUE(port.IsPresent());

  // Takes away every device of the group, which includes the port found above.
  ASSERT_EQ(model::SetGroupPresent(L"huawei", false), err::kSuccess);
  // Presence is determined at the time of the call and not remembered from the search, which is
  // why one object can answer true, false and true again.
  EXPECT_FALSE(port.IsPresent());
  EXPECT_EQ(port.GetInterfacePath(), kPcUiPath);  // left as it was

  ASSERT_EQ(model::SetGroupPresent(L"huawei", true), err::kSuccess);
  EXPECT_TRUE(port.IsPresent());

  // A disabled port has no active interface either.
  ASSERT_EQ(model::SetDeviceEnabled(kPcUiId, false), err::kSuccess);
  EXPECT_FALSE(port.IsPresent());
}

TEST_F(DeviceTest, AnUnknownFindTypeThrows) {
  // One value on each side of the valid pair 0 and 1.
  for (KC::Device::FindType type : {2, -1}) {
    kc::test::LogCapture log;
    // The pattern ".*" fits every description, so the failure can only come from the find type.
    const auto thrown = Thrown([&] { Device(kComPort, kComPort, type, 4, L".*"); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->GetFunction(), L"KC::Device::Device::Device");
    EXPECT_EQ(log.Count(L"FindType invalid. FindType = " + std::to_wstring(type)), 1u);
    // The message about the find type is the only error; "Could not find device." is not added to
    // it.
    EXPECT_EQ(log.Count(Severity::Error), 1u);
  }
}

TEST_F(DeviceTest, UnavailableDeviceListsThrow) {
  struct Case {
    KC::Device::FindType findType;
    // Kept apart from the logged function because they differ for find type 0: there the helper
    // logs the failure, but the exception carries the constructor's name. For find type 1 the
    // helper appears in both.
    const wchar_t* function;  // of the exception
    const wchar_t* logged;    // the function of the log entry
  };
  const Case cases[] = {
      {1, L"KC::Device::Impl::Device::FindPresentDevice",
       L"KC::Device::Impl::Device::FindPresentDevice"},
      {0, L"KC::Device::Device::Device()", L"KC::Device::Impl::Device::FindAnyDevice"},
  };
  for (const auto& c : cases) {
    kc::test::LogCapture log;
    // The injected error code is the 8 that the expected log text ends with.
    plat::test::FailNext("dev.SetupDiGetClassDevs", err::kNotEnoughMemory);
    const auto thrown =
        Thrown([&] { Device(model::kClassPorts, kComPort, c.findType, 2, kPcUiId); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->GetFunction(), c.function);
    // Exactly one entry also means that no "Could not find device." follows the failed list,
    // although the exception for find type 0 has the same function name as an ordinary miss.
    ASSERT_EQ(log.Entries().size(), 1u);
    const auto entry = log.Entries()[0];
    EXPECT_EQ(entry.description, L"SetupDiGetClassDevs() failed. GetLastError = 8");
    EXPECT_EQ(entry.location.Function, c.logged);
    EXPECT_EQ(entry.location.Filename, L"..\\..\\Device\\Device");
    EXPECT_EQ(entry.type, KC::Logging::Type::Trace);
    EXPECT_EQ(entry.module, L"Core");
    EXPECT_EQ(entry.severity, Severity::Error);
  }
}

TEST_F(DeviceTest, AFailedReaderIsLoggedUnderItsNameAndTheSearchGoesOn) {
  struct Case {
    const char* fault;
    std::wstring text;
  };
  const Case cases[] = {
      {"dev.SetupDiCreateDeviceInfoList",
       L"SetupDiCreateDeviceInfoList() failed. GetLastError = 8"},
      {"dev.SetupDiOpenDeviceInterface", L"SetupDiOpenDeviceInterface() failed. GetLastError = 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    kc::test::LogCapture log;
    // The first reader of the first port (its instance id) fails; the port
    // is still found by its description, with an empty instance id.
    plat::test::FailNext(c.fault, err::kNotEnoughMemory);
    // Searches by description on purpose: a search by instance id could not find the port whose id
    // was just lost.
    Device port(kComPort, kComPort, 1, 1, L"Application Interface");
    EXPECT_EQ(port.GetInstanceId(), L"");
    EXPECT_EQ(port.GetDescription(), L"HUAWEI Mobile Connect - 3G Application Interface");
    ASSERT_EQ(log.Entries().size(), 1u);
    EXPECT_EQ(log.Entries()[0].description, c.text);
    // Both faults occur in different system calls, yet the entry names the reader that was
    // running, so the log tells which value is missing.
    EXPECT_EQ(log.Entries()[0].location.Function, L"KC::Device::Impl::Device::GetDeviceInstanceId");
    EXPECT_EQ(log.Entries()[0].severity, Severity::Error);
  }

  // A failed read of an interface's detail skips that interface.
  plat::test::FailNext("dev.SetupDiGetDeviceInterfaceDetail", err::kGenFailure);
  // The application port is the first interface listed, so the single failure hits it and the
  // search for its id finds nothing.
  EXPECT_TRUE(Thrown([] { Device(kComPort, kComPort, 1, 2, kAppPortId); }));
  // The fault is armed again because the previous search used it up. This time the wanted port
  // comes later in the list, so losing the first interface does not matter.
  plat::test::FailNext("dev.SetupDiGetDeviceInterfaceDetail", err::kGenFailure);
  EXPECT_EQ(Device(kComPort, kComPort, 1, 2, kPcUiId).GetInstanceId(), kPcUiId);
}

TEST_F(DeviceTest, ADeviceNeverTakesThePreviousDevicesTexts) {
  // A port without a description or driver after one that has them: its
  // record keeps its own (empty) texts.
  model::Device bare = model::MakeComPort(L"ACPI\\PNP0501\\1", L"", L"COM1", "/dev/null");
  ASSERT_EQ(model::AddDevice(bare), err::kSuccess);
  // Reads the node back to make sure that the model has not filled in a default description, since
  // the checks below would then prove nothing.
  model::Device stored = Node(L"ACPI\\PNP0501\\1");
  ASSERT_TRUE(stored.description.empty());

  // Mode 2 finds the port by its id, as it has no description to search for. The fixture's ports,
  // which do have texts, share the same search.
  Device port(kComPort, kComPort, 1, 2, L"ACPI\\PNP0501\\1");
  EXPECT_EQ(port.GetDescription(), L"");
  EXPECT_EQ(port.GetDriverProvider(), L"");

  Device any(model::kClassPorts, kComPort, 0, 2, L"ACPI\\PNP0501\\1");
  EXPECT_EQ(any.GetDescription(), L"");
}

// --- Enable and Disable --------------------------------------------------------------

struct SwitchCase {
  const char* what;
  bool enable;
  // 0 stands for a working device, 22 for a disabled one and 29 for a hardware-disabled one.
  uint32_t problem;       // before
  // Switching makes up to two class-installer calls, a global one and then a second attempt. 1
  // therefore tests the fallback, and 2 a complete failure.
  int installerFailures;  // class-installer calls that fail, from the first
  // Tells whether this call changed the device, not whether it ended up in the wanted state:
  // enabling an enabled device gives false.
  bool result;
  uint32_t after;  // the problem code afterwards
};

TEST_F(DeviceTest, EnableAndDisableThroughTheClassInstaller) {
  const SwitchCase cases[] = {
      {"enable an enabled device", true, 0, 0, false, 0},
      {"enable a disabled device", true, 22, 0, true, 0},
      {"enable a hardware-disabled device", true, 29, 0, true, 0},
      {"enable when the global call fails", true, 22, 1, true, 0},
      {"enable when both calls fail", true, 22, 2, false, 22},
      {"disable an enabled device", false, 0, 0, true, 22},
      {"disable a disabled device", false, 22, 0, false, 22},
      {"disable a hardware-disabled device", false, 29, 0, false, 29},
      {"disable when the global call fails", false, 0, 1, true, 22},
      {"disable when both calls fail", false, 0, 2, false, 0},
  };
  // Found once, while enabled; the state is then set for each case.
  Device port(model::kClassPorts, kComPort, 1, 2, kPcUiId);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(model::SetDeviceProblem(kPcUiId, c.problem), err::kSuccess);
    if (c.installerFailures) {
      // Armed after the problem code is set, so that the failures are left for Enable or Disable.
      // With a count of 1 the global call fails and the second attempt succeeds: problem 22
      // becomes 0 and the result is true.
      plat::test::FailNext("dev.SetupDiCallClassInstaller", err::kAccessDenied,
                           c.installerFailures);
    }
    kc::test::LogCapture log;
    EXPECT_EQ(c.enable ? port.Enable() : port.Disable(), c.result);
    // Read from the model, so a wrong return value and a wrong effect are told apart.
    EXPECT_EQ(Node(kPcUiId).problem, c.after);
    // Refused and failed installer calls are reported by the return value alone; nothing is logged
    // even when both fail.
    EXPECT_TRUE(log.Entries().empty());
    // A failure that was not used up would otherwise hit the next row.
    plat::test::ClearFaults();
  }
}

TEST_F(DeviceTest, EnableAndDisableActOnTheFoundDevice) {
  // Two ports with one description: the object switches the one it found.
  const std::wstring first = L"USB\\VID_19D2&PID_0031&MI_01\\6&11111111&0&0001";
  const std::wstring second = L"USB\\VID_19D2&PID_0031&MI_01\\6&22222222&0&0001";
  ASSERT_EQ(model::AddDevice(model::MakeComPort(first, L"ZTE NMEA Device", L"COM8", "/dev/null")),
            err::kSuccess);
  ASSERT_EQ(model::AddDevice(model::MakeComPort(second, L"ZTE NMEA Device", L"COM9", "/dev/null")),
            err::kSuccess);
  // Found by its id and second in line, so code that looked the device up again by description
  // would switch the first port and fail the checks below.
  Device nmea(model::kClassPorts, kComPort, 1, 2, second);
  EXPECT_EQ(nmea.GetDescription(), L"ZTE NMEA Device");

  EXPECT_TRUE(nmea.Disable());
  EXPECT_EQ(Node(first).problem, 0u);
  EXPECT_EQ(Node(second).problem, 22u);
  EXPECT_TRUE(nmea.Enable());
  EXPECT_EQ(Node(second).problem, 0u);

  // The class the object was made with does not narrow the search: every
  // caller passes an interface class.
  Device byInterface(kComPort, kComPort, 1, 2, kPcUiId);
  EXPECT_TRUE(byInterface.Disable());
  EXPECT_EQ(Node(kPcUiId).problem, 22u);
}

TEST_F(DeviceTest, EnableAndDisableOfADeviceThatWentThrow) {
  Device port(model::kClassPorts, kComPort, 1, 2, kPcUiId);
  // Run in this order on one object: first the device is known but absent, then it is gone from
  // the model altogether. Both must look the same to the caller.
  const std::function<void()> unplug[] = {
      [] { ASSERT_EQ(model::SetGroupPresent(L"huawei", false), err::kSuccess); },
      [] { ASSERT_EQ(model::RemoveDevice(kPcUiId), err::kSuccess); },
  };
  for (const auto& gone : unplug) {
    gone();
    for (bool enable : {true, false}) {
      kc::test::LogCapture log;
      // The return value is dropped because only the exception counts: a device that has gone is
      // not reported as false, unlike one already in the wanted state.
      const auto thrown = Thrown([&] { enable ? port.Enable() : port.Disable(); });
      ASSERT_TRUE(thrown);
      // Enable and Disable report the same function name, because the state check is what throws
      // for both.
      EXPECT_EQ(thrown->GetFunction(), L"KC::Device::Device::Enabled()");
      ASSERT_EQ(log.Entries().size(), 1u);
      EXPECT_EQ(log.Entries()[0].description, L"Device no longer present");
      EXPECT_EQ(log.Entries()[0].severity, Severity::Error);
    }
  }
}

TEST_F(DeviceTest, EnableAndDisableWithoutADeviceList) {
  Device port(model::kClassPorts, kComPort, 1, 2, kPcUiId);
  // The device must be disabled first. On an enabled one Enable returns false anyway, and the
  // missing list would not be tested.
  ASSERT_EQ(model::SetDeviceEnabled(kPcUiId, false), err::kSuccess);
  {
    kc::test::LogCapture log;
    plat::test::FailNext("dev.SetupDiGetClassDevs", err::kNotEnoughMemory);
    EXPECT_FALSE(port.Enable());
    ASSERT_EQ(log.Entries().size(), 1u);
    // The two directions differ for the same fault: Enable leaves a general warning, while Disable
    // below logs the failed call itself as an error.
    EXPECT_EQ(log.Entries()[0].description, L"Could not enable device");
    EXPECT_EQ(log.Entries()[0].severity, Severity::Warning);
    EXPECT_EQ(Node(kPcUiId).problem, 22u);
  }
  // Enabled again so that Disable has work to do and its false can only come from the fault.
  ASSERT_EQ(model::SetDeviceEnabled(kPcUiId, true), err::kSuccess);
  {
    kc::test::LogCapture log;
    plat::test::FailNext("dev.SetupDiGetClassDevs", err::kNotEnoughMemory);
    EXPECT_FALSE(port.Disable());
    ASSERT_EQ(log.Entries().size(), 1u);
    EXPECT_EQ(log.Entries()[0].description, L"SetupDiGetClassDevs() failed. GetLastError = 8");
    EXPECT_EQ(log.Entries()[0].severity, Severity::Error);
    EXPECT_EQ(Node(kPcUiId).problem, 0u);
  }
  {
    // Without the node's state, the device is left alone.
    kc::test::LogCapture log;
    // The list is available this time and only the state query fails. Its return code appears as
    // 19 in the message.
    plat::test::FailNext("dev.CM_Get_DevNode_Status", plat::dev::CR_FAILURE);
    EXPECT_FALSE(port.Disable());
    EXPECT_EQ(log.Count(L"CM_Get_DevNode_Status() failed. Return = 19"), 1u);
    EXPECT_EQ(Node(kPcUiId).problem, 0u);
  }
}

// --- Network adapters ------------------------------------------------------------------

TEST_F(DeviceTest, NetworkAdapterKnowsItsGuid) {
  // Mode 3 compares the adapter GUID. No classes are passed, unlike with Device.
  NetworkAdapter byGuid(1, 3, kNic1Guid);
  EXPECT_EQ(byGuid.GetAdapterGuid(), kNic1Guid);
  EXPECT_EQ(byGuid.GetDescription(), kNic1Description);
  // The system report's driver data.
  EXPECT_EQ(byGuid.GetDriverVersion(), L"11.15.16.0");
  EXPECT_EQ(byGuid.GetDriverProvider(), L"Intel");
  EXPECT_EQ(byGuid.GetDriverDate(), L"4-20-2011");

  // Found by its description (as the Huawei card check does), the GUID
  // comes from the driver key.
  NetworkAdapter byName(1, 1, L"82574L Gigabit");
  // The search by name never mentions the GUID, so a correct value here must have been read from
  // the found device.
  EXPECT_EQ(byName.GetAdapterGuid(), kNic1Guid);
  EXPECT_EQ(byName.GetInstanceId(), kNic1Id);

  // The disabled adapter is not among the present ones.
  EXPECT_TRUE(Thrown([] { NetworkAdapter(1, 1, kNic2Description); }));
}

TEST_F(DeviceTest, NetworkAdapterWithoutAGuidThrows) {
  // A network device whose driver key has no NetCfgInstanceId.
  ASSERT_EQ(model::AddDevice(model::MakeNetDevice(L"ROOT\\NET\\0000", L"Loopback Test Adapter")),
            err::kSuccess);
  kc::test::LogCapture log;
  const auto thrown = Thrown([] { NetworkAdapter(1, 1, L"Loopback Test Adapter"); });
  ASSERT_TRUE(thrown);
  // The exception and the log entry name the same constructor, but only the exception's text ends
  // in "()".
  EXPECT_EQ(thrown->GetFunction(), L"KC::Device::NetworkAdapter::NetworkAdapter()");
  ASSERT_EQ(log.Entries().size(), 1u);
  // The result code is printed as a signed decimal number, which is why the failure looks
  // negative. With no GUID to convert, the constructor refuses to make the object.
  EXPECT_EQ(log.Entries()[0].description, L"CLSIDFromString() failed. Return = -2147221005");
  EXPECT_EQ(log.Entries()[0].location.Function, L"KC::Device::NetworkAdapter::NetworkAdapter");
}

TEST_F(DeviceTest, NetworkAdapterSwitchesItsConnection) {
  // The adapter is switched through its network connection, a COM object, so the thread needs an
  // apartment. The next test uses the other apartment type.
  OnThread(KC::COM::COINIT_MULTITHREADED, [] {
    NetworkAdapter nic(1, 3, kNic1Guid);
    kc::test::LogCapture log;
    EXPECT_TRUE(nic.Disable());
    model::Adapter adapter;
    // GetAdapter fills a local copy, so it has to be called again after each switch to see the new
    // state.
    ASSERT_EQ(model::GetAdapter(GuidOf(kNic1Guid), adapter), err::kSuccess);
    EXPECT_FALSE(adapter.effectiveEnabled);
    EXPECT_EQ(adapter.effectiveStatus, model::kStatusHardwareDisabled);
    // Switching the connection also disables the device node, so both views have to agree.
    EXPECT_EQ(Node(kNic1Id).problem, 22u);
    EXPECT_FALSE(nic.IsPresent());

    // The same object brings it back.
    EXPECT_TRUE(nic.Enable());
    ASSERT_EQ(model::GetAdapter(GuidOf(kNic1Guid), adapter), err::kSuccess);
    EXPECT_TRUE(adapter.effectiveEnabled);
    EXPECT_EQ(adapter.effectiveStatus, model::kStatusConnected);
    EXPECT_TRUE(nic.IsPresent());
    EXPECT_EQ(log.Count(Severity::Error), 0u);
  });
}

TEST_F(DeviceTest, NetworkAdapterWithoutAConnectionLeavesTheDeviceAlone) {
  // A network device that names a GUID no connection of the folder has.
  model::Device orphan = model::MakeNetDevice(L"ROOT\\NET\\0001", L"Orphan Adapter");
  model::RegValue id;
  id.name = L"NetCfgInstanceId";
  id.text = L"{11111111-2222-3333-4444-555555555555}";
  // Stored among the driver key's values, where the adapter's GUID is read from. Without it the
  // constructor would throw, as in the test above.
  orphan.classValues.push_back(id);
  ASSERT_EQ(model::AddDevice(orphan), err::kSuccess);
  OnThread(KC::COM::COINIT_APARTMENTTHREADED, [] {
    NetworkAdapter nic(1, 1, L"Orphan Adapter");
    ASSERT_EQ(nic.GetAdapterGuid(), L"{11111111-2222-3333-4444-555555555555}");
    // The folder could be asked and had no such connection, so there is no fallback to the device
    // itself. That fallback belongs to the case where the folder refuses, tested next.
    EXPECT_FALSE(nic.Disable());
    EXPECT_EQ(Node(L"ROOT\\NET\\0001").problem, 0u);
    EXPECT_FALSE(nic.Enable());
  });
}

TEST_F(DeviceTest, WithoutAnApartmentTheFolderRefusesAndTheDeviceIsSwitched) {
  OnThread(std::nullopt, [] {
    // Checks the starting point: with an apartment already on this thread, the folder would answer
    // and the fallback would not run.
    ASSERT_EQ(plat::com::CurrentApartment(), plat::com::kNoApartment);
    NetworkAdapter nic(1, 3, kNic1Guid);
    kc::test::LogCapture log;
    EXPECT_TRUE(nic.Disable());
    // Disable returned true and the node has changed, so the device was switched directly after
    // the folder had refused.
    EXPECT_EQ(Node(kNic1Id).problem, 22u);
    // The folder's refusal is in the log.
    EXPECT_EQ(log.Count(L"CoCreateInstance() failed"), 1u);

    EXPECT_TRUE(nic.Enable());
    EXPECT_EQ(Node(kNic1Id).problem, 0u);
    EXPECT_FALSE(nic.Enable());  // already enabled

    // The device's own failure reaches the caller.
    ASSERT_EQ(model::SetDevicePresent(kNic1Id, false), err::kSuccess);
    // The fallback passes on the exception of the device instead of turning it into false.
    const auto thrown = Thrown([&] { nic.Enable(); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->GetFunction(), L"KC::Device::Device::Enabled()");
  });
}

// --- Detection patterns, against an independent regular expression engine -------------

TEST_F(DeviceTest, DetectionPatternsAgreeWithPython) {
  // More ports and modems of the modem families.
  struct Extra {
    // Selects the helper that builds the device, and with it the interface class under which the
    // device is listed.
    bool modem;
    const wchar_t* id;
    const wchar_t* description;
  };
  const Extra extras[] = {
      {false, L"USB\\VID_0AF0&PID_6971&MI_02\\6&1&0&0002",
       L"GlobeTrotter HSxPA - Application Interface"},
      {false, L"USB\\VID_1410&PID_4400&MI_01\\6&2&0&0001", L"novatel wireless EAP-SIM Interface"},
      {false, L"USB\\VID_19D2&PID_0031&MI_01\\6&3&0&0001", L"ZTE NMEA Device"},
      {false, L"USB\\VID_19D2&PID_0063&MI_02\\6&4&0&0002", L"ZTE Mobile Broadband AT Port"},
      {true, L"USB\\VID_0BDB&PID_1900&MI_03\\6&5&0&0003",
       L"Sony Ericsson MD400 Wireless Modem Data Modem"},
      {true, L"USB\\VID_0BDB&PID_1900&MI_05\\6&5&0&0005", L"Ericsson F3507g Data Modem"},
  };
  int port = 10;
  for (const auto& e : extras) {
    // The six extra devices get the names COM10 to COM15.
    const std::wstring name = L"COM" + std::to_wstring(port++);
    model::Device d = e.modem ? model::MakeModem(e.id, e.description, name, "/dev/null")
                              : model::MakeComPort(e.id, e.description, name, "/dev/null");
    ASSERT_EQ(model::AddDevice(d), err::kSuccess);
  }
  struct Probe {
    const plat::Guid* itf;
    std::wstring pattern;
  };
  // Several patterns fit more than one device or none, so the order of the list and the "no match"
  // answer are tested as well. "(.*)Data Modem" fits both added modems, and the first one listed
  // has to win.
  const Probe probes[] = {
      {&kComPort, L"Novatel Wireless EAP-SIM(.*)"},
      {&kComPort, L"GlobeTrotter(.*)Application Interface(.*)"},
      {&kComPort, L"HUAWEI Mobile Connect - 3G PC UI Interface(.*)"},
      {&model::kInterfaceModem, L"(.*)Ericsson(.*)MD400(.*)Data Modem(.*)"},
      {&kComPort, L"ZTE NMEA Device(.*)"},
      {&kComPort, L"ZTE Mobile Broadband AT Port(.*)"},
      {&kComPort, L"HUAWEI Mobile Connect - 3G Modem(.*)"},  // a modem, not a port
      {&model::kInterfaceModem, L"(.*)Data Modem"},
  };
  // One python run answers every probe: the arguments are the probes, each
  // a pattern followed by the descriptions of the present interfaces in the
  // platform's order and an empty end mark.
  std::vector<std::string> args;
  for (const auto& probe : probes) {
    std::vector<model::InterfaceEntry> entries;
    // Lists the interfaces in the platform's own order. "First match" means the same device on
    // both sides only if Python sees that order too.
    ASSERT_EQ(model::ListInterfaces(*probe.itf, entries), err::kSuccess);
    // Because an empty argument closes each group, no listed device may have an empty description:
    // the group would end early and the rest would be read as the next pattern.
    args.push_back(plat::cp::Utf8(probe.pattern));
    for (const auto& entry : entries) {
      args.push_back(plat::cp::Utf8(Node(entry.instanceId).description));
    }
    args.push_back("");
  }
  std::string out;
  // Repeats the rule of mode 4: the whole text must match, case is ignored and the first hit is
  // printed. A "-" stands for no hit, so each probe gives exactly one line.
  ASSERT_EQ(kc::test::RunPython("import re, sys\n"
                                "args = sys.argv[1:]\n"
                                "while args:\n"
                                "    end = args.index('')\n"
                                "    p, texts, args = args[0], args[1:end], args[end + 1:]\n"
                                "    hits = [t for t in texts if re.fullmatch(p, t, re.I)]\n"
                                "    print(hits[0] if hits else '-')\n",
                                args, &out),
            0);
  const std::vector<std::string> expected = kc::test::Lines(out);
  // Fatal because the loop below pairs lines and probes by index.
  ASSERT_EQ(expected.size(), std::size(probes));

  for (size_t i = 0; i < std::size(probes); ++i) {
    const auto& probe = probes[i];
    SCOPED_TRACE(plat::cp::Utf8(probe.pattern));
    // The same mark that the script prints for no match. It stays in place when the constructor
    // throws, so a miss on both sides compares equal.
    std::string found = "-";
    try {
      found = plat::cp::Utf8(Device(*probe.itf, *probe.itf, 1, 4, probe.pattern).GetDescription());
    } catch (const KC::Exception&) {
    }
    EXPECT_EQ(found, expected[i]);
  }
}

}  // namespace

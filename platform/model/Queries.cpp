// The model's queries and builder calls, over the store's snapshot and Edit.

#include <cstdlib>

#include "platform/core/Error.h"
#include "platform/core/Fault.h"
#include "platform/cp/CodePage.h"
#include "platform/model/Internal.h"

namespace plat::model {

using detail::Lower;
using detail::SameText;

namespace {

// Answers lookups on devices, network adapters and Wi-Fi records, and changes the stored records.
// Reads of devices and adapters take a shared snapshot, Wi-Fi reads load a State of their own, and
// results are copied out to the caller. Changes run as a lambda inside Edit, which hands them the
// State to alter, and they look for the target first and answer with an error code if it is
// missing. Adapter reads go through one function that picks the stored list or the live Linux one.
// Adapters point to devices by instance id, and Wi-Fi records point to interfaces by GUID, so
// removing an owner also removes what hangs on it.
uint32_t NotFound() {
  return err::kFileNotFound;
}

// "COM5" from "\\.\COM5", "\\.\\\.\COM5", "COM5:".
std::wstring BarePortName(std::wstring name) {
  // Strips one prefix per pass until none is left, so doubled prefixes go too: "\\.\\\.\COM5"
  // becomes "\\.\COM5", then "COM5". The longest prefix is tried first; a lone leading backslash
  // is the last resort, which turns "\\COM5" into "\COM5" and then "COM5".
  for (;;) {
    if (name.compare(0, 4, L"\\\\.\\") == 0)
      name.erase(0, 4);
    else if (name.compare(0, 2, L"\\\\") == 0 && name.size() > 2 && name[2] == L'.')
      name.erase(0, 3);
    else if (!name.empty() && name[0] == L'\\')
      name.erase(0, 1);
    else
      break;
  }
  // One trailing colon is dropped, so "COM5::" would still end in a colon. The empty check is
  // needed because back() on an empty string is undefined.
  if (!name.empty() && name.back() == L':') name.pop_back();
  return name;
}

// Decides by interface type alone. ListAdapters applies it, while GetAdapter does not, so a
// loopback or tunnel adapter can still be fetched by its GUID.
bool IsHidden(const Adapter& a) {
  return a.ifType == kIfLoopback || a.ifType == kIfTunnel;
}

// The adapters of the current source, with their derived fields.
uint32_t SourceAdapters(std::vector<Adapter>& out) {
  // Cleared first, so a failed snapshot leaves an empty list and not the caller's old entries.
  out.clear();
  std::shared_ptr<const State> snapshot;
  uint32_t rc = detail::Snapshot(snapshot);
  if (rc != err::kSuccess) return rc;
  // This reference is good only while the shared pointer above is held, which keeps the state
  // alive for the whole function.
  const State& s = *snapshot;
  std::string source = s.adapterSource;
  // The environment variable overrides the stored source for this read without changing the store.
  // Other values than the two exact, lower-case words are ignored and the stored source stays in
  // force.
  if (const char* env = std::getenv("KC_NET_BACKEND")) {
    if (std::string(env) == "linux" || std::string(env) == "model") source = env;
  }
  // The stored list is the default: a stored source other than "linux" ends up here as well.
  // Adapters that are not visible are dropped in this branch only.
  if (source != "linux") {
    for (const auto& a : s.adapters)
      if (a.visible) out.push_back(a);
    return err::kSuccess;
  }
  rc = detail::ReadLinuxAdapters(out);
  if (rc != err::kSuccess) return rc;
  // The live adapters are adjusted in place from the stored state. No visibility filter follows,
  // so callers that care must test the flag themselves.
  for (auto& a : out) detail::ApplyOverlay(s, a);
  return err::kSuccess;
}

// Runs f on the stored device inside one Edit, and answers not found without calling f if the id
// is unknown. The reference f gets points into the State, so f must not add or remove devices
// while using it.
template <class F>
uint32_t EditDevice(const std::wstring& instanceId, F f) {
  return Edit([&](State& s) {
    Device* d = s.FindDevice(instanceId);
    if (!d) return NotFound();
    return f(s, *d);
  });
}

// The adapter counterpart of EditDevice, keyed by GUID. It searches the stored adapters whatever
// the current source is, so a GUID known only from the live Linux list gives not found.
template <class F>
uint32_t EditAdapter(const Guid& guid, F f) {
  return Edit([&](State& s) {
    Adapter* a = s.FindAdapter(guid);
    if (!a) return NotFound();
    return f(s, *a);
  });
}

}  // namespace

// ---------------------------------------------------------------- devices

uint32_t ListDevices(std::vector<Device>& out) {
  out.clear();
  std::shared_ptr<const State> snapshot;
  uint32_t rc = detail::Snapshot(snapshot);
  // Copies the whole list, absent and faulty devices included, so the caller's copy outlives the
  // snapshot.
  if (rc == err::kSuccess) out = snapshot->devices;
  return rc;
}

// With presentOnly false the class alone decides. No match is a success with an empty list.
uint32_t ListDevicesOfClass(const Guid& setupClass, bool presentOnly, std::vector<Device>& out) {
  out.clear();
  std::shared_ptr<const State> snapshot;
  uint32_t rc = detail::Snapshot(snapshot);
  if (rc != err::kSuccess) return rc;
  const State& s = *snapshot;
  for (const auto& d : s.devices)
    if (d.setupClass == setupClass && (d.present || !presentOnly)) out.push_back(d);
  return err::kSuccess;
}

uint32_t ListInterfaces(const Guid& interfaceClass, std::vector<InterfaceEntry>& out) {
  out.clear();
  std::shared_ptr<const State> snapshot;
  uint32_t rc = detail::Snapshot(snapshot);
  if (rc != err::kSuccess) return rc;
  const State& s = *snapshot;
  for (const auto& d : s.devices) {
    // Interfaces are listed only for devices that are present and free of problems, so disabling
    // or ejecting a device takes its interfaces off this list.
    if (!d.present || d.problem != kProblemNone) continue;
    // One device may add several entries, one for each of its interfaces with this class.
    for (const auto& i : d.interfaces)
      if (i.interfaceClass == interfaceClass)
        out.push_back(InterfaceEntry{i.interfaceClass, i.path, d.instanceId});
  }
  return err::kSuccess;
}

// On failure out is left untouched. Presence is not checked here; GetDeviceStatus adds that test.
uint32_t GetDevice(const std::wstring& instanceId, Device& out) {
  std::shared_ptr<const State> snapshot;
  uint32_t rc = detail::Snapshot(snapshot);
  if (rc != err::kSuccess) return rc;
  const State& s = *snapshot;
  const Device* d = s.FindDevice(instanceId);
  if (!d) return NotFound();
  out = *d;
  return err::kSuccess;
}

uint32_t GetDeviceOfInterface(const std::wstring& path, Device& out) {
  std::shared_ptr<const State> snapshot;
  uint32_t rc = detail::Snapshot(snapshot);
  if (rc != err::kSuccess) return rc;
  const State& s = *snapshot;
  // The first device with a matching path wins, whether or not it is present or has a problem,
  // unlike in ListInterfaces.
  for (const auto& d : s.devices) {
    for (const auto& i : d.interfaces) {
      if (SameText(i.path, path)) {
        out = d;
        return err::kSuccess;
      }
    }
  }
  return NotFound();
}

uint32_t GetDeviceStatus(const std::wstring& instanceId, uint32_t& status, uint32_t& problem) {
  Device d;
  uint32_t rc = GetDevice(instanceId, d);
  if (rc != err::kSuccess) return rc;
  // An absent device answers like an unknown one, and both outputs stay unwritten.
  if (!d.present) return NotFound();
  problem = d.problem;
  // The status is worked out from the record on each call. A healthy device with no group gets
  // disableable, driver loaded and started; a disabled one in a group gets disableable, removable
  // and has problem.
  status = kDnDisableable | (d.group.empty() ? 0 : kDnRemovable);
  if (d.problem == kProblemNone)
    status |= kDnDriverLoaded | kDnStarted;
  else
    status |= kDnHasProblem;
  return err::kSuccess;
}

uint32_t AddDevice(const Device& device) {
  return Edit([&](State& s) {
    // The instance id is the key that lookups and adapters rely on, so a second device with the
    // same id is refused.
    if (s.FindDevice(device.instanceId)) return err::kAlreadyExists;
    s.devices.push_back(device);
    return err::kSuccess;
  });
}

uint32_t UpdateDevice(const Device& device) {
  return EditDevice(device.instanceId, [&](State&, Device& d) {
    // The assignment below overwrites the whole record, so the stored driver key is saved first. A
    // caller who passes an empty key thus keeps the old one.
    std::wstring key = d.driverKey;
    d = device;
    if (d.driverKey.empty() && device.setupClass == d.setupClass) d.driverKey = key;
    return err::kSuccess;
  });
}

uint32_t RemoveDevice(const std::wstring& instanceId) {
  return Edit([&](State& s) {
    // Checked before anything is dropped, so an unknown id leaves both lists as they were.
    if (!s.FindDevice(instanceId)) return NotFound();
    // The device's adapters go with it.
    std::vector<Adapter> kept;
    for (auto& a : s.adapters)
      if (!SameText(a.deviceInstanceId, instanceId)) kept.push_back(a);
    s.adapters.swap(kept);
    std::vector<Device> devices;
    for (auto& d : s.devices)
      if (!SameText(d.instanceId, instanceId)) devices.push_back(d);
    s.devices.swap(devices);
    return err::kSuccess;
  });
}

// Only the presence flag changes; a problem code set earlier survives the device going away and
// coming back.
uint32_t SetDevicePresent(const std::wstring& instanceId, bool present) {
  return EditDevice(instanceId, [&](State&, Device& d) {
    d.present = present;
    return err::kSuccess;
  });
}

uint32_t SetGroupPresent(const std::wstring& group, bool present) {
  return Edit([&](State& s) {
    bool any = false;
    for (auto& d : s.devices) {
      // An empty group name matches nothing. Without this test it would match the devices that
      // have no group and switch them all at once.
      if (!group.empty() && SameText(d.group, group)) {
        d.present = present;
        any = true;
      }
    }
    // Success means at least one device belongs to the group, even if its flag already had the
    // wanted value.
    return any ? err::kSuccess : NotFound();
  });
}

// Stores the code as given, also for an absent device, whereas SetDeviceEnabled insists on
// presence.
uint32_t SetDeviceProblem(const std::wstring& instanceId, uint32_t problem) {
  return EditDevice(instanceId, [&](State&, Device& d) {
    d.problem = problem;
    return err::kSuccess;
  });
}

uint32_t SetDeviceEnabled(const std::wstring& instanceId, bool enabled) {
  return EditDevice(instanceId, [&](State&, Device& d) {
    if (!d.present) return NotFound();
    // Enabling clears whatever problem was stored, not just the disabled one, and disabling
    // replaces an earlier problem code.
    d.problem = enabled ? kProblemNone : kProblemDisabled;
    return err::kSuccess;
  });
}

uint32_t EjectDevice(const std::wstring& instanceId) {
  return EditDevice(instanceId, [&](State&, Device& d) {
    // Presence is tested before the class, so a drive that was already ejected gives not found and
    // a present device of another class gives invalid function.
    if (!d.present) return NotFound();
    if (d.setupClass != kClassCdrom) return err::kInvalidFunction;
    // The record stays in the store, so SetDevicePresent can bring the drive back.
    d.present = false;
    return err::kSuccess;
  });
}

uint32_t ResolvePort(const std::wstring& portName, std::string& ttyPath) {
  std::wstring name = BarePortName(portName);
  // A name made up only of prefixes, such as "\\.\", is empty once stripped. Without this return
  // it could match devices that have no port name.
  if (name.empty()) return NotFound();
  std::shared_ptr<const State> snapshot;
  uint32_t rc = detail::Snapshot(snapshot);
  if (rc != err::kSuccess) return rc;
  const State& s = *snapshot;
  for (const auto& d : s.devices) {
    // A device lacking a tty path is passed over and the search goes on, so a later device with
    // the same port name can still answer. The output is written only on success.
    if (d.present && d.problem == kProblemNone && SameText(d.portName, name) &&
        !d.ttyPath.empty()) {
      ttyPath = d.ttyPath;
      return err::kSuccess;
    }
  }
  return NotFound();
}

namespace {

// Fills the fields the public builders share. The result is a plain value that enters the store
// only when passed to AddDevice or AddNetworkAdapter.
Device MakeDevice(const std::wstring& instanceId, const Guid& setupClass,
                  const std::wstring& description, std::vector<Guid> interfaces) {
  Device d;
  d.instanceId = instanceId;
  d.setupClass = setupClass;
  d.description = description;
  for (const auto& g : interfaces) d.interfaces.push_back(DeviceInterface{g, L""});
  // The hardware id: the instance id without its instance part.
  size_t last = instanceId.rfind(L'\\');
  // The id "A\B\C" gives the hardware id "A\B". An id without a backslash, or with its only one in
  // front, gets none, which avoids an empty entry.
  if (last != std::wstring::npos && last > 0) d.hardwareIds.push_back(instanceId.substr(0, last));
  return d;
}

}  // namespace

Device MakeComPort(const std::wstring& instanceId, const std::wstring& description,
                   const std::wstring& portName, const std::string& ttyPath) {
  Device d = MakeDevice(instanceId, kClassPorts, description, {kInterfaceComPort});
  // The port name is built into the display text: description "Serial" and port "COM5" give
  // "Serial (COM5)". Changing portName later does not update it.
  d.friendlyName = description + L" (" + portName + L")";
  d.portName = portName;
  d.ttyPath = ttyPath;
  return d;
}

// Sets the port name and tty path, so ResolvePort finds a modem just as it finds a COM port.
// Unlike the other port builder it sets no friendly name.
Device MakeModem(const std::wstring& instanceId, const std::wstring& description,
                 const std::wstring& portName, const std::string& ttyPath) {
  Device d = MakeDevice(instanceId, kClassModem, description, {kInterfaceModem});
  d.portName = portName;
  d.ttyPath = ttyPath;
  return d;
}

Device MakeCdrom(const std::wstring& instanceId, const std::wstring& description) {
  Device d = MakeDevice(instanceId, kClassCdrom, description, {kInterfaceCdrom});
  d.friendlyName = description;
  d.service = L"cdrom";
  return d;
}

// Builds the device half only; AddNetworkAdapter stores it together with its adapter and links the
// two. It carries two interface classes, so it can turn up in either ListInterfaces query.
Device MakeNetDevice(const std::wstring& instanceId, const std::wstring& description) {
  Device d = MakeDevice(instanceId, kClassNet, description, {kInterfaceNdisLan, kInterfaceNet});
  return d;
}

// ---------------------------------------------------------------- adapters

std::string AdapterSource() {
  // Follows the same rule as SourceAdapters, so both must change together. A valid override
  // returns before the store is read.
  if (const char* env = std::getenv("KC_NET_BACKEND")) {
    std::string e = env;
    if (e == "linux" || e == "model") return e;
  }
  std::shared_ptr<const State> snapshot;
  // There is no way to report an error through the return type, so an unreadable store counts as
  // "model".
  if (detail::Snapshot(snapshot) != err::kSuccess) return "model";
  return snapshot->adapterSource;
}

uint32_t SetAdapterSource(const std::string& source) {
  // Only the two known words may be stored. An override in the environment still wins over the
  // stored value on later reads.
  if (source != "model" && source != "linux") return err::kInvalidParameter;
  return Edit([&](State& s) {
    s.adapterSource = source;
    return err::kSuccess;
  });
}

uint32_t ListAdapters(std::vector<Adapter>& out) {
  std::vector<Adapter> all;
  uint32_t rc = SourceAdapters(all);
  // The filter also runs after a failure, where rc tells the caller not to rely on the list.
  out.clear();
  for (auto& a : all)
    if (!IsHidden(a)) out.push_back(a);
  return rc;
}

uint32_t ListIpAdapters(std::vector<Adapter>& out) {
  std::vector<Adapter> all;
  uint32_t rc = SourceAdapters(all);
  out.clear();
  for (auto& a : all)
    if (a.visible && a.effectiveEnabled && a.ipEnabled) out.push_back(a);
  return rc;
}

// Searches the list of the current source, so a stored adapter that is not visible gives not found
// here although EditAdapter can still change it.
uint32_t GetAdapter(const Guid& guid, Adapter& out) {
  std::vector<Adapter> all;
  uint32_t rc = SourceAdapters(all);
  if (rc != err::kSuccess) return rc;
  for (auto& a : all) {
    if (a.guid == guid) {
      out = a;
      return err::kSuccess;
    }
  }
  return NotFound();
}

// Reads the live adapters whatever the source setting is, and without the stored overlay.
uint32_t ListLinuxAdapters(std::vector<Adapter>& out) {
  return detail::ReadLinuxAdapters(out);
}

uint32_t SetAdapterEnabled(const Guid& guid, bool enabled) {
  if (AdapterSource() == "linux") {
    Adapter a;
    uint32_t rc = GetAdapter(guid, a);
    if (rc != err::kSuccess) return rc;
    // A live interface is switched on the system itself and the store is left alone. An adapter
    // not marked as coming from Linux falls through to the stored record.
    if (a.fromLinux) return detail::SetLinuxUp(a.linuxName, enabled);
  }
  return EditAdapter(guid, [&](State& s, Adapter& a) {
    // An adapter with no device keeps its own switch.
    if (a.deviceInstanceId.empty()) {
      a.enabled = enabled;
      return err::kSuccess;
    }
    // For an adapter tied to a device, the device's problem code is the switch and the adapter's
    // own enabled flag stays as it was. A missing or absent device cannot be switched.
    Device* d = s.FindDevice(a.deviceInstanceId);
    if (!d || !d->present) return NotFound();
    d->problem = enabled ? kProblemNone : kProblemDisabled;
    return err::kSuccess;
  });
}

// Stores the adapter as given, including its device link, which is not checked. AddNetworkAdapter
// is the call that sets up both ends.
uint32_t AddAdapter(const Adapter& adapter) {
  return Edit([&](State& s) {
    if (s.FindAdapter(adapter.guid)) return err::kAlreadyExists;
    s.adapters.push_back(adapter);
    return err::kSuccess;
  });
}

uint32_t UpdateAdapter(const Adapter& adapter) {
  return EditAdapter(adapter.guid, [&](State&, Adapter& a) {
    uint32_t index = a.index;
    a = adapter;
    // Index 0 means "keep the stored one": with 7 stored, an update carrying 0 leaves 7, and one
    // carrying 9 sets 9.
    if (a.index == 0) a.index = index;
    return err::kSuccess;
  });
}

uint32_t RemoveAdapter(const Guid& guid) {
  return Edit([&](State& s) {
    for (auto it = s.adapters.begin(); it != s.adapters.end(); ++it) {
      if (it->guid == guid) {
        // Erasing invalidates the iterator, so the function returns at once instead of going on
        // with the loop. The device the adapter points to stays.
        s.adapters.erase(it);
        return err::kSuccess;
      }
    }
    return NotFound();
  });
}

// All three lists are replaced as a whole, so an empty vector clears that list and nothing is
// merged.
uint32_t SetAdapterAddresses(const Guid& guid, const std::vector<Address>& addresses,
                             const std::vector<Address>& gateways,
                             const std::vector<std::wstring>& dnsServers) {
  return EditAdapter(guid, [&](State&, Adapter& a) {
    a.addresses = addresses;
    a.gateways = gateways;
    a.dnsServers = dnsServers;
    return err::kSuccess;
  });
}

uint32_t SetAdapterMedia(const Guid& guid, bool connected) {
  return EditAdapter(guid, [&](State&, Adapter& a) {
    a.mediaConnected = connected;
    return err::kSuccess;
  });
}

// Adds to the stored counters, so callers pass the increase since the last call and not a total:
// 100 stored plus 50 gives 150.
uint32_t AddAdapterTraffic(const Guid& guid, uint64_t inOctets, uint64_t outOctets) {
  return EditAdapter(guid, [&](State&, Adapter& a) {
    a.inOctets += inOctets;
    a.outOctets += outOctets;
    return err::kSuccess;
  });
}

uint32_t AddNetworkAdapter(const Device& device, const Adapter& adapter) {
  return Edit([&](State& s) {
    // Both keys are checked before either record is added, so a clash on one does not leave half a
    // pair behind.
    if (s.FindDevice(device.instanceId) || s.FindAdapter(adapter.guid)) return err::kAlreadyExists;
    s.devices.push_back(device);
    Adapter a = adapter;
    // The link is set from the device, whatever the caller put there. RemoveDevice relies on it to
    // take the adapter along.
    a.deviceInstanceId = device.instanceId;
    s.adapters.push_back(a);
    return err::kSuccess;
  });
}

// ---------------------------------------------------------------- Wi-Fi

uint32_t ListWifiInterfaces(std::vector<WifiInterface>& out) {
  out.clear();
  State s;
  uint32_t rc = Load(s);
  // The list is written only after a successful load and is empty otherwise.
  if (rc == err::kSuccess) out = s.wifiInterfaces;
  return rc;
}

uint32_t ListWifiNetworks(const Guid& interfaceGuid, std::vector<WifiNetwork>& out) {
  out.clear();
  State s;
  uint32_t rc = Load(s);
  if (rc != err::kSuccess) return rc;
  const WifiInterface* itf = s.FindWifiInterface(interfaceGuid);
  if (!itf) return NotFound();
  // With the radio off the call succeeds with an empty list, though the networks remain stored and
  // show again once it is on.
  if (!itf->radioOn) return err::kSuccess;
  for (const auto& n : s.wifiNetworks)
    if (n.interfaceGuid == interfaceGuid) out.push_back(n);
  return err::kSuccess;
}

uint32_t ListWifiProfiles(const Guid& interfaceGuid, std::vector<WifiProfile>& out) {
  out.clear();
  State s;
  uint32_t rc = Load(s);
  if (rc != err::kSuccess) return rc;
  // An unknown interface is an error, while a known one without profiles is a success with an
  // empty list.
  if (!s.FindWifiInterface(interfaceGuid)) return NotFound();
  for (const auto& p : s.wifiProfiles)
    if (p.interfaceGuid == interfaceGuid) out.push_back(p);
  return err::kSuccess;
}

uint32_t GetWifiProfile(const Guid& interfaceGuid, const std::wstring& name, WifiProfile& out) {
  std::vector<WifiProfile> all;
  uint32_t rc = ListWifiProfiles(interfaceGuid, all);
  if (rc != err::kSuccess) return rc;
  for (const auto& p : all) {
    // Names are compared exactly, including case, as in SetWifiProfile and DeleteWifiProfile.
    if (p.name == name) {
      out = p;
      return err::kSuccess;
    }
  }
  return NotFound();
}

uint32_t GetWifiConnection(const Guid& interfaceGuid, WifiConnection& out) {
  State s;
  uint32_t rc = Load(s);
  if (rc != err::kSuccess) return rc;
  if (!s.FindWifiInterface(interfaceGuid)) return NotFound();
  const WifiConnection* c = s.FindWifiConnection(interfaceGuid);
  // A known interface without a connection gets its own code, so callers can tell it from an
  // unknown interface.
  if (!c) return kInvalidState;
  out = *c;
  return err::kSuccess;
}

uint32_t GetWifiOutcome(const Guid& interfaceGuid, const std::string& ssid, WifiOutcome& out) {
  State s;
  uint32_t rc = Load(s);
  if (rc != err::kSuccess) return rc;
  // Starts from a default outcome with the two keys filled in, so a pair with no stored outcome,
  // or even an unknown interface, still succeeds with usable defaults.
  out = WifiOutcome();
  out.interfaceGuid = interfaceGuid;
  out.ssid = ssid;
  for (const auto& o : s.wifiOutcomes)
    if (o.interfaceGuid == interfaceGuid && o.ssid == ssid) out = o;
  return err::kSuccess;
}

// The GUID ties networks, profiles, connections and outcomes to their interface, so it must be
// unique.
uint32_t AddWifiInterface(const WifiInterface& itf) {
  return Edit([&](State& s) {
    if (s.FindWifiInterface(itf.guid)) return err::kAlreadyExists;
    s.wifiInterfaces.push_back(itf);
    return err::kSuccess;
  });
}

uint32_t RemoveWifiInterface(const Guid& guid) {
  return Edit([&](State& s) {
    if (!s.FindWifiInterface(guid)) return NotFound();
    // Rebuilds a list without the entries whose owner is this interface. The second argument tells
    // where an element keeps that GUID, since the interface uses guid and the others
    // interfaceGuid.
    auto drop = [&](auto& list, auto owner) {
      // The list parameter is a reference, so decay strips that to get a vector type that can be
      // constructed empty.
      std::decay_t<decltype(list)> kept;
      for (auto& e : list)
        if (!(owner(e) == guid)) kept.push_back(e);
      list.swap(kept);
    };
    drop(s.wifiInterfaces, [](const WifiInterface& i) { return i.guid; });
    drop(s.wifiNetworks, [](const WifiNetwork& n) { return n.interfaceGuid; });
    drop(s.wifiProfiles, [](const WifiProfile& p) { return p.interfaceGuid; });
    drop(s.wifiConnections, [](const WifiConnection& c) { return c.interfaceGuid; });
    drop(s.wifiOutcomes, [](const WifiOutcome& o) { return o.interfaceGuid; });
    return err::kSuccess;
  });
}

uint32_t SetWifiRadio(const Guid& guid, bool on) {
  return Edit([&](State& s) {
    WifiInterface* i = s.FindWifiInterface(guid);
    if (!i) return NotFound();
    i->radioOn = on;
    if (!on) {
      // A radio switched off drops its connection.
      std::vector<WifiConnection> kept;
      for (auto& c : s.wifiConnections)
        if (!(c.interfaceGuid == guid)) kept.push_back(c);
      // The sizes must be compared before the swap. The state changes only if a connection was
      // really dropped; switching the radio on later does not restore it.
      if (kept.size() != s.wifiConnections.size()) i->state = kWlanDisconnected;
      s.wifiConnections.swap(kept);
    }
    return err::kSuccess;
  });
}

uint32_t AddWifiNetwork(const WifiNetwork& network, uint64_t* id) {
  uint64_t given = 0;
  uint32_t rc = Edit([&](State& s) {
    WifiNetwork n = network;
    n.id = 1;
    // The new id is one above the highest in use, across all interfaces: 3 and 7 give 8, an empty
    // list gives 1. The caller's id is ignored. Removing the highest entry frees its number for
    // reuse.
    for (const auto& e : s.wifiNetworks)
      if (e.id >= n.id) n.id = e.id + 1;
    given = n.id;
    s.wifiNetworks.push_back(n);
    return err::kSuccess;
  });
  // The id is handed out only once the edit has succeeded, and a null pointer means the caller
  // does not want it.
  if (rc == err::kSuccess && id) *id = given;
  return rc;
}

// Ids are unique across interfaces, so no interface GUID is needed to find the entry.
uint32_t RemoveWifiNetwork(uint64_t id) {
  return Edit([&](State& s) {
    for (auto it = s.wifiNetworks.begin(); it != s.wifiNetworks.end(); ++it) {
      if (it->id == id) {
        s.wifiNetworks.erase(it);
        return err::kSuccess;
      }
    }
    return NotFound();
  });
}

// Drops the networks of this interface only; its profiles and connection stay.
uint32_t ClearWifiNetworks(const Guid& interfaceGuid) {
  return Edit([&](State& s) {
    if (!s.FindWifiInterface(interfaceGuid)) return NotFound();
    std::vector<WifiNetwork> kept;
    for (auto& n : s.wifiNetworks)
      if (!(n.interfaceGuid == interfaceGuid)) kept.push_back(n);
    s.wifiNetworks.swap(kept);
    return err::kSuccess;
  });
}

uint32_t SetWifiProfile(const WifiProfile& profile, bool overwrite) {
  return Edit([&](State& s) {
    if (!s.FindWifiInterface(profile.interfaceGuid)) return NotFound();
    for (auto& p : s.wifiProfiles) {
      if (p.interfaceGuid == profile.interfaceGuid && p.name == profile.name) {
        // Interface and name together form the key. Without overwrite an existing profile is kept
        // and reported; with it the profile is replaced in its place, so the list order holds.
        if (!overwrite) return err::kAlreadyExists;
        p = profile;
        return err::kSuccess;
      }
    }
    s.wifiProfiles.push_back(profile);
    return err::kSuccess;
  });
}

uint32_t DeleteWifiProfile(const Guid& interfaceGuid, const std::wstring& name) {
  return Edit([&](State& s) {
    // An unknown interface and an unknown name give different codes, so this check has to come
    // before the search.
    if (!s.FindWifiInterface(interfaceGuid)) return NotFound();
    for (auto it = s.wifiProfiles.begin(); it != s.wifiProfiles.end(); ++it) {
      if (it->interfaceGuid == interfaceGuid && it->name == name) {
        s.wifiProfiles.erase(it);
        return err::kSuccess;
      }
    }
    return err::kNotFound;  // WlanDeleteProfile's answer for an unknown name
  });
}

uint32_t SetWifiConnection(const WifiConnection& connection) {
  return Edit([&](State& s) {
    WifiInterface* i = s.FindWifiInterface(connection.interfaceGuid);
    if (!i) return NotFound();
    bool replaced = false;
    for (auto& c : s.wifiConnections) {
      // An interface holds one connection, so a new one replaces the old instead of being added
      // beside it.
      if (c.interfaceGuid == connection.interfaceGuid) {
        c = connection;
        replaced = true;
      }
    }
    if (!replaced) s.wifiConnections.push_back(connection);
    // The interface carries a copy of the connection's state, and both are updated in the same
    // edit so that they agree.
    i->state = connection.state;
    return err::kSuccess;
  });
}

uint32_t ClearWifiConnection(const Guid& interfaceGuid) {
  return Edit([&](State& s) {
    WifiInterface* i = s.FindWifiInterface(interfaceGuid);
    if (!i) return NotFound();
    std::vector<WifiConnection> kept;
    for (auto& c : s.wifiConnections)
      if (!(c.interfaceGuid == interfaceGuid)) kept.push_back(c);
    s.wifiConnections.swap(kept);
    // Set even if there was no connection to drop, whereas SetWifiRadio leaves the state alone in
    // that case.
    i->state = kWlanDisconnected;
    return err::kSuccess;
  });
}

// Changes the interface's state alone; a stored connection keeps its own, so use SetWifiConnection
// to move both together.
uint32_t SetWifiInterfaceState(const Guid& interfaceGuid, uint32_t state) {
  return Edit([&](State& s) {
    WifiInterface* i = s.FindWifiInterface(interfaceGuid);
    if (!i) return NotFound();
    i->state = state;
    return err::kSuccess;
  });
}

uint32_t SetWifiOutcome(const WifiOutcome& outcome) {
  return Edit([&](State& s) {
    if (!s.FindWifiInterface(outcome.interfaceGuid)) return NotFound();
    for (auto& o : s.wifiOutcomes) {
      // One outcome is kept per interface and SSID, so setting it again replaces the earlier one
      // and GetWifiOutcome finds a single match.
      if (o.interfaceGuid == outcome.interfaceGuid && o.ssid == outcome.ssid) {
        o = outcome;
        return err::kSuccess;
      }
    }
    s.wifiOutcomes.push_back(outcome);
    return err::kSuccess;
  });
}

}  // namespace plat::model

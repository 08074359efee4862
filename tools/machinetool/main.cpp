// machinetool: lists and edits the machine model of the machine folder
// ($KC_MACHINE) from the command line, for tests and debugging.
//
//   machinetool fixture [TTY]           adds the fixture PC (its COM5 behind TTY)
//   machinetool devices                 one line per device node:
//                                       "id<TAB>class<TAB>present<TAB>problem<TAB>port<TAB>tty<TAB>description"
//   machinetool adapters                one line per adapter of the current source:
//                                       "guid<TAB>index<TAB>status<TAB>name<TAB>description<TAB>addresses"
//   machinetool plug|unplug ID|GROUP    plugs a device (or a group) in or out
//   machinetool enable|disable ID       problem code 0 or 22
//   machinetool eject ID                ejects a CD-ROM
//   machinetool add-port ID DESCRIPTION COMn TTY
//   machinetool remove ID               removes a device (and its adapters)
//   machinetool resolve COMn            prints the tty behind a port
//   machinetool source [model|linux]    prints or sets the adapter source
//   machinetool watch [COUNT]           prints changes ("sequence<TAB>kind<TAB>subject")
//                                       until COUNT of them arrived
//   machinetool clear                   empties the model
//
// Exit status: the Windows error number of the failing call (0 on success),
// also written to standard error as "error N".

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/cp/CodePage.h"
#include "platform/model/Model.h"

namespace model = plat::model;
using plat::cp::Utf8;
using plat::cp::Wide;

namespace {

constexpr int kUsage = 87;

int Usage() {
  std::fprintf(stderr,
               "usage: machinetool fixture [TTY] | devices | adapters | clear\n"
               "       machinetool plug|unplug|enable|disable|eject|remove ID\n"
               "       machinetool add-port ID DESCRIPTION COMn TTY\n"
               "       machinetool resolve COMn | source [model|linux] | watch [COUNT]\n");
  return kUsage;
}

int Result(uint32_t rc) {
  if (rc != 0) std::fprintf(stderr, "error %u\n", rc);
  return static_cast<int>(rc & 0xFF ? rc & 0xFF : rc ? 1 : 0);
}

std::string ClassName(const plat::Guid& g) {
  if (g == model::kClassPorts) return "Ports";
  if (g == model::kClassModem) return "Modem";
  if (g == model::kClassCdrom) return "CDROM";
  if (g == model::kClassNet) return "Net";
  if (g == model::kClassUsb) return "USB";
  return Utf8(model::GuidText(g));
}

const char* KindName(model::ChangeKind k) {
  switch (k) {
    case model::ChangeKind::kDeviceArrived:
      return "DeviceArrived";
    case model::ChangeKind::kDeviceRemoved:
      return "DeviceRemoved";
    case model::ChangeKind::kDeviceEnabled:
      return "DeviceEnabled";
    case model::ChangeKind::kDeviceDisabled:
      return "DeviceDisabled";
    case model::ChangeKind::kDeviceChanged:
      return "DeviceChanged";
    case model::ChangeKind::kAdapterArrived:
      return "AdapterArrived";
    case model::ChangeKind::kAdapterRemoved:
      return "AdapterRemoved";
    case model::ChangeKind::kAdapterChanged:
      return "AdapterChanged";
    case model::ChangeKind::kAddressChanged:
      return "AddressChanged";
    case model::ChangeKind::kWifiInterfaceChanged:
      return "WifiInterfaceChanged";
    case model::ChangeKind::kWifiNetworksChanged:
      return "WifiNetworksChanged";
    case model::ChangeKind::kWifiProfilesChanged:
      return "WifiProfilesChanged";
    case model::ChangeKind::kWifiConnectionChanged:
      return "WifiConnectionChanged";
    case model::ChangeKind::kWifiEvent:
      return "WifiEvent";
    case model::ChangeKind::kResync:
      return "Resync";
  }
  return "?";
}

int Devices() {
  std::vector<model::Device> list;
  uint32_t rc = model::ListDevices(list);
  for (const auto& d : list)
    std::printf("%s\t%s\t%d\t%u\t%s\t%s\t%s\n", Utf8(d.instanceId).c_str(),
                ClassName(d.setupClass).c_str(), d.present ? 1 : 0, d.problem,
                Utf8(d.portName).c_str(), d.ttyPath.c_str(), Utf8(d.description).c_str());
  return Result(rc);
}

int Adapters() {
  std::vector<model::Adapter> list;
  uint32_t rc = model::ListAdapters(list);
  for (const auto& a : list) {
    std::string addresses;
    for (const auto& x : a.addresses)
      addresses +=
          (addresses.empty() ? "" : ",") + Utf8(x.address) + "/" + std::to_string(x.prefixLength);
    std::printf("%s\t%u\t%u\t%s\t%s\t%s\n", Utf8(model::GuidText(a.guid)).c_str(), a.index,
                a.effectiveStatus, Utf8(a.connectionName).c_str(), Utf8(a.description).c_str(),
                addresses.c_str());
  }
  return Result(rc);
}

int Watch(long count) {
  std::mutex lock;
  std::condition_variable done;
  long seen = 0;
  uint32_t rc = 0;
  auto sub = model::Subscribe(
      [&](const model::Change& c) {
        std::printf("%llu\t%s\t%s\n", static_cast<unsigned long long>(c.sequence), KindName(c.kind),
                    Utf8(c.subject).c_str());
        std::fflush(stdout);
        std::lock_guard<std::mutex> guard(lock);
        ++seen;
        done.notify_all();
      },
      &rc);
  if (!sub) return Result(rc);
  // Tells a waiting peer that the subscription is in place.
  std::fprintf(stderr, "watching\n");
  std::unique_lock<std::mutex> guard(lock);
  done.wait(guard, [&] { return count > 0 && seen >= count; });
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string cmd = argv[1];
  auto arg = [&](int i) { return i < argc ? std::string(argv[i]) : std::string(); };

  if (cmd == "fixture") return Result(plat::test::AddFixturePc(argc > 2 ? arg(2) : "/dev/null"));
  if (cmd == "devices") return Devices();
  if (cmd == "adapters") return Adapters();
  if (cmd == "clear") return Result(model::Clear());
  if (cmd == "watch") return Watch(argc > 2 ? std::atol(argv[2]) : 0);
  if (cmd == "source") {
    if (argc < 3) {
      std::printf("%s\n", model::AdapterSource().c_str());
      return 0;
    }
    return Result(model::SetAdapterSource(arg(2)));
  }
  if (argc < 3) return Usage();
  std::wstring id = Wide(arg(2));
  if (cmd == "plug" || cmd == "unplug") {
    bool present = cmd == "plug";
    uint32_t rc = model::SetDevicePresent(id, present);
    if (rc == 2) rc = model::SetGroupPresent(id, present);
    return Result(rc);
  }
  if (cmd == "enable" || cmd == "disable")
    return Result(model::SetDeviceEnabled(id, cmd == "enable"));
  if (cmd == "eject") return Result(model::EjectDevice(id));
  if (cmd == "remove") return Result(model::RemoveDevice(id));
  if (cmd == "resolve") {
    std::string tty;
    uint32_t rc = model::ResolvePort(id, tty);
    if (rc == 0) std::printf("%s\n", tty.c_str());
    return Result(rc);
  }
  if (cmd == "add-port") {
    if (argc < 6) return Usage();
    return Result(model::AddDevice(model::MakeComPort(id, Wide(arg(3)), Wide(arg(4)), arg(5))));
  }
  return Usage();
}

// The Linux adapter source against iproute2 (`ip -j addr`), on this
// machine and in a private network namespace with veth interfaces.

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <sstream>

#include "platform/core/Error.h"
#include "platform/cp/CodePage.h"
#include "platform/model/Model.h"
#include "tests/platform/model/ModelTestSupport.h"

namespace {

namespace model = plat::model;
using kc::test::ShellQuote;

// One line per interface, by index: name|index|mtu|mac|up|IPv4|IPv6.
const char* const kIpScript = R"(
import json, sys
for i in sorted(json.load(sys.stdin), key=lambda x: x['ifindex']):
    mac = i.get('address', '') if i.get('link_type') == 'ether' else '-'
    infos = i.get('addr_info', [])
    v4 = sorted('%s/%d' % (a['local'], a['prefixlen']) for a in infos if a['family'] == 'inet')
    v6 = sorted('%s/%d' % (a['local'], a['prefixlen']) for a in infos if a['family'] == 'inet6')
    print('|'.join([i['ifname'], str(i['ifindex']), str(i.get('mtu', 0)), mac,
                    'up' if 'UP' in i.get('flags', []) else 'down', ','.join(v4), ','.join(v6)]))
)";

// Output is discarded because just the exit status matters. An ip that doesn't know -j fails here
// too, so the tests skip instead of comparing against nothing.
bool HaveIp() {
  return kc::test::Run("ip -j addr >/dev/null 2>&1") == 0;
}

// The pipeline's exit status is dropped. If it prints nothing the result is empty, which the first
// test rules out with its check on before.
std::string FromIp() {
  std::string out;
  kc::test::Run("ip -j addr | python3 -c " + ShellQuote(kIpScript), &out);
  return out;
}

// Builds the text that kIpScript prints, so field order, separators and sorting must match it byte
// for byte. The adapters are not sorted here: ListLinuxAdapters has to return them by index, as
// the script does. A failed listing gives "error", which can't equal any line of the script.
std::string Ours() {
  std::vector<model::Adapter> list;
  if (model::ListLinuxAdapters(list) != 0) return "error";
  std::string out;
  for (const auto& a : list) {
    std::string mac = "-";
    // The script prints a MAC for link type ether, which wireless links report as well. Other
    // types, such as loopback, keep the "-".
    if (a.ifType == model::kIfEthernet || a.ifType == model::kIfWireless) {
      mac.clear();
      static const char* kHex = "0123456789abcdef";
      // The unsigned type matters: a byte from 0x80 up held in a signed char would give a negative
      // index into kHex. Byte 0xA5 gives kHex[10] and kHex[5], so "a5".
      for (unsigned char c : a.mac) {
        if (!mac.empty()) mac += ':';
        mac += kHex[c >> 4];
        mac += kHex[c & 15];
      }
    }
    std::vector<std::string> v4, v6;
    for (const auto& x : a.addresses)
      (x.IsV6() ? v6 : v4)
          .push_back(plat::cp::Utf8(x.address) + "/" + std::to_string(x.prefixLength));
    std::sort(v4.begin(), v4.end());
    std::sort(v6.begin(), v6.end());
    auto join = [](const std::vector<std::string>& v) {
      std::string s;
      for (const auto& e : v) s += (s.empty() ? "" : ",") + e;
      return s;
    };
    // "up" stands for the interface's UP flag, the administrative state, not for a carrier. An
    // interface whose peer is down still prints "up".
    out += a.linuxName + "|" + std::to_string(a.index) + "|" + std::to_string(a.mtu) + "|" + mac +
           "|" + (a.effectiveEnabled ? "up" : "down") + "|" + join(v4) + "|" + join(v6) + "\n";
  }
  return out;
}

class ModelLinux : public kc::test::MachineTest {};

TEST_F(ModelLinux, AgreesWithIpOnThisMachine) {
  if (!HaveIp()) GTEST_SKIP() << "iproute2 is not available";
  // Read twice around ours, so that a change in between shows as such.
  std::string before = FromIp();
  std::string ours = Ours();
  std::string after = FromIp();
  if (before != after) GTEST_SKIP() << "the interfaces changed while the test ran";
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(ours, before);
}

// The work runs in a forked child, because unshare moves the calling process into the new
// namespace and the test program must stay in its own. A failed expectation in the child would not
// reach the parent, so the child writes name=value lines to a file and the parent checks them. Its
// exit code is 77 without a namespace, 78 when the setup fails and 0 once the report is written.
TEST_F(ModelLinux, AgreesWithIpInANetworkNamespace) {
  if (!HaveIp()) GTEST_SKIP() << "iproute2 is not available";
  std::string report = Machine() + "/report.txt";
  pid_t pid = ::fork();
  // Each way out of the child is _exit, which skips the exit handlers and stream buffers inherited
  // from the test program.
  if (pid == 0) {
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(77);
    // d0 and its peer p0 are up (a carrier); v0 is up, its peer v1 down.
    const char* setup =
        "ip link set lo up && ip link add d0 type veth peer name p0 && ip link set p0 up && "
        "ip link set d0 up && ip addr add 192.168.200.254/24 dev d0 && "
        "ip addr add 10.9.8.7/8 dev d0 && ip link add v0 type veth peer name v1 && "
        "ip link set v0 up && ip route add default via 192.168.200.1 2>/dev/null";
    // The commands are chained with &&, so one failure ends in code 78. The route comes last: its
    // gateway is reachable only through d0's /24 address.
    if (std::system(setup) != 0) ::_exit(78);
    std::ostringstream r;
    // These two sections span several lines, so "@" and a newline mark their end for section().
    r << "ip=" << FromIp() << "@\n";
    r << "ours=" << Ours() << "@\n";

    std::vector<model::Adapter> list;
    model::ListLinuxAdapters(list);
    std::map<std::string, model::Adapter> by;
    // Looking up a name that is missing yields a default Adapter, so a lost interface shows as a
    // wrong value in the report. The reference d0 stays valid while later lookups insert, since
    // std::map does not move its nodes.
    for (const auto& a : list) by[a.linuxName] = a;
    const model::Adapter& d0 = by["d0"];
    r << "lo.type=" << by["lo"].ifType << "\n";
    r << "lo.mac=" << by["lo"].mac.size() << "\n";
    r << "d0.type=" << d0.ifType << "\n";
    r << "d0.status=" << d0.effectiveStatus << "\n";
    r << "d0.gateways=" << (d0.gateways.empty() ? "" : plat::cp::Utf8(d0.gateways[0].address))
      << "\n";
    for (const auto& x : d0.addresses)
      if (!x.IsV6())
        r << "d0.mask." << plat::cp::Utf8(x.address) << "=" << plat::cp::Utf8(x.mask) << "\n";
    r << "v0.status=" << by["v0"].effectiveStatus << "\n";
    r << "v1.status=" << by["v1"].effectiveStatus << "\n";
    // Recomputing the GUID from name and MAC must give the listed one, so it stays the same from
    // one listing to the next.
    r << "v0.guid="
      << (by["v0"].guid == model::LinuxAdapterGuid("v0", by["v0"].mac) ? "stable" : "?") << "\n";
    r << "guids.differ=" << (by["v0"].guid != by["v1"].guid) << "\n";

    // The model's source switched to Linux, with an overlay for d0.
    ::setenv("KC_NET_BACKEND", "linux", 1);
    model::Adapter overlay;
    overlay.guid = modeltest::G(L"{0D0D0D0D-0000-4000-8000-000000000D00}");
    overlay.linuxName = "d0";
    overlay.description = L"Overlay Gigabit Adapter";
    overlay.connectionName = L"Local Area Connection";
    overlay.dhcpEnabled = true;
    overlay.dhcpServer = L"192.168.200.1";
    r << "overlay.add=" << model::AddAdapter(overlay) << "\n";
    std::vector<model::Adapter> folder, ip;
    model::ListAdapters(folder);
    model::ListIpAdapters(ip);
    for (const auto& a : folder) r << "folder=" << a.linuxName << "\n";
    for (const auto& a : ip) r << "iphelper=" << a.linuxName << "\n";
    model::Adapter got;
    r << "get=" << model::GetAdapter(overlay.guid, got) << "\n";
    r << "get.description=" << plat::cp::Utf8(got.description) << "\n";
    r << "get.dhcp=" << got.dhcpEnabled << "\n";
    // The call names the overlay's GUID, yet it has to take the real d0 down, which is read back
    // from ip below.
    r << "disable=" << model::SetAdapterEnabled(overlay.guid, false) << "\n";
    std::string link;
    kc::test::Run(
        "ip -j link show d0 | python3 -c " +
            ShellQuote("import json,sys; print('UP' in json.load(sys.stdin)[0]['flags'])"),
        &link);
    // The script's print already ends the line, and has() needs that newline to match the last
    // entry.
    r << "d0.up.after=" << link;
    kc::test::WriteBytes(report, r.str());
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private network namespace here";
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the namespace could not be set up";

  std::string text = kc::test::ReadBytes(report);
  auto section = [&](const std::string& name) {
    size_t start = text.find(name + "=");
    size_t end = text.find("@\n", start);
    return start == std::string::npos || end == std::string::npos
               ? std::string("<none>")
               : text.substr(start + name.size() + 1, end - start - name.size() - 1);
  };
  std::string ip = section("ip");
  EXPECT_NE(ip.find("d0|"), std::string::npos) << ip;
  EXPECT_EQ(section("ours"), ip);

  // Matches a whole line, so "d0.status=2" is not satisfied by "d0.status=20".
  auto has = [&](const std::string& line) {
    EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << "\n" << text;
  };
  has("lo.type=24");
  has("lo.mac=0");
  has("d0.type=6");
  has("d0.status=2");
  has("d0.gateways=192.168.200.1");
  // The masks are derived from the prefix lengths given in the setup: /24 here and /8 for the next
  // address.
  has("d0.mask.192.168.200.254=255.255.255.0");
  has("d0.mask.10.9.8.7=255.0.0.0");
  has("v0.status=7");  // up, but its peer is down: no carrier
  has("v1.status=5");  // down
  has("v0.guid=stable");
  has("guids.differ=1");
  has("overlay.add=0");
  has("folder=d0");
  has("folder=v0");
  has("folder=v1");
  EXPECT_EQ(text.find("folder=lo"), std::string::npos);  // never in the folder
  has("iphelper=lo");
  has("iphelper=d0");
  EXPECT_EQ(text.find("iphelper=v1"), std::string::npos);  // down
  has("get=0");
  has("get.description=Overlay Gigabit Adapter");
  has("get.dhcp=1");
  has("disable=0");
  has("d0.up.after=False");
}

}  // namespace

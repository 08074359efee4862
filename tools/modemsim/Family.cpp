// The modem families the simulator can play as a whole: each family's
// dialect, with the names Windows gives its ports, as detection knows them.

#include <functional>
#include <map>

#include "tools/modemsim/Dialect.h"

namespace kc::modemsim {

namespace {

using Setup = std::function<void(Options&)>;

// The table is a function-local static, built on the first call and const afterwards, so the
// references that PlayFamily and FamilyNames take stay good. Each setup overwrites just the fields
// it names and leaves the rest of Options as the caller filled them; "generic" changes nothing.
const std::map<std::string, Setup>& Families() {
  static const std::map<std::string, Setup> families = {
      {"generic", [](Options&) {}},
      {"huawei",
       [](Options& o) {
         o.usbId = L"VID_12D1&PID_1001";
         // HuaweiDialect returns a static object, so this pointer stays valid and nobody has to
         // free it.
         o.dialect = &Impl::HuaweiDialect();
         o.manufacturer = L"HUAWEI";
         // The state's manufacturer is narrow text in the modem's State, while the wide one above
         // goes to the device nodes; the two are set apart and may differ in spelling.
         o.state.manufacturer = "huawei";
         o.state.model = "E1750";
         o.description = L"HUAWEI Mobile Connect - 3G PC UI Interface";
         // Its data modem, which dial-up finds by name.
         o.modemPortName = L"COM" + std::to_wstring(PortNumber(o.portName) + 1);
         o.modemDescription = L"HUAWEI Mobile Connect - 3G Modem";
       }},
      {"sonyericsson",
       [](Options& o) {
         o.usbId = L"VID_0BDB&PID_1900";
         o.dialect = &Impl::SonyEricssonDialect();
         o.manufacturer = L"Sony Ericsson";
         o.state.manufacturer = "Sony Ericsson";
         o.state.model = "MD400";
         o.description = L"Sony Ericsson MD400 Mobile Broadband Device Management";
         // The data modem is the command port, found as a modem device.
         o.modemPortName = L"COM" + std::to_wstring(PortNumber(o.portName) + 1);
         o.modemDescription = L"Sony Ericsson MD400 Mobile Broadband Data Modem";
         // Publish then gives the modem node the same tty path as the port node, and Plug renews
         // both.
         o.modemOnPty = true;
       }},
      {"option",
       [](Options& o) {
         o.usbId = L"VID_0AF0&PID_6971";
         o.dialect = &Impl::OptionDialect();
         o.manufacturer = L"Option N.V.";
         o.state.manufacturer = "Option N.V.";
         o.state.model = "GlobeTrotter HSDPA Modem";
         o.description = L"GlobeTrotter HSDPA Modem - Application Interface";
       }},
      {"novatel",
       [](Options& o) {
         o.usbId = L"VID_1410&PID_4400";
         o.dialect = &Impl::NovatelDialect();
         o.manufacturer = L"Novatel Wireless";
         o.state.manufacturer = "Novatel Wireless Incorporated";
         o.state.model = "MC950D";
         o.description = L"Novatel Wireless EAP-SIM Interface";
       }},
      {"zte",
       [](Options& o) {
         o.usbId = L"VID_19D2&PID_0031";
         o.dialect = &Impl::ZTEDialect();
         o.manufacturer = L"ZTE Corporation";
         o.state.manufacturer = "ZTE CORPORATION";
         o.state.model = "MF636";
         o.description = L"ZTE NMEA Device";
       }},
      {"zte-ndis",
       [](Options& o) {
         o.usbId = L"VID_19D2&PID_0017";
         o.dialect = &Impl::ZTEDialect();
         o.manufacturer = L"ZTE Corporation";
         o.state.manufacturer = "ZTE CORPORATION";
         o.state.model = "MF821D";
         o.description = L"ZTE Mobile Broadband AT Port";
       }},
  };
  return families;
}

}  // namespace

// Starts past a three-letter prefix, which is not checked, and stops at the first character that
// is no digit: COM12 gives 12, and COM alone gives 0.
int PortNumber(const std::wstring& portName) {
  int number = 0;
  for (size_t i = 3; i < portName.size() && portName[i] >= L'0' && portName[i] <= L'9'; ++i)
    number = number * 10 + (portName[i] - L'0');
  return number;
}

// Call this once portName is set and before the Modem is built: the huawei and sonyericsson setups
// derive the modem's port from it (COM5 gives COM6), and Modem copies the options. An unknown
// family returns false with options untouched.
bool PlayFamily(const std::string& family, Options& options) {
  const auto& families = Families();
  const auto found = families.find(family);
  if (found == families.end()) return false;
  found->second(options);
  return true;
}

// The names come in the map's sorted order, not in the order of the table.
std::vector<std::string> FamilyNames() {
  std::vector<std::string> names;
  for (const auto& entry : Families()) names.push_back(entry.first);
  return names;
}

}  // namespace kc::modemsim

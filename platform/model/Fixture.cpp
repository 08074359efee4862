// A fixture PC for tests and for the machine tool.

#include "platform/core/Error.h"
#include "platform/model/Model.h"

namespace plat::test {

namespace {

using namespace plat::model;

// Takes the registry-style form with braces. The Guid starts zeroed, so its fields are defined
// before ParseGuid runs.
Guid G(const wchar_t* text) {
  Guid g{};
  ParseGuid(text, g);
  return g;
}

// Leaves prefixLength at the default of Address; only the mask describes the subnet.
Address V4(const wchar_t* address, const wchar_t* mask) {
  Address a;
  a.address = address;
  a.mask = mask;
  return a;
}

}  // namespace

// Builds the whole PC inside one Edit call and returns that call's result. Entries are appended
// without looking for existing ones, so running it twice on the same state would repeat the same
// instance IDs and GUIDs. The tty goes to the PC UI port alone.
uint32_t AddFixturePc(const std::string& tty) {
  return Edit([&](State& s) {
    // The Huawei modem: modem, PC UI port and network card, plugged in
    // together.
    Device modem = MakeModem(L"USB\\VID_12D1&PID_1001&MI_00\\6&2A1B3C4D&0&0000",
                             L"HUAWEI Mobile Connect - 3G Modem", L"COM4", "");
    modem.friendlyName = L"HUAWEI Mobile Connect - 3G Modem";
    // The modem, port and card carry the same group and differ in the MI_ number of their instance
    // IDs, which is what marks them as parts of one stick.
    modem.group = L"huawei";
    modem.providerName = L"HUAWEI Incorporated";
    modem.driverVersion = L"2.0.6.701";
    modem.driverDate = L"5-18-2010";
    modem.manufacturer = L"HUAWEI Incorporated";
    s.devices.push_back(modem);

    Device port = MakeComPort(L"USB\\VID_12D1&PID_1001&MI_02\\6&2A1B3C4D&0&0002",
                              L"HUAWEI Mobile Connect - 3G PC UI Interface", L"COM5", tty);
    port.group = L"huawei";
    port.providerName = L"HUAWEI Incorporated";
    port.driverVersion = L"2.0.6.701";
    port.driverDate = L"5-18-2010";
    port.manufacturer = L"HUAWEI Incorporated";
    // Set after MakeComPort has returned, so it replaces whatever service that call filled in.
    port.service = L"huawei_ser";
    s.devices.push_back(port);

    Device card = MakeNetDevice(L"USB\\VID_12D1&PID_1001&MI_03\\6&2A1B3C4D&0&0003",
                                L"HUAWEI Mobile Connect - 3G Network Card");
    card.group = L"huawei";
    card.providerName = L"HUAWEI Incorporated";
    card.driverVersion = L"2.0.6.701";
    card.driverDate = L"5-18-2010";
    s.devices.push_back(card);
    Adapter mobile;
    mobile.guid = G(L"{3F8B6C1E-52A4-4D7B-9E21-6A0C4B7D8E90}");
    // Copied from the device so that the adapter and its device agree; the other adapters below
    // are linked in the same way.
    mobile.deviceInstanceId = card.instanceId;
    mobile.connectionName = L"Mobile Broadband Connection";
    // The length is required because the address contains zero bytes. Without it the string would
    // end at the first one and hold 4 bytes instead of 6.
    mobile.mac = std::string("\x02\x1E\x10\x1F\x00\x00", 6);
    mobile.mediaConnected = false;
    s.adapters.push_back(mobile);

    // The Novatel modem's virtual CD-ROM.
    Device cdrom =
        MakeCdrom(L"USBSTOR\\CDROM&VEN_NVTL&PROD_MASS_STORAGE&REV_2.31\\7&1B2C3D4E&0&0123456789&0",
                  L"CD-ROM Drive");
    cdrom.friendlyName = L"NVTL Mass Storage USB Device";
    // A group of its own keeps the drive apart from the Huawei devices. It gets no adapter entry.
    cdrom.group = L"novatel";
    s.devices.push_back(cdrom);

    // A wired adapter with a static configuration.
    Device nic = MakeNetDevice(L"PCI\\VEN_8086&DEV_10D3&SUBSYS_00008086&REV_00\\4&1A2B3C4D&0&00E0",
                               L"Intel(R) 82574L Gigabit Network Connection");
    nic.providerName = L"Intel";
    nic.driverVersion = L"11.0.5.22";
    nic.driverDate = L"10-9-2009";
    s.devices.push_back(nic);
    Adapter lan;
    lan.guid = G(L"{1D5E7A40-3C2B-4F1A-8B6D-0E9F2A3B4C5D}");
    lan.deviceInstanceId = nic.instanceId;
    lan.connectionName = L"Local Area Connection";
    // This address begins with a zero byte, so without the length the string would be empty.
    lan.mac = std::string("\x00\x1A\x2B\x3C\x4D\x5E", 6);
    lan.transmitSpeed = lan.receiveSpeed = 1000000000;
    lan.addresses = {V4(L"192.168.200.10", L"255.255.255.0")};
    lan.gateways = {V4(L"192.168.200.254", L"")};
    lan.dnsServers = {L"192.168.200.254", L"8.8.8.8"};
    lan.inOctets = 123456789;
    lan.outOctets = 23456789;
    s.adapters.push_back(lan);

    // A second wired adapter, disabled.
    Device nic2 = MakeNetDevice(L"PCI\\VEN_10EC&DEV_8168&SUBSYS_84321043&REV_06\\4&2B3C4D5E&0&00E4",
                                L"Realtek PCIe GBE Family Controller");
    nic2.providerName = L"Realtek";
    nic2.driverVersion = L"7.2.1127.2008";
    nic2.driverDate = L"11-27-2008";
    // The disabled state is recorded on the device, not on the adapter below. It must be set
    // before push_back, which stores a copy.
    nic2.problem = kProblemDisabled;
    s.devices.push_back(nic2);
    Adapter lan2;
    lan2.guid = G(L"{7A9C2E11-6B4D-4E3F-A1B2-C3D4E5F60718}");
    lan2.deviceInstanceId = nic2.instanceId;
    lan2.connectionName = L"Local Area Connection 2";
    lan2.mac = std::string("\x00\xE0\x4C\x68\x01\x02", 6);
    lan2.dhcpEnabled = true;
    s.adapters.push_back(lan2);

    // A Wi-Fi adapter with its interface and two networks in range.
    Device wifiNic =
        MakeNetDevice(L"PCI\\VEN_8086&DEV_0085&SUBSYS_13118086&REV_34\\4&3C4D5E6F&0&00E1",
                      L"Intel(R) Centrino(R) Advanced-N 6205");
    wifiNic.providerName = L"Intel";
    wifiNic.driverVersion = L"15.1.1.1";
    wifiNic.driverDate = L"3-9-2012";
    s.devices.push_back(wifiNic);
    Adapter wlan;
    wlan.guid = G(L"{C4E1F0A2-9B8D-4C7E-B6A5-D4C3B2A19080}");
    wlan.deviceInstanceId = wifiNic.instanceId;
    wlan.connectionName = L"Wireless Network Connection";
    wlan.mac = std::string("\x8C\x70\x5A\xC8\xA0\x10", 6);
    wlan.ifType = kIfWireless;
    wlan.mediaSubType = 2;
    // Agrees with the rest of the fixture, which lists networks in range but adds no Wi-Fi
    // connection.
    wlan.mediaConnected = false;
    wlan.dhcpEnabled = true;
    s.adapters.push_back(wlan);

    WifiInterface itf;
    // The GUID ties the Wi-Fi records together: the interface shares the adapter's, and both
    // networks refer to the interface's. Changing it in one place only would break the chain.
    itf.guid = wlan.guid;
    itf.description = wifiNic.description;
    s.wifiInterfaces.push_back(itf);
    WifiNetwork home;
    home.interfaceGuid = itf.guid;
    home.id = 1;
    home.ssid = "HomeNet";
    home.securityEnabled = true;
    home.authAlgorithm = 7;
    home.cipherAlgorithm = 4;
    home.signalQuality = 80;
    home.phyTypes = {7};
    home.bssid = std::string("\x00\x24\x01\xAA\xBB\xCC", 6);
    s.wifiNetworks.push_back(home);
    // Sets no security fields and no BSSID, so those keep the defaults of WifiNetwork, in contrast
    // to the secured network above. Its id differs from the other network's on the same interface.
    WifiNetwork cafe;
    cafe.interfaceGuid = itf.guid;
    cafe.id = 2;
    cafe.ssid = "Cafe";
    cafe.signalQuality = 40;
    cafe.phyTypes = {4};
    s.wifiNetworks.push_back(cafe);
    // Nothing in the function reports a failure of its own, so Edit always receives success from
    // it.
    return err::kSuccess;
  });
}

}  // namespace plat::test

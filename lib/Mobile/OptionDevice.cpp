/*
 * Drives an Option modem over two routes: AT commands on its port for SIM, radio, version and
 * messaging, and control codes of the platform driver for the data connection. Connect needs both:
 * it sets up the call with AT commands, waits until the modem reports address and data, then has
 * the driver start and polls its state. Disconnect and GetConnectionState use the driver alone.
 * Answers are decoded by the parsers of At::Option, and each driver operation opens its own
 * short-lived DriverSession.
 */
#include "lib/Mobile/OptionDevice.h"
#include "lib/Mobile/ConnectCheck.h"

#include <boost/format.hpp>

#include <cstdint>
#include <functional>
#include <vector>

#include "lib/Device/Device.h"
#include "lib/Mobile/AtParse.h"
#include "lib/Mobile/OptionParse.h"
#include "lib/System/Exception.h"
#include "platform/clock/Clock.h"
#include "platform/driver/Driver.h"

namespace KC::Mobile {

namespace {

using Lines = std::vector<std::wstring>;
namespace Parse = At::Option;

// Spent inside SetTechnologyPreference, so its caller is blocked for these ten seconds.
constexpr uint64_t kPreferencePauseMs = 10000;
// Twelve attempts with a pause between them make eleven pauses, up to 22 seconds besides the
// commands' own time.
constexpr int kStorageAttempts = 12;
constexpr uint64_t kStoragePauseMs = 2000;
// Connect: the modem's polls, the pause after the start code, the driver's
// state polls, and the pause once connected.
constexpr int kAddressPolls = 10;
constexpr int kWanDataPolls = 12;
// Shared by the three polling loops of Connect. If none of them succeeds, the pauses add up to 10
// + 12 + 3 + 12 = 37 seconds, the one after the start code included.
constexpr uint64_t kPollPauseMs = 1000;
constexpr uint64_t kAfterStartMs = 3000;
constexpr int kStatePolls = 12;
constexpr uint64_t kAfterConnectedMs = 4000;
// Disconnect: the pause before the end code is sent again.
constexpr uint64_t kEndRetryPauseMs = 3000;

// The driver's device for one operation: opened by Open, closed when this
// goes out of scope.
class DriverSession {
 public:
  DriverSession() = default;
  // Runs on every way out of an operation, so the early returns below need no closing of their
  // own.
  ~DriverSession() { plat::driver::Close(m_handle); }
  DriverSession(const DriverSession&) = delete;
  DriverSession& operator=(const DriverSession&) = delete;

  bool Open() { return plat::driver::Open(OptionDevice::kDriverDevice, m_handle) == 0; }
  // A code without output; true when the driver carried it out.
  bool Send(uint32_t code) {
    size_t returned = 0;
    return plat::driver::Control(m_handle, code, nullptr, 0, nullptr, 0, returned) == 0;
  }
  // A code whose answer fills `out` whole.
  template <size_t N>
  bool Read(uint32_t code, uint8_t (&out)[N]) {
    size_t returned = 0;
    // A short answer counts as a failure, so the parsers never see a partly filled buffer. N comes
    // from the array itself, which keeps buffer and expected size in step.
    return plat::driver::Control(m_handle, code, nullptr, 0, out, N, returned) == 0 &&
           returned == N;
  }

 private:
  plat::driver::Handle m_handle;
};

}  // namespace

OptionDevice::OptionDevice(Key key, std::shared_ptr<KC::Device::Device> devicePort)
    : Device(key, std::move(devicePort)) {}

void OptionDevice::OnStarted() {
  // The signal reports ("_OSIGQ:"), only on a port this device could open:
  // a busy or missing port must still give a device (IsPortUnavailable).
  if (!IsPortUnavailable()) Exchange(L"AT_OSQI=1", Final::kAny);
}

int OptionDevice::GetDeviceType() {
  return kDeviceType;
}

void OptionDevice::Test() {
  SendDebugText(L"Option Test\r\n");
}

bool OptionDevice::GetSimStatus(MBB::SimStatus& status) {
  return ReadSimStatus(L"AT+CPIN?;_OERCN?", Parse::ApplySimAnswer, status);
}

bool OptionDevice::GetTechnologyPreference(int& preference) {
  // Set before the exchange, so a command that fails leaves 0 and not the caller's old value.
  preference = 0;
  return Exchange(L"AT_OPSYS?", Final::kAny,
                  [&](const Lines& lines) { return Parse::ParsePreference(lines, preference); });
}

bool OptionDevice::SetTechnologyPreference(int& preference) {
  // OpsysModeOf translates the program's preference code into the modem's mode. `preference` is
  // only read here, although it is passed by reference.
  const std::wstring command =
      (boost::wformat(L"AT_OPSYS=%1%,2") % Parse::OpsysModeOf(preference)).str();
  // A refused command returns at once; only an accepted change is worth the long pause.
  if (!Exchange(command, Final::kOk)) return false;
  plat::clock::SleepFor(kPreferencePauseMs);  // the modem changes its radio
  return true;
}

bool OptionDevice::GetRadioTechnology(int32_t& networkCap, int32_t& domainCap) {
  networkCap = 0;
  domainCap = 0;
  // The three queries travel in one command, so ParseRadio gets all their answers in a single set
  // of lines.
  return Exchange(L"AT_OCTI?;_OWCTI?;_OPSYS?", Final::kOk, [&](const Lines& lines) {
    return Parse::ParseRadio(lines, networkCap, domainCap);
  });
}

bool OptionDevice::GetHardwareVersion(MBB::DeviceCaps& caps) {
  return Exchange(L"AT_OHWV", Final::kAny, [&](const Lines& lines) {
    return Parse::ParseHardwareVersion(lines, caps.hardwareVersion);
  });
}

bool OptionDevice::InitMessaging() {
  // False here means there was nothing left to do, not that the set-up failed.
  if (IsMessagingInitialised()) return false;
  for (int attempt = 0; attempt < kStorageAttempts; ++attempt) {
    Lines lines;
    // Both are needed: a command that went through and an answer that shows the SIM storage ready.
    // When the attempts run out, the set-up goes on all the same.
    if (SendCommand(L"AT+CPMS=\"SM\",\"SM\",\"SM\"", lines, kDefaultTimeout) &&
        Parse::IsStorageReady(lines))
      break;
    // No pause after the last attempt, as nothing is asked again.
    if (attempt + 1 < kStorageAttempts) plat::clock::SleepFor(kStoragePauseMs);
  }
  Lines lines;
  // Mode 0 is PDU mode: messages are exchanged as encoded hex and not as plain text.
  SendCommand(L"AT+CMGF=0", lines, kDefaultTimeout);
  // The qualified name calls the base class; without it this function would call itself.
  Device::InitMessaging();  // marks messaging initialised
  return true;
}

bool OptionDevice::GetConnectionState(MBB::ConnectionStatus& status) {
  DriverSession driver;
  if (!driver.Open()) return false;
  uint8_t statistics[Parse::kDriverStatisticsSize] = {};
  // The two reads are independent. One that fails leaves its part of `status` untouched, and a
  // single success is enough for true.
  const bool haveStatistics = driver.Read(plat::driver::kStatisticsCode, statistics);
  if (haveStatistics) Parse::ApplyDriverStatistics(statistics, status);
  uint8_t state[Parse::kDriverStateSize] = {};
  const bool haveState = driver.Read(plat::driver::kStateCode, state);
  if (haveState) Parse::ApplyDriverState(state, status);
  return haveStatistics || haveState;
}

bool OptionDevice::Disconnect() {
  DriverSession driver;
  if (!driver.Open()) {
    SendDebugText(L"Option driver device not found\r\n");
    return false;
  }
  // The end code is sent at most twice, three seconds apart; the second answer is the result.
  if (driver.Send(plat::driver::kEndCode)) return true;
  plat::clock::SleepFor(kEndRetryPauseMs);
  return driver.Send(plat::driver::kEndCode);
}

bool OptionDevice::Connect(const ConnectSettings& settings) {
  // Checked before anything is opened or sent, because the APN goes between quotes in an AT
  // command, where a quote of its own would end the text early.
  if (!IsSafeApn(settings.APN)) {
    SendDebugText(L"APN refused: letters, digits, '-' and '.' only, at most 100\r\n");
    return false;
  }
  // Lasts until Connect returns, by whichever way. The driver session is declared after it and so
  // is closed first.
  UnsolicitedSuspension pause(*this);
  DriverSession driver;
  if (!driver.Open()) {
    SendDebugText(L"Option driver device not found\r\n");
    return false;
  }

  Lines lines;
  // The results of these set-up commands are not examined; whether the connection came up is
  // decided by the driver's state further down.
  SendCommand(settings.CHAPEnabled ? L"AT_OCHAP=1" : L"AT_OCHAP=0", lines, kDefaultTimeout);
  SendCommand(L"AT$QCPDPP=1,0", lines, kDefaultTimeout);
  // Defines PDP context 1 of type IP; the APN "internet" gives AT+CGDCONT=1,"IP","internet".
  SendCommand((boost::wformat(L"AT+CGDCONT=1,\"IP\",\"%1%\"") % settings.APN).str(), lines,
              kDefaultTimeout);
  SendCommand(L"AT_OWANCALL=1,1,1", lines, kDefaultTimeout);

  // Ends early once the address is ready. Running out of polls is no failure: the next step is
  // tried anyway, and the same goes for the loop after it.
  for (int poll = 0; poll < kAddressPolls; ++poll) {
    if (SendCommand(L"AT_OHCIP?", lines, kDefaultTimeout) && Parse::IsCallAddressReady(lines))
      break;
    plat::clock::SleepFor(kPollPauseMs);
  }
  for (int poll = 0; poll < kWanDataPolls; ++poll) {
    if (SendCommand(L"AT_OWANDATA?", lines, kDefaultTimeout) && Parse::IsWanDataReady(lines)) break;
    plat::clock::SleepFor(kPollPauseMs);
  }

  // A refusal is only reported. The state polls still run and have the last word.
  if (!driver.Send(plat::driver::kStartCode))
    SendDebugText(L"Option driver refused the start of the connection\r\n");
  plat::clock::SleepFor(kAfterStartMs);

  for (int poll = 0; poll < kStatePolls; ++poll) {
    uint8_t state[Parse::kDriverStateSize] = {};
    // New for each poll, so a state from an earlier round cannot pass for the current one.
    MBB::ConnectionStatus status;
    if (driver.Read(plat::driver::kStateCode, state)) {
      Parse::ApplyDriverState(state, status);
      // Status 1 is the state taken as connected; with any other, or a failed read, polling goes
      // on.
      if (status.Status == 1) {
        try {
          KC::Device::NetworkAdapter adapter(KC::Device::FindPresent,
                                             KC::Device::MatchDescriptionRegex, kAdapterPattern);
          // The wait happens only after the driver reports the connection, and its outcome does
          // not change the result.
          WaitForIP(adapter.GetAdapterGuid());
        } catch (const KC::Exception&) {
          // No such adapter: the connection stands all the same.
        }
        plat::clock::SleepFor(kAfterConnectedMs);
        return true;
      }
    }
    plat::clock::SleepFor(kPollPauseMs);
  }
  // Reached only when all twelve state polls passed without Status 1. No end code is sent here.
  SendDebugText(L"Option connection did not come up\r\n");
  return false;
}

}  // namespace KC::Mobile

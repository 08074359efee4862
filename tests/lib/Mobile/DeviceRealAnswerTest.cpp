// The device operations over the answers of real modems (RealAnswers.h) as
// the simulator puts them on the wire in place of its own: echo, framing
// and final result go through the engine before the parsers read them.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/lib/Mobile/DeviceFixture.h"
#include "tests/lib/Mobile/RealAnswers.h"

namespace {

using namespace real_answers;

class DeviceRealAnswerTest : public kc::test::ModemDeviceTest {};

TEST_F(DeviceRealAnswerTest, NetworkScans) {
  auto& dev = Start();
  for (const auto& row : ScanCases()) {
    SCOPED_TRACE(row.source);
    Sim().AnswerWith("AT+COPS=?", row.raw);
    std::vector<MBB::AvailableNetwork> networks;
    ASSERT_TRUE(dev.ScanNetworks(networks));
    ExpectNetworks(networks, row.networks);
  }
}

TEST_F(DeviceRealAnswerTest, Registrations) {
  auto& dev = Start();
  for (const auto& row : RegistrationCases()) {
    SCOPED_TRACE(row.source);
    // A +CREG line answers AT+CREG?, which the device sends when AT+CGREG?
    // is refused.
    if (row.line.rfind("+CREG", 0) == 0) {
      Sim().AnswerWith("AT+CGREG?", Framed({}, "ERROR"));
      Sim().AnswerWith("AT+CREG?", Framed({row.line}));
    } else {
      Sim().AnswerWith("AT+CGREG?", Framed({row.line}));
    }
    MBB::NetworkRegistration reg;
    dev.GetNetworkInfo(reg);
    EXPECT_EQ(reg.networkName, L"Example Net");  // the simulator's own +COPS? answer
    EXPECT_EQ(reg.registrationStatus, row.status);
    EXPECT_EQ(reg.locationAreaCode, row.lac);
    EXPECT_EQ(reg.cellId, row.cell);
  }
}

TEST_F(DeviceRealAnswerTest, Identities) {
  auto& dev = Start();
  for (const auto& row : IdentityCases()) {
    SCOPED_TRACE(row.source);
    Sim().AnswerWith("AT+CGMI;+CGMM;+CGSN;+CGMR", row.raw);
    MBB::DeviceCaps caps;
    ASSERT_TRUE(dev.GetDeviceInfo(caps));
    ExpectIdentity(caps, row);
  }
}

TEST_F(DeviceRealAnswerTest, SignalQuality) {
  auto& dev = Start();
  for (const auto& row : SignalCases()) {
    SCOPED_TRACE(row.source);
    Sim().AnswerWith("AT+CSQ", Framed({row.line}));
    MBB::SignalQuality quality;
    EXPECT_EQ(dev.GetSignalQuality(quality), row.read);
    if (!row.read) continue;
    EXPECT_EQ(quality.signalStrength, row.bars);
    EXPECT_EQ(quality.signalQualityRssi, row.rssi);
  }
}

TEST_F(DeviceRealAnswerTest, MessageCentres) {
  auto& dev = Start();
  for (const auto& row : CentreCases()) {
    SCOPED_TRACE(row.source);
    Sim().AnswerWith("AT+CPMS?;+CSCA?",
                     Framed({"+CPMS: \"SM\",3,30,\"SM\",3,30,\"SM\",3,30", row.line}));
    MBB::SmsStorageInfo info;
    ASSERT_TRUE(dev.GetSmsStorageInfo(info));
    EXPECT_EQ(info.smscNumber, row.number);
  }
}

// The override itself: once, or for every line until replaced; the command
// it answers is not carried out, and the transcript shows what went out.
TEST_F(DeviceRealAnswerTest, TheSimulatorAnswersWithTheGivenText) {
  auto& dev = Start();
  Sim().AnswerWith("AT+CSQ", Framed({"+CSQ: 5,99"}), true);
  MBB::SignalQuality quality;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(dev.GetSignalQuality(quality));
    EXPECT_EQ(quality.signalQualityRssi, 5);
  }
  Sim().AnswerWith("AT+CSQ", Framed({"+CSQ: 9,99"}), true);
  ASSERT_TRUE(dev.GetSignalQuality(quality));
  EXPECT_EQ(quality.signalQualityRssi, 9);
  const auto transcript = Sim().Transcript();
  EXPECT_NE(std::find(transcript.begin(), transcript.end(), "< +CSQ: 9,99"), transcript.end());

  // A one-shot answer to AT+CMGD: the message stays stored.
  Sim().Update([](kc::modemsim::State& s) { s.sms.push_back({1, 1, "00"}); });
  Sim().AnswerWith("AT+CMGD", Framed({}));
  EXPECT_TRUE(dev.DeleteSms({1}));
  EXPECT_EQ(Sim().GetState().sms.size(), 1u);
  EXPECT_TRUE(dev.DeleteSms({1}));  // the simulator's own answer again
  EXPECT_TRUE(Sim().GetState().sms.empty());
}

}  // namespace

// The answer readers over the answers of real modems (RealAnswers.h), cut
// into lines as the engine cuts them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/Mobile/AtParse.h"
#include "tests/lib/Mobile/RealAnswers.h"

namespace {

namespace At = KC::Mobile::At;
using namespace real_answers;

TEST(AtParseReal, NetworkScans) {
  for (const auto& row : ScanCases()) {
    SCOPED_TRACE(row.source);
    // The list starts with two default entries, so a reader that appended to it instead of
    // replacing it would show up as extra networks.
    std::vector<MBB::AvailableNetwork> networks(2);
    ASSERT_TRUE(At::ParseScan(LinesOf(row.raw), networks));
    ExpectNetworks(networks, row.networks);
  }
}

TEST(AtParseReal, Registrations) {
  for (const auto& row : RegistrationCases()) {
    SCOPED_TRACE(row.source);
    MBB::NetworkRegistration reg;
    ASSERT_TRUE(At::ApplyCreg(LinesOf(Framed({row.line})), reg));
    EXPECT_EQ(reg.registrationStatus, row.status);
    EXPECT_EQ(reg.locationAreaCode, row.lac);
    EXPECT_EQ(reg.cellId, row.cell);
    // The line alone reads the same (an unsolicited report).
    MBB::NetworkRegistration alone;
    // ApplyCregLine takes a single line and needs no OK, while ApplyCreg above takes the whole
    // answer.
    EXPECT_TRUE(At::ApplyCregLine(LinesOf(row.line).front(), alone));
    EXPECT_EQ(alone.registrationStatus, row.status);
    EXPECT_EQ(alone.cellId, row.cell);
  }
}

TEST(AtParseReal, Identities) {
  for (const auto& row : IdentityCases()) {
    SCOPED_TRACE(row.source);
    MBB::DeviceCaps caps;
    caps.port = L"COM7";
    ASSERT_TRUE(At::ParseIdentity(LinesOf(row.raw), caps));
    ExpectIdentity(caps, row);
  }
}

TEST(AtParseReal, SignalQuality) {
  constexpr int kUnchanged = 12345;
  for (const auto& row : SignalCases()) {
    SCOPED_TRACE(row.source);
    MBB::SignalQuality quality;
    // Strength 4 and RSSI 20 mark the record, so a row that gives no reading can prove that
    // neither field was written.
    quality.signalStrength = 4;
    quality.signalQualityRssi = 20;
    quality.signalQualitydBm = kUnchanged;
    EXPECT_EQ(At::ApplyCsq(LinesOf(Framed({row.line})), quality), row.read);
    EXPECT_EQ(quality.signalStrength, row.read ? row.bars : 4);
    EXPECT_EQ(quality.signalQualityRssi, row.read ? row.rssi : 20);
    // dBm has a rule of its own: a row can be read and still leave it alone, because an RSSI above
    // 31 (99 in practice) has no dBm value. The other two fields are then still set.
    EXPECT_EQ(quality.signalQualitydBm, row.read && row.rssi <= 31 ? row.dbm : kUnchanged);
  }
}

TEST(AtParseReal, MessageCentres) {
  for (const auto& row : CentreCases()) {
    SCOPED_TRACE(row.source);
    MBB::SmsStorageInfo info;
    // A number left from before must be replaced by the row's number. The fixed +CPMS line is
    // there because ApplyCpmsCsca reads both commands from one answer.
    info.smscNumber = L"before";
    ASSERT_TRUE(At::ApplyCpmsCsca(
        LinesOf(Framed({"+CPMS: \"SM\",3,30,\"SM\",3,30,\"SM\",3,30", row.line})), info));
    EXPECT_EQ(info.smscNumber, row.number);
    EXPECT_EQ(info.memReadSlotsAvailable, 30);
  }
}

}  // namespace

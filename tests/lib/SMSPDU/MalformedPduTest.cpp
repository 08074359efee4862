// PDUs from a modem's storage were built by whoever sent the message. The
// decoder refuses malformed ones cleanly (false, isUnknownMessageType, one
// warning) and never reads past the end; under AddressSanitizer the
// mutation loop below shows it.

#include <gtest/gtest.h>

#include <random>

#include "lib/SMSPDU/SMSPDUMgr.h"
#include "tests/lib/SMSPDU/PduText.h"
#include "tests/support/Support.h"

namespace {

using KC::SMSPDU::CSMSPDUMgr;
using KC::SMSPDU::SmsMessage;
using namespace smspdu_test;

class MalformedPdu : public kc::test::MachineTest {
 protected:
  CSMSPDUMgr codec;
};

// Each case is meant to break one rule, and all must end the same way: false, the unknown mark, no
// text and a single warning.
TEST_F(MalformedPdu, AreRefused) {
  const std::string abc = Pack(Septets("abc"));
  // A valid message up to and including the time stamp, so a case only adds the length and the
  // data.
  const std::string head =
      "039121F3"
      "04"
      "039154F6"
      "0000"
      "42305041709000";
  struct Case {
    const char* what;
    std::string pdu;
  };
  // Where a length is over the limit, the data is mostly long enough, so that the limit itself is
  // what is tested. An address of 21 digits brings its 11 octets, and 161 septets bring 141
  // octets, 282 digits. In the last case the header is 6 octets, 48 bits, and so takes 7 septets,
  // while the length says 6.
  const Case cases[] = {
      {"empty", ""},
      {"blank", "  "},
      {"odd digit count", "039121F3040"},
      {"not hex", "039121F3G4039154F60000"},
      {"sign in hex", "039121F3-4039154F60000"},
      {"inner blank", "039121F3 04039154F60000"},
      {"ends in the centre", "039121"},
      {"centre length 0x0C", "0C91" + std::string(22, '1') + "04039154F60000"},
      {"centre length 0xFF",
       "FF91"
       "21F3"
       "04"},
      {"no first octet", "039121F3"},
      {"submit without reference", "039121F311"},
      {"no address", "039121F304"},
      {"address length 21",
       "039121F304"
       "1591" +
           std::string(22, '1') + "0000" +
           "42305041709000"
           "03" +
           abc},
      {"address length 0xFF",
       "039121F304"
       "FF91" +
           std::string(20, '1')},
      {"address short",
       "039121F304"
       "0B919471"},
      {"no DCS",
       "039121F304"
       "039154F6"
       "00"},
      {"time stamp short",
       "039121F304"
       "039154F6"
       "0000"
       "423050"},
      {"no UDL", head},
      {"7-bit UDL 161", head + "A1" + std::string(282, '1')},
      {"7-bit UDL 0xFF", head + "FF" + std::string(446, '1')},
      {"UCS2 UDL 141",
       "039121F304039154F60008"
       "42305041709000"
       "8D" +
           std::string(282, '0')},
      {"data short of UDL", head + "05" + abc},
      {"UCS2 data short of UDL",
       "039121F304039154F60008"
       "42305041709000"
       "04"
       "0041"},
      {"UCS2 odd length",
       "039121F304039154F60008"
       "42305041709000"
       "03"
       "004100"},
      {"header beyond user data",
       "039121F344039154F60000"
       "42305041709000"
       "03" +
           Pack({0x3F, 0, 0})},
      {"header length 1",
       "039121F344039154F60008"
       "42305041709000"
       "04"
       "01000041"},
      {"header length 0",
       "039121F344039154F60008"
       "42305041709000"
       "04"
       "00000041"},
      {"concatenation element of 4",
       "039121F344039154F60008"
       "42305041709000"
       "08"
       "0600040102030400"},
      {"concatenation in too short a header",
       "039121F344039154F60008"
       "42305041709000"
       "06"
       "040003010200"},
      {"7-bit UDL shorter than its header",
       "039121F344039154F60000"
       "42305041709000"
       "06"
       "050003010201"},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so the count of one belongs to this PDU alone.
    kc::test::LogCapture log;
    SmsMessage m;
    EXPECT_FALSE(codec.Decode(std::wstring(c.pdu.begin(), c.pdu.end()), m)) << c.what;
    EXPECT_TRUE(m.isUnknownMessageType) << c.what;
    EXPECT_TRUE(m.text.empty()) << c.what;
    EXPECT_EQ(log.Count(L"The PDU is malformed"), 1u) << c.what;
  }
}

// A refusal does not clear what was already decoded. The user data length promises 8 octets and
// only 2 follow, so the fault shows after sender, coding and time stamp were read; the text must
// stay empty and not hold the one letter present.
TEST_F(MalformedPdu, FieldsReadBeforeTheFaultStay) {
  SmsMessage m;
  const std::string pdu =
      "039121F3"
      "04"
      "039154F6"
      "0008"
      "42305041709000"
      "08"
      "0041";
  EXPECT_FALSE(codec.Decode(std::wstring(pdu.begin(), pdu.end()), m));
  EXPECT_EQ(m.senderNumber, "456");
  EXPECT_EQ(m.timestamp, "240305140709");
  EXPECT_EQ(m.dcsAlphabet, 3);
  EXPECT_TRUE(m.text.empty());
}

// Blanks are accepted only around the PDU; one between the digits is refused, as the "inner blank"
// case above shows.
TEST_F(MalformedPdu, SurroundingBlanksAndLowerCaseAreFine) {
  SmsMessage m;
  EXPECT_TRUE(codec.Decode(L" 039121f304039154f60000423050417090000361f118\r\n", m));
  EXPECT_EQ(m.text, L"abc");
  // Octets after the user data are not read.
  EXPECT_TRUE(codec.Decode(L"039121F304039154F60000423050417090000361F118FFFF", m));
  EXPECT_EQ(m.text, L"abc");
}

// Every prefix and many random mutations of valid PDUs: the decoder answers
// and never crashes or reads out of bounds; a decoded text stays within
// what one PDU can hold.
TEST_F(MalformedPdu, MutationsNeverCrash) {
  // The seeds take different paths through the decoder: headers, the three alphabets, a name as
  // sender, submits and a status report. Their lengths are consistent, so a mutation starts from a
  // sound PDU: in the second seed a 6-octet header takes 7 septets, and "Hi" makes 9.
  std::vector<std::string> seeds = {
      Deliver(0x04, 0x00, 3, Pack(Septets("abc"))),
      Deliver(0x44, 0x00, 9, "050003AB0201" + Pack(Septets("Hi"), 1)),
      Deliver(0x44, 0x08, 10,
              "0500030C0303"
              "00480069"),
      Deliver(0x44, 0x00, 15,
              "0A00030F0302"
              "7003AABBCC" +
                  Pack(Septets("Hi"), 3)),
      Deliver(0x04, 0xF5, 3, "616263"),
      "039121F3"
      "04"
      "0AD0C770BB5D07"
      "0000"
      "42305041709000"
      "03" +
          Pack(Septets("abc")),
      "039121F3"
      "11"
      "00"
      "039154F6"
      "0000"
      "FF"
      "03" +
          Pack(Septets("abc")),
      "039121F3"
      "19"
      "00"
      "039154F6"
      "0000"
      "42305041709000"
      "03" +
          Pack(Septets("abc")),
      "039121F3"
      "06D60B911326880736F4111011719551401110117195714000",
  };
  // The longest 7-bit message, made up of nothing but escape codes, so that the last one has no
  // code after it.
  std::vector<uint8_t> septets(160, 0x1B);
  seeds.push_back(Deliver(0x04, 0x00, 160, Pack(std::vector<int>(septets.begin(), septets.end()))));

  // Shared by the calls below, so Decode also meets the fields left by the PDU before.
  SmsMessage m;
  size_t decoded = 0;
  for (const auto& seed : seeds) {
    // Only the absence of an exception is asked for, as a seed may be refused, such as the status
    // report.
    ASSERT_NO_THROW(codec.Decode(std::wstring(seed.begin(), seed.end()), m));
    // Starts with the empty text and cuts at single digits, so odd lengths and half octets occur
    // too.
    for (size_t n = 0; n < seed.size(); ++n) {
      const std::string prefix = seed.substr(0, n);
      codec.Decode(std::wstring(prefix.begin(), prefix.end()), m);
    }
  }
  // A fixed seed gives the same mutations on each run, so a failure can be repeated.
  std::mt19937 random(7);
  const char kHex[] = "0123456789ABCDEF";
  for (int round = 0; round < 20000; ++round) {
    std::string pdu = seeds[random() % seeds.size()];
    const int edits = static_cast<int>(random() % 4) + 1;
    for (int e = 0; e < edits; ++e) {
      // Drawn anew for each edit, because the one before may have changed the length.
      const size_t at = random() % pdu.size();
      switch (random() % 4) {
        case 0:
          pdu[at] = kHex[random() % 16];
          break;  // change a digit
        case 1:
          // at - at % 2 is the start of the octet, so position 7 gives 6. Dropping, inserting and
          // replacing whole octets keeps the digit count even; an odd count would be refused
          // before the deeper checks.
          pdu.erase(at - at % 2, 2);
          break;  // drop an octet
        case 2:
          pdu.insert(at - at % 2, std::string{kHex[random() % 16], kHex[random() % 16]});
          break;
        default:
          pdu.replace(at - at % 2, 2, "FF");
          break;  // a large length
      }
      // Without this the next edit would take a remainder by zero.
      if (pdu.empty()) pdu = "00";
    }
    if (codec.Decode(std::wstring(pdu.begin(), pdu.end()), m)) {
      ++decoded;
      // 160 septets give at most 160 characters, however the lengths were changed.
      EXPECT_LE(m.text.size(), 160u);
      EXPECT_LE(m.senderNumber.size(), 40u);
    }
  }
  // If nothing had decoded, the two size checks above would never have run and the test would
  // prove little.
  EXPECT_GT(decoded, 0u);
}

}  // namespace

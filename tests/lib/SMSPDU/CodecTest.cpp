// The codec on its own: the encoder's layout, the counting and splitting
// rules, the refusals of bad numbers and texts, and the decoder's fields.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "lib/SMSPDU/SMSPDUMgr.h"
#include "platform/cp/CodePage.h"
#include "tests/lib/SMSPDU/PduText.h"
#include "tests/support/Support.h"

namespace {

using KC::SMSPDU::CSMSPDUMgr;
using KC::SMSPDU::SmsMessage;
using KC::SMSPDU::SubmitPdu;
using namespace smspdu_test;

class SmsCodec : public kc::test::MachineTest {
 protected:
  // One SUBMIT from +123 to +456; fails the test when refused.
  std::wstring Submit(const std::wstring& text, bool ucs2, const std::wstring& reference = L"",
                      int total = 0, int sequence = 0, bool classZero = false,
                      int* tpduLength = nullptr) {
    std::wstring pdu;
    int length = -1;
    EXPECT_TRUE(codec.EncodeSubmit(L"+123", L"+456", text, ucs2, reference, total, sequence,
                                   classZero, pdu, length));
    if (tpduLength) *tpduLength = length;
    return pdu;
  }

  SmsMessage Decoded(const std::wstring& pdu, bool expected = true) {
    SmsMessage m;
    EXPECT_EQ(codec.Decode(pdu, m), expected) << std::string(pdu.begin(), pdu.end());
    return m;
  }
  SmsMessage Decoded(const std::string& pdu, bool expected = true) {
    return Decoded(Wide(pdu), expected);
  }

  std::vector<SubmitPdu> Message(const std::wstring& text) {
    std::vector<SubmitPdu> pdus;
    EXPECT_TRUE(codec.EncodeMessage(L"+123", L"+456", text, false, pdus));
    return pdus;
  }

  CSMSPDUMgr codec;
};

// ---------------------------------------------------------------- encoding

TEST_F(SmsCodec, EncodesTheReferenceSubmit) {
  int length = 0;
  EXPECT_EQ(Submit(L"abc", false, L"", 0, 0, false, &length),
            L"039121F31100039154F60000FF0361F118");
  EXPECT_EQ(length, 13);
  EXPECT_EQ(Submit(L"abc", false, L"", 0, 0, true), L"039121F31100039154F60010FF0361F118");
  // UCS2: DCS 08 (18 for class 0), two octets per character.
  EXPECT_EQ(Submit(L"ab", true), L"039121F31100039154F60008FF0400610062");
  EXPECT_EQ(Submit(L"ab", true, L"", 0, 0, true), L"039121F31100039154F60018FF0400610062");
}

TEST_F(SmsCodec, PacksSeptetsAsTheStandardExample) {
  EXPECT_EQ(Submit(L"hellohello", false), L"039121F31100039154F60000FF0AE8329BFD4697D9EC37");
}

TEST_F(SmsCodec, AddressTypesAndSemiOctets) {
  struct Case {
    std::wstring smsc, destination, expectedFront;
  };
  const Case cases[] = {
      // "+" gives 0x91; without it the centre is 0x81 and the destination 0xA1.
      {L"+4915", L"+12345", L"03919451110005912143F5"},
      {L"4915", L"012345", L"038194511100 06A1103254"},
      {L"+1", L"1", L"0291F1110001A1F1"},
  };
  for (const auto& c : cases) {
    std::wstring pdu;
    int length = 0;
    ASSERT_TRUE(
        codec.EncodeSubmit(c.smsc, c.destination, L"x", false, L"", 0, 0, false, pdu, length));
    std::wstring front = c.expectedFront;
    front.erase(std::remove(front.begin(), front.end(), L' '), front.end());
    EXPECT_EQ(pdu.substr(0, front.size()), front) << std::string(pdu.begin(), pdu.end());
    // Everything after the centre part counts for AT+CMGW.
    const size_t smscChars =
        2 + 2 * std::stoul(std::string(pdu.begin(), pdu.begin() + 2), nullptr, 16);
    EXPECT_EQ(static_cast<size_t>(length) * 2, pdu.size() - smscChars);
  }
}

TEST_F(SmsCodec, ConcatenatedPartsCarryTheHeader) {
  // 7-bit: seven carriage returns make room for the six header octets and
  // the fill bit; the UDL counts them.
  EXPECT_EQ(Submit(L"\r\r\r\r\r\r\rHi", false, L"AB", 2, 1),
            L"039121F35100039154F60000FF09050003AB02019069");
  // UCS2: UDL is 2 x characters + 6.
  EXPECT_EQ(Submit(L"Hi", true, L"0C", 3, 3), L"039121F35100039154F60008FF0A0500030C030300480069");
  // A part of 153 septets has a UDL of 160.
  const std::wstring pdu =
      Submit(std::wstring(7, L'\r') + std::wstring(153, L'a'), false, L"01", 2, 1);
  EXPECT_EQ(pdu.substr(24, 4), L"FFA0");
  EXPECT_EQ(pdu.size(), 28u + 2 * 140);
}

TEST_F(SmsCodec, RefusesBadNumbersAndValues) {
  kc::test::LogCapture log;
  struct Case {
    const char* what;
    std::wstring smsc, destination, text;
    bool ucs2;
    std::wstring reference;
    int total, sequence;
  };
  const std::wstring tooLong7(161, L'a');
  const Case cases[] = {
      {"empty centre", L"", L"+456", L"x", false, L"", 0, 0},
      {"empty destination", L"+123", L"", L"x", false, L"", 0, 0},
      {"letter", L"+123", L"12a", L"x", false, L"", 0, 0},
      {"plus only", L"+123", L"+", L"x", false, L"", 0, 0},
      {"plus inside", L"+123", L"1+2", L"x", false, L"", 0, 0},
      {"two plus", L"+123", L"++12", L"x", false, L"", 0, 0},
      {"CR", L"+123", L"12\r", L"x", false, L"", 0, 0},
      {"LF", L"+123", L"12\nAT+CFUN=0", L"x", false, L"", 0, 0},
      {"Ctrl-Z", L"+123", L"12\x1A", L"x", false, L"", 0, 0},
      {"ESC", L"+123", L"12\x1B", L"x", false, L"", 0, 0},
      {"blank", L"+123", L" 123", L"x", false, L"", 0, 0},
      {"21 digits", L"+123", L"+123456789012345678901", L"x", false, L"", 0, 0},
      {"bad centre", L"+12;3", L"+456", L"x", false, L"", 0, 0},
      {"centre with CR", L"+123\r", L"+456", L"x", false, L"", 0, 0},
      {"no GSM code", L"+123", L"+456", L"ol\u00E1", false, L"", 0, 0},
      {"Greek small", L"+123", L"+456", L"\u03B1", false, L"", 0, 0},
      {"no-break space", L"+123", L"+456", L"a\u00A0e", false, L"", 0, 0},
      {"too long 7-bit", L"+123", L"+456", tooLong7, false, L"", 0, 0},
      {"too long UCS2", L"+123", L"+456", std::wstring(71, L'x'), true, L"", 0, 0},
      {"too long UCS2 part", L"+123", L"+456", std::wstring(68, L'x'), true, L"01", 2, 1},
      {"lone surrogate", L"+123", L"+456", std::wstring(1, static_cast<wchar_t>(0xD800)), true, L"",
       0, 0},
      {"reference not hex", L"+123", L"+456", L"x", true, L"G1", 2, 1},
      {"reference one digit", L"+123", L"+456", L"x", true, L"1", 2, 1},
      {"total 0", L"+123", L"+456", L"x", true, L"01", 0, 0},
      {"sequence above total", L"+123", L"+456", L"x", true, L"01", 2, 3},
      {"total above 255", L"+123", L"+456", L"x", true, L"01", 256, 1},
      {"7-bit part without room", L"+123", L"+456", L"\r\r\r\r\r\rab", false, L"01", 2, 1},
  };
  for (const auto& c : cases) {
    std::wstring pdu = L"untouched";
    int length = -7;
    EXPECT_FALSE(codec.EncodeSubmit(c.smsc, c.destination, c.text, c.ucs2, c.reference, c.total,
                                    c.sequence, false, pdu, length))
        << c.what;
    EXPECT_EQ(pdu, L"untouched") << c.what;
    EXPECT_EQ(length, -7) << c.what;
  }
  // Each refusal says why, in an error entry.
  EXPECT_EQ(log.Count(KC::Logging::Severity::Error), std::size(cases));
  EXPECT_EQ(log.Count(L"not a phone number"), 12u);
  EXPECT_EQ(log.Count(L"no code in the GSM 7-bit alphabet"), 3u);
}

TEST_F(SmsCodec, LogEntriesNeverCarryTheText) {
  kc::test::LogCapture log;
  std::wstring pdu;
  int length = 0;
  EXPECT_FALSE(
      codec.EncodeSubmit(L"+123", L"+456", L"secret\u00EA", false, L"", 0, 0, false, pdu, length));
  std::vector<SubmitPdu> pdus;
  EXPECT_FALSE(codec.EncodeMessage(L"+123", L"bad", L"secret", false, pdus));
  EXPECT_TRUE(pdus.empty());
  // A value that is no character is refused, in a long text too.
  EXPECT_FALSE(codec.EncodeMessage(
      L"+123", L"+456", std::wstring(100, L'\u0416') + static_cast<wchar_t>(0xDC00), false, pdus));
  EXPECT_TRUE(pdus.empty());
  EXPECT_GE(log.Entries().size(), 3u);
  EXPECT_EQ(log.Count(L"secret"), 0u);
}

// ------------------------------------------------------- counting rules

TEST_F(SmsCodec, ChoosesUcs2WhenAnyCharacterHasNoGsmCode) {
  const std::pair<std::wstring, bool> cases[] = {
      {L"", false},
      {L"Hello @ "
       L"\u00A3$"
       L"\u00A5\u00E8\u00E9\u00F9\u00EC\u00F2\u00E7\u00C4\u00D6\u00D1\u00DC\u00A7\u00BF\u00E0",
       false},
      {L"[{~}]|^\\\f\r\n", false},
      {L"\u00E7", false},    // the small c with cedilla is at 0x09
      {L"\u00C7", true},     // the capital is not in this table
      {L"Voc\u00EA", true},  // below U+0100 but without a GSM code
      {L"a\u00A0b", true},   // the no-break space would read as the escape
      {L"`", true},
      {L"\t", true},
      {L"\u20AC", true},  // above U+00FF
      {L"\u0394", true},  // Greek capitals too
      {L"\u0416", true},
      {std::wstring(1, static_cast<wchar_t>(0x1F600)), true},
  };
  for (const auto& [text, ucs2] : cases) {
    EXPECT_EQ(codec.NeedsUcs2(text), ucs2) << plat::cp::Utf8(text);
    EXPECT_EQ(codec.NeedsUnicode(text), ucs2);
  }
}

TEST_F(SmsCodec, CountsSeptetsAndUnits) {
  EXPECT_EQ(codec.GetMessageLength(L"abc"), 3u);
  for (wchar_t c : std::wstring(L"\f[\\]^{|}~")) {
    EXPECT_EQ(codec.GetMessageLength(std::wstring(1, c)), 2u) << static_cast<int>(c);
    EXPECT_EQ(codec.CountSeptets(std::string(1, static_cast<char>(c))), 2u);
  }
  EXPECT_EQ(codec.CountSeptets("\x80"), 2u);  // the euro sign in Windows-1252
  EXPECT_EQ(codec.CountSeptets("a@\xE9"), 3u);
  // UCS2 counts UTF-16 units: a character outside the BMP takes two.
  EXPECT_EQ(codec.GetMessageLength(L"\u20ACx"), 2u);
  EXPECT_EQ(codec.GetMessageLength(std::wstring(1, static_cast<wchar_t>(0x1F600))), 2u);
  EXPECT_EQ(codec.CountCharacters(L"{a}"), 5u);
}

TEST_F(SmsCodec, TakeSeptetsKeepsAnEscapePairWhole) {
  std::string text = std::string(152, 'a') + "{b";
  const std::string part = codec.TakeSeptets(text, 153);
  EXPECT_EQ(part, std::string(152, 'a'));
  EXPECT_EQ(text, "{b");
  EXPECT_EQ(codec.TakeSeptets(text, 153), "{b");
  EXPECT_TRUE(text.empty());
  std::string small = "ab";
  EXPECT_EQ(codec.TakeSeptets(small, 0), "");
  EXPECT_EQ(small, "ab");
}

// ------------------------------------------------------------ splitting

struct Split {
  std::wstring text;
  size_t parts;
  std::vector<size_t> partLengths;  // characters of each part's text
};

TEST_F(SmsCodec, SplitsLongMessagesIntoAnnouncedParts) {
  const std::wstring zhe70(70, L'\u0416');
  const std::wstring emoji(1, static_cast<wchar_t>(0x1F600));
  const Split cases[] = {
      {zhe70, 1, {70}},
      {zhe70 + L"\u0416", 2, {67, 4}},
      {std::wstring(160, L'a'), 1, {160}},
      {std::wstring(161, L'a'), 2, {153, 8}},
      // An exact multiple of 153 septets: two parts, both with text.
      {std::wstring(306, L'a'), 2, {153, 153}},
      {std::wstring(459, L'a'), 3, {153, 153, 153}},
      // An escape pair that does not fit stays for the next part.
      {std::wstring(152, L'a') + L"{" + std::wstring(10, L'b'), 2, {152, 11}},
      {std::wstring(152, L'a') + L"{" + std::wstring(152, L'b'), 3, {152, 152, 1}},
      // A surrogate pair that does not fit stays for the next part.
      {std::wstring(66, L'\u0416') + emoji + std::wstring(10, L'x'), 2, {66, 11}},
  };
  for (const auto& c : cases) {
    const auto pdus = Message(c.text);
    ASSERT_EQ(pdus.size(), c.parts) << c.text.size();
    std::wstring joined;
    std::set<std::string> references;
    for (size_t i = 0; i < pdus.size(); ++i) {
      const SmsMessage m = Decoded(pdus[i].pdu);
      EXPECT_EQ(m.text.size(), c.partLengths[i]) << "part " << i + 1;
      EXPECT_FALSE(m.text.empty());
      joined += m.text;
      EXPECT_EQ(m.isConcatenated, c.parts > 1);
      if (c.parts > 1) {
        EXPECT_EQ(m.totalConcatenatedItems, static_cast<int>(c.parts));
        EXPECT_EQ(m.concatenationItemNumber, static_cast<int>(i + 1));
        references.insert(m.concatenationID);
      }
      EXPECT_EQ(pdus[i].tpduLength * 2 + 8, static_cast<int>(pdus[i].pdu.size()));
    }
    EXPECT_EQ(joined, c.text);
    if (c.parts > 1) {
      EXPECT_EQ(references.size(), 1u);
    }
  }
}

TEST_F(SmsCodec, ConsecutiveMessagesGetDifferentReferences) {
  std::vector<std::wstring> seen;
  for (int i = 0; i < 252; ++i) seen.push_back(CSMSPDUMgr::NewReference());
  EXPECT_EQ(std::set<std::wstring>(seen.begin(), seen.end()).size(), 252u);
  for (const auto& r : seen) {
    const long value = std::stol(std::string(r.begin(), r.end()), nullptr, 16);
    EXPECT_GE(value, 1);
    EXPECT_LE(value, 0xFC);
    EXPECT_EQ(r.size(), 2u);
  }
  // Two long messages sent back to back.
  const auto first = Message(std::wstring(200, L'x'));
  const auto second = Message(std::wstring(200, L'y'));
  EXPECT_NE(Decoded(first[0].pdu).concatenationID, Decoded(second[0].pdu).concatenationID);
}

TEST_F(SmsCodec, RandomTextsSurviveTheRoundTrip) {
  std::mt19937 random(20240305);
  const std::wstring gsm =
      L"@\u00A3$\u00A5\u00E8\u00E9\u00F9\u00EC\u00F2\u00E7\n\u00D8\u00F8\r\u00C5\u00E5_ "
      L"!\"#\u00A4%&'()*+,-./0123456789:;<=>?\u00A1ABCXYZ\u00C4\u00D6\u00D1\u00DC\u00A7\u00BF"
      L"abcxyz\u00E4\u00F6\u00F1\u00FC\u00E0\u00C6\u00E6\u00DF\u00C9\f^{}\\[~]|";
  for (int round = 0; round < 300; ++round) {
    const size_t length = random() % 480 + 1;
    std::wstring text;
    const bool ucs2 = round % 3 == 0;
    for (size_t i = 0; i < length; ++i) {
      if (ucs2) {
        uint32_t c = random() % 0x2FFFF + 1;
        if (c >= 0xD800 && c <= 0xDFFF) c = 0x416;
        if (c == 0xFFFE || c == 0xFFFF) c = 0x41;
        text.push_back(static_cast<wchar_t>(c));
      } else {
        text.push_back(gsm[random() % gsm.size()]);
      }
    }
    std::vector<SubmitPdu> pdus;
    ASSERT_TRUE(codec.EncodeMessage(L"+123", L"+456", text, false, pdus));
    std::wstring joined;
    for (const auto& p : pdus) {
      const SmsMessage m = Decoded(p.pdu);
      EXPECT_EQ(m.messageTypeIndicator, 2);
      EXPECT_EQ(m.dcsAlphabet, codec.NeedsUcs2(text) ? 3 : 1);
      joined += m.text;
    }
    ASSERT_EQ(joined, text) << "round " << round;
  }
}

// ------------------------------------------------------------- decoding

TEST_F(SmsCodec, DecodesADeliverWithItsTimeStamp) {
  const SmsMessage m = Decoded(Deliver(0x24, 0x00, 3, Pack(Septets("abc"))));
  EXPECT_EQ(m.messageTypeIndicator, 1);
  EXPECT_TRUE(m.tpSRI);
  EXPECT_TRUE(m.tpMMS);
  EXPECT_FALSE(m.tpRP);
  EXPECT_EQ(m.tpVPF, 0);
  EXPECT_EQ(m.text, L"abc");
  EXPECT_EQ(m.senderNumber, "456");
  EXPECT_EQ(m.senderTypeOfAddress, 1);
  EXPECT_EQ(m.senderNumberingPlanId, 1);
  EXPECT_EQ(m.smscTypeOfAddress, 1);
  EXPECT_EQ(m.smscNumberingPlanId, 1);
  EXPECT_EQ(m.timestamp, "240305140709");
  EXPECT_EQ(m.time, "05/03/24 14:07:09");
  EXPECT_EQ(std::vector<int>({m.year, m.month, m.day, m.hour, m.minute, m.second}),
            std::vector<int>({24, 3, 5, 14, 7, 9}));
  EXPECT_FALSE(m.isConcatenated);
  EXPECT_FALSE(m.isUnknownMessageType);
  EXPECT_EQ(m.countConcatenatedItemsAdded, 0);
  EXPECT_EQ(std::vector<int>({m.dcsGroup, m.dcsTextCompression, m.dcsAlphabet, m.dcsMessageClass}),
            std::vector<int>({1, 2, 1, 0}));
}

TEST_F(SmsCodec, DecodesAStoredSubmitByItsValidityFormat) {
  struct Case {
    int firstOctet;
    std::string validity;
    int vpf;
    int validityPeriod;
  };
  const Case cases[] = {
      {0x11, "FF", 2, 255},            // relative: one octet
      {0x01, "", 1, 0},                // none: no octet at all
      {0x09, "42305041709000", 3, 0},  // enhanced: seven octets
      {0x19, "42305041709000", 4, 0},  // absolute: seven octets
  };
  for (const auto& c : cases) {
    const SmsMessage m = Decoded("039121F3" + Octet(c.firstOctet) + "00039154F60000" + c.validity +
                                 "03" + Pack(Septets("abc")));
    EXPECT_EQ(m.messageTypeIndicator, 2);
    EXPECT_EQ(m.tpVPF, c.vpf);
    EXPECT_EQ(m.validityPeriod, c.validityPeriod);
    EXPECT_EQ(m.text, L"abc") << c.firstOctet;
    EXPECT_EQ(m.time, "");
    EXPECT_EQ(m.timestamp, "");
  }
  const SmsMessage flags = Decoded(
      "039121F3A500039154F60000"
      "03" +
      Pack(Septets("abc")));
  EXPECT_TRUE(flags.tpRP);
  EXPECT_TRUE(flags.tpSRR);
  EXPECT_TRUE(flags.tpRD);
  EXPECT_FALSE(flags.tpSRI);
  EXPECT_FALSE(flags.tpMMS);
}

TEST_F(SmsCodec, DecodesTheDataCodingScheme) {
  struct Case {
    int dcs, group, compression, alphabet, messageClass;
  };
  const Case cases[] = {
      {0x00, 1, 2, 1, 0}, {0x10, 1, 2, 1, 1}, {0x11, 1, 2, 1, 2}, {0x12, 1, 2, 1, 3},
      {0x13, 1, 2, 1, 4}, {0x04, 1, 2, 2, 0}, {0x08, 1, 2, 3, 0}, {0x18, 1, 2, 3, 1},
      {0x0C, 1, 2, 4, 0}, {0x20, 1, 1, 1, 0}, {0x03, 1, 2, 1, 0}, {0x40, 2, 0, 1, 0},
      {0x88, 2, 0, 1, 0}, {0xC0, 3, 0, 1, 0}, {0xD8, 4, 0, 1, 0}, {0xE0, 5, 0, 1, 0},
      {0xF0, 6, 0, 1, 1}, {0xF5, 6, 0, 2, 2}, {0xF3, 6, 0, 1, 4},
  };
  for (const auto& c : cases) {
    const SmsMessage m = Decoded(Deliver(0x04, c.dcs, 0, ""));
    EXPECT_EQ(
        std::vector<int>({m.dcsGroup, m.dcsTextCompression, m.dcsAlphabet, m.dcsMessageClass}),
        std::vector<int>({c.group, c.compression, c.alphabet, c.messageClass}))
        << std::hex << c.dcs;
    // No user data: an empty message in the alphabets the codec reads.
    EXPECT_EQ(m.isUnknownMessageType, c.alphabet != 1 && c.alphabet != 3) << std::hex << c.dcs;
  }
}

TEST_F(SmsCodec, DecodesAddressTypesAndDigits) {
  struct Case {
    std::string address;
    std::string number;
    int typeOfAddress, plan;
  };
  const Case cases[] = {
      {"0B919471213243F5", "49171223345", 1, 1},
      {"04811032", "0123", 0, 1},
      {"04A11032", "0123", 2, 1},
      {"04C81032", "0123", 4, 4},
      {"02B921", "12", 3, 5},
      {"028321", "12", 0, 2},
      {"028421", "12", 0, 3},
      {"028A21", "12", 0, 6},
      {"028F21", "12", 0, 7},
      {"028221", "12", 0, 0},
      {"02E021", "12", 6, 0},
      {"02F021", "12", 7, 0},
      {"0581A1B2F3", "1*2#3", 0, 1},  // "*" and "#" semi-octets
      {"0AD0C770BB5D07", "Gammu", 5, 0},
      {"04D04100", "A@", 5, 0},  // a trailing "@" of an alphanumeric sender stays
  };
  for (const auto& c : cases) {
    const SmsMessage m = Decoded("039121F304" + c.address +
                                 "0000"
                                 "42305041709000"
                                 "03" +
                                 Pack(Septets("abc")));
    EXPECT_EQ(m.senderNumber, c.number) << c.address;
    EXPECT_EQ(m.senderTypeOfAddress, c.typeOfAddress) << c.address;
    EXPECT_EQ(m.senderNumberingPlanId, c.plan) << c.address;
    EXPECT_EQ(m.text, L"abc") << c.address;
  }
}

TEST_F(SmsCodec, DecodesAWithoutOrEmptyServiceCentre) {
  // "00": the modem's default centre; no type octet follows.
  SmsMessage m = Decoded(
      "00"
      "04039154F60000"
      "42305041709000"
      "03" +
      Pack(Septets("abc")));
  EXPECT_EQ(m.text, L"abc");
  EXPECT_EQ(m.senderNumber, "456");
  EXPECT_EQ(m.smscTypeOfAddress, 0);
  m = Decoded(
      "0181"
      "04039154F60000"
      "42305041709000"
      "03" +
      Pack(Septets("abc")));
  EXPECT_EQ(m.text, L"abc");
  EXPECT_EQ(m.smscNumberingPlanId, 1);
}

TEST_F(SmsCodec, DecodesTheAlphabetAndItsEscapes) {
  struct Case {
    std::vector<int> septets;
    std::wstring text;
  };
  const Case cases[] = {
      {{0x1B, 0x65}, L"\u20AC"},
      {{0x61, 0x1B, 0x62, 0x63}, L"ac"},  // undefined extension: nothing
      {{0x61, 0x1B}, L"a"},               // escape at the very end
      {{0x1B, 0x28, 0x61, 0x1B, 0x29}, L"{a}"},
      {{0x1B, 0x0A, 0x1B, 0x14, 0x1B, 0x2F, 0x1B, 0x3C, 0x1B, 0x3D, 0x1B, 0x3E, 0x1B, 0x40},
       L"\f^\\[~]|"},
      {{0x09, 0x00, 0x10, 0x1A, 0x7F}, L"\u00E7@\u0394\u039E\u00E0"},
      // A final "@" on a septet count that is a multiple of 8 is text, not
      // padding: the length says so.
      {{0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x00}, L"abcdefg@"},
      {{0x00}, L"@"},
  };
  for (const auto& c : cases) {
    const SmsMessage m =
        Decoded(Deliver(0x04, 0x00, static_cast<int>(c.septets.size()), Pack(c.septets)));
    EXPECT_EQ(m.text, c.text);
  }
  // A text of seven septets leaves seven zero bits in its last octet: they
  // are not an eighth character.
  EXPECT_EQ(Decoded(Deliver(0x04, 0x00, 7, Pack(Septets("abcdefg")))).text, L"abcdefg");
}

TEST_F(SmsCodec, DecodesConcatenationHeaders) {
  // 7-bit part with the usual six-octet header and its fill bit.
  SmsMessage m = Decoded(Deliver(0x44, 0x00, 9, "050003AB0201" + Pack(Septets("Hi"), 1)));
  EXPECT_TRUE(m.isConcatenated);
  EXPECT_TRUE(m.tpUDHI);
  EXPECT_EQ(m.concatenationID, "AB");
  EXPECT_EQ(m.totalConcatenatedItems, 2);
  EXPECT_EQ(m.concatenationItemNumber, 1);
  EXPECT_EQ(m.countConcatenatedItemsAdded, 1);
  EXPECT_TRUE(m.concatenationIndicies.empty());
  EXPECT_EQ(m.text, L"Hi");

  // A longer header (a second element after the concatenation): eleven
  // octets take 13 septets with three fill bits.
  m = Decoded(Deliver(0x44, 0x00, 15,
                      "0A00030F0302"
                      "7003AABBCC" +
                          Pack(Septets("Hi"), 3)));
  EXPECT_EQ(m.concatenationID, "0F");
  EXPECT_EQ(m.concatenationItemNumber, 2);
  EXPECT_EQ(m.text, L"Hi");

  // UCS2 part.
  m = Decoded(Deliver(0x44, 0x08, 10,
                      "0500030C0303"
                      "00480069"));
  EXPECT_EQ(m.text, L"Hi");
  EXPECT_EQ(m.concatenationItemNumber, 3);

  // A 16-bit reference: four characters.
  m = Decoded(Deliver(0x44, 0x00, 10, "060804ABCD0201" + Pack(Septets("Hi"), 0)));
  EXPECT_FALSE(m.isUnknownMessageType);
  EXPECT_TRUE(m.isConcatenated);
  EXPECT_EQ(m.concatenationID, "ABCD");
  EXPECT_EQ(m.totalConcatenatedItems, 2);
  EXPECT_EQ(m.concatenationItemNumber, 1);
  EXPECT_EQ(m.text, L"Hi");

  // Another element first (a text format), then the concatenation; only the
  // first concatenation counts.
  m = Decoded(Deliver(0x44, 0x08, 21,
                      "100A030002000003120302"
                      "0804BEEF0303"
                      "00480069"));
  EXPECT_TRUE(m.isConcatenated);
  EXPECT_EQ(m.concatenationID, "12");
  EXPECT_EQ(m.concatenationItemNumber, 2);
  EXPECT_EQ(m.text, L"Hi");

  // No concatenation among the elements: a message of its own.
  m = Decoded(Deliver(0x44, 0x08, 10,
                      "050A03000200"
                      "00480069"));
  EXPECT_FALSE(m.isUnknownMessageType);
  EXPECT_FALSE(m.isConcatenated);
  EXPECT_EQ(m.text, L"Hi");
}

TEST_F(SmsCodec, JoinsParts) {
  const std::wstring kCut = L"\U0001F600";  // a surrogate pair in UTF-16
  // Part 1 ends with the pair's first half, part 2 begins with its second;
  // part 3 brings a 16-bit reference of another message.
  const SmsMessage one = Decoded(Deliver(0x44, 0x08, 12, "05000377020100480069D83D"));
  const SmsMessage two = Decoded(Deliver(0x44, 0x08, 10, "050003770202DE000021"));
  EXPECT_EQ(one.text.size(), 3u);
  EXPECT_EQ(two.text.size(), 2u);
  SmsMessage whole;
  ASSERT_TRUE(CSMSPDUMgr::JoinParts({two, one}, whole));
  EXPECT_EQ(whole.text, L"Hi" + kCut + L"!");
  EXPECT_EQ(whole.countConcatenatedItemsAdded, 2);
  EXPECT_EQ(whole.concatenationItemNumber, 1);
  // Shown alone, a half is no character.
  EXPECT_EQ(plat::cp::Wide(plat::cp::Utf8(one.text)), L"Hi\uFFFD");

  // A half whose partner is missing, a gap, another message, a part twice.
  const SmsMessage three = Decoded(Deliver(0x44, 0x08, 8, "050003770303DE00"));
  const SmsMessage other = Decoded(Deliver(0x44, 0x08, 9,
                                           "06080477010202"
                                           "0041"));
  SmsMessage unchanged;
  unchanged.text = L"kept";
  EXPECT_FALSE(CSMSPDUMgr::JoinParts({one, three}, unchanged));
  EXPECT_FALSE(CSMSPDUMgr::JoinParts({one, other}, unchanged));
  EXPECT_FALSE(CSMSPDUMgr::JoinParts({one, one}, unchanged));
  EXPECT_FALSE(CSMSPDUMgr::JoinParts({}, unchanged));
  EXPECT_FALSE(CSMSPDUMgr::JoinParts({Decoded(Deliver(0x04, 0x08, 2, "0041"))}, unchanged));
  EXPECT_EQ(unchanged.text, L"kept");
  SmsMessage first = one;
  first.totalConcatenatedItems = 3;
  SmsMessage second = two;
  second.totalConcatenatedItems = 3;
  ASSERT_TRUE(CSMSPDUMgr::JoinParts({first, second, three}, whole));
  EXPECT_EQ(whole.text, L"Hi" + kCut + L"!\uFFFD");
}

TEST_F(SmsCodec, UnknownMessagesAndOtherAlphabets) {
  // 8-bit data: unknown, empty text, true.
  SmsMessage m = Decoded(Deliver(0x04, 0x04, 3, "616263"));
  EXPECT_TRUE(m.isUnknownMessageType);
  EXPECT_TRUE(m.text.empty());
  EXPECT_EQ(m.dcsAlphabet, 2);
  EXPECT_EQ(m.senderNumber, "456");
  // No user data: an empty message (unknown in another alphabet).
  m = Decoded(Deliver(0x04, 0x00, 0, ""));
  EXPECT_FALSE(m.isUnknownMessageType);
  EXPECT_TRUE(m.text.empty());
  m = Decoded(Deliver(0x44, 0x08, 0, ""));
  EXPECT_FALSE(m.isUnknownMessageType);
  m = Decoded(Deliver(0x04, 0x04, 0, ""));
  EXPECT_TRUE(m.isUnknownMessageType);
  // A status report is not a text message: false.
  m = Decoded(
      "039121F3"
      "06D60B911326880736F4111011719551401110117195714000",
      false);
  EXPECT_EQ(m.messageTypeIndicator, 0);
  EXPECT_TRUE(m.isUnknownMessageType);
  EXPECT_EQ(m.smscTypeOfAddress, 1);  // read before the first octet
  // Reserved message type.
  m = Decoded(
      "039121F3"
      "03",
      false);
  EXPECT_TRUE(m.isUnknownMessageType);
}

TEST_F(SmsCodec, DecodeStartsFromAFreshRecord) {
  SmsMessage m;
  ASSERT_TRUE(
      codec.Decode(Wide(Deliver(0x44, 0x00, 9, "050003AB0201" + Pack(Septets("Hi"), 1))), m));
  ASSERT_TRUE(m.isConcatenated);
  ASSERT_TRUE(codec.Decode(Wide(Deliver(0x04, 0x00, 3, Pack(Septets("abc")))), m));
  EXPECT_FALSE(m.isConcatenated);
  EXPECT_EQ(m.concatenationID, "");
  EXPECT_EQ(m.text, L"abc");
}

TEST_F(SmsCodec, NewRecordDefaults) {
  const SmsMessage m;
  EXPECT_EQ(std::vector<int>({m.dcsGroup, m.dcsTextCompression, m.dcsAlphabet, m.dcsMessageClass}),
            std::vector<int>({0, 0, 1, 0}));
  EXPECT_EQ(m.messageTypeIndicator, 0);
  EXPECT_FALSE(m.isUnknownMessageType);
  EXPECT_TRUE(m.text.empty());
  EXPECT_TRUE(m.concatenationIndicies.empty());
}

}  // namespace

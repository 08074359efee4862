// The codec against an independent implementation, libgammu through its
// Python binding (Debian python3-gammu), over one table of messages, in both
// directions: our SUBMIT PDUs decoded by gammu, and gammu's DELIVER PDUs
// decoded by us; and hand-made PDUs (time zones, status reports, centre
// forms) decoded by both.

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>

#include "lib/SMSPDU/SMSPDUMgr.h"
#include "platform/cp/CodePage.h"
#include "tests/lib/SMSPDU/PduText.h"
#include "tests/support/Support.h"

namespace {

using KC::SMSPDU::CSMSPDUMgr;
using KC::SMSPDU::SmsMessage;
using KC::SMSPDU::SubmitPdu;

// "decode HEX..." prints gammu's view of each PDU on one line;
// "deliver SPEC..." prints, for each message, gammu's DELIVER PDUs
// (comma-separated). Texts and numbers travel as hexadecimal UTF-8.
const char kPeer[] = R"PY(
import sys, binascii, datetime
try:
    import gammu
except ImportError:
    sys.path.append('/usr/lib/python3/dist-packages')
    import gammu

def h(s):
    # A half of a surrogate pair (a part cut inside a character) stays
    # visible as its three bytes.
    return s.encode('utf-8', 'surrogatepass').hex()

def describe(pdu):
    try:
        d = gammu.DecodePDU(binascii.unhexlify(pdu), SMSC=True)
    except Exception as e:
        return 'ERR'
    text = d['Text']
    # gammu sizes a 7-bit text by its septets; with escape pairs the
    # characters end earlier, at a NUL.
    text = text.hex() if isinstance(text, bytes) else h(text.split('\x00')[0])
    when = d['DateTime'].strftime('%y%m%d%H%M%S') if d['DateTime'] else '-'
    u = d['UDH']
    return '\t'.join(['OK', d['Type'], h(d['Number']) or '-', text or '-', d['Coding'],
                      str(d['Class']), u['Type'], str(u['ID8bit']), str(u['PartNumber']),
                      str(u['AllParts']), h(d['SMSC']['Number']) or '-', when,
                      str(u['ID16bit'])])

def deliver(spec):
    number, text, coding, cls, when, smsc = spec.split('|')
    number = bytes.fromhex(number).decode('utf-8')
    cls = int(cls)
    when = datetime.datetime.strptime(when, '%Y%m%d%H%M%S')
    if coding == '8':
        m = gammu.EncodeSMS({'Class': cls, 'Entries': [{'ID': 'Text', 'Buffer': 'x'}]})[0]
        m.update({'Coding': '8bit', 'Text': bytes.fromhex(text),
                  'UDH': {'Type': 'NoUDH', 'Text': b''}})
        parts = [m]
    else:
        parts = gammu.EncodeSMS({'Class': cls, 'Unicode': coding == 'u', 'Entries': [
            {'ID': 'ConcatenatedTextLong', 'Buffer': bytes.fromhex(text).decode('utf-8')}]})
    out = []
    for m in parts:
        m.update({'SMSC': {'Number': smsc, 'Location': 0}, 'Number': number,
                  'Type': 'Deliver', 'DateTime': when})
        out.append(binascii.hexlify(gammu.EncodePDU(m, 'Deliver')).decode().upper())
    return ','.join(out)

mode = sys.argv[1]
for a in sys.argv[2:]:
    print(describe(a) if mode == 'decode' else deliver(a))
)PY";

// Two lower-case digits per byte, high half first: "A\xFF" gives "41ff". The loop variable is
// unsigned because a plain char above 0x7F may be negative, and its shifted value would then index
// before the table.
std::string HexOf(const std::string& bytes) {
  std::string out;
  static const char kDigits[] = "0123456789abcdef";
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0F]);
  }
  return out;
}

// Reads the hexadecimal fields the script prints. "-" is the script's mark for an empty field and
// gives an empty string. The bound i + 1 leaves out a lone last digit, and std::stoi throws on a
// pair that does not begin with a hexadecimal digit.
std::string FromHex(const std::string& hex) {
  std::string out;
  if (hex == "-") return out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// std::getline yields nothing after a final separator, so "a\nb\n" gives two parts, not three, and
// an empty text gives none. Empty parts in the middle are kept. The line counts compared below
// rest on this.
std::vector<std::string> SplitAt(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  return parts;
}

// Cuts each wide character down to one char, which keeps the value for ASCII only. That is enough
// for the PDU digits and plain phone numbers passed here; message texts go through plat::cp
// instead.
std::string Narrow(const std::wstring& ascii) {
  return std::string(ascii.begin(), ascii.end());
}

// Gammu's view of one PDU.
struct View {
  // Stays false for a PDU that gammu refused and for one whose line never came.
  bool ok = false;
  // The script sends number and smsc as hexadecimal, so they are decoded on arrival; the others
  // are taken as printed. In when, that is twelve digits, YYMMDDhhmmss, or "-" without a time.
  std::string type, number, coding, udh, smsc, when;
  std::wstring text;
  std::string bytes;  // 8-bit data
  // messageClass is -1 when the PDU carries no class. id holds the 8-bit concatenation reference
  // and id16 the 16-bit one; udh tells which of the two applies.
  int messageClass = 0, id = 0, part = 0, parts = 0, id16 = 0;
};

// Runs Python once for the whole list and reads back one line per PDU in the same order, so that
// views[i] describes pdus[i]. The checks here are EXPECTs, since a fatal assertion cannot be used
// in a function that returns a value; callers look at View::ok before they use the other fields.
std::vector<View> GammuDecode(const std::vector<std::string>& pdus) {
  std::vector<std::string> args{"decode"};
  args.insert(args.end(), pdus.begin(), pdus.end());
  std::string out;
  EXPECT_EQ(kc::test::RunPython(kPeer, args, &out), 0) << out;
  std::vector<View> views;
  for (const auto& line : SplitAt(out, '\n')) {
    const auto f = SplitAt(line, '\t');
    View v;
    // The count must match the list joined in describe(): a field added there needs a change here
    // too. An "ERR" line has one field, so it falls through and a default View is stored, which
    // keeps the later views in their places.
    if (f.size() == 13 && f[0] == "OK") {
      v.ok = true;
      v.type = f[1];
      v.number = FromHex(f[2]);
      // For 8-bit messages these are the raw bytes, otherwise the text in UTF-8. The wide text on
      // the next line is therefore meaningful only in the second case.
      v.bytes = FromHex(f[3]);
      v.text = plat::cp::Wide(v.bytes);
      v.coding = f[4];
      v.messageClass = std::stoi(f[5]);
      v.udh = f[6];
      v.id = std::stoi(f[7]);
      v.part = std::stoi(f[8]);
      v.parts = std::stoi(f[9]);
      v.smsc = FromHex(f[10]);
      v.when = f[11];
      v.id16 = std::stoi(f[12]);
    }
    views.push_back(v);
  }
  EXPECT_EQ(views.size(), pdus.size());
  // The callers index by PDU. If the script stopped early, the missing entries become views with
  // ok false instead of reads past the end.
  views.resize(pdus.size());
  return views;
}

// Picks the letter sent to the script ("7", "u" or "8") and the alphabet expected back from both
// decoders.
enum class Coding { Gsm7, Ucs2, Data8 };

struct Row {
  const char* name;
  std::wstring number;  // our destination; gammu's sender
  std::wstring text;    // 8-bit data: bytes as characters below 256
  // On the sending side this is an expectation, not an input: EncodeMessage is not told the
  // coding, and gammu must report the one given here.
  Coding coding;
  // False means no class at all, which gammu writes as -1, and not some other class.
  bool classZero = false;
  // False for rows that only gammu builds: the euro sign in 7-bit, the alphanumeric senders and
  // the 8-bit data.
  bool weSend = true;  // also in the direction ours -> gammu
};

// One wchar_t, which takes a 32-bit wchar_t to hold the value. In UCS2 it becomes two units, D83D
// DE00, and this is what makes a cut inside a character possible.
const std::wstring kEmoji(1, static_cast<wchar_t>(0x1F600));

// The one table of messages.
std::vector<Row> Table() {
  // 200 characters without escapes exceed the 160 septets of a single message. A part with a
  // 6-octet header has room for 153, so they split into 153 and 47.
  std::wstring long7;
  while (long7.size() < 200) long7 += L"The quick brown fox jumps over the lazy dog. ";
  long7.resize(200);
  // 150 units exceed the 70 of a single message. With the 6-octet header a part holds (140 - 6) /
  // 2 = 67, which gives 67, 67 and 16.
  std::wstring longUcs2;
  while (longUcs2.size() < 150) longUcs2 += L"\u0421\u044A\u0435\u0448\u044C \u0436\u0435 ";
  longUcs2.resize(150);
  // Several lengths sit on a limit, so keep them when editing. "abcdefg@" is 8 septets in exactly
  // 7 octets, and "@" is code 0, easily lost as padding. After 152 letters, "{" needs two septets
  // and would end at 154, past the 153 of a part. After 66 Cyrillic letters, the emoji would end
  // at unit 68, past 67. 306 is twice 153, and 160 and 70 are the largest single messages.
  return {
      {"plain 7-bit, international", L"+4915112345678", L"Hello, world! 0123456789", Coding::Gsm7},
      {"GSM letters beyond ASCII", L"+447700900123",
       L"\u00A3$\u00A5\u00E8\u00E9\u00F9\u00EC\u00F2 "
       L"\u00D8\u00F8\u00C5\u00E5\u00C6\u00E6\u00DF\u00C9 "
       L"\u00A4\u00A1\u00C4\u00D6\u00D1\u00DC\u00A7\u00BF\u00E4\u00F6\u00F1\u00FC\u00E0 _\r\n",
       Coding::Gsm7},
      {"extension table", L"+33612345678", L"Braces {x} [y] ~z | ^ \\ and a form\ffeed",
       Coding::Gsm7},
      {"@ at both ends", L"+4915112345678", L"@ at the start and the end @", Coding::Gsm7},
      {"@ last on a multiple of 8 septets", L"+4915112345678", L"abcdefg@", Coding::Gsm7},
      {"@ only", L"+4915112345678", L"@", Coding::Gsm7},
      {"escapes at both ends", L"+4915112345678", L"{in braces}", Coding::Gsm7},
      {"escape only", L"+4915112345678", L"]", Coding::Gsm7},
      {"euro in 7-bit (gammu sends)", L"+4915112345678", L"\u20AC5 or 5\u20AC", Coding::Gsm7, false,
       false},
      {"UCS2 Cyrillic", L"+79161234567",
       L"\u041F\u0440\u0438\u0432\u0435\u0442, \u043C\u0438\u0440!", Coding::Ucs2},
      {"UCS2 for a Latin letter without a GSM code", L"+5511912345678",
       L"Voc\u00EA est\u00E1 a\u00ED?", Coding::Ucs2},
      {"UCS2 euro", L"+4915112345678", L"\u20AC5 or 5\u20AC", Coding::Ucs2},
      {"UCS2 outside the BMP", L"+4915112345678", L"Smile " + kEmoji + L" ok", Coding::Ucs2},
      {"class 0, 7-bit", L"+4915112345678", L"Flash!", Coding::Gsm7, true},
      {"class 0, UCS2", L"+79161234567", L"\u0412\u043D\u0438\u043C\u0430\u043D\u0438\u0435",
       Coding::Ucs2, true},
      {"concatenated 7-bit", L"+4915112345678", long7, Coding::Gsm7},
      {"concatenated 7-bit, escape at the part boundary", L"+4915112345678",
       std::wstring(152, L'a') + L"{" + std::wstring(20, L'b') + L"}", Coding::Gsm7},
      {"concatenated 7-bit, exactly two parts", L"+4915112345678", std::wstring(306, L'z'),
       Coding::Gsm7},
      {"single 7-bit at 160 septets", L"+4915112345678", std::wstring(160, L'k'), Coding::Gsm7},
      {"concatenated UCS2", L"+79161234567", longUcs2, Coding::Ucs2},
      {"concatenated UCS2, surrogate pair at the boundary", L"+4915112345678",
       std::wstring(66, L'\u0416') + kEmoji + std::wstring(10, L'x'), Coding::Ucs2},
      {"single UCS2 at 70 units", L"+79161234567", std::wstring(70, L'\u0416'), Coding::Ucs2},
      {"national number", L"0301234567", L"national", Coding::Gsm7},
      {"short code", L"1234", L"short code", Coding::Gsm7},
      {"alphanumeric sender", L"Gammu", L"from a name", Coding::Gsm7, false, false},
      {"alphanumeric sender of 7 characters", L"INFO365", L"seven", Coding::Gsm7, false, false},
      {"alphanumeric sender of 11 characters", L"Bank Online", L"eleven", Coding::Ucs2, false,
       false},
      {"8-bit data", L"+4915112345678",
       std::wstring(L"\x00\x01\xFF"
                    L"AB",
                    5),
       Coding::Data8, false, false},
  };
}

class GammuPeer : public kc::test::MachineTest {
 protected:
  // GoogleTest builds a new fixture for each test, so no codec state passes from one test to
  // another.
  CSMSPDUMgr codec;
};

// Works in two passes: the first encodes the rows and gathers their PDUs in one flat list, the
// second walks the spans to find each row's views again. Starting Python once is enough this way.
TEST_F(GammuPeer, GammuDecodesOurSubmits) {
  const std::wstring smsc = L"+4915100000";
  std::vector<std::string> pdus;
  std::map<size_t, std::pair<size_t, size_t>> spans;  // row -> first PDU, count
  const auto table = Table();
  for (size_t r = 0; r < table.size(); ++r) {
    const Row& row = table[r];
    // A skipped row gets no entry in spans, so the second pass does not meet it.
    if (!row.weSend) continue;
    // Checks the choice of alphabet by itself, so that a wrong one shows here and not just as a
    // wrong coding later.
    EXPECT_EQ(codec.NeedsUcs2(row.text), row.coding == Coding::Ucs2) << row.name;
    std::vector<SubmitPdu> built;
    ASSERT_TRUE(codec.EncodeMessage(smsc, row.number, row.text, row.classZero, built)) << row.name;
    // Must come before the PDUs are appended, while pdus.size() is still the index of this row's
    // first one. If the first row builds one PDU, its span is {0, 1} and the next row starts at 1.
    spans[r] = {pdus.size(), built.size()};
    for (const auto& p : built) pdus.push_back(Narrow(p.pdu));
  }
  const auto views = GammuDecode(pdus);
  for (const auto& [r, span] : spans) {
    const Row& row = table[r];
    const auto [first, count] = span;
    std::wstring joined;
    for (size_t i = 0; i < count; ++i) {
      const View& v = views[first + i];
      // Fatal, because the fields of a refused view hold only their defaults and would bring a
      // string of misleading failures.
      ASSERT_TRUE(v.ok) << row.name << ": gammu refused " << pdus[first + i];
      EXPECT_EQ(v.type, "Submit") << row.name;
      EXPECT_EQ(v.number, Narrow(row.number)) << row.name;
      EXPECT_EQ(v.smsc, Narrow(smsc)) << row.name;
      EXPECT_EQ(v.coding,
                row.coding == Coding::Ucs2 ? "Unicode_No_Compression" : "Default_No_Compression")
          << row.name;
      EXPECT_EQ(v.messageClass, row.classZero ? 0 : -1) << row.name;
      // A message that fits one PDU must carry no header at all, as a header would take room from
      // the text.
      if (count == 1) {
        EXPECT_EQ(v.udh, "NoUDH") << row.name;
      } else {
        EXPECT_EQ(v.udh, "ConcatenatedMessages") << row.name;
        // Part numbers start at 1 and follow the order in which EncodeMessage returned the PDUs.
        // The joined text below relies on that order.
        EXPECT_EQ(v.part, static_cast<int>(i + 1)) << row.name;
        EXPECT_EQ(v.parts, static_cast<int>(count)) << row.name;
        // Parts belong together by their reference, so it must be the same throughout the message;
        // the first part's value serves as the measure.
        EXPECT_EQ(v.id, views[first].id) << row.name;
        EXPECT_GE(v.id, 1);
        EXPECT_LE(v.id, 0xFC);
      }
      joined += v.text;
    }
    EXPECT_EQ(joined, row.text) << row.name;
  }
}

// Here gammu builds the PDUs and our decoder reads them. Unlike the other direction this takes the
// whole table, so table[r], specs[r] and lines[r] go together.
TEST_F(GammuPeer, WeDecodeGammusDelivers) {
  const auto table = Table();
  std::vector<std::string> specs;
  for (const Row& row : table) {
    std::string text;
    if (row.coding == Coding::Data8) {
      // The characters stand for bytes, so each is narrowed directly. UTF-8 would turn 0xFF into
      // the two bytes C3 BF.
      for (wchar_t c : row.text) text.push_back(static_cast<char>(c));
      text = HexOf(text);
    } else {
      text = HexOf(plat::cp::Utf8(row.text));
    }
    const char* coding = row.coding == Coding::Gsm7 ? "7" : row.coding == Coding::Ucs2 ? "u" : "8";
    // The order must match the unpacking in deliver(). Number and text travel in hexadecimal
    // because a text may hold the "|" that separates the fields, as the extension table row does,
    // or a zero byte, which a command-line argument cannot carry.
    specs.push_back(HexOf(plat::cp::Utf8(row.number)) + "|" + text + "|" + coding + "|" +
                    (row.classZero ? "0" : "-1") + "|20240305140709|+4915100000");
  }
  std::vector<std::string> args{"deliver"};
  args.insert(args.end(), specs.begin(), specs.end());
  std::string out;
  ASSERT_EQ(kc::test::RunPython(kPeer, args, &out), 0) << out;
  const auto lines = SplitAt(out, '\n');
  // Fatal, because the loop below indexes lines by table row.
  ASSERT_EQ(lines.size(), table.size());

  for (size_t r = 0; r < table.size(); ++r) {
    const Row& row = table[r];
    const auto pdus = SplitAt(lines[r], ',');
    ASSERT_FALSE(pdus.empty()) << row.name;
    std::wstring joined;
    std::string reference;
    for (size_t i = 0; i < pdus.size(); ++i) {
      SmsMessage m;
      ASSERT_TRUE(codec.Decode(std::wstring(pdus[i].begin(), pdus[i].end()), m))
          << row.name << ": " << pdus[i];
      EXPECT_EQ(m.messageTypeIndicator, 1) << row.name;
      // A sender that begins with neither a digit nor "+" is a name. Only the first character
      // counts, so "INFO365" is one despite its digits.
      const bool alphanumeric =
          !row.number.empty() && !iswdigit(row.number[0]) && row.number[0] != L'+';
      const bool international = row.number[0] == L'+';
      // The decoder leaves the "+" out of senderNumber and reports it through the type of address:
      // "+4915112345678" arrives as "4915112345678" with type 1. Names have type 5, and numbers
      // without a "+", such as "1234", have type 0.
      EXPECT_EQ(m.senderNumber, plat::cp::Utf8(international ? row.number.substr(1) : row.number))
          << row.name;
      EXPECT_EQ(m.senderTypeOfAddress, alphanumeric ? 5 : international ? 1 : 0) << row.name;
      EXPECT_EQ(m.smscTypeOfAddress, 1) << row.name;
      EXPECT_EQ(m.timestamp, "240305140709") << row.name;
      // The same moment in three forms: timestamp has the year first, time has the day first, and
      // the separate fields hold a two-digit year.
      EXPECT_EQ(m.time, "05/03/24 14:07:09") << row.name;
      EXPECT_EQ(std::vector<int>({m.year, m.month, m.day, m.hour, m.minute, m.second}),
                std::vector<int>({24, 3, 5, 14, 7, 9}));
      // The field is one above the class, which leaves 0 for a message without a class. Class 0 is
      // therefore 1 here.
      EXPECT_EQ(m.dcsMessageClass, row.classZero ? 1 : 0) << row.name;
      switch (row.coding) {
        case Coding::Gsm7:
          EXPECT_EQ(m.dcsAlphabet, 1) << row.name;
          break;
        case Coding::Ucs2:
          EXPECT_EQ(m.dcsAlphabet, 3) << row.name;
          break;
        case Coding::Data8:
          // For 8-bit data Decode still returns true, but marks the message as unknown and leaves
          // the text empty; the alphabet remains readable.
          EXPECT_EQ(m.dcsAlphabet, 2) << row.name;
          EXPECT_TRUE(m.isUnknownMessageType) << row.name;
          EXPECT_TRUE(m.text.empty()) << row.name;
          break;
      }
      EXPECT_EQ(m.isConcatenated, pdus.size() > 1) << row.name;
      if (pdus.size() > 1) {
        EXPECT_EQ(m.totalConcatenatedItems, static_cast<int>(pdus.size())) << row.name;
        EXPECT_EQ(m.concatenationItemNumber, static_cast<int>(i + 1)) << row.name;
        // The reference is gammu's choice, so the first part sets it and the others are compared
        // with it. It is two hexadecimal digits, one octet.
        if (i == 0) reference = m.concatenationID;
        EXPECT_EQ(m.concatenationID, reference) << row.name;
        EXPECT_EQ(m.concatenationID.size(), 2u);
      }
      joined += m.text;
    }
    // 8-bit messages give no text, so there is nothing to compare with the row.
    if (row.coding != Coding::Data8) {
      EXPECT_EQ(joined, row.text) << row.name;
    }
  }
}

// Neither side builds these PDUs, so a mistake shared by both encoders cannot hide here. Most
// values are compared between the two decoders and not with constants.
TEST_F(GammuPeer, BothDecodeHandMadePdus) {
  using smspdu_test::Pack;
  using smspdu_test::Septets;
  // The length octet counts septets, not octets: three letters, 21 bits, packed into the three
  // octets 61F118.
  const std::string abc = "03" + Pack(Septets("abc"));
  // The digits of each pair are swapped: 42 is year 24, 30 is month 03, 50 is day 05. The last
  // pair is the time zone, here zero.
  const std::string stamp = "42305041709000";  // 24-03-05 14:07:09
  // The zone counts quarters of an hour, digits swapped like the rest: 40 reads as 04, four
  // quarters or +01:00. In 0A the A is the tens digit 2 with the sign bit set, so it means 20
  // quarters back, -05:00.
  const std::vector<std::string> pdus = {
      // Time stamps with time zones: +01:00, -05:00 (sign bit), +05:45, -11:45.
      "039121F3"
      "04"
      "0B919471213243F5"
      "0000"
      "42305041709040" +
          abc,
      "039121F3"
      "04"
      "0B919471213243F5"
      "0000"
      "4230504170900A" +
          abc,
      "039121F3"
      "04"
      "0B919471213243F5"
      "0000"
      "31211332547532" +
          abc,
      "039121F3"
      "04"
      "0B919471213243F5"
      "0000"
      "0101010000008B" +
          abc,
      // National and unknown-type senders.
      "039121F3"
      "04"
      "0AA11032547698"
      "0000" +
          stamp + abc,
      "0791947101670000"
      "04"
      "0481"
      "1032"
      "0000" +
          stamp + abc,
      // A centre written without the type's "+" (unknown type).
      "058121436587"
      "04"
      "039154F6"
      "0000" +
          stamp + abc,
      // Class 1 in group 1111, UCS2 class 2 in group 00.
      "039121F3"
      "04"
      "039154F6"
      "00F1" +
          stamp + abc,
      "039121F3"
      "04"
      "039154F6"
      "001A" +
          stamp + "020041",
      // Status reports: not text messages.
      "039121F3"
      "06D60B911326880736F4111011719551401110117195714000",
      "039121F3"
      "0645"
      "0A8110325476F8"
      "42305041709000"
      "42305041709040"
      "46",
  };
  const auto views = GammuDecode(pdus);
  for (size_t i = 0; i < pdus.size(); ++i) {
    const View& v = views[i];
    ASSERT_TRUE(v.ok) << "gammu refused " << pdus[i];
    SmsMessage m;
    // Kept in a variable because the right answer depends on the kind of PDU, which gammu's view
    // tells.
    const bool decoded = codec.Decode(std::wstring(pdus[i].begin(), pdus[i].end()), m);
    // Our decoder must turn status reports down, so the comparisons of text, sender and time below
    // do not apply to them.
    if (v.type == "Status_Report") {
      EXPECT_FALSE(decoded) << pdus[i];
      EXPECT_TRUE(m.isUnknownMessageType);
      EXPECT_EQ(m.messageTypeIndicator, 0);
      continue;
    }
    ASSERT_TRUE(decoded) << pdus[i];
    EXPECT_EQ(v.type, "Deliver");
    EXPECT_EQ(m.text, v.text) << pdus[i];
    // Gammu puts the "+" in the number while ours keeps it in the type, so it is added back before
    // comparing.
    EXPECT_EQ((m.senderTypeOfAddress == 1 ? "+" : "") + m.senderNumber, v.number) << pdus[i];
    // Gammu gives the sender's local time; the zone does not move it.
    EXPECT_EQ(m.timestamp, v.when) << pdus[i];
    // Builds the same twelve digits from the separate fields, to show that they agree with
    // timestamp. Twelve digits and the closing zero fit in 16.
    char local[16];
    std::snprintf(local, sizeof local, "%02d%02d%02d%02d%02d%02d", m.year, m.month, m.day, m.hour,
                  m.minute, m.second);
    EXPECT_EQ(local, v.when) << pdus[i];
    // The two scales differ by one: no class is -1 for gammu and 0 for us, class 1 gives 2, and
    // class 2 gives 3.
    EXPECT_EQ(m.dcsMessageClass, v.messageClass + 1) << pdus[i];
  }
}

// Messages as phones and networks send them, beyond what our encoder
// builds: the classic example of 23.040 tutorials, parts with a 16-bit
// reference, a network's welcome message whose header begins with another
// element, a UCS2 message cut inside a character, and messages without
// text. Each decodes to its text and its parts join; gammu, where it
// decodes a part, sees the same part.
TEST_F(GammuPeer, RealMessagesDecodeAndJoin) {
  using smspdu_test::Pack;
  using smspdu_test::Septets;
  const std::string head = "07911326040000F0";  // centre +31624000000
  // The length 0B counts digits, 11 of them, with an F filling the last octet. The centre's length
  // above counts octets instead: 07 is the type and six octets of digits.
  const std::string from = "0B911346610089F6";  // sender +31641600986
  const std::string stamp = "20806291731408";   // 02-08-26 19:37:41 +02:00
  // first is 44 when the data begins with a header, otherwise 04. udl counts septets for 7-bit
  // text and octets for UCS2, and in both cases includes the header.
  auto deliver = [&](const std::string& first, const std::string& dcs, int udl,
                     const std::string& data) {
    return head + first + from + "00" + dcs + stamp + smspdu_test::Octet(udl) + data;
  };
  struct Message {
    const char* name;
    std::vector<std::string> pdus;
    std::wstring text;
    std::string id;  // the concatenation reference ("" for a single message)
  };
  const std::wstring kEmoji(1, static_cast<wchar_t>(0x1F600));
  // The lengths follow from the headers. 060804BEEF0201 is 7 octets, 56 bits or exactly 8 septets,
  // so "Hello " makes 14. The welcome message has an 11-octet header, 88 bits, which needs 3 fill
  // bits to reach 13 septets; with "Welcome " that makes 21. For UCS2, 6 header octets and three
  // units make 12.
  const std::vector<Message> messages = {
      {"the 23.040 tutorial example",
       {"07911326040000F0040B911346610089F60000208062917314080CC8F71D14969741F977FD07"},
       L"How are you?",
       ""},
      {"7-bit parts with a 16-bit reference",
       {deliver("44", "00", 14, "060804BEEF0201" + Pack(Septets("Hello "))),
        deliver("44", "00", 13, "060804BEEF0202" + Pack(Septets("world")))},
       L"Hello world",
       "BEEF"},
      {"UCS2 parts with a 16-bit reference, second part first",
       {deliver("44", "08", 11, "0608040102020200480069"),
        deliver("44", "08", 11, "0608040102020100480069")},
       L"HiHi",
       "0102"},
      {"a welcome message: a text format element before the concatenation",
       {deliver("44", "00", 21, "0A0A03000B0000035A0201" + Pack(Septets("Welcome "), 3)),
        deliver("44", "00", 27, "0A0A03000B0000035A0202" + Pack(Septets("to the network"), 3))},
       L"Welcome to the network",
       "5A"},
      {"a welcome message without parts, another element only",
       {deliver("44", "08", 16,
                "050A03000400"
                "00480065006C006C006F")},
       L"Hello",
       ""},
      {"UCS2 cut inside a character",
       {deliver("44", "08", 12, "05000342020100480069D83D"),
        deliver("44", "08", 10, "050003420202DE000021")},
       L"Hi" + kEmoji + L"!",
       "42"},
      {"no text, 7-bit", {deliver("04", "00", 0, "")}, L"", ""},
      {"no text, UCS2", {deliver("04", "08", 0, "")}, L"", ""},
  };
  std::vector<std::string> all;
  for (const auto& message : messages)
    all.insert(all.end(), message.pdus.begin(), message.pdus.end());
  const auto views = GammuDecode(all);
  size_t next = 0;
  for (const auto& message : messages) {
    SCOPED_TRACE(message.name);
    std::vector<SmsMessage> parts;
    for (const auto& pdu : message.pdus) {
      // Advances for each PDU, refused or not, because views follows the flat order of all.
      const View& v = views[next++];
      SmsMessage m;
      ASSERT_TRUE(codec.Decode(std::wstring(pdu.begin(), pdu.end()), m)) << pdu;
      EXPECT_FALSE(m.isUnknownMessageType) << pdu;
      EXPECT_EQ(m.senderNumber, "31641600986");
      EXPECT_EQ(m.isConcatenated, !message.id.empty());
      EXPECT_EQ(m.concatenationID, message.id);
      // Stored before gammu's answer is looked at, so a message that gammu refuses still has its
      // text checked at the end.
      parts.push_back(m);
      if (!v.ok) continue;  // gammu refuses a message without text
      EXPECT_EQ(v.number, "+31641600986");
      // A part cut inside a character: gammu has no character for its half.
      if (v.text.find(L'\xFFFD') == std::wstring::npos) {
        EXPECT_EQ(m.text, v.text) << pdu;
      }
      // Another kind of header, or none, gives nothing to compare. The reference keeps its width
      // as text: 0x5A must read "5A" and 0xBEEF must read "BEEF".
      if (v.udh == "ConcatenatedMessages" || v.udh == "ConcatenatedMessages16bit") {
        char id[8];
        if (v.udh == "ConcatenatedMessages")
          std::snprintf(id, sizeof id, "%02X", v.id);
        else
          std::snprintf(id, sizeof id, "%04X", v.id16);
        EXPECT_EQ(m.concatenationID, id) << pdu;
        EXPECT_EQ(m.concatenationItemNumber, v.part) << pdu;
        EXPECT_EQ(m.totalConcatenatedItems, v.parts) << pdu;
      }
    }
    SmsMessage whole;
    if (message.id.empty()) {
      ASSERT_EQ(parts.size(), 1u);
      whole = parts.front();
    } else {
      // The parts go in as they were received, not sorted. For the cut character, the halves D83D
      // and DE00 come from different parts and must be one character again in the joined text.
      ASSERT_TRUE(CSMSPDUMgr::JoinParts(parts, whole));
      EXPECT_EQ(whole.countConcatenatedItemsAdded, static_cast<int>(parts.size()));
    }
    EXPECT_EQ(whole.text, message.text);
  }
}

}  // namespace

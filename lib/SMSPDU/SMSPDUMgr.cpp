/*
 * Builds SMS-SUBMIT PDUs as hexadecimal text and reads SMS-DELIVER and SMS-SUBMIT PDUs back into
 * SmsMessage records. EncodeMessage picks the alphabet, splits long text and calls EncodeSubmit
 * per part, with one reference from NewReference for the whole message. Decode walks the octets
 * with Reader in PDU order, since earlier fields decide the size and meaning of later ones.
 * JoinParts takes decoded parts, sorts them by number and restores the text. The reference counter
 * is the state shared between calls; the Impl class holds nothing that changes.
 */
#include "lib/SMSPDU/SMSPDUMgr.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <iterator>

#include <boost/dynamic_bitset.hpp>

#include "lib/Logging/Logger.h"
#include "lib/SMSPDU/Alphabet.h"
#include "platform/core/Random.h"
#include "platform/cp/CodePage.h"

#define KC_SOURCE_FILE L"..\\..\\SMSPDU\\SMSPDUMgr"

namespace KC::SMSPDU {

namespace {

using Bits = boost::dynamic_bitset<uint8_t>;

constexpr wchar_t kHexDigits[] = L"0123456789ABCDEF";
constexpr size_t kMaxUserDataOctets = 140;
constexpr size_t kMaxSmscOctets = 11;  // type octet and ten octets of digits
// Six octets are 48 bits; one fill bit makes 49, which is exactly seven septets. This constant and
// the next must change together with the header that EncodeSubmit writes.
constexpr size_t kConcatHeaderOctets = 6;
constexpr size_t kConcatPlaceholderSeptets = 7;
// The part count and the part number take one octet each in the header.
constexpr int kMaxParts = 255;
constexpr size_t kMaxSeptets = CSMSPDUMgr::kMaxSeptets;
constexpr size_t kMaxNumberDigits = CSMSPDUMgr::kMaxNumberDigits;
// Information elements of the user data header: concatenation with an 8-bit
// and with a 16-bit reference.
constexpr unsigned kConcat8 = 0x00;
constexpr unsigned kConcat16 = 0x08;

bool IsHighSurrogate(uint32_t u) {
  return u >= 0xD800 && u <= 0xDBFF;
}
bool IsLowSurrogate(uint32_t u) {
  return u >= 0xDC00 && u <= 0xDFFF;
}

// The text of UCS2 units. A part of a concatenated message keeps half a
// surrogate pair at its very end (first half) or very start (second half)
// as it is, for JoinParts to put together with the other half; every other
// lone half becomes U+FFFD.
std::wstring Ucs2Text(const std::u16string& units, bool part) {
  size_t begin = 0;
  size_t end = units.size();
  const bool keepFirst = part && end > 0 && IsLowSurrogate(units[0]);
  if (keepFirst) ++begin;
  // The test against begin keeps a single unit from being taken twice: with one unit in all, it is
  // kept as a first or a last half, not both.
  const bool keepLast = part && end > begin && IsHighSurrogate(units[end - 1]);
  if (keepLast) --end;
  std::wstring text;
  if (keepFirst) text.push_back(static_cast<wchar_t>(units[0]));
  // Just the middle goes through the converter, which would not preserve the halves set aside at
  // the ends.
  text += plat::cp::FromUtf16(units.substr(begin, end - begin));
  if (keepLast) text.push_back(static_cast<wchar_t>(units.back()));
  return text;
}

void AppendOctet(std::wstring& out, unsigned value) {
  out.push_back(kHexDigits[(value >> 4) & 0x0F]);
  out.push_back(kHexDigits[value & 0x0F]);
}

int HexValue(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  return -1;
}

bool IsSpace(wchar_t c) {
  return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n';
}

// The octets of hexadecimal text; false for an odd count of digits or any
// character that is not a hexadecimal digit. Blanks and line ends around
// the text are ignored.
bool HexToOctets(const std::wstring& text, std::vector<uint8_t>& out) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsSpace(text[begin])) ++begin;
  while (end > begin && IsSpace(text[end - 1])) --end;
  if ((end - begin) % 2 != 0) return false;
  out.clear();
  out.reserve((end - begin) / 2);
  // The output grows as digits are read, so after a false return it may hold the octets before the
  // bad character.
  for (size_t i = begin; i < end; i += 2) {
    const int high = HexValue(text[i]);
    const int low = HexValue(text[i + 1]);
    if (high < 0 || low < 0) return false;
    out.push_back(static_cast<uint8_t>(high << 4 | low));
  }
  return true;
}

// Packs septets least significant bit first after `fillBits` zero bits;
// the last octet is filled up with zero bits.
std::vector<uint8_t> PackSeptets(const std::vector<uint8_t>& septets, size_t fillBits) {
  const size_t bitCount = fillBits + septets.size() * 7;
  // Rounds up to whole octets so the padding bits exist as zeros. The two septets 0x68 0x65 need
  // 14 bits, take 16 and give E8 32.
  Bits bits((bitCount + 7) / 8 * 8);
  size_t position = fillBits;
  for (uint8_t septet : septets) {
    for (int b = 0; b < 7; ++b, ++position)
      if (septet >> b & 1) bits.set(position);
  }
  std::vector<uint8_t> octets;
  octets.reserve(bits.num_blocks());
  boost::to_block_range(bits, std::back_inserter(octets));
  return octets;
}

// `count` septets from the bit stream of `octets` (least significant bit
// first), starting at bit `firstBit`. The caller makes sure they are there.
std::vector<uint8_t> UnpackSeptets(const uint8_t* octets, size_t octetCount, size_t firstBit,
                                   size_t count) {
  const Bits bits(octets, octets + octetCount);
  std::vector<uint8_t> septets;
  septets.reserve(count);
  size_t position = firstBit;
  // Reads 7 bits per septet with no regard to octet borders, so firstBit + 7 * count must not
  // exceed 8 * octetCount.
  for (size_t i = 0; i < count; ++i) {
    uint8_t septet = 0;
    for (int b = 0; b < 7; ++b, ++position)
      if (bits.test(position)) septet |= static_cast<uint8_t>(1 << b);
    septets.push_back(septet);
  }
  return septets;
}

// Septets to text: an escape takes the extension character of the next
// septet (both are consumed; an undefined code and an escape at the very
// end give nothing).
std::wstring SeptetsToText(const std::vector<uint8_t>& septets) {
  std::wstring text;
  text.reserve(septets.size());
  for (size_t i = 0; i < septets.size(); ++i) {
    if (septets[i] == Alphabet::kEscape) {
      if (i + 1 < septets.size()) {
        const wchar_t c = Alphabet::FromExtension(septets[i + 1]);
        if (c) text.push_back(c);
        // Steps over the code even when it has no character; otherwise it would be read again as a
        // default-table letter.
        ++i;
      }
      continue;
    }
    text.push_back(Alphabet::FromSeptet(septets[i]));
  }
  return text;
}

// A phone number as the codec takes it: at most one leading "+", then 1 to
// 20 digits and nothing else.
bool IsPhoneNumber(const std::wstring& number) {
  // A "+" does not count as a digit, so "+" alone is refused by the zero test below.
  const size_t first = (!number.empty() && number[0] == L'+') ? 1 : 0;
  const size_t digits = number.size() - first;
  if (digits == 0 || digits > kMaxNumberDigits) return false;
  for (size_t i = first; i < number.size(); ++i)
    if (number[i] < L'0' || number[i] > L'9') return false;
  return true;
}

// False when the text holds a value that is no Unicode character (a
// surrogate or a value above U+10FFFF).
bool IsText(const std::wstring& text) {
  // Surrogates are refused even in pairs: the text is expected to hold a full character in each
  // wchar_t, as JoinParts produces it.
  for (wchar_t c : text) {
    const auto u = static_cast<uint32_t>(c);
    if (u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF)) return false;
  }
  return true;
}

// The digits of a number in swapped semi-octets, filled up with "F".
void AppendDigits(std::wstring& out, const std::wstring& digits) {
  // The second digit of each pair is written first: "12345" becomes "2143F5", where the F stands
  // in for the missing sixth digit.
  for (size_t i = 0; i < digits.size(); i += 2) {
    out.push_back(i + 1 < digits.size() ? digits[i + 1] : L'F');
    out.push_back(digits[i]);
  }
}

// Semi-octets of an address (3GPP TS 23.040 9.1.2.3): 0-9, "*", "#", "a",
// "b", "c"; the filler F gives nothing.
char SemiOctetDigit(unsigned value) {
  static constexpr char kDigits[] = "0123456789*#abc";
  // The table has 15 characters, so 15, the filler, must not index it.
  return value < 15 ? kDigits[value] : '\0';
}

// Turns the low four bits of a type-of-address octet into the record's own numbering, 1 to 7, with
// 0 for the values not listed. 0x91 and 0x81 both give 1.
int NumberingPlan(unsigned type) {
  switch (type & 0x0F) {
    case 0x1:
      return 1;
    case 0x3:
      return 2;
    case 0x4:
      return 3;
    case 0x8:
      return 4;
    case 0x9:
      return 5;
    case 0xA:
      return 6;
    case 0xF:
      return 7;
    default:
      return 0;
  }
}

// Sorts the octet into the groups 1 to 6 by its top bits. Decode relies on dcsAlphabet as set
// here: 1 is read as 7-bit text and 3 as UCS2.
void DecodeDataCodingScheme(unsigned dcs, SmsMessage& m) {
  if ((dcs & 0xC0) == 0x00) {
    m.dcsGroup = 1;
    m.dcsTextCompression = (dcs & 0x20) ? 1 : 2;
    // The class bits count only when bit 4 is set. Stored values are one higher than the coded
    // ones: 0x18 gives class 1 and alphabet 3, 0x00 gives alphabet 1 and leaves the class alone.
    if (dcs & 0x10) m.dcsMessageClass = static_cast<int>(dcs & 0x03) + 1;
    m.dcsAlphabet = static_cast<int>(dcs >> 2 & 0x03) + 1;
    return;
  }
  if ((dcs & 0xC0) == 0x40 || (dcs & 0xC0) == 0x80) {
    m.dcsGroup = 2;
    return;
  }
  switch (dcs & 0xF0) {
    case 0xC0:
      m.dcsGroup = 3;
      break;
    case 0xD0:
      m.dcsGroup = 4;
      break;
    case 0xE0:
      m.dcsGroup = 5;
      break;
    default:
      m.dcsGroup = 6;
      // In this group the class is present without a flag bit and bit 2 chooses the alphabet: 0xF0
      // gives class 1 and alphabet 1, 0xF5 gives class 2 and alphabet 2.
      m.dcsMessageClass = static_cast<int>(dcs & 0x03) + 1;
      m.dcsAlphabet = (dcs & 0x04) ? 2 : 1;
      break;
  }
}

// Reads octets off a PDU without ever passing its end.
class Reader {
 public:
  // Keeps a reference, and Octets hands out pointers into the same vector, so the vector must
  // outlive the reader and stay unchanged while either is in use.
  explicit Reader(const std::vector<uint8_t>& octets) : m_octets(octets) {}
  bool Octet(unsigned& value) {
    if (m_position >= m_octets.size()) return false;
    value = m_octets[m_position++];
    return true;
  }
  bool Octets(size_t count, const uint8_t*& first) {
    // Compares with what is left instead of adding to the position, so a large count cannot
    // overflow. The position never exceeds the size, which keeps the subtraction from wrapping.
    if (m_octets.size() - m_position < count) return false;
    first = m_octets.data() + m_position;
    m_position += count;
    return true;
  }

 private:
  const std::vector<uint8_t>& m_octets;
  size_t m_position = 0;
};

// Shared by the whole process, so messages from different CSMSPDUMgr objects draw on one sequence
// of references.
std::atomic<unsigned> g_nextReference{0};
std::atomic<bool> g_referenceSeeded{false};

}  // namespace

namespace Impl {

class CSMSPDUMgr {
 public:
  // Anything above U+00FF counts as needing UCS2, even the euro sign and the Greek capitals, for
  // which ToSeptets has codes. EncodeSubmit still takes those as 7-bit when called with ucs2
  // false.
  bool NeedsUcs2(const std::wstring& text) const {
    uint8_t septets[2];
    for (wchar_t c : text)
      if (static_cast<uint32_t>(c) > 0xFF || Alphabet::ToSeptets(c, septets) == 0) return true;
    return false;
  }

  size_t CountSeptets(const std::string& text) const {
    size_t count = 0;
    for (char c : text) count += SeptetsOfAnsi(static_cast<unsigned char>(c));
    return count;
  }

  size_t GetMessageLength(const std::wstring& text) const {
    // The unit of the result depends on the text: UTF-16 units when it needs UCS2, septets
    // otherwise. "a[" counts 3, while "a" with a euro sign counts 2.
    if (NeedsUcs2(text)) return plat::cp::ToUtf16(text).size();
    size_t count = 0;
    for (wchar_t c : text) {
      switch (c) {
        case L'\f':
        case L'[':
        case L'\\':
        case L']':
        case L'^':
        case L'{':
        case L'|':
        case L'}':
        case L'~':
        case L'\u20AC':
          count += 2;
          break;
        default:
          count += 1;
      }
    }
    return count;
  }

  std::string TakeSeptets(std::string& text, size_t maximum) const {
    size_t count = 0;
    size_t taken = 0;
    while (taken < text.size()) {
      const size_t next = SeptetsOfAnsi(static_cast<unsigned char>(text[taken]));
      // Stops before a character that would not fit whole, so an escape pair is not split over two
      // parts: with a maximum of 5, "abcd[" gives "abcd" and leaves "[". A maximum below 2 can
      // take nothing and leave the text as it was, which would keep a loop over this method
      // running.
      if (count + next > maximum) break;
      count += next;
      ++taken;
    }
    std::string part = text.substr(0, taken);
    text.erase(0, taken);
    return part;
  }

  // Builds one PDU and does not split. An empty reference means a single message, and total and
  // sequence are then ignored. The outputs are written at the very end, so a refusal leaves pdu
  // and tpduLength as they were.
  bool EncodeSubmit(const std::wstring& smscNumber, const std::wstring& destinationNumber,
                    const std::wstring& text, bool ucs2, const std::wstring& reference, int total,
                    int sequence, bool classZero, std::wstring& pdu, int& tpduLength) const {
    const wchar_t* const where = L"KC::SMSPDU::CSMSPDUMgr::EncodeSubmit";
    if (smscNumber.empty()) return Refuse(where, L"The SMS centre number is empty.");
    if (destinationNumber.empty()) return Refuse(where, L"The destination number is empty.");
    if (!IsPhoneNumber(smscNumber))
      return Refuse(where,
                    L"The SMS centre number is not a phone number (digits with one "
                    L"leading \"+\" at most, 20 digits at most).");
    if (!IsPhoneNumber(destinationNumber))
      return Refuse(where,
                    L"The destination number is not a phone number (digits with one "
                    L"leading \"+\" at most, 20 digits at most).");
    const bool concatenated = !reference.empty();
    if (concatenated) {
      if (reference.size() != 2 || HexValue(reference[0]) < 0 || HexValue(reference[1]) < 0)
        return Refuse(where, L"The concatenation reference is not two hexadecimal digits.");
      if (total < 1 || total > kMaxParts || sequence < 1 || sequence > total)
        return Refuse(where, L"The part number or the number of parts is out of range.");
    }

    // User data first: it decides whether the message can be built at all.
    std::wstring header;
    if (concatenated) {
      // Header length 5, element 0x00, element length 3, then reference, total and part number.
      // Reference "2A", part 1 of 3, gives 0500032A0301.
      header = L"050003";
      AppendOctet(header,
                  static_cast<unsigned>(HexValue(reference[0]) << 4 | HexValue(reference[1])));
      AppendOctet(header, static_cast<unsigned>(total));
      AppendOctet(header, static_cast<unsigned>(sequence));
    }
    std::vector<uint8_t> body;
    size_t userDataLength = 0;
    if (ucs2) {
      if (!IsText(text))
        return Refuse(where, L"The message text holds a value that is not a character.");
      const std::u16string units = plat::cp::ToUtf16(text);
      // Counted in octets, header included. Beside the six header octets there is room for 134
      // octets of text, or 67 units; without a header 70 units fit.
      userDataLength = units.size() * 2 + (concatenated ? kConcatHeaderOctets : 0);
      if (userDataLength > kMaxUserDataOctets)
        return Refuse(where, L"The message text does not fit one PDU.");
      body.reserve(units.size() * 2);
      for (char16_t unit : units) {
        // UCS2 goes out high octet first, and Decode reads it back in that order.
        body.push_back(static_cast<uint8_t>(unit >> 8));
        body.push_back(static_cast<uint8_t>(unit & 0xFF));
      }
    } else {
      std::vector<uint8_t> septets;
      septets.reserve(text.size());
      uint8_t pair[2];
      for (wchar_t c : text) {
        // Returns 2 for characters of the extension table, so the septet count can exceed the
        // number of characters.
        const int n = Alphabet::ToSeptets(c, pair);
        if (n == 0)
          return Refuse(where,
                        L"The message text holds a character that has no code in the "
                        L"GSM 7-bit alphabet; it must be sent in UCS2.");
        septets.insert(septets.end(), pair, pair + n);
      }
      // Counted in septets, not octets. For a concatenated part the seven placeholders are
      // included, and they stand for exactly the septets the header will fill, so the number stays
      // right after they are removed.
      userDataLength = septets.size();
      if (userDataLength > kMaxSeptets)
        return Refuse(where, L"The message text does not fit one PDU.");
      if (concatenated) {
        // The seven carriage returns in front hold the place of the header
        // (six octets and one fill bit).
        if (septets.size() < kConcatPlaceholderSeptets ||
            std::any_of(septets.begin(), septets.begin() + kConcatPlaceholderSeptets,
                        [](uint8_t s) { return s != 0x0D; }))
          return Refuse(where,
                        L"A 7-bit part of a concatenated message must begin with "
                        L"seven carriage returns that make room for its header.");
        // The placeholders have done their work in the count. The text is then packed after one
        // zero bit, so that it starts at bit 49 of the user data, behind the 48 header bits.
        septets.erase(septets.begin(), septets.begin() + kConcatPlaceholderSeptets);
        body = PackSeptets(septets, 1);
      } else {
        body = PackSeptets(septets, 0);
      }
    }

    std::wstring out;
    out.reserve(2 * (24 + kMaxUserDataOctets));
    // Service centre: length (type and digit octets), type, digits.
    const bool smscInternational = smscNumber[0] == L'+';
    const std::wstring smscDigits = smscNumber.substr(smscInternational ? 1 : 0);
    // This length counts octets including the type octet: 11 digits take 6 octets plus 1, giving
    // 7. The destination length further down counts digits instead.
    const size_t smscOctets = (smscDigits.size() + 1) / 2 + 1;
    AppendOctet(out, static_cast<unsigned>(smscOctets));
    AppendOctet(out, smscInternational ? 0x91 : 0x81);
    AppendDigits(out, smscDigits);
    // Everything before this point is the service centre address, which tpduLength leaves out.
    const size_t tpduStart = out.size();
    // 0x01 marks a submit, 0x10 announces a one-octet validity period and 0x40 a user data header.
    // They must agree with the TP-VP octet and the header written below, or a reader would
    // misplace the fields that follow.
    AppendOctet(out, concatenated ? 0x51 : 0x11);  // SMS-SUBMIT, relative validity
    AppendOctet(out, 0x00);                        // TP-MR
    const bool destinationInternational = destinationNumber[0] == L'+';
    const std::wstring destinationDigits =
        destinationNumber.substr(destinationInternational ? 1 : 0);
    // Counts digits without the "+" and without the filler: 11 digits write 0B although they take
    // six octets.
    AppendOctet(out, static_cast<unsigned>(destinationDigits.size()));
    AppendOctet(out, destinationInternational ? 0x91 : 0xA1);
    AppendDigits(out, destinationDigits);
    AppendOctet(out, 0x00);  // TP-PID
    // 0x08 selects UCS2, and 0x10 states a message class, whose bits stay 0. A class-zero UCS2
    // message gets 0x18, which DecodeDataCodingScheme reads back as alphabet 3 and class 1.
    AppendOctet(out, (ucs2 ? 0x08 : 0x00) | (classZero ? 0x10 : 0x00));
    AppendOctet(out, 0xFF);  // TP-VP
    AppendOctet(out, static_cast<unsigned>(userDataLength));
    out += header;
    for (uint8_t octet : body) AppendOctet(out, octet);

    pdu = std::move(out);
    // Two hexadecimal characters make one octet, so halving the text length after the service
    // centre part gives the octet count.
    tpduLength = static_cast<int>((pdu.size() - tpduStart) / 2);
    return true;
  }

  // Returns true when the layout could be followed, even if the text is in an alphabet that is not
  // read; isUnknownMessageType tells those cases apart. After a false return the record may hold
  // the fields read up to that point.
  bool Decode(const std::wstring& pdu, SmsMessage& m) const {
    // Clears what an earlier call left in the record, since many fields below are set only under
    // some condition.
    m = SmsMessage();
    std::vector<uint8_t> octets;
    if (!HexToOctets(pdu, octets)) return Malformed(m, L"it is not hexadecimal text");
    Reader r(octets);
    unsigned value = 0;
    const uint8_t* p = nullptr;

    // Service centre address.
    unsigned smscLength = 0;
    if (!r.Octet(smscLength)) return Malformed(m, L"it is empty");
    if (smscLength > kMaxSmscOctets) return Malformed(m, L"the service centre address is too long");
    // A zero length means that the address is absent together with its type octet, so the next
    // octet is already the first one of the message.
    if (smscLength > 0) {
      if (!r.Octet(value)) return Malformed(m, L"it ends in the service centre address");
      m.smscTypeOfAddress = static_cast<int>(value >> 4 & 0x07);
      m.smscNumberingPlanId = NumberingPlan(value);
      // The length includes the type octet just read. The digits are skipped, as the record
      // receives only the type and numbering plan.
      if (!r.Octets(smscLength - 1, p))
        return Malformed(m, L"it ends in the service centre address");
    }

    // First octet.
    unsigned first = 0;
    if (!r.Octet(first)) return Malformed(m, L"it ends before the first octet");
    m.tpRP = first & 0x80;
    m.tpUDHI = first & 0x40;
    // The two lowest bits tell the message type, and the bits 0x20 and 0x04 mean different things
    // in each, so they are stored in different fields.
    switch (first & 0x03) {
      case 0x00:
        m.messageTypeIndicator = 1;
        m.tpSRI = first & 0x20;
        m.tpMMS = first & 0x04;
        break;
      case 0x01:
        m.messageTypeIndicator = 2;
        m.tpSRR = first & 0x20;
        m.tpRD = first & 0x04;
        // The record's order is not the coded order: code 2, relative, becomes 2 and code 1,
        // enhanced, becomes 3. The validity period below is sized from the stored value.
        switch (first >> 3 & 0x03) {
          case 0:
            m.tpVPF = 1;
            break;  // not present
          case 2:
            m.tpVPF = 2;
            break;  // relative
          case 1:
            m.tpVPF = 3;
            break;  // enhanced
          default:
            m.tpVPF = 4;
            break;  // absolute
        }
        break;
      default:
        // The flags were taken from the octet before its type was known, so they are cleared again
        // for a type that is not read here.
        m.tpRP = false;
        m.tpUDHI = false;
        m.messageTypeIndicator = 0;
        m.isUnknownMessageType = true;
        Logging::Logger().TraceCoreInfo(KC_HERE(L"KC::SMSPDU::CSMSPDUMgr::Decode"),
                                        L"The PDU is not an SMS-DELIVER or SMS-SUBMIT.");
        return false;
    }
    // Only a submit carries this octet; it is read to move past it, and its value is not kept.
    if (m.messageTypeIndicator == 2 && !r.Octet(value))
      return Malformed(m, L"it ends before the message reference");

    // Originating (or destination) address.
    unsigned addressLength = 0;
    unsigned addressType = 0;
    if (!r.Octet(addressLength) || !r.Octet(addressType))
      return Malformed(m, L"it ends in the address");
    if (addressLength > kMaxNumberDigits) return Malformed(m, L"the address is too long");
    m.senderTypeOfAddress = static_cast<int>(addressType >> 4 & 0x07);
    m.senderNumberingPlanId = NumberingPlan(addressType);
    // The address length counts semi-octets, so an odd length still takes a whole last octet: 11
    // needs 6.
    const size_t addressOctets = (addressLength + 1) / 2;
    if (!r.Octets(addressOctets, p)) return Malformed(m, L"it ends in the address");
    if (m.senderTypeOfAddress == 5) {
      // Type 5 is an alphanumeric sender in packed septets. Whole septets are taken from the
      // announced semi-octets: 11 of them are 44 bits, which hold 6 septets.
      const size_t count = addressLength * 4 / 7;
      m.senderNumber = plat::cp::Utf8(SeptetsToText(UnpackSeptets(p, addressOctets, 0, count)));
    } else {
      std::string number;
      number.reserve(addressLength);
      for (size_t i = 0; i < addressLength; ++i) {
        // The first digit of a pair is in the low half of the octet: 0x21 reads as "12". Values
        // without a digit add nothing, so the number may be shorter than the announced length.
        const unsigned semiOctet = (i % 2 == 0) ? (p[i / 2] & 0x0F) : (p[i / 2] >> 4);
        const char digit = SemiOctetDigit(semiOctet);
        if (digit) number.push_back(digit);
      }
      m.senderNumber = std::move(number);
    }

    // Protocol identifier and data coding scheme.
    unsigned dcs = 0;
    if (!r.Octet(value) || !r.Octet(dcs))
      return Malformed(m, L"it ends before the data coding scheme");
    DecodeDataCodingScheme(dcs, m);

    if (m.messageTypeIndicator == 2) {
      // The validity period has the size its format gives.
      if (m.tpVPF == 2) {
        if (!r.Octet(value)) return Malformed(m, L"it ends in the validity period");
        m.validityPeriod = static_cast<int>(value);
      } else if (m.tpVPF == 3 || m.tpVPF == 4) {
        // These two formats take seven octets, which are passed over; validityPeriod is filled for
        // the relative format alone.
        if (!r.Octets(7, p)) return Malformed(m, L"it ends in the validity period");
      }
    } else {
      if (!r.Octets(7, p)) return Malformed(m, L"it ends in the time stamp");
      std::string digits(12, '0');
      // The halves are swapped as in phone numbers: 0x42 reads as "24". Six of the seven octets
      // are used, in the order year, month, day, hour, minute, second.
      for (size_t i = 0; i < 6; ++i) {
        digits[2 * i] = static_cast<char>(kHexDigits[p[i] & 0x0F]);
        digits[2 * i + 1] = static_cast<char>(kHexDigits[p[i] >> 4]);
      }
      auto part = [&digits](size_t i) {
        // Base 10 is given outright so that "08" reads as eight. A half above 9 was stored as a
        // letter, and the conversion stops there: "1A" gives 1.
        return static_cast<int>(std::strtol(digits.substr(2 * i, 2).c_str(), nullptr, 10));
      };
      m.timestamp = digits;
      m.year = part(0);
      m.month = part(1);
      m.day = part(2);
      m.hour = part(3);
      m.minute = part(4);
      m.second = part(5);
      // Rearranges the digits to day/month/year: "240315101500" becomes "15/03/24 10:15:00". The
      // year keeps its two digits here and in the year field.
      m.time = digits.substr(4, 2) + "/" + digits.substr(2, 2) + "/" + digits.substr(0, 2) + " " +
               digits.substr(6, 2) + ":" + digits.substr(8, 2) + ":" + digits.substr(10, 2);
    }

    // User data.
    unsigned userDataLength = 0;
    if (!r.Octet(userDataLength)) return Malformed(m, L"it ends before the user data length");
    if (userDataLength == 0) {
      // A message without text is an empty message in the alphabets this
      // codec reads.
      if (m.dcsAlphabet != 1 && m.dcsAlphabet != 3) m.isUnknownMessageType = true;
      return true;
    }
    // The alphabet decides the unit of userDataLength: septets for 7-bit text, octets for
    // everything else.
    const bool septetCoded = m.dcsAlphabet == 1;
    if (userDataLength > (septetCoded ? kMaxSeptets : kMaxUserDataOctets))
      return Malformed(m, L"the user data length is out of range");
    // Rounds up to whole octets: 160 septets take 140 octets, and 10 septets take 9.
    const size_t userDataOctets = septetCoded ? (userDataLength * 7 + 7) / 8 : userDataLength;
    const uint8_t* userData = nullptr;
    if (!r.Octets(userDataOctets, userData))
      return Malformed(m, L"it ends before the user data that its length announces");
    // Comes after the length checks, so a truncated PDU is still reported as malformed even when
    // its alphabet is not read.
    if (m.dcsAlphabet != 1 && m.dcsAlphabet != 3) {
      m.isUnknownMessageType = true;
      return true;
    }

    size_t headerOctets = 0;
    if (m.tpUDHI) {
      // The length octet does not count itself, hence the 1 added below. An element needs at least
      // an identifier and a length, so a header shorter than 2 cannot hold one.
      const size_t headerLength = userData[0];
      if (headerLength < 2 || headerLength + 1 > userDataOctets)
        return Malformed(m, L"the user data header length is out of range");
      headerOctets = headerLength + 1;
      // The elements in turn: the concatenation (8-bit or 16-bit reference)
      // may stand anywhere; other elements (port numbers, indications, text
      // formats) are passed over.
      size_t at = 1;
      while (at < headerOctets) {
        // The first test makes sure the element's length octet lies inside the header before the
        // second one reads it. Together they keep the walk from running into the text.
        if (at + 2 > headerOctets || at + 2 + userData[at + 1] > headerOctets)
          return Malformed(m, L"a header element runs beyond its header");
        const unsigned element = userData[at];
        const size_t length = userData[at + 1];
        const uint8_t* value = userData + at + 2;
        if (element == kConcat8 || element == kConcat16) {
          const bool wide = element == kConcat16;
          if (length != (wide ? 4u : 3u))
            return Malformed(m, L"the concatenation element has a wrong length");
          // The first concatenation element wins, and later ones are checked for length but not
          // stored.
          if (!m.isConcatenated) {
            std::string id;
            // An 8-bit reference gives two digits such as "2A", a 16-bit one four such as "012A".
            // JoinParts compares these texts, so the two kinds do not match each other.
            for (size_t i = 0; i < (wide ? 2u : 1u); ++i) {
              id.push_back(static_cast<char>(kHexDigits[value[i] >> 4]));
              id.push_back(static_cast<char>(kHexDigits[value[i] & 0x0F]));
            }
            m.concatenationID = id;
            // Total and part number are taken as they come, zero included; JoinParts checks their
            // range.
            m.totalConcatenatedItems = value[wide ? 2 : 1];
            m.concatenationItemNumber = value[wide ? 3 : 2];
            m.isConcatenated = true;
            m.countConcatenatedItemsAdded = 1;
          }
        }
        at += 2 + length;
      }
    }

    if (m.dcsAlphabet == 3) {
      // With the six-octet header and 140 octets of user data, 134 octets remain, which are 67
      // units.
      const size_t textOctets = userDataOctets - headerOctets;
      if (textOctets % 2 != 0) return Malformed(m, L"the UCS2 text has an odd length");
      std::u16string units;
      units.reserve(textOctets / 2);
      for (size_t i = headerOctets; i + 1 < userDataOctets; i += 2)
        units.push_back(static_cast<char16_t>(userData[i] << 8 | userData[i + 1]));
      m.text = Ucs2Text(units, m.isConcatenated);
      return true;
    }
    // 7-bit: the header takes whole septets, its last one filled up with
    // zero bits; the text begins on the next septet boundary.
    const size_t headerSeptets = (headerOctets * 8 + 6) / 7;
    if (headerSeptets > userDataLength)
      return Malformed(m, L"the user data length is shorter than its header");
    m.text = SeptetsToText(
        UnpackSeptets(userData, userDataOctets, headerSeptets * 7, userDataLength - headerSeptets));
    return true;
  }

 private:
  // Septets of one character of the ANSI code page (1252): the characters
  // of the extension table take two, the euro sign among them (0x80).
  static size_t SeptetsOfAnsi(unsigned char c) {
    // Must list the same characters as kExtension. A missing one would be counted short, and a
    // part cut by TakeSeptets could then be too long for EncodeSubmit.
    switch (c) {
      case 0x0C:
      case '[':
      case '\\':
      case ']':
      case '^':
      case '{':
      case '|':
      case '}':
      case '~':
      case 0x80:
        return 2;
      default:
        return 1;
    }
  }

  static bool Refuse(const wchar_t* function, const std::wstring& why) {
    Logging::Logger().TraceCoreError(KC_HERE(function), why);
    return false;
  }

  // Marks the record, logs the reason and returns false, so that Decode can leave with a single
  // return statement.
  static bool Malformed(SmsMessage& m, const std::wstring& why) {
    m.isUnknownMessageType = true;
    Logging::Logger().TraceCoreWarning(KC_HERE(L"KC::SMSPDU::CSMSPDUMgr::Decode"),
                                       L"The PDU is malformed: " + why + L".");
    return false;
  }

  // PDUs are handled as hexadecimal text throughout.
  int m_charactersPerOctet = 2;
};

}  // namespace Impl

CSMSPDUMgr::CSMSPDUMgr() : m_impl(std::make_shared<Impl::CSMSPDUMgr>()) {}

CSMSPDUMgr::~CSMSPDUMgr() = default;

bool CSMSPDUMgr::NeedsUcs2(const std::wstring& text) const {
  return m_impl->NeedsUcs2(text);
}

size_t CSMSPDUMgr::CountSeptets(const std::string& text) const {
  return m_impl->CountSeptets(text);
}

size_t CSMSPDUMgr::GetMessageLength(const std::wstring& text) const {
  return m_impl->GetMessageLength(text);
}

std::string CSMSPDUMgr::TakeSeptets(std::string& text, size_t maximum) const {
  return m_impl->TakeSeptets(text, maximum);
}

bool CSMSPDUMgr::EncodeSubmit(const std::wstring& smscNumber, const std::wstring& destinationNumber,
                              const std::wstring& text, bool ucs2, const std::wstring& reference,
                              int total, int sequence, bool classZero, std::wstring& pdu,
                              int& tpduLength) const {
  return m_impl->EncodeSubmit(smscNumber, destinationNumber, text, ucs2, reference, total, sequence,
                              classZero, pdu, tpduLength);
}

bool CSMSPDUMgr::Decode(const std::wstring& pdu, SmsMessage& message) const {
  return m_impl->Decode(pdu, message);
}

bool CSMSPDUMgr::EncodeMessage(const std::wstring& smscNumber,
                               const std::wstring& destinationNumber, const std::wstring& text,
                               bool classZero, std::vector<SubmitPdu>& pdus) const {
  // Cleared at the start and filled at the end, so the caller gets the complete set of parts or,
  // after a failure, an empty list.
  pdus.clear();
  const bool ucs2 = NeedsUcs2(text);
  std::vector<std::wstring> parts;
  if (ucs2) {
    // A value that is no character is refused here, before the split would
    // turn it into U+FFFD.
    if (!IsText(text)) {
      Logging::Logger().TraceCoreError(KC_HERE(L"KC::SMSPDU::CSMSPDUMgr::EncodeMessage"),
                                       L"The message text holds a value that is not a character.");
      return false;
    }
    const std::u16string units = plat::cp::ToUtf16(text);
    // Text within the limit leaves parts empty, which sends it down the single-PDU path below. The
    // part limit must leave room for the six header octets, or EncodeSubmit refuses the parts.
    if (units.size() > kMaxUcs2Units) {
      size_t begin = 0;
      while (begin < units.size()) {
        // The last part ends with the text. When a cut would fall between the halves of a pair,
        // the part gives up its last unit and the whole pair starts the next one.
        size_t end = std::min(begin + kMaxUcs2PartUnits, units.size());
        // Never cut a surrogate pair.
        if (end < units.size() && units[end - 1] >= 0xD800 && units[end - 1] <= 0xDBFF) --end;
        parts.push_back(plat::cp::FromUtf16(units.substr(begin, end - begin)));
        begin = end;
      }
    }
  } else {
    // NeedsUcs2 has ruled out characters above U+00FF and those without a code, so the ANSI text
    // can be counted and cut byte by byte.
    std::string ansi = plat::cp::FromWide(plat::cp::kAnsi, text);
    if (CountSeptets(ansi) > kMaxSeptets) {
      const std::wstring placeholder(kConcatPlaceholderSeptets, L'\r');
      // TakeSeptets removes what it returns, so the text shrinks until nothing is left. The
      // carriage returns in front are the placeholders EncodeSubmit exchanges for the header, so
      // kMaxPartSeptets plus seven must stay within kMaxSeptets.
      while (!ansi.empty())
        parts.push_back(placeholder +
                        plat::cp::ToWide(plat::cp::kAnsi, TakeSeptets(ansi, kMaxPartSeptets)));
    }
  }

  std::vector<SubmitPdu> built;
  SubmitPdu one;
  // Also the path for an empty text, which gives one PDU with a user data length of 0.
  if (parts.empty()) {
    if (!EncodeSubmit(smscNumber, destinationNumber, text, ucs2, L"", 0, 0, classZero, one.pdu,
                      one.tpduLength))
      return false;
    built.push_back(std::move(one));
  } else {
    if (parts.size() > static_cast<size_t>(kMaxParts)) {
      Logging::Logger().TraceCoreError(KC_HERE(L"KC::SMSPDU::CSMSPDUMgr::EncodeMessage"),
                                       L"The message needs more than 255 parts.");
      return false;
    }
    // Drawn once, after the count is known to fit, because the receiver recognizes the parts of a
    // message by their common reference.
    const std::wstring reference = NewReference();
    const int total = static_cast<int>(parts.size());
    for (int i = 0; i < total; ++i) {
      if (!EncodeSubmit(smscNumber, destinationNumber, parts[static_cast<size_t>(i)], ucs2,
                        reference, total, i + 1, classZero, one.pdu, one.tpduLength))
        return false;
      built.push_back(one);
    }
  }
  pdus = std::move(built);
  return true;
}

// Takes the parts in any order. The output is assigned after the last check, so a false return
// leaves it unchanged.
bool CSMSPDUMgr::JoinParts(const std::vector<SmsMessage>& parts, SmsMessage& whole) {
  if (parts.empty() || !parts.front().isConcatenated) return false;
  const SmsMessage& first = parts.front();
  const int total = first.totalConcatenatedItems;
  // With as many parts as the total and no number accepted twice, every slot of the ordered list
  // is filled, and the loops below need no null test.
  if (total < 1 || parts.size() != static_cast<size_t>(total)) return false;
  std::vector<const SmsMessage*> ordered(parts.size(), nullptr);
  for (const SmsMessage& part : parts) {
    const int n = part.concatenationItemNumber;
    if (!part.isConcatenated || part.concatenationID != first.concatenationID ||
        part.totalConcatenatedItems != total || n < 1 || n > total || ordered[n - 1])
      return false;
    ordered[n - 1] = &part;
  }
  // Sender, time stamp and the other fields come from part 1, whichever part was first in the
  // input.
  SmsMessage joined = *ordered.front();
  std::wstring text;
  for (const SmsMessage* part : ordered) {
    const std::wstring& next = part->text;
    // A pair cut by the sender: its first half ends one part, the second
    // half begins the next.
    if (!text.empty() && !next.empty() && IsHighSurrogate(static_cast<uint32_t>(text.back())) &&
        IsLowSurrogate(static_cast<uint32_t>(next.front()))) {
      // Each half carries 10 bits: D83D and DE00 give 0x3D and 0x200, and 0x10000 + 0xF400 + 0x200
      // is U+1F600. The joined character replaces the half already in the text, and the other half
      // is left out of the append.
      const uint32_t high = static_cast<uint32_t>(text.back()) - 0xD800;
      const uint32_t low = static_cast<uint32_t>(next.front()) - 0xDC00;
      text.back() = static_cast<wchar_t>(0x10000 + (high << 10) + low);
      text.append(next, 1, std::wstring::npos);
    } else {
      text += next;
    }
  }
  // A half whose partner never came is no character.
  for (wchar_t& c : text)
    if (IsHighSurrogate(static_cast<uint32_t>(c)) || IsLowSurrogate(static_cast<uint32_t>(c)))
      c = L'\xFFFD';
  joined.text = std::move(text);
  // Decode sets this to 1 for a single part; here it shows that the message is complete.
  joined.countConcatenatedItemsAdded = total;
  whole = std::move(joined);
  return true;
}

std::wstring CSMSPDUMgr::NewReference() {
  // The exchange returns the old value, so one caller alone sees false and adds the random start.
  if (!g_referenceSeeded.exchange(true)) {
    // Start at a random point so that programs started one after the other
    // do not begin with the same reference.
    unsigned seed = 0;
    if (!plat::random::Fill(&seed, sizeof seed)) seed = static_cast<unsigned>(std::time(nullptr));
    g_nextReference.fetch_add(seed % 252);
  }
  // Cycles through 1 to 252, so a reference is never 00 and comes round again after 252 messages.
  // A counter at 41 gives 42, written as "2A", the two digits EncodeSubmit asks for.
  const unsigned value = g_nextReference.fetch_add(1) % 252 + 1;
  std::wstring reference;
  AppendOctet(reference, value);
  return reference;
}

}  // namespace KC::SMSPDU

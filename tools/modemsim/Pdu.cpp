// SMS-DELIVER PDUs for the simulated network (3GPP TS 23.040 / 23.038),
// written on their own so that they also serve as an independent check of
// the product's codec.

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "platform/cp/CodePage.h"
#include "tools/modemsim/Internal.h"

namespace kc::modemsim {

namespace {

// The GSM 7-bit default alphabet (23.038 6.2.1); 0x1B is the escape.
const char32_t kDefault[128] = {
    U'@', U'£', U'$', U'¥', U'è', U'é', U'ù', U'ì', U'ò', U'Ç',  U'\n', U'Ø', U'ø', U'\r', U'Å',
    U'å', U'Δ', U'_', U'Φ', U'Γ', U'Λ', U'Ω', U'Π', U'Ψ', U'Σ',  U'Θ',  U'Ξ', 0,    U'Æ',  U'æ',
    U'ß', U'É', U' ', U'!', U'"', U'#', U'¤', U'%', U'&', U'\'', U'(',  U')', U'*', U'+',  U',',
    U'-', U'.', U'/', U'0', U'1', U'2', U'3', U'4', U'5', U'6',  U'7',  U'8', U'9', U':',  U';',
    U'<', U'=', U'>', U'?', U'¡', U'A', U'B', U'C', U'D', U'E',  U'F',  U'G', U'H', U'I',  U'J',
    U'K', U'L', U'M', U'N', U'O', U'P', U'Q', U'R', U'S', U'T',  U'U',  U'V', U'W', U'X',  U'Y',
    U'Z', U'Ä', U'Ö', U'Ñ', U'Ü', U'§', U'¿', U'a', U'b', U'c',  U'd',  U'e', U'f', U'g',  U'h',
    U'i', U'j', U'k', U'l', U'm', U'n', U'o', U'p', U'q', U'r',  U's',  U't', U'u', U'v',  U'w',
    U'x', U'y', U'z', U'ä', U'ö', U'ñ', U'ü', U'à',
};

// The extension table (after the escape).
const struct {
  // Septet sent right after the 0x1B escape, so it is a code of this table and not of kDefault.
  uint8_t code;
  char32_t c;
} kExtension[] = {{0x0A, U'\f'}, {0x14, U'^'}, {0x28, U'{'}, {0x29, U'}'}, {0x2F, U'\\'},
                  {0x3C, U'['},  {0x3D, U'~'}, {0x3E, U']'}, {0x40, U'|'}, {0x65, U'€'}};

// Appends the septets of `c`; false when it has no code.
bool ToSeptets(char32_t c, std::vector<uint8_t>& out) {
  // Slot 0x1B holds 0 in the table and is skipped; otherwise a NUL character would match it and
  // put a lone escape into the text.
  for (int i = 0; i < 128; ++i)
    if (i != 0x1B && kDefault[i] == c) {
      out.push_back(static_cast<uint8_t>(i));
      return true;
    }
  for (const auto& e : kExtension)
    if (e.c == c) {
      // An extension character costs two septets: '€' appends 0x1B 0x65 and so counts twice
      // towards the 11 and 160 septet limits below.
      out.push_back(0x1B);
      out.push_back(e.code);
      return true;
    }
  // Nothing is appended for `c` itself, but the septets of earlier characters stay in `out`.
  return false;
}

// Two upper-case hex digits per byte; the third char of `two` is for the terminating NUL.
std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  char two[3];
  for (uint8_t b : bytes) {
    std::snprintf(two, sizeof two, "%02X", b);
    out += two;
  }
  return out;
}

// Packs septets into octets, low bits first, so each septet fills the free high bits of the octet
// before it. "hi" is 0x68, 0x69: after both, acc is 0x34E8 with 14 bits, which gives 0xE8 and then
// the remaining 0x34.
std::vector<uint8_t> Pack(const std::vector<uint8_t>& septets) {
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t s : septets) {
    acc |= static_cast<uint32_t>(s & 0x7F) << bits;
    bits += 7;
    // At most 7 bits wait here before a septet is added, so there are never more than 14 and one
    // pass emits at most one octet.
    while (bits >= 8) {
      out.push_back(static_cast<uint8_t>(acc & 0xFF));
      acc >>= 8;
      bits -= 8;
    }
  }
  // Flushes a partial octet, its unused high bits zero. Eight septets fill seven octets exactly
  // and leave nothing to flush.
  if (bits > 0) out.push_back(static_cast<uint8_t>(acc & 0xFF));
  return out;
}

// Empty text is not a number, so a sender of just "+" fails here and is encoded as a name.
bool AllDigits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// Digits as swapped semi-octets ("4917" -> 0x94 0x71), an odd count padded with F.
std::vector<uint8_t> SemiOctets(const std::string& digits) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < digits.size(); i += 2) {
    const int lo = digits[i] - '0';
    // The second digit of a pair goes into the high half, so "491" becomes 0x94 0xF1. The input
    // must be digits only, which the callers check first.
    const int hi = i + 1 < digits.size() ? digits[i + 1] - '0' : 0xF;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

// "+491710760000" -> type 0x91 and the digits; false when it is not a number.
bool SplitNumber(const std::string& number, uint8_t& type, std::string& digits) {
  const bool international = !number.empty() && number[0] == '+';
  digits = international ? number.substr(1) : number;
  type = international ? 0x91 : 0x81;
  // `type` and `digits` are written even when this is false, so they mean something only after a
  // true result. A sender of more than 20 digits is then tried as a name and refused there for its
  // length.
  return AllDigits(digits) && digits.size() <= 20;
}

}  // namespace

// Builds the octets in wire order and returns them as hex; input that cannot be encoded throws
// std::invalid_argument. The text is encoded before the time stamp is written, because the DCS
// that precedes the stamp depends on it, while its length and data follow the stamp.
std::string Modem::MakeDeliverPdu(const std::string& sender, const std::string& text,
                                  const std::string& timestamp, int zoneQuarters,
                                  const std::string& smsc) {
  std::vector<uint8_t> pdu;
  // Service centre.
  if (smsc.empty()) {
    // A zero length stands for the whole address: no type or digits follow.
    pdu.push_back(0);
  } else {
    uint8_t type;
    std::string digits;
    if (!SplitNumber(smsc, type, digits)) throw std::invalid_argument("bad service-centre number");
    const auto octets = SemiOctets(digits);
    // This length counts octets including the type, unlike the sender's, which counts digits.
    // "+491710760000" has 12 digits in 6 octets, so 7 is written here but 12 for the same number
    // as sender.
    pdu.push_back(static_cast<uint8_t>(octets.size() + 1));
    pdu.push_back(type);
    pdu.insert(pdu.end(), octets.begin(), octets.end());
  }
  pdu.push_back(0x04);  // SMS-DELIVER, no more messages waiting
  // Originating address.
  uint8_t type;
  std::string digits;
  if (SplitNumber(sender, type, digits)) {
    const auto octets = SemiOctets(digits);
    // The number of digits without the F that pads an odd count, so a reader can tell the padding
    // from a digit.
    pdu.push_back(static_cast<uint8_t>(digits.size()));
    pdu.push_back(type);
    pdu.insert(pdu.end(), octets.begin(), octets.end());
  } else {
    std::vector<uint8_t> septets;
    for (char32_t c : plat::cp::Wide(sender))
      if (!ToSeptets(c, septets))
        throw std::invalid_argument("sender name outside the GSM alphabet");
    // Eleven septets are 77 bits and fit the 10 octets an address value may have.
    if (septets.empty() || septets.size() > 11) throw std::invalid_argument("bad sender");
    const auto packed = Pack(septets);
    // Rounded up to whole semi-octets: 5 septets are 35 bits and give 9, although Pack yields 5
    // octets; 11 septets give 20.
    pdu.push_back(static_cast<uint8_t>((septets.size() * 7 + 3) / 4));  // semi-octets used
    pdu.push_back(0xD0);                                                // alphanumeric
    pdu.insert(pdu.end(), packed.begin(), packed.end());
  }
  pdu.push_back(0x00);  // PID
  // The text: 7-bit when every character has a code, else UCS2.
  const std::wstring wide = plat::cp::Wide(text);
  std::vector<uint8_t> septets;
  bool sevenBit = true;
  for (wchar_t c : wide)
    if (!ToSeptets(static_cast<char32_t>(c), septets)) {
      // One character without a code moves the whole text to UCS2; the septets gathered so far are
      // dropped and the text is encoded again from `wide`. Empty text stays 7-bit with a length of
      // 0.
      sevenBit = false;
      break;
    }
  std::vector<uint8_t> userData;
  // Counts septets for 7-bit text but octets for UCS2, so it has to agree with the DCS.
  uint8_t udl;
  if (sevenBit) {
    // 160 septets pack into 140 octets, the same room the UCS2 branch allows.
    if (septets.size() > 160) throw std::invalid_argument("text too long for one message");
    userData = Pack(septets);
    udl = static_cast<uint8_t>(septets.size());
  } else {
    for (wchar_t c : wide) {
      uint32_t cp = static_cast<uint32_t>(c);
      // Characters above U+FFFF, possible where wchar_t has 32 bits, go out as a surrogate pair:
      // U+1F600 leaves 0xF600, which gives 0xD83D and 0xDE00.
      if (cp > 0xFFFF) {
        cp -= 0x10000;
        const uint32_t high = 0xD800 + (cp >> 10), low = 0xDC00 + (cp & 0x3FF);
        for (uint32_t unit : {high, low}) {
          userData.push_back(static_cast<uint8_t>(unit >> 8));
          userData.push_back(static_cast<uint8_t>(unit & 0xFF));
        }
      } else {
        userData.push_back(static_cast<uint8_t>(cp >> 8));
        userData.push_back(static_cast<uint8_t>(cp & 0xFF));
      }
    }
    // 140 octets are 70 UTF-16 units, and a surrogate pair uses two of them.
    if (userData.size() > 140) throw std::invalid_argument("text too long for one message");
    udl = static_cast<uint8_t>(userData.size());
  }
  pdu.push_back(sevenBit ? 0x00 : 0x08);  // DCS
  // Time stamp: YYMMDDhhmmss and the zone in quarter hours, as swapped semi-octets.
  if (timestamp.size() != 12 || !AllDigits(timestamp))
    throw std::invalid_argument("bad time stamp");
  // The sign takes one bit of the tens digit, which leaves three bits for it, hence 7 tens and 9
  // units at most.
  if (zoneQuarters < -79 || zoneQuarters > 79) throw std::invalid_argument("bad time zone");
  const auto stamp = SemiOctets(timestamp);
  pdu.insert(pdu.end(), stamp.begin(), stamp.end());
  const int quarters = std::abs(zoneQuarters);
  // Units go into the high half and tens into the low half. For -14 this gives 0x41, and the sign
  // bit 0x08 makes it 0x49.
  uint8_t zone = static_cast<uint8_t>((quarters % 10) << 4 | (quarters / 10));
  if (zoneQuarters < 0) zone |= 0x08;
  pdu.push_back(zone);
  pdu.push_back(udl);
  pdu.insert(pdu.end(), userData.begin(), userData.end());
  return Hex(pdu);
}

}  // namespace kc::modemsim

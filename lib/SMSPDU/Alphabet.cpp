/*
 * Translates between characters and GSM 7-bit codes. Decoding reads kDefault by position and
 * searches kExtension for the code after an escape. Encoding goes the other way: characters up to
 * U+00FF use a 256-entry table derived once from those two, while the euro sign and the Greek
 * capitals are handled apart. The reverse table follows from the forward ones, so a change to
 * those carries over for this range.
 */
#include "lib/SMSPDU/Alphabet.h"

#include <array>

namespace KC::SMSPDU::Alphabet {

namespace {

// The default table, position by position.
constexpr wchar_t kDefault[128] = {
    L'@',      L'\u00A3', L'$',      L'\u00A5', L'\u00E8', L'\u00E9', L'\u00F9', L'\u00EC',  // 00
    L'\u00F2', L'\u00E7', L'\n',     L'\u00D8', L'\u00F8', L'\r',     L'\u00C5', L'\u00E5',  // 08
    L'\u0394', L'_',      L'\u03A6', L'\u0393', L'\u039B', L'\u03A9', L'\u03A0', L'\u03A8',  // 10
    L'\u03A3', L'\u0398', L'\u039E', L'\u00A0', L'\u00C6', L'\u00E6', L'\u00DF', L'\u00C9',  // 18
    L' ',      L'!',      L'"',      L'#',      L'\u00A4', L'%',      L'&',      L'\'',      // 20
    L'(',      L')',      L'*',      L'+',      L',',      L'-',      L'.',      L'/',       // 28
    L'0',      L'1',      L'2',      L'3',      L'4',      L'5',      L'6',      L'7',       // 30
    L'8',      L'9',      L':',      L';',      L'<',      L'=',      L'>',      L'?',       // 38
    L'\u00A1', L'A',      L'B',      L'C',      L'D',      L'E',      L'F',      L'G',       // 40
    L'H',      L'I',      L'J',      L'K',      L'L',      L'M',      L'N',      L'O',       // 48
    L'P',      L'Q',      L'R',      L'S',      L'T',      L'U',      L'V',      L'W',       // 50
    L'X',      L'Y',      L'Z',      L'\u00C4', L'\u00D6', L'\u00D1', L'\u00DC', L'\u00A7',  // 58
    L'\u00BF', L'a',      L'b',      L'c',      L'd',      L'e',      L'f',      L'g',       // 60
    L'h',      L'i',      L'j',      L'k',      L'l',      L'm',      L'n',      L'o',       // 68
    L'p',      L'q',      L'r',      L's',      L't',      L'u',      L'v',      L'w',       // 70
    L'x',      L'y',      L'z',      L'\u00E4', L'\u00F6', L'\u00F1', L'\u00FC', L'\u00E0',  // 78
};

struct Extension {
  uint8_t code;
  wchar_t character;
};

constexpr Extension kExtension[] = {
    {0x0A, L'\f'}, {0x14, L'^'}, {0x28, L'{'}, {0x29, L'}'}, {0x2F, L'\\'},
    {0x3C, L'['},  {0x3D, L'~'}, {0x3E, L']'}, {0x40, L'|'}, {0x65, L'\u20AC'},
};

// Reverse lookup for the characters up to U+00FF: 0xFF no code, 0x80 | code
// for an extension code, else the default position.
constexpr uint8_t kNone = 0xFF;
// The marks cannot collide: default positions stay below 0x80, and the highest marked extension
// code in the table is 0xC0, for "|", well below kNone.
constexpr uint8_t kExtended = 0x80;

struct Latin1Table {
  std::array<uint8_t, 256> code{};
  Latin1Table() {
    code.fill(kNone);
    for (uint8_t i = 0; i < 128; ++i) {
      // The escape position holds U+00A0 in kDefault. Without this skip a no-break space would be
      // encoded as a lone escape and swallow the character after it.
      if (i == kEscape) continue;
      const auto c = static_cast<uint32_t>(kDefault[i]);
      if (c < 256) code[c] = i;
    }
    for (const auto& e : kExtension) {
      const auto c = static_cast<uint32_t>(e.character);
      if (c < 256) code[c] = static_cast<uint8_t>(kExtended | e.code);
    }
  }
};

const Latin1Table& Table() {
  // Built on first use; the language makes this initialization happen once, even with several
  // threads.
  static const Latin1Table table;
  return table;
}

}  // namespace

wchar_t FromSeptet(uint8_t septet) {
  // The mask keeps the index inside the 128 entries whatever the top bit holds.
  return kDefault[septet & 0x7F];
}

wchar_t FromExtension(uint8_t code) {
  for (const auto& e : kExtension)
    if (e.code == code) return e.character;
  return 0;
}

int ToSeptets(wchar_t c, uint8_t septets[2]) {
  const auto u = static_cast<uint32_t>(c);
  if (u < 256) {
    const uint8_t code = Table().code[u];
    if (code == kNone) return 0;
    // "[" is stored as 0xBC, so it becomes 0x1B 0x3C; "A" is stored as 0x41 and goes out as it is.
    if (code & kExtended) {
      septets[0] = kEscape;
      septets[1] = static_cast<uint8_t>(code & 0x7F);
      return 2;
    }
    septets[0] = code;
    return 1;
  }
  // The euro sign lies above U+00FF and so has no place in the reverse table; 0x65 must match its
  // entry in kExtension.
  if (c == L'\u20AC') {
    septets[0] = kEscape;
    septets[1] = 0x65;
    return 2;
  }
  for (uint8_t i = 0x10; i <= 0x1A; ++i) {  // the Greek capitals
    if (kDefault[i] == c) {
      septets[0] = i;
      return 1;
    }
  }
  return 0;
}

}  // namespace KC::SMSPDU::Alphabet

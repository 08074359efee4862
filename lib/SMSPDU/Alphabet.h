#pragma once
// The GSM 7-bit default alphabet and its extension table (3GPP TS 23.038),
// as this codec uses them: position 0x09 is the small letter c with cedilla,
// and 0x1B is only ever the escape to the extension table.

#include <cstdint>

namespace KC::SMSPDU::Alphabet {

constexpr uint8_t kEscape = 0x1B;

// The character at a position of the default table (0x00-0x7F). The escape
// position answers U+00A0, which the decoder never asks for.
wchar_t FromSeptet(uint8_t septet);

// The character of an extension code (after the escape), or 0 when the
// code has no character.
wchar_t FromExtension(uint8_t code);

// The septets of one character: 1 (the default table), 2 (the escape and an
// extension code), or 0 when the character has no code.
int ToSeptets(wchar_t c, uint8_t septets[2]);

}  // namespace KC::SMSPDU::Alphabet

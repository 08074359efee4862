#pragma once
// The SMS PDU codec (3GPP TS 23.040 / 23.038). It builds SMS-SUBMIT PDUs in
// hexadecimal text, in the GSM 7-bit default alphabet or in UCS2, with
// concatenation headers, and decodes the PDUs that a modem lists from its
// storage (SMS-DELIVER or a stored SMS-SUBMIT, service-centre address in
// front) into SmsMessage records.
//
// The alphabet is the GSM 7-bit default alphabet with its extension table
// (form feed ^ { } \ [ ~ ] | and the euro sign after the escape 0x1B), with
// the small letter c with cedilla at position 0x09. Position 0x1B is the
// escape: the no-break space that the table also places there has no code
// of its own, because a receiver reads 0x1B as the escape.
//
// A PDU read from a modem was built by whoever sent the message: every
// length in it is checked, and a malformed PDU is refused (Decode answers
// false) without reading past its end.
//
// Log entries never carry a message text; they name the problem only.

#include <memory>
#include <string>
#include <vector>

#include "lib/SMSPDU/SmsMessage.h"

namespace KC::SMSPDU {

namespace Impl {
class CSMSPDUMgr;
}

// One SMS-SUBMIT PDU ready for AT+CMGW: the hexadecimal text (service
// centre part included) and the number of octets after the service-centre
// part.
struct SubmitPdu {
  std::wstring pdu;
  int tpduLength = 0;
};

class CSMSPDUMgr {
 public:
  // Limits of one PDU.
  static constexpr size_t kMaxSeptets = 160;       // 7-bit, single
  static constexpr size_t kMaxPartSeptets = 153;   // 7-bit, with a header
  static constexpr size_t kMaxUcs2Units = 70;      // UCS2, single
  static constexpr size_t kMaxUcs2PartUnits = 67;  // UCS2, with a header
  static constexpr size_t kMaxNumberDigits = 20;   // an address field

  CSMSPDUMgr();
  virtual ~CSMSPDUMgr();

  // True when the text must be sent in UCS2: a character is above U+00FF,
  // or a character has no code in the GSM 7-bit alphabet (such a character
  // would otherwise be lost). An empty text gives false.
  bool NeedsUcs2(const std::wstring& text) const;

  // Septets of a text in the ANSI code page (Windows-1252): 2 for form
  // feed, "[", "\", "]", "^", "{", "|", "}", "~" and the euro sign (0x80),
  // 1 for every other character.
  size_t CountSeptets(const std::string& text) const;

  // The length the user sees and the sender counts: UTF-16 units when
  // NeedsUcs2 is true; otherwise septets, form feed, "[", "\", "]", "^",
  // "{", "|", "}", "~" and the euro sign counting 2.
  size_t GetMessageLength(const std::wstring& text) const;

  // Moves characters from the front of `text` (ANSI code page) into the
  // result while its septet count stays within `maximum`; a two-septet
  // character that does not fit stays in `text`.
  std::string TakeSeptets(std::string& text, size_t maximum) const;

  // One SMS-SUBMIT PDU as uppercase hexadecimal text. `reference` is empty
  // for a single message, else the two hexadecimal characters of the
  // concatenation reference, with `total` parts (1-255) of which this is
  // number `sequence` (1-total). A 7-bit part with a reference carries seven
  // carriage returns in front of its text, which make room for the header.
  //
  // False, with a log entry that names the problem, when a number is empty,
  // is not a phone number (digits with at most one leading "+", up to 20
  // digits), when a 7-bit text has a character without a GSM code, when the
  // text does not fit one PDU, or when the reference, total or sequence is
  // out of range. `pdu` and `tpduLength` are set only on success.
  bool EncodeSubmit(const std::wstring& smscNumber, const std::wstring& destinationNumber,
                    const std::wstring& text, bool ucs2, const std::wstring& reference, int total,
                    int sequence, bool classZero, std::wstring& pdu, int& tpduLength) const;

  // The PDUs of a whole message, in order: UCS2 when NeedsUcs2, else 7-bit;
  // one PDU when the text fits (70 UTF-16 units, 160 septets), else parts
  // of at most 67 units (a surrogate pair is never cut) or 153 septets (an
  // escape pair is never cut), all under one new reference (NewReference),
  // each header announcing the number of parts actually built, and no part
  // without text. False (and `pdus` empty) when EncodeSubmit refuses a part
  // or the message needs more than 255 parts.
  bool EncodeMessage(const std::wstring& smscNumber, const std::wstring& destinationNumber,
                     const std::wstring& text, bool classZero, std::vector<SubmitPdu>& pdus) const;

  // A concatenation reference for a new message, "01" to "FC". References
  // come from a process-wide counter (starting at a random point), so two
  // messages in a row never share one.
  static std::wstring NewReference();

  // Decodes one PDU (hexadecimal text, service-centre address in front) into
  // `message`, which is reset first. False for a message type other than
  // SMS-DELIVER and SMS-SUBMIT, and for a malformed PDU (not hexadecimal,
  // too short, a length out of range or beyond the end of the PDU, a header
  // element beyond its header, a concatenation element of a wrong length);
  // all leave isUnknownMessageType set and the fields read until then. A
  // message in another alphabet than GSM 7-bit or UCS2 gives true with
  // isUnknownMessageType set and an empty text; one without user data is an
  // empty message.
  //
  // The user data header may hold any elements in any order: the first
  // concatenation element (8-bit reference: concatenationID of two
  // hexadecimal characters; 16-bit: four) makes the message a part, the
  // others are passed over. A UCS2 part keeps half a surrogate pair that
  // the sender cut off at its very end or start as it is (a value
  // D800-DFFF, shown as U+FFFD when the text is converted alone), so that
  // JoinParts can put the character together again.
  bool Decode(const std::wstring& pdu, SmsMessage& message) const;

  // The whole message of the decoded parts of one concatenated message, in
  // any order: every part of it once (one reference and number of parts,
  // part numbers 1 to that number). `whole` is part 1 with the texts of all
  // parts in order (a character cut between two UCS2 parts joined back
  // whole, a half without its partner U+FFFD) and countConcatenatedItemsAdded
  // the number of parts. False, and `whole` unchanged, for parts that are
  // not all of one message.
  static bool JoinParts(const std::vector<SmsMessage>& parts, SmsMessage& whole);

  // The names the core's message handling uses for NeedsUcs2 and
  // GetMessageLength (the character counter of the messages page).
  bool NeedsUnicode(const std::wstring& text) const { return NeedsUcs2(text); }
  size_t CountCharacters(const std::wstring& text) const { return GetMessageLength(text); }

 private:
  std::shared_ptr<Impl::CSMSPDUMgr> m_impl;
};

}  // namespace KC::SMSPDU

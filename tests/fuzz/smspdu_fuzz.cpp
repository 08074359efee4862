// Fuzzes the SMS PDU codec with what a modem lists and what a user types.
//
// The first input byte picks the path:
//   0: the rest is a PDU's octets, decoded from their hexadecimal text;
//   1: the rest is the text a modem answered, decoded as it came;
//   2: the rest is a message text (UTF-8): its PDUs must decode back to it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/SMSPDU/SMSPDUMgr.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

const KC::SMSPDU::CSMSPDUMgr* g_codec = nullptr;

std::wstring Hex(const std::string& bytes) {
  static const wchar_t kDigits[] = L"0123456789ABCDEF";
  std::wstring out;
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// Characters a message text can hold: no zero, no lone surrogate, no
// non-character U+FFFE or U+FFFF.
std::wstring MessageText(const std::wstring& text) {
  std::wstring out;
  for (wchar_t c : text) {
    const bool bad = c == 0 || (c >= 0xD800 && c <= 0xDFFF) || c == 0xFFFE || c == 0xFFFF ||
                     static_cast<uint32_t>(c) > 0x10FFFF;
    out.push_back(bad ? L'x' : c);
  }
  return out;
}

void RoundTrip(const std::wstring& text) {
  // An empty text makes a PDU without user data, which reads back as no
  // text message at all.
  if (text.empty()) return;
  std::vector<KC::SMSPDU::SubmitPdu> pdus;
  if (!g_codec->EncodeMessage(L"+491710760000", L"+4917012345678", text, false, pdus)) return;
  std::wstring joined;
  for (const KC::SMSPDU::SubmitPdu& part : pdus) {
    KC::SMSPDU::SmsMessage message;
    if (!g_codec->Decode(part.pdu, message)) std::abort();
    if (message.isUnknownMessageType || message.messageTypeIndicator != 2) std::abort();
    joined += message.text;
  }
  if (joined != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kc::fuzz::UseFreshMachineFolder("smspdu");
  g_codec = new KC::SMSPDU::CSMSPDUMgr();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 4096) return 0;
  const std::string rest = kc::fuzz::Bytes(data + 1, size - 1);
  KC::SMSPDU::SmsMessage message;
  switch (data[0] % 3) {
    case 0:
      g_codec->Decode(Hex(rest), message);
      break;
    case 1:
      g_codec->Decode(std::wstring(rest.begin(), rest.end()), message);
      break;
    case 2:
      RoundTrip(MessageText(kc::fuzz::Text(rest)));
      break;
  }
  return 0;
}

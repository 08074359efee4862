#pragma once
// One decoded SMS PDU. The field names are those of the "message" object of
// every smsList entry that the modem service publishes, so they are part of
// the IPC contract: do not rename them.

#include <string>
#include <vector>

namespace KC::SMSPDU {

struct SmsMessage {
  // Service-centre time stamp as "DD/MM/YY hh:mm:ss" (empty for SMS-SUBMIT)
  // and as twelve digits YYMMDDhhmmss.
  std::string time;
  std::string timestamp;
  // The message text.
  std::wstring text;
  // Originating address (destination for a stored SMS-SUBMIT), UTF-8;
  // without "+" (an international number has senderTypeOfAddress 1).
  std::string senderNumber;
  // Type of number: bits 6-4 of the address type octet (0 unknown,
  // 1 international, 2 national, 3 network specific, 4 subscriber,
  // 5 alphanumeric, 6 abbreviated, 7 reserved).
  int senderTypeOfAddress = 0;
  // Numbering plan code: 0 unknown, 1 telephone, 2 data, 3 telex,
  // 4 national, 5 private, 6 ERMES, 7 reserved.
  int senderNumberingPlanId = 0;
  int smscTypeOfAddress = 0;
  int smscNumberingPlanId = 0;
  bool isConcatenated = false;
  // The PDU is not a text message this codec decodes (or it is malformed).
  bool isUnknownMessageType = false;
  // The concatenation reference as its two hexadecimal characters (four for
  // a 16-bit reference).
  std::string concatenationID;
  int totalConcatenatedItems = 0;
  int concatenationItemNumber = 0;
  // 1 for a decoded part; the modem service adds up merged parts.
  int countConcatenatedItemsAdded = 0;
  // Left empty by the decoder.
  std::vector<std::string> concatenationIndicies;
  // TP-VP octet of a stored SMS-SUBMIT with a relative validity period.
  int validityPeriod = 0;
  // Data coding scheme: group 1 general, 2 automatic deletion or reserved,
  // 3-5 message waiting, 6 data coding/message class; compression 1 on,
  // 2 off; alphabet 1 GSM 7-bit, 2 8-bit, 3 UCS2, 4 reserved; class 1-4 for
  // classes 0-3, 0 when none is given.
  int dcsGroup = 0;
  int dcsTextCompression = 0;
  int dcsAlphabet = 1;
  int dcsMessageClass = 0;
  // First-octet flags.
  bool tpRP = false;
  bool tpUDHI = false;
  bool tpSRI = false;
  bool tpMMS = false;
  bool tpSRR = false;
  bool tpRD = false;
  // Validity period format: 1 none, 2 relative, 3 enhanced, 4 absolute.
  int tpVPF = 0;
  // 1 SMS-DELIVER, 2 SMS-SUBMIT, 0 other.
  int messageTypeIndicator = 0;
  // Time stamp parts; year has two digits.
  int day = 0;
  int month = 0;
  int year = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

}  // namespace KC::SMSPDU

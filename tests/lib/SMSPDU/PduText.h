#pragma once
// Helpers of the codec tests that build PDU pieces by hand, independently of
// the codec: septet packing bit by bit, hex text, and a DELIVER builder.

#include <cstdint>
#include <string>
#include <vector>

namespace smspdu_test {

inline std::string Hex(const std::vector<uint8_t>& octets) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (uint8_t o : octets) {
    out.push_back(kDigits[o >> 4]);
    out.push_back(kDigits[o & 0x0F]);
  }
  return out;
}

// Septets packed least significant bit first after `fillBits` zero bits.
inline std::string Pack(const std::vector<int>& septets, int fillBits = 0) {
  std::vector<int> bits(static_cast<size_t>(fillBits), 0);
  for (int s : septets)
    for (int b = 0; b < 7; ++b) bits.push_back(s >> b & 1);
  while (bits.size() % 8) bits.push_back(0);
  std::vector<uint8_t> octets;
  for (size_t i = 0; i < bits.size(); i += 8) {
    int v = 0;
    for (int b = 0; b < 8; ++b) v |= bits[i + static_cast<size_t>(b)] << b;
    octets.push_back(static_cast<uint8_t>(v));
  }
  return Hex(octets);
}

// Septets of plain ASCII letters, digits and blanks (the same codes in the
// GSM alphabet).
inline std::vector<int> Septets(const std::string& ascii) {
  return std::vector<int>(ascii.begin(), ascii.end());
}

inline std::string Octet(int value) {
  return Hex({static_cast<uint8_t>(value)});
}

// An SMS-DELIVER from +123 (centre) and +456 (sender), time stamp
// 2024-03-05 14:07:09 +00, with the given first octet, DCS, UDL and user data.
inline std::string Deliver(int firstOctet, int dcs, int udl, const std::string& userData) {
  return "039121F3" + Octet(firstOctet) + "039154F600" + Octet(dcs) + "42305041709000" +
         Octet(udl) + userData;
}

inline std::wstring Wide(const std::string& ascii) {
  return std::wstring(ascii.begin(), ascii.end());
}

}  // namespace smspdu_test

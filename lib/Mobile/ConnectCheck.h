#pragma once
// The checks every modem family makes of the values a connect puts into an
// AT command or a vendor record before anything is sent: the access point
// name, the user name and the password come from outside (the modem
// service's "Connect" request) and must never end or change the command
// they are placed in.

#include <cstddef>
#include <string>

namespace KC::Mobile {

// The longest access point name (3GPP TS 23.003, 9.1) and label.
constexpr size_t kMaxApnLength = 100;
constexpr size_t kMaxApnLabelLength = 63;

// An access point name as 3GPP TS 23.003 writes it: labels of ASCII letters,
// digits and '-' joined by '.', each label 1..63 characters, at most 100 in
// all ("internet", "web.vodafone.de", "internet.t-mobile"). The empty name
// (the network's default access point) passes; anything else — a blank, a
// quote, a leading, trailing or doubled dot, a character beyond ASCII —
// does not.
bool IsSafeApn(const std::wstring& apn);

// A user name or password that cannot end or change the quoted text of a
// command or the field of a record it goes into: no double quote and no
// control character (C0, DEL or C1; CR, LF, Ctrl-Z and ESC among them). A
// comma or semicolon is data between quotes and in a record; a family that
// sends a credential unquoted must quote it. The empty text passes.
bool IsSafeCredential(const std::wstring& text);

}  // namespace KC::Mobile

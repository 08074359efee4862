#pragma once
// Record text: how text is kept in the platform's record files. Two forms,
// each with its one escaper and its reader:
//
// - a value: the part after "=" of a "name=value" line (the services'
//   <key>.ini and <key>.state, system.ini, the records of the machine model
//   and of the Mobile Broadband scene). A backslash and the line ends are
//   always escaped ("\\", "\n", "\r"); the caller's form may escape more
//   (ValueEscapes). Every form reads back with UnescapeValue.
// - a field: one blank-free word of a blank-separated line (run/desktop,
//   run/messages, run/tray). The text is UTF-8 with blanks, control bytes
//   and "%" written as "%XX" (upper-case hex).

#include <string>

namespace plat::text {

// What a value escapes beyond the backslash and the line ends.
enum ValueEscapes : unsigned {
  kLineEnds = 0,
  kTabs = 1,       // "\t": the value holds tab-separated parts
  kControls = 3,   // tabs and the other control bytes (0x00-0x1F, 0x7F) as "\xHH"
  kHighBytes = 4,  // bytes 0x80-0xFF as "\xHH": a byte string that need not be UTF-8
};

std::string EscapeValue(const std::string& text, unsigned escapes);
// Reads every form: "\n", "\r", "\t", "\xHH" (two hex digits of either
// case); a backslash before any other character stands for that character,
// and a lone backslash at the end for itself.
std::string UnescapeValue(const std::string& text);

std::string EscapeField(const std::wstring& text);
// "%" followed by anything but two hex digits stands for itself.
std::wstring UnescapeField(const std::string& text);

}  // namespace plat::text

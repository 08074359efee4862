#pragma once
// xsd:dateTime of the web services' messages: a 64-bit count of seconds since
// 1970-01-01 00:00:00 UTC. The proxies read and write it through these two
// pure functions (their gSOAP serialisers live in DateTime.cpp).

#include <cstdint>
#include <string>

namespace KC::WebService {

// "%Y-%m-%dT%H:%M:%SZ" of the UTC time (no fraction); a negative value is
// written "1969-12-31T23:59:59Z".
std::string FormatDateTime(int64_t seconds);

// Reads a dateTime text. The pattern follows the text: "Y-M-DTh:m:s" when it
// holds a "-", else "YYYYMMDDTh:m:s" when it holds a ":", else
// "YYYYMMDDThhmmss"; then up to 31 characters of zone. Year 1 stands for
// 1970; a fraction of seconds is skipped; "+hh:mm", "-hh:mm", "+hhmm" and
// "-hhmm" are offsets from UTC, any other designator ("Z") means UTC and no
// zone at all means local time. False (the value untouched) when fewer than
// six numbers are found.
bool ParseDateTime(const char* text, int64_t& seconds);

}  // namespace KC::WebService

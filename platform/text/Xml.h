#pragma once
// XML text: the one escaper of text that goes into XML the family writes
// (profiles of the Mobile Broadband and Wi-Fi layers, the Flash bridge's
// XML), and the reader of what it writes.

#include <string>

namespace plat::text {

// Appends `text` with the five characters that markup gives a meaning,
// in the order & < > " ', as their entity references (&amp; &lt; &gt;
// &quot; &apos;); every other character stays as it is. The result may stand
// in element content and in an attribute value of either quote.
//
// An attribute value also writes tab, line feed and carriage return as
// character references (&#9; &#10; &#13;): a reader turns them into spaces
// otherwise.
void AppendXml(std::wstring& out, const std::wstring& text, bool attribute = false);
std::wstring EscapeXml(const std::wstring& text, bool attribute = false);

// Resolves the five entity references EscapeXml writes; anything else (other
// references included) stays as it is.
std::wstring UnescapeXml(const std::wstring& text);

}  // namespace plat::text

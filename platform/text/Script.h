#pragma once
// Script text: the one way a text the family did not write itself (an SMS, a
// sender, an operator's name, a notification, a window title, an alert)
// reaches a page's script. It is written as a JavaScript string literal, so
// whatever it holds stays a string: a quote, a backslash, a line end or line
// separator, "</script>" or "<!--" cannot end the literal, the script or the
// element around it. Pages put such texts into the document as text
// (textContent, createTextNode), never as markup.

#include <string>

namespace plat::text {

// Appends `text` as a double-quoted JavaScript string literal that is also
// valid JSON: `"` and `\` escaped, control characters, U+2028 and U+2029,
// "<", ">", "&" and "'" written as \uXXXX (so that the literal is safe inside
// an HTML script element and an attribute), everything else as it is. A
// lone surrogate is written as \uXXXX too, so the result is always valid
// UTF-16 text.
void AppendScriptString(std::wstring& out, const std::wstring& text);
std::wstring ScriptString(const std::wstring& text);

}  // namespace plat::text

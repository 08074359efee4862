/*
 * Checks the string helpers of KC::String against tables of inputs with expected results and, for
 * Base64, GUID text and URL encoding, also against Python. The Python tests build a list of
 * samples, pass them as lines of hex digits in one argument, and compare the printed lines with
 * our results by index. Random samples come from generators with fixed seeds, so a failing sample
 * turns up again on the next run. Wide text goes through plat::cp::Utf8 before it is printed or
 * compared with Python output.
 */
#include "lib/String/String.h"

#include <cwctype>
#include <random>
#include <sstream>

#include "platform/cp/CodePage.h"
#include "tests/support/Support.h"

namespace {

namespace S = KC::String;

// The brackets keep token borders visible: {a, b} gives "[a][b]" but {ab} gives "[ab]", and an
// empty token would show as "[]". An empty list gives an empty string.
std::string Show(const std::vector<std::wstring>& list) {
  std::string out;
  for (const auto& t : list) out += "[" + plat::cp::Utf8(t) + "]";
  return out;
}

// --- code pages -------------------------------------------------------------

TEST(StringTest, WStringToStringConvertsTheWholeText) {
  // One character for each UTF-8 length above one: U+00E4 takes two bytes, U+20AC three and
  // U+1F600 four.
  const std::wstring text = L"K\u00E4se \u20AC \U0001F600";
  EXPECT_EQ(S::WStringToString(S::kUtf8CodePage, text),
            "K\xC3\xA4se \xE2\x82\xAC \xF0\x9F\x98\x80");
  // In the ANSI code page each character is one byte. U+1F600 has no byte there and becomes a
  // single "?".
  EXPECT_EQ(S::WStringToString(S::kAnsiCodePage, text), "K\xE4se \x80 ?");
  // Zero characters are part of the text.
  EXPECT_EQ(S::WStringToString(S::kUtf8CodePage, std::wstring(L"a\0b", 3)), std::string("a\0b", 3));
  EXPECT_EQ(S::WStringToString(S::kUtf8CodePage, L""), "");
  // Code page 1251 gives an empty result even for plain ASCII, so a caller can't tell this from
  // converting an empty text.
  EXPECT_EQ(S::WStringToString(1251, L"abc"), "");
}

// Text read from a zero-padded buffer ends at the first zero, and what follows is dropped, even
// valid bytes such as the second 0xE4 in the ANSI case. A byte that is not valid UTF-8 becomes
// U+FFFD instead of failing the whole text. Inputs with zeros inside are built with an explicit
// length, because a string made from a bare literal would end at the zero before the tested
// function saw it.
TEST(StringTest, StringToWStringStopsAtTheFirstZeroByte) {
  struct Case {
    uint32_t codePage;
    std::string bytes;
    std::wstring text;
  } cases[] = {
      {S::kUtf8CodePage, std::string("K\xC3\xA4se\0\0\0\0\0\0\0", 12), L"K\u00E4se"},
      {S::kUtf8CodePage, std::string("a\0b", 3), L"a"},
      {S::kUtf8CodePage, std::string("\0abc", 4), L""},
      {S::kUtf8CodePage, "\xF0\x9F\x98\x80", L"\U0001F600"},
      {S::kUtf8CodePage, "ab\xFF", L"ab\uFFFD"},
      {S::kAnsiCodePage, std::string("\x80\xE4\0\xE4", 4), L"\u20AC\u00E4"},
      {S::kUtf8CodePage, "", L""},
      {1251, "abc", L""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(S::StringToWString(c.codePage, c.bytes), c.text) << kc::test::Hex(c.bytes);
}

// --- ReplaceAll and Tokenize --------------------------------------------------

TEST(StringTest, ReplaceAllNeverSearchesAReplacementAgain) {
  // The search goes from left to right and carries on behind each replacement. With "a" replaced
  // by "aa", "aaa" gives six letters; searching the new text again would never end. Matches don't
  // overlap: in "aaa" the first "aa" becomes "b" and the last "a" stays, giving "ba".
  struct Case {
    std::wstring text, search, replacement, result;
  } cases[] = {
      {L"aaa", L"a", L"aa", L"aaaaaa"},
      {L"aaaa", L"aa", L"b", L"bb"},
      {L"aaa", L"aa", L"b", L"ba"},
      {L"abcabc", L"b", L"", L"acac"},
      {L"x", L"x", L"", L""},
      {L"abc", L"abc", L"abcabc", L"abcabc"},
      {L"abc", L"d", L"e", L"abc"},
      {L"", L"a", L"b", L""},
      {L"abc", L"", L"x", L"abc"},  // an empty search changes nothing
      {L"SOFTWARE\\%version%\\Outlook\\%version%", L"%version%", L"14.0",
       L"SOFTWARE\\14.0\\Outlook\\14.0"},
      {L"a&b<c", L"&", L"&amp;", L"a&amp;b<c"},
      {L"\u00E4\U0001F600\u00E4", L"\U0001F600", L"-", L"\u00E4-\u00E4"},
  };
  for (auto c : cases) {
    std::wstring wide = c.text;
    S::ReplaceAll(wide, c.search, c.replacement);
    EXPECT_EQ(wide, c.result) << plat::cp::Utf8(c.text);
    // The same case again as UTF-8 bytes, for the narrow overload. Here U+1F600 is a search text
    // of four bytes, and the result must equal the encoded wide result.
    std::string narrow = plat::cp::Utf8(c.text);
    S::ReplaceAll(narrow, plat::cp::Utf8(c.search), plat::cp::Utf8(c.replacement));
    EXPECT_EQ(narrow, plat::cp::Utf8(c.result)) << plat::cp::Utf8(c.text);
  }
}

// Each character of the delimiter text separates on its own; the text is not one long separator.
// With ", " the comma and the blank both split, so "one, two three,,four" gives four tokens, and
// runs of delimiters leave no empty ones.
TEST(StringTest, TokenizeSkipsEmptyTokens) {
  struct Case {
    std::wstring text, delimiters;
    std::vector<std::wstring> tokens;
  } cases[] = {
      {L",,a,,b,", L",", {L"a", L"b"}},
      {L"a", L",", {L"a"}},
      {L"", L",", {}},
      {L",,,", L",", {}},
      {L"one, two three,,four", L", ", {L"one", L"two", L"three", L"four"}},
      {L"8.8.8.8,8.8.4.4", L",", {L"8.8.8.8", L"8.8.4.4"}},
      {L"a,b", L"", {L"a,b"}},  // no delimiters: the whole text
      {L"x\u00E4y\U0001F600z", L"\U0001F600\u00E4", {L"x", L"y", L"z"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Show(S::Tokenize(c.text, c.delimiters)), Show(c.tokens)) << plat::cp::Utf8(c.text);
  }
  // The list form appends to what the vector holds.
  std::vector<std::wstring> tokens = {L"kept"};
  S::Tokenize(L"a b", L" ", tokens);
  EXPECT_EQ(Show(tokens), "[kept][a][b]");
}

// --- byte-order marks -------------------------------------------------------------

TEST(StringTest, DetectBOMTestsTheMarksInOrder) {
  // A mark counts only when all its bytes are there: EF BB, a lone FF and 00 00 FE are NoBOM. FF
  // FE 00 00 fits two marks, and the two-byte UTF-16 LE mark wins.
  struct Case {
    std::string bytes;
    S::BOM kind;
  } cases[] = {
      {"\xEF\xBB\xBF<x/>", S::UTF8BOM},
      {"\xEF\xBB\xBF", S::UTF8BOM},
      {"\xEF\xBB", S::NoBOM},
      {"\xFF\xFE<\0", S::UTF16LEBOM},
      {std::string("\xFF\xFE\0\0", 4), S::UTF16LEBOM},  // UTF-32 LE reads as UTF-16 LE
      {"\xFE\xFF", S::UTF16BEBOM},
      {std::string("\0\0\xFE\xFF", 4), S::UTF32BEBOM},
      {std::string("\0\0\xFE", 3), S::NoBOM},
      {std::string("\0\0\xFF\xFE", 4), S::NoBOM},
      {"\xFF", S::NoBOM},
      {"", S::NoBOM},
      {"<?xml", S::NoBOM},
  };
  for (const auto& c : cases) EXPECT_EQ(S::DetectBOM(c.bytes), c.kind) << kc::test::Hex(c.bytes);
  // The numbers are pinned as well, so inserting or reordering an enumerator fails here. NoBOM is
  // 1, not 0, so a test for zero does not detect a missing mark.
  EXPECT_EQ(static_cast<int>(S::NoBOM), 1);
  EXPECT_EQ(static_cast<int>(S::UTF8BOM), 2);
  EXPECT_EQ(static_cast<int>(S::UTF16LEBOM), 3);
  EXPECT_EQ(static_cast<int>(S::UTF16BEBOM), 4);
  EXPECT_EQ(static_cast<int>(S::UTF32BEBOM), 5);
}

// Both U+FEFF and its byte-swapped form U+FFFE are removed, but just one and just at the start: of
// two marks the second stays. The result is true for texts without a mark too, so it does not tell
// whether something was removed.
TEST(StringTest, StripBOMRemovesOneLeadingMark) {
  struct Case {
    std::wstring text, result;
  } cases[] = {
      {L"\uFEFF<x/>", L"<x/>"}, {L"\uFFFE<x/>", L"<x/>"}, {L"\uFEFF\uFEFFa", L"\uFEFFa"},
      {L"\uFEFF", L""},         {L"a\uFEFF", L"a\uFEFF"}, {L"", L""},
      {L"plain", L"plain"},
  };
  for (auto c : cases) {
    std::wstring text = c.text;
    EXPECT_TRUE(S::StripBOM(text));
    EXPECT_EQ(text, c.result);
  }
}

// --- Base64 -----------------------------------------------------------------------

TEST(StringTest, Base64AgreesWithPython) {
  std::mt19937 rng(42);
  // Lengths 0 to 6 meet each remainder of a division by three: "foo" needs no fill, "fo" ends in
  // one "=" and "f" in two.
  std::vector<std::string> samples = {"", "f", "fo", "foo", "foob", "fooba", "foobar"};
  for (int i = 0; i < 80; ++i) {
    std::string b;
    // The first 60 samples have 0 to 19 bytes, the last 20 have 0 to 299. Their bytes take any
    // value, zero included.
    const int length = static_cast<int>(rng() % (i < 60 ? 20 : 300));
    for (int k = 0; k < length; ++k) b.push_back(static_cast<char>(rng() & 0xFF));
    samples.push_back(b);
  }
  std::string input;
  // The "x" keeps a line for an empty sample. Python's split() drops blank lines, which would
  // shift every later result by one. The script cuts the "x" off and prints one of its own for the
  // same reason.
  for (const auto& b : samples) input += "x" + kc::test::Hex(b) + "\n";
  std::string out;
  ASSERT_EQ(
      kc::test::RunPython("import sys, base64\n"
                          "for line in sys.argv[1].split():\n"
                          "    print('x' + base64.b64encode(bytes.fromhex(line[1:])).decode())\n",
                          {input}, &out),
      0);
  auto lines = kc::test::Lines(out);
  // This must stop the test on a mismatch, because the loop reads lines[i] for each sample.
  ASSERT_EQ(lines.size(), samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    const std::string encoded = S::Base64Encode(samples[i]);
    EXPECT_EQ("x" + encoded, lines[i]) << kc::test::Hex(samples[i]);
    EXPECT_EQ(encoded, S::Base64Encode(reinterpret_cast<const unsigned char*>(samples[i].data()),
                                       samples[i].size()));
    EXPECT_EQ(kc::test::Hex(S::Base64Decode(encoded)), kc::test::Hex(samples[i]));
    // The appending forms keep what was there and read only their range.
    std::string appended = "=KIPC";
    S::Base64EncodeAppend(reinterpret_cast<const unsigned char*>(samples[i].data()),
                          samples[i].size(), appended);
    EXPECT_EQ(appended, "=KIPC" + encoded);
    // The encoded text starts two bytes in, and the decoder gets just its length. For "foo" the
    // frame is "__Zm9v__KIPC=" and the range is "Zm9v".
    const std::string framed = "__" + encoded + "__KIPC=";
    std::string decoded = "head";
    S::Base64DecodeAppend(framed.data() + 2, encoded.size(), decoded);
    EXPECT_EQ(kc::test::Hex(decoded), kc::test::Hex("head" + samples[i]));
  }
  // A null pointer is accepted together with length 0.
  EXPECT_EQ(S::Base64Encode(nullptr, 0), "");
}

// Each character carries six bits, and a byte comes out once eight are there. "Zm9vYg" has 36
// bits: four bytes, with four bits left over and dropped. "Zm9vY" has 30 bits: three bytes, and
// the six left over give nothing. Bytes completed before the stopping character are kept, so
// "Zm-9v" still yields "f" from its first twelve bits.
TEST(StringTest, Base64DecodeStopsAtTheFirstCharacterOutsideTheAlphabet) {
  struct Case {
    std::string text, bytes;
  } cases[] = {
      {"Zm9vYmFy", "foobar"},
      {"Zm9v\r\nYmFy", "foo"},  // a line break ends the text
      {"Zm9vYmFy\n", "foobar"},
      {"Zm9v YmFy", "foo"},
      {"Zm9=vYmFy", "fo"},  // so does the first "="
      {"Zm9vYg==", "foob"},
      {"Zm9vYmE=", "fooba"},
      {"Zm9vYg", "foob"},  // the fill may be missing
      {"Zm9vYmE", "fooba"},
      {"Zm9vY", "foo"},  // a final single character gives nothing
      {"Z", ""},
      {"", ""},
      {"=Zm9v", ""},
      {"Zm-9v", "f"},  // "-" and "_" (URL alphabet) are outside
      {"Zm9v_Ym", "foo"},
      {"Zh==", "f"},  // unused low bits are ignored
      {"+/+/", "\xFB\xFF\xBF"},
      {"Zm9v\xC3\xA4YmFy", "foo"},  // a byte above 127
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kc::test::Hex(S::Base64Decode(c.text)), kc::test::Hex(c.bytes)) << c.text;
    // A range ends the text as the end of the string does.
    const std::string longer = c.text + "QUJD";
    EXPECT_EQ(kc::test::Hex(S::Base64Decode(longer.data(), c.text.size())), kc::test::Hex(c.bytes))
        << c.text;
  }
}

// --- GUID text --------------------------------------------------------------------

KC::GUID RandomGuid(std::mt19937& rng) {
  // The generator comes in by reference, so each call goes on in its sequence and the GUIDs
  // differ. The casts keep the low bits of each draw.
  KC::GUID g;
  g.Data1 = static_cast<uint32_t>(rng());
  g.Data2 = static_cast<uint16_t>(rng());
  g.Data3 = static_cast<uint16_t>(rng());
  for (auto& b : g.Data4) b = static_cast<uint8_t>(rng());
  return g;
}

// The GUID as it lies in memory on Windows (little-endian numbers).
std::string BytesLe(const KC::GUID& g) {
  // Lays out the 16 bytes that Python's bytes_le expects. The three numbers go low byte first:
  // Data1 0x00112233 gives 33 22 11 00 and Data2 0x4455 gives 55 44. Data4 is already a row of
  // bytes and keeps its order.
  std::string b;
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((g.Data1 >> (8 * i)) & 0xFF));
  for (int i = 0; i < 2; ++i) b.push_back(static_cast<char>((g.Data2 >> (8 * i)) & 0xFF));
  for (int i = 0; i < 2; ++i) b.push_back(static_cast<char>((g.Data3 >> (8 * i)) & 0xFF));
  for (uint8_t x : g.Data4) b.push_back(static_cast<char>(x));
  return b;
}

bool HexDigit(wchar_t c) {
  return std::iswxdigit(static_cast<wint_t>(c)) != 0;
}

class GuidTextTest : public kc::test::MachineTest {};

TEST_F(GuidTextTest, GuidToWStringMatchesPythonsUuid) {
  std::mt19937 rng(99);
  std::vector<KC::GUID> guids = {KC::GUID{}};
  // Together with the zero GUID this covers both ends of each field: leading zeros must be written
  // out, and the highest values must not spill over.
  KC::GUID ones;
  ones.Data1 = 0xFFFFFFFF;
  ones.Data2 = ones.Data3 = 0xFFFF;
  for (auto& b : ones.Data4) b = 0xFF;
  guids.push_back(ones);
  for (int i = 0; i < 50; ++i) guids.push_back(RandomGuid(rng));
  // No "x" is needed in front here, since a GUID always gives 32 hex digits and so no line is
  // blank.
  std::string input;
  for (const auto& g : guids) input += kc::test::Hex(BytesLe(g)) + "\n";
  std::string out;
  ASSERT_EQ(kc::test::RunPython(
                "import sys, uuid\n"
                "for line in sys.argv[1].split():\n"
                "    print('{%s}' % str(uuid.UUID(bytes_le=bytes.fromhex(line))).upper())\n",
                {input}, &out),
            0);
  auto lines = kc::test::Lines(out);
  ASSERT_EQ(lines.size(), guids.size());
  // Covers the whole loop: converting valid GUIDs in both directions must not log anything, which
  // is checked after the loop.
  kc::test::LogCapture log;
  for (size_t i = 0; i < guids.size(); ++i) {
    const std::wstring text = S::GuidToWString(guids[i]);
    EXPECT_EQ(plat::cp::Utf8(text), lines[i]);
    // 32 digits, four hyphens and two braces.
    EXPECT_EQ(text.size(), 38u);
    // Starts as false, so the call itself has to set it to true.
    bool ok = false;
    EXPECT_TRUE(S::WStringToGuid(text, &ok) == guids[i]) << lines[i];
    EXPECT_TRUE(ok);
    // Lower-case digits read the same.
    std::wstring lower = text;
    for (auto& c : lower) c = static_cast<wchar_t>(towlower(c));
    EXPECT_TRUE(S::WStringToGuid(lower) == guids[i]) << lines[i];
  }
  EXPECT_TRUE(log.Entries().empty());
  EXPECT_EQ(S::GuidToWString(KC::GUID{}), L"{00000000-0000-0000-0000-000000000000}");
}

TEST_F(GuidTextTest, WStringToGuidRejectsAnythingButABracedGuid) {
  // Many of these keep the right length of 38, so a length check alone would let them through. A
  // sign, a blank or "0x" matters because number parsers such as wcstoul accept them in front of
  // hex digits.
  const wchar_t* bad[] = {
      L"",
      L"00112233-4455-6677-8899-AABBCCDDEEFF",     // no braces
      L"{00112233-4455-6677-8899-AABBCCDDEEFF",    // one brace
      L"{00112233-4455-6677-8899-AABBCCDDEEFF}x",  // too long
      L"{00112233-4455-6677-8899-AABBCCDDEEF}",    // too short
      L"{0011223-34455-6677-8899-AABBCCDDEEFF}",   // hyphen out of place
      L"{00112233-4455-6677-8899AABBCCDDEEFF-}",
      L"{00112233-4455-6677-8899-AABBCCDDEEFG}",  // not a hex digit
      L"{+0112233-4455-6677-8899-AABBCCDDEEFF}",  // no sign
      L"{ 0112233-4455-6677-8899-AABBCCDDEEFF}",  // no blanks
      L"{0x112233-4455-6677-8899-AABBCCDDEEFF}",  // no prefix
      L"{00112233-4455-6677-88-9-AABBCCDDEEFF}",
      L"(00112233-4455-6677-8899-AABBCCDDEEFF)",
      L"{00112233-4455-6677-8899-AABBCCDDEE\uFF26F}",  // a full-width F
  };
  std::vector<std::wstring> texts(std::begin(bad), std::end(bad));
  // Each brace and hyphen in turn replaced by a digit, each digit by "g".
  const std::wstring good = L"{00112233-4455-6677-8899-AABBCCDDEEFF}";
  for (size_t i = 0; i < good.size(); ++i) {
    std::wstring t = good;
    // Each generated text has exactly one wrong character: "g" is no hex digit, and "0" is neither
    // brace nor hyphen. At index 0 the text starts with "0" instead of the brace, at index 1 it
    // starts with "{g".
    t[i] = HexDigit(good[i]) ? L'g' : L'0';
    texts.push_back(t);
  }
  for (const std::wstring& text : texts) {
    // A new capture for each text, so the count of one below belongs to this text alone.
    kc::test::LogCapture log;
    // Starts as true, so a rejected text has to reset it. The returned GUID must then be all zero,
    // not partly filled.
    bool ok = true;
    KC::GUID g = S::WStringToGuid(text, &ok);
    EXPECT_FALSE(ok) << plat::cp::Utf8(text);
    EXPECT_TRUE(g == KC::GUID{}) << plat::cp::Utf8(text);
    auto entries = log.Entries();
    ASSERT_EQ(entries.size(), 1u) << plat::cp::Utf8(text);
    EXPECT_EQ(entries[0].description, L"Could not convert GUID to string. Return = -2147221005");
    EXPECT_EQ(entries[0].type, KC::Logging::Type::Trace);
    EXPECT_EQ(entries[0].severity, KC::Logging::Severity::Error);
    EXPECT_EQ(entries[0].module, L"Core");
    EXPECT_EQ(entries[0].location.Function, L"KC::String::WStringToGuid");
    EXPECT_EQ(entries[0].location.Filename, L"..\\..\\String\\String");
  }

  // Filled in by hand to tie text positions to fields. The fourth group, 8899, is the first two
  // bytes of Data4, and the last group supplies the other six.
  KC::GUID expected;
  expected.Data1 = 0x00112233;
  expected.Data2 = 0x4455;
  expected.Data3 = 0x6677;
  const uint8_t tail[8] = {0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  for (int i = 0; i < 8; ++i) expected.Data4[i] = tail[i];
  bool ok = false;
  EXPECT_TRUE(S::WStringToGuid(L"{00112233-4455-6677-8899-aAbBcCdDeEfF}", &ok) == expected);
  EXPECT_TRUE(ok);
  // Differs from the expected GUID in the last digit alone, so the comparison has to reach the
  // final byte of Data4.
  EXPECT_FALSE(S::WStringToGuid(L"{00112233-4455-6677-8899-AABBCCDDEEFE}") == expected);
}

// --- URL encoding -------------------------------------------------------------------

TEST(StringTest, UrlEncodeKeepsOnlyLettersAndDigits) {
  struct Case {
    std::wstring text, encoded;
  } cases[] = {
      {L"a \u00E4", L"a%20%C3%A4"},
      {L"-_.~", L"%2D%5F%2E%7E"},
      {L"AZaz09", L"AZaz09"},
      {L"a+b=c&d/e?f#g%h", L"a%2Bb%3Dc%26d%2Fe%3Ff%23g%25h"},
      {L"\U0001F600", L"%F0%9F%98%80"},
      {std::wstring(L"a\0b", 3), L"a%00b"},
      {L"", L""},
  };
  for (const auto& c : cases) EXPECT_EQ(S::UrlEncode(c.text), c.encoded) << plat::cp::Utf8(c.text);
}

TEST(StringTest, UrlEncodeAgreesWithPython) {
  // urllib keeps "-_.~"; we do not, so the reference encodes them by hand.
  std::mt19937 rng(5);
  std::vector<std::wstring> texts;
  for (int i = 0; i < 60; ++i) {
    std::wstring t;
    const int length = static_cast<int>(rng() % 16);
    for (int k = 0; k < length; ++k) {
      // One range for each UTF-8 length: 0x20 to 0x7E, 0x80 to 0x7FF, 0xE000 to 0xFFFF and 0x10000
      // to 0x10FFFF. Starting the third at 0xE000 leaves out the surrogates, which have no valid
      // UTF-8 form.
      switch (rng() % 4) {
        case 0:
          t.push_back(static_cast<wchar_t>(0x20 + rng() % 95));
          break;  // printable ASCII
        case 1:
          t.push_back(static_cast<wchar_t>(0x80 + rng() % 0x780));
          break;
        case 2:
          t.push_back(static_cast<wchar_t>(0xE000 + rng() % 0x2000));
          break;
        default:
          // Stores the whole code point in one element, which needs a wchar_t of 32 bits.
          t.push_back(static_cast<wchar_t>(0x10000 + rng() % 0x100000));
          break;
      }
    }
    texts.push_back(t);
  }
  std::string input;
  // A text can have length 0, so the "x" again keeps its line from vanishing in split().
  for (const auto& t : texts) input += "x" + kc::test::Hex(plat::cp::Utf8(t)) + "\n";
  std::string out;
  ASSERT_EQ(kc::test::RunPython("import sys, urllib.parse\n"
                                "extra = {'-': '%2D', '_': '%5F', '.': '%2E', '~': '%7E'}\n"
                                "for line in sys.argv[1].split():\n"
                                "    q = urllib.parse.quote(bytes.fromhex(line[1:]), safe='')\n"
                                "    print('x' + ''.join(extra.get(c, c) for c in q))\n",
                                {input}, &out),
            0);
  auto lines = kc::test::Lines(out);
  ASSERT_EQ(lines.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i)
    EXPECT_EQ("x" + plat::cp::Utf8(S::UrlEncode(texts[i])), lines[i]);
}

}  // namespace

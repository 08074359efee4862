/*
 * Checks the conversions between wide text, UTF-8, UTF-16 and the Windows-1252 code page in both
 * directions. Random text and random bytes are converted here and by python3, which gets its
 * samples as hexadecimal text in one argument and prints one line per sample, so the two sides are
 * compared line by line. Tables of chosen cases cover broken sequences, surrogates and characters
 * the code page lacks. The random generators have fixed seeds, so a failing sample comes up again
 * in the next run. Wide text holds one whole code point per element here, even above U+FFFF.
 */
#include "platform/cp/CodePage.h"

#include <random>
#include <sstream>

#include "platform/core/Error.h"
#include "tests/support/Support.h"

namespace {

using plat::cp::FromUtf16;
using plat::cp::FromWide;
using plat::cp::ToUtf16;
using plat::cp::ToWide;
using plat::cp::Utf8;
using plat::cp::Wide;

// Code points as space-separated hexadecimal numbers ("41 e4 1f600").
std::string CodePoints(const std::wstring& text) {
  // The space goes before each number but the first, so {0x41, 0xE4} gives "41 e4" and empty text
  // gives "". This is the format the python scripts read and print.
  std::ostringstream s;
  for (size_t i = 0; i < text.size(); ++i)
    s << (i ? " " : "") << std::hex << static_cast<uint32_t>(text[i]);
  return s.str();
}

// A random scalar value (no surrogates), drawn from every encoded length and
// the boundaries between them.
wchar_t RandomScalar(std::mt19937& rng) {
  // Zero gets into the samples only through this table, since the first range below begins at 1.
  static const uint32_t kEdges[] = {0x0,    0x7F,   0x80,   0x7FF,   0x800,    0xD7FF,
                                    0xE000, 0xFFFD, 0xFFFF, 0x10000, 0x10FFFF, 0xFEFF};
  const uint32_t ranges[][2] = {
      {0x1, 0x7F}, {0x80, 0x7FF}, {0x800, 0xD7FF}, {0xE000, 0xFFFF}, {0x10000, 0x10FFFF}};
  // 0 to 4 choose a range and 5 the edge table. A single draw over all scalar values would give
  // four-byte characters about 94 times in 100 and hardly ever reach the short forms.
  std::uniform_int_distribution<int> pick(0, 5);
  int r = pick(rng);
  if (r == 5) return static_cast<wchar_t>(kEdges[rng() % (sizeof kEdges / sizeof kEdges[0])]);
  std::uniform_int_distribution<uint32_t> in(ranges[r][0], ranges[r][1]);
  return static_cast<wchar_t>(in(rng));
}

TEST(CodePageTest, Utf8AndUtf16RoundTripRandomTextAndAgreeWithPython) {
  std::mt19937 rng(20240611);
  std::vector<std::wstring> texts;
  for (int i = 0; i < 60; ++i) {
    std::wstring t;
    // Lengths run from 0 to 39, so empty texts occur too.
    const int length = static_cast<int>(rng() % 40);
    for (int k = 0; k < length; ++k) t.push_back(RandomScalar(rng));
    texts.push_back(t);
  }
  std::string input;
  // Each text ends with a newline, so an empty one still takes up a line. The script splits at the
  // newlines and drops the piece after the last one, which keeps its output in step with the
  // texts.
  for (const auto& t : texts) input += CodePoints(t) + "\n";

  for (const auto& t : texts) {
    EXPECT_EQ(Wide(Utf8(t)), t) << CodePoints(t);
    EXPECT_EQ(FromUtf16(ToUtf16(t)), t) << CodePoints(t);
  }

  // python3 encodes the same code points: UTF-8 and UTF-16LE bytes per line.
  std::string out;
  ASSERT_EQ(kc::test::RunPython("import sys\n"
                                "for line in sys.argv[1].split('\\n')[:-1]:\n"
                                "    s = ''.join(chr(int(x, 16)) for x in line.split())\n"
                                "    print(s.encode('utf-8').hex(), s.encode('utf-16-le').hex())\n",
                                {input}, &out),
            0);
  auto lines = kc::test::Lines(out);
  ASSERT_EQ(lines.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    std::istringstream fields(lines[i]);
    std::string utf8, utf16;
    // For an empty text python prints just the space between two empty strings. Both reads then
    // fail and leave the strings empty, which is what the conversions must give.
    fields >> utf8 >> utf16;
    EXPECT_EQ(kc::test::Hex(Utf8(texts[i])), utf8) << CodePoints(texts[i]);
    std::u16string units = ToUtf16(texts[i]);
    std::string le;
    // The low byte goes first whatever the host's byte order: U+1F600 is the units D83D DE00 and
    // becomes 3dd800de.
    for (char16_t u : units) {
      le.push_back(static_cast<char>(u & 0xFF));
      le.push_back(static_cast<char>(u >> 8));
    }
    EXPECT_EQ(kc::test::Hex(le), utf16) << CodePoints(texts[i]);
  }
}

TEST(CodePageTest, InvalidUtf8BecomesOneReplacementPerBrokenSequence) {
  const wchar_t R = 0xFFFD;
  // Some literals are split because a hexadecimal escape takes every hex digit that follows:
  // "\xBFb" would be one escape, not two characters. As for the counts, bytes that form the start
  // of a valid sequence share one replacement, so E2 82 before "A" gives one. E0 80 AF gives
  // three, because 80 cannot follow E0 and each byte then stands alone.
  struct Case {
    std::string bytes;
    std::wstring text;
  } cases[] = {
      {"\xC3\xA4", L"\u00E4"},
      {"\xF0\x9F\x98\x80", L"\U0001F600"},
      {"\x80", {R}},  // stray continuation byte
      {"a\xBF"
       "b",
       {L'a', R, L'b'}},
      {"\xC3", {R}},  // cut at the end
      {"a\xE2\x82", {L'a', R}},
      {"\xE2\x82"
       "A",
       {R, L'A'}},  // cut before ASCII: A survives
      {"\xF0\x9F\x98"
       "\xC3\xA4",
       {R, L'\u00E4'}},      // cut before a valid character
      {"\xC0\x80", {R, R}},  // overlong NUL
      {"\xC1\xBF", {R, R}},
      {"\xE0\x80\xAF", {R, R, R}},  // overlong "/"
      {"\xED\xA0\x80", {R, R, R}},  // encoded surrogate
      {"\xED\x9F\xBF", L"\uD7FF"},
      {"\xF4\x8F\xBF\xBF", L"\U0010FFFF"},
      {"\xF4\x90\x80\x80", {R, R, R, R}},  // above U+10FFFF
      {"\xF5\x80", {R, R}},
      {"\xF8\x88\x80\x80\x80", {R, R, R, R, R}},  // old five-byte form
      {"\xFE\xFF", {R, R}},
      {std::string("a\0b", 3), std::wstring(L"a\0b", 3)},  // zero bytes are text here
  };
  for (const auto& c : cases) EXPECT_EQ(Wide(c.bytes), c.text) << kc::test::Hex(c.bytes);
}

TEST(CodePageTest, RandomBytesDecodeLikePython) {
  // python3's "replace" handler follows the same rule (maximal subparts).
  std::mt19937 rng(7);
  // These bytes lie where the decoding rule changes. 9F and A0 are the limits for the second byte
  // after ED and E0, 8F and 90 those after F4 and F0, so even short samples meet the limits often.
  const unsigned char interesting[] = {0x41, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC2, 0xDF,
                                       0xE0, 0xE1, 0xED, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xFF};
  std::vector<std::string> samples;
  for (int i = 0; i < 200; ++i) {
    std::string b;
    // A sample has at least one byte. The script's split() drops empty lines, so an empty sample
    // would shift all the results after it.
    const int length = 1 + static_cast<int>(rng() % 12);
    for (int k = 0; k < length; ++k)
      b.push_back(static_cast<char>(interesting[rng() % sizeof interesting]));
    samples.push_back(b);
  }
  std::string input;
  for (const auto& b : samples) input += kc::test::Hex(b) + "\n";
  std::string out;
  ASSERT_EQ(kc::test::RunPython("import sys\n"
                                "for line in sys.argv[1].split():\n"
                                "    s = bytes.fromhex(line).decode('utf-8', 'replace')\n"
                                "    print(' '.join('%x' % ord(c) for c in s))\n",
                                {input}, &out),
            0);
  auto lines = kc::test::Lines(out);
  ASSERT_EQ(lines.size(), samples.size());
  for (size_t i = 0; i < samples.size(); ++i)
    EXPECT_EQ(CodePoints(Wide(samples[i])), lines[i]) << kc::test::Hex(samples[i]);
}

TEST(CodePageTest, LoneSurrogatesAndOutOfRangeValuesBecomeReplacement) {
  // EF BF BD is U+FFFD in UTF-8.
  const std::string kReplacementUtf8 = "\xEF\xBF\xBD";
  // The last two need a wchar_t of 32 bits: 0x110000 is the first value past the end of Unicode,
  // and -1 has every bit set.
  const wchar_t bad[] = {static_cast<wchar_t>(0xD800),   static_cast<wchar_t>(0xDBFF),
                         static_cast<wchar_t>(0xDC00),   static_cast<wchar_t>(0xDFFF),
                         static_cast<wchar_t>(0x110000), static_cast<wchar_t>(-1)};
  for (wchar_t c : bad) {
    std::wstring text = {L'a', c, L'b'};
    EXPECT_EQ(Utf8(text), "a" + kReplacementUtf8 + "b") << std::hex << static_cast<uint32_t>(c);
    EXPECT_EQ(ToUtf16(text), (std::u16string{u'a', 0xFFFD, u'b'}));
  }
  // A surrogate pair spelt as two wide characters is not one character here.
  EXPECT_EQ(Utf8({static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00)}),
            kReplacementUtf8 + kReplacementUtf8);

  // Two units join only when a high surrogate stands directly before a low one. In D83D D83D DE00
  // the first unit finds no low one after it and is replaced, and the other two give 0x10000 +
  // (0x3D << 10) + 0x200 = 0x1F600.
  struct Case {
    std::u16string units;
    std::wstring text;
  } cases[] = {
      {{0xD83D, 0xDE00}, L"\U0001F600"},
      {{0xD83D}, {0xFFFD}},  // high at the end
      {{0xD83D, u'x'}, {0xFFFD, L'x'}},
      {{0xDE00, 0xD83D}, {0xFFFD, 0xFFFD}},  // reversed pair
      {{0xDE00}, {0xFFFD}},
      {{0xD83D, 0xD83D, 0xDE00}, {0xFFFD, 0x1F600}},
  };
  for (const auto& c : cases) EXPECT_EQ(FromUtf16(c.units), c.text);
}

TEST(CodePageTest, Windows1252TableMatchesPython) {
  std::string all;
  // The bytes are in order, so the index into the decoded text is also the byte's value.
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  std::string out;
  ASSERT_EQ(kc::test::RunPython("for b in range(256):\n"
                                "    try: print('%x' % ord(bytes([b]).decode('cp1252')))\n"
                                "    except UnicodeDecodeError: print('-')\n",
                                {}, &out),
            0);
  auto lines = kc::test::Lines(out);
  ASSERT_EQ(lines.size(), 256u);
  const std::wstring wide = ToWide(plat::cp::kWindows1252, all);
  // The loop indexes by byte, so one character per byte has to hold before it starts.
  ASSERT_EQ(wide.size(), 256u);
  for (int b = 0; b < 256; ++b) {
    // The five bytes python leaves undefined read as C1 controls, as on Windows.
    std::ostringstream expected;
    if (lines[b] == "-") {
      expected << std::hex << b;
    } else {
      expected << lines[b];
    }
    std::ostringstream got;
    got << std::hex << static_cast<uint32_t>(wide[b]);
    EXPECT_EQ(got.str(), expected.str()) << "byte " << b;
  }
  // Every byte comes back unchanged.
  EXPECT_EQ(FromWide(plat::cp::kWindows1252, wide), all);
}

TEST(CodePageTest, Windows1252WritesTheDefaultCharacterForWhatItLacks) {
  // The literal with the euro sign is split to keep the digit 5 out of the escape before it.
  struct Case {
    std::wstring text;
    std::string bytes;
  } cases[] = {
      {L"K\u00E4se \u20AC5",
       "K\xE4se \x80"
       "5"},
      {L"\u0100", "?"},  // Latin Extended-A is not in the table
      {L"\u4E2D\u6587", "??"},
      {L"\U0001F600", "?"},  // one character, one default character
      {{0x80}, "?"},         // the C1 control whose byte holds the euro sign
      {{0x81}, "\x81"},      // an unassigned byte's C1 control maps back
      {{static_cast<wchar_t>(0xD800)}, "?"},
      {L"\u2122\u0178\u017E", "\x99\x9F\x9E"},
  };
  // Both names of the code page must give the same bytes for each case.
  for (const auto& c : cases) {
    EXPECT_EQ(FromWide(plat::cp::kWindows1252, c.text), c.bytes) << kc::test::Hex(c.bytes);
    EXPECT_EQ(FromWide(plat::cp::kAnsi, c.text), c.bytes) << kc::test::Hex(c.bytes);
  }
  // The last argument takes the place of the "?" that the cases above get without it.
  EXPECT_EQ(FromWide(plat::cp::kWindows1252, L"a\u0100b", '#'), "a#b");
  // The default character plays no part in UTF-8.
  EXPECT_EQ(FromWide(plat::cp::kUtf8, L"\u0100", '#'), "\xC4\x80");
}

TEST(CodePageTest, AnsiCodePageIs1252) {
  EXPECT_EQ(plat::cp::AnsiCodePage(), 1252u);
  std::string bytes = "\x80\x93quoted\x94 \xE4";
  EXPECT_EQ(ToWide(plat::cp::kAnsi, bytes), L"\u20AC\u201Cquoted\u201D \u00E4");
  EXPECT_EQ(ToWide(plat::cp::kAnsi, bytes), ToWide(plat::cp::kWindows1252, bytes));
}

TEST(CodePageTest, UnsupportedCodePagesFailWithInvalidParameter) {
  for (uint32_t cp : {1u, 437u, 1251u, 1200u, 65000u}) {
    EXPECT_FALSE(plat::cp::IsSupported(cp)) << cp;
    // The error is cleared before each call, so the value found afterwards was set by that call
    // and not by an earlier one.
    plat::SetLastError(0);
    EXPECT_EQ(ToWide(cp, "abc"), L"") << cp;
    EXPECT_EQ(plat::GetLastError(), plat::err::kInvalidParameter);
    plat::SetLastError(0);
    EXPECT_EQ(FromWide(cp, L"abc"), "") << cp;
    EXPECT_EQ(plat::GetLastError(), plat::err::kInvalidParameter);
  }
  for (uint32_t cp : {0u, 1252u, 65001u}) EXPECT_TRUE(plat::cp::IsSupported(cp)) << cp;
}

}  // namespace

// The AT command engine without a serial port: bytes in, lines, answers,
// unsolicited codes and traces out.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "lib/Mobile/DeviceEngine.h"

namespace {

using KC::Mobile::Impl::AtEngine;
using KC::Mobile::Impl::Utf8Decoder;
using Lines = std::vector<std::wstring>;

// An engine whose hooks record what they saw; the unsolicited hook
// recognises what the table knows (as the device's does).
struct Recorder {
  std::vector<std::wstring> traces;
  std::vector<std::wstring> unsolicited;
  bool suspended = false;
  AtEngine engine{
      [this](const std::wstring& t) { traces.push_back(t); },
      [this](const std::wstring& line) {
        if (suspended) return true;
        if (KC::Mobile::Impl::MatchUnsolicited(line) == KC::Mobile::Impl::Unsolicited::kNone)
          return false;
        unsolicited.push_back(line);
        return true;
      }};

  void Feed(const std::string& bytes) { engine.Receive(bytes.data(), bytes.size()); }
  // The exchange as SendCommand runs it, the answer fed whole.
  bool Exchange(const std::wstring& command, const std::string& reply, Lines& lines) {
    const uint64_t since = engine.BeginExchange(command);
    engine.NoteWritten(command);
    Feed(reply);
    return engine.TakeAnswer(command, since, lines);
  }
};

// What a modem with echo on sends for AT+CGMI;+CGMM;+CGSN;+CGMR, with a
// few multi-byte characters in the model name.
const std::string kIdentityReply =
    "AT+CGMI;+CGMM;+CGSN;+CGMR\r\r\nGeneric\r\n\r\nGM-3G \xC3\xA9\xE2\x82\xAC\xF0\x9F\x93\xB6"
    "\r\n\r\n356938035643809\r\n\r\n11.608.12.00.00\r\n\r\nOK\r\n";

struct Collected {
  Lines lines;
  std::vector<std::wstring> traces;
  std::vector<std::wstring> unsolicited;
};

Collected FeedInPieces(const std::string& bytes, const std::vector<size_t>& cuts) {
  Recorder r;
  const std::wstring command = L"AT+CGMI;+CGMM;+CGSN;+CGMR";
  const uint64_t since = r.engine.BeginExchange(command);
  r.engine.NoteWritten(command);
  size_t start = 0;
  for (size_t cut : cuts) {
    r.Feed(bytes.substr(start, cut - start));
    start = cut;
  }
  r.Feed(bytes.substr(start));
  Collected c;
  EXPECT_TRUE(r.engine.TakeAnswer(command, since, c.lines));
  c.traces = r.traces;
  c.unsolicited = r.unsolicited;
  EXPECT_EQ(r.engine.PendingSize(), 0u);
  return c;
}

TEST(DeviceEngineTest, LinesAreTheSameWholeByteByByteAndInRandomPieces) {
  const std::string bytes = kIdentityReply + "\r\n+CMTI: \"SM\",3\r\n";
  const Collected whole = FeedInPieces(bytes, {});
  const Lines expected{L"Generic", L"GM-3G \u00E9\u20AC\U0001F4F6", L"356938035643809",
                       L"11.608.12.00.00", L"OK"};
  EXPECT_EQ(whole.lines, expected);
  EXPECT_EQ(whole.unsolicited, std::vector<std::wstring>{L"+CMTI: \"SM\",3"});

  std::vector<size_t> everyByte;
  for (size_t i = 1; i < bytes.size(); ++i) everyByte.push_back(i);
  const Collected single = FeedInPieces(bytes, everyByte);
  EXPECT_EQ(single.lines, expected);
  EXPECT_EQ(single.traces, whole.traces);
  EXPECT_EQ(single.unsolicited, whole.unsolicited);

  std::mt19937 random(20240115);
  for (int round = 0; round < 50; ++round) {
    std::vector<size_t> cuts;
    size_t at = 0;
    for (;;) {
      at += 1 + random() % 7;
      if (at >= bytes.size()) break;
      cuts.push_back(at);
    }
    const Collected pieces = FeedInPieces(bytes, cuts);
    EXPECT_EQ(pieces.lines, expected) << "round " << round;
    EXPECT_EQ(pieces.traces, whole.traces) << "round " << round;
  }
}

TEST(DeviceEngineTest, Utf8SplitAcrossReadsArrivesWholeAndBadBytesBecomeReplacements) {
  Utf8Decoder decoder;
  // The euro sign split after its first and after its second byte.
  EXPECT_EQ(decoder.Decode("a\xE2", 2), L"a");
  EXPECT_EQ(decoder.Carried(), 1u);
  EXPECT_EQ(decoder.Decode("\x82", 1), L"");
  EXPECT_EQ(decoder.Decode("\xAC"
                           "b",
                           2),
            L"\u20ACb");
  EXPECT_EQ(decoder.Carried(), 0u);
  // A four-byte character split three ways.
  EXPECT_EQ(decoder.Decode("\xF0\x9F", 2), L"");
  EXPECT_EQ(decoder.Decode("\x93", 1), L"");
  EXPECT_EQ(decoder.Decode("\xB6", 1), L"\U0001F4F6");
  // Malformed: a stray continuation, an overlong form, a surrogate, a lead
  // byte followed by ASCII.
  EXPECT_EQ(decoder.Decode("\x80x", 2), L"\uFFFDx");
  EXPECT_EQ(decoder.Decode("\xC0\xAF", 2), L"\uFFFD\uFFFD");
  EXPECT_EQ(decoder.Decode("\xED\xA0\x80", 3), L"\uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(decoder.Decode("\xE2\x82z", 3), L"\uFFFDz");
}

TEST(DeviceEngineTest, SplittingDropsEmptyLinesAndKeepsTextWithoutCarriageReturn) {
  Recorder r;
  r.Feed("\r\n\r\n\n\rRING");
  EXPECT_TRUE(r.traces.empty());
  EXPECT_EQ(r.engine.PendingSize(), 4u);
  r.Feed("\r\n");
  EXPECT_EQ(r.traces, std::vector<std::wstring>{L"? RING\r\n"});
  EXPECT_EQ(r.engine.PendingSize(), 0u);
}

TEST(DeviceEngineTest, ClassificationAndTraceFormats) {
  Recorder r;
  Lines lines;
  ASSERT_TRUE(r.Exchange(L"AT+CSQ", "AT+CSQ\r\r\n+CSQ: 17,99\r\n\r\nOK\r\n", lines));
  EXPECT_EQ(lines, (Lines{L"+CSQ: 17,99", L"OK"}));
  EXPECT_EQ(r.traces,
            (std::vector<std::wstring>{L"> AT+CSQ\r\n", L" - +CSQ: 17,99\r\n", L"< OK\r\n"}));

  // Every final result, ignoring case and by the line's start only: "OKAY"
  // ends an answer too.
  const std::vector<std::string> finals{
      "ok", "ERROR", "+CME ERROR: 10", "+cms error: 321", "COMMAND NOT SUPPORT", "OKAY"};
  for (const auto& final : finals) {
    Recorder f;
    ASSERT_TRUE(f.Exchange(L"AT+X", "AT+X\r\r\nline\r\n" + final + "\r\n", lines)) << final;
    EXPECT_EQ(lines.back(), std::wstring(final.begin(), final.end()));
    EXPECT_FALSE(f.engine.IsCollecting());
  }

  // Unsolicited codes outside an answer: by containment, ignoring case, in
  // table order; unknown lines traced with "?".
  Recorder u;
  u.Feed("\r\nxx+creg: 1\r\n\r\n^RSSI:12\r\n\r\nHELLO\r\n\r\n^SIMST:255\r\n");
  EXPECT_EQ(u.unsolicited, (std::vector<std::wstring>{L"xx+creg: 1", L"^RSSI:12", L"^SIMST:255"}));
  EXPECT_EQ(u.traces, (std::vector<std::wstring>{L"# xx+creg: 1\r\n", L"# ^RSSI:12\r\n",
                                                 L"? HELLO\r\n", L"# ^SIMST:255\r\n"}));
  // Suspended: nothing raised, traced as recognised.
  Recorder s;
  s.suspended = true;
  s.Feed("\r\n+CMTI: \"SM\",1\r\n");
  EXPECT_TRUE(s.unsolicited.empty());
  EXPECT_EQ(s.traces, std::vector<std::wstring>{L"# +CMTI: \"SM\",1\r\n"});
}

TEST(DeviceEngineTest, UnsolicitedCodeInTheMiddleOfAnAnswerRaisesItsSignal) {
  Recorder r;
  Lines lines;
  ASSERT_TRUE(
      r.Exchange(L"AT+CSQ", "AT+CSQ\r\r\n+CSQ: 17,99\r\n\r\n+CMTI: \"SM\",4\r\n\r\nOK\r\n", lines));
  EXPECT_EQ(lines, (Lines{L"+CSQ: 17,99", L"OK"}));
  EXPECT_EQ(r.unsolicited, std::vector<std::wstring>{L"+CMTI: \"SM\",4"});

  // The answer of a command that asks for the code keeps it as its line.
  Recorder g;
  ASSERT_TRUE(g.Exchange(L"AT+CREG?", "AT+CREG?\r\r\n+CREG: 0,1\r\n\r\nOK\r\n", lines));
  EXPECT_EQ(lines, (Lines{L"+CREG: 0,1", L"OK"}));
  EXPECT_TRUE(g.unsolicited.empty());
}

TEST(DeviceEngineTest, StaleAnswersOfAnEarlierExchangeAreNeverHandedOut) {
  Recorder r;
  Lines lines;
  // An exchange that timed out: its echo came, its answer came later.
  uint64_t since = r.engine.BeginExchange(L"AT+CSQ");
  r.engine.NoteWritten(L"AT+CSQ");
  r.Feed("AT+CSQ\r\r\n");
  EXPECT_FALSE(r.engine.TakeAnswer(L"AT+CSQ", since, lines));
  // The next exchange of the same command starts; only then does the old
  // answer finish, followed by the new one.
  since = r.engine.BeginExchange(L"AT+CSQ");
  r.engine.NoteWritten(L"AT+CSQ");
  r.Feed("+CSQ: 5,99\r\n\r\nOK\r\n");
  EXPECT_FALSE(r.engine.TakeAnswer(L"AT+CSQ", since, lines));
  r.Feed("AT+CSQ\r\r\n+CSQ: 25,99\r\n\r\nOK\r\n");
  ASSERT_TRUE(r.engine.TakeAnswer(L"AT+CSQ", since, lines));
  EXPECT_EQ(lines.front(), L"+CSQ: 25,99");

  // A whole answer left from before is dropped when the exchange begins;
  // answers of other commands and "ATE1" answers are not handed out.
  Recorder o;
  o.Feed("AT+CSQ\r\r\n+CSQ: 5,99\r\n\r\nOK\r\nATE1\r\r\nOK\r\n");
  EXPECT_EQ(o.engine.AnswerCount(), 2u);
  since = o.engine.BeginExchange(L"AT+CSQ");
  EXPECT_EQ(o.engine.AnswerCount(), 1u);
  EXPECT_FALSE(o.engine.TakeAnswer(L"AT+CSQ", since, lines));
  EXPECT_EQ(o.engine.AnswerCount(), 0u);  // the ATE1 answer went while scanning
}

TEST(DeviceEngineTest, NewEchoWhileAnAnswerIsOpenStartsANewAnswer) {
  Recorder r;
  Lines lines;
  // An answer whose final line never came.
  r.engine.NoteWritten(L"AT+CGMR");
  r.Feed("AT+CGMR\r\r\n11.608\r\n");
  EXPECT_TRUE(r.engine.IsCollecting());
  ASSERT_TRUE(r.Exchange(L"AT+CSQ", "AT+CSQ\r\r\n+CSQ: 17,99\r\n\r\nOK\r\n", lines));
  EXPECT_EQ(lines, (Lines{L"+CSQ: 17,99", L"OK"}));

  // A line that merely starts with "AT" (a model name) is an answer line
  // when no such command was written.
  Recorder m;
  ASSERT_TRUE(m.Exchange(L"AT+CGMM", "AT+CGMM\r\r\nATLAS 3G\r\n\r\nOK\r\n", lines));
  EXPECT_EQ(lines, (Lines{L"ATLAS 3G", L"OK"}));
}

TEST(DeviceEngineTest, PendingTextAnswersAndAnswerLinesAreBounded) {
  Recorder r;
  const std::string garbage(3 * AtEngine::kMaxPending, 'x');
  r.Feed(garbage);
  EXPECT_EQ(r.engine.PendingSize(), AtEngine::kMaxPending);
  r.Feed("\r\n");
  EXPECT_EQ(r.engine.PendingSize(), 0u);
  // A long line in one piece is cut the same way.
  r.Feed(std::string(AtEngine::kMaxPending + 100, 'y') + "\r\n");
  ASSERT_EQ(r.traces.size(), 2u);
  EXPECT_EQ(r.traces[0].size(), AtEngine::kMaxPending + 4);  // "? " and CR LF
  EXPECT_EQ(r.traces[1].size(), AtEngine::kMaxPending + 4);

  Recorder a;
  std::string many;
  for (size_t i = 0; i < AtEngine::kMaxAnswers + 20; ++i) many += "AT\r\r\nOK\r\n";
  a.Feed(many);
  EXPECT_EQ(a.engine.AnswerCount(), AtEngine::kMaxAnswers);

  Recorder l;
  std::string endless = "AT+CMGL=4\r\r\n";
  for (size_t i = 0; i < AtEngine::kMaxAnswerLines + 10; ++i) endless += "0791\r\n";
  l.Feed(endless);
  EXPECT_FALSE(l.engine.IsCollecting());
}

TEST(DeviceEngineTest, SecretsPdusAndListingsAreNotTraced) {
  Recorder r;
  Lines lines;
  ASSERT_TRUE(r.Exchange(L"AT+CPIN=\"1234\"", "AT+CPIN=\"1234\"\r\r\nOK\r\n", lines));
  ASSERT_TRUE(r.Exchange(L"AT+CSQ;+CLCK=\"SC\",1,\"5678\"",
                         "AT+CSQ;+CLCK=\"SC\",1,\"5678\"\r\r\n+CSQ: 1,1\r\n\r\nOK\r\n", lines));
  ASSERT_TRUE(r.Exchange(L"AT+CMGL=4",
                         "AT+CMGL=4\r\r\n+CMGL: 1,1,,23\r\n0791947101670000040C91\r\n\r\nOK\r\n",
                         lines));
  EXPECT_EQ(lines.size(), 3u);
  // A PDU write: the prompt, the echoed PDU, the index.
  r.engine.SetPduWriteOpen(true);
  r.engine.SetPromptAwaited(true);
  uint64_t since = r.engine.BeginExchange(L"AT+CMGW=23");
  r.engine.NoteWritten(L"AT+CMGW=23");
  r.Feed("AT+CMGW=23\r\r\n> ");
  EXPECT_TRUE(r.engine.IsPromptSeen());
  r.Feed("0011000B919471563412F8\x1A\r\n+CMGW: 7\r\n\r\nOK\r\n");
  r.Feed("\r\n0011000B919471563412F8\r\n");  // a PDU echo outside the answer
  r.engine.SetPduWriteOpen(false);
  ASSERT_TRUE(r.engine.TakeAnswerStartingWith(L"at+cmgw", since, lines));
  EXPECT_EQ(lines.back(), L"OK");
  EXPECT_EQ(lines[lines.size() - 2], L"+CMGW: 7");

  for (const auto& trace : r.traces) {
    EXPECT_EQ(trace.find(L"1234"), std::wstring::npos) << std::string(trace.begin(), trace.end());
    EXPECT_EQ(trace.find(L"5678"), std::wstring::npos);
    EXPECT_EQ(trace.find(L"0791"), std::wstring::npos);
    EXPECT_EQ(trace.find(L"0011000B"), std::wstring::npos);
    EXPECT_EQ(trace.find(L"+CMGL:"), std::wstring::npos);
  }
  EXPECT_EQ(r.traces.front(), L"> AT+CPIN=\r\n");
  EXPECT_NE(std::find(r.traces.begin(), r.traces.end(), L"> AT+CSQ;+CLCK=\r\n"), r.traces.end());
}

}  // namespace

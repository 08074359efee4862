// Decoding and encoding rates of the SMS PDU codec beside libgammu's C
// functions, on the same PDUs and texts, in one run, with the ratio of the
// two times at the end.
//
// Both sides do the whole job the modem side needs:
//   decode: hexadecimal PDU text (service centre in front) -> message record
//           (ours: CSMSPDUMgr::Decode; libgammu: DecodeHexBin and
//           GSM_DecodePDUFrame);
//   encode: message text -> the hexadecimal SMS-SUBMIT PDUs of all its parts
//           (ours: CSMSPDUMgr::EncodeMessage; libgammu:
//           GSM_EncodeMultiPartSMS, GSM_EncodeSMSFrame per part, the frame
//           laid out in PDU order as an AT modem takes it, and EncodeHexBin).
// Before timing, each side's output is decoded by the other and compared,
// so that both are known to do the same work.
//
// The time zone is set before anything runs: with TZ unset, glibc looks at
// the zone file again on every local-time conversion, which would slow
// libgammu's encoder by far more than its own work.
//
// Goal: our codec takes no more time than libgammu for every case
// (ratio = ours / libgammu; below 1 meets it).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#define HAVE_SSIZE_T 1
#define HAVE_INTPTR_T 1
#define HAVE_STRTOULL 1
#include <gammu.h>

#include "lib/SMSPDU/SMSPDUMgr.h"

namespace {

using KC::SMSPDU::CSMSPDUMgr;
using KC::SMSPDU::SmsMessage;
using KC::SMSPDU::SubmitPdu;

// SMS-DELIVER PDUs as a modem lists them (made with gammu's encoder).
struct Pdu {
  const char* name;
  const char* hex;
};
const Pdu kDelivers[] = {
    {"7bit-short",
     "06919451010000000D91945111325476F800004230504170900033D37219947FD741613A08070AD341747419"
     "34A787E9E9B79B0512CBD3EE33888E2E8336287A7ABC2ED3E79B5408"},
    {"7bit-part",
     "06919451010000400D91945111325476F8000042305041709000A00500035A0201A8E832285E4F8FD720B1FC"
     "7D7783CC6F3C485D6FC3E7A0B7BD2C07D1D165103BACCF83C8EFB30B44459741F17A7ABC0689E5EFBB1B647E"
     "E341EA7A1B3E07BDED6539888E2E83D8617D1E447E9F5D202ABA0C8AD7D3E335482C7FDFDD20F31B0F52D7DB"
     "F039E86D2FCB41747419C40EEBF320F2FBEC0251D16550BC9E1EAF4162F9FBEE0699DF"},
    {"ucs2",
     "06919451010000000B919761214365F700084230504170900068041F044004380432043504420021002004"
     "120441044204400435044704300435043C0441044F00200432002000380020044300200432043E043A04370"
     "430043B0430002C0020043D0435002004370430043104430434044C002004310438043B04350442044B002E"},
    {"alphanumeric",
     "069194510100000014D0C2B07B0D7ABAD969771900004230504170900013D9775D0E1ABFC965507A0E8AC966"
     "B49A0D"},
};

struct Text {
  const char* name;
  std::wstring text;
};

std::vector<Text> Texts() {
  std::wstring long7;
  while (long7.size() < 400) long7 += L"The quick brown fox jumps over the lazy dog. ";
  long7.resize(400);
  std::wstring longUcs2;
  while (longUcs2.size() < 150)
    longUcs2 += L"\u0421\u044A\u0435\u0448\u044C \u0436\u0435 \u0435\u0449\u0451 ";
  longUcs2.resize(150);
  return {
      {"7bit-short", L"See you at 8 at the station, bring the {tickets}!"},
      {"7bit-3parts", long7},
      {"ucs2-short",
       L"\u041F\u0440\u0438\u0432\u0435\u0442! \u0412\u0441\u0442\u0440\u0435\u0447\u0430"
       L"\u0435\u043C\u0441\u044F \u0432 8."},
      {"ucs2-3parts", longUcs2},
  };
}

const wchar_t kSmsc[] = L"+4915100000";
// Our codec's time as a share of libgammu's at most.
constexpr double kGoalShareOfLibgammu = 1.0;
const wchar_t kDestination[] = L"+4915112345678";

// ------------------------------------------------------------------ libgammu

GSM_Debug_Info* Debug() {
  static GSM_Debug_Info* info = [] {
    GSM_Debug_Info* d = GSM_GetGlobalDebug();
    GSM_SetDebugLevel("nothing", d);
    return d;
  }();
  return info;
}

// gammu's text form: UTF-16 big-endian, two zero bytes at the end.
std::vector<unsigned char> GammuText(const std::wstring& text) {
  std::vector<unsigned char> out;
  for (wchar_t wc : text) {
    auto c = static_cast<uint32_t>(wc);
    auto put = [&out](uint32_t unit) {
      out.push_back(static_cast<unsigned char>(unit >> 8));
      out.push_back(static_cast<unsigned char>(unit));
    };
    if (c >= 0x10000) {
      c -= 0x10000;
      put(0xD800 | c >> 10);
      put(0xDC00 | (c & 0x3FF));
    } else {
      put(c);
    }
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

std::wstring FromGammuText(const unsigned char* text) {
  std::wstring out;
  for (size_t i = 0; text[i] || text[i + 1]; i += 2)
    out.push_back(static_cast<wchar_t>(text[i] << 8 | text[i + 1]));
  return out;
}

bool GammuDecode(const std::string& hex, GSM_SMSMessage& sms) {
  unsigned char octets[512];
  const size_t length = hex.size() / 2;
  if (length > sizeof octets) return false;
  if (!DecodeHexBin(octets, reinterpret_cast<const unsigned char*>(hex.data()), hex.size()))
    return false;
  return GSM_DecodePDUFrame(Debug(), &sms, octets, length, nullptr, TRUE) == ERR_NONE;
}

// The parts of a text as hexadecimal SUBMIT PDUs.
class GammuEncoder {
 public:
  GammuEncoder()
      : m_smsc(GammuText(kSmsc)),
        m_destination(GammuText(kDestination)),
        m_multi(std::make_unique<GSM_MultiSMSMessage>()),
        m_info(std::make_unique<GSM_MultiPartSMSInfo>()) {}

  bool Encode(std::vector<unsigned char>& text, bool ucs2, std::vector<std::string>& pdus) {
    pdus.clear();
    GSM_ClearMultiPartSMSInfo(m_info.get());
    m_info->Class = -1;
    m_info->UnicodeCoding = ucs2;
    m_info->EntriesNum = 1;
    m_info->Entries[0].ID = SMS_ConcatenatedTextLong;
    m_info->Entries[0].Buffer = text.data();
    if (GSM_EncodeMultiPartSMS(Debug(), m_info.get(), m_multi.get()) != ERR_NONE) return false;
    const GSM_SMSMessageLayout& l = PHONE_SMSSubmit;
    for (int i = 0; i < m_multi->Number; ++i) {
      GSM_SMSMessage& sms = m_multi->SMS[i];
      CopyUnicodeString(sms.SMSC.Number, m_smsc.data());
      CopyUnicodeString(sms.Number, m_destination.data());
      sms.PDU = SMS_Submit;
      sms.SMSC.Validity.Format = SMS_Validity_RelativeFormat;
      sms.SMSC.Validity.Relative = SMS_VALID_Max_Time;
      unsigned char frame[1024];
      int length = 0;
      if (GSM_EncodeSMSFrame(Debug(), &sms, frame, l, &length, TRUE) != ERR_NONE) return false;
      // The frame in PDU order.
      unsigned char pdu[256];
      size_t n = 0;
      for (int k = 0; k <= frame[l.SMSCNumber]; ++k) pdu[n++] = frame[l.SMSCNumber + k];
      pdu[n++] = frame[l.firstbyte];
      pdu[n++] = frame[l.TPMR];
      const int addressOctets = (frame[l.Number] + 1) / 2 + 2;
      for (int k = 0; k < addressOctets; ++k) pdu[n++] = frame[l.Number + k];
      pdu[n++] = frame[l.TPPID];
      pdu[n++] = frame[l.TPDCS];
      pdu[n++] = frame[l.TPVP];
      pdu[n++] = frame[l.TPUDL];
      for (int k = 0; k < length - l.Text; ++k) pdu[n++] = frame[l.Text + k];
      char hex[2 * sizeof pdu + 1];
      EncodeHexBin(hex, pdu, n);
      pdus.emplace_back(hex, 2 * n);
    }
    return true;
  }

 private:
  std::vector<unsigned char> m_smsc, m_destination;
  std::unique_ptr<GSM_MultiSMSMessage> m_multi;
  std::unique_ptr<GSM_MultiPartSMSInfo> m_info;
};

// ------------------------------------------------------- the same work check

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "bench_smspdu: %s\n", what.c_str());
  std::exit(1);
}

void CheckBothAgree() {
  CSMSPDUMgr codec;
  auto sms = std::make_unique<GSM_SMSMessage>();
  for (const Pdu& p : kDelivers) {
    SmsMessage m;
    if (!codec.Decode(std::wstring(p.hex, p.hex + std::strlen(p.hex)), m))
      Fail(std::string("our decoder refused ") + p.name);
    if (!GammuDecode(p.hex, *sms)) Fail(std::string("libgammu refused ") + p.name);
    if (m.text != FromGammuText(sms->Text)) Fail(std::string("texts differ for ") + p.name);
  }
  GammuEncoder gammu;
  for (const Text& t : Texts()) {
    const bool ucs2 = codec.NeedsUcs2(t.text);
    std::vector<SubmitPdu> ours;
    if (!codec.EncodeMessage(kSmsc, kDestination, t.text, false, ours))
      Fail(std::string("our encoder refused ") + t.name);
    std::vector<unsigned char> buffer = GammuText(t.text);
    std::vector<std::string> theirs;
    if (!gammu.Encode(buffer, ucs2, theirs)) Fail(std::string("libgammu refused ") + t.name);
    if (ours.size() != theirs.size()) Fail(std::string("part counts differ for ") + t.name);
    std::wstring byGammu, byUs;
    for (size_t i = 0; i < ours.size(); ++i) {
      const std::string hex(ours[i].pdu.begin(), ours[i].pdu.end());
      if (!GammuDecode(hex, *sms)) Fail(std::string("libgammu cannot read our ") + t.name);
      byGammu += FromGammuText(sms->Text);
      SmsMessage m;
      if (!codec.Decode(std::wstring(theirs[i].begin(), theirs[i].end()), m))
        Fail(std::string("we cannot read libgammu's ") + t.name + " " + theirs[i]);
      byUs += m.text;
    }
    if (byGammu != t.text || byUs != t.text) Fail(std::string("round trips differ for ") + t.name);
  }
}

// ------------------------------------------------------------- benchmarks

void DecodeOurs(benchmark::State& state, std::string hex) {
  CSMSPDUMgr codec;
  const std::wstring pdu(hex.begin(), hex.end());
  SmsMessage m;
  for (auto _ : state) {
    benchmark::DoNotOptimize(codec.Decode(pdu, m));
    benchmark::DoNotOptimize(m.text.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void DecodeGammu(benchmark::State& state, std::string hex) {
  auto sms = std::make_unique<GSM_SMSMessage>();
  for (auto _ : state) {
    benchmark::DoNotOptimize(GammuDecode(hex, *sms));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void EncodeOurs(benchmark::State& state, std::wstring text) {
  CSMSPDUMgr codec;
  std::vector<SubmitPdu> pdus;
  for (auto _ : state) {
    benchmark::DoNotOptimize(codec.EncodeMessage(kSmsc, kDestination, text, false, pdus));
    benchmark::DoNotOptimize(pdus.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void EncodeGammu(benchmark::State& state, std::wstring text) {
  GammuEncoder gammu;
  const bool ucs2 = CSMSPDUMgr().NeedsUcs2(text);
  std::vector<unsigned char> buffer = GammuText(text);
  std::vector<std::string> pdus;
  for (auto _ : state) {
    benchmark::DoNotOptimize(gammu.Encode(buffer, ucs2, pdus));
    benchmark::DoNotOptimize(pdus.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Keeps the time per iteration of every run for the closing table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      auto& [sum, count] = m_times[run.benchmark_name()];
      sum += run.GetAdjustedRealTime();
      ++count;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatios(const std::vector<std::string>& pairs) const {
    std::printf("\n%-26s %12s %12s %16s %18s\n", "ns per message", "ours", "libgammu",
                "libgammu / ours", "ratio to the goal");
    for (const std::string& name : pairs) {
      const auto ours = m_times.find(name + "/ours");
      const auto theirs = m_times.find(name + "/libgammu");
      if (ours == m_times.end() || theirs == m_times.end()) continue;
      const double a = ours->second.first / ours->second.second;
      const double b = theirs->second.first / theirs->second.second;
      const double ratio = a / (b * kGoalShareOfLibgammu);
      std::printf("%-26s %12.0f %12.0f %16.2f %12.2f %s\n", name.c_str(), a, b, b / a, ratio,
                  ratio < 1 ? "met" : "NOT MET");
    }
  }

 private:
  std::map<std::string, std::pair<double, int>> m_times;
};

}  // namespace

int main(int argc, char** argv) {
  // Both sides convert times in the same, fixed zone.
  const char* zone = ::access("/etc/localtime", R_OK) == 0 ? ":/etc/localtime" : "UTC";
  ::setenv("TZ", zone, 1);
  ::tzset();
  std::printf("time zone: TZ=%s\n", zone);
  CheckBothAgree();
  std::vector<std::string> pairs;
  for (const Pdu& p : kDelivers) {
    const std::string name = std::string("decode/") + p.name;
    benchmark::RegisterBenchmark((name + "/ours").c_str(), DecodeOurs, std::string(p.hex));
    benchmark::RegisterBenchmark((name + "/libgammu").c_str(), DecodeGammu, std::string(p.hex));
    pairs.push_back(name);
  }
  for (const Text& t : Texts()) {
    const std::string name = std::string("encode/") + t.name;
    benchmark::RegisterBenchmark((name + "/ours").c_str(), EncodeOurs, t.text);
    benchmark::RegisterBenchmark((name + "/libgammu").c_str(), EncodeGammu, t.text);
    pairs.push_back(name);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios(pairs);
  benchmark::Shutdown();
  return 0;
}

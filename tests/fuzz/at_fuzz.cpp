// Fuzzes the readers of a modem's answers (lib/Mobile/AtParse.h): the input
// is the answer text, cut into lines at LF (a CR before it dropped) as the
// device's command engine hands them over; every reader gets the same lines.
//
// The readers may refuse a malformed answer only with the exceptions they
// document (ParseError, boost::bad_lexical_cast, boost::escaped_list_error);
// anything else, or a crash, is a finding.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/lexical_cast.hpp>
#include <boost/tokenizer.hpp>

#include "lib/Mobile/AtParse.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

namespace At = KC::Mobile::At;

std::vector<std::wstring> Lines(const std::wstring& text) {
  std::vector<std::wstring> lines;
  size_t begin = 0;
  while (begin <= text.size()) {
    size_t end = text.find(L'\n', begin);
    if (end == std::wstring::npos) end = text.size();
    std::wstring line = text.substr(begin, end - begin);
    if (!line.empty() && line.back() == L'\r') line.pop_back();
    lines.push_back(line);
    begin = end + 1;
  }
  return lines;
}

template <typename Read>
void Documented(Read read) {
  try {
    read();
  } catch (const At::ParseError&) {
  } catch (const boost::bad_lexical_cast&) {
  } catch (const boost::escaped_list_error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  const std::wstring text = kc::fuzz::Text(kc::fuzz::Bytes(data, size));
  const std::vector<std::wstring> lines = Lines(text);

  Documented([&] { (void)At::FindOk(lines); });
  Documented([&] { (void)At::LineBeforeOk(lines); });
  Documented([&] {
    MBB::DeviceCaps caps;
    At::ParseIdentity(lines, caps);
  });
  Documented([&] { (void)At::PinTypeOfCpin(text); });
  Documented([&] {
    MBB::SimStatus status;
    At::ApplyCpinAnswer(lines, status);
  });
  Documented([&] {
    bool enabled = false;
    At::ParsePinLock(lines, enabled);
  });
  Documented([&] { (void)At::IccidFromResponseData(text); });
  Documented([&] {
    std::wstring iccid;
    At::ParseIccid(lines, iccid);
  });
  Documented([&] {
    MBB::SignalQuality quality;
    At::ApplyCsq(lines, quality);
  });
  Documented([&] {
    MBB::NetworkRegistration reg;
    At::ApplyCops(lines, reg);
    At::ApplyCreg(lines, reg);
  });
  Documented([&] { (void)At::ContainsSimFailure(lines); });
  Documented([&] {
    std::vector<MBB::AvailableNetwork> networks;
    At::ParseScan(lines, networks);
  });
  Documented([&] {
    MBB::SmsStorageInfo info;
    At::ApplyCpmsCsca(lines, info);
  });
  Documented([&] {
    bool listed = false;
    (void)At::ParseCmgl(lines, listed);
  });
  Documented([&] {
    int index = 0;
    At::ParseStorageIndex(lines, index);
  });
  // The checks of values that go into a command.
  (void)At::IsSafeCommandText(text);
  (void)At::IsValidPin(text);
  (void)At::IsValidPuk(text);
  (void)At::IsValidOperatorCode(text);
  (void)At::IsValidPhoneNumber(text);
  (void)At::IsValidApn(text);
  (void)At::IsValidCredential(text);
  (void)At::IsSecretCommand(text);
  (void)At::RedactCommand(text);
  return 0;
}

// Fuzzes the invoke-XML reader and writer (lib/XML/Flash.h), the payload of
// every IPC message.
//
// The input is a call's text (UTF-8). When it reads, what the call writes
// must read again, and write the same text a second time.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lib/XML/Flash.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kc::fuzz::UseFreshMachineFolder("invoke");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const std::wstring text = kc::fuzz::Text(kc::fuzz::Bytes(data, size));
  KC::CFlashCall call;
  if (!call.LoadXMLFromString(text)) {
    KC::CFlashValue value;
    if (KC::CFlashCall::ParseValueXML(text, value)) (void)value.GetXML();
    return 0;
  }
  const std::wstring written = call.GetXML();
  KC::CFlashCall again;
  if (!again.LoadXMLFromString(written)) std::abort();
  if (again.GetXML() != written) std::abort();
  return 0;
}

// Fuzzes the settings store's reader (lib/Config/Config.h) with settings
// files: the user's file (any bytes: byte-order marks, UTF-16) and the
// operator's defaults text.
//
// The first input byte picks the path:
//   0: the rest is the user's settings file, loaded, read and saved;
//   1: the rest is the defaults text (UTF-8) given to LoadDefaults.
// Every value found is also read as a number, a Boolean and a float.

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "lib/Config/Config.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

std::string g_file;

void ReadAll(Halvo::Config& config) {
  Halvo::ConfigMap values;
  config.GetAll(values);
  for (const auto& entry : values) {
    (void)config.GetInt(entry.first);
    (void)config.GetIntLenient(entry.first);
    (void)config.GetBool(entry.first);
    (void)config.GetFloat(entry.first);
    (void)config.GetStringA(entry.first);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_file = kc::fuzz::UseFreshMachineFolder("config") + "/settings.xml";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 65536) return 0;
  const std::string rest = kc::fuzz::Bytes(data + 1, size - 1);
  Halvo::Config config;
  if (data[0] % 2 == 0) {
    std::ofstream(g_file, std::ios::binary | std::ios::trunc) << rest;
    config.SetFile(plat::cp::Wide(g_file));
    if (config.Load()) {
      ReadAll(config);
      config.Save();
    }
  } else {
    if (config.LoadDefaults(kc::fuzz::Text(rest))) ReadAll(config);
  }
  return 0;
}

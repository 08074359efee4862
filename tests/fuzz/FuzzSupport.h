#pragma once
// What the fuzz targets share: a machine folder of their own (made once, at
// start-up) and the input read as text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/core/Machine.h"
#include "platform/cp/CodePage.h"

namespace kc::fuzz {

// Makes a fresh machine folder under the temporary folder and points the
// platform layer at it; answers its path. Aborts when it cannot.
inline std::string UseFreshMachineFolder(const char* name) {
  std::string folder =
      (std::filesystem::temp_directory_path() / (std::string("kc-fuzz-") + name + "-XXXXXX"))
          .string();
  if (!::mkdtemp(folder.data())) std::abort();
  plat::test::UseMachineFolder(folder);
  return folder;
}

inline std::string Bytes(const uint8_t* data, size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

// The bytes read as UTF-8 (what is not UTF-8 is replaced, as every reader of
// outside text in the family does).
inline std::wstring Text(const std::string& bytes) {
  return plat::cp::Wide(bytes);
}

}  // namespace kc::fuzz

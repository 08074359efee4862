#pragma once
// The machine folder of an IPC benchmark run: a fresh temporary folder with
// a family key made for the run.

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/config/FamilyKey.h"
#include "platform/core/Machine.h"
#include "platform/core/Random.h"

namespace kc::bench {

// Makes the folder and its key and points the platform layer at it: its
// path, or empty when a step failed.
inline std::string UseFreshMachineWithKey(const char* name) {
  std::string folder =
      (std::filesystem::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
  if (!::mkdtemp(folder.data())) return std::string();
  plat::test::UseMachineFolder(folder);
  std::string key(plat::config::kFamilyKeyLength, ' ');
  unsigned char random[plat::config::kFamilyKeyLength];
  plat::random::Fill(random, sizeof random);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>('!' + random[i] % 94);
  if (!plat::config::CreateFamilyKey(key)) return std::string();
  return folder;
}

}  // namespace kc::bench

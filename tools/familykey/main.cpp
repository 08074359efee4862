// familykey: sets up the family key of a machine folder.
//
// When the machine folder ($KC_MACHINE, or the per-user default) has no key
// file, writes one with a fresh random key of 51 printable characters
// (mode 0600); an existing key is left as it is. The key itself is never
// printed.
//
//   familykey           create the key when missing
//   familykey --shared  the same, the new file owned by root in the group of
//                       the users allowed to use modems ("dialout"), mode 0640,
//                       so that the modem service and those users share it
//                       (run as root)
//   familykey --check   only tell whether a usable key is in place
//
// Exit status: 0 a usable key is in place, 1 there is none (or it cannot be
// used), 2 bad arguments.

#include <string.h>  // explicit_bzero
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/config/FamilyKey.h"
#include "platform/core/Error.h"
#include "platform/core/Random.h"

namespace {

// Characters of a generated key: printable ASCII without the space, so the
// key survives being copied by hand.
constexpr char kFirst = '!';
constexpr char kLast = '~';
constexpr unsigned kAlphabet = kLast - kFirst + 1;  // 94

void Wipe(std::string& text) {
  if (!text.empty()) explicit_bzero(&text[0], text.size());
  text.clear();
}

// A random key; every character equally likely (bytes beyond the largest
// multiple of the alphabet's size are drawn again).
bool GenerateKey(std::string& key) {
  constexpr unsigned kLimit = 256 / kAlphabet * kAlphabet;
  key.assign(plat::config::kFamilyKeyLength, ' ');
  unsigned char pool[64];
  size_t used = sizeof pool;
  bool ok = true;
  for (size_t i = 0; ok && i < key.size();) {
    if (used == sizeof pool) {
      ok = plat::random::Fill(pool, sizeof pool);
      used = 0;
      continue;
    }
    unsigned char byte = pool[used++];
    if (byte < kLimit) key[i++] = static_cast<char>(kFirst + byte % kAlphabet);
  }
  explicit_bzero(pool, sizeof pool);
  if (!ok) Wipe(key);
  return ok;
}

bool HasUsableKey(uint32_t& error) {
  std::string key;
  bool ok = plat::config::ReadFamilyKey(key);
  error = plat::GetLastError();
  Wipe(key);
  return ok;
}

int Usage() {
  std::fprintf(stderr, "usage: familykey [--check | --shared]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool checkOnly = false;
  bool shared = false;
  if (argc == 2 && std::strcmp(argv[1], "--check") == 0)
    checkOnly = true;
  else if (argc == 2 && std::strcmp(argv[1], "--shared") == 0)
    shared = true;
  else if (argc != 1)
    return Usage();

  const std::string path = plat::config::FamilyKeyPath();
  uint32_t error = 0;
  if (HasUsableKey(error)) {
    std::printf("The family key is in place: %s\n", path.c_str());
    return 0;
  }
  if (error != plat::err::kFileNotFound) {
    std::fprintf(stderr,
                 "The family key file %s cannot be used (error %u); it must hold 51 printable "
                 "characters and be readable by its owner only (mode 0600), or be root's with "
                 "mode 0640 in the group %s.\n",
                 path.c_str(), static_cast<unsigned>(error), plat::config::kFamilyKeyGroup);
    return 1;
  }
  if (checkOnly) {
    std::fprintf(stderr, "There is no family key: %s\n", path.c_str());
    return 1;
  }

  std::string key;
  if (!GenerateKey(key)) {
    std::fprintf(stderr, "No random bytes for the family key (error %u).\n",
                 static_cast<unsigned>(plat::GetLastError()));
    return 1;
  }
  bool created = plat::config::CreateFamilyKey(key, shared);
  error = plat::GetLastError();
  Wipe(key);
  if (created) {
    std::printf("Created the family key: %s\n", path.c_str());
    return 0;
  }
  if (error == plat::err::kAlreadyExists && HasUsableKey(error)) {
    // Another run made it in the meantime.
    std::printf("The family key is in place: %s\n", path.c_str());
    return 0;
  }
  std::fprintf(stderr, "Cannot create the family key file %s (error %u).\n", path.c_str(),
               static_cast<unsigned>(error));
  return 1;
}

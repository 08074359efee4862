#pragma once
// The family key: the one text of 51 printable ASCII characters that every
// program of the family keys its IPC cipher with. It is part of the
// installation's configuration, kept in the machine folder as
// "config/family.key", a regular file that only its owner may read or write
// (mode 0600 or stricter, owned by the reading user or by root), or, so that
// the modem service (root) and the users allowed to use modems share it, a
// file of root in the group kFamilyKeyGroup that the group may only read and
// others may neither read nor write (mode 0640 or stricter). The key is
// never built into a program: the installer, the familykey tool or a test
// writes the file.
//
// Whoever holds the key text wipes it once the cipher is keyed; nothing of
// it goes into a log.
//
// Faults honoured (plat::test::FailNext): "config.ReadFamilyKey",
// "config.CreateFamilyKey".

#include <cstddef>
#include <cstdint>
#include <string>

namespace plat::config {

constexpr const char* kFamilyKeyFile = "config/family.key";
constexpr size_t kFamilyKeyLength = 51;
// The group of the users allowed to use modems (Debian's).
constexpr const char* kFamilyKeyGroup = "dialout";

// The key file's path in the current machine folder.
std::string FamilyKeyPath();

// True when `key` has the form of a family key: 51 printable ASCII
// characters (space to "~").
bool IsFamilyKeyText(const std::string& key);

// Reads the key into `key`. One line end after the key is allowed. False,
// `key` empty and the last error set when the file is missing (2), is not a
// regular file, is a symbolic link, belongs to another user or may be read
// or written by the group or others (5; a group that may only read is
// accepted for a file of root in kFamilyKeyGroup), or does not hold a family key
// (13). Nothing read is left behind in memory.
bool ReadFamilyKey(std::string& key);

// What tells one state of the key file from another without reading it:
// the file's device and inode, size, type and mode, owner and its times of
// last modification and last change (in nanoseconds). Replacing the file,
// writing it, changing its mode or its times gives a different stamp, except
// a write within the same tick of the file system's clock as the last one;
// so a stamp is `settled` only when the file was last modified at least
// kFamilyKeySettleSeconds before the stamp was taken.
struct FamilyKeyStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  uint32_t mode = 0;
  uint32_t owner = 0;
  int64_t modifiedNs = 0;
  int64_t changedNs = 0;
  bool settled = false;

  // The same state of the file (`settled` aside).
  bool SameFile(const FamilyKeyStamp& other) const;
};
constexpr int64_t kFamilyKeySettleSeconds = 2;

// ReadFamilyKey, which also answers the stamp of the file it read.
bool ReadFamilyKey(std::string& key, FamilyKeyStamp& stamp);

// The stamp of the key file as it stands now (no link followed, nothing
// read): false with the last error set when the file cannot be looked at
// (2 when it is missing). Honours the "config.ReadFamilyKey" fault, as it
// stands in for a read.
bool StampFamilyKey(FamilyKeyStamp& stamp);
// The same, answering in `path` the key file's path it looked at (the
// machine folder is not made for the look: one call of the system in all).
bool StampFamilyKey(FamilyKeyStamp& stamp, std::string& path);

// Creates the key file with `key` (mode 0600; with `shared` owned by root in
// kFamilyKeyGroup with mode 0640, which needs root) when there is none: false
// with 183 when the file already exists, with 13 when `key` is not a family
// key, with 1168 when the system has no kFamilyKeyGroup, or with the error
// of the failed file call. The file appears whole or not at all.
bool CreateFamilyKey(const std::string& key, bool shared = false);

}  // namespace plat::config

namespace plat::test {
// Writes (or replaces) the key file with `text` as it stands, mode 0600.
// The text is not checked, so tests can store malformed keys.
bool WriteFamilyKey(const std::string& text);
// Sets the key file's time of last modification `seconds` back (its time of
// last change becomes now).
bool BackdateFamilyKey(int64_t seconds);
}  // namespace plat::test

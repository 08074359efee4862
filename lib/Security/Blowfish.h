#pragma once
// The cipher of encrypted IPC messages: Blowfish (64-bit blocks, 16 rounds,
// the published tables from the hexadecimal digits of pi), each 8-byte block
// enciphered on its own (ECB) with its two halves read as little-endian
// 32-bit words. Texts are filled up with zero bytes to whole blocks (the fill
// is not removed on deciphering) and carried as Base64.
//
// Every program of the family keys the cipher with the same text, the
// family key, which the installation keeps in its configuration
// (plat::config::ReadFamilyKey); FromFamilyKey builds a cipher from it.
//
// Copies of a Blowfish share one keyed state. A cipher object belongs to the
// thread that made it; the IPC layer makes one per message.

#include <cstddef>
#include <memory>
#include <string>

namespace KC::Security {

namespace Impl {
class Blowfish;
}

class Blowfish {
 public:
  // Loads the initial tables and, when `key` is not empty, runs the key
  // schedule with its UTF-8 bytes. The key text and every copy made of it
  // here are wiped before the constructor returns; pass the key with
  // std::move to have the caller's text wiped too.
  explicit Blowfish(std::wstring key);

  // A cipher keyed with the installation's family key. Throws KC::Exception
  // (after a log entry) when the key cannot be read. The key text is wiped
  // after the key schedule and never logged. The key file is read again only
  // when it has changed (plat::config::FamilyKeyStamp): otherwise the cipher
  // starts from a copy of the schedule made when it was last read.
  static Blowfish FromFamilyKey();

  // A cipher keyed with `key` as raw bytes (no text conversion); the bytes
  // are wiped after the key schedule. An empty key leaves the initial
  // tables in place.
  static Blowfish FromKeyBytes(std::string key);

  // Encipher or decipher `buffer` in place, block by block. `size` must be a
  // multiple of 8; otherwise the buffer stays as it is, one log entry is
  // written and the answer is false.
  bool Encrypt(unsigned char* buffer, size_t size) const;
  bool Decrypt(unsigned char* buffer, size_t size) const;

  // `bytes` filled up with zero bytes to whole blocks, enciphered and
  // Base64-encoded. Empty in, empty out; empty too when the working buffer
  // cannot be allocated.
  std::string EncryptToBase64(const std::string& bytes) const;
  // The same for the `size` bytes at `bytes`, appended to `out`: false (and
  // `out` as it was) when the working buffer cannot be allocated.
  bool AppendEncryptedBase64(const char* bytes, size_t size, std::string& out) const;
  // `text` Base64-decoded, filled up with zero bytes to whole blocks and
  // deciphered; all of the bytes, the zero fill included. Empty in, empty
  // out; empty too when the working buffer cannot be allocated.
  std::string DecryptFromBase64(const std::string& text) const;
  // The same for the `size` characters at `text`.
  std::string DecryptFromBase64(const char* text, size_t size) const;

 private:
  struct FromBytes {};
  Blowfish(FromBytes, std::string& key);
  explicit Blowfish(std::shared_ptr<Impl::Blowfish> keyed);

  std::shared_ptr<Impl::Blowfish> m_impl;
};

}  // namespace KC::Security

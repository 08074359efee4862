/*
 * Gives registry tests a fixture that sets the machine's profile and reads or writes single values
 * by path. Each helper opens its own handle, passes the optional `view` flags on to the store and
 * closes the handle on return, so no handle outlives a call. Errors come back as the store's
 * codes, not as test failures.
 */
#pragma once
// Helpers of the registry store's tests.

#include <string>

#include "platform/reg/Registry.h"
#include "platform/sys/SysInfo.h"
#include "tests/support/Support.h"

namespace regtest {

using plat::reg::HKEY;

// A handle closed at the end of the scope.
struct Key {
  HKEY h = plat::reg::kNull;
  Key() = default;
  // A copy would close the same handle a second time.
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    if (h) plat::reg::CloseKey(h);
  }
};

class RegistryTest : public kc::test::MachineTest {
 protected:
  // The machine: a 64-bit OS or not, the process 32-bit or not, elevated or not.
  static void Scene(bool os64, bool process32, bool elevated) {
    // Changes a copy of the current profile, so the fields not named here, such as the version,
    // keep their values.
    plat::sys::Profile p = plat::test::GetProfile();
    p.is64BitOs = os64;
    p.is32BitProcess = process32;
    p.elevated = elevated;
    plat::test::SetProfile(p);
  }
  static void Elevate(bool on) {
    plat::sys::Profile p = plat::test::GetProfile();
    p.elevated = on;
    plat::test::SetProfile(p);
  }

  std::string StorePath() const { return Machine() + "/registry.db"; }

  // Creates the key and writes one value.
  static long Put(HKEY root, const std::wstring& path, const std::wstring& name, uint32_t type,
                  const std::string& bytes, uint32_t view = 0) {
    Key k;
    long rc = plat::reg::CreateKey(root, path, plat::reg::kWrite | view, &k.h);
    if (rc) return rc;
    return plat::reg::SetValue(k.h, name, type, bytes.data(), static_cast<uint32_t>(bytes.size()));
  }
  static long PutDword(HKEY root, const std::wstring& path, const std::wstring& name,
                       uint32_t value, uint32_t view = 0) {
    std::string b(reinterpret_cast<const char*>(&value), 4);
    return Put(root, path, name, plat::reg::kDword, b, view);
  }

  // Opens the key and reads one value whole.
  static long Get(HKEY root, const std::wstring& path, const std::wstring& name, uint32_t* type,
                  std::string* bytes, uint32_t view = 0) {
    Key k;
    long rc = plat::reg::OpenKey(root, path, plat::reg::kRead | view, &k.h);
    if (rc) return rc;
    // The first query, without a buffer, only fetches the size.
    uint32_t size = 0;
    rc = plat::reg::QueryValue(k.h, name, type, nullptr, &size);
    if (rc) return rc;
    std::string data(size, '\0');
    rc = plat::reg::QueryValue(k.h, name, type, size ? &data[0] : nullptr, &size);
    // Cut to the size the second query reports; `bytes` is left alone on failure.
    if (rc == 0 && bytes) *bytes = data.substr(0, size);
    return rc;
  }
  static uint32_t GetDword(HKEY root, const std::wstring& path, const std::wstring& name,
                           uint32_t view = 0, long* rcOut = nullptr) {
    uint32_t type = 0;
    std::string b;
    long rc = Get(root, path, name, &type, &b, view);
    if (rcOut) *rcOut = rc;
    uint32_t v = 0;
    // A failed read or a value not 4 bytes long gives 0, so `rcOut` is needed to tell a missing
    // value from a stored 0.
    if (rc == 0 && b.size() == 4) std::copy(b.begin(), b.end(), reinterpret_cast<char*>(&v));
    return v;
  }
  static bool KeyExists(HKEY root, const std::wstring& path, uint32_t view = 0) {
    Key k;
    return plat::reg::OpenKey(root, path, plat::reg::kRead | view, &k.h) == 0;
  }
};

// The bytes are in the host's order: 4455 is 67 11 00 00 in hex on a little-endian machine.
inline std::string Dword(uint32_t v) {
  return std::string(reinterpret_cast<const char*>(&v), 4);
}

}  // namespace regtest

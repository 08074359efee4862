#include "platform/dl/Library.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/core/Error.h"
#include "platform/core/Fault.h"

namespace plat::dl {

namespace Impl {
struct Library {
  void* handle = nullptr;
  ~Library() {
    if (handle) ::dlclose(handle);
  }
};
}  // namespace Impl

namespace {

// Owned by root or by us, and writable by nobody else.
bool OwnedSafely(const struct stat& st) {
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The real path of a library that passes the checks, or empty with the
// reason in `code`.
std::string TrustedRealPath(const std::string& path, uint32_t& code) {
  code = err::kSuccess;
  if (path.empty() || path[0] != '/') {
    code = err::kInvalidParameter;
    return {};
  }
  char real[PATH_MAX];
  struct stat st {};
  if (!::realpath(path.c_str(), real) || ::stat(real, &st) != 0) {
    code = err::kModNotFound;
    return {};
  }
  std::string file(real);
  std::string folder = file.substr(0, file.find_last_of('/'));
  if (folder.empty()) folder = "/";
  struct stat dir {};
  if (!S_ISREG(st.st_mode) || !OwnedSafely(st) || ::stat(folder.c_str(), &dir) != 0 ||
      !OwnedSafely(dir)) {
    code = err::kAccessDenied;
    return {};
  }
  return file;
}

}  // namespace

bool IsTrustedFile(const std::string& path, uint32_t* error) {
  uint32_t code = 0;
  bool trusted = !TrustedRealPath(path, code).empty();
  if (error) *error = code;
  return trusted;
}

Library Load(const std::string& path) {
  uint32_t code = 0;
  if (fault::Take("dl.Load", code)) {
    SetLastError(code);
    return nullptr;
  }
  // The checked real path is what gets loaded: the folder cannot change
  // under us, since only its owner may write it.
  std::string real = TrustedRealPath(path, code);
  if (real.empty()) {
    SetLastError(code);
    return nullptr;
  }
  void* handle = ::dlopen(real.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    SetLastError(err::kModNotFound);
    return nullptr;
  }
  auto library = std::make_shared<Impl::Library>();
  library->handle = handle;
  SetLastError(err::kSuccess);
  return library;
}

void* Symbol(const Library& library, const char* name) {
  if (!library || !name) {
    SetLastError(err::kProcNotFound);
    return nullptr;
  }
  void* address = ::dlsym(library->handle, name);
  SetLastError(address ? err::kSuccess : err::kProcNotFound);
  return address;
}

}  // namespace plat::dl

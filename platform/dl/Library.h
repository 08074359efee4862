#pragma once
// Shared libraries of other makers (a modem maker's connection library, for
// example), loaded at run time by absolute path, in the manner of
// LoadLibrary / GetProcAddress / FreeLibrary.
//
// A library runs with the rights of the program that loads it, so only a
// library that nobody but its owner can have changed is loaded: the file's
// real path (symbolic links resolved) must be a regular file, and the file
// and the folder that holds it must belong to root or to the program's own
// user and must not be writable by their group or by others. Anything else
// is refused before the library's code is mapped.
//
// Faults (plat::test::FailNext): "dl.Load".

#include <cstdint>
#include <memory>
#include <string>

namespace plat::dl {

namespace Impl {
struct Library;
}

// A loaded library; it stays loaded while a copy of the handle lives.
using Library = std::shared_ptr<Impl::Library>;

// Loads the library at `path` (absolute, UTF-8). Null on failure, with the
// thread's last error (plat::err) set:
//   87  the path is empty or not absolute;
//   126 no such file, or the file is not a library the loader accepts;
//   5   the file or its folder may have been changed by someone else (owner
//       other than root or this user, group- or world-writable), or the
//       file is not a regular file.
Library Load(const std::string& path);

// The address of the exported symbol `name`; null (last error 127) when the
// library has none or `library` is null.
void* Symbol(const Library& library, const char* name);

// The symbol as a function pointer of type F; null as Symbol.
template <typename F>
F Function(const Library& library, const char* name) {
  return reinterpret_cast<F>(Symbol(library, name));
}

// Whether `path` passes the checks Load makes (without loading it); the
// reason of a refusal goes into `error` (a plat::err number).
bool IsTrustedFile(const std::string& path, uint32_t* error = nullptr);

}  // namespace plat::dl

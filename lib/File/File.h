#pragma once
// File functions: existence tests, reading a whole text file whatever its
// encoding, writing bytes to a file, the executable's path and folder, the
// special folders and folders that every user of the PC may use.
//
// They never throw: a failure is one log entry and a false or empty result.

#include <memory>
#include <string>

#include "platform/sec/Security.h"

namespace KC::File {

// Our security attributes record: the descriptor of the folders and files
// created with it (null: default security) and whether handles are
// inherited. The record owns its descriptor.
struct SecurityAttributes {
  std::shared_ptr<plat::sec::Acl> securityDescriptor;
  bool inheritHandle = false;
};

// True when the path names a file or a folder.
bool Exists(const std::wstring& path);
// True when the path names a folder.
bool IsDirectory(const std::wstring& path);

// The whole file as text. A byte-order mark at its start tells the encoding
// (UTF-8 EF BB BF, UTF-16 little-endian FF FE, UTF-16 big-endian FE FF); a
// file without one is read as UTF-8. UTF-16 text ends at its first zero
// character. Empty when the file cannot be read (logged).
std::wstring ReadFileText(const std::wstring& path);

// Replaces the file with the bytes: either the whole new content is there
// afterwards or the old file is left as it was. False on any failure.
bool WriteDataToFile(const std::wstring& path, const std::string& data);

// The running program's full path, and its folder without a trailing "/".
// In a library this is the program that loaded it.
std::wstring GetExecutablePath();
std::wstring GetExecutableDirectory();

// The special folder of a CSIDL value (plat::shell), empty on failure.
std::wstring GetSystemFolder(int csidl);

// Fills the record with the all-users descriptor.
bool CreateCommonUserDACL(SecurityAttributes* attributes);

// Creates the folder and every missing parent with the all-users
// descriptor. False (and logged) on failure, also when the folder exists
// already: callers that only need it to exist test Exists first.
bool CreateCommonUserDirectory(const std::wstring& path);

}  // namespace KC::File

#pragma once
// Security descriptors of the family, mapped to POSIX modes.
//
// The family describes folder and file permissions with SDDL texts. Here a
// descriptor becomes the modes of the folders and files created with it. The
// owner always has full access; a descriptor that lets other users (Everyone,
// Users, Authenticated Users) read gives them read and traverse rights. Write
// access is never handed to other users: no folder or file is created
// group- or world-writable, whatever the SDDL text grants.
//
// "Default security" is a null `const Acl*`: folders 0755 and files 0644,
// further narrowed by the process's umask.
//
// Faults: "sec.ConvertStringSecurityDescriptor".

#include <cstdint>
#include <string>

namespace plat::sec {

struct Acl {
  uint32_t folderMode = 0700;
  uint32_t fileMode = 0600;
  std::wstring sddl;  // the text it was built from, for the log
};

// The all-users descriptor of the family's shared folders (log folders,
// common application data): owner full access, everyone else read and
// traverse (folders 0755, files 0644).
extern const wchar_t* const kCommonUserSddl;
Acl CommonUserAcl();

// Builds a descriptor from an SDDL text of the form "D:(A;flags;rights;;;SID)...".
// False with the last error 1336 (invalid ACL) when the text is not a DACL
// of allow entries.
bool ConvertStringSecurityDescriptor(const std::wstring& sddl, Acl& out);

}  // namespace plat::sec

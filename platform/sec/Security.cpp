#include "platform/sec/Security.h"

#include <vector>

#include "platform/core/Error.h"
#include "platform/core/Fault.h"

namespace plat::sec {

const wchar_t* const kCommonUserSddl =
    L"D:(A;OICI;GRGX;;;WD)(A;OICI;GA;;;SY)(A;OICI;GA;;;AU)(A;OICI;GRGWGX;;;BU)(A;OICI;GA;;;BA)";

namespace {
constexpr uint32_t kInvalidAcl = 1336;  // ERROR_INVALID_ACL

// Splits "a;b;c" into its fields, empty ones kept.
std::vector<std::wstring> Fields(const std::wstring& ace) {
  std::vector<std::wstring> out;
  size_t pos = 0;
  for (;;) {
    size_t next = ace.find(L';', pos);
    out.push_back(ace.substr(pos, next == std::wstring::npos ? std::wstring::npos : next - pos));
    if (next == std::wstring::npos) break;
    pos = next + 1;
  }
  return out;
}

// Rights that let a reader see the content: generic read or all, file read
// or all, or the hexadecimal / named masks that include them.
bool GrantsRead(const std::wstring& rights) {
  for (size_t i = 0; i + 1 < rights.size(); i += 2) {
    std::wstring r = rights.substr(i, 2);
    if (r == L"GR" || r == L"GA" || r == L"FR" || r == L"FA") return true;
    if (r == L"0x" || r == L"0X") return true;  // a numeric mask: take it as reading
  }
  return false;
}

bool IsOtherUsers(const std::wstring& sid) {
  return sid == L"WD" || sid == L"BU" || sid == L"AU" || sid == L"IU";
}
}  // namespace

Acl CommonUserAcl() {
  Acl acl;
  acl.folderMode = 0755;
  acl.fileMode = 0644;
  acl.sddl = kCommonUserSddl;
  return acl;
}

bool ConvertStringSecurityDescriptor(const std::wstring& sddl, Acl& out) {
  uint32_t code = 0;
  if (plat::fault::Take("sec.ConvertStringSecurityDescriptor", code)) {
    SetLastError(code);
    return false;
  }
  if (sddl.compare(0, 2, L"D:") != 0) {
    SetLastError(kInvalidAcl);
    return false;
  }
  bool othersRead = false;
  size_t pos = 2;
  // Optional DACL flags ("P", "AI", ...) before the first entry.
  while (pos < sddl.size() && sddl[pos] != L'(') ++pos;
  while (pos < sddl.size()) {
    if (sddl[pos] != L'(') {
      SetLastError(kInvalidAcl);
      return false;
    }
    size_t close = sddl.find(L')', pos);
    if (close == std::wstring::npos) {
      SetLastError(kInvalidAcl);
      return false;
    }
    std::vector<std::wstring> f = Fields(sddl.substr(pos + 1, close - pos - 1));
    if (f.size() != 6 || (f[0] != L"A" && f[0] != L"D")) {
      SetLastError(kInvalidAcl);
      return false;
    }
    if (f[0] == L"A" && IsOtherUsers(f[5]) && GrantsRead(f[2])) othersRead = true;
    pos = close + 1;
  }
  out.folderMode = othersRead ? 0755 : 0700;
  out.fileMode = othersRead ? 0644 : 0600;
  out.sddl = sddl;
  SetLastError(0);
  return true;
}

}  // namespace plat::sec

// regtool: reads and writes the simulated registry of the machine folder
// ($KC_MACHINE) from the command line, for tests and debugging.
//
//   regtool [--32|--64] get     KEY [NAME]            prints the value's data
//   regtool [--32|--64] type    KEY [NAME]            prints the value's type
//   regtool [--32|--64] set     KEY NAME TYPE [DATA...]
//   regtool [--32|--64] create  KEY
//   regtool [--32|--64] del     KEY NAME              deletes a value
//   regtool [--32|--64] delkey  KEY                   deletes a key without sub-keys
//   regtool [--32|--64] deltree KEY                   deletes a key and all below it
//   regtool [--32|--64] list    KEY                   "key<TAB>name" and
//                                                     "value<TAB>name<TAB>type<TAB>data" lines
//
// KEY starts with a root: HKLM, HKCU, HKCR, HKU (or the HKEY_... names),
// e.g. HKLM\SOFTWARE\Tarvel\ModemSvc. An empty NAME ("") is the default
// value. TYPE: sz, expand_sz, multi_sz (one DATA per string), dword, qword
// (decimal or 0x hex), binary (hex digits), none. --32 and --64 choose the
// registry view; without them the process's view of the profile applies.
//
// Exit status: the Windows error number of the failing call (0 on success),
// also written to standard error as "error N" (a status above 255 reaches the
// shell cut to its low byte; the text has it whole).

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/cp/CodePage.h"
#include "platform/reg/Registry.h"

namespace reg = plat::reg;

namespace {

constexpr int kUsage = 87;  // ERROR_INVALID_PARAMETER

struct TypeName {
  const char* name;
  uint32_t type;
};
constexpr TypeName kTypes[] = {{"none", reg::kNone},          {"sz", reg::kSz},
                               {"expand_sz", reg::kExpandSz}, {"binary", reg::kBinary},
                               {"dword", reg::kDword},        {"multi_sz", reg::kMultiSz},
                               {"qword", reg::kQword}};

std::string TypeText(uint32_t type) {
  for (const auto& t : kTypes)
    if (t.type == type) return t.name;
  return "type" + std::to_string(type);
}

int Usage() {
  std::fprintf(stderr,
               "usage: regtool [--32|--64] get|type KEY [NAME]\n"
               "       regtool [--32|--64] set KEY NAME TYPE [DATA...]\n"
               "       regtool [--32|--64] create|delkey|deltree|list KEY\n"
               "       regtool [--32|--64] del KEY NAME\n");
  return kUsage;
}

int Fail(long code, const char* what) {
  std::fprintf(stderr, "%s: error %ld\n", what, code);
  return static_cast<int>(code);
}

bool SplitKey(const std::string& arg, reg::HKEY& root, std::wstring& path) {
  std::string head = arg.substr(0, arg.find('\\'));
  std::string rest = head.size() < arg.size() ? arg.substr(head.size() + 1) : std::string();
  for (auto& c : head) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (head == "HKLM" || head == "HKEY_LOCAL_MACHINE")
    root = reg::kLocalMachine;
  else if (head == "HKCU" || head == "HKEY_CURRENT_USER")
    root = reg::kCurrentUser;
  else if (head == "HKCR" || head == "HKEY_CLASSES_ROOT")
    root = reg::kClassesRoot;
  else if (head == "HKU" || head == "HKEY_USERS")
    root = reg::kUsers;
  else
    return false;
  path = plat::cp::Wide(rest);
  return true;
}

bool ParseNumber(const std::string& text, uint64_t max, uint64_t& out) {
  if (text.empty() || text[0] == '-') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (errno || *end || v > max) return false;
  out = v;
  return true;
}

bool ParseHex(const std::string& text, std::string& out) {
  std::string digits;
  for (char c : text)
    if (!std::isspace(static_cast<unsigned char>(c)) && c != ':' && c != ',') digits += c;
  if (digits.size() % 2) return false;
  for (size_t i = 0; i < digits.size(); i += 2) {
    char* end = nullptr;
    std::string pair = digits.substr(i, 2);
    long v = std::strtol(pair.c_str(), &end, 16);
    if (*end || !std::isxdigit(static_cast<unsigned char>(pair[0]))) return false;
    out.push_back(static_cast<char>(v));
  }
  return true;
}

std::string Hex(const std::string& bytes) {
  std::string out;
  char buf[4];
  for (unsigned char b : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

std::string DataText(uint32_t type, const std::string& data) {
  auto le = [&](size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i)
      v |= static_cast<uint64_t>(static_cast<unsigned char>(data[i])) << (8 * i);
    return std::to_string(v);
  };
  switch (type) {
    case reg::kSz:
    case reg::kExpandSz:
      return plat::cp::Utf8(reg::DecodeString(data.data(), static_cast<uint32_t>(data.size())));
    case reg::kMultiSz: {
      // Strings one per line, up to the empty string that ends the list.
      std::string out;
      size_t at = 0;
      while (at + 1 < data.size()) {
        std::wstring s =
            reg::DecodeString(data.data() + at, static_cast<uint32_t>(data.size() - at));
        if (s.empty()) break;
        if (!out.empty()) out += "\n";
        out += plat::cp::Utf8(s);
        at += (plat::cp::ToUtf16(s).size() + 1) * 2;
      }
      return out;
    }
    case reg::kDword:
      if (data.size() == 4) return le(4);
      break;
    case reg::kQword:
      if (data.size() == 8) return le(8);
      break;
  }
  return Hex(data);
}

long Read(reg::HKEY key, const std::wstring& name, uint32_t& type, std::string& data) {
  uint32_t size = 0;
  long rc = reg::QueryValue(key, name, &type, nullptr, &size);
  while (rc == 0) {
    data.resize(size);
    rc = reg::QueryValue(key, name, &type, data.empty() ? nullptr : &data[0], &size);
    if (rc == 234) continue;  // it grew in between
    data.resize(size);
    break;
  }
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t view = 0;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--32")
      view = reg::kWow64_32Key;
    else if (a == "--64")
      view = reg::kWow64_64Key;
    else
      args.push_back(a);
  }
  if (args.size() < 2) return Usage();
  const std::string& cmd = args[0];
  reg::HKEY root;
  std::wstring path;
  if (!SplitKey(args[1], root, path)) {
    std::fprintf(stderr, "regtool: unknown root in %s\n", args[1].c_str());
    return Usage();
  }
  std::wstring name = args.size() > 2 ? plat::cp::Wide(args[2]) : std::wstring();
  reg::HKEY key = reg::kNull;
  long rc;

  if (cmd == "get" || cmd == "type") {
    if (args.size() > 3) return Usage();
    if ((rc = reg::OpenKey(root, path, reg::kRead | view, &key)) != 0) return Fail(rc, "open");
    uint32_t type = 0;
    std::string data;
    rc = Read(key, name, type, data);
    reg::CloseKey(key);
    if (rc != 0) return Fail(rc, "query");
    std::printf("%s\n", (cmd == "get" ? DataText(type, data) : TypeText(type)).c_str());
    return 0;
  }

  if (cmd == "set") {
    if (args.size() < 4) return Usage();
    const std::string& typeName = args[3];
    std::vector<std::string> values(args.begin() + 4, args.end());
    uint32_t type = ~0u;
    for (const auto& t : kTypes)
      if (typeName == t.name) type = t.type;
    std::string data;
    uint64_t n;
    bool ok = true;
    switch (type) {
      case reg::kSz:
      case reg::kExpandSz:
        ok = values.size() <= 1;
        data = reg::EncodeString(plat::cp::Wide(values.empty() ? "" : values[0]));
        break;
      case reg::kMultiSz:
        for (const auto& v : values) {
          std::string one = reg::EncodeString(plat::cp::Wide(v));
          ok = ok && one.size() > 2;  // an empty string would end the list
          data += one;
        }
        data.append(2, '\0');
        break;
      case reg::kDword:
      case reg::kQword: {
        size_t width = type == reg::kDword ? 4 : 8;
        ok = values.size() == 1 && ParseNumber(values[0], width == 4 ? 0xFFFFFFFFu : ~0ull, n);
        for (size_t i = 0; ok && i < width; ++i) data.push_back(static_cast<char>(n >> (8 * i)));
        break;
      }
      case reg::kBinary:
        for (const auto& v : values) ok = ok && ParseHex(v, data);
        break;
      case reg::kNone:
        ok = values.empty();
        break;
      default:
        ok = false;
    }
    if (!ok) return Usage();
    if ((rc = reg::CreateKey(root, path, reg::kWrite | view, &key)) != 0) return Fail(rc, "create");
    rc = reg::SetValue(key, name, type, data.data(), static_cast<uint32_t>(data.size()));
    reg::CloseKey(key);
    return rc ? Fail(rc, "set") : 0;
  }

  if (cmd == "create") {
    if (args.size() != 2) return Usage();
    bool created = false;
    if ((rc = reg::CreateKey(root, path, reg::kRead | view, &key, &created)) != 0)
      return Fail(rc, "create");
    reg::CloseKey(key);
    std::printf("%s\n", created ? "created" : "exists");
    return 0;
  }

  if (cmd == "del") {
    if (args.size() != 3) return Usage();
    if ((rc = reg::OpenKey(root, path, reg::kSetValue | view, &key)) != 0) return Fail(rc, "open");
    rc = reg::DeleteValue(key, name);
    reg::CloseKey(key);
    return rc ? Fail(rc, "delete") : 0;
  }

  if (cmd == "delkey" || cmd == "deltree") {
    if (args.size() != 2 || path.empty()) return Usage();
    rc = cmd == "delkey" ? reg::DeleteKeyEx(root, path, view) : reg::DeleteTree(root, path, view);
    return rc ? Fail(rc, "delete") : 0;
  }

  if (cmd == "list") {
    if (args.size() != 2) return Usage();
    if ((rc = reg::OpenKey(root, path, reg::kRead | view, &key)) != 0) return Fail(rc, "open");
    std::wstring item;
    for (uint32_t i = 0; (rc = reg::EnumKey(key, i, &item)) == 0; ++i)
      std::printf("key\t%s\n", plat::cp::Utf8(item).c_str());
    if (rc == 259) {
      uint32_t type;
      for (uint32_t i = 0; (rc = reg::EnumValue(key, i, &item, &type)) == 0; ++i) {
        std::string data;
        long r = Read(key, item, type, data);
        std::printf("value\t%s\t%s\t%s\n", plat::cp::Utf8(item).c_str(), TypeText(type).c_str(),
                    r == 0 ? DataText(type, data).c_str() : "?");
      }
    }
    reg::CloseKey(key);
    return rc == 259 ? 0 : Fail(rc, "enumerate");
  }

  return Usage();
}

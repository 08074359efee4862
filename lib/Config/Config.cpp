// Keeps named text values in two ordered maps, a primary one that goes to and from an XML file and
// a secondary one of defaults. Text read from the file or passed in is parsed into a temporary map
// first and merged under the map lock only once it has parsed. Typed getters all go through the
// string lookup and convert the text on each call, so nothing parsed is cached. A save works on a
// snapshot of the primary map, and the file time remembered by loads and saves decides whether a
// later reload reads again. Where both mutexes are needed, `io` is taken before `lock`.
#define KC_SOURCE_FILE L"..\\..\\Config\\Config"
#include "lib/Config/Config.h"

#include <locale.h>  // newlocale
#include <stdlib.h>  // strtof_l

#include <atomic>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/format.hpp>
#include <climits>
#include <mutex>

#include "lib/File/File.h"
#include "lib/Logging/Logger.h"
#include "lib/String/String.h"
#include "platform/core/Error.h"
#include "platform/cp/CodePage.h"
#include "platform/fs/FileSystem.h"
#include "platform/sec/Security.h"

namespace Halvo {

namespace {

// Orders keys as UTF-16 code units compare: characters beyond the BMP (a
// surrogate pair, D800-DFFF) sort before U+E000-U+FFFF.
struct Utf16Less {
  // Lifts U+E000-U+FFFF above the highest code point: U+E000 ranks as 0x20E000, so U+1F600
  // (0x1F600) sorts before it, as its surrogate D83D would.
  static uint32_t Rank(wchar_t c) {
    auto v = static_cast<uint32_t>(c);
    return v >= 0xE000 && v <= 0xFFFF ? v + 0x200000 : v;
  }
  bool operator()(const std::wstring& a, const std::wstring& b) const {
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
      if (a[i] == b[i]) continue;
      return Rank(a[i]) < Rank(b[i]);
    }
    return a.size() < b.size();
  }
};

using Map = std::map<std::wstring, std::wstring, Utf16Less>;

std::mutex g_hookLock;
std::function<void()> g_saveHook;

// The hook is copied under the lock and called outside it, so a hook may itself call SetSaveHook
// without deadlocking.
void RunSaveHook() {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> hold(g_hookLock);
    hook = g_saveHook;
  }
  if (hook) hook();
}

// Reads a settings text: Config -> Vars -> every Var, id attribute and text.
// False (and `out` untouched) for an empty text or one that is not
// well-formed: half a file must not pass for the settings.
bool ParseSettings(const std::wstring& text, Map& out, const wchar_t* function) {
  if (text.empty()) return false;
  std::string utf8 = plat::cp::Utf8(text);
  pugi::xml_document doc;
  // Text that is only blanks is kept when it is a value ("<Var id="x"> </Var>"),
  // so that such a value reads back as it was saved.
  pugi::xml_parse_result result =
      doc.load_buffer(utf8.data(), utf8.size(), pugi::parse_default | pugi::parse_ws_pcdata_single,
                      pugi::encoding_utf8);
  // The log gets the parser's description and byte offset, not the text, because values may be
  // private.
  if (!result) {
    KC::Logging::Logger().TraceCoreError(
        KC_HERE(function), (boost::wformat(L"Could not parse settings. Error: %1% at offset %2%") %
                            plat::cp::Wide(result.description()) % result.offset)
                               .str());
    return false;
  }
  Map read;
  // A missing Config or Vars element gives an empty loop, so well-formed XML of another shape
  // succeeds with no entries. When an id occurs twice, the later Var wins.
  for (pugi::xml_node var : doc.child("Config").child("Vars").children("Var"))
    read[plat::cp::Wide(var.attribute("id").value())] = plat::cp::Wide(var.text().get());
  for (auto& entry : read) out[entry.first] = std::move(entry.second);
  return true;
}

// Works on its own copy, so the stored value keeps its real control characters. A line feed
// between "a" and "b" becomes four characters: a, backslash, n, b.
std::wstring Escape(std::wstring value) {
  KC::String::ReplaceAll(value, L"\r", L"\\r");
  KC::String::ReplaceAll(value, L"\n", L"\\n");
  KC::String::ReplaceAll(value, L"\t", L"\\t");
  return value;
}

// Created once on first use and kept for the life of the process. It pins the decimal point to "."
// whatever locale the process has set.
locale_t CLocale() {
  static locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return c;
}

bool IsCSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Whole text: optional sign and at least one digit, nothing else, in range.
int ParseWholeInt(const std::string& text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size()) return 0;
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return 0;
    value = value * 10 + (text[i] - '0');
    // The bound is one above INT_MAX so that "-2147483648" gets through; the check after the sign
    // then rejects a positive 2147483648. Stopping here also keeps the 64-bit value from
    // overflowing on long digit strings.
    if (value > static_cast<int64_t>(INT_MAX) + 1) return 0;
  }
  if (negative) value = -value;
  if (value < INT_MIN || value > INT_MAX) return 0;
  return static_cast<int>(value);
}

// The leading integer, as atoi reads it; saturated at the limits.
int ParseLeadingInt(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && IsCSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // Capped rather than stopped: further digits leave it at 2147483648, which ends as INT_MAX, or
    // as INT_MIN after a minus sign.
    if (value > static_cast<int64_t>(INT_MAX) + 1) value = static_cast<int64_t>(INT_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

}  // namespace

namespace Impl {

class Config {
 public:
  std::mutex lock;  // the two maps, the path and the remembered time
  std::mutex io;    // one load or save at a time
  // A count, not a flag, because several saves can be pending at once, one writing and others
  // waiting for `io`.
  std::atomic<int> busy{0};
  // 0 stands for a time that is not known, so a readable nonzero time counts as a change.
  uint64_t lastWriteTime = 0;
  Map primary;
  Map secondary;
  std::wstring path;

  // Takes `lock` itself, and the mutex is not recursive, so it must not be called with `lock`
  // held.
  std::wstring Path() {
    std::lock_guard<std::mutex> hold(lock);
    return path;
  }

  // Under `lock`.
  bool Find(const std::wstring& key, std::wstring& value) const {
    if (key.empty()) return false;
    auto it = primary.find(key);
    if (it == primary.end()) {
      it = secondary.find(key);
      if (it == secondary.end()) return false;
    }
    value = it->second;
    return true;
  }
};

}  // namespace Impl

namespace {
// Counts a save for its whole scope, so each way out of Save, failures and exceptions included,
// lowers the count again.
class BusyGuard {
 public:
  explicit BusyGuard(std::atomic<int>& busy) : m_busy(busy) { ++m_busy; }
  ~BusyGuard() { --m_busy; }
  BusyGuard(const BusyGuard&) = delete;
  BusyGuard& operator=(const BusyGuard&) = delete;

 private:
  std::atomic<int>& m_busy;
};
}  // namespace

Config::Config() : m_impl(std::make_shared<Impl::Config>()) {}

Config::~Config() = default;

bool Config::SetFile(const std::wstring& path) {
  std::lock_guard<std::mutex> hold(m_impl->lock);
  m_impl->path = path;
  return true;
}

bool Config::Load() {
  std::lock_guard<std::mutex> io(m_impl->io);
  std::wstring path = m_impl->Path();
  if (!KC::File::Exists(path)) return false;
  // The time is taken before the bytes: should the file change meanwhile,
  // the next ReloadIfChanged reads it again.
  uint64_t time = 0;
  bool haveTime = plat::fs::GetLastWriteTime(path, &time);
  Map read;
  if (!ParseSettings(KC::File::ReadFileText(path), read, L"Halvo::Config::Load")) return false;
  std::lock_guard<std::mutex> hold(m_impl->lock);
  // Merges only after the whole text has parsed. A key that has vanished from the file therefore
  // keeps its old value in memory.
  for (auto& entry : read) m_impl->primary[entry.first] = std::move(entry.second);
  m_impl->lastWriteTime = haveTime ? time : 0;
  return true;
}

bool Config::ReloadIfChanged() {
  if (m_impl->busy.load() > 0) return true;
  std::wstring path = m_impl->Path();
  uint64_t time = 0;
  // An unreadable time falls through to Load, which decides by whether the file exists and parses.
  // The comparison is for equality, so a file replaced by an older one is reloaded too. The inner
  // scope must release `lock` before Load, which takes it again.
  if (plat::fs::GetLastWriteTime(path, &time)) {
    std::lock_guard<std::mutex> hold(m_impl->lock);
    if (time == m_impl->lastWriteTime) return false;
  }
  return Load();
}

bool Config::LoadDefaults(const std::wstring& xml) {
  // Tested here because ParseSettings reports an empty text as a failure, while having no defaults
  // is acceptable.
  if (xml.empty()) return true;
  Map read;
  if (!ParseSettings(xml, read, L"Halvo::Config::LoadDefaults")) return false;
  std::lock_guard<std::mutex> hold(m_impl->lock);
  for (auto& entry : read) m_impl->secondary[entry.first] = std::move(entry.second);
  return true;
}

bool Config::Save() {
  // Raised before waiting for `io`, so ReloadIfChanged already skips while this save is queued.
  BusyGuard busy(m_impl->busy);
  std::lock_guard<std::mutex> io(m_impl->io);
  Map values;
  std::wstring path;
  {
    std::lock_guard<std::mutex> hold(m_impl->lock);
    // The copy lets getters and setters go on during the disk write. A value set after this point
    // is written by the next save.
    values = m_impl->primary;
    path = m_impl->path;
  }

  pugi::xml_document doc;
  pugi::xml_node vars = doc.append_child("Config").append_child("Vars");
  for (const auto& entry : values) {
    pugi::xml_node var = vars.append_child("Var");
    var.append_attribute("id").set_value(plat::cp::Utf8(entry.first).c_str());
    var.append_child(pugi::node_pcdata).set_value(plat::cp::Utf8(Escape(entry.second)).c_str());
  }
  xml_to_utf8 writer;
  doc.save(writer, "\t", pugi::format_default, pugi::encoding_utf8);

  // Runs with `io` held, so a hook that calls Load or Save on the same store would block forever;
  // getters, setters and ReloadIfChanged are fine.
  RunSaveHook();

  // Owner only: the file may hold a password.
  plat::sec::Acl ownerOnly;
  ownerOnly.fileMode = 0600;
  ownerOnly.folderMode = 0700;
  plat::fs::WriteStep step = plat::fs::WriteStep::None;
  if (!plat::fs::WriteAllAtomically(path, writer.GetBytes(), &ownerOnly, &step)) {
    // Fetched before logging, so that nothing the logger does can replace it.
    uint32_t error = plat::GetLastError();
    KC::Logging::Logger().TraceCoreError(
        KC_HERE(L"Halvo::Config::Save"),
        (boost::wformat(L"Could not save settings file: %1%. Error = %2%") % path % error).str());
    return false;
  }
  // Our own save is not a change to reload.
  uint64_t time = 0;
  bool haveTime = plat::fs::GetLastWriteTime(path, &time);
  std::lock_guard<std::mutex> hold(m_impl->lock);
  m_impl->lastWriteTime = haveTime ? time : 0;
  return true;
}

bool Config::Remove(const std::wstring& key) {
  std::lock_guard<std::mutex> hold(m_impl->lock);
  m_impl->primary.erase(key);
  return true;
}

bool Config::SetBool(const std::wstring& key, bool value) {
  return SetString(key, value ? L"true" : L"false");
}

bool Config::SetString(const std::wstring& key, const std::wstring& value) {
  std::lock_guard<std::mutex> hold(m_impl->lock);
  m_impl->primary[key] = value;
  return true;
}

// Text after the number is ignored: "1.5x" gives 1.5, and "0,5" gives 0 because the comma ends the
// number.
float Config::GetFloat(const std::wstring& key) {
  std::string value;
  if (!GetStringA(key, value)) return 0.0f;
  return strtof_l(value.c_str(), nullptr, CLocale());
}

int Config::GetInt(const std::wstring& key) {
  std::string value;
  if (!GetStringA(key, value)) return 0;
  return ParseWholeInt(value);
}

bool Config::GetBool(const std::wstring& key) {
  std::string value;
  if (!GetStringA(key, value)) return false;
  return boost::algorithm::iequals(value, "true") || value == "1";
}

int Config::GetIntLenient(const std::wstring& key) {
  std::string value;
  if (!GetStringA(key, value)) return 0;
  return ParseLeadingInt(value);
}

bool Config::GetString(const std::wstring& key, std::wstring& value) {
  std::lock_guard<std::mutex> hold(m_impl->lock);
  return m_impl->Find(key, value);
}

// A missing key and a stored empty value look the same here; the overload with a bool result tells
// them apart.
std::wstring Config::GetString(const std::wstring& key) {
  std::wstring value;
  if (!GetString(key, value)) return std::wstring();
  return value;
}

bool Config::Exists(const std::wstring& key, bool includeDefaults) {
  if (key.empty()) return false;
  std::lock_guard<std::mutex> hold(m_impl->lock);
  if (m_impl->primary.count(key)) return true;
  return includeDefaults && m_impl->secondary.count(key);
}

bool Config::GetAll(ConfigMap& values) {
  std::lock_guard<std::mutex> hold(m_impl->lock);
  // Defaults go in first so that primary values overwrite them. The target map uses plain wchar_t
  // order, so its sequence can differ from the file's for characters beyond the BMP.
  for (const auto& entry : m_impl->secondary) values[entry.first] = entry.second;
  for (const auto& entry : m_impl->primary) values[entry.first] = entry.second;
  return true;
}

bool Config::GetDefaults(ConfigMap& values) {
  std::lock_guard<std::mutex> hold(m_impl->lock);
  for (const auto& entry : m_impl->secondary) values[entry.first] = entry.second;
  return true;
}

bool Config::GetValues(ConfigMap& values) {
  std::lock_guard<std::mutex> hold(m_impl->lock);
  for (const auto& entry : m_impl->primary) values[entry.first] = entry.second;
  return true;
}

// The lock is already released when the conversion runs. `value` stays untouched if the key is not
// found.
bool Config::GetStringA(const std::wstring& key, std::string& value) {
  std::wstring wide;
  if (!GetString(key, wide)) return false;
  value = KC::String::WStringToString(KC::String::kAnsiCodePage, wide);
  return true;
}

std::string Config::GetStringA(const std::wstring& key) {
  std::string value;
  if (!GetStringA(key, value)) return std::string();
  return value;
}

std::string Config::GetDefaultStringA(const std::wstring& key) {
  std::string value;
  if (!GetDefaultStringA(key, value)) return std::string();
  return value;
}

bool Config::GetDefaultStringA(const std::wstring& key, std::string& value) {
  std::wstring wide;
  if (!GetDefaultString(key, wide)) return false;
  value = KC::String::WStringToString(KC::String::kAnsiCodePage, wide);
  return true;
}

std::wstring Config::GetDefaultString(const std::wstring& key) {
  std::wstring value;
  if (!GetDefaultString(key, value)) return std::wstring();
  return value;
}

// Skips the primary layer, so a default can be read even while a user's value hides it.
bool Config::GetDefaultString(const std::wstring& key, std::wstring& value) {
  std::lock_guard<std::mutex> hold(m_impl->lock);
  auto it = m_impl->secondary.find(key);
  if (it == m_impl->secondary.end()) return false;
  value = it->second;
  return true;
}

bool Config::SetDefaultString(const std::wstring& key, const std::wstring& value) {
  std::lock_guard<std::mutex> hold(m_impl->lock);
  m_impl->secondary[key] = value;
  return true;
}

// ---------------------------------------------------------------------------

void xml_to_utf8::write(const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  // Room for one line feed in 16 bytes is only an estimate; the string grows by itself if there
  // are more.
  m_bytes.reserve(m_bytes.size() + size + size / 16);
  for (size_t i = 0; i < size; ++i) {
    // Working byte by byte needs no state between calls, so it does not matter where the XML
    // library splits its output. In UTF-8 this byte value is never part of a longer character.
    if (bytes[i] == '\n') m_bytes.push_back('\r');
    m_bytes.push_back(bytes[i]);
  }
}

namespace test {
void SetSaveHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> hold(g_hookLock);
  g_saveHook = std::move(hook);
}
}  // namespace test

}  // namespace Halvo

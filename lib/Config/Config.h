#pragma once
// The settings store: named text values ("General.ProductTitle",
// "Mobile.LowSignalAlert", ...) in two layers. The primary layer comes from
// the user's settings file and is the only one ever saved; the secondary
// layer holds the defaults (the operator's settings shipped with the UI
// package and values set at start). Every lookup tries the primary layer
// first, then the defaults; a key found in neither reads as empty, 0 or
// false. Keys are case-sensitive.
//
// The settings file:
//
//   <?xml version="1.0"?>
//   <Config>
//   	<Vars>
//   		<Var id="General.EnableDebugLogs">true</Var>
//   	</Vars>
//   </Config>
//
// UTF-8 without byte-order mark, one tab per level, every line ended by
// CR LF, entries in key order (UTF-16 code-unit order); an empty store writes
// "\t<Vars />". Reading accepts UTF-8 with or without its mark and UTF-16
// with a mark. Carriage returns, line feeds and tabs of a value are saved as
// the two-character texts "\r", "\n" and "\t"; loading does not turn them
// back, so such a value reads back with the two-character texts.
//
// The file is replaced as a whole when it is saved (a temporary file beside
// it, flushed, renamed over it), so a failed save leaves the old file as it
// was. A new file is readable by its owner only: it may hold a password.
// Values are never logged.
//
// Threads: the store is shared by the UI thread, browser threads and
// workers. One lock guards the two maps; every operation holds it while it
// touches them, never while it waits for the disk. Loads and saves are
// serialised among themselves, and while a save runs the store is busy, so
// that ReloadIfChanged skips.

#include <pugixml.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace Halvo {

// The values handed out by GetAll, GetDefaults and GetValues.
using ConfigMap = std::map<std::wstring, std::wstring>;

class IConfig {
 public:
  virtual ~IConfig() = default;

  // Remembers the settings file's path. Always true.
  virtual bool SetFile(const std::wstring& path) = 0;
  // Reads the settings file into the primary layer: entries read are added
  // or replace values of the same key, other keys stay. False when the file
  // is missing, empty or not well-formed; the primary layer is then left as
  // it was.
  virtual bool Load() = 0;
  // Loads the file again when its last-write time differs from the one of
  // the last load or save (also when the time cannot be read) and answers
  // the result of Load; false when it has not changed. True at once, without
  // reading, while a save runs.
  virtual bool ReloadIfChanged() = 0;
  // Reads a settings text into the defaults the same way. An empty text is
  // ignored (true); a text that is not well-formed changes nothing (false).
  virtual bool LoadDefaults(const std::wstring& xml) = 0;
  // Writes the primary layer to the settings file. False when the file could
  // not be written (logged); the old file is then left whole.
  virtual bool Save() = 0;
  // Erases the key from the primary layer (a default of it shows again).
  virtual bool Remove(const std::wstring& key) = 0;
  // Stores "true" or "false" in the primary layer.
  virtual bool SetBool(const std::wstring& key, bool value) = 0;
  // Stores the value in the primary layer (also under the empty key, which
  // lookups never find).
  virtual bool SetString(const std::wstring& key, const std::wstring& value) = 0;
  // The value's leading floating-point number (as strtod reads it in the "C"
  // locale: blanks skipped, "0.1", "-2e3", "inf"), rounded to single
  // precision; 0 when there is none.
  virtual float GetFloat(const std::wstring& key) = 0;
  // The value read as a whole decimal integer with an optional sign; 0 when
  // it is anything else ("12abc", " 7", "") or out of range.
  virtual int GetInt(const std::wstring& key) = 0;
  // True when the value is "true" or "1" in any letter case.
  virtual bool GetBool(const std::wstring& key) = 0;
  // The value's leading integer, as atoi reads it: blanks skipped, an
  // optional sign, digits up to the first other character ("12abc" is 12,
  // " 7" is 7); 0 without digits. Out of range it stops at the nearest limit.
  virtual int GetIntLenient(const std::wstring& key) = 0;
  // The primary value, else the default. The empty key is never found.
  virtual bool GetString(const std::wstring& key, std::wstring& value) = 0;
  virtual std::wstring GetString(const std::wstring& key) = 0;
  // True when the primary layer holds the key, or, with `includeDefaults`,
  // the defaults. The empty key is never found.
  virtual bool Exists(const std::wstring& key, bool includeDefaults) = 0;
  // Copies every default, then every primary value over it, into `values`;
  // entries already there stay unless a key of the store replaces them.
  virtual bool GetAll(ConfigMap& values) = 0;
  // The same for one layer: the defaults, or the primary values.
  virtual bool GetDefaults(ConfigMap& values) = 0;
  virtual bool GetValues(ConfigMap& values) = 0;
  // GetString in the ANSI code page.
  virtual bool GetStringA(const std::wstring& key, std::string& value) = 0;
  virtual std::string GetStringA(const std::wstring& key) = 0;
  // The defaults only.
  virtual std::string GetDefaultStringA(const std::wstring& key) = 0;
  virtual bool GetDefaultStringA(const std::wstring& key, std::string& value) = 0;
  virtual std::wstring GetDefaultString(const std::wstring& key) = 0;
  virtual bool GetDefaultString(const std::wstring& key, std::wstring& value) = 0;
  // Stores the value in the defaults.
  virtual bool SetDefaultString(const std::wstring& key, const std::wstring& value) = 0;
};

namespace Impl {
class Config;
}  // namespace Impl

class Config : public IConfig {
 public:
  Config();
  ~Config() override;
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  bool SetFile(const std::wstring& path) override;
  bool Load() override;
  bool ReloadIfChanged() override;
  bool LoadDefaults(const std::wstring& xml) override;
  bool Save() override;
  bool Remove(const std::wstring& key) override;
  bool SetBool(const std::wstring& key, bool value) override;
  bool SetString(const std::wstring& key, const std::wstring& value) override;
  float GetFloat(const std::wstring& key) override;
  int GetInt(const std::wstring& key) override;
  bool GetBool(const std::wstring& key) override;
  int GetIntLenient(const std::wstring& key) override;
  bool GetString(const std::wstring& key, std::wstring& value) override;
  std::wstring GetString(const std::wstring& key) override;
  bool Exists(const std::wstring& key, bool includeDefaults) override;
  bool GetAll(ConfigMap& values) override;
  bool GetDefaults(ConfigMap& values) override;
  bool GetValues(ConfigMap& values) override;
  bool GetStringA(const std::wstring& key, std::string& value) override;
  std::string GetStringA(const std::wstring& key) override;
  std::string GetDefaultStringA(const std::wstring& key) override;
  bool GetDefaultStringA(const std::wstring& key, std::string& value) override;
  std::wstring GetDefaultString(const std::wstring& key) override;
  bool GetDefaultString(const std::wstring& key, std::wstring& value) override;
  bool SetDefaultString(const std::wstring& key, const std::wstring& value) override;

 private:
  std::shared_ptr<Impl::Config> m_impl;
};

// Collects what the XML library writes into one byte string, every line
// feed turned into carriage return and line feed.
class xml_to_utf8 : public pugi::xml_writer {
 public:
  void write(const void* data, size_t size) override;
  const std::string& GetBytes() const { return m_bytes; }

 private:
  std::string m_bytes;
};

namespace test {
// Called by Save while the store is busy, just before the file is written
// (on the saving thread, outside the map lock). Pass an empty function to
// remove.
void SetSaveHook(std::function<void()> hook);
}  // namespace test

}  // namespace Halvo

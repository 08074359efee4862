#pragma once
// Translation tables: the user-visible texts of a program in every language
// it ships, looked up by "Category.Name" in the current language (and
// optionally a variant of the texts). A missing or empty text never fails:
// the answer shows the key with a marker ("*" missing, "#" empty), so that
// gaps are visible on screen.
//
// The translations document:
//
//   <Translations>
//     <Category id="General">
//       <Var id="Title">
//         <Lang id="fi">Yhteys</Lang>
//         <Lang id="en">Connection</Lang>
//
// Element names in any letter case, attribute names exactly ("id"). In a
// text, the two-character sequences "\r" and "\n" become a carriage return
// and a line feed. Entries are stored under "category.name.language"; keys
// are case-sensitive; a later entry of the same key replaces an earlier one.
//
// Threads: the owner fills the table and sets the language and variant
// before lookups; afterwards lookups from several threads only read.

#include <map>
#include <memory>
#include <string>

#include "lib/XML/Document.h"

namespace Quorin {

class ITranslations {
 public:
  virtual ~ITranslations() = default;
  // The text of "Category.Name" in the current language.
  virtual std::wstring GetText(const std::wstring& key) = 0;
  // Expands the placeholders of the text in place. Always true.
  virtual bool ReplacePlaceholders(std::wstring& text) = 0;
};

namespace Impl {
class CTranslations;
}  // namespace Impl

class CTranslations : public KC::XML::DocumentBase, public ITranslations {
 public:
  // Placeholders expanded inside texts that were themselves inserted
  // (a text that names itself stops here).
  static constexpr int kMaxPlaceholderDepth = 8;
  // Placeholders expanded in one call at most; the rest of the text is left
  // as it is.
  static constexpr int kMaxPlaceholders = 1000;

  CTranslations();
  ~CTranslations() override;
  CTranslations(const CTranslations&) = delete;
  CTranslations& operator=(const CTranslations&) = delete;

  // Parses the file (KC::XML::DocumentBase) and adds its translations to the
  // table. True when the table holds texts afterwards; false when the file
  // does not parse.
  bool LoadXMLDocument(const std::wstring& path) override;
  // Empties the table, then reads the translations of the text (a leading
  // byte-order mark dropped) and releases the parsed document. True when the
  // table holds texts afterwards; false when the text does not parse.
  virtual bool LoadFromString(const std::wstring& xml);

  // "Category.Name" in the current language:
  // - fewer than two dot-separated parts: empty text;
  // - with the variant flag set, "Category.Name<variant>.<language>" first:
  //   its text, or "Category.Name.<language>#" when that text is empty; when
  //   the variant entry is missing, the plain lookup below;
  // - "<key>.<language>" (the whole key, also with more parts): its text;
  //   "<key>.<language>#" when it is empty, "<key>.<language>*" when missing.
  std::wstring GetText(const std::wstring& key) override;

  // Replaces "$$" by "$" and every placeholder "$Category.Name$" by
  // GetText("Category.Name"); an inserted text is scanned again, so its own
  // placeholders are expanded in turn (up to kMaxPlaceholderDepth deep, at
  // most kMaxPlaceholders in all). Only a category (a letter or "_", then
  // letters, digits, "_" or "-"), a dot and a name (letters, digits, "_",
  // "-" or ".") between two dollars make a placeholder; every other dollar
  // is left as it is ("from $5 to $10"). Always true.
  bool ReplacePlaceholders(std::wstring& text) override;

  // The text stored under a full key ("General.Title.fi"), without markers.
  bool FindText(const std::wstring& fullKey, std::wstring& text) const;
  // Number of entries of the table.
  size_t GetCount() const;

  void SetLanguage(const std::wstring& language);
  std::wstring GetLanguage() const;
  void SetVariant(const std::wstring& variant);
  std::wstring GetVariant() const;
  // When set, variant texts are preferred.
  void SetUseVariant(bool useVariant);
  bool GetUseVariant() const;

 protected:
  // Reads the translations below the document node into the table, adding
  // to what is there. True when the table is not empty afterwards.
  bool ParseTranslations(const KC::XML::Node& document);

 private:
  std::shared_ptr<Impl::CTranslations> m_impl;
};

}  // namespace Quorin

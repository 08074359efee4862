#pragma once
// Invoke-XML: the payload of every message of the local socket IPC.
//
// A value is written as one of
//   <string>text</string>   <number>-12</number>   <true/>   <false/>
//   <array><property id="0">value</property>...</array>
//   <object><property id="name">value</property>...</object>
//   <undefined/>
// with no white space between elements, and a call as
//   <invoke name="Name" returntype="xml"><arguments>values</arguments></invoke>
// without an XML declaration. The text travels as UTF-8.
//
// Strings are escaped (& < > " ' in that order). Property names and the
// call's name are meant to be plain identifiers; they are escaped the same
// way when written (tabs and line ends as character references as well), so
// any name reads back as it was set and the text stays well-formed.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "lib/XML/Document.h"

namespace KC {

// Orders names as their UTF-16 code units compare (the wire order of object
// properties), also for characters beyond U+FFFF.
struct Utf16Less {
  bool operator()(const std::wstring& a, const std::wstring& b) const;
};

class CFlashValue {
 public:
  enum Type : int32_t { Undefined = 0, String = 1, Number = 2, Array = 3, Object = 4, Boolean = 5 };
  using PropertyMap = std::map<std::wstring, CFlashValue, Utf16Less>;

  CFlashValue();
  CFlashValue(Type type);  // that kind, otherwise empty
  CFlashValue(bool value);
  CFlashValue(const std::wstring& value);
  CFlashValue(const wchar_t* value);  // a String (not a Boolean); null gives ""

  CFlashValue(int32_t value);
  CFlashValue(const PropertyMap& properties);

  // Both take the locks involved; the copy gets its own lock. Assignment
  // locks the two values in address order, so two threads assigning two
  // values to each other cannot deadlock.
  CFlashValue(const CFlashValue& other);
  CFlashValue& operator=(const CFlashValue& other);

  Type GetType() const;
  int32_t GetNumber() const;
  bool GetBool() const;
  std::wstring GetString() const;
  std::vector<CFlashValue> GetArray() const;
  PropertyMap GetProperties() const;
  // The named property; a missing name is first added as an Undefined
  // value (so asking adds it, and it is written later). The reference stays
  // valid as long as this value lives.
  CFlashValue& GetProperty(const std::wstring& name);

  void AddArrayItem(const CFlashValue& value);
  // These change only their field, not the kind.
  void SetString(const std::wstring& value);
  void SetBool(bool value);
  void SetNumber(int32_t value);
  void SetType(Type type);

  std::wstring GetXML() const;

 private:
  void AppendXML(std::wstring& out) const;
  // Exchanges the fields with a value no other thread can see yet.
  void SwapFields(CFlashValue& other);

  int32_t m_number = 0;
  bool m_bool = false;
  Type m_type = Undefined;
  std::wstring m_string;
  std::vector<CFlashValue> m_array;
  PropertyMap m_properties;
  mutable std::recursive_mutex m_lock;  // re-entrant: a value may be copied into its own parts
};

class CFlashCall : public XML::DocumentBase {
 public:
  CFlashCall();
  explicit CFlashCall(const std::wstring& name);

  // Reads a call. White space between elements is no value; a string that
  // is only white space keeps it. False when the text is not well-formed,
  // has no invoke
  // element or no arguments element, and also when the argument list is
  // empty: the name is set all the same (requests without arguments, such
  // as "GetGlobalInfo", are recognised by their name). Arguments read are
  // appended to those the call has.
  bool LoadXMLFromString(const std::wstring& text) override;

  bool AddArgument(const CFlashValue& value);
  // A copy of the argument; Undefined when the index is out of range.
  CFlashValue GetArgument(size_t index) const;
  size_t GetArgumentCount() const { return Arguments.size(); }
  const std::wstring& GetName() const { return Name; }
  const std::vector<CFlashValue>& GetArguments() const { return Arguments; }

  std::wstring GetXML() const;

  // Reads one value text (such as "<true/>"): the text is put in an
  // invoke element's arguments and argument 0 is taken. False when it
  // cannot be read; `value` is then left as it was.
  static bool ParseValueXML(const std::wstring& text, CFlashValue& value);

  // Request and event handlers read these directly.
  std::wstring Name;
  std::vector<CFlashValue> Arguments;
};

}  // namespace KC

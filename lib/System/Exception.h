#pragma once
// The base of every exception of the family. It carries where it was thrown
// (the qualified function, usually with its parameter list, the source file
// and the line) and no description: the description goes into the log entry
// written just before the throw.

#include <exception>
#include <string>

namespace KC {

class Exception : public std::exception {
 public:
  Exception() = default;
  Exception(std::wstring function, std::string file, int line)
      : m_function(std::move(function)), m_file(std::move(file)), m_line(line) {}

  const std::wstring& GetFunction() const { return m_function; }
  const std::string& GetFile() const { return m_file; }
  int GetLine() const { return m_line; }

 private:
  std::wstring m_function;
  std::string m_file;
  int m_line = 0;
};

}  // namespace KC

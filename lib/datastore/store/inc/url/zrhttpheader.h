#pragma once
// ZrHttpHeader: one response header line of the storage service split into
// its name and value. The name is the text before the first colon exactly as
// received (a name with a leading blank keeps it); the value is the text
// after the colon without the blanks (space, tab, CR, LF) around it, empty
// when only blanks follow. A line without a colon, with a blank or empty
// name, or that ends at its colon is not a header: the constructor throws
// ZrHttpHeaderParseError with the line as its message. Status lines and the
// blank line that ends the headers are rejected that way.
//
// A plain value type; copies are independent.

#include <string>
#include <string_view>

#include "exception/zrexception.h"

class ZrHttpHeaderParseError : public ZrException {
 public:
  explicit ZrHttpHeaderParseError(std::wstring line) : ZrException(L"ZrHttpHeaderParseError", std::move(line)) {}
};

class ZrHttpHeader {
 public:
  explicit ZrHttpHeader(std::string_view line);

  const std::string& name() const { return m_name; }
  const std::string& value() const { return m_value; }
  // Whether the name is other, ignoring ASCII case.
  bool nameIs(std::string_view other) const;

 private:
  std::string m_name;
  std::string m_value;
};

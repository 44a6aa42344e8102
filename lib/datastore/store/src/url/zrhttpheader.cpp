/*
 * Splits a header line at its first colon into a name and a value without surrounding blanks, and
 * compares names regardless of letter case.
 */
#include "url/zrhttpheader.h"

#include <cctype>
#include <string_view>

#include "text/zrunicode.h"

namespace {

constexpr std::string_view kHeaderBlanks = " \t\r\n";

}  // namespace

ZrHttpHeader::ZrHttpHeader(std::string_view line) {
  const size_t colon = line.find(':');
  // "A:" throws because nothing follows the colon, while "A: " passes with an empty value.
  if (colon == std::string_view::npos ||
      line.substr(0, colon).find_first_not_of(kHeaderBlanks) == std::string_view::npos || colon + 1 >= line.size()) {
    throw ZrHttpHeaderParseError(zr::fromNarrow(line));
  }
  // The name is kept untrimmed, so blanks before the colon count when nameIs() compares.
  m_name = std::string(line.substr(0, colon));
  const std::string_view rest = line.substr(colon + 1);
  const size_t first = rest.find_first_not_of(kHeaderBlanks);
  if (first == std::string_view::npos) return;
  const size_t last = rest.find_last_not_of(kHeaderBlanks);
  m_value = std::string(rest.substr(first, last - first + 1));
}

bool ZrHttpHeader::nameIs(std::string_view other) const {
  if (m_name.size() != other.size()) return false;
  for (size_t i = 0; i < other.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(m_name[i])) != std::tolower(static_cast<unsigned char>(other[i]))) {
      return false;
    }
  }
  return true;
}

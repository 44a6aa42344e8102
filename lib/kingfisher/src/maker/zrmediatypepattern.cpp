/*
 * Compares a media type with a pattern whose type and subtype are both optional, ignoring the case
 * of ASCII letters.
 */
#include "maker/zrmediatypepattern.h"

#include <utility>

#include "storage/zrmediatype.h"

namespace {

// Covers only a to z, so the result does not depend on the locale as toupper() does.
char mediaTypePatternUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool mediaTypePatternEquals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (mediaTypePatternUpper(a[i]) != mediaTypePatternUpper(b[i])) return false;
  }
  return true;
}

}  // namespace

ZrMediaTypePattern::ZrMediaTypePattern(std::string type) : m_type(std::move(type)) {}

ZrMediaTypePattern::ZrMediaTypePattern(std::string type, std::string subtype)
    : m_type(std::move(type)), m_subtype(std::move(subtype)) {}

bool ZrMediaTypePattern::matches(const ZrMediaType& mediaType) const {
  if (!m_type) return true;
  if (!mediaTypePatternEquals(*m_type, mediaType.getType())) return false;
  // Without a subtype the type alone decides: "image" matches "image/png" and "image/jpeg".
  return !m_subtype || mediaTypePatternEquals(*m_subtype, mediaType.getSubtype());
}

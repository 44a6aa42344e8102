#pragma once
// ZrMediaTypePattern: which media types a file group maker is meant for. A
// pattern without a type matches every media type; one with a type matches
// the media types of that type, and when it also has a subtype, only those
// of that subtype. Types and subtypes compare ignoring case as the classic
// "C" locale upper-cases them: ASCII letters only, other bytes as they are.
//
// Thread safety: none to change it; a pattern that no one changes may be
// matched from any thread.

#include <optional>
#include <string>

class ZrMediaType;

class ZrMediaTypePattern {
 public:
  // Every media type.
  ZrMediaTypePattern() = default;
  // Every subtype of the type.
  explicit ZrMediaTypePattern(std::string type);
  ZrMediaTypePattern(std::string type, std::string subtype);

  bool matches(const ZrMediaType& mediaType) const;

 private:
  std::optional<std::string> m_type;
  std::optional<std::string> m_subtype;
};

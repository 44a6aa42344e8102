#pragma once
// ZrSearchClusterQueryString: the decoder of the query-string syntax that a
// "query_string" clause carries (the classic Lucene syntax, as far as the
// search cluster stand-in covers it). It turns the text into a tree:
//  - words and "quoted phrases", a backslash making the next character
//    literal;
//  - a word holding an unescaped "*" or "?" is a wildcard term (a word that
//    only ends in one "*" a prefix term); a leading wildcard is refused
//    unless allowed;
//  - "field:term", "field:(...)", "_exists_:field" and "_missing_:field";
//  - the operators AND, OR, NOT, &&, ||, ! and the prefixes + and -, with
//    the classic rules: clauses without an operator take the default one,
//    AND makes both sides required, OR optional, NOT and - prohibited;
//  - parentheses for grouping.
// Ranges ("[a TO b]", "{...}"), fuzzy and proximity searches ("~"), boosts
// ("^") and regular expressions ("/.../") are not covered: they are refused
// with a message that names them, never read as words.
//
// Thread safety: a plain function; any thread.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class ZrSearchClusterQueryString {
 public:
  enum class Occur : uint8_t { kMust, kShould, kMustNot };

  struct Clause;
  struct Node {
    enum class Kind : uint8_t { kBool, kTerm, kPhrase, kExists, kMissing };
    Kind kind = Kind::kBool;
    // The field named before ':' (UTF-8); empty: the clause's fields. For
    // kExists and kMissing the field tested.
    std::string field;
    // A term's or phrase's text, escapes resolved (for a prefix term
    // without its "*").
    std::wstring text;
    // A wildcard term: the pattern in GLOB form (literal "*", "?" and "["
    // bracketed, wildcards as "*" and "?").
    bool wildcard = false;
    std::wstring glob;
    // A prefix term (text is the prefix).
    bool prefix = false;
    // kBool: the clauses with how each must occur.
    std::vector<Clause> clauses;
  };
  struct Clause {
    Occur occur;
    Node node;
  };

  // Why a query string is refused.
  class Refused : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };

  // The deepest nesting of parentheses read.
  static constexpr int kMaxDepth = 32;

  // The tree of the text; throws Refused.
  static Node parse(std::wstring_view text, bool defaultAnd, bool allowLeadingWildcard);
};

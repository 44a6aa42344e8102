/*
 * Turns query-string text into a tree of nodes in one left-to-right pass of recursive descent. The
 * parsing methods share one cursor: each level reads an optional conjunction, an optional modifier
 * and then a clause, and hands all three to the occurrence rule, which may also change the clause
 * before. A group re-enters the same level one depth deeper, and a field prefix is pushed down
 * into the subtree once that is read. Input that cannot be read ends the parse with a Refused
 * exception, so no partial tree is returned.
 */
#include "searchcluster/zrsearchclusterquerystring.h"

#include "text/zrunicode.h"

namespace {
namespace searchclusterquerystring {

using Node = ZrSearchClusterQueryString::Node;
using Occur = ZrSearchClusterQueryString::Occur;
using Clause = ZrSearchClusterQueryString::Clause;
using Refused = ZrSearchClusterQueryString::Refused;

constexpr wchar_t kEscape = L'\\';
constexpr wchar_t kQuote = L'"';
constexpr wchar_t kExistsField[] = L"_exists_";
constexpr wchar_t kMissingField[] = L"_missing_";

enum class Conjunction : uint8_t { kNone, kAnd, kOr };
enum class Modifier : uint8_t { kNone, kRequired, kProhibited };

bool isBlank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\n' || c == L'\r'; }

// Ends a word (unescaped).
bool endsWord(wchar_t c) { return isBlank(c) || c == L'(' || c == L')' || c == L':'; }

// What the syntax has and the stand-in does not cover, with its name.
const char* uncovered(wchar_t c) {
  // Only unescaped characters of a word are tested here: a/b is refused, while a\/b reads as the
  // text a/b. Quoted text is not tested, but a "~" or "^" right after the closing quote is, since
  // it starts the next word.
  switch (c) {
    case L'[':
    case L']':
    case L'{':
    case L'}':
      return "range searches ('[', '{')";
    case L'~':
      return "fuzzy and proximity searches ('~')";
    case L'^':
      return "boosts ('^')";
    case L'/':
      return "regular expressions ('/')";
    default:
      return nullptr;
  }
}

// A GLOB pattern's form of a literal character.
void appendGlobLiteral(std::wstring& glob, wchar_t c) {
  // A one-character set stands for the literal, because GLOB has no escape character: an escaped
  // star in a\*b gives a[*]b. A "]" outside a set is already literal.
  if (c == L'*' || c == L'?' || c == L'[') {
    glob += L'[';
    glob += c;
    glob += L']';
  } else {
    glob += c;
  }
}

// One word as read: its characters and which of them were escaped.
struct Word {
  std::wstring text;
  std::vector<bool> escaped;
  // One escaped character makes the word plain text, so \AND is a term and not an operator. A
  // match therefore also means that the word took exactly text.size() characters of input, which
  // callers rely on to step over it.
  bool is(const wchar_t* keyword) const {
    if (text != keyword) return false;
    for (const bool e : escaped) {
      if (e) return false;
    }
    return true;
  }
};

class Parser {
 public:
  Parser(std::wstring_view text, bool defaultAnd, bool allowLeadingWildcard)
      : m_text(text), m_defaultAnd(defaultAnd), m_allowLeadingWildcard(allowLeadingWildcard) {}

  Node parseAll() {
    Node node = parseQuery(0);
    if (m_at < m_text.size()) throw Refused("query string: unbalanced ')' at character " + std::to_string(m_at + 1));
    return node;
  }

 private:
  void skipBlanks() {
    while (m_at < m_text.size() && isBlank(m_text[m_at])) ++m_at;
  }
  bool atEnd() const { return m_at >= m_text.size(); }
  wchar_t peek() const { return m_text[m_at]; }

  // The word at m_at, without moving.
  Word peekWord() const {
    // Works on a copy of the cursor, so a word that proves to be no operator can be read again as
    // a term. It can still throw, as the same refusals apply while peeking.
    Word word;
    size_t at = m_at;
    readWordAt(at, word);
    return word;
  }

  void readWordAt(size_t& at, Word& word) const {
    while (at < m_text.size() && !endsWord(m_text[at])) {
      wchar_t c = m_text[at];
      bool escaped = false;
      if (c == kEscape) {
        if (at + 1 >= m_text.size()) throw Refused("query string: it ends with an escape character");
        c = m_text[++at];
        escaped = true;
      } else if (c == kQuote) {
        // A quote ends the word without being consumed, so ab"c d" gives the term ab and then a
        // separate phrase.
        break;
      } else if (const char* what = uncovered(c)) {
        throw Refused(std::string("query string: ") + what + " are not supported");
      }
      word.text += c;
      word.escaped.push_back(escaped);
      ++at;
    }
  }

  Word readWord() {
    Word word;
    readWordAt(m_at, word);
    return word;
  }

  Conjunction readConjunction() {
    const Word word = peekWord();
    if (word.is(L"AND") || word.is(L"&&")) {
      m_at += word.text.size();
      return Conjunction::kAnd;
    }
    if (word.is(L"OR") || word.is(L"||")) {
      m_at += word.text.size();
      return Conjunction::kOr;
    }
    return Conjunction::kNone;
  }

  Modifier readModifier() {
    if (atEnd()) return Modifier::kNone;
    // The signs act only at the start of a clause; inside a word, as in a-b, they are ordinary
    // characters. NOT has to be the whole word, so NOTE stays a term.
    if (peek() == L'+') {
      ++m_at;
      return Modifier::kRequired;
    }
    if (peek() == L'-' || peek() == L'!') {
      ++m_at;
      return Modifier::kProhibited;
    }
    const Word word = peekWord();
    if (word.is(L"NOT")) {
      m_at += word.text.size();
      return Modifier::kProhibited;
    }
    return Modifier::kNone;
  }

  Node parseQuery(int depth) {
    // Bounds the recursion, here and in setField, which walks the same tree. The top level is
    // depth 0, so kMaxDepth nested groups pass and one more is refused.
    if (depth > ZrSearchClusterQueryString::kMaxDepth) throw Refused("query string: parentheses nested too deep");
    Node node;
    node.kind = Node::Kind::kBool;
    for (;;) {
      skipBlanks();
      // The ")" is left unread: parseGroup consumes it as its own end, while parseAll refuses it
      // as unbalanced. Empty text or "()" gives a kBool node without clauses.
      if (atEnd() || peek() == L')') break;
      const Conjunction conjunction = readConjunction();
      skipBlanks();
      const Modifier modifier = readModifier();
      skipBlanks();
      if (atEnd() || peek() == L')') {
        if (conjunction != Conjunction::kNone || modifier != Modifier::kNone) {
          throw Refused("query string: an operator has nothing after it");
        }
        break;
      }
      if (conjunction != Conjunction::kNone && node.clauses.empty()) {
        throw Refused("query string: an operator has nothing before it");
      }
      addClause(node.clauses, conjunction, modifier, parseClause(depth));
    }
    return node;
  }

  Node parseClause(int depth) {
    if (peek() == L'(') return parseGroup(depth);
    if (peek() == kQuote) return parsePhrase();
    Word word = readWord();
    // The caller has ruled out the end, blanks, parentheses and quotes, so only a ":" can leave
    // the word empty here.
    if (word.text.empty()) throw Refused("query string: unexpected ':' at character " + std::to_string(m_at + 1));
    if (!atEnd() && peek() == L':') {
      ++m_at;
      skipBlanks();
      if (atEnd()) throw Refused("query string: the field " + zr::toStandardUtf8(word.text) + " has no term");
      if (word.is(kExistsField) || word.is(kMissingField)) {
        Node test;
        test.kind = word.is(kExistsField) ? Node::Kind::kExists : Node::Kind::kMissing;
        test.field = zr::toStandardUtf8(readWord().text);
        if (test.field.empty()) throw Refused("query string: " + zr::toStandardUtf8(word.text) + " has no field");
        return test;
      }
      // A group after a field keeps the current depth, since parseGroup adds the level itself.
      Node inner = peek() == L'(' ? parseGroup(depth) : peek() == kQuote ? parsePhrase() : termOf(readWord());
      setField(inner, zr::toStandardUtf8(word.text));
      return inner;
    }
    return termOf(word);
  }

  Node parseGroup(int depth) {
    ++m_at;
    Node inner = parseQuery(depth + 1);
    if (atEnd() || peek() != L')') throw Refused("query string: a '(' is not closed");
    ++m_at;
    return inner;
  }

  Node parsePhrase() {
    ++m_at;
    Node phrase;
    phrase.kind = Node::Kind::kPhrase;
    for (;;) {
      if (atEnd()) throw Refused("query string: a '\"' is not closed");
      wchar_t c = m_text[m_at++];
      if (c == kQuote) break;
      if (c == kEscape) {
        if (atEnd()) throw Refused("query string: it ends with an escape character");
        c = m_text[m_at++];
      }
      phrase.text += c;
    }
    return phrase;
  }

  Node termOf(const Word& word) {
    if (word.text.empty()) throw Refused("query string: a field has no term");
    Node term;
    term.kind = Node::Kind::kTerm;
    size_t wildcards = 0;
    for (size_t i = 0; i < word.text.size(); ++i) {
      const wchar_t c = word.text[i];
      if (!word.escaped[i] && (c == L'*' || c == L'?')) {
        ++wildcards;
        term.glob += c;
        if (i == 0 && !m_allowLeadingWildcard) {
          throw Refused("query string: '*' or '?' not allowed as first character in a wildcard term");
        }
      } else {
        // The glob is built for plain terms too, while text leaves out the wildcards: a?b has the
        // text ab and the glob a?b.
        appendGlobLiteral(term.glob, c);
        term.text += c;
      }
    }
    const size_t last = word.text.size() - 1;
    // ab* is a prefix term with the text ab; a*b* has two wildcards and is a wildcard term. A lone
    // "*", where leading wildcards are allowed, is a wildcard term as well, because its prefix
    // would be empty.
    if (wildcards == 1 && word.text[last] == L'*' && !word.escaped[last] && last > 0) {
      term.prefix = true;
    } else if (wildcards > 0) {
      term.wildcard = true;
    }
    return term;
  }

  static void setField(Node& node, const std::string& field) {
    if (node.kind == Node::Kind::kBool) {
      // The innermost field wins: in a:(b:x y), x keeps b and y gets a.
      for (auto& clause : node.clauses) setField(clause.node, field);
    } else if (node.field.empty() && node.kind != Node::Kind::kExists && node.kind != Node::Kind::kMissing) {
      node.field = field;
    }
  }

  // The classic parser's rule for the occurrence of a new clause and of
  // the one before it.
  void addClause(std::vector<Clause>& clauses, Conjunction conjunction, Modifier modifier, Node node) const {
    // A conjunction also acts backwards. With OR as the default, a is optional when read, and the
    // AND in "a AND b" makes it required. With AND as the default, "a OR b" turns a from required
    // to optional. A prohibited clause stays prohibited.
    if (!clauses.empty() && clauses.back().occur != Occur::kMustNot) {
      if (conjunction == Conjunction::kAnd) clauses.back().occur = Occur::kMust;
      if (m_defaultAnd && conjunction == Conjunction::kOr) clauses.back().occur = Occur::kShould;
    }
    bool required = false;
    const bool prohibited = modifier == Modifier::kProhibited;
    if (m_defaultAnd) {
      required = !prohibited && conjunction != Conjunction::kOr;
    } else {
      // There is no precedence between operators: with OR as the default, "a OR b AND c" leaves a
      // optional and makes b and c required.
      required = modifier == Modifier::kRequired || (conjunction == Conjunction::kAnd && !prohibited);
    }
    const Occur occur = prohibited ? Occur::kMustNot : required ? Occur::kMust : Occur::kShould;
    clauses.push_back(Clause{occur, std::move(node)});
  }

  // A view of the caller's text, which must outlive the parser; the nodes hold their own copies of
  // what they keep.
  std::wstring_view m_text;
  size_t m_at = 0;
  const bool m_defaultAnd;
  const bool m_allowLeadingWildcard;
};

}  // namespace searchclusterquerystring
}  // namespace

ZrSearchClusterQueryString::Node ZrSearchClusterQueryString::parse(std::wstring_view text, bool defaultAnd,
                                                                   bool allowLeadingWildcard) {
  return searchclusterquerystring::Parser(text, defaultAnd, allowLeadingWildcard).parseAll();
}

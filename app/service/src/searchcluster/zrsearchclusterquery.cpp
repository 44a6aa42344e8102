/*
 * Turns the JSON body of a search request into the parts of an SQL statement: a condition, a score
 * expression, bound parameters, sort keys, a page and the fields to return. The entry point bounds
 * the nesting, parses the body and hands the query and then the filters to one compiler object,
 * whose methods call each other recursively down the clause tree. Each returns SQL text in which
 * the values from the request stand as numbered placeholders, and all of them share the one
 * parameter list, so that list is taken only when the last clause is compiled. Anything that
 * cannot be carried out faithfully is thrown as a refusal with its reason.
 */
#include "searchcluster/zrsearchclusterquery.h"

#include <picojson.h>
#include <unicode/uchar.h>

#include <cmath>
#include <initializer_list>
#include <limits>
#include <map>
#include <utility>

#include "search/zrsearchfield.h"
#include "searchcluster/zrsearchclusterquerystring.h"
#include "text/zrunicode.h"

namespace {
namespace searchclusterquery {

using Field = ZrSearchClusterSchema::Field;
using Param = ZrSearchClusterQuery::Param;
using Refused = ZrSearchClusterQuery::Refused;
using QsNode = ZrSearchClusterQueryString::Node;
using QsOccur = ZrSearchClusterQueryString::Occur;

// As a sort name this means the computed score instead of a field of the schema.
constexpr char kScoreName[] = "_score";
constexpr char kPropertiesGroup[] = "props";
// Stands before and after a value in the searches of an exact-text column, so a match can be tied
// to the start or the end of one value among several.
constexpr char kLineFeed = '\n';
// Characters of a substring that the trigram index can find.
constexpr size_t kTrigram = 3;
// The farthest a page may reach.
constexpr int64_t kMaxPageEnd = 1000000;
// Conditions that are constant in SQL. Being plain text, they can be combined with AND, OR and NOT
// like any other match.
constexpr char kMatchAll[] = "1";
constexpr char kMatchNone[] = "0";

// Language analyzers a text clause may name; all act as the standard one.
constexpr const char* kAnalyzers[] = {
    "arabic",   "bulgarian", "cjk",     "czech",     "danish",     "dutch",   "english",   "finnish", "french",
    "german",   "greek",     "hindi",   "hungarian", "indonesian", "italian", "norwegian", "persian", "portuguese",
    "romanian", "russian",   "spanish", "swedish",   "thai",       "turkish", "standard"};

// One compiled clause as two SQL expressions over the same row: match is a truth value, which may
// be NULL where a column has no value, and score is a number. The score of a clause says nothing
// about whether it matches, so a caller adding up optional clauses has to guard it with the match.
struct Clause {
  std::string match;
  std::string score;
};

std::string quoted(const std::string& text) { return "[" + text + "]"; }

// The nesting of arrays and objects, strings skipped; refused past the
// bound before the parser recurses that deep.
void checkDepth(std::string_view body) {
  // Only counts brackets and does not check that they pair up; malformed text is left for the
  // parser to refuse.
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (inString) {
      // The character after a backslash is skipped, so an escaped quote does not end the string.
      // In "a\"[" the bracket is still inside the string and is not counted.
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // The bound is tested on the way in, so the scan stops at the first bracket too deep and
      // does not read the rest of the body.
      if (++depth > ZrSearchClusterQuery::kMaxDepth) throw Refused("the request is nested too deep");
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
}

// Returns a reference into the parsed request, so the value passed in must outlive the use of the
// result. The same holds for textOf and for the pointer given by onlyMember.
const picojson::object& objectOf(const picojson::value& value, const std::string& what) {
  if (!value.is<picojson::object>()) throw Refused(what + " must be an object");
  return value.get<picojson::object>();
}

// The one member of a clause object: its kind and body.
std::pair<std::string, const picojson::value*> onlyMember(const picojson::value& value, const std::string& what) {
  // A clause such as {"term": {...}} names its kind by its only key. With two keys it would be
  // unclear which one is meant, so the object is refused instead of one being picked.
  const picojson::object& object = objectOf(value, what);
  if (object.size() != 1) {
    throw Refused(what + " must hold exactly one member, it holds " + std::to_string(object.size()));
  }
  return {object.begin()->first, &object.begin()->second};
}

// Unknown members are refused and not ignored, so a client learns that an option has no support
// here instead of getting an answer that silently left it out. A new option must be added to the
// list of its clause before it can be read.
void checkMembers(const picojson::object& object, std::initializer_list<const char*> allowed, const std::string& what) {
  for (const auto& member : object) {
    bool known = false;
    for (const char* name : allowed) known = known || member.first == name;
    if (!known) throw Refused(what + " does not support " + quoted(member.first));
  }
}

// Takes a JSON number or a string that is a number as a whole. "12" gives 12, while "12abc" is
// refused because only 2 of its 5 characters are used. Text that is out of range makes std::stod
// throw, which ends in the same refusal, as do "inf" and "nan".
double numberOf(const picojson::value& value, const std::string& what) {
  if (value.is<double>()) return value.get<double>();
  if (value.is<std::string>()) {
    const std::string& text = value.get<std::string>();
    size_t used = 0;
    try {
      const double number = std::stod(text, &used);
      if (used == text.size() && std::isfinite(number)) return number;
    } catch (const std::exception&) {
    }
  }
  throw Refused(what + " is not a number: " + value.serialize());
}

int64_t countOf(const picojson::value& value, const std::string& what) {
  const double number = numberOf(value, what);
  // Comparing with the floor refuses fractions: 2.5 has the floor 2 and fails. As the range is
  // checked first, the cast below cannot overflow, and neither can a later cast to int, which the
  // slop values rely on.
  if (number < 0 || number > static_cast<double>(kMaxPageEnd) || number != std::floor(number)) {
    throw Refused(what + " must be a whole number from 0 to " + std::to_string(kMaxPageEnd));
  }
  return static_cast<int64_t>(number);
}

const std::string& textOf(const picojson::value& value, const std::string& what) {
  if (!value.is<std::string>()) throw Refused(what + " must be a string: " + value.serialize());
  return value.get<std::string>();
}

bool flagOf(const picojson::value& value, const std::string& what) {
  if (!value.is<bool>()) throw Refused(what + " must be true or false");
  return value.get<bool>();
}

std::wstring wide(const std::string& utf8) { return zr::fromNarrow(utf8); }

// The words of a text: maximal runs of letters, digits and marks.
std::vector<std::wstring> wordsOf(const std::wstring& text) {
  std::vector<std::wstring> words;
  std::wstring word;
  for (const wchar_t c : text) {
    const auto cp = static_cast<UChar32>(c);
    if (u_isalnum(cp) || u_charType(cp) == U_NON_SPACING_MARK || u_charType(cp) == U_COMBINING_SPACING_MARK) {
      word += c;
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      // A moved-from string has no specified content, so it is cleared before the next word is
      // gathered in it.
      word.clear();
    }
  }
  // Text that ends within a word has no separator after it to push that word.
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// A string of a full-text MATCH expression: quoted, quotes doubled.
std::string ftsString(const std::wstring& text) {
  // Quoting makes words such as AND, OR or NEAR, and signs such as * or :, plain text to the
  // full-text query syntax. say "hi" becomes "say ""hi""".
  std::string out = "\"";
  for (const char c : zr::toStandardUtf8(text)) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// One wchar_t counts as one character, in line with wordsOf, which also classifies the text one
// wchar_t at a time.
size_t codePoints(const std::wstring& text) { return text.size(); }

// A GLOB pattern of a wildcard text: "*" and "?" stay wildcards, "[" is
// literal.
std::wstring globOf(const std::wstring& pattern) {
  // In GLOB an opening bracket starts a character set, and a set holding only that bracket matches
  // it literally: a[1]* becomes a[[]1]*. A closing bracket outside a set is already literal.
  std::wstring glob;
  for (const wchar_t c : pattern) {
    if (c == L'[')
      glob += L"[[]";
    else
      glob += c;
  }
  return glob;
}

bool isTrailingPrefix(const std::wstring& pattern) {
  // True if the only wildcard is a star at the end with something before it. "rep*" has its first
  // wildcard at 3, the last position, and passes; "r*p*" has it at 1 and fails, and "*" alone
  // fails for its length.
  return pattern.size() > 1 && pattern.back() == L'*' && pattern.find_first_of(L"*?") == pattern.size() - 1;
}

// Adds no parentheses, so operands that hold operators of their own must be wrapped by the caller.
// A leading empty part would get no separator after it.
std::string joined(const std::vector<std::string>& parts, const char* separator) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

// Compiles clauses into SQL text and gathers their values. An instance serves one request: the
// placeholder numbers in every piece of SQL it returned refer to its single parameter list, so
// pieces from two instances cannot be mixed. The schema and the word expander are held by
// reference and must outlive it.
class Compiler {
 public:
  Compiler(const ZrSearchClusterSchema& schema, const ZrSearchClusterQuery::WordExpander& expand)
      : m_schema(schema), m_expand(expand) {}

  // Moves the list out, and bind numbers by the list's size, so this must come after the last
  // clause is compiled.
  std::vector<Param> takeParams() { return std::move(m_params); }

  // Compiles a scored clause. Kinds are tried by name, and the same helpers serve filter with
  // scored set to false, which leaves the boost out. The compound kinds call back into this
  // method, with the depth held by the check made before parsing.
  Clause query(const picojson::value& value) {
    const auto [kind, body] = onlyMember(value, "a query");
    const std::string what = quoted(kind);
    if (kind == "match_all") {
      checkMembers(objectOf(*body, what), {"boost"}, what);
      return {kMatchAll, boostOf(objectOf(*body, what), what)};
    }
    if (kind == "term") return termClause(*body, what, true);
    if (kind == "text" || kind == "match") return textClause(*body, what);
    if (kind == "prefix") return prefixClause(*body, what, true);
    if (kind == "wildcard") return wildcardClause(*body, what);
    if (kind == "ids") return {idsClause(*body, what), "1"};
    if (kind == "range") return rangeClause(*body, what, true);
    if (kind == "query_string") return queryStringClause(*body, what);
    if (kind == "constant_score") return constantScoreClause(*body, what);
    if (kind == "bool") return boolQuery(*body, what);
    if (kind == "dis_max") return disMaxClause(*body, what);
    if (kind == "filtered") return filteredClause(*body, what);
    throw Refused("no query of the kind " + what + " is supported");
  }

  // Compiles an unscored clause to its condition alone. It takes kinds that query does not, such
  // as exists, missing, not, and, or, and it refuses free text unless that is wrapped in the
  // "query" filter.
  std::string filter(const picojson::value& value) {
    const auto [kind, body] = onlyMember(value, "a filter");
    const std::string what = quoted(kind) + " filter";
    if (kind == "match_all") {
      checkMembers(objectOf(*body, what), {}, what);
      return kMatchAll;
    }
    if (kind == "term") return termClause(*body, what, false).match;
    if (kind == "prefix") return prefixClause(*body, what, false).match;
    if (kind == "ids") return idsClause(*body, what);
    if (kind == "range" || kind == "numeric_range") return rangeClause(*body, what, false).match;
    if (kind == "exists" || kind == "missing") {
      const picojson::object& object = objectOf(*body, what);
      checkMembers(object, {"field"}, what);
      const auto found = object.find("field");
      if (found == object.end()) throw Refused(what + " names no field");
      const Field& field = fieldNamed(textOf(found->second, what + " field"));
      // A document without the field has NULL in the column, so the two kinds are exact opposites
      // and neither ever yields NULL itself.
      return field.valueColumn + (kind == "exists" ? " IS NOT NULL" : " IS NULL");
    }
    // The inner query is compiled in full but only its condition is used; a filter does not affect
    // the score.
    if (kind == "query") return "(" + query(*body).match + ")";
    if (kind == "not") {
      const picojson::object& object = objectOf(*body, what);
      // The inner filter may be given directly, {"not": {"term": ...}}, or wrapped, {"not":
      // {"filter": {"term": ...}}}. No filter kind is called "filter", so the two forms cannot be
      // confused.
      const auto inner = object.find("filter");
      // A comparison with a missing value is NULL: it counts as no match.
      if (object.size() == 1 && inner != object.end()) return "NOT coalesce((" + filter(inner->second) + "), 0)";
      return "NOT coalesce((" + filter(*body) + "), 0)";
    }
    if (kind == "and" || kind == "or") {
      // The operands come either as a plain list or as an object with a "filters" list; both end
      // in the same loop.
      const picojson::value* list = body;
      if (body->is<picojson::object>()) {
        const picojson::object& object = body->get<picojson::object>();
        checkMembers(object, {"filters"}, what);
        const auto found = object.find("filters");
        if (found == object.end()) throw Refused(what + " holds no filters");
        list = &found->second;
      }
      // An empty list is refused, since joining nothing would leave an empty pair of parentheses,
      // which is not valid SQL.
      if (!list->is<picojson::array>() || list->get<picojson::array>().empty()) {
        throw Refused(what + " must hold a non-empty list of filters");
      }
      std::vector<std::string> parts;
      for (const picojson::value& item : list->get<picojson::array>()) parts.push_back("(" + filter(item) + ")");
      // The outer parentheses keep an OR list together when a caller puts it next to an AND.
      return "(" + joined(parts, kind == "and" ? " AND " : " OR ") + ")";
    }
    if (kind == "bool") return boolFilter(*body, what);
    throw Refused("no filter of the kind " + quoted(kind) + " is supported");
  }

  // The gate for field names from a request: an unknown name is refused here, and the SQL is then
  // built from the column names of the schema's entry, not from the text of the request.
  const Field& fieldNamed(const std::string& name) const {
    const Field* field = m_schema.find(name);
    if (field == nullptr) throw Refused("the index [" + m_schema.indexType() + "] has no field " + quoted(name));
    return *field;
  }

  // Appends the value and returns its placeholder: the first call gives ?1, the second ?2. As the
  // placeholders carry numbers, SQL text holding them may be repeated, as happens when a match is
  // used again inside a score, without binding the value twice. Inserting or removing entries of
  // the list would shift the meaning of text already built.
  std::string bind(Param param) {
    m_params.push_back(std::move(param));
    std::string place(1, '?');
    place += std::to_string(m_params.size());
    return place;
  }

 private:
  std::string boostOf(const picojson::object& object, const std::string& what) {
    const auto found = object.find("boost");
    // The default is a literal, so a clause without a boost binds nothing.
    if (found == object.end()) return "1";
    return bind(numberOf(found->second, what + " boost"));
  }

  // The field and body of a leaf clause ({"field": body}).
  std::pair<const Field*, const picojson::value*> fieldAndBody(const picojson::value& body, const std::string& what) {
    const auto [name, value] = onlyMember(body, what);
    return {&fieldNamed(name), value};
  }

  // The value of a leaf: the body itself or its member key, with the
  // clause's boost.
  const picojson::value& leafValue(const picojson::value& body, const char* key, const std::string& what,
                                   std::string& score, bool scored) {
    // Set before the first return, so a bare value such as {"term": {"name": "x"}} also gets a
    // score.
    score.assign(1, '1');
    if (!body.is<picojson::object>()) return body;
    const picojson::object& object = body.get<picojson::object>();
    if (scored)
      checkMembers(object, {key, "value", "boost"}, what);
    else
      checkMembers(object, {key, "value"}, what);
    if (scored) score = boostOf(object, what);
    // The key named after the clause wins over "value" if both are present.
    auto found = object.find(key);
    if (found == object.end()) found = object.find("value");
    if (found == object.end()) throw Refused(what + " has no value");
    return found->second;
  }

  // For a document without a value this is NULL and not false, so code that negates or adds up
  // matches has to wrap it in coalesce.
  std::string numberEquals(const Field& field, double number) { return field.valueColumn + " = " + bind(number); }

  std::string wordsMatch(const Field& field, const std::string& expression) {
    const std::string& table = m_schema.wordsTable();
    // The whole expression, including the column it is limited to, is one bound string, so nothing
    // of it is parsed as SQL. An expression with several alternatives must arrive in parentheses,
    // or the column limit would cover only the first of them.
    return "rid IN (SELECT rowid FROM " + table + " WHERE " + table + " MATCH " +
           bind(field.textColumn + " : " + expression) + ")";
  }

  // The case-folded text is a substring of the value.
  std::string substring(const Field& field, const std::wstring& folded) {
    // With 3 or more characters, as in "abc", the trigram table answers. "ab" holds no trigram and
    // would find nothing there, so it is looked for with instr over the folded column.
    if (codePoints(folded) >= kTrigram) {
      const std::string& table = m_schema.gramsTable();
      return "rid IN (SELECT rowid FROM " + table + " WHERE " + table + " MATCH " +
             bind(field.textColumn + " : " + ftsString(folded)) + ")";
    }
    return "instr(" + field.foldedColumn + ", " + bind(zr::toStandardUtf8(folded)) + ") > 0";
  }

  // One of the values equals (or starts with) the folded text.
  std::string exactValue(const Field& field, const std::wstring& folded) {
    // Needs a folded column in which each value stands between line feeds. Searching for "red"
    // between two line feeds finds a value that is exactly red but not one that is redish,
    // whatever the place of the value in the list.
    return "instr(" + field.foldedColumn + ", " + bind(kLineFeed + zr::toStandardUtf8(folded) + kLineFeed) + ") > 0";
  }
  std::string valuePrefix(const Field& field, const std::wstring& folded) {
    // Without the closing line feed the value may go on after the text, but it must still start
    // with it.
    return "instr(" + field.foldedColumn + ", " + bind(kLineFeed + zr::toStandardUtf8(folded)) + ") > 0";
  }

  // A phrase of the words of the text in a words column; none: no match.
  std::string wordPhrase(const Field& field, const std::wstring& text, bool prefix) {
    const std::vector<std::wstring> words = wordsOf(text);
    // Text without a single letter or digit, such as "--", gives no phrase to search for and
    // matches nothing.
    if (words.empty()) return kMatchNone;
    std::wstring phrase;
    for (const std::wstring& word : words) phrase += (phrase.empty() ? L"" : L" ") + word;
    // The star stands outside the quotes, where it makes the last word a prefix: "quick bro" *
    // finds quick followed directly by a word that starts with bro. Inside the quotes it would be
    // plain text.
    return wordsMatch(field, ftsString(phrase) + (prefix ? " *" : ""));
  }

  // Takes a pattern already in GLOB form. Each kind of field needs another way, since analysed
  // text is indexed by words, substring and exact text have a folded column, and other fields have
  // only their raw value.
  std::string globMatch(const Field& field, const std::wstring& glob) {
    if (field.kind == ZrSearchField::kAnalysedText) {
      const std::string folded = ZrSearchClusterQuery::foldForIndex(glob);
      // The pattern is turned into the words that fit it, since a full-text match has no wildcards
      // within a word. Asking for one more word than allowed tells a list that is just full from
      // one that was cut short.
      const std::vector<std::string> words =
          m_expand(field.textColumn, folded, ZrSearchClusterQuery::kMaxExpansion + 1);
      // Refused and not cut off, since searching for only some of the words would silently lose
      // matches.
      if (words.size() > ZrSearchClusterQuery::kMaxExpansion) {
        throw Refused("the wildcard on " + quoted(field.name) + " matches more than " +
                      std::to_string(ZrSearchClusterQuery::kMaxExpansion) + " words");
      }
      if (words.empty()) return kMatchNone;
      std::vector<std::string> alternatives;
      for (const std::string& word : words) alternatives.push_back(ftsString(wide(word)));
      return wordsMatch(field, "(" + joined(alternatives, " OR ") + ")");
    }
    if (field.kind == ZrSearchField::kSubstringText) {
      // The added stars let the pattern match anywhere in the value, as substring fields do for
      // plain terms: a?c becomes *a?c*.
      return field.foldedColumn + " GLOB " + bind("*" + ZrSearchClusterQuery::foldForIndex(glob) + "*");
    }
    if (field.kind == ZrSearchField::kExactText) {
      // A plain GLOB would be tried against the whole folded column; the function, registered
      // under this name on the connection, is given the pattern first and the column second.
      return std::string(ZrSearchClusterSchema::kGlobAnyFunction) + "(" +
             bind(ZrSearchClusterQuery::foldForIndex(glob)) + ", " + field.foldedColumn + ")";
    }
    // The raw value is compared with the pattern unfolded, so this kind of field is
    // case-sensitive, unlike the two before it.
    if (field.kind == ZrSearchField::kOther) return field.valueColumn + " GLOB " + bind(zr::toStandardUtf8(glob));
    throw Refused("the numeric field " + quoted(field.name) + " cannot be searched by wildcard");
  }

  // Equality of one term with a field, by its kind.
  std::string termMatch(const Field& field, const picojson::value& value, const std::string& what) {
    if (field.isNumeric()) return numberEquals(field, numberOf(value, what + " value"));
    // A JSON number sent for a text field is searched by its written form, so 5 and "5" give the
    // same term.
    const std::wstring term = value.is<double>() ? wide(value.serialize()) : wide(textOf(value, what + " value"));
    if (term.empty()) throw Refused(what + " has an empty term");
    return textTerm(field, term, what);
  }

  // Shared by term clauses and by the terms of a query string. Analysed text takes a term of
  // several words as a phrase, so their order and closeness count there, while the other kinds
  // compare the term with its punctuation.
  std::string textTerm(const Field& field, const std::wstring& term, const std::string& what) {
    switch (field.kind) {
      case ZrSearchField::kAnalysedText:
        return wordPhrase(field, term, false);
      case ZrSearchField::kSubstringText:
        return substring(field, zr::foldCase(term));
      case ZrSearchField::kExactText:
        return exactValue(field, zr::foldCase(term));
      default:
        // Equality against the raw value, without case folding. A field that is not stored is
        // refused.
        if (field.kind == ZrSearchField::kOther && field.stored) {
          return field.valueColumn + " = " + bind(zr::toStandardUtf8(term));
        }
        throw Refused(what + ": the field " + quoted(field.name) + " cannot be searched");
    }
  }

  Clause termClause(const picojson::value& body, const std::string& what, bool scored) {
    const auto [field, value] = fieldAndBody(body, what);
    Clause clause;
    const picojson::value& term = leafValue(*value, "term", what, clause.score, scored);
    clause.match = termMatch(*field, term, what);
    return clause;
  }

  Clause textClause(const picojson::value& body, const std::string& what) {
    const auto [field, value] = fieldAndBody(body, what);
    // The defaults are those of the short form {"text": {"field": "words"}}; the long form below
    // overrides them one by one.
    Clause clause{std::string(), "1"};
    std::string queryText;
    std::string op = "or";
    std::string type = "boolean";
    int64_t slop = 0;
    if (value->is<std::string>()) {
      queryText = value->get<std::string>();
    } else {
      const picojson::object& object = objectOf(*value, what);
      checkMembers(object, {"query", "operator", "type", "slop", "analyzer", "boost"}, what);
      const auto q = object.find("query");
      if (q == object.end()) throw Refused(what + " has no query");
      queryText = q->second.is<double>() ? q->second.serialize() : textOf(q->second, what + " query");
      if (const auto o = object.find("operator"); o != object.end()) op = textOf(o->second, what + " operator");
      if (const auto t = object.find("type"); t != object.end()) type = textOf(t->second, what + " type");
      if (const auto s = object.find("slop"); s != object.end()) slop = countOf(s->second, what + " slop");
      if (const auto a = object.find("analyzer"); a != object.end()) checkAnalyzer(textOf(a->second, what));
      clause.score = boostOf(object, what);
    }
    if (op != "and" && op != "or" && op != "AND" && op != "OR") throw Refused(what + " operator must be and or or");
    // The operator has an effect only for the type boolean; the phrase types always need their
    // words together.
    const bool all = op == "and" || op == "AND";
    const std::wstring text = wide(queryText);
    if (type == "boolean") {
      clause.match = textWords(*field, text, all, what);
    } else if (type == "phrase" || type == "phrase_prefix") {
      // The cast keeps the value, since countOf allows at most a million.
      clause.match = textPhrase(*field, text, static_cast<int>(slop), type == "phrase_prefix", what);
    } else {
      throw Refused(what + " has no type " + quoted(type));
    }
    return clause;
  }

  static void checkAnalyzer(const std::string& name) {
    for (const char* known : kAnalyzers) {
      if (name == known) return;
    }
    throw Refused("no analyzer " + quoted(name));
  }

  // Matches the words of a text one by one, joined by the operator, whatever their order or
  // distance. How a text is cut into words depends on the kind of field.
  std::string textWords(const Field& field, const std::wstring& text, bool all, const std::string& what) {
    const char* op = all ? " AND " : " OR ";
    if (field.isNumeric()) {
      std::vector<std::string> parts;
      std::wstring::size_type at = 0;
      while (at < text.size()) {
        // Numbers are cut at blanks only and not by wordsOf, which would break "-1.5" into 1 and
        // 5. For "10  20" with two blanks the ends are 2, 3 and 6; the second piece is empty and
        // is skipped, leaving 10 and 20.
        const size_t end = std::min(text.find(L' ', at), text.size());
        if (end > at) {
          const std::string number = zr::toStandardUtf8(text.substr(at, end - at));
          parts.push_back(numberEquals(field, numberOf(picojson::value(number), what + " query")));
        }
        at = end + 1;
      }
      if (parts.empty()) return kMatchNone;
      return "(" + joined(parts, op) + ")";
    }
    switch (field.kind) {
      case ZrSearchField::kAnalysedText: {
        const std::vector<std::wstring> words = wordsOf(text);
        if (words.empty()) return kMatchNone;
        std::vector<std::string> parts;
        for (const std::wstring& word : words) parts.push_back(ftsString(word));
        // All words go into one full-text expression, so the table is searched once, and the
        // parentheses extend the column limit to every word.
        return wordsMatch(field, "(" + joined(parts, op) + ")");
      }
      case ZrSearchField::kSubstringText: {
        // Each word is a substring condition of its own, because a short word may need the column
        // scan while a longer one uses the trigram table.
        const std::vector<std::wstring> words = wordsOf(zr::foldCase(text));
        if (words.empty()) return kMatchNone;
        std::vector<std::string> parts;
        for (const std::wstring& word : words) parts.push_back(substring(field, word));
        return "(" + joined(parts, op) + ")";
      }
      case ZrSearchField::kExactText:
        // The text is not cut here: it must equal one whole value, so the operator makes no
        // difference.
        return exactValue(field, zr::foldCase(text));
      default:
        throw Refused(what + ": the field " + quoted(field.name) + " cannot be searched by text");
    }
  }

  std::string textPhrase(const Field& field, const std::wstring& text, int slop, bool prefix, const std::string& what) {
    switch (field.kind) {
      case ZrSearchField::kAnalysedText: {
        const std::vector<std::wstring> words = wordsOf(text);
        // Slop applies only to two or more complete words. A single word has no distance to
        // measure, and a prefix search keeps its words adjacent whatever slop was asked for.
        if (words.size() < 2 || slop == 0 || prefix) return wordPhrase(field, text, prefix);
        std::vector<std::string> parts;
        for (const std::wstring& word : words) parts.push_back(ftsString(word));
        // For the words red and car with slop 2 this gives NEAR("red" "car", 2): the words may
        // stand in either order with at most 2 others between them.
        return wordsMatch(field, "NEAR(" + joined(parts, " ") + ", " + std::to_string(slop) + ")");
      }
      case ZrSearchField::kSubstringText:
        // Punctuation and blanks within the phrase count here, since the folded text is searched
        // as it is.
        return substring(field, zr::foldCase(text));
      case ZrSearchField::kExactText:
        return prefix ? valuePrefix(field, zr::foldCase(text)) : exactValue(field, zr::foldCase(text));
      default:
        throw Refused(what + ": the field " + quoted(field.name) + " cannot be searched by phrase");
    }
  }

  std::string prefixMatch(const Field& field, const std::wstring& prefix, const std::string& what) {
    // An empty prefix would fit every value, so it is refused instead of returning the whole
    // index.
    if (prefix.empty()) throw Refused(what + " has an empty prefix");
    switch (field.kind) {
      case ZrSearchField::kAnalysedText:
        return wordPhrase(field, prefix, true);
      case ZrSearchField::kSubstringText:
        // A substring field has no notion of where a value starts, so a prefix is found anywhere
        // in it.
        return substring(field, zr::foldCase(prefix));
      case ZrSearchField::kExactText:
        return valuePrefix(field, zr::foldCase(prefix));
      case ZrSearchField::kOther:
        // Position 1 means that the value starts with the text. Unlike LIKE or GLOB, instr has no
        // wildcards, so a star or a percent sign in the prefix is plain text.
        if (field.stored) return "instr(" + field.valueColumn + ", " + bind(zr::toStandardUtf8(prefix)) + ") = 1";
        [[fallthrough]];
      default:
        throw Refused(what + ": the field " + quoted(field.name) + " cannot be searched by prefix");
    }
  }

  Clause prefixClause(const picojson::value& body, const std::string& what, bool scored) {
    const auto [field, value] = fieldAndBody(body, what);
    Clause clause;
    const picojson::value& prefix = leafValue(*value, "prefix", what, clause.score, scored);
    clause.match = prefixMatch(*field, wide(textOf(prefix, what + " value")), what);
    return clause;
  }

  Clause wildcardClause(const picojson::value& body, const std::string& what) {
    const auto [field, value] = fieldAndBody(body, what);
    Clause clause;
    const std::wstring pattern = wide(textOf(leafValue(*value, "wildcard", what, clause.score, true), what));
    if (pattern.empty()) throw Refused(what + " has an empty pattern");
    // A pattern like "rep*" on analysed text goes to the prefix search of the full-text table,
    // which needs no list of words and so cannot run into the expansion limit. Other patterns, and
    // other kinds of fields, go through globMatch.
    if (isTrailingPrefix(pattern) && field->kind == ZrSearchField::kAnalysedText) {
      clause.match = prefixMatch(*field, pattern.substr(0, pattern.size() - 1), what);
    } else {
      clause.match = globMatch(*field, globOf(pattern));
    }
    return clause;
  }

  std::string idsClause(const picojson::value& body, const std::string& what) {
    const picojson::object& object = objectOf(body, what);
    checkMembers(object, {"type", "values", "boost"}, what);
    std::string prefix;
    if (const auto type = object.find("type"); type != object.end()) {
      const std::string& name = textOf(type->second, what + " type");
      // A type made only of digits is a bucket and becomes part of the id: type "42" with the
      // value "7" looks for the id "42-7". Any other type must be the index type itself and adds
      // nothing.
      const bool bucket = !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
      if (bucket)
        prefix = name + "-";
      else if (name != m_schema.indexType())
        throw Refused(what + " type " + quoted(name) + " is not of this index");
    }
    const auto values = object.find("values");
    if (values == object.end() || !values->second.is<picojson::array>()) {
      throw Refused(what + " must hold a list of values");
    }
    std::vector<std::string> ids;
    for (const picojson::value& value : values->second.get<picojson::array>()) {
      ids.push_back(bind(prefix + textOf(value, what + " value")));
    }
    // An empty list is a valid request that finds nothing, not an error.
    if (ids.empty()) return kMatchNone;
    return "id IN (" + joined(ids, ", ") + ")";
  }

  Clause rangeClause(const picojson::value& body, const std::string& what, bool scored) {
    const auto [field, value] = fieldAndBody(body, what);
    if (!field->isNumeric())
      throw Refused(what + ": ranges are supported on numeric fields only, not on " + quoted(field->name));
    const picojson::object& bounds = objectOf(*value, what);
    if (scored)
      checkMembers(bounds, {"gt", "gte", "lt", "lte", "boost"}, what);
    else
      checkMembers(bounds, {"gt", "gte", "lt", "lte"}, what);
    // The bounds are read in the order of this table and not of the request, and every bound given
    // applies. {"lt": 20, "gte": 10} gives column >= ?1 AND column < ?2 if nothing was bound
    // before.
    static const std::pair<const char*, const char*> kOperators[] = {
        {"gt", " > "}, {"gte", " >= "}, {"lt", " < "}, {"lte", " <= "}};
    std::vector<std::string> parts;
    for (const auto& [name, op] : kOperators) {
      const auto found = bounds.find(name);
      if (found == bounds.end()) continue;
      parts.push_back(field->valueColumn + op + bind(numberOf(found->second, what + " " + name)));
    }
    // Without a bound the joined text would be an empty pair of parentheses, which is not valid
    // SQL.
    if (parts.empty()) throw Refused(what + " has no bound");
    Clause clause{"(" + joined(parts, " AND ") + ")", "1"};
    if (scored) clause.score = boostOf(bounds, what);
    return clause;
  }

  Clause constantScoreClause(const picojson::value& body, const std::string& what) {
    const picojson::object& object = objectOf(body, what);
    checkMembers(object, {"filter", "query", "boost"}, what);
    const auto filterMember = object.find("filter");
    const auto queryMember = object.find("query");
    // The two tests are equal if both members are missing or both are present, so this one
    // comparison refuses either case.
    if ((filterMember == object.end()) == (queryMember == object.end())) {
      throw Refused(what + " must hold either a filter or a query");
    }
    Clause clause;
    // The score of an inner query is dropped; every match gets the boost alone.
    clause.match = filterMember != object.end() ? filter(filterMember->second) : query(queryMember->second).match;
    clause.score = boostOf(object, what);
    return clause;
  }

  // The clauses of a bool member: one object or a list of them.
  static std::vector<const picojson::value*> operands(const picojson::object& object, const char* name) {
    std::vector<const picojson::value*> out;
    const auto found = object.find(name);
    if (found == object.end()) return out;
    if (found->second.is<picojson::array>()) {
      for (const picojson::value& item : found->second.get<picojson::array>()) out.push_back(&item);
    } else {
      out.push_back(&found->second);
    }
    return out;
  }

  int64_t minimumShould(const picojson::object& object, bool hasMust, const std::string& what) {
    auto found = object.find("minimum_number_should_match");
    if (found == object.end()) found = object.find("minimum_should_match");
    // Beside a must clause the should clauses are optional and only add to the score. Without one,
    // at least one of them has to match.
    if (found == object.end()) return hasMust ? 0 : 1;
    return countOf(found->second, what + " minimum_number_should_match");
  }

  // The matches of the parts of a bool clause, joined.
  std::string boolMatch(const std::vector<std::string>& must, const std::vector<std::string>& mustNot,
                        const std::vector<std::string>& should, int64_t minimum) {
    std::vector<std::string> parts;
    for (const std::string& m : must) parts.push_back("(" + m + ")");
    // A comparison with a missing value is NULL: it counts as no match.
    for (const std::string& n : mustNot) parts.push_back("NOT coalesce((" + n + "), 0)");
    // The minimum counts only if there are should clauses. A bool of must_not alone therefore
    // matches all documents that are not excluded, although its default minimum is 1.
    if (!should.empty() && minimum > 0) {
      std::vector<std::string> counted;
      // A match is 1 or 0 in SQLite, so the sum is the number of clauses that hold. With a minimum
      // of 2 and the results 1, NULL, 1 it is 1 + 0 + 1 = 2 and the document is kept; without
      // coalesce a single NULL would make the whole sum NULL.
      for (const std::string& s : should) counted.push_back("coalesce((" + s + "), 0)");
      parts.push_back("(" + joined(counted, " + ") + ") >= " + bind(minimum));
    }
    // An empty bool restricts nothing.
    if (parts.empty()) return kMatchAll;
    return joined(parts, " AND ");
  }

  Clause boolQuery(const picojson::value& body, const std::string& what) {
    const picojson::object& object = objectOf(body, what);
    checkMembers(object, {"must", "must_not", "should", "minimum_number_should_match", "minimum_should_match", "boost"},
                 what);
    std::vector<std::string> must;
    std::vector<std::string> mustNot;
    std::vector<std::string> should;
    std::vector<std::string> scores;
    for (const picojson::value* operand : operands(object, "must")) {
      Clause clause = query(*operand);
      must.push_back(clause.match);
      // Added without a CASE, since a document in the result has matched every must clause.
      scores.push_back("(" + clause.score + ")");
    }
    for (const picojson::value* operand : operands(object, "must_not")) mustNot.push_back(query(*operand).match);
    for (const picojson::value* operand : operands(object, "should")) {
      Clause clause = query(*operand);
      // An optional clause adds its score only where it matches, and a NULL match falls to the
      // ELSE branch. The text has to be built before the match is moved away in the next step.
      scores.push_back("(CASE WHEN " + clause.match + " THEN " + clause.score + " ELSE 0 END)");
      should.push_back(std::move(clause.match));
    }
    Clause clause;
    clause.match = boolMatch(must, mustNot, should, minimumShould(object, !must.empty(), what));
    const std::string sum = scores.empty() ? std::string("1") : joined(scores, " + ");
    // The sum is in parentheses so that the boost multiplies all of it. A must clause scoring 1
    // and a matching should clause scoring 2, with a boost of 3, give (1 + 2) * 3 = 9; a bool of
    // must_not alone scores just its boost.
    clause.score = "(" + sum + ") * " + boostOf(object, what);
    return clause;
  }

  std::string boolFilter(const picojson::value& body, const std::string& what) {
    const picojson::object& object = objectOf(body, what);
    checkMembers(object, {"must", "must_not", "should", "minimum_number_should_match", "minimum_should_match"}, what);
    std::vector<std::string> must;
    std::vector<std::string> mustNot;
    std::vector<std::string> should;
    for (const picojson::value* operand : operands(object, "must")) must.push_back(filter(*operand));
    for (const picojson::value* operand : operands(object, "must_not")) mustNot.push_back(filter(*operand));
    for (const picojson::value* operand : operands(object, "should")) should.push_back(filter(*operand));
    // Wrapped here because the callers may place a filter next to other operators.
    return "(" + boolMatch(must, mustNot, should, minimumShould(object, !must.empty(), what)) + ")";
  }

  // The larger of scores (SQLite's max of one argument is an aggregate).
  static std::string maxOf(const std::vector<std::string>& scores) {
    // A single score must not be put into max: with one argument it would fold all rows into one
    // instead of giving a value for each row.
    if (scores.size() == 1) return scores.front();
    return "max(" + joined(scores, ", ") + ")";
  }

  Clause disMaxClause(const picojson::value& body, const std::string& what) {
    const picojson::object& object = objectOf(body, what);
    checkMembers(object, {"queries", "tie_breaker", "boost"}, what);
    const auto queries = object.find("queries");
    if (queries == object.end() || !queries->second.is<picojson::array>() ||
        queries->second.get<picojson::array>().empty()) {
      throw Refused(what + " must hold a non-empty list of queries");
    }
    std::vector<std::string> matches;
    std::vector<std::string> scores;
    for (const picojson::value& item : queries->second.get<picojson::array>()) {
      Clause clause = query(item);
      scores.push_back("(CASE WHEN " + clause.match + " THEN " + clause.score + " ELSE 0 END)");
      matches.push_back("(" + clause.match + ")");
    }
    std::string tieBreaker = "0";
    if (const auto tb = object.find("tie_breaker"); tb != object.end()) {
      tieBreaker = bind(numberOf(tb->second, what + " tie_breaker"));
    }
    // The best score appears twice in the expression below, and each score also stands in the sum.
    // The numbered placeholders make such repetition possible without further parameters.
    const std::string best = maxOf(scores);
    Clause clause;
    clause.match = "(" + joined(matches, " OR ") + ")";
    // The best score counts in full and the others by the tie breaker. Scores 3, 1 and 2 with a
    // tie breaker of 0.5 give 3 + 0.5 * (6 - 3) = 4.5. With the default 0 the others add nothing.
    clause.score = "(" + best + " + " + tieBreaker + " * ((" + joined(scores, " + ") + ") - " + best + ")) * " +
                   boostOf(object, what);
    return clause;
  }

  Clause filteredClause(const picojson::value& body, const std::string& what) {
    const picojson::object& object = objectOf(body, what);
    checkMembers(object, {"query", "filter"}, what);
    // Without a query the filter alone decides, and every match scores 1.
    Clause clause{kMatchAll, "1"};
    if (const auto q = object.find("query"); q != object.end()) clause = query(q->second);
    const auto f = object.find("filter");
    if (f == object.end()) throw Refused(what + " has no filter");
    // Only the condition is narrowed; the score stays that of the query.
    clause.match = "(" + clause.match + ") AND (" + filter(f->second) + ")";
    return clause;
  }

  // A field to search, with the SQL text of its boost: the literal 1 or a placeholder.
  struct BoostedField {
    const Field* field;
    std::string boost;
  };

  Clause queryStringClause(const picojson::value& body, const std::string& what) {
    const picojson::object& object = objectOf(body, what);
    checkMembers(object,
                 {"fields", "default_field", "query", "default_operator", "allow_leading_wildcard", "phrase_slop",
                  "analyzer", "boost"},
                 what);
    std::vector<BoostedField> fields;
    if (const auto list = object.find("fields"); list != object.end()) {
      if (!list->second.is<picojson::array>()) throw Refused(what + " fields must be a list");
      for (const picojson::value& item : list->second.get<picojson::array>()) {
        const std::string& entry = textOf(item, what + " field");
        // An entry may carry a boost after a caret: "title^2.5" gives the field title and the
        // number 2.5. Without a caret the position is npos, and substr takes the whole entry as
        // the name.
        const size_t caret = entry.find('^');
        BoostedField boosted{&fieldNamed(entry.substr(0, caret)), "1"};
        if (caret != std::string::npos) {
          boosted.boost = bind(numberOf(picojson::value(entry.substr(caret + 1)), what + " boost of a field"));
        }
        fields.push_back(boosted);
      }
    }
    // Used only if "fields" gave nothing. With neither, the clause is still valid as long as every
    // term of the query names its own field.
    if (const auto field = object.find("default_field"); field != object.end() && fields.empty()) {
      fields.push_back({&fieldNamed(textOf(field->second, what + " default_field")), "1"});
    }
    const auto text = object.find("query");
    if (text == object.end()) throw Refused(what + " has no query");
    bool defaultAnd = false;
    if (const auto op = object.find("default_operator"); op != object.end()) {
      const std::string& name = textOf(op->second, what + " default_operator");
      if (name != "AND" && name != "OR" && name != "and" && name != "or") {
        throw Refused(what + " default_operator must be AND or OR");
      }
      defaultAnd = name == "AND" || name == "and";
    }
    bool leading = false;
    if (const auto alw = object.find("allow_leading_wildcard"); alw != object.end()) {
      leading = flagOf(alw->second, what + " allow_leading_wildcard");
    }
    // The slop is kept in a member for the walk over the tree, and one request may hold several of
    // these clauses, so it is reset to keep the value of an earlier clause from reaching this one.
    // It must be set before queryStringNode runs.
    m_phraseSlop = 0;
    if (const auto slop = object.find("phrase_slop"); slop != object.end()) {
      m_phraseSlop = static_cast<int>(countOf(slop->second, what + " phrase_slop"));
    }
    if (const auto a = object.find("analyzer"); a != object.end()) checkAnalyzer(textOf(a->second, what));
    QsNode tree;
    // The parser throws a refusal type of its own. It is turned into the one this class uses for
    // every other bad request, with its text kept, so a caller has a single type to catch.
    try {
      tree = ZrSearchClusterQueryString::parse(wide(textOf(text->second, what + " query")), defaultAnd, leading);
    } catch (const ZrSearchClusterQueryString::Refused& e) {
      throw Refused(e.what());
    }
    Clause clause = queryStringNode(tree, fields, what);
    clause.score = "(" + clause.score + ") * " + boostOf(object, what);
    return clause;
  }

  // Walks the parsed query string and compiles each node. Groups recurse with the same list of
  // fields, and a leaf searches either those fields or the one it names itself.
  Clause queryStringNode(const QsNode& node, const std::vector<BoostedField>& fields, const std::string& what) {
    switch (node.kind) {
      case QsNode::Kind::kBool: {
        std::vector<std::string> must;
        std::vector<std::string> mustNot;
        std::vector<std::string> should;
        std::vector<std::string> scores;
        for (const auto& [occur, inner] : node.clauses) {
          Clause clause = queryStringNode(inner, fields, what);
          if (occur == QsOccur::kMustNot) {
            mustNot.push_back(clause.match);
          } else if (occur == QsOccur::kMust) {
            scores.push_back("(" + clause.score + ")");
            must.push_back(clause.match);
          } else {
            scores.push_back("(CASE WHEN " + clause.match + " THEN " + clause.score + " ELSE 0 END)");
            should.push_back(clause.match);
          }
        }
        // Prohibited clauses alone match nothing, as in the classic parser.
        if (must.empty() && should.empty()) return {kMatchNone, "0"};
        // With a required clause in the group the optional ones only raise the score; without one,
        // at least one of them must match.
        return {boolMatch(must, mustNot, should, must.empty() ? 1 : 0), scores.empty() ? "1" : joined(scores, " + ")};
      }
      case QsNode::Kind::kExists:
      case QsNode::Kind::kMissing: {
        const Field& field = fieldNamed(node.field);
        return {field.valueColumn + (node.kind == QsNode::Kind::kExists ? " IS NOT NULL" : " IS NULL"), "1"};
      }
      default:
        break;
    }
    std::vector<BoostedField> targets = fields;
    // A field written in the query string replaces the whole list, including its boosts, so such a
    // term scores 1.
    if (!node.field.empty()) targets = {{&fieldNamed(node.field), "1"}};
    if (targets.empty()) throw Refused(what + " names no field to search");
    std::vector<std::string> matches;
    std::vector<std::string> scores;
    for (const BoostedField& target : targets) {
      const std::string match = queryStringTerm(*target.field, node, what);
      // The match is worked out once per field and used both here and in the condition, with the
      // same placeholders.
      scores.push_back("(CASE WHEN " + match + " THEN " + target.boost + " ELSE 0 END)");
      matches.push_back("(" + match + ")");
    }
    // A leaf scores the boost of its best field, not the sum. With title^3 and body, a word found
    // in both scores 3, and one found only in body scores 1.
    return {"(" + joined(matches, " OR ") + ")", maxOf(scores)};
  }

  std::string queryStringTerm(const Field& field, const QsNode& node, const std::string& what) {
    if (field.isNumeric()) {
      if (node.wildcard || node.prefix) {
        throw Refused(what + ": the numeric field " + quoted(field.name) + " cannot be searched by wildcard");
      }
      return numberEquals(field, numberOf(picojson::value(zr::toStandardUtf8(node.text)), what + " term"));
    }
    // The parser already delivers a pattern in a separate member, so it is passed on without
    // globOf, which wildcardClause has to apply to its raw text.
    if (node.wildcard) return globMatch(field, node.glob);
    if (node.prefix) return prefixMatch(field, node.text, what);
    if (node.kind == QsNode::Kind::kPhrase) {
      if (node.text.empty()) return kMatchNone;
      // Slop has a meaning only for analysed text. For the other kinds the phrase falls through
      // and is searched as one term, blanks included.
      if (field.kind == ZrSearchField::kAnalysedText) return textPhrase(field, node.text, m_phraseSlop, false, what);
    }
    return textTerm(field, node.text, what);
  }

  const ZrSearchClusterSchema& m_schema;
  const ZrSearchClusterQuery::WordExpander& m_expand;
  std::vector<Param> m_params;
  int m_phraseSlop = 0;
};

// Accepts one entry or a list, each as "field", {"field": "desc"} or {"field": {"order": "desc"}}.
// The keys keep the order of the request, so the first one decides first.
std::vector<ZrSearchClusterQuery::SortKey> sortOf(const Compiler& compiler, const picojson::value& value) {
  std::vector<const picojson::value*> items;
  if (value.is<picojson::array>()) {
    for (const picojson::value& item : value.get<picojson::array>()) items.push_back(&item);
  } else {
    items.push_back(&value);
  }
  std::vector<ZrSearchClusterQuery::SortKey> keys;
  for (const picojson::value* item : items) {
    std::string name;
    std::string order;
    if (item->is<std::string>()) {
      name = item->get<std::string>();
    } else {
      const auto [field, spec] = onlyMember(*item, "a sort entry");
      name = field;
      if (spec->is<std::string>()) {
        order = spec->get<std::string>();
      } else {
        const picojson::object& object = objectOf(*spec, "the sort of " + quoted(name));
        checkMembers(object, {"order"}, "the sort of " + quoted(name));
        if (const auto o = object.find("order"); o != object.end()) order = textOf(o->second, "a sort order");
      }
    }
    // An empty order means that none was given; the default depends on the key and is chosen
    // below.
    if (!order.empty() && order != "asc" && order != "desc") throw Refused("a sort order must be asc or desc");
    ZrSearchClusterQuery::SortKey key;
    if (name == kScoreName) {
      // The score sorts from the best down unless "asc" is asked for, while a field sorts upwards
      // unless "desc" is asked for. No column is set for a score key.
      key.descending = order != "asc";
    } else {
      const Field& field = compiler.fieldNamed(name);
      // Sorting needs the value itself in a column, so a field that is not stored cannot serve,
      // and analysed text is refused as well.
      if (field.kind == ZrSearchField::kAnalysedText || !field.stored) {
        throw Refused("the field " + quoted(name) + " cannot be sorted on");
      }
      key.column = field.valueColumn;
      key.descending = order == "desc";
    }
    keys.push_back(key);
  }
  return keys;
}

// Gives pointers to the schema's own field entries, so the schema must outlive the compiled query.
// A field that is named twice is listed twice.
std::vector<const Field*> fieldsOf(const Compiler& compiler, const ZrSearchClusterSchema& schema,
                                   const picojson::value& value) {
  std::vector<const picojson::value*> items;
  if (value.is<picojson::array>()) {
    for (const picojson::value& item : value.get<picojson::array>()) items.push_back(&item);
  } else {
    items.push_back(&value);
  }
  std::vector<const Field*> fields;
  for (const picojson::value* item : items) {
    const std::string& name = textOf(*item, "a field of fields");
    if (name == kPropertiesGroup || name == "*") {
      for (const Field& field : schema.fields()) {
        // "*" takes every stored field, while the group name takes just the stored ones that have
        // a property name.
        if (field.stored && (name == "*" || !field.propertyName.empty())) fields.push_back(&field);
      }
      continue;
    }
    const Field& field = compiler.fieldNamed(name);
    // A known field that is not stored is left out quietly, since it has no value to return; only
    // an unknown name is refused.
    if (field.stored) fields.push_back(&field);
  }
  return fields;
}

}  // namespace searchclusterquery
}  // namespace

namespace scq = searchclusterquery;

// Folds the case first and then encodes as UTF-8. Text compared with a folded column has to be
// folded in the same way as the column was filled, or values that differ only in case would no
// longer match.
std::string ZrSearchClusterQuery::foldForIndex(const std::wstring& text) {
  return zr::toStandardUtf8(zr::foldCase(text));
}

// Compiles the whole request or throws Refused. One compiler serves the query and all filters,
// which keeps their placeholder numbers apart.
ZrSearchClusterQuery::Compiled ZrSearchClusterQuery::compile(const ZrSearchClusterSchema& schema, std::string_view body,
                                                             const WordExpander& expand) {
  // Must come before the parser, which recurses once for each level of nesting.
  scq::checkDepth(body);
  picojson::value root;
  std::string error;
  const char* end = picojson::parse(root, body.data(), body.data() + body.size(), &error);
  if (!error.empty()) throw Refused("the request is not JSON: " + error);
  // The parser stops after the first complete value, so the rest is checked here: blanks are fine,
  // but {"size":1} x is refused.
  for (const char* at = end; at != body.data() + body.size(); ++at) {
    if (*at != ' ' && *at != '\t' && *at != '\r' && *at != '\n') throw Refused("the request has text after its JSON");
  }
  const picojson::object& request = scq::objectOf(root, "the request");
  scq::checkMembers(request,
                    {"query", "filter", "post_filter", "from", "size", "sort", "fields", "_source", "highlight"},
                    "the request");
  scq::Compiler compiler(schema, expand);
  Compiled out;
  // Without a query every document matches with the score 1.
  scq::Clause clause{scq::kMatchAll, "1"};
  if (const auto query = request.find("query"); query != request.end()) clause = compiler.query(query->second);
  out.where = "(" + clause.match + ")";
  // Both filters narrow the same condition and both apply if both are given, so a post_filter
  // takes part in choosing the matches just as a filter does.
  for (const char* name : {"filter", "post_filter"}) {
    if (const auto filter = request.find(name); filter != request.end()) {
      out.where += " AND (" + compiler.filter(filter->second) + ")";
    }
  }
  out.score = clause.score;
  if (const auto from = request.find("from"); from != request.end()) out.from = scq::countOf(from->second, "from");
  if (const auto size = request.find("size"); size != request.end()) out.size = scq::countOf(size->second, "size");
  // Each number is at most a million, so the sum cannot overflow, but together they may still pass
  // the limit: from 999995 with size 10 is refused.
  if (out.from + out.size > scq::kMaxPageEnd) {
    throw Refused("from + size must not pass " + std::to_string(scq::kMaxPageEnd));
  }
  if (const auto sort = request.find("sort"); sort != request.end()) out.sort = scq::sortOf(compiler, sort->second);
  const auto fields = request.find("fields");
  if (fields != request.end()) {
    out.fields = scq::fieldsOf(compiler, schema, fields->second);
  } else {
    // Without a list of fields, all stored fields of the schema are returned, in the schema's
    // order.
    for (const ZrSearchClusterSchema::Field& field : schema.fields()) {
      if (field.stored) out.fields.push_back(&field);
    }
  }
  // The source goes along by default only if no fields were asked for; an explicit "_source"
  // overrides this either way.
  out.source = fields == request.end();
  if (const auto source = request.find("_source"); source != request.end()) {
    out.source = scq::flagOf(source->second, "_source");
  }
  // Comes last because it empties the compiler's list. The entry at index 0 belongs to ?1, the
  // next to ?2, in both the condition and the score.
  out.params = compiler.takeParams();
  return out;
}

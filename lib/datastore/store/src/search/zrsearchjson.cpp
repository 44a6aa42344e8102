/*
 * Builds the pieces of JSON text from which the search clauses are put together. Most functions
 * append to a string the caller owns, so nested clauses grow in one buffer. Field names come from
 * a table that is converted to UTF-8 once, and numbers that arrive as text are checked against the
 * JSON grammar before they are written. An unknown field name or malformed number raises a search
 * query exception, while an unknown range operator is only logged.
 */
#include "search/zrsearchjson.h"

#include <picojson.h>

#include <charconv>
#include <cstddef>
#include <iterator>
#include <unordered_map>

#include "log/zrlog.h"
#include "search/zrsearchfield.h"
#include "search/zrsearchfields.h"
#include "search/zrsearchqueryexception.h"
#include "text/zrunicode.h"

namespace {

constexpr int32_t kAnalyzerCount = 28;
// By language code; code 0 has none.
constexpr const char* kAnalyzerNames[kAnalyzerCount] = {
    nullptr,      "arabic",  "bulgarian", "cjk",     "czech",     "danish",  "dutch",
    "english",    "finnish", "french",    "german",  "greek",     "hindi",   "hungarian",
    "indonesian", "italian", "cjk",       "cjk",     "norwegian", "persian", "portuguese",
    "romanian",   "russian", "spanish",   "swedish", "thai",      "turkish", "standard",
};
constexpr int32_t kStandardAnalyzer = 27;
constexpr char kUnknownRangeOperator[] = "unknown range operator";
constexpr const char* kRangeOperatorNames[] = {"gt", "gte", "lt", "lte"};

// The transparent hash and comparison let a wstring_view be looked up without building a
// std::wstring key. Stored keys and lookups are both hashed as views, so equal text gives equal
// hashes.
struct FieldNameHash {
  using is_transparent = void;
  size_t operator()(std::wstring_view s) const { return std::hash<std::wstring_view>()(s); }
};
struct FieldNameEq {
  using is_transparent = void;
  bool operator()(std::wstring_view a, std::wstring_view b) const { return a == b; }
};
using FieldNames = std::unordered_map<std::wstring, std::string, FieldNameHash, FieldNameEq>;

// Every name of the field table, with its UTF-8 form. Never destroyed.
const FieldNames& searchFieldNames() {
  // Built on the first call; the language runs this initializer once even when threads race to it.
  static const FieldNames* const names = [] {
    auto* map = new FieldNames();
    size_t count = 0;
    const ZrSearchField* fields = zrSearchFields(count);
    for (size_t i = 0; i < count; ++i) map->emplace(fields[i].getName(), zr::toNarrow(fields[i].getName()));
    return map;
  }();
  return *names;
}

constexpr unsigned char kFirstPrintable = 0x20;
constexpr unsigned char kDelete = 0x7f;

// Whether picojson's string encoder escapes the byte: the quote, the
// backslash, the slash, the control characters and DEL.
bool picojsonEscapes(char c) {
  // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed, fall below
  // 0x20 and be taken for control characters.
  const auto byte = static_cast<unsigned char>(c);
  return byte < kFirstPrintable || byte == kDelete || c == '"' || c == '\\' || c == '/';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

void ZrSearchJson::appendString(std::string& out, std::wstring_view text) {
  // Standard UTF-8 (never the split form of characters above U+FFFF, which
  // is not UTF-8), then picojson's escaping.
  thread_local std::string utf8;
  // The buffer outlives the call to keep its capacity, so the previous text has to be cleared
  // first.
  utf8.clear();
  zr::appendStandardUtf8(text, utf8);
  // Runs of bytes that picojson copies unchanged are appended whole; each
  // byte it escapes goes through its encoder.
  out += '"';
  auto sink = std::back_inserter(out);
  size_t run = 0;
  for (size_t i = 0; i < utf8.size(); ++i) {
    if (!picojsonEscapes(utf8[i])) continue;
    // For a"b the quote at index 1 first flushes the a, is then written as \" and sets run to 2;
    // the append after the loop adds the b.
    out.append(utf8, run, i - run);
    picojson::serialize_str_char<decltype(sink)>{sink}(utf8[i]);
    run = i + 1;
  }
  out.append(utf8, run, std::string::npos);
  out += '"';
}

// Null means the name is not in the table. Otherwise the pointer stays valid for the life of the
// process, because the map is not changed once built.
const std::string* ZrSearchJson::findFieldName(std::wstring_view name) {
  const FieldNames& names = searchFieldNames();
  const auto it = names.find(name);
  return it == names.end() ? nullptr : &it->second;
}

void ZrSearchJson::appendFieldName(std::string& out, const ZrSearchField& field) {
  appendFieldName(out, field.getName());
}

void ZrSearchJson::appendFieldName(std::string& out, std::wstring_view name) {
  const std::string* known = findFieldName(name);
  if (known == nullptr) {
    raiseSearchQueryException(zrSearchQuerySpecLogger(), L"Search field not in the field table: " + std::wstring(name));
  }
  out += '"';
  out += *known;
  out += '"';
}

// Takes an optional minus, an integer part without leading zeros, then an optional fraction and
// exponent. "-0.5e3" passes; "01" fails because the 0 ends the integer part and the 1 is left
// over. "1.", "+1", "inf" and empty text fail too.
bool ZrSearchJson::isJsonNumber(std::string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  if (i < n && text[i] == '-') ++i;
  if (i >= n) return false;
  if (text[i] == '0') {
    ++i;
  } else if (isDigit(text[i])) {
    while (i < n && isDigit(text[i])) ++i;
  } else {
    return false;
  }
  if (i < n && text[i] == '.') {
    ++i;
    if (i >= n || !isDigit(text[i])) return false;
    while (i < n && isDigit(text[i])) ++i;
  }
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    if (i >= n || !isDigit(text[i])) return false;
    while (i < n && isDigit(text[i])) ++i;
  }
  return i == n;
}

void ZrSearchJson::appendNumberText(std::string& out, const std::string& text, const wchar_t* what) {
  if (!isJsonNumber(text)) {
    raiseSearchQueryException(zrSearchQuerySpecLogger(),
                              std::wstring(what) + L" is not a number: " + zr::fromNarrow(text));
  }
  out += text;
}

void ZrSearchJson::appendInteger(std::string& out, int64_t value) {
  // An int64_t needs at most 20 characters, a minus and 19 digits, so to_chars can't run out of
  // room. It writes no terminator, hence the append up to result.ptr.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
  out.append(buffer, result.ptr);
}

std::string ZrSearchJson::analyzerClause(int32_t language, bool includeStandard) {
  std::string out;
  appendAnalyzerClause(out, language, includeStandard);
  return out;
}

// The clause starts with a comma, so it must follow another member of the same JSON object. A code
// without an analyzer adds nothing at all.
void ZrSearchJson::appendAnalyzerClause(std::string& out, int32_t language, bool includeStandard) {
  if (language < 0 || language >= kAnalyzerCount || kAnalyzerNames[language] == nullptr) return;
  if (language == kStandardAnalyzer && !includeStandard) return;
  out += ",\"analyzer\":\"";
  out += kAnalyzerNames[language];
  out += '"';
}

const char* ZrSearchJson::rangeOperatorName(int32_t op) {
  // The operator is used directly as an index, so the enumerators must run from 0 in the order of
  // the name table.
  if (op >= kGreaterThan && op <= kLessThanOrEqual) return kRangeOperatorNames[op];
  ZR_LOG_LOC(zrSearchQuerySpecLogger(), ZR_LOG_ERROR, L"Unknown range operator " << op);
  return kUnknownRangeOperator;
}

// The first pass doubles each backslash that isn't followed by a backslash or a quote and copies
// such pairs unchanged; the second escapes quotes that have no backslash before them. So a\b"c
// becomes a\\b"c and then a\\b\"c, while \" stays as it is.
std::wstring ZrSearchJson::escapeSearchText(std::wstring_view text) {
  std::wstring pass;
  pass.reserve(text.size() + 2);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != L'\\') {
      pass += text[i];
    } else if (i + 1 < text.size() && (text[i + 1] == L'\\' || text[i + 1] == L'"')) {
      pass += text[i];
      pass += text[++i];
    } else {
      pass += L"\\\\";
    }
  }
  std::wstring out;
  out.reserve(pass.size() + 2);
  for (size_t i = 0; i < pass.size(); ++i) {
    if (pass[i] == L'"' && (i == 0 || pass[i - 1] != L'\\')) out += L'\\';
    out += pass[i];
  }
  return out;
}

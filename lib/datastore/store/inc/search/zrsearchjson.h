#pragma once
// ZrSearchJson: the one encoder of the JSON texts sent to the search
// cluster. Every text of a request (words, terms, prefixes, patterns, query
// strings, ids) is written as a JSON string by picojson's string encoder
// (quotes, backslashes and control characters escaped; characters above
// U+FFFF as standard UTF-8, lone surrogates as U+FFFD), field names only when
// the field table (zrsearchfields.h) holds the name, and score and boost
// texts only when they are JSON numbers. Whatever a request or a record from
// a peer holds, it cannot change the structure of the query.
//
// Static functions appending to the caller's text; any thread.

#include <cstdint>
#include <string>
#include <string_view>

class ZrSearchField;

class ZrSearchJson {
 public:
  // The operator codes of a search range.
  static constexpr int32_t kGreaterThan = 0;
  static constexpr int32_t kGreaterThanOrEqual = 1;
  static constexpr int32_t kLessThan = 2;
  static constexpr int32_t kLessThanOrEqual = 3;
  static constexpr int32_t kNoBound = 4;

  // The text as a JSON string, quotes included.
  static void appendString(std::string& out, std::wstring_view text);
  // The field's name as a JSON string; raises ZrSearchQueryException "Search
  // field not in the field table: <name>" (logged) for any other name.
  static void appendFieldName(std::string& out, const ZrSearchField& field);
  static void appendFieldName(std::string& out, std::wstring_view name);
  // The UTF-8 name of a field of the table, without quotes; null for a name
  // the table does not hold.
  static const std::string* findFieldName(std::wstring_view name);
  // A score, boost or tie breaker written as stored; raises
  // ZrSearchQueryException "<what> is not a number: <text>" (logged) unless
  // the text is a JSON number.
  static void appendNumberText(std::string& out, const std::string& text, const wchar_t* what);
  static bool isJsonNumber(std::string_view text);
  static void appendInteger(std::string& out, int64_t value);

  // Empty, or ,"analyzer":"<name>" for a code below 28 that has a name,
  // unless the code is 27 (standard) and includeStandard is false.
  static std::string analyzerClause(int32_t language, bool includeStandard);
  static void appendAnalyzerClause(std::string& out, int32_t language, bool includeStandard);
  // "gt", "gte", "lt", "lte"; any other code is logged at error level on
  // "datastore.search.query_spec" and named "unknown range operator".
  static const char* rangeOperatorName(int32_t op);

  // Not a JSON escape: the query-string escape of free text that becomes
  // part of a query string (the text field query). A backslash followed by a
  // backslash or a double quote is kept with it as an escaped pair, any
  // other backslash is doubled; then every double quote not preceded by a
  // backslash gets one. The result still goes through appendString.
  static std::wstring escapeSearchText(std::wstring_view text);
};

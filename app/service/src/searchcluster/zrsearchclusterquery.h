#pragma once
// ZrSearchClusterQuery: the decoder of the search cluster's request body (a
// JSON object in the cluster's query language) into the SQL that runs it
// over one index of ZrSearchClusterSchema. The request members read:
// "query" (a query clause; none: every document), "filter" and
// "post_filter" (filter clauses the hits must pass as well), "from" and
// "size" (the page: 0 and 10 unless given), "sort" (fields, "_score",
// "asc"/"desc"), "fields" (the stored fields a hit carries; all when not
// given) and "_source" (true: the hit also carries its document as
// "_source"; the default when "fields" is not given). "highlight" is taken
// and not performed. Any other member is refused.
//
// Query clauses covered: match_all, term, text (also under its later name
// match: boolean with "operator" and/or, "phrase" with "slop",
// "phrase_prefix"), prefix, wildcard, ids, range, query_string (through
// ZrSearchClusterQueryString), constant_score, bool, dis_max, filtered.
// Filter clauses: match_all, term, prefix, ids, range, numeric_range,
// exists, missing, query, not, and, or, bool. A clause of another kind, an
// unknown member of a clause, a field the index does not have or a value of
// the wrong type is refused with a message that says which: the request is
// answered with an error, never with fewer hits.
//
// What a clause matches, by field kind: integer and date fields compare
// numbers; language-sensitive text matches words (folded case and
// diacritics, no stemming: every analyzer acts as the standard one; a
// phrase's slop is a proximity in any order); substring text matches
// case-folded substrings of the value; exact text matches whole
// case-folded values (prefix and wildcard on the whole value); the
// parent and object type fields match their text exactly. Scores: a
// matching leaf scores 1 (times its boost), bool adds the scores of its
// matching must and should clauses, dis_max takes the best plus the tie
// breaker's share of the others, constant_score gives its boost, filtered
// its query's score; there is no relevance by term frequency.
//
// Every value of a request reaches SQLite as a bound parameter or, quoted,
// inside a full-text MATCH expression that is itself bound; table and
// column names come from the schema only.
//
// Thread safety: compile is a plain function; the expander it is given is
// called on the caller's thread.

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "searchcluster/zrsearchclusterschema.h"

class ZrSearchClusterQuery {
 public:
  using Param = std::variant<int64_t, double, std::string>;
  // The words of a full-text column of the words table that match a GLOB
  // pattern (UTF-8), at most limit of them.
  using WordExpander =
      std::function<std::vector<std::string>(const std::string& column, const std::string& glob, size_t limit)>;

  // Why a request is refused: the text of the cluster's error answer.
  class Refused : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };

  // The most words a wildcard expands to.
  static constexpr size_t kMaxExpansion = 1024;
  // The deepest nesting of JSON values read.
  static constexpr int kMaxDepth = 64;
  // The page when the request gives none.
  static constexpr int64_t kDefaultSize = 10;

  struct SortKey {
    // A column of the docs table, or the score (empty).
    std::string column;
    bool descending = false;
  };

  struct Compiled {
    // SQL over the docs table's columns (unqualified): whether a row is a
    // hit, and its score.
    std::string where;
    std::string score;
    // The parameters, numbered from 1 in this order ("?1" ...).
    std::vector<Param> params;
    // The order; the score, best first, when the request gives none.
    std::vector<SortKey> sort;
    int64_t from = 0;
    int64_t size = kDefaultSize;
    // The stored fields the hits carry, and whether they carry "_source".
    std::vector<const ZrSearchClusterSchema::Field*> fields;
    bool source = false;
  };

  // The SQL of the request body; throws Refused.
  static Compiled compile(const ZrSearchClusterSchema& schema, std::string_view body, const WordExpander& expand);

  // How the stand-in folds text for comparison (Unicode case folding).
  static std::string foldForIndex(const std::wstring& text);
};

#pragma once
// ZrSearchSubstringQuery: documents whose substring field (by default the
// file name field "file") holds every word, as a score-constant query
// (ZrSearchWordsQuery). Record: "field" with the default "file" (a record
// without it loads "file"), "wordlen" default 260, "words", "score".
// ZrSearchStringFieldExactMatchQuery: the same on an exact text field, any
// of the words matching; "field" required, "wordlen" default 2147483647.
//
// Thread safety: none; one thread at a time.

#include <string>

#include "searchclause/zrsearchwordsquery.h"

class ZrSearchSubstringQuery : public ZrSearchWordsQuery {
 public:
  ZrSearchSubstringQuery() : ZrSearchWordsQuery(Kind::kSubstring) {}
  // On "file", limit 260, score "1.0"; then addWord.
  explicit ZrSearchSubstringQuery(const std::wstring& word);
  // The same on another text field (the user searches' n-gram fields).
  ZrSearchSubstringQuery(const ZrSearchField& field, const std::wstring& word);
  ZrSearchSubstringQuery(const ZrSearchSubstringQuery&) = default;
  ~ZrSearchSubstringQuery() override;

  std::unique_ptr<ZrSearchQuerySpec> clone() const override;
};

class ZrSearchStringFieldExactMatchQuery : public ZrSearchWordsQuery {
 public:
  ZrSearchStringFieldExactMatchQuery() : ZrSearchWordsQuery(Kind::kExactMatch) {}
  // Limit 2147483647, score "1.0"; then addWord.
  ZrSearchStringFieldExactMatchQuery(const ZrSearchField& field, const std::wstring& word);
  ZrSearchStringFieldExactMatchQuery(const ZrSearchStringFieldExactMatchQuery&) = default;
  ~ZrSearchStringFieldExactMatchQuery() override;

  std::unique_ptr<ZrSearchQuerySpec> clone() const override;
};

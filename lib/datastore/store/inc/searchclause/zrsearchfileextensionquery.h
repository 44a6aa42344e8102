#pragma once
// ZrSearchFileExtensionQuery: files by extension, on the field "ext".
// Record: "words" (the extensions, a list of texts) and "score" (score
// text), both required. Valid with at least one extension; index type "f";
// filterable.
//
// Each extension s becomes one operand: an empty s the existence query "ext
// is missing"; s ending in "/" a phrase-prefix query on s without the "/"
// (a prefix query when that rest is empty or only spaces); otherwise a term
// query when s is only spaces, else a text query matching any of its words.
// One operand: query "constant_score" around it, filter its filterizer
// clause; several: an or-filter of their filterizers. A refusal of an
// operand's constructor is rethrown from the query clause as
// ZrSearchQueryException "ZrSearchFileExtensionQuery: error while
// constructing query string: " and its message (not from the filter clause).
//
// Thread safety: none; one thread at a time.

#include <string>
#include <vector>

#include "searchclause/zrsearchqueryspecbase.h"

class ZrSearchFileExtensionQuery : public ZrSearchQuerySpec {
 public:
  ZrSearchFileExtensionQuery() = default;
  // The score as its text (floatToScoreText).
  ZrSearchFileExtensionQuery(std::vector<std::wstring> extensions, float score);
  ZrSearchFileExtensionQuery(const ZrSearchFileExtensionQuery&) = default;
  ~ZrSearchFileExtensionQuery() override;

  void exchange(ZrRecordExchange& ex) override;
  std::unique_ptr<ZrSearchQuerySpec> clone() const override;
  std::wstring getIndexTypeName() const override;
  bool isValid() const override { return !m_words.empty(); }
  bool isFilterable() const override { return true; }

 protected:
  void writeQuery(std::string& out) const override;
  void writeFilter(std::string& out) const override;

 private:
  void write(std::string& out, bool query) const;

  std::vector<std::wstring> m_words;
  std::string m_score;
};

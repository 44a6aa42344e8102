#pragma once
// ZrSearchUserLocaleQuery: accounts by locale, an exact term on the user
// index's field "loc". Record: "term" (text) and "score" (score text), both
// required. Valid when the term is not empty; the index type is always "u";
// filterable. Query clause: "constant_score" around the term query; filter
// clause: the term query's.
//
// Thread safety: none; one thread at a time.

#include <string>

#include "searchclause/zrsearchqueryspecbase.h"

class ZrSearchUserLocaleQuery : public ZrSearchQuerySpec {
 public:
  ZrSearchUserLocaleQuery() = default;
  // The score as its text (floatToScoreText).
  ZrSearchUserLocaleQuery(std::wstring locale, float score);
  ZrSearchUserLocaleQuery(const ZrSearchUserLocaleQuery&) = default;
  ~ZrSearchUserLocaleQuery() override;

  void exchange(ZrRecordExchange& ex) override;
  std::unique_ptr<ZrSearchQuerySpec> clone() const override;
  std::wstring getIndexTypeName() const override;
  bool isValid() const override { return !m_term.empty(); }
  bool isFilterable() const override { return true; }

 protected:
  void writeQuery(std::string& out) const override;
  void writeFilter(std::string& out) const override;

 private:
  std::wstring m_term;
  std::string m_score;
};

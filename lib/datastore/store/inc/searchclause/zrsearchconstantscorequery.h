#pragma once
// ZrSearchConstantScoreQuery: the documents a filter (or a query) selects,
// all with one score. Record: "score" (the score text), "filter" and "query"
// (required, may be empty). Valid when the filter or the query is set; the
// index type is the filter's, else the query's; filterable.
// Query clause: "constant_score":{"filter":{<filter>},"boost":<score>} (or
// "query":{<query>} when there is no filter); filter clause: the filter's
// clause, else the filterizer clause of the query.
//
// Thread safety: none; one thread at a time.

#include <memory>
#include <string>

#include "searchclause/zrsearchqueryspecbase.h"

class ZrSearchConstantScoreQuery : public ZrSearchQuerySpec {
 public:
  ZrSearchConstantScoreQuery() = default;
  // The score as its text (floatToScoreText) and a copy of the query.
  ZrSearchConstantScoreQuery(float score, const ZrSearchQueryFilterSpec& filter);
  ZrSearchConstantScoreQuery(float score, const ZrSearchQuerySpec& query);
  ZrSearchConstantScoreQuery(const ZrSearchConstantScoreQuery& other);
  ~ZrSearchConstantScoreQuery() override;

  void exchange(ZrRecordExchange& ex) override;
  std::unique_ptr<ZrSearchQuerySpec> clone() const override;
  std::wstring getIndexTypeName() const override;
  bool isValid() const override { return m_filter || m_query; }
  bool isFilterable() const override { return true; }

  const std::string& getScore() const { return m_score; }

 protected:
  void writeQuery(std::string& out) const override;
  void writeFilter(std::string& out) const override;

 private:
  std::string m_score;
  std::unique_ptr<ZrSearchQueryFilterSpec> m_filter;
  std::unique_ptr<ZrSearchQuerySpec> m_query;
};

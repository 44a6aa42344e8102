#pragma once
// ZrSearchQueryFilterizer: a query used as a filter. Record: "query" (the
// query, required, may be empty). Valid when the query is set; its index
// type is the query's when that is valid. Clause: the query's filter clause
// when the query is filterable, otherwise "query":{<query clause>}.
//
// Thread safety: none; one thread at a time.

#include <memory>

#include "searchclause/zrsearchqueryspecbase.h"

class ZrSearchQueryFilterizer : public ZrSearchQueryFilterSpec {
 public:
  ZrSearchQueryFilterizer() = default;
  // Keeps a copy of the query.
  explicit ZrSearchQueryFilterizer(const ZrSearchQuerySpec& query);
  ZrSearchQueryFilterizer(const ZrSearchQueryFilterizer& other);
  ~ZrSearchQueryFilterizer() override;

  void exchange(ZrRecordExchange& ex) override;
  std::unique_ptr<ZrSearchQueryFilterSpec> clone() const override;
  std::wstring getIndexTypeName() const override;
  bool isValid() const override { return m_query != nullptr; }

  const ZrSearchQuerySpec* getQuery() const { return m_query.get(); }

  // The filter clause a filterizer holding the query gives.
  static void appendFilterized(std::string& out, const ZrSearchQuerySpec& query);

 protected:
  void writeFilter(std::string& out) const override { appendFilterized(out, *m_query); }

 private:
  std::unique_ptr<ZrSearchQuerySpec> m_query;
};

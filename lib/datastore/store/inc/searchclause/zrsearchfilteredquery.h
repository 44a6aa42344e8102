#pragma once
// zr_search_internal::ZrSearchFilteredQuery (registered as
// "ZrSearchFilteredQuery"): a query restricted by a filter. Record: "q" (the
// query) and "f" (the filter), required, may be empty. Valid when both are
// set; the index type is the query's when that is valid; no filter form.
// Clause: "filtered":{"query":{<query>},"filter":{<filter>}}.
//
// Thread safety: none; one thread at a time.

#include <memory>

#include "searchclause/zrsearchqueryspecbase.h"

namespace zr_search_internal {

class ZrSearchFilteredQuery : public ZrSearchQuerySpec {
 public:
  ZrSearchFilteredQuery() = default;
  // Copies of both.
  ZrSearchFilteredQuery(const ZrSearchQuerySpec& query, const ZrSearchQueryFilterSpec& filter);
  ZrSearchFilteredQuery(const ZrSearchFilteredQuery& other);
  ~ZrSearchFilteredQuery() override;

  void exchange(ZrRecordExchange& ex) override;
  std::unique_ptr<ZrSearchQuerySpec> clone() const override;
  std::wstring getIndexTypeName() const override;
  bool isValid() const override { return m_q && m_f; }
  bool isFilterable() const override { return false; }

 protected:
  void writeQuery(std::string& out) const override;

 private:
  std::unique_ptr<ZrSearchQuerySpec> m_q;
  std::unique_ptr<ZrSearchQueryFilterSpec> m_f;
};

}  // namespace zr_search_internal

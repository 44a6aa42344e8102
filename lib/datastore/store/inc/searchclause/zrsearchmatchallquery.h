#pragma once
// ZrSearchMatchAllQuery: every document of an index. Record: "idxcat"
// (text, required), which is its index type; valid when not empty.
// Clause (query and filter): "match_all":{}.
//
// Thread safety: none; one thread at a time.

#include <string>

#include "searchclause/zrsearchqueryspecbase.h"

class ZrSearchMatchAllQuery : public ZrSearchQuerySpec {
 public:
  ZrSearchMatchAllQuery() = default;
  explicit ZrSearchMatchAllQuery(std::wstring indexType) : m_idxcat(std::move(indexType)) {}
  ZrSearchMatchAllQuery(const ZrSearchMatchAllQuery&) = default;
  ~ZrSearchMatchAllQuery() override;

  void exchange(ZrRecordExchange& ex) override;
  std::unique_ptr<ZrSearchQuerySpec> clone() const override;
  std::wstring getIndexTypeName() const override { return m_idxcat; }
  bool isValid() const override { return !m_idxcat.empty(); }
  bool isFilterable() const override { return true; }

 protected:
  void writeQuery(std::string& out) const override;

 private:
  std::wstring m_idxcat;
};

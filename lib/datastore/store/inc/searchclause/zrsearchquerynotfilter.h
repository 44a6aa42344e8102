#pragma once
// ZrSearchQueryNotFilter: the documents another filter does not select.
// Record: "spec" (the inner filter, required, may be empty). Valid when the
// inner filter is set; its index type is the inner filter's when that is
// valid. Clause: "not":{<inner filter clause>}.
//
// Thread safety: none; one thread at a time.

#include <memory>

#include "searchclause/zrsearchqueryspecbase.h"

class ZrSearchQueryNotFilter : public ZrSearchQueryFilterSpec {
 public:
  ZrSearchQueryNotFilter() = default;
  // Keeps a copy of the filter.
  explicit ZrSearchQueryNotFilter(const ZrSearchQueryFilterSpec& spec);
  ZrSearchQueryNotFilter(const ZrSearchQueryNotFilter& other);
  ~ZrSearchQueryNotFilter() override;

  void exchange(ZrRecordExchange& ex) override;
  std::unique_ptr<ZrSearchQueryFilterSpec> clone() const override;
  std::wstring getIndexTypeName() const override;
  bool isValid() const override { return m_spec != nullptr; }

  const ZrSearchQueryFilterSpec* getSpec() const { return m_spec.get(); }

 protected:
  void writeFilter(std::string& out) const override;

 private:
  std::unique_ptr<ZrSearchQueryFilterSpec> m_spec;
};

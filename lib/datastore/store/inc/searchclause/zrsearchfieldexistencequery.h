#pragma once
// ZrSearchFieldExistenceQuery: documents that have (ex 1) or lack (ex 0) a
// field. Record: "field" (nested) and "ex" (32-bit), both required. Valid
// when the field's name is not empty and ex is 0 or 1; the index type is the
// field's; filterable.
// Query clause: "query_string":{"default_field":"<f>","query":"_exists_:<f>"}
// (or _missing_:); filter clause: "exists":{"field":"<f>"} (or "missing").
//
// Thread safety: none; one thread at a time.

#include <cstdint>

#include "search/zrsearchfield.h"
#include "searchclause/zrsearchqueryspecbase.h"

class ZrSearchFieldExistenceQuery : public ZrSearchQuerySpec {
 public:
  static constexpr int32_t kMissing = 0;
  static constexpr int32_t kExists = 1;

  ZrSearchFieldExistenceQuery() = default;
  // Refuses a field without a name ("ZrSearchFieldExistenceQuery: invalid
  // field"). The file extension query uses the field "ext" with kMissing.
  ZrSearchFieldExistenceQuery(const ZrSearchField& field, int32_t ex);
  ZrSearchFieldExistenceQuery(const ZrSearchFieldExistenceQuery&) = default;
  ~ZrSearchFieldExistenceQuery() override;

  void exchange(ZrRecordExchange& ex) override;
  std::unique_ptr<ZrSearchQuerySpec> clone() const override;
  std::wstring getIndexTypeName() const override { return m_field.getIndexType(); }
  bool isValid() const override { return !m_field.getName().empty() && (m_ex == kMissing || m_ex == kExists); }
  bool isFilterable() const override { return true; }

 protected:
  void writeQuery(std::string& out) const override;
  void writeFilter(std::string& out) const override;

 private:
  ZrSearchField m_field;
  int32_t m_ex = kMissing;
};

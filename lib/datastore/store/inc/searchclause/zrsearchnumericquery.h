#pragma once
// ZrSearchNumericQuery: documents whose integer or date field holds one of
// the values. Record: "field" (nested) and "vals" (list of 64-bit numbers),
// both required. Valid when the field's name is not empty and there is a
// value; the index type is the field's; filterable (the filter clause is the
// query clause).
// Clause: one value "term":{"<field>":<v>}; several
// "text":{"<field>":{"query":"<v1> <v2> ...","operator":"or"}}.
//
// Thread safety: none; one thread at a time.

#include <cstdint>
#include <vector>

#include "search/zrsearchfield.h"
#include "searchclause/zrsearchqueryspecbase.h"

class ZrSearchNumericQuery : public ZrSearchQuerySpec {
 public:
  ZrSearchNumericQuery() = default;
  // The field must be an integer or date field; then addValue.
  ZrSearchNumericQuery(const ZrSearchField& field, int64_t value);
  ZrSearchNumericQuery(const ZrSearchNumericQuery&) = default;
  ~ZrSearchNumericQuery() override;

  void exchange(ZrRecordExchange& ex) override;
  std::unique_ptr<ZrSearchQuerySpec> clone() const override;
  std::wstring getIndexTypeName() const override { return m_field.getIndexType(); }
  bool isValid() const override { return !m_field.getName().empty() && !m_vals.empty(); }
  bool isFilterable() const override { return true; }

  // Refuses a value wider than the field (checkNumericValue); a value held
  // already is not added again.
  void addValue(int64_t value);
  const std::vector<int64_t>& getValues() const { return m_vals; }

 protected:
  void writeQuery(std::string& out) const override;

 private:
  ZrSearchField m_field;
  std::vector<int64_t> m_vals;
};

#pragma once
// ZrSearchNumericRangeQuery: documents whose integer or date field lies in a
// range. Record: "field" (nested) and "range" (a nested ZrSearchRange), both
// required. Valid when the field's name is not empty and the range is
// bounded; the index type is the field's; filterable.
// Clause: "range":{"<field>":{"<op1>":v1[,"<op2>":v2]}}; the filter clause
// the same with "numeric_range".
//
// Thread safety: none; one thread at a time.

#include "search/zrsearchfield.h"
#include "searchclause/zrsearchqueryspecbase.h"
#include "searchclause/zrsearchrange.h"

class ZrSearchNumericRangeQuery : public ZrSearchQuerySpec {
 public:
  ZrSearchNumericRangeQuery() = default;
  // The field must be an integer or date field.
  ZrSearchNumericRangeQuery(const ZrSearchField& field, const ZrSearchInt64Range& range);
  ZrSearchNumericRangeQuery(const ZrSearchNumericRangeQuery&) = default;
  ~ZrSearchNumericRangeQuery() override;

  void exchange(ZrRecordExchange& ex) override;
  std::unique_ptr<ZrSearchQuerySpec> clone() const override;
  std::wstring getIndexTypeName() const override { return m_field.getIndexType(); }
  bool isValid() const override { return !m_field.getName().empty() && !m_range.isUnbounded(); }
  bool isFilterable() const override { return true; }

 protected:
  void writeQuery(std::string& out) const override { writeRange(out, "range"); }
  void writeFilter(std::string& out) const override { writeRange(out, "numeric_range"); }

 private:
  void writeRange(std::string& out, const char* kind) const;

  ZrSearchField m_field;
  ZrSearchInt64Range m_range;
};

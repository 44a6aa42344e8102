#pragma once
// ZrSearchNumericFieldQuery: documents whose integer or date field lies in
// any of the ranges, with a constant score. Record: "field" (nested),
// "ranges" (list of ZrSearchRange) and "score" (score text), all required.
// Valid when the field's name is not empty and there is a range; the index
// type is then the field's; filterable.
// ZrSearchDateFieldQuery: the same over a list of date fields ("fields"),
// any field in any range.
//
// Expansion: a range [v, v] (operators gte and lte, in either order) becomes
// a numeric query on v, any other a numeric range query. One operand: query
// "constant_score" around it, filter the operand's filterizer clause;
// several (the date query: every field with every range, as range queries):
// an or-filter of their filterizers inside "constant_score", filter the
// or-filter's clause. A refusal while expanding is rethrown as
// ZrSearchQueryException "<class>: error while constructing query string: "
// (or "filter string: ") and its message.
//
// Thread safety: none; one thread at a time.

#include <string>
#include <vector>

#include "search/zrsearchfield.h"
#include "searchclause/zrsearchqueryspecbase.h"
#include "searchclause/zrsearchrange.h"

class ZrSearchNumericFieldQuery : public ZrSearchQuerySpec {
 public:
  ZrSearchNumericFieldQuery() = default;
  // The score as its text (floatToScoreText).
  ZrSearchNumericFieldQuery(const ZrSearchField& field, std::vector<ZrSearchInt64Range> ranges, float score);
  ZrSearchNumericFieldQuery(const ZrSearchNumericFieldQuery&) = default;
  ~ZrSearchNumericFieldQuery() override;

  void exchange(ZrRecordExchange& ex) override;
  std::unique_ptr<ZrSearchQuerySpec> clone() const override;
  std::wstring getIndexTypeName() const override;
  bool isValid() const override { return !m_field.getName().empty() && !m_ranges.empty(); }
  bool isFilterable() const override { return true; }

  // The operand of one range (numeric query or range query), for the date query too.
  static std::unique_ptr<ZrSearchQuerySpec> rangeOperand(const ZrSearchField& field, const ZrSearchInt64Range& range);

 protected:
  void writeQuery(std::string& out) const override;
  void writeFilter(std::string& out) const override;

 private:
  void write(std::string& out, bool query) const;

  ZrSearchField m_field;
  std::vector<ZrSearchInt64Range> m_ranges;
  std::string m_score;
};

class ZrSearchDateFieldQuery : public ZrSearchQuerySpec {
 public:
  ZrSearchDateFieldQuery() = default;
  ZrSearchDateFieldQuery(std::vector<ZrSearchField> fields, std::vector<ZrSearchInt64Range> ranges, float score);
  ZrSearchDateFieldQuery(const ZrSearchDateFieldQuery&) = default;
  ~ZrSearchDateFieldQuery() override;

  void exchange(ZrRecordExchange& ex) override;
  std::unique_ptr<ZrSearchQuerySpec> clone() const override;
  std::wstring getIndexTypeName() const override;
  bool isValid() const override { return !m_fields.empty() && !m_ranges.empty(); }
  bool isFilterable() const override { return true; }

 protected:
  void writeQuery(std::string& out) const override;
  void writeFilter(std::string& out) const override;

 private:
  void write(std::string& out, bool query) const;

  std::vector<ZrSearchField> m_fields;
  std::vector<ZrSearchInt64Range> m_ranges;
  std::string m_score;
};

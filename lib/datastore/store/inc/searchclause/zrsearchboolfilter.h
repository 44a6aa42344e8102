#pragma once
// ZrSearchBoolFilter: a boolean combination of filters: must (a filter every
// document matches), not (one none matches) and should (operands of which at
// least min_should match). Record: "must", "not" (filters, required, may be
// empty), "should" (the operands' saved records), "min_should" (32-bit, 1
// after construction) and "idxcat" (text), all required. Valid when must or
// not is set or should is not empty; the index type is idxcat. Clause: the
// bool clause of the filter clauses ("bool":{"must":{..},"must_not":{..},
// "should":[..],"minimum_number_should_match":n}); a should record that does
// not build a filter throws.
//
// Thread safety: none; one thread at a time.

#include <cstdint>
#include <memory>
#include <string>

#include "searchclause/zrsearchoperandlist.h"
#include "searchclause/zrsearchqueryspecbase.h"

class ZrSearchBoolFilter : public ZrSearchQueryFilterSpec {
 public:
  ZrSearchBoolFilter() = default;
  ZrSearchBoolFilter(const ZrSearchBoolFilter& other);
  ~ZrSearchBoolFilter() override;

  void exchange(ZrRecordExchange& ex) override;
  std::unique_ptr<ZrSearchQueryFilterSpec> clone() const override;
  std::wstring getIndexTypeName() const override { return m_idxcat; }
  bool isValid() const override { return m_must || m_not || !m_should.empty(); }

  // Copies of the filters.
  void setMust(const ZrSearchQueryFilterSpec& spec) { m_must = spec.clone(); }
  void setNot(const ZrSearchQueryFilterSpec& spec) { m_not = spec.clone(); }
  // The index type rule, then the filter becomes the next should operand.
  void addShould(const ZrSearchQueryFilterSpec& spec);
  void setMinShould(int32_t count) { m_minShould = count; }

 protected:
  void writeFilter(std::string& out) const override;

 private:
  std::unique_ptr<ZrSearchQueryFilterSpec> m_must;
  std::unique_ptr<ZrSearchQueryFilterSpec> m_not;
  ZrSearchOperandList m_should;
  int32_t m_minShould = 1;
  std::wstring m_idxcat;
};

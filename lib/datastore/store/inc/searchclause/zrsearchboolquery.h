#pragma once
// ZrSearchBoolQuery: a boolean combination of queries: must (a query every
// document matches), not (one none matches) and should (operands of which
// at least min_should match). Record: "must", "not" (queries, required, may
// be empty), "should" (the operands' saved records), "min_should" (32-bit,
// 1 after construction) and "idxcat" (text), all required. Valid when must
// or not is set or should is not empty; the index type is idxcat; filterable.
// Query clause: the bool clause of the query clauses (a should record that
// builds no query is written as {}); filter clause: the bool clause of
// filterizers of must, not and every should operand that builds a query
// (others are left out).
//
// Thread safety: none; one thread at a time.

#include <cstdint>
#include <memory>
#include <string>

#include "searchclause/zrsearchoperandlist.h"
#include "searchclause/zrsearchqueryspecbase.h"

class ZrSearchBoolQuery : public ZrSearchQuerySpec {
 public:
  ZrSearchBoolQuery() = default;
  ZrSearchBoolQuery(const ZrSearchBoolQuery& other);
  ~ZrSearchBoolQuery() override;

  void exchange(ZrRecordExchange& ex) override;
  std::unique_ptr<ZrSearchQuerySpec> clone() const override;
  std::wstring getIndexTypeName() const override { return m_idxcat; }
  bool isValid() const override { return m_must || m_not || !m_should.empty(); }
  bool isFilterable() const override { return true; }

  // Copies of the queries.
  void setMust(const ZrSearchQuerySpec& spec) { m_must = spec.clone(); }
  void setNot(const ZrSearchQuerySpec& spec) { m_not = spec.clone(); }
  // The index type rule ("ZrSearchBoolQuery: index type name mismateh.
  // current=<idxcat> 'should'=<type>"), then the query becomes the next
  // should operand.
  void addShould(const ZrSearchQuerySpec& spec);
  void setMinShould(int32_t count) { m_minShould = count; }
  const ZrSearchOperandList& getShould() const { return m_should; }

 protected:
  void writeQuery(std::string& out) const override;
  void writeFilter(std::string& out) const override;

 private:
  std::unique_ptr<ZrSearchQuerySpec> m_must;
  std::unique_ptr<ZrSearchQuerySpec> m_not;
  ZrSearchOperandList m_should;
  int32_t m_minShould = 1;
  std::wstring m_idxcat;
};

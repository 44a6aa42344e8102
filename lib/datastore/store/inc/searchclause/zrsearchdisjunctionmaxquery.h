#pragma once
// ZrSearchDisjunctionMaxQuery: documents any operand query matches, scored
// by the best operand plus the tie breaker times the others. Record:
// "queries" (the operands' saved records), "tb" and "boost" (score texts)
// and "idxcat" (text), all required. Valid with at least one operand; the
// index type is idxcat; no filter form.
// Clause: "dis_max":{"tie_breaker":<tb>,"boost":<boost>,"queries":[{..},..]};
// an operand record that builds no query is written as {}.
//
// Thread safety: none; one thread at a time.

#include <string>

#include "searchclause/zrsearchoperandlist.h"
#include "searchclause/zrsearchqueryspecbase.h"

class ZrSearchDisjunctionMaxQuery : public ZrSearchQuerySpec {
 public:
  ZrSearchDisjunctionMaxQuery() = default;
  // The numbers as their texts (floatToScoreText).
  ZrSearchDisjunctionMaxQuery(std::wstring indexType, float tieBreaker, float boost);
  ZrSearchDisjunctionMaxQuery(const ZrSearchDisjunctionMaxQuery&) = default;
  ~ZrSearchDisjunctionMaxQuery() override;

  void exchange(ZrRecordExchange& ex) override;
  std::unique_ptr<ZrSearchQuerySpec> clone() const override;
  std::wstring getIndexTypeName() const override { return m_idxcat; }
  bool isValid() const override { return !m_queries.empty(); }
  bool isFilterable() const override { return false; }

  // The query's saved record becomes the next operand.
  void addQuery(const ZrSearchQuerySpec& spec) { m_queries.addQuery(spec); }

 protected:
  void writeQuery(std::string& out) const override;

 private:
  ZrSearchOperandList m_queries;
  std::string m_tb;
  std::string m_boost;
  std::wstring m_idxcat;
};

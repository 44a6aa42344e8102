#pragma once
// ZrSearchQueryOrFilter and ZrSearchQueryAndFilter: the documents any (or)
// or every (and) operand filter selects. Both keep "idxcat" (text) and
// "specs" (the operands' saved records), both required; they share one
// layout and rendering (ZrSearchQueryListFilter, not a record type of its
// own) and differ in their type name and clause word. Valid with at least
// one operand; the index type is idxcat, set by addSpec from the first
// operand (an operand of another index is refused). Clause: "or":[...] or
// "and":[...], each operand's filter clause in braces; an operand whose
// clause is empty is left out, and one whose record does not build a filter
// throws.
//
// Thread safety: none; one thread at a time.

#include <string>

#include "searchclause/zrsearchoperandlist.h"
#include "searchclause/zrsearchqueryspecbase.h"

class ZrSearchQueryListFilter : public ZrSearchQueryFilterSpec {
 public:
  ~ZrSearchQueryListFilter() override;

  void exchange(ZrRecordExchange& ex) override;
  std::wstring getIndexTypeName() const override { return m_idxcat; }
  bool isValid() const override { return !m_specs.empty(); }

  // The index type rule, then the filter's saved record becomes the next operand.
  void addSpec(const ZrSearchQueryFilterSpec& spec);
  const ZrSearchOperandList& getSpecs() const { return m_specs; }

 protected:
  ZrSearchQueryListFilter(const char* clauseWord, const wchar_t* mismatchName)
      : m_clauseWord(clauseWord), m_mismatchName(mismatchName) {}
  ZrSearchQueryListFilter(const ZrSearchQueryListFilter&) = default;

  void writeFilter(std::string& out) const override;

 private:
  const char* m_clauseWord;
  const wchar_t* m_mismatchName;
  std::wstring m_idxcat;
  ZrSearchOperandList m_specs;
};

class ZrSearchQueryOrFilter : public ZrSearchQueryListFilter {
 public:
  ZrSearchQueryOrFilter() : ZrSearchQueryListFilter("or", L"ZrSearchOrFilter") {}
  ZrSearchQueryOrFilter(const ZrSearchQueryOrFilter&) = default;
  ~ZrSearchQueryOrFilter() override;
  std::unique_ptr<ZrSearchQueryFilterSpec> clone() const override;
};

class ZrSearchQueryAndFilter : public ZrSearchQueryListFilter {
 public:
  ZrSearchQueryAndFilter() : ZrSearchQueryListFilter("and", L"ZrSearchAndFilter") {}
  ZrSearchQueryAndFilter(const ZrSearchQueryAndFilter&) = default;
  ~ZrSearchQueryAndFilter() override;
  std::unique_ptr<ZrSearchQueryFilterSpec> clone() const override;
};

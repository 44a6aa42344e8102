#pragma once
// ZrSearchOperandList: the operands of a combining specification (or- and
// and-filters, bool queries and filters, disjunction-max), kept as the saved
// records of the specifications, which is their record form: a list of
// nested records under the combinator's key. Rendering needs the operands as
// objects: an operand added in memory keeps a copy of its object, one loaded
// from a record is built from it by the object manager the first time it is
// rendered and kept with it.
//
// zrApplySearchIndexTypeRule is the rule of the adders: a combinator takes
// the index type of the first operand it is given and refuses an operand of
// another index.
//
// Thread safety: none; the list belongs to its specification's thread.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "record/zrrecord.h"

class ZrRecordExchange;
class ZrSearchQuerySpec;
class ZrSearchQueryFilterSpec;
class ZrSearchQuerySpecBase;

class ZrSearchOperandList {
 public:
  ZrSearchOperandList() = default;
  ZrSearchOperandList(const ZrSearchOperandList&) = default;
  ZrSearchOperandList& operator=(const ZrSearchOperandList&) = default;
  ~ZrSearchOperandList();

  // The required list of nested records under name.
  void exchange(ZrRecordExchange& ex, const char* name);

  // Saves a copy of the specification as the next operand.
  void addQuery(const ZrSearchQuerySpec& spec);
  void addFilter(const ZrSearchQueryFilterSpec& spec);

  size_t size() const { return m_operands.size(); }
  bool empty() const { return m_operands.empty(); }
  const ZrRecord& recordAt(size_t i) const { return m_operands[i].record; }

  // The operand as a query specification; null when its record does not
  // build one ("Failed to create object from search query spec record."
  // logged at error level on "datastore.search.query_spec").
  const ZrSearchQuerySpec* queryAt(size_t i) const;
  // The operand as a filter specification; throws ZrSearchQueryException
  // "Failed to create object from search query filter spec record." when its
  // record does not build one.
  const ZrSearchQueryFilterSpec* filterAt(size_t i) const;

 private:
  struct Operand {
    ZrRecord record;
    // Built on first use; shared between copies of the list (never changed).
    mutable std::shared_ptr<const ZrSearchQuerySpecBase> object;
    // The object as each kind, or null.
    mutable const ZrSearchQuerySpec* query = nullptr;
    mutable const ZrSearchQueryFilterSpec* filter = nullptr;
    mutable bool built = false;
  };
  // Builds the operand's object on first use.
  const Operand& operandAt(size_t i) const;

  std::vector<Operand> m_operands;
};

// The index type rule: when idxcat is empty or equal to the added
// specification's index type name, idxcat becomes that name; otherwise raises
// ZrSearchQueryException (logged) with mismatchText + idxcat + addedLabel +
// the added index type name, and changes nothing.
void zrApplySearchIndexTypeRule(std::wstring& idxcat, const ZrSearchQuerySpecBase& added,
                                const std::wstring& mismatchText, const std::wstring& addedLabel);

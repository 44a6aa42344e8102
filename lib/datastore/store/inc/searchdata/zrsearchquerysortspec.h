#pragma once
// ZrSearchQuerySortSpec: the sort order of a search request, a list of
// elements, each a search field and an order code that the searching side
// interprets. Valid when every element's field has a name (an empty list is
// valid); its index type is that of the first element whose field has one
// (empty when none).
//
// Record: "specs", a required list of SortElement; SortElement: "field" (a
// nested search field) and "order" (32-bit), both required.
//
// Thread safety: a plain value; one thread at a time.

#include <cstdint>
#include <string>
#include <vector>

#include "object/zrobject.h"
#include "search/zrsearchfield.h"

class ZrSearchQuerySortSpec : public ZrObject {
 public:
  class SortElement : public ZrObject {
   public:
    SortElement() = default;
    SortElement(const ZrSearchField& field, int32_t order) : m_field(field), m_order(order) {}
    SortElement(const SortElement&) = default;
    SortElement& operator=(const SortElement&) = default;
    ~SortElement() override;

    void exchange(ZrRecordExchange& ex) override;

    const ZrSearchField& getField() const { return m_field; }
    int32_t getOrder() const { return m_order; }
    // Equal fields (index type, name and kind) and order codes.
    bool operator==(const SortElement& other) const { return m_field == other.m_field && m_order == other.m_order; }

   private:
    ZrSearchField m_field;
    int32_t m_order = 0;
  };

  ZrSearchQuerySortSpec() = default;
  ZrSearchQuerySortSpec(const ZrSearchQuerySortSpec&) = default;
  ZrSearchQuerySortSpec& operator=(const ZrSearchQuerySortSpec&) = default;
  ~ZrSearchQuerySortSpec() override;

  void exchange(ZrRecordExchange& ex) override;

  std::wstring getIndexTypeName() const;
  bool isValid() const;

  const std::vector<SortElement>& getSpecs() const { return m_specs; }
  void addElement(const SortElement& element) { m_specs.push_back(element); }
  bool operator==(const ZrSearchQuerySortSpec& other) const { return m_specs == other.m_specs; }
  bool operator!=(const ZrSearchQuerySortSpec& other) const { return !(*this == other); }

 private:
  std::vector<SortElement> m_specs;
};

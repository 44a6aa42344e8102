#include "searchdata/zrsearchquerysortspec.h"

#include "object/zrrecordaccess.h"
#include "search/zrsearchexchange.h"

ZrSearchQuerySortSpec::SortElement::~SortElement() = default;

void ZrSearchQuerySortSpec::SortElement::exchange(ZrRecordExchange& ex) {
  ZrObject::exchange(ex);
  exchangeSearchNestedField(ex, "field", m_field);
  exchangeSignedInt32Field(ex, "order", m_order);
}

ZrSearchQuerySortSpec::~ZrSearchQuerySortSpec() = default;

void ZrSearchQuerySortSpec::exchange(ZrRecordExchange& ex) {
  ZrObject::exchange(ex);
  exchangeObjectVectorField(ex, "specs", m_specs);
}

std::wstring ZrSearchQuerySortSpec::getIndexTypeName() const {
  for (const SortElement& element : m_specs) {
    if (!element.getField().getIndexType().empty()) return element.getField().getIndexType();
  }
  return std::wstring();
}

bool ZrSearchQuerySortSpec::isValid() const {
  for (const SortElement& element : m_specs) {
    if (element.getField().getName().empty()) return false;
  }
  return true;
}

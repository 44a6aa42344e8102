#include "searchclause/zrsearchnumericrangequery.h"

#include "object/zrrecordaccess.h"
#include "search/zrsearchexchange.h"
#include "search/zrsearchjson.h"
#include "search/zrsearchqueryexception.h"

ZrSearchNumericRangeQuery::ZrSearchNumericRangeQuery(const ZrSearchField& field, const ZrSearchInt64Range& range)
    : m_field(field), m_range(range) {
  if (field.getType() != ZrSearchField::kInteger && field.getType() != ZrSearchField::kDate) {
    raiseSearchQueryException(zrSearchQuerySpecLogger(), L"ZrSearchNumericRangeQuery:" + field.getName() +
                                                             L" is not applicable for ZrSearchNumericRangeQuery");
  }
}

ZrSearchNumericRangeQuery::~ZrSearchNumericRangeQuery() = default;

void ZrSearchNumericRangeQuery::exchange(ZrRecordExchange& ex) {
  ZrSearchQuerySpec::exchange(ex);
  exchangeSearchNestedField(ex, "field", m_field);
  exchangeSearchNestedField(ex, "range", m_range);
}

std::unique_ptr<ZrSearchQuerySpec> ZrSearchNumericRangeQuery::clone() const {
  return std::make_unique<ZrSearchNumericRangeQuery>(*this);
}

void ZrSearchNumericRangeQuery::writeRange(std::string& out, const char* kind) const {
  out += '"';
  out += kind;
  out += "\":{";
  ZrSearchJson::appendFieldName(out, m_field);
  out += ":{\"";
  out += ZrSearchJson::rangeOperatorName(m_range.getOp1());
  out += "\":";
  ZrSearchJson::appendInteger(out, m_range.getV1());
  if (m_range.getOp2() != ZrSearchJson::kNoBound) {
    out += ",\"";
    out += ZrSearchJson::rangeOperatorName(m_range.getOp2());
    out += "\":";
    ZrSearchJson::appendInteger(out, m_range.getV2());
  }
  out += "}}";
}

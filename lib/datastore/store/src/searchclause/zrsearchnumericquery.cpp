#include "searchclause/zrsearchnumericquery.h"

#include <algorithm>

#include "object/zrrecordaccess.h"
#include "search/zrsearchexchange.h"
#include "search/zrsearchjson.h"
#include "search/zrsearchqueryexception.h"
#include "search/zrsearchvalidation.h"

ZrSearchNumericQuery::ZrSearchNumericQuery(const ZrSearchField& field, int64_t value) : m_field(field) {
  if (field.getType() != ZrSearchField::kInteger && field.getType() != ZrSearchField::kDate) {
    raiseSearchQueryException(zrSearchQuerySpecLogger(), L"ZrSearchNumericQuery:" + field.getName() +
                                                             L" is not applicable for ZrSearchNumericQuery");
  }
  addValue(value);
}

ZrSearchNumericQuery::~ZrSearchNumericQuery() = default;

void ZrSearchNumericQuery::exchange(ZrRecordExchange& ex) {
  ZrSearchQuerySpec::exchange(ex);
  exchangeSearchNestedField(ex, "field", m_field);
  exchangeSearchInt64ListField(ex, "vals", m_vals);
}

std::unique_ptr<ZrSearchQuerySpec> ZrSearchNumericQuery::clone() const {
  return std::make_unique<ZrSearchNumericQuery>(*this);
}

void ZrSearchNumericQuery::addValue(int64_t value) {
  checkNumericValue(m_field, value);
  if (std::find(m_vals.begin(), m_vals.end(), value) == m_vals.end()) m_vals.push_back(value);
}

void ZrSearchNumericQuery::writeQuery(std::string& out) const {
  if (m_vals.size() == 1) {
    out += "\"term\":{";
    ZrSearchJson::appendFieldName(out, m_field);
    out += ':';
    ZrSearchJson::appendInteger(out, m_vals.front());
    out += '}';
    return;
  }
  out += "\"text\":{";
  ZrSearchJson::appendFieldName(out, m_field);
  out += ":{\"query\":\"";
  for (size_t i = 0; i < m_vals.size(); ++i) {
    if (i != 0) out += ' ';
    ZrSearchJson::appendInteger(out, m_vals[i]);
  }
  out += "\",\"operator\":\"or\"}}";
}

#include "searchclause/zrsearchfilteredquery.h"

#include "object/zrrecordaccess.h"
#include "zrsearchclausesupport.h"

namespace zr_search_internal {

ZrSearchFilteredQuery::ZrSearchFilteredQuery(const ZrSearchQuerySpec& query, const ZrSearchQueryFilterSpec& filter)
    : m_q(query.clone()), m_f(filter.clone()) {}

ZrSearchFilteredQuery::ZrSearchFilteredQuery(const ZrSearchFilteredQuery& other)
    : ZrSearchQuerySpec(other), m_q(zrCloneSearchSpec(other.m_q)), m_f(zrCloneSearchSpec(other.m_f)) {}

ZrSearchFilteredQuery::~ZrSearchFilteredQuery() = default;

void ZrSearchFilteredQuery::exchange(ZrRecordExchange& ex) {
  ZrSearchQuerySpec::exchange(ex);
  exchangeObjectField(ex, "q", m_q);
  exchangeObjectField(ex, "f", m_f);
}

std::unique_ptr<ZrSearchQuerySpec> ZrSearchFilteredQuery::clone() const {
  return std::make_unique<ZrSearchFilteredQuery>(*this);
}

std::wstring ZrSearchFilteredQuery::getIndexTypeName() const {
  return m_q && m_q->isValid() ? m_q->getIndexTypeName() : std::wstring();
}

void ZrSearchFilteredQuery::writeQuery(std::string& out) const {
  out += "\"filtered\":{\"query\":{";
  m_q->appendQueryString(out);
  out += "},\"filter\":{";
  m_f->appendFilterString(out);
  out += "}}";
}

}  // namespace zr_search_internal

#include "searchclause/zrsearchqueryfilterizer.h"

#include "object/zrrecordaccess.h"
#include "zrsearchclausesupport.h"

ZrSearchQueryFilterizer::ZrSearchQueryFilterizer(const ZrSearchQuerySpec& query) : m_query(query.clone()) {}

ZrSearchQueryFilterizer::ZrSearchQueryFilterizer(const ZrSearchQueryFilterizer& other)
    : ZrSearchQueryFilterSpec(other), m_query(zrCloneSearchSpec(other.m_query)) {}

ZrSearchQueryFilterizer::~ZrSearchQueryFilterizer() = default;

void ZrSearchQueryFilterizer::exchange(ZrRecordExchange& ex) {
  ZrSearchQueryFilterSpec::exchange(ex);
  exchangeObjectField(ex, "query", m_query);
}

std::unique_ptr<ZrSearchQueryFilterSpec> ZrSearchQueryFilterizer::clone() const {
  return std::make_unique<ZrSearchQueryFilterizer>(*this);
}

std::wstring ZrSearchQueryFilterizer::getIndexTypeName() const {
  return m_query && m_query->isValid() ? m_query->getIndexTypeName() : std::wstring();
}

void ZrSearchQueryFilterizer::appendFilterized(std::string& out, const ZrSearchQuerySpec& query) {
  if (query.isFilterable()) {
    query.appendFilterString(out);
    return;
  }
  out += "\"query\":{";
  query.appendQueryString(out);
  out += '}';
}

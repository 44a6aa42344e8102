#include "searchclause/zrsearchquerynotfilter.h"

#include "object/zrrecordaccess.h"
#include "zrsearchclausesupport.h"

ZrSearchQueryNotFilter::ZrSearchQueryNotFilter(const ZrSearchQueryFilterSpec& spec) : m_spec(spec.clone()) {}

ZrSearchQueryNotFilter::ZrSearchQueryNotFilter(const ZrSearchQueryNotFilter& other)
    : ZrSearchQueryFilterSpec(other), m_spec(zrCloneSearchSpec(other.m_spec)) {}

ZrSearchQueryNotFilter::~ZrSearchQueryNotFilter() = default;

void ZrSearchQueryNotFilter::exchange(ZrRecordExchange& ex) {
  ZrSearchQueryFilterSpec::exchange(ex);
  exchangeObjectField(ex, "spec", m_spec);
}

std::unique_ptr<ZrSearchQueryFilterSpec> ZrSearchQueryNotFilter::clone() const {
  return std::make_unique<ZrSearchQueryNotFilter>(*this);
}

std::wstring ZrSearchQueryNotFilter::getIndexTypeName() const {
  return m_spec && m_spec->isValid() ? m_spec->getIndexTypeName() : std::wstring();
}

void ZrSearchQueryNotFilter::writeFilter(std::string& out) const {
  out += "\"not\":{";
  m_spec->appendFilterString(out);
  out += '}';
}

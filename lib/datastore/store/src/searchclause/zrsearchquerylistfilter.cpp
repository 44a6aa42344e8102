#include "searchclause/zrsearchquerylistfilter.h"

#include "object/zrrecordaccess.h"
#include "zrsearchclausesupport.h"

ZrSearchQueryListFilter::~ZrSearchQueryListFilter() = default;

void ZrSearchQueryListFilter::exchange(ZrRecordExchange& ex) {
  ZrSearchQueryFilterSpec::exchange(ex);
  exchangeStringField(ex, "idxcat", m_idxcat);
  m_specs.exchange(ex, "specs");
}

void ZrSearchQueryListFilter::addSpec(const ZrSearchQueryFilterSpec& spec) {
  zrApplySearchIndexTypeRule(m_idxcat, spec, std::wstring(m_mismatchName) + L": index type name mismatch. current=",
                             L" new=");
  m_specs.addFilter(spec);
}

void ZrSearchQueryListFilter::writeFilter(std::string& out) const {
  out += '"';
  out += m_clauseWord;
  out += "\":[";
  zrAppendSearchClauseList(out, m_specs.size(), true, [this](std::string& o, size_t i) {
    m_specs.filterAt(i)->appendFilterString(o);
    return true;
  });
  out += ']';
}

ZrSearchQueryOrFilter::~ZrSearchQueryOrFilter() = default;

std::unique_ptr<ZrSearchQueryFilterSpec> ZrSearchQueryOrFilter::clone() const {
  return std::make_unique<ZrSearchQueryOrFilter>(*this);
}

ZrSearchQueryAndFilter::~ZrSearchQueryAndFilter() = default;

std::unique_ptr<ZrSearchQueryFilterSpec> ZrSearchQueryAndFilter::clone() const {
  return std::make_unique<ZrSearchQueryAndFilter>(*this);
}

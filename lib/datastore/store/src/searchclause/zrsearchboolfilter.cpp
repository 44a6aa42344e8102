/*
 * Combines filters into one JSON bool clause with a required part, an excluded part and a list of
 * alternatives. Alternatives are added after a check of their index type against the one held
 * here. Writing passes callbacks to the shared clause writer, which decides which parts appear and
 * where commas go.
 */
#include "searchclause/zrsearchboolfilter.h"

#include "object/zrrecordaccess.h"
#include "zrsearchclausesupport.h"

// The owned parts are unique pointers and have to be cloned by hand. A new member must be listed
// here too, or clone() would lose its value.
ZrSearchBoolFilter::ZrSearchBoolFilter(const ZrSearchBoolFilter& other)
    : ZrSearchQueryFilterSpec(other),
      m_must(zrCloneSearchSpec(other.m_must)),
      m_not(zrCloneSearchSpec(other.m_not)),
      m_should(other.m_should),
      m_minShould(other.m_minShould),
      m_idxcat(other.m_idxcat) {}

ZrSearchBoolFilter::~ZrSearchBoolFilter() = default;

void ZrSearchBoolFilter::exchange(ZrRecordExchange& ex) {
  ZrSearchQueryFilterSpec::exchange(ex);
  exchangeObjectField(ex, "must", m_must);
  exchangeObjectField(ex, "not", m_not);
  m_should.exchange(ex, "should");
  exchangeSignedInt32Field(ex, "min_should", m_minShould);
  exchangeStringField(ex, "idxcat", m_idxcat);
}

std::unique_ptr<ZrSearchQueryFilterSpec> ZrSearchBoolFilter::clone() const {
  return std::make_unique<ZrSearchBoolFilter>(*this);
}

void ZrSearchBoolFilter::addShould(const ZrSearchQueryFilterSpec& spec) {
  // The rule runs before the filter is added, so if it throws, the list is unchanged.
  zrApplySearchIndexTypeRule(m_idxcat, spec, L"ZrSearchBoolFilter: index type name mismatch. current=", L" 'should'=");
  m_should.addFilter(spec);
}

void ZrSearchBoolFilter::writeFilter(std::string& out) const {
  zrAppendSearchBoolClause(
      out, m_must != nullptr, [this](std::string& o) { m_must->appendFilterString(o); }, m_not != nullptr,
      [this](std::string& o) { m_not->appendFilterString(o); }, m_should.size(),
      [this](std::string& o, size_t i) {
        m_should.filterAt(i)->appendFilterString(o);
        return true;
      },
      m_minShould);
}

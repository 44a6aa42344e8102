/*
 * Writes a bool combination of queries either as a query or as a filter. Both forms use the same
 * clause writer with the same parts and minimum; they differ in that the query form lets operands
 * write themselves, while the filter form sends them through the filterizer. They also treat a
 * null alternative differently.
 */
#include "searchclause/zrsearchboolquery.h"

#include "object/zrrecordaccess.h"
#include "searchclause/zrsearchqueryfilterizer.h"
#include "zrsearchclausesupport.h"

ZrSearchBoolQuery::ZrSearchBoolQuery(const ZrSearchBoolQuery& other)
    : ZrSearchQuerySpec(other),
      m_must(zrCloneSearchSpec(other.m_must)),
      m_not(zrCloneSearchSpec(other.m_not)),
      m_should(other.m_should),
      m_minShould(other.m_minShould),
      m_idxcat(other.m_idxcat) {}

ZrSearchBoolQuery::~ZrSearchBoolQuery() = default;

void ZrSearchBoolQuery::exchange(ZrRecordExchange& ex) {
  ZrSearchQuerySpec::exchange(ex);
  exchangeObjectField(ex, "must", m_must);
  exchangeObjectField(ex, "not", m_not);
  m_should.exchange(ex, "should");
  exchangeSignedInt32Field(ex, "min_should", m_minShould);
  exchangeStringField(ex, "idxcat", m_idxcat);
}

std::unique_ptr<ZrSearchQuerySpec> ZrSearchBoolQuery::clone() const {
  return std::make_unique<ZrSearchBoolQuery>(*this);
}

void ZrSearchBoolQuery::addShould(const ZrSearchQuerySpec& spec) {
  zrApplySearchIndexTypeRule(m_idxcat, spec, L"ZrSearchBoolQuery: index type name mismateh. current=", L" 'should'=");
  m_should.addQuery(spec);
}

void ZrSearchBoolQuery::writeQuery(std::string& out) const {
  // The null tests are passed as flags, and the writer calls the matching callback only when its
  // flag is set, so the callbacks can dereference the pointers.
  zrAppendSearchBoolClause(
      out, m_must != nullptr, [this](std::string& o) { m_must->appendQueryString(o); }, m_not != nullptr,
      [this](std::string& o) { m_not->appendQueryString(o); }, m_should.size(),
      [this](std::string& o, size_t i) {
        // A null entry writes nothing but still returns true, so it stays in the list as {}. Three
        // entries with a null in the middle give [{...},{},{...}].
        if (const ZrSearchQuerySpec* query = m_should.queryAt(i)) query->appendQueryString(o);
        return true;
      },
      m_minShould);
}

void ZrSearchBoolQuery::writeFilter(std::string& out) const {
  zrAppendSearchBoolClause(
      out, m_must != nullptr, [this](std::string& o) { ZrSearchQueryFilterizer::appendFilterized(o, *m_must); },
      m_not != nullptr, [this](std::string& o) { ZrSearchQueryFilterizer::appendFilterized(o, *m_not); },
      m_should.size(),
      [this](std::string& o, size_t i) {
        const ZrSearchQuerySpec* query = m_should.queryAt(i);
        // Returning false makes the list writer cut back to where the item began, so its brace and
        // comma disappear as well.
        if (query == nullptr) return false;
        ZrSearchQueryFilterizer::appendFilterized(o, *query);
        return true;
      },
      m_minShould);
}

/*
 * Gives the matches of a wrapped filter or query one fixed score. The constructors set one of the
 * two operands, as a clone this object owns, and the methods that use them test the filter first.
 * The query form wraps the operand in a constant_score clause, while the filter form writes just
 * the operand, because a filter has no score to carry.
 */
#include "searchclause/zrsearchconstantscorequery.h"

#include "object/zrrecordaccess.h"
#include "search/zrsearchexchange.h"
#include "search/zrsearchjson.h"
#include "search/zrsearchscore.h"
#include "searchclause/zrsearchqueryfilterizer.h"
#include "zrsearchclausesupport.h"

ZrSearchConstantScoreQuery::ZrSearchConstantScoreQuery(float score, const ZrSearchQueryFilterSpec& filter)
    : m_score(floatToScoreText(score)), m_filter(filter.clone()) {}

ZrSearchConstantScoreQuery::ZrSearchConstantScoreQuery(float score, const ZrSearchQuerySpec& query)
    : m_score(floatToScoreText(score)), m_query(query.clone()) {}

ZrSearchConstantScoreQuery::ZrSearchConstantScoreQuery(const ZrSearchConstantScoreQuery& other)
    : ZrSearchQuerySpec(other),
      m_score(other.m_score),
      m_filter(zrCloneSearchSpec(other.m_filter)),
      m_query(zrCloneSearchSpec(other.m_query)) {}

ZrSearchConstantScoreQuery::~ZrSearchConstantScoreQuery() = default;

void ZrSearchConstantScoreQuery::exchange(ZrRecordExchange& ex) {
  ZrSearchQuerySpec::exchange(ex);
  exchangeSearchUtf8Field(ex, "score", m_score);
  exchangeObjectField(ex, "filter", m_filter);
  exchangeObjectField(ex, "query", m_query);
}

std::unique_ptr<ZrSearchQuerySpec> ZrSearchConstantScoreQuery::clone() const {
  return std::make_unique<ZrSearchConstantScoreQuery>(*this);
}

std::wstring ZrSearchConstantScoreQuery::getIndexTypeName() const {
  if (m_filter) return m_filter->getIndexTypeName();
  return m_query ? m_query->getIndexTypeName() : std::wstring();
}

void ZrSearchConstantScoreQuery::writeQuery(std::string& out) const {
  out += "\"constant_score\":{";
  if (m_filter) {
    out += "\"filter\":{";
    m_filter->appendFilterString(out);
  } else {
    out += "\"query\":{";
    m_query->appendQueryString(out);
  }
  // The leading brace closes the object opened in either branch. With a filter and score 2 the
  // result is "constant_score":{"filter":{...},"boost":2}.
  out += "},\"boost\":";
  // The text may come from a loaded record, so it is checked here. An infinite score given to a
  // constructor became "inf" and throws at this point.
  ZrSearchJson::appendNumberText(out, m_score, L"ZrSearchConstantScoreQuery: score");
  out += '}';
}

void ZrSearchConstantScoreQuery::writeFilter(std::string& out) const {
  if (m_filter) {
    m_filter->appendFilterString(out);
  } else {
    // A query operand can't stand in a filter as it is, so the filterizer writes its filter form.
    ZrSearchQueryFilterizer::appendFilterized(out, *m_query);
  }
}

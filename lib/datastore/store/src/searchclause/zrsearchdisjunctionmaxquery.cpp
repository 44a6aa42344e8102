/*
 * Writes a dis_max clause, which scores a document by its best matching query and adds a share of
 * the other matches set by the tie breaker. The tie breaker and boost are kept as text and checked
 * when written. The queries follow as a list in their stored order.
 */
#include "searchclause/zrsearchdisjunctionmaxquery.h"

#include "object/zrrecordaccess.h"
#include "search/zrsearchexchange.h"
#include "search/zrsearchjson.h"
#include "search/zrsearchscore.h"
#include "zrsearchclausesupport.h"

ZrSearchDisjunctionMaxQuery::ZrSearchDisjunctionMaxQuery(std::wstring indexType, float tieBreaker, float boost)
    : m_tb(floatToScoreText(tieBreaker)), m_boost(floatToScoreText(boost)), m_idxcat(std::move(indexType)) {}

ZrSearchDisjunctionMaxQuery::~ZrSearchDisjunctionMaxQuery() = default;

void ZrSearchDisjunctionMaxQuery::exchange(ZrRecordExchange& ex) {
  ZrSearchQuerySpec::exchange(ex);
  m_queries.exchange(ex, "queries");
  exchangeSearchUtf8Field(ex, "tb", m_tb);
  exchangeSearchUtf8Field(ex, "boost", m_boost);
  exchangeStringField(ex, "idxcat", m_idxcat);
}

std::unique_ptr<ZrSearchQuerySpec> ZrSearchDisjunctionMaxQuery::clone() const {
  return std::make_unique<ZrSearchDisjunctionMaxQuery>(*this);
}

void ZrSearchDisjunctionMaxQuery::writeQuery(std::string& out) const {
  out += "\"dis_max\":{\"tie_breaker\":";
  // A refused number throws with part of the clause already in out, so the text is of no use after
  // an exception.
  ZrSearchJson::appendNumberText(out, m_tb, L"ZrSearchDisjunctionMaxQuery: tie breaker");
  out += ",\"boost\":";
  ZrSearchJson::appendNumberText(out, m_boost, L"ZrSearchDisjunctionMaxQuery: boost");
  out += ",\"queries\":[";
  // Empty items are kept and the callback returns true, so a null query appears as {}.
  zrAppendSearchClauseList(out, m_queries.size(), false, [this](std::string& o, size_t i) {
    if (const ZrSearchQuerySpec* query = m_queries.queryAt(i)) query->appendQueryString(o);
    return true;
  });
  out += "]}";
}

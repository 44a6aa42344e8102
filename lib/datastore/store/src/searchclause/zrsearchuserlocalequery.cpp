#include "searchclause/zrsearchuserlocalequery.h"

#include "object/zrrecordaccess.h"
#include "search/zrsearchexchange.h"
#include "search/zrsearchfield.h"
#include "search/zrsearchfields.h"
#include "search/zrsearchscore.h"
#include "searchclause/zrsearchconstantscorequery.h"
#include "searchclause/zrsearchfieldtextquery.h"

ZrSearchUserLocaleQuery::ZrSearchUserLocaleQuery(std::wstring locale, float score)
    : m_term(std::move(locale)), m_score(floatToScoreText(score)) {}

ZrSearchUserLocaleQuery::~ZrSearchUserLocaleQuery() = default;

void ZrSearchUserLocaleQuery::exchange(ZrRecordExchange& ex) {
  ZrSearchQuerySpec::exchange(ex);
  exchangeStringField(ex, "term", m_term);
  exchangeSearchUtf8Field(ex, "score", m_score);
}

std::unique_ptr<ZrSearchQuerySpec> ZrSearchUserLocaleQuery::clone() const {
  return std::make_unique<ZrSearchUserLocaleQuery>(*this);
}

std::wstring ZrSearchUserLocaleQuery::getIndexTypeName() const { return ZrSearchField::kUserIndex; }

void ZrSearchUserLocaleQuery::writeQuery(std::string& out) const {
  const ZrSearchTermQuery term(zrSearchField(ZrSearchFieldId::kLoc), m_term);
  ZrSearchConstantScoreQuery(scoreTextToFloat(m_score), term).appendQueryString(out);
}

void ZrSearchUserLocaleQuery::writeFilter(std::string& out) const {
  ZrSearchTermQuery(zrSearchField(ZrSearchFieldId::kLoc), m_term).appendQueryString(out);
}

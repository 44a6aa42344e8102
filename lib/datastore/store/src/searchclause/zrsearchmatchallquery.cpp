#include "searchclause/zrsearchmatchallquery.h"

#include "object/zrrecordaccess.h"

ZrSearchMatchAllQuery::~ZrSearchMatchAllQuery() = default;

void ZrSearchMatchAllQuery::exchange(ZrRecordExchange& ex) {
  ZrSearchQuerySpec::exchange(ex);
  exchangeStringField(ex, "idxcat", m_idxcat);
}

std::unique_ptr<ZrSearchQuerySpec> ZrSearchMatchAllQuery::clone() const {
  return std::make_unique<ZrSearchMatchAllQuery>(*this);
}

void ZrSearchMatchAllQuery::writeQuery(std::string& out) const { out += "\"match_all\":{}"; }

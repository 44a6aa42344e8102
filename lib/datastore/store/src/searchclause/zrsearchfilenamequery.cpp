#include "searchclause/zrsearchfilenamequery.h"

ZrSearchFileNameQuery::~ZrSearchFileNameQuery() = default;

std::unique_ptr<ZrSearchQuerySpec> ZrSearchFileNameQuery::clone() const {
  return std::make_unique<ZrSearchFileNameQuery>(*this);
}

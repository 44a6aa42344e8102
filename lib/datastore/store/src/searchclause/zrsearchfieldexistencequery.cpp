/*
 * Tests whether documents have a value in a field or lack one. The query form writes a
 * query_string clause and the filter form an exists or missing clause. Both take the field name
 * from the field table.
 */
#include "searchclause/zrsearchfieldexistencequery.h"

#include "object/zrrecordaccess.h"
#include "search/zrsearchexchange.h"
#include "search/zrsearchjson.h"
#include "search/zrsearchqueryexception.h"

ZrSearchFieldExistenceQuery::ZrSearchFieldExistenceQuery(const ZrSearchField& field, int32_t ex)
    : m_field(field), m_ex(ex) {
  // Only an empty name is refused here; one that isn't in the field table throws later, when the
  // clause is written.
  if (field.getName().empty()) {
    raiseSearchQueryException(zrSearchQuerySpecLogger(), L"ZrSearchFieldExistenceQuery: invalid field");
  }
}

ZrSearchFieldExistenceQuery::~ZrSearchFieldExistenceQuery() = default;

void ZrSearchFieldExistenceQuery::exchange(ZrRecordExchange& ex) {
  ZrSearchQuerySpec::exchange(ex);
  exchangeSearchNestedField(ex, "field", m_field);
  exchangeSignedInt32Field(ex, "ex", m_ex);
}

std::unique_ptr<ZrSearchQuerySpec> ZrSearchFieldExistenceQuery::clone() const {
  return std::make_unique<ZrSearchFieldExistenceQuery>(*this);
}

void ZrSearchFieldExistenceQuery::writeQuery(std::string& out) const {
  // The name is one of the field table's, so it needs no escaping inside
  // the query text either.
  out += "\"query_string\":{\"default_field\":";
  ZrSearchJson::appendFieldName(out, m_field);
  out += ",\"query\":\"";
  // Any value other than kExists selects the missing form, including one loaded from a record.
  out += m_ex == kExists ? "_exists_:" : "_missing_:";
  // The pointer can't be null here, because appendFieldName above has already thrown for an
  // unknown name.
  out += *ZrSearchJson::findFieldName(m_field.getName());
  out += "\"}";
}

void ZrSearchFieldExistenceQuery::writeFilter(std::string& out) const {
  out += m_ex == kExists ? "\"exists\":{\"field\":" : "\"missing\":{\"field\":";
  ZrSearchJson::appendFieldName(out, m_field);
  out += '}';
}

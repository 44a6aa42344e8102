#include "searchclause/zrsearchfieldtextquery.h"

#include "object/zrrecordaccess.h"
#include "search/zrsearchexchange.h"
#include "search/zrsearchfields.h"
#include "search/zrsearchjson.h"
#include "search/zrsearchqueryexception.h"
#include "search/zrsearchvalidation.h"

ZrSearchFieldTextQuery::ZrSearchFieldTextQuery(const char* key, const char* kind, const wchar_t* className,
                                               const ZrSearchField& field, const std::wstring& text, bool checkText,
                                               const wchar_t* badTextMessage)
    : m_key(key), m_kind(kind), m_field(field), m_text(text) {
  const std::wstring name = className;
  if (!field.isTextField()) {
    raiseSearchQueryException(zrSearchQuerySpecLogger(),
                              name + L":" + field.getName() + L" is not applicable for " + name);
  }
  if (checkText && (text.empty() || hasSearchControlChar(text))) {
    raiseSearchQueryException(zrSearchQuerySpecLogger(), name + L": " + badTextMessage);
  }
}

ZrSearchFieldTextQuery::~ZrSearchFieldTextQuery() = default;

void ZrSearchFieldTextQuery::exchange(ZrRecordExchange& ex) {
  ZrSearchQuerySpec::exchange(ex);
  exchangeSearchNestedField(ex, "field", m_field);
  exchangeStringField(ex, m_key, m_text);
}

void ZrSearchFieldTextQuery::writeQuery(std::string& out) const {
  out += '"';
  out += m_kind;
  out += "\":{";
  ZrSearchJson::appendFieldName(out, m_field);
  out += ':';
  ZrSearchJson::appendString(out, m_text);
  out += '}';
}

ZrSearchTermQuery::ZrSearchTermQuery(const ZrSearchField& field, const std::wstring& term)
    : ZrSearchFieldTextQuery("term", "term", L"ZrSearchTermQuery", field, term, true,
                             L"empty term or contains invalid character") {}

ZrSearchTermQuery::~ZrSearchTermQuery() = default;

std::unique_ptr<ZrSearchQuerySpec> ZrSearchTermQuery::clone() const {
  return std::make_unique<ZrSearchTermQuery>(*this);
}

ZrSearchPrefixQuery::ZrSearchPrefixQuery(const std::wstring& prefix)
    : ZrSearchFieldTextQuery("prefix", "prefix", L"ZrSearchPrefixQuery", zrSearchField(ZrSearchFieldId::kExt), prefix,
                             true, L"empty search prefix or contains invalid character") {}

ZrSearchPrefixQuery::~ZrSearchPrefixQuery() = default;

std::unique_ptr<ZrSearchQuerySpec> ZrSearchPrefixQuery::clone() const {
  return std::make_unique<ZrSearchPrefixQuery>(*this);
}

ZrSearchWildcardQuery::ZrSearchWildcardQuery(const ZrSearchField& field, const std::wstring& pattern)
    : ZrSearchFieldTextQuery("wc", "wildcard", L"ZrSearchWildcardQuery", field, pattern, false, nullptr) {}

ZrSearchWildcardQuery::~ZrSearchWildcardQuery() = default;

std::unique_ptr<ZrSearchQuerySpec> ZrSearchWildcardQuery::clone() const {
  return std::make_unique<ZrSearchWildcardQuery>(*this);
}

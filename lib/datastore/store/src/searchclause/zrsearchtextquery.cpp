#include "searchclause/zrsearchtextquery.h"

#include "object/zrrecordaccess.h"
#include "search/zrsearchexchange.h"
#include "search/zrsearchjson.h"
#include "search/zrsearchqueryexception.h"
#include "search/zrsearchvalidation.h"

ZrSearchTextQuery::ZrSearchTextQuery(const ZrSearchField& field, const std::wstring& words, int32_t op)
    : m_field(field), m_words(words), m_op(op), m_lang(kSearchLanguageStandard) {
  if (!field.isTextField()) {
    raiseSearchQueryException(zrSearchQuerySpecLogger(),
                              L"ZrSearchTextQuery:" + field.getName() + L" is not applicable for ZrSearchTextQuery");
  }
  if (!hasMeaningfulChar(words) || hasSearchControlChar(words)) {
    raiseSearchQueryException(zrSearchQuerySpecLogger(),
                              L"ZrSearchTextQuery: empty search text or contains invalid character");
  }
}

ZrSearchTextQuery::~ZrSearchTextQuery() = default;

void ZrSearchTextQuery::exchange(ZrRecordExchange& ex) {
  ZrSearchQuerySpec::exchange(ex);
  exchangeSearchNestedField(ex, "field", m_field);
  exchangeStringField(ex, "words", m_words);
  exchangeSignedInt32Field(ex, "op", m_op);
  exchangeSignedInt32Field(ex, "lang", m_lang);
}

std::unique_ptr<ZrSearchQuerySpec> ZrSearchTextQuery::clone() const {
  return std::make_unique<ZrSearchTextQuery>(*this);
}

bool ZrSearchTextQuery::isValid() const {
  return !m_field.getName().empty() && !m_words.empty() && (m_op == kAllWords || m_op == kAnyWord) &&
         isValidLanguage(m_lang);
}

void ZrSearchTextQuery::writeQuery(std::string& out) const {
  out += "\"text\":{";
  ZrSearchJson::appendFieldName(out, m_field);
  out += ":{\"query\":";
  ZrSearchJson::appendString(out, m_words);
  out += m_op == kAllWords ? ",\"operator\":\"and\"" : ",\"operator\":\"or\"";
  ZrSearchJson::appendAnalyzerClause(out, m_lang, m_field.getType() == ZrSearchField::kAnalysedText);
  out += "}}";
}

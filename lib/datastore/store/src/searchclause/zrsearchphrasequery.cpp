#include "searchclause/zrsearchphrasequery.h"

#include "object/zrrecordaccess.h"
#include "search/zrsearchexchange.h"
#include "search/zrsearchfields.h"
#include "search/zrsearchjson.h"
#include "search/zrsearchqueryexception.h"
#include "search/zrsearchvalidation.h"

ZrSearchPhraseQuery::ZrSearchPhraseQuery(const std::wstring& words)
    : ZrSearchPhraseQuery(zrSearchField(ZrSearchFieldId::kExt), words, true, 0) {}

ZrSearchPhraseQuery::ZrSearchPhraseQuery(const ZrSearchField& field, const std::wstring& words, bool prefix,
                                         int32_t slop)
    : m_field(field), m_words(words), m_prefix(prefix), m_slop(slop), m_lang(kSearchLanguageStandard) {
  if (!field.isTextField()) {
    raiseSearchQueryException(zrSearchQuerySpecLogger(), L"ZrSearchPhraseQuery:" + field.getName() +
                                                             L" is not applicable for ZrSearchPhraseQuery");
  }
  if (!hasMeaningfulChar(words) || hasSearchControlChar(words)) {
    raiseSearchQueryException(zrSearchQuerySpecLogger(),
                              L"ZrSearchPhraseQuery: empty search phrase or contains invalid character");
  }
}

ZrSearchPhraseQuery::~ZrSearchPhraseQuery() = default;

void ZrSearchPhraseQuery::exchange(ZrRecordExchange& ex) {
  ZrSearchQuerySpec::exchange(ex);
  exchangeSearchNestedField(ex, "field", m_field);
  exchangeStringField(ex, "words", m_words);
  exchangeBoolField(ex, "prefix", m_prefix);
  exchangeSignedInt32Field(ex, "slop", m_slop);
  exchangeSignedInt32Field(ex, "lang", m_lang);
}

std::unique_ptr<ZrSearchQuerySpec> ZrSearchPhraseQuery::clone() const {
  return std::make_unique<ZrSearchPhraseQuery>(*this);
}

bool ZrSearchPhraseQuery::isValid() const {
  return !m_field.getName().empty() && !m_words.empty() && isValidLanguage(m_lang);
}

void ZrSearchPhraseQuery::writeQuery(std::string& out) const {
  out += "\"text\":{";
  ZrSearchJson::appendFieldName(out, m_field);
  out += ":{\"query\":";
  ZrSearchJson::appendString(out, m_words);
  out += m_prefix ? ",\"type\":\"phrase_prefix\",\"slop\":" : ",\"type\":\"phrase\",\"slop\":";
  ZrSearchJson::appendInteger(out, m_slop);
  ZrSearchJson::appendAnalyzerClause(out, m_lang, m_field.getType() == ZrSearchField::kAnalysedText);
  out += "}}";
}

#include "searchclause/zrsearchquerystringquery.h"

#include <sstream>

#include "object/zrrecordaccess.h"
#include "object/zrrecordmapfield.h"
#include "record/zrrecord.h"
#include "search/zrsearchexchange.h"
#include "search/zrsearchfield.h"
#include "search/zrsearchjson.h"
#include "search/zrsearchqueryexception.h"
#include "search/zrsearchscore.h"
#include "search/zrsearchvalidation.h"

namespace {

constexpr char kFieldsKey[] = "fields";
// The boost written without "^".
constexpr char kUnwrittenBoost[] = "1";

[[noreturn]] void refuseQueryString(const std::wstring& text) {
  raiseSearchQueryException(zrSearchQuerySpecLogger(), L"ZrSearchQueryStringQuery:" + text);
}

// The text form of the field's record, as the refusals show it.
std::wstring queryStringFieldText(const ZrSearchField& field) {
  ZrSearchField copy = field;
  ZrRecord record;
  copy.save(record);
  std::wostringstream os;
  record.print(os);
  return os.str();
}

// The text checks of the constructor, in order.
void checkQueryStringText(const std::wstring& text, bool allowLeadingWildcard) {
  if (!hasMeaningfulChar(text) || hasSearchControlChar(text)) {
    refuseQueryString(L" empty query string or contains invalid character");
  }
  if (!allowLeadingWildcard && (text[0] == L'?' || text[0] == L'*' || text.find(L" ?") != std::wstring::npos ||
                                text.find(L" *") != std::wstring::npos)) {
    refuseQueryString(text + L" : not allowed to contain a wildcard char at the head of a word");
  }
  size_t unescaped = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != L'"') continue;
    if (i == 0 || text[i - 1] != L'\\') {
      ++unescaped;
    } else if (i >= 2 && text[i - 2] == L'\\') {
      refuseQueryString(L" doubly escaped double-quote: " + text);
    }
  }
  if (unescaped % 2 != 0) refuseQueryString(L" unclosed double-quote: " + text);
}

}  // namespace

ZrSearchQueryStringQuery::ZrSearchQueryStringQuery(const ZrSearchField& field, const std::wstring& query, float boost,
                                                   bool allowLeadingWildcard)
    : m_query(query), m_defOp(kOr), m_lang(kSearchLanguageStandard), m_alw(allowLeadingWildcard) {
  addField(field, boost);
  checkQueryStringText(query, m_alw);
}

ZrSearchQueryStringQuery::~ZrSearchQueryStringQuery() = default;

void ZrSearchQueryStringQuery::exchange(ZrRecordExchange& ex) {
  ZrSearchQuerySpec::exchange(ex);
  if (!ex.isLoading()) {
    ZrRecordMapField::save(ex.record(), kFieldsKey, m_fields, true,
                           [](ZrRecordField& f, const std::string& boost) { f.setUtf8(boost); });
  } else {
    const int status = ZrRecordMapField::load(
        ex.record(), kFieldsKey, m_fields,
        [](const ZrRecordField& f, std::string& v) { return f.getType() == ZrValue::kString && f.getUtf8(v); });
    if (status != ZrRecordAccess::kFound) ZrRecordAccess::throwExchangeFailed(kFieldsKey, status);
  }
  exchangeStringField(ex, "query", m_query);
  exchangeSignedInt32Field(ex, "def_op", m_defOp);
  exchangeSignedInt32Field(ex, "slop", m_slop);
  exchangeSignedInt32Field(ex, "lang", m_lang);
  exchangeBoolField(ex, "lang_sens", m_langSens);
  exchangeBoolField(ex, "alw", m_alw);
  exchangeStringField(ex, "idxcat", m_idxcat);
}

std::unique_ptr<ZrSearchQuerySpec> ZrSearchQueryStringQuery::clone() const {
  return std::make_unique<ZrSearchQueryStringQuery>(*this);
}

bool ZrSearchQueryStringQuery::isValid() const {
  return !m_fields.empty() && !m_query.empty() && (m_defOp == kAnd || m_defOp == kOr) && isValidLanguage(m_lang);
}

void ZrSearchQueryStringQuery::addField(const ZrSearchField& field, float boost) {
  if (!field.isTextField()) {
    refuseQueryString(field.getName() + L" is not applicable for ZrSearchQueryStringQuery");
  }
  const bool sensitive = field.getType() == ZrSearchField::kAnalysedText;
  if (!m_fields.empty()) {
    if (field.getIndexType() != m_idxcat) {
      refuseQueryString(queryStringFieldText(field) + L" does not match with previous index type name " + m_idxcat);
    }
    if (sensitive != m_langSens) {
      refuseQueryString(queryStringFieldText(field) + L" does not match with original field's language sensitivity. " +
                        m_fields.begin()->first);
    }
  }
  m_fields[field.getName()] = floatToScoreText(boost);
  m_langSens = sensitive;
  m_idxcat = field.getIndexType();
}

void ZrSearchQueryStringQuery::setLanguage(int32_t language) {
  if (language == m_lang) return;
  if (!isValidLanguage(language)) refuseQueryString(L" incorrect language");
  if (!m_langSens) {
    const std::wstring first = m_fields.empty() ? std::wstring() : m_fields.begin()->first;
    refuseQueryString(L" language insensitive field cannot specify language. " + first);
  }
  m_lang = language;
}

void ZrSearchQueryStringQuery::writeQuery(std::string& out) const {
  out += "\"query_string\":{\"fields\":[";
  bool first = true;
  for (const auto& [name, boost] : m_fields) {
    if (!first) out += ',';
    first = false;
    const std::string* known = ZrSearchJson::findFieldName(name);
    if (known == nullptr) ZrSearchJson::appendFieldName(out, name);  // raises
    out += '"';
    out += *known;
    if (boost != kUnwrittenBoost) {
      if (!ZrSearchJson::isJsonNumber(boost)) {
        std::string refused;
        ZrSearchJson::appendNumberText(refused, boost, L"ZrSearchQueryStringQuery: boost");  // raises
      }
      out += '^';
      out += boost;
    }
    out += '"';
  }
  out += "],\"query\":";
  ZrSearchJson::appendString(out, m_query);
  out += m_defOp == kAnd ? ",\"default_operator\":\"AND\"" : ",\"default_operator\":\"OR\"";
  out += m_alw ? ",\"allow_leading_wildcard\":true" : ",\"allow_leading_wildcard\":false";
  if (m_slop != 0) {
    out += ",\"phrase_slop\":";
    ZrSearchJson::appendInteger(out, m_slop);
  }
  ZrSearchJson::appendAnalyzerClause(out, m_lang, m_langSens);
  out += '}';
}

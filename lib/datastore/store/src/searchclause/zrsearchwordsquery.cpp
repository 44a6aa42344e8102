#include "searchclause/zrsearchwordsquery.h"

#include <algorithm>
#include <limits>

#include "object/zrrecordaccess.h"
#include "search/zrsearchexchange.h"
#include "search/zrsearchfields.h"
#include "search/zrsearchqueryexception.h"
#include "search/zrsearchscore.h"
#include "search/zrsearchvalidation.h"
#include "searchclause/zrsearchconstantscorequery.h"
#include "searchclause/zrsearchqueryfilterizer.h"
#include "searchclause/zrsearchquerylistfilter.h"
#include "searchclause/zrsearchtextquery.h"

namespace {

constexpr char kFieldKey[] = "field";
constexpr char kWordLengthKey[] = "wordlen";
constexpr uint32_t kSubstringWordLength = 260;
constexpr uint32_t kExactMatchWordLength = std::numeric_limits<int32_t>::max();

// The substring query's "field": a record without it (or with a value that
// is no record) names the file name field; written when the record has it or
// the field is another.
void exchangeSubstringField(ZrRecordExchange& ex, ZrSearchField& member) {
  const ZrSearchField& file = zrSearchField(ZrSearchFieldId::kFile);
  if (!ex.isLoading()) {
    if (!ex.record().lookupField(kFieldKey).isValid() && member == file) return;
    exchangeSearchNestedField(ex, kFieldKey, member);
    return;
  }
  const ZrRecordField field = ex.record().lookupField(kFieldKey);
  if (!field.isValid() || field.getType() != ZrValue::kRecord) {
    member = file;
    return;
  }
  exchangeSearchNestedField(ex, kFieldKey, member);
}

}  // namespace

ZrSearchWordsQuery::ZrSearchWordsQuery(Kind kind) : m_kind(kind) {}

ZrSearchWordsQuery::ZrSearchWordsQuery(Kind kind, const ZrSearchField& field, const std::wstring& word,
                                       uint32_t wordlen, std::string score)
    : m_kind(kind), m_field(field), m_wordlen(wordlen), m_score(std::move(score)) {
  if (!field.isTextField()) {
    raiseSearchQueryException(zrSearchQuerySpecLogger(), std::wstring(wordClassName()) + L"(" + field.getName() +
                                                             L"): given field is not a text field.");
  }
  addWord(word);
}

ZrSearchWordsQuery::~ZrSearchWordsQuery() = default;

void ZrSearchWordsQuery::exchange(ZrRecordExchange& ex) {
  ZrSearchQuerySpec::exchange(ex);
  if (m_kind == Kind::kSubstring) {
    exchangeSubstringField(ex, m_field);
  } else {
    exchangeSearchNestedField(ex, kFieldKey, m_field);
  }
  const uint32_t defaultLength = m_kind == Kind::kSubstring ? kSubstringWordLength : kExactMatchWordLength;
  exchangeInt32FieldWithDefault(ex, kWordLengthKey, m_wordlen, defaultLength, ZrRecordAccess::kKeepFlags);
  exchangeSearchTextListField(ex, "words", m_words);
  exchangeSearchUtf8Field(ex, "score", m_score);
}

void ZrSearchWordsQuery::addWord(const std::wstring& word) {
  validateWord(wordClassName(), word, m_field, m_wordlen);
  if (std::find(m_words.begin(), m_words.end(), word) == m_words.end()) m_words.push_back(word);
}

const wchar_t* ZrSearchWordsQuery::wordClassName() const {
  return m_kind == Kind::kSubstring ? L"ZrSearchSubstringQuery" : L"ZrSearchStringFieldExactMatchQuery";
}

std::wstring ZrSearchWordsQuery::invalidText() const {
  if (m_kind == Kind::kSubstring) return ZrSearchQuerySpec::invalidText();
  return L"ZrSearchStringFieldExactMatchQuery (" + m_field.getName() + L") is not valid";
}

std::wstring ZrSearchWordsQuery::errorPrefix(const wchar_t* what) const {
  if (m_kind == Kind::kSubstring)
    return std::wstring(L"ZrSearchSubstringQuery: error while constructing ") + what + L": ";
  return L"ZrSearchStringFieldExactMatchQuery (" + m_field.getName() + L") error while constructing " + what + L": ";
}

void ZrSearchWordsQuery::writeQuery(std::string& out) const { write(out, true); }

void ZrSearchWordsQuery::writeFilter(std::string& out) const { write(out, false); }

void ZrSearchWordsQuery::write(std::string& out, bool query) const {
  const int32_t op = m_kind == Kind::kSubstring ? ZrSearchTextQuery::kAllWords : ZrSearchTextQuery::kAnyWord;
  try {
    if (m_words.size() == 1) {
      const ZrSearchTextQuery text(m_field, m_words.front(), op);
      if (query) {
        ZrSearchConstantScoreQuery(scoreTextToFloat(m_score), text).appendQueryString(out);
      } else {
        ZrSearchQueryFilterizer::appendFilterized(out, text);
      }
      return;
    }
    ZrSearchQueryAndFilter all;
    ZrSearchQueryOrFilter any;
    ZrSearchQueryListFilter& combined = m_kind == Kind::kSubstring ? static_cast<ZrSearchQueryListFilter&>(all) : any;
    for (const std::wstring& word : m_words)
      combined.addSpec(ZrSearchQueryFilterizer(ZrSearchTextQuery(m_field, word, op)));
    if (query) {
      ZrSearchConstantScoreQuery(scoreTextToFloat(m_score), combined).appendQueryString(out);
    } else {
      combined.appendFilterString(out);
    }
  } catch (const ZrException& e) {
    throw ZrSearchQueryException(errorPrefix(query ? L"query string" : L"filter string") + e.message());
  }
}

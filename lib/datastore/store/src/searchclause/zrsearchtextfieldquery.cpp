#include "searchclause/zrsearchtextfieldquery.h"

#include <memory>

#include "object/zrrecordaccess.h"
#include "search/zrsearchexchange.h"
#include "search/zrsearchfields.h"
#include "search/zrsearchjson.h"
#include "search/zrsearchqueryexception.h"
#include "search/zrsearchscore.h"
#include "search/zrsearchvalidation.h"
#include "searchclause/zrsearchboolquery.h"
#include "searchclause/zrsearchfilenamequery.h"
#include "searchclause/zrsearchquerystringquery.h"

namespace {

constexpr size_t kShortestLastPiece = 2;
constexpr float kTextFieldBoost = 1.0f;

// Cuts a word at "*" and "?": the texts between wildcards (empty ones
// kept), and the rest after the last one only when it has two characters.
void appendWildcardPieces(const std::wstring& word, std::vector<std::wstring>& pieces) {
  size_t start = 0;
  for (size_t at = word.find_first_of(L"*?"); at != std::wstring::npos; at = word.find_first_of(L"*?", start)) {
    pieces.push_back(word.substr(start, at - start));
    start = at + 1;
  }
  if (start == 0) {
    pieces.push_back(word);
  } else if (word.size() - start >= kShortestLastPiece) {
    pieces.push_back(word.substr(start));
  }
}

// A query string over the fields (boost 1 each); null without fields.
std::unique_ptr<ZrSearchQueryStringQuery> textFieldQueryString(const std::vector<const ZrSearchField*>& fields,
                                                               const std::wstring& text) {
  if (fields.empty()) return nullptr;
  auto query = std::make_unique<ZrSearchQueryStringQuery>(*fields.front(), text, kTextFieldBoost);
  for (size_t i = 1; i < fields.size(); ++i) query->addField(*fields[i], kTextFieldBoost);
  return query;
}

}  // namespace

ZrSearchTextFieldQuery::ZrSearchTextFieldQuery(std::vector<ZrSearchField> fields, std::vector<std::wstring> words,
                                               int32_t language, float score)
    : m_fields(std::move(fields)), m_words(std::move(words)), m_lang(language), m_score(floatToScoreText(score)) {}

ZrSearchTextFieldQuery::~ZrSearchTextFieldQuery() = default;

void ZrSearchTextFieldQuery::exchange(ZrRecordExchange& ex) {
  ZrSearchQuerySpec::exchange(ex);
  exchangeObjectVectorField(ex, "fields", m_fields);
  exchangeSearchTextListField(ex, "words", m_words);
  exchangeSignedInt32Field(ex, "lang", m_lang);
  exchangeSearchUtf8Field(ex, "score", m_score);
}

std::unique_ptr<ZrSearchQuerySpec> ZrSearchTextFieldQuery::clone() const {
  return std::make_unique<ZrSearchTextFieldQuery>(*this);
}

std::wstring ZrSearchTextFieldQuery::getIndexTypeName() const {
  return isValid() ? m_fields.front().getIndexType() : std::wstring();
}

bool ZrSearchTextFieldQuery::isValid() const {
  return !m_fields.empty() && !m_words.empty() && isValidLanguage(m_lang);
}

std::vector<std::wstring> ZrSearchTextFieldQuery::fileNamePieces(const std::vector<std::wstring>& words) {
  std::vector<std::wstring> pieces;
  for (const std::wstring& text : words) {
    size_t at = 0;
    while (at < text.size()) {
      const size_t begin = text.find_first_not_of(L' ', at);
      if (begin == std::wstring::npos) break;
      const size_t end = std::min(text.find(L' ', begin), text.size());
      std::wstring word = text.substr(begin, end - begin);
      at = end;
      if (word[0] == L'-') continue;
      if (word[0] == L'+') word.erase(0, 1);
      appendWildcardPieces(word, pieces);
    }
  }
  return pieces;
}

void ZrSearchTextFieldQuery::writeQuery(std::string& out) const {
  const ZrSearchField& file = zrSearchField(ZrSearchFieldId::kFile);
  ZrSearchBoolQuery combined;
  combined.setMinShould(1);

  bool hasFile = false;
  for (const ZrSearchField& field : m_fields) hasFile = hasFile || field == file;
  if (hasFile) {
    try {
      const std::vector<std::wstring> pieces = fileNamePieces(m_words);
      if (!pieces.empty()) {
        ZrSearchFileNameQuery name(pieces.front());
        for (size_t i = 1; i < pieces.size(); ++i) name.addWord(pieces[i]);
        name.setScore(floatToScoreText(scoreTextToFloat(m_score)));
        combined.addShould(name);
      }
    } catch (const ZrException& e) {
      throw ZrSearchQueryException(L"ZrSearchTextFieldQuery: error while constructing file name query: " + e.message());
    }
  }

  std::wstring joined;
  for (const std::wstring& text : m_words) {
    if (!joined.empty()) joined += L' ';
    joined += ZrSearchJson::escapeSearchText(text);
  }
  std::vector<const ZrSearchField*> sensitive;
  std::vector<const ZrSearchField*> insensitive;
  for (const ZrSearchField& field : m_fields) {
    if (field.getType() == ZrSearchField::kAnalysedText) {
      sensitive.push_back(&field);
    } else if (field != file) {
      insensitive.push_back(&field);
    }
  }
  try {
    if (std::unique_ptr<ZrSearchQueryStringQuery> query = textFieldQueryString(sensitive, joined)) {
      query->setLanguage(m_lang);
      combined.addShould(*query);
    }
  } catch (const ZrException& e) {
    throw ZrSearchQueryException(L"ZrSearchTextFieldQuery: error while constructing language sensitive query: " +
                                 e.message());
  }
  try {
    if (std::unique_ptr<ZrSearchQueryStringQuery> query = textFieldQueryString(insensitive, joined)) {
      combined.addShould(*query);
    }
  } catch (const ZrException& e) {
    throw ZrSearchQueryException(L"ZrSearchTextFieldQuery: error while constructing language insensitive query: " +
                                 e.message());
  }
  combined.appendQueryString(out);
}

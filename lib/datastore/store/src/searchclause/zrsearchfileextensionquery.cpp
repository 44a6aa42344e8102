#include "searchclause/zrsearchfileextensionquery.h"

#include "object/zrrecordaccess.h"
#include "search/zrsearchexchange.h"
#include "search/zrsearchfield.h"
#include "search/zrsearchfields.h"
#include "search/zrsearchqueryexception.h"
#include "search/zrsearchscore.h"
#include "search/zrsearchvalidation.h"
#include "searchclause/zrsearchconstantscorequery.h"
#include "searchclause/zrsearchfieldexistencequery.h"
#include "searchclause/zrsearchfieldtextquery.h"
#include "searchclause/zrsearchphrasequery.h"
#include "searchclause/zrsearchqueryfilterizer.h"
#include "searchclause/zrsearchquerylistfilter.h"
#include "searchclause/zrsearchtextquery.h"

namespace {

// The operand of one extension text.
std::unique_ptr<ZrSearchQuerySpec> extensionOperand(const std::wstring& s) {
  const ZrSearchField& ext = zrSearchField(ZrSearchFieldId::kExt);
  if (s.empty()) return std::make_unique<ZrSearchFieldExistenceQuery>(ext, ZrSearchFieldExistenceQuery::kMissing);
  if (s.back() == L'/') {
    const std::wstring rest = s.substr(0, s.size() - 1);
    if (!hasMeaningfulChar(rest)) return std::make_unique<ZrSearchPrefixQuery>(rest);
    return std::make_unique<ZrSearchPhraseQuery>(rest);
  }
  if (!hasMeaningfulChar(s)) return std::make_unique<ZrSearchTermQuery>(ext, s);
  return std::make_unique<ZrSearchTextQuery>(ext, s, ZrSearchTextQuery::kAnyWord);
}

}  // namespace

ZrSearchFileExtensionQuery::ZrSearchFileExtensionQuery(std::vector<std::wstring> extensions, float score)
    : m_words(std::move(extensions)), m_score(floatToScoreText(score)) {}

ZrSearchFileExtensionQuery::~ZrSearchFileExtensionQuery() = default;

void ZrSearchFileExtensionQuery::exchange(ZrRecordExchange& ex) {
  ZrSearchQuerySpec::exchange(ex);
  exchangeSearchTextListField(ex, "words", m_words);
  exchangeSearchUtf8Field(ex, "score", m_score);
}

std::unique_ptr<ZrSearchQuerySpec> ZrSearchFileExtensionQuery::clone() const {
  return std::make_unique<ZrSearchFileExtensionQuery>(*this);
}

std::wstring ZrSearchFileExtensionQuery::getIndexTypeName() const { return ZrSearchField::kFileIndex; }

void ZrSearchFileExtensionQuery::writeQuery(std::string& out) const {
  try {
    write(out, true);
  } catch (const ZrException& e) {
    throw ZrSearchQueryException(L"ZrSearchFileExtensionQuery: error while constructing query string: " + e.message());
  }
}

void ZrSearchFileExtensionQuery::writeFilter(std::string& out) const { write(out, false); }

void ZrSearchFileExtensionQuery::write(std::string& out, bool query) const {
  if (m_words.size() == 1) {
    const std::unique_ptr<ZrSearchQuerySpec> operand = extensionOperand(m_words.front());
    if (query) {
      ZrSearchConstantScoreQuery(scoreTextToFloat(m_score), *operand).appendQueryString(out);
    } else {
      ZrSearchQueryFilterizer::appendFilterized(out, *operand);
    }
    return;
  }
  ZrSearchQueryOrFilter any;
  for (const std::wstring& word : m_words) any.addSpec(ZrSearchQueryFilterizer(*extensionOperand(word)));
  if (query) {
    ZrSearchConstantScoreQuery(scoreTextToFloat(m_score), any).appendQueryString(out);
  } else {
    any.appendFilterString(out);
  }
}

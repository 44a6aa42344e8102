#include "searchclause/zrsearchsubstringquery.h"

#include <limits>

#include "search/zrsearchfields.h"

namespace {

constexpr uint32_t kSubstringLimit = 260;
constexpr uint32_t kExactMatchLimit = std::numeric_limits<int32_t>::max();
constexpr char kUnitScore[] = "1.0";

}  // namespace

ZrSearchSubstringQuery::ZrSearchSubstringQuery(const std::wstring& word)
    : ZrSearchSubstringQuery(zrSearchField(ZrSearchFieldId::kFile), word) {}

ZrSearchSubstringQuery::ZrSearchSubstringQuery(const ZrSearchField& field, const std::wstring& word)
    : ZrSearchWordsQuery(Kind::kSubstring, field, word, kSubstringLimit, kUnitScore) {}

ZrSearchSubstringQuery::~ZrSearchSubstringQuery() = default;

std::unique_ptr<ZrSearchQuerySpec> ZrSearchSubstringQuery::clone() const {
  return std::make_unique<ZrSearchSubstringQuery>(*this);
}

ZrSearchStringFieldExactMatchQuery::ZrSearchStringFieldExactMatchQuery(const ZrSearchField& field,
                                                                       const std::wstring& word)
    : ZrSearchWordsQuery(Kind::kExactMatch, field, word, kExactMatchLimit, kUnitScore) {}

ZrSearchStringFieldExactMatchQuery::~ZrSearchStringFieldExactMatchQuery() = default;

std::unique_ptr<ZrSearchQuerySpec> ZrSearchStringFieldExactMatchQuery::clone() const {
  return std::make_unique<ZrSearchStringFieldExactMatchQuery>(*this);
}

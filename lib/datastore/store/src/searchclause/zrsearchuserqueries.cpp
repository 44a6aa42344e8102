#include "searchclause/zrsearchuserqueries.h"

#include "search/zrsearchfields.h"

ZrSearchUserEmailSubstringQuery::ZrSearchUserEmailSubstringQuery(const std::wstring& word)
    : ZrSearchSubstringQuery(zrSearchField(ZrSearchFieldId::kEmailsNgram), word) {}

ZrSearchUserEmailSubstringQuery::~ZrSearchUserEmailSubstringQuery() = default;

std::unique_ptr<ZrSearchQuerySpec> ZrSearchUserEmailSubstringQuery::clone() const {
  return std::make_unique<ZrSearchUserEmailSubstringQuery>(*this);
}

ZrSearchUserEmailExactMatchQuery::ZrSearchUserEmailExactMatchQuery(const std::wstring& word)
    : ZrSearchStringFieldExactMatchQuery(zrSearchField(ZrSearchFieldId::kEmails), word) {}

ZrSearchUserEmailExactMatchQuery::~ZrSearchUserEmailExactMatchQuery() = default;

std::unique_ptr<ZrSearchQuerySpec> ZrSearchUserEmailExactMatchQuery::clone() const {
  return std::make_unique<ZrSearchUserEmailExactMatchQuery>(*this);
}

ZrSearchUserFirstNameSubstringQuery::ZrSearchUserFirstNameSubstringQuery(const std::wstring& word)
    : ZrSearchSubstringQuery(zrSearchField(ZrSearchFieldId::kFnamNgram), word) {}

ZrSearchUserFirstNameSubstringQuery::~ZrSearchUserFirstNameSubstringQuery() = default;

std::unique_ptr<ZrSearchQuerySpec> ZrSearchUserFirstNameSubstringQuery::clone() const {
  return std::make_unique<ZrSearchUserFirstNameSubstringQuery>(*this);
}

ZrSearchUserFirstNameExactMatchQuery::ZrSearchUserFirstNameExactMatchQuery(const std::wstring& word)
    : ZrSearchStringFieldExactMatchQuery(zrSearchField(ZrSearchFieldId::kFnam), word) {}

ZrSearchUserFirstNameExactMatchQuery::~ZrSearchUserFirstNameExactMatchQuery() = default;

std::unique_ptr<ZrSearchQuerySpec> ZrSearchUserFirstNameExactMatchQuery::clone() const {
  return std::make_unique<ZrSearchUserFirstNameExactMatchQuery>(*this);
}

ZrSearchUserLastNameSubstringQuery::ZrSearchUserLastNameSubstringQuery(const std::wstring& word)
    : ZrSearchSubstringQuery(zrSearchField(ZrSearchFieldId::kLnamNgram), word) {}

ZrSearchUserLastNameSubstringQuery::~ZrSearchUserLastNameSubstringQuery() = default;

std::unique_ptr<ZrSearchQuerySpec> ZrSearchUserLastNameSubstringQuery::clone() const {
  return std::make_unique<ZrSearchUserLastNameSubstringQuery>(*this);
}

ZrSearchUserLastNameExactMatchQuery::ZrSearchUserLastNameExactMatchQuery(const std::wstring& word)
    : ZrSearchStringFieldExactMatchQuery(zrSearchField(ZrSearchFieldId::kLnam), word) {}

ZrSearchUserLastNameExactMatchQuery::~ZrSearchUserLastNameExactMatchQuery() = default;

std::unique_ptr<ZrSearchQuerySpec> ZrSearchUserLastNameExactMatchQuery::clone() const {
  return std::make_unique<ZrSearchUserLastNameExactMatchQuery>(*this);
}

ZrSearchUserNicknameSubstringQuery::ZrSearchUserNicknameSubstringQuery(const std::wstring& word)
    : ZrSearchSubstringQuery(zrSearchField(ZrSearchFieldId::kNnamNgram), word) {}

ZrSearchUserNicknameSubstringQuery::~ZrSearchUserNicknameSubstringQuery() = default;

std::unique_ptr<ZrSearchQuerySpec> ZrSearchUserNicknameSubstringQuery::clone() const {
  return std::make_unique<ZrSearchUserNicknameSubstringQuery>(*this);
}

ZrSearchUserNicknameExactMatchQuery::ZrSearchUserNicknameExactMatchQuery(const std::wstring& word)
    : ZrSearchStringFieldExactMatchQuery(zrSearchField(ZrSearchFieldId::kNnam), word) {}

ZrSearchUserNicknameExactMatchQuery::~ZrSearchUserNicknameExactMatchQuery() = default;

std::unique_ptr<ZrSearchQuerySpec> ZrSearchUserNicknameExactMatchQuery::clone() const {
  return std::make_unique<ZrSearchUserNicknameExactMatchQuery>(*this);
}

ZrSearchUserCreationDateQuery::ZrSearchUserCreationDateQuery(std::vector<ZrSearchInt64Range> ranges, float score)
    : ZrSearchDateFieldQuery({zrSearchField(ZrSearchFieldId::kCre)}, std::move(ranges), score) {}

ZrSearchUserCreationDateQuery::~ZrSearchUserCreationDateQuery() = default;

std::unique_ptr<ZrSearchQuerySpec> ZrSearchUserCreationDateQuery::clone() const {
  return std::make_unique<ZrSearchUserCreationDateQuery>(*this);
}

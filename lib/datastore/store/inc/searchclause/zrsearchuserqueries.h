#pragma once
// The user search specifications: queries of the user index ("u") by e-mail
// address, first name, last name and nickname (substring or exact match)
// and by creation date. Each is its base in everything but its class (its
// record carries its own type name, so it comes back as itself); the field
// it searches is the one its record holds, which the constructors set to the
// attribute's field of the user index (the ".ngram" twin for substrings).
// The locale query is in zrsearchuserlocalequery.h.
//
// Thread safety: none; one thread at a time.

#include <string>
#include <vector>

#include "searchclause/zrsearchnumericfieldquery.h"
#include "searchclause/zrsearchsubstringquery.h"

// One user search class over its base, searching a field of the user index.
#define ZR_SEARCH_USER_WORDS_QUERY(Name, Base)                 \
  class Name : public Base {                                   \
   public:                                                     \
    Name() = default;                                          \
    explicit Name(const std::wstring& word);                   \
    Name(const Name&) = default;                               \
    ~Name() override;                                          \
    std::unique_ptr<ZrSearchQuerySpec> clone() const override; \
  };

ZR_SEARCH_USER_WORDS_QUERY(ZrSearchUserEmailSubstringQuery, ZrSearchSubstringQuery)
ZR_SEARCH_USER_WORDS_QUERY(ZrSearchUserEmailExactMatchQuery, ZrSearchStringFieldExactMatchQuery)
ZR_SEARCH_USER_WORDS_QUERY(ZrSearchUserFirstNameSubstringQuery, ZrSearchSubstringQuery)
ZR_SEARCH_USER_WORDS_QUERY(ZrSearchUserFirstNameExactMatchQuery, ZrSearchStringFieldExactMatchQuery)
ZR_SEARCH_USER_WORDS_QUERY(ZrSearchUserLastNameSubstringQuery, ZrSearchSubstringQuery)
ZR_SEARCH_USER_WORDS_QUERY(ZrSearchUserLastNameExactMatchQuery, ZrSearchStringFieldExactMatchQuery)
ZR_SEARCH_USER_WORDS_QUERY(ZrSearchUserNicknameSubstringQuery, ZrSearchSubstringQuery)
ZR_SEARCH_USER_WORDS_QUERY(ZrSearchUserNicknameExactMatchQuery, ZrSearchStringFieldExactMatchQuery)

#undef ZR_SEARCH_USER_WORDS_QUERY

// Accounts created in any of the ranges, on the field "cre".
class ZrSearchUserCreationDateQuery : public ZrSearchDateFieldQuery {
 public:
  ZrSearchUserCreationDateQuery() = default;
  ZrSearchUserCreationDateQuery(std::vector<ZrSearchInt64Range> ranges, float score);
  ZrSearchUserCreationDateQuery(const ZrSearchUserCreationDateQuery&) = default;
  ~ZrSearchUserCreationDateQuery() override;
  std::unique_ptr<ZrSearchQuerySpec> clone() const override;
};

// The checks of search words, numbers and languages, each refusal with its
// text.

#include "search/zrsearchvalidation.h"

#include <gtest/gtest.h>

#include <string>

#include "search/zrsearchfield.h"
#include "search/zrsearchfields.h"
#include "search/zrsearchqueryexception.h"

namespace zrsearchvalidation_test {
namespace {

// The refusal's text, or "" when the call was accepted.
template <class Call>
std::wstring refusalOf(Call&& call) {
  // Only ZrSearchQueryException is turned into text; an exception of another type leaves the
  // helper and fails the test. As the empty text stands for acceptance, a refusal needs a message
  // to be noticed.
  try {
    call();
  } catch (const ZrSearchQueryException& e) {
    return e.message();
  }
  return L"";
}

TEST(ZrSearchValidationTest, WordsAreCheckedInOrder) {
  const ZrSearchField& file = zrSearchField(ZrSearchFieldId::kFile);
  const std::wstring c = L"ZrSearchSubstringQuery";
  const struct {
    std::wstring word;
    std::wstring refusal;
  } cases[] = {
      {L"", c + L"(file): given word is empty."},
      {std::wstring(260, L'a'), L""},
      {std::wstring(261, L'a'), c + L"(file):" + std::wstring(261, L'a') + L": given word is too long."},
      {std::wstring(261, L' '), c + L"(file):" + std::wstring(261, L' ') + L": given word is too long."},
      // Characters above U+FFFF count two UTF-16 units.
      {std::wstring(130, L'\U0001F600'), L""},
      {std::wstring(131, L'\U0001F600'),
       c + L"(file):" + std::wstring(131, L'\U0001F600') + L": given word is too long."},
      {L"\t", c + L"(file):\t: given word contains invalid char."},
      {L"a\nb", c + L"(file):a\nb: given word contains invalid char."},
      {L"   ", c + L"(file):   : given word does not contain meaningful chars."},
      {L" x ", L""},
  };
  // The limit is 260 UTF-16 units, and the checks run in the order empty, too long, invalid
  // character, nothing meaningful. The 261 blanks show this, being reported as too long. 130 emoji
  // make 260 units and pass, 131 make 262 and are refused.
  for (const auto& t : cases) {
    EXPECT_EQ(refusalOf([&] { validateWord(c, t.word, file, 260); }), t.refusal) << t.word.size();
  }
}

TEST(ZrSearchValidationTest, NumbersFitTheirField) {
  const ZrSearchField& bid = zrSearchField(ZrSearchFieldId::kBid);
  const ZrSearchField& size = zrSearchField(ZrSearchFieldId::kSize);
  const ZrSearchField& tmod = zrSearchField(ZrSearchFieldId::kTmod);
  const struct {
    const ZrSearchField& field;
    int64_t value;
    bool accepted;
  } cases[] = {
      {bid, 2147483647, true}, {bid, -2147483648LL, true}, {bid, 2147483648LL, false}, {bid, -2147483649LL, false},
      {size, 1LL << 40, true}, {tmod, INT64_MIN, true},    {tmod, INT64_MAX, true},
  };
  for (const auto& t : cases) {
    // "bid" has 32 bits, and one step beyond either end is refused. "size" takes 2 to the power of
    // 40, and "tmod" takes both ends of int64_t: as a date it has width 0, which sets no 32-bit
    // limit.
    const std::wstring refusal = refusalOf([&] { checkNumericValue(t.field, t.value); });
    EXPECT_EQ(refusal.empty(), t.accepted) << t.value;
  }
  EXPECT_EQ(refusalOf([&] { checkNumericValue(bid, 2147483648LL); }),
            L"bid is 32 bits, so can't query 2147483648 with ZrSearchNumericQuery");
  EXPECT_TRUE(fitsInt32(-2147483648LL));
  EXPECT_FALSE(fitsInt32(2147483648LL));
  // The valid codes end at 1 and 27; 0 and 28 are their nearest neighbours outside.
  for (int32_t code : {0, 28, -1}) EXPECT_FALSE(isValidLanguage(code)) << code;
  for (int32_t code : {1, 27}) EXPECT_TRUE(isValidLanguage(code)) << code;
}

}  // namespace
}  // namespace zrsearchvalidation_test

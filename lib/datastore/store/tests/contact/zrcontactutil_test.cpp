/*
 * Table-driven checks of the contact helpers: which address strings pass the syntax test, what
 * trimming and lower-casing leave in a string, and which paths the share collections get. The
 * cases need no set-up and share no state.
 */
#include "contact/zrcontactutil.h"

#include <gtest/gtest.h>

#include <string>

namespace zrcontactutil_test {
namespace {

TEST(ZrContactUtilTest, EmailAddressSyntax) {
  // The whole string must match, so one space at either end fails a row. The top-level part takes
  // two to six ASCII letters: "museum" passes, "c" and "abcdefg" fail. The emoji in the last row
  // is one or two wchar_t units, depending on the platform.
  const struct {
    const wchar_t* address;
    bool valid;
  } cases[] = {
      {L"bob@example.com", true},
      {L"bob.smith@example.com", true},
      {L"bob..smith@example.com", true},  // two dots inside the local part pass
      {L"o'neil+tag!#$%&*/=?^_`{|}~-@mail.example.co", true},
      {L"a@b.museum", true},  // six-letter top-level part
      {L"a@my_host.example.org", true},
      {L"a@b..c.com", true},  // two dots away from the top-level part pass
      {L"A1@B2-c.ORG", true},
      {L"", false},
      {L".bob@example.com", false},
      {L"bob.@example.com", false},
      {L"@example.com", false},
      {L"bob", false},
      {L"bob@", false},
      {L"bob@.example.com", false},
      {L"bob@examplecom", false},
      {L"bob@.com", false},
      {L"bob@example..com", false},
      {L"bob@example.c", false},
      {L"bob@example.abcdefg", false},  // seven letters
      {L"bob@example.c0m", false},
      {L"bob@example.com ", false},
      {L" bob@example.com", false},
      {L"bob@exa mple.com", false},
      {L"bob smith@example.com", false},
      {L"bob@@example.com", false},
      {L"b\u00f6b@example.com", false},
      {L"bob@ex\u00e4mple.com", false},
      {L"bob@example.c\u00f6m", false},
      {L"bob@example.com\U0001F600", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidEmailAddress(c.address), c.valid) << c.address;
}

TEST(ZrContactUtilTest, TrimAndLowerCase) {
  const std::pair<const wchar_t*, const wchar_t*> trims[] = {
      {L"  \t\r\n", L""},       {L"", L""},   {L" a b ", L"a b"},
      {L"\tname\r\n", L"name"}, {L"x", L"x"}, {L"\u00a0a\u00a0", L"\u00a0a\u00a0"},  // only the four characters
  };
  for (const auto& [in, out] : trims) {
    // trimWhitespace edits its argument, so each row works on a copy of the literal.
    std::wstring text = in;
    trimWhitespace(text);
    EXPECT_EQ(text, out) << in;
  }
  // Only A to Z change; the umlauts must come back as capitals.
  std::wstring mixed = L"Bob.SMITH@Example.COM \u00c4\u00d6";
  toLowerInPlace(mixed);
  EXPECT_EQ(mixed, L"bob.smith@example.com \u00c4\u00d6");
}

TEST(ZrContactUtilTest, ShareCollectionIdsLieBelowTheUsersBucket) {
  // The user id appears in the path as plain decimal without padding, as 7 shows below.
  EXPECT_EQ(getPendingSharesDsId(1234).getPath(), L"/zr/1234/pending_shares");
  EXPECT_EQ(getBlockedSharesDsId(1234).getPath(), L"/zr/1234/blocked_shares");
  EXPECT_EQ(getAcceptedSharesDsId(7).getPath(), L"/zr/7/accepted_shares");
}

}  // namespace
}  // namespace zrcontactutil_test

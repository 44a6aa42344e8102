// Replacing every occurrence of a pattern in place.

#include "cache/zrreplaceall.h"

#include <gtest/gtest.h>

#include <string>

namespace zrreplaceall_test {
namespace {

TEST(ZrReplaceAllTest, ReplacesEveryOccurrenceOnce) {
  struct Case {
    const wchar_t* replacement;
    const wchar_t* text;
    const wchar_t* pattern;
    const wchar_t* expected;
  };
  const Case cases[] = {
      {L" ", L"a<b<c", L"<", L"a b c"},
      {L" ", L"<<", L"<", L"  "},
      {L" ", L"abc", L"<", L"abc"},
      {L" ", L"", L"<", L""},
      // A replacement that holds the pattern is not searched again.
      {L"<<", L"a<b", L"<", L"a<<b"},
      {L"xab", L"abab", L"ab", L"xabxab"},
      // Longer and shorter replacements, and removal.
      {L"--", L"a.b.", L".", L"a--b--"},
      {L"", L"a<>b<>", L"<>", L"ab"},
      // Occurrences do not overlap: the search resumes after the replacement.
      {L"b", L"aaa", L"aa", L"ba"},
      // An empty pattern changes nothing.
      {L"x", L"abc", L"", L"abc"},
  };
  for (const Case& c : cases) {
    std::wstring text = c.text;
    replaceAll(c.replacement, text, c.pattern);
    EXPECT_EQ(text, c.expected) << c.text << L" / " << c.pattern << L" -> " << c.replacement;
  }
}

}  // namespace
}  // namespace zrreplaceall_test

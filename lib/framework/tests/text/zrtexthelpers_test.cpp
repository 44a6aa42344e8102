/*
 * Checks text helpers against tables of literal inputs and expected results: XML escaping, NFC
 * composition, in-place upper-casing and ordinal comparison. Each row is checked with a non-fatal
 * expectation, so one failing row does not hide the rows after it. The tests share no state and
 * can run in any order.
 */
#include <gtest/gtest.h>

#include "text/zrfilenamehandler.h"
#include "text/zrxmltext.h"
#include "util/zrnormalize.h"

namespace zrtexthelpers_test {
namespace {

// An ampersand that an escape brings in must not be escaped again: "<" gives "&lt;", never
// "&amp;lt;".
TEST(ZrXmlTextTest, EscapesEachSpecialCharacterOnce) {
  struct Case {
    std::wstring text;
    std::wstring escaped;
  } cases[] = {
      {L"a<b&c", L"a&lt;b&amp;c"},
      {L"<>&'\"", L"&lt;&gt;&amp;&apos;&quot;"},
      // An entity already in the text is escaped again, not passed through.
      {L"&amp;", L"&amp;amp;"},
      {L"plain text \u00e9", L"plain text \u00e9"},
      {L"", L""},
  };
  for (const auto& c : cases) EXPECT_EQ(xmlEscape(c.text), c.escaped) << c.text;
}

TEST(ZrNormalizeTest, ComposesToNfc) {
  struct Case {
    std::wstring input;
    std::wstring nfc;
  } cases[] = {
      {L"e\u0301", L"\u00e9"},
      {L"\u00e9t\u00e9", L"\u00e9t\u00e9"},
      {L"\u1100\u1161", L"\uac00"},
      // Composition exclusions decompose: NFC is longer than the input.
      {L"\u0958\u0958", L"\u0915\u093c\u0915\u093c"},
      {L"\U0001F600e\u0301", L"\U0001F600\u00e9"},
      {L"", L""},
  };
  for (const auto& c : cases) {
    // The old content shows that the result replaces the string rather than being appended, even
    // for empty input.
    std::wstring out = L"old";
    normalize(out, c.input.c_str(), c.input.size());
    EXPECT_EQ(out, c.nfc);
  }
}

// One character maps to one: a full mapping of sharp s to "SS" would turn 6 characters into 7.
TEST(ZrFileNameHandlerTest, UpperCasesWithoutChangingTheLength) {
  struct Case {
    std::wstring text;
    std::wstring upper;
  } cases[] = {
      {L"abc.txt", L"ABC.TXT"},
      {L"stra\u00dfe", L"STRA\u00dfE"},  // simple mapping: sharp s keeps its one
                                         // character
      {L"\u03c3\u01c6", L"\u03a3\u01c4"},
      {L"\U00010428", L"\U00010400"},
      {L"", L""},
  };
  for (const auto& c : cases) {
    std::wstring text = c.text;
    ZrFileNameHandler::toUpper(text);
    EXPECT_EQ(text, c.upper);
  }

  // 500 rounds of 4 characters make 2000, so a result right only for short names fails here.
  std::wstring longText;
  std::wstring longUpper;
  for (int i = 0; i < 500; ++i) {
    longText += L"ab\u00e9\u03c3";
    longUpper += L"AB\u00c9\u03a3";
  }
  ZrFileNameHandler::toUpper(longText);
  EXPECT_EQ(longText, longUpper);
}

// By code point 0x1F600 is above 0xFF5E, but its lead unit 0xD83D is below, hence -1 in that row.
TEST(ZrFileNameHandlerTest, ComparesOrdinallyWithOrWithoutCase) {
  struct Case {
    std::wstring a;
    std::wstring b;
    bool caseSensitive;
    int sign;
  } cases[] = {
      {L"abc", L"ABC", false, 0},
      {L"abc", L"ABC", true, 1},
      {L"a", L"B", false, -1},
      {L"a", L"B", true, 1},
      {L"abc", L"abcd", false, -1},
      // UTF-16 unit order: the surrogate pair of U+1F600 sorts before U+FF5E.
      {L"\U0001F600", L"\uff5e", true, -1},
      {L"\u00e9", L"\u00c9", false, 0},
  };
  for (const auto& c : cases) {
    const int r = ZrFileNameHandler::compare(c.a, c.b, c.caseSensitive);
    // Only the sign of the result is checked, so a difference such as 32 counts as 1.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << L" " << c.b << L" " << c.caseSensitive;
  }
}

}  // namespace
}  // namespace zrtexthelpers_test

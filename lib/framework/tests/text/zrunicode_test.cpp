#include "text/zrunicode.h"

#include <gtest/gtest.h>

namespace {

TEST(ZrUnicodeTest, EncodesEachUtf16UnitOnItsOwn) {
  struct Case {
    std::wstring text;
    std::string bytes;
  } cases[] = {
      {L"abc", "abc"},
      {L"\u00e9", "\xC3\xA9"},
      {L"\u20ac", "\xE2\x82\xAC"},
      // U+1F600 is the surrogate pair D83D DE00, each unit 3 bytes.
      {L"\U0001F600", "\xED\xA0\xBD\xED\xB8\x80"},
      {L"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wstringToUtf8String(c.text), c.bytes);
    EXPECT_EQ(zr::utf8EncodedLength(c.text), c.bytes.size());
    EXPECT_EQ(utf8ToWide(c.bytes), c.text);
  }
}

TEST(ZrUnicodeTest, DecodesStandardFourByteUtf8) { EXPECT_EQ(utf8ToWide("\xF0\x9F\x98\x80"), L"\U0001F600"); }

TEST(ZrUnicodeTest, StrictDecodingStopsAtInvalidLeadByteLenientReplaces) {
  EXPECT_EQ(utf8ToWide("ab\xFFz"), L"ab");
  EXPECT_EQ(zr::utf8ToWideLenient("ab\xFFz"), L"ab\uFFFDz");
  // A sequence cut short at the end.
  EXPECT_EQ(utf8ToWide("a\xE2\x82"), L"a");
  EXPECT_EQ(zr::utf8ToWideLenient("a\xE2\x82"), L"a\uFFFD\uFFFD");
}

TEST(ZrUnicodeTest, CountsAndOrdersInUtf16Units) {
  EXPECT_EQ(zr::utf16Length(L"a\U0001F600b"), 4u);
  // In UTF-16 order U+FF5E (one unit) sorts after U+1F600 (lead D83D).
  EXPECT_LT(zr::compareUtf16(L"\U0001F600", L"\uFF5E"), 0);
  EXPECT_GT(zr::compareUtf16(L"\uFF5E", L"\U0001F600"), 0);
  EXPECT_LT(zr::compareUtf16(L"ab", L"abc"), 0);
  EXPECT_EQ(zr::compareUtf16(L"abc", L"abc"), 0);
  EXPECT_LT(zr::compareUtf16(L"A", L"a"), 0);
}

TEST(ZrUnicodeTest, Utf16UnitsRoundTrip) {
  std::wstring text = L"x\U0001F600\u00e9";
  std::u16string units = zr::toUtf16(text);
  ASSERT_EQ(units.size(), 4u);
  EXPECT_EQ(units[1], 0xD83D);
  EXPECT_EQ(units[2], 0xDE00);
  EXPECT_EQ(zr::fromUtf16(units), text);
}

}  // namespace

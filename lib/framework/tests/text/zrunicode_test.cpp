#include "text/zrunicode.h"

#include <gtest/gtest.h>

namespace zrunicode_test {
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

// A value written in more bytes than it needs is malformed, never the
// character it spells: an overlong '/', '.' or NUL would put into a name
// what its bytes do not show, and make two byte strings one name.
TEST(ZrUnicodeTest, OverlongFormsAreMalformed) {
  struct Case {
    const char* label;
    std::string bytes;
    size_t length;  // bytes of the overlong form
  } cases[] = {
      {"slash in two bytes", "\xC0\xAF", 2},
      {"NUL in two bytes", "\xC0\x80", 2},
      {"dot in two bytes", "\xC0\xAE", 2},
      {"largest two-byte overlong", "\xC1\xBF", 2},
      {"slash in three bytes", "\xE0\x80\xAF", 3},
      {"U+07FF in three bytes", "\xE0\x9F\xBF", 3},
      {"slash in four bytes", "\xF0\x80\x80\xAF", 4},
      {"U+FFFF in four bytes", "\xF0\x8F\xBF\xBF", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(utf8ToWide("a" + c.bytes + "b"), L"a");
    EXPECT_EQ(zr::utf8ToWideLenient("a" + c.bytes + "b"), L"a" + std::wstring(c.length, L'\uFFFD') + L"b");
    EXPECT_EQ(zr::fromStandardUtf8("a" + c.bytes + "b"), L"a" + std::wstring(c.length, L'\uFFFD') + L"b");
  }
  // The shortest forms at each length's lower bound still decode, and so do
  // the 3-byte surrogates of the stored form.
  EXPECT_EQ(utf8ToWide("\xC2\x80\xE0\xA0\x80\xF0\x90\x80\x80"), L"\u0080\u0800\U00010000");
  EXPECT_EQ(utf8ToWide("\xED\xA0\x80\xED\xB0\x80"), L"\U00010000");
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

// The order of record keys is the byte order of their stored form, for
// every pair of texts, including those where it parts from compareUtf16.
TEST(ZrUnicodeTest, Utf16UnitOrderIsTheByteOrderOfTheStoredForm) {
  const std::wstring texts[] = {L"",
                                L"a",
                                L"ab",
                                L"a/b",
                                L"A",
                                L"\u00e9",
                                L"\uD7FF",
                                L"\uE000",
                                L"\uFF5E",
                                L"\uFFFF",
                                L"\U00010000",
                                L"\U0001F600",
                                L"\U0001F600x",
                                L"\U0010FFFF",
                                std::wstring(1, wchar_t(0xDC80)),
                                std::wstring(1, wchar_t(0xDCFF)) + L"a",
                                std::wstring(1, wchar_t(0xD83D)),
                                std::wstring(1, wchar_t(0x110000))};
  const auto sign = [](int value) { return value < 0 ? -1 : (value > 0 ? 1 : 0); };
  for (const std::wstring& a : texts) {
    for (const std::wstring& b : texts) {
      const std::string bytesA = zr::wstringToUtf8String(L"/k/" + a);
      const std::string bytesB = zr::wstringToUtf8String(L"/k/" + b);
      EXPECT_EQ(sign(bytesA.compare(bytesB)), zr::compareUtf16Units(L"/k/" + a, L"/k/" + b))
          << zr::toUtf16(a).size() << " " << zr::toUtf16(b).size();
    }
  }
  // A lone low surrogate follows a pair's lead unit, which compareUtf16 does
  // not see.
  const std::wstring lone(1, wchar_t(0xDC80));
  EXPECT_GT(zr::compareUtf16Units(lone, L"\U0001F600"), 0);
  EXPECT_LT(zr::compareUtf16(lone, L"\U0001F600"), 0);
  EXPECT_LT(zr::compareUtf16Units(L"\U0001F600", L"\uFF5E"), 0);
}

TEST(ZrUnicodeTest, Utf16UnitsRoundTrip) {
  std::wstring text = L"x\U0001F600\u00e9";
  std::u16string units = zr::toUtf16(text);
  ASSERT_EQ(units.size(), 4u);
  EXPECT_EQ(units[1], 0xD83D);
  EXPECT_EQ(units[2], 0xDE00);
  EXPECT_EQ(zr::fromUtf16(units), text);
}

// The file system's form: standard UTF-8, with every byte that is not part of
// well-formed UTF-8 kept as U+DC80..U+DCFF, so any name read comes back to its
// own bytes.
TEST(ZrUnicodeTest, SystemPathFormRoundTripsEveryName) {
  struct Case {
    const char* label;
    std::wstring wide;
    std::string bytes;
  } cases[] = {
      {"ascii", L"dir/a.txt", "dir/a.txt"},
      {"BMP", L"caf\u00e9 \u20ac \uFFFD", "caf\xC3\xA9 \xE2\x82\xAC \xEF\xBF\xBD"},
      {"emoji", L"\U0001F600.txt", "\xF0\x9F\x98\x80.txt"},
      {"musical symbol and CJK extension B", L"a\U0001D11E\U00020000b",
       "a\xF0\x9D\x84\x9E\xF0\xA0\x80\x80"
       "b"},
      {"last code point", L"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
      {"stray continuation byte", L"a\xDC80z", "a\x80z"},
      {"Latin-1 name", L"caf\xDCE9", "caf\xE9"},
      {"cut sequence", L"a\xDCE2\xDC82", "a\xE2\x82"},
      {"overlong slash", L"\xDCC0\xDCAF", "\xC0\xAF"},
      {"bytes no UTF-8 uses", L"\xDCFE\xDCFF\xDCF5", "\xFE\xFF\xF5"},
      {"split form of an emoji stays six bytes", L"\xDCED\xDCA0\xDCBD\xDCED\xDCB8\xDC80", "\xED\xA0\xBD\xED\xB8\x80"},
      {"above U+10FFFF in four bytes", L"\xDCF4\xDC90\xDC80\xDC80", "\xF4\x90\x80\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(zr::toSystemPath(c.wide), c.bytes);
    EXPECT_EQ(zr::fromSystemPath(c.bytes), c.wide);
  }

  // The emoji's two forms are two names, never one.
  EXPECT_NE(zr::fromSystemPath("\xF0\x9F\x98\x80"), zr::fromSystemPath("\xED\xA0\xBD\xED\xB8\x80"));
  // Every two-byte string comes back to itself.
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      const std::string bytes{static_cast<char>(a), static_cast<char>(b)};
      ASSERT_EQ(zr::toSystemPath(zr::fromSystemPath(bytes)), bytes) << a << " " << b;
    }
  }
}

TEST(ZrUnicodeTest, SystemPathWritesWhatHasNoStandardForm) {
  // Surrogates outside the byte escapes keep their 3-byte form, values above
  // U+10FFFF become U+FFFD; a NUL stays in the string.
  EXPECT_EQ(zr::toSystemPath(L"a\xD83D"), "a\xED\xA0\xBD");
  EXPECT_EQ(zr::toSystemPath(L"a\xDC41"), "a\xED\xB1\x81");
  EXPECT_EQ(zr::toSystemPath(std::wstring(L"a") + wchar_t(0x110000)), "a\xEF\xBF\xBD");
  EXPECT_EQ(zr::toSystemPath(std::wstring(L"a\0b", 3)), std::string("a\0b", 3));
  EXPECT_EQ(zr::fromSystemPath(std::string("a\0b", 3)), std::wstring(L"a\0b", 3));
}

// Text for other programs is always well-formed UTF-8; text from the system
// decodes both forms and never stops early.
TEST(ZrUnicodeTest, StandardUtf8ForTextOfTheSystem) {
  struct Case {
    const char* label;
    std::wstring wide;
    std::string bytes;
  } encodes[] = {
      {"ascii", L"plain", "plain"},
      {"BMP", L"caf\u00e9\u20ac", "caf\xC3\xA9\xE2\x82\xAC"},
      {"astral", L"\U0001F600\U0001D11E", "\xF0\x9F\x98\x80\xF0\x9D\x84\x9E"},
      {"lone surrogates",
       L"a\xD83D"
       L"b\xDC80",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"},
      {"above U+10FFFF", std::wstring(1, wchar_t(0x110000)), "\xEF\xBF\xBD"},
  };
  for (const Case& c : encodes) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(zr::toStandardUtf8(c.wide), c.bytes);
    std::string appended = "x";
    zr::appendStandardUtf8(c.wide, appended);
    EXPECT_EQ(appended, "x" + c.bytes);
  }

  const Case decodes[] = {
      {"standard astral", L"\U0001F600", "\xF0\x9F\x98\x80"},
      {"split form joins", L"\U0001F600", "\xED\xA0\xBD\xED\xB8\x80"},
      {"lone split surrogate", L"a\uFFFDb",
       "a\xED\xA0\xBD"
       "b"},
      {"invalid bytes", L"a\uFFFD\uFFFDz", "a\xFF\xFEz"},
      {"cut at the end", L"a\uFFFD\uFFFD", "a\xE2\x82"},
      {"NUL does not stop", std::wstring(L"a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : decodes) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(zr::fromStandardUtf8(c.bytes), c.wide);
  }
}

}  // namespace
}  // namespace zrunicode_test

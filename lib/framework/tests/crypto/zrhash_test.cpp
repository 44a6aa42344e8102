#include "crypto/zrhash.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace zrhash_test {
namespace {

std::wstring hexOf(const uint8_t* bytes, int size) { return ZrHash::toHex(bytes, static_cast<size_t>(size)); }

// Digest of two byte strings as upper-case hexadecimal; "" when digest fails.
std::wstring digestHex(int algorithm, const std::string& a, const std::string& b) {
  uint8_t out[32] = {};
  if (!ZrHash::instance()->digest(algorithm, a.data(), a.size(), b.data(), b.size(), out)) return L"";
  return hexOf(out, ZrHash::digestSize(algorithm));
}

TEST(ZrHashTest, DigestsMatchPublishedValuesWhereverThePartsSplit) {
  struct Case {
    int algorithm;
    std::string a, b;
    std::wstring hex;
  } cases[] = {
      {ZrHash::kMd5, "", "", L"D41D8CD98F00B204E9800998ECF8427E"},
      {ZrHash::kMd5, "", "abc", L"900150983CD24FB0D6963F7D28E17F72"},
      {ZrHash::kMd5, "abc", "", L"900150983CD24FB0D6963F7D28E17F72"},
      {ZrHash::kMd5, "a", "bc", L"900150983CD24FB0D6963F7D28E17F72"},
      {ZrHash::kMd5, "The quick brown fox ", "jumps over the lazy dog", L"9E107D9D372BB6826BD81D3542A419D6"},
      {ZrHash::kSha1, "", "", L"DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
      {ZrHash::kSha1, "", "abc", L"A9993E364706816ABA3E25717850C26C9CD0D89D"},
      {ZrHash::kSha1, "ab", "c", L"A9993E364706816ABA3E25717850C26C9CD0D89D"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(digestHex(c.algorithm, c.a, c.b), c.hex) << c.algorithm << " '" << c.a << "' '" << c.b << "'";
  }
}

TEST(ZrHashTest, NoneWritesZeroAndUnknownAlgorithmsFailUntouched) {
  uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_TRUE(ZrHash::instance()->digest(ZrHash::kNone, "abc", 3, "def", 3, out));
  EXPECT_EQ(out[0], '0');
  EXPECT_EQ(out[1], 0);
  EXPECT_EQ(out[2], 0xEE);

  for (int algorithm : {0, 4, -1}) {
    uint8_t untouched[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_FALSE(ZrHash::instance()->digest(algorithm, "abc", 3, nullptr, 0, untouched)) << algorithm;
    EXPECT_EQ(std::vector<uint8_t>(untouched, untouched + 4), std::vector<uint8_t>(4, 0xEE)) << algorithm;
  }

  const std::pair<int, int> sizes[] = {{1, 2}, {2, 16}, {3, 20}, {0, 0}, {4, 0}, {-7, 0}};
  for (auto [algorithm, size] : sizes) EXPECT_EQ(ZrHash::digestSize(algorithm), size) << algorithm;
}

TEST(ZrHashTest, DigestTextTakesTheFirstBytesOfTheUtf8Form) {
  ZrHash* hash = ZrHash::instance();
  uint8_t out[20];
  ASSERT_TRUE(hash->digestText(ZrHash::kMd5, L"abc", 3, out));
  EXPECT_EQ(hexOf(out, 16), L"900150983CD24FB0D6963F7D28E17F72");
  // A shorter length digests a prefix; a longer one stops at the end.
  ASSERT_TRUE(hash->digestText(ZrHash::kMd5, L"abcdef", 3, out));
  EXPECT_EQ(hexOf(out, 16), L"900150983CD24FB0D6963F7D28E17F72");
  ASSERT_TRUE(hash->digestText(ZrHash::kMd5, L"abc", 1000, out));
  EXPECT_EQ(hexOf(out, 16), L"900150983CD24FB0D6963F7D28E17F72");
  // Non-ASCII text is digested as UTF-8.
  ASSERT_TRUE(hash->digestText(ZrHash::kSha1, L"\u00e9", 2, out));
  EXPECT_EQ(hexOf(out, 20), digestHex(ZrHash::kSha1, "", "\xC3\xA9"));
  EXPECT_FALSE(hash->digestText(9, L"abc", 3, out));
}

TEST(ZrHashTest, DigestWithSaltHashesSaltThenTheWholePassword) {
  ZrHash* hash = ZrHash::instance();
  const std::vector<uint8_t> salt = {0x01, 0xFF, 0x00, 0x7F};
  const std::string saltBytes(salt.begin(), salt.end());
  uint8_t out[16];
  ASSERT_TRUE(hash->digestWithSalt(L"secret", salt, out));
  EXPECT_EQ(hexOf(out, 16), digestHex(ZrHash::kMd5, saltBytes, "secret"));
  // Every byte of a password with characters outside ASCII counts: two
  // passwords that share only their first characters' worth of bytes differ.
  ASSERT_TRUE(hash->digestWithSalt(L"p\u00e4ss", salt, out));
  EXPECT_EQ(hexOf(out, 16), digestHex(ZrHash::kMd5, saltBytes, "p\xC3\xA4ss"));
  uint8_t other[16];
  ASSERT_TRUE(hash->digestWithSalt(L"p\u00e4sx", salt, other));
  EXPECT_NE(hexOf(out, 16), hexOf(other, 16));
}

TEST(ZrHashTest, ToHexWritesUpperCaseDigitsAndATerminator) {
  const uint8_t bytes[] = {0, 171, 0x0F, 0xF0};
  wchar_t text[9];
  std::wmemset(text, L'x', 9);
  EXPECT_EQ(ZrHash::toHex(text, bytes, 2), 4);
  EXPECT_EQ(std::wstring(text), L"00AB");
  EXPECT_EQ(ZrHash::toHex(text, bytes, 4), 8);
  EXPECT_EQ(std::wstring(text), L"00AB0FF0");
  EXPECT_EQ(ZrHash::toHex(text, bytes, 0), 0);
  EXPECT_EQ(text[0], L'\0');
}

TEST(ZrHashTest, RandomFillUsesTheCryptographicSourceNotRand) {
  // The run-time library's generator is left alone: its sequence after a
  // seed is the same whether or not a block was filled in between.
  std::srand(12345);
  const int expected = std::rand();
  std::srand(12345);
  std::vector<uint8_t> block(64);
  ZrHash::instance()->randomFill(block);
  EXPECT_EQ(std::rand(), expected);

  // Blocks drawn one after the other differ (a clock-seeded generator
  // restarted within a second would repeat them).
  std::set<std::vector<uint8_t>> seen;
  for (int i = 0; i < 8; ++i) {
    std::vector<uint8_t> salt(16);
    ZrHash::instance()->randomFill(salt.data(), salt.size());
    seen.insert(salt);
  }
  EXPECT_EQ(seen.size(), 8u);
  ZrHash::instance()->randomFill(nullptr, 0);  // an empty block is fine
}

}  // namespace
}  // namespace zrhash_test

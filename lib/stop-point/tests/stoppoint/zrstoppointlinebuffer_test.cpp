#include "stoppoint/zrstoppointlinebuffer.h"
#include "test_support/zrthreadedsuite.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zrstoppointlinebuffer_test {
namespace {

using Lines = std::vector<std::wstring>;

ZR_THREADED_SUITE(ZrStopPointLineBufferTest);

TEST(ZrStopPointLineBufferTest, CutsLinesAtLineFeedsAndKeepsTheRestForLater) {
  ZrStopPointLineBuffer buffer;
  Lines lines;
  ASSERT_TRUE(buffer.append("Enable A\r\nList all\nCont", lines));
  EXPECT_EQ(lines, (Lines{L"Enable A\r", L"List all"}));
  EXPECT_EQ(buffer.pending(), L"Cont");

  lines.clear();
  ASSERT_TRUE(buffer.append("inue\n\nReset", lines));
  EXPECT_EQ(lines, (Lines{L"Continue", L""}));
  EXPECT_EQ(buffer.pending(), L"Reset");
}

TEST(ZrStopPointLineBufferTest, ACharacterSplitBetweenTwoReadsArrivesWhole) {
  struct Case {
    const char* label;
    std::string bytes;
    std::wstring text;
  };
  const std::vector<Case> cases = {
      {"two bytes", "\xC3\xA9", L"\x00E9"},
      {"three bytes", "\xE2\x82\xAC", L"\x20AC"},
      {"four bytes", "\xF0\x9F\x98\x80", L"\U0001F600"},
      // The system's own form of a character above U+FFFF: two 3-byte surrogates.
      {"surrogate pair", "\xED\xA0\xBD\xED\xB8\x80", L"\U0001F600"},
  };
  for (const Case& c : cases) {
    const std::string line = "Enable Z" + c.bytes + "x\n";
    // Every cut, including those that keep whole characters together.
    for (size_t cut = 0; cut <= line.size(); ++cut) {
      SCOPED_TRACE(testing::Message() << c.label << ", cut after byte " << cut);
      ZrStopPointLineBuffer buffer;
      Lines lines;
      ASSERT_TRUE(buffer.append(std::string_view(line).substr(0, cut), lines));
      ASSERT_TRUE(buffer.append(std::string_view(line).substr(cut), lines));
      EXPECT_EQ(lines, Lines{L"Enable Z" + c.text + L"x"});
      EXPECT_EQ(buffer.pending(), L"");
    }
  }
}

TEST(ZrStopPointLineBufferTest, ACharacterSplitOverThreeReadsArrivesWhole) {
  ZrStopPointLineBuffer buffer;
  Lines lines;
  for (const char* piece : {"Z\xF0", "\x9F", "\x98", "\x80\n"}) ASSERT_TRUE(buffer.append(piece, lines));
  EXPECT_EQ(lines, Lines{L"Z\U0001F600"});
}

TEST(ZrStopPointLineBufferTest, DecodingEndsAtANulOrAnInvalidByteForTheRestOfThatRead) {
  ZrStopPointLineBuffer buffer;
  Lines lines;
  ASSERT_TRUE(buffer.append(std::string_view("List all\0junk\n", 14), lines));
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(buffer.pending(), L"List all");
  ASSERT_TRUE(buffer.append("\nEnable A\xFFjunk\n", lines));
  EXPECT_EQ(lines, Lines{L"List all"});
  EXPECT_EQ(buffer.pending(), L"Enable A");
}

TEST(ZrStopPointLineBufferTest, ALineLongerThanTheCapIsRefused) {
  const size_t cap = ZrStopPointLineBuffer::kMaxLineLength;
  {
    // Exactly at the cap, arriving in pieces, is still a line.
    ZrStopPointLineBuffer buffer;
    Lines lines;
    const std::string full(cap, 'x');
    ASSERT_TRUE(buffer.append(std::string_view(full).substr(0, 255), lines));
    ASSERT_TRUE(buffer.append(std::string_view(full).substr(255), lines));
    ASSERT_TRUE(buffer.append("\n", lines));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].size(), cap);
  }
  {
    // One more character is refused; lines completed before it are kept.
    ZrStopPointLineBuffer buffer;
    Lines lines;
    ASSERT_TRUE(buffer.append("Continue\n" + std::string(cap, 'x'), lines));
    EXPECT_FALSE(buffer.append("y", lines));
    EXPECT_EQ(lines, Lines{L"Continue"});
  }
  {
    // So is a long line that ends in the same read that overflows it.
    ZrStopPointLineBuffer buffer;
    Lines lines;
    ASSERT_TRUE(buffer.append(std::string(cap - 1, 'x'), lines));
    EXPECT_FALSE(buffer.append("yz\nReset\n", lines));
    EXPECT_TRUE(lines.empty());
  }
}

}  // namespace
}  // namespace zrstoppointlinebuffer_test

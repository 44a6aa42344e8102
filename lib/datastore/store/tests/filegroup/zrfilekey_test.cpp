// Version keys: formatting, and which texts the parser takes.

#include "filegroup/zrfilekey.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"

namespace zrfilekey_test {
namespace {

TEST(ZrFileKeyTest, FormatsAndParsesBackTheSameNumbers) {
  struct Case {
    uint32_t volume;
    uint64_t counter;
    const wchar_t* text;
  };
  const Case cases[] = {
      {17, 4321, L"!17_4321"},
      {0, 0, L"!0_0"},
      {4294967295u, 18446744073709551615ull, L"!4294967295_18446744073709551615"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.volume << "_" << c.counter);
    EXPECT_EQ(formatFileKey(c.volume, c.counter), c.text);
    const ZrFileKeyArgs args = parseFileKey(c.text);
    EXPECT_EQ(args.volumeId, c.volume);
    EXPECT_EQ(args.counter, c.counter);
    EXPECT_TRUE(isFileKey(c.text));
  }
}

TEST(ZrFileKeyTest, RefusesTextsThatAreNotKeys) {
  // Candidates ("!...") that do not parse, and plain texts; signs, spaces and
  // numbers beyond their types are refused rather than wrapped.
  const wchar_t* const bad[] = {L"!branch",
                                L"!12",
                                L"!12_",
                                L"!_5",
                                L"!12_5x",
                                L"12_5",
                                L"",
                                L"!-1_5",
                                L"! 1_5",
                                L"!1_+5",
                                L"!1_ 5",
                                L"!4294967296_1",
                                L"!1_18446744073709551616"};
  for (const wchar_t* text : bad) {
    SCOPED_TRACE(testing::Message() << "key '" << text << "'");
    try {
      parseFileKey(text);
      ADD_FAILURE() << "parsed";
    } catch (const ZrFileKeyFormatException& e) {
      EXPECT_EQ(e.message(), std::wstring(L"Bad file key: ") + text);
    }
  }
  EXPECT_TRUE(isFileKey(L"!branch"));
  EXPECT_FALSE(isFileKey(L""));
  EXPECT_FALSE(isFileKey(L"12_5"));
}

// A versions record: key -> previous key ("" for none).
ZrRecord versionsOf(std::initializer_list<std::pair<const char*, const wchar_t*>> links) {
  ZrRecord versions;
  for (const auto& [key, previous] : links) {
    ZrRecord version;
    if (*previous != 0) ZrRecordAccess::setString(version, "previous_key", previous, 0);
    versions.getField(key).setRecord(version, 0);
  }
  return versions;
}

TEST(ZrFileKeyTest, SuccessorMapFollowsTheChainFromTheHead) {
  const ZrRecord chain = versionsOf({{"!1_1", L""}, {"!1_2", L"!1_1"}, {"!1_3", L"!1_2"}});
  EXPECT_EQ(buildSuccessorMap(L"!1_3", chain), (ZrSuccessorMap{{L"!1_1", L"!1_2"}, {L"!1_2", L"!1_3"}}));
  // "!branch" and texts that are no keys end the walk; so does a missing head.
  const ZrRecord branched = versionsOf({{"!1_2", L"!branch"}, {"!1_3", L"!1_2"}, {"!1_4", L"other"}});
  EXPECT_EQ(buildSuccessorMap(L"!1_3", branched), (ZrSuccessorMap{{L"!1_2", L"!1_3"}}));
  EXPECT_TRUE(buildSuccessorMap(L"!1_4", branched).empty());
  EXPECT_TRUE(buildSuccessorMap(L"!1_9", branched).empty());
  // A chain that points back at itself ends instead of walking forever.
  const ZrRecord loop = versionsOf({{"!1_1", L"!1_2"}, {"!1_2", L"!1_1"}});
  EXPECT_EQ(buildSuccessorMap(L"!1_2", loop).size(), 2u);
}

}  // namespace
}  // namespace zrfilekey_test

#include "filegroup/zrprunecheck.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "filegroup/zrfilekey.h"
#include "log/zrlog.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "test_support/zrcapturingappender.h"
#include "text/zrunicode.h"

namespace zrprunecheck_test {
namespace {

struct Version {
  std::optional<bool> presentOnServer;
  std::optional<std::wstring> localPrevious;
  std::optional<std::wstring> previous;
};

// A file-group record with the given last key (none when empty) and versions.
class GroupBuilder {
 public:
  explicit GroupBuilder(const std::wstring& lastKey = L"") {
    if (!lastKey.empty()) m_group.getField("last_key").setString(lastKey, 0);
    m_group.getField("global_map").makeRecord();
  }
  GroupBuilder& version(const std::wstring& key, const Version& v) {
    ZrRecord map = globalMap();
    ZrRecordField field = map.getField(zr::toNarrow(key).c_str());
    field.makeRecord();
    ZrRecord info(ZrRecord::kUnbound);
    EXPECT_TRUE(field.bindRecord(info));
    if (v.presentOnServer) info.getField("present_on_server").setBool(*v.presentOnServer, 0);
    if (v.localPrevious) info.getField("local_previous_key").setString(*v.localPrevious, 0);
    if (v.previous) info.getField("previous_key").setString(*v.previous, 0);
    return *this;
  }
  // A global_map entry that holds a plain value instead of a version.
  GroupBuilder& plain(const std::wstring& key) {
    globalMap().getField(zr::toNarrow(key).c_str()).setString(L"not a version", 0);
    return *this;
  }
  const ZrRecord& record() const { return m_group; }

 private:
  ZrRecord globalMap() {
    ZrRecord map(ZrRecord::kUnbound);
    EXPECT_TRUE(m_group.lookupField("global_map").bindRecord(map));
    return map;
  }
  ZrRecord m_group;
};

// The summaries under test, with a decision that is never asked here.
class SummaryCheck : public ZrPruneCheck {
 public:
  bool shouldPrune(const ZrRecord& /*group*/, const std::wstring& /*key*/) override { return false; }
};

TEST(FileKeyTest, ParsesOnlyWellFormedKeys) {
  const ZrFileKeyArgs args = parseFileKey(L"!17_4321");
  EXPECT_EQ(args.volumeId, 17u);
  EXPECT_EQ(args.counter, 4321u);
  EXPECT_EQ(parseFileKey(L"!4294967295_18446744073709551615").counter, UINT64_MAX);

  for (const wchar_t* bad : {L"!branch", L"!12", L"!12_", L"!_5", L"!12_5x", L"12_5", L"", L"!-1_5", L"!+1_5", L"! 1_5",
                             L"!12_5_6", L"!4294967296_1", L"!1_18446744073709551616"}) {
    try {
      parseFileKey(bad);
      ADD_FAILURE() << zr::toNarrow(bad) << " parsed";
    } catch (const ZrFileKeyFormatException& e) {
      EXPECT_EQ(e.message(), std::wstring(L"Bad file key: ") + bad);
    }
  }
}

TEST(PruneCheckTest, FindsTheNewestVersionOnTheServerAlongTheChain) {
  struct Case {
    const char* name;
    GroupBuilder group;
    std::wstring expected;
  };
  std::vector<Case> cases;
  cases.push_back({"newest is on the server",
                   GroupBuilder(L"!1_103").version(L"!1_103", {true, std::nullopt, L"!1_102"}), L"!1_103"});
  cases.push_back({"local previous key wins over previous key",
                   GroupBuilder(L"!1_103")
                       .version(L"!1_103", {false, L"!2_7", L"!1_102"})
                       .version(L"!2_7", {true, std::nullopt, std::nullopt})
                       .version(L"!1_102", {true, std::nullopt, std::nullopt}),
                   L"!2_7"});
  cases.push_back({"an empty local previous key follows the previous key",
                   GroupBuilder(L"!1_103")
                       .version(L"!1_103", {false, L"", L"!1_102"})
                       .version(L"!1_102", {std::nullopt, std::nullopt, L"!1_101"})
                       .version(L"!1_101", {true, std::nullopt, std::nullopt}),
                   L"!1_101"});
  cases.push_back({"no version on the server",
                   GroupBuilder(L"!1_103")
                       .version(L"!1_103", {false, std::nullopt, L"!1_102"})
                       .version(L"!1_102", {false, std::nullopt, std::nullopt}),
                   L""});
  cases.push_back({"the chain leaves the map",
                   GroupBuilder(L"!1_103")
                       .version(L"!1_103", {false, std::nullopt, L"!1_99"})
                       .version(L"!1_100", {true, std::nullopt, std::nullopt}),
                   L""});
  cases.push_back({"the chain meets a plain value", GroupBuilder(L"!1_103").plain(L"!1_103"), L""});
  cases.push_back({"no last key", GroupBuilder().version(L"!1_103", {true, std::nullopt, std::nullopt}), L""});
  cases.push_back({"a chain that loops ends",
                   GroupBuilder(L"!1_103")
                       .version(L"!1_103", {false, std::nullopt, L"!1_102"})
                       .version(L"!1_102", {false, L"!1_103", std::nullopt}),
                   L""});
  // The loop is reported on the prune checks' logger.
  zrtest::LogCapture capture(zrGetLogger(L"datastore.file.group.pruning"), ZR_LOG_WARNING);
  for (const Case& c : cases) {
    SummaryCheck check;
    check.findMostRecentServerKey(c.group.record());
    EXPECT_EQ(check.getMostRecentServerKey(), c.expected) << c.name;
  }
  EXPECT_EQ(zrtest::countLinesContaining(capture.lines(), L"The version chain returns to !1_103"), 1u);

  // A group without versions leaves a key found before empty, not stale.
  SummaryCheck check;
  check.findMostRecentServerKey(cases[0].group.record());
  ZrRecord bare;
  bare.getField("last_key").setString(L"!1_103", 0);
  check.findMostRecentServerKey(bare);
  EXPECT_EQ(check.getMostRecentServerKey(), L"");
}

TEST(PruneCheckTest, KeepsTheHighestCounterOfEachVolume) {
  GroupBuilder group(L"!1_105");
  group.version(L"!1_105", {})
      .version(L"!1_99", {})
      .version(L"!1_104", {})
      .version(L"!2_7", {})
      .version(L"!3_18446744073709551615", {})
      .version(L"!branch", {})
      .version(L"!4_x", {})
      .version(L"5_900", {})
      .plain(L"!2_900");
  SummaryCheck check;
  check.collectLatestPerVolume(group.record());
  EXPECT_EQ(check.getLatestPerVolume(), (std::map<uint32_t, uint64_t>{{1, 105}, {2, 7}, {3, UINT64_MAX}}));

  const std::vector<std::pair<std::wstring, bool>> keys = {{L"!1_105", true},
                                                           {L"!1_104", false},
                                                           {L"!1_99", false},
                                                           {L"!2_7", true},
                                                           {L"!3_18446744073709551615", true},
                                                           {L"!2_900", false},
                                                           {L"!5_900", false},
                                                           {L"!branch", false},
                                                           {L"5_900", false},
                                                           {L"", false},
                                                           {L"!1_0105", true}};
  for (const auto& [key, latest] : keys) EXPECT_EQ(check.isLatestOfItsVolume(key), latest) << zr::toNarrow(key);

  // A group without a version map leaves nothing of the one before.
  check.collectLatestPerVolume(ZrRecord());
  EXPECT_TRUE(check.getLatestPerVolume().empty());
  EXPECT_FALSE(check.isLatestOfItsVolume(L"!1_105"));
}

}  // namespace
}  // namespace zrprunecheck_test

/*
 * Feeds hand-made records straight to the database listeners and to the path exclusion operator,
 * with no database behind them, and compares what comes out. The fixture marks volume 1 as
 * upper-casing, so paths built from a or b/C yield the keys 1/A and 1/B/C, which the expected
 * texts rely on. Listener tests mostly take full records written by ZrFsInfo, while the operator
 * tests mostly take records that hold nothing but a path.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fsdb/zrfsdbaggregator.h"
#include "fsdb/zrfsdbaggregatorlite.h"
#include "fsdb/zrfsdbenumlistener.h"
#include "fsdb/zrfsexclusiontestop.h"
#include "fsinfo/zrfsinfo.h"
#include "fspath/zrfscasepolicy.h"
#include "log/zrlog.h"
#include "object/zrrecordaccess.h"
#include "query/zrquery.h"
#include "record/zrrecord.h"
#include "test_support/zrcapturingappender.h"
#include "zrfslinkobjecttypes.h"

namespace {

class ZrFsDbListenersTest : public ::testing::Test {
 protected:
  // The case policy is reached through static calls, so an entry made by one test would still be
  // there in the next. Resetting before recording leaves volume 1 as the one entry a test starts
  // from.
  void SetUp() override {
    zrRegisterFsLinkObjectTypes();
    // Volume 1 is a FAT volume: its keys are upper-cased.
    ZrFsCasePolicy::resetForTesting();
    for (int32_t alias : {1}) ZrFsCasePolicy::record(alias, true);
  }

  static std::unique_ptr<ZrRecord> recordOf(const std::wstring& relative, const std::wstring& dsId) {
    ZrFsInfo info;
    info.setPath(ZrFsFilePath(1, relative));
    info.setDsId(ZrDsId(dsId));
    auto record = std::make_unique<ZrRecord>();
    info.save(*record);
    return record;
  }

  // A record holding the key text as its path.
  static ZrRecord keyRecord(const std::wstring& key) {
    ZrRecord record;
    // The text bypasses ZrFsFilePath, so a test can also give keys outside volume 1 or without a
    // relative part, such as 2/A/X and 1.
    ZrRecordAccess::setPath(record, "fs_path", ZrPath(key), 0);
    return record;
  }
};

TEST_F(ZrFsDbListenersTest, AggregatorHandsRecordsOutOldestFirst) {
  ZrFsDbAggregator aggregator;
  aggregator.handleRecord(nullptr, recordOf(L"A", L"/zr/1/1_1"));
  auto broken = std::make_unique<ZrRecord>();
  // fs_path is stored as a string here, not as a path. handleRecord takes the record all the same
  // and size() counts it; the error appears when next() tries to convert it.
  ZrRecordAccess::setString(*broken, "fs_path", L"not a path", 0);
  aggregator.handleRecord(nullptr, std::move(broken));
  aggregator.handleRecord(nullptr, recordOf(L"B", L"/zr/1/1_2"));
  EXPECT_EQ(aggregator.size(), 3u);

  std::wostringstream printed;
  aggregator.printAll(printed);
  const std::wstring text = printed.str();
  EXPECT_EQ(text.rfind(L"\n  [[FsPath: 1/A, FsId: 0, DsId: /zr/1/1_1,", 0), 0u) << text;
  EXPECT_NE(text.find(L"]]\n  ["), std::wstring::npos) << text;
  EXPECT_NE(text.find(L"\n  [[FsPath: 1/B, "), std::wstring::npos) << text;
  EXPECT_EQ(aggregator.size(), 3u);

  std::unique_ptr<ZrFsInfo> info;
  ASSERT_TRUE(aggregator.next(info));
  EXPECT_EQ(info->getDsId().getPath(), L"/zr/1/1_1");
  // What was taken is held no more.
  EXPECT_EQ(aggregator.size(), 2u);
  printed.str(L"");
  aggregator.printAll(printed);
  EXPECT_EQ(printed.str().find(L"1/A,"), std::wstring::npos) << printed.str();
  EXPECT_NE(printed.str().find(L"\n  [[FsPath: 1/B, "), std::wstring::npos) << printed.str();
  // A record that is no engine record is dropped with its error; the caller
  // keeps what it had and the next record follows.
  EXPECT_THROW(aggregator.next(info), ZrRecordException);
  EXPECT_EQ(info->getDsId().getPath(), L"/zr/1/1_1");
  ASSERT_TRUE(aggregator.next(info));
  EXPECT_EQ(info->getPath(), ZrFsFilePath(1, L"B"));
  EXPECT_FALSE(aggregator.next(info));
  EXPECT_EQ(aggregator.size(), 0u);
}

TEST_F(ZrFsDbListenersTest, LiteHandsIdsBackLastFirstThenEmpty) {
  ZrFsDbAggregatorLite lite;
  for (const wchar_t* id : {L"/zr/1/1_1", L"/zr/1/1_2", L"/zr/1/1_3"}) lite.handleRecord(nullptr, recordOf(L"X", id));
  std::vector<std::wstring> out;
  // Five calls on three ids: the last two find nothing held and yield an empty id instead of
  // failing.
  for (int i = 0; i < 5; ++i) out.push_back(lite.next().getPath());
  EXPECT_EQ(out, (std::vector<std::wstring>{L"/zr/1/1_3", L"/zr/1/1_2", L"/zr/1/1_1", L"", L""}));
}

TEST_F(ZrFsDbListenersTest, EnumListenerCountsAndHandsOverEachRecord) {
  // The inherited handleRecord converts the record and counts it, then passes the result with its
  // ownership to onFsInfo, so the subclass needs no counter of its own.
  struct Collect : ZrFsDbEnumListener {
    void onFsInfo(std::unique_ptr<ZrFsInfo> info) override { paths.push_back(info->getPath().getDisplayText()); }
    std::vector<std::wstring> paths;
  } listener;
  listener.handleRecord(nullptr, recordOf(L"A", L"/zr/1/1_1"));
  listener.handleRecord(nullptr, recordOf(L"b/C", L"/zr/1/1_2"));
  EXPECT_EQ(listener.getCount(), 2u);
  EXPECT_EQ(listener.paths, (std::vector<std::wstring>{L"1/A", L"1/B/C"}));
}

// The descendants of 1/A, after 1/A/B, outside the excluded 1/A/C/SUB.
TEST_F(ZrFsDbListenersTest, ExclusionTestPassesOnlyWantedDescendants) {
  auto set = std::make_shared<ZrFsLocalExclusionSet>(ZrFsFilePath(1, L"A"));
  // Entries are relative to the root given to the set: C/Sub below 1/A excludes 1/A/C/SUB and what
  // lies under it.
  set->insert(L"C/Sub");
  ZrFsExclusionTestOp op(ZrFsFilePath(1, L"a"), set, ZrFsFilePath(1, L"a/b"));
  ZrFsExclusionTestOp noPrevious(ZrFsFilePath(1, L"A"), nullptr, ZrFsFilePath());
  EXPECT_EQ(op.getRoot(), L"1/A");
  EXPECT_EQ(op.getPrevious(), L"1/A/B");

  struct Case {
    const wchar_t* key;
    bool passes;
    bool passesWithoutPreviousOrSet;
    const wchar_t* line;
  };
  // The previous result cuts by sort order, not by ancestry: 1/A/AZ sorts before 1/A/B and is
  // excluded, while 1/A/B/X sorts after it and passes. The exclusion set cuts by whole path parts:
  // 1/A/C/SUB/F is excluded, but SUBWAY merely begins with the same letters and passes. Keys
  // outside the root fail without a log line.
  const Case cases[] = {
      {L"1/A", false, false, L"excluded root \"1/A\""},
      {L"1/A/B", false, true, L"excluded previous result \"1/A/B\""},
      {L"1/A/AZ", false, true, L"excluded previous result \"1/A/AZ\""},
      {L"1/A/B/X", true, true, nullptr},
      {L"1/A/C", true, true, nullptr},
      {L"1/A/C/SUB", false, true, L"excluded subfolder \"1/A/C/SUB\""},
      {L"1/A/C/SUB/F", false, true, L"excluded subfolder \"1/A/C/SUB/F\""},
      {L"1/A/C/SUBWAY", true, true, nullptr},
      // Outside the root, as a store that ignores the query's path yields.
      {L"1/AB/X", false, false, nullptr},
      {L"2/A/X", false, false, nullptr},
      {L"1", false, false, nullptr},
      // In UTF-16 order U+1F600 (D83D DE00) lies below U+FF5A, as the
      // database orders it.
      {L"1/A/\U0001F600", true, true, nullptr},
  };
  zrtest::LogCapture capture(zrGetLogger(L"fs.db"), ZR_LOG_DEBUG2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const ZrRecord record = keyRecord(c.key);
    capture.clear();
    EXPECT_EQ(op.test(record), c.passes);
    // Read before noPrevious runs on the same record, since that operator may log a line of its
    // own (it too rejects 1/A) and would spoil the count.
    const std::vector<std::wstring> lines = capture.messages();
    if (c.line == nullptr) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(c.line), std::wstring::npos) << lines[0];
    }
    EXPECT_EQ(noPrevious.test(record), c.passesWithoutPreviousOrSet);
  }

  // By code point U+1F600 is the larger of the two, but its first UTF-16 unit D83D is below FF5A.
  // A comparison of 32-bit wide characters would therefore reject the first key here. The second
  // key equals the previous result and so must not come again.
  ZrFsExclusionTestOp afterAstral(ZrFsFilePath(1, L"A"), nullptr, ZrFsFilePath(1, L"A/\U0001F600"));
  EXPECT_TRUE(afterAstral.test(keyRecord(L"1/A/\uff5a")));
  EXPECT_FALSE(afterAstral.test(keyRecord(L"1/A/\U0001F600")));

  // Records without a usable path never pass.
  capture.clear();
  ZrRecord noPath;
  ZrRecordAccess::setInt64(noPath, "fs_id", 1, 0);
  EXPECT_FALSE(noPrevious.test(noPath));
  ZrRecord textPath;
  // The same text passed noPrevious in the table above when stored as a path; here the field's
  // kind alone makes it fail.
  ZrRecordAccess::setString(textPath, "fs_path", L"1/A/B", 0);
  EXPECT_FALSE(noPrevious.test(textPath));
  const std::vector<std::wstring> lines = capture.messages();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(L"record without path: "), std::wstring::npos) << lines[0];
  EXPECT_NE(lines[1].find(L"invalid path value: "), std::wstring::npos) << lines[1];
}

// The set stays in the process: a record only marks that there was one, a
// record claiming one is refused, and so a copy through the record form
// fails rather than drop the exclusions.
TEST_F(ZrFsDbListenersTest, ExclusionSetNeverTravelsInARecord) {
  auto set = std::make_shared<ZrFsLocalExclusionSet>(ZrFsFilePath(1, L"A"));
  set->insert(L"X");
  ZrFsExclusionTestOp withSet(ZrFsFilePath(1, L"A"), set, ZrFsFilePath());
  ZrRecord saved;
  withSet.save(saved);
  uint64_t marker = 0;
  ASSERT_TRUE(saved.lookupField("x").getUInt64(marker));
  EXPECT_EQ(marker, ZrFsExclusionTestOp::kHoldsExclusions);

  // Forged: an address, a mark, a value of another kind.
  for (int forged = 0; forged < 3; ++forged) {
    SCOPED_TRACE(forged);
    ZrRecord record;
    ZrFsExclusionTestOp(ZrFsFilePath(1, L"A"), nullptr, ZrFsFilePath()).save(record);
    // The address belongs to a live set, so a load that took the number for a pointer would seem
    // to work. All three forms must fail alike, and the operator must be left without a set.
    if (forged == 0) record.getField("x").setUInt64(reinterpret_cast<uintptr_t>(set.get()));
    if (forged == 1) record.getField("x").setUInt64(1);
    if (forged == 2) ZrRecordAccess::setString(record, "x", L"0", 0);
    ZrFsExclusionTestOp loaded;
    try {
      loaded.load(record);
      ADD_FAILURE() << "loaded";
    } catch (const ZrRecordException& e) {
      EXPECT_EQ(e.message(), L"exchange of x failed with status 1");
    }
    EXPECT_EQ(loaded.getExclusions(), nullptr);
  }

  const ZrQuery::TestSpec spec(fsInfoObjectType(), withSet.clone(), ZrQuery::kNoLimit, 0);
  // Copying a TestSpec sends its operator through the record form, where the marker is refused.
  // The clone() in the line above works because it stays in memory and keeps the shared pointer.
  EXPECT_THROW(ZrQuery::TestSpec copy(spec), ZrRecordException);

  // A clone shares the set; an operator without one copies whole.
  const ZrRecord excluded = keyRecord(L"1/A/X/F");
  const ZrRecord kept = keyRecord(L"1/A/Y");
  std::unique_ptr<ZrTestOp> clone = withSet.clone();
  EXPECT_FALSE(clone->test(excluded));
  EXPECT_TRUE(clone->test(kept));

  const ZrQuery::TestSpec plain(
      fsInfoObjectType(),
      std::make_unique<ZrFsExclusionTestOp>(ZrFsFilePath(1, L"A"), nullptr, ZrFsFilePath(1, L"A/M")), ZrQuery::kNoLimit,
      0);
  const ZrQuery::TestSpec copy(plain);
  auto* copied = dynamic_cast<ZrFsExclusionTestOp*>(copy.getTestOp());
  ASSERT_NE(copied, nullptr);
  EXPECT_EQ(copied->getRoot(), L"1/A");
  EXPECT_EQ(copied->getPrevious(), L"1/A/M");
  // The copied bound still works, not just its text: B sorts before M and is rejected, Y sorts
  // after it and passes.
  EXPECT_FALSE(copied->test(keyRecord(L"1/A/B")));
  EXPECT_TRUE(copied->test(keyRecord(L"1/A/Y")));
  EXPECT_FALSE(copied->test(keyRecord(L"1/A")));
}

}  // namespace

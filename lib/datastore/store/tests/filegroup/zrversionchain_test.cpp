// Version chains of a file group: adding, replacing and removing versions,
// new keys from the installed key source, the walk to the last version held
// in the synced folder, media types with their media information, the
// record readers of a save's new versions, and version paths.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "filegroup/zrdsidpath.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfilekeysource.h"
#include "localvolume/zrlocalvolumetestsupport.h"
#include "object/zrrecordaccess.h"
#include "record/zrobjecttype.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "storage/zrvideoinfo.h"
#include "test_support/zrcapturingappender.h"
#include "util/zrclock.h"

namespace zrversionchain_test {
namespace {

// Both LogCapture users and the expected messages below depend on this logger name; a capture on
// another name would miss the group's errors.
ZrLogger* groupLog() { return zrGetLogger(L"datastore.file.group"); }

// Hands out volume 7's counters from 101 on; refuses when told to.
class CountingKeySource : public ZrFileKeySource {
 public:
  // The two outputs become the key text: volume 7 with counter 101 gives "!7_101". The counter
  // moves on only when a key is granted, so a refusal uses up no number; it zeroes both outputs
  // and returns false.
  bool generateKeyArgs(const ZrDsId& group, uint32_t& volumeId, uint64_t& counter) override {
    // Noted before the refusal is looked at, so refused requests are listed as well.
    asked.push_back(group.getPath());
    volumeId = refuse ? 0 : 7;
    counter = refuse ? 0 : next++;
    return !refuse;
  }
  bool refuse = false;
  uint64_t next = 101;
  std::vector<std::wstring> asked;
};

// Each test runs with its own key source, installed by address, so counters start at 101 again and
// m_keys has to outlive the installation.
class ZrVersionChainTest : public testing::Test {
 protected:
  void SetUp() override {
    zrlocalvolumetest::prepareTypes();
    ZrFileKeySource::install(&m_keys);
    // This path is what the key source records and what the expected log lines quote.
    m_group.setDsId(ZrDsId(L"/zr/12/f1"));
  }
  // The installed pointer refers to a member of this fixture, so it is cleared before the fixture
  // is destroyed.
  void TearDown() override { ZrFileKeySource::install(nullptr); }

  // A version of the given local state that follows previous.
  static ZrFileInfo version(const std::wstring& previous, bool haveLocalCopy, const wchar_t* cacheName) {
    ZrFileInfo info;
    info.setTotalSize(1);
    info.setPreviousKey(previous);
    // These two values together decide whether getLastLocalKey may stop at a version: it needs a
    // local copy and the cache name kCacheNone.
    info.setHaveLocalCopy(haveLocalCopy);
    info.setCacheName(cacheName);
    return info;
  }

  CountingKeySource m_keys;
  ZrFileGroup m_group;
};

TEST_F(ZrVersionChainTest, AddAndRemoveKeepOneEntryPerKey) {
  // Written straight into the local map, so that addGlobalFile meets the key there while the
  // global map is still empty.
  m_group.getLocalMap()[L"!7_1"] = version(L"", false, ZrFileInfo::kCacheNone);
  {
    zrtest::LogCapture log(groupLog(), ZR_LOG_ERROR);
    m_group.addGlobalFile(version(L"", false, ZrFileInfo::kCacheNone), L"!7_1");  // only in local_map
    EXPECT_TRUE(zrtest::anyLineContains(log.lines(),
                                        L"addGlobalFile - FileInfo already exists in group /zr/12/f1 with key !7_1"));
  }
  // The duplicate is refused outright, not merely logged: no global entry appears beside the local
  // one.
  EXPECT_TRUE(m_group.getGlobalMap().empty());

  ZrFileInfo added = version(L"!7_1", true, ZrFileInfo::kCacheNone);
  m_group.addGlobalFile(added, L"!7_2");
  // Indexing the map goes round the duplicate check in addGlobalFile, which is how the same key
  // gets into both maps here.
  m_group.getGlobalMap()[L"!7_1"] = version(L"", false, ZrFileInfo::kCacheNone);
  ASSERT_EQ(m_group.getGlobalMap().count(L"!7_2"), 1u);
  EXPECT_EQ(m_group.getGlobalMap().at(L"!7_2").getPreviousKey(), L"!7_1");

  // A key in both maps: only the local entry goes.
  m_group.removeFile(L"!7_1");
  EXPECT_TRUE(m_group.getLocalMap().empty());
  EXPECT_EQ(m_group.getGlobalMap().count(L"!7_1"), 1u);
  // With the local entry gone, the second removal reaches the global one.
  m_group.removeFile(L"!7_1");
  EXPECT_EQ(m_group.getGlobalMap().count(L"!7_1"), 0u);
  zrtest::LogCapture log(groupLog(), ZR_LOG_ERROR);
  // The key is now in neither map, so the third removal only logs; "!7_2" stays, which leaves one
  // entry.
  m_group.removeFile(L"!7_1");
  EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"removeFile: FileInfo not found in /zr/12/f1 for key !7_1"));
  EXPECT_EQ(m_group.getGlobalMap().size(), 1u);
}

TEST_F(ZrVersionChainTest, UpdateFileAddsUnderNewKeysFollowingThePreviousOne) {
  // A fixed wall clock lets the time added be compared exactly.
  ZrManualClock clock;
  ZrClock::ScopedOverride useClock(clock);
  // The previous key "stale" must not survive: updateFile replaces it with the key the new version
  // follows, which is empty for this first one.
  ZrFileInfo first = version(L"stale", true, ZrFileInfo::kCacheNone);
  first.setLastModified(1600000000);
  std::wstring key;
  // An empty last key: the one-argument form follows nothing.
  ASSERT_TRUE(m_group.updateFile(first, key));
  EXPECT_EQ(key, L"!7_101");
  EXPECT_EQ(m_keys.asked, std::vector<std::wstring>{L"/zr/12/f1"});
  const ZrFileInfo& stored = m_group.getGlobalMap().at(L"!7_101");
  EXPECT_EQ(stored.getPreviousKey(), L"");
  EXPECT_EQ(stored.getTimeAdded(), ZrManualClock::kDefaultWallMillis);
  EXPECT_EQ(m_group.getLastModified(), 1600000000);
  EXPECT_TRUE(m_group.getLastKey().empty());  // left to the caller

  ZrFileInfo second = version(L"", false, ZrFileInfo::kCacheNone);
  second.setLastModified(1650000000);
  std::wstring secondKey;
  // updateFile left the group's last key empty, so the predecessor has to be named here for the
  // chain to grow.
  ASSERT_TRUE(m_group.updateFile(second, L"!7_101", secondKey));
  EXPECT_EQ(secondKey, L"!7_102");
  EXPECT_EQ(m_group.getGlobalMap().at(L"!7_102").getPreviousKey(), L"!7_101");
  EXPECT_EQ(m_group.getLastModified(), 1650000000);

  // A refused key changes nothing.
  m_keys.refuse = true;
  zrtest::LogCapture log(groupLog(), ZR_LOG_ERROR);
  ZrFileInfo third = version(L"x", false, ZrFileInfo::kCacheNone);
  // A time unlike the group's 1650000000, so a refused update that still touched the group would
  // show in the last check.
  third.setLastModified(5);
  std::wstring thirdKey = L"untouched";
  EXPECT_FALSE(m_group.updateFile(third, thirdKey));
  EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"updateFile /zr/12/f1 - generateKeyArgs failed"));
  EXPECT_EQ(thirdKey, L"untouched");
  // The caller's own version is left alone too, so the key must be obtained before the previous
  // key is overwritten.
  EXPECT_EQ(third.getPreviousKey(), L"x");
  EXPECT_EQ(m_group.getGlobalMap().size(), 2u);
  EXPECT_EQ(m_group.getLastModified(), 1650000000);

  // No source installed: no key either.
  ZrFileKeySource::install(nullptr);
  EXPECT_FALSE(m_group.updateFile(third, thirdKey));
}

TEST_F(ZrVersionChainTest, LastLocalKeyIsTheNewestVersionInTheSyncedFolder) {
  auto& global = m_group.getGlobalMap();
  global[L"!7_1"] = version(L"", true, ZrFileInfo::kCacheNone);
  global[L"!7_2"] = version(L"!7_1", true, ZrFileInfo::kCacheNone);
  // It has a local copy, but its cache name is not kCacheNone, so the walk from the head "!7_3"
  // passes over it and stops at "!7_2".
  global[L"!7_3"] = version(L"!7_2", true, L"Cache pending upload");
  m_group.setLastKey(L"!7_3");
  EXPECT_EQ(m_group.getLastLocalKey(), L"!7_2");

  // The local previous key wins over the previous key.
  global[L"!7_3"].setLocalPreviousKey(L"!7_1");
  EXPECT_EQ(m_group.getLastLocalKey(), L"!7_1");

  // The one-argument update follows it.
  ZrFileInfo next = version(L"", true, ZrFileInfo::kCacheNone);
  std::wstring key;
  ASSERT_TRUE(m_group.updateFile(next, key));
  // The head is still "!7_3", yet the new version follows "!7_1": the one-argument form takes the
  // last local key, not the last key.
  EXPECT_EQ(global.at(key).getPreviousKey(), L"!7_1");

  struct Case {
    const char* what;
    std::wstring lastKey;
    std::wstring expected;
  };
  // Neither version of this pair has a local copy, so nothing on the way stops the walk and it has
  // to notice the cycle itself.
  global[L"!7_5"] = version(L"!7_6", false, ZrFileInfo::kCacheNone);
  global[L"!7_6"] = version(L"!7_5", false, ZrFileInfo::kCacheNone);  // a cycle
  global[L"!7_7"] = version(L"!7_9", false, ZrFileInfo::kCacheNone);  // !7_9 is missing
  // Each of these chains ends without a local version, and the answer is an empty key, so callers
  // cannot tell a broken chain from one that has no local version.
  for (const Case& c : {Case{"empty last key", L"", L""}, Case{"cyclic chain", L"!7_5", L""},
                        Case{"missing predecessor", L"!7_7", L""}, Case{"missing head", L"!7_8", L""}}) {
    m_group.setLastKey(c.lastKey);
    EXPECT_EQ(m_group.getLastLocalKey(), c.expected) << c.what;
  }
}

TEST_F(ZrVersionChainTest, VideoTypesGetVideoInformation) {
  EXPECT_NE(dynamic_cast<ZrVideoInfo*>(createMediaInfo(ZrMediaType::known(ZrMediaType::kVideoMp4)).get()), nullptr);
  EXPECT_EQ(createMediaInfo(ZrMediaType::known(ZrMediaType::kImageJpeg)), nullptr);

  m_group.setMediaType(ZrMediaType("image", "png"));
  EXPECT_TRUE(m_group.getMediaInfoMap().empty());
  m_group.setMediaType(ZrMediaType("video", "mp4"));
  // Holding the first object keeps its address in use. If it were freed, its replacement could be
  // allocated at the same address and the inequality below could fail by chance.
  const std::shared_ptr<ZrMediaInfo> first = m_group.getMediaInfoMap().at(L"video");
  m_group.setMediaType(ZrMediaType("video", "x-flv"));
  // Both video subtypes use the one "video" entry, so a change of subtype does not add a second.
  ASSERT_EQ(m_group.getMediaInfoMap().size(), 1u);
  EXPECT_NE(m_group.getMediaInfoMap().at(L"video"), first);  // replaced
  EXPECT_EQ(m_group.getMediaType()->getSubtype(), "x-flv");
}

TEST_F(ZrVersionChainTest, VideoInformationRecord) {
  ZrVideoInfo info;
  info.set(true);
  ZrRecord record;
  info.save(record);
  // An empty key differs from the default "0", so it is written.
  std::wstring key = L"unread";
  ASSERT_EQ(ZrRecordAccess::getString(record, "video_key", key), ZrRecordAccess::kFound);
  EXPECT_EQ(key, L"");
  ZrVideoInfo back;
  back.load(record);
  EXPECT_TRUE(back.get());
  EXPECT_EQ(back.getVpeStatus(), 0);
  back.updateStatus();
  EXPECT_EQ(back.getVpeStatus(), ZrVideoInfo::kStatusUpdated);

  ZrRecord bare;
  ZrMediaInfo().save(bare);
  // The status is added by hand to a record saved through the base class; loading it must take the
  // status and fall back to "0" for the key.
  ZrRecordAccess::setSignedInt32(bare, "vpe_status", 2, 0);
  ZrVideoInfo fromBare;
  fromBare.load(bare);
  EXPECT_EQ(fromBare.getVideoKey(), L"0");
  EXPECT_EQ(fromBare.getVpeStatus(), 2);
}

TEST_F(ZrVersionChainTest, RecordReadersOfASave) {
  ZrFileGroup before;
  before.getGlobalMap()[L"!7_1"] = version(L"", false, ZrFileInfo::kCacheNone);
  ZrRecord oldRecord;
  before.save(oldRecord);

  ZrFileGroup after;
  after.getGlobalMap()[L"!7_1"] = version(L"", false, ZrFileInfo::kCacheNone);
  // The new versions are inserted out of key order; the results below are compared as sets, so
  // order plays no part.
  after.getGlobalMap()[L"!7_3"] = version(L"!7_1", false, ZrFileInfo::kCacheNone);
  after.getGlobalMap()[L"!7_2"] = version(L"!7_1", false, ZrFileInfo::kCacheNone);
  after.getGlobalMap()[L"!7_4"] = version(L"!7_1", false, ZrFileInfo::kCacheNone);
  after.setLastKey(L"!7_3");
  ZrRecord newRecord;
  after.save(newRecord);
  ZrRecord versions(ZrRecord::kUnbound);
  // Binding gives access to the map inside newRecord, so the flag set next is seen by the readers
  // called on newRecord.
  ASSERT_TRUE(newRecord.lookupField("global_map").bindRecord(versions));
  // A version flagged local is not reported as new, which is why "!7_4" is absent from both key
  // sets below.
  versions.lookupField("!7_4").setFlags(ZrRecordField::kLocal);

  EXPECT_EQ(ZrFileGroup::getNewVersionKeys(newRecord, oldRecord), (ZrFileGroup::KeySet{L"!7_2", L"!7_3"}));
  // Against an empty old record even "!7_1" counts as new.
  EXPECT_EQ(ZrFileGroup::getNewVersionKeys(newRecord, ZrRecord()), (ZrFileGroup::KeySet{L"!7_1", L"!7_2", L"!7_3"}));
  EXPECT_TRUE(ZrFileGroup::getNewVersionKeys(ZrRecord(), oldRecord).empty());

  std::wstring lastKey = L"unread";
  ASSERT_TRUE(ZrFileGroup::readLastKey(newRecord, lastKey));
  EXPECT_EQ(lastKey, L"!7_3");
  EXPECT_FALSE(ZrFileGroup::readLastKey(oldRecord, lastKey));  // an empty last key is not saved
  // A failed read leaves the caller's text as it was.
  EXPECT_EQ(lastKey, L"!7_3");

  EXPECT_TRUE(ZrFileGroup::getFileGroupObjectType().isA(L"ZrFileGroup"));
}

TEST(ZrDsIdPathTest, JoinsAndSplitsVersionPaths) {
  EXPECT_EQ(joinDsIdPath(ZrDsId(L"/zr/12/docs"), L"a.txt/!7_101"), ZrDsId(L"/zr/12/docs/a.txt/!7_101"));
  // An empty leaf adds no trailing slash.
  EXPECT_EQ(joinDsIdPath(ZrDsId(L"/zr/12"), L""), ZrDsId(L"/zr/12"));
  // Only the last segment is split off, so the join above with "a.txt/!7_101" is not undone by a
  // single split.
  const auto [parent, leaf] = splitDsIdPath(ZrDsId(L"/zr/12/docs/!7_101"));
  EXPECT_EQ(parent, ZrDsId(L"/zr/12/docs"));
  EXPECT_EQ(leaf, L"!7_101");
  // The parent of a top-level path is the root, not an empty path.
  EXPECT_EQ(splitDsIdPath(ZrDsId(L"/a")).first, ZrDsId(L"/"));
}

}  // namespace
}  // namespace zrversionchain_test

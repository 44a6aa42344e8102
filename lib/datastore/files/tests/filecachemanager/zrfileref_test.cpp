/*
 * Checks reference counting for cached file versions at three levels: the handle that holds a
 * reference, the group that finds a version by key, and the cache that counts holders and bytes.
 * The handle tests first raise the count with insertReferenced, then build a ZrFileRef that takes
 * over one of those counts instead of adding its own. Their caches come from the shared manager
 * instance, so entries outlive a test and each test uses its own version keys.
 */
#include "filecachemanager/zrfileref.h"

#include <gtest/gtest.h>

#include <sstream>

#include "dsid/zrdsid.h"
#include "filecache/zrfilecache.h"
#include "filecachemanager/zrfilecachemanager.h"
#include "filegroup/zrfilegroup.h"
#include "log/zrlog.h"
#include "test_support/zrcapturingappender.h"

namespace zrfileref_test {
namespace {

const ZrDsId kGroupId(L"/1/grp_1");

// A group whose global map holds the version key, kept by the named cache.
std::unique_ptr<ZrFileGroup> groupWith(const std::wstring& key, const std::wstring& cacheName) {
  // The local map stays empty, so a lookup of the key falls through to the global entry that
  // operator[] creates here.
  auto group = std::make_unique<ZrFileGroup>();
  group->setDsId(kGroupId);
  group->getGlobalMap()[key].setCacheName(cacheName);
  return group;
}

std::wstring textOf(const ZrFileRef& ref) {
  std::wostringstream os;
  os << ref;
  return os.str();
}

TEST(ZrFileRefTest, ReleaseGivesBackExactlyOneCacheReference) {
  ZrFileCache& cache = ZrFileCacheManager::instance()->getCache(L"ref test cache");
  cache.setLimit(1000);
  ASSERT_TRUE(cache.insertReferenced(kGroupId, L"!5_1", L"file:///tmp/x", L"", 100));
  // Inserting a key that is already cached adds a holder but no bytes, which is why 100 and not
  // 200 bytes remain at the end.
  ASSERT_TRUE(cache.insertReferenced(kGroupId, L"!5_1", L"file:///tmp/x", L"", 100));  // a second holder
  ASSERT_EQ(cache.getReferenceCount(kGroupId, L"!5_1"), 2);

  ZrFileRef first(groupWith(L"!5_1", L"ref test cache"), L"!5_1");
  EXPECT_EQ(textOf(first), L"Key: !5_1Valid: Yes");
  first.release();
  EXPECT_FALSE(first.isHeld());
  EXPECT_EQ(textOf(first), L"Key: !5_1Valid: No");
  EXPECT_EQ(cache.getReferenceCount(kGroupId, L"!5_1"), 1);
  // Releasing again must not take the other holder's reference.
  first.release();
  EXPECT_EQ(cache.getReferenceCount(kGroupId, L"!5_1"), 1);

  { ZrFileRef second(groupWith(L"!5_1", L"ref test cache"), L"!5_1"); }  // destroyed while held
  // The destructor gave back the last reference (1 to 0). The entry stays cached, with its 100
  // bytes now evictable instead of locked.
  EXPECT_EQ(cache.getReferenceCount(kGroupId, L"!5_1"), 0);
  EXPECT_EQ(cache.getLockedBytes(), 0);
  EXPECT_EQ(cache.getEvictableBytes(), 100);
}

TEST(ZrFileRefTest, VersionOutsideAnyCacheOrMissingTakesNothing) {
  // A cache that happens to carry the "Cache None" name is never asked.
  ZrFileCache& none = ZrFileCacheManager::instance()->getCache(ZrFileInfo::kCacheNone);
  none.setLimit(1000);
  ASSERT_TRUE(none.insertReferenced(kGroupId, L"!5_2", L"file:///tmp/y", L"", 10));
  { ZrFileRef ref(groupWith(L"!5_2", ZrFileInfo::kCacheNone), L"!5_2"); }
  // A release through this cache would have dropped the count from 1 to 0.
  EXPECT_EQ(none.getReferenceCount(kGroupId, L"!5_2"), 1);

  zrtest::LogCapture capture(zrGetLogger(L"datastore.file.group"), ZR_LOG_DEBUG2);
  ZrFileRef missing(groupWith(L"!5_2", L"ref test cache"), L"!7_7");
  missing.release();
  EXPECT_FALSE(missing.isHeld());
  // One message for construction and release together: releasing a reference that was never held
  // logs nothing more.
  ASSERT_EQ(capture.messages().size(), 1u);
  EXPECT_EQ(capture.messages()[0], L"FileInfo not found in /1/grp_1 for key !7_7");
}

TEST(ZrFileGroupTest, LooksUpLocalVersionsBeforeGlobalOnes) {
  ZrFileGroup group;
  group.setDsId(kGroupId);
  std::wstring key;
  {
    zrtest::LogCapture capture(zrGetLogger(L"datastore.file.group"), ZR_LOG_DEBUG2);
    EXPECT_EQ(group.getFileInfo(key), nullptr);
    EXPECT_EQ(capture.messages(), std::vector<std::wstring>{L"No FileInfo in group /1/grp_1"});
  }
  group.getGlobalMap()[L"!5_1"].setCacheName(L"global 1");
  group.getGlobalMap()[L"!5_3"].setCacheName(L"global 3");
  group.getLocalMap()[L"!5_2"].setCacheName(L"local 2");
  group.getLocalMap()[L"!5_3"].setCacheName(L"local 3");

  // An empty key asks for the first version. Local !5_2 wins although global !5_1 sorts before it.
  key.clear();
  ASSERT_NE(group.getFileInfo(key), nullptr);
  EXPECT_EQ(key, L"!5_2");  // the first local version, written back
  key = L"!5_3";
  EXPECT_EQ(group.getFileInfo(key)->getCacheName(), L"local 3");
  key = L"!5_1";
  EXPECT_EQ(group.getFileInfo(key)->getCacheName(), L"global 1");
}

TEST(ZrFileCacheTest, ReferencesMoveBytesBetweenLockedAndEvictable) {
  ZrFileCache cache(L"unit");
  const ZrDsId group(L"/1/g");
  // Nothing fits before the limit is set.
  EXPECT_FALSE(cache.insertReferenced(group, L"!1_1", L"k1", L"", 1));
  cache.setLimit(100);
  EXPECT_TRUE(cache.insertReferenced(group, L"!1_1", L"k1", L"", 60));
  // The 60 bytes are still referenced, and 60 + 41 = 101 exceeds the limit of 100. The next insert
  // reaches exactly 100, which is allowed.
  EXPECT_FALSE(cache.insertReferenced(group, L"!1_2", L"k2", L"", 41));
  EXPECT_TRUE(cache.insertReferenced(group, L"!1_2", L"k2", L"", 40));
  EXPECT_EQ(cache.getUsage(), 100);

  EXPECT_TRUE(cache.removeReference(group, L"!1_1"));
  EXPECT_EQ(cache.getLockedBytes(), 40);
  EXPECT_EQ(cache.getEvictableBytes(), 60);
  EXPECT_TRUE(cache.addReference(group, L"!1_1"));
  EXPECT_EQ(cache.getLockedBytes(), 100);
  EXPECT_EQ(cache.getEvictableBytes(), 0);

  EXPECT_FALSE(cache.removeReference(group, L"!9_9"));
  EXPECT_FALSE(cache.addReference(group, L"!9_9"));
  // -1 marks an unknown key, as distinct from 0 for a cached entry without holders.
  EXPECT_EQ(cache.getReferenceCount(group, L"!9_9"), -1);
}

}  // namespace
}  // namespace zrfileref_test

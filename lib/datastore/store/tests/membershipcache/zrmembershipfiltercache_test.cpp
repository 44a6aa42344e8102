#include "membershipcache/zrmembershipfiltercache.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "collection/zrcollection.h"
#include "dsobject/zrdatastoreobject.h"
#include "task/zrthreadtaskmanager.h"
#include "zrdatastoreobjecttypes.h"

namespace zrmembershipfiltercache_test {
namespace {

using Cache = ZrMembershipFilterCache;

const std::vector<ZrMembershipSpec> kInclusions = {ZrMembershipSpec(ZrDsId(L"/zr/1/1_100"), L"files", true, false)};
const std::vector<ZrMembershipSpec> kExclusions = {ZrMembershipSpec(ZrDsId(L"/zr/1/1_200"), L"files", true, false)};
constexpr uint64_t kFilterBytes = Cache::kBytesPerIdleFilter;
constexpr uint64_t kPathBytes = Cache::kBytesPerIdlePath;

class ZrMembershipFilterCacheTest : public ::testing::Test {
 protected:
  ZrMembershipFilterCacheTest() { m_pool.start(); }
  void SetUp() override { zrRegisterDatastoreObjectTypes(); }

  std::unique_ptr<Cache::Handle> acquire(int32_t bucket = 1, uint32_t user = 7) {
    return m_cache.acquire(user, bucket, kInclusions, kExclusions);
  }
  // Walks the paths upward, then learns the chain as included or excluded.
  void walkAndLearn(Cache::Handle& handle, const std::vector<std::wstring>& paths, bool included) {
    for (const std::wstring& path : paths) {
      EXPECT_EQ(m_cache.lookup(handle, path), Cache::kUnknown) << path;
    }
    if (included) {
      m_cache.learnIncluded(handle);
    } else {
      m_cache.learnExcluded(handle);
    }
    for (size_t i = 0; i < paths.size(); ++i) {
      m_cache.popChain(handle);
    }
  }
  void collectionSaved(int32_t bucket) {
    ZrCollection collection;
    collection.setDsId(ZrDsId(L"/zr/" + std::to_wstring(bucket) + L"/1_999"));
    m_cache.onCollectionChanged(collection);
    m_cache.waitForTasks();
  }

  // The tasks' pool; the default pool is started by the process's life cycle.
  ZrThreadTaskManager m_pool{L"FilterCacheTest"};
  Cache m_cache{&m_pool};
};

TEST_F(ZrMembershipFilterCacheTest, WalksStopAtKnownAncestors) {
  auto first = acquire();
  walkAndLearn(*first, {L"/a", L"/b", L"/c"}, true);
  walkAndLearn(*first, {L"/x", L"/y"}, false);
  // A chain of one path is not recorded.
  walkAndLearn(*first, {L"/alone"}, true);
  EXPECT_EQ(first->knownIncluded(), (Cache::PathSet{L"/a", L"/b", L"/c"}));
  EXPECT_EQ(first->knownExcluded(), (Cache::PathSet{L"/x", L"/y"}));
  first.reset();

  auto second = acquire();
  EXPECT_EQ(m_cache.lookup(*second, L"/b"), Cache::kIncluded);
  m_cache.popChain(*second);
  // A walk that reaches a known ancestor records the whole chain with it.
  EXPECT_EQ(m_cache.lookup(*second, L"/d"), Cache::kUnknown);
  EXPECT_EQ(m_cache.lookup(*second, L"/e"), Cache::kUnknown);
  EXPECT_EQ(m_cache.lookup(*second, L"/y"), Cache::kExcluded);
  EXPECT_EQ(second->knownExcluded(), (Cache::PathSet{L"/d", L"/e", L"/x", L"/y"}));
  EXPECT_TRUE(second->chain().size() == 3);
  // Exclusion wins over inclusion for a path known both ways.
  m_cache.learnIncluded(*second);
  m_cache.popChain(*second);
  m_cache.popChain(*second);
  m_cache.popChain(*second);
  EXPECT_EQ(m_cache.lookup(*second, L"/d"), Cache::kExcluded);
  EXPECT_TRUE(second->chain().size() == 1);
}

TEST_F(ZrMembershipFilterCacheTest, HandlesOfOneFilterShareByLearning) {
  auto first = acquire();
  walkAndLearn(*first, {L"/a", L"/b"}, true);
  auto second = acquire();
  EXPECT_EQ(m_cache.lookup(*second, L"/a"), Cache::kIncluded);
  m_cache.popChain(*second);
  walkAndLearn(*second, {L"/c", L"/d"}, false);
  // The first handle sees it at its next learning step, not before.
  EXPECT_EQ(m_cache.lookup(*first, L"/c"), Cache::kUnknown);
  m_cache.popChain(*first);
  walkAndLearn(*first, {L"/e", L"/f"}, true);
  EXPECT_EQ(first->knownExcluded(), (Cache::PathSet{L"/c", L"/d"}));
  EXPECT_EQ(second->knownIncluded(), (Cache::PathSet{L"/a", L"/b"}));
  EXPECT_EQ(m_cache.getFilterCount(1), 1u);
  EXPECT_EQ(m_cache.getMemoryEstimate(), 0u);  // held filters are not counted
  first.reset();
  EXPECT_EQ(m_cache.getMemoryEstimate(), 0u);
  second.reset();
  EXPECT_EQ(m_cache.getMemoryEstimate(), kFilterBytes + 6 * kPathBytes);
}

TEST_F(ZrMembershipFilterCacheTest, FiltersAreKeyedByUserAndSpecs) {
  const std::vector<ZrMembershipSpec> otherName = {ZrMembershipSpec(ZrDsId(L"/zr/1/1_100"), L"photos", true, false)};
  const std::vector<ZrMembershipSpec> notRecursive = {ZrMembershipSpec(ZrDsId(L"/zr/1/1_100"), L"files", false, false)};
  const std::vector<ZrMembershipSpec> two = {kInclusions[0], kExclusions[0]};
  std::vector<std::unique_ptr<Cache::Handle>> handles;
  handles.push_back(m_cache.acquire(7, 1, kInclusions, kExclusions));
  handles.push_back(m_cache.acquire(7, 1, kInclusions, kExclusions));  // the same filter
  handles.push_back(m_cache.acquire(8, 1, kInclusions, kExclusions));
  handles.push_back(m_cache.acquire(7, 1, otherName, kExclusions));
  handles.push_back(m_cache.acquire(7, 1, notRecursive, kExclusions));
  handles.push_back(m_cache.acquire(7, 1, two, kExclusions));
  handles.push_back(m_cache.acquire(7, 1, kInclusions, {}));
  handles.push_back(m_cache.acquire(7, 2, kInclusions, kExclusions));  // another bucket
  EXPECT_EQ(m_cache.getFilterCount(1), 6u);
  EXPECT_EQ(m_cache.getFilterCount(2), 1u);
  walkAndLearn(*handles[0], {L"/a", L"/b"}, true);
  walkAndLearn(*handles[2], {L"/c", L"/d"}, true);
  auto probe = m_cache.acquire(7, 1, kInclusions, kExclusions);
  EXPECT_EQ(probe->knownIncluded(), (Cache::PathSet{L"/a", L"/b"}));
}

TEST_F(ZrMembershipFilterCacheTest, FilterThatLearnedNothingGoesAtRelease) {
  acquire().reset();
  EXPECT_EQ(m_cache.getFilterCount(1), 0u);
  m_cache.waitForTasks();
  EXPECT_EQ(m_cache.getBucketCount(), 0u);
  EXPECT_EQ(m_cache.getMemoryEstimate(), 0u);
}

TEST_F(ZrMembershipFilterCacheTest, CollectionChangeWhileHeld) {
  auto first = acquire();
  walkAndLearn(*first, {L"/a", L"/b"}, true);
  auto idleOther = acquire(1, 9);
  walkAndLearn(*idleOther, {L"/p", L"/q"}, true);
  idleOther.reset();
  auto otherBucket = acquire(2);
  walkAndLearn(*otherBucket, {L"/m", L"/n"}, true);
  otherBucket.reset();
  m_cache.waitForTasks();
  ASSERT_EQ(m_cache.getFilterCount(1), 2u);

  collectionSaved(1);
  // The idle filter of the bucket is gone, the held one stays with its
  // holder's snapshot; the other bucket keeps what it knows.
  EXPECT_EQ(m_cache.getFilterCount(1), 1u);
  EXPECT_EQ(m_cache.getFilterCount(2), 1u);
  EXPECT_EQ(m_cache.getMemoryEstimate(), kFilterBytes + 2 * kPathBytes);
  EXPECT_EQ(first->knownIncluded(), (Cache::PathSet{L"/a", L"/b"}));

  // A second holder of the stale filter still gets its sets.
  auto second = acquire();
  EXPECT_EQ(second->knownIncluded(), (Cache::PathSet{L"/a", L"/b"}));
  first.reset();
  EXPECT_EQ(m_cache.getFilterCount(1), 1u);
  second.reset();
  // The last holder empties it, and the empty filter goes.
  EXPECT_EQ(m_cache.getFilterCount(1), 0u);
  auto fresh = acquire();
  EXPECT_TRUE(fresh->knownIncluded().empty());
  EXPECT_EQ(m_cache.getMemoryEstimate(), kFilterBytes + 2 * kPathBytes);
}

// A search that starts after a collection changed, before the invalidation
// task ran, must not use what was learned before the change.
TEST_F(ZrMembershipFilterCacheTest, AcquireAfterChangeBeforeInvalidationStartsEmpty) {
  ZrThreadTaskManager idlePool{L"FilterCacheIdle"};  // not started: tasks wait
  Cache cache(&idlePool);
  auto learn = [&](Cache::Handle& handle) {
    cache.lookup(handle, L"/a");
    cache.lookup(handle, L"/b");
    cache.learnIncluded(handle);
  };
  auto idle = cache.acquire(7, 1, kInclusions, kExclusions);
  learn(*idle);
  idle.reset();
  auto held = cache.acquire(9, 1, kInclusions, kExclusions);
  learn(*held);
  ASSERT_EQ(cache.getFilterCount(1), 2u);

  ZrCollection collection;
  collection.setDsId(ZrDsId(L"/zr/1/1_999"));
  cache.onCollectionChanged(collection);

  auto after = cache.acquire(7, 1, kInclusions, kExclusions);
  EXPECT_TRUE(after->knownIncluded().empty());
  EXPECT_EQ(cache.getMemoryEstimate(), 0u);
  // The holder from before the change keeps its snapshot; the shared sets
  // go with its release.
  EXPECT_EQ(held->knownIncluded(), (Cache::PathSet{L"/a", L"/b"}));
  held.reset();
  EXPECT_EQ(cache.getFilterCount(1), 1u);
  EXPECT_TRUE(cache.acquire(9, 1, kInclusions, kExclusions)->knownIncluded().empty());
  after.reset();
  idlePool.start();
  cache.waitForTasks();
  EXPECT_EQ(cache.getFilterCount(1), 0u);
}

TEST_F(ZrMembershipFilterCacheTest, OnlyCollectionsInvalidate) {
  auto handle = acquire();
  walkAndLearn(*handle, {L"/a", L"/b"}, true);
  handle.reset();
  m_cache.waitForTasks();

  ZrDatastoreObject plain;
  plain.setDsId(ZrDsId(L"/zr/1/1_5"));
  m_cache.onCollectionChanged(plain);
  collectionSaved(3);  // a bucket without entry
  m_cache.waitForTasks();
  EXPECT_EQ(m_cache.getFilterCount(1), 1u);
  EXPECT_EQ(acquire()->knownIncluded(), (Cache::PathSet{L"/a", L"/b"}));
}

TEST_F(ZrMembershipFilterCacheTest, TrimmingDropsIdleFiltersLeastRecentlyUsedFirst) {
  const uint64_t onePath2 = kFilterBytes + 2 * kPathBytes;
  struct Case {
    const char* name;
    uint64_t limit;
    int idleFilters;    // acquired after the held one (when any), each learning 2 paths
    bool heldFirst;     // a filter held at the least recently used end
    size_t expectLeft;  // filters left in the bucket
  };
  const Case cases[] = {
      {"estimate equal to the limit", onePath2, 1, false, 1},
      {"one byte over", onePath2 - 1, 1, false, 0},
      {"least recently used first", onePath2 + 10, 2, false, 1},
      {"a held filter stops the walk", 0, 2, true, 3},
      {"under the default limit", Cache::kDefaultMemoryLimit, 3, false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Cache cache(&m_pool);
    cache.setMemoryLimit(c.limit);
    std::unique_ptr<Cache::Handle> held;
    if (c.heldFirst) {
      held = cache.acquire(1, 1, kInclusions, kExclusions);
    }
    for (int i = 0; i < c.idleFilters; ++i) {
      auto handle = cache.acquire(100 + i, 1, kInclusions, kExclusions);
      const std::wstring tag = std::to_wstring(i);
      cache.lookup(*handle, L"/a" + tag);
      cache.lookup(*handle, L"/b" + tag);
      cache.learnIncluded(*handle);
      handle.reset();
      cache.waitForTasks();
    }
    cache.cleanUp();
    EXPECT_EQ(cache.getFilterCount(1), c.expectLeft);
    // The newest idle filter is the last to go.
    if (c.expectLeft > 0 && c.idleFilters > 0) {
      auto newest = cache.acquire(100 + c.idleFilters - 1, 1, kInclusions, kExclusions);
      EXPECT_EQ(newest->knownIncluded().size(), 2u);
    }
    if (c.expectLeft == 0) {
      EXPECT_EQ(cache.getBucketCount(), 0u);
      EXPECT_EQ(cache.getMemoryEstimate(), 0u);
    }
  }
}

}  // namespace
}  // namespace zrmembershipfiltercache_test

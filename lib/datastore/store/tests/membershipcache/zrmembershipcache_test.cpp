/*
 * Checks how collections' membership lists are cached per bucket over a counting in-memory
 * database. A request goes from a lookup, which remembers its own answers, to the cache of the
 * path's bucket, and from there to the database; the read counter shows how far it got. Saves and
 * removals are told to the cache separately from the database write, so a test can change either
 * side alone. Sizes and limits count memberships, not bytes. Two tests hold a database read open
 * on a second thread to fix the order of a load against a save or an eviction.
 */
#include "membershipcache/zrmembershipcache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "collection/zrcollection.h"
#include "db/zrmemdatabase.h"
#include "dsid/zrdsid.h"
#include "log/zrlog.h"
#include "membershipcache/zrbucketmembershipcache.h"
#include "membershipcache/zrcachemetricprovider.h"
#include "membershipcache/zrlrucacheinfo.h"
#include "membershipcache/zrmembershiplookup.h"
#include "metric/zrcountermetric.h"
#include "metric/zrgaugemetric.h"
#include "record/zrrecord.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrwaituntil.h"
#include "util/zrclock.h"
#include "zrdatastoreobjecttypes.h"

namespace zrmembershipcache_test {
namespace {

// Counts record reads; fails them while `failing` is set; while `gate` is
// set a read, once it has read, announces itself on `entered` and waits for
// the gate before it answers.
class TestDatabase : public ZrMemDatabase {
 public:
  using ZrMemDatabase::getRecord;
  // Failed reads are counted too, as the counter goes up before the outcome is chosen. The record
  // is fetched before the wait at the gate, so a change made while the read is held does not show
  // in its answer. That is what lets a test produce an outdated load on purpose.
  ZrDatabaseStatus getRecord(const ZrPath& path, ZrDataBlock& block, ZrTxn* txn) override {
    ++reads;
    const ZrDatabaseStatus status = failing ? failStatus : ZrMemDatabase::getRecord(path, block, txn);
    if (gate) {
      entered->count_down();
      gate->wait();
    }
    return status;
  }

  // Atomic because a loader thread may raise it while the test thread owns the database object.
  std::atomic<int> reads{0};
  std::atomic<bool> failing{false};
  ZrDatabaseStatus failStatus = DBS_FAILURE;
  // Must be set whenever `gate` is, since a held read uses it unchecked. Both are plain pointers,
  // so they are set before the loading thread starts.
  std::latch* entered = nullptr;
  std::latch* gate = nullptr;
};

// The first number is the bucket: dsid(2, 1) gives /zr/2/1_1, which the cache files under bucket
// 2.
std::wstring dsid(int32_t bucket, int id) { return L"/zr/" + std::to_wstring(bucket) + L"/1_" + std::to_wstring(id); }

class ZrMembershipCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { zrRegisterDatastoreObjectTypes(); }

  // Stores a collection (or a plain datastore object) with n memberships.
  void store(const std::wstring& path, size_t n, bool collection = true, bool deleted = false) {
    ZrCollection c;
    ZrDatastoreObject plain;
    // Both kinds are filled through their common base, so a collection and a plain object differ
    // in type only, not in content.
    ZrDatastoreObject& object = collection ? static_cast<ZrDatastoreObject&>(c) : plain;
    object.setDsId(ZrDsId(path));
    object.setDeletedFlag(deleted);
    for (size_t i = 0; i < n; ++i) {
      // Ids run from 1 to n, so no two memberships of the object share a target.
      object.addMembership(L"files", ZrDsId(dsid(99, static_cast<int>(i) + 1)), static_cast<uint32_t>(i), false);
    }
    // A fatal assertion leaves only this helper; the calling test goes on and would then fail on
    // its own expectations.
    ASSERT_EQ(DBS_SUCCESS, m_db.saveRecord(ZrDsId(path), object.getRecord(), nullptr));
  }

  // Takes a new lookup on each call. A reused one would answer from its own memory and hide
  // whether the bucket cache or the database was asked.
  size_t count(const std::wstring& path) {
    auto lookup = m_cache.createLookup();
    return lookup->getMemberships(ZrDsId(path))->size();
  }

  // Tells whether an entry exists, not whether its list is held: a collection above the threshold
  // has an entry that adds nothing to the size. A bucket without a cache counts as not kept.
  bool kept(const std::wstring& path) {
    ZrBucketMembershipCache* bucket = m_cache.getBucketMembershipCache(ZrDsId(path).getBucketId());
    return bucket && bucket->hasEntry(ZrDsId(path));
  }

  // Declared before the cache, which is given a pointer to it, so that the cache is destroyed
  // first.
  TestDatabase m_db;
  ZrMembershipCache m_cache;
};

TEST_F(ZrMembershipCacheTest, TemporaryCacheReadsEveryTimeAndKeepsNothing) {
  store(dsid(1, 1), 3);
  // The arguments are the size in KB, the volume id, the database and the largest number of
  // memberships kept for one collection. A size of 0 makes the cache temporary.
  m_cache.configure(0, 7, &m_db, 100);
  EXPECT_TRUE(m_cache.isTempCache());
  EXPECT_EQ(count(dsid(1, 1)), 3u);
  EXPECT_EQ(count(dsid(1, 1)), 3u);
  EXPECT_EQ(m_db.reads, 2);

  // Being told of a save or a removal must not create an entry either, nor move the size below or
  // above 0.
  ZrCollection saved;
  saved.setDsId(ZrDsId(dsid(1, 1)));
  m_cache.onRecordSaved(saved);
  m_cache.onRecordRemoved(saved);
  EXPECT_EQ(m_cache.getCacheSize(), 0);
  EXPECT_FALSE(kept(dsid(1, 1)));
  m_cache.waitForEvictions();
  EXPECT_EQ(m_cache.getEvictionsMetric()->getValue(), 0);
}

// Entry, size and number of reads are checked together because no one of them tells the cases
// apart: a missing record and a collection above the threshold both have an entry of size 0, but
// only the first saves the second read.
TEST_F(ZrMembershipCacheTest, WhatIsKept) {
  struct Case {
    const char* name;
    size_t memberships;
    bool collection;
    bool present;
    bool deleted;
    bool expectKept;
    int64_t expectSize;
    int expectReadsForTwoRequests;
  };
  // With a threshold of 4, four memberships are held and the second request needs no read. With
  // five, the entry remains without its list, so the size is 0 and both requests read. A missing
  // or deleted record is remembered as an empty answer, while a non-collection gets no entry at
  // all.
  const Case cases[] = {
      {"collection at the threshold", 4, true, true, false, true, 4, 1},
      {"collection above the threshold", 5, true, true, false, true, 0, 2},
      {"non-collection", 3, false, true, false, false, 0, 2},
      {"missing record", 0, true, false, false, true, 0, 1},
      {"deleted record", 3, true, true, true, true, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new database and cache per case start the read count and the size at 0.
    TestDatabase db;
    ZrMembershipCache cache;
    cache.configure(100, 1, &db, 4);
    const std::wstring path = dsid(2, 1);
    if (c.present) {
      ZrCollection collection;
      ZrDatastoreObject plain;
      ZrDatastoreObject& object = c.collection ? static_cast<ZrDatastoreObject&>(collection) : plain;
      object.setDsId(ZrDsId(path));
      object.setDeletedFlag(c.deleted);
      for (size_t i = 0; i < c.memberships; ++i) {
        object.addMembership(L"v", ZrDsId(dsid(9, static_cast<int>(i) + 1)), 0, false);
      }
      ASSERT_EQ(DBS_SUCCESS, db.saveRecord(ZrDsId(path), object.getRecord(), nullptr));
    }
    // The deleted record is stored with its 3 memberships, yet must be answered as having none.
    const size_t expectCount = c.present && !c.deleted ? c.memberships : 0;
    for (int i = 0; i < 2; ++i) {
      auto lookup = cache.createLookup();
      EXPECT_EQ(lookup->getMemberships(ZrDsId(path))->size(), expectCount);
    }
    EXPECT_EQ(db.reads, c.expectReadsForTwoRequests);
    EXPECT_EQ(cache.getBucketMembershipCache(2)->hasEntry(ZrDsId(path)), c.expectKept);
    EXPECT_EQ(cache.getCacheSize(), c.expectSize);
  }
}

TEST_F(ZrMembershipCacheTest, LookupRemembersItsAnswers) {
  store(dsid(1, 1), 2);
  m_cache.configure(100, 1, &m_db, 100);
  auto lookup = m_cache.createLookup();
  ZrMembershipList first = lookup->getMemberships(ZrDsId(dsid(1, 1)));
  // Another lookup loads it from the bucket cache without a second read.
  EXPECT_EQ(count(dsid(1, 1)), 2u);
  // The record changes; this lookup still answers from its own memory.
  ZrCollection changed;
  changed.setDsId(ZrDsId(dsid(1, 1)));
  // Only the cache is told; the database still holds two memberships. The later count of 0 with
  // the read total still at 1 therefore shows that the entry was updated from the object passed
  // in, not by reading again.
  m_cache.onRecordSaved(changed);
  EXPECT_EQ(lookup->getMemberships(ZrDsId(dsid(1, 1))), first);
  EXPECT_EQ(first->size(), 2u);
  EXPECT_EQ(count(dsid(1, 1)), 0u);
  EXPECT_EQ(m_db.reads, 1);
}

// A load reads the database without holding its bucket (a query asks the
// cache while it holds the database's lock); a collection saved or removed
// meanwhile leaves no entry older than the database.
TEST_F(ZrMembershipCacheTest, ALoadLetsSavesInAndKeepsNothingOlderThanThem) {
  for (bool removed : {false, true}) {
    SCOPED_TRACE(removed ? "removed during the read" : "saved during the read");
    TestDatabase db;
    ZrMembershipCache cache;
    ZrCollection collection;
    collection.setDsId(ZrDsId(dsid(1, 1)));
    collection.addMembership(L"v", ZrDsId(dsid(1, 2)), 0, false);
    ASSERT_EQ(DBS_SUCCESS, db.saveRecord(ZrDsId(dsid(1, 1)), collection.getRecord(), nullptr));
    cache.configure(100, 1, &db, 100);
    std::latch entered(1);
    std::latch gate(1);
    db.entered = &entered;
    db.gate = &gate;
    auto loader =
        std::async(std::launch::async, [&] { return cache.createLookup()->getMemberships(ZrDsId(dsid(1, 1))); });
    // From here the load has its old record with one membership and is stopped before it can hand
    // it to the cache.
    entered.wait();

    // The collection changes in the database while the load reads it.
    ZrCollection changed;
    changed.setDsId(ZrDsId(dsid(1, 1)));
    changed.addMembership(L"v", ZrDsId(dsid(1, 3)), 0, false);
    changed.addMembership(L"v", ZrDsId(dsid(1, 4)), 0, false);
    if (removed) {
      ASSERT_EQ(DBS_SUCCESS, db.remove(ZrDsId(dsid(1, 1)), nullptr));
    } else {
      ASSERT_EQ(DBS_SUCCESS, db.saveRecord(ZrDsId(dsid(1, 1)), changed.getRecord(), nullptr));
    }
    // Told from a thread of its own, so that a call blocked by the load shows up as a timeout
    // below instead of hanging the test.
    auto told = std::async(std::launch::async, [&] {
      if (removed) {
        cache.onRecordRemoved(changed);
      } else {
        cache.onRecordSaved(changed);
      }
    });
    const bool passed = zrtest::waitUntil(
        [&] { return told.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, std::chrono::seconds(10));
    // Opened before the result is checked, whatever it was: the loader, and a notice stuck behind
    // it, can finish only after this.
    gate.count_down();
    told.get();
    EXPECT_TRUE(passed) << "the save waited for the load's read of the database";
    // The load may still answer its caller with the one membership it read; it just must not leave
    // that answer in the cache.
    EXPECT_EQ(loader.get()->size(), 1u);
    // The next read must not count down a latch that is already at zero, and both latches end with
    // this pass of the loop.
    db.entered = nullptr;
    db.gate = nullptr;

    // The next lookup answers what the database holds now, and keeps it.
    const size_t now = removed ? 0u : 2u;
    EXPECT_EQ(cache.createLookup()->getMemberships(ZrDsId(dsid(1, 1)))->size(), now);
    EXPECT_TRUE(cache.getBucketMembershipCache(1)->hasEntry(ZrDsId(dsid(1, 1))));
    // The total must match the new list, 2 or 0; the outdated load's single membership must not
    // have been added.
    EXPECT_EQ(cache.getCacheSize(), static_cast<int64_t>(now));
  }
}

TEST_F(ZrMembershipCacheTest, FailedReadIsReportedAndNeverKept) {
  for (bool temporary : {false, true}) {
    SCOPED_TRACE(temporary ? "temporary" : "kept");
    TestDatabase db;
    ZrMembershipCache cache;
    ZrCollection collection;
    collection.setDsId(ZrDsId(dsid(3, 1)));
    collection.addMembership(L"v", ZrDsId(dsid(3, 2)), 0, false);
    ASSERT_EQ(DBS_SUCCESS, db.saveRecord(ZrDsId(dsid(3, 1)), collection.getRecord(), nullptr));
    cache.configure(temporary ? 0 : 100, 1, &db, 100);

    for (ZrDatabaseStatus status : {DBS_FAILURE, DBS_NOT_OPEN}) {
      db.failing = true;
      db.failStatus = status;
      auto lookup = cache.createLookup();
      // A failed read throws rather than giving an empty list, which a caller could not tell from
      // a collection without memberships.
      EXPECT_THROW(lookup->getMemberships(ZrDsId(dsid(3, 1))), ZrMembershipReadException);
      EXPECT_EQ(cache.getCacheSize(), 0);
      if (!temporary) {
        EXPECT_FALSE(cache.getBucketMembershipCache(3)->hasEntry(ZrDsId(dsid(3, 1))));
      }
      // The same lookup tries again once the database reads.
      db.failing = false;
      // The failure is not remembered by the lookup, unlike an answer.
      EXPECT_EQ(lookup->getMemberships(ZrDsId(dsid(3, 1)))->size(), 1u);
      if (!temporary) {
        ASSERT_TRUE(cache.getBucketMembershipCache(3)->hasEntry(ZrDsId(dsid(3, 1))));
        // Without this the second status would be answered from the entry and never reach the
        // failing database. It also has to give back the entry's size, as the next round expects 0
        // again.
        cache.getBucketMembershipCache(3)->remove(ZrDsId(dsid(3, 1)));
      }
    }
  }
}

TEST_F(ZrMembershipCacheTest, UndefinedBucketAndUnopenedCache) {
  zrtest::LogCapture lookupLog(zrGetLogger(L"datastore.membership_lookup"), ZR_LOG_ERROR);
  zrtest::LogCapture cacheLog(zrGetLogger(L"datastore.membership_cache"), ZR_LOG_ERROR);
  // Before configure there are no bucket caches: the answer is null, with one error in the cache's
  // log.
  EXPECT_EQ(m_cache.getBucketMembershipCache(4), nullptr);
  m_cache.configure(100, 1, &m_db, 100);
  // A path outside any bucket gives an empty list and an error in the lookup's log, without a
  // database read.
  EXPECT_EQ(count(L"/elsewhere/1"), 0u);
  EXPECT_EQ(m_db.reads, 0);
  ASSERT_EQ(lookupLog.lines().size(), 1u);
  EXPECT_NE(lookupLog.lines()[0].find(L"getMemberships: undefined bucket. dsId = /elsewhere/1"), std::wstring::npos);
  ASSERT_EQ(cacheLog.lines().size(), 1u);
  EXPECT_NE(cacheLog.lines()[0].find(L"getBucketMembershipCache: cache not yet opened"), std::wstring::npos);
}

TEST_F(ZrMembershipCacheTest, SavesAndRemovalsKeepTheSizeCurrent) {
  store(dsid(1, 1), 3);
  store(dsid(1, 2), 1, false);
  m_cache.configure(100, 1, &m_db, 4);
  // Only this collection is loaded, so it alone has an entry when the steps begin.
  EXPECT_EQ(count(dsid(1, 1)), 3u);
  EXPECT_EQ(m_cache.getCacheSize(), 3);

  struct Step {
    const char* name;
    std::wstring path;
    size_t memberships;
    bool collection;
    bool remove;
    int64_t expectSize;
    bool expectKept;
  };
  // Each step builds on the one before, and expectSize is the total of the whole cache. The first
  // collection goes from 3 to 4, to 0 when five exceed the threshold of 4, and back to 2 because
  // its entry had stayed. The next two steps leave the 2 untouched, and the removal takes it to 0
  // along with the entry.
  const Step steps[] = {
      {"more memberships", dsid(1, 1), 4, true, false, 4, true},
      {"above the threshold", dsid(1, 1), 5, true, false, 0, true},
      {"back within it", dsid(1, 1), 2, true, false, 2, true},
      {"not kept: no entry to update", dsid(1, 3), 2, true, false, 2, false},
      {"non-collection ignored", dsid(1, 2), 1, false, true, 2, false},
      {"removed", dsid(1, 1), 0, true, true, 0, false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    ZrCollection collection;
    ZrDatastoreObject plain;
    ZrDatastoreObject& object = s.collection ? static_cast<ZrDatastoreObject&>(collection) : plain;
    object.setDsId(ZrDsId(s.path));
    for (size_t i = 0; i < s.memberships; ++i) {
      object.addMembership(L"v", ZrDsId(dsid(9, static_cast<int>(i) + 1)), 0, false);
    }
    if (s.remove) {
      m_cache.onRecordRemoved(object);
    } else {
      m_cache.onRecordSaved(object);
    }
    EXPECT_EQ(m_cache.getCacheSize(), s.expectSize);
    EXPECT_EQ(m_cache.getSizeMetric()->getValue(), s.expectSize);
    EXPECT_EQ(kept(s.path), s.expectKept);
  }
}

TEST_F(ZrMembershipCacheTest, EvictionEmptiesLeastRecentlyUsedBuckets) {
  struct Case {
    const char* name;
    std::vector<std::pair<int32_t, size_t>> loads;  // bucket, memberships, in order
    int64_t expectSize;
    int64_t expectEvicted;
    std::vector<int32_t> expectEmptied;
  };
  // An eviction aims to free a fifth of the current size, rounded down, and empties whole buckets
  // until it has. It does not aim for the limit: in the second case 14 - 3 leaves 11, still above
  // 10, and that is accepted.
  const Case cases[] = {
      // 11 > 10: an eviction of 11 / 5 = 2 empties the only bucket.
      {"one bucket", {{1, 11}}, 0, 11, {1}},
      // 3 + 11 > 10: 14 / 5 = 2, met by the older bucket alone.
      {"older bucket first", {{1, 3}, {2, 11}}, 11, 3, {1}},
      // 1 + 1 + 9 > 10: 11 / 5 = 2 needs the two older buckets.
      {"as many as needed", {{1, 1}, {2, 1}, {3, 9}}, 9, 2, {1, 2}},
      // 10 is not above the limit.
      {"at the limit", {{1, 10}}, 10, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDatabase db;
    ZrMembershipCache cache;
    cache.configure(1, 5, &db, 100);
    EXPECT_EQ(cache.getMaxCacheSize(), 10);
    int id = 0;
    for (const auto& [bucket, n] : c.loads) {
      ZrCollection collection;
      const std::wstring path = dsid(bucket, ++id);
      collection.setDsId(ZrDsId(path));
      for (size_t i = 0; i < n; ++i) {
        collection.addMembership(L"v", ZrDsId(dsid(9, static_cast<int>(i) + 1)), 0, false);
      }
      ASSERT_EQ(DBS_SUCCESS, db.saveRecord(ZrDsId(path), collection.getRecord(), nullptr));
      auto lookup = cache.createLookup();
      EXPECT_EQ(lookup->getMemberships(ZrDsId(path))->size(), n);
      // Lets an eviction set off by this load end before the next load changes the size and the
      // order of use.
      cache.waitForEvictions();
    }
    EXPECT_EQ(cache.getCacheSize(), c.expectSize);
    EXPECT_EQ(cache.getSizeMetric()->getValue(), c.expectSize);
    // Whole KB, rounded down: 11 memberships show as 1, and 9 as 0.
    EXPECT_EQ(cache.getSizeKbMetric()->getValue(), c.expectSize / 10);
    EXPECT_EQ(cache.getEvictionsMetric()->getValue(), c.expectEvicted == 0 ? 0 : 1);
    EXPECT_EQ(cache.getEvictedSizeMetric()->getValue(), c.expectEvicted);
    for (const auto& [bucket, n] : c.loads) {
      const bool emptied = std::count(c.expectEmptied.begin(), c.expectEmptied.end(), bucket) != 0;
      // An emptied bucket keeps its cache object, now of size 0, so the pointer stays usable. Each
      // bucket was given one collection, so an untouched one still holds n.
      EXPECT_EQ(cache.getBucketMembershipCache(bucket)->size(), emptied ? 0u : n) << "bucket " << bucket;
    }
  }
}

TEST_F(ZrMembershipCacheTest, EvictionSkipsABusyBucketAndStopsAfterOneRound) {
  store(dsid(1, 1), 2);
  // The limit is far above the two memberships used here, so the only eviction is the one the test
  // calls for.
  m_cache.configure(100, 1, &m_db, 100);
  std::latch entered(1);
  std::latch gate(1);
  m_db.entered = &entered;
  m_db.gate = &gate;
  // A load still reading has kept nothing yet: the only bucket frees
  // nothing, and the eviction ends after one round.
  auto loader = std::async(std::launch::async, [this] { return count(dsid(1, 1)); });
  entered.wait();

  zrtest::LogCapture log(zrGetLogger(L"datastore.membership_cache"), ZR_LOG_ERROR);
  m_cache.evictCache(5);
  // Opened only after the eviction has returned, which proves that it did not wait for the load.
  gate.count_down();
  EXPECT_EQ(loader.get(), 2u);

  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find(L"evictCache: unable to evict enough cache within one round."), std::wstring::npos);
  EXPECT_EQ(m_cache.getEvictedSizeMetric()->getValue(), 0);
  // A round that frees nothing still counts as an eviction. The load then keeps its two
  // memberships as usual.
  EXPECT_EQ(m_cache.getEvictionsMetric()->getValue(), 1);
  EXPECT_EQ(m_cache.getCacheSize(), 2);
}

TEST_F(ZrMembershipCacheTest, EvictionIntervalAverageAndSizeClamp) {
  ZrManualClock clock;
  // In force before the cache exists, so that its intervals are measured on the manual clock
  // alone.
  ZrClock::ScopedOverride useClock(clock);
  ZrMembershipCache cache;
  cache.configure(1, 6, &m_db, 100);
  {
    zrtest::LogCapture log(zrGetLogger(L"datastore.membership_cache"), ZR_LOG_ERROR);
    cache.evictCache(3);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find(L"evictCache: cannot find LRU bucket"), std::wstring::npos);
  }
  EXPECT_EQ(cache.getAvgEvictionMetric()->getValue(), 0);
  clock.advance(std::chrono::minutes(4));
  cache.evictCache(0);
  EXPECT_EQ(cache.getAvgEvictionMetric()->getValue(), 2);  // (0 + 4) / 2
  // The interval runs from the previous eviction, so this one is 8 minutes and not the 12 since
  // the start. The new average weighs the old one by the evictions before it.
  clock.advance(std::chrono::minutes(8));
  cache.evictCache(0);
  EXPECT_EQ(cache.getAvgEvictionMetric()->getValue(), 4);  // (8 + 2 * 2) / 3
  EXPECT_EQ(cache.getEvictionsMetric()->getValue(), 3);

  zrtest::LogCapture log(zrGetLogger(L"datastore.membership_cache"), ZR_LOG_ERROR);
  // The size is held at 0 instead of going negative, and the logged size is the one before the
  // change.
  cache.sizeChanged(-5);
  EXPECT_EQ(cache.getCacheSize(), 0);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find(L"new cache size is negative. m_cacheSize = 0, sizeChanged = -5"), std::wstring::npos);
}

TEST_F(ZrMembershipCacheTest, MetricsLeaveTheProviderWithTheirCache) {
  auto paths = [] {
    std::vector<std::wstring> out;
    for (ZrMetric* metric : ZrCacheMetricProvider::instance().getMetrics()) {
      // Matches only at position 0, a prefix test. The volume id is used by this test alone, which
      // keeps other caches' metrics in the shared provider out of the list.
      if (metric->getPath().getPath().rfind(L"/volume/4242/", 0) == 0) {
        out.push_back(metric->getPath().getPath());
      }
    }
    return out;
  };
  {
    ZrMembershipCache cache;
    cache.configure(1, 4242, &m_db, 100);
    const std::vector<std::wstring> expected = {L"/volume/4242/cache/size", L"/volume/4242/cache/size_kb",
                                                L"/volume/4242/cache/num_evictions", L"/volume/4242/cache/evicted_size",
                                                L"/volume/4242/cache/avg_eviction_time_minutes"};
    EXPECT_EQ(paths(), expected);
    // Configuring again for the same volume must replace the five metrics, not register five more
    // beside them.
    cache.configure(2, 4242, &m_db, 100);
    EXPECT_EQ(paths().size(), 5u);
  }
  // The cache has been destroyed by now; a metric left behind would be a pointer to an object that
  // no longer exists.
  EXPECT_TRUE(paths().empty());
}

}  // namespace
}  // namespace zrmembershipcache_test

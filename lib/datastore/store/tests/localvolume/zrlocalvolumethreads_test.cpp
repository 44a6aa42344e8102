// The local volume's locks across threads: a volume operation excludes readers
// and the writers of its bucket, and counters stay exact under concurrent
// increments on every store. The memory and SQLite suites run under
// ThreadSanitizer; the Berkeley DB suite does not (the library's own locks,
// built without it, are reported).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "db/zrdatabasestatus.h"
#include "db/zrtxn.h"
#include "dsobject/zrdatastoreobject.h"
#include "localvolume/zrlocalvolume.h"
#include "localvolume/zrlocalvolumelock.h"
#include "localvolume/zrlocalvolumetestsupport.h"
#include "localvolume/zrvolumeoperation.h"
#include "response/zrdatastorecounter.h"
#include "task/zrclosuretask.h"
#include "task/zrtaskgroup.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrthreadedsuite.h"
#include "test_support/zrwaituntil.h"

namespace zrlocalvolumethreads_test {
namespace {

using namespace zrlocalvolumetest;

constexpr auto kBound = std::chrono::seconds(20);

template <class Store>
class ThreadsTest : public testing::Test {
 protected:
  void SetUp() override {
    prepareTypes();
    std::unique_ptr<ZrDatabase> db = m_store.create();
    seed<Store>(*db, {{volumeInfoPath(), volumeInfo(7, 12000, 32).getRecord()}});
    m_rig.build(std::move(db), 7, false);
    m_rig.volume->open();
  }
  void TearDown() override { m_rig.volume->close(); }

  ZrLocalVolume& volume() { return *m_rig.volume; }

  Store m_store;
  VolumeRig m_rig;
};

// Berkeley DB keeps a record per thread that wrote; leak checks look away
// from what the test's own threads allocate on that store.
template <class Store>
struct ThreadLeakPause {};
template <>
struct ThreadLeakPause<BdbStore> {
  zrtest::ScopedBdbMvccLeak pause;
};

template <class Store>
void concurrentIncrementsAreExact(ZrLocalVolume& volume) {
  const ZrDsId path(L"/zr/3/shared");
  std::unique_ptr<ZrDatastoreCounter> counter;
  ASSERT_EQ(ZrVolume::OK, volume.incrCounter(superUser(), path, 0, 1, counter));  // created at 0

  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      [[maybe_unused]] ThreadLeakPause<Store> pause;
      for (int i = 0; i < kEach; ++i) {
        std::unique_ptr<ZrDatastoreCounter> mine;
        if (volume.incrCounter(superUser(), path, 0, 1, mine) != ZrVolume::OK) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(0, failures.load());
  ASSERT_EQ(ZrVolume::OK, volume.incrCounterIfEqual(superUser(), path, 0, -1, 0, counter));
  EXPECT_EQ(kThreads * kEach, counter->getValue());
}

template <class Store>
void writeScopeHoldsBackReadersAndWriters(ZrLocalVolume& volume) {
  std::atomic<bool> released{false};
  auto scope = std::make_unique<ZrVolumeOperation>(volume, 3, superUser(), 0, L"test", 0);

  // A reader gets in only after the scope ends, unless the database locks
  // itself (then the guard takes nothing).
  auto reader = std::async(std::launch::async, [&] {
    [[maybe_unused]] ThreadLeakPause<Store> pause;
    ZrLocalVolumeLock guard(volume, ZrLocalVolumeLock::Side::kRead, 0);
    return std::make_pair(guard.isHeld(), released.load());
  });
  // A writer of the same bucket always waits for it.
  auto sameBucket = std::async(std::launch::async, [&] {
    [[maybe_unused]] ThreadLeakPause<Store> pause;
    ZrVolumeOperation second(volume, 3, superUser(), 0, L"second", 0);
    return released.load();
  });
  if (volume.needsVolumeLock()) {
    ASSERT_TRUE(zrtest::waitUntil([&] { return volume.getPriorityMutex().getWaitingReaders(0) == 1; }));
    EXPECT_EQ(std::future_status::timeout, reader.wait_for(std::chrono::seconds(0)));
  } else {
    // Readers of a self-locking database pass; so do writers of another
    // bucket.
    ASSERT_EQ(std::future_status::ready, reader.wait_for(kBound));
    auto otherBucket = std::async(std::launch::async, [&] {
      [[maybe_unused]] ThreadLeakPause<Store> pause;
      ZrVolumeOperation other(volume, 4, superUser(), 0, L"other", 0);
      return released.load();
    });
    ASSERT_EQ(std::future_status::ready, otherBucket.wait_for(kBound));
    EXPECT_FALSE(otherBucket.get());
  }
  released = true;
  scope.reset();

  ASSERT_EQ(std::future_status::ready, reader.wait_for(kBound));
  ASSERT_EQ(std::future_status::ready, sameBucket.wait_for(kBound));
  const auto [held, readerAfterRelease] = reader.get();
  EXPECT_EQ(volume.needsVolumeLock(), held);
  EXPECT_EQ(volume.needsVolumeLock(), readerAfterRelease);
  EXPECT_TRUE(sameBucket.get());
}

// Live queries resume from the highest change id they passed on, so a write
// must offer its changes before any other write, of any bucket, takes the
// next id. A store without a volume lock keeps that by its one write
// connection, held from the transaction's start until the scope ends.
template <class Store>
void writesOfOtherBucketsTakeIdsOnlyAfterTheOfferBefore(ZrLocalVolume& volume) {
  zrtest::LogCapture pool(zrGetLogger(L"datastore.sqlite.pool"), ZR_LOG_DEBUG1);
  std::promise<int64_t> firstTaken;
  std::promise<void> release;
  std::atomic<bool> offered{false};
  auto first = std::async(std::launch::async, [&] {
    [[maybe_unused]] ThreadLeakPause<Store> pause;
    ZrVolumeOperation scope(volume, 3, superUser(), 0, L"first", 0);
    if (!volume.beginTransaction(scope)) {
      firstTaken.set_value(0);
      return;
    }
    volume.getStateLock().assertReaderHeld();
    const int64_t id = volume.atomicIncChid(scope.getTxn());
    EXPECT_EQ(DBS_SUCCESS, scope.getTxn()->commit());
    firstTaken.set_value(id);
    // Where a write offers its changes: after the commit, in its scope.
    release.get_future().wait();
    offered = true;
  });
  const int64_t firstId = firstTaken.get_future().get();
  ASSERT_NE(0, firstId);
  auto second = std::async(std::launch::async, [&] {
    [[maybe_unused]] ThreadLeakPause<Store> pause;
    ZrVolumeOperation scope(volume, 4, superUser(), 0, L"second", 0);
    if (!volume.beginTransaction(scope)) return std::make_pair(int64_t{0}, false);
    volume.getStateLock().assertReaderHeld();
    const int64_t id = volume.atomicIncChid(scope.getTxn());
    const bool offeredBefore = offered.load();
    EXPECT_EQ(DBS_SUCCESS, scope.getTxn()->commit());
    return std::make_pair(id, offeredBefore);
  });
  // The second write waits for the first (or, were it let through, ends).
  const bool settled = zrtest::waitUntil(
      [&] {
        const bool waiting = volume.needsVolumeLock()
                                 ? volume.getPriorityMutex().getWaitingWriters(0) == 1
                                 : zrtest::anyLineContains(pool.lines(), L"waiting for connection");
        return waiting || second.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
      },
      kBound);
  release.set_value();
  ASSERT_TRUE(settled);
  ASSERT_EQ(std::future_status::ready, first.wait_for(kBound));
  ASSERT_EQ(std::future_status::ready, second.wait_for(kBound));
  first.get();
  const auto [secondId, offeredBefore] = second.get();
  EXPECT_GT(secondId, firstId);
  EXPECT_TRUE(offeredBefore);
}

using ZrLocalVolumeThreadsMemTest = ThreadsTest<MemStore>;
using ZrLocalVolumeThreadsSqliteTest = ThreadsTest<SqliteStore>;
using ZrLocalVolumeBdbThreadsTest = ThreadsTest<BdbStore>;

ZR_THREADED_SUITE(ZrLocalVolumeThreadsMemTest);

TEST_F(ZrLocalVolumeThreadsMemTest, ConcurrentIncrementsOfOneCounterAreExact) {
  concurrentIncrementsAreExact<MemStore>(volume());
}
TEST_F(ZrLocalVolumeThreadsMemTest, AVolumeOperationHoldsBackReadersAndWritersOfItsBucket) {
  writeScopeHoldsBackReadersAndWriters<MemStore>(volume());
}
TEST_F(ZrLocalVolumeThreadsMemTest, WritesOfOtherBucketsTakeChangeIdsOnlyAfterTheOfferBefore) {
  writesOfOtherBucketsTakeIdsOnlyAfterTheOfferBefore<MemStore>(volume());
}
ZR_THREADED_SUITE(ZrLocalVolumeThreadsSqliteTest);

TEST_F(ZrLocalVolumeThreadsSqliteTest, ConcurrentIncrementsOfOneCounterAreExact) {
  concurrentIncrementsAreExact<SqliteStore>(volume());
}
TEST_F(ZrLocalVolumeThreadsSqliteTest, AVolumeOperationHoldsBackReadersAndWritersOfItsBucket) {
  writeScopeHoldsBackReadersAndWriters<SqliteStore>(volume());
}
TEST_F(ZrLocalVolumeThreadsSqliteTest, WritesOfOtherBucketsTakeChangeIdsOnlyAfterTheOfferBefore) {
  writesOfOtherBucketsTakeIdsOnlyAfterTheOfferBefore<SqliteStore>(volume());
}
ZR_THREADED_SUITE(ZrLocalVolumeBdbThreadsTest);

TEST_F(ZrLocalVolumeBdbThreadsTest, ConcurrentIncrementsOfOneCounterAreExact) {
  concurrentIncrementsAreExact<BdbStore>(volume());
}
TEST_F(ZrLocalVolumeBdbThreadsTest, AVolumeOperationHoldsBackReadersAndWritersOfItsBucket) {
  writeScopeHoldsBackReadersAndWriters<BdbStore>(volume());
}
TEST_F(ZrLocalVolumeBdbThreadsTest, WritesOfOtherBucketsTakeChangeIdsOnlyAfterTheOfferBefore) {
  writesOfOtherBucketsTakeIdsOnlyAfterTheOfferBefore<BdbStore>(volume());
}

// A server over SQLite, whose writes of different buckets do not exclude
// each other's readers.
class ZrLocalVolumeServerThreadsSqliteTest : public testing::Test {
 protected:
  void SetUp() override { prepareTypes(); }

  SqliteStore m_store;
  VolumeRig m_rig;
};

ZR_THREADED_SUITE(ZrLocalVolumeServerThreadsSqliteTest);

// A bucket's change id answered while a write of the bucket holds the next
// id uncommitted would let a client mark itself past that write's records.
TEST_F(ZrLocalVolumeServerThreadsSqliteTest, BucketChangeIdIsNotAnsweredWithAnIdOfAWriteUnderWay) {
  ZrLocalVolume& volume = openSeeded(m_rig, m_store, 7, true, {});
  std::promise<int64_t> taken;
  std::promise<void> release;
  std::atomic<bool> committed{false};
  auto writer = std::async(std::launch::async, [&] {
    ZrVolumeOperation scope(volume, 3, superUser(), 0, L"write", 0);
    if (!volume.beginTransaction(scope)) {
      taken.set_value(0);
      return;
    }
    volume.getStateLock().assertReaderHeld();
    taken.set_value(volume.atomicIncChid(scope.getTxn()));
    release.get_future().wait();
    committed = scope.getTxn()->commit() == DBS_SUCCESS;
  });
  const int64_t changeId = taken.get_future().get();
  ASSERT_NE(0, changeId);

  zrtest::LogCapture capture(volumeLog(), ZR_LOG_DEBUG1);
  auto asker = std::async(std::launch::async, [&] {
    const int64_t answer = volume.getBucketChangeId(superUser(), 3);
    return std::make_pair(answer, committed.load());
  });
  // The write ends once the question is under way.
  ASSERT_TRUE(zrtest::waitUntil(
      [&] { return zrtest::anyLineContains(capture.lines(), L"getBucketChangeId bucket 3 via auth token"); }, kBound));
  release.set_value();
  ASSERT_EQ(std::future_status::ready, writer.wait_for(kBound));
  writer.get();
  ASSERT_EQ(std::future_status::ready, asker.wait_for(kBound));
  const auto [answer, committedFirst] = asker.get();
  EXPECT_TRUE(committed.load());
  // The id is answered only once its write has committed.
  EXPECT_EQ(changeId, answer);
  EXPECT_TRUE(committedFirst);
  volume.close();
}

// A server save's follow-up runs on the volume's own pool and saves to the
// volume: a close while one runs lets it finish instead of waiting for it
// with the volume's state held, where the follow-up's save waits too.
TEST_F(ZrLocalVolumeServerThreadsSqliteTest, ACloseWhileAFollowUpSavesLetsTheSaveFinish) {
  ZrLocalVolume& volume = openSeeded(m_rig, m_store, 7, true, {});
  ZrTaskGroup* followUps = nullptr;
  {
    ZrReaderLock state(volume.getStateLock());
    followUps = volume.getServerTaskGroup();
  }
  auto* pool = dynamic_cast<ZrThreadTaskManager*>(followUps->getTaskManager());
  ASSERT_NE(nullptr, pool);
  std::promise<void> running;
  std::atomic<int32_t> saved{ZrVolume::ERROR - 1};
  ZrClosureTask::post(followUps, [&] {
    running.set_value();
    // Until the close has begun: its pool stopping, or its state taken.
    (void)zrtest::waitUntil(
        [&] {
          if (!pool->isStarted()) return true;
          if (!volume.getStateLock().try_lock_shared()) return true;
          volume.getStateLock().unlock_shared();
          return false;
        },
        kBound);
    ZrDatastoreObject object;
    object.setDsId(ZrDsId(L"/zr/3/after"));
    ZrRecord record = object.getRecord();
    saved = volume.saveRecord(superUser(), record, 0);
  });
  running.get_future().wait();
  auto closing = std::async(std::launch::async, [&] { volume.close(); });
  ASSERT_EQ(std::future_status::ready, closing.wait_for(kBound)) << "the close waits for the follow-up's save";
  closing.get();
  EXPECT_EQ(ZrVolume::OK, saved.load());
}

}  // namespace
}  // namespace zrlocalvolumethreads_test

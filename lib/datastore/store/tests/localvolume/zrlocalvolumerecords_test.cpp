// The local volume's record reads, DsId reservations and removals, single
// and batched, on the three stores; the retry loops, failing flushes and
// commits on a scripted memory database.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "db/zrtxn.h"
#include "localvolume/zrlocalvolume.h"
#include "localvolume/zrlocalvolumetestsupport.h"
#include "localvolume/zrqueryresultcache.h"
#include "localvolume/zrvolumemetricaggregator.h"
#include "log/zrlog.h"
#include "metric/zrcountermetric.h"
#include "object/zrobjectmanager.h"
#include "object/zrrecordaccess.h"
#include "platform/zrmutex.h"
#include "query/zrquery.h"
#include "query/zrquerytestsession.h"
#include "query/zrtestop.h"
#include "response/zrdatastoreresponselistener.h"
#include "task/zrtaskgroup.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrcapturingappender.h"
#include "text/zrunicode.h"
#include "volume/zrbucketaccess.h"
#include "volume/zrresourcemetrics.h"
#include "volume/zrvolumeexception.h"

namespace zrlocalvolumerecords_test {
namespace {

using namespace zrlocalvolumetest;
using Events = std::vector<std::wstring>;

// Also shows up in reserved DsIds: ReserveDsIdNeedsTheSuperUserRole expects leaves that start with
// "7_", so changing this number means changing that test.
constexpr uint32_t kVolumeId = 7;
// The bucket of the rig's logged-in user ("alice", 12) and another one.
constexpr int32_t kOwnBucket = 12;
constexpr int32_t kOtherBucket = 5;
constexpr ZrQuery::NotifyMask kLiveSavesAndRemovals = 0x80 | 0x2;

// For example, at(12, L"1_1") is "/zr/12/1_1". The bucket number is the second path element, and
// the access and batch tests depend on it.
ZrDsId at(int32_t bucket, const std::wstring& leaf) { return ZrDsId(L"/zr/" + std::to_wstring(bucket) + L"/" + leaf); }

ZrDsId quotaPath(int32_t bucket) {
  // The path comes from the DsId manager instead of being spelled out, so seeding, pendingUsage
  // and the expected events all use one and the same place.
  ZrDsId path;
  ZrDsIdManager::instance()->getQuotaDsId(path, bucket);
  return path;
}

ZrDsId lockPath(int32_t bucket) {
  ZrDsId path;
  ZrDsIdManager::instance()->getLockDsId(path, bucket);
  return path;
}

// A plain stored object; deleted records carry "fs" as given.
ZrRecord plain(const ZrDsId& path, bool deleted = false, bool fullySynced = false, uint32_t accessFlags = 15) {
  ZrDatastoreObject object;
  object.setDsId(path);
  object.setChangeId(5);
  object.setDeletedFlag(deleted);
  object.setFullySynced(fullySynced);
  // The tests lean on four values. With 15 the owner may read and remove; 8 denies the owner a
  // read; 4 denies the owner a removal; and with 12 a removal drops the record outright instead of
  // leaving a tombstone.
  object.setAccessFlags(accessFlags);
  return object.getRecord();
}

// A file group whose head version "v1" holds size bytes not yet on the
// server ("pending_file_storage").
ZrRecord fileGroup(const ZrDsId& path, int64_t size, bool deleted = false) {
  ZrRecord record = plain(path, deleted);
  record.setObjectTypePath(L"ZrFileGroup.ZrDatastoreObject", false);
  // Must match the key under which the version is put into "global_map" below, since this is how
  // the head version is named.
  ZrRecordAccess::setUtf8(record, "last_key", "v1", ZrRecordAccess::kKeepFlags);
  ZrRecord version;
  version.setObjectTypePath(L"ZrFileInfo", false);
  ZrRecordAccess::setInt64(version, "total_size", size, ZrRecordAccess::kKeepFlags);
  // This makes the size count as pending usage: removing a live group of 2000 bytes from a bucket
  // with 5000 pending leaves 3000.
  ZrRecordAccess::setBool(version, "present_on_server", false, ZrRecordAccess::kKeepFlags);
  ZrRecord versions;
  // The nested records are filled from the inside out, version before map and map before record,
  // so each is complete when it is handed to setRecord.
  versions.getField("v1").setRecord(version, ZrRecordAccess::kKeepFlags);
  record.getField("global_map").setRecord(versions, ZrRecordAccess::kKeepFlags);
  return record;
}

// The bucket's quota record with usage bytes pending.
ZrRecord quota(int32_t bucket, int64_t pending) {
  ZrResourceMetrics metrics;
  metrics.setDsId(quotaPath(bucket));
  metrics.setQuota(1'000'000);
  // Usage is kept per resource type. The fixture's pendingUsage reads this same entry back, so a
  // removal's effect is the difference from the pending value given here.
  metrics.getResourceMap()[getResourceKey(ZrResourceType::kPendingFileStorage)] = ZrResourceRecord(-1, pending, 0);
  return metrics.getRecord();
}

ZrRecord bucketLock(int32_t bucket, bool writable) {
  ZrBucketAccess access;
  access.setDsId(lockPath(bucket));
  // With false, a server volume answers removals in the bucket with WRITE_DISABLED until this
  // record itself is removed.
  access.setWritesEnabled(writable);
  return access.getRecord();
}

ZrAuthToken agent(int32_t userId, const std::wstring& name, const std::wstring& hostInfo) {
  // Starts from a plain user, so the token has that user's rights and no more. The agent name
  // comes back in the tombstone of a server removal: "web" gives a membership named
  // "deleted_by_web".
  ZrAuthToken token = plainUser(userId);
  token.setAgentName(name);
  token.setAgentHostInfo(hostInfo);
  return token;
}

// A query open on a bucket for live saves and removals, journaling what it
// is told.
struct Watcher {
  // Opens the query at once, so a watcher must be created before the change it is to see. It runs
  // as super user, so access rules hide nothing from its journal.
  Watcher(ZrLocalVolume& volume, ZrTaskManager* pool, int32_t bucket)
      : session(volume, pool, superUser()), listener(&session), query(&session) {
    query.setPath(ZrDsId(L"/zr/" + std::to_wstring(bucket)));
    query.setName(L"watcher");
    query.addTest(ZrObjectManager::instance().getFactory(L"ZrDatastoreObject").getObjectType(), nullptr);
    query.open(&listener, kLiveSavesAndRemovals, false);
  }
  // Closing is tied to scope. QueryRequestsAreCountedByOperationAndAgent relies on it: two
  // watchers leaving a block must add exactly two close requests.
  ~Watcher() { query.close(); }
  // What the query was told after the end of its opening ("complete").
  Events events() {
    // Events are delivered through tasks, so the journal is read after the listener's task group
    // has drained. Without the wait a test could compare a list that is still growing.
    listener.getTaskGroup()->waitForAllTasks();
    Events all = listener.events();
    // Just a leading "complete" is dropped, and from the local copy. Seeded records are not
    // announced at opening, so nothing is expected in front of it; a "complete" further back would
    // stay and fail the comparison.
    if (!all.empty() && all.front() == L"complete") all.erase(all.begin());
    return all;
  }
  // Order matters: listener and query are built on the session, so it is declared first.
  // Destruction runs in reverse, and the query goes before the listener and session it points to.
  VolumeSession session;
  zrtest::JournalListener listener;
  ZrQuery query;
};

// Lists the paths it is told to drop.
class RecordingResultCache : public ZrQueryResultCache {
 public:
  // The list stays the property of the test; the cache just appends to it, which lets the test
  // look at the invalidations after the volume has taken over the cache.
  explicit RecordingResultCache(std::vector<std::wstring>* dropped) : m_dropped(dropped) {}
  void setByteLimit(uint64_t /*bytes*/) override {}
  void invalidate(const ZrDsId& path) override { m_dropped->push_back(path.getPath()); }

 private:
  std::vector<std::wstring>* m_dropped;
};

// Keeps the record and status of an asynchronous removal.
class RemoveAnswer : public ZrDatastoreResponseListener {
 public:
  explicit RemoveAnswer(ZrTaskManager* pool) : ZrDatastoreResponseListener(pool) { openGate(); }
  void removeRecordComplete(std::unique_ptr<ZrRecord> record, int32_t status) override {
    // Record, status and done flag change together under the lock, so a waiter that sees m_done
    // also sees the matching answer.
    ZrMutexLock lock(m_lock);
    m_record = std::move(record);
    m_status = status;
    m_done = true;
    m_ready.notify_all();
  }
  // Waits for the answer with a generous bound; -1 without one.
  int32_t await(std::unique_ptr<ZrRecord>& record) {
    ZrMutexLock lock(m_lock);
    // The predicate covers both an answer that came before the wait began and a spurious wake-up.
    // In the first case wait_for returns at once.
    if (!m_ready.wait_for(lock.unique(), std::chrono::seconds(20), [this] { return m_done; })) return -1;
    // The record is moved out, so it can be fetched once; a second call would return the same
    // status with a null record.
    record = std::move(m_record);
    return m_status;
  }

 private:
  ZrMutex m_lock;
  std::condition_variable m_ready;
  bool m_done = false;
  int32_t m_status = -1;
  std::unique_ptr<ZrRecord> m_record;
};

// The tests of this fixture run once per store type, so what they expect has to hold on all three
// stores, including anything about order.
template <class Store>
class ZrLocalVolumeRecordsTest : public testing::Test {
 protected:
  void SetUp() override {
    prepareTypes();
    m_pool.start();
  }
  // Watchers and sessions are locals of the test body and are already gone here, also after a
  // failed ASSERT. The volume is then destroyed while the pool still runs, so anything its end may
  // post there finds a running pool.
  void TearDown() override {
    m_rig.volume.reset();
    m_pool.stop();
  }

  // An open volume over a fresh database of the store holding the records.
  ZrLocalVolume& open(bool server, std::vector<std::pair<ZrDsId, ZrRecord>> records) {
    return openSeeded(m_rig, m_store, kVolumeId, server, std::move(records));
  }

  // The stored record as it is, deleted or not; null when there is none.
  std::unique_ptr<ZrRecord> stored(const ZrDsId& path) { return storedRecord(*m_rig.volume, path); }
  bool storedDeleted(const ZrDsId& path) {
    std::unique_ptr<ZrRecord> record = stored(path);
    // False means either live or not there at all. Where the difference matters, a test has to
    // look at stored() itself.
    return record && ZrDatastoreObject::readDeleted(*record);
  }
  int64_t pendingUsage(int32_t bucket) {
    std::unique_ptr<ZrRecord> record = stored(quotaPath(bucket));
    // -1 marks a missing quota record and keeps it apart from a record whose pending usage is 0.
    if (!record) return -1;
    ZrResourceMetrics metrics;
    metrics.load(*record);
    return metrics.getUsage(ZrResourceType::kPendingFileStorage);
  }

  // Declared before the rig and so destroyed after it: the store object outlives the volume built
  // over it.
  Store m_store;
  VolumeRig m_rig;
  ZrThreadTaskManager m_pool{L"RecordsTestPool"};
};

using Stores = testing::Types<MemStore, BdbStore, SqliteStore>;
TYPED_TEST_SUITE(ZrLocalVolumeRecordsTest, Stores);

// ---- Reads ----

TYPED_TEST(ZrLocalVolumeRecordsTest, GetRecordAnswersByPresenceAndAccess) {
  const ZrDsId own = at(kOwnBucket, L"1_1");
  const ZrDsId gone = at(kOwnBucket, L"1_2");
  const ZrDsId theirs = at(kOtherBucket, L"1_3");
  const ZrDsId unreadable = at(kOwnBucket, L"1_4");
  ZrLocalVolume& volume = this->open(false, {{own, plain(own)},
                                             {gone, plain(gone, /*deleted=*/true)},
                                             {theirs, plain(theirs)},
                                             {unreadable, plain(unreadable, false, false, /*accessFlags=*/8)}});
  struct Case {
    const char* name;
    ZrAuthToken token;
    ZrDsId path;
    int32_t status;
  };
  // A deleted record answers like a missing one, even to its owner. A record that exists but may
  // not be read answers ACCESS_DENIED instead, whether the bucket or the access flags stand in the
  // way. The volume info lies in no bucket, so the plain user is refused.
  const Case cases[] = {
      {"owner", plainUser(kOwnBucket), own, ZrVolume::OK},
      {"super user", superUser(), theirs, ZrVolume::OK},
      {"deleted", plainUser(kOwnBucket), gone, ZrVolume::NOT_FOUND},
      {"missing", plainUser(kOwnBucket), at(kOwnBucket, L"1_9"), ZrVolume::NOT_FOUND},
      {"another user's", plainUser(kOwnBucket), theirs, ZrVolume::ACCESS_DENIED},
      {"flags without read", plainUser(kOwnBucket), unreadable, ZrVolume::ACCESS_DENIED},
      {"bucketless to a user", plainUser(kOwnBucket), volumeInfoPath(), ZrVolume::ACCESS_DENIED},
      {"bucketless to a super user", superUser(), volumeInfoPath(), ZrVolume::OK},
  };
  // Capturing starts after the volume is open, so the count below covers just the reads of this
  // loop.
  zrtest::LogCapture capture(volumeLog(), ZR_LOG_INFO);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<ZrRecord> record;
    EXPECT_EQ(c.status, volume.getRecord(c.token, c.path, record));
    // Ties the out parameter to the status: a record is handed over exactly when the answer is OK,
    // and a refusal leaves the pointer null.
    ASSERT_EQ(c.status == ZrVolume::OK, record != nullptr);
    if (record) {
      EXPECT_EQ(c.path, ZrDatastoreObject::readDsId(*record));
    }
  }
  // None of these answers is a system error: nothing was repeated.
  EXPECT_EQ(0u, zrtest::countLinesContaining(capture.lines(), L"re-executing"));
  std::unique_ptr<ZrRecord> record;
  EXPECT_THROW((void)volume.getRecord(superUser(), ZrDsId(L""), record), ZrVolumeException);
}

// A query's results are the records of its path the caller may read, each
// judged by its own path: the owner's, the super user's, nobody else's.
TYPED_TEST(ZrLocalVolumeRecordsTest, QueriesDeliverOnlyWhatTheCallerMayRead) {
  const ZrDsId own = at(kOwnBucket, L"1_1");
  const ZrDsId unreadable = at(kOwnBucket, L"1_4");
  const ZrDsId theirs = at(kOtherBucket, L"1_3");
  ZrLocalVolume& volume = this->open(
      false,
      {{own, plain(own)}, {unreadable, plain(unreadable, false, false, /*accessFlags=*/8)}, {theirs, plain(theirs)}});
  const auto bucketPath = [](int32_t bucket) { return ZrDsId(L"/zr/" + std::to_wstring(bucket)); };
  const std::wstring ownSeen = L"update " + own.getPath();
  struct Case {
    const char* name;
    ZrAuthToken token;
    int32_t bucket;
    std::vector<std::wstring> expected;
  };
  // Unlike getRecord, a query does not report a refusal. Records the caller may not read are
  // simply left out, and a caller who may read none still gets "complete".
  const Case cases[] = {
      {"owner", plainUser(kOwnBucket), kOwnBucket, {ownSeen, L"complete"}},
      {"super user", superUser(), kOwnBucket, {ownSeen, L"update " + unreadable.getPath(), L"complete"}},
      {"another user", plainUser(kOtherBucket), kOwnBucket, {L"complete"}},
      {"owner of the other bucket",
       plainUser(kOtherBucket),
       kOtherBucket,
       {L"update " + theirs.getPath(), L"complete"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VolumeSession session(volume, &this->m_pool, c.token);
    zrtest::JournalListener listener(&session);
    {
      // The query object ends with this block, before the wait below. The listener is declared
      // outside because it must still be there for results delivered later.
      ZrQuery query(&session);
      query.setPath(bucketPath(c.bucket));
      query.setName(L"readable");
      query.addTest(ZrObjectManager::instance().getFactory(L"ZrDatastoreObject").getObjectType(), nullptr);
      query.execute(&listener, ZrQuery::kNotifyLive);
    }
    listener.getTaskGroup()->waitForAllTasks();
    std::vector<std::wstring> events = listener.events();
    // The order of results is not part of the test, so all events but the last are sorted. The
    // last stays in place, because "complete" has to come after the results. The empty check keeps
    // the range valid when nothing was delivered, as end() - 1 would then lie before begin().
    std::sort(events.begin(), events.end() - (events.empty() ? 0 : 1));
    EXPECT_EQ(events, c.expected);
  }
}

TYPED_TEST(ZrLocalVolumeRecordsTest, ServerWithholdsRecordsAboveTheMaximumSize) {
  const ZrDsId big = at(kOtherBucket, L"1_1");
  const ZrDsId small = at(kOtherBucket, L"1_2");
  ZrRecord bigRecord = plain(big);
  // 300000 characters in one field put the record above the server's limit, while the small one
  // beside it stays below.
  ZrRecordAccess::setString(bigRecord, "dn", std::wstring(300000, L'x'), ZrRecordAccess::kKeepFlags);
  ZrLocalVolume& volume = this->open(true, {{big, bigRecord}, {small, plain(small)}});
  zrtest::LogCapture capture(volumeLog(), ZR_LOG_INFO);
  std::unique_ptr<ZrRecord> record;
  // An oversized record is reported as missing, not as an error, even to a super user. The log
  // line checked below is what tells the two apart.
  EXPECT_EQ(ZrVolume::NOT_FOUND, volume.getRecord(superUser(), big, record));
  EXPECT_EQ(nullptr, record);
  EXPECT_EQ(1u, zrtest::countLinesContaining(
                    capture.lines(), L"not returning record at " + big.getPath() + L" - maximum size exceeded"));
  EXPECT_EQ(ZrVolume::OK, volume.getRecord(superUser(), small, record));
  EXPECT_NE(nullptr, record);
}

// ---- DsIds ----

TYPED_TEST(ZrLocalVolumeRecordsTest, ReserveDsIdNeedsTheSuperUserRole) {
  ZrLocalVolume& volume = this->open(false, {});
  ZrDsId first;
  ZrDsId second;
  ASSERT_EQ(ZrVolume::OK, volume.reserveDsId(superUser(), static_cast<uint32_t>(kOtherBucket), first));
  ASSERT_EQ(ZrVolume::OK, volume.reserveDsId(superUser(), static_cast<uint32_t>(kOtherBucket), second));
  // Each reservation uses up one change id and takes it as the second part of the leaf. If the
  // current id is 101 after both calls, the first DsId ends in "7_100" and the second in "7_101".
  const int64_t chid = volume.getCurrentChangeId();
  EXPECT_EQ(at(kOtherBucket, L"7_" + std::to_wstring(chid - 1)), first);
  EXPECT_EQ(at(kOtherBucket, L"7_" + std::to_wstring(chid)), second);
  ZrDsId refused;
  // The exception is caught by hand instead of with EXPECT_THROW because its message is checked
  // too. ADD_FAILURE covers the case that nothing is thrown.
  try {
    (void)volume.reserveDsId(plainUser(kOtherBucket), static_cast<uint32_t>(kOtherBucket), refused);
    ADD_FAILURE() << "reserved";
  } catch (const ZrVolumeException& e) {
    EXPECT_EQ(L"reserveDsId: permission denied", e.message());
  }
  // The permission check comes before the id is taken: a refused reservation leaves no gap in the
  // change ids.
  EXPECT_EQ(chid, volume.getCurrentChangeId());
}

TYPED_TEST(ZrLocalVolumeRecordsTest, QueryRequestsAreCountedByOperationAndAgent) {
  ZrLocalVolume& volume = this->open(false, {});
  {
    // Both watchers open their query here and close it at the end of the block, so the counters
    // have their final values when they are read below.
    Watcher first(volume, &this->m_pool, kOwnBucket);
    Watcher second(volume, &this->m_pool, kOwnBucket);
  }
  ZrVolumeMetricAggregator& metrics = volume.getMetricAggregator();
  const std::wstring root = L"/volume/" + std::to_wstring(volume.getVolumeId());
  struct Case {
    std::wstring path;
    int64_t count;
  };
  // A request counts at its operation and again at the volume's root: 2 opens and 2 closes give 2,
  // 2 and 4.
  for (const Case& c : {Case{root, 4}, Case{root + L"/open_query", 2}, Case{root + L"/close_query", 2}}) {
    ZrCounterMetric* counter = metrics.findCounter(ZrPath(c.path));
    ASSERT_NE(counter, nullptr) << zr::toNarrow(c.path);
    EXPECT_EQ(counter->getValue(), c.count) << zr::toNarrow(c.path);
  }
}

// ---- Removals ----

TYPED_TEST(ZrLocalVolumeRecordsTest, ClientRemovalLeavesATombstoneAndReleasesItsQuota) {
  const ZrDsId group = at(kOwnBucket, L"1_1");
  ZrLocalVolume& volume =
      this->open(false, {{group, fileGroup(group, 2000)}, {quotaPath(kOwnBucket), quota(kOwnBucket, 5000)}});
  Watcher watcher(volume, &this->m_pool, kOwnBucket);
  // Taken after the watcher has opened and before the removal, so a larger "clch" below can come
  // from the removal alone.
  const int64_t chidBefore = volume.getCurrentChangeId();

  ASSERT_EQ(ZrVolume::OK, volume.removeRecord(plainUser(kOwnBucket), group, 0, 0x21));

  std::unique_ptr<ZrRecord> tombstone = this->stored(group);
  ASSERT_NE(nullptr, tombstone);
  EXPECT_TRUE(ZrDatastoreObject::readDeleted(*tombstone));
  // The last argument of removeRecord, 0x21, is kept in the tombstone. It is separate from the
  // flags before it, which steer the removal and are 0 here.
  EXPECT_EQ(0x21u, ZrDatastoreObject::readDf(*tombstone));
  int64_t clch = 0;
  EXPECT_EQ(ZrRecordAccess::kFound, ZrRecordAccess::getInt64(*tombstone, "clch", clch));
  EXPECT_GT(clch, chidBefore);
  // 5000 pending minus the 2000 bytes of the group's head version.
  EXPECT_EQ(3000, this->pendingUsage(kOwnBucket));
  std::unique_ptr<ZrRecord> record;
  // The tombstone is still in the database, as stored() has shown, but a normal read treats it as
  // missing.
  EXPECT_EQ(ZrVolume::NOT_FOUND, volume.getRecord(plainUser(kOwnBucket), group, record));
  // A single removal reports the quota change before the removal itself. A batch does it the other
  // way round, see BatchCommitsOnceAndNotifiesAtTheEnd.
  EXPECT_EQ((Events{L"update " + quotaPath(kOwnBucket).getPath() + L" +changes", L"remove " + group.getPath()}),
            watcher.events());
}

TYPED_TEST(ZrLocalVolumeRecordsTest, RemovalModes) {
  const ZrDsId live = at(kOwnBucket, L"1_1");
  const ZrDsId stub = at(kOwnBucket, L"1_2");
  const ZrDsId gone = at(kOwnBucket, L"1_3");
  const ZrDsId unsynced = at(kOwnBucket, L"1_4");
  const ZrDsId purged = at(kOwnBucket, L"1_5");
  const ZrDsId lock = at(kOwnBucket, L"1_6");
  const ZrDsId theirs = at(kOtherBucket, L"1_7");
  ZrLocalVolume& volume = this->open(false, {{live, plain(live)},
                                             {stub, plain(stub)},
                                             {gone, plain(gone, true, true)},
                                             {unsynced, fileGroup(unsynced, 700, /*deleted=*/true)},
                                             {purged, plain(purged)},
                                             {lock, plain(lock, false, false, /*accessFlags=*/12)},
                                             {theirs, plain(theirs)},
                                             {quotaPath(kOwnBucket), quota(kOwnBucket, 5000)}});
  Watcher watcher(volume, &this->m_pool, kOwnBucket);
  const ZrAuthToken owner = plainUser(kOwnBucket);
  struct Case {
    const char* name;
    ZrDsId path;
    uint32_t flags;
    int32_t status;
    // What is stored afterwards: "gone", "tombstone", "live".
    std::wstring after;
  };
  // Flag 0x10 looks at "fs" of a tombstone. The one already in sync has nothing left to do and
  // gives NOT_FOUND; the one seeded with false gives OK and is stored again with true. The cases
  // run in order on one volume, and "gone" can be used three times because none of its cases
  // changes it.
  const Case cases[] = {
      {"already deleted", gone, 0, ZrVolume::NOT_FOUND, L"tombstone"},
      {"already deleted, stub mode", gone, 0x8, ZrVolume::NOT_FOUND, L"tombstone"},
      {"already deleted and in sync, sync mode", gone, 0x10, ZrVolume::NOT_FOUND, L"tombstone"},
      {"already deleted, not in sync, sync mode", unsynced, 0x10, ZrVolume::OK, L"tombstone"},
      {"purge bit", purged, 0x40, ZrVolume::OK, L"gone"},
      {"access flags 12", lock, 0, ZrVolume::OK, L"gone"},
      {"another user's", theirs, 0, ZrVolume::ACCESS_DENIED, L"live"},
      {"missing", at(kOwnBucket, L"1_9"), 0, ZrVolume::NOT_FOUND, L"gone"},
      {"quiet", live, 0x2, ZrVolume::OK, L"tombstone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The removal's answer is checked together with what is left in the store, since OK may mean a
    // tombstone or no record at all, depending on flags and access flags.
    EXPECT_EQ(c.status, volume.removeRecord(owner, c.path, c.flags, 0));
    std::unique_ptr<ZrRecord> after = this->stored(c.path);
    if (c.after == L"gone") {
      EXPECT_EQ(nullptr, after);
    } else {
      ASSERT_NE(nullptr, after);
      EXPECT_EQ(c.after == L"tombstone", ZrDatastoreObject::readDeleted(*after));
    }
  }
  // The synchronised removal stored its tombstone again as in sync.
  bool inSync = false;
  EXPECT_EQ(ZrRecordAccess::kFound, ZrRecordAccess::getBool(*this->stored(unsynced), "fs", inSync));
  EXPECT_TRUE(inSync);
  // Only the purges were told; the synchronised and the quiet removal and
  // the refusals were not, and no quota changed.
  EXPECT_EQ((Events{L"remove " + purged.getPath(), L"remove " + lock.getPath()}), watcher.events());
  // The deleted file group of 700 bytes was synchronised but released nothing: usage stays at 5000
  // and does not drop to 4300. Quota is released when a live group is removed.
  EXPECT_EQ(5000, this->pendingUsage(kOwnBucket));

  // The stub flag answers with the path alone.
  RemoveAnswer answer(&this->m_pool);
  // This overload returns no status; the answer arrives at the listener, so the test has to wait
  // for it before it looks at the store.
  volume.removeRecord(owner, stub, &answer, 0x8, 0);
  std::unique_ptr<ZrRecord> record;
  ASSERT_EQ(ZrVolume::OK, answer.await(record));
  ASSERT_NE(nullptr, record);
  // Just the answer is cut down to the DsId. The stored record is an ordinary tombstone, as the
  // last check shows.
  EXPECT_EQ(1u, record->usedFieldCount());
  EXPECT_EQ(stub, ZrDatastoreObject::readDsId(*record));
  EXPECT_TRUE(this->storedDeleted(stub));
}

TYPED_TEST(ZrLocalVolumeRecordsTest, ServerRemovalStampsAttributesAndRetiresMemberships) {
  const ZrDsId path = at(kOtherBucket, L"1_1");
  ZrDatastoreObject object;
  object.setDsId(path);
  object.setChangeId(5);
  object.addMembership(L"files", at(kOtherBucket, L"1_100"), 0, false);
  ZrLocalVolume& volume = this->open(true, {{path, object.getRecord()}});

  ASSERT_EQ(ZrVolume::OK, volume.removeRecord(agent(kOtherBucket, L"web", L"/zr/host"), path, 0, 0));

  std::unique_ptr<ZrRecord> tombstone = this->stored(path);
  ASSERT_NE(nullptr, tombstone);
  // createFromRecord takes the record over, so the tombstone pointer is empty from here on and the
  // checks go through the object.
  auto removed = ZrDatastoreObject::createFromRecord(std::move(tombstone));
  ASSERT_NE(nullptr, removed);
  EXPECT_TRUE(removed->isDeleted());
  // The removal is the last change made, so the tombstone carries the volume's current change id.
  // The retired membership below must carry the same one.
  EXPECT_EQ(volume.getCurrentChangeId(), removed->getChangeId());
  const ZrRefVectorMembership* files = removed->findMembership(ZrDsId(), L"files", true);
  ASSERT_NE(nullptr, files);
  // The membership is not erased from the object; it stays, marked as removed and stamped with the
  // change id of the removal.
  EXPECT_TRUE(files->isRemoved());
  EXPECT_EQ(removed->getChangeId(), files->getRemovalChangeId());
  const ZrRefVectorMembership* deletedBy = removed->findMembership(ZrDsId(), L"deleted_by_web", true);
  ASSERT_NE(nullptr, deletedBy);
  // The owner is the root of number 5, which is both the agent's user and the record's bucket. The
  // host info "/zr/host" is not used as the owner.
  EXPECT_EQ(ZrDsId(L"/zr/5"), deletedBy->getOwner());
}

TYPED_TEST(ZrLocalVolumeRecordsTest, ServerRefusesWritesToALockedBucketUntilItsLockIsRemoved) {
  const ZrDsId path = at(kOtherBucket, L"1_1");
  ZrLocalVolume& volume =
      this->open(true, {{path, plain(path)}, {lockPath(kOtherBucket), bucketLock(kOtherBucket, false)}});
  // The lock holds for a super user as well; the role does not get round it.
  EXPECT_EQ(ZrVolume::WRITE_DISABLED, volume.removeRecord(superUser(), path, 0, 0));
  EXPECT_FALSE(this->storedDeleted(path));
  // Only a super user removes the lock record.
  EXPECT_EQ(ZrVolume::ACCESS_DENIED, volume.removeRecord(plainUser(kOtherBucket), lockPath(kOtherBucket), 0, 0));
  // Removing the lock record is exempt from the lock it describes, otherwise this way of unlocking
  // the bucket would be closed.
  ASSERT_EQ(ZrVolume::OK, volume.removeRecord(superUser(), lockPath(kOtherBucket), 0, 0));
  // The lock is dropped outright, without a tombstone.
  EXPECT_EQ(nullptr, this->stored(lockPath(kOtherBucket)));
  EXPECT_EQ(ZrVolume::OK, volume.removeRecord(plainUser(kOtherBucket), path, 0, 0));
  EXPECT_TRUE(this->storedDeleted(path));
}

// ---- Batch removal ----

TYPED_TEST(ZrLocalVolumeRecordsTest, BatchCommitsOnceAndNotifiesAtTheEnd) {
  std::vector<std::pair<ZrDsId, ZrRecord>> records = {{quotaPath(kOwnBucket), quota(kOwnBucket, 5000)}};
  std::vector<ZrDsId> paths;
  for (int i = 1; i <= 3; ++i) {
    paths.push_back(at(kOwnBucket, L"1_" + std::to_wstring(i)));
    records.emplace_back(paths.back(), fileGroup(paths.back(), 1000));
  }
  ZrLocalVolume& volume = this->open(false, records);
  std::vector<std::wstring> dropped;
  volume.setQueryResultCache(std::make_unique<RecordingResultCache>(&dropped));
  Watcher watcher(volume, &this->m_pool, kOwnBucket);
  const ZrAuthToken owner = plainUser(kOwnBucket);

  // The third argument says whether the batch goes on. With true the removal is carried out inside
  // the open batch, and neither the watcher nor the result cache hears of it yet.
  for (const ZrDsId& path : paths) ASSERT_EQ(ZrVolume::OK, volume.batchRemoveRecord(owner, path, true, 0, 0));
  EXPECT_EQ(Events{}, watcher.events());
  EXPECT_TRUE(dropped.empty());
  // The closing call names a path but does not remove it again: the cache hears of each path once,
  // although the last one was passed twice.
  ASSERT_EQ(ZrVolume::OK, volume.batchRemoveRecord(owner, paths.back(), false, 0, 0));
  EXPECT_EQ((std::vector<std::wstring>{paths[0].getPath(), paths[1].getPath(), paths[2].getPath()}), dropped);

  for (const ZrDsId& path : paths) EXPECT_TRUE(this->storedDeleted(path)) << path.getPath();
  // Three groups of 1000 bytes each: 5000 - 3 * 1000 = 2000, written in one go at the end.
  EXPECT_EQ(2000, this->pendingUsage(kOwnBucket));
  // Removals come in the order of the calls, followed by a single quota update for all three.
  // Separate removals would have reported the quota three times.
  EXPECT_EQ((Events{L"remove " + paths[0].getPath(), L"remove " + paths[1].getPath(), L"remove " + paths[2].getPath(),
                    L"update " + quotaPath(kOwnBucket).getPath() + L" +changes"}),
            watcher.events());
  // A closing call without a batch has nothing to commit.
  zrtest::LogCapture capture(volumeLog(), ZR_LOG_DEBUG1);
  EXPECT_EQ(ZrVolume::OK, volume.batchRemoveRecord(owner, paths[0], false, 0, 0));
  EXPECT_EQ(
      1u, zrtest::countLinesContaining(capture.lines(), L"Batch remove committed before, path=" + paths[0].getPath()));
}

TYPED_TEST(ZrLocalVolumeRecordsTest, BatchKeepsEarlierRemovalsWhenOneEndsEarly) {
  const ZrDsId first = at(kOwnBucket, L"1_1");
  const ZrDsId gone = at(kOwnBucket, L"1_2");
  // Lies in the owner's own bucket in spite of its name; it is the access flags of 4 that refuse
  // the removal.
  const ZrDsId theirs = at(kOwnBucket, L"1_3");
  const ZrDsId last = at(kOwnBucket, L"1_4");
  ZrLocalVolume& volume = this->open(false, {{first, plain(first)},
                                             {gone, plain(gone, true, true)},
                                             {theirs, plain(theirs, false, false, /*accessFlags=*/4)},
                                             {last, plain(last)}});
  const ZrAuthToken owner = plainUser(kOwnBucket);
  EXPECT_EQ(ZrVolume::OK, volume.batchRemoveRecord(owner, first, true, 0, 0));
  // These early ends happen before anything was written for their path, so the batch stays open
  // and keeps the first removal. Compare ABatchFailureAfterAChangeLosesTheWholeBatch.
  EXPECT_EQ(ZrVolume::NOT_FOUND, volume.batchRemoveRecord(owner, gone, true, 0, 0));
  EXPECT_EQ(ZrVolume::NOT_FOUND, volume.batchRemoveRecord(owner, at(kOwnBucket, L"1_9"), true, 0, 0));
  EXPECT_EQ(ZrVolume::ACCESS_DENIED, volume.batchRemoveRecord(owner, theirs, true, 0, 0));
  EXPECT_EQ(ZrVolume::ACCESS_DENIED, volume.batchRemoveRecord(plainUser(kOtherBucket), last, true, 0, 0));
  // A batch covers one bucket.
  EXPECT_EQ(ZrVolume::ERROR, volume.batchRemoveRecord(superUser(), at(kOtherBucket, L"1_5"), true, 0, 0));
  EXPECT_EQ(ZrVolume::OK, volume.batchRemoveRecord(owner, last, true, 0, 0));
  ASSERT_EQ(ZrVolume::OK, volume.batchRemoveRecord(owner, last, false, 0, 0));
  EXPECT_TRUE(this->storedDeleted(first));
  EXPECT_TRUE(this->storedDeleted(last));
  EXPECT_FALSE(this->storedDeleted(theirs));
}

TYPED_TEST(ZrLocalVolumeRecordsTest, ABatchFailureAfterAChangeLosesTheWholeBatch) {
  const ZrDsId first = at(kOwnBucket, L"1_1");
  const ZrDsId group = at(kOwnBucket, L"1_2");
  const ZrDsId after = at(kOwnBucket, L"1_3");
  // The group's quota cannot be released: the bucket has no quota record.
  ZrLocalVolume& volume =
      this->open(false, {{first, plain(first)}, {group, fileGroup(group, 1000)}, {after, plain(after)}});
  Watcher watcher(volume, &this->m_pool, kOwnBucket);
  const ZrAuthToken owner = plainUser(kOwnBucket);
  zrtest::LogCapture capture(volumeLog(), ZR_LOG_INFO);
  EXPECT_EQ(ZrVolume::OK, volume.batchRemoveRecord(owner, first, true, 0, 0));
  // This failure comes after the batch has already made changes, so the batch as a whole is given
  // up. A retry of this one call could not bring the first removal back.
  EXPECT_EQ(ZrVolume::ERROR, volume.batchRemoveRecord(owner, group, true, 0, 0));
  // The lost batch is not retried, and takes nothing more.
  EXPECT_EQ(0u, zrtest::countLinesContaining(capture.lines(), L"re-executing"));
  // The record could be removed by itself, as the end of the test shows; it is refused here
  // because the lost batch must still be closed.
  EXPECT_EQ(ZrVolume::ERROR, volume.batchRemoveRecord(owner, after, true, 0, 0));
  // The closing call reports the loss with ERROR and also ends the batch, which is what lets the
  // plain removal at the end succeed.
  EXPECT_EQ(ZrVolume::ERROR, volume.batchRemoveRecord(owner, after, false, 0, 0));
  EXPECT_EQ(1u, zrtest::countLinesContaining(capture.lines(), L"Encountered error in commit. Status = 3"));
  // What became of the earlier writes is checked on stores marked persistent. The record named
  // "after" was never reached by the batch, so it must be live on all of them.
  if (TypeParam::kPersistent) {
    EXPECT_FALSE(this->storedDeleted(first));
    EXPECT_FALSE(this->storedDeleted(group));
  }
  EXPECT_FALSE(this->storedDeleted(after));
  EXPECT_EQ(Events{}, watcher.events());
  // The volume takes writes again.
  EXPECT_EQ(ZrVolume::OK, volume.removeRecord(owner, after, 0, 0));
}

// ---- Failing databases ----

// A memory database whose reads, saves and commits fail as scripted, that
// counts reads and commits, and whose transactions undo their writes when
// they end uncommitted.
class FailingDatabase : public ZrMemDatabase {
 public:
  // Paths in these sets fail until they are taken out again, so every retry meets the same error.
  // Failing reads are counted too, which is how the number of tries is measured.
  std::set<std::wstring> failReads;
  std::set<std::wstring> failSaves;
  bool failCommit = false;
  int reads = 0;
  // Counts attempts, failed ones included; 0 therefore proves that commit was not even reached.
  int commits = 0;

  class Txn : public ZrTxn {
   public:
    explicit Txn(FailingDatabase& db) : m_db(db) {}
    ~Txn() override {
      // A transaction dropped without a successful commit is rolled back here. A failed commit
      // leaves m_committed false and so ends up here as well.
      if (!m_committed) undo();
    }
    ZrDatabaseStatus start() override { return DBS_SUCCESS; }
    ZrDatabaseStatus commit() override {
      ++m_db.commits;
      if (m_db.failCommit) return DBS_FAILURE;
      m_committed = true;
      return DBS_SUCCESS;
    }
    ZrDatabaseStatus abort() override {
      // Clears the remembered forms, so the destructor that follows finds nothing to undo a second
      // time.
      undo();
      return DBS_SUCCESS;
    }
    // Keeps the first stored form of a path the transaction writes.
    void remember(const ZrPath& path) {
      // The first form wins. If a path is written twice in one transaction, remembering it again
      // would keep the transaction's own first write, and undo would restore that instead of the
      // original.
      for (const auto& [seen, record] : m_before) {
        if (seen == path.getPath()) return;
      }
      auto record = std::make_unique<ZrRecord>();
      // Calls the base class directly, which passes by the scripted failures and leaves the read
      // counter alone. A null entry means the path did not exist, and undo then removes it.
      if (m_db.ZrMemDatabase::getRecord(path, *record, nullptr) != DBS_SUCCESS) record.reset();
      m_before.emplace_back(path.getPath(), std::move(record));
    }

   private:
    void undo() {
      // Each path is listed once, so the order of restoring does not matter. The base class is
      // used again, so a path in failSaves can still be restored.
      for (auto& [path, record] : m_before) {
        if (record) {
          EXPECT_EQ(DBS_SUCCESS, m_db.ZrMemDatabase::saveRecord(ZrPath(path, L'/'), *record, nullptr));
        } else {
          (void)m_db.ZrMemDatabase::remove(ZrPath(path, L'/'), nullptr);  // absent before: nothing to undo
        }
      }
      m_before.clear();
    }
    FailingDatabase& m_db;
    bool m_committed = false;
    std::vector<std::pair<std::wstring, std::unique_ptr<ZrRecord>>> m_before;
  };
  std::unique_ptr<ZrTxn> createTxn() override { return std::make_unique<Txn>(*this); }

  using ZrMemDatabase::getRecord;
  // The using-declaration above keeps the base class's other overloads visible, which this
  // override would otherwise hide.
  ZrDatabaseStatus getRecord(const ZrPath& path, ZrDataBlock& block, ZrTxn* txn) override {
    ++reads;
    if (failReads.count(path.getPath()) != 0) return DBS_FAILURE;
    return ZrMemDatabase::getRecord(path, block, txn);
  }
  using ZrMemDatabase::saveRecord;
  ZrDatabaseStatus saveRecord(const ZrPath& path, const ZrDataBlock& block, ZrTxn* txn) override {
    // Fails before remembering or writing anything, so a scripted failure leaves the stored record
    // as it was.
    if (failSaves.count(path.getPath()) != 0) return DBS_FAILURE;
    // The cast gives null for a write without a transaction. Such a write is not remembered and
    // stays, which a test uses to add a record directly.
    if (auto* ours = dynamic_cast<Txn*>(txn)) ours->remember(path);
    return ZrMemDatabase::saveRecord(path, block, txn);
  }
  ZrDatabaseStatus remove(const ZrPath& path, ZrTxn* txn) override {
    // A removal has to be remembered like a save, so that undo can put the record back.
    if (auto* ours = dynamic_cast<Txn*>(txn)) ours->remember(path);
    return ZrMemDatabase::remove(path, txn);
  }
};

class ZrLocalVolumeRecordFailuresTest : public testing::Test {
 protected:
  void SetUp() override {
    prepareTypes();
    auto db = std::make_unique<FailingDatabase>();
    // The rig takes over the database below; this plain pointer is kept to script failures and
    // read the counters, and is valid as long as the rig's volume keeps the database.
    m_db = db.get();
    seed<MemStore>(*db, {{volumeInfoPath(), volumeInfo(kVolumeId, 12000, ZrLocalVolume::kSchemaVersion).getRecord()},
                         {m_group, fileGroup(m_group, 1000)},
                         {quotaPath(kOwnBucket), quota(kOwnBucket, 5000)}});
    m_rig.build(std::move(db), kVolumeId, false);
    m_rig.volume->open();
  }

  const ZrDsId m_group = at(kOwnBucket, L"1_1");
  FailingDatabase* m_db = nullptr;
  VolumeRig m_rig;
};

TEST_F(ZrLocalVolumeRecordFailuresTest, PersistentSystemErrorsAreTriedTenTimes) {
  ZrLocalVolume& volume = *m_rig.volume;
  // Set after SetUp has opened the volume, so the opening itself does not meet the failure.
  m_db->failReads.insert(m_group.getPath());
  zrtest::LogCapture capture(volumeLog(), ZR_LOG_INFO);

  // Opening the volume has already read from the database, so the counter is set back to cover
  // just the call under test.
  m_db->reads = 0;
  std::unique_ptr<ZrRecord> record;
  EXPECT_EQ(ZrVolume::ERROR, volume.getRecord(superUser(), m_group, record));
  // One first try and nine repeats make ten, with a single read each. That is why "re-executing"
  // is expected 9 times and the final "aborting" line once.
  EXPECT_EQ(10, m_db->reads);
  EXPECT_EQ(9u, zrtest::countLinesContaining(
                    capture.lines(), L"re-executing getRecord at " + m_group.getPath() + L" due to system error"));
  EXPECT_EQ(1u, zrtest::countLinesContaining(capture.lines(), L"getRecord: aborting after 10 failed attempts"));

  m_db->reads = 0;
  EXPECT_EQ(ZrVolume::ERROR, volume.removeRecord(superUser(), m_group, 0, 0));
  // Again ten: each try ends at its first read, that of the record to remove, and gets no further.
  EXPECT_EQ(10, m_db->reads);
  EXPECT_EQ(9u, zrtest::countLinesContaining(
                    capture.lines(), L"re-executing removeRecord at " + m_group.getPath() + L" due to system error"));
  EXPECT_EQ(1u, zrtest::countLinesContaining(capture.lines(), L"removeRecord: aborting after 10 failed attempts"));
}

TEST_F(ZrLocalVolumeRecordFailuresTest, FailedQuotaFlushesAndCommitsFailTheRemoval) {
  ZrLocalVolume& volume = *m_rig.volume;
  const ZrAuthToken owner = plainUser(kOwnBucket);
  zrtest::LogCapture capture(volumeLog(), ZR_LOG_DEBUG1);

  // A single removal flushes its quota change at once.
  m_db->failSaves.insert(quotaPath(kOwnBucket).getPath());
  m_db->commits = 0;
  EXPECT_EQ(ZrVolume::ERROR, volume.removeRecord(owner, m_group, 0, 0));
  EXPECT_EQ(0, m_db->commits);
  // A single removal is retried, so the flush fails once in each of the ten tries.
  EXPECT_EQ(10u, zrtest::countLinesContaining(capture.lines(), L"flushQuota: resource metric save failed"));
  std::unique_ptr<ZrRecord> record;
  // Whatever the failed tries wrote was undone with their transactions, so the group is still live
  // and readable.
  EXPECT_EQ(ZrVolume::OK, volume.getRecord(owner, m_group, record));

  // A batch flushes at its end.
  ASSERT_EQ(ZrVolume::OK, volume.batchRemoveRecord(owner, m_group, true, 0, 0));
  // The removal in the batch was OK because its quota change was merely collected; the failure
  // first shows in the closing call.
  EXPECT_EQ(ZrVolume::ERROR, volume.batchRemoveRecord(owner, m_group, false, 0, 0));
  // Once, not ten times: a batch's flush is not repeated. The capture runs through the whole test,
  // so the counts are for lines from its start.
  EXPECT_EQ(1u, zrtest::countLinesContaining(capture.lines(), L"Encountered error in flushQuota. Status = 3"));
  EXPECT_EQ(0, m_db->commits);
  EXPECT_EQ(ZrVolume::OK, volume.getRecord(owner, m_group, record));

  // A failed commit of a batch fails its closing call, and ends the batch.
  m_db->failSaves.clear();
  m_db->failCommit = true;
  const ZrDsId third = at(kOwnBucket, L"1_3");
  // Written straight to the database without a transaction, so the undo of the failing batch does
  // not touch it. The record is a plain object, so no quota plays a part in the commit failure.
  ASSERT_EQ(DBS_SUCCESS, m_db->saveRecord(third, plain(third), nullptr));
  ASSERT_EQ(ZrVolume::OK, volume.batchRemoveRecord(owner, third, true, 0, 0));
  EXPECT_EQ(ZrVolume::ERROR, volume.batchRemoveRecord(owner, third, false, 0, 0));
  // The status in the log separates the cases: 4 for a commit the database refused, 3 for the
  // failed flush above.
  EXPECT_EQ(1u, zrtest::countLinesContaining(capture.lines(), L"Encountered error in commit. Status = 4"));
  m_db->failCommit = false;
  // Works as a probe: the answer OK with the log line "Batch remove committed before" shows that
  // no batch is open any more, although the last one was never committed.
  EXPECT_EQ(ZrVolume::OK, volume.batchRemoveRecord(owner, third, false, 0, 0));
  EXPECT_EQ(1u, zrtest::countLinesContaining(capture.lines(), L"Batch remove committed before"));
}

TEST_F(ZrLocalVolumeRecordFailuresTest, AnOpenBatchDoesNotHoldUpTheVolumesEnd) {
  // The batch is left open on purpose, without a closing call, so the volume is destroyed with the
  // batch's transaction pending.
  ASSERT_EQ(ZrVolume::OK, m_rig.volume->batchRemoveRecord(plainUser(kOwnBucket), m_group, true, 0, 0));
  m_rig.volume.reset();  // would wait for ever on its own state lock
  // Getting here is the whole check; a volume that waited for its own batch would hang in the line
  // above instead of failing.
  SUCCEED();
}

}  // namespace
}  // namespace zrlocalvolumerecords_test

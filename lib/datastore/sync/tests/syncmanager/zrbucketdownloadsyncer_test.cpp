// The bucket download syncer between a "service" (a server-mode volume, so
// that change ids are the service's) and a local replica: the first pass by
// sync priority and its 5000-record batches, the records landing locally,
// the change-id records (never going down, reset when ahead of the
// service), the standing query's live changes (saved together when handed
// over together, in their order past a record the bulk save refused, and
// once more when the query is opened again), a live
// record the replica refused (fetched again by the next syncer), removals,
// the query's masks, a failed bulk save (of any priority) and an unreadable
// bucket change id.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "db/zrmemdatabase.h"
#include "dsid/zrdsid.h"
#include "dsid/zrdsidmanager.h"
#include "dsobject/zrdatastoreobject.h"
#include "event/zrplatformeventlistener.h"
#include "event/zrplatformeventmanager.h"
#include "event/zrplatformevents.h"
#include "localvolume/zrlocalvolumetestsupport.h"
#include "log/zrlog.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "query/zrquery.h"
#include "record/zrrecord.h"
#include "session/zrdatastoresession.h"
#include "syncmanager/zrbucketdownloadsyncer.h"
#include "syncmanager/zrbucketsyncset.h"
#include "syncmanager/zrsynchost.h"
#include "syncmanager/zrsyncpriority.h"
#include "syncmanager/zrsyncset.h"
#include "task/zrcountdown.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrthreadedsuite.h"
#include "test_support/zrwaituntil.h"
#include "transfer/zrclientsyncdownloadfailure.h"
#include "upload/zrchidrecord.h"
#include "volume/zrvolume.h"

namespace zrbucketdownloadsyncer_test {
namespace {

using namespace zrlocalvolumetest;

constexpr uint32_t kLocalVolumeId = 7;
constexpr uint32_t kServiceVolumeId = 8;
constexpr int32_t kUserBucket = zrtest::kRigUserId;
constexpr int32_t kOtherBucket = 50;
constexpr int32_t kEmptyBucket = 60;

ZrDsId workingPath(int32_t bucket) {
  ZrDsId path;
  ZrDsIdManager::instance()->getWorkingDsId(path, bucket);
  return path;
}

ZrDsId recordPath(int32_t bucket, int n) {
  std::wstring path = workingPath(bucket).getPath();
  path += L"/rec_";
  path += std::to_wstring(n);
  return ZrDsId(path);
}

ZrDsId priorityChidPath(int32_t bucket, uint32_t value) {
  ZrDsId path;
  ZrDsIdManager::instance()->getSyncChidDsId(path, static_cast<uint32_t>(bucket), value);
  return path;
}

bool eventually(const std::function<bool()>& pred) { return zrtest::waitUntil(pred, zrtest::kWaitUntilBound); }

// A memory database whose bulk saves can be made to fail: a transaction
// may write at most the limit set (unbounded by default).
// While a hold is set, a bulk save waits at its start (entered counts the
// saves that came) until the hold is released.
struct BulkSaveHold {
  std::atomic<bool> holding{false};
  std::atomic<int> entered{0};
  ZrCountdown release{1};
};

// The path whose writes the replica's database refuses (none when empty):
// every write, or only the next one (a passing failure, which a save's
// repetition gets over).
class RefusedPath {
 public:
  void set(const ZrDsId& path) {
    ZrMutexLock guard(m_lock);
    m_path = path.getPath();
    m_once = false;
  }
  void setOnce(const ZrDsId& path) {
    ZrMutexLock guard(m_lock);
    m_path = path.getPath();
    m_once = true;
  }
  void clear() {
    ZrMutexLock guard(m_lock);
    m_path.clear();
  }
  bool refuses(const ZrPath& path) {
    ZrMutexLock guard(m_lock);
    if (m_path.empty() || path.getPath() != m_path) return false;
    if (m_once) m_path.clear();
    return true;
  }

 private:
  ZrMutex m_lock;
  std::wstring m_path ZR_GUARDED_BY(m_lock);
  bool m_once ZR_GUARDED_BY(m_lock) = false;
};

// Every bulk save asks for the limit once: bulkSaves counts them.
class LimitedMemDatabase : public ZrMemDatabase {
 public:
  LimitedMemDatabase(std::atomic<size_t>* limit, BulkSaveHold* hold, std::atomic<int>* bulkSaves, RefusedPath* refused)
      : m_limit(limit), m_hold(hold), m_bulkSaves(bulkSaves), m_refused(refused) {}
  using ZrMemDatabase::saveRecord;
  ZrDatabaseStatus saveRecord(const ZrPath& path, const ZrDataBlock& block, ZrTxn* txn) override {
    if (m_refused->refuses(path)) return DBS_FAILURE;
    return ZrMemDatabase::saveRecord(path, block, txn);
  }
  size_t maxRecordsPerTransaction() const override {
    m_bulkSaves->fetch_add(1);
    if (m_hold->holding.load()) {
      m_hold->entered.fetch_add(1);
      m_hold->release.wait();
    }
    return m_limit->load();
  }

 private:
  std::atomic<size_t>* m_limit;
  BulkSaveHold* m_hold;
  std::atomic<int>* m_bulkSaves;
  RefusedPath* m_refused;
};

struct LimitedMemStore {
  static constexpr bool kPersistent = false;
  std::unique_ptr<ZrDatabase> create() {
    return std::make_unique<LimitedMemDatabase>(&limit, &hold, &bulkSaves, &refused);
  }
  std::atomic<size_t> limit{static_cast<size_t>(-1)};
  BulkSaveHold hold;
  std::atomic<int> bulkSaves{0};
  RefusedPath refused;
};

// The service's database: hands out the bucket change ids the test set
// (the highest change id served in each bucket); 0 (unreadable) for others.
class ServiceMemDatabase : public ZrMemDatabase {
 public:
  ZrDatabaseStatus getBucketChangeId(uint32_t bucketId, uint64_t& changeId) override {
    ZrMutexLock guard(m_lock);
    auto it = m_chids.find(bucketId);
    changeId = it == m_chids.end() ? 0 : it->second;
    return DBS_SUCCESS;
  }
  void served(uint32_t bucketId, int64_t changeId) {
    ZrMutexLock guard(m_lock);
    uint64_t& chid = m_chids[bucketId];
    chid = std::max<uint64_t>(chid, static_cast<uint64_t>(changeId));
  }

 private:
  ZrMutex m_lock;
  std::map<uint32_t, uint64_t> m_chids;
};

struct ServiceMemStore {
  static constexpr bool kPersistent = false;
  std::unique_ptr<ZrDatabase> create() {
    auto db = std::make_unique<ServiceMemDatabase>();
    database = db.get();
    return db;
  }
  ServiceMemDatabase* database = nullptr;
};

// The sync manager's side: records restarts and failure reports.
class RecordingHost : public ZrSyncHost {
 public:
  ZrDatastoreSession* local = nullptr;
  ZrDatastoreSession* remote = nullptr;
  ZrTaskManager* pool = nullptr;
  ZrTaskManager* background = nullptr;

  ZrDatastoreSession* getLocalSession() override { return local; }
  ZrDatastoreSession* getRemoteSession() override { return remote; }
  ZrTaskManager* getTaskManager() override { return pool; }
  ZrTaskManager* getBackgroundTaskManager() override { return background; }
  uint32_t getVolumeId() override { return kLocalVolumeId; }
  int32_t getUserBucketId() override { return kUserBucket; }
  void restartWithDelay(const ZrDsId& /*path*/, uint32_t delaySeconds) override {
    ZrMutexLock guard(m_lock);
    m_restartDelays.push_back(delaySeconds);
  }
  void postSyncSharedFolders(const ZrDsId& /*path*/) override {}
  void reportSyncDownloadFailure(std::unique_ptr<ZrClientSyncDownloadFailure> failure) override {
    ZrMutexLock guard(m_lock);
    m_failures.push_back(std::move(failure));
  }
  void handleDownloadRequest(std::unique_ptr<ZrFileGroup> /*group*/) override {}
  void cancelDownload(const ZrFileGroup& /*group*/) override {}
  ZrDatastoreSession* getRemoteBackgroundSession() override { return nullptr; }
  void removeAllObjects(const ZrDsId&) override {}
  bool removeFolderObjects(const ZrDsId&, uint32_t, uint32_t, const std::set<ZrDsId>&, uint32_t) override {
    return true;
  }
  bool setShareInfoSyncStatus(const ZrDsId&, int32_t) override { return true; }

  std::vector<uint32_t> restartDelays() {
    ZrMutexLock guard(m_lock);
    return m_restartDelays;
  }
  // (DsId, reason, batch) of each report.
  std::vector<std::tuple<std::wstring, std::wstring, bool>> failures() {
    ZrMutexLock guard(m_lock);
    std::vector<std::tuple<std::wstring, std::wstring, bool>> out;
    for (const auto& f : m_failures) {
      out.emplace_back(f->getObjectDsId().getPath(), f->getReason(), f->isBatchFailure());
    }
    return out;
  }

 private:
  ZrMutex m_lock;
  std::vector<uint32_t> m_restartDelays;
  std::vector<std::unique_ptr<ZrClientSyncDownloadFailure>> m_failures;
};

// Counts the initial passes its syncers report.
class RecordingSet : public ZrSyncSet {
 public:
  RecordingSet(ZrSyncHost* host, int32_t bucket) : ZrSyncSet(host, workingPath(bucket), kLocalVolumeId, false) {}
  void startSyncers() override {}
  void notifyInitialSyncComplete(ZrVolumeSyncer* /*syncer*/) override { ++completions; }
  void stopSyncers() override {}
  std::atomic<int> completions{0};
};

// Opens the syncer's state to the tests: records what each start opened.
class ProbeSyncer : public ZrBucketDownloadSyncer {
 public:
  struct Opened {
    uint32_t mask;
    int64_t chidMin;
    bool ignore;
  };
  using ZrBucketDownloadSyncer::ZrBucketDownloadSyncer;

  // A restart (stop(true), then start) waits for a start that is running,
  // so the query read after the syncer's start is the one that start
  // opened, not one a result's restart put in its place.
  void start() override {
    ZrMutexLock starting(m_startLock);
    ZrBucketDownloadSyncer::start();
    ZrMutexLock lock(m_lock);
    if (!m_query) return;
    ZrMutexLock guard(m_openedLock);
    m_opened.push_back({m_query->getNotifyMask(), m_query->getChidMin(), m_query->getIgnoreChidMin()});
  }
  // stop(false) stops the task group, which waits for a running restart:
  // only the restart's stop waits for the start.
  void stop(bool keepTaskGroup) override {
    if (!keepTaskGroup) {
      ZrBucketDownloadSyncer::stop(false);
      return;
    }
    ZrMutexLock starting(m_startLock);
    ZrBucketDownloadSyncer::stop(true);
  }
  std::vector<Opened> opened() {
    ZrMutexLock guard(m_openedLock);
    return m_opened;
  }
  size_t pendingRestarts() { return m_taskGroup->pendingCount(); }
  // Runs the pending delayed restart now, as its task would: the task is
  // taken out of the serial group (where it would hold back later ones).
  void runPendingRestart() {
    m_taskGroup->cancelAll(false);
    stop(true);
    start();
  }

 private:
  ZrMutex m_startLock;
  ZrMutex m_openedLock;
  std::vector<Opened> m_opened;
};

class ZrBucketDownloadSyncerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prepareTypes();
    ZrThreadTaskManager::getDefault()->start();
    m_pool.start();
    m_background.start();
    m_callbacks.start();
    openSeeded(m_localRig, m_localStore, kLocalVolumeId, false, {});
    openSeeded(m_serviceRig, m_serviceStore, kServiceVolumeId, true, {});
    m_local = std::make_unique<ZrDatastoreSession>(m_localRig.volume.get(), &m_callbacks);
    m_local->open(superUser());
    m_remote = std::make_unique<ZrDatastoreSession>(m_serviceRig.volume.get(), &m_callbacks);
    m_remote->open(superUser());
    m_host.local = m_local.get();
    m_host.remote = m_remote.get();
    m_host.pool = &m_pool;
    m_host.background = &m_background;
  }
  void TearDown() override {
    if (m_syncer) m_syncer->stop(false);
    m_syncer.reset();
    m_set.reset();
    m_remote.reset();
    m_local.reset();
    m_callbacks.stop();
    m_background.stop();
    m_pool.stop();
  }

  ProbeSyncer& makeSyncer(int32_t bucket) {
    m_set = std::make_unique<RecordingSet>(&m_host, bucket);
    m_syncer = std::make_unique<ProbeSyncer>(m_set.get(), bucket);
    return *m_syncer;
  }

  // Saves a record on the service; returns its change id there.
  int64_t serve(int32_t bucket, int n, uint32_t priority) {
    ZrDatastoreObject object;
    object.setDsId(recordPath(bucket, n));
    object.setSyncPriority(priority);
    EXPECT_EQ(ZrVolume::OK, m_remote->saveObject(object));
    m_serviceStore.database->served(static_cast<uint32_t>(bucket), object.getChangeId());
    return object.getChangeId();
  }

  // The live record at path in the replica (null when none or deleted).
  std::unique_ptr<ZrRecord> replica(const ZrDsId& path) {
    std::unique_ptr<ZrRecord> record = storedRecord(*m_localRig.volume, path);
    if (record && ZrDatastoreObject::readDeleted(*record)) return nullptr;
    return record;
  }
  int64_t savedChid(int32_t bucket, uint32_t value) {
    std::unique_ptr<ZrRecord> record = storedRecord(*m_localRig.volume, priorityChidPath(bucket, value));
    return record ? zrReadChidRecord(*record) : -1;
  }
  void seedChid(int32_t bucket, uint32_t value, int64_t chid) {
    ZrChidRecord record;
    record.setDsId(priorityChidPath(bucket, value));
    record.setChid(chid);
    ASSERT_EQ(ZrVolume::OK, m_local->saveObject(record));
  }
  void checkBoundary(int records, size_t queriesAt5000);
  bool initialPassDone() { return m_set && m_set->completions.load() == 1; }

  ZrThreadTaskManager m_pool{L"ZrSyncManager"};
  ZrThreadTaskManager m_background{L"ZrSyncManager_Background"};
  ZrThreadTaskManager m_callbacks{L"callbacks"};
  LimitedMemStore m_localStore;
  ServiceMemStore m_serviceStore;
  VolumeRig m_localRig;
  VolumeRig m_serviceRig;
  std::unique_ptr<ZrDatastoreSession> m_local;
  std::unique_ptr<ZrDatastoreSession> m_remote;
  RecordingHost m_host;
  std::unique_ptr<RecordingSet> m_set;
  std::unique_ptr<ProbeSyncer> m_syncer;
};

ZR_THREADED_SUITE(ZrBucketDownloadSyncerTest);

TEST_F(ZrBucketDownloadSyncerTest, TheFirstPassBringsEveryPriorityIntoTheReplicaAndRecordsTheChangeIds) {
  zrtest::LogCapture log(zrGetLogger(L"datastore.sync.vol_syncer"), ZR_LOG_DEBUG3);
  std::vector<ZrDsId> paths;
  int n = 0;
  for (uint32_t priority : ZrSyncPriority::kValues) {
    for (int i = 0; i < 3; ++i) {
      serve(kUserBucket, n, priority);
      paths.push_back(recordPath(kUserBucket, n++));
    }
  }
  const int64_t serviceChid = m_remote->getBucketChangeId(kUserBucket);
  ASSERT_GT(serviceChid, 0);

  ProbeSyncer& syncer = makeSyncer(kUserBucket);
  syncer.start();
  ASSERT_TRUE(eventually([&] { return initialPassDone(); }));

  for (const ZrDsId& path : paths) EXPECT_NE(replica(path), nullptr) << path.getPath();
  for (uint32_t value : ZrSyncPriority::kValues) EXPECT_EQ(serviceChid, savedChid(kUserBucket, value)) << value;
  EXPECT_FALSE(syncer.getPriority().use);
  const std::vector<std::wstring> lines = log.lines();
  for (uint32_t value : ZrSyncPriority::kValues) {
    std::wstring text = L"Initial sync complete for priority: ";
    text += std::to_wstring(value);
    EXPECT_EQ(1u, zrtest::countLinesContaining(lines, text)) << value;
  }
  // The standing query follows on after the service's change id; it opens
  // after the pass reported its end.
  ASSERT_TRUE(eventually([&] { return syncer.opened().size() >= 5u; }));
  const std::vector<ProbeSyncer::Opened> opened = syncer.opened();
  ASSERT_EQ(5u, opened.size());
  EXPECT_EQ(serviceChid + 1, opened.back().chidMin);
  EXPECT_EQ(0x27u, opened.back().mask);
  EXPECT_FALSE(opened.back().ignore);
  EXPECT_TRUE(m_host.failures().empty());
  EXPECT_TRUE(m_host.restartDelays().empty());
}

// Records of priority 5000 (and one of 4000 after them): how many queries
// of 5000 the first pass opens, and where the second one starts.
void ZrBucketDownloadSyncerTest::checkBoundary(int records, size_t queriesAt5000) {
  zrtest::LogCapture log(zrGetLogger(L"datastore.sync.vol_syncer"), ZR_LOG_INFO);
  for (int i = 0; i < records; ++i) serve(kUserBucket, i, 5000);
  const int64_t last5000 = m_remote->getBucketChangeId(kUserBucket);
  serve(kUserBucket, records, 4000);

  makeSyncer(kUserBucket).start();
  ASSERT_TRUE(eventually([&] { return initialPassDone(); }));

  const std::vector<std::wstring> lines = log.lines();
  size_t at5000 = 0;
  for (const std::wstring& line : lines) {
    if (line.find(L"opening sync query") != std::wstring::npos && line.find(L"priority = 5000") != std::wstring::npos)
      ++at5000;
  }
  EXPECT_EQ(queriesAt5000, at5000);
  if (queriesAt5000 == 2) {
    // The second query starts after the first batch's highest change id.
    std::wstring text = L"with chidMin ";
    text += std::to_wstring(last5000 + 1);
    text += L", priority = 5000";
    EXPECT_TRUE(zrtest::anyLineContains(lines, text));
  }
  for (int i : {0, records - 1, records}) EXPECT_NE(replica(recordPath(kUserBucket, i)), nullptr) << i;
  EXPECT_TRUE(m_host.failures().empty());
}

TEST_F(ZrBucketDownloadSyncerTest, A4999RecordQueryMovesOnToTheNextPriority) { checkBoundary(4999, 1); }

TEST_F(ZrBucketDownloadSyncerTest, A5000RecordQueryIsFollowedByAnotherOfTheSamePriority) { checkBoundary(5000, 2); }

TEST_F(ZrBucketDownloadSyncerTest, LiveChangesAreAppliedAtOnceAndTheChangeIdIsRecordedEvery40) {
  serve(kUserBucket, 0, 2000);
  ProbeSyncer& syncer = makeSyncer(kUserBucket);
  syncer.start();
  ASSERT_TRUE(eventually([&] { return initialPassDone(); }));
  const int64_t afterPass = savedChid(kUserBucket, 2000);

  int64_t chid39 = 0;
  for (int i = 1; i <= 39; ++i) chid39 = serve(kUserBucket, i, 3000);
  ASSERT_TRUE(eventually([&] { return replica(recordPath(kUserBucket, 39)) != nullptr; }));
  // 39 live records: not yet recorded.
  EXPECT_EQ(afterPass, savedChid(kUserBucket, 3000));
  const int64_t chid40 = serve(kUserBucket, 40, 3000);
  ASSERT_GT(chid40, chid39);
  // The 40th raises all four records together.
  ASSERT_TRUE(eventually([&] { return savedChid(kUserBucket, 2000) == chid40; }));
  for (uint32_t value : ZrSyncPriority::kValues) EXPECT_EQ(chid40, savedChid(kUserBucket, value)) << value;

  // A removal on the service removes the record here.
  ASSERT_EQ(ZrVolume::OK, m_remote->removeRecord(recordPath(kUserBucket, 1)));
  ASSERT_TRUE(eventually([&] { return replica(recordPath(kUserBucket, 1)) == nullptr; }));
  EXPECT_NE(replica(recordPath(kUserBucket, 2)), nullptr);
  EXPECT_TRUE(m_host.failures().empty());
}

// A live record the replica refused is not passed over: the change ids
// recorded stay before it, so the next syncer (a restart of the set) fetches
// it again.
TEST_F(ZrBucketDownloadSyncerTest, ALiveRecordThatCouldNotBeSavedIsFetchedAgainByTheNextSyncer) {
  serve(kUserBucket, 0, 2000);
  ProbeSyncer& syncer = makeSyncer(kUserBucket);
  syncer.start();
  ASSERT_TRUE(eventually([&] { return initialPassDone(); }));

  m_localStore.refused.set(recordPath(kUserBucket, 1));
  const int64_t refusedChid = serve(kUserBucket, 1, 3000);
  // Forty records applied after it: the change id would be recorded.
  int64_t last = 0;
  for (int i = 2; i <= 41; ++i) last = serve(kUserBucket, i, 3000);
  ASSERT_TRUE(eventually([&] { return replica(recordPath(kUserBucket, 41)) != nullptr; }));
  // Taken once the last record's handling (and its recording) let go of the lock.
  (void)syncer.getPriority();
  EXPECT_EQ(nullptr, replica(recordPath(kUserBucket, 1)));
  for (uint32_t value : ZrSyncPriority::kValues) EXPECT_LT(savedChid(kUserBucket, value), refusedChid) << value;

  syncer.stop(false);
  m_syncer.reset();
  m_localStore.refused.clear();
  makeSyncer(kUserBucket).start();
  ASSERT_TRUE(eventually([&] { return initialPassDone(); }));
  EXPECT_NE(nullptr, replica(recordPath(kUserBucket, 1)));
  for (uint32_t value : ZrSyncPriority::kValues) EXPECT_EQ(last, savedChid(kUserBucket, value)) << value;
}

// A live query opened again (an access change restarts it) reports what
// changed since the first start once; 5000 of them are no batch of the
// first pass to be fetched again and again.
TEST_F(ZrBucketDownloadSyncerTest, AReopenedLiveQueryWithManyChangesSettlesAfterOneRound) {
  zrtest::LogCapture log(zrGetLogger(L"datastore.sync.vol_syncer"), ZR_LOG_DEBUG2);
  serve(kUserBucket, 0, 2000);
  ProbeSyncer& syncer = makeSyncer(kUserBucket);
  syncer.start();
  ASSERT_TRUE(eventually([&] { return initialPassDone() && syncer.opened().size() == 5u; }));
  syncer.stop(true);
  const int count = static_cast<int>(ZrBucketDownloadSyncer::kBatchSize);
  int64_t last = 0;
  for (int i = 1; i <= count; ++i) last = serve(kUserBucket, i, 3000);

  syncer.start();
  const wchar_t refetch[] = L"batch size reached for query (not using priority)";
  ASSERT_TRUE(eventually([&] {
    const std::vector<std::wstring> lines = log.lines();
    return zrtest::anyLineContains(lines, L"reopened query complete") || zrtest::anyLineContains(lines, refetch);
  }));
  EXPECT_FALSE(zrtest::anyLineContains(log.lines(), refetch));
  EXPECT_EQ(6u, syncer.opened().size());
  for (int i : {1, count}) EXPECT_NE(replica(recordPath(kUserBucket, i)), nullptr) << i;
  for (uint32_t value : ZrSyncPriority::kValues) EXPECT_EQ(last, savedChid(kUserBucket, value)) << value;
  EXPECT_EQ(1, m_set->completions.load());
}

// Live updates handed over together are saved in one transaction: not
// before the bracket ends, or before a removal or a second update of a path
// among them, which go after the updates gathered before them. A bulk save
// that fails as a whole leaves each update to a save of its own.
TEST_F(ZrBucketDownloadSyncerTest, LiveUpdatesHandedOverTogetherAreSavedTogetherInTheirOrder) {
  zrtest::LogCapture log(zrGetLogger(L"datastore.sync.vol_syncer"), ZR_LOG_INFO);
  serve(kUserBucket, 0, 2000);
  ProbeSyncer& syncer = makeSyncer(kUserBucket);
  syncer.start();
  ASSERT_TRUE(eventually([&] { return initialPassDone(); }));
  // Without its query the syncer hears only what the test hands it.
  syncer.stop(true);
  auto served = [&](int n, uint32_t priority) {
    const int64_t chid = serve(kUserBucket, n, priority);
    return std::make_pair(storedRecord(*m_serviceRig.volume, recordPath(kUserBucket, n)), chid);
  };
  auto update = [&](int n, std::pair<std::unique_ptr<ZrRecord>, int64_t> record) {
    syncer.syncRecord(recordPath(kUserBucket, n), std::move(record.first), ZrDownloadSyncer::kSyncUpdate,
                      record.second);
  };
  auto priorityHere = [&](int n) {
    std::unique_ptr<ZrRecord> record = replica(recordPath(kUserBucket, n));
    if (!record) return int64_t{-1};
    ZrDatastoreObject object;
    object.load(*record);
    return static_cast<int64_t>(object.getSyncPriority());
  };
  auto first1 = served(1, 3000);
  auto record2 = served(2, 3000);
  auto record3 = served(3, 3000);
  auto second1 = served(1, 4000);
  const int bulkBefore = m_localStore.bulkSaves.load();

  syncer.recordBatchBegins();
  update(1, std::move(first1));
  update(2, std::move(record2));
  EXPECT_EQ(-1, priorityHere(1));  // gathered, not saved yet
  EXPECT_EQ(-1, priorityHere(2));
  update(1, std::move(second1));  // the first two go ahead of it, together
  EXPECT_EQ(3000, priorityHere(1));
  EXPECT_EQ(3000, priorityHere(2));
  EXPECT_EQ(bulkBefore + 1, m_localStore.bulkSaves.load());
  update(3, std::move(record3));
  syncer.syncRecord(recordPath(kUserBucket, 2), nullptr, ZrDownloadSyncer::kSyncRemoval, 1);
  EXPECT_EQ(4000, priorityHere(1));  // saved ahead of the removal
  EXPECT_EQ(3000, priorityHere(3));
  EXPECT_EQ(-1, priorityHere(2));
  EXPECT_EQ(bulkBefore + 2, m_localStore.bulkSaves.load());
  syncer.recordBatchEnds();

  // A lone update at the bracket's end is a save of its own; a failed bulk
  // save (too many records for the store) is followed by single saves.
  syncer.recordBatchBegins();
  update(4, served(4, 3000));
  syncer.recordBatchEnds();
  EXPECT_EQ(3000, priorityHere(4));
  EXPECT_EQ(bulkBefore + 2, m_localStore.bulkSaves.load());
  m_localStore.limit = 1;
  syncer.recordBatchBegins();
  for (int n = 5; n < 8; ++n) update(n, served(n, 5000));
  syncer.recordBatchEnds();
  for (int n = 5; n < 8; ++n) EXPECT_EQ(5000, priorityHere(n)) << n;
  EXPECT_EQ(bulkBefore + 3, m_localStore.bulkSaves.load());
  EXPECT_TRUE(
      zrtest::anyLineContains(log.lines(), L"saving 3 records together failed with status 3, saving each alone"));
  EXPECT_FALSE(zrtest::anyLineContains(log.lines(), L"failed with status 3. "));
  EXPECT_TRUE(m_host.failures().empty());
}

// Updates handed over together keep the service's order in the replica
// (the order of the local change ids, in which the file system engine takes
// them): one the bulk save refused and a save of its own then took (a
// folder, say) is saved before those that came after it (the items moved
// into it), never after them; one refused for good does not hold the rest
// back.
TEST_F(ZrBucketDownloadSyncerTest, AnUpdateTheBulkSaveRefusedKeepsItsPlaceInTheOrderOfTheSaves) {
  serve(kUserBucket, 0, 2000);
  ProbeSyncer& syncer = makeSyncer(kUserBucket);
  syncer.start();
  ASSERT_TRUE(eventually([&] { return initialPassDone(); }));
  syncer.stop(true);
  auto clchHere = [&](int n) {
    std::unique_ptr<ZrRecord> record = replica(recordPath(kUserBucket, n));
    if (!record) return int64_t{-1};
    ZrDatastoreObject object;
    object.load(*record);
    return object.getClch();
  };
  auto handOver = [&](const std::vector<int>& numbers) {
    std::vector<std::pair<std::unique_ptr<ZrRecord>, int64_t>> served;
    for (int n : numbers) {
      const int64_t chid = serve(kUserBucket, n, 3000);
      served.emplace_back(storedRecord(*m_serviceRig.volume, recordPath(kUserBucket, n)), chid);
    }
    syncer.recordBatchBegins();
    for (size_t i = 0; i < numbers.size(); ++i) {
      syncer.syncRecord(recordPath(kUserBucket, numbers[i]), std::move(served[i].first), ZrDownloadSyncer::kSyncUpdate,
                        served[i].second);
    }
    syncer.recordBatchEnds();
  };

  // Refused once, at the start and in the middle of the run.
  for (const int refused : {1, 5}) {
    SCOPED_TRACE(refused);
    const std::vector<int> numbers = refused == 1 ? std::vector<int>{1, 2, 3} : std::vector<int>{4, 5, 6, 7};
    m_localStore.refused.setOnce(recordPath(kUserBucket, refused));
    handOver(numbers);
    for (size_t i = 1; i < numbers.size(); ++i) {
      EXPECT_LT(clchHere(numbers[i - 1]), clchHere(numbers[i])) << numbers[i];
      EXPECT_NE(-1, clchHere(numbers[i - 1])) << numbers[i - 1];
    }
  }
  // Refused for good: the others are saved in their order all the same.
  m_localStore.refused.set(recordPath(kUserBucket, 9));
  handOver({8, 9, 10, 11});
  m_localStore.refused.clear();
  EXPECT_EQ(-1, clchHere(9));
  EXPECT_LT(clchHere(7), clchHere(8));
  EXPECT_LT(clchHere(8), clchHere(10));
  EXPECT_LT(clchHere(10), clchHere(11));
  EXPECT_TRUE(m_host.failures().empty());
}

TEST_F(ZrBucketDownloadSyncerTest, RemovalsUseTheSyncFlagsAndARevokedAccessPurges) {
  zrtest::LogCapture log(zrGetLogger(L"datastore.sync.vol_syncer"), ZR_LOG_INFO);
  for (int i = 0; i < 3; ++i) serve(kUserBucket, i, 2000);
  ProbeSyncer& syncer = makeSyncer(kUserBucket);
  syncer.start();
  ASSERT_TRUE(eventually([&] { return initialPassDone(); }));
  ASSERT_NE(replica(recordPath(kUserBucket, 0)), nullptr);

  std::unique_ptr<ZrRecord> gone = std::make_unique<ZrRecord>(*replica(recordPath(kUserBucket, 0)));
  syncer.syncRecord(recordPath(kUserBucket, 0), std::move(gone), ZrDownloadSyncer::kSyncRemoval, 1);
  syncer.syncRecord(recordPath(kUserBucket, 1), nullptr, ZrDownloadSyncer::kSyncAccessRevoked, 1);
  // Already gone here: counts as applied, no error.
  syncer.syncRecord(recordPath(kUserBucket, 99), nullptr, ZrDownloadSyncer::kSyncRemoval, 1);

  EXPECT_EQ(replica(recordPath(kUserBucket, 0)), nullptr);
  // A removal leaves a deleted record; a revoked access purges it.
  EXPECT_NE(storedRecord(*m_localRig.volume, recordPath(kUserBucket, 0)), nullptr);
  EXPECT_EQ(storedRecord(*m_localRig.volume, recordPath(kUserBucket, 1)), nullptr);
  EXPECT_NE(replica(recordPath(kUserBucket, 2)), nullptr);
  const std::vector<std::wstring> lines = log.lines();
  EXPECT_TRUE(zrtest::anyLineContains(lines, L"sync type 1, save flags 16, and del flags 0"));
  EXPECT_TRUE(zrtest::anyLineContains(lines, L"sync type 2, save flags 16, and del flags 0"));
  EXPECT_FALSE(zrtest::anyLineContains(lines, L"failed with status"));
}

TEST_F(ZrBucketDownloadSyncerTest, TheQueryMaskAndIgnoreFlagDependOnTheBucketAndTheSavedChangeId) {
  struct Case {
    int32_t bucket;
    int64_t saved;  // of priority 5000; 0 for none
    uint32_t mask;
    bool ignore;
  };
  const Case cases[] = {
      {kUserBucket, 0, 0x23, false},
      {kUserBucket, 5, 0x27, false},
      {kOtherBucket, 0, 0x6B, true},
      {kOtherBucket, 5, 0x7F, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bucket << " " << c.saved);
    serve(c.bucket, static_cast<int>(c.saved), 5000);
    if (c.saved != 0) seedChid(c.bucket, 5000, c.saved);
    ProbeSyncer& syncer = makeSyncer(c.bucket);
    syncer.start();
    const std::vector<ProbeSyncer::Opened> opened = syncer.opened();
    ASSERT_FALSE(opened.empty());
    EXPECT_EQ(c.mask, opened[0].mask);
    EXPECT_EQ(c.ignore, opened[0].ignore);
    EXPECT_EQ(c.saved == 0 ? 0 : c.saved + 1, opened[0].chidMin);
    syncer.stop(false);
    m_syncer.reset();
  }
}

TEST_F(ZrBucketDownloadSyncerTest, ChangeIdRecordsNeverGoDown) {
  ProbeSyncer& syncer = makeSyncer(kUserBucket);
  const ZrDsId path = priorityChidPath(kUserBucket, 1);
  EXPECT_EQ(syncer.getChidRecord(path, false), nullptr);
  std::unique_ptr<ZrChidRecord> record = syncer.getChidRecord(path, true);
  ASSERT_NE(record, nullptr);
  for (int64_t chid : {50, 40, 50}) syncer.recordChid(*record, chid);
  EXPECT_EQ(50, syncer.getChidRecord(path, false)->getChid());
}

TEST_F(ZrBucketDownloadSyncerTest, SavedChangeIdsAheadOfTheServiceAreResetAndTheBucketIsFetchedAgain) {
  zrtest::LogCapture log(zrGetLogger(L"datastore.sync.vol_syncer"), ZR_LOG_INFO);
  serve(kUserBucket, 0, 5000);
  serve(kUserBucket, 1, 2000);
  const int64_t serviceChid = m_remote->getBucketChangeId(kUserBucket);
  const int64_t ahead = serviceChid + 1000000;
  // A replica restored from elsewhere: one priority claims more than the
  // service has, the others claim everything.
  seedChid(kUserBucket, 5000, serviceChid);
  seedChid(kUserBucket, 4000, serviceChid);
  seedChid(kUserBucket, 3000, ahead);
  seedChid(kUserBucket, 2000, serviceChid);

  makeSyncer(kUserBucket).start();
  ASSERT_TRUE(eventually([&] { return initialPassDone(); }));

  std::wstring text = L"12_downloader - saved change id ";
  text += std::to_wstring(ahead);
  text += L" is ahead of the service's ";
  text += std::to_wstring(serviceChid);
  text += L"; resyncing from the service";
  EXPECT_EQ(1u, zrtest::countLinesContaining(log.lines(), text));
  EXPECT_NE(replica(recordPath(kUserBucket, 0)), nullptr);
  EXPECT_NE(replica(recordPath(kUserBucket, 1)), nullptr);
  for (uint32_t value : ZrSyncPriority::kValues) EXPECT_EQ(serviceChid, savedChid(kUserBucket, value)) << value;
}

TEST_F(ZrBucketDownloadSyncerTest, AFailedBulkSaveIsReportedOnceAndThePassRestartsAfter300Seconds) {
  for (int i = 0; i < 3; ++i) serve(kUserBucket, i, 5000);
  serve(kUserBucket, 3, 4000);
  m_localStore.limit = 0;
  ProbeSyncer& syncer = makeSyncer(kUserBucket);
  syncer.start();
  // The failure may be told while the next priority's query is still
  // pending; the pass is reset once that query has ended.
  ASSERT_TRUE(eventually([&] {
    return !m_host.failures().empty() && syncer.pendingRestarts() == 1 && syncer.getPriority().index == 0 &&
           syncer.getChidMarker() == 0;
  }));

  const auto failures = m_host.failures();
  ASSERT_EQ(1u, failures.size());
  EXPECT_EQ(L"", std::get<0>(failures[0]));
  EXPECT_EQ(L"insufficient locks", std::get<1>(failures[0]));
  EXPECT_TRUE(std::get<2>(failures[0]));
  EXPECT_EQ(0, m_set->completions.load());
  EXPECT_EQ(nullptr, replica(recordPath(kUserBucket, 0)));
  // Back to the first priority, the service's change id to be read again.
  EXPECT_TRUE(syncer.getPriority().use);
  EXPECT_EQ(0u, syncer.getPriority().index);
  EXPECT_EQ(0, syncer.getChidMarker());
  EXPECT_TRUE(m_host.restartDelays().empty());

  // The restart, run by hand, with the replica writable again.
  m_localStore.limit = static_cast<size_t>(-1);
  syncer.runPendingRestart();
  ASSERT_TRUE(eventually([&] { return initialPassDone(); }));
  for (int i = 0; i < 4; ++i) EXPECT_NE(replica(recordPath(kUserBucket, i)), nullptr) << i;
  EXPECT_EQ(1u, m_host.failures().size());
}

// The last priority's batch fails too: its change id stays where it was, so
// the restarted pass fetches the records again.
TEST_F(ZrBucketDownloadSyncerTest, AFailedBulkSaveOfTheLastPriorityRecordsNoChangeIdPastItsRecords) {
  for (int i = 0; i < 3; ++i) serve(kUserBucket, i, 2000);
  const int64_t serviceChid = m_remote->getBucketChangeId(kUserBucket);
  m_localStore.limit = 0;
  ProbeSyncer& syncer = makeSyncer(kUserBucket);
  syncer.start();
  ASSERT_TRUE(eventually(
      [&] { return !m_host.failures().empty() && syncer.pendingRestarts() == 1 && syncer.getChidMarker() == 0; }));
  EXPECT_EQ(0, m_set->completions.load());
  EXPECT_LT(savedChid(kUserBucket, 2000), serviceChid);

  m_localStore.limit = static_cast<size_t>(-1);
  syncer.runPendingRestart();
  ASSERT_TRUE(eventually([&] { return initialPassDone(); }));
  for (int i = 0; i < 3; ++i) EXPECT_NE(replica(recordPath(kUserBucket, i)), nullptr) << i;
  for (uint32_t value : ZrSyncPriority::kValues) EXPECT_EQ(serviceChid, savedChid(kUserBucket, value)) << value;
  EXPECT_EQ(1u, m_host.failures().size());
}

// The sync manager closes its sessions once its syncers have stopped: a stop
// returns only after the batch being saved through them has ended.
TEST_F(ZrBucketDownloadSyncerTest, AStopWaitsForTheBatchBeingSaved) {
  for (int i = 0; i < 3; ++i) serve(kUserBucket, i, 5000);
  m_localStore.hold.holding = true;
  ProbeSyncer& syncer = makeSyncer(kUserBucket);
  syncer.start();
  ASSERT_TRUE(eventually([&] { return m_localStore.hold.entered.load() == 1; }));

  // The save is let go once the stop has begun to stop the bulk saves; a
  // stop that returns without doing so leaves the batch in flight.
  std::thread releaser([&] {
    EXPECT_TRUE(eventually([&] { return !syncer.acceptsBatches(); }));
    if (!syncer.acceptsBatches()) {
      m_localStore.hold.holding = false;
      m_localStore.hold.release.decrement();
    }
  });
  syncer.stop(false);
  releaser.join();
  EXPECT_EQ(0u, syncer.batchesInFlight()) << "the stop returned with the batch still being saved";
  EXPECT_EQ(1, m_localStore.hold.entered.load());
  // (Without the wait, the save is let go only now.)
  m_localStore.hold.holding = false;
  if (m_localStore.hold.release.getCount() > 0) m_localStore.hold.release.decrement();
}

TEST_F(ZrBucketDownloadSyncerTest, AnUnreadableBucketChangeIdBacksOffWithoutAQuery) {
  ProbeSyncer& syncer = makeSyncer(kEmptyBucket);
  syncer.start();
  EXPECT_TRUE(syncer.opened().empty());
  EXPECT_EQ(std::vector<uint32_t>{ZrSyncSet::kInitialRetrySeconds}, m_host.restartDelays());
  EXPECT_EQ(0, syncer.getChidMarker());
}

// A set started while the manager stops (its start raced the stop) finds
// no session on the service: it stays stopped and asks for no restart, so
// the manager's next start starts it.
TEST(ZrBucketSyncSetTest, AStartAfterTheManagerStoppedLeavesTheSetStopped) {
  RecordingHost stopped;
  ZrBucketSyncSet set(&stopped, workingPath(kUserBucket), kLocalVolumeId, false, true);
  set.startSyncing();
  EXPECT_FALSE(set.isRunning());
  EXPECT_TRUE(stopped.restartDelays().empty());
}

// The main bucket's sync ends when the shared folders are known; a report
// of a pass that comes after (the file syncer's first pass ends late) keeps
// it ended. The events are handed on one at a time in posting order: a
// marker of another bucket posted last shows every earlier one arrived.
class BucketEvents : public ZrPlatformEventListener {
 public:
  BucketEvents() : ZrPlatformEventListener(ZrThreadTaskManager::getDefault()) { startListening(); }
  ~BucketEvents() override { stopListening(); }
  bool accepts(ZrPlatformEvent* event) override { return dynamic_cast<ZrBucketSyncEvent*>(event) != nullptr; }
  void handle(ZrPlatformEvent* event) override {
    auto* bucket = dynamic_cast<ZrBucketSyncEvent*>(event);
    ZrMutexLock guard(m_lock);
    m_seen.emplace_back(bucket->m_bucketId, bucket->m_inProgress);
  }
  std::vector<std::pair<int32_t, bool>> seen() {
    ZrMutexLock guard(m_lock);
    return m_seen;
  }

 private:
  ZrMutex m_lock;
  std::vector<std::pair<int32_t, bool>> m_seen ZR_GUARDED_BY(m_lock);
};

TEST_F(ZrBucketDownloadSyncerTest, TheMainBucketsSyncStaysEndedWhenAPassReportsAfterTheSharedFoldersAreKnown) {
  serve(kUserBucket, 1, 5000);
  BucketEvents events;
  ZrBucketSyncSet set(&m_host, workingPath(kUserBucket), kLocalVolumeId, false, true);
  set.startSyncing();
  ASSERT_TRUE(set.isRunning());
  // Both first passes reported: the main bucket still says in progress.
  ASSERT_TRUE(eventually([&] {
    const auto seen = events.seen();
    return std::count(seen.begin(), seen.end(), std::make_pair(kUserBucket, true)) >= 3;
  }));
  set.notifySharedFoldersKnown();
  set.notifyInitialSyncComplete(nullptr);
  ZrPlatformEventManager::instance()->postEvent(new ZrBucketSyncEvent(kOtherBucket, true, false, false));
  // The marker comes after what the test reported; the file syncer's own
  // first pass may report before or after it.
  std::vector<std::pair<int32_t, bool>> seen;
  ASSERT_TRUE(eventually([&] {
    seen = events.seen();
    return std::find(seen.begin(), seen.end(), std::make_pair(kOtherBucket, true)) != seen.end();
  }));
  set.stopSyncing();
  seen = events.seen();
  const auto ended = std::find(seen.begin(), seen.end(), std::make_pair(kUserBucket, false));
  ASSERT_NE(ended, seen.end());
  EXPECT_EQ(std::count(ended, seen.end(), std::make_pair(kUserBucket, true)), 0)
      << "a late report left the sync in progress";
}

}  // namespace
}  // namespace zrbucketdownloadsyncer_test

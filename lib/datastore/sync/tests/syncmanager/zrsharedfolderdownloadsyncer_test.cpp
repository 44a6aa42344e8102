/*
 * Runs the shared-folder download syncer between two in-memory volumes, one as the local replica
 * and one as the service, and checks what reaches the replica. A test puts objects on the service
 * with serve(), which also tells the service's database their change ids and parents, then builds
 * a syncer with makeSyncer() and waits in passDone() until the recording set has counted its first
 * pass. What the syncer asks of its host is recorded there and compared. The database subclasses
 * let a test steer change ids, recursive membership and a refused write.
 */
#include "syncmanager/zrsharedfolderdownloadsyncer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "collection/zrcollection.h"
#include "db/zrmemdatabase.h"
#include "dsid/zrdsid.h"
#include "dsid/zrdsidmanager.h"
#include "dsobject/zrdatastoreobject.h"
#include "event/zrplatformevent.h"
#include "event/zrplatformeventlistener.h"
#include "event/zrplatformevents.h"
#include "localvolume/zrlocalvolumetestsupport.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "query/zrrecursivemembershipquerytester.h"
#include "record/zrrecord.h"
#include "session/zrdatastoresession.h"
#include "syncmanager/zrsharedfoldersyncset.h"
#include "syncmanager/zrsyncset.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrsynctesthost.h"
#include "test_support/zrthreadedsuite.h"
#include "test_support/zrwaituntil.h"
#include "upload/zrchidrecord.h"
#include "volume/zrvolume.h"

namespace zrsharedfolderdownloadsyncer_test {
namespace {

using namespace zrlocalvolumetest;

constexpr uint32_t kLocalVolumeId = 7;
constexpr uint32_t kServiceVolumeId = 8;
constexpr int32_t kUserBucket = zrtest::kRigUserId;
// The bucket of the user who shares the folders.
constexpr int32_t kSharingBucket = 50;

// Gives test objects predictable paths: the name is put behind the bucket's working path, so
// "first" in bucket 50 becomes that path followed by "/first".
ZrDsId pathIn(int32_t bucket, const std::wstring& name) {
  ZrDsId path;
  ZrDsIdManager::instance()->getWorkingDsId(path, bucket);
  std::wstring text = path.getPath();
  text += L"/";
  text += name;
  return ZrDsId(text);
}

ZrDsId sharingPath() {
  ZrDsId path;
  ZrDsIdManager::instance()->getWorkingDsId(path, kSharingBucket);
  return path;
}

// Where the replica keeps the change id recorded for the sharing bucket. seedChid() writes here to
// stand for an earlier sync.
ZrDsId bucketChidPath() {
  ZrDsId path;
  ZrDsIdManager::instance()->getSyncChidDsId(path, static_cast<uint32_t>(kSharingBucket));
  return path;
}

// Recursive membership as the test declares it: each object's parent
// folder, walked up from the record.
class SfdParentTester : public ZrRecursiveMembershipQueryTester {
 public:
  // Bounds the walk in test(), so that parents declared in a circle end in false rather than an
  // endless loop.
  static constexpr int kMaxDepth = 100;
  // Both pointers belong to the database that makes the tester, so the tester must not outlive it.
  SfdParentTester(ZrMutex* lock, const std::map<ZrPath, ZrPath>* parents) : m_lock(lock), m_parents(parents) {}
  // Climbs from the record's own path. For nestedfile in nested in first, asked about first: step
  // 0 finds nested, step 1 finds first and answers true. The starting object is not compared
  // itself, so a folder does not count as its own member. A record without an id leaves ok false
  // and the loop is skipped.
  bool test(const ZrRecord& record, const ZrDsId& vectorId) override {
    bool ok = false;
    ZrPath at = ZrDatastoreObject::readDsIdIfPresent(record, ok);
    ZrMutexLock guard(*m_lock);
    for (int depth = 0; ok && depth < kMaxDepth; ++depth) {
      auto parent = m_parents->find(at);
      // The chain ends at an object without a declared parent.
      if (parent == m_parents->end()) return false;
      if (parent->second.getPath() == vectorId.getPath()) return true;
      at = parent->second;
    }
    return false;
  }

 private:
  ZrMutex* const m_lock;
  const std::map<ZrPath, ZrPath>* const m_parents;
};

// The service's database: the bucket change id is the highest change id the
// test served; folder membership is answered recursively from the parents
// the test declared.
class SfdServiceDatabase : public ZrMemDatabase {
 public:
  // Hands out pointers to the live map, not a copy: a parent declared after the tester was made is
  // still seen.
  std::unique_ptr<ZrRecursiveMembershipQueryTester> makeRecursiveMembershipTester() override {
    return std::make_unique<SfdParentTester>(&m_lock, &m_parents);
  }
  // A child has one parent here; declaring another replaces the first, which is how a move is
  // expressed.
  void parentOf(const ZrDsId& child, const ZrDsId& parent) {
    ZrMutexLock guard(m_lock);
    m_parents[child] = parent;
  }
  // The bucket is ignored: one highest change id answers for whichever bucket is asked.
  ZrDatabaseStatus getBucketChangeId(uint32_t /*bucketId*/, uint64_t& changeId) override {
    ZrMutexLock guard(m_lock);
    changeId = m_chid;
    return DBS_SUCCESS;
  }
  // Taking the maximum keeps the id from going back: after 7, a report of 5 leaves 7.
  void served(int64_t changeId) {
    ZrMutexLock guard(m_lock);
    m_chid = std::max<uint64_t>(m_chid, static_cast<uint64_t>(changeId));
  }
  uint64_t chid() {
    ZrMutexLock guard(m_lock);
    return m_chid;
  }

 private:
  ZrMutex m_lock;
  uint64_t m_chid = 0;
  std::map<ZrPath, ZrPath> m_parents;
};

struct SfdServiceStore {
  static constexpr bool kPersistent = false;
  // Ownership of the database goes to the caller while a bare pointer stays here for the tests to
  // steer it. The pointer is good only as long as the new owner keeps the database.
  std::unique_ptr<ZrDatabase> create() {
    auto db = std::make_unique<SfdServiceDatabase>();
    database = db.get();
    return db;
  }
  SfdServiceDatabase* database = nullptr;
};

// The local replica: its database refuses to write the one path the test
// names.
struct SfdLocalStore {
  static constexpr bool kPersistent = false;
  std::unique_ptr<ZrDatabase> create();
  // One path is refused at a time; a new call replaces the last. The lock is needed because the
  // test's thread sets the path while writes may ask refuses() from pool threads.
  void refuse(const ZrDsId& path) {
    ZrMutexLock guard(lock);
    refused = path.getPath();
  }
  bool refuses(const ZrPath& path) {
    ZrMutexLock guard(lock);
    return !refused.empty() && path.getPath() == refused;
  }
  ZrMutex lock;
  std::wstring refused ZR_GUARDED_BY(lock);
};

class SfdLocalDatabase : public ZrMemDatabase {
 public:
  explicit SfdLocalDatabase(SfdLocalStore* store) : m_store(store) {}
  using ZrMemDatabase::saveRecord;
  // The refusal comes before the base call, so nothing of the record is stored. The
  // using-declaration above keeps the base's other overloads visible, which this override would
  // hide.
  ZrDatabaseStatus saveRecord(const ZrPath& path, const ZrDataBlock& block, ZrTxn* txn) override {
    if (m_store->refuses(path)) return DBS_FAILURE;
    return ZrMemDatabase::saveRecord(path, block, txn);
  }

 private:
  SfdLocalStore* const m_store;
};

// Defined here and not in the struct because it needs the complete SfdLocalDatabase, which itself
// calls back into the store.
std::unique_ptr<ZrDatabase> SfdLocalStore::create() { return std::make_unique<SfdLocalDatabase>(this); }

// Counts the initial passes its syncers report.
class SfdRecordingSet : public ZrSyncSet {
 public:
  explicit SfdRecordingSet(ZrSyncHost* host) : ZrSyncSet(host, sharingPath(), kLocalVolumeId, false) {}
  // The tests start and stop their syncer themselves, so the set has nothing to start.
  void startSyncers() override {}
  // Atomic because the report may come from a pool thread while passDone() reads the count on the
  // test's thread.
  void notifyInitialSyncComplete(ZrVolumeSyncer* /*syncer*/) override { completions.fetch_add(1); }
  void stopSyncers() override {}
  std::atomic<int> completions{0};
};

// Records the "bucket_sync" events.
class BucketEvents : public ZrPlatformEventListener {
 public:
  // Listening begins with construction, so the object has to exist before the set whose events it
  // should see is started.
  BucketEvents() { startListening(); }
  ~BucketEvents() override { stopListening(); }
  // This check is what makes the unchecked static_cast in handle() valid.
  bool accepts(ZrPlatformEvent* event) override { return dynamic_cast<ZrBucketSyncEvent*>(event) != nullptr; }
  void handle(ZrPlatformEvent* event) override {
    auto* bucket = static_cast<ZrBucketSyncEvent*>(event);
    ZrMutexLock guard(m_mutex);
    m_events.push_back({bucket->m_bucketId, bucket->m_inProgress, bucket->m_initialUploadsComplete,
                        bucket->m_initialDownloadsComplete});
  }
  struct Seen {
    int32_t bucket;
    bool inProgress;
    bool uploads;
    bool downloads;
  };
  std::vector<Seen> events() {
    ZrMutexLock guard(m_mutex);
    return m_events;
  }

 private:
  ZrMutex m_mutex;
  std::vector<Seen> m_events;
};

class ZrSharedFolderDownloadSyncerTest : public ::testing::Test {
 protected:
  // Builds from the bottom up: types and running pools first, then the volumes, the sessions over
  // them, the host over the sessions and the set over the host.
  void SetUp() override {
    prepareTypes();
    ZrThreadTaskManager::getDefault()->start();
    m_callbacks.start();
    m_backgroundCallbacks.start();
    openSeeded(m_localRig, m_localStore, kLocalVolumeId, false, {});
    openSeeded(m_serviceRig, m_serviceStore, kServiceVolumeId, true, {});
    m_local = std::make_unique<ZrDatastoreSession>(m_localRig.volume.get(), &m_callbacks);
    m_local->open(superUser());
    m_remote = std::make_unique<ZrDatastoreSession>(m_serviceRig.volume.get(), &m_callbacks);
    m_remote->open(superUser());
    // The manual folder query blocks a callback of the remote session: it
    // runs on a pool of its own.
    m_remoteBackground = std::make_unique<ZrDatastoreSession>(m_serviceRig.volume.get(), &m_backgroundCallbacks);
    m_remoteBackground->open(superUser());
    m_host = std::make_unique<zrtest::ZrSyncTestHost>(m_local.get(), m_remote.get(), kUserBucket, kLocalVolumeId);
    m_host->setRemoteBackgroundSession(m_remoteBackground.get());
    m_set = std::make_unique<SfdRecordingSet>(m_host.get());
  }
  // Takes things down in the opposite order. The syncer goes first because it holds the set, the
  // set holds the host and the host holds the sessions; the pools stop last because the sessions
  // were given them for callbacks.
  void TearDown() override {
    if (m_syncer) m_syncer->stop(false);
    m_syncer.reset();
    m_set.reset();
    m_host.reset();
    m_remoteBackground.reset();
    m_remote.reset();
    m_local.reset();
    m_backgroundCallbacks.stop();
    m_callbacks.stop();
  }

  // A folder (or file) on the service, member of parent's vector when given.
  ZrDsId serve(const std::wstring& name, bool folder, const ZrDsId& parent = ZrDsId(),
               const std::wstring& vector = L"filefolder") {
    std::unique_ptr<ZrDatastoreObject> object =
        folder ? std::unique_ptr<ZrDatastoreObject>(std::make_unique<ZrCollection>())
               : std::make_unique<ZrDatastoreObject>();
    object->setDsId(pathIn(kSharingBucket, name));
    if (!parent.isEmpty()) object->addMembership(vector, parent, 0, false);
    EXPECT_EQ(ZrVolume::OK, m_remote->saveObject(*object)) << name;
    // Asked for after the save, which is what gives the object its change id.
    m_serviceStore.database->served(object->getChangeId());
    // The service's database does not derive folders from memberships, so the parent is declared
    // separately, and only for "filefolder", the vector that places an object inside a folder.
    if (!parent.isEmpty() && vector == L"filefolder") m_serviceStore.database->parentOf(object->getDsId(), parent);
    return object->getDsId();
  }
  // A record marked deleted counts as absent, just like a missing one.
  bool local(const ZrDsId& path) {
    std::unique_ptr<ZrRecord> record = storedRecord(*m_localRig.volume, path);
    return record && !ZrDatastoreObject::readDeleted(*record);
  }
  // Makes the replica look as if the bucket had been synced up to chid. It must run before the
  // syncer starts.
  void seedChid(int64_t chid) {
    ZrChidRecord record;
    record.setDsId(bucketChidPath());
    record.setChid(chid);
    ASSERT_EQ(ZrVolume::OK, m_local->saveObject(record));
  }
  // The map gives each shared folder its sync status: 1 means already synced, while -1 and 0 both
  // lead to a fetch. A second call replaces the first syncer, which the caller should have stopped
  // by then.
  ZrSharedFolderDownloadSyncer& makeSyncer(const ZrSharedFolderSyncSet::FolderMap& folders) {
    m_syncer = std::make_unique<ZrSharedFolderDownloadSyncer>(m_set.get(), kSharingBucket, folders);
    return *m_syncer;
  }
  // The count is not reset within a test, so this can await the first pass only; after a second
  // syncer it would be true at once.
  bool passDone() {
    return zrtest::waitUntil([&] { return m_set->completions.load() == 1; });
  }

  ZrThreadTaskManager m_callbacks{L"callbacks"};
  ZrThreadTaskManager m_backgroundCallbacks{L"backgroundCallbacks"};
  // The stores stand before the rigs so that they are destroyed after them: the local database
  // keeps a pointer to its store.
  SfdLocalStore m_localStore;
  SfdServiceStore m_serviceStore;
  VolumeRig m_localRig;
  VolumeRig m_serviceRig;
  std::unique_ptr<ZrDatastoreSession> m_local;
  std::unique_ptr<ZrDatastoreSession> m_remote;
  std::unique_ptr<ZrDatastoreSession> m_remoteBackground;
  std::unique_ptr<zrtest::ZrSyncTestHost> m_host;
  std::unique_ptr<SfdRecordingSet> m_set;
  std::unique_ptr<ZrSharedFolderDownloadSyncer> m_syncer;
};

ZR_THREADED_SUITE(ZrSharedFolderDownloadSyncerTest);

// No change id is seeded, so the status 1 of the second folder carries no weight and the bucket
// starts from nothing.
TEST_F(ZrSharedFolderDownloadSyncerTest, WithoutASavedChangeIdTheBucketIsClearedAndEveryFolderFetched) {
  const ZrDsId first = serve(L"first", true);
  const ZrDsId firstFile = serve(L"firstfile", false, first);
  const ZrDsId nested = serve(L"nested", true, first);
  const ZrDsId nestedFile = serve(L"nestedfile", false, nested);
  const ZrDsId second = serve(L"second", true);
  const ZrDsId secondFile = serve(L"secondfile", false, second);
  const ZrDsId unshared = serve(L"unshared", false);

  ZrSharedFolderDownloadSyncer& syncer = makeSyncer({{first, -1}, {second, 1}});
  syncer.start();
  ASSERT_TRUE(passDone());

  EXPECT_EQ(m_host->allObjectRemovals(), (std::vector<ZrDsId>{sharingPath()}));
  // Nothing is trusted: the synced folder is fetched again as well.
  const std::vector<std::pair<ZrDsId, int32_t>> expected = {{first, 0}, {second, 0}, {first, 1}, {second, 1}};
  // Both folders drop to 0 before either rises to 1, so neither counts as synced while the bucket
  // is being refilled.
  EXPECT_EQ(m_host->shareInfoStatuses(), expected);
  // The folders' members at every depth (the shared folders themselves come
  // with the user's own bucket).
  for (const ZrDsId& path : {firstFile, nested, nestedFile, secondFile}) {
    EXPECT_TRUE(local(path)) << path.getPath();
  }
  EXPECT_FALSE(local(unshared));
  // Every folder was new: the bucket's change id read at start is recorded.
  EXPECT_EQ(syncer.getSavedChid(), static_cast<int64_t>(m_serviceStore.database->chid()));
  EXPECT_TRUE(syncer.isInitialSyncComplete());
}

// The seeded change id equals the service's highest, so whatever exists now counts as known for
// folders with status 1.
TEST_F(ZrSharedFolderDownloadSyncerTest, FoldersAlreadySyncedAreNotFetchedAgain) {
  const ZrDsId synced = serve(L"synced", true);
  const ZrDsId syncedFile = serve(L"syncedfile", false, synced);
  const ZrDsId fresh = serve(L"fresh", true);
  const ZrDsId freshFile = serve(L"freshfile", false, fresh);
  seedChid(static_cast<int64_t>(m_serviceStore.database->chid()));

  makeSyncer({{synced, 1}, {fresh, 0}}).start();
  ASSERT_TRUE(passDone());
  EXPECT_TRUE(m_host->allObjectRemovals().empty());
  // The fresh folder stood at 0 already, so its single report is the final 1.
  EXPECT_EQ(m_host->shareInfoStatuses(), (std::vector<std::pair<ZrDsId, int32_t>>{{fresh, 1}}));
  EXPECT_TRUE(local(freshFile));
  // Its absence is the proof: the replica never had the file, and a fetch of the synced folder
  // would have brought it.
  EXPECT_FALSE(local(syncedFile));
}

TEST_F(ZrSharedFolderDownloadSyncerTest, RemovedFoldersTakeTheirSubtreeButNeverAnotherSharedFolder) {
  const ZrDsId top = serve(L"top", true);
  const ZrDsId sub = serve(L"sub", true, top);
  const ZrDsId revoked = serve(L"revoked", true, top);
  const ZrDsId file = serve(L"file", false, top);
  const ZrDsId other = serve(L"other", true);
  ZrSharedFolderDownloadSyncer& syncer = makeSyncer({{top, 0}, {other, 0}});
  syncer.start();
  ASSERT_TRUE(passDone());
  // Without these the later check that the file is gone could pass for an object that had never
  // arrived.
  ASSERT_TRUE(local(sub));
  ASSERT_TRUE(local(revoked));
  ASSERT_TRUE(local(file));

  // A removed folder goes through the host's folder removal with the shared
  // folders kept; a revoked one adds 0x40 to the save flags.
  syncer.syncRecord(sub, storedRecord(*m_serviceRig.volume, sub), ZrDownloadSyncer::kSyncRemoval, 1);
  // Without a record, the local object tells that it is a folder.
  syncer.syncRecord(revoked, nullptr, ZrDownloadSyncer::kSyncAccessRevoked, 2);
  const std::vector<zrtest::ZrSyncTestHost::FolderRemoval> removals = m_host->folderRemovals();
  ASSERT_EQ(removals.size(), 2U);
  EXPECT_EQ(removals[0].folder, sub);
  EXPECT_EQ(removals[1].folder, revoked);
  for (const auto& removal : removals) {
    EXPECT_EQ(removal.saveFlags, ZrVolumeSyncer::kDownloadSaveFlags | 0x40U);
    EXPECT_EQ(removal.keep, (std::set<ZrDsId>{top, other}));
  }
  // A file is removed here.
  syncer.syncRecord(file, nullptr, ZrDownloadSyncer::kSyncAccessRevoked, 3);
  EXPECT_FALSE(local(file));
  // Still the two from before: the file did not take the folder route.
  EXPECT_EQ(m_host->folderRemovals().size(), 2U);
}

TEST_F(ZrSharedFolderDownloadSyncerTest, AFolderMovedIntoASharedFolderIsFetchedWithItsSubtree) {
  const ZrDsId top = serve(L"top", true);
  const ZrDsId outside = serve(L"outside", true);
  const ZrDsId inner = serve(L"inner", false, outside);
  ZrSharedFolderDownloadSyncer& syncer = makeSyncer({{top, 0}});
  syncer.start();
  ASSERT_TRUE(passDone());
  ASSERT_FALSE(local(inner));

  // The folder joins the shared folder: the standing query brings the
  // folder, the manual query what it held before.
  std::unique_ptr<ZrDatastoreObject> moved;
  ASSERT_EQ(ZrVolume::OK, m_remote->getObject(moved, outside));
  moved->addMembership(L"filefolder", top, 0, false);
  ASSERT_EQ(ZrVolume::OK, m_remote->saveObject(*moved));
  // The saved membership alone does not reach the recursive tester. With this entry inner leads to
  // outside and on to top.
  m_serviceStore.database->parentOf(outside, top);
  EXPECT_TRUE(zrtest::waitUntil([&] { return local(outside) && local(inner); }));
}

// A record of a new folder that the replica refused is not passed over
// although the folder counts as synced: the change id recorded stays before
// it, and the next syncer fetches it.
TEST_F(ZrSharedFolderDownloadSyncerTest, ARecordThatCouldNotBeSavedIsFetchedAgainByTheNextSyncer) {
  const ZrDsId folder = serve(L"folder", true);
  const ZrDsId refused = serve(L"refused", false, folder);
  const ZrDsId taken = serve(L"taken", false, folder);
  std::unique_ptr<ZrRecord> served = storedRecord(*m_serviceRig.volume, refused);
  ASSERT_NE(served, nullptr);
  bool hasChid = false;
  // The refused record's change id is the mark that the saved one must stay below.
  const int64_t refusedChid = ZrDatastoreObject::readChangeId(*served, hasChid);
  m_localStore.refuse(refused);

  makeSyncer({{folder, -1}}).start();
  ASSERT_TRUE(passDone());
  EXPECT_TRUE(local(taken));
  EXPECT_FALSE(local(refused));
  // The taken file arrived, but recording progress past the refused one would hide that record
  // from later syncers.
  EXPECT_LT(m_syncer->getSavedChid(), refusedChid);

  m_syncer->stop(false);
  m_syncer.reset();
  // A default path lifts the refusal, so the replica accepts the record this time.
  m_localStore.refuse(ZrDsId());
  // With status 1 the folder is not fetched as new; the record can only come through the changes
  // after the saved id.
  makeSyncer({{folder, 1}}).start();
  // Waits for the record itself because the completion count is already 1 from the first syncer.
  EXPECT_TRUE(zrtest::waitUntil([&] { return local(refused); }));
}

TEST_F(ZrSharedFolderDownloadSyncerTest, ASetWithoutFoldersStartsNoSyncerAndReportsItselfDone) {
  // Gives the bucket some content, so that an empty replica afterwards is not due to an empty
  // service.
  serve(L"anything", false);
  BucketEvents events;
  ZrSharedFolderSyncSet set(m_host.get(), sharingPath(), kLocalVolumeId);
  set.startSyncing();
  EXPECT_TRUE(set.isRunning());
  // Syncing (in progress), then done without a syncer.
  ASSERT_TRUE(zrtest::waitUntil([&] { return events.events().size() >= 2; }));
  EXPECT_TRUE(events.events().front().inProgress);
  const BucketEvents::Seen seen = events.events().back();
  EXPECT_EQ(seen.bucket, kSharingBucket);
  EXPECT_FALSE(seen.inProgress);
  EXPECT_TRUE(seen.uploads);
  EXPECT_TRUE(seen.downloads);
  // No download syncer ran: nothing was cleared or marked.
  EXPECT_TRUE(m_host->allObjectRemovals().empty());
  EXPECT_TRUE(m_host->shareInfoStatuses().empty());
  set.stopSyncing();
}

}  // namespace
}  // namespace zrsharedfolderdownloadsyncer_test

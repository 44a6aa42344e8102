// The file syncer over a client volume holding file groups, with a test
// host that records the groups handed over for download and the groups
// whose downloads are cancelled: the standing query hands over each marked
// group with a version on the server, requested and not here, once, and
// nothing else; a group whose version arrives here, or that is removed, is
// cancelled; a restart of the query, or a stop and a start, reports the
// waiting groups again; a syncer never started requests nothing.
// handleFileGroup, called directly, walks both maps.

#include "syncmanager/zrfilesyncer.h"
#include "platform/zrmutex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dsid/zrdsid.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "localvolume/zrlocalvolume.h"
#include "localvolume/zrlocalvolumetestsupport.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "session/zrdatastoresession.h"
#include "session/zrvolumemanager.h"
#include "syncmanager/zrsynchost.h"
#include "syncmanager/zrsyncset.h"
#include "syncmanager/zrvolumesyncer.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrfilegrouprecord.h"
#include "test_support/zrobserved.h"
#include "test_support/zrthreadedsuite.h"
#include "test_support/zrvolumerig.h"
#include "test_support/zrwaituntil.h"
#include "transfer/zrclientsyncdownloadfailure.h"
#include "volume/zrvolume.h"

namespace zrfilesyncer_test {
namespace {

using namespace zrlocalvolumetest;

constexpr uint32_t kVolumeId = 7;
constexpr int32_t kBucket = zrtest::kRigUserId;
constexpr wchar_t kKey[] = L"!7_1";
constexpr wchar_t kOtherKey[] = L"!7_2";
constexpr int64_t kSize = 10;

ZrDsId groupPath(const std::wstring& name) { return ZrDsId(L"/zr/12/fsy_" + name); }

// A version's transfer state.
struct VersionState {
  bool onServer = true;
  bool requested = true;
  bool local = false;
};

ZrFileInfo makeVersion(const VersionState& state) {
  ZrFileInfo info;
  info.setTotalSize(kSize);
  info.setPresentOnServer(state.onServer);
  info.setDownloadRequested(state.requested);
  info.setHaveLocalCopy(state.local);
  return info;
}

// A group with one version in "global_map", fully synced unless told.
std::unique_ptr<ZrFileGroup> makeGroup(const std::wstring& name, const VersionState& state, bool fullySynced = true) {
  auto group = std::make_unique<ZrFileGroup>();
  group->setDsId(groupPath(name));
  group->setName(name + L".txt");
  group->setFullySynced(fullySynced);
  group->addGlobalFile(makeVersion(state), kKey);
  group->setLastKey(kKey);
  return group;
}

// The sync manager's side: records the hand-overs and cancellations by
// group name ("fsy_a"); a handed-over group must still hold its versions.
class RecordingHost : public ZrSyncHost {
 public:
  RecordingHost(ZrDatastoreSession* local, ZrTaskManager* pool) : m_local(local), m_pool(pool) {}

  ZrDatastoreSession* getLocalSession() override { return m_local; }
  // The file syncer never writes to its target.
  ZrDatastoreSession* getRemoteSession() override { return nullptr; }
  ZrTaskManager* getTaskManager() override { return m_pool; }
  ZrTaskManager* getBackgroundTaskManager() override { return m_pool; }
  uint32_t getVolumeId() override { return kVolumeId; }
  int32_t getUserBucketId() override { return kBucket; }
  void restartWithDelay(const ZrDsId&, uint32_t) override {
    observed.update([&] { ++restarts; });
  }
  void postSyncSharedFolders(const ZrDsId&) override {}
  void reportSyncDownloadFailure(std::unique_ptr<ZrClientSyncDownloadFailure>) override {}
  void handleDownloadRequest(std::unique_ptr<ZrFileGroup> group) override {
    std::wstring line = group->getDsId().getName();
    if (group->getGlobalMap().empty() && group->getLocalMap().empty()) line += L" (no versions)";
    observed.update([&] { requested.push_back(line); });
  }
  void cancelDownload(const ZrFileGroup& group) override {
    observed.update([&] { cancelled.push_back(group.getDsId().getName()); });
  }
  ZrDatastoreSession* getRemoteBackgroundSession() override { return nullptr; }
  void removeAllObjects(const ZrDsId&) override {}
  bool removeFolderObjects(const ZrDsId&, uint32_t, uint32_t, const std::set<ZrDsId>&, uint32_t) override {
    return true;
  }
  bool setShareInfoSyncStatus(const ZrDsId&, int32_t) override { return true; }

  bool waitRequested(size_t count) {
    return observed.waitFor([&] { return requested.size() >= count; });
  }
  bool waitCancelled(size_t count) {
    return observed.waitFor([&] { return cancelled.size() >= count; });
  }
  std::vector<std::wstring> takeRequested() {
    std::vector<std::wstring> taken;
    observed.update([&] { taken.swap(requested); });
    return taken;
  }
  std::vector<std::wstring> takeCancelled() {
    std::vector<std::wstring> taken;
    observed.update([&] { taken.swap(cancelled); });
    return taken;
  }

  zrtest::Observed observed;
  std::vector<std::wstring> requested;
  std::vector<std::wstring> cancelled;
  int restarts = 0;

 private:
  ZrDatastoreSession* const m_local;
  ZrTaskManager* const m_pool;
};

// A set that only records which syncers completed their initial pass (told
// on the query listener's thread).
class RecordingSet : public ZrSyncSet {
 public:
  RecordingSet(ZrSyncHost* host, const ZrDsId& path) : ZrSyncSet(host, path, kVolumeId, false) {}
  void startSyncers() override {}
  void notifyInitialSyncComplete(ZrVolumeSyncer* syncer) override {
    ZrMutexLock lock(m_completedLock);
    m_completed.push_back(syncer);
  }
  void stopSyncers() override {}
  std::vector<ZrVolumeSyncer*> completed() {
    ZrMutexLock lock(m_completedLock);
    return m_completed;
  }

 private:
  ZrMutex m_completedLock;
  std::vector<ZrVolumeSyncer*> m_completed;
};

class ZrFileSyncerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prepareTypes();
    m_callbacks.start();
    m_syncPool.start();
  }
  void TearDown() override {
    if (m_syncer) m_syncer->stop(false);
    m_syncer.reset();
    m_set.reset();
    if (m_session) m_session->close();
    m_volumes.stop();
    m_rig.volume.reset();
    m_syncPool.stop();
    m_callbacks.stop();
  }

  // Opens the client volume holding the groups as the service delivered
  // them, and makes the syncer (not started) on a session over it.
  void open(const std::vector<std::unique_ptr<ZrFileGroup>>& groups = {}) {
    // The bucket's quota record, which every save and removal adjusts.
    zrtest::SeedRecords records = {{quotaPathOf(kBucket), quotaRecordOf(kBucket)}};
    for (const auto& group : groups) records.emplace_back(group->getDsId(), group->getRecord());
    openSeeded(m_rig, m_store, kVolumeId, false, std::move(records));
    m_volumes.mountVolume(ZrDsId(L"/"), m_rig.volume.get());
    m_session = std::make_unique<ZrDatastoreSession>(m_volumes, &m_callbacks);
    m_session->open(superUser());
    m_host = std::make_unique<RecordingHost>(m_session.get(), &m_syncPool);
    m_set = std::make_unique<RecordingSet>(m_host.get(), bucketPath());
    m_syncer = std::make_unique<ZrFileSyncer>(m_set.get(), kBucket);
  }

  static ZrDsId bucketPath() { return ZrDsId(L"/zr/12"); }

  // Gives the stored group's version the state through a local save, as
  // the client's file cache and file channel make it. (A local save leaves
  // the group not fully synced until the upload syncer's echo, which this
  // rig has not.)
  void setVersion(const std::wstring& name, const VersionState& state) {
    std::unique_ptr<ZrRecord> stored = storedRecord(*m_rig.volume, groupPath(name));
    ASSERT_NE(stored, nullptr);
    ZrRecord map;
    ZrRecord version;
    ASSERT_TRUE(stored->getField("global_map").bindRecord(map));
    // The narrow form of kKey.
    ASSERT_TRUE(map.getField(zrtest::kFileGroupVersionKey).bindRecord(version));
    ZrRecordAccess::setBool(version, "present_on_server", state.onServer, ZrRecordAccess::kKeepFlags);
    ZrRecordAccess::setBool(version, "download_requested", state.requested, ZrRecordField::kLocal);
    ZrRecordAccess::setBool(version, "have_local_copy", state.local, ZrRecordField::kLocal);
    ASSERT_EQ(m_session->saveRecord(*stored), ZrVolume::OK);
  }

  MemStore m_store;
  VolumeRig m_rig;
  ZrVolumeManager m_volumes{false};
  ZrThreadTaskManager m_callbacks{L"fsy_callbacks"};
  ZrThreadTaskManager m_syncPool{L"fsy_ZrSyncManager"};
  std::unique_ptr<ZrDatastoreSession> m_session;
  std::unique_ptr<RecordingHost> m_host;
  std::unique_ptr<RecordingSet> m_set;
  std::unique_ptr<ZrFileSyncer> m_syncer;
};

ZR_THREADED_SUITE(ZrFileSyncerTest);

TEST_F(ZrFileSyncerTest, TakesItsNameSessionsAndFlags) {
  open();
  EXPECT_EQ(m_syncer->getName(), L"12_files");
  EXPECT_EQ(m_syncer->getPath(), bucketPath());
  EXPECT_EQ(m_syncer->getSourceSession(), m_session.get());
  EXPECT_EQ(m_syncer->getTargetSession(), nullptr);
  EXPECT_EQ(m_syncer->getSaveFlags(), 0u);
  EXPECT_FALSE(m_syncer->isRunning());
}

TEST_F(ZrFileSyncerTest, HandsOverEachGroupWaitingForDownloadOnceAndNothingElse) {
  struct Case {
    const wchar_t* name;
    VersionState state;
    bool fullySynced;
  };
  // Only "waiting" waits for download.
  const std::vector<Case> cases = {
      {L"waiting", {}, true},
      {L"not_requested", {true, false, false}, true},
      {L"already_local", {true, true, true}, true},
      {L"not_on_server", {false, true, false}, true},
      {L"not_synced", {}, false},
  };
  std::vector<std::unique_ptr<ZrFileGroup>> groups;
  for (const Case& c : cases) groups.push_back(makeGroup(c.name, c.state, c.fullySynced));
  groups.push_back(makeGroup(L"sentinel", {}));
  open(groups);
  // A second syncer of another set, never started.
  RecordingHost idleHost(m_session.get(), &m_syncPool);
  RecordingSet idleSet(&idleHost, bucketPath());
  ZrFileSyncer idle(&idleSet, kBucket);

  m_syncer->start();
  EXPECT_TRUE(m_syncer->isRunning());
  ASSERT_TRUE(m_host->waitRequested(2));
  // The removal's notification follows every one of the initial results.
  ASSERT_EQ(m_session->removeRecord(groupPath(L"sentinel")), ZrVolume::OK);
  ASSERT_TRUE(m_host->waitCancelled(1));
  std::vector<std::wstring> requested = m_host->takeRequested();
  std::sort(requested.begin(), requested.end());
  EXPECT_EQ(requested, (std::vector<std::wstring>{L"fsy_sentinel", L"fsy_waiting"}));
  EXPECT_EQ(m_host->takeCancelled(), std::vector<std::wstring>{L"fsy_sentinel"});
  EXPECT_TRUE(idleHost.takeRequested().empty());
  EXPECT_FALSE(idle.isRunning());
}

TEST_F(ZrFileSyncerTest, HandleFileGroupLooksAtBothMapsAndDropsAGroupWithoutAWaitingVersion) {
  open();
  // Only the "local_map" version waits.
  std::unique_ptr<ZrFileGroup> localOnly = makeGroup(L"local_only", {true, false, false});
  localOnly->getLocalMap()[kOtherKey] = makeVersion({});
  std::unique_ptr<ZrFileGroup> none = makeGroup(L"none", {true, true, true});
  none->getLocalMap()[kOtherKey] = makeVersion({false, true, false});
  m_syncer->handleFileGroup(std::move(localOnly));
  m_syncer->handleFileGroup(std::move(none));
  // The host is called on the calling thread.
  EXPECT_EQ(m_host->takeRequested(), std::vector<std::wstring>{L"fsy_local_only"});
}

TEST_F(ZrFileSyncerTest, AGroupLeavingTheQueryIsCancelled) {
  std::vector<std::unique_ptr<ZrFileGroup>> groups;
  groups.push_back(makeGroup(L"arrives", {}));
  groups.push_back(makeGroup(L"removed", {}));
  open(groups);
  m_syncer->start();
  ASSERT_TRUE(m_host->waitRequested(2));
  m_host->takeRequested();

  // The download finished: the version is here now.
  setVersion(L"arrives", {true, true, true});
  ASSERT_TRUE(m_host->waitCancelled(1));
  EXPECT_EQ(m_host->takeCancelled(), std::vector<std::wstring>{L"fsy_arrives"});

  ASSERT_EQ(m_session->removeRecord(groupPath(L"removed")), ZrVolume::OK);
  ASSERT_TRUE(m_host->waitCancelled(1));
  EXPECT_EQ(m_host->takeCancelled(), std::vector<std::wstring>{L"fsy_removed"});
  EXPECT_TRUE(m_host->takeRequested().empty());
}

TEST_F(ZrFileSyncerTest, ARestartOrAStopAndStartReportsTheWaitingGroupsAgain) {
  std::vector<std::unique_ptr<ZrFileGroup>> groups;
  groups.push_back(makeGroup(L"waiting", {}));
  groups.push_back(makeGroup(L"other", {}));
  open(groups);
  const std::vector<std::wstring> both = {L"fsy_other", L"fsy_waiting"};
  auto takeSorted = [&] {
    std::vector<std::wstring> requested = m_host->takeRequested();
    std::sort(requested.begin(), requested.end());
    return requested;
  };
  m_syncer->start();
  ASSERT_TRUE(m_host->waitRequested(2));
  EXPECT_EQ(takeSorted(), both);

  m_syncer->restartQuery(ACE_Time_Value::zero);
  ASSERT_TRUE(m_host->waitRequested(2));
  EXPECT_EQ(takeSorted(), both);
  EXPECT_TRUE(m_syncer->isRunning());

  m_syncer->stop(true);
  EXPECT_FALSE(m_syncer->isRunning());
  m_syncer->start();
  ASSERT_TRUE(m_host->waitRequested(2));
  EXPECT_EQ(takeSorted(), both);
}

TEST_F(ZrFileSyncerTest, TheEndOfTheInitialResultsTellsTheSet) {
  open();
  EXPECT_FALSE(m_syncer->isInitialSyncComplete());
  m_syncer->start();
  ASSERT_TRUE(zrtest::waitUntil([&] { return !m_set->completed().empty(); }));
  EXPECT_TRUE(m_syncer->isInitialSyncComplete());
  EXPECT_EQ(m_set->completed(), std::vector<ZrVolumeSyncer*>{m_syncer.get()});
}

}  // namespace
}  // namespace zrfilesyncer_test

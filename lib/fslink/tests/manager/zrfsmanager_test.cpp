// The engine manager over a client volume in memory: the start runs its
// steps in the fixed order over the two pools, waits for the wipe check,
// hands the sync manager its manual start and ends with reconciliation,
// after the delay when one is set; a wipe in progress holds the whole
// engine back, and so do live queries that cannot open, leaving nothing
// watched; stop leaves no pool thread running; the publisher of the
// user's messages reaches the roots manager; wired, the engine turns a file
// written in a watched root into a record and a datastore file whose
// version reads the file through the sync storage provider, and stop
// leaves no thread of it behind.

#include "manager/zrfsmanager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <dirent.h>

#include <fstream>
#include <iterator>

#include "chid/zrclientchidmanager.h"
#include "chid/zrfsvolumefixture.h"
#include "consolidator/zrfseventconsolidator.h"
#include "disk/zrfsdiskmanager.h"
#include "disk/zrfsfakediskprobe.h"
#include "download/zrfsdownloadfilecache.h"
#include "dsid/zrdsidmanager.h"
#include "engine/zrfscloudmoves.h"
#include "engine/zrfsreconciliator.h"
#include "engine/zruimessagepublisher.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "filegroup/zrfilekeysource.h"
#include "folder/zrlocalpathvalidator.h"
#include "fsdb/zrfsdb.h"
#include "fsinfo/zrfsinfo.h"
#include "fspath/zrfscasepolicy.h"
#include "fspath/zrfsfilepath.h"
#include "log/zrlog.h"
#include "manager/zrfsenginestubs.h"
#include "manager/zrfsstarthost.h"
#include "rootfolder/zrrootfolder.h"
#include "roots/zrfsrootsmanager.h"
#include "sharedfolder/zrrootorsharedfolder.h"
#include "storageprovider/zrstoragemanager.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrthreadedsuite.h"
#include "test_support/zrwaituntil.h"
#include "text/zrunicode.h"
#include "upload/zrfssyncstorageprovider.h"
#include "util/zrclock.h"
#include "util/zrpath.h"
#include "watch/zrfsmonitoredvolume.h"
#include "watch/zrfswatcher.h"
#include "workspace/zrworkspace.h"
#include "zrfslinkobjecttypes.h"

namespace zrfsmanager_test {
namespace {

const ZrDsId kWorkspace(L"/zr/12/5");

class Host : public ZrFsStartHost {
 public:
  bool waitForInitialWipeCheck(std::chrono::milliseconds) override {
    ++checks;
    return true;
  }
  bool isWiping() override { return wiping; }
  void manualStart() override { ++manualStarts; }
  std::atomic<int> checks{0};
  std::atomic<int> manualStarts{0};
  bool wiping = false;
};

class Engine : public zrfstest::EngineStub {
 public:
  void queryUnreconciledFiles() override { ++reconciliations; }
  std::atomic<int> reconciliations{0};
};

using zrfstest::MissingRootPublisher;

class CountingKeys : public ZrFileKeySource {
 public:
  bool generateKeyArgs(const ZrDsId&, uint32_t& volumeId, uint64_t& counter) override {
    volumeId = 7;
    counter = next++;
    return true;
  }
  std::atomic<uint64_t> next{1};
};

// No version is cached; nothing is downloaded. The files moved into the
// cache are recorded ("key source") and answered with moveStatus.
class NoFileCache : public ZrFsDownloadFileCache {
 public:
  bool getFileReference(ZrFileRefListener*, const ZrDsId&, const std::wstring&, const std::wstring&,
                        uint32_t) override {
    return false;
  }
  bool getCachedFileReference(const ZrDsId&, std::unique_ptr<ZrFileRef>&, const std::wstring&, bool&) override {
    return false;
  }
  bool cancelFileRefListener(const ZrDsId&, const std::wstring&, ZrFileRefListener*) override { return false; }
  void reprioritizeDownload(const ZrDsId&, const std::wstring&, uint32_t) override {}
  bool isRetryingDownload(const ZrDsId&, const std::wstring&) override { return false; }
  int releaseFile(std::unique_ptr<ZrFileRef>, const std::wstring&) override { return 1; }
  int moveToCache(const std::wstring& key, ZrFileGroup&, const std::wstring&, const ZrPath& source) override {
    moves.push_back(key + L" " + source.getPath());
    return moveStatus;
  }
  std::vector<std::wstring> moves;
  int moveStatus = 0;
};

// The names of the process's threads, sorted.
std::vector<std::string> threadNames() {
  std::vector<std::string> names;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(tasks)) {
      if (entry->d_name[0] == '.') continue;
      std::string name;
      std::getline(std::ifstream(std::string("/proc/self/task/") + entry->d_name + "/comm"), name);
      names.push_back(name);
    }
    ::closedir(tasks);
  }
  std::sort(names.begin(), names.end());
  return names;
}

class ZrFsManagerTest : public ::testing::Test {
 protected:
  ZrFsManagerTest() {
    zrRegisterFsLinkObjectTypes();
    ZrThreadTaskManager::getDefault()->start();
    ZrWorkspace workspace;
    workspace.setDsId(kWorkspace);
    workspace.setInitialSyncComplete(true);
    m_volume.save(workspace);
  }

  // An engine in the test's data directory over the disk manager given
  // (null: the test's own).
  std::unique_ptr<ZrFsManager> make(int32_t delaySeconds, ZrFsDiskManager* disks = nullptr) {
    ZrFsManager::Options options =
        zrfstest::engineOptions(m_dir.wpath(), m_volume.rig.volume.get(), &m_volume.rig.logins,
                                disks != nullptr ? *disks : m_disks, m_host, m_engine);
    options.reconcileDelaySeconds = delaySeconds;
    options.storage = &m_storage;
    options.fileCache = &m_fileCache;
    auto manager = std::make_unique<ZrFsManager>(options);
    EXPECT_TRUE(manager->initializeDatabase());
    manager->setLocalWorkspaceId(kWorkspace);
    return manager;
  }

  // The root "Docs" at rootPath for this workspace, saved in the volume.
  ZrRootOrSharedFolder saveDocsRoot(const std::wstring& rootPath) {
    auto root = std::make_unique<ZrRootFolder>();
    root->setDsId(ZrDsId(L"/zr/12/7_1"));
    root->setName(L"Docs");
    root->getMappings().addMapping(kWorkspace, rootPath);
    m_volume.save(*root);
    return ZrRootOrSharedFolder(std::move(root));
  }

  zrfstest::VolumeFixture m_volume;
  zrtest::TempDir m_dir;
  zrtest::FakeDiskProbe m_probe;
  ZrFsDiskManager m_disks{m_probe};
  Host m_host;
  Engine m_engine;
  ZrStorageManager m_storage;
  NoFileCache m_fileCache;
};

ZR_THREADED_SUITE(ZrFsManagerTest);

TEST_F(ZrFsManagerTest, StartsInTheFixedOrderAndEndsWithReconciliation) {
  zrtest::LogCapture log(zrGetLogger(L"fs.sync.ZrFsManager"), ZR_LOG_INFO);
  std::unique_ptr<ZrFsManager> manager = make(0);
  const uint64_t chid = manager->getReconcileChid();
  manager->start();
  ASSERT_TRUE(manager->waitUntilReady(std::chrono::seconds(60)));
  EXPECT_EQ(log.messages(), (std::vector<std::wstring>{
                                L"Opening query manager sessions", L"Starting roots manager", L"Starting upload queue",
                                L"Starting watcher", L"Executing root folder query", L"Executing temp mon query",
                                L"Starting sync manager", L"Opening queries", L"Reconciliation delay is disabled",
                                L"Scheduling reconciliation", L"Beginning reconciliation"}));
  EXPECT_EQ(m_host.checks, 1);
  EXPECT_EQ(m_host.manualStarts, 1);
  // The pass queued with the scanner runs once its queue is dry.
  EXPECT_TRUE(zrtest::waitUntil([&] { return m_engine.reconciliations == 1; }));
  EXPECT_EQ(manager->getReconcileChid(), chid + 1);

  manager->stop();
  EXPECT_FALSE(manager->getFsPool().isStarted());
}

// Each disk manager and engine stands for one start of the client over the
// same data directory; the mounts are met after the engine is made, as the
// client's start meets them.
TEST_F(ZrFsManagerTest, AVolumeMetAfterAForeignOneAtTheNextStartStillFindsItsRecords) {
  ZrFsCasePolicy::resetForTesting();
  zrtest::TempDir volumeDir;
  zrtest::TempDir foreignDir;
  const std::wstring file = volumeDir.wpath("Docs/a.txt");
  const ZrDsId id(L"/zr/12/9");
  {
    ZrFsDiskManager disks(m_probe);
    std::unique_ptr<ZrFsManager> manager = make(0, &disks);
    disks.onMount(volumeDir.wpath(), L"X");
    ZrFsInfo record;
    record.setPath(ZrFsFilePath(file, &disks));
    record.setFsId(11);
    record.setDsId(id);
    record.setAttributes(0x80);
    ASSERT_EQ(manager->getDb().saveFileRecord(record), 0);
  }
  {
    ZrFsDiskManager disks(m_probe);
    std::unique_ptr<ZrFsManager> manager = make(0, &disks);
    disks.onMount(foreignDir.wpath(), L"Y");
    disks.onMount(volumeDir.wpath(), L"X");
    std::unique_ptr<ZrFsInfo> found;
    ASSERT_EQ(manager->getDb().get(ZrFsFilePath(file, &disks), found), 0);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->getDsId(), id);
    // The foreign volume does not take the record over.
    std::unique_ptr<ZrFsInfo> foreign;
    EXPECT_NE(manager->getDb().get(ZrFsFilePath(foreignDir.wpath("Docs/a.txt"), &disks), foreign), 0);
    EXPECT_EQ(foreign, nullptr);
  }
  ZrFsCasePolicy::resetForTesting();
}

TEST_F(ZrFsManagerTest, AWipeInProgressHoldsTheEngineBack) {
  m_host.wiping = true;
  zrtest::LogCapture log(zrGetLogger(L"fs.sync.ZrFsManager"), ZR_LOG_INFO);
  std::unique_ptr<ZrFsManager> manager = make(0);
  manager->start();
  EXPECT_FALSE(manager->waitUntilReady(std::chrono::seconds(60)));
  EXPECT_TRUE(manager->isHeldBack());
  EXPECT_EQ(log.messages(), std::vector<std::wstring>{L"Fs manager not started intentionally"});
  EXPECT_EQ(m_host.manualStarts, 0);
  EXPECT_EQ(m_engine.reconciliations, 0);
}

// Without its change-id record the live queries do not open: the engine
// stays down, the watcher that step 1 started stops and no root is taken in.
TEST_F(ZrFsManagerTest, AStartWhoseQueriesCannotOpenLeavesNothingWatched) {
  ZrDsId recordId;
  ZrDsIdManager::instance()->getChidRecordDsId(recordId, ZrClientChidManager::kApplicationName, false);
  ZrWorkspace squatter;  // not a change-id record
  squatter.setDsId(recordId);
  m_volume.save(squatter);
  zrtest::TempDir volumeDir;
  m_disks.onMount(volumeDir.wpath(), L"VOL");
  ASSERT_TRUE(ZrLocalPathValidator::addConfiguredPlace(volumeDir.wpath()));
  std::unique_ptr<ZrFsManager> manager = make(0);
  manager->start();
  EXPECT_FALSE(manager->waitUntilReady(std::chrono::seconds(60)));
  EXPECT_TRUE(manager->isHeldBack());
  EXPECT_FALSE(manager->getWatcher().isStarted());

  ZrRootOrSharedFolder holder = saveDocsRoot(volumeDir.wpath("Docs"));
  manager->getRootsManager().updateRootOrSharedFolder(holder);
  EXPECT_FALSE(manager->getRootsManager().getRootMap().contains(ZrDsId(L"/zr/12/7_1")));
  EXPECT_EQ(manager->getWatcher().volumeCount(), 0u);
  manager->stop();
  ZrLocalPathValidator::clearConfiguredPlaces();
}

TEST_F(ZrFsManagerTest, AReconciliationDelayHoldsTheLastStepUntilItsTime) {
  zrtest::LogCapture log(zrGetLogger(L"fs.sync.ZrFsManager"), ZR_LOG_INFO);
  std::unique_ptr<ZrFsManager> manager = make(300);
  manager->start();
  ASSERT_TRUE(zrtest::waitUntil([&] { return zrtest::anyLineContains(log.lines(), L"Scheduling reconciliation"); }));
  EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"Reconciliation delay is enabled; delaying for 300 seconds"));
  manager->stop();
  EXPECT_EQ(m_engine.reconciliations, 0);
  EXPECT_FALSE(zrtest::anyLineContains(log.lines(), L"Beginning reconciliation"));
  EXPECT_FALSE(manager->getFsPool().isStarted());
}

// The SDK module sets the publisher on the manager; the roots manager's
// messages go to it.
TEST_F(ZrFsManagerTest, ThePublisherSetOnTheManagerHearsOfAMissingRoot) {
  std::unique_ptr<ZrFsManager> manager = make(0);
  MissingRootPublisher publisher;
  manager->setUiMessagePublisher(&publisher);
  // A place beside the engine's data folder: none may be mapped in it.
  zrtest::TempDir place;
  ASSERT_TRUE(ZrLocalPathValidator::addConfiguredPlace(place.wpath()));
  // No volume holds the path.
  const std::wstring path = place.wpath("Gone");
  auto root = std::make_unique<ZrRootFolder>();
  root->setDsId(ZrDsId(L"/zr/12/7_1"));
  root->getMappings().addMapping(kWorkspace, path);
  ZrRootOrSharedFolder holder(std::move(root));
  manager->getRootsManager().addRoot(path, holder);
  ZrLocalPathValidator::clearConfiguredPlaces();
  EXPECT_EQ(publisher.missing, std::vector<std::wstring>{path});
}

// A file leaving a synced folder goes into the engine's own file cache,
// the one its downloads come from (the group it saves there was read from
// the engine's volume), and the cache's answer is the move's.
TEST_F(ZrFsManagerTest, AFileLeavingAFolderGoesIntoTheEnginesOwnFileCache) {
  zrtest::TempDir volumeDir;
  m_disks.onMount(volumeDir.wpath(), L"VOL");
  std::unique_ptr<ZrFsManager> manager = make(0);
  const std::wstring file = volumeDir.wpath("a.txt");
  std::ofstream(zr::toSystemPath(file), std::ios::binary) << "hello";
  ZrFileGroup group;
  group.setDsId(ZrDsId(L"/zr/12/7_2"));
  group.setName(L"a.txt");
  ZrFileInfo version;
  version.setTotalSize(5);
  group.addGlobalFile(version, L"!7_3");
  const ZrFsFilePath path(file, &m_disks);
  EXPECT_EQ(manager->getCloudMover().moveSingleFileToCache(L"!7_3", path, group), ZrFsCloudMoves::kMoved);
  m_fileCache.moveStatus = ZrFsCloudMoves::kCacheFull;
  EXPECT_EQ(manager->getCloudMover().moveSingleFileToCache(L"!7_3", path, group), ZrFsCloudMoves::kCacheFull);
  EXPECT_EQ(m_fileCache.moves, (std::vector<std::wstring>{L"!7_3 " + file, L"!7_3 " + file}));
}

TEST_F(ZrFsManagerTest, AFileWrittenInAWatchedRootGoesUpThroughTheWiredEngineAndStopLeavesNoThread) {
  ZrFsCasePolicy::resetForTesting();
  ZrManualClock clock;
  ZrClock::ScopedOverride useClock(clock);
  CountingKeys keys;
  ZrFileKeySource::install(&keys);
  ZrFileInfo::installStorageAccess(
      {[this](const std::wstring& key) { return m_storage.openRead(key); }, ZrFileInfo::StorageAccess().localKey});
  const std::vector<std::string> threadsBefore = threadNames();
  zrtest::TempDir volumeDir;
  m_disks.onMount(volumeDir.wpath(), L"VOL");
  ASSERT_TRUE(ZrLocalPathValidator::addConfiguredPlace(volumeDir.wpath()));
  {
    std::unique_ptr<ZrFsManager> manager = make(0);
    auto provider = std::make_unique<ZrFsSyncStorageProvider>();
    provider->setSyncEngine(&manager->getLocalFileFinder());
    m_storage.registerProvider(std::move(provider));
    manager->start();
    ASSERT_TRUE(manager->waitUntilReady(std::chrono::seconds(60)));

    const std::wstring rootPath = volumeDir.wpath("Docs");
    ZrRootOrSharedFolder holder = saveDocsRoot(rootPath);
    manager->getRootsManager().addRoot(rootPath, holder);
    const ZrFsFilePath rootFsPath(rootPath, &m_disks);
    ASSERT_TRUE(zrtest::waitUntil([&] { return manager->getWatcher().findVolume(rootFsPath, false) != nullptr; }));
    manager->getRootsManager().waitForTasks();

    std::ofstream(zr::toSystemPath(rootPath + L"/a.txt"), std::ios::binary) << "hello";
    const ZrFsFilePath file(rootPath + L"/a.txt", &m_disks);
    std::unique_ptr<ZrFsInfo> record;
    std::unique_ptr<ZrDatastoreObject> object;
    // The consolidation delay and the queue's passes run on the clock.
    ASSERT_TRUE(zrtest::waitUntil([&] {
      clock.advance(std::chrono::milliseconds(500));
      if (manager->getDb().get(file, record) != 0 || record == nullptr) return false;
      if (record->getRecoFlags() != 0) return false;
      object = m_volume.read(record->getDsId());
      return object != nullptr;
    }));
    auto* group = dynamic_cast<ZrFileGroup*>(object.get());
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->getName(), L"a.txt");
    const ZrFileInfo* version = group->getFileInfoByKey(group->getLastKey().c_str());
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version->getTotalSize(), 5);
    EXPECT_EQ(version->getStorageKey().rfind(ZrFsSyncStorageProvider::kScheme, 0), 0u) << version->getStorageKey();
    EXPECT_EQ(record->getFileKey(), group->getLastKey());

    // A backlog of changes is not drained by stop: once the first of them
    // is handled, stop leaves the rest to the next start's reconciliation.
    constexpr int kBacklog = 20 * ZrFsEventConsolidator::kMaxEventsPerRun;
    for (int i = 0; i < kBacklog; ++i) {
      std::ofstream(zr::toSystemPath(rootPath + L"/b" + std::to_wstring(i)), std::ios::binary) << "b";
    }
    ZrFsEventConsolidator& queue = manager->getWatcher().findVolume(rootFsPath, false)->getConsolidator();
    ASSERT_TRUE(zrtest::waitUntil([&] { return queue.queuedEvents().size() >= static_cast<size_t>(kBacklog); }));
    const auto handled = [&] {
      int count = 0;
      for (int i = 0; i < kBacklog; ++i) {
        std::unique_ptr<ZrFsInfo> backlogRecord;
        const ZrFsFilePath backlogFile(rootPath + L"/b" + std::to_wstring(i), &m_disks);
        if (manager->getDb().get(backlogFile, backlogRecord) == 0 && backlogRecord != nullptr) ++count;
      }
      return count;
    };
    clock.advance(std::chrono::milliseconds(ZrFsEventConsolidator::kMaxThreshold + 1));
    ASSERT_TRUE(zrtest::waitUntil([&] { return handled() > 0; }));

    manager->stop();
    EXPECT_LT(handled(), kBacklog / 2);
    EXPECT_FALSE(manager->getFsPool().isStarted());
    EXPECT_EQ(manager->getWatcher().volumeCount(), 0u);
    // Threads of the test's own volume (its query timer among them), disks,
    // pools and the databases' checkpoint thread may have started meanwhile;
    // none of the engine's is left. A thread just joined may still be listed
    // until the kernel has reaped it, so the list is looked at again until
    // it is empty; one that never ends fails at the bound.
    const std::vector<std::string> fixture{"FsVolumeFixture", "ZrThreadTaskMan", "ZrLocalVolume",
                                           "ZrCacheEviction", "ZrFsDiskManager", "ZrFsMountWatche",
                                           "ZrVolumeLookupT", "ZrDueTaskTimer",  "ZrSqliteCheckpo"};
    std::vector<std::string> left;
    const auto engineThreadsLeft = [&] {
      left.clear();
      const std::vector<std::string> after = threadNames();
      std::set_difference(after.begin(), after.end(), threadsBefore.begin(), threadsBefore.end(),
                          std::back_inserter(left));
      std::erase_if(left, [&](const std::string& name) {
        return std::find(fixture.begin(), fixture.end(), name) != fixture.end();
      });
      return left.empty();
    };
    EXPECT_TRUE(zrtest::waitUntil(engineThreadsLeft, std::chrono::seconds(10)));
    EXPECT_EQ(left, std::vector<std::string>{});
  }
  ZrLocalPathValidator::clearConfiguredPlaces();
  ZrFileKeySource::install(nullptr);
  ZrFileInfo::installStorageAccess({});
  ZrFsCasePolicy::resetForTesting();
}

}  // namespace
}  // namespace zrfsmanager_test

// The query manager over a client volume in memory: what its queries
// deliver goes to the roots manager or the engine, once from "fs-init" and
// once more from the live query's initial run, and the stored change id
// moves only after that; the engine's own saves come back as echoes, older
// updates are applied as the volume holds them and older removals dropped;
// a root's children enumeration is relayed and followed to its end through
// the nest levels; saves report the volume's status, the last save of a
// batch too; closed queries are not opened again.

#include "query/zrfsquerymanager.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "chid/zrclientchidmanager.h"
#include "chid/zrfsvolumefixture.h"
#include "dsobject/zrdatastoreobject.h"
#include "filegroup/zrfilegroup.h"
#include "folder/zrfolder.h"
#include "folder/zrfoldermembership.h"
#include "fsdb/zrfsdb.h"
#include "fsinfo/zrfsinfo.h"
#include "fspath/zrfsfilepath.h"
#include "log/zrlog.h"
#include "platform/zrmutex.h"
#include "query/zrfsqueryupdateslistener.h"
#include "query/zrfsremotechangehandler.h"
#include "query/zrfsroothandler.h"
#include "query/zrrecordchanges.h"
#include "rootfolder/zrrootfolder.h"
#include "sharedfolder/zrrootorsharedfolder.h"
#include "task/zrtaskgroup.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrthreadedsuite.h"
#include "test_support/zrwaituntil.h"
#include "zrfslinkobjecttypes.h"

namespace zrfsquerymanager_test {
namespace {

using zrfstest::userPath;

const ZrDsId kWorkspace(L"/zr/12/5");
constexpr int32_t kVolume = 3;

ZrLogger* queryLog() { return zrGetLogger(L"fs.query"); }

// What the engine was handed, as "update <name>" and "remove <name>".
class RecordingEngine : public ZrFsRemoteChangeHandler {
 public:
  void handleUpdate(std::unique_ptr<ZrDatastoreObject> object) override { note(L"update " + object->getName()); }
  void handleRemove(std::unique_ptr<ZrDatastoreObject> object) override { note(L"remove " + object->getName()); }
  std::vector<std::wstring> calls() {
    ZrMutexLock lock(m_lock);
    return m_calls;
  }
  size_t count(const std::wstring& call) {
    size_t n = 0;
    for (const std::wstring& c : calls()) n += c == call ? 1 : 0;
    return n;
  }

 private:
  void note(std::wstring call) {
    ZrMutexLock lock(m_lock);
    m_calls.push_back(std::move(call));
  }
  ZrMutex m_lock;
  std::vector<std::wstring> m_calls ZR_GUARDED_BY(m_lock);
};

// What the roots manager was told.
class RecordingRoots : public ZrFsRootHandler {
 public:
  void updateRootOrSharedFolder(ZrRootOrSharedFolder& root) override { note(L"root " + root.object()->getName()); }
  void handleRootRemoved(ZrRootOrSharedFolder& root) override { note(L"removed " + root.object()->getName()); }
  void childrenQueryForRootComplete(const ZrFsFilePath& path) override { note(L"complete " + path.getDisplayText()); }
  void handleWorkspaceMetadataSyncComplete() override { note(L"metadata synced"); }
  std::vector<std::wstring> calls() {
    ZrMutexLock lock(m_lock);
    return m_calls;
  }

 private:
  void note(std::wstring call) {
    ZrMutexLock lock(m_lock);
    m_calls.push_back(std::move(call));
  }
  ZrMutex m_lock;
  std::vector<std::wstring> m_calls ZR_GUARDED_BY(m_lock);
};

class ZrFsQueryManagerTest : public ::testing::Test {
 protected:
  ZrFsQueryManagerTest() {
    zrRegisterFsLinkObjectTypes();
    EXPECT_TRUE(m_db.initialize());
    ZrFsQueryContext context = m_volume.queryContext(m_chids, m_db, kWorkspace);
    context.roots = &m_roots;
    context.engine = &m_engine;
    m_manager = std::make_unique<ZrFsQueryManager>(context);
    m_manager->openSessions();
  }
  ~ZrFsQueryManagerTest() override { m_manager.reset(); }

  static std::unique_ptr<ZrFolder> folder(const std::wstring& leaf, const std::wstring& name) {
    auto f = std::make_unique<ZrFolder>();
    f->setDsId(userPath(leaf));
    f->setName(name);
    return f;
  }
  // Opens the queries and waits until the live query's initial run is
  // passed on.
  void open() {
    m_manager->openQueries();
    ASSERT_TRUE(zrtest::waitUntil([this] { return m_chids.isRecording(); }));
  }
  // Waits for the work queued on the updates listener's group.
  void drain() { m_manager->getUpdatesListener().getTaskGroup()->waitForAllTasks(); }

  zrfstest::VolumeFixture m_volume;
  zrtest::TempDir m_dir;
  ZrFsDb m_db{ZrPath(m_dir.wpath()), nullptr};
  ZrClientChidManager m_chids{&m_volume.pool};
  RecordingEngine m_engine;
  RecordingRoots m_roots;
  std::unique_ptr<ZrFsQueryManager> m_manager;
};

ZR_THREADED_SUITE(ZrFsQueryManagerTest);

TEST_F(ZrFsQueryManagerTest, ChangesArriveFromBothRunsAndTheStoredChidMovesOnlyAfterwards) {
  std::unique_ptr<ZrFolder> docs = folder(L"7_10", L"Docs");
  m_volume.save(*docs);
  ZrRootFolder root;
  root.setDsId(userPath(L"7_11"));
  root.setName(L"Photos");
  root.getMappings().addMapping(kWorkspace, L"/home/u/Photos");
  m_volume.save(root);

  open();
  // Both runs start from the stored change id 0, so each change arrives
  // twice; nothing moved the stored change id meanwhile.
  EXPECT_EQ(m_engine.count(L"update Docs"), 2u);
  EXPECT_EQ(m_roots.calls(), (std::vector<std::wstring>{L"root Photos", L"root Photos"}));
  m_chids.waitForUpdates();
  EXPECT_EQ(m_chids.getLatestChid(), 0);

  // From now on another writer's change arrives once and moves it.
  std::unique_ptr<ZrFolder> later = folder(L"7_12", L"Later");
  m_volume.save(*later);
  ASSERT_TRUE(zrtest::waitUntil([this] { return m_engine.count(L"update Later") == 1; }));
  drain();
  m_chids.waitForUpdates();
  EXPECT_EQ(m_chids.getLatestChid(), later->getClch());

  ASSERT_EQ(m_volume.session->removeRecord(later->getDsId()), ZrVolume::OK);
  ASSERT_TRUE(zrtest::waitUntil([this] { return m_engine.count(L"remove Later") == 1; }));
}

TEST_F(ZrFsQueryManagerTest, TheEnginesOwnSaveComesBackOnceAsItsEcho) {
  open();
  zrtest::LogCapture log(zrGetLogger(L"libclient.chidmanager"), ZR_LOG_DEBUG2);
  std::unique_ptr<ZrFolder> mine = folder(L"7_20", L"Mine");
  ASSERT_TRUE(m_manager->saveToLocalVolume(*mine));
  // Noted, unless its echo came back before the save returned.
  EXPECT_LE(m_chids.getSavedIdCount(), 1u);
  ASSERT_TRUE(zrtest::waitUntil([this] { return m_engine.count(L"update Mine") == 1; }));
  drain();
  // The echo is told to the change-id manager on its own group.
  m_chids.waitForUpdates();
  EXPECT_EQ(m_chids.getSavedIdCount(), 0u);
  const std::wstring chid = std::to_wstring(mine->getClch());
  EXPECT_TRUE(
      zrtest::anyLineContains(log.lines(), L"Accepting update and pruning map on /zr/12/7_20 with chid " + chid) ||
      zrtest::anyLineContains(log.lines(), L"Echo of /zr/12/7_20 with chid " + chid + L" came back before"));
}

// Reports older than the engine's own save: an update is applied as the
// volume holds the object (or dropped when it is gone), a removal is
// dropped; neither moves the stored change id.
TEST_F(ZrFsQueryManagerTest, OlderReportsThanTheEnginesSaveAreReadAgainOrDropped) {
  open();
  std::unique_ptr<ZrFolder> stored = folder(L"7_30", L"Renamed");
  ASSERT_TRUE(m_manager->saveToLocalVolume(*stored));
  ASSERT_TRUE(zrtest::waitUntil([this] { return m_engine.count(L"update Renamed") == 1; }));
  drain();
  // The echo's change id is applied on the change-id manager's own group.
  m_chids.waitForUpdates();
  m_chids.recordSave(stored->getClch() + 10, stored->getDsId());  // a later save of ours
  const int64_t latest = m_chids.getLatestChid();

  zrtest::LogCapture log(queryLog(), ZR_LOG_DEBUG2);
  ZrFsQueryManager::UpdatesListener& updates = m_manager->getUpdatesListener();
  auto old = folder(L"7_30", L"Old name");
  old->setClch(stored->getClch() - 1);
  updates.handleUpdate(std::move(old), nullptr, false);
  auto gone = folder(L"7_31", L"Gone");
  m_chids.recordSave(50, gone->getDsId());
  gone->setClch(40);
  updates.handleUpdate(std::move(gone), nullptr, false);
  auto removal = folder(L"7_30", L"Removed");
  removal->setClch(stored->getClch() - 1);
  updates.handleRemove(std::move(removal), false);
  m_chids.waitForUpdates();

  EXPECT_EQ(m_engine.count(L"update Renamed"), 2u);
  EXPECT_EQ(m_engine.count(L"update Old name"), 0u);
  EXPECT_EQ(m_engine.count(L"update Gone"), 0u);
  EXPECT_EQ(m_engine.count(L"remove Removed"), 0u);
  EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"[ds] update /zr/12/7_31 name=\"Gone\""));
  EXPECT_EQ(m_chids.getLatestChid(), latest);
}

// A root with a sub-folder and a temp-monitored file below it: the
// enumeration relays both (the file saved with its mark cleared first) and
// tells the roots manager once, when the root's level falls to 0.
TEST_F(ZrFsQueryManagerTest, ARootsChildrenAreRelayedAndItsEnumerationFollowedToTheEnd) {
  const ZrDsId rootId = userPath(L"7_40");
  std::unique_ptr<ZrFolder> child = folder(L"7_41", L"Child");
  addFileFolderMembership(*child, rootId);
  m_volume.save(*child);
  ZrFileGroup file;
  file.setDsId(userPath(L"7_42"));
  file.setName(L"tmp.txt");
  file.setMonitoredTemporary(true);
  addFileFolderMembership(file, rootId);
  m_volume.save(file);

  const ZrFsFilePath rootPath(kVolume, L"Root");
  const ZrFsFilePath subA(kVolume, L"Root/A");
  const ZrFsFilePath subB(kVolume, L"Root/A/B");
  ZrFsQueryManager::UpdatesListener& updates = m_manager->getUpdatesListener();
  m_manager->executeRootChildrenQuery(rootId, rootPath);
  drain();
  EXPECT_EQ(m_engine.count(L"update Child"), 1u);
  EXPECT_EQ(m_engine.count(L"update tmp.txt"), 1u);
  std::unique_ptr<ZrDatastoreObject> saved = m_volume.read(file.getDsId());
  ASSERT_NE(dynamic_cast<ZrFileGroup*>(saved.get()), nullptr);
  EXPECT_FALSE(dynamic_cast<ZrFileGroup*>(saved.get())->isMonitoredTemporary());
  EXPECT_EQ(m_roots.calls(), std::vector<std::wstring>{L"complete 3/Root"});
  EXPECT_FALSE(updates.hasNestLevelEntry(rootPath));

  // A root and two sub-folder enumerations below it: levels 1, 2, 3, and
  // one notice after the third completion.
  updates.rootChildrenQueryStarting(rootPath);
  updates.subfolderChildrenQueryStarting(subA);
  EXPECT_EQ(updates.nestLevel(rootPath), 2);
  updates.subfolderChildrenQueryStarting(subB);
  EXPECT_EQ(updates.nestLevel(rootPath), 3);
  updates.childrenUpdatesCompleteProc(subB);
  updates.childrenUpdatesCompleteProc(subA);
  EXPECT_EQ(m_roots.calls().size(), 1u);
  updates.childrenUpdatesCompleteProc(rootPath);
  EXPECT_EQ(m_roots.calls(), (std::vector<std::wstring>{L"complete 3/Root", L"complete 3/Root"}));
  EXPECT_FALSE(updates.hasNestLevelEntry(rootPath));

  // A completion outside every root only clears the folder's DS scan flag.
  ZrFsInfo outside;
  outside.setPath(ZrFsFilePath(kVolume, L"Elsewhere"));
  outside.setDsId(userPath(L"7_49"));
  outside.setRecoFlags(ZrFsInfo::kReconcileChildren | ZrFsInfo::kUploadPending);
  ASSERT_EQ(m_db.saveFileRecord(outside), 0);
  zrtest::LogCapture log(queryLog(), ZR_LOG_DEBUG2);
  updates.childrenUpdatesCompleteProc(outside.getPath());
  std::unique_ptr<ZrFsInfo> record;
  ASSERT_EQ(m_db.get(outside.getPath(), record), 0);
  EXPECT_EQ(record->getRecoFlags(), ZrFsInfo::kUploadPending);
  EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"parent path not found in query nest level map"));
  EXPECT_EQ(m_roots.calls().size(), 2u);
}

// A batch's saves report the volume's status, and only saves that were
// done are noted with the change-id manager.
TEST_F(ZrFsQueryManagerTest, EverySaveReportsTheVolumesStatus) {
  std::unique_ptr<ZrFolder> good = folder(L"7_50", L"Good");
  std::unique_ptr<ZrFolder> late = folder(L"7_52", L"Late");
  zrtest::LogCapture log(queryLog(), ZR_LOG_ERROR);

  EXPECT_TRUE(m_manager->saveToLocalVolumeInBatch(*good, true));
  EXPECT_TRUE(m_manager->saveToLocalVolumeInBatch(*good, false));
  EXPECT_NE(m_volume.read(good->getDsId()), nullptr);
  EXPECT_EQ(m_chids.getSavedIdCount(), 1u);

  // The volume goes away: nothing is saved, nothing noted.
  m_volume.rig.volume->close();
  EXPECT_FALSE(m_manager->saveToLocalVolumeInBatch(*late, true));
  EXPECT_FALSE(m_manager->saveToLocalVolume(*late));
  EXPECT_EQ(m_chids.getSavedIdCount(), 1u);
  EXPECT_EQ(zrtest::countLinesContaining(log.lines(), L"failed saving /zr/12/7_52 to volume with status "), 2u);
}

TEST_F(ZrFsQueryManagerTest, QueriesClosedByRequestAreNotOpenedAgain) {
  open();
  m_manager->closeQueries();
  zrtest::LogCapture log(queryLog(), ZR_LOG_INFO);
  m_manager->openQueries();
  EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"Query manager skip opening queries by request."));
  std::unique_ptr<ZrFolder> after = folder(L"7_60", L"After");
  m_volume.save(*after);
  drain();
  EXPECT_EQ(m_engine.count(L"update After"), 0u);
}

}  // namespace
}  // namespace zrfsquerymanager_test

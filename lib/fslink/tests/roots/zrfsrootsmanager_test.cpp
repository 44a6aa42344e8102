// The roots manager over a client volume in memory and a temporary folder
// mounted as a volume: root updates wait for the initial sync and are
// restored once; a root mapped for this computer gets its folder, its
// record, its watch and the merge of its contents, and a root mapped
// elsewhere gets nothing; a mapping whose path is not a place synced
// folders may be (outside the home folder and the configured places, a
// system folder, a ".." path, a link onto another root's folder) is not
// acted on; a root remapped to an existing folder moves there; after a
// restart a root whose folder went is unsynced with the missing-root
// message. A root whose name cannot be a file name gets a local name; in removable-drive-test mode a
// root is placed by its virtual path; the end of the initial sync reaches
// its stop point after the restore; a root or a shared folder's reference
// is found by the folder's id.

#include "roots/zrfsrootsmanager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dsid/zrdsidmanager.h"
#include "folder/zrfolder.h"
#include "folder/zrlocalpathvalidator.h"
#include "fsinfo/zrfsinfo.h"
#include "fspath/zrfsfilepath.h"
#include "fsutil/zrfsfileutilities.h"
#include "mask/zrfsexclusiontrie.h"
#include "roots/zrfsrootstestsupport.h"
#include "stoppoint/zrstoppoint.h"
#include "stoppoint/zrstoppointmanager.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrthreadedsuite.h"
#include "text/zrunicode.h"
#include "watch/zrfsmonitoredvolume.h"
#include "workspace/zrworkspace.h"

namespace zrfsrootsmanager_test {
namespace {

using zrfsroots_test::kOtherWorkspace;
using zrfsroots_test::kWorkspace;
using zrfstest::userPath;

class ZrFsRootsManagerTest : public zrfsroots_test::RootsFixture {
 protected:
  // Saves a mapping of this computer's workspace at each path (root ids
  // 7_<firstLeaf> on) and checks that none is taken: no root in the map and
  // no record at its path.
  void expectMappingsRefused(const std::vector<std::wstring>& paths, int firstLeaf) {
    int leaf = firstLeaf;
    for (const std::wstring& path : paths) {
      const std::wstring id = L"7_" + std::to_wstring(leaf++);
      update(saveRoot(id, kWorkspace, path));
      EXPECT_FALSE(m_roots->getRootMap().contains(userPath(id))) << path;
      EXPECT_EQ(record(path), nullptr) << path;
    }
  }
};

ZR_THREADED_SUITE(ZrFsRootsManagerTest);

TEST_F(ZrFsRootsManagerTest, RootsWaitForTheInitialSyncAndAreRestoredOnce) {
  saveWorkspace(false);
  m_roots->start();
  EXPECT_TRUE(m_roots->isWaitingForInitialSync());
  EXPECT_TRUE(m_query->getUpdatesListener().hasInitialSyncListener());

  const std::wstring path = syncPath("Docs");
  update(saveRoot(L"7_1", kWorkspace, path));
  update(saveRoot(L"7_1", kWorkspace, path));  // the second replaces the first
  EXPECT_EQ(m_roots->heldRootCount(), 1u);
  EXPECT_FALSE(exists(path));
  EXPECT_FALSE(m_roots->getRootMap().contains(userPath(L"7_1")));

  m_roots->handleWorkspaceMetadataSyncComplete();
  m_roots->handleWorkspaceMetadataSyncComplete();  // once only
  settle();
  EXPECT_FALSE(m_roots->isWaitingForInitialSync());
  EXPECT_EQ(m_roots->heldRootCount(), 0u);
  EXPECT_TRUE(exists(path));
  EXPECT_TRUE(m_roots->getRootMap().contains(userPath(L"7_1")));
  std::unique_ptr<ZrDatastoreObject> read = m_volume.read(kWorkspace);
  auto* workspace = dynamic_cast<ZrWorkspace*>(read.get());
  ASSERT_NE(workspace, nullptr);
  EXPECT_TRUE(workspace->isInitialSyncComplete());
}

TEST_F(ZrFsRootsManagerTest, ARootMappedHereGetsItsFolderRecordAndWatchAndOneMappedElsewhereNothing) {
  saveWorkspace(true);
  m_roots->start();
  EXPECT_FALSE(m_roots->isWaitingForInitialSync());

  const std::wstring here = syncPath("Here");
  const std::wstring elsewhere = syncPath("Elsewhere");
  ::mkdir(zr::toSystemPath(here).c_str(), 0700);  // an existing folder is taken as it is
  update(saveRoot(L"7_2", kWorkspace, here));
  update(saveRoot(L"7_3", kOtherWorkspace, elsewhere));
  settle();

  std::unique_ptr<ZrFsInfo> mapped = record(here);
  ASSERT_NE(mapped, nullptr);
  EXPECT_EQ(mapped->getDsId(), userPath(L"7_2"));
  EXPECT_TRUE(mapped->getAttributes() & ZrFsInfo::kAttributeDirectory);
  // The root's (empty) children enumeration has completed.
  EXPECT_TRUE(mapped->getRootDownloadSyncComplete());
  EXPECT_TRUE(m_roots->getRootMap().contains(userPath(L"7_2")));
  EXPECT_NE(m_watcher->findVolume(ZrFsFilePath(here, &m_disks), false), nullptr);
  const std::wstring key = ZrFsFilePath(here, &m_disks).getDisplayText();
  EXPECT_EQ(m_engine.scans(), std::vector<std::wstring>{key});
  std::unique_ptr<ZrDatastoreObject> read = m_volume.read(userPath(L"7_2"));
  auto* stored = dynamic_cast<ZrRootFolder*>(read.get());
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->excludedPaths(false), std::vector<std::wstring>{ZrFsRootsManager::kTempDirectoryName});

  EXPECT_FALSE(exists(elsewhere));
  EXPECT_EQ(record(elsewhere), nullptr);
  EXPECT_FALSE(m_roots->getRootMap().contains(userPath(L"7_3")));

  // The root removed from the datastore is no longer watched; its folder stays.
  ZrRootOrSharedFolder removed(saveRoot(L"7_2", kWorkspace, here));
  m_roots->handleRootRemoved(removed);
  EXPECT_FALSE(m_roots->getRootMap().contains(userPath(L"7_2")));
  EXPECT_EQ(m_watcher->volumeCount(), 0u);
  EXPECT_TRUE(exists(here));
}

// Another computer can write any path into this computer's mapping: only
// the home folder and the places configured for synced folders are taken.
TEST_F(ZrFsRootsManagerTest, AMappingOutsideTheAllowedPlacesIsNotActedOn) {
  saveWorkspace(true);
  m_roots->start();
  zrtest::LogCapture log(zrGetLogger(L"fs.sync.root"), ZR_LOG_ERROR);
  const std::wstring notConfigured = m_volumeDir.wpath("other/Taken");
  expectMappingsRefused({notConfigured, L"/etc/nimbulark-root", syncPath("a/../../other/Up"), L"relative/dir"}, 10);
  settle();
  EXPECT_FALSE(exists(notConfigured));
  EXPECT_FALSE(exists(m_volumeDir.wpath("other/Up")));
  EXPECT_EQ(m_watcher->volumeCount(), 0u);
  EXPECT_EQ(zrtest::countLinesContaining(log.lines(), L"refused local path"), 4u);

  // Once the user configures the place, the same mapping is taken.
  ASSERT_TRUE(ZrLocalPathValidator::addConfiguredPlace(m_volumeDir.wpath("other")));
  update(saveRoot(L"7_10", kWorkspace, notConfigured));
  settle();
  EXPECT_TRUE(exists(notConfigured));
  EXPECT_TRUE(m_roots->getRootMap().contains(userPath(L"7_10")));
}

// The engine keeps its database and temporary areas in its data folder:
// a root there would sync them and download over them.
TEST_F(ZrFsRootsManagerTest, AMappingIntoTheEnginesDataFolderIsNotActedOn) {
  saveWorkspace(true);
  m_roots->start();
  std::filesystem::create_directories(zr::toSystemPath(syncPath("AppData")));
  std::filesystem::create_directory_symlink(zr::toSystemPath(syncPath("AppData")), zr::toSystemPath(syncPath("Alias")));
  zrtest::LogCapture log(zrGetLogger(L"fs.sync.root"), ZR_LOG_ERROR);
  expectMappingsRefused({syncPath("AppData"), syncPath("AppData/Inner"), syncPath("Alias/Inner")}, 80);
  settle();
  EXPECT_FALSE(exists(syncPath("AppData/Inner")));
  EXPECT_EQ(m_watcher->volumeCount(), 0u);
  EXPECT_EQ(zrtest::countLinesContaining(log.lines(), L"the engine's data folder"), 3u);

  // A folder beside it whose name only begins the same is taken.
  update(saveRoot(L"7_89", kWorkspace, syncPath("AppDataX")));
  settle();
  EXPECT_TRUE(m_roots->getRootMap().contains(userPath(L"7_89")));
}

// A root opened through the virtual drive has a record in the engine's
// temporary mapped-folders area and no mapping here; a later change of it
// in the datastore is no removal of its mapping.
TEST_F(ZrFsRootsManagerTest, ARootOpenedInTheTemporaryMappedAreaStaysWhenItChanges) {
  saveWorkspace(true);
  m_roots->start();
  const std::wstring temp = syncPath("AppData/tempmappedfolders/7_90");
  const std::wstring kept = syncPath("Kept");
  std::filesystem::create_directories(zr::toSystemPath(temp));
  const std::pair<std::wstring, std::wstring> recorded[] = {{L"7_90", temp}, {L"7_91", kept}};
  for (const auto& [leaf, path] : recorded) {
    ZrFsInfo folder;
    folder.setPath(filePath(path));
    folder.setDsId(userPath(leaf));
    folder.setAttributes(ZrFsInfo::kAttributeDirectory);
    ASSERT_EQ(m_db.saveFileRecord(folder), 0);
  }
  zrtest::LogCapture log(zrGetLogger(L"fs.sync.root"), ZR_LOG_INFO);
  update(saveRoot(L"7_90", kOtherWorkspace, syncPath("Other")));
  update(saveRoot(L"7_91", kOtherWorkspace, syncPath("Other2")));
  settle();
  ASSERT_NE(record(temp), nullptr);
  EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"is temp mapped to a temporary location"));
  // Only the root whose mapping went is stopped.
  const std::wstring keptKey = filePath(kept).getDisplayText();
  EXPECT_EQ(m_engine.removals(), std::vector<std::wstring>{L"0 " + keptKey});
}

// Another computer maps the root to a folder elsewhere that is not there:
// the root is unsynced, and the folder it was synced at stops being
// watched and recorded with it, its files left where they are.
TEST_F(ZrFsRootsManagerTest, ARootRemappedElsewhereStopsWhereItWasMonitored) {
  saveWorkspace(true);
  m_roots->start();
  const std::wstring first = syncPath("A/Docs");
  const std::wstring second = syncPath("B/Docs");
  std::filesystem::create_directories(zr::toSystemPath(syncPath("B")));
  update(saveRoot(L"7_95", kWorkspace, first));
  settle();
  ASSERT_TRUE(record(first) != nullptr && record(first)->getRootDownloadSyncComplete());
  ASSERT_EQ(m_watcher->volumeCount(), 1u);

  update(saveRoot(L"7_95", kWorkspace, second));
  settle();
  EXPECT_FALSE(m_roots->getRootMap().contains(userPath(L"7_95")));
  EXPECT_EQ(m_watcher->volumeCount(), 0u);
  const std::vector<std::wstring> removals = m_engine.removals();
  EXPECT_NE(std::find(removals.begin(), removals.end(), L"0 " + filePath(first).getDisplayText()), removals.end());
  EXPECT_EQ(m_publisher.missing, std::vector<std::wstring>{second});
  EXPECT_TRUE(exists(first));
  EXPECT_FALSE(exists(second));
}

TEST_F(ZrFsRootsManagerTest, AfterARestartARootWhoseFolderWentIsUnsyncedWithTheMissingRootMessage) {
  saveWorkspace(true);
  m_roots->start();
  const std::wstring path = syncPath("Gone");
  update(saveRoot(L"7_4", kWorkspace, path));
  settle();
  ASSERT_TRUE(record(path) != nullptr && record(path)->getRootDownloadSyncComplete());
  std::filesystem::remove_all(zr::toSystemPath(path));

  m_watcher->removeSyncedFolder(ZrFsFilePath(path, &m_disks));
  makeRoots();  // a new start: the map is empty, the records are kept
  m_roots->start();
  update(saveRoot(L"7_4", kWorkspace, path));
  settle();
  EXPECT_EQ(m_publisher.missing, std::vector<std::wstring>{path});
  EXPECT_FALSE(m_roots->getRootMap().contains(userPath(L"7_4")));
  EXPECT_FALSE(exists(path));  // not created again
}

// The fault: a root folder removed while the engine was stopped and made
// anew can get the removed one's inode number, born within the same second;
// the birth time's nanoseconds still tell it apart, and the root's record
// keeps the folder it named (its inode number and birth time), so that
// reconciliation does not take the missing items for deletions.
TEST_F(ZrFsRootsManagerTest, AfterARestartARootFolderMadeAnewInTheOldInodeKeepsTheRecordedIdentity) {
  saveWorkspace(true);
  m_roots->start();
  const std::wstring path = syncPath("Again");
  update(saveRoot(L"7_5", kWorkspace, path));
  settle();
  std::unique_ptr<ZrFsInfo> before = record(path);
  ASSERT_NE(before, nullptr);
  std::filesystem::remove_all(zr::toSystemPath(path));
  std::filesystem::create_directories(zr::toSystemPath(path));
  // Where the file system did not give the number again, the record says
  // it did, and that the old folder was born in the same second, half a
  // second apart.
  ZrFsInfo made;
  ASSERT_EQ(ZrFsFileUtilities::lstatFsPath(ZrFsFilePath(path, &m_disks), made, &m_disks), 0);
  constexpr int64_t kSecondNanos = 1000000000;
  before->setFsId(made.getFsId());
  before->setCreationTime(made.getCreationTime());
  before->setCreationNanos((made.getCreationNanos() + kSecondNanos / 2) % kSecondNanos);
  ASSERT_EQ(m_db.saveFileRecord(*before), 0);

  m_watcher->removeSyncedFolder(ZrFsFilePath(path, &m_disks));
  makeRoots();
  m_roots->start();
  update(saveRoot(L"7_5", kWorkspace, path));
  settle();
  std::unique_ptr<ZrFsInfo> after = record(path);
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->getFsId(), before->getFsId());
  EXPECT_EQ(after->getCreationTime(), before->getCreationTime());
  EXPECT_EQ(after->getCreationNanos(), before->getCreationNanos());
}

// The engine's own save of a new root (the temporary directory excluded)
// comes back while the root's first enumeration still runs.
TEST_F(ZrFsRootsManagerTest, AnUpdateDuringTheFirstEnumerationMapsTheRootAgainOnlyWhenItsFolderWent) {
  saveWorkspace(true);
  m_roots->start();
  const std::wstring path = syncPath("Busy");
  const ZrFsFilePath rootPath(path, &m_disks);
  update(saveRoot(L"7_60", kWorkspace, path));
  settle();
  std::unique_ptr<ZrFsInfo> mapped = record(path);
  ASSERT_NE(mapped, nullptr);
  mapped->setRootDownloadSyncComplete(false);
  ASSERT_EQ(m_db.saveFileRecord(*mapped), 0);
  m_query->getUpdatesListener().rootChildrenQueryStarting(rootPath);
  ASSERT_EQ(m_engine.scans().size(), 1u);

  zrtest::LogCapture log(zrGetLogger(L"fs.sync.root"), ZR_LOG_INFO);
  update(storedRoot(L"7_60"));
  settle();
  EXPECT_EQ(zrtest::countLinesContaining(log.lines(), L"Mapping root "), 0u);
  EXPECT_EQ(m_engine.scans().size(), 1u);
  EXPECT_EQ(m_query->getUpdatesListener().nestLevel(rootPath), 1);

  std::filesystem::remove_all(zr::toSystemPath(path));
  update(storedRoot(L"7_60"));
  settle();
  EXPECT_EQ(zrtest::countLinesContaining(log.lines(), L"Mapping root "), 1u);
  EXPECT_TRUE(exists(path));
}

// A mapping another computer wrote can name the folder a root of this
// computer already syncs: taking it would replace that root's record and
// merge the two roots' contents through one folder.
TEST_F(ZrFsRootsManagerTest, AFolderAnotherRootHoldsIsNotMappedForASecondRoot) {
  saveWorkspace(true);
  m_roots->start();
  const std::wstring path = syncPath("Held");
  update(saveRoot(L"7_70", kWorkspace, path));
  settle();
  ASSERT_NE(record(path), nullptr);

  zrtest::LogCapture log(zrGetLogger(L"fs.sync.root"), ZR_LOG_ERROR);
  update(saveRoot(L"7_71", kWorkspace, path));
  settle();
  EXPECT_EQ(record(path)->getDsId().getPath(), userPath(L"7_70").getPath());
  EXPECT_FALSE(m_roots->getRootMap().contains(userPath(L"7_71")));
  EXPECT_TRUE(m_roots->getRootMap().isRoot(filePath(path)));
  EXPECT_EQ(retries(), std::vector<std::wstring>{userPath(L"7_71").getPath()});
  EXPECT_EQ(zrtest::countLinesContaining(log.lines(), L"is held by root /zr/12/7_70"), 1u);

  // After a restart the second root's update may come first: the record
  // still tells whose folder it is.
  m_watcher->removeSyncedFolder(filePath(path));
  makeRoots();
  m_roots->start();
  update(saveRoot(L"7_71", kWorkspace, path));
  settle();
  EXPECT_EQ(record(path)->getDsId().getPath(), userPath(L"7_70").getPath());
  EXPECT_FALSE(m_roots->getRootMap().contains(userPath(L"7_71")));
  update(storedRoot(L"7_70"));
  settle();
  EXPECT_TRUE(m_roots->getRootMap().contains(userPath(L"7_70")));

  // Once the first root stops, the folder may be mapped again.
  ZrRootOrSharedFolder removed(storedRoot(L"7_70"));
  m_roots->handleRootRemoved(removed);
  update(storedRoot(L"7_71"));
  settle();
  EXPECT_TRUE(m_roots->getRootMap().contains(userPath(L"7_71")));
  ASSERT_NE(record(path), nullptr);
  EXPECT_EQ(record(path)->getDsId().getPath(), userPath(L"7_71").getPath());
}

TEST_F(ZrFsRootsManagerTest, ARootWhoseNameCannotBeAFileNameGetsALocalNameOfItsOwn) {
  saveWorkspace(true);
  m_roots->start();
  zrtest::LogCapture log(zrGetLogger(L"fs.sync.root"), ZR_LOG_INFO);
  const std::wstring path = syncPath("Plans");
  std::unique_ptr<ZrRootFolder> root = saveRoot(L"7_20", kWorkspace, path);
  root->setName(L"Plans: \"2025\"?");
  m_volume.save(*root);
  update(std::move(root));
  settle();
  std::unique_ptr<ZrRootFolder> stored = storedRoot(L"7_20");
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->getLfn(), L"Plans_ _2025__");
  EXPECT_TRUE(zrtest::anyLineContains(
      log.lines(), L"[ds] update root /zr/12/7_20 set local dn to \"Plans_ _2025__\" instead of \"Plans: \"2025\"?\""));
  // The mapping's path is the folder's place whatever its name.
  EXPECT_TRUE(exists(path));

  // Renamed to a name a file may have: the local name goes.
  stored->setName(L"Plans 2025");
  m_volume.save(*stored);
  update(std::move(stored));
  settle();
  stored = storedRoot(L"7_20");
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->getLfn(), L"");
  EXPECT_EQ(stored->getLocalName(), L"Plans 2025");
}

// In removable-drive-test mode the virtual path ("VOL:/sync/...") places the
// root, wherever its volume is mounted.
TEST_F(ZrFsRootsManagerTest, InRemovableDriveTestModeARootIsPlacedByItsVirtualPath) {
  m_disks.setRemovableDriveTest(true);
  ZrFsFilePath::setUseVirtualPath(true);
  saveWorkspace(true);
  m_roots->start();
  zrtest::LogCapture log(zrGetLogger(L"fs.sync.root"), ZR_LOG_INFO);

  // The first update only stores the virtual path; the next one maps.
  const std::wstring path = syncPath("Card");
  update(saveRoot(L"7_30", kWorkspace, path));
  settle();
  std::unique_ptr<ZrRootFolder> stored = storedRoot(L"7_30");
  ASSERT_NE(stored, nullptr);
  std::wstring virtualPath;
  EXPECT_TRUE(stored->getMappings().getVirtualPath(kWorkspace, virtualPath));
  EXPECT_EQ(virtualPath, L"VOL:/sync/Card");
  EXPECT_FALSE(exists(path));
  EXPECT_FALSE(m_roots->getRootMap().contains(userPath(L"7_30")));
  update(std::move(stored));
  settle();
  EXPECT_TRUE(exists(path));
  EXPECT_TRUE(m_roots->getRootMap().contains(userPath(L"7_30")));
  ASSERT_NE(record(path), nullptr);
  EXPECT_EQ(record(path)->getDsId(), userPath(L"7_30"));
  stored = storedRoot(L"7_30");
  ASSERT_NE(stored, nullptr);
  std::wstring resolved;
  EXPECT_TRUE(m_roots->getRootPath(ZrRootOrSharedFolder(std::move(stored)), resolved));
  EXPECT_EQ(resolved, path);

  // A local path that no longer matches its volume's place is replaced by
  // the place the virtual path resolves to; nothing is made at either.
  std::unique_ptr<ZrRootFolder> moved = saveRoot(L"7_31", kWorkspace, syncPath("Old"));
  moved->getMappings().setVirtualPath(kWorkspace, L"VOL:/sync/New");
  m_volume.save(*moved);
  update(std::move(moved));
  settle();
  stored = storedRoot(L"7_31");
  ASSERT_NE(stored, nullptr);
  std::wstring localPath;
  EXPECT_TRUE(stored->getMappings().getLocalPath(kWorkspace, localPath));
  EXPECT_EQ(localPath, syncPath("New"));
  EXPECT_FALSE(exists(syncPath("Old")));
  EXPECT_FALSE(exists(syncPath("New")));

  // A volume that is not mounted: the root waits for it.
  std::unique_ptr<ZrRootFolder> away = saveRoot(L"7_32", kWorkspace, syncPath("Away"));
  away->getMappings().setVirtualPath(kWorkspace, L"CARD:/Away");
  m_volume.save(*away);
  update(std::move(away));
  settle();
  EXPECT_TRUE(m_roots->isUnmounted(userPath(L"7_32")));
  EXPECT_FALSE(exists(syncPath("Away")));

  // A local path on no known volume has no virtual path: nothing is stored.
  ASSERT_TRUE(ZrLocalPathValidator::addConfiguredPlace(m_dir.wpath()));
  const std::wstring nowhere = m_dir.wpath("card/Photos");
  update(saveRoot(L"7_33", kWorkspace, nowhere));
  settle();
  EXPECT_TRUE(zrtest::anyLineContains(
      log.lines(), L"[ds] update root /zr/12/7_33. disk removed while updating \"" + nowhere + L"\". skip update."));
  stored = storedRoot(L"7_33");
  ASSERT_NE(stored, nullptr);
  EXPECT_TRUE(stored->getMappings().getVirtualPaths().empty());
  EXPECT_FALSE(exists(nowhere));
  ZrFsFilePath::setUseVirtualPath(false);
}

TEST_F(ZrFsRootsManagerTest, TheEndOfTheInitialSyncReachesItsStopPointWithTheRootsRestored) {
  static constexpr wchar_t kStopPoint[] = L"ZrFsRootsManager_handleWorkspaceMetadataSyncComplete_done";
  saveWorkspace(false);
  m_roots->start();
  const std::wstring path = syncPath("Held");
  update(saveRoot(L"7_40", kWorkspace, path));
  ZrStopPointManager& stops = *ZrStopPointManager::instance();
  stops.enable(kStopPoint);
  zrSetStopPointProcessing(true);
  std::thread completion([&] { m_roots->handleWorkspaceMetadataSyncComplete(); });
  const bool held = stops.waitForHeldThreads(kStopPoint, 1, std::chrono::seconds(60));
  const bool restoredWhenHeld = m_roots->getRootMap().contains(userPath(L"7_40")) && exists(path);
  stops.disable(kStopPoint);
  completion.join();
  zrSetStopPointProcessing(false);
  EXPECT_TRUE(held);
  EXPECT_TRUE(restoredWhenHeld);
}

TEST_F(ZrFsRootsManagerTest, FindsARootOfThisBucketAndTheReferenceOfAFolderAnotherUserShares) {
  std::unique_ptr<ZrRootFolder> root = saveRoot(L"7_50", kWorkspace, syncPath("Mine"));
  ZrFolder folder;
  folder.setDsId(userPath(L"7_51"));
  m_volume.save(folder);
  ZrSharedFolderRef reference;
  ZrDsId referenceId;
  ZrDsIdManager::instance()->getSharedFolderDsId(referenceId, zrfstest::kUserBucket, 40, L"3_9");
  reference.setDsId(referenceId);
  reference.setSharedFolderDsId(ZrDsId(L"/zr/40/3_9"));
  m_volume.save(reference);

  struct Case {
    const wchar_t* id;
    bool found;
    ZrRootOrSharedFolder::Kind kind;
  };
  const Case cases[] = {
      {L"/zr/12/7_50", true, ZrRootOrSharedFolder::kRootFolder},
      {L"/zr/12/7_51", false, ZrRootOrSharedFolder::kNothing},  // a folder, not a root
      {L"/zr/12/7_52", false, ZrRootOrSharedFolder::kNothing},  // nothing there
      {L"/zr/40/3_9", true, ZrRootOrSharedFolder::kSharedFolderRef},
      {L"/zr/41/3_9", false, ZrRootOrSharedFolder::kNothing},  // no reference of it
  };
  for (const Case& c : cases) {
    ZrRootOrSharedFolder out;
    EXPECT_EQ(m_roots->findRootOrSharedFolder(ZrDsId(c.id), *m_volume.session, out), c.found) << c.id;
    EXPECT_EQ(out.kind(), c.kind) << c.id;
    if (c.found) {
      EXPECT_EQ(out.folderId(), ZrDsId(c.id)) << c.id;
    }
  }
  ZrRootOrSharedFolder out;
  EXPECT_THROW(m_roots->findRootOrSharedFolder(ZrDsId(L"not an id"), *m_volume.session, out), ZrDsIdException);
}

// Another computer changes this computer's mapping of a synced root to a
// folder that is there: the root moves to it and its contents are merged
// there; the folder it was synced at stops being watched and recorded, its
// files left where they are.
TEST_F(ZrFsRootsManagerTest, ARootRemappedToAnExistingFolderMovesThereAndStopsWhereItWas) {
  saveWorkspace(true);
  m_roots->start();
  const std::wstring first = syncPath("A/Docs");
  const std::wstring second = syncPath("B/Docs");
  std::filesystem::create_directories(zr::toSystemPath(second));
  update(saveRoot(L"7_96", kWorkspace, first));
  settle();
  ASSERT_TRUE(record(first) != nullptr && record(first)->getRootDownloadSyncComplete());

  update(saveRoot(L"7_96", kWorkspace, second));
  settle();
  ZrFsFilePath monitored;
  ASSERT_TRUE(m_roots->getRootMap().getPath(userPath(L"7_96"), monitored));
  EXPECT_EQ(monitored.getDisplayText(), filePath(second).getDisplayText());
  const std::vector<std::wstring> removals = m_engine.removals();
  EXPECT_EQ(removals, std::vector<std::wstring>{L"0 " + filePath(first).getDisplayText()});
  std::shared_ptr<ZrFsMonitoredVolume> volume = m_watcher->findVolume(filePath(second), false);
  ASSERT_NE(volume, nullptr);
  EXPECT_TRUE(volume->getTrie().isExcluded(volume->getRelativePath(filePath(syncPath("A/Docs/a.txt")))));
  EXPECT_FALSE(volume->getTrie().isExcluded(volume->getRelativePath(filePath(syncPath("B/Docs/a.txt")))));
  // Its record is at the new folder; the old folder has none.
  ASSERT_NE(record(second), nullptr);
  EXPECT_EQ(record(second)->getDsId().getPath(), userPath(L"7_96").getPath());
  EXPECT_EQ(record(first), nullptr);
  EXPECT_TRUE(exists(first));
  EXPECT_TRUE(m_publisher.missing.empty());
}

// The watcher and the scanner know a folder by its path: a root mapped
// through a symbolic link onto another root's folder, into it or around it
// would sync that root's files as its own.
TEST_F(ZrFsRootsManagerTest, ARootWhoseLinkLeadsToAnotherRootsFolderIsNotMapped) {
  saveWorkspace(true);
  m_roots->start();
  const auto link = [this](const std::string& target, const std::string& name) {
    std::filesystem::create_directory_symlink(zr::toSystemPath(syncPath(target)), zr::toSystemPath(syncPath(name)));
  };
  std::filesystem::create_directories(zr::toSystemPath(syncPath("Held/Sub")));
  std::filesystem::create_directories(zr::toSystemPath(syncPath("Outer/Real")));
  std::filesystem::create_directories(zr::toSystemPath(syncPath("Elsewhere")));
  update(saveRoot(L"7_100", kWorkspace, syncPath("Held")));
  link("Outer/Real", "ViaLink");
  update(saveRoot(L"7_101", kWorkspace, syncPath("ViaLink")));  // a link to a folder no root holds
  settle();
  ASSERT_TRUE(m_roots->getRootMap().contains(userPath(L"7_100")));
  ASSERT_TRUE(m_roots->getRootMap().contains(userPath(L"7_101")));
  link("Held", "Same");
  link("Held/Sub", "Into");
  link("Outer", "Around");
  link("Elsewhere", "Apart");

  zrtest::LogCapture log(zrGetLogger(L"fs.sync.root"), ZR_LOG_ERROR);
  struct Case {
    std::string folder;
    bool taken;
  };
  const Case cases[] = {
      {"Same", false},         // the held folder itself
      {"Into/Deeper", false},  // inside it
      {"Around", false},       // around the root made through a link
      {"Outer/Real", false},   // the folder a root reaches through its link
      {"Apart", true},         // a link to a folder of no root
      {"Held/Inner", true},    // nested as its path says
  };
  int leaf = 110;
  size_t refused = 0;
  for (const Case& c : cases) {
    const std::wstring id = L"7_" + std::to_wstring(leaf++);
    update(saveRoot(id, kWorkspace, syncPath(c.folder)));
    settle();
    EXPECT_EQ(m_roots->getRootMap().contains(userPath(id)), c.taken) << c.folder;
    if (c.taken) {
      ASSERT_NE(record(syncPath(c.folder)), nullptr) << c.folder;
      EXPECT_EQ(record(syncPath(c.folder))->getDsId().getPath(), userPath(id).getPath()) << c.folder;
    } else {
      ++refused;
    }
  }
  EXPECT_EQ(refused, 4u);
  EXPECT_EQ(zrtest::countLinesContaining(log.lines(), L"is held by root"), 4u);
  EXPECT_FALSE(exists(syncPath("Held/Sub/Deeper")));
  // The first roots keep their folders.
  EXPECT_EQ(record(syncPath("Held"))->getDsId().getPath(), userPath(L"7_100").getPath());
  EXPECT_EQ(record(syncPath("ViaLink"))->getDsId().getPath(), userPath(L"7_101").getPath());
}

}  // namespace
}  // namespace zrfsrootsmanager_test

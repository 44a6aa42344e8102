// Roots moved or deleted on disk and sub-folders excluded: a moved folder
// takes its roots along (mappings, records, the enclosing root's excluded
// folders), a renamed root folder takes the folder's name, a move that
// cannot be recorded is undone and the root mapped again (never the map at
// the new place and the database at the old one); a deleted folder unsyncs
// its roots, unless its volume went, which holds them; an excluded
// sub-folder is recorded in its root and its records removed, and one
// renamed on disk stays excluded under its new name after a restart; the
// monitored root of an object is found at most 99 ancestors up.

#include "roots/zrfsrootmoves.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "dsobject/zrdatastoreobject.h"
#include "folder/zrfolder.h"
#include "fsevent/zrfsevent.h"
#include "roots/zrfsrootstestsupport.h"
#include "test_support/zrthreadedsuite.h"
#include "watch/zrfsmonitoredvolume.h"

namespace zrfsrootmoves_test {
namespace {

using zrfsroots_test::kWorkspace;
using zrfstest::userPath;

class ZrFsRootMovesTest : public zrfsroots_test::RootsFixture {
 protected:
  ZrFsRootMovesTest() {
    saveWorkspace(true);
    m_roots->start();
  }
  void makeFolder(const std::string& leaf) { std::filesystem::create_directories(zr::toSystemPath(syncPath(leaf))); }
  void rename(const std::string& from, const std::string& to) {
    std::filesystem::rename(zr::toSystemPath(syncPath(from)), zr::toSystemPath(syncPath(to)));
  }
  // The engine's move handler's call: the record of the folder's new place.
  bool moved(const std::string& from, const std::string& to) {
    ZrFsInfo info;
    info.setPath(filePath(syncPath(to)));
    return m_roots->handleMove(info, filePath(syncPath(from)));
  }
  std::vector<std::wstring> excludedOf(const std::wstring& leaf) {
    std::unique_ptr<ZrRootFolder> root = storedRoot(leaf);
    return root == nullptr ? std::vector<std::wstring>() : root->excludedPaths(true);
  }
};

ZR_THREADED_SUITE(ZrFsRootMovesTest);

TEST_F(ZrFsRootMovesTest, AMovedFolderTakesItsRootsAlongAndTheEnclosingRootExcludesThem) {
  makeFolder("Outer");
  mappedRoot(L"7_1", "Outer/A");
  mappedRoot(L"7_2", "Outer/B");
  mappedRoot(L"7_3", "R");

  // An unsynced folder: the engine drops the move.
  rename("Outer", "Moved");
  EXPECT_TRUE(moved("Outer", "Moved"));
  for (const auto& [id, leaf] : {std::pair{L"7_1", "Moved/A"}, std::pair{L"7_2", "Moved/B"}}) {
    EXPECT_EQ(storedPath(id), syncPath(leaf)) << id;
    ASSERT_NE(record(syncPath(leaf)), nullptr) << id;
    EXPECT_EQ(record(syncPath(leaf))->getDsId(), userPath(id));
    ZrFsFilePath mapped;
    EXPECT_TRUE(m_roots->getRootMap().getPath(userPath(id), mapped));
    EXPECT_EQ(mapped, filePath(syncPath(leaf)));
  }

  // Into a root: the engine still handles the move of the folder, and the
  // root that now holds them excludes them.
  rename("Moved", "R/Box");
  EXPECT_FALSE(moved("Moved", "R/Box"));
  EXPECT_EQ(storedPath(L"7_1"), syncPath("R/Box/A"));
  std::vector<std::wstring> excluded = excludedOf(L"7_3");
  EXPECT_NE(std::find(excluded.begin(), excluded.end(), L"Box/A"), excluded.end());
  EXPECT_NE(std::find(excluded.begin(), excluded.end(), L"Box/B"), excluded.end());

  // And out again: the exclusions go (the engine handles the folder leaving R).
  rename("R/Box", "Out");
  EXPECT_FALSE(moved("R/Box", "Out"));
  excluded = excludedOf(L"7_3");
  EXPECT_EQ(std::find(excluded.begin(), excluded.end(), L"Box/A"), excluded.end());
}

TEST_F(ZrFsRootMovesTest, ARenamedRootFolderTakesTheFolderName) {
  mappedRoot(L"7_4", "Old");
  rename("Old", "Ne\u0301w");
  moved("Old", "Ne\u0301w");
  std::unique_ptr<ZrRootFolder> root = storedRoot(L"7_4");
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->getName(), L"N\u00e9w");  // in NFC
  EXPECT_EQ(storedPath(L"7_4"), syncPath("Ne\u0301w"));
}

// Found again by its file id after a restart: renamed in its parent.
TEST_F(ZrFsRootMovesTest, ARootRenamedWhileTheClientWasStoppedIsFoundByItsFileId) {
  mappedRoot(L"7_5", "Before");
  m_watcher->removeSyncedFolder(filePath(syncPath("Before")));
  rename("Before", "After");
  makeRoots();
  m_roots->start();
  update(storedRoot(L"7_5"));
  settle();
  EXPECT_EQ(storedPath(L"7_5"), syncPath("After"));
  EXPECT_TRUE(m_publisher.missing.empty());
  ASSERT_NE(record(syncPath("After")), nullptr);
  EXPECT_EQ(record(syncPath("Before")), nullptr);
  EXPECT_TRUE(m_roots->getRootMap().contains(userPath(L"7_5")));
}

TEST_F(ZrFsRootMovesTest, AMoveThatCannotBeRecordedIsUndoneAndTheRootMappedAgain) {
  mappedRoot(L"7_6", "Lost");
  rename("Lost", "Found");
  ZrFsInfo info;
  info.setPath(filePath(syncPath("Found")));
  const ZrFsFilePath old = filePath(syncPath("Lost"));
  // The volume goes before the move is recorded: its new place cannot be
  // formed.
  m_disks.onUnmount(m_volumeDir.wpath());
  m_roots->handleMove(info, old);
  m_disks.onMount(m_volumeDir.wpath(), L"VOL");

  // Nothing names the new place but the disk: the map, the database, the
  // datastore and the watch all keep the old one (or none), and the root's
  // update is asked again.
  EXPECT_FALSE(m_roots->getRootMap().isWithinRoot(filePath(syncPath("Found"))));
  EXPECT_FALSE(m_roots->getRootMap().contains(userPath(L"7_6")));
  EXPECT_NE(record(syncPath("Lost")), nullptr);
  EXPECT_EQ(record(syncPath("Found")), nullptr);
  EXPECT_EQ(storedPath(L"7_6"), syncPath("Lost"));
  EXPECT_EQ(m_watcher->volumeCount(), 0u);
  EXPECT_EQ(retries(), std::vector<std::wstring>{L"/zr/12/7_6"});

  // The update asked for finds the folder again by its file id.
  update(storedRoot(L"7_6"));
  settle();
  EXPECT_EQ(storedPath(L"7_6"), syncPath("Found"));
  EXPECT_NE(record(syncPath("Found")), nullptr);
  EXPECT_TRUE(m_roots->getRootMap().contains(userPath(L"7_6")));
}

TEST_F(ZrFsRootMovesTest, ADeletedFolderUnsyncsItsRootsUnlessItsVolumeWent) {
  makeFolder("Gone");
  mappedRoot(L"7_7", "Gone/A");
  std::filesystem::remove_all(zr::toSystemPath(syncPath("Gone")));
  EXPECT_TRUE(m_roots->handleDelete(filePath(syncPath("Gone"))));
  EXPECT_FALSE(m_roots->getRootMap().contains(userPath(L"7_7")));
  EXPECT_EQ(storedPath(L"7_7"), L"");
  EXPECT_EQ(m_engine.removals(), std::vector<std::wstring>{L"0 " + filePath(syncPath("Gone/A")).getDisplayText()});

  // The volume went: the root waits for it, mapped as it was.
  mappedRoot(L"7_8", "Card");
  m_disks.onUnmount(m_volumeDir.wpath());
  EXPECT_TRUE(m_roots->handleDelete(filePath(syncPath("Card"))));
  EXPECT_TRUE(m_roots->isUnmounted(userPath(L"7_8")));
  EXPECT_EQ(storedPath(L"7_8"), syncPath("Card"));
  EXPECT_EQ(m_engine.removals().size(), 1u);
  m_disks.onMount(m_volumeDir.wpath(), L"VOL");
}

TEST_F(ZrFsRootMovesTest, AnExcludedSubFolderIsRecordedInItsRootAndItsRecordsRemoved) {
  const ZrFsFilePath root = mappedRoot(L"7_9", "Work");
  makeFolder("Work/Private");
  const ZrFsFilePath sub = filePath(syncPath("Work/Private"));
  m_roots->excludeFolder(root);  // a root itself: nothing
  m_roots->excludeFolder(sub);
  settle();
  EXPECT_EQ(m_engine.removals(), std::vector<std::wstring>{L"3 " + sub.getDisplayText()});
  const std::vector<std::wstring> excluded = excludedOf(L"7_9");
  EXPECT_NE(std::find(excluded.begin(), excluded.end(), L"Private"), excluded.end());
  EXPECT_TRUE(m_roots->getRootMap().contains(userPath(L"7_9")));
}

// Renamed on disk, an excluded folder stays out under its new name: in the
// root's stored list, through the root's next update and after a restart.
TEST_F(ZrFsRootMovesTest, AnExcludedFolderRenamedOnDiskStaysExcludedAfterARestart) {
  const ZrFsFilePath root = mappedRoot(L"7_10", "Work");
  makeFolder("Work/Private/Inner");
  m_roots->excludeFolder(filePath(syncPath("Work/Private")));
  settle();
  rename("Work/Private", "Work/Renamed");
  std::shared_ptr<ZrFsMonitoredVolume> volume = m_watcher->findVolume(root, false);
  ASSERT_NE(volume, nullptr);
  volume->handleFsEvent(new ZrFsEvent(ZrFsEvent::kMove, volume->getRelativePath(filePath(syncPath("Work/Private"))),
                                      volume->getRelativePath(filePath(syncPath("Work/Renamed")))));
  settle();
  EXPECT_EQ(excludedOf(L"7_10"), (std::vector<std::wstring>{L"NimbularkTemp", L"Private", L"Renamed"}));

  const auto excluded = [this](const std::string& leaf) {
    std::shared_ptr<ZrFsMonitoredVolume> watched = m_watcher->findVolume(filePath(syncPath("Work")), false);
    return watched != nullptr && watched->getTrie().isExcluded(watched->getRelativePath(filePath(syncPath(leaf))));
  };
  update(storedRoot(L"7_10"));  // the root's next update keeps the list
  settle();
  EXPECT_TRUE(excluded("Work/Renamed/Inner"));

  m_roots.reset();
  makeWatcher();
  makeRoots();
  m_roots->start();
  update(storedRoot(L"7_10"));
  settle();
  ASSERT_TRUE(m_roots->getRootMap().contains(userPath(L"7_10")));
  EXPECT_TRUE(excluded("Work/Renamed/Inner"));
  EXPECT_TRUE(excluded("Work/Private"));  // the old name stays out, as the running mask keeps it
  EXPECT_FALSE(excluded("Work/Other"));
}

TEST_F(ZrFsRootMovesTest, TheMonitoredRootOfAnObjectIsFoundAtMost99AncestorsUp) {
  mappedRoot(L"7_10", "Deep");
  ZrDsId parent = userPath(L"7_10");
  std::vector<ZrDsId> chain;
  for (int depth = 1; depth <= 100; ++depth) {
    ZrFolder folder;
    folder.setDsId(userPath(L"8_" + std::to_wstring(depth)));
    folder.addMembership(L"filefolder", parent, 0, true);
    m_volume.save(folder);
    parent = folder.getDsId();
    chain.push_back(parent);
  }
  EXPECT_EQ(m_roots->findMonitoredRoot(chain[98], false), userPath(L"7_10"));  // 99 below
  EXPECT_EQ(m_roots->findMonitoredRoot(chain[99], false), ZrDsId());           // 100 below
  EXPECT_EQ(m_roots->findMonitoredRoot(userPath(L"7_10"), true), userPath(L"7_10"));
  EXPECT_EQ(m_roots->findMonitoredRoot(userPath(L"7_10"), false), ZrDsId());
}

}  // namespace
}  // namespace zrfsrootmoves_test

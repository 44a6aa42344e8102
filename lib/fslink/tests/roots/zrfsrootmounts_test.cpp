// Volumes coming and going: an unmount holds the volume's roots (not
// watched, not in the map, mapping and records kept, no stop event); the
// mount adds each once, advancing the reconciliation change id once and
// asking for one scan of the volume; roots of other volumes stay held. A
// root recorded on a disk that is absent at start is held the same way.

#include "roots/zrfsrootmounts.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "roots/zrfsrootstestsupport.h"
#include "test_support/zrthreadedsuite.h"

namespace zrfsrootmounts_test {
namespace {

using zrfsroots_test::kWorkspace;
using zrfstest::userPath;

class ZrFsRootMountsTest : public zrfsroots_test::RootsFixture {
 protected:
  ZrFsRootMountsTest() {
    saveWorkspace(true);
    m_roots->start();
  }
};

ZR_THREADED_SUITE(ZrFsRootMountsTest);

TEST_F(ZrFsRootMountsTest, UnmountHoldsTheRootsAndMountAddsEachOnceWithOneScanOfTheVolume) {
  mappedRoot(L"7_1", "A");
  mappedRoot(L"7_2", "B");
  // A root of a volume that is not mounted, held since it was added.
  m_disks.onMount(m_dir.wpath(), L"CARD");
  m_disks.onUnmount(m_dir.wpath());
  ASSERT_TRUE(ZrLocalPathValidator::addConfiguredPlace(m_dir.wpath()));
  update(saveRoot(L"7_3", kWorkspace, m_dir.wpath("Photos")));
  ASSERT_TRUE(m_roots->isUnmounted(userPath(L"7_3")));
  const size_t scansBefore = m_engine.scans().size();

  m_roots->handleDiskUnmount(L"VOL");
  settle();
  for (const wchar_t* id : {L"7_1", L"7_2"}) {
    EXPECT_FALSE(m_roots->getRootMap().contains(userPath(id))) << id;
    EXPECT_TRUE(m_roots->isUnmounted(userPath(id))) << id;
  }
  EXPECT_EQ(m_watcher->volumeCount(), 0u);
  EXPECT_EQ(storedPath(L"7_1"), syncPath("A"));
  EXPECT_NE(record(syncPath("A")), nullptr);
  std::wstring pending;
  EXPECT_FALSE(m_roots->isAnyRootPendingStopSync(pending));

  m_roots->handleDiskMount(L"VOL");
  settle();
  for (const wchar_t* id : {L"7_1", L"7_2"}) {
    EXPECT_TRUE(m_roots->getRootMap().contains(userPath(id))) << id;
    EXPECT_FALSE(m_roots->isUnmounted(userPath(id))) << id;
  }
  EXPECT_TRUE(m_roots->isUnmounted(userPath(L"7_3")));
  EXPECT_EQ(reconcileChid(), 1);
  const std::vector<std::wstring> scans = m_engine.scans();
  ASSERT_EQ(scans.size(), scansBefore + 3);  // each root, then the volume
  EXPECT_EQ(scans.back(), ZrFsFilePath(0, L"").getDisplayText());
  EXPECT_EQ(m_watcher->volumeCount(), 1u);

  // A volume without held roots: nothing happens.
  m_roots->handleDiskMount(L"OTHER");
  settle();
  EXPECT_EQ(reconcileChid(), 1);
  EXPECT_EQ(m_engine.scans().size(), scansBefore + 3);
}

// A removable disk that is not plugged in when the process starts: its
// mount point is not known yet, so the root's local path names a folder of
// the file system under it, where the root's folder is missing. The
// records still place the root on the disk's own volume: the root waits
// for that volume (mapping and records kept, no missing-root message) and
// is added when the disk is mounted.
TEST_F(ZrFsRootMountsTest, ARootOfADiskAbsentAtStartWaitsForItAndIsAddedWhenItIsMounted) {
  const std::wstring mountPoint = syncPath("card");
  ASSERT_EQ(::mkdir(zr::toSystemPath(mountPoint).c_str(), 0700), 0);
  const std::wstring path = syncPath("card/Photos");
  // What an earlier run recorded: the root on the disk's volume, its first
  // enumeration complete. The disk's alias is known, its root path is not.
  ZrFsInfo recorded;
  recorded.setPath(ZrFsFilePath(m_disks.getAlias(L"CARD"), L"Photos"));
  recorded.setDsId(userPath(L"7_4"));
  recorded.setAttributes(ZrFsInfo::kAttributeDirectory);
  recorded.setFsId(4711);
  recorded.setRootDownloadSyncComplete(true);
  ASSERT_EQ(m_db.saveFileRecord(recorded), 0);

  update(saveRoot(L"7_4", kWorkspace, path));
  settle();
  EXPECT_TRUE(m_roots->isUnmounted(userPath(L"7_4")));
  EXPECT_FALSE(m_roots->getRootMap().contains(userPath(L"7_4")));
  EXPECT_EQ(storedPath(L"7_4"), path);
  EXPECT_TRUE(m_publisher.missing.empty());
  EXPECT_FALSE(exists(path));
  std::unique_ptr<ZrFsInfo> kept;
  EXPECT_EQ(m_db.get(recorded.getPath(), kept), 0);

  ASSERT_EQ(::mkdir(zr::toSystemPath(path).c_str(), 0700), 0);  // the disk's folder
  m_disks.onMount(mountPoint, L"CARD");
  m_roots->handleDiskMount(L"CARD");
  settle();
  EXPECT_TRUE(m_roots->getRootMap().contains(userPath(L"7_4")));
  EXPECT_FALSE(m_roots->isUnmounted(userPath(L"7_4")));
  EXPECT_EQ(storedPath(L"7_4"), path);
  EXPECT_NE(m_watcher->findVolume(filePath(path), false), nullptr);
}

}  // namespace
}  // namespace zrfsrootmounts_test

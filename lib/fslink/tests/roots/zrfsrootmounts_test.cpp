// Volumes coming and going: an unmount holds the volume's roots (not
// watched, not in the map, mapping and records kept, no stop event); the
// mount adds each once, advancing the reconciliation change id once and
// asking for one scan of the volume; roots of other volumes stay held.

#include "roots/zrfsrootmounts.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zrfsrootmounts_test

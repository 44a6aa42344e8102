// Stopping and deleting roots: a deletion runs on the manager's group with
// its removal type, is reported pending until it ran and ends with one
// event of count 0, the mapping gone from the object and the root from map
// and watch; a stop that cannot find its root still ends its pending entry
// and its event; the removal types follow the object; the wipe's stop of
// monitoring leaves object and files alone.

#include "roots/zrfsrootstops.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "dsid/zrdsidmanager.h"
#include "engine/zrfsbulkremoval.h"
#include "roots/zrfsrootstestsupport.h"
#include "task/zrclosuretask.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrthreadedsuite.h"

namespace zrfsrootstops_test {
namespace {

using zrfsroots_test::kWorkspace;
using zrfstest::userPath;

class ZrFsRootStopsTest : public zrfsroots_test::RootsFixture {
 protected:
  ZrFsRootStopsTest() {
    saveWorkspace(true);
    m_roots->start();
  }
};

ZR_THREADED_SUITE(ZrFsRootStopsTest);

TEST_F(ZrFsRootStopsTest, ADeletionIsPendingUntilItsTaskRanThenEndsWithOneEvent) {
  zrfsroots_test::StopEvents events(&m_volume.pool);
  const ZrFsFilePath path = mappedRoot(L"7_1", "Docs");
  ASSERT_TRUE(m_roots->getRootMap().contains(userPath(L"7_1")));

  // The group is held while the deletion waits on it.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ZrClosureTask::post(m_roots->taskGroup(), [released] { released.wait(); });
  m_roots->deleteRoot(userPath(L"7_1"));
  std::wstring pending;
  EXPECT_TRUE(m_roots->isAnyRootPendingStopSync(pending));
  EXPECT_EQ(pending, syncPath("Docs"));
  release.set_value();
  settle();

  EXPECT_FALSE(m_roots->isAnyRootPendingStopSync(pending));
  EXPECT_EQ(m_engine.removals(), std::vector<std::wstring>{L"3 " + path.getDisplayText()});
  EXPECT_FALSE(m_roots->getRootMap().contains(userPath(L"7_1")));
  EXPECT_EQ(m_watcher->volumeCount(), 0u);
  EXPECT_EQ(storedPath(L"7_1"), L"");
  EXPECT_EQ(events.lines(1), std::vector<std::wstring>{L"/zr/12/7_1 0 "});
  EXPECT_TRUE(exists(syncPath("Docs")));  // the engine's removal decides about files
}

TEST_F(ZrFsRootStopsTest, AStopThatCannotFindItsRootStillEndsItsPendingEntryAndItsEvent) {
  zrfsroots_test::StopEvents events(&m_volume.pool);
  zrtest::LogCapture log(zrGetLogger(L"fs.sync.root"), ZR_LOG_DEBUG1);
  // A folder another user shares, without a reference in this account.
  ZrRootOrSharedFolder none;
  m_roots->stopSyncingRootAtPath(ZrDsId(L"/zr/40/3_9"), none, syncPath("Shared"));
  settle();
  std::wstring pending;
  EXPECT_FALSE(m_roots->isAnyRootPendingStopSync(pending));
  EXPECT_EQ(events.lines(1), std::vector<std::wstring>{L"/zr/40/3_9 0 "});
  EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"the received share info had no shared folder references"));
  EXPECT_TRUE(m_engine.removals().empty());

  // A path on no known volume is only logged, and the stop runs.
  m_roots->stopSyncingRootAtPath(ZrDsId(L"/zr/12/7_9"), none, L"/media/gone/Photos");
  settle();
  EXPECT_TRUE(zrtest::anyLineContains(log.lines(),
                                      L"remove root /zr/12/7_9 at /media/gone/Photos. disk is removed. limped along."));
  EXPECT_EQ(events.lines(2).back(), L"/zr/12/7_9 0 ");
}

TEST_F(ZrFsRootStopsTest, TheRemovalTypeFollowsTheObject) {
  ZrDsId carryall;
  ZrDsIdManager::instance()->getWebCarryallFolderDsId(carryall, zrfstest::kUserBucket);
  struct Case {
    const char* what;
    ZrDsId id;
    int32_t folderType;
    bool deleted;
    bool removeFiles;
    int32_t type;
  };
  const Case cases[] = {
      {"kept files", userPath(L"7_2"), 0, false, false, ZrFsBulkRemoval::kRemovalKeepObjects},
      {"plain root", userPath(L"7_2"), 0, false, true, ZrFsBulkRemoval::kRemovalObjects},
      {"web Carryall", carryall, 3, false, true, ZrFsBulkRemoval::kRemovalWellKnownFolder},
      {"Carryall type elsewhere", userPath(L"7_3"), 3, false, true, ZrFsBulkRemoval::kRemovalObjects},
      {"deleted object", carryall, 3, true, true, ZrFsBulkRemoval::kRemovalDeletedRoot},
  };
  for (const Case& c : cases) {
    auto folder = std::make_unique<ZrRootFolder>();
    folder->setDsId(c.id);
    folder->setFolderType(c.folderType);
    folder->setDeletedFlag(c.deleted);
    const ZrRootOrSharedFolder root(std::move(folder));
    EXPECT_EQ(ZrFsRootStops::removalTypeOf(root, c.removeFiles), c.type) << c.what;
  }
}

TEST_F(ZrFsRootStopsTest, StoppingMonitoringLeavesTheObjectAndTheFiles) {
  const ZrFsFilePath path = mappedRoot(L"7_4", "Kept");
  m_roots->stopMonitoringRoot(userPath(L"7_4"), path);
  EXPECT_FALSE(m_roots->getRootMap().contains(userPath(L"7_4")));
  EXPECT_EQ(m_watcher->volumeCount(), 0u);
  EXPECT_EQ(storedPath(L"7_4"), syncPath("Kept"));
  EXPECT_TRUE(m_engine.removals().empty());
  EXPECT_NE(record(syncPath("Kept")), nullptr);
}

}  // namespace
}  // namespace zrfsrootstops_test

// The engine manager over a client volume in memory: the start runs its
// steps in the fixed order over the two pools, waits for the wipe check,
// hands the sync manager its manual start and ends with reconciliation,
// after the delay when one is set; a wipe in progress holds the whole
// engine back; stop leaves no pool thread running; the publisher of the
// user's messages reaches the roots manager.

#include "manager/zrfsmanager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "chid/zrfsvolumefixture.h"
#include "disk/zrfsdiskmanager.h"
#include "disk/zrfsfakediskprobe.h"
#include "folder/zrlocalpathvalidator.h"
#include "log/zrlog.h"
#include "manager/zrfsenginestubs.h"
#include "manager/zrfsstarthost.h"
#include "rootfolder/zrrootfolder.h"
#include "roots/zrfsrootsmanager.h"
#include "sharedfolder/zrrootorsharedfolder.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrthreadedsuite.h"
#include "test_support/zrwaituntil.h"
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

  std::unique_ptr<ZrFsManager> make(int32_t delaySeconds) {
    ZrFsManager::Options options = zrfstest::engineOptions(m_dir.wpath(), m_volume.rig.volume.get(),
                                                           &m_volume.rig.logins, m_disks, m_host, m_engine);
    options.reconcileDelaySeconds = delaySeconds;
    auto manager = std::make_unique<ZrFsManager>(options);
    EXPECT_TRUE(manager->initializeDatabase());
    manager->setLocalWorkspaceId(kWorkspace);
    return manager;
  }

  zrfstest::VolumeFixture m_volume;
  zrtest::TempDir m_dir;
  zrtest::FakeDiskProbe m_probe;
  ZrFsDiskManager m_disks{m_probe};
  Host m_host;
  Engine m_engine;
};

ZR_THREADED_SUITE(ZrFsManagerTest);

TEST_F(ZrFsManagerTest, StartsInTheFixedOrderAndEndsWithReconciliation) {
  zrtest::LogCapture log(zrGetLogger(L"fs.sync.ZrFsManager"), ZR_LOG_INFO);
  std::unique_ptr<ZrFsManager> manager = make(0);
  const uint64_t chid = manager->getReconcileChid();
  manager->start();
  ASSERT_TRUE(manager->waitUntilReady(std::chrono::seconds(60)));
  EXPECT_EQ(log.messages(), (std::vector<std::wstring>{L"Opening query manager sessions", L"Starting roots manager",
                                                       L"Starting watcher", L"Executing root folder query",
                                                       L"Executing temp mon query", L"Starting sync manager",
                                                       L"Opening queries", L"Reconciliation delay is disabled",
                                                       L"Scheduling reconciliation", L"Beginning reconciliation"}));
  EXPECT_EQ(m_host.checks, 1);
  EXPECT_EQ(m_host.manualStarts, 1);
  EXPECT_EQ(m_engine.reconciliations, 1);
  EXPECT_EQ(manager->getReconcileChid(), chid + 1);

  manager->stop();
  EXPECT_FALSE(manager->getFsPool().isStarted());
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
  ASSERT_TRUE(ZrLocalPathValidator::addConfiguredPlace(m_dir.wpath()));
  // No volume holds the path.
  const std::wstring path = m_dir.wpath("Gone");
  auto root = std::make_unique<ZrRootFolder>();
  root->setDsId(ZrDsId(L"/zr/12/7_1"));
  root->getMappings().addMapping(kWorkspace, path);
  ZrRootOrSharedFolder holder(std::move(root));
  manager->getRootsManager().addRoot(path, holder);
  ZrLocalPathValidator::clearConfiguredPlaces();
  EXPECT_EQ(publisher.missing, std::vector<std::wstring>{path});
}

}  // namespace
}  // namespace zrfsmanager_test

// The sync engine through the real nimbulark-service: two computers of one
// user replicate the user's bucket as the sync manager does; the desktop
// also runs its sync engine (ZrFsManager with its real roots manager, query
// manager, change-id manager, database and watcher) over its replica. A root
// folder the laptop maps for the desktop's workspace, to a place the
// desktop's user configured for synced folders, becomes a folder on the
// desktop, recorded in its "fslink.db" and watched; one the laptop maps for
// itself does not. The engine's one save of the root (the temporary
// directory excluded) reaches the service once: the version the service
// sends back is taken for what it is, and nothing is saved or sent again.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "disk/zrfsdiskmanager.h"
#include "dsid/zrdsid.h"
#include "dsid/zrdsidmanager.h"
#include "dsobject/zrdatastoreobject.h"
#include "folder/zrlocalpathvalidator.h"
#include "fsdb/zrfsdb.h"
#include "fsinfo/zrfsinfo.h"
#include "fspath/zrfsfilepath.h"
#include "log/zrlog.h"
#include "manager/zrfsenginestubs.h"
#include "manager/zrfsmanager.h"
#include "rootfolder/zrrootfolder.h"
#include "roots/zrfsrootsmanager.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrthreadedsuite.h"
#include "test_support/zrwaituntil.h"
#include "text/zrunicode.h"
#include "volume/zrvolume.h"
#include "watch/zrfswatcher.h"
#include "workspace/zrworkspace.h"
#include "zrfileclient.h"
#include "zrfslinkobjecttypes.h"
#include "zrkingfisherobjecttypes.h"
#include "zrservicetestsupport.h"
#include "zrsyncedcomputer.h"

namespace zrenginerootfolder_test {
namespace {

using zrtest::localAs;
using zrtest::reserveId;
using zrtest::SyncedComputer;

class ZrServiceEngineRootFolderTest : public zrtest::TwoClientServiceTest {
 protected:
  static void SetUpTestSuite() {
    ServiceTestBase::SetUpTestSuite();
    zrRegisterKingfisherObjectTypes();
    zrRegisterFsLinkObjectTypes();
  }
  void TearDown() override {
    ZrLocalPathValidator::clearConfiguredPlaces();
    ZrDsIdManager::instance()->setLoginBucketProvider({});
    TwoClientServiceTest::TearDown();
  }

  // The new workspace's id.
  static ZrDsId saveWorkspace(SyncedComputer& computer, int32_t user, const std::wstring& name) {
    ZrWorkspace workspace;
    workspace.setDsId(reserveId(computer, user));
    workspace.setName(name);
    // This computer's first metadata download is behind it.
    workspace.setInitialSyncComplete(true);
    EXPECT_EQ(computer.replica().saveObject(workspace), ZrVolume::OK);
    return workspace.getDsId();
  }
  // The new root's id.
  static ZrDsId saveRoot(SyncedComputer& computer, int32_t user, const std::wstring& name, const ZrDsId& workspace,
                         const std::wstring& path) {
    ZrRootFolder root;
    root.setDsId(reserveId(computer, user));
    root.setName(name);
    EXPECT_TRUE(root.getMappings().addMapping(workspace, path));
    EXPECT_EQ(computer.replica().saveObject(root), ZrVolume::OK);
    return root.getDsId();
  }
};

ZR_THREADED_SUITE(ZrServiceEngineRootFolderTest);

TEST_F(ZrServiceEngineRootFolderTest, ARootFolderMappedForThisComputerElsewhereBecomesAWatchedFolderSavedOnce) {
  const int32_t user = m_pusher->userId;
  ASSERT_EQ(m_puller->userId, user);
  ZrDsIdManager::instance()->setLoginBucketProvider([user] { return user; });
  ZrThreadTaskManager::getDefault()->start();
  SyncedComputer laptop(*m_pusher);
  SyncedComputer desktop(*m_puller);
  laptop.start();
  desktop.start();
  const ZrDsId laptopWs = saveWorkspace(laptop, user, L"Laptop");
  const ZrDsId desktopWs = saveWorkspace(desktop, user, L"Desktop");
  ASSERT_TRUE(zrtest::waitUntil([&] { return desktop.local(desktopWs) != nullptr; }));

  // The desktop's user chose a folder for synced folders; its engine runs.
  const std::wstring place = zr::fromNarrow(m_dir.path("desktop-sync"));
  std::filesystem::create_directories(zr::toSystemPath(place));
  ASSERT_TRUE(ZrLocalPathValidator::addConfiguredPlace(place));
  std::filesystem::create_directories(m_dir.path("desktop-engine"));
  // The desktop's one volume is the test's folder, mounted by hand.
  zrfstest::FolderProbe probe;
  ZrFsDiskManager disks(probe);
  disks.onMount(zr::fromNarrow(m_dir.path()), L"DESKTOP-DISK");
  zrfstest::StartHost host;
  // Reconciliation is left out (the scanner's entries and passes are
  // dropped): the root's one scan is what is counted.
  zrfstest::EngineStub reconciliation;
  const ZrFsManager::Options options =
      zrfstest::engineOptions(zr::fromNarrow(m_dir.path("desktop-engine")), &m_puller->remote().volume(),
                              &m_puller->remote().loginManager(), disks, host, reconciliation);
  zrtest::LogCapture rootsLog(zrGetLogger(L"fs.sync.root"), ZR_LOG_INFO);
  zrtest::LogCapture scanLog(zrGetLogger(L"fs.scanner"), ZR_LOG_DEBUG2);
  zrtest::LogCapture chidLog(zrGetLogger(L"libclient.chidmanager"), ZR_LOG_DEBUG2);
  // Both computers' record transfers, shown when the root goes up again.
  zrtest::LogCapture syncerLog(zrGetLogger(L"datastore.sync.vol_syncer"), ZR_LOG_INFO);
  ZrFsManager engine(options);
  ASSERT_TRUE(engine.initializeDatabase());
  engine.setLocalWorkspaceId(desktopWs);
  engine.start();
  ASSERT_TRUE(engine.waitUntilReady(zrtest::kWaitUntilBound));

  // The laptop maps one root for itself and then one for the desktop.
  const std::wstring laptopsPath = place + L"/Music";
  const ZrDsId laptops = saveRoot(laptop, user, L"Music", laptopWs, laptopsPath);
  const std::wstring path = place + L"/Documents";
  const ZrDsId root = saveRoot(laptop, user, L"Documents", desktopWs, path);

  // The desktop has its folder, its record and its watch.
  const ZrFsFilePath rootPath(path, &disks);
  std::unique_ptr<ZrFsInfo> record;
  ASSERT_TRUE(zrtest::waitUntil([&] {
    return std::filesystem::is_directory(zr::toSystemPath(path)) && engine.getDb().get(rootPath, record) == 0 &&
           record != nullptr && engine.getWatcher().findVolume(rootPath, false) != nullptr;
  }));
  EXPECT_EQ(record->getDsId(), root);
  EXPECT_TRUE(record->getAttributes() & ZrFsInfo::kAttributeDirectory);
  EXPECT_TRUE(engine.getRootsManager().getRootMap().contains(root));
  std::wostringstream rootScanText;
  rootScanText << L"Scheduling for scan \"" << rootPath << L"\"";
  const std::wstring rootScan = rootScanText.str();
  ASSERT_TRUE(zrtest::waitUntil([&] { return zrtest::anyLineContains(scanLog.lines(), rootScan); }));
  // The root mapped on the laptop only came first and was left alone.
  EXPECT_FALSE(engine.getRootsManager().getRootMap().contains(laptops));
  EXPECT_FALSE(std::filesystem::exists(zr::toSystemPath(laptopsPath)));
  std::unique_ptr<ZrFsInfo> none;
  EXPECT_NE(engine.getDb().getByDsId(laptops, none), 0);

  // The engine's save of the root (its temporary directory excluded)
  // reaches the service, and the service's version comes back to the
  // desktop's replica.
  const std::vector<std::wstring> excluded{ZrFsRootsManager::kTempDirectoryName};
  std::unique_ptr<ZrRootFolder> onService;
  ASSERT_TRUE(zrtest::waitUntil([&] {
    onService = m_puller->serviceObject<ZrRootFolder>(root);
    return onService != nullptr && onService->excludedPaths(false) == excluded;
  }));
  std::unique_ptr<ZrRootFolder> back;
  ASSERT_TRUE(zrtest::waitUntil([&] {
    back = localAs<ZrRootFolder>(desktop, root);
    return back != nullptr && back->isFullySynced() && back->excludedPaths(false) == excluded;
  }));
  // The engine hears of the version that came back and takes it as an
  // update of a root it maps already.
  const std::wstring accepted = L" on " + root.getPath() + L" with chid " + std::to_wstring(back->getClch());
  ASSERT_TRUE(zrtest::waitUntil([&] { return zrtest::anyLineContains(chidLog.lines(), accepted); }));
  // Its own save was recognised when it came back from the replica.
  EXPECT_TRUE(zrtest::anyLineContains(chidLog.lines(), L"Accepting update and pruning map on " + root.getPath()));

  // Nothing more of the root goes up: a record the desktop saves after it
  // reaches the service while the service's root is still the one version.
  const int64_t serviceVersion = onService->getChangeId();
  ZrDatastoreObject marker;
  marker.setDsId(zrtest::recordPath(user, L"marker"));
  marker.setName(L"marker");
  ASSERT_EQ(desktop.replica().saveObject(marker), ZrVolume::OK);
  ASSERT_TRUE(
      zrtest::waitUntil([&] { return m_puller->serviceObject<ZrDatastoreObject>(marker.getDsId()) != nullptr; }));
  onService = m_puller->serviceObject<ZrRootFolder>(root);
  ASSERT_NE(onService, nullptr);
  EXPECT_EQ(onService->getChangeId(), serviceVersion) << [&] {
    std::wstring transfers;
    for (const std::wstring& line : syncerLog.lines()) {
      if (line.find(root.getPath()) == std::wstring::npos) continue;
      transfers += line;
      if (line.back() != L'\n') transfers += L'\n';
    }
    return zr::toNarrow(transfers);
  }();
  // The desktop saved the root once, and mapped and enumerated it once.
  EXPECT_EQ(zrtest::countLinesContaining(rootsLog.lines(), L"excluded temp dir: "), 1u);
  EXPECT_EQ(zrtest::countLinesContaining(rootsLog.lines(), L"Mapping root "), 1u);
  EXPECT_EQ(zrtest::countLinesContaining(rootsLog.lines(), L"starting ds enumeration of root "), 1u);
  EXPECT_EQ(zrtest::countLinesContaining(scanLog.lines(), L"Scheduling for scan "), 1u);
  std::wstring mapped;
  ASSERT_TRUE(onService->getMappings().getLocalPath(desktopWs, mapped));
  EXPECT_EQ(mapped, path);

  engine.stop();
  EXPECT_FALSE(engine.getFsPool().isStarted());
  EXPECT_EQ(laptop.host().failureCount(), 0u);
  EXPECT_EQ(desktop.host().failureCount(), 0u);
}

}  // namespace
}  // namespace zrenginerootfolder_test

// Two-way sync of a folder through the real nimbulark-service: two computers
// of one user, each with its replica synchronised by a real sync manager
// and its own sync engine (ZrFsManager, everything wired) over a root
// folder mapped on both. A file written in the laptop's folder becomes a
// datastore file whose version the laptop's sync manager uploads from the
// folder itself (the "FsSync" storage key): the service holds its bytes and
// the desktop's replica has its record; the desktop's engine fetches it
// into the desktop's folder. A rename on the laptop is a rename of the
// desktop's record and of its file.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "disk/zrfsdiskmanager.h"
#include "disk/zrfsdiskprobe.h"
#include "disk/zrfsmounttable.h"
#include "dsid/zrdsid.h"
#include "dsid/zrdsidmanager.h"
#include "dsobject/zrdatastoreobject.h"
#include "engine/zrfsreconciliator.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "filegroup/zrfilekeysource.h"
#include "folder/zrlocalpathvalidator.h"
#include "fsdb/zrfsdb.h"
#include "fsinfo/zrfsinfo.h"
#include "fspath/zrfscasepolicy.h"
#include "fspath/zrfsfilepath.h"
#include "manager/zrfsmanager.h"
#include "manager/zrfsstarthost.h"
#include "rootfolder/zrrootfolder.h"
#include "session/zrvolumemanager.h"
#include "storageprovider/zrstoragemanager.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrthreadedsuite.h"
#include "test_support/zrwaituntil.h"
#include "text/zrunicode.h"
#include "upload/zrfssyncstorageprovider.h"
#include "volume/zrvolume.h"
#include "watch/zrfswatcher.h"
#include "workspace/zrworkspace.h"
#include "zrfileclient.h"
#include "zrfslinkobjecttypes.h"
#include "zrkingfisherobjecttypes.h"
#include "zrprocesscachemanager.h"
#include "zrservicetestsupport.h"
#include "zrsyncmanagedcomputer.h"

namespace zrenginetwoway_test {
namespace {

using zrtest::SyncManagedComputer;

// The cache the engine's downloads of mapped files go to.
constexpr wchar_t kCache[] = L"mapped_file";
constexpr int64_t kCacheLimit = int64_t{64} << 20;
constexpr std::chrono::seconds kTwoWayBound{120};

// Each computer's one volume is the test's folder, mounted by hand.
class TestFolderProbe : public ZrFsDiskProbe {
 public:
  bool readMountTable(ZrFsMountTable&) override { return false; }
  bool readBlockDevice(uint32_t, uint32_t, ZrFsBlockDevice&) override { return false; }
  bool findFileSystemUuid(const ZrFsMountEntry&, std::wstring&) override { return false; }
  bool canReadVolume(const std::wstring&) override { return true; }
  int openMountTableWatch() override { return -1; }
};

class StartHost : public ZrFsStartHost {
 public:
  bool waitForInitialWipeCheck(std::chrono::milliseconds) override { return true; }
  bool isWiping() override { return false; }
  void manualStart() override {}
};

// Reconciliation is not built yet.
class NoReconciliation : public ZrFsReconciliator {
 public:
  void reconcileScannedEntry(const ZrFsFilePath&, const ZrFileStat&) override {}
  void queryUnreconciledFiles() override {}
  void reconcileMountedDisk(const ZrFsFilePath&) override {}
};

// Version keys of the laptop's volume.
class LaptopKeys : public ZrFileKeySource {
 public:
  explicit LaptopKeys(uint32_t volumeId) : m_volumeId(volumeId) {}
  bool generateKeyArgs(const ZrDsId&, uint32_t& volumeId, uint64_t& counter) override {
    volumeId = m_volumeId;
    counter = m_next++;
    return true;
  }

 private:
  const uint32_t m_volumeId;
  std::atomic<uint64_t> m_next{1000};
};

// One computer's sync engine over its replica, with its folder place, its
// disk manager and the "FsSync" provider in the storage manager its
// uploads and downloads read and write through.
class EngineComputer {
 public:
  EngineComputer(zrtest::FileClient& client, const std::string& folder, ZrStorageManager& storage,
                 const ZrDsId& workspace)
      : m_placeText(zr::fromNarrow(folder + "/place")) {
    std::filesystem::create_directories(folder + "/engine");
    std::filesystem::create_directories(folder + "/place");
    m_disks.onMount(zr::fromNarrow(folder),
                    L"DISK-" + zr::fromNarrow(std::filesystem::path(folder).filename().string()));
    EXPECT_TRUE(ZrLocalPathValidator::addConfiguredPlace(place()));
    ZrFsManager::Options options;
    options.dataDirectory = zr::fromNarrow(folder + "/engine");
    options.volume = &client.remote().volume();
    options.logins = &client.remote().loginManager();
    options.disks = &m_disks;
    options.host = &m_host;
    options.storage = &storage;
    options.reconciliator = &m_reconciliation;
    m_engine = std::make_unique<ZrFsManager>(options);
    EXPECT_TRUE(m_engine->initializeDatabase());
    m_engine->setLocalWorkspaceId(workspace);
    auto provider = std::make_unique<ZrFsSyncStorageProvider>();
    provider->setSyncEngine(&m_engine->getLocalFileFinder());
    storage.registerProvider(std::move(provider));
  }
  ~EngineComputer() { m_engine->stop(); }

  std::wstring place() const { return m_placeText; }
  ZrFsManager& engine() { return *m_engine; }
  ZrFsDiskManager& disks() { return m_disks; }

 private:
  const std::wstring m_placeText;
  TestFolderProbe m_probe;
  ZrFsDiskManager m_disks{m_probe};
  StartHost m_host;
  NoReconciliation m_reconciliation;
  std::unique_ptr<ZrFsManager> m_engine;
};

std::string readAll(const std::wstring& path) {
  std::ifstream in(zr::toSystemPath(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class ZrServiceEngineTwoWayTest : public zrtest::TwoClientServiceTest {
 protected:
  static void SetUpTestSuite() {
    ServiceTestBase::SetUpTestSuite();
    zrRegisterKingfisherObjectTypes();
    zrRegisterFsLinkObjectTypes();
  }
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TwoClientServiceTest::SetUp());
    ZrFsCasePolicy::resetForTesting();
    const int32_t user = m_pusher->userId;
    ZrDsIdManager::instance()->setLoginBucketProvider([user] { return user; });
    ZrThreadTaskManager::getDefault()->start();
    // The desktop downloads into the process's file cache, kept in its
    // client's store (where its file channel writes).
    m_cache = std::make_unique<zrtest::ProcessCacheManager>(m_puller->remote().volume(), m_dir.path("puller"), kCache,
                                                            kCacheLimit);
    m_keys = std::make_unique<LaptopKeys>(m_pusher->remote().volume().getVolumeId());
    ZrFileKeySource::install(m_keys.get());
    // The laptop links its versions to the files of its folder through its
    // own storage manager.
    ZrFileInfo::installStorageAccess({[this](const std::wstring& key) { return m_pusher->storage().openRead(key); },
                                      ZrFileInfo::StorageAccess().localKey});
    m_laptop = std::make_unique<SyncManagedComputer>(*m_pusher, nullptr);
    m_desktop = std::make_unique<SyncManagedComputer>(*m_puller, ZrVolumeManager::instance());
  }
  void TearDown() override {
    m_laptopEngine.reset();
    m_desktopEngine.reset();
    m_desktop.reset();
    m_laptop.reset();
    m_cache.reset();
    ZrFileInfo::installStorageAccess({});
    ZrFileKeySource::install(nullptr);
    ZrLocalPathValidator::clearConfiguredPlaces();
    ZrDsIdManager::instance()->setLoginBucketProvider({});
    ZrFsCasePolicy::resetForTesting();
    TwoClientServiceTest::TearDown();
  }

  ZrDsId saveWorkspace(SyncManagedComputer& computer, const std::wstring& name) {
    ZrWorkspace workspace;
    ZrDsId id;
    EXPECT_EQ(computer.replica().reserveDsId(static_cast<uint32_t>(m_pusher->userId), id), ZrVolume::OK);
    workspace.setDsId(id);
    workspace.setName(name);
    workspace.setInitialSyncComplete(true);
    EXPECT_EQ(computer.replica().saveObject(workspace), ZrVolume::OK);
    return id;
  }

  std::unique_ptr<zrtest::ProcessCacheManager> m_cache;
  std::unique_ptr<LaptopKeys> m_keys;
  std::unique_ptr<SyncManagedComputer> m_laptop;
  std::unique_ptr<SyncManagedComputer> m_desktop;
  std::unique_ptr<EngineComputer> m_laptopEngine;
  std::unique_ptr<EngineComputer> m_desktopEngine;
};

ZR_THREADED_SUITE(ZrServiceEngineTwoWayTest);

TEST_F(ZrServiceEngineTwoWayTest, AFileWrittenOnOneComputerIsUploadedAndReachesTheOtherAndSoDoesItsRename) {
  m_laptop->start();
  m_desktop->start();
  const ZrDsId laptopWs = saveWorkspace(*m_laptop, L"Laptop");
  const ZrDsId desktopWs = saveWorkspace(*m_desktop, L"Desktop");
  ASSERT_TRUE(zrtest::waitUntil([&] {
    std::unique_ptr<ZrDatastoreObject> object;
    return m_desktop->replica().getObject(object, desktopWs) == ZrVolume::OK && object != nullptr;
  }));

  const std::string laptopFolder = m_dir.path("laptop");
  const std::string desktopFolder = m_dir.path("desktop");
  m_laptopEngine = std::make_unique<EngineComputer>(*m_pusher, laptopFolder, m_pusher->storage(), laptopWs);
  m_desktopEngine =
      std::make_unique<EngineComputer>(*m_puller, desktopFolder, *ZrStorageManager::instance(), desktopWs);
  for (EngineComputer* computer : {m_laptopEngine.get(), m_desktopEngine.get()}) {
    computer->engine().start();
    ASSERT_TRUE(computer->engine().waitUntilReady(zrtest::kWaitUntilBound));
  }

  // One root folder, mapped on both computers.
  const std::wstring laptopRoot = m_laptopEngine->place() + L"/Documents";
  const std::wstring desktopRoot = m_desktopEngine->place() + L"/Documents";
  ZrRootFolder root;
  ZrDsId rootId;
  ASSERT_EQ(m_laptop->replica().reserveDsId(static_cast<uint32_t>(m_pusher->userId), rootId), ZrVolume::OK);
  root.setDsId(rootId);
  root.setName(L"Documents");
  ASSERT_TRUE(root.getMappings().addMapping(laptopWs, laptopRoot));
  ASSERT_TRUE(root.getMappings().addMapping(desktopWs, desktopRoot));
  ASSERT_EQ(m_laptop->replica().saveObject(root), ZrVolume::OK);
  const ZrFsFilePath laptopRootPath(laptopRoot, &m_laptopEngine->disks());
  const ZrFsFilePath desktopRootPath(desktopRoot, &m_desktopEngine->disks());
  ASSERT_TRUE(zrtest::waitUntil(
      [&] {
        return m_laptopEngine->engine().getWatcher().findVolume(laptopRootPath, false) != nullptr &&
               m_desktopEngine->engine().getWatcher().findVolume(desktopRootPath, false) != nullptr;
      },
      kTwoWayBound));

  // A new file in the laptop's folder.
  const std::string contents = "two-way sync through the service";
  std::ofstream(zr::toSystemPath(laptopRoot + L"/hello.txt"), std::ios::binary) << contents;
  const ZrFsFilePath laptopFile(laptopRoot + L"/hello.txt", &m_laptopEngine->disks());
  std::unique_ptr<ZrFsInfo> record;
  ASSERT_TRUE(zrtest::waitUntil(
      [&] {
        return m_laptopEngine->engine().getDb().get(laptopFile, record) == 0 && record != nullptr &&
               record->getRecoFlags() == 0 && !record->getFileKey().empty();
      },
      kTwoWayBound));
  const ZrDsId id = record->getDsId();
  const std::wstring key = record->getFileKey();

  // Its version went up from the folder: the service holds its bytes, and
  // the desktop's replica has the record with the version on the service.
  std::unique_ptr<ZrFileGroup> desktopGroup;
  ASSERT_TRUE(zrtest::waitUntil(
      [&] {
        desktopGroup = m_desktop->group(id);
        const ZrFileInfo* version = desktopGroup ? desktopGroup->getFileInfoByKey(key.c_str()) : nullptr;
        return version != nullptr && version->isPresentOnServer();
      },
      kTwoWayBound));
  EXPECT_EQ(desktopGroup->getName(), L"hello.txt");
  EXPECT_EQ(desktopGroup->getFileInfoByKey(key.c_str())->getTotalSize(), static_cast<int64_t>(contents.size()));
  std::unique_ptr<ZrFileGroup> onService = m_pusher->serviceObject<ZrFileGroup>(id);
  ASSERT_NE(onService, nullptr);
  bool stored = false;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(m_service.dataFolder() + "/files")) {
    if (entry.is_regular_file() && readAll(zr::fromNarrow(entry.path().string())) == contents) stored = true;
  }
  EXPECT_TRUE(stored) << "the service holds no file with the bytes";

  // The desktop's engine fetches it into the desktop's folder.
  const std::wstring desktopHello = desktopRoot + L"/hello.txt";
  ASSERT_TRUE(zrtest::waitUntil([&] { return readAll(desktopHello) == contents; }, kTwoWayBound));

  // A rename on the laptop renames the desktop's record and file.
  std::filesystem::rename(zr::toSystemPath(laptopRoot + L"/hello.txt"),
                          zr::toSystemPath(laptopRoot + L"/greeting.txt"));
  ASSERT_TRUE(zrtest::waitUntil(
      [&] {
        desktopGroup = m_desktop->group(id);
        return desktopGroup != nullptr && desktopGroup->getName() == L"greeting.txt";
      },
      kTwoWayBound));
  EXPECT_EQ(desktopGroup->getLastKey(), key);
  ASSERT_TRUE(zrtest::waitUntil([&] { return readAll(desktopRoot + L"/greeting.txt") == contents; }, kTwoWayBound));
  EXPECT_FALSE(std::filesystem::exists(zr::toSystemPath(desktopHello)));
  const ZrFsFilePath desktopFile(desktopRoot + L"/greeting.txt", &m_desktopEngine->disks());
  std::unique_ptr<ZrFsInfo> desktopRecord;
  ASSERT_EQ(m_desktopEngine->engine().getDb().get(desktopFile, desktopRecord), 0);
  ASSERT_NE(desktopRecord, nullptr);
  EXPECT_EQ(desktopRecord->getDsId(), id);
}

}  // namespace
}  // namespace zrenginetwoway_test

// File contents between two computers of one user through the real
// nimbulark-service, each running a real sync manager. A version saved with
// its bytes on the first computer's replica goes up on its manager's upload
// channel once its record is on the service, in the upload queue's order;
// its record, now present on the service, reaches the second computer's
// replica; a request through the file cache manager marks it for download,
// the second computer's file syncer hands it to its manager, and the
// manager's download channel brings the bytes into the cache. A first
// computer killed in the middle of an upload and started again on the same
// replica finishes it: the service and the second computer end with the
// version once, byte-identical. A second computer killed in the middle of a
// download and started again on the same replica and cache gets the version
// once, byte-identical.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dsid/zrdsid.h"
#include "filecachemanager/zrfilecachemanager.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "session/zrvolumemanager.h"
#include "test_support/zrchainedstoredfiles.h"
#include "test_support/zrsanitized.h"
#include "test_support/zrspawnself.h"
#include "test_support/zrthreadedsuite.h"
#include "test_support/zrwaituntil.h"
#include "volume/zrvolume.h"
#include "zrfileclient.h"
#include "zrprocesscachemanager.h"
#include "zrserviceprocess.h"
#include "zrservicetestsupport.h"
#include "zrsyncmanagedcomputer.h"

namespace zrfilesync_test {
namespace {

using zrtest::FileRefs;
using zrtest::holdsBytes;
using zrtest::kVersionKey;
using zrtest::pathOfKey;
using zrtest::SyncManagedComputer;

constexpr wchar_t kCache[] = L"synced";
constexpr int64_t kCacheLimit = int64_t{256} << 20;
// The priority the client SDK asks with.
constexpr uint32_t kRequestPriority = 1073741823;
// How long the versions may take to go around (a few MiB on this machine).
constexpr std::chrono::seconds kFsBound{120};

// A version the first computer saves.
struct FsVersion {
  std::wstring leaf;
  uint64_t seed;
  int64_t size;
  uint32_t uploadPriority;
};

// The killed computer's child process: what it does, where its store and
// replica are kept, and the parent's service, in one variable
// "phase|folder|service stdout file".
constexpr char kFsChildVariable[] = "ZR_FILESYNC_CHILD";
constexpr char kFsChildTest[] = "ZrServiceFileSyncChild.DISABLED_Uploader";
constexpr char kFsDownloaderTest[] = "ZrServiceFileSyncChild.DISABLED_Downloader";
constexpr char kFsSaveAndDie[] = "save";
constexpr char kFsResume[] = "resume";
constexpr char kFsFetchAndDie[] = "fetch";
constexpr char kFsFetchAgain[] = "refetch";
constexpr wchar_t kFsKilledLeaf[] = L"killed";
constexpr uint64_t kFsKilledSeed = 77;
// Large enough that the upload is seen half done on the service (the
// sanitizers' instrumented code moves the bytes several times slower).
constexpr int64_t kFsKilledSize = zrtest::kSanitized ? int64_t{32} << 20 : int64_t{128} << 20;

// Regular files below folder.
// The regular files below folder, with their sizes, one per line.
std::string fsListing(const std::string& folder) {
  std::string listing;
  if (!std::filesystem::exists(folder)) return listing;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    std::error_code error;
    if (!entry.is_regular_file(error)) continue;
    listing += entry.path().string();
    listing += " ";
    listing += std::to_string(entry.file_size(error));
    listing += "\n";
  }
  return listing;
}

// A file device's temporary, which becomes a stored file when its write
// completes.
constexpr char kFsTemporaryPrefix[] = ".zrtmp-";

// Stored files below folder (temporaries not counted).
size_t fsFileCount(const std::string& folder) {
  size_t count = 0;
  if (!std::filesystem::exists(folder)) return 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file() && entry.path().filename().string().rfind(kFsTemporaryPrefix, 0) != 0) ++count;
  }
  return count;
}

// Temporaries below folder.
size_t fsTemporaryCount(const std::string& folder) {
  size_t count = 0;
  if (!std::filesystem::exists(folder)) return 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file() && entry.path().filename().string().rfind(kFsTemporaryPrefix, 0) == 0) ++count;
  }
  return count;
}

// Whether a file below folder holds some but not all of size bytes.
bool fsHoldsPartOf(const std::string& folder, int64_t size) {
  if (!std::filesystem::exists(folder)) return false;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    std::error_code error;
    if (!entry.is_regular_file(error)) continue;
    const auto bytes = static_cast<int64_t>(entry.file_size(error));
    if (!error && bytes > 0 && bytes < size) return true;
  }
  return false;
}

class ZrServiceFileSyncTest : public zrtest::TwoClientServiceTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TwoClientServiceTest::SetUp());
    m_cache = std::make_unique<zrtest::ProcessCacheManager>(m_puller->remote().volume(), m_dir.path("puller"), kCache,
                                                            kCacheLimit);
    m_first = std::make_unique<SyncManagedComputer>(*m_pusher, nullptr);
    m_second = std::make_unique<SyncManagedComputer>(*m_puller, ZrVolumeManager::instance());
  }
  void TearDown() override {
    m_refs.shutdown();
    m_refs.releaseAll();
    m_second.reset();
    m_first.reset();
    m_cache.reset();
    TwoClientServiceTest::TearDown();
  }

  // Saves a version of the given bytes on the first computer's replica.
  ZrDsId save(const FsVersion& v) {
    std::unique_ptr<ZrFileGroup> group = m_pusher->storeVersion(v.leaf, v.seed, v.size);
    group->setName(v.leaf + L".bin");
    group->getGlobalMap()[kVersionKey].setUploadPriority(v.uploadPriority);
    EXPECT_EQ(m_first->replica().saveObject(*group), ZrVolume::OK);
    return group->getDsId();
  }

  // Runs the child computer's phase over the folder; when killAt is given,
  // kills the child with SIGKILL once killAt() holds. Gives the child's
  // wait status.
  int runChild(const char* test, const std::string& phase, const std::string& folder,
               const std::function<bool()>& killAt) {
    const pid_t child =
        zrtest::spawnSelfTest(test, kFsChildVariable, phase + "|" + folder + "|" + m_service.stdoutFile(), {});
    EXPECT_GT(child, 0);
    if (child <= 0) return -1;
    if (killAt) {
      const bool midway = zrtest::waitUntil(killAt, kFsBound);
      ::kill(child, SIGKILL);
      EXPECT_TRUE(midway) << "the transfer was never seen half done";
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return status;
  }

  std::unique_ptr<zrtest::ProcessCacheManager> m_cache;
  std::unique_ptr<SyncManagedComputer> m_first;
  std::unique_ptr<SyncManagedComputer> m_second;
  FileRefs m_refs;
};

ZR_THREADED_SUITE(ZrServiceFileSyncTest);

TEST_F(ZrServiceFileSyncTest, SavedVersionsReachTheOtherComputersCacheByteIdentical) {
  const std::vector<FsVersion> versions = {
      {L"large", 1, int64_t{9} << 20, 1},
      {L"small_low", 2, 5000, 1},
      {L"small_high", 3, 1, 9},
      {L"small_mid", 4, 70000, 5},
  };
  m_first->start();
  m_second->start();
  std::vector<ZrDsId> paths;
  for (const FsVersion& v : versions) paths.push_back(save(v));

  // Each record reaches the second replica once its version is on the
  // service.
  for (const ZrDsId& path : paths) {
    ASSERT_TRUE(zrtest::waitUntil([&] { return m_second->hasVersionOnService(path); }, kFsBound)) << path.getPath();
  }
  for (const ZrDsId& path : paths) {
    ASSERT_TRUE(ZrFileCacheManager::instance()->getFileReference(&m_refs, path, kVersionKey, kCache, kRequestPriority,
                                                                 false, nullptr, false));
  }
  ASSERT_TRUE(m_refs.waitFor(paths.size(), kFsBound));
  EXPECT_TRUE(m_refs.errors().empty());
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::wstring key = m_refs.storageKey(paths[i], kVersionKey);
    ASSERT_FALSE(key.empty()) << paths[i].getPath();
    EXPECT_TRUE(holdsBytes(pathOfKey(key), versions[i].seed, versions[i].size)) << paths[i].getPath();
  }
  // The bytes came on the second computer's download channel.
  EXPECT_NE(m_second->manager().getDownloadChannel(), nullptr);

  // The service holds each version once, and the first computer's records
  // end synchronised with their versions on the service. The large upload
  // was pre-empted mid-transfer: its closed connection ended the service's
  // write, so no partial temporary stays behind.
  const std::string serviceFiles = m_service.dataFolder() + "/files";
  EXPECT_EQ(fsFileCount(serviceFiles), paths.size()) << fsListing(serviceFiles);
  EXPECT_TRUE(zrtest::waitUntil([&] { return fsTemporaryCount(serviceFiles) == 0; }, kFsBound))
      << fsListing(serviceFiles);
  for (const ZrDsId& path : paths) {
    std::unique_ptr<ZrFileGroup> onService = m_pusher->serviceObject<ZrFileGroup>(path);
    ASSERT_NE(onService, nullptr) << path.getPath();
    EXPECT_EQ(onService->getGlobalMap().size(), 1u);
    ASSERT_TRUE(zrtest::waitUntil([&] { return m_first->isSynced(path); })) << path.getPath();
  }
}

TEST_F(ZrServiceFileSyncTest, AnUploaderKilledMidTransferFinishesOnceAfterItsRestart) {
  const std::string folder = m_dir.path("killed");
  std::filesystem::create_directories(folder + "/db");
  const std::string serviceFiles = m_service.dataFolder() + "/files";
  const int killed =
      runChild(kFsChildTest, kFsSaveAndDie, folder, [&] { return fsHoldsPartOf(serviceFiles, kFsKilledSize); });
  ASSERT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGKILL) << "child status " << killed;
  const int resumed = runChild(kFsChildTest, kFsResume, folder, nullptr);
  ASSERT_TRUE(WIFEXITED(resumed) && WEXITSTATUS(resumed) == 0) << "child status " << resumed;

  // The service holds the version once, whole, and the second computer
  // gets it byte-identical.
  const ZrDsId path = zrtest::recordPath(m_pusher->userId, kFsKilledLeaf);
  std::unique_ptr<ZrFileGroup> onService = m_pusher->serviceObject<ZrFileGroup>(path);
  ASSERT_NE(onService, nullptr);
  EXPECT_EQ(onService->getGlobalMap().size(), 1u);
  EXPECT_EQ(fsFileCount(m_service.dataFolder() + "/files"), 1u) << fsListing(m_service.dataFolder() + "/files");
  m_second->start();
  ASSERT_TRUE(zrtest::waitUntil([&] { return m_second->hasVersionOnService(path); }, kFsBound));
  EXPECT_EQ(m_second->group(path)->getGlobalMap().size(), 1u);
  ASSERT_TRUE(ZrFileCacheManager::instance()->getFileReference(&m_refs, path, kVersionKey, kCache, kRequestPriority,
                                                               false, nullptr, false));
  ASSERT_TRUE(m_refs.waitFor(1, kFsBound));
  EXPECT_TRUE(m_refs.errors().empty());
  const std::wstring key = m_refs.storageKey(path, kVersionKey);
  ASSERT_FALSE(key.empty());
  EXPECT_TRUE(holdsBytes(pathOfKey(key), kFsKilledSeed, kFsKilledSize));
}

TEST_F(ZrServiceFileSyncTest, ADownloaderKilledMidTransferGetsTheVersionOnceAfterItsRestart) {
  // The first computer uploads the version whole.
  m_first->start();
  const ZrDsId path = save({kFsKilledLeaf, kFsKilledSeed, kFsKilledSize, 1});
  ASSERT_TRUE(zrtest::waitUntil([&] { return m_first->isSynced(path); }, kFsBound));

  // A third computer of the user, in a child process, asks for it and is
  // killed while the bytes come in; started again on the same replica and
  // cache, it ends with the version once, byte-identical (checked by the
  // child, whose exit status says so).
  const std::string folder = m_dir.path("downloader");
  std::filesystem::create_directories(folder + "/db");
  const int killed = runChild(kFsDownloaderTest, kFsFetchAndDie, folder,
                              [&] { return fsHoldsPartOf(folder + "/store", kFsKilledSize); });
  ASSERT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGKILL) << "child status " << killed;
  // The killed process left its partial file under a temporary name ...
  const std::string store = folder + "/store";
  EXPECT_GT(fsTemporaryCount(store), 0u) << fsListing(store);
  const int again = runChild(kFsDownloaderTest, kFsFetchAgain, folder, nullptr);
  ASSERT_TRUE(WIFEXITED(again) && WEXITSTATUS(again) == 0) << "child status " << again;
  // ... which the restarted cache removed.
  EXPECT_EQ(fsTemporaryCount(store), 0u) << fsListing(store);
  // Nothing was uploaded again: the service still holds the version once.
  EXPECT_EQ(fsFileCount(m_service.dataFolder() + "/files"), 1u) << fsListing(m_service.dataFolder() + "/files");
  std::unique_ptr<ZrFileGroup> onService = m_pusher->serviceObject<ZrFileGroup>(path);
  ASSERT_NE(onService, nullptr);
  EXPECT_EQ(onService->getGlobalMap().size(), 1u);
}

// The parts of a child's variable: phase, folder, the parent's service.
struct FsChildSetting {
  std::string phase;
  std::string folder;
  std::string serviceStdout;
};

FsChildSetting fsChildSetting() {
  const char* value = std::getenv(kFsChildVariable);
  if (value == nullptr) return {};
  const std::string text = value;
  const size_t first = text.find('|');
  const size_t second = first == std::string::npos ? first : text.find('|', first + 1);
  if (second == std::string::npos) return {};
  return {text.substr(0, first), text.substr(first + 1, second - first - 1), text.substr(second + 1)};
}

// The first computer in a child process of its own (run only by the test
// above): "save" saves a large version on a new replica and uploads it until
// the parent kills the process; "resume" opens the same replica again and
// ends once the version is on the service and the replica's record says so.
TEST(ZrServiceFileSyncChild, DISABLED_Uploader) {
  const FsChildSetting setting = fsChildSetting();
  ASSERT_FALSE(setting.phase.empty());
  const std::string& phase = setting.phase;
  const std::string& folder = setting.folder;
  zrtest::prepareServiceClients();
  zrtest::ServiceProcess service;
  service.adopt(setting.serviceStdout);
  const std::string password = zrtest::printedPassword(service.stdoutText());
  ASSERT_FALSE(password.empty());
  auto client = std::make_unique<zrtest::FileClient>(service, password, folder + "/store", folder + "/db");
  // The process reads and sizes the files it sends from the client's store.
  zrtest::ChainedStoredFiles stores(client->storage(), client->storage());
  stores.install();
  ASSERT_NO_FATAL_FAILURE(client->open());
  auto computer = std::make_unique<SyncManagedComputer>(*client, nullptr);
  computer->start();
  const ZrDsId path = zrtest::recordPath(client->userId, kFsKilledLeaf);
  if (phase == kFsSaveAndDie) {
    std::unique_ptr<ZrFileGroup> group = client->storeVersion(kFsKilledLeaf, kFsKilledSeed, kFsKilledSize);
    group->setName(L"killed.bin");
    ASSERT_EQ(computer->replica().saveObject(*group), ZrVolume::OK);
    // The parent ends the process during the upload.
    zrtest::waitUntil([] { return false; }, kFsBound);
    ADD_FAILURE() << "not killed";
    std::_Exit(1);
  }
  EXPECT_TRUE(zrtest::waitUntil([&] { return computer->isSynced(path); }, kFsBound));
  computer.reset();
  client.reset();
}

// A downloading computer in a child process of its own, with its replica,
// store and cache on disk: "fetch" asks the file cache for the version and
// waits until the parent kills the process; "refetch" opens the same
// replica and cache again, asks again and ends once the cache holds the
// version byte-identical, the replica's group holding it once.
TEST(ZrServiceFileSyncChild, DISABLED_Downloader) {
  const FsChildSetting setting = fsChildSetting();
  ASSERT_FALSE(setting.phase.empty());
  zrtest::prepareServiceClients();
  zrtest::ServiceProcess service;
  service.adopt(setting.serviceStdout);
  const std::string password = zrtest::printedPassword(service.stdoutText());
  ASSERT_FALSE(password.empty());
  const std::string store = setting.folder + "/store";
  auto client = std::make_unique<zrtest::FileClient>(service, password, store, setting.folder + "/db");
  zrtest::ChainedStoredFiles stores(client->storage(), client->storage());
  stores.install();
  ASSERT_NO_FATAL_FAILURE(client->open());
  auto cache = std::make_unique<zrtest::ProcessCacheManager>(client->remote().volume(), store, kCache, kCacheLimit);
  auto computer = std::make_unique<SyncManagedComputer>(*client, ZrVolumeManager::instance());
  computer->start();
  const ZrDsId path = zrtest::recordPath(client->userId, kFsKilledLeaf);
  ASSERT_TRUE(zrtest::waitUntil([&] { return computer->hasVersionOnService(path); }, kFsBound));
  FileRefs refs;
  ASSERT_TRUE(ZrFileCacheManager::instance()->getFileReference(&refs, path, kVersionKey, kCache, kRequestPriority,
                                                               false, nullptr, false));
  if (setting.phase == kFsFetchAndDie) {
    // The parent ends the process during the download.
    zrtest::waitUntil([] { return false; }, kFsBound);
    ADD_FAILURE() << "not killed";
    std::_Exit(1);
  }
  ASSERT_TRUE(refs.waitFor(1, kFsBound));
  ASSERT_TRUE(refs.errors().empty());
  const std::wstring key = refs.storageKey(path, kVersionKey);
  ASSERT_FALSE(key.empty());
  EXPECT_TRUE(holdsBytes(pathOfKey(key), kFsKilledSeed, kFsKilledSize));
  std::unique_ptr<ZrFileGroup> own = computer->group(path);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->getGlobalMap().size(), 1u);
  refs.shutdown();
  refs.releaseAll();
  computer.reset();
  cache.reset();
  client.reset();
}

}  // namespace
}  // namespace zrfilesync_test

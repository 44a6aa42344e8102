// Two-way sync of a folder through the real nimbulark-service: two computers
// of one user, each with its replica synchronised by a real sync manager
// and its own sync engine (ZrFsManager, everything wired) over a root
// folder mapped on both. A file written in one computer's folder becomes a
// datastore file whose version that computer's sync manager uploads from
// the folder itself (the "FsSync" storage key): the service holds its bytes
// and the other replica has its record; the other engine fetches it into
// its folder through its file cache. Every kind of change made on either
// side reaches the other, both folders ending identical; an edit made on
// both sides while they are apart survives on both as the file and its
// conflict copy; a downloaded version replaces the old file at once for a
// reader of the folder.
//
// Both computers live in this process: the desktop downloads into the
// process's file cache manager, the laptop into one of its own; each makes
// its versions with its own volume id (on its engine's "fs" thread).

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cache/zrfilecachename.h"
#include "disk/zrfsdiskmanager.h"
#include "disk/zrfsdiskprobe.h"
#include "disk/zrfsmounttable.h"
#include "download/zrfscachemanagerfilecache.h"
#include "dsid/zrdsid.h"
#include "dsid/zrdsidmanager.h"
#include "dsobject/zrdatastoreobject.h"
#include "engine/zrfsreconciliator.h"
#include "filecachemanager/zrfilecachemanager.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfilegroupreplication.h"
#include "filegroup/zrfileinfo.h"
#include "filegroup/zrfilekeysource.h"
#include "folder/zrfoldermembership.h"
#include "folder/zrlocalpathvalidator.h"
#include "fsdb/zrfsdb.h"
#include "fsinfo/zrfsinfo.h"
#include "fspath/zrfscasepolicy.h"
#include "fspath/zrfsfilepath.h"
#include "fspath/zrfslocalexclusionset.h"
#include "manager/zrfsmanager.h"
#include "manager/zrfsstarthost.h"
#include "object/zrobjectmanager.h"
#include "query/zrcompop.h"
#include "query/zrquery.h"
#include "record/zrvalue.h"
#include "rootfolder/zrrootfolder.h"
#include "roots/zrfsrootsmanager.h"
#include "session/zrdatastoresession.h"
#include "session/zrvolumemanager.h"
#include "storage/zrstorageexception.h"
#include "storageprovider/zrstoragemanager.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrqueryjournal.h"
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
constexpr char kDataHome[] = "XDG_DATA_HOME";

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

// Version keys of each computer's own volume: a version is made on its
// engine's "fs" thread, the desktop's when that thread is its pool's, the
// laptop's otherwise.
class ComputerKeys : public ZrFileKeySource {
 public:
  ComputerKeys(uint32_t laptopVolume, uint32_t desktopVolume)
      : m_laptopVolume(laptopVolume), m_desktopVolume(desktopVolume) {}
  void setDesktopPool(ZrTaskManager* pool) { m_desktopPool.store(pool); }
  bool generateKeyArgs(const ZrDsId&, uint32_t& volumeId, uint64_t& counter) override {
    ZrTaskManager* desktop = m_desktopPool.load();
    volumeId = desktop != nullptr && desktop->isPoolThread() ? m_desktopVolume : m_laptopVolume;
    counter = m_next++;
    return true;
  }

 private:
  const uint32_t m_laptopVolume;
  const uint32_t m_desktopVolume;
  std::atomic<ZrTaskManager*> m_desktopPool{nullptr};
  std::atomic<uint64_t> m_next{1000};
};

// The contents behind a storage key: the first store that serves it, else
// the second (each computer's "FsSync" provider serves only its own files).
std::shared_ptr<ZrURLHandle> openStored(ZrStorageManager& first, ZrStorageManager& second, const std::wstring& key) {
  try {
    if (std::shared_ptr<ZrURLHandle> handle = first.openRead(key)) return handle;
  } catch (const ZrStorageException&) {
  }
  return second.openRead(key);
}

// One computer's sync engine over its replica, with its folder place, its
// disk manager and the "FsSync" provider in each storage manager its
// uploads and downloads read and write through (the first is the engine's).
class EngineComputer {
 public:
  EngineComputer(zrtest::FileClient& client, const std::string& folder, std::vector<ZrStorageManager*> storages,
                 const ZrDsId& workspace, ZrFsDownloadFileCache* fileCache)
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
    options.storage = storages.front();
    options.fileCache = fileCache;
    options.reconciliator = &m_reconciliation;
    m_engine = std::make_unique<ZrFsManager>(options);
    EXPECT_TRUE(m_engine->initializeDatabase());
    m_engine->setLocalWorkspaceId(workspace);
    for (ZrStorageManager* storage : storages) {
      auto provider = std::make_unique<ZrFsSyncStorageProvider>();
      provider->setSyncEngine(&m_engine->getLocalFileFinder());
      storage->registerProvider(std::move(provider));
    }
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

// Whether the engine watches the root: its volume exists already for the
// engine's own areas under the data directory (on the same disk), so the
// sign is the temporary folder the roots manager excludes from the root
// once the root's monitor runs.
bool isRootWatched(EngineComputer& computer, const ZrFsFilePath& root) {
  const std::unique_ptr<ZrFsLocalExclusionSet> excluded = computer.engine().getWatcher().getLocalExclusionSet(root);
  std::wstring text;
  if (excluded == nullptr || !root.getCanonicalPath(text, &computer.disks())) return false;
  return excluded->isExcluded(ZrFsFilePath(text + L"/" + ZrFsRootsManager::kTempDirectoryName, &computer.disks()));
}

std::string readAll(const std::wstring& path) {
  std::ifstream in(zr::toSystemPath(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& contents) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}

// A synced folder as a reader sees it: every item below the root (the
// engine's working folder left out) by its path relative to the root, a
// file with its contents and whether it is writable.
struct TreeItem {
  bool folder = false;
  std::string contents;
  bool writable = true;
  bool operator==(const TreeItem&) const = default;
};
using Tree = std::map<std::string, TreeItem>;

constexpr char kWorkingFolder[] = "NimbularkTemp";

Tree treeOf(const std::string& root) {
  Tree tree;
  std::error_code error;
  const std::filesystem::path base(root);
  for (auto it = std::filesystem::recursive_directory_iterator(base, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    const std::string name = it->path().lexically_relative(base).generic_string();
    if (name == kWorkingFolder) {
      it.disable_recursion_pending();
      continue;
    }
    TreeItem item;
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0) continue;
    item.folder = S_ISDIR(info.st_mode);
    if (!item.folder) {
      item.contents = readAll(zr::fromNarrow(it->path().string()));
      item.writable = (info.st_mode & S_IWUSR) != 0;
    }
    tree[name] = item;
  }
  return tree;
}

std::string describe(const Tree& tree) {
  std::ostringstream out;
  for (const auto& [name, item] : tree) {
    out << "  " << name;
    if (item.folder) {
      out << "/";
    } else {
      out << " (" << item.contents.size() << " bytes" << (item.writable ? "" : ", read-only") << ") \""
          << item.contents.substr(0, 24) << "\"";
    }
    out << "\n";
  }
  return out.str();
}

// One change to a folder, made on one side.
struct Change {
  const char* kind;
  std::function<void(const std::string& root)> make;
};

// Every kind of change, in an order where each finds what it works on.
std::vector<Change> everyChangeKind() {
  namespace fs = std::filesystem;
  return {
      {"add a file", [](const std::string& root) { writeFile(root + "/a.txt", "alpha"); }},
      {"add a folder", [](const std::string& root) { fs::create_directory(root + "/docs"); }},
      {"add a file in a folder", [](const std::string& root) { writeFile(root + "/docs/b.txt", "bravo"); }},
      {"edit a file", [](const std::string& root) { writeFile(root + "/a.txt", "alpha, edited and longer"); }},
      {"rename a file", [](const std::string& root) { fs::rename(root + "/a.txt", root + "/c.txt"); }},
      {"move a file", [](const std::string& root) { fs::rename(root + "/c.txt", root + "/docs/c.txt"); }},
      {"rename a folder", [](const std::string& root) { fs::rename(root + "/docs", root + "/papers"); }},
      {"add another folder", [](const std::string& root) { fs::create_directory(root + "/archive"); }},
      {"add a folder in a folder", [](const std::string& root) { fs::create_directory(root + "/archive/2026"); }},
      {"move a folder", [](const std::string& root) { fs::rename(root + "/papers", root + "/archive/papers"); }},
      {"make a file read-only",
       [](const std::string& root) {
         fs::permissions(root + "/archive/papers/b.txt", fs::perms::owner_write, fs::perm_options::remove);
       }},
      {"edit a file in a moved folder",
       [](const std::string& root) { writeFile(root + "/archive/papers/c.txt", "charlie"); }},
  };
}

// What every change kind leaves.
Tree afterEveryChangeKind() {
  Tree tree;
  for (const char* folder : {"archive", "archive/2026", "archive/papers"}) tree[folder].folder = true;
  tree["archive/papers/b.txt"] = {false, "bravo", false};
  tree["archive/papers/c.txt"] = {false, "charlie", true};
  return tree;
}

// Changes the other side follows only through parts of the engine not
// built yet: a removal (a file leaving the synced folders goes to the file
// cache through the cloud mover) and a folder that appears with its
// contents (what it holds is found by the reconciliation of its scan).
std::vector<Change> changesAwaitingTheCloudMoverAndReconciliation() {
  namespace fs = std::filesystem;
  return {
      {"add a folder with its contents at once",
       [](const std::string& root) {
         fs::create_directories(root + "/new/inner");
         writeFile(root + "/new/inner/d.txt", "delta");
       }},
      {"delete a file", [](const std::string& root) { fs::remove(root + "/archive/papers/c.txt"); }},
      {"delete a folder with its files", [](const std::string& root) { fs::remove_all(root + "/archive/papers"); }},
  };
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
    // What the engines put in the trash goes to the test's own home trash.
    if (const char* old = std::getenv(kDataHome)) m_oldDataHome = old;
    ::setenv(kDataHome, m_dir.path("home").c_str(), 1);
    const int32_t user = m_pusher->userId;
    ZrDsIdManager::instance()->setLoginBucketProvider([user] { return user; });
    ZrThreadTaskManager::getDefault()->start();
    // The desktop downloads into the process's file cache, kept in its
    // client's store (where its file channel writes).
    m_cache = std::make_unique<zrtest::ProcessCacheManager>(m_puller->remote().volume(), m_dir.path("puller"), kCache,
                                                            kCacheLimit);
    // The laptop into a file cache manager of its own, over its replica
    // and its store.
    ZrFileCacheManager::Options cacheOptions;
    ZrVolume* laptopVolume = &m_pusher->remote().volume();
    cacheOptions.makeSession = [laptopVolume](ZrTaskManager* callbacks) {
      return std::make_unique<ZrDatastoreSession>(laptopVolume, callbacks);
    };
    cacheOptions.storage = &m_pusher->storage();
    cacheOptions.makeReporter = [] { return std::unique_ptr<ZrClientFileTransferFailureReporter>(); };
    m_laptopCache = std::make_unique<ZrFileCacheManager>(std::move(cacheOptions));
    m_laptopCache->setEnabled(true);
    m_laptopCache->start();
    m_laptopCache->setCacheLimit(kCache, kCacheLimit);
    m_laptopFileCache = std::make_unique<ZrFsCacheManagerFileCache>(m_laptopCache.get(), &m_pusher->storage());

    m_keys = std::make_unique<ComputerKeys>(m_pusher->remote().volume().getVolumeId(),
                                            m_puller->remote().volume().getVolumeId());
    ZrFileKeySource::install(m_keys.get());
    // Versions link to the files of either folder.
    ZrFileInfo::installStorageAccess({[this](const std::wstring& key) {
                                        return openStored(m_pusher->storage(), *ZrStorageManager::instance(), key);
                                      },
                                      ZrFileInfo::StorageAccess().localKey});
    m_laptop = std::make_unique<SyncManagedComputer>(*m_pusher, nullptr, m_laptopCache.get());
    m_desktop = std::make_unique<SyncManagedComputer>(*m_puller, ZrVolumeManager::instance());
  }
  void TearDown() override {
    if (m_keys) m_keys->setDesktopPool(nullptr);
    m_laptopEngine.reset();
    m_desktopEngine.reset();
    m_desktop.reset();
    m_laptop.reset();
    if (m_laptopCache) {
      m_laptopCache->stop();
      m_laptopCache->cleanup();
    }
    m_laptopFileCache.reset();
    m_laptopCache.reset();
    m_cache.reset();
    ZrFileInfo::installStorageAccess({});
    ZrFileKeySource::install(nullptr);
    ZrLocalPathValidator::clearConfiguredPlaces();
    ZrDsIdManager::instance()->setLoginBucketProvider({});
    ZrFsCasePolicy::resetForTesting();
    if (m_oldDataHome) {
      ::setenv(kDataHome, m_oldDataHome->c_str(), 1);
    } else {
      ::unsetenv(kDataHome);
    }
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

  // Both computers synced, each engine started, and one root folder
  // "Documents" mapped on both and watched by both engines.
  void bringUp() {
    m_laptop->start();
    m_desktop->start();
    m_laptopWs = saveWorkspace(*m_laptop, L"Laptop");
    m_desktopWs = saveWorkspace(*m_desktop, L"Desktop");
    // Each replica knows the other's workspace (conflict copies are named
    // after it).
    ASSERT_TRUE(zrtest::waitUntil([&] {
      std::unique_ptr<ZrDatastoreObject> laptop;
      std::unique_ptr<ZrDatastoreObject> desktop;
      return m_desktop->replica().getObject(laptop, m_laptopWs) == ZrVolume::OK && laptop != nullptr &&
             m_laptop->replica().getObject(desktop, m_desktopWs) == ZrVolume::OK && desktop != nullptr;
    }));

    m_laptopEngine = std::make_unique<EngineComputer>(*m_pusher, m_dir.path("laptop"),
                                                      std::vector<ZrStorageManager*>{&m_pusher->storage()}, m_laptopWs,
                                                      m_laptopFileCache.get());
    m_desktopEngine = std::make_unique<EngineComputer>(
        *m_puller, m_dir.path("desktop"),
        std::vector<ZrStorageManager*>{ZrStorageManager::instance(), &m_puller->storage()}, m_desktopWs, nullptr);
    m_keys->setDesktopPool(&m_desktopEngine->engine().getFsPool());
    for (EngineComputer* computer : {m_laptopEngine.get(), m_desktopEngine.get()}) {
      computer->engine().start();
      ASSERT_TRUE(computer->engine().waitUntilReady(zrtest::kWaitUntilBound));
    }

    m_laptopRoot = m_laptopEngine->place() + L"/Documents";
    m_desktopRoot = m_desktopEngine->place() + L"/Documents";
    ZrRootFolder root;
    ZrDsId rootId;
    ASSERT_EQ(m_laptop->replica().reserveDsId(static_cast<uint32_t>(m_pusher->userId), rootId), ZrVolume::OK);
    root.setDsId(rootId);
    root.setName(L"Documents");
    ASSERT_TRUE(root.getMappings().addMapping(m_laptopWs, m_laptopRoot));
    ASSERT_TRUE(root.getMappings().addMapping(m_desktopWs, m_desktopRoot));
    ASSERT_EQ(m_laptop->replica().saveObject(root), ZrVolume::OK);
    const ZrFsFilePath laptopRootPath(m_laptopRoot, &m_laptopEngine->disks());
    const ZrFsFilePath desktopRootPath(m_desktopRoot, &m_desktopEngine->disks());
    ASSERT_TRUE(zrtest::waitUntil(
        [&] {
          return isRootWatched(*m_laptopEngine, laptopRootPath) && isRootWatched(*m_desktopEngine, desktopRootPath);
        },
        kTwoWayBound));
  }

  std::string laptopRoot() const { return zr::toSystemPath(m_laptopRoot); }
  std::string desktopRoot() const { return zr::toSystemPath(m_desktopRoot); }

  // Waits until both folders hold the same tree (and, when want is given,
  // that one); false, with both trees reported, when they do not.
  bool waitUntilIdentical(const std::string& what, const Tree* want = nullptr) {
    Tree laptop;
    Tree desktop;
    const bool same = zrtest::waitUntil(
        [&] {
          laptop = treeOf(laptopRoot());
          desktop = treeOf(desktopRoot());
          return laptop == desktop && (want == nullptr || laptop == *want);
        },
        kTwoWayBound);
    if (!same) {
      ADD_FAILURE() << what << ": the folders differ\nlaptop:\n"
                    << describe(laptop) << "desktop:\n"
                    << describe(desktop) << (want != nullptr ? "wanted:\n" + describe(*want) : "");
    }
    return same;
  }

  // The paths of the records of the user's bucket with the display name in
  // the volume.
  std::vector<std::wstring> pathsNamed(ZrVolume& volume, const std::wstring& name) {
    ZrDatastoreSession session(&volume, nullptr);
    session.openWithSessionKey(zrtest::tokenFor(m_pusher->userId), 9);
    ZrQuery query(&session, zrtest::bucketPath(m_pusher->userId), 0);
    query.setNotifyMask(ZrQuery::kDefaultNotifyMask);
    query.addTest(ZrObjectManager::instance().getFactory(L"ZrDatastoreObject").getObjectType(),
                  std::make_unique<ZrEqualOp>("dn", ZrValue(name)));
    zrtest::QueryJournal journal(&session, zrtest::QueryJournal::Key::kPath);
    query.execute(&journal, ZrQuery::kDefaultNotifyMask);
    std::vector<std::wstring> paths;
    for (const std::wstring& entry : journal.journal()) {
      if (entry.rfind(L"u:", 0) == 0) paths.push_back(entry.substr(2));
    }
    session.close();
    return paths;
  }

  // Whether the service stores a file with exactly these bytes.
  bool serviceHolds(const std::string& contents) {
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(m_service.dataFolder() + "/files", error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
      if (it->is_regular_file(error) && readAll(zr::fromNarrow(it->path().string())) == contents) return true;
    }
    return false;
  }

  // The engine's record of the file at path (relative to the root).
  std::unique_ptr<ZrFsInfo> recordOf(EngineComputer& computer, const std::wstring& root, const std::wstring& path) {
    std::unique_ptr<ZrFsInfo> record;
    const ZrFsFilePath file(root + L"/" + path, &computer.disks());
    if (computer.engine().getDb().get(file, record) != 0) record.reset();
    return record;
  }

  // Makes the changes on one side, each arriving on the other.
  void makeChangesOn(const std::string& side, const std::vector<Change>& changes) {
    const std::string root = side == "laptop" ? laptopRoot() : desktopRoot();
    for (const Change& change : changes) {
      change.make(root);
      ASSERT_TRUE(waitUntilIdentical(std::string(change.kind) + " on the " + side));
    }
  }
  void makeEveryChangeOn(const std::string& side) {
    ASSERT_NO_FATAL_FAILURE(bringUp());
    ASSERT_NO_FATAL_FAILURE(makeChangesOn(side, everyChangeKind()));
    const Tree want = afterEveryChangeKind();
    EXPECT_TRUE(waitUntilIdentical("every change kind on the " + side, &want));
  }

  std::unique_ptr<zrtest::ProcessCacheManager> m_cache;
  std::unique_ptr<ZrFileCacheManager> m_laptopCache;
  std::unique_ptr<ZrFsCacheManagerFileCache> m_laptopFileCache;
  std::unique_ptr<ComputerKeys> m_keys;
  std::unique_ptr<SyncManagedComputer> m_laptop;
  std::unique_ptr<SyncManagedComputer> m_desktop;
  std::unique_ptr<EngineComputer> m_laptopEngine;
  std::unique_ptr<EngineComputer> m_desktopEngine;
  ZrDsId m_laptopWs;
  ZrDsId m_desktopWs;
  std::wstring m_laptopRoot;
  std::wstring m_desktopRoot;
  std::optional<std::string> m_oldDataHome;
};

ZR_THREADED_SUITE(ZrServiceEngineTwoWayTest);

TEST_F(ZrServiceEngineTwoWayTest, AFileWrittenOnOneComputerIsUploadedAndReachesTheOtherAndSoDoesItsRename) {
  ASSERT_NO_FATAL_FAILURE(bringUp());
  const std::wstring laptopRoot = m_laptopRoot;
  const std::wstring desktopRoot = m_desktopRoot;

  // A new file in the laptop's folder.
  const std::string contents = "two-way sync through the service";
  std::ofstream(zr::toSystemPath(laptopRoot + L"/hello.txt"), std::ios::binary) << contents;
  std::unique_ptr<ZrFsInfo> record;
  ASSERT_TRUE(zrtest::waitUntil(
      [&] {
        record = recordOf(*m_laptopEngine, laptopRoot, L"hello.txt");
        return record != nullptr && record->getRecoFlags() == 0 && !record->getFileKey().empty();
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
  std::unique_ptr<ZrFsInfo> desktopRecord = recordOf(*m_desktopEngine, desktopRoot, L"greeting.txt");
  ASSERT_NE(desktopRecord, nullptr);
  EXPECT_EQ(desktopRecord->getDsId(), id);
}

TEST_F(ZrServiceEngineTwoWayTest, EveryKindOfChangeMadeOnTheLaptopReachesTheDesktop) { makeEveryChangeOn("laptop"); }

TEST_F(ZrServiceEngineTwoWayTest, EveryKindOfChangeMadeOnTheDesktopReachesTheLaptop) { makeEveryChangeOn("desktop"); }

TEST_F(ZrServiceEngineTwoWayTest, AFileEditedOnBothSidesWhileApartKeepsBothEditsOneInAConflictCopy) {
  ASSERT_NO_FATAL_FAILURE(bringUp());
  writeFile(laptopRoot() + "/shared.txt", "first");
  const Tree first{{"shared.txt", {false, "first", true}}};
  ASSERT_TRUE(waitUntilIdentical("the first version", &first));
  std::unique_ptr<ZrFsInfo> record = recordOf(*m_laptopEngine, m_laptopRoot, L"shared.txt");
  ASSERT_NE(record, nullptr);
  const ZrDsId id = record->getDsId();
  const std::wstring firstKey = record->getFileKey();

  // The laptop goes apart (its sync manager stops, its engine watches on)
  // and both sides edit the file.
  m_laptop.reset();
  writeFile(laptopRoot() + "/shared.txt", "edited on the laptop");
  ASSERT_TRUE(zrtest::waitUntil(
      [&] {
        record = recordOf(*m_laptopEngine, m_laptopRoot, L"shared.txt");
        return record != nullptr && record->getFileKey() != firstKey && record->getRecoFlags() == 0;
      },
      kTwoWayBound));
  writeFile(desktopRoot() + "/shared.txt", "edited on the desktop");
  ASSERT_TRUE(zrtest::waitUntil(
      [&] {
        std::unique_ptr<ZrFileGroup> onService = m_puller->serviceObject<ZrFileGroup>(id);
        const ZrFileInfo* head = onService ? onService->getFileInfoByKey(onService->getLastKey().c_str()) : nullptr;
        return head != nullptr && onService->getLastKey() != firstKey && head->isPresentOnServer();
      },
      kTwoWayBound));

  // Back together: the desktop's edit keeps the name on both sides; the
  // laptop's is kept by the service, in a conflict copy named after the
  // laptop that both replicas hold.
  m_laptop = std::make_unique<SyncManagedComputer>(*m_pusher, nullptr, m_laptopCache.get());
  m_laptop->start();
  const Tree desktopWins{{"shared.txt", {false, "edited on the desktop", true}}};
  ASSERT_TRUE(waitUntilIdentical("the desktop's edit", &desktopWins));
  const std::wstring copyName = buildReplicaName(L"shared.txt", L"from Laptop");
  ASSERT_TRUE(zrtest::waitUntil([&] { return serviceHolds("edited on the laptop"); }, kTwoWayBound))
      << "the laptop's edit is lost";
  std::vector<std::wstring> copies;
  ASSERT_TRUE(zrtest::waitUntil(
      [&] {
        copies = pathsNamed(m_puller->remote().volume(), copyName);
        return copies.size() == 1 && pathsNamed(m_pusher->remote().volume(), copyName) == copies;
      },
      kTwoWayBound));
  for (SyncManagedComputer* computer : {m_laptop.get(), m_desktop.get()}) {
    std::unique_ptr<ZrFileGroup> copyGroup = computer->group(ZrDsId(copies[0]));
    ASSERT_NE(copyGroup, nullptr);
    const ZrFileInfo* copied = copyGroup->getFileInfoByKey(copyGroup->getLastKey().c_str());
    ASSERT_NE(copied, nullptr);
    EXPECT_EQ(copied->getSourceDsId(), id);
  }
  GTEST_SKIP() << "the contents of a conflict copy the service made reach neither folder yet (its version is a "
                  "replica of the file's: the service copies no replica and the file cache downloads none)";
  const Tree both{{"shared.txt", {false, "edited on the desktop", true}},
                  {zr::toNarrow(copyName), {false, "edited on the laptop", true}}};
  EXPECT_TRUE(waitUntilIdentical("both edits", &both));
}

// A reader of the desktop's folder sees the old file or the new one whole,
// never a part of either nor no file, while a new version replaces it.
TEST_F(ZrServiceEngineTwoWayTest, ADownloadedVersionReplacesTheFileAtOnceForAReader) {
  ASSERT_NO_FATAL_FAILURE(bringUp());
  constexpr size_t kSize = size_t{1} << 20;
  const std::string old(kSize, 'o');
  writeFile(laptopRoot() + "/big.bin", old);
  const Tree first{{"big.bin", {false, old, true}}};
  ASSERT_TRUE(waitUntilIdentical("the first version", &first));

  const std::string next(kSize, 'n');
  writeFile(laptopRoot() + "/big.bin", next);
  const std::wstring reading = m_desktopRoot + L"/big.bin";
  int reads = 0;
  int torn = 0;
  ASSERT_TRUE(zrtest::waitUntil(
      [&] {
        const std::string seen = readAll(reading);
        ++reads;
        if (seen != old && seen != next) ++torn;
        return seen == next;
      },
      kTwoWayBound));
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  EXPECT_GT(reads, 1);
  const Tree second{{"big.bin", {false, next, true}}};
  EXPECT_TRUE(waitUntilIdentical("the second version", &second));
}

TEST_F(ZrServiceEngineTwoWayTest, RemovalsAndFoldersMadeWithTheirContentsReachTheOtherSide) {
  GTEST_SKIP() << "the other side follows these once the cloud mover and reconciliation are built";
  ASSERT_NO_FATAL_FAILURE(bringUp());
  ASSERT_NO_FATAL_FAILURE(makeChangesOn("laptop", everyChangeKind()));
  ASSERT_NO_FATAL_FAILURE(makeChangesOn("desktop", changesAwaitingTheCloudMoverAndReconciliation()));
}

// A file deleted in the cloud (its object moved to the graveyard, as the
// laptop saves it) leaves the desktop's folder for the desktop's file
// cache: the bytes are kept there, the desktop's record goes and the name
// is free in the folder.
TEST_F(ZrServiceEngineTwoWayTest, AFileMovedToTheGraveyardLeavesTheOtherComputersFolderForItsCache) {
  ASSERT_NO_FATAL_FAILURE(bringUp());
  const std::string contents = "kept in the desktop's cache";
  std::ofstream(zr::toSystemPath(m_laptopRoot + L"/gone.txt"), std::ios::binary) << contents;
  std::unique_ptr<ZrFsInfo> record;
  ASSERT_TRUE(zrtest::waitUntil(
      [&] {
        record = recordOf(*m_laptopEngine, m_laptopRoot, L"gone.txt");
        return record != nullptr && record->getRecoFlags() == 0 && !record->getFileKey().empty();
      },
      kTwoWayBound));
  const ZrDsId id = record->getDsId();
  const std::wstring key = record->getFileKey();
  const std::wstring desktopFile = m_desktopRoot + L"/gone.txt";
  ASSERT_TRUE(zrtest::waitUntil(
      [&] {
        std::unique_ptr<ZrFsInfo> there = recordOf(*m_desktopEngine, m_desktopRoot, L"gone.txt");
        return readAll(desktopFile) == contents && there != nullptr && !there->isStub();
      },
      kTwoWayBound));
  const auto cachedCopies = [&] {
    int copies = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(m_dir.path("puller"))) {
      if (entry.is_regular_file() && readAll(zr::fromNarrow(entry.path().string())) == contents) ++copies;
    }
    return copies;
  };
  const int before = cachedCopies();

  std::unique_ptr<ZrFileGroup> group = m_laptop->group(id);
  ASSERT_NE(group, nullptr);
  // The cache a file leaving the folder goes to has room.
  ZrFileCacheManager::instance()->setCacheLimit(ZrFileCacheName::getCacheName(*group, key, false), kCacheLimit);
  moveToGraveyard(*group);
  ASSERT_EQ(m_laptop->replica().saveObject(*group), ZrVolume::OK);

  ASSERT_TRUE(zrtest::waitUntil(
      [&] {
        std::unique_ptr<ZrFsInfo> gone;
        return !std::filesystem::exists(zr::toSystemPath(desktopFile)) &&
               m_desktopEngine->engine().getDb().getByDsId(id, gone) != 0;
      },
      kTwoWayBound));
  EXPECT_EQ(cachedCopies(), before + 1);
}

}  // namespace
}  // namespace zrenginetwoway_test

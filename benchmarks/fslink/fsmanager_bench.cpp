// The sync engine's start (ZrFsManager) over a computer with its synced
// roots, in one run.
//
// The computer: kRoots root folders mapped to this computer's workspace in
// its replica (a client volume in memory; the workspace's first metadata
// download is behind it), each a folder on disk with kFoldersPerRoot
// sub-folders of kFilesPerFolder empty files, and "fslink.db" holding the
// record of every root (its first enumeration complete), of every
// sub-folder and of every file: kRoots * kFoldersPerRoot * kFilesPerFolder
// = 100,000 file records. The engine's reconciliation is a stub here (the
// start up to its beginning is measured; reconcile_bench.cpp measures the
// pass); the watcher, the roots manager, the query manager, the
// change-id manager and the database are the engine's own. Each run is a
// new start of the engine over the same folders, database and replica, as
// when the client starts again.
//
// Rows (milliseconds of wall time):
// - fsmanager_open: the engine built and "fslink.db" opened
//   (initializeDatabase). No goal.
// - fsmanager_start_to_ready: start to the beginning of reconciliation
//   (waitUntilReady): the sessions, the roots manager, the watcher, the
//   roots query with every root read from the database, stat'ed, saved and
//   watched, the sync manager's start, "fs-init" and the live queries.
//   Goal <= 1000 ms.
// A run whose roots are not all mapped and watched at the end is an error.
//
//   taskset -c 2,3 zr_fslink_bench --benchmark_filter=FsManager --benchmark_repetitions=3

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "db/zrdatabase.h"
#include "db/zrmemdatabase.h"
#include "disk/zrfsdiskmanager.h"
#include "dsid/zrdsid.h"
#include "dsid/zrdsidmanager.h"
#include "dsobject/zrdatastoreobject.h"
#include "folder/zrlocalpathvalidator.h"
#include "fs/zrfilestat.h"
#include "fsdb/zrfsdb.h"
#include "fsinfo/zrfsinfo.h"
#include "fspath/zrfsfilepath.h"
#include "localvolume/zrlocalvolume.h"
#include "localvolume/zrsavedloginrecordmaker.h"
#include "login/zrauthtoken.h"
#include "login/zrlogininfo.h"
#include "login/zrloginmanager.h"
#include "manager/zrfsenginestubs.h"
#include "manager/zrfsmanager.h"
#include "record/zrrecord.h"
#include "rootfolder/zrrootfolder.h"
#include "roots/zrfsrootsmanager.h"
#include "session/zrdatastoresession.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrtempdir.h"
#include "text/zrunicode.h"
#include "util/zrpath.h"
#include "volume/zrlocalvolumeinfo.h"
#include "volume/zrvolume.h"
#include "watch/zrfswatcher.h"
#include "workspace/zrworkspace.h"
#include "zrbenchclock.h"
#include "zrbenchsummary.h"
#include "zrfslinkobjecttypes.h"
#include "zrkingfisherobjecttypes.h"

namespace fsmanager_bench {
namespace {

constexpr int kRoots = 100;
constexpr int kFoldersPerRoot = 10;
constexpr int kFilesPerFolder = 100;
constexpr int32_t kBucket = 12;
constexpr uint32_t kVolumeId = 7;
constexpr int64_t kReservedChids = 1000;
constexpr wchar_t kVolumeName[] = L"BENCH-VOLUME";
constexpr wchar_t kBucketPath[] = L"/zr/12";
constexpr wchar_t kWorkspaceId[] = L"/zr/12/5";
constexpr int kFirstRootNumber = 1000;
constexpr int64_t kFirstInode = 1'000'000;
constexpr uint32_t kArchive = 0x20;
constexpr int64_t kBaseTime = 1'765'000'000;
constexpr auto kReadyLimit = std::chrono::seconds(120);
constexpr char kMilliseconds[] = "ms";

ZrBenchSummary& summary() {
  static ZrBenchSummary s_summary("Sync engine start with 100 roots and 100,000 records in fslink.db");
  return s_summary;
}

using zrbench::secondsSince;
using zrbench::WallClock;

class LoginRecordMaker : public ZrSavedLoginRecordMaker {
 public:
  std::unique_ptr<ZrRecord> makeSavedLoginRecord(const ZrLoginInfo& login) override {
    ZrDatastoreObject object;
    object.setName(login.getUserName());
    return std::make_unique<ZrRecord>(object.getRecord());
  }
};

// The computer's replica: a client volume in memory, its user logged in.
class Replica {
 public:
  bool open() {
    auto db = std::make_unique<ZrMemDatabase>();
    ZrDsId infoPath;
    ZrDsIdManager::instance()->getVolInfoDsId(infoPath);
    ZrLocalVolumeInfo info;
    info.setVolumeId(kVolumeId);
    info.setChidSaved(kReservedChids);
    info.setSchema(ZrLocalVolume::kSchemaVersion);
    info.setDsId(infoPath);
    if (db->saveRecord(infoPath, info.getRecord(), nullptr) != DBS_SUCCESS) return false;
    ZrLoginInfo login;
    login.setUserName(L"bench");
    login.setUserId(kBucket);
    logins.loginStatus(login, 0);
    volume = std::make_unique<ZrLocalVolume>();
    volume->setDatabase(std::move(db));
    volume->setVolumeId(kVolumeId);
    volume->setServer(false);
    volume->setLoginManager(&logins);
    volume->setSavedLoginRecordMaker(std::make_unique<LoginRecordMaker>());
    volume->open();
    return true;
  }

  ZrLoginManager logins;
  std::unique_ptr<ZrLocalVolume> volume;
};

ZrDsId rootId(int root) {
  return ZrDsId(std::wstring(kBucketPath) + L"/7_" + std::to_wstring(kFirstRootNumber + root));
}

ZrDsId fileId(int64_t n) { return ZrDsId(std::wstring(kBucketPath) + L"/8_" + std::to_wstring(n)); }

// A record of the engine's database below a root.
ZrFsInfo itemRecord(const ZrFsFilePath& path, int64_t n, bool folder) {
  ZrFsInfo info;
  info.setPath(path);
  info.setDsId(fileId(n));
  info.setFsId(kFirstInode + n);
  info.setCreationTime(kBaseTime + n);
  info.setLastWriteTime(kBaseTime + n);
  info.setAttributes(folder ? ZrFsInfo::kAttributeDirectory : kArchive);
  if (!folder) info.setFileSize(0);
  return info;
}

// The computer: its folders, its replica and its engine's database, made
// once for every run.
class Computer {
 public:
  Computer() {
    zrRegisterFsLinkObjectTypes();
    zrRegisterKingfisherObjectTypes();
    ZrThreadTaskManager::getDefault()->start();
    ZrDsIdManager::instance()->setLoginBucketProvider([] { return kBucket; });
    m_pool.start();
    m_disks.onMount(m_dir.wpath(), kVolumeName);
    m_error = build();
  }
  ~Computer() {
    m_session.reset();
    m_replica.volume.reset();
    m_pool.stop();
    ZrLocalPathValidator::clearConfiguredPlaces();
    ZrDsIdManager::instance()->setLoginBucketProvider({});
  }
  Computer(const Computer&) = delete;
  Computer& operator=(const Computer&) = delete;

  // Null when the computer was made, else what failed.
  const char* error() const { return m_error; }

  std::unique_ptr<ZrFsManager> makeEngine() {
    return std::make_unique<ZrFsManager>(zrfstest::engineOptions(m_dir.wpath("engine"), m_replica.volume.get(),
                                                                 &m_replica.logins, m_disks, m_host, m_stub));
  }

  // Whether the started engine maps and watches every root.
  bool allRootsWatched(ZrFsManager& engine) {
    for (int root = 0; root < kRoots; ++root) {
      if (!engine.getRootsManager().getRootMap().contains(rootId(root))) return false;
      if (engine.getWatcher().findVolume(ZrFsFilePath(rootPath(root), &m_disks), false) == nullptr) return false;
    }
    return true;
  }

 private:
  std::wstring rootPath(int root) const { return m_dir.wpath("sync/root-" + std::to_string(root)); }

  const char* build() {
    std::filesystem::create_directories(m_dir.path("engine"));
    if (!ZrLocalPathValidator::addConfiguredPlace(m_dir.wpath("sync"))) return "configured place";
    if (!m_replica.open()) return "replica";
    m_session = std::make_unique<ZrDatastoreSession>(m_replica.volume.get(), &m_pool, ZrDsId(kBucketPath));
    ZrAuthToken token;
    token.setUserId(kBucket);
    token.setRoles(ZrAuthToken::kSuperUserRole);
    m_session->open(token);
    ZrWorkspace workspace;
    workspace.setDsId(ZrDsId(kWorkspaceId));
    workspace.setInitialSyncComplete(true);
    if (m_session->saveObject(workspace) != ZrVolume::OK) return "workspace";

    ZrFsDb db(ZrPath(m_dir.wpath("engine")), nullptr);
    if (!db.initialize()) return "fslink.db";
    int64_t item = 0;
    for (int root = 0; root < kRoots; ++root) {
      const std::wstring full = rootPath(root);
      ZrRootFolder folder;
      folder.setDsId(rootId(root));
      folder.setName(L"root-" + std::to_wstring(root));
      folder.getMappings().addMapping(ZrDsId(kWorkspaceId), full);
      folder.getMappings().setExcludedPath(ZrFsRootsManager::kTempDirectoryName, true);
      if (m_session->saveObject(folder) != ZrVolume::OK) return "root folder";

      std::filesystem::create_directories(zr::toSystemPath(full));
      ZrFileStat stat;
      if (ZrFileStat::stat(stat, full) != 0) return "root folder on disk";
      const ZrFsFilePath path(full, &m_disks);
      ZrFsInfo record;
      record.setPath(path);
      record.setDsId(rootId(root));
      record.setFsId(stat.getFileIndex());
      record.setFsDev(stat.getDevice());
      record.setAttributes(stat.getAttributes());
      record.setRootDownloadSyncComplete(true);
      if (db.saveFileRecord(record) != 0) return "root record";
      for (int sub = 0; sub < kFoldersPerRoot; ++sub) {
        const ZrFsFilePath subPath(path, L"folder-" + std::to_wstring(sub));
        const std::string subFull = zr::toNarrow(full) + "/folder-" + std::to_string(sub);
        std::filesystem::create_directories(subFull);
        ZrFsInfo subRecord = itemRecord(subPath, item++, true);
        if (db.saveFileRecord(subRecord) != 0) return "folder record";
        for (int file = 0; file < kFilesPerFolder; ++file) {
          const std::wstring name = L"document-" + std::to_wstring(file) + L".txt";
          std::ofstream(subFull + "/" + zr::toNarrow(name));
          ZrFsInfo fileRecord = itemRecord(ZrFsFilePath(subPath, name), item++, false);
          if (db.saveFileRecord(fileRecord) != 0) return "file record";
        }
      }
    }
    return nullptr;
  }

  zrtest::TempDir m_dir;
  // The benchmark's volume is its folder, mounted by hand.
  zrfstest::FolderProbe m_probe;
  ZrFsDiskManager m_disks{m_probe};
  ZrThreadTaskManager m_pool{L"FsManagerBench"};
  Replica m_replica;
  std::unique_ptr<ZrDatastoreSession> m_session;
  zrfstest::StartHost m_host;
  // What the engine's core will be: nothing is done with the watcher's
  // events or the scans asked for.
  zrfstest::EngineStub m_stub;
  const char* m_error = nullptr;
};

Computer& computer() {
  static Computer s_computer;
  return s_computer;
}

void BM_FsManagerStartToReady(benchmark::State& state) {
  Computer& c = computer();
  if (c.error() != nullptr) return state.SkipWithError(c.error());
  for (auto _ : state) {
    const WallClock::time_point built = WallClock::now();
    std::unique_ptr<ZrFsManager> engine = c.makeEngine();
    if (!engine->initializeDatabase()) return state.SkipWithError("fslink.db did not open");
    engine->setLocalWorkspaceId(ZrDsId(kWorkspaceId));
    const double openSeconds = secondsSince(built);
    const WallClock::time_point started = WallClock::now();
    engine->start();
    const bool ready = engine->waitUntilReady(kReadyLimit);
    const double seconds = secondsSince(started);
    if (!ready) return state.SkipWithError("the engine did not get ready");
    if (!c.allRootsWatched(*engine)) return state.SkipWithError("not every root is mapped and watched");
    state.SetIterationTime(seconds);
    state.counters["open_ms"] = openSeconds * 1000;
    summary().record("fsmanager_open", kMilliseconds, openSeconds * 1000, "", 1);
    summary().record("fsmanager_start_to_ready", kMilliseconds, seconds * 1000, "", 1);
    engine->stop();
  }
}
BENCHMARK(BM_FsManagerStartToReady)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace fsmanager_bench

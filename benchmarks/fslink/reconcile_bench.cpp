// The start-up reconciliation of the sync engine (ZrFsManager with its own
// reconciliation, handlers, roots manager, query manager, database and
// scanner) over one synced root, against a bare getdents64 + statx walk of
// the same tree, in one run.
//
// The computer: one root folder mapped to this computer's workspace in its
// replica (a client volume in memory), a folder on disk with kFolders
// sub-folders of equal numbers of empty files, and "fslink.db" holding the
// record of the root, of every sub-folder and of every file as the engine
// saved them. ZR_BENCH_RECONCILE_FILES sets the number of files (default
// 100,000; 1,000 or more). Each run is a new start of the engine over the
// same folders, database and replica, as when the client starts again.
//
// Rows:
// - bare_walk_tree / reconcile_unchanged: entries per second from the
//   beginning of reconciliation (waitUntilReady) to the end of the pass
//   ("done with ... unreconciled files"): every entry compared with its
//   record and stamped, then the query for the records not reached. Goal
//   0.5 of the bare walk.
// - plain_floor: entries per second of the least any pass can take here
//   that does per entry what reconciliation must: the bare walk, the
//   entry's extended attribute read by path (where hidden and system
//   live; lgetxattr), its record read in a key-ordered scan of a plain
//   SQLite table of as many rows, and the record stamped with one
//   single-column UPDATE by row id, 1,000 to a transaction (WAL,
//   synchronous NORMAL, as the engine's database). No record decoding, no
//   comparison, no handler: a bound on reconcile_unchanged, against the
//   same bare walk.
// - reconcile_changed_1k: 1,000 of the files grew by some bytes while the
//   engine was stopped; milliseconds from the beginning of reconciliation
//   to the end of the pass, by when each of them was handed to the
//   engine's edit handler (checked), which saved its object and queued its
//   new version for upload (the upload itself is the sync manager's, not
//   measured here). No goal.
//
//   taskset -c 2,3 zr_fslink_bench --benchmark_filter=Reconcile --benchmark_repetitions=3

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db/zrdatabase.h"
#include "db/zrmemdatabase.h"
#include "disk/zrfsdiskmanager.h"
#include "dsid/zrdsid.h"
#include "dsid/zrdsidmanager.h"
#include "dsobject/zrdatastoreobject.h"
#include "filegroup/zrfilegroup.h"
#include "folder/zrfolder.h"
#include "folder/zrfoldermembership.h"
#include "folder/zrlocalpathvalidator.h"
#include "fsdb/zrfsdb.h"
#include "fsinfo/zrfsinfo.h"
#include "fspath/zrfsfilepath.h"
#include "fsutil/zrfsfileutilities.h"
#include "localvolume/zrlocalvolume.h"
#include "localvolume/zrsavedloginrecordmaker.h"
#include "log/zrlog.h"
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
#include "test_support/zrcapturingappender.h"
#include "test_support/zrtempdir.h"
#include "text/zrunicode.h"
#include "util/zrpath.h"
#include "volume/zrlocalvolumeinfo.h"
#include "volume/zrvolume.h"
#include "workspace/zrworkspace.h"
#include "zrbenchclock.h"
#include "zrbenchrate.h"
#include "zrbenchsummary.h"
#include "zrbenchwalk.h"
#include "zrfslinkobjecttypes.h"
#include "zrkingfisherobjecttypes.h"

namespace reconcile_bench {
namespace {

constexpr int kFolders = 100;
constexpr int kDefaultFiles = 100'000;
constexpr int kLeastFiles = 1'000;
constexpr char kFilesVariable[] = "ZR_BENCH_RECONCILE_FILES";
constexpr int kChangedFiles = 1'000;
constexpr int32_t kBucket = 12;
constexpr uint32_t kVolumeId = 7;
constexpr int64_t kReservedChids = 1000;
constexpr wchar_t kVolumeName[] = L"BENCH-VOLUME";
constexpr wchar_t kBucketPath[] = L"/zr/12";
constexpr wchar_t kWorkspaceId[] = L"/zr/12/5";
constexpr wchar_t kRootId[] = L"/zr/12/7_1000";
constexpr wchar_t kPassDone[] = L"done with ";
constexpr wchar_t kEditedLine[] = L") with new size ";
constexpr auto kReadyLimit = std::chrono::seconds(120);
constexpr auto kPassLimit = std::chrono::seconds(600);
constexpr char kEntriesPerSecond[] = "entries/s";
constexpr char kMilliseconds[] = "ms";
// The plain floor's records: about the size of an engine record.
constexpr int kFloorRecordBytes = 300;
constexpr int kFloorStampsPerTransaction = 1000;
constexpr char kFloorXattr[] = "user.zr.floor";

ZrBenchSummary& summary() {
  static ZrBenchSummary s_summary("Start-up reconciliation against a bare getdents64 + statx walk");
  return s_summary;
}

using zrbench::secondsSince;
using zrbench::WallClock;

int filesWanted() {
  const char* text = std::getenv(kFilesVariable);
  const int files = text != nullptr ? std::atoi(text) : kDefaultFiles;
  return files < kLeastFiles ? kLeastFiles : files;
}

class LoginRecordMaker : public ZrSavedLoginRecordMaker {
 public:
  std::unique_ptr<ZrRecord> makeSavedLoginRecord(const ZrLoginInfo& login) override {
    ZrDatastoreObject object;
    object.setName(login.getUserName());
    return std::make_unique<ZrRecord>(object.getRecord());
  }
};

ZrDsId itemId(int64_t n) { return ZrDsId(std::wstring(kBucketPath) + L"/8_" + std::to_wstring(n)); }

// The computer: its folder, its replica and its engine's database, made
// once for every run.
class Computer {
 public:
  Computer() : m_files(filesWanted()) {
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
    m_volume.reset();
    m_pool.stop();
    ZrLocalPathValidator::clearConfiguredPlaces();
    ZrDsIdManager::instance()->setLoginBucketProvider({});
  }
  Computer(const Computer&) = delete;
  Computer& operator=(const Computer&) = delete;

  const char* error() const { return m_error; }
  int entries() const { return m_entries; }
  std::string rootFolder() const { return m_dir.path("sync/root"); }
  const std::vector<std::string>& changed() const { return m_changed; }
  ZrFsDiskManager& disks() { return m_disks; }

  std::unique_ptr<ZrFsManager> makeEngine() {
    ZrFsManager::Options options;
    options.dataDirectory = m_dir.wpath("engine");
    options.volume = m_volume.get();
    options.logins = &m_logins;
    options.disks = &m_disks;
    options.host = &m_host;
    return std::make_unique<ZrFsManager>(options);
  }

  // The engine's start up to the end of its reconciliation pass; the
  // pass's seconds, or a negative value when it did not end. began is when
  // the pass began.
  double reconcile(ZrFsManager& engine, WallClock::time_point& began) {
    zrtest::LogCapture passes(zrGetLogger(L"fs.reconcile"), ZR_LOG_INFO);
    if (!engine.initializeDatabase()) return -1;
    engine.setLocalWorkspaceId(ZrDsId(kWorkspaceId));
    engine.start();
    if (!engine.waitUntilReady(kReadyLimit)) return -1;
    began = WallClock::now();
    while (!zrtest::anyLineContains(passes.lines(), kPassDone)) {
      if (WallClock::now() - began > kPassLimit) return -1;
      std::this_thread::yield();
    }
    return secondsSince(began);
  }

  // Each changed file grows by a few bytes; its new size.
  int64_t change() {
    ++m_round;
    const std::string bytes(static_cast<size_t>(m_round), 'x');
    for (const std::string& path : m_changed) {
      const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      if (fd < 0) continue;
      if (::write(fd, bytes.data(), bytes.size()) < 0) m_error = "changing a file";
      ::close(fd);
    }
    return m_round;
  }

 private:
  const char* build() {
    std::filesystem::create_directories(m_dir.path("engine"));
    if (!ZrLocalPathValidator::addConfiguredPlace(m_dir.wpath("sync"))) return "configured place";
    auto db = std::make_unique<ZrMemDatabase>();
    ZrDsId infoPath;
    ZrDsIdManager::instance()->getVolInfoDsId(infoPath);
    ZrLocalVolumeInfo info;
    info.setVolumeId(kVolumeId);
    info.setChidSaved(kReservedChids);
    info.setSchema(ZrLocalVolume::kSchemaVersion);
    info.setDsId(infoPath);
    if (db->saveRecord(infoPath, info.getRecord(), nullptr) != DBS_SUCCESS) return "volume info";
    ZrLoginInfo login;
    login.setUserName(L"bench");
    login.setUserId(kBucket);
    m_logins.loginStatus(login, 0);
    m_volume = std::make_unique<ZrLocalVolume>();
    m_volume->setDatabase(std::move(db));
    m_volume->setVolumeId(kVolumeId);
    m_volume->setServer(false);
    m_volume->setLoginManager(&m_logins);
    m_volume->setSavedLoginRecordMaker(std::make_unique<LoginRecordMaker>());
    m_volume->open();
    m_session = std::make_unique<ZrDatastoreSession>(m_volume.get(), &m_pool, ZrDsId(kBucketPath));
    ZrAuthToken token;
    token.setUserId(kBucket);
    token.setRoles(ZrAuthToken::kSuperUserRole);
    m_session->open(token);
    ZrWorkspace workspace;
    workspace.setDsId(ZrDsId(kWorkspaceId));
    workspace.setInitialSyncComplete(true);
    if (m_session->saveObject(workspace) != ZrVolume::OK) return "workspace";

    const std::wstring root = zr::fromNarrow(rootFolder());
    ZrRootFolder folder;
    folder.setDsId(ZrDsId(kRootId));
    folder.setName(L"root");
    folder.getMappings().addMapping(ZrDsId(kWorkspaceId), root);
    folder.getMappings().setExcludedPath(ZrFsRootsManager::kTempDirectoryName, true);
    if (m_session->saveObject(folder) != ZrVolume::OK) return "root folder";
    std::filesystem::create_directories(rootFolder());

    // Every record as the engine makes it: the item's stat, its id.
    ZrFsDb fsdb(ZrPath(m_dir.wpath("engine")), nullptr);
    if (!fsdb.initialize()) return "fslink.db";
    const ZrFsFilePath rootPath(root, &m_disks);
    ZrFsInfo record;
    if (ZrFsFileUtilities::lstatFsPath(rootPath, record, &m_disks) != 0) return "root folder on disk";
    record.setDsId(ZrDsId(kRootId));
    record.setRootDownloadSyncComplete(true);
    if (fsdb.saveFileRecord(record) != 0) return "root record";
    const int perFolder = m_files / kFolders;
    const int changeEvery = m_files / kChangedFiles;
    int64_t item = 0;
    for (int sub = 0; sub < kFolders; ++sub) {
      const std::string subFull = rootFolder() + "/folder-" + std::to_string(sub);
      std::filesystem::create_directories(subFull);
      const ZrFsFilePath subPath(rootPath, L"folder-" + std::to_wstring(sub));
      // The folders and the files that change have their objects in the
      // replica, which the engine's edits update.
      ZrFolder subFolder;
      subFolder.setDsId(itemId(item++));
      subFolder.setName(subPath.getFileName());
      addFileFolderMembership(subFolder, ZrDsId(kRootId));
      if (m_session->saveObject(subFolder) != ZrVolume::OK) return "folder object";
      ZrFsInfo subRecord;
      if (ZrFsFileUtilities::lstatFsPath(subPath, subRecord, &m_disks) != 0) return "folder stat";
      subRecord.setDsId(subFolder.getDsId());
      if (fsdb.saveFileRecord(subRecord) != 0) return "folder record";
      ++m_entries;
      for (int file = 0; file < perFolder; ++file) {
        const std::wstring name = zr::fromNarrow("document-" + std::to_string(file) + ".txt");
        const std::string full = subFull + "/" + zr::toNarrow(name);
        const int fd = ::open(full.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0) return "file on disk";
        ::close(fd);
        const ZrDsId id = itemId(item++);
        if (item % changeEvery == 0 && static_cast<int>(m_changed.size()) < kChangedFiles) {
          m_changed.push_back(full);
          ZrFileGroup group;
          group.setDsId(id);
          group.setName(name);
          addFileFolderMembership(group, subFolder.getDsId());
          if (m_session->saveObject(group) != ZrVolume::OK) return "file object";
        }
        ZrFsInfo fileRecord;
        if (ZrFsFileUtilities::lstatFsPath(ZrFsFilePath(subPath, name), fileRecord, &m_disks) != 0) return "file stat";
        fileRecord.setDsId(id);
        if (fsdb.saveFileRecord(fileRecord) != 0) return "file record";
        ++m_entries;
      }
    }
    if (zrbench::bareWalk(rootFolder()) != m_entries) return "tree";
    return nullptr;
  }

  const int m_files;
  zrtest::TempDir m_dir;
  zrfstest::FolderProbe m_probe;
  ZrFsDiskManager m_disks{m_probe};
  ZrThreadTaskManager m_pool{L"ReconcileBench"};
  ZrLoginManager m_logins;
  std::unique_ptr<ZrLocalVolume> m_volume;
  std::unique_ptr<ZrDatastoreSession> m_session;
  zrfstest::StartHost m_host;
  std::vector<std::string> m_changed;
  int m_entries = 0;
  int m_round = 0;
  const char* m_error = nullptr;
};

Computer& computer() {
  static Computer s_computer;
  return s_computer;
}

void BM_ReconcileUnchanged(benchmark::State& state) {
  Computer& c = computer();
  if (c.error() != nullptr) return state.SkipWithError(c.error());
  const bool bare = state.range(0) != 0;
  for (auto _ : state) {
    double seconds = 0;
    int entries = c.entries();
    if (bare) {
      const WallClock::time_point start = WallClock::now();
      entries = zrbench::bareWalk(c.rootFolder());
      seconds = secondsSince(start);
    } else {
      std::unique_ptr<ZrFsManager> engine = c.makeEngine();
      WallClock::time_point began;
      seconds = c.reconcile(*engine, began);
      engine->stop();
      if (seconds < 0) return state.SkipWithError("the reconciliation pass did not end");
    }
    zrbench::recordRate(state, summary(), bare ? "bare_walk_tree" : "reconcile_unchanged", bare ? "" : "bare_walk_tree",
                        kEntriesPerSecond, entries, seconds);
  }
}
BENCHMARK(BM_ReconcileUnchanged)
    ->ArgName("bare")
    ->Arg(1)
    ->Arg(0)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The files below folder, for the plain floor's attribute reads.
void listFiles(const std::string& folder, std::vector<std::string>& out) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, ec)) {
    if (entry.is_regular_file(ec)) out.push_back(entry.path().string());
  }
}

bool exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// The plain floor's table: one row per entry, keyed by its path.
class FloorTable {
 public:
  FloorTable(const std::string& file, const std::vector<std::string>& paths) {
    m_ok = sqlite3_open_v2(file.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK &&
           exec(m_db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=1; PRAGMA cache_size=10000;") &&
           exec(m_db, "CREATE TABLE r (id INTEGER PRIMARY KEY, k TEXT UNIQUE, chid INTEGER, data BLOB);") &&
           exec(m_db, "BEGIN;");
    sqlite3_stmt* insert = nullptr;
    m_ok = m_ok && sqlite3_prepare_v2(m_db, "INSERT INTO r (k, chid, data) VALUES (?1, 0, zeroblob(?2));", -1, &insert,
                                      nullptr) == SQLITE_OK;
    for (size_t i = 0; m_ok && i < paths.size(); ++i) {
      sqlite3_bind_text(insert, 1, paths[i].c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(insert, 2, kFloorRecordBytes);
      m_ok = sqlite3_step(insert) == SQLITE_DONE && sqlite3_reset(insert) == SQLITE_OK;
    }
    sqlite3_finalize(insert);
    m_ok = m_ok && exec(m_db, "COMMIT;") &&
           sqlite3_prepare_v2(m_db, "SELECT id, k, chid, data FROM r ORDER BY k;", -1, &m_scan, nullptr) == SQLITE_OK &&
           sqlite3_prepare_v2(m_db, "UPDATE r SET chid = ?1 WHERE id = ?2;", -1, &m_stamp, nullptr) == SQLITE_OK;
  }
  ~FloorTable() {
    sqlite3_finalize(m_scan);
    sqlite3_finalize(m_stamp);
    sqlite3_close(m_db);
  }
  bool ok() const { return m_ok; }

  // Reads every record in key order, then stamps each; the rows read.
  int64_t scanAndStamp(int64_t chid) {
    std::vector<int64_t> ids;
    while (sqlite3_step(m_scan) == SQLITE_ROW) {
      if (sqlite3_column_bytes(m_scan, 3) != kFloorRecordBytes) return -1;
      ids.push_back(sqlite3_column_int64(m_scan, 0));
    }
    sqlite3_reset(m_scan);
    for (size_t i = 0; i < ids.size(); ++i) {
      if (i % kFloorStampsPerTransaction == 0 && !exec(m_db, "BEGIN;")) return -1;
      sqlite3_bind_int64(m_stamp, 1, chid);
      sqlite3_bind_int64(m_stamp, 2, ids[i]);
      if (sqlite3_step(m_stamp) != SQLITE_DONE || sqlite3_reset(m_stamp) != SQLITE_OK) return -1;
      if ((i + 1) % kFloorStampsPerTransaction == 0 || i + 1 == ids.size()) {
        if (!exec(m_db, "COMMIT;")) return -1;
      }
    }
    return static_cast<int64_t>(ids.size());
  }

 private:
  sqlite3* m_db = nullptr;
  sqlite3_stmt* m_scan = nullptr;
  sqlite3_stmt* m_stamp = nullptr;
  bool m_ok = false;
};

void BM_ReconcileFloor(benchmark::State& state) {
  Computer& c = computer();
  if (c.error() != nullptr) return state.SkipWithError(c.error());
  std::vector<std::string> files;
  listFiles(c.rootFolder(), files);
  zrtest::TempDir dir;
  FloorTable table(dir.path("floor.db"), files);
  if (!table.ok()) return state.SkipWithError("the plain table");
  int64_t chid = 0;
  for (auto _ : state) {
    const WallClock::time_point start = WallClock::now();
    const int entries = zrbench::bareWalk(c.rootFolder());
    char value[64];
    for (const std::string& file : files) (void)::lgetxattr(file.c_str(), kFloorXattr, value, sizeof value);
    const int64_t rows = table.scanAndStamp(++chid);
    const double seconds = secondsSince(start);
    if (rows != static_cast<int64_t>(files.size())) return state.SkipWithError("the plain scan and stamps");
    zrbench::recordRate(state, summary(), "plain_floor", "bare_walk_tree", kEntriesPerSecond, entries, seconds);
  }
}
BENCHMARK(BM_ReconcileFloor)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ReconcileChanged(benchmark::State& state) {
  Computer& c = computer();
  if (c.error() != nullptr) return state.SkipWithError(c.error());
  for (auto _ : state) {
    c.change();
    // The edit handler names each file it takes with its new size.
    zrtest::LogCapture edits(zrGetLogger(L"fs.sync"), ZR_LOG_INFO);
    std::unique_ptr<ZrFsManager> engine = c.makeEngine();
    WallClock::time_point began;
    const double seconds = c.reconcile(*engine, began);
    engine->stop();
    if (seconds < 0) return state.SkipWithError("the reconciliation pass did not end");
    if (zrtest::countLinesContaining(edits.lines(), kEditedLine) < c.changed().size()) {
      return state.SkipWithError("not every change reached the edit handler");
    }
    state.SetIterationTime(seconds);
    summary().record("reconcile_changed_1k", kMilliseconds, seconds * 1000, "", 1);
  }
}
BENCHMARK(BM_ReconcileChanged)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace reconcile_bench

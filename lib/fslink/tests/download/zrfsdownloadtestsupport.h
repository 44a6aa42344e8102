#pragma once
// The rig of the download tests: a real synced root on disk (one volume of
// a fake disk probe), a real engine database, a datastore session over a
// volume that keeps what is saved, a file cache whose cached files are
// real files (released by a rename that never replaces), recording
// doubles of the engine, the messages and the progress listeners, the
// retry manager on an "fs" pool and the download listener, all on a
// manual clock. The database's store can be one whose writes fail on
// demand.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "db/zrdatabasestatus.h"
#include "disk/zrfsdiskmanager.h"
#include "disk/zrfsfakediskprobe.h"
#include "download/zrfsdownloadcontext.h"
#include "download/zrfsdownloadfilecache.h"
#include "download/zrfsdownloadlistener.h"
#include "download/zrfsfiledownloadprogresslistener.h"
#include "download/zrfssyncretrymanager.h"
#include "dsid/zrdsid.h"
#include "engine/zrfsdownloadengine.h"
#include "engine/zrfslockedfilemessages.h"
#include "engine/zrfsretryengine.h"
#include "exception/zrexception.h"
#include "filecachemanager/zrfileref.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "fs/zrfileop.h"
#include "fs/zrfilestat.h"
#include "fsdb/zrfailingdatabase.h"
#include "fsdb/zrfsdb.h"
#include "fsdb/zrfsdbenumlistener.h"
#include "fsdbschema/zrfsdbschema.h"
#include "fsinfo/zrfsinfo.h"
#include "fspath/zrfscasepolicy.h"
#include "fspath/zrfsfilepath.h"
#include "fsutil/zrfsfileutilities.h"
#include "platform/zrmutex.h"
#include "record/zrrecord.h"
#include "rootmap/zrfsrootfoldermap.h"
#include "session/zrdatastoresession.h"
#include "session/zrsessiontestsupport.h"
#include "task/zrtaskgroup.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrobserved.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrvolumerig.h"
#include "test_support/zrwaituntil.h"
#include "text/zrunicode.h"
#include "util/zrclock.h"
#include "util/zrpath.h"
#include "zrfslinkobjecttypes.h"

namespace zrfsdownloadtest {

// Keeps every record saved; answers reads from them.
class StoringVolume : public zrsessiontest::FakeRemoteVolume {
 public:
  StoringVolume() : FakeRemoteVolume(1, ZrVolume::OK) {}
  int32_t saveRecord(const ZrAuthToken&, ZrRecord& record, uint32_t) override {
    ZrMutexLock lock(m_lock);
    m_records[ZrDatastoreObject::readDsId(record).getPath()] = record;
    return ZrVolume::OK;
  }
  int32_t getRecord(const ZrAuthToken&, const ZrDsId& id, std::unique_ptr<ZrRecord>& out) override {
    ZrMutexLock lock(m_lock);
    auto found = m_records.find(id.getPath());
    if (found == m_records.end()) return ZrVolume::NOT_FOUND;
    out = std::make_unique<ZrRecord>(found->second);
    return ZrVolume::OK;
  }

 private:
  ZrMutex m_lock;
  std::map<std::wstring, ZrRecord> m_records ZR_GUARDED_BY(m_lock);
};

// Cached files are files below a folder, one per version; requests are
// recorded, and the answers can be set.
class FakeFileCache : public ZrFsDownloadFileCache {
 public:
  struct Request {
    std::wstring id;
    std::wstring key;
    std::wstring cacheName;
    uint32_t priority;
  };
  explicit FakeFileCache(std::string folder) : m_folder(std::move(folder)) {}

  // A cached copy of the version with these contents.
  void cache(const std::wstring& key, const std::string& contents) { std::ofstream(path(key)) << contents; }
  std::string path(const std::wstring& key) const { return m_folder + "/" + zr::toSystemPath(key); }

  bool getFileReference(ZrFileRefListener*, const ZrDsId& id, const std::wstring& key, const std::wstring& cacheName,
                        uint32_t priority) override {
    ZrMutexLock lock(m_lock);
    requests.push_back({id.getPath(), key, cacheName, priority});
    if (throwOnRequest) throw ZrException(L"ZrException", L"the cache refuses");
    return acceptRequests && refusedKeys.count(key) == 0;
  }
  bool getCachedFileReference(const ZrDsId&, std::unique_ptr<ZrFileRef>&, const std::wstring&, bool&) override {
    return false;
  }
  bool cancelFileRefListener(const ZrDsId& id, const std::wstring& key, ZrFileRefListener*) override {
    ZrMutexLock lock(m_lock);
    cancelled.push_back(id.getPath() + L":" + key);
    return true;
  }
  void reprioritizeDownload(const ZrDsId& id, const std::wstring& key, uint32_t priority) override {
    ZrMutexLock lock(m_lock);
    reprioritized.push_back({id.getPath(), key, L"", priority});
  }
  bool isRetryingDownload(const ZrDsId&, const std::wstring& key) override {
    ZrMutexLock lock(m_lock);
    return retryingKeys.count(key) != 0;
  }
  int releaseFile(std::unique_ptr<ZrFileRef> ref, const std::wstring& target) override {
    int status = 0;
    {
      ZrMutexLock lock(m_lock);
      released.push_back(target);
      if (!releaseStatuses.empty()) {
        status = releaseStatuses.front();
        releaseStatuses.erase(releaseStatuses.begin());
      }
    }
    if (status != 0) return status;
    // The file manager's move: never over an existing file.
    return ZrFileOp::move(zr::fromSystemPath(path(ref->getKey())), target, false, false) == 0 ? 0 : 6;
  }
  // Files leaving a folder are not taken.
  int moveToCache(const std::wstring&, ZrFileGroup&, const std::wstring&, const ZrPath&) override { return 1; }

  ZrMutex m_lock;
  std::vector<Request> requests;
  std::vector<Request> reprioritized;
  std::vector<std::wstring> cancelled;
  std::vector<std::wstring> released;
  std::vector<int> releaseStatuses;
  bool acceptRequests = true;
  // Versions whose requests are refused.
  std::set<std::wstring> refusedKeys;
  bool throwOnRequest = false;
  // Versions whose failed downloads the cache retries itself: a request
  // made meanwhile is answered when the retry ends.
  std::set<std::wstring> retryingKeys;

 private:
  const std::string m_folder;
};

// Records the engine's datastore bookkeeping.
class RecordingEngine : public ZrFsDownloadEngine, public ZrFsRetryEngine {
 public:
  bool getLocalPathOfObject(ZrDatastoreObject&, std::wstring& path) override {
    path = localPath;
    return !localPath.empty();
  }
  bool getParentFolderId(ZrFileGroup&, ZrDsId& parentId) override {
    parentId = ZrDsId(L"/zr/1/docs");
    return true;
  }
  int findAvailableFileName(const std::wstring& name, const ZrDsId&, const ZrFsFilePath&, const ZrFileInfo&,
                            std::wstring& freeName) override {
    freeName = name + L" (1)";
    return kNameFound;
  }
  void renameObject(const ZrDsId& id, const std::wstring& name) override {
    note(L"rename " + id.getPath() + L" " + name);
  }
  void markFileInfoAsLocal(const ZrDsId& id, const std::wstring& key) override {
    if (onMarkLocal) onMarkLocal();
    note(L"local " + id.getPath() + L":" + key);
  }
  void markFileInfoLocalCopyReleased(const ZrDsId& id, const std::wstring& key) override {
    note(L"released " + id.getPath() + L":" + key);
  }
  void markFileInfoAsLocked(const ZrDsId& id, const std::wstring& key) override {
    note(L"locked " + id.getPath() + L":" + key);
  }
  // The engine's synced write times: an upload's, as a test sets it, and
  // the one releases leave, read first (the engine's upload forgets it).
  bool getSyncedWriteTime(const ZrDsId& id, int64_t& modifiedNanos) override {
    ZrMutexLock lock(m_timesLock);
    for (const std::map<std::wstring, int64_t>* times : {&m_releasedTimes, &m_syncedTimes}) {
      const auto found = times->find(id.getPath());
      if (found == times->end()) continue;
      modifiedNanos = found->second;
      return true;
    }
    return false;
  }
  void rememberReleasedWriteTime(const ZrDsId& id, const ZrFileStat& stat) override {
    ZrMutexLock lock(m_timesLock);
    if (stat.getKind() == ZrFileStat::kEmpty) {
      m_releasedTimes.erase(id.getPath());
    } else {
      m_releasedTimes[id.getPath()] = stat.getModificationTimeNanos();
    }
  }
  void setSyncedWriteTime(const ZrDsId& id, int64_t modifiedNanos) {
    ZrMutexLock lock(m_timesLock);
    m_syncedTimes[id.getPath()] = modifiedNanos;
  }
  void handleDsUpdate(std::unique_ptr<ZrDatastoreObject> object) override {
    note(L"update " + object->getDsId().getPath());
    if (onUpdate) onUpdate(object->getDsId());
  }
  void removeLocalItem(ZrFsInfo& record) override { note(L"remove " + record.getDsId().getPath()); }

  void note(const std::wstring& line) {
    observed.update([&] { calls.push_back(line); });
  }
  std::vector<std::wstring> take() {
    std::vector<std::wstring> taken;
    observed.update([&] { taken.swap(calls); });
    return taken;
  }

  zrtest::Observed observed;
  std::vector<std::wstring> calls;
  std::wstring localPath;
  std::function<void()> onMarkLocal;
  std::function<void(const ZrDsId&)> onUpdate;

 private:
  ZrMutex m_timesLock;
  std::map<std::wstring, int64_t> m_syncedTimes ZR_GUARDED_BY(m_timesLock);
  std::map<std::wstring, int64_t> m_releasedTimes ZR_GUARDED_BY(m_timesLock);
};

class RecordingMessages : public ZrFsLockedFileMessages {
 public:
  bool hasPublisher() override { return true; }
  void publishLockedFileDownloadMessage(const std::wstring& path) override { note(L"show " + path); }
  void publishHideLockedFileMessage(const std::wstring& path) override { note(L"hide " + path); }
  void note(const std::wstring& line) {
    ZrMutexLock lock(m_lock);
    lines.push_back(line);
  }
  std::vector<std::wstring> all() {
    ZrMutexLock lock(m_lock);
    return lines;
  }

 private:
  ZrMutex m_lock;
  std::vector<std::wstring> lines;
};

// How each download it waited for ended.
class RecordingProgress : public ZrFsFileDownloadProgressListener {
 public:
  void handleDownloadProgressUpdate(const ZrDsId& id, bool failed) override {
    observed.update([&] { ends.push_back(id.getPath() + (failed ? L" failed" : L" done")); });
  }
  bool waitFor(size_t count) {
    return observed.waitFor([&] { return ends.size() >= count; });
  }
  std::vector<std::wstring> all() {
    std::vector<std::wstring> copy;
    observed.update([&] { copy = ends; });
    return copy;
  }

  zrtest::Observed observed;
  std::vector<std::wstring> ends;
};

class DownloadRig {
 public:
  static constexpr int64_t kRemoteTime = 1600000000;
  // The engine database's store: the real one, or the real one behind a
  // FailingDatabase (store).
  enum class Store { kPlain, kFailable };

  explicit DownloadRig(Store kind = Store::kPlain) : m_storeKind(kind) {
    zrtest::prepareTypes();
    zrRegisterFsLinkObjectTypes();
    ZrFsCasePolicy::resetForTesting();
    ::mkdir(dir.path("vol").c_str(), 0700);
    ::mkdir(dir.path("vol/Sync").c_str(), 0700);
    ::mkdir(dir.path("cache").c_str(), 0700);
    disks.onMount(zr::fromSystemPath(dir.path("vol")), L"VOL-1");
    roots.insert(ZrDsId(L"/zr/1/root"), path(L""));
    pool.setNumThreads(2);
    pool.start();
    db.initialize();
    context.db = &db;
    context.session = &session;
    context.engine = &engine;
    context.cache = &cache;
    context.roots = &roots;
    context.disks = &disks;
    context.messages = &messages;
    retryManager = std::make_unique<ZrFsSyncRetryManager>(&pool, db, session, engine);
    context.retries = retryManager.get();
    context.callbacks = &pool;
    listener = std::make_unique<ZrFsDownloadListener>(context);
  }
  ZrFsDb::Options dbOptions() {
    ZrFsDb::Options options;
    options.reconcileChid = [this] { return chid.load(); };
    // m_storeKind is set before db; the store opens in initialize, in the
    // constructor's body.
    if (m_storeKind == Store::kPlain) return options;
    options.openDatabase = [this](const ZrPath& directory) -> std::unique_ptr<ZrDatabase> {
      auto failing = std::make_unique<zrfsdbtest::FailingDatabase>(ZrFsDbSchema().initDb(directory));
      store = failing.get();
      return failing;
    };
    return options;
  }
  ~DownloadRig() {
    listener.reset();
    retryManager.reset();
    pool.stop();
    ZrFsCasePolicy::resetForTesting();
  }

  // A path below the synced root "vol/Sync".
  ZrFsFilePath path(const std::wstring& relative) {
    const std::wstring root = zr::fromSystemPath(dir.path("vol/Sync"));
    return ZrFsFilePath(relative.empty() ? root : root + L"/" + relative, &disks);
  }
  std::string file(const std::string& relative) { return dir.path("vol/Sync/" + relative); }
  std::string read(const std::string& relative) { return zrtest::readFile(file(relative)); }
  bool exists(const std::string& relative) {
    struct stat st {};
    return ::lstat(file(relative).c_str(), &st) == 0;
  }
  void write(const std::string& relative, const std::string& contents) { std::ofstream(file(relative)) << contents; }

  // A group "/zr/1/<name without its extension>" named name whose newest
  // version is key.
  std::unique_ptr<ZrFileGroup> group(const std::wstring& name, const std::wstring& key, int64_t size = 5,
                                     bool onServer = true) {
    auto made = std::make_unique<ZrFileGroup>();
    made->setDsId(ZrDsId(L"/zr/1/" + name.substr(0, name.find(L'.'))));
    made->setName(name);
    ZrFileInfo version;
    version.setTotalSize(size);
    version.setPresentOnServer(onServer);
    version.setLastModified(kRemoteTime);
    made->addGlobalFile(version, key);
    made->setLastKey(key);
    return made;
  }
  // The engine's record of the file at relative as it stands on disk (a
  // stub for a file not there).
  ZrFsInfo record(const std::wstring& relative, const ZrDsId& id, const std::wstring& key) {
    ZrFsInfo info;
    if (ZrFsFileUtilities::lstatFsPath(path(relative), info, &disks) != ZR_FS_OK) {
      info.setPath(path(relative));
      info.setFsId(ZrFsInfo::kStubFsId);
      info.setAttributes(0x80);
    }
    info.setDsId(id);
    info.setFileKey(key);
    EXPECT_EQ(db.saveFileRecord(info), DBS_SUCCESS);
    return info;
  }
  std::unique_ptr<ZrFsInfo> stored(const ZrDsId& id) {
    std::unique_ptr<ZrFsInfo> out;
    if (db.getFsInfoByDsId(id, out) != DBS_SUCCESS) out.reset();
    return out;
  }
  // The file names of the records the reconciliation pass of chid has not
  // reached, as it asks for them.
  std::vector<std::wstring> unreconciled() {
    struct Names : ZrFsDbEnumListener {
      void onFsInfo(std::unique_ptr<ZrFsInfo> info) override { names.push_back(info->getPath().getFileName()); }
      std::vector<std::wstring> names;
    } listener;
    EXPECT_EQ(db.queryUnreconciledFiles(listener, chid.load()), DBS_SUCCESS);
    return listener.names;
  }
  // The reference the file cache hands over, on the listener's group; waits
  // until it was handled.
  void deliver(const ZrFileGroup& group, const std::wstring& key) {
    std::unique_ptr<ZrDatastoreObject> copy = const_cast<ZrFileGroup&>(group).clone();
    std::unique_ptr<ZrFileGroup> clone(static_cast<ZrFileGroup*>(copy.release()));
    postFileRef(std::make_unique<ZrFileRef>(std::move(clone), key), *listener);
    listener->getTaskGroup()->waitForAllTasks();
  }
  // One round of retries: the clock moves past the delay and the round ends.
  void runRetries() {
    const uint64_t before = retries().roundsCompleted();
    clock.advance(ZrFsSyncRetryManager::kRetryDelay);
    EXPECT_TRUE(zrtest::waitUntil([&] { return retries().roundsCompleted() > before; }));
  }

  const Store m_storeKind;
  // The failing store, with Store::kFailable (else null).
  zrfsdbtest::FailingDatabase* store = nullptr;
  ZrManualClock clock;
  ZrClock::ScopedOverride useClock{clock};
  zrtest::TempDir dir;
  zrtest::FakeDiskProbe probe;
  ZrFsDiskManager disks{probe};
  ZrFsRootFolderMap roots{&disks};
  // The reconciliation change id every save stamps: a test raises it for
  // the engine's next start.
  std::atomic<uint64_t> chid{1};
  ZrFsDb db{ZrPath(zr::fromSystemPath(dir.path("data"))), nullptr, dbOptions()};
  StoringVolume volume;
  ZrDatastoreSession session{&volume, nullptr};
  FakeFileCache cache{dir.path("cache")};
  RecordingEngine engine;
  RecordingMessages messages;
  ZrThreadTaskManager pool{L"fs"};
  std::unique_ptr<ZrFsSyncRetryManager> retryManager;
  ZrFsSyncRetryManager& retries() { return *retryManager; }
  ZrFsDownloadContext context;
  std::unique_ptr<ZrFsDownloadListener> listener;
};

}  // namespace zrfsdownloadtest

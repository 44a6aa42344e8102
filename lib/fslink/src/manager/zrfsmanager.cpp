#include "manager/zrfsmanager.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <utility>

#include "audit/zrauditdump.h"
#include "autolink/zrautolinker.h"
#include "chid/zrclientchidmanager.h"
#include "cloudmove/zrfscloudmoverjobs.h"
#include "disk/zrfsdiskmanager.h"
#include "disk/zrfsvolumealiastable.h"
#include "download/zrfilereleaser.h"
#include "download/zrfscachemanagerfilecache.h"
#include "download/zrfsdownloadcontext.h"
#include "download/zrfsdownloadlistener.h"
#include "download/zrfssyncretrymanager.h"
#include "engine/zrfsdownloadscheduler.h"
#include "engine/zrfslockedfilemessages.h"
#include "engine/zrfsreconciliator.h"
#include "engine/zrfssyncretries.h"
#include "engine/zruimessagepublisher.h"
#include "exception/zrexception.h"
#include "filecachemanager/zrfileref.h"
#include "filegroup/zrfilegroup.h"
#include "fsdb/zrfsdb.h"
#include "fsinfo/zrfsinfo.h"
#include "fspath/zrfscasepolicy.h"
#include "fspath/zrfsexclusionsource.h"
#include "fspath/zrfsfilepath.h"
#include "fspath/zrfslocalexclusionset.h"
#include "localpaths/zrfslocalpaths.h"
#include "log/zrlog.h"
#include "maker/zrfilegroupmakerregistry.h"
#include "manager/zrfsrootsmanagerchanges.h"
#include "manager/zrfsstarthost.h"
#include "query/zrfsquerycontext.h"
#include "query/zrfsquerymanager.h"
#include "reconcile/zrfsenginereconciliator.h"
#include "reconcile/zrfsreconcilechid.h"
#include "reconcile/zrfsreconcilecontext.h"
#include "roots/zrfsrootsmanager.h"
#include "scan/zrfsscanner.h"
#include "sync/zrfsenginefacade.h"
#include "sync/zrfslocalfolders.h"
#include "sync/zrfssyncengine.h"
#include "sync/zrfssyncutil.h"
#include "task/zrclosuretask.h"
#include "task/zrtaskgroup.h"
#include "task/zrthreadtaskmanager.h"
#include "tempdir/zrfstemporarydirectories.h"
#include "upload/zrfsdblocalfilefinder.h"
#include "upload/zrfslockedfilemessages.h"
#include "upload/zrfsuploadqueue.h"
#include "util/zrpath.h"
#include "watch/zrfswatchcontext.h"
#include "watch/zrfswatcher.h"

namespace {

// The engine's handlers go deep on this pool's stack: a remote update of a
// folder moves its files into the file cache, which saves their groups
// (and, when the cache refuses a file, saves them again), each save
// merging the record into the stored one and writing its SQL rows. Every
// frame on the way that logs holds a message buffer of 2048 wide
// characters (8 KiB here), more than the pools' default stack holds.
constexpr size_t kFsPoolStackBytes = 2 * 1024 * 1024;

ZrLogger* fsManagerLog() {
  static ZrLogger* const s_log = zrGetLogger(L"fs.sync.ZrFsManager");
  return s_log;
}

}  // namespace

// The start steps' two groups: one on the default pool, one on "fs".
struct ZrFsManager::StartContext {
  StartContext(ZrTaskManager* defaultPool, ZrTaskManager* fsPool)
      : onDefault(std::make_unique<ZrTaskGroup>(defaultPool, false)),
        onFs(std::make_unique<ZrTaskGroup>(fsPool, false)) {
    onDefault->start();
    onFs->start();
  }
  std::unique_ptr<ZrTaskGroup> onDefault;
  std::unique_ptr<ZrTaskGroup> onFs;
};

// The watcher's exclusions, as the database's descendant queries ask.
class ZrFsManager::WatcherExclusions : public ZrFsExclusionSource {
 public:
  explicit WatcherExclusions(ZrFsWatcher& watcher) : m_watcher(watcher) {}
  std::unique_ptr<ZrFsLocalExclusionSet> getExclusionSet(const ZrFsFilePath& path) override {
    return m_watcher.getLocalExclusionSet(path);
  }

 private:
  ZrFsWatcher& m_watcher;
};

// The reconciliation the scanner calls: the scanner owns what it is given,
// so it gets this forwarder, pointed at the engine's reconciliation (or
// the options' one) once that exists and cleared before it goes.
class ZrFsManager::Reconciliation : public ZrFsReconciliator {
 public:
  void setTarget(ZrFsReconciliator* target) { m_target = target; }
  void reconcileScannedEntry(const ZrFsFilePath& entry, const ZrFileStat& stat) override {
    if (m_target != nullptr) m_target->reconcileScannedEntry(entry, stat);
  }
  void reconcileListedEntry(const ZrFsFilePath& entry, const ZrFileStat& stat,
                            const std::function<bool()>& canOpen) override {
    if (m_target != nullptr) m_target->reconcileListedEntry(entry, stat, canOpen);
  }
  void endOfFolder(const ZrFsFilePath& folder) override {
    if (m_target != nullptr) m_target->endOfFolder(folder);
  }
  void queryUnreconciledFiles() override {
    if (m_target != nullptr) m_target->queryUnreconciledFiles();
  }
  void reconcileMountedDisk(const ZrFsFilePath& volumeRoot) override {
    if (m_target != nullptr) m_target->reconcileMountedDisk(volumeRoot);
  }

 private:
  // Set before start and cleared after the "fs" pool stopped.
  ZrFsReconciliator* m_target = nullptr;
};

// The publisher every part of the engine is given: it forwards to the one
// set on the manager, if any, so a publisher set after the components were
// made is still heard.
class ZrFsManager::PublisherRelay : public ZrUiMessagePublisher {
 public:
  void set(ZrUiMessagePublisher* target) { m_target.store(target, std::memory_order_release); }
  ZrUiMessagePublisher* get() const { return m_target.load(std::memory_order_acquire); }

  void showLockedFileUploadMessage(const std::wstring& path) override {
    if (auto* target = get()) target->showLockedFileUploadMessage(path);
  }
  void showLockedFileDownloadMessage(const std::wstring& path) override {
    if (auto* target = get()) target->showLockedFileDownloadMessage(path);
  }
  void showMissingRootMessage(const std::wstring& path) override {
    if (auto* target = get()) target->showMissingRootMessage(path);
  }
  void showFolderChangedBucketMessage(const std::wstring& text1, const std::wstring& text2) override {
    if (auto* target = get()) target->showFolderChangedBucketMessage(text1, text2);
  }
  void showDaemonErrorMessage() override {
    if (auto* target = get()) target->showDaemonErrorMessage();
  }
  void showIntallationErrorMessage() override {
    if (auto* target = get()) target->showIntallationErrorMessage();
  }
  void showSharedFolderMovedMessage(const std::wstring& path) override {
    if (auto* target = get()) target->showSharedFolderMovedMessage(path);
  }
  void showSharedFolderNestedMessage(const std::wstring& text1, const std::wstring& text2) override {
    if (auto* target = get()) target->showSharedFolderNestedMessage(text1, text2);
  }
  void showSharedFolderNoLongerSyncedMessage(const std::wstring& path) override {
    if (auto* target = get()) target->showSharedFolderNoLongerSyncedMessage(path);
  }
  void showSharedFolderRenamedMessage(const std::wstring& path) override {
    if (auto* target = get()) target->showSharedFolderRenamedMessage(path);
  }
  void showVolumeIdConflictMessage(const std::wstring& text1, const std::wstring& text2) override {
    if (auto* target = get()) target->showVolumeIdConflictMessage(text1, text2);
  }
  void hideLockedFileMessage(const std::wstring& path) override {
    if (auto* target = get()) target->hideLockedFileMessage(path);
  }

 private:
  std::atomic<ZrUiMessagePublisher*> m_target{nullptr};
};

// The engine's handlers' view of the download listener.
class ZrFsManager::DownloadScheduling : public ZrFsDownloadScheduler {
 public:
  explicit DownloadScheduling(ZrFsDownloadListener& listener) : m_listener(listener) {}
  // The listener only reads the group (it keeps a clone of its own with a
  // request), so the handlers' group is lent to it as it is.
  int scheduleDownload(const ZrFileGroup& group, const std::wstring& key) override {
    return m_listener.scheduleDownload(const_cast<ZrFileGroup&>(group), key, nullptr, 0);
  }
  bool hasLocalCopy(const ZrFileGroup& group, const std::wstring& key, bool& needsRelease) override {
    std::unique_ptr<ZrFileRef> ref;
    return m_listener.getCachedReference(ref, const_cast<ZrFileGroup&>(group), key, needsRelease);
  }
  bool getPendingDownload(const ZrDsId& id, std::wstring& key) override {
    ZrFsDownloadListener::DependencySetPtr set;
    if (!m_listener.isDownloadPending(id, &set)) return false;
    key = set != nullptr ? set->getPrimaryKey() : std::wstring();
    return true;
  }
  int cancelDownload(const ZrDsId& id, bool clearReconcileFlag) override {
    return m_listener.cancelDownload(id, clearReconcileFlag) ? 1 : 0;
  }
  bool recheckOncePlaced(const ZrDsId& id) override { return m_listener.recheckOncePlaced(id); }
  bool recheckOnceEnded(const ZrDsId& id) override { return m_listener.recheckOnceEnded(id); }

 private:
  ZrFsDownloadListener& m_listener;
};

// The engine's handlers' view of the retry manager: the records they hand
// over are copies the manager marks; only the mark reaches the record as
// stored.
class ZrFsManager::RetryRequests : public ZrFsSyncRetries {
 public:
  explicit RetryRequests(ZrFsSyncRetryManager& retries) : m_retries(retries) {}
  void retryUpdateById(const ZrDsId& id) override { m_retries.retryUpdateLater(id); }
  void retryUpdate(const ZrFsInfo& record) override {
    ZrFsInfo copy = record;
    m_retries.retryUpdateLater(copy);
  }
  void retryRemove(const ZrFsInfo& record) override {
    ZrFsInfo copy = record;
    m_retries.retryRemoveLater(copy);
  }
  bool isUpdateWaiting(const ZrDsId& id) override {
    return m_retries.hasRetry(ZrFsSyncRetryManager::RetryInfo::kUpdate, id);
  }

 private:
  ZrFsSyncRetryManager& m_retries;
};

// The download side's locked-file messages, to the publisher set on the
// manager.
class ZrFsManager::LockedFileMessages : public ZrFsLockedFileMessages {
 public:
  explicit LockedFileMessages(PublisherRelay& relay) : m_relay(relay) {}
  bool hasPublisher() override { return m_relay.get() != nullptr; }
  void publishLockedFileDownloadMessage(const std::wstring& path) override {
    ::publishLockedFileDownloadMessage(path, m_relay.get());
  }
  void publishHideLockedFileMessage(const std::wstring& path) override {
    ::publishHideLockedFileMessage(path, m_relay.get());
  }

 private:
  PublisherRelay& m_relay;
};

ZrFsManager::ZrFsManager(const Options& options)
    : m_options(options),
      m_fsPool(std::make_unique<ZrThreadTaskManager>(kPoolName)),
      m_group(std::make_unique<ZrTaskGroup>(m_fsPool.get(), true)) {
  ZrFsDiskManager* const disks = m_options.disks;
  // Before any path is parsed (and, in the client, before the mounted
  // volumes are enumerated): the volumes keep the aliases the records were
  // stored under.
  if (!aliasTableFile().empty()) ZrFsFilePath::diskManager(disks).useAliasTable(aliasTableFile());
  m_publisher = std::make_unique<PublisherRelay>();
  m_facade = std::make_unique<ZrFsEngineFacade>(m_parts);
  auto reconciliation = std::make_unique<Reconciliation>();
  m_reconciliation = reconciliation.get();
  m_scanner = std::make_unique<ZrFsScanner>(std::move(reconciliation), m_facade.get(), m_fsPool.get(), disks);
  ZrFsWatchContext watch{m_facade.get(), m_facade.get(), m_scanner.get(), m_fsPool.get(), disks};
  // The roots manager is made below, before anything is watched.
  watch.exclusionMoved = [this](const ZrFsFilePath& from, const ZrFsFilePath& to) {
    m_roots->excludedFolderMoved(from, to);
  };
  m_watcher = std::make_unique<ZrFsWatcher>(watch);
  m_scanner->setMask(m_watcher.get());
  m_exclusions = std::make_unique<WatcherExclusions>(*m_watcher);
  m_chids = std::make_unique<ZrClientChidManager>(m_fsPool.get());
  ZrFsDb::Options dbOptions;
  dbOptions.reconcileChid = [this] { return getReconcileChid(); };
  m_db = std::make_unique<ZrFsDb>(ZrPath(m_options.dataDirectory), m_exclusions.get(), std::move(dbOptions));

  ZrFsQueryContext query;
  query.fsPool = m_fsPool.get();
  query.volume = m_options.volume;
  query.logins = m_options.logins;
  query.chids = m_chids.get();
  query.db = m_db.get();
  query.localWorkspaceId = [this] { return getLocalWorkspaceId(); };
  m_query = std::make_unique<ZrFsQueryManager>(query);
  ZrDatastoreSession& session = *m_query->getFsSession();
  m_makers = std::make_unique<ZrFileGroupMakerRegistry>();
  m_util = std::make_unique<ZrFsSyncUtil>(*m_query, *m_makers);
  m_retries = std::make_unique<ZrFsSyncRetryManager>(m_fsPool.get(), *m_db, session, *m_facade);
  m_retryRequests = std::make_unique<RetryRequests>(*m_retries);

  ZrFsRootsContext roots;
  roots.fsPool = m_fsPool.get();
  roots.query = m_query.get();
  roots.db = m_db.get();
  roots.watcher = m_watcher.get();
  roots.scanner = m_scanner.get();
  roots.disks = disks;
  roots.publisher = m_publisher.get();
  roots.localWorkspaceId = [this] { return getLocalWorkspaceId(); };
  roots.retryUpdateById = [this](const ZrDsId& id) { m_retries->retryUpdateLater(id); };
  roots.remover = m_facade.get();
  roots.engine = m_facade.get();
  roots.dataDirectory = m_options.dataDirectory;
  if (!m_options.dataDirectory.empty()) roots.tempMappedFolders = m_options.dataDirectory + L"/" + kTempMappedFolders;
  roots.incrementReconcileChid = [this] { incrementReconcileChid(); };
  m_roots = std::make_unique<ZrFsRootsManager>(roots);
  m_query->setRootHandler(m_roots.get());
  m_query->setSharedFolderFinder(m_roots.get());
  m_rootChanges = std::make_unique<ZrFsRootsManagerChanges>(*m_roots, *m_db, [this] { return getLocalWorkspaceId(); });
  m_facade->setRootMap(&m_roots->getRootMap());

  ZrFsDownloadFileCache* cache = m_options.fileCache;
  if (cache == nullptr) {
    m_ownFileCache = std::make_unique<ZrFsCacheManagerFileCache>(nullptr, m_options.storage);
    cache = m_ownFileCache.get();
  }
  m_lockedFileMessages = std::make_unique<LockedFileMessages>(*m_publisher);
  ZrFsDownloadContext download;
  download.db = m_db.get();
  download.session = &session;
  download.engine = m_facade.get();
  download.cache = cache;
  download.watcher = m_watcher.get();
  download.roots = &m_roots->getRootMap();
  download.disks = disks;
  download.messages = m_lockedFileMessages.get();
  download.retries = m_retries.get();
  m_downloads = std::make_unique<ZrFsDownloadListener>(download);
  m_downloadScheduling = std::make_unique<DownloadScheduling>(*m_downloads);
  m_uploads = std::make_unique<ZrFsUploadQueue>(*m_facade, session, *m_db, m_fsPool.get(), m_options.storage, disks);

  const std::wstring& data = m_options.dataDirectory;
  m_parts.db = m_db.get();
  m_parts.query = m_query.get();
  m_parts.util = m_util.get();
  m_parts.watcher = m_watcher.get();
  m_parts.uploads = m_uploads.get();
  m_parts.downloads = m_downloadScheduling.get();
  m_parts.retries = m_retryRequests.get();
  m_parts.roots = m_rootChanges.get();
  m_parts.scanner = m_scanner.get();
  m_parts.publisher = m_publisher.get();
  m_parts.disks = disks;
  m_parts.localWorkspaceId = [this] { return getLocalWorkspaceId(); };
  m_parts.tempMonArea = ZrFsFilePath(data + L"/" + kTempMonArea, disks);
  m_parts.tempMappedFolders = ZrFsFilePath(data + L"/" + kTempMappedFolders, disks);
  m_localFiles = std::make_unique<ZrFsDbLocalFileFinder>(*m_db, m_parts.tempMonArea, disks);
  m_temps = std::make_unique<ZrFsTemporaryDirectories>(&m_roots->getRootMap(), data + L"/" + kTempMonArea,
                                                       data + L"/" + kTempMappedFolders, disks);
  ZrFsCloudMoverContext mover;
  mover.db = m_db.get();
  mover.session = &session;
  mover.temps = m_temps.get();
  mover.watcher = m_watcher.get();
  mover.watch = &m_watcher->context();
  mover.retries = m_retryRequests.get();
  mover.downloads = m_downloadScheduling.get();
  mover.storage = m_options.storage;
  mover.disks = disks;
  // Into the engine's own file cache, the one its downloads come from: the
  // group read from the engine's volume is saved back there.
  mover.moveToCache = [cache](const std::wstring& key, ZrFileGroup& group, const std::wstring& cacheName,
                              const ZrPath& source) { return cache->moveToCache(key, group, cacheName, source); };
  mover.saveGroup = [this](ZrFileGroup& group) { return m_query->saveToLocalVolume(group); };
  mover.clearLocalCopyMarks = [](const std::wstring& key, ZrFileGroup& group) {
    ZrFsSyncUtil::clearLocalCopies(key, group);
  };
  mover.markLocalCopyNotReleased = [this](const std::wstring& key, const ZrDsId& id) {
    return m_util->markFileInfoLocalCopyNotReleased(id, key);
  };
  m_cloudMover = std::make_unique<ZrFsCloudMoverJobs>(std::move(mover));
  ZrFsLocalPathsContext local;
  local.db = m_db.get();
  local.query = m_query.get();
  local.watcher = m_watcher.get();
  local.downloads = m_downloadScheduling.get();
  local.storage = m_options.storage;
  local.disks = disks;
  local.tempMonArea = data + L"/" + kTempMonArea;
  local.tempMappedFolders = data + L"/" + kTempMappedFolders;
  m_localPaths = std::make_unique<ZrFsLocalPaths>(std::move(local));
  m_parts.cloudMover = m_cloudMover.get();
  m_parts.content = m_localPaths.get();
  m_engine = std::make_unique<ZrFsSyncEngine>(m_parts);
  m_localFolders = std::make_unique<ZrFsLocalFolders>(m_parts);
  m_facade->setEngine(m_engine.get());
  m_query->setRemoteChangeHandler(m_engine.get());

  ZrFsReconcileContext reconcile;
  reconcile.db = m_db.get();
  reconcile.handlers = m_facade.get();
  reconcile.dispatcher = m_engine.get();
  reconcile.addMergedFolder = [this](const ZrDsId& id) { m_engine->addMergedFolder(id); };
  reconcile.cloudMover = m_parts.cloudMover;
  reconcile.retries = m_parts.retries;
  reconcile.scanner = m_scanner.get();
  reconcile.session = &session;
  reconcile.roots = &m_roots->getRootMap();
  reconcile.reconcileChid = [this] { return getReconcileChid(); };
  reconcile.disks = disks;
  // The volumes whose names match without regard to case are the FAT and
  // exFAT ones, which make their inode numbers up at each mount; one whose
  // file-system type is not known yet is not compared by file id.
  reconcile.stableFileIds = [](int32_t alias) {
    return ZrFsCasePolicy::isKnown(alias) && !ZrFsCasePolicy::isCaseInsensitive(alias);
  };
  reconcile.foundMove = [this](const ZrFsFilePath& from, const ZrFsFilePath& to) {
    m_watcher->followFoundMove(from, to);
  };
  m_reconciler = std::make_unique<ZrFsEngineReconciliator>(reconcile);
  m_reconciliation->setTarget(m_options.reconciliator != nullptr ? m_options.reconciliator : m_reconciler.get());
  m_fsPool->setNumThreads(1);
  m_fsPool->setStackBytes(kFsPoolStackBytes);
}

ZrFsManager::~ZrFsManager() {
  stop();
  m_reconciliation->setTarget(nullptr);
  m_reconciler.reset();
  m_facade->setEngine(nullptr);
  m_localFolders.reset();
  m_engine.reset();
  m_localPaths.reset();
  m_cloudMover.reset();
  m_temps.reset();
  m_localFiles.reset();
  m_downloadScheduling.reset();
  m_lockedFileMessages.reset();
  m_ownFileCache.reset();
  m_rootChanges.reset();
  m_roots.reset();
  m_retryRequests.reset();
  m_util.reset();
  m_makers.reset();
  m_db.reset();
  m_chids.reset();
  m_exclusions.reset();
  m_watcher.reset();
  m_scanner.reset();
  m_facade.reset();
  m_publisher.reset();
  if (!aliasTableFile().empty()) ZrFsFilePath::diskManager(m_options.disks).dropAliasTable(aliasTableFile());
}

std::wstring ZrFsManager::aliasTableFile() const {
  if (m_options.dataDirectory.empty()) return std::wstring();
  return m_options.dataDirectory + L"/" + ZrFsVolumeAliasTable::kFileName;
}

bool ZrFsManager::initializeDatabase() {
  if (!m_db->initialize()) return false;
  // The stored change id: this run's passes go on above it.
  ZrFsReconcileChid stored;
  if (stored.loadFromFsdb(*m_db)) {
    ZrMutexLock lock(m_reconcileLock);
    if (stored.getChid() > m_reconcileChid) m_reconcileChid = stored.getChid();
  }
  return true;
}

void ZrFsManager::setUiMessagePublisher(ZrUiMessagePublisher* publisher) { m_publisher->set(publisher); }

ZrFsLocalFileFinder& ZrFsManager::getLocalFileFinder() { return *m_localFiles; }

void ZrFsManager::setLocalWorkspaceId(const ZrDsId& id) {
  ZrMutexLock lock(m_workspaceLock);
  m_localWorkspaceId = id;
}

ZrDsId ZrFsManager::getLocalWorkspaceId() {
  ZrMutexLock lock(m_workspaceLock);
  return m_localWorkspaceId;
}

void ZrFsManager::incrementReconcileChid() {
  uint64_t value = 0;
  {
    ZrMutexLock lock(m_reconcileLock);
    value = ++m_reconcileChid;
  }
  if (!m_db->isOpen()) return;
  // Written without the lock; a raise that another thread made meanwhile
  // is written again, so the stored value ends as the latest.
  ZrFsReconcileChid stored;
  while (true) {
    stored.setChid(value);
    (void)stored.saveToFsdb(*m_db);
    ZrMutexLock lock(m_reconcileLock);
    if (m_reconcileChid == value) return;
    value = m_reconcileChid;
  }
}

uint64_t ZrFsManager::getReconcileChid() {
  ZrMutexLock lock(m_reconcileLock);
  return m_reconcileChid;
}

void ZrFsManager::start() {
  {
    ZrMutexLock lock(m_readyLock);
    if (m_started || m_stopped) return;
    m_started = true;
  }
  incrementReconcileChid();
  m_fsPool->start();
  m_group->start();
  if (m_options.host != nullptr) {
    m_options.host->waitForInitialWipeCheck(kWipeCheckLimit);
    if (m_options.host->isWiping()) {
      ZR_LOG(fsManagerLog(), ZR_LOG_INFO, L"Fs manager not started intentionally");
      finishStart(false);
      return;
    }
  }
  {
    ZrMutexLock lock(m_readyLock);
    m_start = std::make_unique<StartContext>(ZrThreadTaskManager::getDefault(), m_fsPool.get());
  }
  schedule(false, &ZrFsManager::startComponents);
}

void ZrFsManager::schedule(bool onFsPool, void (ZrFsManager::*step)(), int32_t delaySeconds) {
  ZrMutexLock lock(m_readyLock);
  if (m_start == nullptr) return;
  ZrTaskGroup* group = onFsPool ? m_start->onFs.get() : m_start->onDefault.get();
  ZrClosureTask::post(
      group, [this, step] { (this->*step)(); }, ACE_Time_Value(delaySeconds > 0 ? delaySeconds : 0));
}

void ZrFsManager::startComponents() {
  ZrFsDiskManager& disks = ZrFsFilePath::diskManager(m_options.disks);
  if (disks.getDuplicateVolumeCount() != 0) {
    if (m_publisher->get() != nullptr) {
      std::multimap<std::wstring, std::wstring> pairs;
      disks.getDuplicateVolumes(pairs);
      if (!pairs.empty()) m_publisher->showVolumeIdConflictMessage(pairs.begin()->first, pairs.begin()->second);
    }
    finishStart(false);
    return;
  }
  ZR_LOG(fsManagerLog(), ZR_LOG_INFO, L"Opening query manager sessions");
  m_query->openSessions();
  ZR_LOG(fsManagerLog(), ZR_LOG_INFO, L"Starting roots manager");
  m_roots->start();
  ZR_LOG(fsManagerLog(), ZR_LOG_INFO, L"Starting upload queue");
  m_uploads->start();
  ZR_LOG(fsManagerLog(), ZR_LOG_INFO, L"Starting watcher");
  m_watcher->start();
  m_localPaths->initTempMonArea();
  m_localPaths->initTempMappedFoldersArea();
  m_localPaths->initAppDataVolume();
  ZR_LOG(fsManagerLog(), ZR_LOG_INFO, L"Executing root folder query");
  m_query->executeRootsQuery();
  ZR_LOG(fsManagerLog(), ZR_LOG_INFO, L"Executing temp mon query");
  m_query->executeTempMonQuery();
  schedule(true, &ZrFsManager::startSyncManager);
}

void ZrFsManager::startSyncManager() {
  ZR_LOG(fsManagerLog(), ZR_LOG_INFO, L"Starting sync manager");
  if (m_options.host != nullptr) m_options.host->manualStart();
  m_localPaths->cleanTempMonArea();
  schedule(false, &ZrFsManager::openQueries);
}

void ZrFsManager::openQueries() {
  ZR_LOG(fsManagerLog(), ZR_LOG_INFO, L"Opening queries");
  try {
    m_query->openQueries();
  } catch (const ZrDatastoreException&) {
    // Logged where it was thrown: without its change-id record the engine
    // stays down in this process. What step 1 started takes no local
    // change and no root in any more: without the live queries nothing of
    // the datastore would come down to the disk, while the disk's changes
    // went up.
    m_roots->stop();
    m_watcher->stop();
    finishStart(false);
    return;
  }
  m_autoLinker = std::make_unique<ZrAutoLinker>(*m_query, [this] { return getLocalWorkspaceId(); });
  m_autoLinker->start();
  const int32_t delay = m_options.reconcileDelaySeconds;
  if (delay <= 0) {
    ZR_LOG(fsManagerLog(), ZR_LOG_INFO, L"Reconciliation delay is disabled");
  } else {
    ZR_LOG(fsManagerLog(), ZR_LOG_INFO, L"Reconciliation delay is enabled; delaying for " << delay << L" seconds");
  }
  ZR_LOG(fsManagerLog(), ZR_LOG_INFO, L"Scheduling reconciliation");
  schedule(true, &ZrFsManager::beginReconciliation, delay);
}

void ZrFsManager::beginReconciliation() {
  ZR_LOG(fsManagerLog(), ZR_LOG_INFO, L"Beginning reconciliation");
  m_scanner->requestUnreconciledQuery();
  m_scanner->start();
  finishStart(true);
}

void ZrFsManager::finishStart(bool ready) {
  ZrMutexLock lock(m_readyLock);
  m_ended = true;
  m_ready = ready;
  m_readyChanged.notify_all();
}

bool ZrFsManager::waitUntilReady(std::chrono::milliseconds limit) {
  ZrMutexLock lock(m_readyLock);
  m_readyChanged.wait_for(lock.unique(), limit, [this]() ZR_NO_THREAD_SAFETY_ANALYSIS { return m_ended; });
  return m_ready;
}

bool ZrFsManager::isHeldBack() {
  ZrMutexLock lock(m_readyLock);
  return m_ended && !m_ready;
}

void ZrFsManager::stop() {
  std::unique_ptr<StartContext> start;
  {
    ZrMutexLock lock(m_readyLock);
    if (m_stopped) return;
    m_stopped = true;
    start = std::move(m_start);
    m_ended = true;
    m_readyChanged.notify_all();
  }
  // The steps not run yet are dropped; a running one is waited for.
  if (start != nullptr) {
    start->onDefault->stop();
    start->onFs->stop();
  }
  m_autoLinker.reset();
  m_query->stop();
  m_roots->stop();
  m_group->stop();
  // The watched volumes stop handing changes on before the "fs" pool
  // stops: that stop runs what is queued on it, and the volumes would go on
  // queueing their backlog; a folder being scanned stops handing on its
  // entries. What was not handled is found by the next start's
  // reconciliation.
  m_watcher->stop();
  m_scanner->stop();
  // Nothing of the engine runs on "fs" from here on; the download
  // listener's callbacks on the default pool end with it.
  m_fsPool->stop();
  m_downloads.reset();
  m_uploads.reset();
  m_retries.reset();
  // The live query's threads end with the query manager.
  m_query.reset();
}

void ZrFsManager::audit(ZrAuditDump& dump) {
  dump.startElement(L"fsmanager");
  dump.writeAttribute(L"workspace", getLocalWorkspaceId().getPath());
  m_watcher->dump(dump);
  m_scanner->dump(dump);
  m_chids->audit(dump);
  if (m_retries != nullptr) m_retries->dump(dump);
  if (m_downloads != nullptr) m_downloads->dump(dump);
  if (m_uploads != nullptr) m_uploads->audit(dump);
  m_roots->audit(dump);
  dump.endElement();
}

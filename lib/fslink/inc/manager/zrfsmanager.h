#pragma once
// ZrFsManager: owns the local file-system sync engine and every component
// of it: the one-thread "fs" pool, the sync engine (ZrFsSyncEngine) and the
// facade its neighbours hold of it, the watcher and the scanner, the
// engine's database ("fslink.db"), the change-id manager, the query
// manager, the datastore helpers, the roots manager, the sync retry
// manager, the download listener with its file cache, the upload queue and
// the sync storage provider's answer over the database; and brings them up
// in a fixed order over four steps on the default and "fs" pools:
//   start      the reconciliation change id raised, the "fs" pool started,
//              the wipe manager's first check awaited (bounded); a wipe in
//              progress ends the start here
//   step 1     (default pool) duplicate volume ids end the start; else the
//              query sessions, the roots manager, the upload queue, the
//              watcher, the roots and temp-monitored queries
//   step 2     ("fs" pool) the sync manager's manual start
//   step 3     (default pool) the live queries and the auto-linker, then
//              reconciliation is scheduled after the configured delay
//   step 4     ("fs" pool) a reconciliation pass queued with the scanner,
//              and the scanner started
// stop undoes it in reverse: the queries and the roots stop, the "fs" pool
// is joined, then the download listener, the upload queue, the retry
// manager and the query manager are destroyed and the watcher's monitors
// stopped, so that no thread of the engine runs afterwards.
//
// Before anything else the manager hands the disk manager the table of
// volume aliases kept in the data directory ("fslink.aliases", beside
// "fslink.db"), so every volume keeps the alias its records were stored
// under (ZrFsDiskManager says why Linux needs it); the manager's owner
// starts the mount watching after the manager is made.
//
// Step 1 also makes and watches the two application-data areas under the
// data directory. The cloud mover takes graveyard folders and files out of
// the synced tree into the file cache; content adoption takes a local file
// as a version's copy only when its contents hash to the version's;
// reconciliation (ZrFsEngineReconciliator, unless the options give another)
// compares what the scanner finds with the records. Parts of the engine not
// built yet have their places kept: the temp monitored area is not cleaned
// at start; there is no cache cleaner or platform event manager, so the
// handlers log and skip what would use them. Logger "fs.sync.ZrFsManager",
// all lines at info.
//
// Thread safety: start and stop belong to the owner (one thread); the
// steps run one after another, each scheduling the next at its end. The
// reconciliation change id ("?recochid" in the database, read when the
// database opens, written after each raise without the lock) is guarded by
// its lock; readiness by the ready lock. The publisher is held atomically and may be set at any time.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>

#include "dsid/zrdsid.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "sync/zrfssynccontext.h"

class ZrAuditDump;
class ZrAutoLinker;
class ZrClientChidManager;
class ZrFileGroupMakerRegistry;
class ZrFsCloudMoverJobs;
class ZrFsDb;
class ZrFsDbLocalFileFinder;
class ZrFsDiskManager;
class ZrFsDownloadFileCache;
class ZrFsDownloadListener;
class ZrFsEngineFacade;
class ZrFsEngineReconciliator;
class ZrFsLocalFileFinder;
class ZrFsLocalFolders;
class ZrFsLocalPaths;
class ZrFsQueryManager;
class ZrFsReconciliator;
class ZrFsRootsManager;
class ZrFsRootsManagerChanges;
class ZrFsScanner;
class ZrFsStartHost;
class ZrFsSyncEngine;
class ZrFsSyncRetryManager;
class ZrFsSyncUtil;
class ZrFsTemporaryDirectories;
class ZrFsUploadQueue;
class ZrFsWatcher;
class ZrLoginManager;
class ZrStorageManager;
class ZrTaskGroup;
class ZrThreadTaskManager;
class ZrUiMessagePublisher;
class ZrVolume;

class ZrFsManager {
 public:
  static constexpr wchar_t kPoolName[] = L"fs";
  // The longest the start waits for the wipe manager's first check.
  static constexpr std::chrono::milliseconds kWipeCheckLimit{60'000};
  // The application-data areas under the data directory.
  static constexpr wchar_t kTempMonArea[] = L"temp_mon_area";
  static constexpr wchar_t kTempMappedFolders[] = L"tempmappedfolders";

  struct Options {
    std::wstring dataDirectory;
    int32_t reconcileDelaySeconds = 0;
    // Not owned; each outlives the manager. Null volume, logins, storage:
    // the process's volume manager, login manager and storage manager; null
    // file cache: the process's file cache manager behind the sync storage
    // provider.
    ZrVolume* volume = nullptr;
    ZrLoginManager* logins = nullptr;
    ZrFsDiskManager* disks = nullptr;
    ZrFsStartHost* host = nullptr;
    ZrStorageManager* storage = nullptr;
    ZrFsDownloadFileCache* fileCache = nullptr;
    // What the scanner hands each scanned entry and its passes to instead
    // of the engine's own reconciliation (tests); null: the engine's.
    ZrFsReconciliator* reconciliator = nullptr;
  };

  explicit ZrFsManager(const Options& options);
  // stop, then the components in reverse order of construction.
  ~ZrFsManager();
  ZrFsManager(const ZrFsManager&) = delete;
  ZrFsManager& operator=(const ZrFsManager&) = delete;

  // Opens "fslink.db"; false when it is not open.
  bool initializeDatabase();
  void setLocalWorkspaceId(const ZrDsId& id) ZR_EXCLUDES(m_workspaceLock);
  ZrDsId getLocalWorkspaceId() ZR_EXCLUDES(m_workspaceLock);
  // The publisher of the user's messages, for every part of the engine
  // (null: none).
  void setUiMessagePublisher(ZrUiMessagePublisher* publisher);

  // Returns once the first steps are posted; the rest runs on the pools.
  void start() ZR_EXCLUDES(m_readyLock);
  // Blocks until the start ended: reconciliation began (true), or the
  // start was held back or stopped (false), or the limit passed (false).
  bool waitUntilReady(std::chrono::milliseconds limit) ZR_EXCLUDES(m_readyLock);
  bool isHeldBack() ZR_EXCLUDES(m_readyLock);
  // Undoes the start in reverse; no thread of the manager runs afterwards.
  // The query manager, the upload queue, the download listener and the
  // retry manager are gone then (their accessors must not be used).
  void stop() ZR_EXCLUDES(m_readyLock);

  void incrementReconcileChid() ZR_EXCLUDES(m_reconcileLock);
  uint64_t getReconcileChid() ZR_EXCLUDES(m_reconcileLock);

  // Element "fsmanager" ("workspace"), with the watcher's, the scanner's,
  // the change-id manager's, the retry manager's, the download listener's,
  // the upload queue's and the roots manager's elements.
  void audit(ZrAuditDump& dump);

  ZrThreadTaskManager& getFsPool() { return *m_fsPool; }
  ZrFsWatcher& getWatcher() { return *m_watcher; }
  ZrFsScanner& getScanner() { return *m_scanner; }
  ZrFsDb& getDb() { return *m_db; }
  ZrFsRootsManager& getRootsManager() { return *m_roots; }
  ZrClientChidManager& getChidManager() { return *m_chids; }
  ZrFsQueryManager& getQueryManager() { return *m_query; }
  ZrFsSyncEngine& getSyncEngine() { return *m_engine; }
  // The local folders of cloud folders without a mapping of their own.
  ZrFsLocalFolders& getLocalFolders() { return *m_localFolders; }
  ZrFsUploadQueue& getUploadQueue() { return *m_uploads; }
  ZrFsDownloadListener& getDownloadListener() { return *m_downloads; }
  ZrFsSyncRetryManager& getRetryManager() { return *m_retries; }
  // The cloud mover as the engine's handlers reach it.
  ZrFsCloudMoves& getCloudMover() { return *m_parts.cloudMover; }
  // The engine's answer to the sync storage provider "FsSync", which the
  // client's datastore gives it (setSyncEngine) after making the manager.
  ZrFsLocalFileFinder& getLocalFileFinder();

 private:
  struct StartContext;
  class WatcherExclusions;
  class Reconciliation;
  class PublisherRelay;
  class DownloadScheduling;
  class RetryRequests;
  class LockedFileMessages;

  // The table of volume aliases in the data directory; empty without one.
  std::wstring aliasTableFile() const;
  void schedule(bool onFsPool, void (ZrFsManager::*step)(), int32_t delaySeconds = 0) ZR_EXCLUDES(m_readyLock);
  void startComponents();
  void startSyncManager();
  void openQueries();
  void beginReconciliation();
  // The start ended: ready when reconciliation began.
  void finishStart(bool ready) ZR_EXCLUDES(m_readyLock);

  const Options m_options;
  ZrMutex m_workspaceLock;
  ZrDsId m_localWorkspaceId ZR_GUARDED_BY(m_workspaceLock);
  const std::unique_ptr<ZrThreadTaskManager> m_fsPool;
  const std::unique_ptr<ZrTaskGroup> m_group;
  // What the engine and its facade are given; filled as the components are
  // made, complete before start.
  ZrFsSyncContext m_parts;
  std::unique_ptr<PublisherRelay> m_publisher;
  std::unique_ptr<ZrFsEngineFacade> m_facade;
  std::unique_ptr<ZrFsScanner> m_scanner;
  std::unique_ptr<ZrFsWatcher> m_watcher;
  std::unique_ptr<WatcherExclusions> m_exclusions;
  std::unique_ptr<ZrClientChidManager> m_chids;
  std::unique_ptr<ZrFsDb> m_db;
  std::unique_ptr<ZrFsQueryManager> m_query;
  std::unique_ptr<ZrFileGroupMakerRegistry> m_makers;
  std::unique_ptr<ZrFsSyncUtil> m_util;
  std::unique_ptr<ZrFsSyncRetryManager> m_retries;
  std::unique_ptr<RetryRequests> m_retryRequests;
  std::unique_ptr<ZrFsRootsManager> m_roots;
  std::unique_ptr<ZrFsRootsManagerChanges> m_rootChanges;
  std::unique_ptr<ZrFsDownloadFileCache> m_ownFileCache;
  std::unique_ptr<LockedFileMessages> m_lockedFileMessages;
  std::unique_ptr<ZrFsDownloadListener> m_downloads;
  std::unique_ptr<DownloadScheduling> m_downloadScheduling;
  std::unique_ptr<ZrFsUploadQueue> m_uploads;
  std::unique_ptr<ZrFsDbLocalFileFinder> m_localFiles;
  std::unique_ptr<ZrFsTemporaryDirectories> m_temps;
  std::unique_ptr<ZrFsCloudMoverJobs> m_cloudMover;
  std::unique_ptr<ZrFsLocalPaths> m_localPaths;
  std::unique_ptr<ZrFsSyncEngine> m_engine;
  std::unique_ptr<ZrFsLocalFolders> m_localFolders;
  // The engine's reconciliation, and the scanner's forwarder to it (owned
  // by the scanner).
  std::unique_ptr<ZrFsEngineReconciliator> m_reconciler;
  Reconciliation* m_reconciliation = nullptr;
  // Made when the live queries open; goes before the queries stop.
  std::unique_ptr<ZrAutoLinker> m_autoLinker;

  ZrMutex m_reconcileLock;
  uint64_t m_reconcileChid ZR_GUARDED_BY(m_reconcileLock) = 0;

  ZrMutex m_readyLock;
  std::condition_variable m_readyChanged;
  std::unique_ptr<StartContext> m_start ZR_GUARDED_BY(m_readyLock);
  bool m_started ZR_GUARDED_BY(m_readyLock) = false;
  bool m_ended ZR_GUARDED_BY(m_readyLock) = false;
  bool m_ready ZR_GUARDED_BY(m_readyLock) = false;
  bool m_stopped ZR_GUARDED_BY(m_readyLock) = false;
};

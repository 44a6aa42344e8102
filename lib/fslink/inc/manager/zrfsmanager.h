#pragma once
// ZrFsManager: owns the local file-system sync engine: the one-thread "fs"
// pool, the watcher, the engine's database ("fslink.db"), the roots
// manager, the client change-id manager and the query manager, and brings
// them up in a fixed order over four steps on the default and "fs" pools:
//   start      the reconciliation change id raised, the "fs" pool started,
//              the wipe manager's first check awaited (bounded); a wipe in
//              progress ends the start here
//   step 1     (default pool) duplicate volume ids end the start; else the
//              query sessions, the roots manager, the watcher, the roots
//              and temp-monitored queries
//   step 2     ("fs" pool) the sync manager's manual start
//   step 3     (default pool) the live queries and the auto-linker, then
//              reconciliation is scheduled after the configured delay
//   step 4     ("fs" pool) the reconciliation pass
// stop undoes it in reverse and joins every thread the manager started.
//
// The sync engine's own handlers, the upload queue, the retry manager, the
// download listener, the scanner and the temp areas come with later parts
// of the engine; the start leaves their places out. Logger
// "fs.sync.ZrFsManager", all lines at info.
//
// Thread safety: start and stop belong to the owner (one thread); the
// steps run one after another, each scheduling the next at its end. The
// reconciliation change id is guarded by its lock; readiness by the ready
// lock.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>

#include "dsid/zrdsid.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"

class ZrAuditDump;
class ZrAutoLinker;
class ZrClientChidManager;
class ZrFsDb;
class ZrFsDiskManager;
class ZrFsEngineServices;
class ZrFsQueryManager;
class ZrFsReconciliator;
class ZrFsRootsManager;
class ZrFsScanScheduler;
class ZrFsStartHost;
class ZrFsWatcher;
class ZrFsWatcherListener;
class ZrLoginManager;
class ZrTaskGroup;
class ZrThreadTaskManager;
class ZrUiMessagePublisher;
class ZrVolume;

class ZrFsManager {
 public:
  static constexpr wchar_t kPoolName[] = L"fs";
  // The longest the start waits for the wipe manager's first check.
  static constexpr std::chrono::milliseconds kWipeCheckLimit{60'000};

  struct Options {
    std::wstring dataDirectory;
    int32_t reconcileDelaySeconds = 0;
    // Not owned; each outlives the manager. Null volume and logins: the
    // process's volume manager and login manager.
    ZrVolume* volume = nullptr;
    ZrLoginManager* logins = nullptr;
    ZrFsDiskManager* disks = nullptr;
    ZrFsStartHost* host = nullptr;
    ZrFsReconciliator* reconciliator = nullptr;
    // The engine's handlers of local changes and its look-ups, and the
    // scanner, for the watcher.
    ZrFsWatcherListener* watcherListener = nullptr;
    ZrFsEngineServices* engineServices = nullptr;
    ZrFsScanScheduler* scanner = nullptr;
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
  // The publisher of the user's messages, for the manager and the roots
  // manager; before start.
  void setUiMessagePublisher(ZrUiMessagePublisher* publisher);

  // Returns once the first steps are posted; the rest runs on the pools.
  void start() ZR_EXCLUDES(m_readyLock);
  // Blocks until the start ended: reconciliation began (true), or the
  // start was held back or stopped (false), or the limit passed (false).
  bool waitUntilReady(std::chrono::milliseconds limit) ZR_EXCLUDES(m_readyLock);
  bool isHeldBack() ZR_EXCLUDES(m_readyLock);
  // Undoes the start in reverse; no thread of the manager runs afterwards.
  void stop() ZR_EXCLUDES(m_readyLock);

  void incrementReconcileChid() ZR_EXCLUDES(m_reconcileLock);
  uint64_t getReconcileChid() ZR_EXCLUDES(m_reconcileLock);

  // Element "fsmanager" ("workspace"), with the watcher's, the change-id
  // manager's and the roots manager's elements.
  void audit(ZrAuditDump& dump);

  ZrThreadTaskManager& getFsPool() { return *m_fsPool; }
  ZrFsWatcher& getWatcher() { return *m_watcher; }
  ZrFsDb& getDb() { return *m_db; }
  ZrFsRootsManager& getRootsManager() { return *m_roots; }
  ZrClientChidManager& getChidManager() { return *m_chids; }
  ZrFsQueryManager& getQueryManager() { return *m_query; }

 private:
  struct StartContext;
  class WatcherExclusions;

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
  std::unique_ptr<ZrFsWatcher> m_watcher;
  std::unique_ptr<WatcherExclusions> m_exclusions;
  std::unique_ptr<ZrClientChidManager> m_chids;
  std::unique_ptr<ZrFsQueryManager> m_query;
  std::unique_ptr<ZrFsRootsManager> m_roots;
  std::unique_ptr<ZrFsDb> m_db;
  // Made when the live queries open; goes before the queries stop.
  std::unique_ptr<ZrAutoLinker> m_autoLinker;
  ZrUiMessagePublisher* m_publisher = nullptr;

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

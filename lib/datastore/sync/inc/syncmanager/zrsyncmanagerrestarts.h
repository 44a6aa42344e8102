#pragma once
// ZrSyncManagerRestarts: when the sync manager may replicate and how it
// comes back after trouble.
// - The sync-counter check, run by the manager's start until it has decided
//   once in the process: a replica whose client sync counter is behind the
//   service's counter for this computer never syncs; otherwise both counters
//   advance in step.
// - Delayed restarts of one path: of the whole manager for the user's
//   working path, else of that path's sync set; at most one restart is
//   scheduled per path, and none of another path while the working path's
//   is.
// - The triggers: an opening message channel starts the main and public
//   sets, a closing one or a changed password restarts the working path.
//
// Owned by ZrSyncManager, which forwards its restart, channel and login
// calls here.
//
// Thread safety: every public operation may be called from any thread. The
// state is guarded by the manager's m_lock; the sync sets are reached
// through the manager's m_syncSetLock (taken before m_lock). No lock is held
// while the service's counter is awaited or while a set or the manager
// starts or stops. The ...Locked operations are for the manager, which
// calls them with its m_lock held.

#include <cstdint>
#include <map>
#include <memory>

#include "dsid/zrdsid.h"
#include "platform/zrthreadannotations.h"
#include "syncmanager/zrsyncmanager.h"

class ZrAuditDump;
class ZrIncrCounterIfEqualChannel;
class ZrSyncSet;

class ZrSyncManagerRestarts {
 public:
  explicit ZrSyncManagerRestarts(ZrSyncManager& manager);
  ZrSyncManagerRestarts(const ZrSyncManagerRestarts&) = delete;
  ZrSyncManagerRestarts& operator=(const ZrSyncManagerRestarts&) = delete;
  ~ZrSyncManagerRestarts();

  // ---- Sync counters ----
  // Whether this replica may sync; decided once per process.
  bool checkSyncCounters() ZR_EXCLUDES(m_manager.m_syncSetLock, m_manager.m_lock);
  // Tells the login manager that sync is not allowed.
  void reportSyncNotAllowed();

  // ---- Restarts ----
  void restartWithDelay(const ZrDsId& path, uint32_t delaySeconds) ZR_EXCLUDES(m_manager.m_lock);
  void restartWorkingPath() ZR_EXCLUDES(m_manager.m_lock);
  bool isRestartScheduled(const ZrDsId& path) ZR_EXCLUDES(m_manager.m_lock);

  // ---- Triggers ----
  void channelStatusChanged(int32_t state) ZR_EXCLUDES(m_manager.m_syncSetLock, m_manager.m_lock);
  void loginStatusUpdate(int32_t status) ZR_EXCLUDES(m_manager.m_lock);

  // ---- For the manager, with its m_lock held ----
  // The channel of the service's counter, made when the lifecycle starts.
  void makeCounterChannelLocked();
  void dropCounterChannelLocked();
  // The scheduled restarts, as attributes of the manager's element.
  void auditLocked(ZrAuditDump& dump);

 private:
  // Runs a scheduled restart of the path.
  void restart(const ZrDsId& path) ZR_EXCLUDES(m_manager.m_syncSetLock, m_manager.m_lock);
  void stopSyncSet(const ZrDsId& path) ZR_EXCLUDES(m_manager.m_syncSetLock, m_manager.m_lock);
  void startSyncSet(const ZrDsId& path) ZR_EXCLUDES(m_manager.m_syncSetLock, m_manager.m_lock);
  // The set of the path's bucket while the manager runs; null otherwise.
  std::shared_ptr<ZrSyncSet> holdSyncSetWhileRunning(const ZrDsId& path)
      ZR_EXCLUDES(m_manager.m_syncSetLock, m_manager.m_lock);
  void onFileChannelConnected() ZR_EXCLUDES(m_manager.m_syncSetLock, m_manager.m_lock);

  // Counter helpers; each takes m_lock only to read what it needs.
  ZrDsId clientCounterDsId() ZR_EXCLUDES(m_manager.m_lock);
  ZrDsId serverCounterDsId() ZR_EXCLUDES(m_manager.m_lock);
  uint64_t getClientSyncCounter();
  uint64_t incrementClientSyncCounter();
  uint64_t getServerSyncCounter();
  uint64_t incrServerSyncCounterIfEqual(uint64_t expected);
  void closeCounterChannel() ZR_EXCLUDES(m_manager.m_lock);

  ZrSyncManager& m_manager;

  std::map<ZrPath, bool> m_restartScheduled ZR_GUARDED_BY(m_manager.m_lock);
  std::shared_ptr<ZrIncrCounterIfEqualChannel> m_counterChannel ZR_GUARDED_BY(m_manager.m_lock);
};

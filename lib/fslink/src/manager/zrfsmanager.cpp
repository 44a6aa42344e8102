#include "manager/zrfsmanager.h"

#include <map>
#include <utility>

#include "audit/zrauditdump.h"
#include "autolink/zrautolinker.h"
#include "chid/zrclientchidmanager.h"
#include "disk/zrfsdiskmanager.h"
#include "engine/zrfsreconciliator.h"
#include "engine/zruimessagepublisher.h"
#include "exception/zrexception.h"
#include "fsdb/zrfsdb.h"
#include "fspath/zrfsexclusionsource.h"
#include "fspath/zrfsfilepath.h"
#include "fspath/zrfslocalexclusionset.h"
#include "log/zrlog.h"
#include "manager/zrfsstarthost.h"
#include "query/zrfsquerycontext.h"
#include "query/zrfsquerymanager.h"
#include "roots/zrfsrootsmanager.h"
#include "task/zrclosuretask.h"
#include "task/zrtaskgroup.h"
#include "task/zrthreadtaskmanager.h"
#include "util/zrpath.h"
#include "watch/zrfswatchcontext.h"
#include "watch/zrfswatcher.h"

namespace {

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

ZrFsManager::ZrFsManager(const Options& options)
    : m_options(options),
      m_fsPool(std::make_unique<ZrThreadTaskManager>(kPoolName)),
      m_group(std::make_unique<ZrTaskGroup>(m_fsPool.get(), true)) {
  m_watcher = std::make_unique<ZrFsWatcher>(ZrFsWatchContext{m_options.watcherListener, m_options.engineServices,
                                                             m_options.scanner, m_fsPool.get(), m_options.disks});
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

  ZrFsRootsContext roots;
  roots.fsPool = m_fsPool.get();
  roots.query = m_query.get();
  roots.db = m_db.get();
  roots.watcher = m_watcher.get();
  roots.scanner = m_options.scanner;
  roots.disks = m_options.disks;
  roots.localWorkspaceId = [this] { return getLocalWorkspaceId(); };
  roots.engine = m_options.watcherListener;
  roots.incrementReconcileChid = [this] { incrementReconcileChid(); };
  m_roots = std::make_unique<ZrFsRootsManager>(roots);
  m_query->setRootHandler(m_roots.get());
  m_query->setSharedFolderFinder(m_roots.get());
  m_fsPool->setNumThreads(1);
}

ZrFsManager::~ZrFsManager() {
  stop();
  m_roots.reset();
  m_query.reset();
  m_db.reset();
  m_chids.reset();
  m_exclusions.reset();
  m_watcher.reset();
}

bool ZrFsManager::initializeDatabase() { return m_db->initialize(); }

void ZrFsManager::setUiMessagePublisher(ZrUiMessagePublisher* publisher) {
  m_publisher = publisher;
  m_roots->setUiMessagePublisher(publisher);
}

void ZrFsManager::setLocalWorkspaceId(const ZrDsId& id) {
  ZrMutexLock lock(m_workspaceLock);
  m_localWorkspaceId = id;
}

ZrDsId ZrFsManager::getLocalWorkspaceId() {
  ZrMutexLock lock(m_workspaceLock);
  return m_localWorkspaceId;
}

void ZrFsManager::incrementReconcileChid() {
  ZrMutexLock lock(m_reconcileLock);
  ++m_reconcileChid;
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
    if (m_publisher != nullptr) {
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
  ZR_LOG(fsManagerLog(), ZR_LOG_INFO, L"Starting watcher");
  m_watcher->start();
  ZR_LOG(fsManagerLog(), ZR_LOG_INFO, L"Executing root folder query");
  m_query->executeRootsQuery();
  ZR_LOG(fsManagerLog(), ZR_LOG_INFO, L"Executing temp mon query");
  m_query->executeTempMonQuery();
  schedule(true, &ZrFsManager::startSyncManager);
}

void ZrFsManager::startSyncManager() {
  ZR_LOG(fsManagerLog(), ZR_LOG_INFO, L"Starting sync manager");
  if (m_options.host != nullptr) m_options.host->manualStart();
  schedule(false, &ZrFsManager::openQueries);
}

void ZrFsManager::openQueries() {
  ZR_LOG(fsManagerLog(), ZR_LOG_INFO, L"Opening queries");
  try {
    m_query->openQueries();
  } catch (const ZrDatastoreException&) {
    // Logged where it was thrown: without its change-id record the engine
    // stays down in this process.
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
  if (m_options.reconciliator != nullptr) m_options.reconciliator->queryUnreconciledFiles();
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
  m_fsPool->stop();
}

void ZrFsManager::audit(ZrAuditDump& dump) {
  dump.startElement(L"fsmanager");
  dump.writeAttribute(L"workspace", getLocalWorkspaceId().getPath());
  m_watcher->dump(dump);
  m_chids->audit(dump);
  m_roots->audit(dump);
  dump.endElement();
}

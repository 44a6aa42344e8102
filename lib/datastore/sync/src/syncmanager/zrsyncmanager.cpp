/*
 * Brings sync up and down for the process and ties its parts together: sessions, task pools, the
 * remote volume and the map of sync sets by bucket. The lifecycle start picks the local volume,
 * starts the pools, registers the sets and calls start(), which opens the sessions, connects and
 * checks the counters before sets run. Uploads, downloads, shares and restarts are worked out in
 * helper objects that the methods here forward to. State is guarded by m_lock and the map by
 * m_syncSetLock; where both are taken, m_syncSetLock comes first.
 */
#include "syncmanager/zrsyncmanager.h"

#include <ace/Time_Value.h>
#include <memory>

#include <atomic>
#include <sstream>
#include <utility>
#include <vector>

#include "audit/zrauditdump.h"
#include "config/zrconfigelement.h"
#include "config/zrinvalidconfigexception.h"
#include "diffsync/zrdiffsynclistener.h"
#include "diffsync/zrdiffsyncmanager.h"
#include "dsid/zrdsidmanager.h"
#include "dsobject/zrdatastoreobject.h"
#include "event/zrplatformeventmanager.h"
#include "event/zrplatformevents.h"
#include "exception/zrexception.h"
#include "filechannel/zrfilechannel.h"
#include "filegroup/zrfilegroup.h"
#include "lifecycle/zrlifecyclelistener.h"
#include "localvolume/zrlocalvolume.h"
#include "log/zrlog.h"
#include "login/zrloginmanager.h"
#include "protocol/zrchannelstatuslistener.h"
#include "protocol/zrconnection.h"
#include "query/zrtestop.h"
#include "remotevolume/zrremotevolume.h"
#include "remotevolume/zrvolumerelayclient.h"
#include "session/zrdatastoresession.h"
#include "session/zrvolumemanager.h"
#include "syncmanager/zrbucketsyncset.h"
#include "syncmanager/zrclosedchanneldeleter.h"
#include "syncmanager/zrsyncmanagerdownloads.h"
#include "syncmanager/zrsyncmanagerrestarts.h"
#include "syncmanager/zrsyncmanagershares.h"
#include "syncmanager/zrsyncmanageruploads.h"
#include "syncmanager/zrsyncset.h"
#include "syncmanager/zrsynctests.h"
#include "task/zrclosuretask.h"
#include "task/zrtask.h"
#include "task/zrtaskgroup.h"
#include "task/zrthreadtaskmanager.h"
#include "task/zrweakhandle.h"
#include "transfer/zrclientsyncdownloadfailure.h"
#include "upload/zrclientfailurereportdeleter.h"
#include "upload/zrclientfailurereporterconfigurator.h"
#include "upload/zrclientfailurereportsaver.h"
#include "upload/zrclientfailuresummaryreporter.h"
#include "upload/zrclientfiletransferfailurereporter.h"
#include "upload/zrfileuploadqueue.h"
#include "util/zrclock.h"
#include "util/zrdeadlinesignal.h"
#include "volume/zrvolume.h"

namespace {
namespace zrsm {

std::unique_ptr<ZrThreadTaskManager> smMakePool(const wchar_t* name) {
  return std::make_unique<ZrThreadTaskManager>(name);
}

}  // namespace zrsm
}  // namespace

// The five sessions; shared so that a counter check that runs without the
// manager's locks keeps its sessions alive through a concurrent stop (the
// two on the manager's own remote volume keep the volume too).
struct ZrSyncManager::Sessions {
  std::shared_ptr<ZrDatastoreSession> remote;
  std::shared_ptr<ZrDatastoreSession> remoteBackground;
  std::shared_ptr<ZrDatastoreSession> local;
  std::shared_ptr<ZrDatastoreSession> restart;
  std::shared_ptr<ZrDatastoreSession> execQuery;
};

// Hears the state changes of the manager's channels on the restart pool.
class ZrSyncManager::ChannelListener : public ZrChannelStatusListener {
 public:
  ChannelListener(ZrSyncManager* manager, ZrTaskManager* restartPool)
      : ZrChannelStatusListener(restartPool), m_manager(manager) {}
  // Notifications end here, while m_manager still exists; the base destructor would run only after
  // this part of the object is gone.
  ~ChannelListener() override { stopNotifications(); }
  void channelStatusChanged(int32_t state) override { m_manager->channelStatusChanged(state); }

 private:
  ZrSyncManager* const m_manager;
};

// Hears the end of differential uploads. Its own serial group runs on the
// manager's one-thread pool, so its callbacks never overlap the main
// group's tasks.
class ZrSyncManager::DiffSyncListener : public ZrDiffSyncListener {
 public:
  DiffSyncListener(ZrSyncManager* manager, ZrTaskManager* pool) : ZrDiffSyncListener(pool), m_manager(manager) {}
  void diffSyncComplete(bool success, const ZrDsId& targetPath, const std::wstring& versionKey) override {
    m_manager->m_uploads->onDiffSyncComplete(success, targetPath, versionKey);
  }

 private:
  ZrSyncManager* const m_manager;
};

// The lifecycle manager's handle on the sync manager.
class ZrSyncManager::Lifecycle : public ZrLifecycleListener {
 public:
  explicit Lifecycle(ZrSyncManager* manager) : ZrLifecycleListener(kComponentName), m_manager(manager) {}
  // Empty because the manager's constructor and destructor do the building and taking down; only
  // start and stop have work here.
  void initialize() override {}
  void start() override { m_manager->lifecycleStart(); }
  void stop() override { m_manager->lifecycleStop(); }
  void cleanup() override {}

 private:
  ZrSyncManager* const m_manager;
};

ZrSyncManager* ZrSyncManager::instance() {
  // Made by the first caller (the initialisation is thread-safe), never freed.
  static ZrSyncManager* const s_manager = [] {
    Options options;
    options.registerForConfiguration = true;
    auto* manager = new ZrSyncManager(std::move(options));
    // Without a factory addSyncPath makes no set, so it is installed before the manager is handed
    // out.
    manager->setSyncSetFactory([](ZrSyncHost* host, const ZrDsId& path, uint32_t volumeId, bool isPublic, bool isMain) {
      return std::make_unique<ZrBucketSyncSet>(host, path, volumeId, isPublic, isMain);
    });
    return manager;
  }();
  return s_manager;
}

ZrSyncManager::ZrSyncManager() : ZrSyncManager(Options()) {}

// The base class is initialised first, so options is still whole when registerForConfiguration is
// read and is moved into m_options after that. Members are initialised in the order the class
// declares them, not in the order listed here. The initialisers build on one another (m_options
// before what is drawn from it, pools before their groups, groups before the channel deleter), so
// the declarations must keep that order.
ZrSyncManager::ZrSyncManager(Options options)
    : ZrConfigListener(kComponentName, options.registerForConfiguration),
      m_log(zrGetLogger(L"datastore.sync.manager")),
      m_options(std::move(options)),
      m_loginManager(m_options.loginManager != nullptr ? m_options.loginManager : ZrLoginManager::instance()),
      m_volumeManager(m_options.volumeManager != nullptr ? m_options.volumeManager : ZrVolumeManager::instance()),
      m_taskManager(zrsm::smMakePool(kTaskPoolName)),
      m_remoteBackgroundTaskManager(zrsm::smMakePool(kRemoteBackgroundPoolName)),
      m_ownRestartTaskManager(m_options.restartTaskManager != nullptr ? nullptr : zrsm::smMakePool(kRestartPoolName)),
      m_restartTaskManager(m_options.restartTaskManager != nullptr ? m_options.restartTaskManager
                                                                   : m_ownRestartTaskManager.get()),
      m_backgroundTaskManager(zrsm::smMakePool(kBackgroundPoolName)),
      m_execQueryTaskManager(zrsm::smMakePool(kExecQueryPoolName)),
      m_taskGroup(std::make_unique<ZrTaskGroup>(m_taskManager.get(), true)),
      m_deallocGroup(std::make_unique<ZrTaskGroup>(m_taskManager.get(), true)),
      m_closedChannels(std::make_unique<ZrClosedChannelDeleter>(m_deallocGroup.get(), m_log)),
      m_restartGroup(std::make_unique<ZrTaskGroup>(m_restartTaskManager, true)),
      m_statusGroup(std::make_unique<ZrTaskGroup>(m_restartTaskManager, true)),
      m_backgroundGroup(std::make_unique<ZrTaskGroup>(m_backgroundTaskManager.get(), true)),
      m_lifecycle(std::make_unique<Lifecycle>(this)),
      m_uploadQueue(m_options.uploadQueue != nullptr ? m_options.uploadQueue : ZrFileUploadQueue::instance()),
      m_diffSyncManager(m_options.diffSyncManager != nullptr ? m_options.diffSyncManager
                                                             : ZrDiffSyncManager::instance()),
      m_uploads(std::make_unique<ZrSyncManagerUploads>(
          *this, m_options.idleTaskManager != nullptr ? m_options.idleTaskManager : m_taskManager.get(),
          m_options.makeUploadFailureReporter
              ? m_options.makeUploadFailureReporter()
              : makeFileTransferFailureReporter(kUploadReporterName,
                                                makeFailureReporterParts(ZrThreadTaskManager::getDefault())))),
      m_downloads(std::make_unique<ZrSyncManagerDownloads>(
          *this, m_options.idleTaskManager != nullptr ? m_options.idleTaskManager : m_taskManager.get())),
      m_shares(std::make_unique<ZrSyncManagerShares>(*this)),
      m_restarts(std::make_unique<ZrSyncManagerRestarts>(*this)) {
  m_metaSyncTest = makeMetaSyncTest();
  m_fileSyncTest = makeFileSyncRequiredTest();
  m_pendingTransferTest = makePendingTransferTest();
  // start() opens the sessions with this token, so syncing acts under the sync manager's role and
  // not as the logged-in user.
  m_authToken.setAgentName(kAgentName);
  m_authToken.setUserId(0);
  m_authToken.setRoles(kSyncManagerRole);
  m_channelListener = std::make_unique<ChannelListener>(this, m_restartTaskManager);
  m_diffSyncListener = std::make_unique<DiffSyncListener>(this, m_taskManager.get());
  // A restart pool given in the options is used as it comes, and starting and stopping it is left
  // to its owner. The manager's own has one thread, so restarts, status refreshes and channel
  // changes run one at a time. The other pools wait for lifecycleStart.
  if (m_ownRestartTaskManager) {
    m_ownRestartTaskManager->setNumThreads(1);
    m_ownRestartTaskManager->start();
  }
  m_restartGroup->start();
  m_statusGroup->start();
  m_deallocGroup->start();
}

ZrSyncManager::~ZrSyncManager() {
  {
    ZrRecursiveMutexLock lock(m_lock);
    m_restartEnabled = false;
  }
  // Returns at once when sync is not running, for instance after a lifecycle stop. The steps below
  // run either way, so some groups and pools are stopped a second time.
  stop();
  m_restartGroup->stop();
  m_statusGroup->stop();
  {
    ZrRecursiveMutexLock setLock(m_syncSetLock);
    // stop() leaves the bucket sets in the map for a later start, so they are let go here, while
    // the pools and locks they may use still exist.
    m_syncSets.clear();
  }
  // Closed channels still waiting for their close to finish go with the
  // group's tasks.
  m_deallocGroup->stop();
  m_taskGroup->stop();
  m_uploads->idleGroup().stop();
  m_downloads->idleGroup().stop();
  m_backgroundGroup->stop();
  m_execQueryTaskManager->stop();
  m_remoteBackgroundTaskManager->stop();
  m_taskManager->stop();
  m_backgroundTaskManager->stop();
  // The restart pool is stopped last, and only when the manager owns it.
  if (m_ownRestartTaskManager) m_ownRestartTaskManager->stop();
  // Its pool is stopped: callbacks still queued are dropped, not waited for.
  m_diffSyncListener->cancelPending();
  m_diffSyncListener.reset();
  m_channelListener.reset();
  m_downloads->dropFailureReporter();
  ZrRecursiveMutexLock lock(m_lock);
  m_restarts->dropCounterChannelLocked();
}

ZrLifecycleListener* ZrSyncManager::getLifecycleListener() { return m_lifecycle.get(); }

ZrChannelStatusListener* ZrSyncManager::channelStatusListener() { return m_channelListener.get(); }

ZrDiffSyncListener* ZrSyncManager::diffSyncListener() { return m_diffSyncListener.get(); }

// ---- Configuration ----

void ZrSyncManager::configure(ZrConfigElement* root) {
  if (root == nullptr) return;
  ZrRecursiveMutexLock lock(m_lock);
  const ZrConfigElementPtr publicBucket = root->getChild(kPublicBucketElement, false);
  if (publicBucket) {
    const std::wstring id = publicBucket->getAttribute(L"id", false, L"");
    // An absent or empty id leaves the bucket id, its path and m_publicBucketConfigured as they
    // were.
    if (!id.empty()) {
      m_publicBucketId = publicBucket->getIntAttribute(L"id", true, kNoPublicBucket);
      m_publicBucketConfigured = true;
      setPublicBucketPath();
    }
  }
  ZR_LOG(m_log, ZR_LOG_INFO, L"public bucket path: " << m_publicBucketPath << L", bucket id: " << m_publicBucketId);

  const ZrConfigElementPtr syncManager = root->getChild(kSyncManagerElement, false);
  // Without this element m_configured is not set here, and lifecycleStart then does nothing until
  // setServerAddress has been called.
  if (syncManager) {
    const ZrConfigElementPtr server = syncManager->getChild(kSyncServerElement, true);
    const std::wstring host = server->getAttribute(L"hostname", true);
    const int32_t port = server->getIntAttribute(L"port", true, 0);
    const bool ssl = server->getBoolAttribute(L"ssl", false, false);
    m_serverAddress = ZrServerAddress(host, static_cast<uint16_t>(port), ssl);
    m_configured = true;
    // Goes along with m_configured, here and in setServerAddress.
    m_acceptsTransfers.store(true);
  }
}

void ZrSyncManager::setPublicBucketPath() {
  // The empty path is what makes addPublicBucketSyncer add no set. Both callers hold m_lock, as
  // the path and the id have to change together.
  if (m_publicBucketId == kNoPublicBucket) {
    m_publicBucketPath = ZrDsId();
    return;
  }
  ZrDsIdManager::instance()->getWorkingDsId(m_publicBucketPath, m_publicBucketId);
}

void ZrSyncManager::setPublicBucketId(int32_t bucketId) {
  ZrRecursiveMutexLock lock(m_lock);
  // An id from the configuration wins: with 7 configured, a call with 9 keeps 7 and just works out
  // the path again.
  if (!m_publicBucketConfigured) m_publicBucketId = bucketId;
  setPublicBucketPath();
}

void ZrSyncManager::setServerAddress(const ZrServerAddress& address) {
  ZrRecursiveMutexLock lock(m_lock);
  // The remote volume takes the address when start() connects it, and a file channel when it is
  // connected. A change made while sync runs therefore reaches the channels connected later, not
  // those already open.
  m_serverAddress = address;
  m_configured = true;
  m_acceptsTransfers.store(true);
}

void ZrSyncManager::setSyncSetFactory(SyncSetFactory factory) {
  // Sets already made are not replaced; addSyncPath uses the new factory for the next one.
  ZrRecursiveMutexLock lock(m_lock);
  m_syncSetFactory = std::move(factory);
}

// ---- Lifecycle ----

void ZrSyncManager::lifecycleStart() {
  {
    bool join = false;
    {
      ZrRecursiveMutexLock lock(m_lock);
      if (!m_configured) {
        ZR_LOG(m_log, ZR_LOG_DEBUG2, L"start() - not configured");
        return;
      }
      join = !m_uploadQueueJoined;
      // Marked under the lock before the listener is added, so two overlapping starts cannot both
      // add it. A lifecycle stop leaves the mark set, since the listener stays with the queue.
      m_uploadQueueJoined = true;
    }
    // Without the lock: the upload queue asks this manager under its own.
    if (join) m_uploadQueue->addUploadListener(this);
  }
  // Asked before the locks are taken, so the login manager is not called while they are held. The
  // bucket decides below whether the existing sets can be kept.
  const int32_t userBucket = getUserBucketId();
  bool manualStartReq = false;
  // The sets of another user or replica, let go once the locks are released.
  std::map<int32_t, std::shared_ptr<ZrSyncSet>> dropped;
  {
    // The set lock comes before m_lock, as in start(), stop() and addSyncPath; taking them the
    // other way round could deadlock against those.
    ZrRecursiveMutexLock setLock(m_syncSetLock);
    ZrRecursiveMutexLock lock(m_lock);
    // Looked at again because the lock was released after the first check.
    if (!m_configured) {
      ZR_LOG(m_log, ZR_LOG_DEBUG2, L"start() - not configured");
      return;
    }
    // Looked up once per client: the pointer is kept until lifecycleStop clears it.
    if (m_localVolume == nullptr) {
      try {
        // The cast gives null when the root volume is of another kind, which ends in the same
        // error as no volume at all.
        m_localVolume = dynamic_cast<ZrLocalVolume*>(m_volumeManager->getVolume(ZrDsId(L"/")));
      } catch (const ZrException&) {
        // Nothing mounted at the root: answered below.
      }
    }
    if (m_localVolume == nullptr) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"Cannot configure Sync Manager - no local volume mounted at root path.");
      const ZrInvalidConfigException error(L"no local volume at root", L"default");
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR, error.text());
      // Thrown before the pools are started. The upload listener stays joined, and
      // m_uploadQueueJoined keeps a later start from adding it again.
      throw error;
    }
    m_volumeId = m_localVolume->getVolumeId();
    // The process's next client may work for another user or on another
    // replica: the sets and the buckets' first-pass marks were the earlier
    // one's. Kept, its bucket would be synced with the new user's login.
    // (The lifecycle stop before this start dropped the counter check.)
    const bool sameOwner = userBucket == m_setsBucket && m_volumeId == m_setsVolumeId;
    if (!sameOwner && (m_setsBucket != ZrLoginManager::kNoBucket || m_setsVolumeId != 0)) {
      ZR_LOG(m_log, ZR_LOG_INFO, L"another user or replica: the earlier sync sets go");
      dropped.swap(m_syncSets);
      m_bucketSynced.clear();
    }
    m_setsBucket = userBucket;
    m_setsVolumeId = m_volumeId;
    // Skipped when the lifecycle start is called again without a stop in between, as the pools are
    // running already.
    if (!m_lifecycleStarted) {
      for (ZrThreadTaskManager* pool : {m_taskManager.get(), m_execQueryTaskManager.get(),
                                        m_remoteBackgroundTaskManager.get(), m_backgroundTaskManager.get()}) {
        // One thread a pool means that tasks of the same pool never overlap, even when they come
        // from different groups. DiffSyncListener relies on that.
        pool->setNumThreads(1);
        pool->start();
      }
      // After a lifecycle stop (the next client of the process): the
      // restarts and status refreshes that stop ended run again.
      m_restartEnabled = true;
      m_restartGroup->start();
      m_statusGroup->start();
      m_lifecycleStarted = true;
    }
    // When the options supply their own way to raise the server counter, no channel is made for
    // it.
    if (!m_options.incrServerCounterIfEqual) {
      m_restarts->makeCounterChannelLocked();
    }
    // Copied under the lock, as the decision is made after it is released.
    manualStartReq = m_manualStartReq;
  }
  // The sets of the earlier owner are destroyed here, with neither lock held.
  dropped.clear();
  // When a manual start was asked for, no set is added yet. start() still opens the sessions and
  // connects, and manualStart() adds the sets later.
  if (!manualStartReq) {
    // While the manager is not running this only registers the set; start() or the opening of the
    // channel starts it.
    addSyncPath(getWorkingPath(), false, true);
    addPublicBucketSyncer();
  }
  m_downloads->makeFailureReporter();
  start();
}

void ZrSyncManager::lifecycleStop() {
  {
    ZrRecursiveMutexLock lock(m_lock);
    m_restartEnabled = false;
  }
  // The stop runs on the restart pool, so it never overlaps a restart.
  auto done = std::make_shared<ZrDeadlineSignal>();
  // The caller blocks until this task has run, so lifecycleStop must not be called from the
  // restart pool: on its single thread the task would wait behind the caller.
  ZrClosureTask::post(m_restartGroup.get(), [this, done] {
    stop();
    // The order matters: stop() waits for the tasks of m_taskGroup, which need the thread of
    // m_taskManager, so the pools may only be stopped after it.
    m_statusGroup->stop();
    m_execQueryTaskManager->stop();
    m_remoteBackgroundTaskManager->stop();
    m_taskManager->stop();
    m_backgroundTaskManager->stop();
    // Notified last, so that the waiting thread goes on only when the pools are stopped. The
    // signal is shared between both sides and lives until the later of them lets go.
    done->notify();
  });
  ZrClock& clock = ZrClock::current();
  // There is no upper limit to the wait; each minute that passes just adds a log line.
  while (!done->waitUntil(clock, clock.now() + std::chrono::seconds(60))) {
    ZR_LOG(m_log, ZR_LOG_INFO, L"lifecycle stop still waits for the stop task");
  }
  // Stopped from this thread and not inside the task above, which itself belongs to the group.
  m_restartGroup->stop();
  // The local volume is the client's, which goes after the stop; a later
  // lifecycle start finds the one mounted then and starts the pools again.
  ZrRecursiveMutexLock lock(m_lock);
  m_localVolume = nullptr;
  m_lifecycleStarted = false;
  // The counters' verdict was this replica's: the next client's replica is
  // checked again (a stop and start of sync within one client keeps it).
  m_countersChecked = false;
  m_syncAllowed = false;
  // A manual start was asked for by the client that ends here; the next
  // client asks again before its start if it wants one. Kept, a next client
  // that never calls for it would not sync at all.
  m_manualStartReq = false;
  m_manualSyncStarted = false;
}

void ZrSyncManager::start() {
  // These keep the sessions, and through the remote one the manager's own volume, alive during the
  // unlocked counter check even if stop() drops them meanwhile. Declared before the locks, they
  // are let go after the locks are released.
  std::shared_ptr<ZrDatastoreSession> keepLocal;
  std::shared_ptr<ZrDatastoreSession> keepRemote;
  uint64_t generation = 0;
  {
    ZrRecursiveMutexLock setLock(m_syncSetLock);
    ZrRecursiveMutexLock lock(m_lock);
    if (m_running) return;
    if (m_localVolume == nullptr) {
      ZR_LOG(m_log, ZR_LOG_INFO, L"start: no local volume yet (not started by the lifecycle)");
      return;
    }
    ZR_LOG(m_log, ZR_LOG_INFO, L"Starting sync manager");
    // stop() ends these groups, so each start has to start them again before work is posted to
    // them.
    m_taskGroup->start();
    m_uploads->idleGroup().start();
    m_downloads->idleGroup().start();
    m_backgroundGroup->start();

    ZrVolume* serviceVolume = m_options.serviceVolume;
    // With a service volume from the options m_remoteVolume stays null, and the connecting here
    // and the closing in stop() are skipped.
    if (serviceVolume == nullptr) {
      m_remoteVolume = std::make_shared<ZrRemoteVolume>(1);
      serviceVolume = m_remoteVolume.get();
    }
    auto open = [this](ZrVolume* volume, ZrTaskManager* pool) {
      auto session = std::make_shared<ZrDatastoreSession>(volume, pool);
      session->open(m_authToken);
      return session;
    };
    // A session on the manager's own remote volume holds the volume: whoever
    // still holds the session after a stop keeps the volume with it.
    auto openOnService = [this, serviceVolume, owner = m_remoteVolume](ZrTaskManager* pool) {
      std::shared_ptr<ZrDatastoreSession> session(new ZrDatastoreSession(serviceVolume, pool),
                                                  [volume = owner](ZrDatastoreSession* done) mutable {
                                                    // The session works on the volume through a plain
                                                    // pointer, so it is deleted before the reference to
                                                    // the volume is dropped. For a service volume from
                                                    // the options the reference is null and the reset
                                                    // does nothing.
                                                    delete done;
                                                    volume.reset();
                                                  });
      session->open(m_authToken);
      return session;
    };
    auto sessions = std::make_unique<Sessions>();
    // The remote and local sessions are given the main pool; the other three get pools apart from
    // its single thread.
    sessions->remote = openOnService(m_taskManager.get());
    sessions->remoteBackground = openOnService(m_remoteBackgroundTaskManager.get());
    sessions->local = open(m_localVolume, m_taskManager.get());
    sessions->restart = open(m_localVolume, m_restartTaskManager);
    sessions->execQuery = open(m_localVolume, m_execQueryTaskManager.get());
    m_sessions = std::move(sessions);
    m_uploads->getFailureReporter()->connect();

    if (m_remoteVolume) {
      // Registered before the connect, so that the first change of state is heard too.
      m_remoteVolume->getChannel(0).registerStatusListner(m_channelListener.get());
      m_remoteVolume->setServerAddress(m_serverAddress);
      m_remoteVolume->connect(false, false);
    }
    // Set only when the sessions are in place, since other methods take m_running as the sign that
    // work can go ahead.
    m_running = true;
    // Numbers this start, so that it can recognise after the unlocked check whether it is still
    // the current one.
    generation = ++m_startGeneration;
    keepLocal = m_sessions->local;
    keepRemote = m_sessions->remote;
  }
  // The check may wait for the service: no lock is held meanwhile.
  const bool allowed = m_restarts->checkSyncCounters();
  // A channel that opened while the counters were being checked started no
  // set (syncing was not allowed yet): they start now.
  std::vector<std::shared_ptr<ZrSyncSet>> toStart;
  {
    ZrRecursiveMutexLock setLock(m_syncSetLock);
    ZrRecursiveMutexLock lock(m_lock);
    // m_running alone is not enough: if start 3 is still checking while a stop and start 4 go by,
    // m_running is true again, but 3 differs from 4 and the older start leaves the rest to the
    // newer one.
    if (!allowed || !m_running || generation != m_startGeneration) return;
    m_syncStatus.m_syncActive = true;
    fireSyncStatusEventLocked(kStatusRefresh);
    continueUpload();
    // Without a connection the sets stay idle here and are started when the channel opens.
    if (m_connected) {
      for (auto& [bucket, set] : m_syncSets) toStart.push_back(set);
    }
  }
  // Started without the manager's locks, as a channel's opening starts them.
  for (const std::shared_ptr<ZrSyncSet>& set : toStart) set->startSyncing();
}

void ZrSyncManager::stop() {
  std::unique_ptr<Sessions> sessions;
  std::vector<std::shared_ptr<ZrSyncSet>> sets;
  {
    ZrRecursiveMutexLock setLock(m_syncSetLock);
    ZrRecursiveMutexLock lock(m_lock);
    // Makes a repeated stop harmless to the state below: only the call that finds m_running set
    // goes on.
    if (!m_running) return;
    ZR_LOG(m_log, ZR_LOG_INFO, L"Stopping sync manager");
    // Cleared before anything is taken apart, so that addSyncPath starts no further set and idle
    // time-outs leave the channels alone.
    m_running = false;
    m_uploads->closeChannelLocked();
    m_downloads->closeChannelLocked();
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"closing remote volume");
    if (m_remoteVolume) {
      // Removed before the channels close, so the closing is not reported back through the
      // listener. The connected state is therefore cleared by hand at the end of this method.
      m_remoteVolume->getChannel(0).removeStatusListener(m_channelListener.get());
      m_remoteVolume->closeChannels();
    }
    // The sets are copied out so that they can be stopped without the locks, which their own tasks
    // may need in order to finish.
    for (auto& [bucket, set] : m_syncSets) sets.push_back(set);
  }
  // The share query closes first: it creates shared-folder sets.
  m_shares->stopSharedFoldersQuery();
  // Held here, the sets outlive their removal from the map below.
  for (const std::shared_ptr<ZrSyncSet>& set : sets) set->stopSyncing();
  // Only the shared-folder sets leave the map. The bucket sets stay registered, and a later
  // start() uses them again.
  std::vector<std::shared_ptr<ZrSyncSet>> sharedSets = m_shares->removeSharedFolderSyncSets();
  sets.clear();
  sharedSets.clear();
  // The sessions stay with the manager until every syncer has stopped: a
  // syncer's task still running asks for them (its change-id records).
  {
    ZrRecursiveMutexLock lock(m_lock);
    // From here on the session getters return null.
    sessions = std::move(m_sessions);
  }
  if (sessions) {
    // Closing ends the sessions' work but keeps the objects, as a task still running may hold a
    // plain pointer from a getter such as getLocalSession. They are deleted after the task groups
    // have been drained.
    for (auto* session :
         {&sessions->remoteBackground, &sessions->remote, &sessions->local, &sessions->restart, &sessions->execQuery}) {
      if (*session) (*session)->close();
    }
  }
  // All tasks already posted are allowed to finish before the group is stopped.
  m_taskGroup->waitForAllTasks();
  m_taskGroup->stop();
  m_uploads->idleGroup().stop();
  m_downloads->idleGroup().stop();
  m_backgroundGroup->stop();
  sessions.reset();

  // The remote volume goes when its last user lets go: here, after the
  // locks are released (its end joins its channels), unless a counter
  // check running without the manager's locks still holds a session on it;
  // that check's thread then deletes it as it drops the session.
  std::shared_ptr<ZrRemoteVolume> volume;
  ZrRecursiveMutexLock setLock(m_syncSetLock);
  ZrRecursiveMutexLock lock(m_lock);
  volume = std::move(m_remoteVolume);
  m_connected = false;
  m_downloads->clearDownloadSetLocked();
  m_uploads->clearActiveUploadLocked();
  // The event goes out only if the last status said connected, so stopping while offline reports
  // no change.
  if (m_syncStatus.m_connected) {
    m_syncStatus.m_connected = false;
    fireSyncStatusEventLocked(kStatusConnectionChanged);
  }
}

void ZrSyncManager::requestManualStart() {
  ZR_LOG(m_log, ZR_LOG_INFO, L"Manual sync requested. ZrSyncManager::manualStart() MUST be called in the future!");
  ZrRecursiveMutexLock lock(m_lock);
  // Has to be set before lifecycleStart, which reads it to decide whether to add the sets.
  // lifecycleStop clears it, so the request holds for one client.
  m_manualStartReq = true;
}

void ZrSyncManager::manualStart() {
  ZR_LOG(m_log, ZR_LOG_INFO, L"Manual sync starting.");
  bool add = false;
  {
    ZrRecursiveMutexLock lock(m_lock);
    m_manualSyncStarted = true;
    // Three cases: before the counters are checked the sets are added, and the check decides later
    // whether they run; checked and allowed, they are added as well; checked and refused, the
    // refusal is reported instead.
    add = !m_countersChecked || m_syncAllowed;
  }
  if (add) {
    addSyncPath(getWorkingPath(), false, true);
    addPublicBucketSyncer();
  } else {
    m_restarts->reportSyncNotAllowed();
  }
}

void ZrSyncManager::addSyncPath(const ZrDsId& path, bool isPublic, bool isMain) {
  ZrRecursiveMutexLock setLock(m_syncSetLock);
  // Sets are kept by bucket id, so two different paths in one bucket share an entry and the second
  // is turned away. The set lock is held to the end, which keeps two callers from both adding the
  // bucket.
  const int32_t key = ZrDsId::findBucketId(path);
  if (m_syncSets.count(key) != 0) {
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"addSyncPath - path already being synced: " << path);
    return;
  }
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"Adding syncer at path " << path);
  SyncSetFactory factory;
  uint32_t volumeId = 0;
  {
    ZrRecursiveMutexLock lock(m_lock);
    // Copied so that the factory can be called without m_lock; the set lock is still held during
    // that call.
    factory = m_syncSetFactory;
    volumeId = m_volumeId;
  }
  if (!factory) {
    ZR_LOG(m_log, ZR_LOG_INFO, L"addSyncPath - no sync sets can be made yet: " << path);
    return;
  }
  std::unique_ptr<ZrSyncSet> set = factory(this, path, volumeId, isPublic, isMain);
  // Nothing has been entered in the map yet, so the same path can be tried again later.
  if (!set) return;
  std::shared_ptr<ZrSyncSet> added(std::move(set));
  m_syncSets[key] = added;
  bool startNow = false;
  {
    ZrRecursiveMutexLock lock(m_lock);
    // No first pass has been completed for a bucket that was just added.
    m_bucketSynced[key] = false;
    // All three are needed. If one is missing, the set waits in the map until start() or the
    // opening of the channel starts it.
    startNow = m_running && m_connected && m_syncAllowed;
  }
  if (startNow) added->startSyncing();
}

void ZrSyncManager::addPublicBucketSyncer() {
  const ZrDsId path = getPublicBucketPath();
  // The path is empty when there is no public bucket, and then no set is added.
  if (!path.isEmpty()) addSyncPath(path, true, false);
}

void ZrSyncManager::fireSyncStatusEvent(uint32_t flags) {
  ZrRecursiveMutexLock lock(m_lock);
  fireSyncStatusEventLocked(flags);
}

void ZrSyncManager::postSyncStatusRefresh() {
  // Posted instead of fired directly, so a caller can ask for a refresh without the event being
  // built on its own thread. The status is read when the task runs and thus includes changes made
  // until then.
  ZrClosureTask::post(m_statusGroup.get(), [this] { fireSyncStatusEvent(0); });
}

void ZrSyncManager::fireSyncStatusEventLocked(uint32_t flags) {
  // The caller holds m_lock. The flags sit in the shared status only while the event is built and
  // go back to 0 after it, so that getSyncStatus does not hand out the flags of an old event.
  m_syncStatus.m_eventFlags = flags;
  ZR_LOG(m_log, ZR_LOG_DEBUG3, L"status: " << m_syncStatus.toString());
  ZrPlatformEventManager::instance()->postEvent(new ZrSyncEvent(m_syncStatus));
  m_syncStatus.m_eventFlags = 0;
}

// ---- Sync-index predicates ----
// The tests are made once, at construction, and only read afterwards.

namespace {

bool syncIndexAnswer(ZrLogger* log, ZrTestOp* test, const ZrRecord& record, const wchar_t* what) {
  // A missing test answers false. The path is read for the log line only: a record without one is
  // tested all the same and logged with empty text.
  const bool result = test != nullptr && test->test(record);
  bool hasPath = false;
  const ZrDsId path = ZrDatastoreObject::readDsIdIfPresent(record, hasPath);
  ZR_LOG(log, ZR_LOG_DEBUG3, what << result << L" for " << (hasPath ? path.getPath() : std::wstring()));
  return result;
}

}  // namespace

bool ZrSyncManager::isMetaSyncRequired(const ZrRecord& record) {
  return syncIndexAnswer(m_log, m_metaSyncTest.get(), record, L"SyncIndex: meta sync required = ");
}

bool ZrSyncManager::isFileSyncRequired(const ZrRecord& record) {
  return syncIndexAnswer(m_log, m_fileSyncTest.get(), record, L"SyncIndex: file sync required = ");
}

bool ZrSyncManager::isTransferPending(const ZrRecord& record) {
  return syncIndexAnswer(m_log, m_pendingTransferTest.get(), record, L"SyncIndex: pending transfer = ");
}

// ---- Audit ----

void ZrSyncManager::performAudit(ZrAuditDump& dump) {
  // Held for the whole dump, so the values belong together. The helpers called below have Locked
  // in their names because they count on it.
  ZrRecursiveMutexLock lock(m_lock);
  dump.startElement(L"sync_manager");
  dump.writeAttribute(L"volume", m_volumeId);
  dump.writeAttribute(L"configured", m_configured);
  dump.writeAttribute(L"running", m_running);
  dump.writeAttribute(L"connected", m_connected);
  dump.writeAttribute(L"restart_enabled", m_restartEnabled);
  dump.writeAttribute(L"manual_start_req", m_manualStartReq);
  // Written between the start and end of sync_manager, so the helpers have to close each element
  // they open, or the nesting of what follows would be wrong.
  m_restarts->auditLocked(dump);
  dump.startElement(L"server_addr");
  dump.writeAttribute(L"host", m_serverAddress.getHost());
  dump.writeAttribute(L"port", static_cast<uint32_t>(m_serverAddress.getPort()));
  dump.writeAttribute(L"ssl", m_serverAddress.isSsl());
  dump.endElement();
  dump.startElement(L"login");
  dump.writeAttribute(L"uid", static_cast<int32_t>(0));
  dump.writeAttribute(L"name", m_loginInfo.getUserName());
  dump.writeAttribute(L"display_name", L"");
  dump.writeAttribute(L"retries", m_loginRetries);
  dump.endElement();
  dump.startElement(L"sync_status");
  dump.writeAttribute(L"upload_bandwidth", m_syncStatus.m_uploadBandwidth);
  dump.writeAttribute(L"download_bandwidth", m_syncStatus.m_downloadBandwidth);
  dump.writeAttribute(L"pending_downloads", m_syncStatus.m_pendingDownloads);
  dump.writeAttribute(L"completed_uploads", m_syncStatus.m_completedUploads);
  dump.endElement();
  m_downloads->auditLocked(dump);
  m_uploads->auditLocked(dump);
  dump.endElement();
}

namespace {

// Closes a channel taken out of service on the main group.
class ZrCloseFileChannelTask : public ZrTask {
 public:
  // The task owns the channel from here on, so it is freed even if the task is dropped without
  // having run.
  ZrCloseFileChannelTask(ZrTaskManager* pool, std::function<void(std::unique_ptr<ZrFileChannel>)> close,
                         std::unique_ptr<ZrFileChannel> channel)
      : ZrTask(0, pool), m_close(std::move(close)), m_channel(std::move(channel)) {}
  void execute() override { m_close(std::move(m_channel)); }

 private:
  std::function<void(std::unique_ptr<ZrFileChannel>)> m_close;
  std::unique_ptr<ZrFileChannel> m_channel;
};

}  // namespace

// ---- Failure reporter helpers ----

ZrSyncManager::FailureReporterParts ZrSyncManager::makeFailureReporterParts(ZrTaskManager* pool) {
  FailureReporterParts parts;
  // Shared pointers, so one saver and one summary reporter can serve several reporters built from
  // the same parts.
  parts.saver = std::make_shared<ZrClientFailureReportSaver>(pool);
  parts.summaryReporter = std::make_shared<ZrClientFailureSummaryReporter>(pool, ZrClientFailureReporter::Options());
  return parts;
}

std::unique_ptr<ZrClientFileTransferFailureReporter> ZrSyncManager::makeFileTransferFailureReporter(
    const std::wstring& name, const FailureReporterParts& parts) {
  auto reporter = std::make_unique<ZrClientFileTransferFailureReporter>(name);
  // The configurator and the deleter are single instances for the process; only the saver and the
  // summary reporter come from the parts.
  reporter->setConfigurator(ZrClientFailureReporterConfigurator::instance());
  reporter->setSaver(parts.saver);
  reporter->setDeleter(ZrClientFailureReportDeleter::instance());
  reporter->setSummaryReporter(parts.summaryReporter);
  return reporter;
}

// ---- Path ids ----

ZrDsId ZrSyncManager::pathIdOf(const ZrDsId& groupDsId, const std::wstring& key) {
  // Group /5/a and key k1 give /5/a/k1, which splitPathId takes apart again.
  std::wstring text = groupDsId.getPath();
  text += L"/";
  text += key;
  return ZrDsId(text);
}

void ZrSyncManager::splitPathId(const ZrDsId& pathId, ZrDsId& groupDsId, std::wstring& key) {
  const std::wstring& text = pathId.getPath();
  // The last slash divides the two: /5/a/k1 gives the group /5/a and the key k1. A key must
  // therefore hold no slash itself, as x/y would come back as the key y with /x added to the
  // group.
  const size_t slash = text.rfind(L'/');
  // Text without a slash is all key, with an empty group.
  if (slash == std::wstring::npos) {
    groupDsId = ZrDsId();
    key = text;
    return;
  }
  groupDsId = ZrDsId(text.substr(0, slash));
  key = text.substr(slash + 1);
}

// ---- Uploads and downloads ----

void ZrSyncManager::uploadRequested(std::unique_ptr<ZrFileGroup> group, const uint32_t priority) {
  if (!group) return;
  // Only the id and the priority are passed on; the group itself is freed on return.
  m_uploads->uploadRequested(group->getDsId(), priority);
}

// start() calls this with both manager locks held, so what it sets off directly runs under them.
void ZrSyncManager::continueUpload() { m_uploads->continueUpload(); }

void ZrSyncManager::cancelFileToUpload(const ZrDsId& groupDsId, const std::wstring& versionKey) {
  m_uploads->cancelFileToUpload(groupDsId, versionKey);
}

void ZrSyncManager::uploadCompleted(const ZrDsId& groupPath, const std::wstring& key, ZrFileChannel* channel) {
  m_uploads->notifyUploadComplete(groupPath, key, channel);
}

void ZrSyncManager::uploadFailed(const std::wstring& key, const ZrDsId& groupPath, int32_t code,
                                 ZrFileChannel* channel) {
  // The helper takes the group path first and the key second, the reverse of this method.
  m_uploads->notifyUploadFailed(groupPath, key, code, channel);
}

void ZrSyncManager::handleDownloadRequest(std::unique_ptr<ZrFileGroup> group) {
  m_downloads->handleDownloadRequest(std::move(group));
}

void ZrSyncManager::cancelDownload(const ZrFileGroup& group) { m_downloads->cancelDownload(group); }

void ZrSyncManager::reportSyncDownloadFailure(std::unique_ptr<ZrClientSyncDownloadFailure> failure) {
  m_downloads->reportSyncDownloadFailure(std::move(failure));
}

ZrDsId ZrSyncManager::getActiveUpload() { return m_uploads->getActiveUpload(); }

uint32_t ZrSyncManager::getActivePriority() { return m_uploads->getActivePriority(); }

ZrFileChannel* ZrSyncManager::getUploadChannel() { return m_uploads->getUploadChannel(); }

ZrClientFileTransferFailureReporter* ZrSyncManager::getUploadFailureReporter() {
  return m_uploads->getFailureReporter();
}

std::set<ZrDsId> ZrSyncManager::getDownloadSet() { return m_downloads->getDownloadSet(); }

ZrFileChannel* ZrSyncManager::getDownloadChannel() { return m_downloads->getDownloadChannel(); }

// ---- Channel life ----

void ZrSyncManager::connectFileChannel(std::unique_ptr<ZrFileChannel>& slot) {
  // Assigning frees a channel still in the slot without the orderly close, so the old one has to
  // be handed to disconnectFileChannel first, as replaceFileChannel does.
  slot = std::make_unique<ZrFileChannel>(ZrFileChannel::End::kClient);
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"connectFileChannel: " << static_cast<const void*>(slot.get()));
  // Both listeners are set before the connect, so that neither an early change of state nor an
  // early outcome is missed.
  slot->registerStatusListner(channelStatusListener());
  slot->setUploadOutcomeListener(this);
  // A function from the options replaces the connect entirely and gets the channel with its
  // listeners already set.
  if (m_options.connectFileChannel) {
    m_options.connectFileChannel(*slot, m_serverAddress);
  } else {
    slot->connect(m_serverAddress, false, false);
  }
}

void ZrSyncManager::disconnectFileChannel(std::unique_ptr<ZrFileChannel> channel) {
  if (!channel) return;
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"disconnectFileChannel: " << static_cast<const void*>(channel.get()));
  // Done first, so that the close that follows is not reported to the manager as a lost
  // connection.
  channel->removeStatusListener(channelStatusListener());
  // Once this returns no outcome of the channel reaches the manager.
  channel->setUploadOutcomeListener(nullptr);
  // The close runs later on the main group. The task refers to the manager, which is why the
  // destructor stops that group before the manager's members go.
  m_taskGroup->addTask(std::make_unique<ZrCloseFileChannelTask>(
      m_taskManager.get(), [this](std::unique_ptr<ZrFileChannel> owned) { closeFileChannel(std::move(owned)); },
      std::move(channel)));
}

void ZrSyncManager::replaceFileChannel(std::unique_ptr<ZrFileChannel>& slot) {
  // The move leaves the slot null, ready for the new channel. An empty slot works too, since a
  // null channel is ignored.
  disconnectFileChannel(std::move(slot));
  connectFileChannel(slot);
}

void ZrSyncManager::closeFileChannel(std::unique_ptr<ZrFileChannel> channel) {
  if (!channel) {
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"ZrCloseFileChannelTask::execute - null");
    return;
  }
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"ZrCloseFileChannelTask::execute - " << static_cast<const void*>(channel.get()));
  // Taken before the close, so that the connection can still be told not to retry once the channel
  // has been closed.
  ZrConnectionRef connection = channel->getConnection();
  channel->close(nullptr, true);
  if (connection) {
    connection->closeWithoutRetry();
  } else {
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"ZrCloseFileChannelTask - channel not connected");
  }
  // The idle time-outs check the channel's existence handle, its datastore
  // listeners its guard, and the upload outcomes run on the main group
  // before the close does; only a close still under way on another thread
  // (one the peer asked for) may reach the channel now.
  m_closedChannels->deleteWhenCloseFinished(std::move(channel));
}

void ZrSyncManager::postPlatformEvent(ZrPlatformEvent* event) { ZrPlatformEventManager::instance()->postEvent(event); }

void ZrSyncManager::scheduleIdleTimeout(ZrTaskGroup& group, ZrFileChannel* channel) {
  // The time-out keeps the channel's address for comparison only, with the
  // channel's existence handle telling whether the address still names it.
  ZrClosureTask::post(
      &group, [this, channel, handle = channel->getExistenceHandle()] { closeIdleFileChannel(channel, handle); },
      ACE_Time_Value(static_cast<time_t>(kIdleChannelSeconds)));
}

void ZrSyncManager::closeIdleFileChannel(ZrFileChannel* channel, const ZrWeakHandle& channelHandle) {
  ZrRecursiveMutexLock lock(m_lock);
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"closeIdleFileChannel: " << static_cast<const void*>(channel));
  // stop() clears m_running under this lock and closes both file channels itself, so a time-out
  // that comes later has nothing left to do.
  if (!m_running) {
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"closeIdleFileChannel: not running");
    return;
  }
  // A current channel is not deleted while the lock is held; a deleted one
  // is no current channel, though its address may name a newer one, which
  // this time-out must leave.
  if (!channelHandle.isAlive()) {
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"closeIdleFileChannel: channel to be closed does not match any current channels");
    return;
  }
  // The channel may have been replaced since the time-out was posted, so it is closed only if it
  // is the current upload or download channel.
  if (m_uploads->isChannelLocked(channel)) {
    m_uploads->closeIdleChannelLocked();
  } else if (m_downloads->isChannelLocked(channel)) {
    m_downloads->closeIdleChannelLocked();
  } else {
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"closeIdleFileChannel: channel to be closed does not match any current channels");
  }
}

// ---- Shared folders ----

void ZrSyncManager::postSyncSharedFolders(const ZrDsId& path) { m_shares->postSyncSharedFolders(path); }

void ZrSyncManager::handleShareInfoUpdate(std::unique_ptr<ZrDatastoreObject> object) {
  m_shares->handleShareInfoUpdate(std::move(object));
}

void ZrSyncManager::handleShareInfoUpdatesComplete() { m_shares->handleShareInfoUpdatesComplete(); }

void ZrSyncManager::notifySyncSetSyncStatusChange(const ZrBucketSyncEvent& event) {
  m_shares->notifySyncSetSyncStatusChange(event);
}

bool ZrSyncManager::setShareInfoSyncStatus(const ZrDsId& folder, int32_t value) {
  return m_shares->setShareInfoSyncStatus(folder, value);
}

bool ZrSyncManager::isShareInfoComplete() { return m_shares->isShareInfoComplete(); }

std::vector<ZrDsId> ZrSyncManager::getPendingSharedFolders() { return m_shares->getPendingSharedFolders(); }

void ZrSyncManager::removeAllObjects(const ZrDsId& path) { m_shares->removeAllObjects(path); }

bool ZrSyncManager::removeFolderObjects(const ZrDsId& folder, uint32_t saveFlags, uint32_t deleteFlags,
                                        const std::set<ZrDsId>& keep, uint32_t depth) {
  return m_shares->removeFolderObjects(folder, saveFlags, deleteFlags, keep, depth);
}

void ZrSyncManager::resetSyncChids() { m_shares->resetSyncChids(); }

// ---- Sessions and paths ----

std::shared_ptr<ZrDatastoreSession> ZrSyncManager::localSession() {
  // A shared pointer keeps the session object alive past a stop(), which closes it all the same.
  // Null is returned while there are no sessions, so callers have to check.
  ZrRecursiveMutexLock lock(m_lock);
  return m_sessions ? m_sessions->local : nullptr;
}

std::shared_ptr<ZrDatastoreSession> ZrSyncManager::remoteSession() {
  ZrRecursiveMutexLock lock(m_lock);
  return m_sessions ? m_sessions->remote : nullptr;
}

std::shared_ptr<ZrDatastoreSession> ZrSyncManager::execQuerySession() {
  ZrRecursiveMutexLock lock(m_lock);
  return m_sessions ? m_sessions->execQuery : nullptr;
}

ZrDsId ZrSyncManager::getWorkingPath() {
  const int32_t bucket = getUserBucketId();
  ZrDsId path;
  // Without a user bucket the working path is empty.
  if (bucket == ZrLoginManager::kNoBucket) return path;
  ZrDsIdManager::instance()->getWorkingDsId(path, bucket);
  return path;
}

bool ZrSyncManager::isWorkingPath(const ZrDsId& path) {
  const ZrDsId working = getWorkingPath();
  // The test for empty is needed because without a user bucket an empty path would otherwise equal
  // the empty working path.
  return !working.isEmpty() && working == path;
}

// For callers that already hold m_lock; the plain pointer is good as long as they keep it, since
// stop() takes the sessions away under that lock.
ZrDatastoreSession* ZrSyncManager::restartSessionLocked() { return m_sessions ? m_sessions->restart.get() : nullptr; }

// ---- Restarts and triggers ----

void ZrSyncManager::restartWithDelay(const ZrDsId& path, uint32_t delaySeconds) {
  m_restarts->restartWithDelay(path, delaySeconds);
}

void ZrSyncManager::restartWorkingPath() { m_restarts->restartWorkingPath(); }

bool ZrSyncManager::isRestartScheduled(const ZrDsId& path) { return m_restarts->isRestartScheduled(path); }

// Comes in through ChannelListener on the restart pool, so with the manager's own single-threaded
// pool it does not overlap a restart or the lifecycle stop.
void ZrSyncManager::channelStatusChanged(int32_t state) { m_restarts->channelStatusChanged(state); }

void ZrSyncManager::loginStatusUpdate(int32_t status) { m_restarts->loginStatusUpdate(status); }

// ---- ZrSyncHost ----

ZrDatastoreSession* ZrSyncManager::getLocalSession() {
  // This getter and its siblings below return plain pointers, null while there are no sessions.
  // The manager keeps the objects until the syncers have stopped and their tasks are done; code
  // that may run beyond that needs the shared pointer from localSession or its like.
  ZrRecursiveMutexLock lock(m_lock);
  return m_sessions ? m_sessions->local.get() : nullptr;
}

ZrDatastoreSession* ZrSyncManager::getRemoteSession() {
  ZrRecursiveMutexLock lock(m_lock);
  return m_sessions ? m_sessions->remote.get() : nullptr;
}

ZrDatastoreSession* ZrSyncManager::getRemoteBackgroundSession() {
  ZrRecursiveMutexLock lock(m_lock);
  return m_sessions ? m_sessions->remoteBackground.get() : nullptr;
}

ZrDatastoreSession* ZrSyncManager::getRestartSession() {
  ZrRecursiveMutexLock lock(m_lock);
  return m_sessions ? m_sessions->restart.get() : nullptr;
}

ZrDatastoreSession* ZrSyncManager::getExecQuerySession() {
  ZrRecursiveMutexLock lock(m_lock);
  return m_sessions ? m_sessions->execQuery.get() : nullptr;
}

// Read without a lock: the pools are made in the constructor and stay the same objects for the
// manager's lifetime, though they may be stopped.
ZrTaskManager* ZrSyncManager::getTaskManager() { return m_taskManager.get(); }

ZrTaskManager* ZrSyncManager::getBackgroundTaskManager() { return m_backgroundTaskManager.get(); }

ZrTaskManager* ZrSyncManager::getRemoteBackgroundTaskManager() { return m_remoteBackgroundTaskManager.get(); }

ZrTaskManager* ZrSyncManager::getExecQueryTaskManager() { return m_execQueryTaskManager.get(); }

uint32_t ZrSyncManager::getVolumeId() {
  ZrRecursiveMutexLock lock(m_lock);
  return m_volumeId;
}

// Asked afresh on each call, without m_lock, so the answer follows a change of login; kNoBucket
// means that there is no user bucket.
int32_t ZrSyncManager::getUserBucketId() { return m_loginManager->getBucketId(); }

// ---- Getters ----

ZrServerAddress ZrSyncManager::getServerAddress() {
  ZrRecursiveMutexLock lock(m_lock);
  return m_serverAddress;
}

bool ZrSyncManager::isConfigured() {
  ZrRecursiveMutexLock lock(m_lock);
  return m_configured;
}

bool ZrSyncManager::isRunning() {
  ZrRecursiveMutexLock lock(m_lock);
  return m_running;
}

bool ZrSyncManager::isConnected() {
  ZrRecursiveMutexLock lock(m_lock);
  return m_connected;
}

bool ZrSyncManager::isSyncAllowed() {
  ZrRecursiveMutexLock lock(m_lock);
  return m_syncAllowed;
}

bool ZrSyncManager::areCountersChecked() {
  ZrRecursiveMutexLock lock(m_lock);
  return m_countersChecked;
}

int32_t ZrSyncManager::getPublicBucketId() {
  ZrRecursiveMutexLock lock(m_lock);
  return m_publicBucketId;
}

ZrDsId ZrSyncManager::getPublicBucketPath() {
  ZrRecursiveMutexLock lock(m_lock);
  return m_publicBucketPath;
}

ZrSyncStatus ZrSyncManager::getSyncStatus() {
  // The status is returned as a copy, so the caller's values do not change under it.
  ZrRecursiveMutexLock lock(m_lock);
  return m_syncStatus;
}

std::map<int32_t, bool> ZrSyncManager::getBucketSynced() {
  ZrRecursiveMutexLock lock(m_lock);
  return m_bucketSynced;
}

ZrSyncSet* ZrSyncManager::findSyncSet(int32_t bucketId) {
  ZrRecursiveMutexLock setLock(m_syncSetLock);
  auto found = m_syncSets.find(bucketId);
  // The plain pointer is good only while the map keeps the set: stop() takes out the shared-folder
  // sets, and lifecycleStart those of an earlier user or replica.
  return found == m_syncSets.end() ? nullptr : found->second.get();
}

size_t ZrSyncManager::syncSetCount() {
  ZrRecursiveMutexLock setLock(m_syncSetLock);
  // Shared-folder sets count as well while they are in the map.
  return m_syncSets.size();
}

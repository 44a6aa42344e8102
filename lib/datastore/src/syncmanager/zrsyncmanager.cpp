#include "syncmanager/zrsyncmanager.h"

#include <ace/Time_Value.h>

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
#include "response/zrdatastorecounter.h"
#include "response/zrdatastoreresponselistener.h"
#include "servicechannels/zrincrcounterifequalchannel.h"
#include "session/zrdatastoresession.h"
#include "session/zrvolumemanager.h"
#include "sync/zrclientfailuresimplereporter.h"
#include "sync/zrclientfiletransferfailurereporter.h"
#include "sync/zrfileuploadqueue.h"
#include "syncmanager/zrbucketsyncset.h"
#include "syncmanager/zrsyncset.h"
#include "syncmanager/zrsynctests.h"
#include "task/zrtask.h"
#include "task/zrtaskgroup.h"
#include "task/zrthreadtaskmanager.h"
#include "transfer/zrclientsyncdownloadfailure.h"
#include "util/zrclock.h"
#include "util/zrdeadlinesignal.h"
#include "volume/zrvolume.h"

namespace {
namespace zrsm {

// Runs a function once (restarts, the stop task, delayed deletions).
class SmFunctionTask : public ZrTask {
 public:
  SmFunctionTask(ZrTaskManager* manager, uint32_t delaySeconds, std::function<void()> work)
      : ZrTask(0, manager, ACE_Time_Value(static_cast<time_t>(delaySeconds))), m_work(std::move(work)) {}
  void execute() override { m_work(); }

 private:
  std::function<void()> m_work;
};

// What the one-shot read of the service's counter leaves behind.
struct SmCounterAnswer {
  ZrDeadlineSignal answered;
  std::atomic<int32_t> status{0};
  std::atomic<int64_t> value{0};
};

// The one-shot listener of the service's counter read: keeps a failing
// status, else the counter's value, then signals.
class ZrDatastoreCounterListener : public ZrDatastoreResponseListener {
 public:
  ZrDatastoreCounterListener(ZrTaskManager* manager, std::shared_ptr<SmCounterAnswer> answer)
      : ZrDatastoreResponseListener(manager), m_answer(std::move(answer)) {}
  void getObjectComplete(std::unique_ptr<ZrDatastoreObject> object, int32_t status) override {
    if (status != ZrVolume::OK) {
      m_answer->status.store(status);
    } else if (auto* counter = dynamic_cast<ZrDatastoreCounter*>(object.get())) {
      m_answer->value.store(counter->getValue());
    }
    m_answer->answered.notify();
  }

 private:
  std::shared_ptr<SmCounterAnswer> m_answer;
};

std::unique_ptr<ZrThreadTaskManager> smMakePool(const wchar_t* name) {
  return std::make_unique<ZrThreadTaskManager>(name);
}

}  // namespace zrsm
}  // namespace

// The five sessions; shared so that a counter check that runs without the
// manager's locks keeps its sessions alive through a concurrent stop.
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
    m_manager->onDiffSyncComplete(success, targetPath, versionKey);
  }

 private:
  ZrSyncManager* const m_manager;
};

// The lifecycle manager's handle on the sync manager.
class ZrSyncManager::Lifecycle : public ZrLifecycleListener {
 public:
  explicit Lifecycle(ZrSyncManager* manager) : ZrLifecycleListener(kComponentName), m_manager(manager) {}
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
    manager->setSyncSetFactory([](ZrSyncHost* host, const ZrDsId& path, uint32_t volumeId, bool isPublic, bool isMain) {
      return std::make_unique<ZrBucketSyncSet>(host, path, volumeId, isPublic, isMain);
    });
    return manager;
  }();
  return s_manager;
}

ZrSyncManager::ZrSyncManager() : ZrSyncManager(Options()) {}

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
      m_taskGroup(std::make_unique<ZrTaskGroup>(m_taskManager.get(), true, true)),
      m_uploadIdleGroup(std::make_unique<ZrTaskGroup>(
          m_options.idleTaskManager != nullptr ? m_options.idleTaskManager : m_taskManager.get(), true, true)),
      m_downloadIdleGroup(std::make_unique<ZrTaskGroup>(
          m_options.idleTaskManager != nullptr ? m_options.idleTaskManager : m_taskManager.get(), true, true)),
      m_deallocGroup(std::make_unique<ZrTaskGroup>(m_taskManager.get(), true, true)),
      m_restartGroup(std::make_unique<ZrTaskGroup>(m_restartTaskManager, true, true)),
      m_statusGroup(std::make_unique<ZrTaskGroup>(m_restartTaskManager, true, true)),
      m_backgroundGroup(std::make_unique<ZrTaskGroup>(m_backgroundTaskManager.get(), true, true)),
      m_lifecycle(std::make_unique<Lifecycle>(this)),
      m_uploadQueue(m_options.uploadQueue != nullptr ? m_options.uploadQueue : ZrFileUploadQueue::instance()),
      m_diffSyncManager(m_options.diffSyncManager != nullptr ? m_options.diffSyncManager
                                                             : ZrDiffSyncManager::instance()),
      m_uploadFailureReporter(
          m_options.makeUploadFailureReporter
              ? m_options.makeUploadFailureReporter()
              : makeFileTransferFailureReporter(kUploadReporterName,
                                                makeFailureReporterParts(ZrThreadTaskManager::getDefault()))) {
  m_metaSyncTest = makeMetaSyncTest();
  m_fileSyncTest = makeFileSyncRequiredTest();
  m_pendingTransferTest = makePendingTransferTest();
  m_authToken.setAgentName(kAgentName);
  m_authToken.setUserId(0);
  m_authToken.setRoles(kSyncManagerRole);
  m_channelListener = std::make_unique<ChannelListener>(this, m_restartTaskManager);
  m_diffSyncListener = std::make_unique<DiffSyncListener>(this, m_taskManager.get());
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
  stop();
  m_restartGroup->stop();
  m_statusGroup->stop();
  {
    ZrRecursiveMutexLock setLock(m_syncSetLock);
    m_syncSets.clear();
  }
  // Closed channels waiting for their deletion go with the group's tasks.
  m_deallocGroup->stop();
  m_taskGroup->stop();
  m_uploadIdleGroup->stop();
  m_downloadIdleGroup->stop();
  m_backgroundGroup->stop();
  m_execQueryTaskManager->stop();
  m_remoteBackgroundTaskManager->stop();
  m_taskManager->stop();
  m_backgroundTaskManager->stop();
  if (m_ownRestartTaskManager) m_ownRestartTaskManager->stop();
  // Its pool is stopped: callbacks still queued are dropped, not waited for.
  m_diffSyncListener->cancelPending();
  m_diffSyncListener.reset();
  m_channelListener.reset();
  ZrRecursiveMutexLock lock(m_lock);
  m_downloadFailureReporter.reset();
  m_counterChannel.reset();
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
    if (!id.empty()) {
      m_publicBucketId = publicBucket->getIntAttribute(L"id", true, kNoPublicBucket);
      m_publicBucketConfigured = true;
      setPublicBucketPath();
    }
  }
  ZR_LOG(m_log, ZR_LOG_INFO, L"public bucket path: " << m_publicBucketPath << L", bucket id: " << m_publicBucketId);

  const ZrConfigElementPtr syncManager = root->getChild(kSyncManagerElement, false);
  if (syncManager) {
    const ZrConfigElementPtr server = syncManager->getChild(kSyncServerElement, true);
    const std::wstring host = server->getAttribute(L"hostname", true);
    const int32_t port = server->getIntAttribute(L"port", true, 0);
    const bool ssl = server->getBoolAttribute(L"ssl", false, false);
    m_serverAddress = ZrServerAddress(host, static_cast<uint16_t>(port), ssl);
    m_configured = true;
    m_acceptsTransfers.store(true);
  }
}

void ZrSyncManager::setPublicBucketPath() {
  if (m_publicBucketId == kNoPublicBucket) {
    m_publicBucketPath = ZrDsId();
    return;
  }
  ZrDsIdManager::instance()->getWorkingDsId(m_publicBucketPath, m_publicBucketId);
}

void ZrSyncManager::setPublicBucketId(int32_t bucketId) {
  ZrRecursiveMutexLock lock(m_lock);
  if (!m_publicBucketConfigured) m_publicBucketId = bucketId;
  setPublicBucketPath();
}

void ZrSyncManager::setServerAddress(const ZrServerAddress& address) {
  ZrRecursiveMutexLock lock(m_lock);
  m_serverAddress = address;
  m_configured = true;
  m_acceptsTransfers.store(true);
}

void ZrSyncManager::setSyncSetFactory(SyncSetFactory factory) {
  ZrRecursiveMutexLock lock(m_lock);
  m_syncSetFactory = std::move(factory);
}

// ---- Lifecycle ----

void ZrSyncManager::lifecycleStart() {
  bool manualStartReq = false;
  {
    ZrRecursiveMutexLock lock(m_lock);
    if (!m_configured) {
      ZR_LOG(m_log, ZR_LOG_DEBUG2, L"start() - not configured");
      return;
    }
    if (!m_uploadQueueJoined) {
      m_uploadQueue->addUploadListener(this);
      m_uploadQueueJoined = true;
    }
    if (m_localVolume == nullptr) {
      try {
        m_localVolume = dynamic_cast<ZrLocalVolume*>(m_volumeManager->getVolume(ZrDsId(L"/")));
      } catch (const ZrException&) {
        // Nothing mounted at the root: answered below.
      }
    }
    if (m_localVolume == nullptr) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"Cannot configure Sync Manager - no local volume mounted at root path.");
      const ZrInvalidConfigException error(L"no local volume at root", L"default");
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR, error.text());
      throw error;
    }
    m_volumeId = m_localVolume->getVolumeId();
    if (!m_lifecycleStarted) {
      for (ZrThreadTaskManager* pool : {m_taskManager.get(), m_execQueryTaskManager.get(),
                                        m_remoteBackgroundTaskManager.get(), m_backgroundTaskManager.get()}) {
        pool->setNumThreads(1);
        pool->start();
      }
      m_lifecycleStarted = true;
    }
    if (!m_options.incrServerCounterIfEqual) {
      m_counterChannel = std::make_shared<ZrIncrCounterIfEqualChannel>();
      m_counterChannel->setServerEndPoint(m_serverAddress);
    }
    manualStartReq = m_manualStartReq;
  }
  if (!manualStartReq) {
    addSyncPath(getWorkingPath(), false, true);
    addPublicBucketSyncer();
  }
  {
    ZrRecursiveMutexLock lock(m_lock);
    // Registers with the workspace-id repository, which hands it the id.
    if (!m_downloadFailureReporter) {
      m_downloadFailureReporter = std::make_unique<ZrClientFailureSimpleReporter>(kDownloadReporterName);
    }
  }
  start();
}

void ZrSyncManager::lifecycleStop() {
  {
    ZrRecursiveMutexLock lock(m_lock);
    m_restartEnabled = false;
  }
  // The stop runs on the restart pool, so it never overlaps a restart.
  auto done = std::make_shared<ZrDeadlineSignal>();
  m_restartGroup->addTask(new zrsm::SmFunctionTask(m_restartTaskManager, 0, [this, done] {
    stop();
    m_statusGroup->stop();
    m_execQueryTaskManager->stop();
    m_remoteBackgroundTaskManager->stop();
    m_taskManager->stop();
    m_backgroundTaskManager->stop();
    done->notify();
  }));
  ZrClock& clock = ZrClock::current();
  while (!done->waitUntil(clock, clock.now() + std::chrono::seconds(60))) {
    ZR_LOG(m_log, ZR_LOG_INFO, L"lifecycle stop still waits for the stop task");
  }
  m_restartGroup->stop();
}

void ZrSyncManager::start() {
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
    m_taskGroup->start();
    m_uploadIdleGroup->start();
    m_downloadIdleGroup->start();
    m_backgroundGroup->start();

    ZrVolume* serviceVolume = m_options.serviceVolume;
    if (serviceVolume == nullptr) {
      m_remoteVolume = std::make_unique<ZrRemoteVolume>(1);
      serviceVolume = m_remoteVolume.get();
    }
    auto open = [this](ZrVolume* volume, ZrTaskManager* pool) {
      auto session = std::make_shared<ZrDatastoreSession>(volume, pool);
      session->open(m_authToken);
      return session;
    };
    auto sessions = std::make_unique<Sessions>();
    sessions->remote = open(serviceVolume, m_taskManager.get());
    sessions->remoteBackground = open(serviceVolume, m_remoteBackgroundTaskManager.get());
    sessions->local = open(m_localVolume, m_taskManager.get());
    sessions->restart = open(m_localVolume, m_restartTaskManager);
    sessions->execQuery = open(m_localVolume, m_execQueryTaskManager.get());
    m_sessions = std::move(sessions);
    m_uploadFailureReporter->connect();

    if (m_remoteVolume) {
      m_remoteVolume->getChannel(0).registerStatusListner(m_channelListener.get());
      m_remoteVolume->setServerAddress(m_serverAddress);
      m_remoteVolume->connect(false, false);
    }
    m_running = true;
    generation = ++m_startGeneration;
    keepLocal = m_sessions->local;
    keepRemote = m_sessions->remote;
  }
  // The check may wait for the service: no lock is held meanwhile.
  const bool allowed = checkSyncCounters();
  ZrRecursiveMutexLock setLock(m_syncSetLock);
  ZrRecursiveMutexLock lock(m_lock);
  if (!allowed || !m_running || generation != m_startGeneration) return;
  m_syncStatus.m_syncActive = true;
  fireSyncStatusEventLocked(kStatusRefresh);
  continueUpload();
}

void ZrSyncManager::stop() {
  std::unique_ptr<Sessions> sessions;
  std::vector<std::shared_ptr<ZrSyncSet>> sets;
  {
    ZrRecursiveMutexLock setLock(m_syncSetLock);
    ZrRecursiveMutexLock lock(m_lock);
    if (!m_running) return;
    ZR_LOG(m_log, ZR_LOG_INFO, L"Stopping sync manager");
    m_running = false;
    if (m_uploadChannel) {
      ZR_LOG(m_log, ZR_LOG_DEBUG2, L"closing uploadfile chan " << static_cast<const void*>(m_uploadChannel.get()));
      disconnectFileChannel(std::move(m_uploadChannel));
    }
    if (m_downloadChannel) {
      ZR_LOG(m_log, ZR_LOG_DEBUG2, L"closing download file chan " << static_cast<const void*>(m_downloadChannel.get()));
      disconnectFileChannel(std::move(m_downloadChannel));
    }
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"closing remote volume");
    if (m_remoteVolume) {
      m_remoteVolume->getChannel(0).removeStatusListener(m_channelListener.get());
      m_remoteVolume->closeChannels();
    }
    sessions = std::move(m_sessions);
    for (auto& [bucket, set] : m_syncSets) sets.push_back(set);
  }
  // The share query closes first: it creates shared-folder sets.
  stopSharedFoldersQuery();
  // Held here, the sets outlive their removal from the map below.
  for (const std::shared_ptr<ZrSyncSet>& set : sets) set->stopSyncing();
  std::vector<std::shared_ptr<ZrSyncSet>> sharedSets = removeSharedFolderSyncSets();
  sets.clear();
  sharedSets.clear();
  if (sessions) {
    for (auto* session :
         {&sessions->remoteBackground, &sessions->remote, &sessions->local, &sessions->restart, &sessions->execQuery}) {
      if (*session) (*session)->close();
    }
  }
  m_taskGroup->waitForAllTasks();
  m_taskGroup->stop();
  m_uploadIdleGroup->stop();
  m_downloadIdleGroup->stop();
  m_backgroundGroup->stop();
  sessions.reset();

  ZrRecursiveMutexLock setLock(m_syncSetLock);
  ZrRecursiveMutexLock lock(m_lock);
  if (m_remoteVolume) {
    // Other threads may still reach it for a while.
    std::shared_ptr<ZrRemoteVolume> volume(std::move(m_remoteVolume));
    m_deallocGroup->addTask(
        new zrsm::SmFunctionTask(m_taskManager.get(), kDeallocDelaySeconds, [volume]() mutable { volume.reset(); }));
  }
  m_connected = false;
  m_downloadSet.clear();
  m_activeUpload = ZrDsId();
  if (m_syncStatus.m_connected) {
    m_syncStatus.m_connected = false;
    fireSyncStatusEventLocked(kStatusConnectionChanged);
  }
}

void ZrSyncManager::requestManualStart() {
  ZR_LOG(m_log, ZR_LOG_INFO, L"Manual sync requested. ZrSyncManager::manualStart() MUST be called in the future!");
  ZrRecursiveMutexLock lock(m_lock);
  m_manualStartReq = true;
}

void ZrSyncManager::manualStart() {
  ZR_LOG(m_log, ZR_LOG_INFO, L"Manual sync starting.");
  bool add = false;
  {
    ZrRecursiveMutexLock lock(m_lock);
    m_manualSyncStarted = true;
    add = !m_countersChecked || m_syncAllowed;
  }
  if (add) {
    addSyncPath(getWorkingPath(), false, true);
    addPublicBucketSyncer();
  } else {
    reportSyncNotAllowed();
  }
}

void ZrSyncManager::addSyncPath(const ZrDsId& path, bool isPublic, bool isMain) {
  ZrRecursiveMutexLock setLock(m_syncSetLock);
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
    factory = m_syncSetFactory;
    volumeId = m_volumeId;
  }
  if (!factory) {
    ZR_LOG(m_log, ZR_LOG_INFO, L"addSyncPath - no sync sets can be made yet: " << path);
    return;
  }
  std::unique_ptr<ZrSyncSet> set = factory(this, path, volumeId, isPublic, isMain);
  if (!set) return;
  std::shared_ptr<ZrSyncSet> added(std::move(set));
  m_syncSets[key] = added;
  bool startNow = false;
  {
    ZrRecursiveMutexLock lock(m_lock);
    m_bucketSynced[key] = false;
    startNow = m_running && m_connected && m_syncAllowed;
  }
  if (startNow) added->startSyncing();
}

void ZrSyncManager::addPublicBucketSyncer() {
  const ZrDsId path = getPublicBucketPath();
  if (!path.isEmpty()) addSyncPath(path, true, false);
}

void ZrSyncManager::fireSyncStatusEvent(uint32_t flags) {
  ZrRecursiveMutexLock lock(m_lock);
  fireSyncStatusEventLocked(flags);
}

void ZrSyncManager::fireSyncStatusEventLocked(uint32_t flags) {
  m_syncStatus.m_eventFlags = flags;
  ZR_LOG(m_log, ZR_LOG_DEBUG3, L"status: " << m_syncStatus.toString());
  ZrPlatformEventManager::instance()->postEvent(new ZrSyncEvent(m_syncStatus));
  m_syncStatus.m_eventFlags = 0;
}

// ---- Sync-index predicates ----
// The tests are made once, at construction, and only read afterwards.

namespace {

bool syncIndexAnswer(ZrLogger* log, ZrTestOp* test, const ZrRecord& record, const wchar_t* what) {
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
  ZrRecursiveMutexLock lock(m_lock);
  dump.startElement(L"sync_manager");
  dump.writeAttribute(L"volume", m_volumeId);
  dump.writeAttribute(L"configured", m_configured);
  dump.writeAttribute(L"running", m_running);
  dump.writeAttribute(L"connected", m_connected);
  dump.writeAttribute(L"restart_enabled", m_restartEnabled);
  dump.writeAttribute(L"manual_start_req", m_manualStartReq);
  for (const auto& [path, scheduled] : m_restartScheduled) {
    std::wstring name = L"restart_scheduled_";
    name += path.getPath();
    dump.writeAttribute(name, scheduled);
  }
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
  dump.startElement(L"downloads");
  if (!m_downloadSet.empty()) {
    dump.startElement(L"download_set");
    dump.writeAttribute(L"size", static_cast<uint32_t>(m_downloadSet.size()));
    for (const ZrDsId& path : m_downloadSet) {
      dump.startElement(L"file");
      dump.writeAttribute(L"path", path.getPath());
      dump.endElement();
    }
    dump.endElement();
  }
  if (m_downloadChannel) m_downloadChannel->audit(dump);
  dump.endElement();
  dump.startElement(L"uploads");
  if (!m_activeUpload.isEmpty()) {
    dump.writeAttribute(L"active", m_activeUpload.getPath());
    dump.writeAttribute(L"priority", m_activePriority);
  }
  if (m_uploadChannel) m_uploadChannel->audit(dump);
  dump.endElement();
  dump.endElement();
}

// ---- Sync counters ----

ZrDsId ZrSyncManager::clientCounterDsId() {
  const int32_t bucket = getUserBucketId();
  ZrDsId path;
  ZrDsIdManager::instance()->getClientSyncCounterDsId(path, bucket, getVolumeId());
  return path;
}

ZrDsId ZrSyncManager::serverCounterDsId() {
  const int32_t bucket = getUserBucketId();
  ZrDsId path;
  ZrDsIdManager::instance()->getServerSyncCounterDsId(path, bucket, getVolumeId());
  return path;
}

std::shared_ptr<ZrDatastoreSession> ZrSyncManager::localSession() {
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

ZrDatastoreSession* ZrSyncManager::restartSessionLocked() { return m_sessions ? m_sessions->restart.get() : nullptr; }

uint64_t ZrSyncManager::getClientSyncCounter() {
  const std::shared_ptr<ZrDatastoreSession> session = localSession();
  const ZrDsId path = clientCounterDsId();
  if (!session) return 0;
  std::unique_ptr<ZrDatastoreObject> object;
  const int32_t status = session->getObject(object, path);
  if (status == ZrVolume::NOT_FOUND) return 0;
  if (status != ZrVolume::OK) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"Error getting client sync counter. dsid = " << path << L", status = " << status);
    return 0;
  }
  auto* counter = dynamic_cast<ZrDatastoreCounter*>(object.get());
  if (counter == nullptr) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"Client sync counter has wrong object type. dsid = " << path);
    return 0;
  }
  return static_cast<uint64_t>(counter->getValue());
}

uint64_t ZrSyncManager::incrementClientSyncCounter() {
  const std::shared_ptr<ZrDatastoreSession> session = localSession();
  const ZrDsId path = clientCounterDsId();
  if (!session) return 0;
  std::unique_ptr<ZrDatastoreCounter> counter;
  const int32_t status = session->incrCounter(counter, path, 1, 1);
  if (status != ZrVolume::OK || !counter) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"Unable to increment sync counter. dsid = " << path << L", status = " << status);
    return 0;
  }
  return static_cast<uint64_t>(counter->getValue());
}

uint64_t ZrSyncManager::getServerSyncCounter() {
  const std::shared_ptr<ZrDatastoreSession> session = remoteSession();
  const ZrDsId path = serverCounterDsId();
  if (!session) return 0;
  auto answer = std::make_shared<zrsm::SmCounterAnswer>();
  bool answered = false;
  {
    // Destroying the listener drops an answer that comes after the wait.
    zrsm::ZrDatastoreCounterListener listener(ZrThreadTaskManager::getDefault(), answer);
    session->getRecordAsync(&listener, path);
    ZrClock& clock = ZrClock::current();
    answered = answer->answered.waitUntil(clock, clock.now() + m_options.serverCounterWait);
  }
  if (!answered) {
    ZR_LOG(m_log, ZR_LOG_INFO, L"getServerSyncCounter timed out. counterDsId = " << path);
    return 0;
  }
  if (answer->status.load() == ZrVolume::NOT_FOUND) return incrServerSyncCounterIfEqual(0);
  if (answer->status.load() != ZrVolume::OK) return 0;
  return static_cast<uint64_t>(answer->value.load());
}

uint64_t ZrSyncManager::incrServerSyncCounterIfEqual(uint64_t expected) {
  const ZrDsId path = serverCounterDsId();
  if (m_options.incrServerCounterIfEqual) {
    return static_cast<uint64_t>(m_options.incrServerCounterIfEqual(path, static_cast<int64_t>(expected)));
  }
  std::shared_ptr<ZrIncrCounterIfEqualChannel> channel;
  {
    ZrRecursiveMutexLock lock(m_lock);
    if (!m_counterChannel || m_counterChannel->isClosed()) {
      m_counterChannel = std::make_shared<ZrIncrCounterIfEqualChannel>();
      m_counterChannel->setServerEndPoint(m_serverAddress);
    }
    channel = m_counterChannel;
  }
  // Bounded: the channel waits at most its answer time-out.
  return static_cast<uint64_t>(channel->incrCounterIfEqual(path, static_cast<int64_t>(expected)));
}

void ZrSyncManager::closeCounterChannel() {
  std::shared_ptr<ZrIncrCounterIfEqualChannel> channel;
  {
    ZrRecursiveMutexLock lock(m_lock);
    channel = std::move(m_counterChannel);
  }
  if (!channel) return;
  // Leaves and closes its connection; a check still using it gets 0.
  ZrConnectionRef connection = channel->getConnection();
  channel->close(connection.get(), true);
  channel.reset();
}

bool ZrSyncManager::checkSyncCounters() {
  {
    ZrRecursiveMutexLock lock(m_lock);
    if (m_countersChecked) return m_syncAllowed;
  }
  uint64_t client = getClientSyncCounter();
  if (client == 0) {
    incrementClientSyncCounter();
    ZrRecursiveMutexLock lock(m_lock);
    m_countersChecked = true;
    m_syncAllowed = true;
    ZR_LOG(m_log, ZR_LOG_INFO, L"sync allowed: " << 1 << L", syncing for the first time.");
    return true;
  }
  uint64_t server = getServerSyncCounter();
  if (server == 0) {
    restartWorkingPath();
    return false;
  }
  if (server == client) {
    client = incrementClientSyncCounter();
    if (client == 0) {
      // A failed local increment decides nothing: try again later.
      restartWorkingPath();
      return false;
    }
  }
  if (server < client) {
    server = incrServerSyncCounterIfEqual(server);
    if (server == 0) {
      restartWorkingPath();
      return false;
    }
  }
  bool allowed = false;
  bool manualSyncStarted = false;
  {
    ZrRecursiveMutexLock lock(m_lock);
    m_syncAllowed = client >= server;
    m_countersChecked = true;
    allowed = m_syncAllowed;
    manualSyncStarted = m_manualSyncStarted;
    ZR_LOG(m_log, ZR_LOG_INFO,
           L"sync allowed: " << (allowed ? 1 : 0) << L", client val = " << client << L", server val = " << server);
  }
  closeCounterChannel();
  if (allowed && client > server + 1) {
    ZR_LOG_LOC(
        m_log, ZR_LOG_ERROR,
        L"clientSyncCounterVal too large. clientSyncCounterVal = " << client << L", serverSyncCounterVal = " << server);
  }
  if (!allowed) {
    ZR_LOG(m_log, ZR_LOG_INFO,
           L"local replica is behind the service (client sync counter "
               << client << L" < server sync counter " << server << L"): it will not sync until it is reset");
    if (manualSyncStarted) reportSyncNotAllowed();
  }
  return allowed;
}

void ZrSyncManager::reportSyncNotAllowed() {
  ZrLoginInfo login;
  if (m_loginManager->getLogin(login)) m_loginManager->onLoginStatus(login, kSyncNotAllowedLoginStatus);
}

// ---- Restarts ----

ZrDsId ZrSyncManager::getWorkingPath() {
  const int32_t bucket = getUserBucketId();
  ZrDsId path;
  if (bucket == ZrLoginManager::kNoBucket) return path;
  ZrDsIdManager::instance()->getWorkingDsId(path, bucket);
  return path;
}

bool ZrSyncManager::isWorkingPath(const ZrDsId& path) {
  const ZrDsId working = getWorkingPath();
  return !working.isEmpty() && working == path;
}

void ZrSyncManager::restartWorkingPath() { restartWithDelay(getWorkingPath(), kWorkingPathRestartSeconds); }

void ZrSyncManager::restartWithDelay(const ZrDsId& path, uint32_t delaySeconds) {
  const ZrDsId working = getWorkingPath();
  ZrRecursiveMutexLock lock(m_lock);
  if (!m_restartEnabled) {
    ZR_LOG(m_log, ZR_LOG_INFO, L"restartWithDelay: skip restart of path " << path << L" because restart is disabled.");
    return;
  }
  auto found = m_restartScheduled.find(path);
  if (found != m_restartScheduled.end() && found->second) {
    ZR_LOG(m_log, ZR_LOG_INFO,
           L"restartWithDelay: skip restart of path " << path << L" because it's already scheduled.");
    return;
  }
  if (!(path == working)) {
    auto workingEntry = m_restartScheduled.find(working);
    if (workingEntry != m_restartScheduled.end() && workingEntry->second) {
      ZR_LOG(m_log, ZR_LOG_INFO,
             L"restartWithDelay: skip restart of path " << path
                                                        << L" because restart of working path is already scheduled.");
      return;
    }
  }
  ZR_LOG(m_log, ZR_LOG_INFO,
         L"restartWithDelay: schedule restart of path " << path << L", delay = " << delaySeconds << L" sec");
  m_restartScheduled[path] = true;
  m_restartGroup->addTask(
      new zrsm::SmFunctionTask(m_restartTaskManager, delaySeconds, [this, path] { restart(path); }));
}

void ZrSyncManager::restart(const ZrDsId& path) {
  {
    ZrRecursiveMutexLock lock(m_lock);
    if (!m_restartEnabled) {
      ZR_LOG(m_log, ZR_LOG_INFO, L"restart: skip restart of path " << path << L" because restart is disabled.");
      return;
    }
    m_restartScheduled[path] = false;
  }
  stopSyncSet(path);
  startSyncSet(path);
}

std::shared_ptr<ZrSyncSet> ZrSyncManager::holdSyncSetWhileRunning(const ZrDsId& path) {
  ZrRecursiveMutexLock setLock(m_syncSetLock);
  ZrRecursiveMutexLock lock(m_lock);
  if (!m_running) return nullptr;
  auto found = m_syncSets.find(ZrDsId::findBucketId(path));
  if (found == m_syncSets.end()) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"unable to find syncset for path " << path);
    return nullptr;
  }
  return found->second;
}

void ZrSyncManager::stopSyncSet(const ZrDsId& path) {
  if (isWorkingPath(path)) {
    stop();
    return;
  }
  // Stopped without the locks: its syncers finish their notifications.
  if (std::shared_ptr<ZrSyncSet> set = holdSyncSetWhileRunning(path)) set->stopSyncing();
}

void ZrSyncManager::startSyncSet(const ZrDsId& path) {
  if (isWorkingPath(path)) {
    start();
    return;
  }
  if (std::shared_ptr<ZrSyncSet> set = holdSyncSetWhileRunning(path)) set->startSyncing();
}

// ---- Triggers ----

void ZrSyncManager::channelStatusChanged(int32_t state) {
  if (state == kChannelOpen) {
    onFileChannelConnected();
  } else if (state == kChannelClosed) {
    restartWorkingPath();
  }
}

void ZrSyncManager::onFileChannelConnected() {
  const int32_t userBucket = getUserBucketId();
  std::vector<std::shared_ptr<ZrSyncSet>> toStart;
  {
    ZrRecursiveMutexLock setLock(m_syncSetLock);
    ZrRecursiveMutexLock lock(m_lock);
    if (!m_running) return;
    if (m_connected) {
      ZR_LOG(m_log, ZR_LOG_DEBUG2, L"File channel connected");
      return;
    }
    m_connected = true;
    if (!m_syncStatus.m_connected) {
      m_syncStatus.m_connected = true;
      fireSyncStatusEventLocked(kStatusConnectionChanged);
    }
    if (!m_syncAllowed) return;
    auto main = m_syncSets.find(userBucket);
    if (main != m_syncSets.end()) {
      toStart.push_back(main->second);
    } else {
      ZR_LOG(m_log, ZR_LOG_INFO, L"No syncer for the main bucket " << userBucket);
    }
    if (!m_publicBucketPath.isEmpty()) {
      const int32_t publicBucket = ZrDsId::findBucketId(m_publicBucketPath);
      auto found = m_syncSets.find(publicBucket);
      if (found != m_syncSets.end()) {
        toStart.push_back(found->second);
      } else {
        ZR_LOG(m_log, ZR_LOG_INFO, L"No syncer for the public bucket " << publicBucket);
      }
    }
  }
  // Sets are started without the manager's locks (a set's start may ask
  // the host for its sessions or a restart).
  for (const std::shared_ptr<ZrSyncSet>& set : toStart) set->startSyncing();
}

void ZrSyncManager::loginStatusUpdate(int32_t status) {
  bool connected = false;
  {
    ZrRecursiveMutexLock lock(m_lock);
    connected = m_connected;
  }
  if (status == kPasswordChangedLoginStatus && connected) {
    ZR_LOG(m_log, ZR_LOG_INFO, L"Restarting main channel due to password has been changed.");
    restartWorkingPath();
  }
}

// ---- ZrSyncHost ----

ZrDatastoreSession* ZrSyncManager::getLocalSession() {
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

ZrTaskManager* ZrSyncManager::getTaskManager() { return m_taskManager.get(); }

ZrTaskManager* ZrSyncManager::getBackgroundTaskManager() { return m_backgroundTaskManager.get(); }

ZrTaskManager* ZrSyncManager::getRemoteBackgroundTaskManager() { return m_remoteBackgroundTaskManager.get(); }

ZrTaskManager* ZrSyncManager::getExecQueryTaskManager() { return m_execQueryTaskManager.get(); }

uint32_t ZrSyncManager::getVolumeId() {
  ZrRecursiveMutexLock lock(m_lock);
  return m_volumeId;
}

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
  ZrRecursiveMutexLock lock(m_lock);
  return m_syncStatus;
}

std::map<int32_t, bool> ZrSyncManager::getBucketSynced() {
  ZrRecursiveMutexLock lock(m_lock);
  return m_bucketSynced;
}

bool ZrSyncManager::isRestartScheduled(const ZrDsId& path) {
  ZrRecursiveMutexLock lock(m_lock);
  auto found = m_restartScheduled.find(path);
  return found != m_restartScheduled.end() && found->second;
}

ZrSyncSet* ZrSyncManager::findSyncSet(int32_t bucketId) {
  ZrRecursiveMutexLock setLock(m_syncSetLock);
  auto found = m_syncSets.find(bucketId);
  return found == m_syncSets.end() ? nullptr : found->second.get();
}

size_t ZrSyncManager::syncSetCount() {
  ZrRecursiveMutexLock setLock(m_syncSetLock);
  return m_syncSets.size();
}

#include "syncmanager/zrsyncmanagerrestarts.h"

#include <ace/Time_Value.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "audit/zrauditdump.h"
#include "dsid/zrdsidmanager.h"
#include "dsobject/zrdatastoreobject.h"
#include "log/zrlog.h"
#include "login/zrloginmanager.h"
#include "protocol/zrconnection.h"
#include "response/zrdatastorecounter.h"
#include "response/zrdatastoreresponselistener.h"
#include "servicechannels/zrincrcounterifequalchannel.h"
#include "session/zrdatastoresession.h"
#include "syncmanager/zrsyncmanager.h"
#include "syncmanager/zrsyncset.h"
#include "task/zrclosuretask.h"
#include "task/zrtask.h"
#include "task/zrtaskgroup.h"
#include "task/zrthreadtaskmanager.h"
#include "util/zrclock.h"
#include "util/zrdeadlinesignal.h"
#include "volume/zrvolume.h"

namespace {
namespace zrsmr {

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

}  // namespace zrsmr
}  // namespace

ZrSyncManagerRestarts::ZrSyncManagerRestarts(ZrSyncManager& manager) : m_manager(manager) {}

ZrSyncManagerRestarts::~ZrSyncManagerRestarts() = default;

// ---- Sync counters ----

ZrDsId ZrSyncManagerRestarts::clientCounterDsId() {
  const int32_t bucket = m_manager.getUserBucketId();
  ZrDsId path;
  ZrDsIdManager::instance()->getClientSyncCounterDsId(path, bucket, m_manager.getVolumeId());
  return path;
}

ZrDsId ZrSyncManagerRestarts::serverCounterDsId() {
  const int32_t bucket = m_manager.getUserBucketId();
  ZrDsId path;
  ZrDsIdManager::instance()->getServerSyncCounterDsId(path, bucket, m_manager.getVolumeId());
  return path;
}

uint64_t ZrSyncManagerRestarts::getClientSyncCounter() {
  const std::shared_ptr<ZrDatastoreSession> session = m_manager.localSession();
  const ZrDsId path = clientCounterDsId();
  if (!session) return 0;
  std::unique_ptr<ZrDatastoreObject> object;
  const int32_t status = session->getObject(object, path);
  if (status == ZrVolume::NOT_FOUND) return 0;
  if (status != ZrVolume::OK) {
    ZR_LOG_LOC(m_manager.m_log, ZR_LOG_ERROR,
               L"Error getting client sync counter. dsid = " << path << L", status = " << status);
    return 0;
  }
  auto* counter = dynamic_cast<ZrDatastoreCounter*>(object.get());
  if (counter == nullptr) {
    ZR_LOG_LOC(m_manager.m_log, ZR_LOG_ERROR, L"Client sync counter has wrong object type. dsid = " << path);
    return 0;
  }
  return static_cast<uint64_t>(counter->getValue());
}

uint64_t ZrSyncManagerRestarts::incrementClientSyncCounter() {
  const std::shared_ptr<ZrDatastoreSession> session = m_manager.localSession();
  const ZrDsId path = clientCounterDsId();
  if (!session) return 0;
  std::unique_ptr<ZrDatastoreCounter> counter;
  const int32_t status = session->incrCounter(counter, path, 1, 1);
  if (status != ZrVolume::OK || !counter) {
    ZR_LOG_LOC(m_manager.m_log, ZR_LOG_ERROR,
               L"Unable to increment sync counter. dsid = " << path << L", status = " << status);
    return 0;
  }
  return static_cast<uint64_t>(counter->getValue());
}

uint64_t ZrSyncManagerRestarts::getServerSyncCounter() {
  const std::shared_ptr<ZrDatastoreSession> session = m_manager.remoteSession();
  const ZrDsId path = serverCounterDsId();
  if (!session) return 0;
  auto answer = std::make_shared<zrsmr::SmCounterAnswer>();
  bool answered = false;
  {
    // Destroying the listener drops an answer that comes after the wait.
    zrsmr::ZrDatastoreCounterListener listener(ZrThreadTaskManager::getDefault(), answer);
    session->getRecordAsync(&listener, path);
    ZrClock& clock = ZrClock::current();
    answered = answer->answered.waitUntil(clock, clock.now() + m_manager.m_options.serverCounterWait);
  }
  if (!answered) {
    ZR_LOG(m_manager.m_log, ZR_LOG_INFO, L"getServerSyncCounter timed out. counterDsId = " << path);
    return 0;
  }
  if (answer->status.load() == ZrVolume::NOT_FOUND) return incrServerSyncCounterIfEqual(0);
  if (answer->status.load() != ZrVolume::OK) return 0;
  return static_cast<uint64_t>(answer->value.load());
}

uint64_t ZrSyncManagerRestarts::incrServerSyncCounterIfEqual(uint64_t expected) {
  const ZrDsId path = serverCounterDsId();
  if (m_manager.m_options.incrServerCounterIfEqual) {
    return static_cast<uint64_t>(m_manager.m_options.incrServerCounterIfEqual(path, static_cast<int64_t>(expected)));
  }
  std::shared_ptr<ZrIncrCounterIfEqualChannel> channel;
  {
    ZrRecursiveMutexLock lock(m_manager.m_lock);
    if (!m_counterChannel || m_counterChannel->isClosed()) {
      m_counterChannel = std::make_shared<ZrIncrCounterIfEqualChannel>();
      m_counterChannel->setServerEndPoint(m_manager.m_serverAddress);
    }
    channel = m_counterChannel;
  }
  // Bounded: the channel waits at most its answer time-out.
  return static_cast<uint64_t>(channel->incrCounterIfEqual(path, static_cast<int64_t>(expected)));
}

void ZrSyncManagerRestarts::closeCounterChannel() {
  std::shared_ptr<ZrIncrCounterIfEqualChannel> channel;
  {
    ZrRecursiveMutexLock lock(m_manager.m_lock);
    channel = std::move(m_counterChannel);
  }
  if (!channel) return;
  // Leaves and closes its connection; a check still using it gets 0.
  ZrConnectionRef connection = channel->getConnection();
  channel->close(connection.get(), true);
  channel.reset();
}

bool ZrSyncManagerRestarts::checkSyncCounters() {
  {
    ZrRecursiveMutexLock lock(m_manager.m_lock);
    if (m_manager.m_countersChecked) return m_manager.m_syncAllowed;
  }
  uint64_t client = getClientSyncCounter();
  if (client == 0) {
    incrementClientSyncCounter();
    ZrRecursiveMutexLock lock(m_manager.m_lock);
    m_manager.m_countersChecked = true;
    m_manager.m_syncAllowed = true;
    ZR_LOG(m_manager.m_log, ZR_LOG_INFO, L"sync allowed: " << 1 << L", syncing for the first time.");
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
    ZrRecursiveMutexLock lock(m_manager.m_lock);
    m_manager.m_syncAllowed = client >= server;
    m_manager.m_countersChecked = true;
    allowed = m_manager.m_syncAllowed;
    manualSyncStarted = m_manager.m_manualSyncStarted;
    ZR_LOG(m_manager.m_log, ZR_LOG_INFO,
           L"sync allowed: " << (allowed ? 1 : 0) << L", client val = " << client << L", server val = " << server);
  }
  closeCounterChannel();
  if (allowed && client > server + 1) {
    ZR_LOG_LOC(
        m_manager.m_log, ZR_LOG_ERROR,
        L"clientSyncCounterVal too large. clientSyncCounterVal = " << client << L", serverSyncCounterVal = " << server);
  }
  if (!allowed) {
    ZR_LOG(m_manager.m_log, ZR_LOG_INFO,
           L"local replica is behind the service (client sync counter "
               << client << L" < server sync counter " << server << L"): it will not sync until it is reset");
    if (manualSyncStarted) reportSyncNotAllowed();
  }
  return allowed;
}

void ZrSyncManagerRestarts::reportSyncNotAllowed() {
  ZrLoginInfo login;
  if (m_manager.m_loginManager->getLogin(login))
    m_manager.m_loginManager->onLoginStatus(login, ZrSyncManager::kSyncNotAllowedLoginStatus);
}

// ---- Restarts ----

void ZrSyncManagerRestarts::restartWorkingPath() {
  restartWithDelay(m_manager.getWorkingPath(), ZrSyncManager::kWorkingPathRestartSeconds);
}

void ZrSyncManagerRestarts::restartWithDelay(const ZrDsId& path, uint32_t delaySeconds) {
  const ZrDsId working = m_manager.getWorkingPath();
  ZrRecursiveMutexLock lock(m_manager.m_lock);
  if (!m_manager.m_restartEnabled) {
    ZR_LOG(m_manager.m_log, ZR_LOG_INFO,
           L"restartWithDelay: skip restart of path " << path << L" because restart is disabled.");
    return;
  }
  auto found = m_restartScheduled.find(path);
  if (found != m_restartScheduled.end() && found->second) {
    ZR_LOG(m_manager.m_log, ZR_LOG_INFO,
           L"restartWithDelay: skip restart of path " << path << L" because it's already scheduled.");
    return;
  }
  if (!(path == working)) {
    auto workingEntry = m_restartScheduled.find(working);
    if (workingEntry != m_restartScheduled.end() && workingEntry->second) {
      ZR_LOG(m_manager.m_log, ZR_LOG_INFO,
             L"restartWithDelay: skip restart of path " << path
                                                        << L" because restart of working path is already scheduled.");
      return;
    }
  }
  ZR_LOG(m_manager.m_log, ZR_LOG_INFO,
         L"restartWithDelay: schedule restart of path " << path << L", delay = " << delaySeconds << L" sec");
  m_restartScheduled[path] = true;
  ZrClosureTask::post(
      m_manager.m_restartGroup.get(), [this, path] { restart(path); },
      ACE_Time_Value(static_cast<time_t>(delaySeconds)));
}

void ZrSyncManagerRestarts::restart(const ZrDsId& path) {
  {
    ZrRecursiveMutexLock lock(m_manager.m_lock);
    if (!m_manager.m_restartEnabled) {
      ZR_LOG(m_manager.m_log, ZR_LOG_INFO,
             L"restart: skip restart of path " << path << L" because restart is disabled.");
      return;
    }
    m_restartScheduled[path] = false;
  }
  stopSyncSet(path);
  startSyncSet(path);
}

std::shared_ptr<ZrSyncSet> ZrSyncManagerRestarts::holdSyncSetWhileRunning(const ZrDsId& path) {
  ZrRecursiveMutexLock setLock(m_manager.m_syncSetLock);
  ZrRecursiveMutexLock lock(m_manager.m_lock);
  if (!m_manager.m_running) return nullptr;
  auto found = m_manager.m_syncSets.find(ZrDsId::findBucketId(path));
  if (found == m_manager.m_syncSets.end()) {
    ZR_LOG_LOC(m_manager.m_log, ZR_LOG_ERROR, L"unable to find syncset for path " << path);
    return nullptr;
  }
  return found->second;
}

void ZrSyncManagerRestarts::stopSyncSet(const ZrDsId& path) {
  if (m_manager.isWorkingPath(path)) {
    m_manager.stop();
    return;
  }
  // Stopped without the locks: its syncers finish their notifications.
  if (std::shared_ptr<ZrSyncSet> set = holdSyncSetWhileRunning(path)) set->stopSyncing();
}

void ZrSyncManagerRestarts::startSyncSet(const ZrDsId& path) {
  if (m_manager.isWorkingPath(path)) {
    m_manager.start();
    return;
  }
  if (std::shared_ptr<ZrSyncSet> set = holdSyncSetWhileRunning(path)) set->startSyncing();
}

// ---- Triggers ----

void ZrSyncManagerRestarts::channelStatusChanged(int32_t state) {
  if (state == ZrSyncManager::kChannelOpen) {
    onFileChannelConnected();
  } else if (state == ZrSyncManager::kChannelClosed) {
    restartWorkingPath();
  }
}

void ZrSyncManagerRestarts::onFileChannelConnected() {
  const int32_t userBucket = m_manager.getUserBucketId();
  std::vector<std::shared_ptr<ZrSyncSet>> toStart;
  {
    ZrRecursiveMutexLock setLock(m_manager.m_syncSetLock);
    ZrRecursiveMutexLock lock(m_manager.m_lock);
    if (!m_manager.m_running) return;
    if (m_manager.m_connected) {
      ZR_LOG(m_manager.m_log, ZR_LOG_DEBUG2, L"File channel connected");
      return;
    }
    m_manager.m_connected = true;
    if (!m_manager.m_syncStatus.m_connected) {
      m_manager.m_syncStatus.m_connected = true;
      m_manager.fireSyncStatusEventLocked(ZrSyncManager::kStatusConnectionChanged);
    }
    if (!m_manager.m_syncAllowed) return;
    auto main = m_manager.m_syncSets.find(userBucket);
    if (main != m_manager.m_syncSets.end()) {
      toStart.push_back(main->second);
    } else {
      ZR_LOG(m_manager.m_log, ZR_LOG_INFO, L"No syncer for the main bucket " << userBucket);
    }
    if (!m_manager.m_publicBucketPath.isEmpty()) {
      const int32_t publicBucket = ZrDsId::findBucketId(m_manager.m_publicBucketPath);
      auto found = m_manager.m_syncSets.find(publicBucket);
      if (found != m_manager.m_syncSets.end()) {
        toStart.push_back(found->second);
      } else {
        ZR_LOG(m_manager.m_log, ZR_LOG_INFO, L"No syncer for the public bucket " << publicBucket);
      }
    }
  }
  // Sets are started without the manager's locks (a set's start may ask
  // the host for its sessions or a restart).
  for (const std::shared_ptr<ZrSyncSet>& set : toStart) set->startSyncing();
}

void ZrSyncManagerRestarts::loginStatusUpdate(int32_t status) {
  bool connected = false;
  {
    ZrRecursiveMutexLock lock(m_manager.m_lock);
    connected = m_manager.m_connected;
  }
  if (status == ZrSyncManager::kPasswordChangedLoginStatus && connected) {
    ZR_LOG(m_manager.m_log, ZR_LOG_INFO, L"Restarting main channel due to password has been changed.");
    restartWorkingPath();
  }
}

bool ZrSyncManagerRestarts::isRestartScheduled(const ZrDsId& path) {
  ZrRecursiveMutexLock lock(m_manager.m_lock);
  auto found = m_restartScheduled.find(path);
  return found != m_restartScheduled.end() && found->second;
}

// ---- For the manager ----

void ZrSyncManagerRestarts::makeCounterChannelLocked() {
  m_manager.m_lock.assertHeld();
  m_counterChannel = std::make_shared<ZrIncrCounterIfEqualChannel>();
  m_counterChannel->setServerEndPoint(m_manager.m_serverAddress);
}

void ZrSyncManagerRestarts::dropCounterChannelLocked() {
  m_manager.m_lock.assertHeld();
  m_counterChannel.reset();
}

void ZrSyncManagerRestarts::auditLocked(ZrAuditDump& dump) {
  m_manager.m_lock.assertHeld();
  for (const auto& [path, scheduled] : m_restartScheduled) {
    std::wstring name = L"restart_scheduled_";
    name += path.getPath();
    dump.writeAttribute(name, scheduled);
  }
}

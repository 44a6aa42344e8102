#include "syncmanager/zrvolumesyncer.h"

#include <memory>
#include <utility>

#include "dsid/zrdsidmanager.h"
#include "log/zrlog.h"
#include "query/zrquery.h"
#include "query/zrquerylistener.h"
#include "syncmanager/zrsynchost.h"
#include "syncmanager/zrsyncset.h"
#include "task/zrtask.h"

namespace {

// Stops and starts its syncer's query; runs on the syncer's task group.
class ZrVolSyncerQueryRestartTask : public ZrTask {
 public:
  static constexpr int32_t kKind = 1;

  ZrVolSyncerQueryRestartTask(ZrVolumeSyncer* syncer, ZrTaskManager* manager, const ACE_Time_Value& delay)
      : ZrTask(kKind, manager, delay), m_syncer(syncer) {}

  void execute() override {
    m_syncer->stop(true);
    m_syncer->start();
  }

 private:
  ZrVolumeSyncer* const m_syncer;
};

ZrDsId syncerWorkingPath(int32_t bucketId) {
  ZrDsId path;
  ZrDsIdManager::instance()->getWorkingDsId(path, bucketId);
  return path;
}

}  // namespace

std::wstring ZrVolumeSyncer::buildName(int32_t userBucketId, int32_t bucketId, const std::wstring& suffix) {
  std::wstring name = std::to_wstring(userBucketId);
  if (userBucketId != bucketId) {
    name += L'_';
    name += std::to_wstring(bucketId);
  }
  name += suffix;
  return name;
}

ZrVolumeSyncer::ZrVolumeSyncer(ZrSyncSet* syncSet, int32_t bucketId, const std::wstring& nameSuffix,
                               ZrDatastoreSession* sourceSession, ZrDatastoreSession* targetSession, uint32_t saveFlags)
    : m_syncSet(syncSet),
      m_name(buildName(syncSet->getSyncHost()->getUserBucketId(), bucketId, nameSuffix)),
      m_path(syncerWorkingPath(bucketId)),
      m_sourceSession(sourceSession),
      m_targetSession(targetSession),
      m_saveFlags(saveFlags),
      m_log(zrGetLogger(L"datastore.sync.vol_syncer")),
      m_taskGroup(ZrTaskGroup::create(syncSet->getSyncHost()->getTaskManager(), true)) {
  m_taskGroup->start();
}

ZrVolumeSyncer::~ZrVolumeSyncer() {
  m_taskGroup->stop();
  std::unique_ptr<ZrQuery> query;
  std::unique_ptr<ZrQueryListener> listener;
  {
    ZrMutexLock lock(m_lock);
    query = std::move(m_query);
    listener = std::move(m_listener);
  }
  if (listener) quiesceListener(*listener);
  if (query) query->close();
  // Answers that reached the stopped group meanwhile never run: they go
  // with it, so that the group itself can go.
  m_taskGroup->cancelAll(true);
}

void ZrVolumeSyncer::quiesceListener(ZrQueryListener& listener) {
  if (listener.ownsTaskGroup()) {
    listener.getTaskGroup()->stop();
  } else {
    listener.cancelPending();
  }
}

ZrSyncHost* ZrVolumeSyncer::getSyncHost() const { return m_syncSet->getSyncHost(); }

bool ZrVolumeSyncer::isRunning() {
  ZrMutexLock lock(m_lock);
  return m_running;
}

bool ZrVolumeSyncer::isInitialSyncComplete() {
  ZrMutexLock lock(m_lock);
  return m_initialSyncComplete;
}

void ZrVolumeSyncer::replaceQuery(std::unique_ptr<ZrQuery> query, std::unique_ptr<ZrQueryListener> listener) {
  std::unique_ptr<ZrQuery> oldQuery = std::exchange(m_query, std::move(query));
  std::unique_ptr<ZrQueryListener> oldListener = std::exchange(m_listener, std::move(listener));
  if (oldListener) quiesceListener(*oldListener);
  if (oldQuery) oldQuery->close();
}

void ZrVolumeSyncer::stop(bool keepTaskGroup) {
  ZR_LOG(m_log, ZR_LOG_INFO, m_name << L" - stopping " << m_path.getPath());
  if (!keepTaskGroup) m_taskGroup->stop();
  std::unique_ptr<ZrQuery> query;
  std::unique_ptr<ZrQueryListener> listener;
  {
    ZrMutexLock lock(m_lock);
    if (!m_running) {
      ZR_LOG(m_log, ZR_LOG_INFO, m_name << L" - already stopped " << m_path.getPath());
      return;
    }
    m_running = false;
    query = std::move(m_query);
    listener = std::move(m_listener);
  }
  // Without the lock: closing waits for queued notifications, which take it.
  if (listener) quiesceListener(*listener);
  if (query) query->close();
  ZR_LOG(m_log, ZR_LOG_INFO, m_name << L" - stopped " << m_path.getPath());
  listener.reset();
  query.reset();
}

void ZrVolumeSyncer::handleExecComplete() {
  ZrMutexLock lock(m_lock);
  m_syncSet->notifyInitialSyncComplete(this);
  m_initialSyncComplete = true;
}

void ZrVolumeSyncer::restartQuery(const ACE_Time_Value& delay) {
  ZrMutexLock lock(m_lock);
  if (!m_running) return;
  ZR_LOG(m_log, ZR_LOG_DEBUG2, m_name << L" - initiating query restart");
  m_taskGroup->addTask(std::make_unique<ZrVolSyncerQueryRestartTask>(this, m_taskGroup->getTaskManager(), delay));
}

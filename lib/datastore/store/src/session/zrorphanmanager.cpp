#include "session/zrorphanmanager.h"

#include <memory>
#include <utility>
#include <vector>

#include "dsobject/zrdatastoreobject.h"
#include "exception/zrexception.h"
#include "localvolume/zrlocalvolume.h"
#include "log/zrlog.h"
#include "login/zrauthtoken.h"
#include "monitor/zrplatformmonitoragent.h"
#include "object/zrobjectfactory.h"
#include "object/zrobjectmanager.h"
#include "query/zrquery.h"
#include "query/zrquerylistener.h"
#include "query/zrtestop.h"
#include "session/zrorphanmarkertask.h"
#include "smallrecord/zrorphanupdaterecord.h"
#include "task/zrtaskgroup.h"
#include "task/zrthreadtaskmanager.h"

namespace {

constexpr wchar_t kOrphanUpdateRecordType[] = L"ZrOrphanUpdateRecord";
// The manager's one worker.
constexpr int kOrphanPoolThreads = 1;

// Collects the update requests a one-time query delivers, and whether the
// query failed. Callbacks run one at a time on the session's pool; the
// owner reads the result after execute has returned.
class ZrOrphanRequestCollector : public ZrQueryListener {
 public:
  explicit ZrOrphanRequestCollector(ZrQuerySession* session) : ZrQueryListener(session) {}

  using ZrQueryListener::handleUpdate;
  void handleUpdate(std::unique_ptr<ZrDatastoreObject> object, std::unique_ptr<ZrRecordChanges> /*changes*/,
                    bool /*flag*/) override {
    auto* request = dynamic_cast<ZrOrphanUpdateRecord*>(object.get());
    if (request == nullptr) return;
    object.release();
    ZrMutexLock lock(m_lock);
    m_requests.emplace_back(request);
  }
  void handleError() override {
    ZrMutexLock lock(m_lock);
    m_failed = true;
  }

  bool failed() {
    ZrMutexLock lock(m_lock);
    return m_failed;
  }
  std::vector<std::unique_ptr<ZrOrphanUpdateRecord>> takeRequests() {
    ZrMutexLock lock(m_lock);
    return std::move(m_requests);
  }

 private:
  ZrMutex m_lock;
  std::vector<std::unique_ptr<ZrOrphanUpdateRecord>> m_requests ZR_GUARDED_BY(m_lock);
  bool m_failed ZR_GUARDED_BY(m_lock) = false;
};

}  // namespace

ZrOrphanManager::ZrOrphanManager(ZrLocalVolume& volume, std::unique_ptr<ZrTaskThreadInitializer> initializer)
    : m_log(zrGetLogger(L"datastore.orphan_mgr")),
      m_volume(volume),
      m_session(&volume, ZrThreadTaskManager::getDefault()),
      m_pool(std::make_unique<ZrThreadTaskManager>(kPoolName, false, initializer.release())),
      m_group(std::make_unique<ZrTaskGroup>(m_pool.get(), true)) {}

ZrOrphanManager::~ZrOrphanManager() {
  stop();
  m_group.reset();
  m_pool->stop();
}

void ZrOrphanManager::start() {
  ZrMutexLock lock(m_lock);
  m_pool->setNumThreads(kOrphanPoolThreads);
  m_pool->start();
  m_running = true;
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"starting...");
  ZrAuthToken token;
  token.setUserId(0);
  token.setRoles(ZrAuthToken::kSuperUserRole);
  token.setAgentName(kAgentName);
  m_session.open(token);
  scheduleStoredRequests();
  m_group->start();
}

void ZrOrphanManager::scheduleStoredRequests() {
  try {
    ZR_LOG(m_log, ZR_LOG_INFO, L"querying for existing orphan update records");
    ZrOrphanRequestCollector collector(&m_session);
    {
      ZrQuery query(&m_session);
      query.setPath(ZrDsId(L"/"));
      query.setName(kQueryName);
      query.addTest(ZrObjectManager::instance().getFactory(kOrphanUpdateRecordType).getObjectType(), nullptr);
      query.execute(&collector, ZrQuery::kNotifyLive);
    }
    if (collector.failed()) throw ZrDatastoreException(L"the query for orphan update records failed");
    std::vector<std::unique_ptr<ZrOrphanUpdateRecord>> requests = collector.takeRequests();
    ZR_LOG(m_log, ZR_LOG_INFO, L"found " << requests.size() << L" orphan update records");
    for (auto it = requests.rbegin(); it != requests.rend(); ++it) scheduleOrphanUpdate(std::move(*it));
  } catch (const ZrException& e) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"error retrieving orphan update records");
    ZR_LOG(m_log, ZR_LOG_DEBUG1, L"retrieval failure: " << e.text());
    ZrPlatformMonitorAgent::instance()->fatalEvent(kFatalCategory, kRetrievalFailedEvent);
  }
}

void ZrOrphanManager::stop() {
  ZrMutexLock lock(m_lock);
  if (!m_running) return;
  m_running = false;
  m_group->stop();
  m_pool->stop();
  m_session.close();
}

void ZrOrphanManager::scheduleOrphanUpdate(std::unique_ptr<ZrOrphanUpdateRecord> request) {
  ZR_LOG(m_log, ZR_LOG_DEBUG1, L"scheduling orphan update for dsid " << request->getCollectionDsId().getPath());
  m_group->addTask(
      std::make_unique<ZrOrphanMarkerTask>(std::move(request), m_pool.get(), *m_group, m_volume, m_session));
}

bool ZrOrphanManager::isRunning() {
  ZrMutexLock lock(m_lock);
  return m_running;
}

void ZrOrphanManager::waitUntilIdle() { m_group->waitForAllTasks(); }

#include "wipe/zrwipemanager.h"

#include <memory>
#include <utility>

#include "dsid/zrdsidmanager.h"
#include "dsobject/zrdatastoreobject.h"
#include "log/zrlog.h"
#include "login/zrauthtoken.h"
#include "login/zrloginmanager.h"
#include "query/zrmembershipspec.h"
#include "query/zrquery.h"
#include "query/zrquerylistener.h"
#include "query/zrrecordchanges.h"
#include "query/zrtestop.h"
#include "record/zrobjecttype.h"
#include "session/zrdatastoresession.h"
#include "task/zrtask.h"
#include "task/zrtaskgroup.h"
#include "util/zrclock.h"
#include "volume/zrvolume.h"
#include "wipe/zrwiperequest.h"
#include "wipe/zrwiperequesthandler.h"

namespace {

ZrLogger* wipeManagerLog() {
  static ZrLogger* const s_log = zrGetLogger(L"datastore.wipe_manager");
  return s_log;
}

constexpr wchar_t kManagerAgentName[] = L"wipe-manager";
constexpr wchar_t kRequestsQueryName[] = L"fs-wipe-requests";
constexpr wchar_t kWipeRequestTypePath[] = L"ZrWipeRequest.ZrDatastoreObject";
constexpr ZrChangeId kRequestsChidMin = 0;
constexpr ZrQuery::NotifyMask kRequestsMask = ZrQuery::kNotifyLive | ZrQuery::kNotifyRemovedLive;
constexpr int32_t kRequestsFirstResult = 0;
constexpr bool kLiveMembersOnly = false;
constexpr bool kSingleEntry = true;
constexpr bool kSerial = true;
constexpr bool kAscending = true;
constexpr bool kListenerNotOwned = false;
constexpr int64_t kMillisPerSecond = 1000;

}  // namespace

// Hands every reported object to the manager.
class ZrWipeRequestsListener : public ZrQueryListener {
 public:
  ZrWipeRequestsListener(ZrWipeManager& manager, ZrTaskManager* taskManager)
      : ZrQueryListener(taskManager), m_manager(manager) {}

  using ZrQueryListener::handleUpdate;
  void handleUpdate(std::unique_ptr<ZrDatastoreObject> object, std::unique_ptr<ZrRecordChanges>, bool) override {
    m_manager.handleWipeRequest(std::move(object));
  }
  void updatesComplete() override { m_manager.initialCheckDone(); }
  // A query that fails never completes: the first look ends with it, so
  // that the sync engine's start is not held up.
  void handleError() override {
    ZR_LOG_LOC(wipeManagerLog(), ZR_LOG_ERROR, L"The wipe request query failed");
    m_manager.initialCheckDone();
  }

 private:
  ZrWipeManager& m_manager;
};

// Runs the wipe of the current request.
class ZrWipeManager::PerformWipeTask final : public ZrTask {
 public:
  PerformWipeTask(ZrWipeManager& manager, ZrTaskManager* taskManager) : ZrTask(0, taskManager), m_manager(manager) {}
  ~PerformWipeTask() override { cancelForDestruction(); }
  void execute() override { m_manager.performWipe(); }

 private:
  ZrWipeManager& m_manager;
};

ZrWipeManager::ZrWipeManager(ZrLoginManager& logins, ZrVolume* volume, ZrTaskManager* taskManager)
    : m_logins(logins),
      m_taskManager(taskManager),
      m_wipeGroup(std::make_unique<ZrTaskGroup>(taskManager, kSerial)),
      m_session(volume != nullptr ? std::make_unique<ZrDatastoreSession>(volume, taskManager)
                                  : std::make_unique<ZrDatastoreSession>(taskManager)) {
  ZrAuthToken token;
  token.setRoles(ZrAuthToken::kSuperUserRole);
  token.setAgentName(kManagerAgentName);
  m_session->open(token);
  m_wipeGroup->start();
}

ZrWipeManager::~ZrWipeManager() {
  stop();
  m_session->close();
}

void ZrWipeManager::addWipeRequestHandler(ZrWipeRequestHandler* handler) { m_handlers.push_back(handler); }

void ZrWipeManager::start(const ZrDsId& workspaceId) {
  ZR_LOG(wipeManagerLog(), ZR_LOG_DEBUG2, L"Wipe manager starts. device dsid = " << workspaceId);
  // The old query closes before the new one opens; closing it waits for
  // its listener's callbacks, so the listener goes after it.
  m_query.reset();
  m_listener.reset();
  releaseInitialCheck();
  m_workspaceId = workspaceId;
  const int32_t bucket = m_logins.getBucketId();
  if (bucket == ZrLoginManager::kNoBucket) {
    ZR_LOG_LOC(wipeManagerLog(), ZR_LOG_ERROR, L"No user is logged in: wipe requests are not watched");
    return;
  }
  {
    ZrMutexLock lock(m_checkMutex);
    m_initialCheck = std::make_shared<ZrDeadlineSignal>();
  }
  ZrDsId userWorkingDsId;
  ZrDsIdManager::instance()->getWorkingDsId(userWorkingDsId, bucket);
  auto spec = std::make_unique<ZrChildSpec>(workspaceId, ZrWipeRequest::kDataWipeVector, kLiveMembersOnly);
  spec->setSingleEntry(kSingleEntry);
  m_listener = std::make_unique<ZrWipeRequestsListener>(*this, m_taskManager);
  m_query = std::make_unique<ZrQuery>(m_session.get(), userWorkingDsId, kRequestsChidMin);
  m_query->setName(kRequestsQueryName);
  m_query->addTestSpec(ZrObjectType(kWipeRequestTypePath), nullptr, std::move(spec), std::string(), kAscending,
                       ZrQuery::kNoLimit, kRequestsFirstResult);
  m_query->open(m_listener.get(), kRequestsMask, kListenerNotOwned);
}

void ZrWipeManager::stop() {
  // Closing the query waits for the listener's callbacks: a callback still
  // running must not meet a listener that is being destroyed.
  m_query.reset();
  m_listener.reset();
  releaseInitialCheck();
  waitForWipe();
}

void ZrWipeManager::releaseInitialCheck() {
  std::shared_ptr<ZrDeadlineSignal> check;
  {
    ZrMutexLock lock(m_checkMutex);
    check = std::move(m_initialCheck);
    m_initialCheck.reset();
  }
  if (check) check->notify();
}

void ZrWipeManager::waitForWipe() { m_wipeGroup->waitForAllTasks(); }

void ZrWipeManager::initialCheckDone() {
  std::shared_ptr<ZrDeadlineSignal> check;
  {
    ZrMutexLock lock(m_checkMutex);
    check = m_initialCheck;
  }
  if (check) check->notify();
}

bool ZrWipeManager::waitForInitialCheck(std::chrono::milliseconds limit) {
  std::shared_ptr<ZrDeadlineSignal> check;
  {
    ZrMutexLock lock(m_checkMutex);
    check = m_initialCheck;
  }
  if (!check) return true;
  ZrClock& clock = ZrClock::current();
  if (check->waitUntil(clock, clock.now() + limit)) return true;
  ZR_LOG_LOC(wipeManagerLog(), ZR_LOG_ERROR,
             L"No first look at the wipe requests within " << limit.count() << L" ms: not waiting longer");
  return false;
}

bool ZrWipeManager::isWiping() {
  ZrMutexLock lock(m_flagMutex);
  return m_wiping;
}

int32_t ZrWipeManager::getRefusedCount() {
  ZrMutexLock lock(m_flagMutex);
  return m_refused;
}

void ZrWipeManager::handleWipeRequest(std::unique_ptr<ZrDatastoreObject> object) {
  if (!object) return;
  ZrMutexLock lock(m_requestMutex);
  if (isWiping()) {
    ZR_LOG(wipeManagerLog(), ZR_LOG_DEBUG2,
           L"Received wipe request. dsid = " << object->getDsId() << L". Status = "
                                             << (m_current ? m_current->getStatus() : ZrWipeRequest::kStatusNew)
                                             << L". Currently wiping. Ignore this request.");
    return;
  }
  auto* request = dynamic_cast<ZrWipeRequest*>(object.get());
  if (request == nullptr) {
    ZR_LOG(wipeManagerLog(), ZR_LOG_DEBUG2, L"Not a wipe request. dsid = " << object->getDsId());
    return;
  }
  if (!isOwnersRequestForThisDevice(*request)) {
    ZrMutexLock flags(m_flagMutex);
    ++m_refused;
    return;
  }
  // Only a pending request is acted on: a completed one left in the
  // device's vector must not stop the device's sync again at every start.
  if (request->getStatus() != ZrWipeRequest::kStatusNew && request->getStatus() != ZrWipeRequest::kStatusReceived) {
    ZR_LOG(wipeManagerLog(), ZR_LOG_DEBUG2,
           L"Received wipe request. dsid = " << request->getDsId() << L". Status = " << request->getStatus()
                                             << L". Not pending. Ignore this request.");
    return;
  }
  object.release();
  m_current.reset(request);
  ZR_LOG(wipeManagerLog(), ZR_LOG_DEBUG2,
         L"Received wipe request. dsid = " << request->getDsId() << L". Status = " << request->getStatus()
                                           << L". Start handling it.");
  // Posted before the flag is raised: whoever sees the flag and waits for
  // the wipe finds the task queued. It runs once this call lets go of the
  // request mutex.
  m_wipeGroup->addTask(std::make_unique<PerformWipeTask>(*this, m_wipeGroup->getTaskManager()));
  ZrMutexLock flags(m_flagMutex);
  m_wiping = true;
}

bool ZrWipeManager::isOwnersRequestForThisDevice(const ZrWipeRequest& request) {
  const ZrDsId target = request.getTargetDsId();
  if (target.isEmpty() || target.getPath() != m_workspaceId.getPath()) {
    ZR_LOG_LOC(wipeManagerLog(), ZR_LOG_ERROR,
               L"Refused wipe request. dsid = " << request.getDsId() << L": its target " << target
                                                << L" is not this device " << m_workspaceId);
    return false;
  }
  const int32_t owner = m_logins.getUserId();
  if (owner == ZrLoginManager::kNoBucket || request.getRequesterId() != owner || target.getBucketId() != owner) {
    ZR_LOG_LOC(wipeManagerLog(), ZR_LOG_ERROR,
               L"Refused wipe request. dsid = " << request.getDsId() << L": requester " << request.getRequesterId()
                                                << L" does not own device " << target);
    return false;
  }
  return true;
}

void ZrWipeManager::performWipe() {
  ZrMutexLock lock(m_requestMutex);
  ZR_LOG(wipeManagerLog(), ZR_LOG_DEBUG2, L"Wipe manager starts wiping. device dsid = " << m_current->getDsId());
  const ZrDsId device = m_current->getTargetDsId();
  if (m_current->getStatus() == ZrWipeRequest::kStatusNew) {
    m_current->setStatus(ZrWipeRequest::kStatusReceived);
    saveRequest(L"Unable to update the wipe status to RECEIVED. dsid = ");
  }
  if (m_current->getStatus() != ZrWipeRequest::kStatusReceived) return;
  for (ZrWipeRequestHandler* handler : m_handlers) {
    lock.unique().unlock();
    handler->wipe(device, this);
    lock.unique().lock();
  }
  ZR_LOG(wipeManagerLog(), ZR_LOG_DEBUG2, L"Wipe request completed successfully. dsid = " << m_current->getDsId());
  m_current->setStatus(ZrWipeRequest::kStatusCompleted);
  m_current->setTimeCompleted(ZrClock::current().wallMillis() / kMillisPerSecond);
  saveRequest(L"Unable to update the wipe status to COMPLETED. dsid = ");
}

void ZrWipeManager::updateStatus(int32_t filesRemoved, int32_t failuresAdded, int32_t failuresTakenBack) {
  ZrMutexLock lock(m_requestMutex);
  if (!m_current) return;
  m_current->setNumFilesRemoved(m_current->getNumFilesRemoved() + filesRemoved);
  m_current->setNumFailures(m_current->getNumFailures() + failuresAdded - failuresTakenBack);
  ZR_LOG(wipeManagerLog(), ZR_LOG_DEBUG2,
         L"Wipe status: " << m_current->getNumFilesRemoved() << L" files removed, " << m_current->getNumFailures()
                          << L" failed");
  saveRequest(L"Unable to save the wipe request object ");
}

void ZrWipeManager::saveRequest(const wchar_t* failure) {
  const int32_t status = m_session->saveObject(*m_current);
  if (status != ZrVolume::OK) {
    ZR_LOG(wipeManagerLog(), ZR_LOG_DEBUG2, failure << m_current->getDsId() << L", status = " << status);
  }
}

#include "wipe/zrwipemanager.h"

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "dsid/zrdsidmanager.h"
#include "dsobject/zrdatastoreobject.h"
#include "event/zrplatformeventmanager.h"
#include "event/zrplatformevents.h"
#include "exception/zrexception.h"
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
#include "task/zrcountdown.h"
#include "task/zrduetasktimer.h"
#include "task/zrtask.h"
#include "task/zrtaskgroup.h"
#include "text/zrunicode.h"
#include "url/zrcurllifecycle.h"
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
constexpr std::chrono::seconds kNoDelay{0};

// The report's address and the status letters of its "s" field.
constexpr wchar_t kStatusPath[] = L"/wipe-status?";
constexpr wchar_t kCompletedLetter[] = L"C";
constexpr wchar_t kReceivedLetter[] = L"R";
constexpr wchar_t kOtherStatusLetter[] = L"S";
constexpr char kKeyField[] = "k=";

// Answers of the client-services end point.
constexpr long kHttpCreated = 201;
constexpr long kHttpBadRequest = 400;
constexpr long kHttpForbidden = 403;
constexpr long kHttpNotFound = 404;
constexpr long kHttpServerError = 500;
constexpr long kHttpUnavailable = 503;

// An address as the record value printer writes a text value.
std::wstring printedText(const std::wstring& text) { return L"[value string '" + text + L"']"; }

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

// Sends one status report; one whose delivery failed for a reason that may
// pass is sent again later. The first attempt of a report signals its
// countdown (also when the report is dropped unsent), so that the wipe can
// wait for it.
class ZrWipeStatusUpdateTask final : public ZrTask {
 public:
  ZrWipeStatusUpdateTask(ZrWipeManager& manager, ZrTaskManager* taskManager, std::shared_ptr<ZrCountdown> tried)
      : ZrTask(0, taskManager), m_manager(manager), m_tried(std::move(tried)) {}
  ~ZrWipeStatusUpdateTask() override {
    cancelForDestruction();
    signalTried();
  }
  void execute() override {
    if (!m_manager.postStatus()) m_manager.addStatusUpdateTask(ZrWipeManager::kRetryDelay);
    signalTried();
  }

 private:
  void signalTried() {
    if (m_tried) m_tried->decrement();
    m_tried.reset();
  }

  ZrWipeManager& m_manager;
  std::shared_ptr<ZrCountdown> m_tried;
};

ZrWipeManager* ZrWipeManager::instance() {
  // Kept to process exit: the wipe's last reports may still be going out.
  static ZrWipeManager* const s_manager = new ZrWipeManager(*ZrLoginManager::instance());
  return s_manager;
}

ZrWipeManager::ZrWipeManager(ZrLoginManager& logins, ZrVolume* volume, ZrTaskManager* taskManager)
    : m_logins(logins),
      m_taskManager(taskManager),
      m_wipeGroup(std::make_unique<ZrTaskGroup>(taskManager, kSerial)),
      m_statusGroup(std::make_unique<ZrTaskGroup>(taskManager, kSerial)),
      m_retryTimer(std::make_unique<ZrDueTaskTimer>()),
      m_session(volume != nullptr ? std::make_unique<ZrDatastoreSession>(volume, taskManager)
                                  : std::make_unique<ZrDatastoreSession>(taskManager)) {
  ZrAuthToken token;
  token.setRoles(ZrAuthToken::kSuperUserRole);
  token.setAgentName(kManagerAgentName);
  m_session->open(token);
  m_wipeGroup->start();
  m_statusGroup->start();
  m_retryTimer->watch(m_statusGroup.get());
}

ZrWipeManager::~ZrWipeManager() {
  stop();
  // Retries end with the manager: none reaches the group once it is
  // unwatched, and the group drops what it still holds.
  m_retryTimer->unwatch(m_statusGroup.get());
  m_statusGroup->stop();
  m_session->close();
}

void ZrWipeManager::addWipeRequestHandler(ZrWipeRequestHandler* handler) { m_handlers.push_back(handler); }

void ZrWipeManager::setCaFile(std::string utf8Path) {
  ZrMutexLock lock(m_endpointMutex);
  m_caFile = std::move(utf8Path);
}

void ZrWipeManager::start(const ZrDsId& workspaceId, std::wstring host, std::wstring port) {
  ZR_LOG(wipeManagerLog(), ZR_LOG_DEBUG2, L"Wipe manager starts. device dsid = " << workspaceId);
  {
    ZrMutexLock lock(m_endpointMutex);
    m_host = std::move(host);
    m_port = std::move(port);
  }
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

void ZrWipeManager::waitForStatusReports() { m_statusGroup->waitForAllTasks(); }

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
  ZrDsId requestId;
  {
    ZrMutexLock lock(m_requestMutex);
    requestId = m_current->getDsId();
  }
  ZR_LOG(wipeManagerLog(), ZR_LOG_DEBUG2, L"Wipe manager starts wiping. device dsid = " << requestId);
  bool hasHost = false;
  {
    ZrMutexLock lock(m_endpointMutex);
    hasHost = !m_host.empty();
  }
  if (hasHost) {
    initCurl();
  } else {
    ZR_LOG_LOC(wipeManagerLog(), ZR_LOG_ERROR, L"Client services hostname not available");
  }
  // The client must not sign in again by itself once its data is gone.
  m_logins.disableLogin();

  // The first attempt of every report queued here; retries are not waited
  // for, so an unreachable end point does not hold back the end of the wipe.
  std::vector<std::shared_ptr<ZrCountdown>> reports;
  const auto queueReport = [&] {
    if (std::shared_ptr<ZrCountdown> tried = addStatusUpdateTask(kNoDelay)) reports.push_back(std::move(tried));
  };
  ZrDsId device;
  {
    ZrMutexLock lock(m_requestMutex);
    device = m_current->getTargetDsId();
    if (m_current->getStatus() == ZrWipeRequest::kStatusNew) {
      m_current->setStatus(ZrWipeRequest::kStatusReceived);
      saveRequest(L"Unable to update the wipe status to RECEIVED. dsid = ");
    }
    queueReport();
    if (m_current->getStatus() == ZrWipeRequest::kStatusReceived) {
      for (size_t i = 0; i < m_handlers.size(); ++i) {
        lock.unique().unlock();
        runHandler(i, device);
        lock.unique().lock();
      }
      ZR_LOG(wipeManagerLog(), ZR_LOG_DEBUG2, L"Wipe request completed successfully. dsid = " << m_current->getDsId());
      m_current->setStatus(ZrWipeRequest::kStatusCompleted);
      m_current->setTimeCompleted(ZrClock::current().wallMillis() / kMillisPerSecond);
      saveRequest(L"Unable to update the wipe status to COMPLETED. dsid = ");
      queueReport();
    }
  }
  for (const std::shared_ptr<ZrCountdown>& tried : reports) tried->wait();
  ZR_LOG(wipeManagerLog(), ZR_LOG_DEBUG2,
         L"Request the application to delete all data upon restart. Wipe request dsid = " << device);
  ZrPlatformEventManager::instance()->postEvent(new ZrDataWipedEvent(device));
}

void ZrWipeManager::runHandler(size_t index, const ZrDsId& device) {
  std::wstring failure;
  try {
    m_handlers[index]->wipe(device, this);
    return;
  } catch (const ZrException& e) {
    failure = e.text();
  } catch (const std::exception& e) {
    failure = zr::utf8ToWideLenient(e.what());
  } catch (...) {
    failure = L"unknown exception";
  }
  // The handlers after it still run: the local datastore must be wiped
  // even when the files could not all be.
  ZR_LOG_LOC(wipeManagerLog(), ZR_LOG_ERROR, L"Wipe handler " << index << L" failed: " << failure);
  ZrMutexLock lock(m_requestMutex);
  m_current->setNumFailures(m_current->getNumFailures() + 1);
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

void ZrWipeManager::initCurl() {
  std::string caFile;
  {
    ZrMutexLock lock(m_endpointMutex);
    caFile = m_caFile;
  }
  if (caFile.empty()) caFile = ZrCURLLifecycle::instance()->getCaFile();
  const ZrPlainHttp plainHttp = plainHttpAllowed() ? ZrPlainHttp::kAllowed : ZrPlainHttp::kRefused;
  using Setup = ZrWipeStatusReporter::Setup;
  const ZrWipeStatusReporter::SetupResult result = m_reporter.init(caFile, plainHttp);
  const wchar_t* failure = nullptr;
  switch (result.failed) {
    case Setup::kDone:
      return;
    case Setup::kNoHandle:
      ZR_LOG_LOC(wipeManagerLog(), ZR_LOG_ERROR, L"Unable to initialize curl");
      return;
    case Setup::kUserAgent:
      failure = L"Error setting user agent. Curl code = ";
      break;
    case Setup::kSecurity:
      failure = L"Error setting CA certificates. Curl code = ";
      break;
    case Setup::kNoSignals:
      failure = L"Error turning off signal usage. Curl code = ";
      break;
    case Setup::kConnectTimeout:
      failure = L"Error setting connect timeout. Curl code = ";
      break;
    case Setup::kRequestTimeout:
      failure = L"Error setting request timeout. Curl code = ";
      break;
    case Setup::kMaxConnections:
      failure = L"Error setting maximum number of connections. Curl code = ";
      break;
    case Setup::kPost:
      failure = L"Error indicating that POST methods should be used. Curl code = ";
      break;
  }
  ZR_LOG_LOC(wipeManagerLog(), ZR_LOG_ERROR, failure << result.curlCode);
}

bool ZrWipeManager::plainHttpAllowed() {
  {
    ZrMutexLock lock(m_endpointMutex);
    if (!m_caFile.empty()) return false;
  }
  return ZrCURLLifecycle::instance()->getPlainHttp() == ZrPlainHttp::kAllowed;
}

bool ZrWipeManager::postStatus() {
  if (!m_reporter.ready()) {
    ZR_LOG(wipeManagerLog(), ZR_LOG_DEBUG2, L"Unable to post status to the server");
    return true;
  }
  ZR_LOG(wipeManagerLog(), ZR_LOG_DEBUG2, L"Sending update to feedback server");
  std::wstring address = plainHttpAllowed() ? L"http://" : L"https://";
  {
    ZrMutexLock lock(m_endpointMutex);
    address += m_host;
    if (!m_port.empty()) address += L":" + m_port;
  }
  address += kStatusPath;
  std::string form = kKeyField;
  {
    ZrMutexLock lock(m_requestMutex);
    const int32_t status = m_current->getStatus();
    const bool completed = status == ZrWipeRequest::kStatusCompleted;
    address += L"s=";
    address += completed                                  ? kCompletedLetter
               : status == ZrWipeRequest::kStatusReceived ? kReceivedLetter
                                                          : kOtherStatusLetter;
    if (completed) address += L"&t=" + std::to_wstring(m_current->getTimeCompleted());
    const ZrDsId& id = m_current->getDsId();
    // The unique part is encoded, so no id can add fields to the query.
    address += L"&p=" + std::to_wstring(static_cast<uint32_t>(id.getBucketId())) + L":" +
               zr::utf8ToWide(ZrWipeStatusReporter::percentEncode(zr::toStandardUtf8(id.getUniquePart())));
    address += L"&r=" + std::to_wstring(static_cast<uint32_t>(m_current->getNumFilesRemoved()));
    address += L"&f=" + std::to_wstring(static_cast<uint32_t>(m_current->getNumFailures()));
    // The key authorises the report: it goes in the body alone.
    form += ZrWipeStatusReporter::percentEncode(zr::toStandardUtf8(m_current->getAuthenticationKey()));
  }
  ZR_LOG(wipeManagerLog(), ZR_LOG_DEBUG2, L"Url: " << printedText(address));
  using Outcome = ZrWipeStatusReporter::Outcome;
  const ZrWipeStatusReporter::Exchange exchange = m_reporter.post(zr::toStandardUtf8(address), form);
  switch (exchange.outcome) {
    case Outcome::kBadAddress:
      ZR_LOG_LOC(wipeManagerLog(), ZR_LOG_ERROR, L"Error setting url. Curl code = " << exchange.curlCode);
      return true;
    case Outcome::kNotSent:
      ZR_LOG_LOC(wipeManagerLog(), ZR_LOG_ERROR, L"Failed to send request. Curl code = " << exchange.curlCode);
      if (ZrWipeStatusReporter::isRefusedPeer(exchange.curlCode)) {
        ZR_LOG_LOC(wipeManagerLog(), ZR_LOG_ERROR,
                   L"The feedback server cannot be trusted. Stop sending update to feedback server.");
        return true;
      }
      return false;
    case Outcome::kNoResponseCode:
      ZR_LOG_LOC(wipeManagerLog(), ZR_LOG_ERROR, L"Error getting response code. Curl code = " << exchange.curlCode);
      return true;
    case Outcome::kAnswered:
      break;
  }
  const long code = exchange.httpStatus;
  if (code == kHttpCreated) {
    ZR_LOG(wipeManagerLog(), ZR_LOG_DEBUG2, L"Wipe request status successfully updated on the server side.");
  } else if (code == kHttpBadRequest) {
    ZR_LOG_LOC(wipeManagerLog(), ZR_LOG_ERROR,
               L"Bad request. '" << printedText(address) << L"'. Stop sending update to feedback server.");
  } else if (code == kHttpForbidden) {
    ZR_LOG_LOC(wipeManagerLog(), ZR_LOG_ERROR,
               L"Wrong authentication key. '" << printedText(address) << L"'. Stop sending update to feedback server.");
  } else if (code == kHttpNotFound) {
    ZR_LOG(wipeManagerLog(), ZR_LOG_DEBUG2,
           L"Wipe request was deleted on the server side. Stop sending update to feedback server.");
  } else if (code == kHttpServerError || code == kHttpUnavailable) {
    ZR_LOG(wipeManagerLog(), ZR_LOG_DEBUG2,
           L"Response code: " << code << L". Will retry sending update to feedback server.");
    return false;
  } else {
    ZR_LOG_LOC(wipeManagerLog(), ZR_LOG_ERROR, L"Unexpected response code: " << code);
  }
  return true;
}

std::shared_ptr<ZrCountdown> ZrWipeManager::addStatusUpdateTask(std::chrono::seconds delay) {
  ZR_LOG(wipeManagerLog(), ZR_LOG_DEBUG2, L"Trying to add status update task. tvRelative = " << delay.count());
  const size_t waiting = m_statusGroup->pendingCount() + m_retryTimer->pendingCount(m_statusGroup.get());
  if (waiting > kMaxWaitingReports) return nullptr;
  ZR_LOG(wipeManagerLog(), ZR_LOG_DEBUG2, L"Adding status update task. tvRelative = " << delay.count());
  auto tried = std::make_shared<ZrCountdown>(1);
  auto task = std::make_unique<ZrWipeStatusUpdateTask>(*this, m_statusGroup->getTaskManager(), tried);
  if (delay == kNoDelay) {
    m_statusGroup->addTask(std::move(task));
  } else {
    ZrClock& clock = m_retryTimer->clock();
    m_retryTimer->schedule(m_statusGroup.get(), std::move(task), clock.now() + delay);
  }
  return tried;
}

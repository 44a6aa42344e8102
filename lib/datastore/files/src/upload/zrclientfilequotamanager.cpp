#include "upload/zrclientfilequotamanager.h"

#include <chrono>
#include <condition_variable>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "config/zrconfigelement.h"
#include "dsid/zrdsidmanager.h"
#include "dsobject/zrdatastoreobject.h"
#include "exception/zrexception.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfilegroupfields.h"
#include "log/zrlog.h"
#include "object/zrrecordaccess.h"
#include "query/zrcollectingquerylistener.h"
#include "query/zrcompop.h"
#include "query/zrquery.h"
#include "query/zrquerylistener.h"
#include "query/zrrecordchanges.h"
#include "record/zrobjecttype.h"
#include "record/zrrecord.h"
#include "record/zrvalue.h"
#include "session/zrdatastoresession.h"
#include "task/zrduetasktimer.h"
#include "task/zrtask.h"
#include "task/zrtaskgroup.h"
#include "task/zrthreadtaskmanager.h"
#include "volume/zrresourcemetrics.h"
#include "volume/zrresourcerecord.h"
#include "volume/zrvolume.h"

namespace {
namespace cfq {

constexpr wchar_t kFileGroupTypeName[] = L"ZrFileGroup";
constexpr wchar_t kFileGroupTypePath[] = L"ZrFileGroup.ZrDatastoreObject";
constexpr wchar_t kResourceMetricsTypePath[] = L"ZrResourceMetrics.ZrDatastoreObject";

// Queries.
constexpr wchar_t kQuotaQueryName[] = L"ZrClientFileQuota";
constexpr wchar_t kSharedQueryName[] = L"ClientFileQuota-share";
constexpr wchar_t kSharedQueryHints[] = L"qhints_bdb_transfer_status";
constexpr wchar_t kRetryQueryName[] = L"ZrClientFileQuotaManager::retry";
constexpr wchar_t kRetryQueryHints[] = L"idx_b_over_quota";
constexpr wchar_t kRootPath[] = L"/";
// Live records and live batches, with the existing results first.
constexpr ZrQuery::NotifyMask kStandingQueryMask = ZrQuery::kNotifyLive | ZrQuery::kNotifyLiveBatch;

// The pool runs one task at a time.
constexpr int kPoolThreads = 1;

bool isFileGroup(const ZrRecord& record) { return record.getObjectType().isA(kFileGroupTypeName); }

// Whether quota newer allows more than quota older; a quota of -1 has no
// limit, so it allows more than any other.
bool quotaGrew(int64_t older, int64_t newer) {
  if (older == ZrResourceRecord::kNoLimit) return false;
  return newer == ZrResourceRecord::kNoLimit || newer > older;
}

ZrDsId pathOf(const ZrRecord& record) {
  bool found = false;
  return ZrDatastoreObject::readDsIdIfPresent(record, found);
}

}  // namespace cfq
}  // namespace

// ---- The standing queries' listeners ----

// Hands every quota record the quota query delivers to the manager, and
// tells the starting thread when the first results are complete (or the
// query failed).
class ZrClientFileQuotaListener : public ZrQueryListener {
 public:
  ZrClientFileQuotaListener(ZrClientFileQuotaManager& manager, ZrQuerySession* session)
      : ZrQueryListener(session), m_manager(manager) {}

  using ZrQueryListener::handleUpdate;
  void handleUpdate(std::unique_ptr<ZrRecord> record, std::unique_ptr<ZrRecordChanges> /*changes*/,
                    bool /*flag*/) override {
    if (!record) return;
    const ZrDsId path = cfq::pathOf(*record);
    std::unique_ptr<ZrDatastoreObject> object;
    try {
      object = ZrDatastoreObject::createFromRecord(std::move(record));
    } catch (const ZrException& e) {
      ZR_LOG_LOC(m_manager.m_log, ZR_LOG_ERROR,
                 L"quota record at " << path.getPath() << L" does not load: " << e.text());
      return;
    }
    auto* metrics = dynamic_cast<ZrResourceMetrics*>(object.get());
    if (metrics == nullptr) return;
    object.release();
    m_manager.notifyQuotaUpdated(std::unique_ptr<ZrResourceMetrics>(metrics));
  }
  void updatesComplete() override { signal(); }
  void handleError() override {
    ZR_LOG_LOC(m_manager.m_log, ZR_LOG_ERROR, L"the quota query failed");
    signal();
  }

  // Blocks until the first results are complete or the query failed.
  void awaitInitialResults() {
    ZrMutexLock lock(m_lock);
    while (!m_initialDone) m_changed.wait(lock.unique());
  }

 private:
  void signal() {
    ZrMutexLock lock(m_lock);
    m_initialDone = true;
    m_changed.notify_all();
  }

  ZrClientFileQuotaManager& m_manager;
  ZrMutex m_lock;
  std::condition_variable m_changed;
  bool m_initialDone ZR_GUARDED_BY(m_lock) = false;
};

// Asks the manager to retry every marked shared-folder file the shared query
// reports, and tells it when the first results are complete.
class ZrSharedFolderOverQuotaFilesListener : public ZrQueryListener {
 public:
  ZrSharedFolderOverQuotaFilesListener(ZrClientFileQuotaManager& manager, ZrQuerySession* session)
      : ZrQueryListener(session), m_manager(manager) {}

  using ZrQueryListener::handleUpdate;
  void handleUpdate(std::unique_ptr<ZrRecord> record, std::unique_ptr<ZrRecordChanges> /*changes*/,
                    bool /*flag*/) override {
    if (!record) return;
    bool marked = false;
    (void)ZrRecordAccess::getBool(*record, zr_filegroup::kSharedFolderOverQuota, marked);
    const ZrDsId path = cfq::pathOf(*record);
    ZR_LOG(m_manager.m_log, ZR_LOG_DEBUG2,
           L"notifyFileSharedFolderOverQuota " << path.getPath() << L" shared folder over quota=" << marked);
    // A group whose mark was cleared leaves the query: it has nothing left
    // to retry.
    if (marked) m_manager.scheduleSharedFolderUploadRetry(path);
  }
  void updatesComplete() override { m_manager.sharedQueryInitComplete(); }

 private:
  ZrClientFileQuotaManager& m_manager;
};

// ---- Tasks ----

class ZrClientFileQuotaManager::OwnBucketQuotaRecalculationTask : public ZrTask {
 public:
  OwnBucketQuotaRecalculationTask(ZrClientFileQuotaManager& manager, ZrTaskManager* pool)
      : ZrTask(0, pool), m_manager(manager) {}
  ~OwnBucketQuotaRecalculationTask() override { cancelForDestruction(); }
  void execute() override { m_manager.recalculateOwnBucket(); }

 private:
  ZrClientFileQuotaManager& m_manager;
};

class ZrClientFileQuotaManager::SharedFolderUploadRetryTask : public ZrTask {
 public:
  SharedFolderUploadRetryTask(ZrClientFileQuotaManager& manager, ZrTaskManager* pool, const ZrDsId& fileGroupDsId)
      : ZrTask(0, pool), m_manager(manager), m_fileGroupDsId(fileGroupDsId) {}
  ~SharedFolderUploadRetryTask() override { cancelForDestruction(); }
  void execute() override { m_manager.triggerSharedFolderUpload(m_fileGroupDsId); }

 private:
  ZrClientFileQuotaManager& m_manager;
  const ZrDsId m_fileGroupDsId;
};

// ---- The manager ----

namespace {
namespace cfq {

ZrClientFileQuotaManager::Options withDefaults(ZrClientFileQuotaManager::Options options) {
  if (!options.makeSession) {
    options.makeSession = [](ZrTaskManager* callbacks) { return std::make_unique<ZrDatastoreSession>(callbacks); };
  }
  if (!options.loginBucket) {
    options.loginBucket = [] { return ZrDsIdManager::instance()->getLoginBucketId(); };
  }
  if (options.clock == nullptr) options.clock = &ZrClock::current();
  return options;
}

}  // namespace cfq
}  // namespace

ZrClientFileQuotaManager* ZrClientFileQuotaManager::instance() {
  // Made by the first caller (the initialisation is thread-safe), never freed.
  static ZrClientFileQuotaManager* const s_manager = [] {
    Options options;
    options.registerForConfiguration = true;
    return new ZrClientFileQuotaManager(std::move(options));
  }();
  return s_manager;
}

ZrClientFileQuotaManager::ZrClientFileQuotaManager(Options options)
    : ZrConfigListener(kComponentName, options.registerForConfiguration),
      ZrLifecycleListener(kComponentName),
      m_log(zrGetLogger(L"datastore.client_file_quota_manager")),
      m_options(cfq::withDefaults(std::move(options))),
      m_clock(*m_options.clock),
      m_pool(std::make_unique<ZrThreadTaskManager>(kComponentName)),
      m_recalculationGroup(std::make_unique<ZrTaskGroup>(m_pool.get(), true)),
      m_retryGroup(std::make_unique<ZrTaskGroup>(m_pool.get(), true)),
      m_timer(std::make_unique<ZrDueTaskTimer>(m_clock)) {
  m_recalculationGroup->setName(L"ZrClientFileQuotaManager recalculation");
  m_retryGroup->setName(L"ZrClientFileQuotaManager retry");
}

ZrClientFileQuotaManager::~ZrClientFileQuotaManager() { stop(); }

void ZrClientFileQuotaManager::configure(ZrConfigElement* root) {
  const bool configured = root != nullptr && root->getChild(kSyncManagerElement, false) != nullptr;
  ZrMutexLock lock(m_lock);
  m_syncConfigured = configured;
}

bool ZrClientFileQuotaManager::isStarted() {
  ZrMutexLock lock(m_lock);
  return m_started;
}

int32_t ZrClientFileQuotaManager::getOverQuotaCount() {
  ZrMutexLock lock(m_lock);
  return m_overQuotaCount;
}

int64_t ZrClientFileQuotaManager::getSharedRetryDelaySeconds() {
  ZrMutexLock lock(m_lock);
  return m_sharedRetryDelaySeconds;
}

size_t ZrClientFileQuotaManager::pendingRecalculationCount() {
  return m_timer->pendingCount(m_recalculationGroup.get()) + m_recalculationGroup->pendingCount();
}

size_t ZrClientFileQuotaManager::pendingRetryCount() {
  return m_timer->pendingCount(m_retryGroup.get()) + m_retryGroup->pendingCount();
}

ZrDsId ZrClientFileQuotaManager::ownBucketDsId() const {
  ZrDsId path;
  ZrDsIdManager::instance()->getWorkingDsId(path, m_options.loginBucket());
  return path;
}

ZrDsId ZrClientFileQuotaManager::quotaDsId() const {
  ZrDsId path;
  ZrDsIdManager::instance()->getQuotaDsId(path, m_options.loginBucket());
  return path;
}

// ---- Lifecycle ----

void ZrClientFileQuotaManager::start() {
  ZrClientFileQuotaListener* quotaListener = nullptr;
  {
    ZrMutexLock lock(m_lock);
    const bool configured = m_options.isSyncConfigured ? m_options.isSyncConfigured() : m_syncConfigured;
    if (!configured) {
      ZR_LOG(m_log, ZR_LOG_DEBUG2, L"Not starting due to lack of sync manager configuration.");
      return;
    }
    if (m_started) return;
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"starting...");
    m_started = true;
    m_pool->setNumThreads(cfq::kPoolThreads);
    m_pool->start();
    m_recalculationGroup->start();
    m_retryGroup->start();
    m_timer->watch(m_recalculationGroup.get());
    m_timer->watch(m_retryGroup.get());
    m_token = ZrAuthToken();
    m_token.setUserId(0);
    m_token.setRoles(ZrAuthToken::kSuperUserRole);
    m_token.setAgentName(kComponentName);
    m_session = m_options.makeSession(m_pool.get());
    m_session->open(m_token);
    m_metrics.reset();
    // The marks of the user logged in now are not known yet: a count kept
    // from before (of another user, perhaps) would leave them uncleared.
    m_overQuotaCount = kUnknownCount;
    m_sharedRetryDelaySeconds = 0;
    openQueriesLocked();
    quotaListener = m_quotaListener.get();
  }
  // The listener lives until stop, which a lifecycle runs after start.
  quotaListener->awaitInitialResults();
}

void ZrClientFileQuotaManager::openQueriesLocked() {
  m_quotaListener = std::make_unique<ZrClientFileQuotaListener>(*this, m_session.get());
  m_quotaQuery = std::make_unique<ZrQuery>(m_session.get(), quotaDsId(), 0);
  m_quotaQuery->setName(cfq::kQuotaQueryName);
  m_quotaQuery->addTest(ZrObjectType(cfq::kResourceMetricsTypePath), nullptr);
  m_quotaQuery->open(m_quotaListener.get(), cfq::kStandingQueryMask, false);

  m_sharedListener = std::make_unique<ZrSharedFolderOverQuotaFilesListener>(*this, m_session.get());
  m_sharedQuery = std::make_unique<ZrQuery>(m_session.get(), ZrDsId(cfq::kRootPath), 0);
  m_sharedQuery->setName(cfq::kSharedQueryName);
  m_sharedQuery->setHints(cfq::kSharedQueryHints);
  m_sharedQuery->addTest(ZrObjectType(cfq::kFileGroupTypePath),
                         std::make_unique<ZrEqualOp>(zr_filegroup::kSharedFolderOverQuota, ZrValue(true)));
  m_sharedQuery->open(m_sharedListener.get(), cfq::kStandingQueryMask, false);
}

void ZrClientFileQuotaManager::stop() {
  std::unique_ptr<ZrQuery> quotaQuery;
  std::unique_ptr<ZrQuery> sharedQuery;
  std::unique_ptr<ZrClientFileQuotaListener> quotaListener;
  std::unique_ptr<ZrSharedFolderOverQuotaFilesListener> sharedListener;
  std::unique_ptr<ZrDatastoreSession> session;
  {
    ZrMutexLock lock(m_lock);
    if (!m_started) return;
    m_started = false;
    quotaQuery = std::move(m_quotaQuery);
    sharedQuery = std::move(m_sharedQuery);
    quotaListener = std::move(m_quotaListener);
    sharedListener = std::move(m_sharedListener);
    session = std::move(m_session);
  }
  // Closing waits for the listeners' queued callbacks, which take the lock.
  quotaQuery->close();
  sharedQuery->close();
  m_timer->unwatch(m_recalculationGroup.get());
  m_timer->unwatch(m_retryGroup.get());
  m_recalculationGroup->stop();
  m_retryGroup->stop();
  m_pool->stop();
  session->close();
}

// ---- Quota changes and the own bucket ----

void ZrClientFileQuotaManager::notifyQuotaUpdated(std::unique_ptr<ZrResourceMetrics> metrics) {
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"notifyQuotaUpdated");
  if (!metrics) return;
  ZrMutexLock lock(m_lock);
  if (!m_metrics) {
    m_metrics = std::move(metrics);
    return;
  }
  const int64_t oldQuota = m_metrics->getQuota(ZrResourceType::kDefaultFileStorage);
  const int64_t newQuota = metrics->getQuota(ZrResourceType::kDefaultFileStorage);
  if (cfq::quotaGrew(oldQuota, newQuota)) {
    ZR_LOG(m_log, ZR_LOG_INFO,
           L"notifyQuotaUpdated: default file quota increased from " << oldQuota << L" bytes to " << newQuota);
    m_metrics = std::move(metrics);
    recalculateOwnBucketLocked();
    return;
  }
  const int64_t oldPending = m_metrics->getUsage(ZrResourceType::kPendingFileStorage);
  const int64_t oldCommitted = m_metrics->getUsage(ZrResourceType::kCommittedFileStorage);
  const int64_t newPending = metrics->getUsage(ZrResourceType::kPendingFileStorage);
  const int64_t newCommitted = metrics->getUsage(ZrResourceType::kCommittedFileStorage);
  m_metrics = std::move(metrics);
  if (newPending + newCommitted < oldPending + oldCommitted) {
    ZR_LOG(m_log, ZR_LOG_DEBUG1,
           L"notifyQuotaUpdated: file usage decreased from " << oldCommitted << L" (committed), " << oldPending
                                                             << L" (pending) bytes to " << newCommitted
                                                             << L" (committed), " << newPending << L" (pending)");
    scheduleRecalculationLocked();
  }
}

void ZrClientFileQuotaManager::scheduleRecalculationLocked() {
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"handleOwnBucketQuotaUsageChangeInBatch");
  // Several changes within the delay lead to one recalculation.
  m_timer->cancel(m_recalculationGroup.get());
  m_recalculationGroup->cancelAll(false);
  m_timer->schedule(m_recalculationGroup.get(), std::make_unique<OwnBucketQuotaRecalculationTask>(*this, m_pool.get()),
                    m_clock.now() + std::chrono::seconds(kRecalculationDelaySeconds));
}

void ZrClientFileQuotaManager::recalculateOwnBucket() {
  ZrMutexLock lock(m_lock);
  recalculateOwnBucketLocked();
}

void ZrClientFileQuotaManager::recalculateOwnBucketLocked() {
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"handleOwnBucketQuotaUsageChange");
  if (m_overQuotaCount == 0) return;  // nothing is marked
  if (!m_metrics) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"handleOwnBucketQuotaUsageChange: resource metrics not available");
    return;
  }
  try {
    const int64_t quota = m_metrics->getQuota(ZrResourceType::kDefaultFileStorage);
    const int64_t committed = m_metrics->getUsage(ZrResourceType::kCommittedFileStorage);
    // Without a limit every marked file fits.
    const bool limited = quota != ZrResourceRecord::kNoLimit;
    if (limited && committed >= quota) {
      ZR_LOG(m_log, ZR_LOG_DEBUG2, L"handleOwnBucketQuotaUsageChange: no capacity available");
      return;
    }
    int64_t available = limited ? quota - committed : std::numeric_limits<int64_t>::max();
    ZR_LOG(m_log, ZR_LOG_INFO, L"executing retry.  available quota = " << available);

    const std::unique_ptr<ZrDatastoreSession> session = m_options.makeSession(ZrThreadTaskManager::getDefault());
    session->open(m_token);
    ZrCollectingRecordListener collector(session.get());
    ZrQuery query(session.get(), ownBucketDsId(), 0);
    query.setName(cfq::kRetryQueryName);
    query.setHints(cfq::kRetryQueryHints);
    query.addTest(ZrObjectType(cfq::kFileGroupTypePath),
                  std::make_unique<ZrEqualOp>(zr_filegroup::kOverQuota, ZrValue(true)));
    query.execute(&collector, ZrQuery::kNotifyLive);
    std::vector<std::unique_ptr<ZrRecord>> groups = collector.take();

    m_overQuotaCount = static_cast<int32_t>(groups.size());
    ZR_LOG(m_log, ZR_LOG_INFO,
           L"handleOwnBucketQuotaUsageChange: found " << m_overQuotaCount << L" records eligible for retry");
    for (const std::unique_ptr<ZrRecord>& group : groups) {
      const ZrDsId path = cfq::pathOf(*group);
      std::wstring key;
      (void)ZrRecordAccess::getString(*group, zr_filegroup::kLastKey, key);
      ZrRecord version(ZrRecord::kUnbound);
      if (!ZrFileGroup::getVersionRecord(*group, key, version)) {
        ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"Couldn't find " << key << L" in file group " << path.getPath());
        continue;
      }
      int64_t size = 0;
      (void)ZrRecordAccess::getInt64(version, zr_filegroup::kTotalSize, size);
      if (size > available) {
        ZR_LOG(m_log, ZR_LOG_INFO,
               L"handleOwnBucketQuotaUsageChange: not clearing over-quota status for file at "
                   << path.getPath() << L" with size " << size << L" - insufficient available space " << available);
        continue;
      }
      ZR_LOG(m_log, ZR_LOG_INFO,
             L"handleOwnBucketQuotaUsageChange: clearing over-quota status for file at " << path.getPath()
                                                                                         << L" with size " << size);
      ZrRecordAccess::setBool(*group, zr_filegroup::kOverQuota, false, ZrRecordAccess::kKeepFlags);
      if (session->saveRecord(*group) != ZrVolume::OK) {
        ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"handleOwnBucketQuotaUsageChange: save failed at " << path.getPath());
        continue;
      }
      if (limited) available -= size;
      if (m_overQuotaCount != kUnknownCount) --m_overQuotaCount;
    }
  } catch (...) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"handleOwnBucketQuotaUsageChange failed with exception");
  }
}

// ---- Marking ----

void ZrClientFileQuotaManager::notifyFileOverQuota(const ZrDsId& fileGroupDsId) {
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"notifyFileOverQuota: " << fileGroupDsId.getPath());
  ZrMutexLock lock(m_lock);
  std::unique_ptr<ZrRecord> group;
  // Before start there is no session to read through.
  const int32_t status = m_session ? m_session->getRecord(group, fileGroupDsId) : ZrVolume::ERROR;
  if (status != ZrVolume::OK || !group) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
               L"notifyFileOverQuota: getObject failed at " << fileGroupDsId.getPath() << L" with status " << status);
    return;
  }
  if (!cfq::isFileGroup(*group)) return;
  if (ZrDsId::findBucketId(fileGroupDsId) == m_options.loginBucket()) {
    markOwnBucketFileLocked(fileGroupDsId, *group);
  } else {
    markSharedFolderFileLocked(fileGroupDsId, *group);
  }
}

void ZrClientFileQuotaManager::markOwnBucketFileLocked(const ZrDsId& fileGroupDsId, ZrRecord& group) {
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"notifyFileOverQuota: own bucket file " << fileGroupDsId.getPath());
  ZrRecordAccess::setBool(group, zr_filegroup::kOverQuota, true, ZrRecordAccess::kKeepFlags);
  const int32_t status = m_session->saveRecord(group);
  if (status != ZrVolume::OK) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
               L"handleOwnBucketOverQuota: save failed at " << fileGroupDsId.getPath() << L" with status " << status);
    return;
  }
  if (m_overQuotaCount != kUnknownCount) {
    ++m_overQuotaCount;
    if (m_overQuotaCount == kCountLimit) m_overQuotaCount = kUnknownCount;
  }
  // The first file marked while nothing was has nothing to wait for.
  if (m_overQuotaCount != 1) scheduleRecalculationLocked();
}

void ZrClientFileQuotaManager::markSharedFolderFileLocked(const ZrDsId& fileGroupDsId, ZrRecord& group) {
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"notifyFileOverQuota: shared folder file " << fileGroupDsId.getPath());
  ZrRecordAccess::setBool(group, zr_filegroup::kSharedFolderOverQuota, true, ZrRecordAccess::kKeepFlags);
  const int32_t status = m_session->saveRecord(group);
  if (status != ZrVolume::OK) {
    ZR_LOG_LOC(
        m_log, ZR_LOG_ERROR,
        L"handleForeignBucketOverQuota: save failed at " << fileGroupDsId.getPath() << L" with status " << status);
  }
}

// ---- Shared-folder retries ----

void ZrClientFileQuotaManager::scheduleSharedFolderUploadRetry(const ZrDsId& fileGroupDsId) {
  ZrMutexLock lock(m_lock);
  if (!m_started) return;
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"scheduleSharedFolderUploadRetry: delay is " << m_sharedRetryDelaySeconds);
  auto task = std::make_unique<SharedFolderUploadRetryTask>(*this, m_pool.get(), fileGroupDsId);
  if (m_sharedRetryDelaySeconds == 0) {
    m_retryGroup->addTask(std::move(task));
    return;
  }
  m_timer->schedule(m_retryGroup.get(), std::move(task),
                    m_clock.now() + std::chrono::seconds(m_sharedRetryDelaySeconds));
}

void ZrClientFileQuotaManager::sharedQueryInitComplete() {
  ZrMutexLock lock(m_lock);
  ZR_LOG(m_log, ZR_LOG_DEBUG2,
         L"notifyQuerySharedFolderOverQuotaFilesInitComplete: delay was " << m_sharedRetryDelaySeconds);
  if (m_sharedRetryDelaySeconds == 0) m_sharedRetryDelaySeconds = kSharedRetryDelaySeconds;
}

void ZrClientFileQuotaManager::triggerSharedFolderUpload(const ZrDsId& fileGroupDsId) {
  ZrMutexLock lock(m_lock);
  if (!m_session) return;
  std::unique_ptr<ZrRecord> group;
  const int32_t status = m_session->getRecord(group, fileGroupDsId);
  if (status != ZrVolume::OK || !group) {
    ZR_LOG(m_log, ZR_LOG_INFO,
           L"triggerSharedFolderUpload: getObject failed at " << fileGroupDsId.getPath() << L" with status " << status
                                                              << L" no more retry");
    return;
  }
  if (!cfq::isFileGroup(*group)) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
               L"triggerSharedFolderUpload: object is not ZrFileGroup " << fileGroupDsId.getPath());
    return;
  }
  ZR_LOG(m_log, ZR_LOG_DEBUG2,
         L"triggerSharedFolderUpload: saving object to trigger upload " << fileGroupDsId.getPath());
  ZrRecordAccess::setBool(*group, zr_filegroup::kSharedFolderOverQuota, false, ZrRecordAccess::kKeepFlags);
  const int32_t saved = m_session->saveRecord(*group);
  if (saved != ZrVolume::OK) {
    ZR_LOG_LOC(
        m_log, ZR_LOG_ERROR,
        L"triggerSharedFolderUpload: saveObject failed at " << fileGroupDsId.getPath() << L" with status " << saved);
  }
}

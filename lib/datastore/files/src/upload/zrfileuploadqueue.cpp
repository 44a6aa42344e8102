#include "upload/zrfileuploadqueue.h"

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"
#include "event/zrplatformeventmanager.h"
#include "event/zrplatformevents.h"
#include "exception/zrexception.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfilegroupfields.h"
#include "filegroup/zrfilegroupqueries.h"
#include "filegroup/zrfileinfo.h"
#include "filehash/zrfilehash.h"
#include "filehash/zrmerkletreefilehasher.h"
#include "filehash/zrmerkletreesha1hashstrategy.h"
#include "log/zrlog.h"
#include "login/zrauthtoken.h"
#include "login/zrloginmanager.h"
#include "query/zrcompop.h"
#include "query/zrmapop.h"
#include "query/zrquery.h"
#include "query/zrquerylistener.h"
#include "record/zrobjecttype.h"
#include "record/zrvalue.h"
#include "session/zrdatastoresession.h"
#include "storage/zrstorageexception.h"
#include "storageprovider/zrstoragemanager.h"
#include "storageprovider/zrurlstoragetxn.h"
#include "task/zrduetasktimer.h"
#include "task/zrtask.h"
#include "task/zrtaskgroup.h"
#include "task/zrthreadtaskmanager.h"
#include "upload/zrfileinfovalidator.h"
#include "upload/zruploadlistener.h"
#include "util/zrclock.h"
#include "volume/zrvolume.h"

namespace {
namespace fuq {

constexpr wchar_t kFileGroupTypePath[] = L"ZrFileGroup.ZrDatastoreObject";
constexpr wchar_t kQueryHints[] = L"qhints_bdb_transfer_status";
constexpr wchar_t kRootPath[] = L"/";
// Live records, removals (live and executed) and records that stop
// matching.
constexpr ZrQuery::NotifyMask kReadyQueryMask = 263;
// Each pool runs one task at a time.
constexpr int kPoolThreads = 1;
constexpr wchar_t kSeparator = L'/';
// The first retry waits 2^1 seconds; from this exponent on the delay is
// the maximum anyway (2^13 > 7200), and a larger shift would overflow.
constexpr int32_t kCappedRetryExponent = 13;
constexpr int32_t kNoUser = ZrLoginManager::kNoBucket;

// A version that waits for this computer to upload it. A deferred version
// does not, also while another version of its group goes up: the sync
// engine holds it back while the file keeps changing and reads the file's
// bytes only when it lets it go; sent along with an older version, it would
// go up with what the file held then and the release would send nothing
// newer.
bool needsUpload(const ZrFileInfo& info) {
  return !info.isPresentOnServer() && info.hasLocalCopy() && !info.isUploadDeferred() && info.getSourceDsId().isEmpty();
}

std::unique_ptr<ZrFileGroup> copyOf(ZrFileGroup& group) {
  std::unique_ptr<ZrDatastoreObject> object = group.clone();
  auto* copy = dynamic_cast<ZrFileGroup*>(object.get());
  if (copy == nullptr) return nullptr;
  object.release();
  return std::unique_ptr<ZrFileGroup>(copy);
}

// The version of the key, from "local_map" first, then "global_map".
const ZrFileInfo* findVersion(const ZrFileGroup& group, const std::wstring& key) {
  const auto local = group.getLocalMap().find(key);
  if (local != group.getLocalMap().end()) return &local->second;
  const auto global = group.getGlobalMap().find(key);
  if (global != group.getGlobalMap().end()) return &global->second;
  return nullptr;
}

// The start-up's answer to whether the uploader has a configuration.
ZrMutex s_defaultSyncConfigurationLock;
std::function<bool()>& defaultSyncConfigurationSource() {
  static std::function<bool()> s_source;
  return s_source;
}

// The start-up's source of the status view's upload transfers.
ZrMutex s_defaultUploadTransfersLock;
std::function<std::vector<ZrFileUploadQueue::UploadTransfer>()>& defaultUploadTransfersSource() {
  static std::function<std::vector<ZrFileUploadQueue::UploadTransfer>()> s_source;
  return s_source;
}

ZrFileUploadQueue::Options withDefaults(ZrFileUploadQueue::Options options) {
  if (!options.uploadTransfers) {
    // Asked at each use, so a source installed after the queue was made
    // still counts.
    options.uploadTransfers = [] {
      std::function<std::vector<ZrFileUploadQueue::UploadTransfer>()> source;
      {
        ZrMutexLock lock(s_defaultUploadTransfersLock);
        source = defaultUploadTransfersSource();
      }
      return source ? source() : std::vector<ZrFileUploadQueue::UploadTransfer>();
    };
  }
  if (!options.hasSyncConfiguration) {
    // Asked at each start, so a source installed after the queue was made
    // still counts.
    options.hasSyncConfiguration = [] {
      std::function<bool()> source;
      {
        ZrMutexLock lock(s_defaultSyncConfigurationLock);
        source = defaultSyncConfigurationSource();
      }
      return source && source();
    };
  }
  if (!options.makeSession) {
    options.makeSession = [](ZrTaskManager* callbacks) { return std::make_unique<ZrDatastoreSession>(callbacks); };
  }
  if (options.storage == nullptr) options.storage = ZrStorageManager::instance();
  if (!options.userId) options.userId = [] { return ZrLoginManager::instance()->getUserId(); };
  return options;
}

std::unique_ptr<ZrFileGroup> asFileGroup(std::unique_ptr<ZrDatastoreObject> object) {
  auto* group = dynamic_cast<ZrFileGroup*>(object.get());
  if (group == nullptr) return nullptr;
  object.release();
  return std::unique_ptr<ZrFileGroup>(group);
}

}  // namespace fuq
}  // namespace

// ---- The ready query's listener ----

// Hands every file group the ready query reports to the queue, on the
// queue's main pool.
class ZrUploadQueryListener : public ZrQueryListener {
 public:
  ZrUploadQueryListener(ZrFileUploadQueue& queue, ZrQuerySession* session) : ZrQueryListener(session), m_queue(queue) {}

  using ZrQueryListener::handleFailTestSpec;
  using ZrQueryListener::handleRemove;
  using ZrQueryListener::handleUpdate;
  void handleUpdate(std::unique_ptr<ZrDatastoreObject> object, std::unique_ptr<ZrRecordChanges> /*changes*/,
                    bool /*flag*/) override {
    if (auto group = fuq::asFileGroup(std::move(object))) m_queue.handleUpdate(std::move(group));
  }
  void handleRemove(std::unique_ptr<ZrDatastoreObject> object, bool /*flag*/) override {
    if (auto group = fuq::asFileGroup(std::move(object))) m_queue.handleRemove(std::move(group));
  }
  void handleFailTestSpec(std::unique_ptr<ZrDatastoreObject> object,
                          std::unique_ptr<ZrRecordChanges> /*changes*/) override {
    if (auto group = fuq::asFileGroup(std::move(object))) m_queue.handleFailTestSpec(std::move(group));
  }

 private:
  ZrFileUploadQueue& m_queue;
};

// ---- The hash task ----

// Hashes one version's stored file on the background pool and stores the
// result. A task dropped before it ran (the queue stopped) gives its count
// back when it is deleted, so no caller waits for a hash that never comes.
class ZrFileUploadQueue::ZrFileHashTask : public ZrTask {
 public:
  ZrFileHashTask(ZrFileUploadQueue& queue, ZrPath path, std::wstring storageKey)
      : ZrTask(0, queue.m_backgroundPool.get()),
        m_queue(queue),
        m_path(std::move(path)),
        m_storageKey(std::move(storageKey)) {}
  ~ZrFileHashTask() override {
    cancelForDestruction();
    if (!m_stored) m_queue.m_pendingHashes.decrement();
  }

  void execute() override {
    ZR_LOG(m_queue.m_log, ZR_LOG_DEBUG2, L"hashing " << m_path << L" at " << m_storageKey);
    std::unique_ptr<ZrFileHash> hash;
    try {
      std::unique_ptr<ZrURLStorageTxn> txn;
      const int32_t status = m_queue.m_storage->createReadTxn(m_storageKey, 0, txn);
      if (status != ZrStorageException::kSuccess || !txn) {
        ZR_LOG_LOC(m_queue.m_log, ZR_LOG_ERROR,
                   L"ZrFileHashTask::execute: createReadTxn for " << m_storageKey << L" failed with status " << status);
      } else {
        ZrMerkleTreeFileHasher hasher(std::make_unique<ZrMerkleTreeSHA1HashStrategy>(),
                                      [] { return std::make_unique<ZrMerkleTreeSHA1HashStrategy>(); });
        // A hash that would be dropped (its version went to differential
        // sync or left the queue) stops at once.
        hasher.setStop([this] { return !m_queue.isHashWanted(m_path); });
        hash = hasher.hash(*txn);
        ZR_LOG(m_queue.m_log, ZR_LOG_DEBUG2, L"hash succeeded");
      }
    } catch (const ZrStorageException& e) {
      ZR_LOG_LOC(
          m_queue.m_log, ZR_LOG_ERROR,
          L"ZrFileHashTask::execute: hash of " << m_storageKey << L" failed with storage exception " << e.text());
      hash.reset();
    } catch (const std::runtime_error& e) {
      if (m_queue.isHashWanted(m_path)) {
        ZR_LOG_LOC(m_queue.m_log, ZR_LOG_ERROR,
                   L"ZrFileHashTask::execute: hash of " << m_storageKey << L" failed with runtime error " << e.what());
      } else {
        ZR_LOG(m_queue.m_log, ZR_LOG_DEBUG2, L"hash of " << m_path << L" stopped: no longer wanted");
      }
      hash.reset();
    }
    m_stored = true;
    m_queue.storeFileHash(std::move(hash), m_path);
  }

 private:
  ZrFileUploadQueue& m_queue;
  const ZrPath m_path;
  const std::wstring m_storageKey;
  bool m_stored = false;
};

// ---- The retry task ----

// Queues a version whose upload failed again, on the main pool, once the
// retry timer found it due.
class ZrFileUploadQueue::ZrUploadRetryTask : public ZrTask {
 public:
  ZrUploadRetryTask(ZrFileUploadQueue& queue, const ZrDsId& groupDsId, std::wstring versionKey)
      : ZrTask(0, queue.m_mainPool.get()),
        m_queue(queue),
        m_groupDsId(groupDsId),
        m_versionKey(std::move(versionKey)) {}
  ~ZrUploadRetryTask() override { cancelForDestruction(); }

  void execute() override { m_queue.reQueueFailedUpload(m_groupDsId, m_versionKey); }

 private:
  ZrFileUploadQueue& m_queue;
  const ZrDsId m_groupDsId;
  const std::wstring m_versionKey;
};

// ---- Listener notices ----

struct ZrFileUploadQueue::Notice {
  enum class Kind { kUploadRequested, kContinueUpload, kCancelFileToUpload };
  Kind kind = Kind::kContinueUpload;
  // kUploadRequested.
  std::unique_ptr<ZrFileGroup> group;
  uint32_t priority = 0;
  // kCancelFileToUpload.
  ZrDsId groupDsId;
  std::wstring versionKey;
};

class ZrFileUploadQueue::NoticeDelivery {
 public:
  explicit NoticeDelivery(ZrFileUploadQueue& queue) : m_queue(queue) {}
  NoticeDelivery(const NoticeDelivery&) = delete;
  NoticeDelivery& operator=(const NoticeDelivery&) = delete;
  ~NoticeDelivery() noexcept(false) {
    if (std::uncaught_exceptions() == m_exceptions) m_queue.deliverNotices();
  }

 private:
  ZrFileUploadQueue& m_queue;
  const int m_exceptions = std::uncaught_exceptions();
};

// ---- Construction ----

void ZrFileUploadQueue::setDefaultSyncConfigurationSource(std::function<bool()> source) {
  ZrMutexLock lock(fuq::s_defaultSyncConfigurationLock);
  fuq::defaultSyncConfigurationSource() = std::move(source);
}

void ZrFileUploadQueue::setDefaultUploadTransfersSource(std::function<std::vector<UploadTransfer>()> source) {
  ZrMutexLock lock(fuq::s_defaultUploadTransfersLock);
  fuq::defaultUploadTransfersSource() = std::move(source);
}

ZrFileUploadQueue* ZrFileUploadQueue::instance() {
  // Made by the first caller (the initialisation is thread-safe), never freed.
  static ZrFileUploadQueue* const s_queue = new ZrFileUploadQueue(Options());
  return s_queue;
}

ZrFileUploadQueue::ZrFileUploadQueue(Options options)
    : ZrLifecycleListener(kComponentName),
      m_log(zrGetLogger(L"datastore.file_upload_queue")),
      m_options(fuq::withDefaults(std::move(options))),
      m_storage(m_options.storage),
      m_mainPool(std::make_unique<ZrThreadTaskManager>(kComponentName)),
      m_backgroundPool(std::make_unique<ZrThreadTaskManager>(kBackgroundPoolName)),
      m_notificationsPool(std::make_unique<ZrThreadTaskManager>(kNotificationsPoolName)),
      m_mainGroup(std::make_unique<ZrTaskGroup>(m_mainPool.get(), true)),
      m_backgroundGroup(std::make_unique<ZrTaskGroup>(m_backgroundPool.get(), true)),
      m_notificationsGroup(std::make_unique<ZrTaskGroup>(m_notificationsPool.get(), true)),
      m_retryTimer(std::make_unique<ZrDueTaskTimer>()) {
  m_mainGroup->setName(kComponentName);
  m_backgroundGroup->setName(kBackgroundPoolName);
  m_notificationsGroup->setName(kNotificationsPoolName);
}

ZrFileUploadQueue::~ZrFileUploadQueue() {
  bool started = false;
  {
    ZrMutexLock lock(m_queueLock);
    started = m_started;
  }
  if (started) stop();
  // Hash tasks added while stopped are dropped here, before the count goes.
  m_backgroundGroup->stop();
}

ZrPath ZrFileUploadQueue::versionPath(const ZrDsId& groupDsId, const std::wstring& versionKey) {
  return ZrPath(groupDsId.getPath() + fuq::kSeparator + versionKey);
}

void ZrFileUploadQueue::splitVersionPath(const ZrPath& versionPath, ZrDsId& groupDsId, std::wstring& versionKey) {
  const std::wstring& text = versionPath.getPath();
  const size_t slash = text.rfind(fuq::kSeparator);
  if (slash == std::wstring::npos) {
    groupDsId = ZrDsId();
    versionKey = text;
    return;
  }
  groupDsId = ZrDsId(text.substr(0, slash));
  versionKey = text.substr(slash + 1);
}

bool ZrFileUploadQueue::isStarted() {
  ZrMutexLock lock(m_queueLock);
  return m_started;
}

bool ZrFileUploadQueue::isRunning() {
  ZrMutexLock lock(m_queueLock);
  return m_running;
}

size_t ZrFileUploadQueue::queuedCount() {
  ZrMutexLock lock(m_queueLock);
  return m_uploadQueue.size();
}

bool ZrFileUploadQueue::isHashed(const ZrPath& versionPath) {
  ZrMutexLock lock(m_hashLock);
  return m_hashMap.count(versionPath) != 0;
}

bool ZrFileUploadQueue::isQueued(const ZrPath& versionPath) {
  ZrMutexLock lock(m_queueLock);
  return m_uploadQueue.contains(versionPath);
}

bool ZrFileUploadQueue::isBuffered(const ZrPath& versionPath) {
  ZrMutexLock lock(m_queueLock);
  return m_finfoUploadMap.count(versionPath) != 0;
}

int32_t ZrFileUploadQueue::retryCount(const ZrPath& versionPath) {
  ZrMutexLock lock(m_queueLock);
  const auto retry = m_retryMap.find(versionPath);
  return retry != m_retryMap.end() ? retry->second : 0;
}

bool ZrFileUploadQueue::isCompleted(const ZrPath& versionPath) {
  ZrMutexLock lock(m_queueLock);
  return m_completedUploads.count(std::wstring_view(versionPath.getPath())) != 0;
}

bool ZrFileUploadQueue::hasFailedFatally(const ZrPath& versionPath) {
  ZrMutexLock lock(m_queueLock);
  return m_fatalFailures.count(versionPath.getPath()) != 0;
}

bool ZrFileUploadQueue::isDifferentialUpload(const ZrPath& versionPath) {
  ZrMutexLock lock(m_queueLock);
  return m_diffUploadSet.count(versionPath.getPath()) != 0;
}

int64_t ZrFileUploadQueue::retryDelaySeconds(int32_t failures) {
  if (failures < 0) failures = 0;
  if (failures >= fuq::kCappedRetryExponent - 1) return kMaxRetryDelaySeconds;
  const int64_t delay = int64_t{1} << (failures + 1);
  return delay < kMaxRetryDelaySeconds ? delay : kMaxRetryDelaySeconds;
}

// ---- Lifecycle ----

void ZrFileUploadQueue::start() {
  ZrMutexLock lifecycle(m_lifecycleLock);
  ZrMutexLock lock(m_queueLock);
  if (!m_options.hasSyncConfiguration || !m_options.hasSyncConfiguration()) {
    ZR_LOG(m_log, ZR_LOG_INFO, L"Not starting due to lack of sync manager configuration.");
    return;
  }
  if (m_started) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"File upload queue already started. Ignore request to start");
    return;
  }
  // The queued versions survive a stop for the same user's next start; the
  // process's next client may be another user's, whose login must not
  // upload them nor its status view show them.
  const int32_t user = m_options.userId();
  if (user != fuq::kNoUser) {
    if (m_startedUser != fuq::kNoUser && user != m_startedUser) {
      ZR_LOG(m_log, ZR_LOG_INFO, L"started for another user: the earlier user's versions are forgotten");
      forgetVersionsLocked();
    }
    m_startedUser = user;
  }
  m_mainGroup->start();
  m_retryTimer->watch(m_mainGroup.get());
  for (ZrThreadTaskManager* pool : {m_backgroundPool.get(), m_notificationsPool.get(), m_mainPool.get()}) {
    pool->setNumThreads(fuq::kPoolThreads);
    pool->start();
  }
  m_backgroundGroup->start();
  m_notificationsGroup->start();
  m_session = m_options.makeSession(m_mainPool.get());
  // The ready query spans every bucket ("/"), which the local volume opens
  // only for a superuser: the queue's own internal token.
  ZrAuthToken token;
  token.setUserId(0);
  token.setRoles(ZrAuthToken::kSuperUserRole);
  token.setAgentName(kComponentName);
  m_session->open(token);
  m_started = true;
  // The stop dropped the retries not yet run. Their versions are still
  // buffered with their counts, which keep the query's updates from
  // queueing them again: each retry is armed anew, after the delay its
  // count gives.
  for (const auto& [path, failures] : m_retryMap) {
    if (m_uploadQueue.contains(path) || m_finfoUploadMap.count(path) == 0 ||
        m_diffUploadSet.count(path.getPath()) != 0) {
      continue;
    }
    ZrDsId groupDsId;
    std::wstring versionKey;
    splitVersionPath(path, groupDsId, versionKey);
    postUploadRetry(groupDsId, versionKey, failures > 0 ? failures - 1 : 0);
  }
  if (m_enabled && !m_running) readyToUpload();
}

void ZrFileUploadQueue::forgetVersionsLocked() {
  for (const auto& [path, info] : m_finfoUploadMap) m_uploadQueue.remove(path);
  m_finfoUploadMap.clear();
  m_retryMap.clear();
  m_notSyncedFiles.clear();
  m_fatalFailures.clear();
  m_completedUploads.clear();
  m_diffUploadSet.clear();
  ZrMutexLock hashes(m_hashLock);
  m_hashMap.clear();
  m_hashesWanted.clear();
}

void ZrFileUploadQueue::stop() {
  ZrMutexLock lifecycle(m_lifecycleLock);
  std::unique_ptr<ZrQuery> query;
  std::unique_ptr<ZrUploadQueryListener> listener;
  std::unique_ptr<ZrDatastoreSession> session;
  {
    ZrMutexLock lock(m_queueLock);
    if (!m_started) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"File upload queue not started. Ignore request to stop");
      return;
    }
    // Nothing schedules a hash from here on.
    m_started = false;
    m_running = false;
    query = std::move(m_query);
    listener = std::move(m_queryListener);
    session = std::move(m_session);
  }
  // Closing waits for the notifications already queued, which take the
  // queue lock: it is not held here.
  if (query) query->close();
  listener.reset();
  query.reset();
  // Listener calls that other threads started before the stop end before it
  // returns, as the owner may let the listeners go then.
  drainNotices();
  // Retries not yet due are dropped; those due already go with the group.
  m_retryTimer->unwatch(m_mainGroup.get());
  // Hash tasks that have not run are deleted, each giving back its count;
  // a running one finishes and stores its hash.
  m_backgroundGroup->cancelAll(false);
  m_backgroundGroup->stop();
  m_notificationsGroup->stop();
  m_mainGroup->stop();
  m_backgroundPool->stop();
  m_notificationsPool->stop();
  m_mainPool->stop();
  if (session) session->close();
}

// ---- Called by the uploader ----

void ZrFileUploadQueue::addUploadListener(ZrUploadListener* listener) {
  ZrMutexLock lock(m_queueLock);
  m_uploadListeners.push_back(listener);
}

void ZrFileUploadQueue::enableUploads() {
  ZrMutexLock lock(m_queueLock);
  if (m_running) return;
  m_enabled = true;
  if (m_started) readyToUpload();
}

void ZrFileUploadQueue::readyToUpload() {
  m_queryListener = std::make_unique<ZrUploadQueryListener>(*this, m_session.get());
  m_query = std::make_unique<ZrQuery>(m_session.get(), ZrDsId(fuq::kRootPath), 0);
  m_query->setName(kQueryName);
  const ZrObjectType fileGroup(fuq::kFileGroupTypePath);
  m_query->addTest(fileGroup, makeUploadAllowedTest());
  m_query->addTest(fileGroup, std::make_unique<ZrMapOp>(
                                  zr_filegroup::kGlobalMap,
                                  std::make_unique<ZrEqualOp>(zr_filegroup::kLockedByUser, ZrValue(true), false)));
  m_query->setHints(fuq::kQueryHints);
  m_query->open(m_queryListener.get(), fuq::kReadyQueryMask, false);
  m_running = true;
}

bool ZrFileUploadQueue::getNextFileReadyToUpload(ZrPath& path, std::unique_ptr<ZrFileHash>& hash,
                                                 std::unique_ptr<ZrFileInfo>& info) {
  // A version held back below may fail for good, which tells the listeners.
  NoticeDelivery delivery(*this);
  ZrMutexLock lock(m_queueLock);
  // A stopped queue runs no hash: waiting for one would never end.
  if (!m_started) {
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"getNextFileReadyToUpload: not running");
    return false;
  }
  std::optional<ZrUploadPriorityQueue::Entry> front;
  for (;;) {
    front = m_uploadQueue.front();
    if (!front) {
      ZR_LOG(m_log, ZR_LOG_DEBUG2, L"getNextFileReadyToUpload: no files available for upload");
      return false;
    }
    path = front->path;
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"getNextFileReadyToUpload: " << path);
    // Any hash in progress finishes first, also a pre-hash of another version.
    m_pendingHashes.wait();
    bool hashFailed = false;
    {
      ZrUniqueLock<ZrMutex> hashes(m_hashLock);
      auto found = m_hashMap.find(path);
      if (found == m_hashMap.end()) {
        ZR_LOG(m_log, ZR_LOG_DEBUG2,
               L"getNextFileReadyToUpload: front of queue not hashed.  scheduling hash for: " << path);
        scheduleHash(path);
        hashes.unlock();
        m_pendingHashes.wait();
        hashes.lock();
        found = m_hashMap.find(path);
      }
      hash.reset();
      if (found != m_hashMap.end()) {
        if (found->second) {
          hash = found->second->clone();
        } else {
          hashFailed = true;
        }
      }
    }
    // Sent without a hash, the version would be stored with whatever its
    // file holds when the bytes go, unchecked: a file being saved anew
    // (removed and made again) would give it the start of the new contents.
    if (!hashFailed || m_finfoUploadMap.count(path) == 0) break;
    holdBackUnhashedLocked(path);
  }
  const auto buffered = m_finfoUploadMap.find(path);
  if (buffered == m_finfoUploadMap.end()) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, path << L" not found in m_finfoUploadMap");
    return false;
  }
  info = std::make_unique<ZrFileInfo>(*buffered->second);
  ZR_LOG(m_log, ZR_LOG_DEBUG2,
         L"getNextFileReadyToUpload: file available for upload = " << path << L", priority = " << front->priority);
  return true;
}

void ZrFileUploadQueue::scheduleHashForNext(const ZrDsId& groupDsId, const std::wstring& versionKey) {
  ZrMutexLock lock(m_queueLock);
  if (!m_started) return;
  ZrMutexLock hashes(m_hashLock);
  const std::optional<ZrPath> next = m_uploadQueue.next(versionPath(groupDsId, versionKey));
  if (!next) return;
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"Schedule dsid: " << *next << L" next to front");
  if (m_hashMap.count(*next) != 0) return;
  ZR_LOG(m_log, ZR_LOG_DEBUG2,
         L"getNextFileReadyToUpload: next of the front of queue not hashed.  scheduling hash for: " << *next);
  scheduleHash(*next);
}

// ---- Query notifications ----

void ZrFileUploadQueue::handleUpdate(std::unique_ptr<ZrFileGroup> group) {
  if (!group) return;
  NoticeDelivery delivery(*this);
  ZrMutexLock lock(m_queueLock);
  if (group->isOverQuota()) {
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"overQuota object is not handled by this class " << group->getDsId());
    // A group that gets the mark while queued (the query still reports it
    // for a locked version) leaves the queue: it is not to be uploaded.
    dequeueNotSyncedFile(*group);
    dequeueFileUploads(*group);
    return;
  }
  bool anyNeedsUpload = false;
  ZrFileGroup::FileInfoIterator versions(*group);
  std::wstring key;
  bool fromGlobal = false;
  ZrFileInfo* info = nullptr;
  while (!anyNeedsUpload && versions.next(key, fromGlobal, info)) anyNeedsUpload = fuq::needsUpload(*info);
  if (!anyNeedsUpload) {
    // A version queued before may have lost its local copy meanwhile (the
    // file was edited again, and the new version is held back, which keeps
    // the group in the query): sent now, it would go up with what the file
    // holds at present under the old version's size and hash.
    if (m_running) removePrunedVersions(*group);
    return;
  }
  if (group->isFullySynced()) {
    dequeueNotSyncedFile(*group);
    queueFileUploads(std::move(group));
  } else {
    dequeueFileUploads(*group);
    queueNotSyncedFile(*group);
  }
}

void ZrFileUploadQueue::handleRemove(std::unique_ptr<ZrFileGroup> group) {
  if (!group) return;
  NoticeDelivery delivery(*this);
  ZrMutexLock lock(m_queueLock);
  dequeueNotSyncedFile(*group);
  dequeueFileUploads(*group);
}

void ZrFileUploadQueue::handleFailTestSpec(std::unique_ptr<ZrFileGroup> group) { handleRemove(std::move(group)); }

// ---- Queueing ----

bool ZrFileUploadQueue::isRunningFor(const wchar_t* operation) {
  if (m_running) return true;
  ZR_LOG(m_log, ZR_LOG_DEBUG2, operation << L": not running");
  return false;
}

void ZrFileUploadQueue::queueFileUploads(std::unique_ptr<ZrFileGroup> owned) {
  if (!isRunningFor(L"queueFileUploads")) return;
  ZrFileGroup& group = *owned;
  removePrunedVersions(group);
  // The priorities of the uploader's requests, sent once the walk is over.
  std::vector<uint32_t> requests;
  const ZrDsId dsid = group.getDsId();
  bool locked = false;
  ZrFileGroup::FileInfoIterator versions(group);
  std::wstring key;
  bool fromGlobal = false;
  ZrFileInfo* info = nullptr;
  while (versions.next(key, fromGlobal, info)) {
    // Once a locked version waiting for the server is met, it and every
    // later version of the walk are announced as locked.
    if (!info->isPresentOnServer() && info->isLockedByUser()) locked = true;
    if (!fuq::needsUpload(*info)) continue;
    const ZrPath path = versionPath(dsid, key);
    if (m_diffUploadSet.count(path.getPath()) != 0) {
      ZR_LOG(m_log, ZR_LOG_DEBUG2,
             L"queueFileUploads: skip because file version is in differential upload set. pathId = " << path);
      notifyAdd(dsid, group.getName(), key, ZrPath(), info->getTotalSize(), false);
      continue;
    }
    const auto buffered = m_finfoUploadMap.find(path);
    if (buffered != m_finfoUploadMap.end()) {
      ZR_LOG(m_log, ZR_LOG_DEBUG2, L"replacing buffered file info with newer version at " << dsid << L":" << key);
      const uint32_t priority = info->getUploadPriority();
      if (buffered->second->getUploadPriority() != priority) {
        ZR_LOG(m_log, ZR_LOG_DEBUG2, L"Updating priority for " << dsid << L":" << key << L" to " << priority);
        updatePriority(group, key);
      }
      m_finfoUploadMap[path] = std::make_unique<ZrFileInfo>(*info);
      requests.push_back(priority);
      continue;
    }
    if (m_uploadQueue.contains(path) || m_completedUploads.count(std::wstring_view(path.getPath())) != 0 ||
        m_retryMap.count(path) != 0 || m_fatalFailures.count(path.getPath()) != 0) {
      continue;
    }
    const uint32_t priority = info->getUploadPriority();
    if (bufferAndEnqueue(dsid, key, std::make_unique<ZrFileInfo>(*info), &group, locked)) requests.push_back(priority);
  }
  for (size_t i = 0; i < requests.size(); ++i) {
    sendRequestToUpload(i + 1 == requests.size() ? std::move(owned) : fuq::copyOf(group), requests[i]);
  }
}

void ZrFileUploadQueue::queueFileInfoForUpload(const ZrDsId& groupDsId, const std::wstring& versionKey,
                                               std::unique_ptr<ZrFileInfo> info, std::unique_ptr<ZrFileGroup> group,
                                               bool locked) {
  const uint32_t priority = info->getUploadPriority();
  if (bufferAndEnqueue(groupDsId, versionKey, std::move(info), group.get(), locked) && group) {
    sendRequestToUpload(std::move(group), priority);
  }
}

bool ZrFileUploadQueue::bufferAndEnqueue(const ZrDsId& groupDsId, const std::wstring& versionKey,
                                         std::unique_ptr<ZrFileInfo> info, const ZrFileGroup* group, bool locked) {
  if (!isRunningFor(L"queueFileInfoForUpload")) return false;
  const ZrPath path = versionPath(groupDsId, versionKey);
  const uint32_t priority = info->getUploadPriority();
  m_finfoUploadMap[path] = std::move(info);
  enqueue(path, groupDsId, versionKey, priority, group, locked);
  return true;
}

void ZrFileUploadQueue::enqueue(const ZrPath& path, const ZrDsId& groupDsId, const std::wstring& versionKey,
                                uint32_t priority, const ZrFileGroup* group, bool locked) {
  {
    // Only the front and the one behind it are hashed ahead.
    ZrMutexLock hashes(m_hashLock);
    if (m_uploadQueue.size() <= 1 && m_pendingHashes.getCount() == 0) scheduleHash(path);
  }
  m_uploadQueue.push(path, priority, false);
  if (group == nullptr) return;
  const ZrPath preceding = m_uploadQueue.previous(path).value_or(ZrPath());
  notifyPositioninQueue(preceding, path, groupDsId, versionKey, locked, group->getName());
}

void ZrFileUploadQueue::updatePriority(ZrFileGroup& group, const std::wstring& versionKey) {
  const ZrFileInfo* info = fuq::findVersion(group, versionKey);
  if (info == nullptr) return;
  const uint32_t priority = info->getUploadPriority();
  const ZrPath path = versionPath(group.getDsId(), versionKey);
  if (!m_uploadQueue.contains(path)) return;
  const std::optional<ZrUploadPriorityQueue::Entry> front = m_uploadQueue.front();
  if (front && front->path == path) {
    const std::optional<ZrPath> next = m_uploadQueue.next(path);
    if (!next || priority >= m_uploadQueue.priorityOf(*next).value_or(0)) {
      // Keeps the front: the version may be uploading already.
      m_uploadQueue.push(path, priority, true);
      return;
    }
  }
  m_uploadQueue.remove(path);
  enqueue(path, group.getDsId(), versionKey, priority, &group, false);
}

void ZrFileUploadQueue::removePrunedVersions(ZrFileGroup& group) {
  const ZrDsId dsid = group.getDsId();
  const std::wstring& prefix = dsid.getPath();
  auto entry = m_finfoUploadMap.lower_bound(ZrPath(prefix));
  while (entry != m_finfoUploadMap.end() && entry->first.getPath().compare(0, prefix.size(), prefix) == 0) {
    ZrDsId entryDsId;
    std::wstring key;
    splitVersionPath(entry->first, entryDsId, key);
    const ZrFileInfo* version = entryDsId == dsid ? fuq::findVersion(group, key) : nullptr;
    if (entryDsId != dsid || (version != nullptr && version->hasLocalCopy())) {
      ++entry;
      continue;
    }
    const ZrPath path = entry->first;
    const bool notOnServer = !entry->second->isPresentOnServer();
    eraseFileHash(path);
    m_uploadQueue.remove(path);
    const auto retry = m_retryMap.find(path);
    if (retry != m_retryMap.end()) {
      ZR_LOG(m_log, ZR_LOG_DEBUG2,
             L"removePrunedVersions: removing from try map after " << retry->second << L" attempt(s)");
      m_retryMap.erase(retry);
    }
    entry = m_finfoUploadMap.erase(entry);
    notifyRemove(dsid, key);
    if (notOnServer) {
      ZR_LOG(m_log, ZR_LOG_DEBUG2, L"removePrunedVersions: cancelling active upload " << dsid << L":" << key);
      notifyCancelFileToUpload(dsid, key);
    }
  }
}

void ZrFileUploadQueue::dequeueFileUploads(ZrFileGroup& group) {
  if (!isRunningFor(L"dequeueFileUploads")) return;
  const ZrDsId dsid = group.getDsId();
  ZrFileGroup::FileInfoIterator versions(group);
  std::wstring key;
  bool fromGlobal = false;
  ZrFileInfo* info = nullptr;
  while (versions.next(key, fromGlobal, info)) {
    const ZrPath path = versionPath(dsid, key);
    eraseFileHash(path);
    const auto buffered = m_finfoUploadMap.find(path);
    if (buffered != m_finfoUploadMap.end()) {
      ZR_LOG(m_log, ZR_LOG_DEBUG2, L"dequeueFileUploads: removing " << dsid << L":" << key << L" from file info map");
      notifyRemove(dsid, key, buffered->second->getTotalSize());
      m_finfoUploadMap.erase(buffered);
    }
    m_uploadQueue.remove(path);
    if (!info->isPresentOnServer()) {
      ZR_LOG(m_log, ZR_LOG_DEBUG2, L"dequeueFileUploads: cancelling active upload " << dsid << L":" << key);
      cancelActiveUpload(path);
    }
  }
  for (auto retry = m_retryMap.lower_bound(ZrPath(dsid.getPath())); retry != m_retryMap.end();) {
    if (retry->first.getPath().compare(0, dsid.getPath().size(), dsid.getPath()) != 0) break;
    ZrDsId retryDsId;
    std::wstring retryKey;
    splitVersionPath(retry->first, retryDsId, retryKey);
    if (retryDsId != dsid) {
      ++retry;
      continue;
    }
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"dequeueFileUploads: cancelling upload retry for " << dsid << L":" << retryKey);
    notifyRemove(dsid, retryKey);
    retry = m_retryMap.erase(retry);
  }
}

void ZrFileUploadQueue::cancelActiveUpload(const ZrPath& path) {
  if (!isRunningFor(L"cancelActiveUpload")) return;
  const auto retry = m_retryMap.find(path);
  if (retry != m_retryMap.end()) {
    ZR_LOG(m_log, ZR_LOG_DEBUG2,
           L"cancelActiveUpload: removing from try map after " << retry->second << L" attempt(s)");
    m_retryMap.erase(retry);
  }
  const auto buffered = m_finfoUploadMap.find(path);
  if (buffered == m_finfoUploadMap.end()) return;
  m_finfoUploadMap.erase(buffered);
  ZrDsId dsid;
  std::wstring key;
  splitVersionPath(path, dsid, key);
  notifyRemove(dsid, key);
}

void ZrFileUploadQueue::queueNotSyncedFile(ZrFileGroup& group) {
  const ZrDsId dsid = group.getDsId();
  if (!m_notSyncedFiles.insert(dsid.getPath()).second) return;
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"queueNotSyncedFile: add " << dsid);
  const ZrPath preceding = m_uploadQueue.last().value_or(ZrPath());
  // A group without a readable head version is listed with size 0.
  const ZrFileInfo* head = fuq::findVersion(group, group.getLastKey());
  notifyAdd(dsid, group.getName(), std::wstring(), preceding, head != nullptr ? head->getTotalSize() : 0, false);
}

void ZrFileUploadQueue::dequeueNotSyncedFile(ZrFileGroup& group) {
  const ZrDsId dsid = group.getDsId();
  if (m_notSyncedFiles.erase(dsid.getPath()) == 0) return;
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"dequeueNotSyncedFile: remove " << dsid);
  notifyRemove(dsid, std::wstring());
}

// ---- Hashes ----

void ZrFileUploadQueue::scheduleHash(const ZrPath& path) {
  if (m_hashMap.count(path) != 0) {
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"scheduleHash: front of queue already hashed");
    return;
  }
  const auto buffered = m_finfoUploadMap.find(path);
  if (buffered == m_finfoUploadMap.end()) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"scheduleHash: no file info for " << path);
    return;
  }
  const std::wstring storageKey = buffered->second->getStorageKey();
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"scheduling hash for " << path << L" @ " << storageKey);
  m_pendingHashes.increment();
  m_hashesWanted.insert(path);
  m_backgroundGroup->addTask(std::make_unique<ZrFileHashTask>(*this, path, storageKey));
}

void ZrFileUploadQueue::storeFileHash(std::unique_ptr<ZrFileHash> hash, const ZrPath& path) {
  bool wanted = false;
  {
    ZrMutexLock hashes(m_hashLock);
    wanted = m_hashesWanted.erase(path) != 0;
    if (wanted) m_hashMap[path] = std::move(hash);
    m_pendingHashes.decrement();
  }
  if (!wanted) ZR_LOG(m_log, ZR_LOG_DEBUG2, L"dropping the hash of " << path << L": no longer wanted");
}

bool ZrFileUploadQueue::isHashWanted(const ZrPath& path) {
  ZrMutexLock hashes(m_hashLock);
  return m_hashesWanted.count(path) != 0;
}

bool ZrFileUploadQueue::eraseFileHash(const ZrPath& path) {
  ZrMutexLock hashes(m_hashLock);
  m_hashesWanted.erase(path);
  return m_hashMap.erase(path) != 0;
}

// ---- Notifications ----

void ZrFileUploadQueue::notifyPositioninQueue(const ZrPath& precedingPath, const ZrPath& path, const ZrDsId& groupDsId,
                                              const std::wstring& versionKey, bool locked, const std::wstring& name) {
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"notifyPositioninQueue: " << path << L" precedingDsId: " << precedingPath);
  const auto buffered = m_finfoUploadMap.find(path);
  if (buffered == m_finfoUploadMap.end()) {
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"notifyPositioninQueue: file removed from finfo map: skipping");
    return;
  }
  notifyAdd(groupDsId, name, versionKey, precedingPath, buffered->second->getTotalSize(), locked);
}

void ZrFileUploadQueue::notifyAdd(const ZrDsId& groupDsId, const std::wstring& name, const std::wstring& versionKey,
                                  const ZrPath& precedingPath, int64_t totalSize, bool locked) {
  ZR_LOG(m_log, ZR_LOG_DEBUG2,
         L"notifyAdd: " << groupDsId << L":" << versionKey << L" precedingDsId: " << precedingPath);
  auto event = std::make_unique<ZrFileTransferStatusEvent>(
      groupDsId.getPath(), versionKey, ZrFileTransferStatusEvent::kUploadQueuePosition, 0, totalSize);
  event->m_precedingVersionPath = precedingPath.getPath();
  event->m_flag = locked ? 1 : 0;
  if (!name.empty()) event->m_name = name;
  ZrPlatformEventManager::instance()->postEvent(event.release());
}

void ZrFileUploadQueue::notifyRemove(const ZrDsId& groupDsId, const std::wstring& versionKey, int64_t totalSize) {
  ZrPlatformEventManager::instance()->postEvent(new ZrFileTransferStatusEvent(
      groupDsId.getPath(), versionKey, ZrFileTransferStatusEvent::kUploadRemovedFromQueue, 0, totalSize));
}

void ZrFileUploadQueue::sendRequestToUpload(std::unique_ptr<ZrFileGroup> group, uint32_t priority) {
  if (!group) return;
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"sendRequestToUpload: " << group->getDsId());
  Notice notice;
  notice.kind = Notice::Kind::kUploadRequested;
  notice.group = std::move(group);
  notice.priority = priority;
  m_notices.push_back(std::move(notice));
}

void ZrFileUploadQueue::notifyContinueUpload() {
  Notice notice;
  notice.kind = Notice::Kind::kContinueUpload;
  m_notices.push_back(std::move(notice));
}

void ZrFileUploadQueue::notifyCancelFileToUpload(const ZrDsId& groupDsId, const std::wstring& versionKey) {
  Notice notice;
  notice.kind = Notice::Kind::kCancelFileToUpload;
  notice.groupDsId = groupDsId;
  notice.versionKey = versionKey;
  m_notices.push_back(std::move(notice));
}

void ZrFileUploadQueue::deliverNotices() {
  ZrUniqueLock<ZrMutex> lock(m_queueLock);
  if (m_delivering) return;  // that thread delivers these too
  m_delivering = true;
  m_deliveringThread = std::this_thread::get_id();
  while (!m_notices.empty()) {
    std::vector<Notice> notices;
    notices.swap(m_notices);
    const std::vector<ZrUploadListener*> listeners = m_uploadListeners;
    lock.unlock();
    try {
      tellListeners(notices, listeners);
    } catch (...) {
      // The rest of this batch is dropped, as a listener's exception ended
      // the calls of a notification before; later notices stay queued.
      lock.lock();
      m_delivering = false;
      m_deliveryEnded.notify_all();
      throw;
    }
    lock.lock();
  }
  // Given up in the same hold that found no notice left, so a notice
  // appended after it is delivered by the thread that appended it.
  m_delivering = false;
  m_deliveryEnded.notify_all();
}

void ZrFileUploadQueue::drainNotices() {
  deliverNotices();
  ZrMutexLock lock(m_queueLock);
  if (m_delivering && m_deliveringThread == std::this_thread::get_id()) return;
  while (m_delivering) m_deliveryEnded.wait(lock.unique());
  m_notices.clear();
}

void ZrFileUploadQueue::tellListeners(std::vector<Notice>& notices, const std::vector<ZrUploadListener*>& listeners) {
  for (Notice& notice : notices) {
    switch (notice.kind) {
      case Notice::Kind::kUploadRequested:
        // Each listener gets a group of its own; the last one gets this one.
        for (size_t i = 0; i < listeners.size(); ++i) {
          std::unique_ptr<ZrFileGroup> copy =
              i + 1 == listeners.size() ? std::move(notice.group) : fuq::copyOf(*notice.group);
          if (copy) listeners[i]->uploadRequested(std::move(copy), notice.priority);
        }
        break;
      case Notice::Kind::kContinueUpload:
        for (ZrUploadListener* listener : listeners) listener->continueUpload();
        break;
      case Notice::Kind::kCancelFileToUpload:
        for (ZrUploadListener* listener : listeners) listener->cancelFileToUpload(notice.groupDsId, notice.versionKey);
        break;
    }
  }
}

// ---- Outcomes ----

void ZrFileUploadQueue::handleFileUploadCompletion(const ZrDsId& groupDsId, const std::wstring& versionKey) {
  NoticeDelivery delivery(*this);
  ZrMutexLock lock(m_queueLock);
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"handleFileUploadCompletion: " << groupDsId << L":" << versionKey);
  if (!isRunningFor(L"handleFileUploadCompletion")) return;
  const ZrPath path = versionPath(groupDsId, versionKey);
  const auto retry = m_retryMap.find(path);
  if (retry != m_retryMap.end()) {
    ZR_LOG(m_log, ZR_LOG_INFO,
           L"handleFileUploadCompletion: failed upload successful after " << retry->second << L" attempt(s)");
    m_retryMap.erase(retry);
  }
  const auto buffered = m_finfoUploadMap.find(path);
  if (buffered != m_finfoUploadMap.end()) {
    notifyRemove(groupDsId, versionKey, buffered->second->getTotalSize());
    m_finfoUploadMap.erase(buffered);
  }
  eraseFileHash(path);
  m_completedUploads.emplace(std::wstring_view(path.getPath()));
  m_uploadQueue.remove(path);
  notifyContinueUpload();
}

void ZrFileUploadQueue::notifyFileUploadFailed(const ZrDsId& groupDsId, const std::wstring& versionKey,
                                               bool eraseHash) {
  NoticeDelivery delivery(*this);
  ZrMutexLock lock(m_queueLock);
  notifyFileUploadFailedLocked(groupDsId, versionKey, eraseHash);
}

void ZrFileUploadQueue::notifyFileUploadFailedLocked(const ZrDsId& groupDsId, const std::wstring& versionKey,
                                                     bool eraseHash) {
  if (!isRunningFor(L"notifyFileUploadFailed")) return;
  ZR_LOG(m_log, ZR_LOG_INFO, L"upload of " << groupDsId << L":" << versionKey << L" failed (no retry)");
  const ZrPath path = versionPath(groupDsId, versionKey);
  if (eraseHash && eraseFileHash(path)) {
    ZR_LOG(m_log, ZR_LOG_INFO, L"erasing hash of " << path << L" due to upload conflict");
  }
  if (m_retryMap.erase(path) != 0) ZR_LOG(m_log, ZR_LOG_DEBUG2, L"clearing previous failure state");
  if (m_finfoUploadMap.erase(path) != 0) notifyRemove(groupDsId, versionKey);
  m_uploadQueue.remove(path);
  notifyContinueUpload();
}

void ZrFileUploadQueue::handleFatalFileUploadFailure(const ZrDsId& groupDsId, const std::wstring& versionKey) {
  NoticeDelivery delivery(*this);
  ZrMutexLock lock(m_queueLock);
  handleFatalFileUploadFailureLocked(groupDsId, versionKey);
}

void ZrFileUploadQueue::handleFatalFileUploadFailureLocked(const ZrDsId& groupDsId, const std::wstring& versionKey) {
  if (!isRunningFor(L"handleFatalFileUploadFailure")) return;
  ZR_LOG(m_log, ZR_LOG_INFO, L"upload of " << groupDsId << L":" << versionKey << L" failed with fatal error");
  m_fatalFailures.insert(versionPath(groupDsId, versionKey).getPath());
  notifyFileUploadFailedLocked(groupDsId, versionKey, true);
}

void ZrFileUploadQueue::handleRequestRetryFileUpload(const ZrDsId& groupDsId, const std::wstring& versionKey,
                                                     bool eraseHash) {
  NoticeDelivery delivery(*this);
  ZrMutexLock lock(m_queueLock);
  if (!isRunningFor(L"handleRequestRetryFileUpload")) return;
  ZR_LOG(m_log, ZR_LOG_INFO, L"upload of " << groupDsId << L":" << versionKey << L" failed. retrying)");
  const ZrPath path = versionPath(groupDsId, versionKey);
  // Hashed again when it comes to the front.
  if (eraseHash && eraseFileHash(path)) {
    ZR_LOG(m_log, ZR_LOG_INFO, L"erasing hash of " << path << L" due to upload conflict");
  }
  m_uploadQueue.remove(path);
  if (m_finfoUploadMap.count(path) == 0) {
    // The version left the queue while it was going up (its group changed
    // meanwhile, or went): nothing is buffered to retry it with, and a count
    // left behind would turn away the group's next update, which queues it
    // again when it is still to go up.
    ZR_LOG(m_log, ZR_LOG_INFO,
           L"not scheduling upload retry of " << groupDsId << L":" << versionKey << L": it left the queue");
    notifyContinueUpload();
    return;
  }
  int32_t& count = m_retryMap[path];
  const int32_t failures = count;
  count = failures + 1;
  // The buffered file info stays for the retry.
  scheduleUploadRetry(groupDsId, versionKey, failures);
  notifyContinueUpload();
}

void ZrFileUploadQueue::holdBackUnhashedLocked(const ZrPath& path) {
  ZrDsId groupDsId;
  std::wstring versionKey;
  splitVersionPath(path, groupDsId, versionKey);
  ZR_LOG(m_log, ZR_LOG_INFO, L"hash of " << groupDsId << L":" << versionKey << L" failed. retrying");
  // Hashed anew when the retry brings it back.
  eraseFileHash(path);
  m_uploadQueue.remove(path);
  int32_t& count = m_retryMap[path];
  const int32_t failures = count;
  count = failures + 1;
  scheduleUploadRetry(groupDsId, versionKey, failures);
}

void ZrFileUploadQueue::scheduleUploadRetry(const ZrDsId& groupDsId, const std::wstring& versionKey, int32_t failures) {
  if (failures >= kValidateAfterFailures) {
    ZR_LOG(m_log, ZR_LOG_INFO,
           L"validating file info for " << groupDsId << L":" << versionKey << L" after " << failures
                                        << L" previous failures");
    ZrFileInfoValidator validator(groupDsId, versionKey, m_session.get(), m_storage);
    if (!validator.validate()) {
      ZR_LOG_LOC(
          m_log, ZR_LOG_ERROR,
          L"not scheduling upload retry of " << groupDsId << L":" << versionKey << L" due to validation failure");
      handleFatalFileUploadFailureLocked(groupDsId, versionKey);
      // Never tried again, like a fatal answer of the service: the sync
      // engine stops waiting for the version's bytes to go up.
      ZrPlatformEventManager::instance()->postEvent(new ZrFileUploadRefusedEvent(groupDsId, versionKey));
      return;
    }
  }
  postUploadRetry(groupDsId, versionKey, failures);
}

void ZrFileUploadQueue::postUploadRetry(const ZrDsId& groupDsId, const std::wstring& versionKey, int32_t failures) {
  const int64_t delay = retryDelaySeconds(failures);
  ZR_LOG(m_log, ZR_LOG_INFO,
         L"scheduling upload retry of " << groupDsId << L":" << versionKey << L" in " << delay << L" seconds, after "
                                        << failures << L" prior failure(s)");
  const ZrClock::TimePoint due = m_retryTimer->clock().now() + std::chrono::seconds(delay);
  m_retryTimer->schedule(m_mainGroup.get(), std::make_unique<ZrUploadRetryTask>(*this, groupDsId, versionKey), due);
}

void ZrFileUploadQueue::reQueueFailedUpload(const ZrDsId& groupDsId, const std::wstring& versionKey) {
  NoticeDelivery delivery(*this);
  ZrMutexLock lock(m_queueLock);
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"reQueueFailedUpload: " << groupDsId << L":" << versionKey);
  if (!isRunningFor(L"reQueueFailedUpload")) return;
  const ZrPath path = versionPath(groupDsId, versionKey);
  const auto buffered = m_finfoUploadMap.find(path);
  if (buffered == m_finfoUploadMap.end()) {
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"reQueueFailedUpload: file removed from finfo map: skipping");
    // A count left without its version would keep the version out of the
    // queue for good: the next query update is to queue it again.
    m_retryMap.erase(path);
    return;
  }
  if (m_retryMap.count(path) == 0) {
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"reQueueFailedUpload: file neither in retry map nor I/O error map");
    return;
  }
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"reQueueFailedUpload: requeueing entry from retry map");
  std::unique_ptr<ZrDatastoreObject> object;
  std::unique_ptr<ZrFileGroup> group;
  if (m_session->getObject(object, groupDsId) == ZrVolume::OK) group = fuq::asFileGroup(std::move(object));
  // The retry count stays: the next failure waits twice as long.
  queueFileInfoForUpload(groupDsId, versionKey, std::make_unique<ZrFileInfo>(*buffered->second), std::move(group),
                         false);
}

void ZrFileUploadQueue::notifyDifferentialUpload(const ZrDsId& groupDsId, const std::wstring& versionKey) {
  ZrMutexLock lock(m_queueLock);
  const ZrPath path = versionPath(groupDsId, versionKey);
  m_uploadQueue.remove(path);
  eraseFileHash(path);
  if (m_diffUploadSet.insert(path.getPath()).second) {
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"notifyDifferentialUpload: add to differential upload set. pathId = " << path);
  } else {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"notifyDifferentialUpload: already in differential upload set. pathId = " << path);
  }
}

void ZrFileUploadQueue::notifyDifferentialUploadComplete(bool success, const ZrDsId& groupDsId,
                                                         const std::wstring& versionKey) {
  ZrMutexLock lock(m_queueLock);
  ZR_LOG(m_log, ZR_LOG_DEBUG2,
         L"notifyDifferentialUploadComplete: " << groupDsId << L":" << versionKey << L" success=" << (success ? 1 : 0));
  // Taken also while the queue is stopped: an end left untold would keep
  // the version in the differential set, out of the queue for good.
  const ZrPath path = versionPath(groupDsId, versionKey);
  if (m_diffUploadSet.erase(path.getPath()) != 0) {
    ZR_LOG(m_log, ZR_LOG_DEBUG2,
           L"notifyDifferentialUploadComplete: remove from differential upload set. pathId = " << path);
  } else {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
               L"notifyDifferentialUploadComplete: not found in differential upload set. pathId = " << path);
  }
  m_finfoUploadMap.erase(path);
  // A count left behind would keep a failed version out of the queue for
  // good (no retry task brings back a version whose file info is gone).
  if (m_retryMap.erase(path) != 0) ZR_LOG(m_log, ZR_LOG_DEBUG2, L"clearing previous failure state");
  if (success) m_completedUploads.emplace(std::wstring_view(path.getPath()));
  notifyRemove(groupDsId, versionKey);
}

void ZrFileUploadQueue::notifyPreemptedUpload(const ZrPath& path) {
  ZrMutexLock lock(m_queueLock);
  ZrDsId dsid;
  std::wstring key;
  splitVersionPath(path, dsid, key);
  std::wstring name;
  if (m_options.uploadTransfers) {
    for (const UploadTransfer& transfer : m_options.uploadTransfers()) {
      if (transfer.versionKey != key) continue;
      name = transfer.name;
      break;
    }
  }
  notifyRemove(dsid, key);
  const ZrPath preceding = m_uploadQueue.previous(path).value_or(path);
  notifyPositioninQueue(preceding, path, dsid, key, false, name);
}

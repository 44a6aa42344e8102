/*
 * Hands out references to file versions held in local caches and downloads the others, one at a
 * time by priority. A request is answered from a cache, joined to a waiting download, parked
 * behind a retry or queued; serviceDownloadQueue starts the next entry, and the notifyDownload
 * reports free the slot, answer the listeners and service the queue again. m_lock guards the
 * request, retry and download tables, while slow work on a version runs unlocked under a busy
 * mark. Configuration comes before start(), which also recovers interrupted downloads; stop() ends
 * the activity and cleanup() then empties the tables.
 */
#include "filecachemanager/zrfilecachemanager.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <set>
#include <typeinfo>
#include <utility>

#include "audit/zrauditdump.h"
#include "config/zrconfigelement.h"
#include "db/zrdatabase.h"
#include "dbmanager/zrdatabasemanager.h"
#include "dsid/zrdsidmanager.h"
#include "dsobject/zrdatastoreobject.h"
#include "event/zrplatformeventmanager.h"
#include "event/zrplatformevents.h"
#include "exception/zrexception.h"
#include "filecache/zrfilecache.h"
#include "filecache/zrfilecachegroupstore.h"
#include "filecachemanager/zrfilecacheregistry.h"
#include "filecachemanager/zrfiledownloadqueue.h"
#include "filecachemanager/zrfilemover.h"
#include "filecachemanager/zrfileref.h"
#include "filecachemanager/zrfilereflistener.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfilegroupfields.h"
#include "filegroup/zrfileinfo.h"
#include "log/zrlog.h"
#include "login/zrauthtoken.h"
#include "object/zrobject.h"
#include "query/zrboolop.h"
#include "query/zrcollectingquerylistener.h"
#include "query/zrcompop.h"
#include "query/zrmapop.h"
#include "query/zrquery.h"
#include "query/zrquerylistener.h"
#include "query/zrrecordchanges.h"
#include "record/zrobjecttype.h"
#include "record/zrvalue.h"
#include "session/zrdatastoresession.h"
#include "storage/zrstorageexception.h"
#include "storageprovider/zrlocalstorageprovider.h"
#include "storageprovider/zrstoragemanager.h"
#include "task/zrduetasktimer.h"
#include "task/zrtask.h"
#include "task/zrtaskgroup.h"
#include "task/zrthreadtaskmanager.h"
#include "upload/zrclientfailurereportdeleter.h"
#include "upload/zrclientfailurereporterconfigurator.h"
#include "upload/zrclientfailurereportsaver.h"
#include "upload/zrclientfiletransferfailurereporter.h"
#include "util/zrclock.h"
#include "volume/zrvolume.h"
#include "volume/zrvolumeexception.h"

namespace {
namespace fcm {

constexpr wchar_t kLoggerName[] = L"datastore.file.cache_manager";
constexpr wchar_t kReporterType[] = L"download";
constexpr wchar_t kRootPath[] = L"/";
constexpr wchar_t kFileGroupTypePath[] = L"ZrFileGroup.ZrDatastoreObject";
constexpr wchar_t kMarkedDownloadsHint[] = L"qhints_bdb_marked_downloads";
constexpr wchar_t kResumableDownloadsHint[] = L"qhints_bdb_resumable_downloads";
// Configuration.
constexpr wchar_t kEnabledAttribute[] = L"enabled";
constexpr wchar_t kDatabaseElement[] = L"database";
constexpr wchar_t kCleanupElement[] = L"cleanup";
constexpr wchar_t kIntervalAttribute[] = L"interval_secs";
constexpr wchar_t kMaxTimeAttribute[] = L"max_time_secs";
// The kind of the retry and clean-up tasks.
constexpr int32_t kBackgroundTaskKind = -2;
// Retries: 2^(n+1) seconds; from this many failures on the cap holds.
constexpr int32_t kCappedRetryFailures = 12;
// getFileReference's callback kinds: 2147483647 times 1/6 ... 5/6.
constexpr uint32_t kPrioritySixth = 357913941;
constexpr uint32_t kPriorityTwoSixths = 715827882;
constexpr uint32_t kPriorityThreeSixths = 1073741823;
constexpr uint32_t kPriorityFourSixths = 1431655764;
constexpr uint32_t kPriorityFiveSixths = 1789569705;
// The notification masks of the two standing queries.
constexpr ZrQuery::NotifyMask kRemovalQueryMask = ZrQuery::kNotifyRemovedLive;
constexpr ZrQuery::NotifyMask kEvictOnUploadQueryMask = ZrQuery::kNotifyLiveBatch;

}  // namespace fcm

// The logger is looked up on the first call and kept; initialising a function-local static is
// thread-safe, so callers need no lock.
ZrLogger* managerLog() {
  static ZrLogger* const s_log = zrGetLogger(fcm::kLoggerName);
  return s_log;
}

// Serves log messages only: group "/g" with key "k" reads "/g:k". The tables are keyed by
// ZrFileDownloadQueue::versionPath instead, so this text must not be used for a lookup.
std::wstring versionText(const ZrDsId& groupPath, const std::wstring& key) { return groupPath.getPath() + L":" + key; }

// Every version of the group, global map first, then local map.
template <class Fn>
void forEachVersion(ZrFileGroup& group, Fn&& fn) {
  // The callback returns true to go on. A false ends the whole walk, so stopping in the global map
  // skips the local map as well.
  for (auto& [key, info] : group.getGlobalMap()) {
    if (!fn(key, info)) return;
  }
  for (auto& [key, info] : group.getLocalMap()) {
    if (!fn(key, info)) return;
  }
}

// The pointer is borrowed from the group and is null when the group has no such version. A save
// may prune versions or reload the group, so callers look the version up again after saveGroup
// rather than keep using an older pointer.
ZrFileInfo* findVersion(ZrFileGroup& group, const std::wstring& key) { return group.getFileInfoByKey(key.c_str()); }

// The copy is released from its base-class pointer only after the cast has succeeded. When the
// cast fails, the first unique_ptr still owns the object and frees it, and the caller gets null,
// which callers have to check.
std::unique_ptr<ZrFileGroup> cloneGroup(ZrFileGroup& group) {
  std::unique_ptr<ZrDatastoreObject> copy = group.clone();
  auto* typed = dynamic_cast<ZrFileGroup*>(copy.get());
  if (typed == nullptr) return nullptr;
  copy.release();
  return std::unique_ptr<ZrFileGroup>(typed);
}

// Applies the whole test to the versions inside the named map, not to fields of the group itself.
// Conditions that belong to one version are therefore combined before they are passed in.
std::unique_ptr<ZrTestOp> anyVersion(const char* map, std::unique_ptr<ZrTestOp> test) {
  return std::make_unique<ZrMapOp>(map, std::move(test));
}

}  // namespace

// ---- Helper classes ----

// The listener of every retried or resumed download: hands the outcome to
// the requests parked while the version waited for its retry.
class ZrFileCacheManager::ZrResumedDlListener final : public ZrFileRefListener {
 public:
  ZrResumedDlListener(ZrFileCacheManager& manager, ZrTaskManager* tasks)
      : ZrFileRefListener(tasks), m_manager(manager) {}
  // Shutting down here, in the most derived destructor, ends the callbacks while the overrides and
  // m_manager still exist. Left to the base destructor, a callback could arrive when this part of
  // the object is already gone.
  ~ZrResumedDlListener() override { shutdown(); }

  void handleReference(std::unique_ptr<ZrFileRef> fileRef) override {
    // The reference that answers the retry lives until this method is through. Its count keeps the
    // version in its cache while notifyRetryListeners adds a count for each parked request.
    ZrFileGroup* group = fileRef->getGroup();
    if (group == nullptr) return;
    ZR_LOG(managerLog(), ZR_LOG_DEBUG2,
           L"resumed download completed: " << versionText(group->getDsId(), fileRef->getKey()));
    m_manager.notifyRetryListeners(*group, fileRef->getKey());
  }
  void handleError(std::unique_ptr<ZrObject> object, const wchar_t* message) override {
    auto* group = dynamic_cast<ZrFileGroup*>(object.get());
    if (group == nullptr) return;
    // A failed request is posted with the file group as its object and the version's key in place
    // of a message, as notifyListenersOfFailure does. The text is therefore used as a key here,
    // and null counts as the empty key.
    const std::wstring key = message != nullptr ? message : L"";
    ZR_LOG(managerLog(), ZR_LOG_DEBUG2, L"resumed download failed: " << versionText(group->getDsId(), key));
    m_manager.notifyRetryListenersOfFailure(*group, key);
  }

 private:
  ZrFileCacheManager& m_manager;
};

// Asks for a failed resumable download again once its delay has passed.
class ZrFileCacheManager::ZrDownloadRetryTask final : public ZrTask {
 public:
  ZrDownloadRetryTask(ZrFileCacheManager& manager, ZrTaskManager* tasks, ZrDsId path, std::wstring key,
                      std::wstring cacheName, ZrFileRefListener* listener)
      : ZrTask(fcm::kBackgroundTaskKind, tasks),
        m_manager(manager),
        m_path(std::move(path)),
        m_key(std::move(key)),
        m_cacheName(std::move(cacheName)),
        m_listener(listener) {}
  // Cancelled in this destructor so that execute() cannot be running on members that are about to
  // be destroyed.
  ~ZrDownloadRetryTask() override { cancelForDestruction(); }

  void execute() override {
    ZR_LOG(managerLog(), ZR_LOG_DEBUG2, L"ZrDownloadRetryTask::execute " << versionText(m_path, m_key));
    // The version is still listed in m_retryQueue while its retry runs, so the request must pass
    // the override flag: without it the retry would be parked behind itself. A refused request
    // leaves no listener waiting and brings no later report, hence endRefusedRetry has to take the
    // version off the queue and fail the parked requests at once.
    if (!m_manager.getFileReference(m_listener, m_path, m_key, m_cacheName, 0, true, nullptr, true)) {
      m_manager.endRefusedRetry(m_path, m_key);
    }
  }

 private:
  ZrFileCacheManager& m_manager;
  const ZrDsId m_path;
  const std::wstring m_key;
  const std::wstring m_cacheName;
  ZrFileRefListener* const m_listener;
};

// Cleans the caches, then schedules the next clean-up.
class ZrFileCacheManager::ZrCacheCleanerTask final : public ZrTask {
 public:
  ZrCacheCleanerTask(ZrFileCacheManager& manager, ZrTaskManager* tasks)
      : ZrTask(fcm::kBackgroundTaskKind, tasks), m_manager(manager) {}
  ~ZrCacheCleanerTask() override { cancelForDestruction(); }
  void execute() override { m_manager.runCleanup(); }

 private:
  ZrFileCacheManager& m_manager;
};

// ---- Construction ----

ZrFileCacheManager* ZrFileCacheManager::instance() {
  // Never destroyed: references may be released by threads still running at exit.
  static ZrFileCacheManager* const s_manager = [] {
    Options options;
    options.registerWithConfig = true;
    return new ZrFileCacheManager(std::move(options));
  }();
  return s_manager;
}

namespace {

// Fills only what the caller left unset. The constructor reads the storage, session factory,
// reporter factory and task manager from the result, so m_options has to be declared ahead of the
// members built from it: C++ initialises members in declaration order, whatever the order of the
// initialiser list.
ZrFileCacheManager::Options withDefaults(ZrFileCacheManager::Options options) {
  if (options.tasks == nullptr) options.tasks = ZrThreadTaskManager::getDefault();
  if (!options.makeSession) {
    options.makeSession = [](ZrTaskManager* callbacks) { return std::make_unique<ZrDatastoreSession>(callbacks); };
  }
  if (options.storage == nullptr) options.storage = ZrStorageManager::instance();
  if (!options.makeReporter) {
    options.makeReporter = [] {
      auto reporter = std::make_unique<ZrClientFileTransferFailureReporter>(fcm::kReporterType);
      reporter->setSaver(std::make_shared<ZrClientFailureReportSaver>(nullptr));
      reporter->setConfigurator(ZrClientFailureReporterConfigurator::instance());
      reporter->setDeleter(ZrClientFailureReportDeleter::instance());
      return reporter;
    };
  }
  return options;
}

}  // namespace

// Nothing is opened or started here; the session, the database and both task groups begin their
// work in start(). The registry is built from the session, and the mover from the session and the
// registry, so their declaration order matters too.
ZrFileCacheManager::ZrFileCacheManager(Options options)
    : ZrConfigListener(kComponentName, options.registerWithConfig),
      ZrLifecycleListener(kComponentName),
      m_options(withDefaults(std::move(options))),
      m_storage(*m_options.storage),
      m_clock(ZrClock::current()),
      m_session(m_options.makeSession(m_options.tasks)),
      m_reporter(m_options.makeReporter()),
      m_registry(std::make_unique<ZrFileCacheRegistry>(m_storage, *m_session)),
      m_downloads(std::make_unique<ZrFileDownloadQueue>()),
      m_mover(std::make_unique<ZrFileMover>(*this, m_storage, *m_session, *m_registry)),
      m_retryGroup(std::make_unique<ZrTaskGroup>(m_options.tasks, false)),
      m_cleanupGroup(std::make_unique<ZrTaskGroup>(m_options.tasks, false)),
      m_timer(std::make_unique<ZrDueTaskTimer>()) {}

// The timer stops watching the groups first, so it feeds them no more due tasks, and the groups
// stop before the timer goes. The retry tasks hold a raw pointer to m_resumedListener, which is
// why the listener is destroyed after the retry group has stopped. The session closes last, once
// the caches are reset.
ZrFileCacheManager::~ZrFileCacheManager() {
  m_timer->unwatch(m_retryGroup.get());
  m_timer->unwatch(m_cleanupGroup.get());
  m_retryGroup->stop();
  m_cleanupGroup->stop();
  m_timer.reset();
  m_resumedListener.reset();
  m_registry->resetCaches();
  if (m_session) m_session->close();
}

// ---- Configuration and life cycle ----

void ZrFileCacheManager::configure(ZrConfigElement* root) {
  ZrMutexLock lock(m_lock);
  // A missing root or a missing element for this component leaves the current settings as they
  // are; it does not switch the cache off.
  if (root == nullptr) return;
  const ZrConfigElementPtr element = root->getChild(kConfigElement, false);
  if (!element) return;
  setEnabledLocked(element->getBoolAttribute(fcm::kEnabledAttribute, false, false));
  const ZrConfigElementPtr database = element->getChild(fcm::kDatabaseElement, false);
  // A database is made just for an enabled cache. When creation yields nothing, the registry keeps
  // the database it had.
  if (m_enabled && database) {
    std::unique_ptr<ZrDatabase> made;
    ZrDatabaseManager::instance()->createDatabase(*database, made);
    if (made) m_registry->setDatabase(std::move(made));
  }
  const ZrConfigElementPtr cleanup = element->getChild(fcm::kCleanupElement, false);
  // Without a clean-up element both times stay unchanged. With one, an attribute that is left out
  // takes its default, even if another value had been set before.
  if (cleanup) {
    m_intervalSecs = cleanup->getIntAttribute(fcm::kIntervalAttribute, false, kDefaultIntervalSecs);
    m_maxTimeSecs = cleanup->getIntAttribute(fcm::kMaxTimeAttribute, false, kDefaultMaxTimeSecs);
  }
}

void ZrFileCacheManager::setEnabled(bool enabled) {
  ZrMutexLock lock(m_lock);
  setEnabledLocked(enabled);
}

void ZrFileCacheManager::setEnabledLocked(bool enabled) {
  m_enabled = enabled;
  if (enabled) ZR_LOG(managerLog(), ZR_LOG_INFO, L"Enabling file cache");
}

bool ZrFileCacheManager::isEnabled() {
  ZrMutexLock lock(m_lock);
  return m_enabled;
}

void ZrFileCacheManager::setDatabase(std::unique_ptr<ZrDatabase> database) {
  ZrMutexLock lock(m_lock);
  m_registry->setDatabase(std::move(database));
}

int64_t ZrFileCacheManager::getIntervalSecs() {
  ZrMutexLock lock(m_lock);
  return m_intervalSecs;
}

int64_t ZrFileCacheManager::getMaxTimeSecs() {
  ZrMutexLock lock(m_lock);
  return m_maxTimeSecs;
}

void ZrFileCacheManager::start() {
  bool enabled = false;
  {
    ZrMutexLock lock(m_lock);
    enabled = m_enabled;
  }
  // The partial files of downloads a killed process left in the cache
  // folders go first; the walk holds no lock of the manager.
  if (enabled) {
    if (ZrLocalStorageProvider* local = m_storage.findLocalProvider()) local->removeStaleTemporaries();
  }
  {
    ZrMutexLock lock(m_lock);
    // Set for a disabled manager too, which then returns below with nothing opened. The enabled
    // flag is read a second time because the lock was not held during the walk over the cache
    // folders.
    m_started = true;
    enabled = m_enabled;
  }
  if (!enabled) return;
  // The session, the database, the standing queries and the recovery of
  // marked and resumable downloads run without the manager's lock; the
  // requests they make take it as any caller's do.
  ZrAuthToken token;
  token.setUserId(0);
  token.setRoles(ZrAuthToken::kSuperUserRole);
  token.setAgentName(kAgentName);
  m_session->open(token);
  if (m_reporter) m_reporter->connect();
  // The caches are set up before the recovery further down asks them for versions, so that a
  // request made there can find a version its cache already holds instead of downloading it once
  // more.
  m_registry->openDatabase();
  m_registry->readSavedLimits();
  m_registry->initFromDb();
  openStandingQueries();
  // Stale download marks are cleared before resumable versions are requested again.
  // getFileReferenceLocked takes a set mark to mean that a download is under way and merely adds
  // the listener; with a mark left from an earlier run, the request would wait for a download that
  // nobody performs.
  resetActiveDownloads();
  triggerResumableDownloads();
  m_retryGroup->start();
  m_cleanupGroup->start();
  m_timer->watch(m_retryGroup.get());
  m_timer->watch(m_cleanupGroup.get());
  ZrMutexLock lock(m_lock);
  scheduleCleanup(true);
}

void ZrFileCacheManager::stop() {
  std::unique_ptr<ZrQuery> removalQuery;
  std::unique_ptr<ZrQuery> evictQuery;
  {
    ZrMutexLock lock(m_lock);
    if (!m_started) return;
    // Clearing the flag first makes a second stop() return at once and keeps a clean-up that is
    // still running from scheduling its successor. The queries are moved out under the lock so
    // that they can be closed after it is dropped.
    m_started = false;
    removalQuery = std::move(m_removalQuery);
    evictQuery = std::move(m_evictQuery);
  }
  // The queries' notifications take the manager lock: not held here.
  if (removalQuery) removalQuery->close();
  if (evictQuery) evictQuery->close();
  // Each query was opened with a raw pointer to its listener, so the listeners go only after their
  // queries are closed.
  m_removalListener.reset();
  m_evictListener.reset();
  m_timer->unwatch(m_retryGroup.get());
  m_timer->unwatch(m_cleanupGroup.get());
  m_retryGroup->cancelAll(true);
  m_cleanupGroup->cancelAll(true);
  m_session->close();
}

void ZrFileCacheManager::cleanup() {
  ZrMutexLock lock(m_lock);
  m_registry->resetCaches();
  // Both listener tables are emptied without posting an error, so requests still waiting get no
  // answer from here. Only removal events go out, for the queued downloads and for the active one.
  m_listeners.clear();
  m_retryListeners.clear();
  // The retries still due went with the stop: an entry left here would
  // park every later request for its version until a retry that never
  // comes (the next run asks for its resumable versions again itself).
  m_retryQueue.clear();
  for (const ZrFileDownloadQueue::ZrQueuedDownload& entry : m_downloads->takeAll()) notifyRemove(entry.path, entry.key);
  // The download active at stop ends with this run: its mark is cleared at
  // the next start, which asks for it again when it is resumable. Left in
  // the slot it would hold up every download of the next run. It leaves
  // the shown queue as the queued ones do: one not asked for again would
  // be shown downloading for good.
  const ZrPath active = m_downloads->active();
  if (!active.isEmpty()) {
    ZrDsId activeGroup;
    std::wstring activeKey;
    ZrFileDownloadQueue::splitVersionPath(active, activeGroup, activeKey);
    notifyRemove(activeGroup, activeKey);
  }
  m_downloads->clearActive();
  m_downloads->updatePendingFlag();
}

// ---- Caches ----

ZrDsId ZrFileCacheManager::cacheLimitDsId(const std::wstring& cacheName) {
  return ZrFileCacheRegistry::limitDsId(cacheName);
}

// The plain reference does not keep the cache alive when the registry resets its caches. Code that
// may run beside a reset takes hold() instead, as removeReference does.
ZrFileCache& ZrFileCacheManager::getCache(const std::wstring& cacheName) { return m_registry->get(cacheName); }

void ZrFileCacheManager::setCacheLimit(const std::wstring& cacheName, int64_t limit) {
  ZR_LOG(managerLog(), ZR_LOG_DEBUG2,
         L"ZrFileCacheManager::setCacheLimit :  cache name=" << cacheName << L"  cache size=" << limit
                                                             << L" bupdateSaved=" << 1);
  m_registry->setLimit(cacheName, limit, true);
}

// Neither this method nor setCacheLimit takes the manager's lock. The difference lies in the save
// flag: here the caller chooses, while setCacheLimit always passes true.
void ZrFileCacheManager::setCacheLimit_nomutex(const std::wstring& cacheName, int64_t limit, bool save) {
  m_registry->setLimit(cacheName, limit, save);
}

void ZrFileCacheManager::removeReference(const std::wstring& cacheName, const ZrDsId& groupPath,
                                         const std::wstring& key) {
  // Takes no lock of the manager: a reference dropped under it comes back
  // here. The last reference may evict the version (its file is deleted):
  // the cache's own lock covers that.
  ZR_LOG(managerLog(), ZR_LOG_DEBUG2,
         L"removeReference: " << versionText(groupPath, key) << L" from cache " << cacheName);
  // A released version has left the cache's care, so there is no count to give back, and the cache
  // is not asked at all.
  if (m_registry->isReleased(ZrFileDownloadQueue::versionPath(groupPath, key))) {
    ZR_LOG(managerLog(), ZR_LOG_DEBUG2, L"removeReference: file released from cache");
    return;
  }
  // Held: a cleanup on another thread may reset the caches meanwhile.
  m_registry->hold(cacheName)->removeReference(groupPath, key);
}

int ZrFileCacheManager::cacheCleanup() {
  int64_t maxTimeSecs = 0;
  {
    ZrMutexLock lock(m_lock);
    maxTimeSecs = m_maxTimeSecs;
  }
  // The limit was copied under the lock and the work runs without it, since evicting files is slow
  // and other requests should not wait for it.
  return m_registry->cleanup(maxTimeSecs);
}

void ZrFileCacheManager::scheduleCleanup(bool first) {
  // The caller holds m_lock, which guards the settings read here. Zero or less in either
  // configured time switches cleaning off altogether: with an interval of 0 not even the first
  // clean-up is scheduled, although its own delay does not come from the interval.
  const int64_t delay = first ? kFirstCleanupDelaySecs : m_intervalSecs;
  if (delay <= 0 || m_maxTimeSecs <= 0 || m_intervalSecs <= 0) return;
  const ZrClock::TimePoint due = m_clock.now() + std::chrono::seconds(delay);
  m_timer->schedule(m_cleanupGroup.get(), std::make_unique<ZrCacheCleanerTask>(*this, m_options.tasks), due);
}

void ZrFileCacheManager::runCleanup() {
  // cacheCleanup takes the lock for itself, so it runs before the lock is taken here. The next run
  // is due one interval after this one has ended, not after it began, so runs never overlap.
  // Checking m_started afterwards ends the chain when stop() came during the cleaning.
  cacheCleanup();
  ZrMutexLock lock(m_lock);
  if (m_started) scheduleCleanup(false);
}

void ZrFileCacheManager::performAudit(ZrAuditDump& dump) {
  ZrMutexLock lock(m_lock);
  dump.startElement(L"cachemanager");
  dump.writeAttribute(L"enabled", m_enabled);
  dump.writeAttribute(L"opened", m_started);
  dump.writeAttribute(L"listeners_number", static_cast<uint64_t>(m_listeners.size()));
  dump.startElement(L"active_download");
  dump.writeAttribute(L"path", m_downloads->active().getPath());
  dump.writeAttribute(L"priority", m_downloads->activePriority());
  dump.writeAttribute(L"active", m_downloads->hasPending());
  dump.endElement();
  m_registry->audit(dump);
  if (!m_retryQueue.empty()) {
    dump.startElement(L"download_retries");
    dump.writeAttribute(L"size", static_cast<uint64_t>(m_retryQueue.size()));
    for (const auto& [path, count] : m_retryQueue) {
      dump.startElement(L"file");
      dump.writeAttribute(L"path", path.getPath());
      dump.writeAttribute(L"trycount", count);
      dump.endElement();
    }
    dump.endElement();
  }
  // This is a copy of the registry's set, so the loop below is not disturbed by versions that are
  // released or requested again meanwhile.
  const std::set<ZrPath> released = m_registry->released();
  if (!released.empty()) {
    dump.startElement(L"released");
    dump.writeAttribute(L"size", static_cast<uint64_t>(released.size()));
    for (const ZrPath& path : released) {
      dump.startElement(L"file");
      dump.writeAttribute(L"path", path.getPath());
      dump.endElement();
    }
    dump.endElement();
  }
  dump.endElement();
}

// ---- Start-up recovery and eviction ----

namespace {

// The standing queries' listeners hand their notifications to the manager.
class ZrFileCacheListener final : public ZrQueryListener {
 public:
  ZrFileCacheListener(ZrQuerySession* session, std::function<void(ZrFileGroup&)> removed)
      : ZrQueryListener(session), m_removed(std::move(removed)) {}
  ~ZrFileCacheListener() override { shutdown(); }
  void handleRemove(std::unique_ptr<ZrDatastoreObject> object, bool) override {
    if (auto* group = dynamic_cast<ZrFileGroup*>(object.get())) m_removed(*group);
  }

 private:
  std::function<void(ZrFileGroup&)> m_removed;
};

class ZrEvictOnUploadListener final : public ZrQueryListener {
 public:
  ZrEvictOnUploadListener(ZrQuerySession* session, std::function<void(ZrFileGroup&)> updated)
      : ZrQueryListener(session), m_updated(std::move(updated)) {}
  ~ZrEvictOnUploadListener() override { shutdown(); }
  void handleUpdate(std::unique_ptr<ZrDatastoreObject> object, std::unique_ptr<ZrRecordChanges>, bool) override {
    if (auto* group = dynamic_cast<ZrFileGroup*>(object.get())) m_updated(*group);
  }

 private:
  std::function<void(ZrFileGroup&)> m_updated;
};

}  // namespace

void ZrFileCacheManager::openStandingQueries() {
  const ZrObjectType fileGroup(fcm::kFileGroupTypePath);
  // Matches a version that is assigned to a cache and either has its file or is marked for
  // download. These are the two cases purgeDeletedFileGroup acts on when a group is deleted: a
  // cached file to evict and a download to end. The test is built once for each of the two maps.
  auto inCacheWithFile = [](const char* map) {
    return anyVersion(map,
                      std::make_unique<ZrAndOp>(
                          std::make_unique<ZrNotEqualOp>(zr_filegroup::kCacheName, ZrValue(kCacheNone), true),
                          std::make_unique<ZrOrOp>(
                              std::make_unique<ZrEqualOp>(zr_filegroup::kHaveLocalCopy, ZrValue(true), false),
                              std::make_unique<ZrEqualOp>(zr_filegroup::kDownloadRequested, ZrValue(true), false))));
  };
  m_removalListener = std::make_unique<ZrFileCacheListener>(
      m_session.get(), [this](ZrFileGroup& group) { purgeDeletedFileGroup(group); });
  auto removalQuery = std::make_unique<ZrQuery>(m_session.get(), ZrDsId(fcm::kRootPath), 0);
  removalQuery->setName(L"listenForRemoves");
  removalQuery->addTest(fileGroup, std::make_unique<ZrOrOp>(inCacheWithFile(zr_filegroup::kGlobalMap),
                                                            inCacheWithFile(zr_filegroup::kLocalMap)));
  // Both queries open without m_lock, because a notification may arrive at once and
  // purgeDeletedFileGroup takes that lock. Only storing them in the members, where stop() picks
  // them up, happens under it.
  removalQuery->open(m_removalListener.get(), fcm::kRemovalQueryMask, false);

  // Matches a version whose file waited locally for its upload and is now on the server too. Once
  // all three conditions hold, the local copy is no longer needed and evictOnUpload removes it.
  auto pendingUpload = [](const char* map) {
    return anyVersion(map,
                      std::make_unique<ZrAndOp>(
                          std::make_unique<ZrEqualOp>(zr_filegroup::kCacheName, ZrValue(kCachePendingUpload), false),
                          std::make_unique<ZrAndOp>(
                              std::make_unique<ZrEqualOp>(zr_filegroup::kHaveLocalCopy, ZrValue(true), false),
                              std::make_unique<ZrEqualOp>(zr_filegroup::kPresentOnServer, ZrValue(true), false))));
  };
  m_evictListener =
      std::make_unique<ZrEvictOnUploadListener>(m_session.get(), [this](ZrFileGroup& group) { evictOnUpload(group); });
  auto evictQuery = std::make_unique<ZrQuery>(m_session.get(), ZrDsId(fcm::kRootPath), 0);
  evictQuery->setName(L"evictOnUpload");
  evictQuery->addTest(fileGroup, std::make_unique<ZrOrOp>(pendingUpload(zr_filegroup::kGlobalMap),
                                                          pendingUpload(zr_filegroup::kLocalMap)));
  evictQuery->open(m_evictListener.get(), fcm::kEvictOnUploadQueryMask, false);
  ZrMutexLock lock(m_lock);
  m_removalQuery = std::move(removalQuery);
  m_evictQuery = std::move(evictQuery);
}

namespace {

// Runs a one-off query over the file groups whose global map has a version
// with the flag set; the groups found, or an exception's text.
std::vector<std::unique_ptr<ZrFileGroup>> findGroupsFlagged(ZrDatastoreSession& session, const wchar_t* name,
                                                            const wchar_t* hints, const char* flag) {
  ZrCollectingQueryListener listener(&session);
  ZrQuery query(&session, ZrDsId(fcm::kRootPath), 0);
  query.setName(name);
  query.setHints(hints);
  query.addTest(ZrObjectType(fcm::kFileGroupTypePath),
                anyVersion(zr_filegroup::kGlobalMap, std::make_unique<ZrEqualOp>(flag, ZrValue(true), false)));
  // A ZrException passes through to the caller. Both recovery steps catch it and log it, so a
  // failing query costs that one step and start() carries on.
  query.execute(&listener, ZrQuery::kNotifyLive);
  std::vector<std::unique_ptr<ZrFileGroup>> groups;
  for (std::unique_ptr<ZrDatastoreObject>& object : listener.take()) {
    auto* group = dynamic_cast<ZrFileGroup*>(object.get());
    if (group == nullptr) continue;
    object.release();
    groups.emplace_back(group);
  }
  return groups;
}

}  // namespace

template <typename Work>
void ZrFileCacheManager::outsideLock(const ZrPath& path, Work&& work) {
  // Called with m_lock held and returns with it held, also when the work throws. Meanwhile other
  // threads change the tables freely, so iterators and values read from them before the call must
  // be looked up again, except for what the busy mark protects: other threads that call
  // waitWhileBusy for this version wait until the work is over. The wait here comes first, so that
  // two threads never work on one version together.
  waitWhileBusy(path);
  ZrBusyMark& mark = m_busyVersions[path];
  mark.owner = std::this_thread::get_id();
  ++mark.depth;
  m_lock.unlock();
  try {
    work();
  } catch (...) {
    // The busy table is guarded by m_lock, so the lock is taken back before the mark is ended.
    // Without this branch the version would stay busy for good, and each later request for it
    // would hang.
    m_lock.lock();
    endBusy(path);
    throw;
  }
  m_lock.lock();
  endBusy(path);
}

void ZrFileCacheManager::waitWhileBusy(const ZrPath& path) {
  for (;;) {
    // The mark is looked up anew on every round, since it may have been erased, or set again by
    // another thread, before this one woke. Waiting gives up m_lock, so callers must not rely on
    // table contents they read before the call. Work on other versions does not hold this one up.
    const auto found = m_busyVersions.find(path);
    // A thread's own mark never holds it up: a callback that the work runs
    // may come back for the version it works on.
    if (found == m_busyVersions.end() || found->second.owner == std::this_thread::get_id()) return;
    m_busyEnded.wait(m_lock);
  }
}

void ZrFileCacheManager::endBusy(const ZrPath& path) {
  const auto found = m_busyVersions.find(path);
  // The depth counts nested work by one thread. If work on a version calls back and starts more
  // work on it, the depth goes from 1 to 2; the inner end lowers it to 1 and leaves the mark, and
  // the outer end reaches 0 and removes it.
  if (found == m_busyVersions.end() || --found->second.depth > 0) return;
  m_busyVersions.erase(found);
  // Waiters for different versions share one condition, so all of them are woken: waking a single
  // one could pick a thread whose version is still busy while the right one sleeps on.
  m_busyEnded.notify_all();
}

void ZrFileCacheManager::resetActiveDownloads() {
  try {
    std::vector<std::unique_ptr<ZrFileGroup>> groups =
        findGroupsFlagged(*m_session, L"ZrFileCacheManager::resetActiveDownloads", fcm::kMarkedDownloadsHint,
                          zr_filegroup::kDownloadRequested);
    ZR_LOG(managerLog(), ZR_LOG_DEBUG2, L"resetActiveDownloads: found " << groups.size() << L" result(s)");
    for (std::unique_ptr<ZrFileGroup>& group : groups) {
      // The query finds groups by their global map, but the walk clears the mark in both maps, and
      // one save covers all the versions of a group.
      forEachVersion(*group, [&](const std::wstring& key, ZrFileInfo& info) {
        if (info.isDownloadRequested()) {
          ZR_LOG(managerLog(), ZR_LOG_DEBUG2, L"resetActiveDownloads: clearing " << versionText(group->getDsId(), key));
          info.setDownloadRequested(false);
        }
        return true;
      });
      saveGroup(*group);
    }
  } catch (const ZrException& e) {
    ZR_LOG_LOC(managerLog(), ZR_LOG_ERROR,
               L"resetActiveDownloads: aggregator failed with exception " << e.typeName() << L" " << e.message());
  }
}

void ZrFileCacheManager::triggerResumableDownloads() {
  ZrFileRefListener* resumedListener = nullptr;
  std::unique_ptr<ZrResumedDlListener> previous;
  {
    ZrMutexLock lock(m_lock);
    previous = std::move(m_resumedListener);
    m_resumedListener = std::make_unique<ZrResumedDlListener>(*this, m_options.tasks);
    resumedListener = m_resumedListener.get();
  }
  // The previous listener's shutdown may wait for a callback that takes the
  // manager's lock: it ends without it.
  previous.reset();
  try {
    std::vector<std::unique_ptr<ZrFileGroup>> groups =
        findGroupsFlagged(*m_session, L"ZrFileCacheManager::triggerResumableDownloads", fcm::kResumableDownloadsHint,
                          zr_filegroup::kResDlRequested);
    ZR_LOG(managerLog(), ZR_LOG_DEBUG2, L"triggerResumableDownloads: found " << groups.size() << L" result(s)");
    for (std::unique_ptr<ZrFileGroup>& group : groups) {
      // The keys are gathered first, and the requests are made after the walk has ended, when
      // nothing iterates over the group's maps any more. The last key seen serves just the log
      // line below.
      std::vector<std::pair<std::wstring, bool>> resumable;
      std::wstring lastKey;
      forEachVersion(*group, [&](const std::wstring& key, ZrFileInfo& info) {
        lastKey = key;
        if (info.isResumableDownloadRequested()) resumable.emplace_back(key, info.hasLocalCopy());
        return true;
      });
      if (resumable.empty()) {
        ZR_LOG_LOC(managerLog(), ZR_LOG_ERROR,
                   L"triggerResumableDownloads: query matched file that is not resumable! "
                       << versionText(group->getDsId(), lastKey));
        continue;
      }
      for (const auto& [key, local] : resumable) {
        ZR_LOG(managerLog(), ZR_LOG_DEBUG2,
               L"triggerResumableDownloads: triggering file ref request for " << versionText(group->getDsId(), key));
        ZrFileInfo* info = findVersion(*group, key);
        if (info == nullptr) continue;
        // Without a local copy the version is simply requested again, with the override flag so
        // that no retry entry can park it. With one, the file had arrived but its completion was
        // never recorded, so the completion path is run now: it clears both marks, saves the
        // record and enters the file in its cache.
        if (!local) {
          getFileReference(resumedListener, group->getDsId(), key, info->getCacheName(), 0, true, nullptr, true);
        } else {
          ZR_LOG(managerLog(), ZR_LOG_INFO,
                 L"Trying to resume file "
                     << versionText(group->getDsId(), key)
                     << L" that is not in a cache, probably because of shutdown during download.");
          std::unique_ptr<ZrFileGroup> copy = cloneGroup(*group);
          if (copy) notifyDownloadComplete(key, std::move(copy));
        }
      }
    }
  } catch (const ZrException& e) {
    ZR_LOG_LOC(managerLog(), ZR_LOG_ERROR,
               L"triggerResumableDownloads: aggregator failed with exception " << e.typeName() << L" " << e.message());
  }
}

void ZrFileCacheManager::purgeDeletedFileGroup(ZrFileGroup& group) {
  ZR_LOG(managerLog(), ZR_LOG_DEBUG2, L"purgeDeletedFileGroup: " << group.getDsId().getPath());
  std::vector<std::pair<std::wstring, std::wstring>> cached;  // key, cache name
  std::vector<std::wstring> pendingDownloads;
  forEachVersion(group, [&](const std::wstring& key, ZrFileInfo& info) {
    // A version with its file in a cache is only evicted, even if it is also marked for download.
    // The second case takes marked versions that the server has; other versions need nothing. Both
    // are collected first, so no file is deleted and no lock is taken during the walk.
    if (info.hasLocalCopy() && info.getCacheName() != kCacheNone) {
      ZR_LOG(managerLog(), ZR_LOG_DEBUG2,
             L"purgeDeletedFileGroup: evicting " << versionText(group.getDsId(), key) << L" from cache");
      cached.emplace_back(key, info.getCacheName());
    } else if (info.isDownloadRequested() && info.isPresentOnServer()) {
      ZR_LOG(managerLog(), ZR_LOG_DEBUG2,
             L"purgeDeletedFileGroup: " << versionText(group.getDsId(), key) << L" pending download");
      pendingDownloads.push_back(key);
    }
    return true;
  });
  // Evictions delete files: they run without the manager's lock.
  for (const auto& [key, cacheName] : cached) m_registry->get(cacheName).evictFileGroup(group.getDsId(), key);
  for (const std::wstring& key : pendingDownloads) {
    // handleFailedDownload consumes the group it is given, so each pending key gets a clone. The
    // failure is passed as fatal because the group is deleted: no retry may follow. Servicing
    // waits for the end of the lock's scope, since serviceDownloadQueue takes the lock itself.
    std::unique_ptr<ZrFileGroup> copy = cloneGroup(group);
    if (!copy) continue;
    bool service = false;
    {
      ZrMutexLock lock(m_lock);
      waitWhileBusy(ZrFileDownloadQueue::versionPath(group.getDsId(), key));
      service = handleFailedDownload(key, std::move(copy), true);
    }
    if (service) serviceDownloadQueue();
  }
}

// Touches no table of the manager: the read, the file's removal and the
// save run without its lock.
void ZrFileCacheManager::evictOnUpload(ZrFileGroup& group) {
  std::wstring found;
  forEachVersion(group, [&](const std::wstring& key, ZrFileInfo& info) {
    if (info.getCacheName() == kCachePendingUpload && info.isPresentOnServer()) {
      found = key;
      return false;
    }
    return true;
  });
  if (found.empty()) return;
  std::unique_ptr<ZrFileGroup> stored;
  // The group in the notification is a snapshot and may be out of date by now. The record is read
  // again, and its cache name decides whether the file is still waiting for eviction; otherwise a
  // version moved to another cache meanwhile would lose its file.
  ZrFileInfo* info = nullptr;
  if (!lookupInfo(info, found, stored, group.getDsId())) {
    ZR_LOG_LOC(managerLog(), ZR_LOG_ERROR, L"evictOnUpload: group not found");
    return;
  }
  if (info->getCacheName() != kCachePendingUpload) {
    ZR_LOG(managerLog(), ZR_LOG_DEBUG2, L"evictOnUpload: file no longer pending eviction");
    return;
  }
  unlinkAndClearCacheState(*info);
  saveGroup(*stored);
}

void ZrFileCacheManager::unlinkAndClearCacheState(ZrFileInfo& info) {
  // The key is copied before the record's own key is cleared, as the unlink at the end still needs
  // it. The record changes in memory only; saving it is the caller's part.
  const std::wstring storageKey = info.getStorageKey();
  ZR_LOG(managerLog(), ZR_LOG_DEBUG2, L"unlinkAndClearCacheState: " << storageKey);
  info.setCacheName(kCacheNone);
  info.setHaveLocalCopy(false);
  info.setLocalCopyReleased(false);
  info.setStorageKey(L"");
  info.setLocalSize(0);
  m_mover->unlink(storageKey);
}

int32_t ZrFileCacheManager::saveGroup(ZrFileGroup& group) { return m_session->saveObject(group); }

// The output group is set only when the result is OK. An object of another type is reported as
// ERROR and freed here.
int32_t ZrFileCacheManager::readGroup(const ZrDsId& path, std::unique_ptr<ZrFileGroup>& group) {
  std::unique_ptr<ZrDatastoreObject> object;
  const int32_t status = m_session->getObject(object, path);
  if (status != ZrVolume::OK) return status;
  auto* typed = dynamic_cast<ZrFileGroup*>(object.get());
  if (typed == nullptr) return ZrVolume::ERROR;
  object.release();
  group.reset(typed);
  return ZrVolume::OK;
}

// ---- Versions and listeners ----

// Reads through the session only: no lock of the manager is needed.
bool ZrFileCacheManager::lookupInfo(ZrFileInfo*& info, const std::wstring& key, std::unique_ptr<ZrFileGroup>& group,
                                    const ZrDsId& groupPath) {
  std::unique_ptr<ZrDatastoreObject> object;
  const int32_t status = m_session->getObject(object, groupPath);
  if (status != ZrVolume::OK) {
    ZR_LOG(managerLog(), ZR_LOG_DEBUG2,
           L"lookupInfo - could not retrieve object at " << groupPath.getPath() << L" due to volume error " << status);
    return false;
  }
  auto* typed = dynamic_cast<ZrFileGroup*>(object.get());
  if (typed == nullptr) {
    ZR_LOG_LOC(managerLog(), ZR_LOG_ERROR, L"invalid FileGroup at " << groupPath.getPath());
    return false;
  }
  ZrFileInfo* found = findVersion(*typed, key);
  if (found == nullptr) {
    ZR_LOG(managerLog(), ZR_LOG_DEBUG2,
           L"FileGroup at " << groupPath.getPath() << L" does not contain member with key " << key);
    return false;
  }
  // On success the group takes over the object and info points into it, so info is valid only as
  // long as the group lives and is not reloaded. Changing the owner does not move the object,
  // which is why the pointer found earlier still holds. On failure both outputs stay untouched.
  object.release();
  group.reset(typed);
  info = found;
  return true;
}

namespace {

// Only the exact constants are recognised; there are no ranges. 715827882 gives -1 and 1073741823
// gives 0, while a priority such as 5 leaves the listener's current kind as it is.
int32_t callbackKindOf(uint32_t priority, int32_t current) {
  switch (priority) {
    case 0:
    case fcm::kPrioritySixth:
      return -2;
    case fcm::kPriorityTwoSixths:
      return -1;
    case fcm::kPriorityThreeSixths:
      return 0;
    case fcm::kPriorityFourSixths:
      return 1;
    case fcm::kPriorityFiveSixths:
      return 2;
    default:
      return current;
  }
}

}  // namespace

// Works in two steps: the record is read, checked and marked without the lock, then
// getFileReferenceLocked decides under it. True means the request was accepted, and the answer
// reaches the listener through its callbacks, now or later. False means that nothing was left
// waiting. The error output is written only for a file larger than its cache's limit, so callers
// must set it beforehand if they read it. A null listener is allowed and simply gets no answer.
bool ZrFileCacheManager::getFileReference(ZrFileRefListener* listener, const ZrDsId& groupPath, const std::wstring& key,
                                          const std::wstring& cacheName, uint32_t priority, bool resumable, int* error,
                                          bool override) {
  ZR_LOG(managerLog(), ZR_LOG_DEBUG2,
         L"getFileReference " << versionText(groupPath, key) << L" with cache " << cacheName);
  if (listener != nullptr) listener->setCallbackKind(callbackKindOf(priority, listener->getCallbackKind()));
  const ZrPath path = ZrFileDownloadQueue::versionPath(groupPath, key);
  // The released mark is dropped as soon as somebody wants the version again. While it stands,
  // getCachedFileReference refuses the version and removeReference ignores counts given back for
  // it.
  if (m_registry->unmarkReleased(path)) {
    ZR_LOG(managerLog(), ZR_LOG_DEBUG2, L"getFileReference: removing requested file from released set");
  }
  bool service = false;
  bool result = false;
  {
    ZrMutexLock lock(m_lock);
    // The read and the save of the resumable mark run without the lock, the
    // version marked busy: no report or cancellation of it comes between.
    std::unique_ptr<ZrFileGroup> group;
    ZrFileInfo* info = nullptr;
    bool found = false;
    bool saved = true;
    outsideLock(path, [&] {
      found = lookupInfo(info, key, group, groupPath);
      if (!found) {
        ZR_LOG_LOC(managerLog(), ZR_LOG_ERROR,
                   L"getFileReference: info lookup failed for " << versionText(groupPath, key));
        return;
      }
      if (info->hasLocalCopy()) {
        // The record's claim of a local copy is checked against the disk.
        verifyLocalFiles(*group);
        // The check may have saved the group, and a save can prune versions, so the earlier
        // pointer is replaced before it is used again.
        info = findVersion(*group, key);
        if (info == nullptr) {
          ZR_LOG(managerLog(), ZR_LOG_DEBUG2, L"getFileReference: info pruned after verifyLocalFiles");
          saved = false;
          return;
        }
      }
      if (!resumable || info->hasLocalCopy()) {
        ZR_LOG(managerLog(), ZR_LOG_DEBUG2,
               L"getFileReference: file " << versionText(groupPath, key) << L" is not resumable.");
        return;
      }
      if (info->isResumableDownloadRequested()) {
        ZR_LOG(managerLog(), ZR_LOG_DEBUG2, L"getFileReference: resumable flag already set");
        return;
      }
      ZR_LOG(managerLog(), ZR_LOG_DEBUG2, L"getFileReference: setting resumable flag");
      // The mark and the cache name are saved before the download is queued. If the process ends
      // in between or during the transfer, triggerResumableDownloads finds the mark at the next
      // start and asks for the version again with this cache. When the save fails the request is
      // refused, since it could not be resumed as promised.
      info->setResumableDownloadRequested(true);
      info->setCacheName(cacheName);
      const int32_t status = saveGroup(*group);
      if (status != ZrVolume::OK) {
        ZR_LOG_LOC(managerLog(), ZR_LOG_ERROR,
                   L"getFileReference: setResumableDownloadRequested failed with status " << status);
        saved = false;
        return;
      }
      info = findVersion(*group, key);
      if (info == nullptr) {
        ZR_LOG(managerLog(), ZR_LOG_DEBUG2, L"getFileReference: info pruned after save");
        saved = false;
      }
    });
    if (!found || !saved) return false;
    // The queue is not serviced in there: the service flag reports that a download was queued, and
    // the call follows once the lock's scope has ended.
    result = getFileReferenceLocked(listener, groupPath, std::move(group), info, key, cacheName, priority, error,
                                    override, service);
  }
  if (service) serviceDownloadQueue();
  return result;
}

bool ZrFileCacheManager::getFileReferenceLocked(ZrFileRefListener* listener, const ZrDsId& groupPath,
                                                std::unique_ptr<ZrFileGroup> group, ZrFileInfo* info,
                                                const std::wstring& key, const std::wstring& cacheName,
                                                uint32_t priority, int* error, bool override, bool& service) {
  const bool inCache = cacheName != kCacheNone;
  const ZrPath path = ZrFileDownloadQueue::versionPath(groupPath, key);
  // The order of the checks matters. An entry in the listener table means that a download is
  // queued or active, so a further request joins it before the retry queue, the record or the
  // caches are looked at. Queueing it separately would replace the list and leave the earlier
  // listeners unanswered.
  if (m_listeners.count(path) != 0) return appendListener(listener, *group, key, cacheName, priority);
  // Between a failure and its retry the request is parked in a table of its own. It is answered by
  // the listener of the resumed download, whether the retry succeeds or fails. Only the retry
  // itself and the recovery at start pass the override and go on from here.
  if (m_retryQueue.count(path) != 0 && !override) {
    ZR_LOG(managerLog(), ZR_LOG_DEBUG2, L"requested file currently in retry queue and override not requested");
    ZR_LOG(managerLog(), ZR_LOG_DEBUG2, L"adding retry listener " << listener << L" to previously failed download");
    m_retryListeners[path].push_back(ZrListenerEntry{listener, priority, cacheName});
    return true;
  }
  // The record says a download is under way, though nobody waits for it in the table. The request
  // therefore starts a new list and queues nothing; the report that ends the running download
  // answers it.
  if (info->isDownloadRequested()) {
    ZR_LOG(managerLog(), ZR_LOG_DEBUG2, L"adding listener " << listener);
    m_listeners[path] = ListenerList{ZrListenerEntry{listener, priority, cacheName}};
    return true;
  }
  if (inCache) {
    ZrFileCache& cache = m_registry->get(cacheName);
    // The look and the count are one step: a version found cached and
    // evicted before its count was added would be handed out deleted.
    if (cache.addReference(groupPath, key)) {
      ZR_LOG(managerLog(), ZR_LOG_DEBUG2, L"getFileReference: added ref to cached file");
      deliverReference(listener, std::move(group), key);
      return true;
    }
    // A version cached in another cache is handed out from there: the
    // reference gives its count back to the cache its record names, and a
    // second entry elsewhere would let that cache evict the file under it.
    const std::wstring holder = info->getCacheName();
    if (info->hasLocalCopy() && holder != kCacheNone && holder != kCachePendingUpload && holder != cacheName &&
        m_registry->get(holder).addReference(groupPath, key)) {
      ZR_LOG(managerLog(), ZR_LOG_DEBUG2, L"getFileReference: added ref to file cached in " << holder);
      deliverReference(listener, std::move(group), key);
      return true;
    }
    // Compared with the whole limit, not with the room left: for a limit of 100 a file of 100 goes
    // on and one of 101 is refused at once. A lack of room at the moment is left to the
    // reservation, which may evict other versions.
    if (info->getTotalSize() > cache.getLimit()) {
      ZR_LOG_LOC(managerLog(), ZR_LOG_ERROR,
                 L"getFileReference: file too large (" << info->getTotalSize() << L") for cache " << cacheName << L" ("
                                                       << cache.getLimit() << L")");
      if (error != nullptr) *error = kErrorTooLarge;
      return false;
    }
    if (info->hasLocalCopy() && info->getCacheName() != kCacheNone) {
      ZR_LOG_LOC(managerLog(), ZR_LOG_ERROR,
                 L"getFileReference: file " << versionText(groupPath, key)
                                            << L" isn't in a cache but has a local copy, re-adding to cache");
      // The reservation may evict and the insert writes the cache's
      // database: both run without the lock.
      bool reserved = false;
      outsideLock(path, [&] {
        // The insert runs only if the reservation succeeded, and it enters the version with a
        // count of 1. That count belongs to the reference delivered below; entered with 0, the
        // version could be evicted before the listener had it.
        reserved =
            cache.reserveCapacity(groupPath, key, info->getTotalSize()) && cache.insertReservedVersion(*group, key, 1);
        if (!reserved || info->getCacheName() == cacheName) return;
        // The copy now belongs to this cache: its record says so, so that
        // the reference gives its count back here and no other cache's
        // clean-up (that of a pending upload) removes the file under it.
        info->setCacheName(cacheName);
        const int32_t status = saveGroup(*group);
        if (status != ZrVolume::OK) {
          ZR_LOG_LOC(managerLog(), ZR_LOG_ERROR,
                     L"getFileReference: could not record the cache of " << versionText(groupPath, key) << L", status "
                                                                         << status);
        }
      });
      if (!reserved) {
        ZR_LOG_LOC(managerLog(), ZR_LOG_ERROR, L"getFileReference failed - insufficient space in cache");
        return false;
      }
      deliverReference(listener, std::move(group), key);
      return true;
    }
    if (info->hasLocalCopy()) {
      ZR_LOG_LOC(managerLog(), ZR_LOG_ERROR,
                 L"getFileReference: file "
                     << versionText(groupPath, key)
                     << L" has a local copy and is already released, proceed to download anyway");
    }
  } else if (info->hasLocalCopy()) {
    // The reference gives its count back to the cache its record names: a
    // copy held by a cache is counted there, so that the count given back
    // is its own and not that of another reader of the file.
    const std::wstring holder = info->getCacheName();
    // A copy that is in no cache, or that waits for its upload, is handed out uncounted, and so is
    // one whose cache no longer lists it. The false result makes deliverReference mark the
    // reference as already given back, so that dropping it lowers no count.
    const bool counted =
        holder != kCacheNone && holder != kCachePendingUpload && m_registry->get(holder).addReference(groupPath, key);
    deliverReference(listener, std::move(group), key, counted);
    return true;
  }
  // Reached for both kinds of request when no usable local copy was found. A version the server
  // does not have cannot be fetched, so that request ends in a refusal.
  if (info->isPresentOnServer()) {
    handleRefRequestViaDownload(priority, listener, *group, cacheName, key);
    service = true;
    return true;
  }
  ZR_LOG(managerLog(), ZR_LOG_INFO,
         L"getFileReference: can't download file because it is not on the server " << versionText(groupPath, key));
  return false;
}

void ZrFileCacheManager::deliverReference(ZrFileRefListener* listener, std::unique_ptr<ZrFileGroup> group,
                                          const std::wstring& key, bool counted) {
  auto ref = std::make_unique<ZrFileRef>(std::move(group), key, this);
  // A reference that took no count gives none back.
  if (!counted) ref->givenBack();
  if (listener == nullptr) return;  // the reference goes back at once
  postFileRef(std::move(ref), *listener);
}

void ZrFileCacheManager::handleRefRequestViaDownload(uint32_t priority, ZrFileRefListener* listener, ZrFileGroup& group,
                                                     const std::wstring& cacheName, const std::wstring& key) {
  ZR_LOG(managerLog(), ZR_LOG_DEBUG2,
         L"handleRefRequestViaDownload: queueing download for " << versionText(group.getDsId(), key));
  ZR_LOG(managerLog(), ZR_LOG_DEBUG2, L"adding listener " << listener);
  // The assignment replaces any list under this path; getFileReferenceLocked has checked under the
  // same hold of the lock that there is none. The listener is entered before the download is
  // queued, because serviceDownloadQueue discards an entry that nobody waits for.
  m_listeners[ZrFileDownloadQueue::versionPath(group.getDsId(), key)] =
      ListenerList{ZrListenerEntry{listener, priority, cacheName}};
  enqueueDownload(group.getDsId(), group, key, cacheName, priority);
}

bool ZrFileCacheManager::appendListener(ZrFileRefListener* listener, ZrFileGroup& group, const std::wstring& key,
                                        const std::wstring& cacheName, uint32_t priority) {
  ZR_LOG(managerLog(), ZR_LOG_DEBUG2, L"appending listener " << listener << L" to previously queued download");
  ListenerList& list = m_listeners[ZrFileDownloadQueue::versionPath(group.getDsId(), key)];
  // The download counts as wanted at the highest priority among its listeners. With listeners at 0
  // and 715827882, a new one at 1431655764 queues the version again at that value, while one at
  // 715827882 or less just joins the list. The new entry is added afterwards, so it does not take
  // part in the comparison.
  uint32_t current = 0;
  for (const ZrListenerEntry& entry : list) current = std::max(current, entry.priority);
  if (priority > current) {
    ZR_LOG(managerLog(), ZR_LOG_DEBUG2,
           L"appendListener: raising priority of queued download from " << current << L" to " << priority);
    enqueueDownload(group.getDsId(), group, key, cacheName, priority);
  }
  list.push_back(ZrListenerEntry{listener, priority, cacheName});
  return true;
}

void ZrFileCacheManager::enqueueDownload(const ZrDsId& groupPath, ZrFileGroup& group, const std::wstring& key,
                                         const std::wstring& cacheName, uint32_t priority) {
  const ZrFileInfo* info = findVersion(group, key);
  ZrFileDownloadQueue::ZrQueuedDownload entry;
  entry.path = groupPath;
  entry.key = key;
  entry.cacheName = cacheName;
  // A version missing from the group is queued with size 0; serviceDownloadQueue finds out when it
  // reads the record and discards it.
  entry.totalSize = info != nullptr ? info->getTotalSize() : 0;
  const ZrPath preceding = m_downloads->push(priority, entry);
  ZR_LOG(managerLog(), ZR_LOG_DEBUG3,
         L"notifyPosition: " << groupPath.getPath() << L" key: " << key << L" precedingPath: " << preceding.getPath());
  // A recorded local size of -1 stands for no known size and is shown as 0. Any other value is the
  // part already here, which a resumed download shows as progress.
  const int64_t localSize = info != nullptr && info->getLocalSize() != -1 ? info->getLocalSize() : 0;
  auto event = std::make_unique<ZrFileTransferStatusEvent>(
      groupPath.getPath(), key, ZrFileTransferStatusEvent::kDownloadQueuePosition, localSize, entry.totalSize);
  event->m_precedingVersionPath = preceding.getPath();
  event->m_flag = 0;
  event->m_name = group.getName();
  ZrPlatformEventManager::instance()->postEvent(event.release());
}

// Only posts the event. Taking the version out of the queue, the slot or the listener table is the
// caller's work.
void ZrFileCacheManager::notifyRemove(const ZrDsId& groupPath, const std::wstring& key) {
  ZR_LOG(managerLog(), ZR_LOG_DEBUG3, L"notifyRemove: " << groupPath.getPath() << L" key: " << key);
  ZrPlatformEventManager::instance()->postEvent(new ZrFileTransferStatusEvent(
      groupPath.getPath(), key, ZrFileTransferStatusEvent::kDownloadRemovedFromQueue, 0, 0));
}

bool ZrFileCacheManager::hasListenersAtPriority(const ZrPath& path, uint32_t priority) {
  ZrDsId groupPath;
  std::wstring key;
  ZrFileDownloadQueue::splitVersionPath(path, groupPath, key);
  const auto found = m_listeners.find(path);
  if (found == m_listeners.end() || found->second.empty()) {
    ZR_LOG(managerLog(), ZR_LOG_DEBUG2,
           L"all listeners cancelled for queued download " << versionText(groupPath, key) << L" - discarding");
    return false;
  }
  // Listeners may have been cancelled since the entry was queued. With listeners at 0 and 5, an
  // entry taken at 5 passes; once the one at 5 is cancelled the highest is 0, and the entry is
  // dropped rather than run ahead of its turn. A higher remaining priority passes as well.
  uint32_t highest = 0;
  for (const ZrListenerEntry& entry : found->second) highest = std::max(highest, entry.priority);
  if (highest < priority) {
    ZR_LOG(managerLog(), ZR_LOG_DEBUG2,
           L"listeners at priority " << priority << L" cancelled - " << L"will re-process at priority " << highest);
    return false;
  }
  return true;
}

void ZrFileCacheManager::releaseReservation(const std::wstring& cacheName, const ZrDsId& groupPath,
                                            const std::wstring& key) {
  if (cacheName == kCacheNone) return;
  m_registry->get(cacheName).releaseReservedCapacity(groupPath, key);
}

bool ZrFileCacheManager::endStarting(const ZrPath& path) {
  // While serviceDownloadQueue is starting a version, it is not yet in the active slot. An outcome
  // reported in that window is noted here instead: the flag tells the servicing thread not to make
  // the version active and not to give its reservation back a second time. True means that the
  // report did concern the version being started.
  if (m_starting.isEmpty() || !(m_starting == path)) return false;
  m_startingEnded = true;
  return true;
}

// Fills the active slot with the first queued download that can run, and must be called without
// m_lock. Each entry is popped, gets room in its cache, has its record read, is checked again for
// listeners, is marked and saved, and only then becomes active. The lock is dropped for the slow
// steps, so what the tables said earlier is checked again after each of them. The loop ends when a
// download is active or no entry is left to try.
void ZrFileCacheManager::serviceDownloadQueue() {
  ZrUniqueLock<ZrMutex> lock(m_lock);
  // One thread services the queue at a time; a request meanwhile makes it
  // go round again once it is through, as if it had waited for its turn.
  m_serviceAgain = true;
  if (m_servicing) return;
  m_servicing = true;
  try {
    while (m_serviceAgain) {
      m_serviceAgain = false;
      // A pre-emption saves the active version's record: a save of it
      // running without the lock ends first.
      waitWhileBusy(m_downloads->active());
      validateActiveDownloadPriority();
      // Entries whose cache has no room yet wait for a later servicing
      // without holding up the entries behind them; each goes back to the
      // front of its priority afterwards, in the order it had.
      std::vector<std::pair<uint32_t, ZrFileDownloadQueue::ZrQueuedDownload>> waiting;
      while (m_downloads->active().isEmpty()) {
        uint32_t priority = 0;
        ZrFileDownloadQueue::ZrQueuedDownload entry;
        if (!m_downloads->popFront(priority, entry)) break;
        const ZrPath path = ZrFileDownloadQueue::versionPath(entry.path, entry.key);
        const bool listened = m_listeners.count(path) != 0;
        // An entry nobody waits for takes no room in the cache. It is not skipped here, because
        // its record still has to be read below to see whether its resumable mark should be
        // cleared.
        if (listened && entry.cacheName != kCacheNone) {
          ZrFileCache& cache = m_registry->get(entry.cacheName);
          // A reservation may evict other versions (their files and
          // records): it runs without the lock.
          bool reserved = false;
          bool neverFits = false;
          std::unique_ptr<ZrFileGroup> group;
          int32_t readStatus = ZrVolume::ERROR;
          outsideLock(path, [&] {
            reserved = cache.reserveCapacity(entry.path, entry.key, entry.totalSize);
            if (reserved) return;
            ZR_LOG(managerLog(), ZR_LOG_DEBUG2, L"cache space not available for queued download");
            // One that can never fit has its requests fail rather than
            // wait forever.
            neverFits = entry.totalSize > cache.getLimit();
            if (neverFits) readStatus = readGroup(entry.path, group);
          });
          if (!reserved) {
            if (neverFits) {
              if (readStatus == ZrVolume::OK) {
                notifyListenersOfFailure(std::move(group), entry.key);
              } else {
                m_listeners.erase(path);
                notifyRemove(entry.path, entry.key);
              }
            } else {
              waiting.emplace_back(priority, std::move(entry));
            }
            continue;
          }
        }
        ZR_LOG(managerLog(), ZR_LOG_DEBUG2,
               L"Dequeued download " << versionText(entry.path, entry.key) << L" with priority " << priority);
        // From here until the outcome is recorded the version is being
        // started: its read, mark and save run without the lock, and a
        // completion, failure or cancellation meanwhile is seen afterwards.
        waitWhileBusy(path);
        m_starting = path;
        m_startingEnded = false;
        lock.unlock();
        std::unique_ptr<ZrFileGroup> group;
        const int32_t readStatus = readGroup(entry.path, group);
        ZrFileInfo* info = readStatus == ZrVolume::OK ? findVersion(*group, entry.key) : nullptr;
        if (readStatus != ZrVolume::OK) {
          ZR_LOG_LOC(managerLog(), ZR_LOG_ERROR, L"get object retrieval failed with status " << readStatus);
        } else if (info == nullptr) {
          ZR_LOG(managerLog(), ZR_LOG_DEBUG2,
                 L"serviceDownloadQueue: info was pruned while download queued.  discarding");
        }
        lock.lock();
        // Listeners may have left while the record was read, so the check is made after the lock
        // is back. An entry that fails it frees the slot for the next one in the same loop.
        if (info == nullptr || !hasListenersAtPriority(path, priority)) {
          // The resumable mark goes only if no listener of any priority is left and no retry is
          // pending. A pending retry will ask for the version again and still needs the mark, and
          // a listener at a lower priority still wants the file. The decision is taken here, under
          // the lock, and carried out below.
          const bool clearResumable = info != nullptr && m_listeners.count(path) == 0 &&
                                      info->isResumableDownloadRequested() && m_retryQueue.count(path) == 0;
          // If the end was reported meanwhile, that report has already released the room;
          // releasing again would give back space the version no longer holds.
          if (!m_startingEnded) releaseReservation(entry.cacheName, entry.path, entry.key);
          m_starting = ZrPath();
          m_startingEnded = false;
          if (readStatus != ZrVolume::OK) {
            notifyRemove(entry.path, entry.key);
          } else if (info == nullptr && m_listeners.count(path) != 0) {
            // No download can answer a version that is gone: its requests
            // fail now (they may ask again), else each would wait for good
            // and a later request for it would only join them.
            notifyListenersOfFailure(std::move(group), entry.key);
            continue;
          }
          if (clearResumable) {
            ZR_LOG(managerLog(), ZR_LOG_INFO,
                   L"serviceDownloadQueue: all listeners cancelled, clearing resumable flag for "
                       << versionText(entry.path, entry.key));
            // Left set, the mark would make the next start request a download that nobody asked
            // for any more.
            info->setResumableDownloadRequested(false);
            lock.unlock();
            saveGroup(*group);
            lock.lock();
          }
          continue;
        }
        lock.unlock();
        // From this save on the version counts as requested in the datastore, and its end may be
        // reported before the slot is set further down. The lock is not held, so such a report can
        // get in and leave its trace in m_startingEnded.
        const int32_t saveStatus = markForDownload(*group, entry.key, entry.cacheName);
        const bool pruned = findVersion(*group, entry.key) == nullptr;
        lock.lock();
        // Copied before the reset, since the branches below still need to know whether a report
        // came in. Making an ended download active would block the slot, as no second report would
        // ever clear it.
        const bool ended = m_startingEnded;
        m_starting = ZrPath();
        m_startingEnded = false;
        if (ended) {
          // The file channel reported the download's end before it was
          // recorded as started: that report gave the reservation back.
          ZR_LOG(managerLog(), ZR_LOG_DEBUG2,
                 L"serviceDownloadQueue: download of " << versionText(entry.path, entry.key)
                                                       << L" ended while it was started");
        } else if (saveStatus != ZrVolume::OK || pruned) {
          if (saveStatus == ZrVolume::NOT_FOUND) {
            ZR_LOG(managerLog(), ZR_LOG_DEBUG2, L"queued download deleted from datastore.  skipping.");
          } else if (saveStatus != ZrVolume::OK) {
            ZR_LOG_LOC(managerLog(), ZR_LOG_ERROR,
                       L"serviceDownloadQueue: failed to save object at " << entry.path.getPath() << L".  Skipping");
          } else {
            ZR_LOG(managerLog(), ZR_LOG_DEBUG2,
                   L"serviceDownloadQueue: info was pruned while download queued.  discarding");
          }
          releaseReservation(entry.cacheName, entry.path, entry.key);
          // The download never started: its requests fail as a failed
          // download's do (they may ask again), else each would wait for
          // good. A version still there whose save failed is retried as a
          // download that failed on the way is, when it is to be resumed:
          // a later request waits for that retry.
          const ZrFileInfo* kept = saveStatus == ZrVolume::NOT_FOUND ? nullptr : findVersion(*group, entry.key);
          // This pointer leads into the group, so it is used up before the group is moved to the
          // listeners. The retry is also listed before they are told: a listener that asks again
          // right away is then parked behind the retry.
          if (kept != nullptr && kept->isResumableDownloadRequested()) {
            ZR_LOG(
                managerLog(), ZR_LOG_DEBUG2,
                L"scheduling download retry for non-fatal/resumable download " << versionText(entry.path, entry.key));
            scheduleRetry(entry.path, entry.key, kept->getCacheName());
          }
          notifyListenersOfFailure(std::move(group), entry.key);
        } else {
          m_downloads->setActive(path, priority);
          m_downloads->updatePendingFlag();
          // The wait may give up the lock, so the slot and the listeners are both looked at again
          // afterwards. If the download is dropped, the slot is empty once more and the loop goes
          // on to the next entry.
          if (m_listeners.count(path) == 0) waitWhileBusy(path);
          if (m_downloads->isActive(path) && m_listeners.count(path) == 0) {
            // Its last listener was cancelled while it was marked: it is
            // dropped as a cancellation of the active download would be.
            ZR_LOG(managerLog(), ZR_LOG_DEBUG2,
                   L"cancelFileRefListener: all listeners cancelled for active download: " << path.getPath());
            cancelActiveDownload(false);
          }
        }
      }
      // Going backwards keeps the order. If A and B of one priority had to wait, B is pushed to
      // the front first and A after it, so A stands ahead of B again.
      for (auto it = waiting.rbegin(); it != waiting.rend(); ++it) {
        m_downloads->pushFront(it->first, std::move(it->second));
      }
      const bool empty = m_downloads->empty();
      ZR_LOG(managerLog(), ZR_LOG_DEBUG2,
             L"finished servicing download queue: pending download=" << m_downloads->active().getPath()
                                                                     << L", Queue.empty=" << (empty ? 1 : 0));
    }
  } catch (...) {
    // The exception may come from a step with or without the lock, hence the test. Resetting
    // m_servicing is vital: left true, each later call would return at once in the belief that
    // another thread is at work, and no download would ever start.
    if (!lock.owns_lock()) lock.lock();
    m_starting = ZrPath();
    m_startingEnded = false;
    m_servicing = false;
    throw;
  }
  m_servicing = false;
}

// Runs without m_lock while the version is being started. The caller has made sure that the group
// contains the version, so the first lookup is not checked. The result is the status of the save.
int32_t ZrFileCacheManager::markForDownload(ZrFileGroup& group, const std::wstring& key,
                                            const std::wstring& cacheName) {
  const ZrDsId groupPath = group.getDsId();
  ZrFileInfo* info = findVersion(group, key);
  info->setDownloadRequested(true);
  info->setCacheName(cacheName);
  std::wstring storageKey;
  std::wstring storageClass;
  try {
    m_storage.createStorageKeyForFileInfo(group, key, storageKey, storageClass);
  } catch (const ZrException& e) {
    ZR_LOG_LOC(managerLog(), ZR_LOG_ERROR, L"serviceDownloadQueue: storage key failed: " << e.message());
  }
  // Creating the key works on the group itself, so the version is looked up afresh before its key
  // and class are read.
  info = findVersion(group, key);
  ZR_LOG(managerLog(), ZR_LOG_DEBUG2,
         versionText(groupPath, key) << L", key: " << info->getStorageKey() << L", class: " << info->getStorageClass());
  if (info->hasLocalCopy()) {
    ZR_LOG_LOC(managerLog(), ZR_LOG_ERROR,
               L"file with local copy in download queue: " << versionText(groupPath, key) << L", key: "
                                                           << info->getStorageKey());
    // A version about to be written must not claim a finished copy, or a request could be handed a
    // partial file.
    info->setHaveLocalCopy(false);
  }
  info->setLocalCopyReleased(false);
  ZR_LOG(managerLog(), ZR_LOG_DEBUG2, L"marking " << versionText(groupPath, key) << L" for download");
  return saveGroup(group);
}

bool ZrFileCacheManager::hasPendingDownloads() { return m_downloads->hasPending(); }

// Called with m_lock held, once before the record is read and again after it. A pending download
// or retry may be writing the file, and a released one no longer belongs to the cache; in each
// case the copy on disk is not handed out.
bool ZrFileCacheManager::cachedCopyMayBeUsed(const ZrPath& path) {
  if (m_listeners.count(path) != 0) {
    ZR_LOG(managerLog(), ZR_LOG_DEBUG2, L"getCachedFileReference: listener pending, returning false");
    return false;
  }
  if (m_retryQueue.count(path) != 0) {
    ZR_LOG(managerLog(), ZR_LOG_DEBUG2, L"getCachedFileReference: prior download failed, in retry queue");
    return false;
  }
  if (m_registry->isReleased(path)) {
    ZR_LOG(managerLog(), ZR_LOG_DEBUG2, L"getCachedFileReference: file released from cache");
    return false;
  }
  return true;
}

// Answers at once from a copy already on disk: it never queues a download and never waits for one.
// The output flag turns true only if a count was added in a cache; a copy assigned to no cache is
// handed out with it false. When the result is false, the reference is left as it was.
bool ZrFileCacheManager::getCachedFileReference(const ZrDsId& groupPath, std::unique_ptr<ZrFileRef>& ref,
                                                const std::wstring& key, bool& referenced) {
  ZR_LOG(managerLog(), ZR_LOG_DEBUG2, L"getCachedFileReference " << versionText(groupPath, key));
  referenced = false;
  const ZrPath path = ZrFileDownloadQueue::versionPath(groupPath, key);
  {
    ZrMutexLock lock(m_lock);
    if (!cachedCopyMayBeUsed(path)) return false;
  }
  // The read, the check of the files on disk and its save run without the
  // lock; the tables are checked again before the reference is taken.
  std::unique_ptr<ZrFileGroup> group;
  ZrFileInfo* info = nullptr;
  if (!lookupInfo(info, key, group, groupPath)) {
    ZR_LOG(managerLog(), ZR_LOG_DEBUG2,
           L"getCachedFileReference: info lookup failed for " << versionText(groupPath, key));
    return false;
  }
  if (info->isDownloadRequested()) {
    ZR_LOG(managerLog(), ZR_LOG_DEBUG2, L"getCachedFileReference: file currently marked for download");
    return false;
  }
  if (!info->hasLocalCopy()) {
    ZR_LOG(managerLog(), ZR_LOG_DEBUG2, L"file not available locally");
    return false;
  }
  verifyLocalFiles(*group);
  info = findVersion(*group, key);
  if (info == nullptr) {
    ZR_LOG(managerLog(), ZR_LOG_DEBUG2, L"getCachedFileReference: info pruned during verifyFiles ()");
    return false;
  }
  if (!info->hasLocalCopy()) {
    ZR_LOG(managerLog(), ZR_LOG_DEBUG2, L"file not available locally");
    return false;
  }
  ZR_LOG(managerLog(), ZR_LOG_DEBUG2, L"file available locally");
  ZrMutexLock lock(m_lock);
  // A download, retry or release of the version may have begun meanwhile.
  if (!cachedCopyMayBeUsed(path)) return false;
  if (info->getCacheName() != kCacheNone) {
    // Evicted since the check of its file: nothing to hand out.
    if (!m_registry->get(info->getCacheName()).addReference(groupPath, key)) {
      ZR_LOG(managerLog(), ZR_LOG_DEBUG2, L"getCachedFileReference: file evicted from cache");
      return false;
    }
    // Set only after the cache has accepted the count, so an early return cannot claim one.
    referenced = true;
  }
  ref = std::make_unique<ZrFileRef>(std::move(group), key, this);
  return true;
}

void ZrFileCacheManager::verifyLocalFiles(ZrFileGroup& group) {
  std::vector<std::pair<std::wstring, std::wstring>> missing;  // key, cache name
  forEachVersion(group, [&](const std::wstring& key, ZrFileInfo& info) {
    if (!info.hasLocalCopy()) return true;
    int64_t size = -1;
    const int32_t status = m_storage.size(info.getStorageKey(), size);
    if (status != ZrStorageException::kSuccess && status != ZrStorageException::kNotFound) {
      // The size could not be read, which says nothing about the file: it
      // may be the only copy of a version not uploaded yet, so it stays.
      ZR_LOG(managerLog(), ZR_LOG_INFO,
             L"Could not check the local file of " << versionText(group.getDsId(), key) << L" @ "
                                                   << info.getStorageKey() << L", status " << status << L"; kept");
      return true;
    }
    // The size on disk has to equal the recorded one. With 1000 recorded, a file of 1000 stays,
    // while one of 400 is treated like a missing file, for which the size is set to -1. A mismatch
    // outside any cache is only logged, and its record stays as it is.
    if (status != ZrStorageException::kSuccess) size = -1;
    if (size == info.getLocalSize()) return true;
    ZR_LOG(managerLog(), ZR_LOG_INFO,
           L"File marked as present locally not found on disk: " << versionText(group.getDsId(), key) << L" @ "
                                                                 << info.getStorageKey());
    if (info.getCacheName() != kCacheNone) {
      ZR_LOG(managerLog(), ZR_LOG_INFO, L"Evicting missing file from cache: " << versionText(group.getDsId(), key));
      info.setHaveLocalCopy(false);
      info.setLocalCopyReleased(false);
      info.setLocalSize(0);
      missing.emplace_back(key, info.getCacheName());
    }
    return true;
  });
  // Evicting waits until the walk is over, so the group's maps are not iterated while files are
  // removed. One save then covers all corrected versions, and callers look their version up again
  // because of it.
  for (const auto& [key, cacheName] : missing) m_registry->get(cacheName).evictFileGroup(group.getDsId(), key);
  if (!missing.empty() && saveGroup(group) != ZrVolume::OK) {
    ZR_LOG_LOC(managerLog(), ZR_LOG_ERROR, L"Could not save file group at " << group.getDsId().getPath());
  }
}

int ZrFileCacheManager::cacheLocalFile(const std::wstring& cacheName, ZrFileGroup& group, const std::wstring& key) {
  return m_mover->cacheLocalFile(cacheName, group, key);
}

// Called with m_lock held, and consumes the group. The last argument says how many counts were
// already added when the version entered its cache. With three listeners and three counts, each
// listener uses one of them; with none, each has to add its own; with two counts and one listener,
// the spare count goes back at the end.
void ZrFileCacheManager::notifyListeners(std::unique_ptr<ZrFileGroup> group, const std::wstring& key, int32_t counted) {
  const ZrDsId groupPath = group->getDsId();
  const ZrFileInfo* info = findVersion(*group, key);
  ZrFileCache* cache =
      info != nullptr && info->getCacheName() != kCacheNone ? &m_registry->get(info->getCacheName()) : nullptr;
  const auto found = m_listeners.find(ZrFileDownloadQueue::versionPath(groupPath, key));
  ListenerList list;
  if (found == m_listeners.end()) {
    ZR_LOG(managerLog(), ZR_LOG_DEBUG2, L"no active listeners for " << versionText(groupPath, key));
  } else {
    // The list leaves the table before anyone is answered, so a request made in response starts
    // afresh and is not lost with the old list.
    list = std::move(found->second);
    m_listeners.erase(found);
  }
  // The first `counted` listeners' counts were added as the version entered
  // its cache; a count with no listener to take it goes back.
  const size_t owed = cache != nullptr ? static_cast<size_t>(counted) : 0;
  for (size_t i = 0; i < list.size(); ++i) {
    ZR_LOG(managerLog(), ZR_LOG_DEBUG2, L"notifying listener for " << versionText(groupPath, key));
    const bool prepaid = i < owed;
    // Each listener owns a group of its own. The last one gets the original, which saves a clone,
    // so the group must not be used after the loop.
    std::unique_ptr<ZrFileGroup> own = i + 1 == list.size() ? std::move(group) : cloneGroup(*group);
    if (!own) {
      if (prepaid) cache->removeReference(groupPath, key);
      continue;
    }
    // A version in no cache counts as counted here because there is nothing to add. In a cache, a
    // listener without a prepaid count must get one now; if the cache refuses, the reference is
    // delivered uncounted and gives nothing back later.
    const bool counted = cache == nullptr || prepaid || cache->addReference(groupPath, key);
    deliverReference(list[i].listener, std::move(own), key, counted);
  }
  for (size_t i = list.size(); i < owed; ++i) cache->removeReference(groupPath, key);
}

// Posts the group as the error's object and the key as its text; ZrResumedDlListener relies on
// this pairing to find the parked requests. A null listener hears nothing. The removal event goes
// out even if nobody was waiting, so that the version leaves the shown queue.
void ZrFileCacheManager::notifyListenersOfFailure(std::unique_ptr<ZrFileGroup> group, const std::wstring& key) {
  const ZrDsId groupPath = group->getDsId();
  const auto found = m_listeners.find(ZrFileDownloadQueue::versionPath(groupPath, key));
  if (found == m_listeners.end()) {
    ZR_LOG(managerLog(), ZR_LOG_DEBUG2, L"no active listeners for " << versionText(groupPath, key));
  } else {
    const ListenerList list = std::move(found->second);
    m_listeners.erase(found);
    for (size_t i = 0; i < list.size(); ++i) {
      ZR_LOG(managerLog(), ZR_LOG_DEBUG2, L"notifying listener for " << versionText(groupPath, key));
      std::unique_ptr<ZrFileGroup> own = i + 1 == list.size() ? std::move(group) : cloneGroup(*group);
      if (own && list[i].listener != nullptr) list[i].listener->postError(std::move(own), key);
    }
  }
  notifyRemove(groupPath, key);
}

void ZrFileCacheManager::notifyRetryListeners(ZrFileGroup& group, const std::wstring& key) {
  ZrMutexLock lock(m_lock);
  const ZrDsId groupPath = group.getDsId();
  // A retry answered without a download (from a copy cached meanwhile)
  // passes no completion that would take it off the queue.
  m_retryQueue.erase(ZrFileDownloadQueue::versionPath(groupPath, key));
  const auto found = m_retryListeners.find(ZrFileDownloadQueue::versionPath(groupPath, key));
  if (found == m_retryListeners.end()) {
    ZR_LOG(managerLog(), ZR_LOG_DEBUG2, L"no active retry listeners for " << versionText(groupPath, key));
    return;
  }
  const ListenerList list = std::move(found->second);
  m_retryListeners.erase(found);
  const ZrFileInfo* info = findVersion(group, key);
  ZrFileCache* cache =
      info != nullptr && info->getCacheName() != kCacheNone ? &m_registry->get(info->getCacheName()) : nullptr;
  for (const ZrListenerEntry& entry : list) {
    ZR_LOG(managerLog(), ZR_LOG_DEBUG2, L"notifying retry listener for " << versionText(groupPath, key));
    std::unique_ptr<ZrFileGroup> own = cloneGroup(group);
    if (!own) continue;
    // Every parked request needs a count of its own, since the one that came with the retry
    // belongs to the retry's reference and ends with it.
    const bool counted = cache == nullptr || cache->addReference(groupPath, key);
    deliverReference(entry.listener, std::move(own), key, counted);
  }
}

void ZrFileCacheManager::notifyRetryListenersOfFailure(ZrFileGroup& group, const std::wstring& key) {
  // Takes the lock itself. The retry queue is left alone: handleFailedDownload has already either
  // listed the next retry or removed the entry. The parked requests fail now in both cases and do
  // not wait through a further retry.
  ZrMutexLock lock(m_lock);
  const auto found = m_retryListeners.find(ZrFileDownloadQueue::versionPath(group.getDsId(), key));
  if (found == m_retryListeners.end()) return;
  const ListenerList list = std::move(found->second);
  m_retryListeners.erase(found);
  for (const ZrListenerEntry& entry : list) {
    std::unique_ptr<ZrFileGroup> own = cloneGroup(group);
    if (own && entry.listener != nullptr) entry.listener->postError(std::move(own), key);
  }
}

void ZrFileCacheManager::endRefusedRetry(const ZrDsId& groupPath, const std::wstring& key) {
  {
    ZrMutexLock lock(m_lock);
    // If the entry is gone, another outcome has already ended this retry, and there is nothing
    // left to report. Removing it before the failure is posted lets a request made in response
    // start anew. The lock is dropped afterwards, because the read is slow and
    // notifyRetryListenersOfFailure takes it again.
    if (m_retryQueue.erase(ZrFileDownloadQueue::versionPath(groupPath, key)) == 0) return;
  }
  ZR_LOG(managerLog(), ZR_LOG_DEBUG2,
         L"retry of " << versionText(groupPath, key) << L" refused: it leaves the retry queue, its requests fail");
  // The failure names the group; one gone from the volume is named by its id.
  std::unique_ptr<ZrFileGroup> group;
  if (readGroup(groupPath, group) != ZrVolume::OK || !group) {
    group = std::make_unique<ZrFileGroup>();
    group->setDsId(groupPath);
  }
  notifyRetryListenersOfFailure(*group, key);
}

// ---- Pre-emption, reprioritisation, cancellation, retries ----

void ZrFileCacheManager::validateActiveDownloadPriority() {
  if (m_downloads->active().isEmpty()) {
    ZR_LOG(managerLog(), ZR_LOG_DEBUG2, L"validateActiveDownloadPriority: no active download");
    return;
  }
  // Only looks at the front entry and leaves it queued. A strictly higher priority is needed to
  // pre-empt: a download active at 715827882 gives way to one queued at 1431655764, but runs on
  // against another at 715827882, so equals do not push each other out in turn.
  ZrFileDownloadQueue::ZrQueuedDownload front;
  uint32_t frontPriority = 0;
  if (!m_downloads->front(frontPriority, front)) {
    ZR_LOG(managerLog(), ZR_LOG_DEBUG2, L"validateActiveDownloadPriority: queue empty");
    return;
  }
  // Both sides as 64-bit values: the active priority never wraps against
  // the queue's unsigned priorities.
  if (m_downloads->activePriority() < static_cast<int64_t>(frontPriority)) {
    // The active version may itself be queued, because appendListener queues it again when a more
    // urgent listener joins. Cancelling it in favour of itself would only throw away the running
    // transfer.
    if (m_downloads->isActive(ZrFileDownloadQueue::versionPath(front.path, front.key))) {
      ZR_LOG(managerLog(), ZR_LOG_DEBUG2,
             L"Entry at front of download queue is the same as the active download, skipping cancellation.");
      return;
    }
    ZR_LOG(managerLog(), ZR_LOG_DEBUG2,
           L"validateActiveDownloadPriority: active download "
               << m_downloads->active().getPath() << L" has lower priority than queued download "
               << versionText(front.path, front.key) << L" - deactivating and re-queueing active download");
    cancelActiveDownload(true);
    return;
  }
  ZR_LOG(managerLog(), ZR_LOG_DEBUG2,
         L"validateActiveDownloadPriority: active download is of greater/equal priority than queued download");
}

// Called with m_lock held, which is dropped while the record is read and saved. The path and the
// priority are copied first, as clearing the slot loses them. With requeue the version goes back
// into the queue at its old priority; the request is withdrawn when the group is deleted, the save
// fails or the version was pruned, as there would be nothing sound to download later.
bool ZrFileCacheManager::cancelActiveDownload(bool requeue) {
  const ZrPath path = m_downloads->active();
  const int64_t priority = m_downloads->activePriority();
  ZrDsId groupPath;
  std::wstring key;
  ZrFileDownloadQueue::splitVersionPath(path, groupPath, key);
  ZR_LOG(managerLog(), ZR_LOG_DEBUG2, L"cancelActiveDownload: " << versionText(groupPath, key));
  std::unique_ptr<ZrFileGroup> group;
  std::wstring cacheName;
  bool found = false;
  bool pruned = false;
  outsideLock(path, [&] {
    ZrFileInfo* info = nullptr;
    found = lookupInfo(info, key, group, groupPath);
    if (!found) {
      ZR_LOG(managerLog(), ZR_LOG_DEBUG2, L"cancelActiveDownload: record not found");
      return;
    }
    cacheName = info->getCacheName();
    info->setDownloadRequested(false);
    // A pre-empted download keeps its resumable mark, since it is still wanted. A cancelled one
    // loses it, or the next start would request it again.
    if (!requeue) info->setResumableDownloadRequested(false);
    const int32_t status = saveGroup(*group);
    if (status == ZrVolume::NOT_FOUND) {
      ZR_LOG(managerLog(), ZR_LOG_DEBUG2, L"cancelActiveDownload: file group deleted from datastore - not requeueing");
      requeue = false;
    } else if (status != ZrVolume::OK) {
      ZR_LOG_LOC(managerLog(), ZR_LOG_ERROR, L"cancelActiveDownload: file group save failed with status " << status);
      requeue = false;
    }
    pruned = findVersion(*group, key) == nullptr;
  });
  if (!found) return false;
  releaseReservation(cacheName, groupPath, key);
  // The version was busy meanwhile, so nothing of the manager's ended its
  // download; the check only keeps a cleared slot cleared.
  if (m_downloads->isActive(path)) m_downloads->clearActive();
  if (pruned) {
    ZR_LOG(managerLog(), ZR_LOG_DEBUG2, L"cancelActiveDownload: file info pruned");
    requeue = false;
  }
  if (requeue) {
    ZR_LOG(managerLog(), ZR_LOG_DEBUG2, L"cancelActiveDownload: requeueing");
    // The slot holds the priority in a wider signed type; the cast brings back the unsigned value
    // it was started with.
    enqueueDownload(groupPath, *group, key, cacheName, static_cast<uint32_t>(priority));
  }
  return true;
}

void ZrFileCacheManager::reprioritizeDownload(const ZrDsId& groupPath, const std::wstring& key, uint32_t priority) {
  const ZrPath path = ZrFileDownloadQueue::versionPath(groupPath, key);
  ZrUniqueLock<ZrMutex> lock(m_lock);
  waitWhileBusy(path);
  ZR_LOG(managerLog(), ZR_LOG_DEBUG2,
         L"reprioritizing download of " << path.getPath() << L" with priority " << priority);
  const auto found = m_listeners.find(path);
  if (found == m_listeners.end()) {
    ZR_LOG(managerLog(), ZR_LOG_DEBUG1, L"reprioritizeDownload: " << path.getPath() << L" not found in listener map");
    return;
  }
  ListenerList& list = found->second;
  if (list.empty()) {
    ZR_LOG(managerLog(), ZR_LOG_DEBUG1, L"reprioritizeDownload: " << path.getPath() << L" has no active listeners");
    return;
  }
  uint32_t current = 0;
  // Takes the cache of the listener with the highest priority. The front entry's cache is the
  // fallback for when all priorities are 0, in which case the loop never replaces it.
  std::wstring cacheName = list.front().cacheName;
  for (const ZrListenerEntry& entry : list) {
    if (entry.priority > current) {
      current = entry.priority;
      cacheName = entry.cacheName;
    }
  }
  if (current == priority) return;
  for (ZrListenerEntry& entry : list) {
    // Lowering caps every listener above the new value, raising lifts only those at the top. With
    // listeners at 10, 5 and 2, a change to 4 gives 4, 4 and 2, while a change to 20 gives 20, 5
    // and 2. Either way the highest listener ends up at the new priority, which is what
    // hasListenersAtPriority later compares with.
    if (priority < current ? entry.priority > priority : entry.priority == current) entry.priority = priority;
  }
  if (m_downloads->isActive(path)) {
    // The running transfer goes on with its new priority. Servicing the queue then decides whether
    // a waiting download now outranks it. The lock is released first because that call takes it.
    m_downloads->setActivePriority(priority);
    lock.unlock();
    serviceDownloadQueue();
    return;
  }
  ZR_LOG(managerLog(), ZR_LOG_DEBUG2,
         L"reprioritizeDownload: adjusting priority of queued download from " << current << L" to " << priority);
  std::unique_ptr<ZrFileGroup> group;
  int32_t status = ZrVolume::ERROR;
  outsideLock(path, [&] { status = readGroup(groupPath, group); });
  if (status != ZrVolume::OK) {
    ZR_LOG(managerLog(), ZR_LOG_DEBUG2, L"reprioritizeDownload: object retrieval failed with status " << status);
    return;
  }
  // The listener list is not touched after the unlocked read, as references into the table may no
  // longer hold by then.
  enqueueDownload(groupPath, *group, key, cacheName, priority);
  lock.unlock();
  serviceDownloadQueue();
}

namespace {

// Removes the listener's first entry; true when it was there.
template <class List>
bool removeFirst(List& list, ZrFileRefListener* listener) {
  // A listener that asked twice has two entries, and one cancellation takes away just one of them;
  // the other request still gets its answer.
  const auto it = std::find_if(list.begin(), list.end(), [&](const auto& entry) { return entry.listener == listener; });
  if (it == list.end()) return false;
  list.erase(it);
  return true;
}

}  // namespace

bool ZrFileCacheManager::cancelFileRefListener(const ZrDsId& groupPath, const std::wstring& key,
                                               ZrFileRefListener* listener) {
  const ZrPath path = ZrFileDownloadQueue::versionPath(groupPath, key);
  ZrUniqueLock<ZrMutex> lock(m_lock);
  waitWhileBusy(path);
  notifyRemove(groupPath, key);
  const auto found = m_listeners.find(path);
  if (found != m_listeners.end()) {
    ZR_LOG(managerLog(), ZR_LOG_DEBUG2,
           L"canceling file ref listener " << listener << L" for " << versionText(groupPath, key));
    if (removeFirst(found->second, listener)) {
      if (found->second.empty()) m_listeners.erase(found);
      // Only an active download is ended right here, and only when its last listener is gone. A
      // queued one stays in the queue without listeners, and serviceDownloadQueue discards it when
      // its turn comes. After a cancellation the queue is serviced, since the slot has become
      // free.
      if (m_downloads->isActive(path) && m_listeners.count(path) == 0) {
        ZR_LOG(
            managerLog(), ZR_LOG_DEBUG2,
            L"cancelFileRefListener: all listeners cancelled for active download: " << m_downloads->active().getPath());
        cancelActiveDownload(false);
        lock.unlock();
        serviceDownloadQueue();
      }
      return true;
    }
  }
  // A listener not found among the download's requests may be parked behind a retry. Removing it
  // leaves the retry itself scheduled, so the file is still fetched.
  const auto parked = m_retryListeners.find(path);
  if (parked != m_retryListeners.end()) {
    ZR_LOG(managerLog(), ZR_LOG_DEBUG2,
           L"canceling retry file ref listener " << listener << L" for " << versionText(groupPath, key));
    if (removeFirst(parked->second, listener)) {
      if (parked->second.empty()) m_retryListeners.erase(parked);
      return true;
    }
  }
  ZR_LOG(managerLog(), ZR_LOG_DEBUG2,
         L"cancelFileRefListener - listener " << listener << L" not found for " << versionText(groupPath, key));
  return false;
}

int64_t ZrFileCacheManager::retryDelaySecs(int32_t failures) {
  // One failure gives 1 << 2, so 4 seconds, two give 8 and three give 16, as long as the maximum
  // is not reached. From the capped count on the maximum is returned without shifting, which also
  // keeps the shift within 64 bits however often a download fails.
  if (failures >= fcm::kCappedRetryFailures) return kMaxRetryDelaySecs;
  const int64_t delay = int64_t{1} << (failures + 1);
  return std::min(delay, kMaxRetryDelaySecs);
}

void ZrFileCacheManager::scheduleRetry(const ZrDsId& groupPath, const std::wstring& key,
                                       const std::wstring& cacheName) {
  // Called with m_lock held. A version not listed yet starts from 0, so its first failure counts
  // as 1. The entry outlives the retry task: it remains until a success, a failure without a
  // further retry, or a refused retry removes it, so repeated failures keep lengthening the delay.
  const int32_t failures = ++m_retryQueue[ZrFileDownloadQueue::versionPath(groupPath, key)];
  const int64_t delay = retryDelaySecs(failures);
  ZR_LOG(managerLog(), ZR_LOG_DEBUG2,
         L"scheduling retry in " << delay << L" seconds, after " << failures << L" failure(s)");
  if (!m_resumedListener) m_resumedListener = std::make_unique<ZrResumedDlListener>(*this, m_options.tasks);
  const ZrClock::TimePoint due = m_clock.now() + std::chrono::seconds(delay);
  m_timer->schedule(
      m_retryGroup.get(),
      std::make_unique<ZrDownloadRetryTask>(*this, m_options.tasks, groupPath, key, cacheName, m_resumedListener.get()),
      due);
}

int32_t ZrFileCacheManager::getRetryCount(const ZrDsId& groupPath, const std::wstring& key) {
  ZrMutexLock lock(m_lock);
  const auto found = m_retryQueue.find(ZrFileDownloadQueue::versionPath(groupPath, key));
  return found != m_retryQueue.end() ? found->second : 0;
}

ZrPath ZrFileCacheManager::getActiveDownload() {
  ZrMutexLock lock(m_lock);
  return m_downloads->active();
}

int64_t ZrFileCacheManager::getActivePriority() {
  ZrMutexLock lock(m_lock);
  return m_downloads->activePriority();
}

std::vector<ZrPath> ZrFileCacheManager::getQueuedDownloads() {
  ZrMutexLock lock(m_lock);
  return m_downloads->paths();
}

// ---- Files leaving and entering the caches ----

int ZrFileCacheManager::releaseFile(ZrStorageProvider* destination, std::unique_ptr<ZrFileRef> ref,
                                    const ZrPath& destinationPath) {
  // This call and the ones below pass straight to the mover; none of them takes the manager's lock
  // first.
  return m_mover->releaseFile(destination, std::move(ref), destinationPath);
}

int ZrFileCacheManager::moveToCache(const std::wstring& key, ZrFileGroup& group, const std::wstring& cacheName,
                                    const ZrPath* sourcePath) {
  return m_mover->moveToCache(key, group, cacheName, sourcePath);
}

int ZrFileCacheManager::renameFile(const std::wstring& sourceKey, const ZrPath* sourcePath,
                                   const std::wstring& destinationKey, int flags) {
  return m_mover->rename(sourceKey, sourcePath, destinationKey, flags);
}

int ZrFileCacheManager::copyReplicatedFile(ZrFileGroup& replica, const std::wstring& cacheName,
                                           const std::wstring& replicaKey, const ZrFileInfo& source) {
  return m_mover->copyReplicatedFile(replica, cacheName, replicaKey, source);
}

// ---- The file channel's reports ----

void ZrFileCacheManager::notifyDownloadComplete(const std::wstring& key, std::unique_ptr<ZrFileGroup> group) {
  if (!group) return;
  {
    DownloadOutcome outcome;
    outcome.kind = DownloadOutcome::Kind::kComplete;
    outcome.key = key;
    outcome.group = group.get();
    // The observer is told before the lock is taken and before any mark is changed, and also when
    // the manager is disabled. The outcome holds a plain pointer to the group, which is valid only
    // during the call.
    tellOutcome(outcome);
  }
  const ZrPath path = ZrFileDownloadQueue::versionPath(group->getDsId(), key);
  ZrUniqueLock<ZrMutex> lock(m_lock);
  waitWhileBusy(path);
  ZR_LOG(managerLog(), ZR_LOG_DEBUG2, L"notifyDownloadComplete: " << versionText(group->getDsId(), key));
  if (m_reporter) m_reporter->clearFailures(group->getDsId(), key);
  if (!m_enabled) return;
  ZrFileInfo* info = findVersion(*group, key);
  if (info == nullptr) return;
  info->setDownloadRequested(false);
  if (info->isResumableDownloadRequested()) {
    ZR_LOG(managerLog(), ZR_LOG_DEBUG2, L"notifyDownloadComplete: clearing resumable flag");
    info->setResumableDownloadRequested(false);
  }
  // The waiting listeners' counts are added as the version enters its cache:
  // entered unreferenced first, it could be evicted before they were. No
  // listener joins or leaves while the version is busy.
  const auto waiting = m_listeners.find(path);
  const int32_t listeners = waiting == m_listeners.end() ? 0 : static_cast<int32_t>(waiting->second.size());
  int32_t status = ZrVolume::ERROR;
  int32_t counted = 0;
  outsideLock(path, [&] {
    // The record is saved first, and the version enters its cache only if that succeeded, so the
    // cache never lists a file whose record still says it is being downloaded. Both steps run
    // under one busy mark, which keeps the number of listeners counted above correct.
    status = saveGroup(*group);
    if (status == ZrVolume::OK) counted = addToCache(*group, key, listeners);
  });
  bool service = true;
  if (status == ZrVolume::OK) {
    handleCompletedDownload(key, std::move(group), counted);
  } else if (status == ZrVolume::NOT_FOUND) {
    ZR_LOG(managerLog(), ZR_LOG_DEBUG2, L"notifyDownloadComplete: file group deleted from volume");
    service = handleFailedDownload(key, std::move(group), true);
  } else {
    // A non-fatal failure: the active slot and its reservation are given
    // up, the waiting listeners hear of the failure (they may ask again) and
    // the queue moves on. The downloaded file stays where the version's
    // record says it is going; the next start requests it again.
    ZR_LOG_LOC(managerLog(), ZR_LOG_ERROR, L"notifyDownloadComplete: save failed with status " << status);
    // The save may have reloaded the group: the version is looked up again.
    if (ZrFileInfo* current = findVersion(*group, key)) abortedDownloadCleanup(*group, key, *current);
    notifyListenersOfFailure(std::move(group), key);
  }
  lock.unlock();
  if (service) serviceDownloadQueue();
}

void ZrFileCacheManager::handleCompletedDownload(const std::wstring& key, std::unique_ptr<ZrFileGroup> group,
                                                 int32_t counted) {
  const ZrDsId groupPath = group->getDsId();
  ZR_LOG(managerLog(), ZR_LOG_DEBUG2, L"handleCompletedDownload: " << versionText(groupPath, key));
  const ZrPath path = ZrFileDownloadQueue::versionPath(groupPath, key);
  // Matches the version in the slot or the one just being started; in the second case the slot is
  // still empty, so clearing it does no harm. A completion for any other version, such as one
  // found finished at start, must leave the slot alone, as it belongs to a different download.
  if (m_downloads->isActive(path) || endStarting(path)) {
    m_downloads->clearActive();
    m_downloads->updatePendingFlag();
  } else {
    ZR_LOG(managerLog(), ZR_LOG_DEBUG2, L"handleCompletedDownload: completed download does not match active download");
  }
  notifyRemove(groupPath, key);
  if (m_retryQueue.erase(path) != 0) {
    ZR_LOG(managerLog(), ZR_LOG_DEBUG2, L"handleCompletedDownload: clearing from retry queue after successful retry");
  }
  notifyListeners(std::move(group), key, counted);
}

// Returns how many counts were entered: all that were asked for, or 0 if the version has no cache
// or was not accepted. With 0, notifyListeners tries to add a count for each listener itself. Runs
// outside m_lock, under the version's busy mark, because the insert writes the cache's database.
int32_t ZrFileCacheManager::addToCache(ZrFileGroup& group, const std::wstring& key, int32_t references) {
  const ZrDsId& groupPath = group.getDsId();
  const ZrFileInfo* info = findVersion(group, key);
  if (info == nullptr || info->getCacheName() == kCacheNone) {
    ZR_LOG(managerLog(), ZR_LOG_DEBUG2,
           L"handleCompletedDownload: " << versionText(groupPath, key) << L" not assigned to cache");
    return 0;
  }
  ZrFileCache& cache = m_registry->get(info->getCacheName());
  if (cache.isCached(groupPath, key)) {
    // Left over from a crash: the cached entry stands, and the waiting
    // listeners are answered from it.
    ZR_LOG(managerLog(), ZR_LOG_INFO,
           L"File " << versionText(groupPath, key) << L" is already in the cache, probably due to a crash; skipping.");
  }
  if (!cache.insertReservedVersion(group, key, references)) {
    ZR_LOG_LOC(managerLog(), ZR_LOG_ERROR,
               L"handleCompletedDownload: " << versionText(groupPath, key) << L" does not fit its cache");
    return 0;
  }
  return references;
}

void ZrFileCacheManager::notifyDownloadFailed(const std::wstring& key, std::unique_ptr<ZrFileGroup> group, bool fatal,
                                              int32_t status) {
  if (!group) return;
  {
    DownloadOutcome outcome;
    outcome.kind = DownloadOutcome::Kind::kFailed;
    outcome.key = key;
    outcome.group = group.get();
    outcome.fatal = fatal;
    outcome.status = status;
    tellOutcome(outcome);
  }
  bool service = false;
  {
    ZrMutexLock lock(m_lock);
    waitWhileBusy(ZrFileDownloadQueue::versionPath(group->getDsId(), key));
    ZR_LOG(managerLog(), ZR_LOG_DEBUG2,
           L"notifyDownloadFailed: " << versionText(group->getDsId(), key) << L" fatal=" << (fatal ? 1 : 0));
    if (m_reporter) m_reporter->reportFailure(group->getDsId(), key, status);
    if (!m_enabled) return;
    service = handleFailedDownload(key, std::move(group), fatal);
  }
  if (service) serviceDownloadQueue();
}

// For reports that know only the group's path. The group is read here, under the busy mark, and
// the failure is handled as non-fatal, so a resumable version gets a retry. The observer is copied
// under its own lock and called without it, so it may replace itself without a deadlock.
void ZrFileCacheManager::notifyDownloadFailed(const ZrDsId& groupPath, const std::wstring& key, int32_t status) {
  DownloadFailedObserver observer;
  {
    ZrMutexLock lock(m_observerLock);
    observer = m_downloadFailedObserver;
  }
  if (observer) observer(groupPath, key, status);
  const ZrPath path = ZrFileDownloadQueue::versionPath(groupPath, key);
  ZrUniqueLock<ZrMutex> lock(m_lock);
  waitWhileBusy(path);
  ZR_LOG(managerLog(), ZR_LOG_DEBUG2, L"notifyDownloadFailed: " << versionText(groupPath, key) << L" fatal=" << 0);
  if (m_reporter) m_reporter->reportFailure(groupPath, key, status);
  if (!m_enabled) return;
  std::unique_ptr<ZrFileGroup> group;
  bool found = false;
  outsideLock(path, [&] {
    ZrFileInfo* info = nullptr;
    found = lookupInfo(info, key, group, groupPath);
  });
  if (!found) {
    ZR_LOG(managerLog(), ZR_LOG_DEBUG2, L"notifyDownloadFailed: group lookup failed");
    return;
  }
  const bool service = handleFailedDownload(key, std::move(group), false);
  lock.unlock();
  if (service) serviceDownloadQueue();
}

// Called with m_lock held, and consumes the group. It frees the slot and the room, clears the
// mark, saves the record, then schedules or drops the retry and fails the waiting requests, in
// that order. True asks the caller to service the queue once the lock is released. False means the
// group has no such version, and nothing was changed.
bool ZrFileCacheManager::handleFailedDownload(const std::wstring& key, std::unique_ptr<ZrFileGroup> group, bool fatal) {
  const ZrDsId groupPath = group->getDsId();
  ZR_LOG(managerLog(), ZR_LOG_DEBUG2,
         L"handleFailedDownload: " << versionText(groupPath, key) << L" fatal=" << (fatal ? 1 : 0));
  ZrFileInfo* info = findVersion(*group, key);
  if (info == nullptr) return false;
  // Kept as a copy: a fatal failure empties the record's key before the save, yet the partial file
  // can be unlinked only after it.
  const std::wstring storageKey = info->getStorageKey();
  abortedDownloadCleanup(*group, key, *info);
  info->setDownloadRequested(false);
  if (fatal) {
    if (info->isResumableDownloadRequested()) {
      ZR_LOG(managerLog(), ZR_LOG_INFO,
             L"clearing resumable flag for " << versionText(groupPath, key) << L" due to fatal error");
      info->setResumableDownloadRequested(false);
    }
    // A fatal failure forgets the partial file altogether. Otherwise the size and the key stay in
    // the record, and the file stays on disk once the save has succeeded, so a retry can build on
    // it.
    info->setLocalSize(0);
    info->setStorageKey(L"");
  }
  outsideLock(ZrFileDownloadQueue::versionPath(groupPath, key), [&] {
    const int32_t status = saveGroup(*group);
    if (status != ZrVolume::OK) {
      ZR_LOG(managerLog(), ZR_LOG_INFO, L"handleFailedDownload - metadata save failed with status " << status);
      m_mover->unlink(storageKey);
    } else {
      if (findVersion(*group, key) == nullptr) {
        ZR_LOG(managerLog(), ZR_LOG_DEBUG2, L"handleFailedDownload: info pruned after clearing download mark");
        // With its version pruned the file has no record left, so it is unlinked just below and no
        // retry is scheduled.
        fatal = true;
      }
      if (fatal) m_mover->unlink(storageKey);
    }
  });
  info = findVersion(*group, key);
  // A retry needs all three: a non-fatal failure, a version still in the group and its resumable
  // mark. It is listed before the listeners are told, so that a repeated request is parked behind
  // it and does not start a second download.
  if (!fatal && info != nullptr && info->isResumableDownloadRequested()) {
    ZR_LOG(managerLog(), ZR_LOG_DEBUG2,
           L"scheduling download retry for non-fatal/resumable download " << versionText(groupPath, key));
    scheduleRetry(groupPath, key, info->getCacheName());
  } else if (m_retryQueue.erase(ZrFileDownloadQueue::versionPath(groupPath, key)) != 0) {
    // No retry follows a failure for good: left listed, the version would
    // park every later request of it for a retry that never comes.
    ZR_LOG(managerLog(), ZR_LOG_DEBUG2,
           L"handleFailedDownload: " << versionText(groupPath, key) << L" leaves the retry queue, no retry follows");
  }
  notifyListenersOfFailure(std::move(group), key);
  return true;
}

void ZrFileCacheManager::abortedDownloadCleanup(ZrFileGroup& group, const std::wstring& key, ZrFileInfo& info) {
  const ZrPath path = ZrFileDownloadQueue::versionPath(group.getDsId(), key);
  // The slot is cleared only if it belongs to this version or the version was just being started,
  // so a late report cannot stop another download. The reservation is given back in either case,
  // in the cache the record names.
  if (m_downloads->isActive(path) || endStarting(path)) {
    m_downloads->clearActive();
    m_downloads->updatePendingFlag();
  } else {
    ZR_LOG(managerLog(), ZR_LOG_DEBUG2, L"handleFailedDownload: failed download does not match active download");
  }
  releaseReservation(info.getCacheName(), group.getDsId(), key);
}

void ZrFileCacheManager::notifyDownloadVersionObsolete(const std::wstring& key, std::unique_ptr<ZrFileGroup> group,
                                                       std::unique_ptr<ZrFileInfo> version) {
  if (!group) return;
  {
    DownloadOutcome outcome;
    outcome.kind = DownloadOutcome::Kind::kVersionObsolete;
    outcome.key = key;
    outcome.group = group.get();
    outcome.version = version.get();
    tellOutcome(outcome);
  }
  const ZrDsId groupPath = group->getDsId();
  ZrUniqueLock<ZrMutex> lock(m_lock);
  waitWhileBusy(ZrFileDownloadQueue::versionPath(groupPath, key));
  ZR_LOG(managerLog(), ZR_LOG_DEBUG2, L"notifyDownloadVersionObsolete: " << versionText(groupPath, key));
  if (m_reporter) m_reporter->forgetVersion(groupPath, key);
  if (!m_enabled) return;
  ZR_LOG(managerLog(), ZR_LOG_DEBUG2, L"handleObsoleteDownload: " << versionText(groupPath, key));
  ZrFileInfo* info = findVersion(*group, key);
  // The group may no longer contain the obsolete version. The copy that came with the report then
  // supplies the cache name for the reservation and the key of the partial file.
  if (info == nullptr) info = version.get();
  std::wstring storageKey;
  if (info != nullptr) {
    abortedDownloadCleanup(*group, key, *info);
    // The key is copied because info may point into the group, which is moved to the listeners on
    // the next step.
    storageKey = info->getStorageKey();
  }
  notifyListenersOfFailure(std::move(group), key);
  if (!storageKey.empty()) {
    // The partial file goes before a new request for the version could
    // start writing it again.
    outsideLock(ZrFileDownloadQueue::versionPath(groupPath, key), [&] {
      ZR_LOG(managerLog(), ZR_LOG_INFO, L"abortedDownloadCleanup: unlinking " << versionText(groupPath, key));
      m_mover->unlink(storageKey);
    });
  }
  lock.unlock();
  serviceDownloadQueue();
}

// ---- Observers ----

void ZrFileCacheManager::tellOutcome(const DownloadOutcome& outcome) {
  DownloadOutcomeObserver observer;
  {
    ZrMutexLock lock(m_observerLock);
    // Copying under the observer lock and calling outside it lets an observer take its time, call
    // the manager or replace itself without blocking the threads that set observers.
    observer = m_downloadOutcomeObserver;
  }
  if (observer) observer(outcome);
}

ZrFileCacheManager::DownloadFailedObserver ZrFileCacheManager::setDownloadFailedObserver(
    DownloadFailedObserver observer) {
  ZrMutexLock lock(m_observerLock);
  // After the swap the parameter holds the previous observer, which is returned so that the caller
  // can put it back later.
  std::swap(observer, m_downloadFailedObserver);
  return observer;
}

ZrFileCacheManager::DownloadOutcomeObserver ZrFileCacheManager::setDownloadOutcomeObserver(
    DownloadOutcomeObserver observer) {
  ZrMutexLock lock(m_observerLock);
  std::swap(observer, m_downloadOutcomeObserver);
  return observer;
}

#pragma once
// ZrFileCacheManager: the process-wide owner of the named file caches and of
// every read of a file version's contents. A caller asks for a reference to
// one version of a file group (getFileReference) and names the cache that
// should hold it: a version already on disk is handed out at once as a
// ZrFileRef; any other is queued in one prioritised download queue and the
// reference reaches the caller's ZrFileRefListener once the download ends.
// At most one download is active. The manager starts a download by marking
// the version (download_requested, the target cache, a fresh storage key)
// and saving its group through its own session; the file channel fetches
// it and reports the end through notifyDownloadComplete, notifyDownloadFailed
// or notifyDownloadVersionObsolete. Failed resumable downloads are retried
// after 4, 8, 16 ... seconds (at most 7200) on the project clock; a request
// of a version waiting for its retry is parked until the retry ends, and
// the version leaves the retry queue with the last retry (done, failed for
// good, answered from the cache or refused).
//
// Configuration, element "file_cache" (missing: disabled, clean-up every
// 43200 s of entries older than 432000 s):
//
//   <file_cache enabled="true">
//     <database .../>                              <!-- the "filecache.db" -->
//     <cleanup interval_secs="43200" max_time_secs="432000"/>
//   </file_cache>
//
// Each cache's limit is kept as a ZrCacheLimit record and applied again at
// start, before the caches load their entries from the database. start also
// removes the partial files of downloads a killed process left below the
// local provider's folders (temporaries of processes that no longer exist),
// clears download marks a crash left behind and requests resumable downloads
// again. Versions of deleted groups leave their caches, and versions kept as
// "Cache pending upload" are deleted once uploaded (purgeDeletedFileGroup,
// evictOnUpload).
//
// Logger "datastore.file.cache_manager". Outcomes are also reported to the
// "download" failure reporter.
//
// The manager owns three helpers: ZrFileCacheRegistry (the named caches,
// their limits, the file cache database and the released versions),
// ZrFileDownloadQueue (the waiting downloads and the active one) and
// ZrFileMover (files moved into, out of and between the caches).
//
// Thread safety: every operation may be called from any thread. The
// manager's lock (plain, never taken twice by one thread) guards its request
// tables (listeners, retries) and the state of the queue's servicing, and is
// taken before the registry's or the queue's lock, which come before a
// cache's own lock; none is taken the other way round. start runs without
// it (it takes it only to read and record its own state): its recovery of
// resumable downloads asks getFileReference and notifyDownloadComplete as
// any caller does. One thread at a time services the download queue; a
// request to service it meanwhile makes that thread go round again. Its
// reads and saves of the versions it takes from the queue run without the
// lock, which is taken again to record the outcome: a completion, failure
// or cancellation reported meanwhile is honoured then. Every other read,
// save or file removal a request or report makes of a version runs without
// the lock too, with the version marked busy (outsideLock): the manager's
// other requests and reports for that version wait until it is through, so
// none overtakes it and what was decided before stays true after; those for
// other versions go on. So do a cache's calls that may read, save, write
// its database or remove files (a reservation may evict, an insert writes
// the cache's database); the cache does that work under its own lock, as
// its contract says. Under the lock run only the tables, the caches'
// in-memory bookkeeping and the posting of listeners' tasks (a listener is
// never posted to after cancelFileRefListener has taken its request away).
// The file moves
// (releaseFile, moveToCache, cacheLocalFile, copyReplicatedFile,
// renameFile), removeReference, lookupInfo, setCacheLimit, evictOnUpload and
// the cache clean-up take no lock of the manager; getCachedFileReference
// takes it only to check the tables, before and after its read and check of
// the files on disk. Listeners are answered by tasks on their own task
// groups, never on the caller's stack. hasPendingDownloads takes only the
// queue's lock.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/zrconfiglistener.h"
#include "config/zrvalidator.h"
#include "dsid/zrdsid.h"
#include "lifecycle/zrlifecyclelistener.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "util/zrpath.h"

class ZrAuditDump;
class ZrClientFileTransferFailureReporter;
class ZrClock;
class ZrDatabase;
class ZrDatastoreSession;
class ZrFileCache;
class ZrFileCacheRegistry;
class ZrFileDownloadQueue;
class ZrFileGroup;
class ZrFileInfo;
class ZrFileMover;
class ZrFileRef;
class ZrFileRefListener;
class ZrQuery;
class ZrQueryListener;
class ZrDueTaskTimer;
class ZrStorageManager;
class ZrStorageProvider;
class ZrTaskGroup;
class ZrTaskManager;

class ZrFileCacheManager : public ZrConfigListener, public ZrValidatorFactory, public ZrLifecycleListener {
 public:
  static constexpr const wchar_t* kComponentName = L"ZrFileCacheManager";
  static constexpr const wchar_t* kAgentName = L"FileCacheManager";
  static constexpr const wchar_t* kConfigElement = L"file_cache";
  static constexpr const wchar_t* kCacheNone = L"Cache None";
  static constexpr const wchar_t* kCachePendingUpload = L"Cache pending upload";
  static constexpr int64_t kDefaultIntervalSecs = 43200;
  static constexpr int64_t kDefaultMaxTimeSecs = 432000;
  // The first clean-up runs this long after start.
  static constexpr int64_t kFirstCleanupDelaySecs = 3600;
  // Retry delays: 2^(n+1) seconds after n failures, at most this.
  static constexpr int64_t kMaxRetryDelaySecs = 7200;
  // getFileReference's error output for a version larger than its cache.
  static constexpr int kErrorTooLarge = 10;
  // cacheCleanup's result when a cache failed.
  static constexpr int kCleanupFailed = 7;

  // The results of cacheLocalFile, releaseFile, moveToCache, renameFile and
  // copyReplicatedFile.
  static constexpr int kCached = 0;
  static constexpr int kDone = 0;
  static constexpr int kNoSpace = 1;
  static constexpr int kNotFound = 2;
  static constexpr int kNotCached = 3;
  static constexpr int kStorageError = 4;
  static constexpr int kSaveFailed = 5;
  static constexpr int kMoveFailed = 6;
  static constexpr int kNoCacheNamed = 7;
  static constexpr int kNoLocalCopy = 8;
  static constexpr int kStillReferenced = 9;
  static constexpr int kMoveSourceMissing = 11;
  // renameFile's flag: an existing destination is replaced.
  static constexpr int kReplaceExisting = 1;

  // What the manager works with; every member has a default.
  struct Options {
    // Makes the manager's session, callbacks on the manager given. Default:
    // a session routed by the process's volume manager.
    std::function<std::unique_ptr<ZrDatastoreSession>(ZrTaskManager* callbacks)> makeSession;
    // Default: the process's storage manager.
    ZrStorageManager* storage = nullptr;
    // Runs retries and clean-ups. Default: the default pool.
    ZrTaskManager* tasks = nullptr;
    // Makes the "download" failure reporter. Default: one with a saver on
    // the default pool; may give null (nothing is reported).
    std::function<std::unique_ptr<ZrClientFileTransferFailureReporter>()> makeReporter;
    // Whether the configuration manager configures it (the process's one).
    bool registerWithConfig = false;
  };

  // The process-wide manager, created on first use and never destroyed.
  static ZrFileCacheManager* instance();

  explicit ZrFileCacheManager(Options options);
  ~ZrFileCacheManager() override;
  ZrFileCacheManager(const ZrFileCacheManager&) = delete;
  ZrFileCacheManager& operator=(const ZrFileCacheManager&) = delete;

  // ---- Configuration and life cycle ----
  void configure(ZrConfigElement* root) override;
  void initialize() override {}
  void start() override;
  void stop() override;
  void cleanup() override;

  void setEnabled(bool enabled);
  bool isEnabled();
  // Installs the file cache database (owned), deleting the previous one.
  void setDatabase(std::unique_ptr<ZrDatabase> database);
  int64_t getIntervalSecs();
  int64_t getMaxTimeSecs();

  // ---- Caches ----
  // The named cache, created on first use.
  ZrFileCache& getCache(const std::wstring& cacheName);
  // Applies the limit and keeps it in the cache's ZrCacheLimit record;
  // throws ZrVolumeException when the record cannot be saved.
  void setCacheLimit(const std::wstring& cacheName, int64_t limit);
  void setCacheLimit_nomutex(const std::wstring& cacheName, int64_t limit, bool save);
  // The DsId of a cache's ZrCacheLimit record.
  static ZrDsId cacheLimitDsId(const std::wstring& cacheName);
  // Gives back one reference of the version to its cache (nothing once the
  // version was released).
  void removeReference(const std::wstring& cacheName, const ZrDsId& groupPath, const std::wstring& key);
  // Cleans every cache of entries older than the maximum age: 0, or 7 when
  // a cache failed.
  int cacheCleanup();
  void performAudit(ZrAuditDump& dump);

  // ---- Eviction (the standing queries' notifications) ----
  void purgeDeletedFileGroup(ZrFileGroup& group);
  void evictOnUpload(ZrFileGroup& group);

  // ---- References and downloads ----
  bool getFileReference(ZrFileRefListener* listener, const ZrDsId& groupPath, const std::wstring& key,
                        const std::wstring& cacheName, uint32_t priority, bool resumable, int* error, bool override);
  bool getCachedFileReference(const ZrDsId& groupPath, std::unique_ptr<ZrFileRef>& ref, const std::wstring& key,
                              bool& referenced);
  int cacheLocalFile(const std::wstring& cacheName, ZrFileGroup& group, const std::wstring& key);
  // Reads the group and finds the version; info points into group.
  bool lookupInfo(ZrFileInfo*& info, const std::wstring& key, std::unique_ptr<ZrFileGroup>& group,
                  const ZrDsId& groupPath);
  bool hasPendingDownloads();
  void reprioritizeDownload(const ZrDsId& groupPath, const std::wstring& key, uint32_t priority);
  bool cancelFileRefListener(const ZrDsId& groupPath, const std::wstring& key, ZrFileRefListener* listener);

  // ---- Files leaving and entering the caches ----
  // Moves the cached file of the reference's version (the reference is
  // given back) to destinationPath, stored under a key of destination.
  int releaseFile(ZrStorageProvider* destination, std::unique_ptr<ZrFileRef> ref, const ZrPath& destinationPath);
  // Takes the version's local file (at sourcePath when given, else behind
  // its storage key) into the named cache under a new local storage key.
  int moveToCache(const std::wstring& key, ZrFileGroup& group, const std::wstring& cacheName,
                  const ZrPath* sourcePath = nullptr);
  // Moves the file of sourceKey (or at sourcePath) to where destinationKey
  // names; across file systems it is copied, synced and then removed.
  int renameFile(const std::wstring& sourceKey, const ZrPath* sourcePath, const std::wstring& destinationKey,
                 int flags);
  // Copies the source version's data for the replica's version and caches
  // the copy.
  int copyReplicatedFile(ZrFileGroup& replica, const std::wstring& cacheName, const std::wstring& replicaKey,
                         const ZrFileInfo& source);

  // ---- The file channel's reports ----
  void notifyDownloadComplete(const std::wstring& key, std::unique_ptr<ZrFileGroup> group);
  void notifyDownloadFailed(const std::wstring& key, std::unique_ptr<ZrFileGroup> group, bool fatal, int32_t status);
  // Reads the group itself; never fatal.
  void notifyDownloadFailed(const ZrDsId& groupPath, const std::wstring& key, int32_t status);
  void notifyDownloadVersionObsolete(const std::wstring& key, std::unique_ptr<ZrFileGroup> group,
                                     std::unique_ptr<ZrFileInfo> version);

  // ---- State, for the audit and tests ----
  // The active download's version path (empty when none) and priority.
  ZrPath getActiveDownload();
  int64_t getActivePriority();
  // The failed attempts of the version (0 when not retrying).
  int32_t getRetryCount(const ZrDsId& groupPath, const std::wstring& key);
  // The queued entries, front first, as version paths (stale ones included).
  std::vector<ZrPath> getQueuedDownloads();
  // Seconds from a failure to its retry after failures failures.
  static int64_t retryDelaySecs(int32_t failures);

  // ---- Observers of the file channel's reports (tests, diagnostics) ----
  using DownloadFailedObserver = std::function<void(const ZrDsId& groupPath, const std::wstring& key, int32_t status)>;
  DownloadFailedObserver setDownloadFailedObserver(DownloadFailedObserver observer);
  struct DownloadOutcome {
    enum class Kind { kComplete, kFailed, kVersionObsolete };
    Kind kind = Kind::kComplete;
    std::wstring key;
    // The group handed over (null when none was); valid during the call.
    const ZrFileGroup* group = nullptr;
    bool fatal = false;
    int32_t status = 0;
    const ZrFileInfo* version = nullptr;
  };
  using DownloadOutcomeObserver = std::function<void(const DownloadOutcome& outcome)>;
  DownloadOutcomeObserver setDownloadOutcomeObserver(DownloadOutcomeObserver observer);

 private:
  class ZrResumedDlListener;
  class ZrDownloadRetryTask;
  class ZrCacheCleanerTask;

  struct ZrListenerEntry {
    ZrFileRefListener* listener = nullptr;
    uint32_t priority = 0;
    std::wstring cacheName;
  };
  using ListenerList = std::vector<ZrListenerEntry>;

  void setEnabledLocked(bool enabled) ZR_REQUIRES(m_lock);
  void scheduleCleanup(bool first) ZR_REQUIRES(m_lock);
  void runCleanup() ZR_EXCLUDES(m_lock);
  void openStandingQueries() ZR_EXCLUDES(m_lock);
  void resetActiveDownloads() ZR_EXCLUDES(m_lock);
  void triggerResumableDownloads() ZR_EXCLUDES(m_lock);
  void unlinkAndClearCacheState(ZrFileInfo& info);
  int32_t saveGroup(ZrFileGroup& group);
  int32_t readGroup(const ZrDsId& path, std::unique_ptr<ZrFileGroup>& group);

  // The rest of getFileReference once the group was read and its resumable
  // mark saved (info points into group): the tables and the answer.
  bool getFileReferenceLocked(ZrFileRefListener* listener, const ZrDsId& groupPath, std::unique_ptr<ZrFileGroup> group,
                              ZrFileInfo* info, const std::wstring& key, const std::wstring& cacheName,
                              uint32_t priority, int* error, bool override, bool& service) ZR_REQUIRES(m_lock);
  // Runs work without the lock, the version marked busy meanwhile; returns
  // with the lock held again. The marks of one thread nest.
  template <typename Work>
  void outsideLock(const ZrPath& path, Work&& work) ZR_REQUIRES(m_lock);
  // Waits, the lock released meanwhile, until no other thread has the
  // version marked busy.
  void waitWhileBusy(const ZrPath& path) ZR_REQUIRES(m_lock);
  void endBusy(const ZrPath& path) ZR_REQUIRES(m_lock);
  // Posts a reference to the listener; counted tells whether a cache count
  // was taken for it (a reference without one gives none back).
  void deliverReference(ZrFileRefListener* listener, std::unique_ptr<ZrFileGroup> group, const std::wstring& key,
                        bool counted = true) ZR_REQUIRES(m_lock);
  void handleRefRequestViaDownload(uint32_t priority, ZrFileRefListener* listener, ZrFileGroup& group,
                                   const std::wstring& cacheName, const std::wstring& key) ZR_REQUIRES(m_lock);
  // Adds a listener to a version already requested (group is its record,
  // just read), raising the queued download's priority to the listener's.
  bool appendListener(ZrFileRefListener* listener, ZrFileGroup& group, const std::wstring& key,
                      const std::wstring& cacheName, uint32_t priority) ZR_REQUIRES(m_lock);
  void enqueueDownload(const ZrDsId& groupPath, ZrFileGroup& group, const std::wstring& key,
                       const std::wstring& cacheName, uint32_t priority) ZR_REQUIRES(m_lock);
  void notifyRemove(const ZrDsId& groupPath, const std::wstring& key) ZR_REQUIRES(m_lock);
  // Starts queued downloads until one is active or none waits. Takes the
  // lock itself and releases it around each version's read, mark and save.
  void serviceDownloadQueue() ZR_EXCLUDES(m_lock);
  // Marks the version for download into the cache in group and saves it.
  int32_t markForDownload(ZrFileGroup& group, const std::wstring& key, const std::wstring& cacheName)
      ZR_EXCLUDES(m_lock);
  // Whether path is the version being started; it is then noted as ended.
  bool endStarting(const ZrPath& path) ZR_REQUIRES(m_lock);
  bool hasListenersAtPriority(const ZrPath& path, uint32_t priority) ZR_REQUIRES(m_lock);
  void verifyLocalFiles(ZrFileGroup& group);
  // Whether no request, retry or release of the version stands in the way
  // of handing out its cached copy (getCachedFileReference); logs why not.
  bool cachedCopyMayBeUsed(const ZrPath& path) ZR_REQUIRES(m_lock);
  void releaseReservation(const std::wstring& cacheName, const ZrDsId& groupPath, const std::wstring& key)
      ZR_REQUIRES(m_lock);
  // Hands each listener of the downloaded version a reference; the first
  // `counted` of them already have their cache counts.
  void notifyListeners(std::unique_ptr<ZrFileGroup> group, const std::wstring& key, int32_t counted)
      ZR_REQUIRES(m_lock);
  void notifyListenersOfFailure(std::unique_ptr<ZrFileGroup> group, const std::wstring& key) ZR_REQUIRES(m_lock);
  // The requests parked for the version's retry hear its outcome; an
  // answered version leaves the retry queue.
  void notifyRetryListeners(ZrFileGroup& group, const std::wstring& key) ZR_EXCLUDES(m_lock);
  void notifyRetryListenersOfFailure(ZrFileGroup& group, const std::wstring& key) ZR_EXCLUDES(m_lock);
  // A retry whose request was refused: no outcome will come, so the version
  // leaves the retry queue and its parked requests fail (they may ask again).
  void endRefusedRetry(const ZrDsId& groupPath, const std::wstring& key) ZR_EXCLUDES(m_lock);

  void validateActiveDownloadPriority() ZR_REQUIRES(m_lock);
  bool cancelActiveDownload(bool requeue) ZR_REQUIRES(m_lock);
  void scheduleRetry(const ZrDsId& groupPath, const std::wstring& key, const std::wstring& cacheName)
      ZR_REQUIRES(m_lock);

  void handleCompletedDownload(const std::wstring& key, std::unique_ptr<ZrFileGroup> group, int32_t counted)
      ZR_REQUIRES(m_lock);
  // Turns a downloaded version's reservation into its cache entry with
  // `references` counts in one step (a database write); runs without the
  // lock. Gives the counts added: `references`, or none when the version has
  // no cache or does not fit.
  int32_t addToCache(ZrFileGroup& group, const std::wstring& key, int32_t references) ZR_EXCLUDES(m_lock);
  // Whether the queue is to be serviced once the lock is released.
  bool handleFailedDownload(const std::wstring& key, std::unique_ptr<ZrFileGroup> group, bool fatal)
      ZR_REQUIRES(m_lock);
  // Gives up the active slot (if the version holds it) and its reservation.
  void abortedDownloadCleanup(ZrFileGroup& group, const std::wstring& key, ZrFileInfo& info) ZR_REQUIRES(m_lock);
  void tellOutcome(const DownloadOutcome& outcome) ZR_EXCLUDES(m_lock);

  const Options m_options;
  ZrStorageManager& m_storage;
  ZrClock& m_clock;

  ZrMutex m_lock;
  // The versions a thread reads, saves or removes files of without the
  // lock (outsideLock), with how many marks that thread holds on each;
  // m_busyEnded is told when a version is free again.
  struct ZrBusyMark {
    std::thread::id owner;
    int depth = 0;
  };
  std::map<ZrPath, ZrBusyMark> m_busyVersions ZR_GUARDED_BY(m_lock);
  std::condition_variable_any m_busyEnded;
  bool m_enabled ZR_GUARDED_BY(m_lock) = false;
  bool m_started ZR_GUARDED_BY(m_lock) = false;
  int64_t m_intervalSecs ZR_GUARDED_BY(m_lock) = kDefaultIntervalSecs;
  int64_t m_maxTimeSecs ZR_GUARDED_BY(m_lock) = kDefaultMaxTimeSecs;
  std::unique_ptr<ZrDatastoreSession> m_session;
  std::unique_ptr<ZrClientFileTransferFailureReporter> m_reporter;
  // On the session; its caches end in the destructor's body, before the
  // session closes.
  const std::unique_ptr<ZrFileCacheRegistry> m_registry;
  const std::unique_ptr<ZrFileDownloadQueue> m_downloads;
  const std::unique_ptr<ZrFileMover> m_mover;
  std::unique_ptr<ZrResumedDlListener> m_resumedListener ZR_GUARDED_BY(m_lock);
  // The standing queries: removals of cached groups, uploads of versions
  // kept as "Cache pending upload".
  std::unique_ptr<ZrQueryListener> m_removalListener;
  std::unique_ptr<ZrQuery> m_removalQuery ZR_GUARDED_BY(m_lock);
  std::unique_ptr<ZrQueryListener> m_evictListener;
  std::unique_ptr<ZrQuery> m_evictQuery ZR_GUARDED_BY(m_lock);

  std::map<ZrPath, ListenerList> m_listeners ZR_GUARDED_BY(m_lock);
  std::map<ZrPath, ListenerList> m_retryListeners ZR_GUARDED_BY(m_lock);
  std::map<ZrPath, int32_t> m_retryQueue ZR_GUARDED_BY(m_lock);
  // A thread services the download queue; another asked it to go round
  // again.
  bool m_servicing ZR_GUARDED_BY(m_lock) = false;
  bool m_serviceAgain ZR_GUARDED_BY(m_lock) = false;
  // The version the servicing thread is starting without the lock (empty
  // when none), and whether its download was reported ended meanwhile.
  ZrPath m_starting ZR_GUARDED_BY(m_lock);
  bool m_startingEnded ZR_GUARDED_BY(m_lock) = false;

  ZrMutex m_observerLock;
  DownloadFailedObserver m_downloadFailedObserver ZR_GUARDED_BY(m_observerLock);
  DownloadOutcomeObserver m_downloadOutcomeObserver ZR_GUARDED_BY(m_observerLock);

  // Declared last: they end first, so no retry or clean-up outlives the
  // tables.
  std::unique_ptr<ZrTaskGroup> m_retryGroup;
  std::unique_ptr<ZrTaskGroup> m_cleanupGroup;
  std::unique_ptr<ZrDueTaskTimer> m_timer;
};

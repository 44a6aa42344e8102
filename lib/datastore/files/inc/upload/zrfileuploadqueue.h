#pragma once
// ZrFileUploadQueue: decides which file version is hashed and uploaded next.
// It follows one standing query over the local replica
// ("ZrFileUploadQueue::readyToUpload": file groups under no quota mark with
// a version to upload, or with a version locked by the user), turns each
// group the query reports into upload candidates, one per version that has
// a local copy and is not on the server yet, and keeps them in a priority
// queue ordered by the version's "upload_priority". The front version and
// the one behind it are hashed ahead of their upload on a background thread.
// The uploader (the sync manager) registers a ZrUploadListener, asks for the
// next file with getNextFileReadyToUpload and reports each outcome back.
// Every version that enters or leaves the queue is posted as a
// "file_upload_status" event (ZrFileTransferStatusEvent) with the version in
// front of it, so a status view can show the queue in order. Groups marked
// over quota are never queued, and leave the queue when they get the mark.
//
// A version is named by its version path: the group's DsId, "/" and the
// version key. Three one-thread pools serve the queue: "ZrFileUploadQueue"
// (the session's and so the query's notifications, and the upload
// retries), "ZrFileUploadQueue_Background" (one hash at a time) and
// "ZrFileUploadQueue_Notifications" (kept for the status events' handlers).
//
// It starts only when the uploader has a configuration (a predicate the
// caller gives); the query opens at the later of start and enableUploads.
// The queued versions survive a stop; a later start reopens the query.
//
// The uploader reports each upload's end: a completed version is forgotten
// and never queued again in this process, a fatal failure likewise, a
// failure without retry is forgotten (the next query update queues it
// again), and a failure with retry leaves the queue and comes back after
// 2, 4, 8 ... seconds (at most 7200), the stored file being validated before
// every retry from the third failure on (ZrFileInfoValidator): a file gone
// for good turns the retry into a fatal failure, posted as
// "file_upload_refused" (ZrFileUploadRefusedEvent) as the uploader posts a
// fatal answer of the service. Each retry waits on the project clock for
// its own due time, so a short retry never waits behind a long one; the
// retries then run one at a time on the main pool. A stop
// drops the retries not yet run; a later start arms them again, each after
// the delay of its count. Versions that differential sync uploads stay
// buffered but out of the queue until it reports their end. A front whose
// hash failed is never handed out without one (the service would keep
// whatever the file held by the time its bytes went): it is retried as a
// failure with retry is, and hashed anew when it comes back.
//
// Logger "datastore.file_upload_queue".
//
// Thread safety: every operation may be called from any thread except the
// queue's own pools; start and stop are the lifecycle's. The queue lock
// guards the state and is held across the wait for a hash in
// getNextFileReadyToUpload; the hash lock guards the hashes and is taken
// only inside the queue lock, except by the hash task storing its result,
// so a hash finishes while a caller waits for it.
//
// The upload listeners are never called with a lock of the queue held. An
// operation decides under the queue lock what to tell them and appends it to
// the queue's notices; once the lock is released, one thread at a time (the
// first that finds no other delivering) calls the listeners with every
// notice in the order the notices were made, also those that other threads
// appended meanwhile. So the listeners hear of the queue's changes in the
// order they happened, one call at a time, and may call the queue from a
// callback; a notice appended from inside a callback is delivered after that
// callback returns. An operation that returns while another thread delivers
// may return before its own notices reached the listeners.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <memory_resource>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "lifecycle/zrlifecyclelistener.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "task/zrcountdown.h"
#include "upload/zruploadpriorityqueue.h"
#include "util/zrpath.h"

class ZrDatastoreSession;
class ZrDsId;
class ZrFileGroup;
class ZrFileHash;
class ZrFileInfo;
class ZrLogger;
class ZrQuery;
class ZrDueTaskTimer;
class ZrStorageManager;
class ZrTaskGroup;
class ZrTaskManager;
class ZrThreadTaskManager;
class ZrUploadListener;
class ZrUploadQueryListener;

class ZrFileUploadQueue : public ZrLifecycleListener {
 public:
  // The name under which it takes part in the lifecycle, and of its pools.
  static constexpr const wchar_t* kComponentName = L"ZrFileUploadQueue";
  static constexpr const wchar_t* kBackgroundPoolName = L"ZrFileUploadQueue_Background";
  static constexpr const wchar_t* kNotificationsPoolName = L"ZrFileUploadQueue_Notifications";
  static constexpr const wchar_t* kQueryName = L"ZrFileUploadQueue::readyToUpload";

  // Retry delays: 2^(n+1) seconds after n earlier failed attempts, at most
  // kMaxRetryDelaySeconds; validated first from kValidateAfterFailures on.
  static constexpr int64_t kMaxRetryDelaySeconds = 7200;
  static constexpr int32_t kValidateAfterFailures = 2;

  // One upload of the sync status view, as the pre-emption notice names it.
  struct UploadTransfer {
    std::wstring versionKey;
    std::wstring name;
  };

  // Makes a datastore session whose listeners run on the given pool.
  using SessionMaker = std::function<std::unique_ptr<ZrDatastoreSession>(ZrTaskManager* callbacks)>;

  struct Options {
    // Default: a session routed by the process's volume manager.
    SessionMaker makeSession;
    // Whether the uploader has a configuration; start does nothing while it
    // answers false. Unset: the default source below; none installed:
    // never configured.
    std::function<bool()> hasSyncConfiguration;
    // Where the versions' stored files are read for hashing. Default: the
    // process's storage manager.
    ZrStorageManager* storage = nullptr;
    // The sync status view's upload transfers (a copy taken under its own
    // lock; called with the queue lock held). Unset: the default source
    // below; none installed: none.
    std::function<std::vector<UploadTransfer>()> uploadTransfers;
    // The logged-in user's id, -1 while none is known; asked at each start.
    // Default: the process's login manager.
    std::function<int32_t()> userId;
  };

  // The process's queue, made on first use with the defaults; never freed.
  static ZrFileUploadQueue* instance();
  // What a queue made without hasSyncConfiguration asks instead (the
  // process's start-up installs the sync manager's answer); any thread.
  static void setDefaultSyncConfigurationSource(std::function<bool()> source);
  // What a queue made without uploadTransfers asks instead (the process's
  // start-up installs the sync status manager's active uploads); any thread.
  static void setDefaultUploadTransfersSource(std::function<std::vector<UploadTransfer>()> source);

  explicit ZrFileUploadQueue(Options options);
  ZrFileUploadQueue(const ZrFileUploadQueue&) = delete;
  ZrFileUploadQueue& operator=(const ZrFileUploadQueue&) = delete;
  // Stops the queue; frees every buffered file info and hash.
  ~ZrFileUploadQueue() override;

  // ---- Lifecycle ----
  void initialize() override {}
  // Without a configuration logs "Not starting due to lack of sync manager
  // configuration." and stays stopped. Otherwise starts the pools, opens a
  // new session and, when uploads are enabled, the ready query. A start for
  // another user than the last one's first forgets every version the queue
  // kept, with its file info, hash, retry count and outcome.
  void start() override ZR_EXCLUDES(m_queueLock);
  // Closes the query, drops the hash tasks that have not run (each gives
  // back its count, so a later start hands files out again), stops the
  // pools and closes the session.
  void stop() override ZR_EXCLUDES(m_queueLock);
  void cleanup() override {}

  // ---- Called by the uploader ----
  // Appends a listener (not owned; there is no removal).
  void addUploadListener(ZrUploadListener* listener) ZR_EXCLUDES(m_queueLock);
  // The uploader's shared-folder information is complete: opens the ready
  // query once the queue is started (at once when it is).
  void enableUploads() ZR_EXCLUDES(m_queueLock);
  // The sync manager's word that the shared folders are known: uploads may
  // start (enableUploads).
  void setSharedFoldersReady() ZR_EXCLUDES(m_queueLock) { enableUploads(); }
  // The front version: its path, a copy of its hash and of its buffered
  // file info. Waits, with the queue lock held, for every hash in progress
  // and, when the front is not hashed yet, for its hash. A front whose hash
  // failed (its file missing or unreadable) is not handed out: it leaves
  // the queue for a retry, as a failed upload with retry does, and the next
  // one is tried. False when the queue is empty, stopped, or the front's
  // file info is missing. The version handed out stays queued.
  bool getNextFileReadyToUpload(ZrPath& path, std::unique_ptr<ZrFileHash>& hash, std::unique_ptr<ZrFileInfo>& info)
      ZR_EXCLUDES(m_queueLock);
  // Hashes the version that follows the given one, unless it is hashed.
  void scheduleHashForNext(const ZrDsId& groupDsId, const std::wstring& versionKey) ZR_EXCLUDES(m_queueLock);

  // ---- Outcomes, called by the uploader ----
  // The upload succeeded: the version is forgotten and marked completed.
  void handleFileUploadCompletion(const ZrDsId& groupDsId, const std::wstring& versionKey) ZR_EXCLUDES(m_queueLock);
  // The upload failed for good: the version is forgotten and never queued
  // again in this process; its hash goes.
  void handleFatalFileUploadFailure(const ZrDsId& groupDsId, const std::wstring& versionKey) ZR_EXCLUDES(m_queueLock);
  // The upload failed and is retried later (see the file comment); eraseHash
  // (set when the service found the hash wrong) has the version hashed again.
  void handleRequestRetryFileUpload(const ZrDsId& groupDsId, const std::wstring& versionKey, bool eraseHash)
      ZR_EXCLUDES(m_queueLock);
  // The upload failed and is not retried: the version is forgotten.
  void notifyFileUploadFailed(const ZrDsId& groupDsId, const std::wstring& versionKey, bool eraseHash)
      ZR_EXCLUDES(m_queueLock);
  // Differential sync uploads the version: it leaves the queue (its file
  // info stays) until notifyDifferentialUploadComplete. Both work also
  // while the query is closed. Neither calls the listeners.
  void notifyDifferentialUpload(const ZrDsId& groupDsId, const std::wstring& versionKey) ZR_EXCLUDES(m_queueLock);
  // On success the version is marked completed; either way it is forgotten,
  // with its retry count.
  void notifyDifferentialUploadComplete(bool success, const ZrDsId& groupDsId, const std::wstring& versionKey)
      ZR_EXCLUDES(m_queueLock);
  // The version's upload gave way to another file, now at the front: its
  // position is posted again, the queue is unchanged.
  void notifyPreemptedUpload(const ZrPath& versionPath) ZR_EXCLUDES(m_queueLock);
  // The delay of a retry after n earlier failed attempts.
  static int64_t retryDelaySeconds(int32_t failures);

  // ---- Called by the ready query's listener (on the main pool) ----
  void handleUpdate(std::unique_ptr<ZrFileGroup> group) ZR_EXCLUDES(m_queueLock);
  void handleRemove(std::unique_ptr<ZrFileGroup> group) ZR_EXCLUDES(m_queueLock);
  void handleFailTestSpec(std::unique_ptr<ZrFileGroup> group) ZR_EXCLUDES(m_queueLock);

  // ---- State (diagnostics and tests) ----
  bool isStarted() ZR_EXCLUDES(m_queueLock);
  // The ready query is open.
  bool isRunning() ZR_EXCLUDES(m_queueLock);
  size_t queuedCount() ZR_EXCLUDES(m_queueLock);
  // Hash tasks scheduled and not finished.
  int32_t pendingHashCount() { return m_pendingHashes.getCount(); }
  // Whether the version has a hash entry (possibly empty after a failure).
  bool isHashed(const ZrPath& versionPath) ZR_EXCLUDES(m_hashLock);
  bool isQueued(const ZrPath& versionPath) ZR_EXCLUDES(m_queueLock);
  // Whether the version's file info is buffered.
  bool isBuffered(const ZrPath& versionPath) ZR_EXCLUDES(m_queueLock);
  // Failed attempts counted for a retry (0: none).
  int32_t retryCount(const ZrPath& versionPath) ZR_EXCLUDES(m_queueLock);
  bool isCompleted(const ZrPath& versionPath) ZR_EXCLUDES(m_queueLock);
  bool hasFailedFatally(const ZrPath& versionPath) ZR_EXCLUDES(m_queueLock);
  bool isDifferentialUpload(const ZrPath& versionPath) ZR_EXCLUDES(m_queueLock);
  // The version path of a group's version, and its parts back.
  static ZrPath versionPath(const ZrDsId& groupDsId, const std::wstring& versionKey);
  static void splitVersionPath(const ZrPath& versionPath, ZrDsId& groupDsId, std::wstring& versionKey);

 private:
  class ZrFileHashTask;
  friend class ZrFileHashTask;
  class ZrUploadRetryTask;
  friend class ZrUploadRetryTask;
  // A listener call decided under the queue lock (see the file comment).
  struct Notice;
  // Delivers the notices when the scope of an operation ends, after the
  // queue lock it took (declared after this) is released; not when the
  // scope ends by an exception (the notices stay for the next delivery).
  class NoticeDelivery;
  // Hashes a version path text however it is held, so that a look-up needs
  // no copy in the set's pool.
  struct CompletedHash {
    using is_transparent = void;
    size_t operator()(std::wstring_view text) const { return std::hash<std::wstring_view>()(text); }
  };

  // The steps of the operations above; each runs under the queue lock.
  // Whether the queue runs; logs "<operation>: not running" when it does not.
  bool isRunningFor(const wchar_t* operation) ZR_REQUIRES(m_queueLock);
  void readyToUpload() ZR_REQUIRES(m_queueLock);
  // Queues the group's candidates; the uploader's last request of the
  // walk gets the group itself, the others copies.
  void queueFileUploads(std::unique_ptr<ZrFileGroup> group) ZR_REQUIRES(m_queueLock);
  void dequeueFileUploads(ZrFileGroup& group) ZR_REQUIRES(m_queueLock);
  void queueFileInfoForUpload(const ZrDsId& groupDsId, const std::wstring& versionKey, std::unique_ptr<ZrFileInfo> info,
                              std::unique_ptr<ZrFileGroup> group, bool locked) ZR_REQUIRES(m_queueLock);
  // Buffers the version's info and queues it (see enqueue); false, with
  // nothing done, while the queue is not running.
  bool bufferAndEnqueue(const ZrDsId& groupDsId, const std::wstring& versionKey, std::unique_ptr<ZrFileInfo> info,
                        const ZrFileGroup* group, bool locked) ZR_REQUIRES(m_queueLock);
  // Queues a version already buffered: schedules its hash when the queue is
  // nearly empty, pushes it and, with a group, posts its position.
  void enqueue(const ZrPath& path, const ZrDsId& groupDsId, const std::wstring& versionKey, uint32_t priority,
               const ZrFileGroup* group, bool locked) ZR_REQUIRES(m_queueLock);
  void removePrunedVersions(ZrFileGroup& group) ZR_REQUIRES(m_queueLock);
  void queueNotSyncedFile(ZrFileGroup& group) ZR_REQUIRES(m_queueLock);
  void dequeueNotSyncedFile(ZrFileGroup& group) ZR_REQUIRES(m_queueLock);
  void cancelActiveUpload(const ZrPath& path) ZR_REQUIRES(m_queueLock);
  void updatePriority(ZrFileGroup& group, const std::wstring& versionKey) ZR_REQUIRES(m_queueLock);
  void scheduleHash(const ZrPath& path) ZR_REQUIRES(m_queueLock, m_hashLock);
  // Run by the hash task: stores the hash (null when hashing failed) while
  // the version still wants it, and gives back the task's count. A hash
  // that arrives after its version was erased (completed, failed, or asked
  // to be hashed anew) is dropped.
  void storeFileHash(std::unique_ptr<ZrFileHash> hash, const ZrPath& path) ZR_EXCLUDES(m_hashLock);
  bool eraseFileHash(const ZrPath& path) ZR_REQUIRES(m_queueLock) ZR_EXCLUDES(m_hashLock);
  // Whether a hash of the path is still wanted (a running hash task stops
  // once it is not).
  bool isHashWanted(const ZrPath& path) ZR_EXCLUDES(m_hashLock);
  void notifyPositioninQueue(const ZrPath& precedingPath, const ZrPath& path, const ZrDsId& groupDsId,
                             const std::wstring& versionKey, bool locked, const std::wstring& name)
      ZR_REQUIRES(m_queueLock);
  void notifyAdd(const ZrDsId& groupDsId, const std::wstring& name, const std::wstring& versionKey,
                 const ZrPath& precedingPath, int64_t totalSize, bool locked) ZR_REQUIRES(m_queueLock);
  void notifyRemove(const ZrDsId& groupDsId, const std::wstring& versionKey, int64_t totalSize = 0)
      ZR_REQUIRES(m_queueLock);
  // The listener notices: each appended under the queue lock.
  void sendRequestToUpload(std::unique_ptr<ZrFileGroup> group, uint32_t priority) ZR_REQUIRES(m_queueLock);
  void notifyContinueUpload() ZR_REQUIRES(m_queueLock);
  void notifyCancelFileToUpload(const ZrDsId& groupDsId, const std::wstring& versionKey) ZR_REQUIRES(m_queueLock);
  // Calls the listeners with the notices appended so far, unless another
  // thread delivers them (it takes these too).
  void deliverNotices() ZR_EXCLUDES(m_queueLock);
  // At stop: delivers what is queued and waits for another thread's
  // delivery to end (not when called from a listener), so no listener is
  // called once stop has returned; what a failed delivery left is dropped.
  void drainNotices() ZR_EXCLUDES(m_queueLock);
  // Calls the listeners with the notices, in order (no lock held).
  static void tellListeners(std::vector<Notice>& notices, const std::vector<ZrUploadListener*>& listeners);
  // Validates the version when it failed often, then has a retry task put
  // into the main group once its delay has passed.
  // The outcomes above, with the queue lock held.
  void handleFatalFileUploadFailureLocked(const ZrDsId& groupDsId, const std::wstring& versionKey)
      ZR_REQUIRES(m_queueLock);
  void notifyFileUploadFailedLocked(const ZrDsId& groupDsId, const std::wstring& versionKey, bool eraseHash)
      ZR_REQUIRES(m_queueLock);
  void scheduleUploadRetry(const ZrDsId& groupDsId, const std::wstring& versionKey, int32_t failures)
      ZR_REQUIRES(m_queueLock);
  // The front's hash failed: the version leaves the queue, its failure is
  // counted and its retry scheduled, to be hashed anew when it comes back.
  void holdBackUnhashedLocked(const ZrPath& path) ZR_REQUIRES(m_queueLock) ZR_EXCLUDES(m_hashLock);
  // Has the retry task put into the main group once the delay of the
  // failures has passed (no validation).
  void postUploadRetry(const ZrDsId& groupDsId, const std::wstring& versionKey, int32_t failures)
      ZR_REQUIRES(m_queueLock);
  // Forgets every version of the earlier user (start for another user).
  void forgetVersionsLocked() ZR_REQUIRES(m_queueLock) ZR_EXCLUDES(m_hashLock);
  // Run by the retry task: queues the buffered version again.
  void reQueueFailedUpload(const ZrDsId& groupDsId, const std::wstring& versionKey) ZR_EXCLUDES(m_queueLock);

  ZrLogger* const m_log;
  const Options m_options;
  ZrStorageManager* const m_storage;

  // Start and stop one at a time; taken before the queue lock, never under it.
  ZrMutex m_lifecycleLock;
  // Guards what follows except the hashes.
  ZrMutex m_queueLock ZR_ACQUIRED_BEFORE(m_hashLock);
  // Guards m_hashMap.
  ZrMutex m_hashLock;

  std::unique_ptr<ZrDatastoreSession> m_session ZR_GUARDED_BY(m_queueLock);
  std::unique_ptr<ZrQuery> m_query ZR_GUARDED_BY(m_queueLock);
  std::unique_ptr<ZrUploadQueryListener> m_queryListener ZR_GUARDED_BY(m_queueLock);
  // Hash tasks scheduled and not finished (run or dropped).
  ZrCountdown m_pendingHashes;
  // Each pool has one thread and one serial group that owns its tasks. The
  // groups go before the count their hash tasks give back.
  const std::unique_ptr<ZrThreadTaskManager> m_mainPool;
  const std::unique_ptr<ZrThreadTaskManager> m_backgroundPool;
  const std::unique_ptr<ZrThreadTaskManager> m_notificationsPool;
  const std::unique_ptr<ZrTaskGroup> m_mainGroup;
  const std::unique_ptr<ZrTaskGroup> m_backgroundGroup;
  const std::unique_ptr<ZrTaskGroup> m_notificationsGroup;
  // Holds each retry task until its due time on the project clock, then
  // puts it into the main group (watched while started). Declared after
  // the groups, so it ends before them.
  const std::unique_ptr<ZrDueTaskTimer> m_retryTimer;
  bool m_started ZR_GUARDED_BY(m_queueLock) = false;
  bool m_enabled ZR_GUARDED_BY(m_queueLock) = false;
  bool m_running ZR_GUARDED_BY(m_queueLock) = false;
  // The user of the last start whose id was known; -1 before.
  int32_t m_startedUser ZR_GUARDED_BY(m_queueLock) = -1;
  // The buffered file info of every version queued, being uploaded, waiting
  // for a retry or uploaded by differential sync.
  std::map<ZrPath, std::unique_ptr<ZrFileInfo>> m_finfoUploadMap ZR_GUARDED_BY(m_queueLock);
  // Failed attempts by version path (the outcomes' retries).
  std::map<ZrPath, int32_t> m_retryMap ZR_GUARDED_BY(m_queueLock);
  // Group DsId texts listed as not synced.
  std::unordered_set<std::wstring> m_notSyncedFiles ZR_GUARDED_BY(m_queueLock);
  // Version path texts; both only grow while the process runs.
  std::unordered_set<std::wstring> m_fatalFailures ZR_GUARDED_BY(m_queueLock);
  // An entry for every upload, made in step with the burst's short-lived
  // buffers: they come from a pool of their own, packed together, and do
  // not pin pages all over the heap once the burst's memory is free.
  std::pmr::unsynchronized_pool_resource m_completedPool;
  std::pmr::unordered_set<std::pmr::wstring, CompletedHash, std::equal_to<>> m_completedUploads
      ZR_GUARDED_BY(m_queueLock){&m_completedPool};
  ZrUploadPriorityQueue m_uploadQueue ZR_GUARDED_BY(m_queueLock);
  // Null when hashing the version failed.
  std::map<ZrPath, std::unique_ptr<ZrFileHash>> m_hashMap ZR_GUARDED_BY(m_hashLock);
  // Versions with a hash task in flight whose result is still wanted.
  std::set<ZrPath> m_hashesWanted ZR_GUARDED_BY(m_hashLock);
  std::vector<ZrUploadListener*> m_uploadListeners ZR_GUARDED_BY(m_queueLock);
  // Listener calls not made yet, oldest first, and whether a thread is
  // making them.
  std::vector<Notice> m_notices ZR_GUARDED_BY(m_queueLock);
  bool m_delivering ZR_GUARDED_BY(m_queueLock) = false;
  std::thread::id m_deliveringThread ZR_GUARDED_BY(m_queueLock);
  // Signalled when a thread stops delivering (stop waits for it).
  std::condition_variable m_deliveryEnded;
  // Version path texts that differential sync is uploading.
  std::unordered_set<std::wstring> m_diffUploadSet ZR_GUARDED_BY(m_queueLock);
};

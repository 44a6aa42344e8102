#pragma once
// ZrDiffSyncManager: the client side of differential sync. A new version of
// at least kMinimumSize bytes whose previous version the service holds is
// uploaded as an rsync delta against that previous version, through one
// ZrDiffSyncRequest per version saved in the user's bucket:
//  1. requestDiffSync queues the creation of the request (state 1, signature
//     pending); the target version is hashed (Merkle-tree SHA-1) and saved
//     with its hash so the service can check its patch;
//  2. the service stores the signature of the previous version as the
//     request's version "signature" and sets state 2: the manager has it
//     downloaded (through the file cache, getFileReference), makes the delta
//     of the target against it, stores it as the version "delta" with the
//     highest upload priority and sets state 3;
//  3. the service patches and sets 4 (complete) or 5 (failed): the request
//     and its temporary files are removed and the listeners told; a failed
//     version is never offered again in this process, so it goes whole.
// A request left in state 1 or 3 for kRequestTimeoutSeconds (project clock)
// fails, as does one whose signature cannot be downloaded. Progress is
// posted as ZrDiffTransferStatusEvent.
//
// Requests are followed through one standing query over the user's bucket
// (requests with have_local_target and fs set); the query's reports of the
// manager's own saves are dropped by their change value ("clch").
//
// A delta whose generation fails is removed from storage whatever the
// failure, so no half-written delta is left behind, and the failure keeps
// its own message.
//
// Logger "datastore.diff_sync_manager".
//
// Thread safety: every public operation may be called from any thread;
// one lock guards the manager's state. Requests are created and timed out on
// the manager's two-thread pool, query reports arrive on the query
// listener's group, a failed signature download on the file reference
// listener's group, listeners are told on their own groups. Hashing, saves
// and delta generation run without the lock, except inside requestFailed and
// requestCompleted.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "config/zrconfiglistener.h"
#include "config/zrvalidator.h"
#include "dsid/zrdsid.h"
#include "lifecycle/zrlifecyclelistener.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"

class ZrDatastoreSession;
class ZrDiffSyncListener;
class ZrDiffSyncRequest;
class ZrDiffTransferStatusEvent;
class ZrFileGroup;
class ZrFileRefListener;
class ZrQuery;
class ZrQueryListener;
class ZrDueTaskTimer;
class ZrStorageManager;
class ZrTaskGroup;
class ZrTaskManager;
class ZrThreadTaskManager;

class ZrDiffSyncManager : public ZrConfigListener, public ZrValidatorFactory, public ZrLifecycleListener {
 public:
  static constexpr wchar_t kComponentName[] = L"ZrDiffSyncManager";
  static constexpr wchar_t kQueryName[] = L"ZrDiffSyncManager Query";
  static constexpr wchar_t kConfigElement[] = L"diff_sync_manager";
  static constexpr wchar_t kEnabledAttribute[] = L"enabled";
  // Versions smaller than this go whole.
  static constexpr int64_t kMinimumSize = 1048576;
  static constexpr uint32_t kHighestUploadPriority = 2147483647;
  // The signature's download priority: 5/6 of the highest.
  static constexpr uint32_t kSignaturePriority = 1789569705;
  static constexpr wchar_t kSignatureCacheName[] = L"Cache None";
  static constexpr int64_t kRequestTimeoutSeconds = 300;
  // The change value of a completed request: every later report of it is
  // stale. Change values are 64-bit, so the mark is the largest of them.
  static constexpr int64_t kCompletedChangeValue = std::numeric_limits<int64_t>::max();
  static constexpr int kPoolThreads = 2;
  static constexpr int32_t kAgentRole = 4;

  // The transfer status of ZrDiffTransferStatusEvent.
  enum TransferStatus : int32_t {
    kRequested = 1,
    kSignatureDownloading = 2,
    kGeneratingDelta = 3,
    kDeltaUploading = 4,
    kDeltaUploadFinished = 5,
    kTransferComplete = 6,
    kTransferFailed = 7,
  };

  // Asks the file cache for a reference to a version (listener, group path,
  // version key, cache name, priority, resumable, error output, override);
  // true when a reference or an error will be posted to the listener.
  using GetFileReference = std::function<bool(ZrFileRefListener& listener, const ZrDsId& groupPath,
                                              const std::wstring& key, const std::wstring& cacheName, uint32_t priority,
                                              bool resumable, int32_t* error, bool override)>;
  using SessionMaker = std::function<std::unique_ptr<ZrDatastoreSession>(ZrTaskManager* callbacks)>;

  struct Options {
    // Default: a session routed by the process's volume manager.
    SessionMaker makeSession;
    // Default: the process's storage manager.
    ZrStorageManager* storage = nullptr;
    // How the signature is asked for. Default: the process's file cache
    // manager's getFileReference.
    GetFileReference getFileReference;
    // The logged-in user. Default: the login manager's.
    std::function<int32_t()> userId;
    // Where status events go. Default: the platform event manager.
    std::function<void(ZrDiffTransferStatusEvent* event)> postEvent;
    // Whether the query takes only requests fully synced ("fs"), as the
    // sync marks the service's copies. Off only where no sync runs (tests).
    bool requireFullySynced = true;
    // Joins the configuration manager (the process's instance does).
    bool registerForConfiguration = false;
  };

  // The process's manager, made on first use with the defaults.
  static ZrDiffSyncManager* instance();

  explicit ZrDiffSyncManager(Options options);
  ZrDiffSyncManager(const ZrDiffSyncManager&) = delete;
  ZrDiffSyncManager& operator=(const ZrDiffSyncManager&) = delete;
  ~ZrDiffSyncManager() override;

  // Reads <diff_sync_manager enabled="..."/> (missing: disabled).
  void configure(ZrConfigElement* root) override ZR_EXCLUDES(m_lock);
  void setEnabled(bool enabled) ZR_EXCLUDES(m_lock);
  void initialize() override {}
  // Enabled: starts the pool, opens the session and the standing query.
  void start() override ZR_EXCLUDES(m_lock);
  void stop() override {}
  void cleanup() override {}

  bool isEligibleForDifferentialUpload(ZrFileGroup& group, const std::wstring& key) ZR_EXCLUDES(m_lock);
  // Requests whose time limit is running.
  size_t runningTimeLimitCount() ZR_EXCLUDES(m_lock);
  // Takes the version over; the listener is told the outcome. Always true.
  bool requestDiffSync(ZrFileGroup& group, const std::wstring& key, ZrDiffSyncListener* listener) ZR_EXCLUDES(m_lock);
  // Progress of the "signature" download or the "delta" upload of a request.
  void notifyFileTransferProgress(const std::wstring& key, const ZrDsId& request, int64_t done, int64_t total)
      ZR_EXCLUDES(m_lock);

  // ---- The steps, run by the manager's tasks and query (public for them) ----
  void requestDifferentialUpload(const ZrDsId& target, const std::wstring& key) ZR_EXCLUDES(m_lock);
  void notifyRequestUpdated(ZrDiffSyncRequest& request) ZR_EXCLUDES(m_lock);
  void handleRequestTimeout(const ZrDsId& request, uint64_t serial) ZR_EXCLUDES(m_lock);

 private:
  struct TargetInfo {
    ZrDsId targetPath;
    std::wstring targetKey;
    std::wstring displayName;
  };
  class QueryListener;
  class FileRefListener;

  static std::wstring targetKeyOf(const ZrDsId& target, const std::wstring& key);
  // The target group; null when not found (debug2); throws
  // ZrDatastoreException "target lookup failed at " and the id on another
  // failure.
  std::unique_ptr<ZrFileGroup> lookupTarget(const ZrDsId& target);
  bool checksumTarget(ZrDiffSyncRequest& request);
  void updateRequest(ZrDiffSyncRequest& request) ZR_EXCLUDES(m_lock);
  void initTargetInfo(const ZrDiffSyncRequest& request) ZR_EXCLUDES(m_lock);
  void initTargetInfoLocked(const ZrDiffSyncRequest& request) ZR_REQUIRES(m_lock);
  void handleDeltaPending(ZrDiffSyncRequest& request);
  // The signature of the request could not be downloaded: a request still
  // waiting for it fails.
  void signatureDownloadFailed(const ZrDsId& requestId) ZR_EXCLUDES(m_lock);
  void generateDelta(ZrDiffSyncRequest& request);
  void deleteTmpFile(ZrDiffSyncRequest& request, const std::wstring& key);
  void requestCompleted(ZrDiffSyncRequest& request) ZR_EXCLUDES(m_lock);
  void requestFailed(ZrDiffSyncRequest& request) ZR_EXCLUDES(m_lock);
  void requestFailedLocked(ZrDiffSyncRequest& request) ZR_REQUIRES(m_lock);
  void createTimeoutTaskLocked(const ZrDiffSyncRequest& request) ZR_REQUIRES(m_lock);
  void cancelTimeoutTaskLocked(const ZrDsId& request) ZR_REQUIRES(m_lock);
  void notifyListenerLocked(const ZrDsId& target, const std::wstring& key, bool success) ZR_REQUIRES(m_lock);
  void fireStatusEvent(const ZrDsId& request, int32_t status) ZR_EXCLUDES(m_lock);
  void fireStatusEventLocked(const ZrDsId& request, int32_t status) ZR_REQUIRES(m_lock);

  Options m_options;
  ZrStorageManager& m_storage;
  // Plain: what runs under it (datastore reads and removals, storage, the
  // event post) does not call back into the manager; status events and the
  // listeners' completions are posted as tasks.
  ZrMutex m_lock;
  bool m_configured ZR_GUARDED_BY(m_lock) = false;
  bool m_enabled ZR_GUARDED_BY(m_lock) = false;
  bool m_started ZR_GUARDED_BY(m_lock) = false;
  std::map<ZrDsId, TargetInfo> m_targetInfo ZR_GUARDED_BY(m_lock);
  std::set<std::wstring> m_active ZR_GUARDED_BY(m_lock);
  std::set<std::wstring> m_failed ZR_GUARDED_BY(m_lock);
  // Request -> serial of its armed timeout; a timeout whose serial is no
  // longer here was cancelled.
  std::map<ZrDsId, uint64_t> m_timeouts ZR_GUARDED_BY(m_lock);
  uint64_t m_nextTimeoutSerial ZR_GUARDED_BY(m_lock) = 0;
  std::map<std::wstring, std::set<ZrDiffSyncListener*>> m_listeners ZR_GUARDED_BY(m_lock);
  std::map<ZrDsId, int64_t> m_lastChange ZR_GUARDED_BY(m_lock);

  std::unique_ptr<ZrThreadTaskManager> m_pool;
  std::unique_ptr<ZrTaskGroup> m_tasks;
  std::unique_ptr<ZrDueTaskTimer> m_timer;
  std::unique_ptr<ZrDatastoreSession> m_session;
  std::unique_ptr<FileRefListener> m_fileRefListener;
  std::unique_ptr<QueryListener> m_queryListener;
  std::unique_ptr<ZrQuery> m_query;
};

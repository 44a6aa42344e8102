#pragma once
// ZrClientFileQuotaManager: decides when a file whose upload the service
// refused for quota is tried again. The file channel reports such a file
// (notifyFileOverQuota) and the manager marks its file group so that the
// sync stops pushing it:
//  - a file of the logged-in user's own bucket gets "over_quota"; the marks
//    are cleared, first come first served, for as many files as fit into the
//    quota left whenever the quota grows (at once) or the committed and
//    pending usage shrinks (once, 5 s after the last such change);
//  - a file of a folder shared from another bucket gets "shrf_over_quota";
//    its owner's quota cannot be watched, so the mark is cleared by a retry
//    600 s after it was set (at once for the files already marked at start).
// Clearing a mark saves the group, which makes the sync upload it again.
//
// The manager watches the user's quota record (ZrResourceMetrics at the
// working DsId of the user's bucket + "/quota") and the marked shared-folder
// files through two standing queries of its own session, opened with an
// internal token (user 0, superuser role, agent "ZrClientFileQuotaManager").
// Its work runs on its own one-thread pool "ZrClientFileQuotaManager", in a
// serial recalculation group and a serial retry group; delays are measured
// on the clock given (ZrClock), so a manual clock moves them.
//
// It starts only when the sync is configured: by default when the last
// configuration delivered held a "sync_manager" element.
//
// Thread safety: every operation may be called from any thread. One
// lock guards the state; the recalculation holds it across its
// blocking query. start blocks until the quota query has delivered its
// first results (or failed). start and stop must not be called from the
// manager's own pool.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "config/zrconfiglistener.h"
#include "config/zrvalidator.h"
#include "dsid/zrdsid.h"
#include "lifecycle/zrlifecyclelistener.h"
#include "login/zrauthtoken.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "util/zrclock.h"

class ZrClientFileQuotaListener;
class ZrDatastoreSession;
class ZrLogger;
class ZrQuery;
class ZrRecord;
class ZrResourceMetrics;
class ZrSharedFolderOverQuotaFilesListener;
class ZrDueTaskTimer;
class ZrTaskGroup;
class ZrTaskManager;
class ZrThreadTaskManager;

class ZrClientFileQuotaManager : public ZrConfigListener, public ZrValidatorFactory, public ZrLifecycleListener {
 public:
  // The name under which it takes part in configuration and lifecycle, and
  // the name of its pool and its token's agent.
  static constexpr const wchar_t* kComponentName = L"ZrClientFileQuotaManager";
  // The configuration element whose presence says the sync is configured.
  static constexpr const wchar_t* kSyncManagerElement = L"sync_manager";
  // The over-quota count when it is not known.
  static constexpr int32_t kUnknownCount = -1;
  // A count that reaches this becomes unknown.
  static constexpr int32_t kCountLimit = 1000000;
  // Delay of the recalculation after the usage shrank, and of a shared
  // folder file's retry once the files marked at start were retried.
  static constexpr int64_t kRecalculationDelaySeconds = 5;
  static constexpr int64_t kSharedRetryDelaySeconds = 600;

  // Makes a datastore session whose listeners run on the given pool.
  using SessionMaker = std::function<std::unique_ptr<ZrDatastoreSession>(ZrTaskManager* callbacks)>;

  struct Options {
    // Default: a session routed by the process's volume manager.
    SessionMaker makeSession;
    // The logged-in user's bucket. Default: the DsId manager's login bucket.
    std::function<int32_t()> loginBucket;
    // Whether the sync is configured. Default: the last configuration
    // delivered held a "sync_manager" element.
    std::function<bool()> isSyncConfigured;
    // Default: the clock current at construction.
    ZrClock* clock = nullptr;
    // Join the configuration manager's listeners.
    bool registerForConfiguration = false;
  };

  // The process's manager, created (and registered for configuration) on
  // first use with the defaults; never destroyed.
  static ZrClientFileQuotaManager* instance();

  explicit ZrClientFileQuotaManager(Options options);
  ZrClientFileQuotaManager(const ZrClientFileQuotaManager&) = delete;
  ZrClientFileQuotaManager& operator=(const ZrClientFileQuotaManager&) = delete;
  // Stops the manager.
  ~ZrClientFileQuotaManager() override;

  // Notes whether root holds a "sync_manager" element.
  void configure(ZrConfigElement* root) override;
  void reconfigure(ZrConfigElement* root) override { configure(root); }

  void initialize() override {}
  // Without sync configuration nothing happens. Otherwise starts the pool
  // and the groups, opens the session and both queries, and waits for the
  // quota query's first results.
  void start() override ZR_EXCLUDES(m_lock);
  // Closes the queries and the session and stops the groups (queued tasks
  // are dropped) and the pool.
  void stop() override ZR_EXCLUDES(m_lock);
  void cleanup() override {}

  // The service refused the upload of the file group at the DsId for quota:
  // marks it (see the file comment).
  void notifyFileOverQuota(const ZrDsId& fileGroupDsId) ZR_EXCLUDES(m_lock);
  // The quota record as the quota query delivered it.
  void notifyQuotaUpdated(std::unique_ptr<ZrResourceMetrics> metrics) ZR_EXCLUDES(m_lock);

  // ---- State (diagnostics and tests) ----
  bool isStarted() ZR_EXCLUDES(m_lock);
  // Own-bucket files marked, kUnknownCount when not known.
  int32_t getOverQuotaCount() ZR_EXCLUDES(m_lock);
  // 0 until the shared query's first results were complete, then 600.
  int64_t getSharedRetryDelaySeconds() ZR_EXCLUDES(m_lock);
  // Recalculations and retries waiting for their time or queued to run.
  size_t pendingRecalculationCount() ZR_EXCLUDES(m_lock);
  size_t pendingRetryCount() ZR_EXCLUDES(m_lock);

 private:
  class OwnBucketQuotaRecalculationTask;
  class SharedFolderUploadRetryTask;
  friend class ZrClientFileQuotaListener;
  friend class ZrSharedFolderOverQuotaFilesListener;

  // The steps of the file comment; each runs under the lock.
  void recalculateOwnBucket() ZR_EXCLUDES(m_lock);
  void recalculateOwnBucketLocked() ZR_REQUIRES(m_lock);
  void scheduleRecalculationLocked() ZR_REQUIRES(m_lock);
  void scheduleSharedFolderUploadRetry(const ZrDsId& fileGroupDsId) ZR_EXCLUDES(m_lock);
  void sharedQueryInitComplete() ZR_EXCLUDES(m_lock);
  void triggerSharedFolderUpload(const ZrDsId& fileGroupDsId) ZR_EXCLUDES(m_lock);
  void markOwnBucketFileLocked(const ZrDsId& fileGroupDsId, ZrRecord& group) ZR_REQUIRES(m_lock);
  void markSharedFolderFileLocked(const ZrDsId& fileGroupDsId, ZrRecord& group) ZR_REQUIRES(m_lock);
  // Opens the quota query and the shared query through the session.
  void openQueriesLocked() ZR_REQUIRES(m_lock);
  ZrDsId ownBucketDsId() const;
  ZrDsId quotaDsId() const;

  ZrLogger* const m_log;
  const Options m_options;
  ZrClock& m_clock;

  // Guards what follows. The recalculation runs under it from the quota
  // change that triggers it (the ...Locked steps).
  ZrMutex m_lock;
  // The last configuration held "sync_manager".
  bool m_syncConfigured ZR_GUARDED_BY(m_lock) = false;
  bool m_started ZR_GUARDED_BY(m_lock) = false;
  const std::unique_ptr<ZrThreadTaskManager> m_pool;
  const std::unique_ptr<ZrTaskGroup> m_recalculationGroup;
  const std::unique_ptr<ZrTaskGroup> m_retryGroup;
  // Holds delayed tasks until the clock reaches their time.
  const std::unique_ptr<ZrDueTaskTimer> m_timer;
  ZrAuthToken m_token ZR_GUARDED_BY(m_lock);
  std::unique_ptr<ZrDatastoreSession> m_session ZR_GUARDED_BY(m_lock);
  std::unique_ptr<ZrClientFileQuotaListener> m_quotaListener ZR_GUARDED_BY(m_lock);
  std::unique_ptr<ZrQuery> m_quotaQuery ZR_GUARDED_BY(m_lock);
  std::unique_ptr<ZrResourceMetrics> m_metrics ZR_GUARDED_BY(m_lock);
  std::unique_ptr<ZrSharedFolderOverQuotaFilesListener> m_sharedListener ZR_GUARDED_BY(m_lock);
  std::unique_ptr<ZrQuery> m_sharedQuery ZR_GUARDED_BY(m_lock);
  int32_t m_overQuotaCount ZR_GUARDED_BY(m_lock) = kUnknownCount;
  int64_t m_sharedRetryDelaySeconds ZR_GUARDED_BY(m_lock) = 0;
};

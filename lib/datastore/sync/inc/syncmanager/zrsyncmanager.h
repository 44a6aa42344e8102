#pragma once
// ZrSyncManager: the client side of replication between the local replica
// (the local volume mounted at "/") and the service. It holds the sync
// server's address, the remote volume and the sessions on both sides, its
// named one-thread pools and their task groups, and one sync set per bucket
// it syncs (the user's own, an optional public bucket, and one per bucket
// from which folders are shared with the user, ZrSyncManagerShares).
// Before anything syncs, it compares this replica's client sync counter
// with the service's counter for this computer: a replica that is behind the
// service (restored or copied from elsewhere) never syncs in this process.
// It restarts a path after trouble (the whole manager for the user's working
// path, else that path's sync set), at most one restart per path at a time,
// and reacts to its channels opening and closing and to password changes
// (ZrSyncManagerRestarts).
//
// File contents move over two file channels of the manager's own, made on
// demand and closed after kIdleChannelSeconds without work: uploads one
// version at a time in the upload queue's order (a new front pre-empts the
// running one; ZrSyncManagerUploads), downloads one request per version the
// syncers ask for (ZrSyncManagerDownloads). The channels' life (connect,
// close, idle time-out, deletion once closed) is the manager's.
//
// The manager keeps its configuration, lifecycle, sessions, pools, sync sets
// and status, and owns the four helpers named above; it forwards its
// listener and host calls to them. The helpers keep their state under the
// manager's locks and reach its members as friends.
//
// The process has one (instance()), driven by the lifecycle manager, the
// configuration manager, the login manager and the client SDK; tests build
// their own with Options.
//
// Thread safety: every public operation may be called from any thread.
// Lock order: m_syncSetLock, then m_lock, then a sync set's lock. No lock is
// held while a sync set is started or stopped, while a session is closed,
// while a task group is drained or while the service's counter is awaited.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "config/zrconfiglistener.h"
#include "config/zrvalidator.h"
#include "dsid/zrdsid.h"
#include "event/zrsyncstatus.h"
#include "filechannel/zrfileuploadoutcomelistener.h"
#include "lifecycle/zrlifecyclelistener.h"
#include "login/zrauthtoken.h"
#include "login/zrlogininfo.h"
#include "login/zrloginstatusupdatelistener.h"
#include "net/zrserveraddress.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "syncmanager/zrsynchost.h"
#include "upload/zruploadlistener.h"

class ZrAuditDump;
class ZrBucketSyncEvent;
class ZrChannelStatusListener;
class ZrClientFailureReportSaver;
class ZrClientFailureSummaryReporter;
class ZrClientFileTransferFailureReporter;
class ZrClosedChannelDeleter;
class ZrConfigElement;
class ZrDatastoreObject;
class ZrDatastoreSession;
class ZrDiffSyncListener;
class ZrDiffSyncManager;
class ZrFileChannel;
class ZrFileUploadQueue;
class ZrLocalVolume;
class ZrLogger;
class ZrLoginManager;
class ZrPlatformEvent;
class ZrRecord;
class ZrRemoteVolume;
class ZrSyncManagerDownloads;
class ZrSyncManagerRestarts;
class ZrSyncManagerShares;
class ZrSyncManagerUploads;
class ZrSyncSet;
class ZrTaskGroup;
class ZrTaskManager;
class ZrTestOp;
class ZrThreadTaskManager;
class ZrVolume;
class ZrVolumeManager;
class ZrWeakHandle;

class ZrSyncManager : public ZrConfigListener,
                      public ZrValidatorFactory,
                      public ZrLoginStatusUpdateListener,
                      public ZrUploadListener,
                      public ZrFileUploadOutcomeListener,
                      public ZrSyncHost {
 public:
  static constexpr wchar_t kComponentName[] = L"ZrSyncManager";
  static constexpr wchar_t kAgentName[] = L"syncManager";
  static constexpr int32_t kNoPublicBucket = -1;
  // The role bit of the sync manager's token.
  static constexpr int32_t kSyncManagerRole = 4;

  static constexpr wchar_t kTaskPoolName[] = L"ZrSyncManager";
  static constexpr wchar_t kRemoteBackgroundPoolName[] = L"ZrSyncManager_Remote_Background";
  static constexpr wchar_t kRestartPoolName[] = L"ZrSyncManager_Restart";
  static constexpr wchar_t kBackgroundPoolName[] = L"ZrSyncManager_Background";
  static constexpr wchar_t kExecQueryPoolName[] = L"ZrSyncManager_execQuery";
  static constexpr wchar_t kDownloadReporterName[] = L"SyncDownloadReporter";

  // Configuration.
  static constexpr wchar_t kPublicBucketElement[] = L"public_bucket";
  static constexpr wchar_t kSyncManagerElement[] = L"sync_manager";
  static constexpr wchar_t kSyncServerElement[] = L"sync_server";

  // Restarts after a lost channel or an undecided counter check.
  static constexpr uint32_t kWorkingPathRestartSeconds = 10;
  // The longest wait for the service's sync counter.
  static constexpr std::chrono::seconds kServerCounterWait{10};
  // A file channel without work is closed after this long.
  static constexpr uint32_t kIdleChannelSeconds = 120;

  // Push statuses of an upload's end. Completed and hash-match end it well;
  // the others fail it: quota is never retried, retry and bad hash are
  // retried on a fresh channel (a bad hash has the version hashed again),
  // any other status is fatal for the user's own bucket.
  static constexpr int32_t kPushCompleted = 0;
  static constexpr int32_t kPushQuotaExceeded = 1;
  static constexpr int32_t kPushRetry = 4;
  static constexpr int32_t kPushHashMatch = 6;
  static constexpr int32_t kPushBadHash = 7;
  static constexpr wchar_t kUploadReporterName[] = L"upload";

  // Event flags of the "sync" event.
  static constexpr uint32_t kStatusRefresh = 0;
  static constexpr uint32_t kStatusConnectionChanged = 64;

  // The login status that tells the login manager sync is not allowed.
  static constexpr int32_t kSyncNotAllowedLoginStatus = 12;
  // The login status of a changed password.
  static constexpr int32_t kPasswordChangedLoginStatus = 2;

  // A channel's states the manager acts on (as ZrMessageChannel's).
  static constexpr int32_t kChannelOpen = 5;
  static constexpr int32_t kChannelClosed = 6;

  // Makes the sync set of a bucket path (the bucket's working DsId).
  using SyncSetFactory = std::function<std::unique_ptr<ZrSyncSet>(ZrSyncHost*, const ZrDsId& path, uint32_t volumeId,
                                                                  bool isPublic, bool isMain)>;
  // Increments the service's counter at the path when it holds expected;
  // gives the new value, 0 on failure.
  using ServerCounterIncrement = std::function<int64_t(const ZrDsId& counter, int64_t expected)>;

  struct Options {
    // Join the configuration manager's listeners.
    bool registerForConfiguration = false;
    // Null: the process's.
    ZrLoginManager* loginManager = nullptr;
    ZrVolumeManager* volumeManager = nullptr;
    // Runs restarts, the stop task and channel notifications; null: the
    // manager's own one-thread pool "ZrSyncManager_Restart".
    ZrTaskManager* restartTaskManager = nullptr;
    // The volume the sessions on the service use (not owned); null: a
    // remote volume with one channel to the sync server, made by start.
    ZrVolume* serviceVolume = nullptr;
    // Null: through a ZrIncrCounterIfEqualChannel to the sync server.
    ServerCounterIncrement incrServerCounterIfEqual;
    std::chrono::milliseconds serverCounterWait = kServerCounterWait;
    // Null: the process's upload queue (joined by lifecycleStart).
    ZrFileUploadQueue* uploadQueue = nullptr;
    // Null: the process's differential sync manager.
    ZrDiffSyncManager* diffSyncManager = nullptr;
    // Runs the channels' idle time-outs; null: the "ZrSyncManager" pool.
    ZrTaskManager* idleTaskManager = nullptr;
    // Connects a new file channel to the sync server. Default: the
    // channel's own connect, without automatic reconnection (a lost channel
    // restarts the manager).
    std::function<void(ZrFileChannel& channel, const ZrServerAddress& address)> connectFileChannel;
    // Makes the reporter of failed uploads. Default: one named "upload",
    // wired to the shared report parts (makeFileTransferFailureReporter).
    std::function<std::unique_ptr<ZrClientFileTransferFailureReporter>()> makeUploadFailureReporter;
  };

  // The parts a transfer failure reporter shares with its kind.
  struct FailureReporterParts {
    std::shared_ptr<ZrClientFailureReportSaver> saver;
    std::shared_ptr<ZrClientFailureSummaryReporter> summaryReporter;
  };
  // A report saver and a summary reporter on the pool.
  static FailureReporterParts makeFailureReporterParts(ZrTaskManager* pool);
  // A transfer failure reporter named name, bound to the configurator, the
  // parts' saver, the report deleter and the parts' summary reporter.
  static std::unique_ptr<ZrClientFileTransferFailureReporter> makeFileTransferFailureReporter(
      const std::wstring& name, const FailureReporterParts& parts);

  // The process's sync manager, created (and registered for configuration)
  // on first use; never destroyed.
  static ZrSyncManager* instance();

  ZrSyncManager();
  explicit ZrSyncManager(Options options);
  ZrSyncManager(const ZrSyncManager&) = delete;
  ZrSyncManager& operator=(const ZrSyncManager&) = delete;
  // Stops what still runs; tests only (the process's is never destroyed).
  ~ZrSyncManager() override;

  // ---- Configuration ----
  void configure(ZrConfigElement* root) override ZR_EXCLUDES(m_lock);
  // The client SDK's public bucket; ignored when configuration named one.
  void setPublicBucketId(int32_t bucketId) ZR_EXCLUDES(m_lock);
  // The client SDK's configuration of the sync server.
  void setServerAddress(const ZrServerAddress& address) ZR_EXCLUDES(m_lock);
  void setSyncSetFactory(SyncSetFactory factory) ZR_EXCLUDES(m_lock);

  // ---- Lifecycle ----
  // What the lifecycle manager drives: its start is lifecycleStart, its stop
  // lifecycleStop (a member, since start and stop here are replication's).
  ZrLifecycleListener* getLifecycleListener();
  void lifecycleStart() ZR_EXCLUDES(m_syncSetLock, m_lock);
  void lifecycleStop() ZR_EXCLUDES(m_syncSetLock, m_lock);

  // Brings replication up / down; a second call does nothing.
  void start() ZR_EXCLUDES(m_syncSetLock, m_lock);
  void stop() ZR_EXCLUDES(m_syncSetLock, m_lock);

  // The client's sync waits for manualStart; the request (and a manual
  // start made) ends with the client, at lifecycleStop.
  void requestManualStart() ZR_EXCLUDES(m_lock);
  void manualStart() ZR_EXCLUDES(m_syncSetLock, m_lock);

  void addSyncPath(const ZrDsId& path, bool isPublic, bool isMain) ZR_EXCLUDES(m_syncSetLock, m_lock);
  void addPublicBucketSyncer() ZR_EXCLUDES(m_syncSetLock, m_lock);

  void fireSyncStatusEvent(uint32_t flags) ZR_EXCLUDES(m_lock);
  // The same, with the lock held.
  void fireSyncStatusEventLocked(uint32_t flags) ZR_REQUIRES(m_lock);
  // Posts fireSyncStatusEvent(0) on the status group, so that a listener
  // that has just joined learns the current status without waiting for a
  // change. Never waits; dropped while the group is stopped.
  void postSyncStatusRefresh();

  // ---- Sync-index predicates (no lock) ----
  bool isMetaSyncRequired(const ZrRecord& record);
  bool isFileSyncRequired(const ZrRecord& record);
  bool isTransferPending(const ZrRecord& record);

  void performAudit(ZrAuditDump& dump) ZR_EXCLUDES(m_lock);

  // ---- Sync counters, restarts, triggers (ZrSyncManagerRestarts) ----
  void restartWithDelay(const ZrDsId& path, uint32_t delaySeconds) override ZR_EXCLUDES(m_lock);
  void restartWorkingPath() ZR_EXCLUDES(m_lock);
  void loginStatus(int32_t status) override { loginStatusUpdate(status); }
  void loginStatusUpdate(int32_t status) ZR_EXCLUDES(m_lock);
  void channelStatusChanged(int32_t state) ZR_EXCLUDES(m_syncSetLock, m_lock);

  // ---- Uploads (ZrSyncManagerUploads) ----
  // The upload queue's ZrUploadListener: each posts its task on the main
  // group while the manager is configured, and never waits.
  void uploadRequested(std::unique_ptr<ZrFileGroup> group, const uint32_t priority) override;
  void continueUpload() override;
  void cancelFileToUpload(const ZrDsId& groupDsId, const std::wstring& versionKey) override;
  // The upload channel's outcomes: post their tasks on the main group.
  void uploadCompleted(const ZrDsId& groupPath, const std::wstring& key, ZrFileChannel* channel) override;
  void uploadFailed(const std::wstring& key, const ZrDsId& groupPath, int32_t code, ZrFileChannel* channel) override;

  // An idle time-out of the channel came due (on its idle group). The
  // handle is the channel's existence handle: the channel is compared with
  // the current ones only while it is alive.
  void closeIdleFileChannel(ZrFileChannel* channel, const ZrWeakHandle& channelHandle) ZR_EXCLUDES(m_lock);

  // A version's path id (the group's DsId, "/", the key) and its parts.
  static ZrDsId pathIdOf(const ZrDsId& groupDsId, const std::wstring& key);
  static void splitPathId(const ZrDsId& pathId, ZrDsId& groupDsId, std::wstring& key);

  // ---- ZrSyncHost ----
  ZrDatastoreSession* getLocalSession() override ZR_EXCLUDES(m_lock);
  ZrDatastoreSession* getRemoteSession() override ZR_EXCLUDES(m_lock);
  ZrTaskManager* getTaskManager() override;
  ZrTaskManager* getBackgroundTaskManager() override;
  uint32_t getVolumeId() override ZR_EXCLUDES(m_lock);
  int32_t getUserBucketId() override;
  void postSyncSharedFolders(const ZrDsId& path) override ZR_EXCLUDES(m_lock);
  void reportSyncDownloadFailure(std::unique_ptr<ZrClientSyncDownloadFailure> failure) override ZR_EXCLUDES(m_lock);
  void handleDownloadRequest(std::unique_ptr<ZrFileGroup> group) override;
  void cancelDownload(const ZrFileGroup& group) override;
  ZrDatastoreSession* getRemoteBackgroundSession() override ZR_EXCLUDES(m_lock);
  void removeAllObjects(const ZrDsId& path) override;
  bool removeFolderObjects(const ZrDsId& folder, uint32_t saveFlags, uint32_t deleteFlags, const std::set<ZrDsId>& keep,
                           uint32_t depth) override;
  bool setShareInfoSyncStatus(const ZrDsId& folder, int32_t value) override;

  // ---- Shared folders (ZrSyncManagerShares) ----
  // Removal flags the shared-folder removals pass to the volume.
  static constexpr uint32_t kRemoveSaveFlags = 80;
  static constexpr uint32_t kRemoveDeleteFlags = 1;
  // Deeper folder trees are not removed.
  static constexpr uint32_t kMaxRemovalDepth = 100;
  // The "filefolder" permission bit of an active share.
  static constexpr uint32_t kShareActiveMask = 1;
  // Save flags of a received-share record's status reset.
  static constexpr uint32_t kShareInfoResetSaveFlags = 2;
  static constexpr uint32_t kShareInfoQueryNotifyMask = 3;
  // The change id that the resync-metadata action writes.
  static constexpr int64_t kResetChid = 1;
  static constexpr uint32_t kChidResetSaveFlags = 2;

  // A received-share record was added or changed.
  void handleShareInfoUpdate(std::unique_ptr<ZrDatastoreObject> object) ZR_EXCLUDES(m_syncSetLock, m_lock);
  // The share query's first pass is over.
  void handleShareInfoUpdatesComplete() ZR_EXCLUDES(m_syncSetLock, m_lock);
  // A bucket's sync state changed (its initial downloads may be complete).
  void notifySyncSetSyncStatusChange(const ZrBucketSyncEvent& event) ZR_EXCLUDES(m_syncSetLock, m_lock);
  // The user's resync-metadata action (run on the restart pool): stops the
  // manager, sets every sync change-id record of the shared buckets and of
  // the user's own bucket that holds a change id back to 1, and starts it
  // again.
  void resetSyncChids() ZR_EXCLUDES(m_syncSetLock, m_lock);
  bool isShareInfoComplete() ZR_EXCLUDES(m_lock);
  std::vector<ZrDsId> getPendingSharedFolders() ZR_EXCLUDES(m_lock);

  // ---- Getters ----
  ZrDatastoreSession* getRestartSession() ZR_EXCLUDES(m_lock);
  ZrDatastoreSession* getExecQuerySession() ZR_EXCLUDES(m_lock);
  ZrTaskManager* getRemoteBackgroundTaskManager();
  ZrTaskManager* getExecQueryTaskManager();
  ZrTaskManager* getRestartTaskManager() { return m_restartTaskManager; }
  ZrServerAddress getServerAddress() ZR_EXCLUDES(m_lock);
  ZrAuthToken getAuthToken() const { return m_authToken; }
  bool isConfigured() ZR_EXCLUDES(m_lock);
  bool isRunning() ZR_EXCLUDES(m_lock);
  bool isConnected() ZR_EXCLUDES(m_lock);
  bool isSyncAllowed() ZR_EXCLUDES(m_lock);
  bool areCountersChecked() ZR_EXCLUDES(m_lock);
  int32_t getPublicBucketId() ZR_EXCLUDES(m_lock);
  ZrDsId getPublicBucketPath() ZR_EXCLUDES(m_lock);
  ZrSyncStatus getSyncStatus() ZR_EXCLUDES(m_lock);
  std::map<int32_t, bool> getBucketSynced() ZR_EXCLUDES(m_lock);
  bool isRestartScheduled(const ZrDsId& path) ZR_EXCLUDES(m_lock);
  // The set of the bucket; null when none. Valid until the manager stops
  // (shared-folder sets) or goes.
  ZrSyncSet* findSyncSet(int32_t bucketId) ZR_EXCLUDES(m_syncSetLock);
  size_t syncSetCount() ZR_EXCLUDES(m_syncSetLock);
  // The logged-in user's working DsId; empty while no user is known.
  ZrDsId getWorkingPath();
  // Transfer state (diagnostics and tests).
  ZrDsId getActiveUpload() ZR_EXCLUDES(m_lock);
  uint32_t getActivePriority() ZR_EXCLUDES(m_lock);
  std::set<ZrDsId> getDownloadSet() ZR_EXCLUDES(m_lock);
  // The current channels; null when none. Valid while on the manager's
  // pool, or until the next channel change.
  ZrFileChannel* getUploadChannel() ZR_EXCLUDES(m_lock);
  ZrFileChannel* getDownloadChannel() ZR_EXCLUDES(m_lock);
  ZrClientFileTransferFailureReporter* getUploadFailureReporter();

 private:
  friend class ZrSyncManagerDownloads;
  friend class ZrSyncManagerRestarts;
  friend class ZrSyncManagerShares;
  friend class ZrSyncManagerUploads;

  class ChannelListener;
  class DiffSyncListener;
  class Lifecycle;
  struct Sessions;

  bool isWorkingPath(const ZrDsId& path);
  void setPublicBucketPath() ZR_REQUIRES(m_lock);
  std::shared_ptr<ZrDatastoreSession> localSession() ZR_EXCLUDES(m_lock);
  std::shared_ptr<ZrDatastoreSession> remoteSession() ZR_EXCLUDES(m_lock);
  std::shared_ptr<ZrDatastoreSession> execQuerySession() ZR_EXCLUDES(m_lock);
  // The restart session; null while stopped.
  ZrDatastoreSession* restartSessionLocked() ZR_REQUIRES(m_lock);

  // The nested listeners as their interfaces (defined in zrsyncmanager.cpp).
  ZrChannelStatusListener* channelStatusListener();
  ZrDiffSyncListener* diffSyncListener();

  // ---- Channel life ----
  // Puts a new connecting channel into the slot (freeing a different one
  // that was there).
  void connectFileChannel(std::unique_ptr<ZrFileChannel>& slot) ZR_REQUIRES(m_lock);
  // Closes a channel already taken out of its slot: the close runs on the
  // main group, the deletion once the channel's close is finished
  // (ZrClosedChannelDeleter).
  void disconnectFileChannel(std::unique_ptr<ZrFileChannel> channel) ZR_REQUIRES(m_lock);
  // Replaces the channel of the slot by a fresh one (stops its transfers).
  void replaceFileChannel(std::unique_ptr<ZrFileChannel>& slot) ZR_REQUIRES(m_lock);
  void closeFileChannel(std::unique_ptr<ZrFileChannel> channel);
  void scheduleIdleTimeout(ZrTaskGroup& group, ZrFileChannel* channel) ZR_REQUIRES(m_lock);
  void postPlatformEvent(ZrPlatformEvent* event);

  ZrLogger* const m_log;
  const Options m_options;
  ZrLoginManager* const m_loginManager;
  ZrVolumeManager* const m_volumeManager;
  ZrAuthToken m_authToken;

  // The pools; the restart pool is the manager's own unless the options
  // gave one.
  const std::unique_ptr<ZrThreadTaskManager> m_taskManager;
  const std::unique_ptr<ZrThreadTaskManager> m_remoteBackgroundTaskManager;
  const std::unique_ptr<ZrThreadTaskManager> m_ownRestartTaskManager;
  ZrTaskManager* const m_restartTaskManager;
  const std::unique_ptr<ZrThreadTaskManager> m_backgroundTaskManager;
  const std::unique_ptr<ZrThreadTaskManager> m_execQueryTaskManager;

  const std::unique_ptr<ZrTaskGroup> m_taskGroup;
  const std::unique_ptr<ZrTaskGroup> m_deallocGroup;
  // Deletes closed file channels; its later looks run on m_deallocGroup.
  const std::unique_ptr<ZrClosedChannelDeleter> m_closedChannels;
  const std::unique_ptr<ZrTaskGroup> m_restartGroup;
  const std::unique_ptr<ZrTaskGroup> m_statusGroup;
  const std::unique_ptr<ZrTaskGroup> m_backgroundGroup;

  // Built by the sync-index test builders once they are wired; null now.
  std::unique_ptr<ZrTestOp> m_metaSyncTest;
  std::unique_ptr<ZrTestOp> m_fileSyncTest;
  std::unique_ptr<ZrTestOp> m_pendingTransferTest;

  std::unique_ptr<ChannelListener> m_channelListener;
  const std::unique_ptr<Lifecycle> m_lifecycle;
  ZrFileUploadQueue* const m_uploadQueue;
  ZrDiffSyncManager* const m_diffSyncManager;
  std::unique_ptr<DiffSyncListener> m_diffSyncListener;
  // m_configured for the listener entry points, which are called under the
  // channels' locks (and from the upload queue's delivery of its notices) and
  // so never take m_lock.
  std::atomic<bool> m_acceptsTransfers{false};

  // Serialises start, stop, addSyncPath and the restart halves. Recursive:
  // a restart of the working path runs stop and start under it.
  ZrRecursiveMutex m_syncSetLock;
  // Shared: a set used without the lock (to start or stop it) outlives its
  // removal from the map (shared-folder sets go at each stop).
  std::map<int32_t, std::shared_ptr<ZrSyncSet>> m_syncSets ZR_GUARDED_BY(m_syncSetLock);

  // Recursive: fireSyncStatusEvent and restartWithDelay take it again when
  // start, stop or the connected handler call them under it.
  ZrRecursiveMutex m_lock;
  SyncSetFactory m_syncSetFactory ZR_GUARDED_BY(m_lock);
  ZrServerAddress m_serverAddress ZR_GUARDED_BY(m_lock);
  int32_t m_publicBucketId ZR_GUARDED_BY(m_lock) = kNoPublicBucket;
  bool m_publicBucketConfigured ZR_GUARDED_BY(m_lock) = false;
  ZrDsId m_publicBucketPath ZR_GUARDED_BY(m_lock);
  ZrLocalVolume* m_localVolume ZR_GUARDED_BY(m_lock) = nullptr;
  uint32_t m_volumeId ZR_GUARDED_BY(m_lock) = 0;
  ZrLoginInfo m_loginInfo ZR_GUARDED_BY(m_lock);
  int32_t m_loginRetries ZR_GUARDED_BY(m_lock) = 0;

  bool m_configured ZR_GUARDED_BY(m_lock) = false;
  bool m_running ZR_GUARDED_BY(m_lock) = false;
  bool m_restartEnabled ZR_GUARDED_BY(m_lock) = true;
  bool m_manualStartReq ZR_GUARDED_BY(m_lock) = false;
  bool m_countersChecked ZR_GUARDED_BY(m_lock) = false;
  bool m_syncAllowed ZR_GUARDED_BY(m_lock) = false;
  bool m_manualSyncStarted ZR_GUARDED_BY(m_lock) = false;
  bool m_connected ZR_GUARDED_BY(m_lock) = false;
  bool m_lifecycleStarted ZR_GUARDED_BY(m_lock) = false;
  // Counts the starts, so a start that checked the counters without locks
  // acts only when no stop and start came in between.
  uint64_t m_startGeneration ZR_GUARDED_BY(m_lock) = 0;

  ZrSyncStatus m_syncStatus ZR_GUARDED_BY(m_lock);
  std::map<int32_t, bool> m_bucketSynced ZR_GUARDED_BY(m_lock);
  // The user's bucket and the replica the sets and the counter check of the
  // last lifecycle start were made for (-1 and 0 before the first).
  int32_t m_setsBucket ZR_GUARDED_BY(m_lock) = -1;
  uint32_t m_setsVolumeId ZR_GUARDED_BY(m_lock) = 0;
  bool m_uploadQueueJoined ZR_GUARDED_BY(m_lock) = false;

  // Shared with the sessions opened on it, so that it outlives a stop while
  // one of them is still held.
  std::shared_ptr<ZrRemoteVolume> m_remoteVolume ZR_GUARDED_BY(m_lock);
  std::unique_ptr<Sessions> m_sessions ZR_GUARDED_BY(m_lock);

  // The helpers, made last and gone first: their state sits under the locks
  // above. Upload scheduling and download requests, each with its channel.
  const std::unique_ptr<ZrSyncManagerUploads> m_uploads;
  const std::unique_ptr<ZrSyncManagerDownloads> m_downloads;
  // Shared folders, object removal and the change-id reset.
  const std::unique_ptr<ZrSyncManagerShares> m_shares;
  // Sync counters, restarts and the channel and login triggers.
  const std::unique_ptr<ZrSyncManagerRestarts> m_restarts;
};

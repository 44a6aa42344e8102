#pragma once
// ZrSyncStatusManager: what the client is transferring and whether it is in
// step with the service. It follows the platform events of the transfer
// machinery ("file_upload_status", differential uploads), of the sync
// manager ("sync": connected), of the bucket sync sets ("bucket_sync":
// metadata sync in progress) and of the sync engine ("fs_watch",
// "fs_scan"), and the file groups of its "SyncStatus" query (downloads that
// became obsolete, versions locked by another program). It keeps per
// direction a list of pending transfers (owning the entries), the active
// one among them, the bytes still to go and a ZrTransferInfo for the time
// left, and once a second (the "StatusMgr" pool) posts a ZrStatusEvent
// ("sync_status") with the whole client state; an idle client posts only
// when something changed since the last posted status, and at least every
// kHeartbeatInterval so that a late listener learns the state.
// Once nothing has been under way for a few seconds, the tick has the memory
// the work left behind given back (Options::releaseIdleMemory), once for
// each idle spell.
//
// Every change of a transfer list is told to the ZrFileNotificationListeners
// of its direction. The listeners are never called with the manager's lock
// held: an operation builds its notifications under the lock into the
// outbox and, once the lock is released, one thread at a time (the first
// that finds no delivery running) hands out every notification in the
// order they were made, also those other threads added meanwhile. So a
// listener may call the manager (a getter, a registration) from its
// callback; what that call adds is delivered after the callback returns,
// and an operation that returns while another thread delivers may return
// before its notifications reached the listeners.
//
// The process has one (instance()), registered with the lifecycle manager
// right after the sync manager; tests build their own with Options. Logger
// "datastore.status".
//
// Thread safety: every public operation may be called from any thread
// except the lifecycle operations, which belong to the lifecycle's thread,
// one at a time. Lock order: a caller's lock (the upload queue's, a status
// event's fill lock) before m_lock; the manager calls no other component,
// no listener and posts no event while it holds m_lock.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "event/zrdiffuploadstatusentry.h"
#include "event/zrfilenotification.h"
#include "event/zrfiletransferinfoprovider.h"
#include "event/zrtransferstatusentry.h"
#include "lifecycle/zrlifecyclelistener.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "status/zridlememoryrelease.h"
#include "util/zrclock.h"
#include "util/zrpath.h"

class ZrAuditDump;
class ZrBandwidthMeter;
class ZrDatastoreObject;
class ZrDatastoreSession;
class ZrDiffTransferStatusEventListener;
class ZrDueTaskTimer;
class ZrFileGroup;
class ZrFileNotificationListener;
class ZrFileTransferStatusEvent;
class ZrFsLinkEventListener;
class ZrLogger;
class ZrMetadataSyncStatusEventListener;
class ZrPlatformEvent;
class ZrQuery;
class ZrSyncStatusEventListener;
class ZrSyncStatusQueryListener;
class ZrTaskGroup;
class ZrTaskManager;
class ZrThreadTaskManager;
class ZrTransferInfo;
class ZrTransferStatusEventListener;
class ZrVolume;

class ZrSyncStatusManager : public ZrLifecycleListener, public ZrFileTransferInfoProvider {
 public:
  static constexpr const wchar_t* kComponentName = L"ZrSyncStatusManager";
  static constexpr const wchar_t* kPoolName = L"StatusMgr";
  static constexpr const wchar_t* kUploadInfoName = L"UploadInfo";
  static constexpr const wchar_t* kDownloadInfoName = L"DownloadInfo";
  static constexpr const wchar_t* kQueryName = L"SyncStatus";
  static constexpr const wchar_t* kQueryHints = L"qhints_bdb_transfer_status";
  static constexpr const wchar_t* kAuditElement = L"syncstatus_manager";
  // Live updates and removals, removed records of executions, failed tests.
  static constexpr uint32_t kQueryNotifyMask = 0x107;
  static constexpr std::chrono::seconds kTickInterval{1};
  // The longest an unchanged status goes without being posted again.
  static constexpr std::chrono::seconds kHeartbeatInterval{60};
  // A snapshot vector at least this large and at least twice the size of
  // its list is made anew, so that a burst does not hold memory for good.
  static constexpr size_t kSnapshotShrinkCapacity = 500;
  static constexpr size_t kSnapshotShrinkFactor = 2;

  // The two transfer directions.
  enum class Direction { kUpload, kDownload };

  struct Options {
    // Whether the sync manager has a server configuration; start does
    // nothing while it answers false. Default: the process's sync manager.
    std::function<bool()> isConfigured;
    // The logged-in user's bucket id, -1 when none. Default: the process's
    // login manager.
    std::function<int32_t()> bucketId;
    // Has the sync manager post its current status ("sync"). Default: the
    // process's sync manager's postSyncStatusRefresh.
    std::function<void()> refreshSyncStatus;
    // Where the session and the transfer infos go (not owned; it outlives
    // the manager). Null: routed by the process's volume manager.
    ZrVolume* volume = nullptr;
    // Where the status events go (the sink takes the event). Default: the
    // process's platform event manager.
    std::function<void(ZrPlatformEvent*)> postEvent;
    // Gives back the memory a burst of work left behind, run on the pool
    // once the client has been idle for ZrIdleMemoryRelease::kQuietPeriod
    // (nothing to upload or download, no metadata sync, no folder scan).
    // Default: the open databases' caches (the process's database manager)
    // and the free pages of the heap.
    std::function<void()> releaseIdleMemory;
  };

  // The process's manager, made on first use with the defaults; never freed.
  static ZrSyncStatusManager* instance();

  explicit ZrSyncStatusManager(Options options);
  ZrSyncStatusManager(const ZrSyncStatusManager&) = delete;
  ZrSyncStatusManager& operator=(const ZrSyncStatusManager&) = delete;
  // Stops, then deletes the listeners, the lists and the transfer infos.
  ~ZrSyncStatusManager() override;

  // ---- Lifecycle (zrsyncstatusmanager.cpp) ----
  // Registers the transfer status listener unless it has one (a set brought
  // up again keeps it with the events it holds); its events are applied
  // once the pool runs.
  void initialize() override;
  // Without a sync configuration logs "Not starting due to lack of sync
  // manager configuration." and returns. Otherwise starts the pool; throws
  // ZrDatastoreException "bucket ID not available" (running stays false)
  // without a bucket id; loads the transfer rates, opens the session and
  // the "SyncStatus" query, registers the other listeners (the bucket and
  // differential ones only once: they stay while stopped), asks the sync
  // manager for its status, starts a new bandwidth meter and the tick. A
  // start with another bucket than the last one's (the next client of the
  // process works for another user) first drops what the lists and the
  // states kept of the earlier user, and the held events when no cleanup
  // came between (after one they are the next client's own).
  void start() override;
  // When running: closes the query, stops the meter, drops the sync and
  // file-system listeners, stops the tick and the pool. The lists keep
  // their contents for the same user's later start.
  void stop() override;
  // Once the whole set has stopped: applies what its components reported
  // after the manager stopped (the pool runs until the held events are
  // done), so that whatever is held from here on is the next client's.
  void cleanup() override;

  // The bandwidth in kilobits per second; ignored while not running.
  void setBandwidth(int32_t uploadKbps, int32_t downloadKbps) ZR_EXCLUDES(m_lock);
  // One status tick: refreshes the snapshots, posts the status event when
  // it changed (or the heartbeat is due), runs the transfer infos' periodic
  // step and schedules the next tick while running.
  void updateStatus() ZR_EXCLUDES(m_lock);

  // ---- ZrFileTransferInfoProvider: copies of the last snapshot ----
  void getActiveDownloads(std::vector<ZrTransferStatusEntry>& entries) override ZR_EXCLUDES(m_lock);
  void getActiveUploads(std::vector<ZrTransferStatusEntry>& entries) override ZR_EXCLUDES(m_lock);
  void getDiffUploadStatuses(std::vector<ZrDiffUploadStatusEntry>& entries) override ZR_EXCLUDES(m_lock);

  // The element "syncstatus_manager" with its stats, the non-empty lists
  // and the bandwidth meter's element.
  void performAudit(ZrAuditDump& dump) ZR_EXCLUDES(m_lock);

  // ---- Event handlers (the listeners call them on the pool) ----
  void setConnected(bool connected) ZR_EXCLUDES(m_lock);
  // A bucket's metadata sync started or ended.
  void setBucketSyncState(int32_t bucketId, bool inProgress) ZR_EXCLUDES(m_lock);
  void setFsWatch(const std::wstring& path) ZR_EXCLUDES(m_lock);
  void setFsScan(const std::wstring& path) ZR_EXCLUDES(m_lock);
  // Dispatches a "file_upload_status" event on its type (0-5); other types
  // are ignored, another class of event is logged and ignored.
  void handleTransferStatusEvent(ZrPlatformEvent* event) ZR_EXCLUDES(m_lock);

  // ---- Transfer tracking (zrsyncstatusmanagertransfers.cpp) ----
  // Queue position (types 2, 3): creates the entry when new; marks it
  // scheduled behind the event's preceding path id and tells the listeners.
  void updateTransferPosition(Direction direction, const ZrFileTransferStatusEvent& event) ZR_EXCLUDES(m_lock);
  // Progress (types 0, 1): offset 0 starts the transfer (it becomes the
  // active one); another offset moves the byte counts.
  void notifyTransferStatus(Direction direction, const ZrFileTransferStatusEvent& event) ZR_EXCLUDES(m_lock);
  // Left the queue (types 4, 5): the entry goes, the listeners are told.
  void removeTransferNotification(Direction direction, const ZrFileTransferStatusEvent& event) ZR_EXCLUDES(m_lock);
  // A differential upload's state: 0, 6 and 7 end it.
  void notifyDiffUploadStatus(const ZrDiffUploadStatusEntry& status) ZR_EXCLUDES(m_lock);
  // A file group of the status query: obsolete downloads under it leave the
  // list, and its versions locked by another program are announced.
  void notifyFileUpdate(const ZrFileGroup& group) ZR_EXCLUDES(m_lock);
  // Appends a listener (not owned, never removed) and announces to it the
  // active entries, then the pending ones, each in path-id order.
  void registerUploadListener(ZrFileNotificationListener* listener) ZR_EXCLUDES(m_lock);
  void registerDownloadListener(ZrFileNotificationListener* listener) ZR_EXCLUDES(m_lock);
  void addUploadListener(ZrFileNotificationListener* listener) { registerUploadListener(listener); }
  void addDownloadListener(ZrFileNotificationListener* listener) { registerDownloadListener(listener); }

  // ---- State (diagnostics and tests) ----
  bool isRunning() ZR_EXCLUDES(m_lock);
  bool isConnected() ZR_EXCLUDES(m_lock);
  bool isMetasync() ZR_EXCLUDES(m_lock);
  int64_t getBytesRemaining(Direction direction) ZR_EXCLUDES(m_lock);
  // Copies of a direction's pending entries (path-id order) and the path
  // ids of its active ones.
  std::vector<ZrTransferStatusEntry> getPendingEntries(Direction direction) ZR_EXCLUDES(m_lock);
  std::vector<ZrPath> getActivePathIds(Direction direction) ZR_EXCLUDES(m_lock);
  size_t getDiffStatusCount() ZR_EXCLUDES(m_lock);
  // The transfer info of a direction; read it only while no event is
  // applied (it has no lock of its own).
  ZrTransferInfo& getTransferInfo(Direction direction);
  // The capacity of the differential snapshot (its shrink rule).
  size_t getDiffSnapshotCapacity() ZR_EXCLUDES(m_lock);

 private:
  // Path ids in the order of their text, also looked up by a bare text (a
  // group's prefix, which a ZrPath would normalise away).
  struct PathIdLess {
    using is_transparent = void;
    bool operator()(const ZrPath& a, const ZrPath& b) const { return a.getPath() < b.getPath(); }
    bool operator()(const ZrPath& a, std::wstring_view b) const { return std::wstring_view(a.getPath()) < b; }
    bool operator()(std::wstring_view a, const ZrPath& b) const { return a < std::wstring_view(b.getPath()); }
  };
  using EntryMap = std::map<ZrPath, std::unique_ptr<ZrTransferStatusEntry>, PathIdLess>;
  using ActiveMap = std::map<ZrPath, ZrTransferStatusEntry*, PathIdLess>;
  using ListenerList = std::vector<ZrFileNotificationListener*>;

  // One direction's fields.
  struct Lane {
    const wchar_t* word;
    EntryMap pending;
    ActiveMap active;
    ListenerList listeners;
    ZrTransferInfo* info;
    int64_t remaining = 0;
    std::vector<ZrTransferStatusEntry> snapshot;
  };

  // One notification waiting in the outbox.
  struct Notice {
    ZrFileNotificationListener* listener;
    ZrFileNotification notification;
    bool removed;
  };

  // The values of a posted status event that tell whether the next differs.
  struct PostedState {
    bool connected = false;
    bool metasync = false;
    std::wstring fswatch;
    std::wstring fsscan;
    int32_t uploadSpeed = 0;
    int32_t downloadSpeed = 0;
    size_t uploadCount = 0;
    int64_t uploadRemaining = 0;
    int64_t uploadTimeLeft = 0;
    size_t downloadCount = 0;
    int64_t downloadRemaining = 0;
    int64_t downloadTimeLeft = 0;
    bool operator==(const PostedState& other) const;
  };

  Lane& lane(Direction direction) ZR_REQUIRES(m_lock) {
    return direction == Direction::kUpload ? m_uploads : m_downloads;
  }
  // The path id of one version: the group's datastore id, "/", the key.
  static ZrPath pathIdOf(const ZrPath& dsId, const std::wstring& key);

  void registerListenerLocked(Lane& lane, ZrFileNotificationListener* listener) ZR_REQUIRES(m_lock);
  // Appends the entry's notification for every listener of the lane.
  void sendTransferNotification(const Lane& lane, const ZrTransferStatusEntry& entry) ZR_REQUIRES(m_lock);
  void sendRemoveNotification(const Lane& lane, const ZrTransferStatusEntry& entry) ZR_REQUIRES(m_lock);
  // Hands the outbox to the listeners unless another thread does.
  void deliverNotices() ZR_EXCLUDES(m_lock);
  // Bytes remaining of the lane change by delta (negative totals logged).
  void addRemaining(Lane& lane, int64_t delta) ZR_REQUIRES(m_lock);

  void removeObsoleteDownloads(const ZrFileGroup& group) ZR_REQUIRES(m_lock);
  void reportLockedVersions(const ZrFileGroup& group) ZR_REQUIRES(m_lock);

  // A start for another user than the last one's: the lists and the states
  // go, the listeners told of each entry; so do the events held for the
  // pool unless a cleanup applied the earlier client's already.
  void forgetEarlierUser() ZR_EXCLUDES(m_lock);
  // The "StatusMgr" pool with its one thread.
  void startPool();
  void refreshSnapshots() ZR_REQUIRES(m_lock);
  void scheduleTick() ZR_EXCLUDES(m_lock);

  ZrLogger* const m_log;
  ZrClock& m_clock;
  Options m_options;
  const std::unique_ptr<ZrTransferInfo> m_uploadInfo;
  const std::unique_ptr<ZrTransferInfo> m_downloadInfo;
  const std::unique_ptr<ZrThreadTaskManager> m_pool;
  // The tick: a serial owning group on the pool, fed on the project clock.
  const std::unique_ptr<ZrTaskGroup> m_timerGroup;
  const std::unique_ptr<ZrDueTaskTimer> m_timer;

  // Built and replaced by the lifecycle operations only (one thread).
  std::unique_ptr<ZrDatastoreSession> m_session;
  std::unique_ptr<ZrQuery> m_query;
  std::unique_ptr<ZrSyncStatusQueryListener> m_queryListener;
  std::unique_ptr<ZrTransferStatusEventListener> m_transferListener;
  std::unique_ptr<ZrSyncStatusEventListener> m_syncListener;
  std::unique_ptr<ZrFsLinkEventListener> m_fsLinkListener;
  std::unique_ptr<ZrMetadataSyncStatusEventListener> m_metadataListener;
  std::unique_ptr<ZrDiffTransferStatusEventListener> m_diffListener;
  // The bucket of the last start that had one; -1 before.
  int32_t m_startedBucket = -1;
  // A cleanup applied the ended client's late events since the last start.
  bool m_cleanedUp = false;

  // Plain, not recursive: nothing calls back into the manager while it is
  // held (listeners and events go out after it is released).
  ZrMutex m_lock;
  // Shared so that an audit can finish with a meter that start replaced.
  std::shared_ptr<ZrBandwidthMeter> m_meter ZR_GUARDED_BY(m_lock);
  bool m_connected ZR_GUARDED_BY(m_lock) = false;
  bool m_metasync ZR_GUARDED_BY(m_lock) = false;
  bool m_running ZR_GUARDED_BY(m_lock) = false;
  int32_t m_uploadSpeed ZR_GUARDED_BY(m_lock) = 0;
  int32_t m_downloadSpeed ZR_GUARDED_BY(m_lock) = 0;
  std::wstring m_fswatch ZR_GUARDED_BY(m_lock);
  std::wstring m_fsscan ZR_GUARDED_BY(m_lock);
  Lane m_uploads ZR_GUARDED_BY(m_lock);
  // Its pending map is the one the log lines call m_pendingDownloadsMap.
  Lane m_downloads ZR_GUARDED_BY(m_lock);
  std::map<ZrPath, std::unique_ptr<ZrDiffUploadStatusEntry>> m_diffStatuses ZR_GUARDED_BY(m_lock);
  std::vector<ZrDiffUploadStatusEntry> m_diffSnapshot ZR_GUARDED_BY(m_lock);
  std::map<int32_t, bool> m_bucketSyncStates ZR_GUARDED_BY(m_lock);

  // Set by every change a status event shows; cleared when one is posted.
  bool m_dirty ZR_GUARDED_BY(m_lock) = true;
  bool m_posted ZR_GUARDED_BY(m_lock) = false;
  PostedState m_lastPosted ZR_GUARDED_BY(m_lock);
  ZrClock::TimePoint m_lastPostTime ZR_GUARDED_BY(m_lock){};
  ZrIdleMemoryRelease m_idleRelease ZR_GUARDED_BY(m_lock);

  std::deque<Notice> m_outbox ZR_GUARDED_BY(m_lock);
  bool m_delivering ZR_GUARDED_BY(m_lock) = false;
};

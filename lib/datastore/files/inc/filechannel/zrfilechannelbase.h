#pragma once
// ZrFileChannelBase: the part of the file channel (ZrFileChannel) both of its
// ends share: binding to a connection, the sessions, the task group, the
// transfer sets, the registry of pending datastore listeners, the two storage
// operations of a transfer, the approved file replies and shutdown. The
// transfer steps of each end live in the ends the channel owns
// (zrfilechannelclientend.h, zrfilechannelserviceend.h), which work on this
// state under the channel lock.
//
// What it holds:
//   - the receive set: the versions whose bytes this end is receiving now
//     (downloads on the client end, pushes on the service end), one at a
//     time per version;
//   - on the client end, the uploads announced and not yet answered
//     (transfer path -> a copy of the version's file info) with an index
//     storage key -> transfer path for progress reports;
//   - a serial task group on the default pool, made stopped and started
//     when the channel binds to its connection; every task and datastore
//     callback of the channel runs on it;
//   - a datastore session opened at binding with the connection's token (or
//     a "fileChannel" token with the superuser role), and a superuser
//     session opened on first use for records of other owners;
//   - the registry of pending datastore response listeners and the liveness
//     guard that silences them after shutdown (zrfilechannellistener.h);
//   - the existence anchor, alive until the channel is destroyed (a shut
//     down channel may stay in use), whose handles tell holders of the
//     channel's address whether it still names this channel;
//   - on the service end, the metrics the answers are counted in; on the
//     client end, the progress listener (made by ZrFileChannel).
// A transfer is keyed by its transfer path: the group's path and the version
// key joined with "/", which splits back into the two.
//
// Thread safety: every entry point takes the channel's recursive lock, so
// tasks, callbacks and the connection's threads may call them. Shutdown stops
// the task group first (waiting for a running task), outside that lock.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "dsid/zrdsid.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "protocol/zrmessagechannel.h"
#include "task/zrtaskgroup.h"
#include "task/zrweakhandle.h"

class ZrAuditDump;
class ZrChannelHost;
class ZrDatastoreObject;
class ZrDatastoreResponseListener;
class ZrDatastoreSession;
class ZrFileChannelClientEnd;
class ZrFileChannelGuard;
class ZrFileChannelMetrics;
class ZrFileChannelServiceEnd;
class ZrFileCacheManager;
class ZrFileChanStatus;
class ZrFileGroup;
class ZrFileHash;
class ZrFileInfo;
class ZrFileMsg;
class ZrFileProgressListener;
class ZrLogger;
class ZrMessageHeader;
class ZrStorageManager;
class ZrStoragePreferences;
class ZrVolume;

class ZrFileChannelBase : public ZrMessageChannel {
 public:
  // The agent name of the channel's own tokens.
  static constexpr wchar_t kAgentName[] = L"fileChannel";
  // The statuses createStorageFile returns besides the storage manager's.
  static constexpr int32_t kStorageFileMissingInput = 1;
  static constexpr int32_t kStorageFileAlreadyStored = 7;

  // Which end of the channel an object is.
  enum class End { kService, kClient };

  // What reconcileLocalSize finds.
  struct Reconciled {
    int64_t offset = 0;  // first byte still to transfer
    int64_t bytes = 0;   // bytes still to transfer
    bool confirmed = false;
  };

  // The members; the channel that derives from it closes and shuts down
  // before they go.
  ~ZrFileChannelBase() override;

  // Binding to an opened connection: the service end opens the session
  // with its peer's login token, and is refused without one (isRefused);
  // the client end opens it with a channel token. Installs the check of
  // file replies (see sendFileReply), starts the task group, then opens as
  // every channel.
  void channelOpened(ZrConnection* connection) override;

  // Stops the task group (queued tasks are dropped), removes the progress
  // listener, clears the listener registry (deleting the listeners whose
  // request was answered: their callbacks were dropped with the group) and
  // the upload map (the client end's receive set and the storage-key index
  // stay), then closes the liveness guard. Idempotent; not from one of the
  // channel's tasks.
  void shutdown() ZR_EXCLUDES(m_lock);

  bool isClientEnd() const { return m_end == End::kClient; }
  // A service end bound to a connection whose peer is not authenticated:
  // it has no session and answers every request with status 2.
  bool isRefused() const { return m_refused.load(std::memory_order_acquire); }
  // On a refused channel: answers the request {2, "access denied"}, counts
  // it and returns true; false otherwise. Called by the request handlers.
  bool refuseRequest(const ZrMessageHeader& header, const ZrFileMsg& request, ZrConnection* connection);
  // The user id of the session's token (0 until the channel is bound).
  int32_t getUserId() const { return m_userId.load(std::memory_order_acquire); }
  ZrTaskGroup* getTaskGroup() const { return m_tasks.get(); }
  const std::shared_ptr<ZrFileChannelGuard>& getGuard() const { return m_guard; }
  // Alive until the channel's destruction begins (see the existence anchor).
  ZrWeakHandle getExistenceHandle() const { return m_existence.handle(); }
  ZrDatastoreSession& getSession() const { return *m_session; }
  // The session through which the object's records are read and saved: the
  // channel's own for its user's bucket, else the superuser session (opened
  // on first use).
  ZrDatastoreSession& getSessionForObject(const ZrDatastoreObject& object) ZR_EXCLUDES(m_lock);
  // The metrics of the service end; null on the client end.
  ZrFileChannelMetrics* getMetrics() const { return m_metrics.get(); }

  // ---- Listener registry ----
  void registerListener(ZrDatastoreResponseListener* listener) ZR_EXCLUDES(m_lock);
  void unregisterListener(ZrDatastoreResponseListener* listener) ZR_EXCLUDES(m_lock);
  size_t getListenerCount() ZR_EXCLUDES(m_lock);

  // ---- Uploads announced by the client end ----
  // Stores the info (owned from now on) under the transfer path, replacing
  // an earlier one (logged at error), and indexes its storage key.
  void addInfoToUploadSet(const ZrDsId& groupPath, const std::wstring& key, std::unique_ptr<ZrFileInfo> info)
      ZR_EXCLUDES(m_lock);
  // The info of the upload; null (logged at error) when there is none.
  ZrFileInfo* getUploadInfo(const ZrDsId& groupPath, const std::wstring& key) ZR_EXCLUDES(m_lock);
  // The transfer path indexed under the storage key; empty when none.
  ZrDsId findUploadByStorageKey(const std::wstring& storageKey) ZR_EXCLUDES(m_lock);
  // Forgets the upload and every index entry of its storage key; nothing
  // when there is no such upload.
  void deleteInfoFromUploadSet(const ZrDsId& groupPath, const std::wstring& key) ZR_EXCLUDES(m_lock);

  // ---- Receive set ----
  // Where a version's transfer stands on entering it.
  enum class ReceiveEntry {
    kEntered,          // this end now receives it
    kThisEnd,          // this end is receiving it already
    kOtherConnection,  // service end: another connection is pushing it
  };
  // kEntered when the version was entered, otherwise logged. On the service
  // end the receive set holds the pushes being accepted, and a version is
  // entered only when no connection of the process is pushing it
  // (VersionPushes); the entries still held are left at shutdown.
  ReceiveEntry enterReceiveSet(const ZrDsId& groupPath, const std::wstring& key) ZR_EXCLUDES(m_lock);
  // True when enterReceiveSet entered the version.
  bool addToReceiveSet(const ZrDsId& groupPath, const std::wstring& key) ZR_EXCLUDES(m_lock);
  void removeFromReceiveSet(const ZrDsId& groupPath, const std::wstring& key) ZR_EXCLUDES(m_lock);
  bool isReceiving(const ZrDsId& groupPath, const std::wstring& key) ZR_EXCLUDES(m_lock);

  // Service end: the quota check of a push this end is accepting. Holds
  // bytes of the bucket's quota for the push until it leaves the receive
  // set, when used (the stored usage), the bytes the other running pushes
  // of the process hold for the bucket (reserved) and bytes fit within
  // limit; false, holding nothing, otherwise or when the version is not
  // being received here. True on the client end.
  bool holdQuota(const ZrDsId& groupPath, const std::wstring& key, int32_t bucket, int64_t used, int64_t bytes,
                 int64_t limit, int64_t& reserved) ZR_EXCLUDES(m_lock);

  // Books an answer (service end); nothing on the client end.
  void countResult(int32_t status, int32_t errorNumber);

  // ---- Storage ----
  // Sets the info's local size to the size of its stored file (0 when the
  // file is missing, -1 kept without a storage key) and clears its storage
  // key when that file is longer than the version; the range still to
  // transfer follows. A storage exception of the storage manager passes.
  Reconciled reconcileLocalSize(ZrFileInfo& info, const ZrDsId& groupPath, const std::wstring& key) ZR_EXCLUDES(m_lock);
  // Makes the stored file of the version through the storage manager (the
  // provider the preferences name, else the manager's choice), with the
  // transfer path as reference tag; on 0 or 7 (already stored) the info
  // takes the key and class. 1 for a missing group or info; a storage
  // exception passes.
  int32_t createStorageFile(ZrFileGroup* group, const std::wstring& key, ZrFileInfo* info, ZrDatastoreSession* session,
                            const ZrStoragePreferences* preferences, const ZrFileHash* hash) ZR_EXCLUDES(m_lock);

  // ---- Seams: where the channel's records and stored files live ----
  // Binds both sessions to the volume (two ends in one process keep their
  // own records). Before the channel is bound.
  void setVolume(ZrVolume* volume) ZR_EXCLUDES(m_lock);
  // The storage manager of every storage call of the channel, its savers
  // and listeners; ZrStorageManager::instance() unless set (not owned).
  void setStorageManager(ZrStorageManager* manager) { m_storage.store(manager, std::memory_order_release); }
  ZrStorageManager* getStorageManager() const;
  // The file cache manager a client end reports its downloads to;
  // ZrFileCacheManager::instance() unless set (not owned).
  void setFileCacheManager(ZrFileCacheManager* manager) { m_fileCache.store(manager, std::memory_order_release); }
  ZrFileCacheManager* getFileCacheManager() const;

  // ---- File replies ----
  // The connection sends the stored file of a file reply only when the
  // check the channel installs at binding approves it, and that check
  // approves exactly what sendFileReply queued: each (storage key, offset)
  // it approves is good for one reply. The check consults only a small
  // table under a leaf lock (it runs under the connection's output lock).
  // One file channel per connection: binding replaces the connection's
  // check.
  //
  // Builds the file reply of the range (ZrFileChanMessage::makeFileReply;
  // its ZrIoException / ZrStorageException pass to the caller, and nothing
  // is approved or sent then), approves it and sends it.
  void sendFileReply(ZrFileChanStatus& status, const std::wstring& storageKey, int64_t offset, int64_t bytesRequested,
                     int32_t requestId, ZrConnection* connection);
  // Approvals not yet consumed by the connection (tests).
  size_t getPendingFileReplyCount() const;

  // The "filechannel" element of the sync manager's audit.
  void audit(ZrAuditDump& dump) ZR_EXCLUDES(m_lock);

  // The transfer path of a version, and its two parts.
  static ZrDsId transferPath(const ZrDsId& groupPath, const std::wstring& key);
  static ZrDsId groupPathOf(const ZrDsId& transferPath);
  static std::wstring keyOf(const ZrDsId& transferPath);

  // "UserId:" + the user id + ", ": the start of the channel's log lines.
  std::wstring logPrefix();
  static ZrLogger* log();

 protected:
  // The host is the client end's (see ZrMessageChannel).
  ZrFileChannelBase(End end, ZrChannelHost* host);

 private:
  // The channel makes the progress listener once it is whole; the ends work
  // on the transfer sets under the channel lock.
  friend class ZrFileChannel;
  friend class ZrFileChannelClientEnd;
  friend class ZrFileChannelServiceEnd;

  const End m_end;
  // The session token's user id, kept at binding for the log lines.
  std::atomic<int32_t> m_userId{0};
  std::atomic<bool> m_refused{false};
  // Set at construction.
  const ZrTaskGroupPtr m_tasks;
  const std::shared_ptr<ZrFileChannelGuard> m_guard;
  // Invalidated first thing in ZrFileChannel's destructor.
  ZrWeakAnchor m_existence;
  const std::unique_ptr<ZrDatastoreSession> m_session;
  const std::unique_ptr<ZrFileChannelMetrics> m_metrics;

  // The channel lock: every table below, and the work of the transfers.
  // Recursive: the service end's serveFileRequest answers a bad request
  // through sendGetFileStatus, which takes it again.
  ZrRecursiveMutex m_lock;
  std::unique_ptr<ZrDatastoreSession> m_superSession ZR_GUARDED_BY(m_lock);
  // Client end only; the first shutdown takes it and stops it outside the
  // lock.
  std::unique_ptr<ZrFileProgressListener> m_progressListener ZR_GUARDED_BY(m_lock);
  std::set<ZrDsId> m_receiveSet ZR_GUARDED_BY(m_lock);
  std::map<ZrDsId, std::unique_ptr<ZrFileInfo>> m_mapUploads ZR_GUARDED_BY(m_lock);
  std::map<std::wstring, ZrDsId> m_storageKeyIndex ZR_GUARDED_BY(m_lock);
  std::set<ZrDatastoreResponseListener*> m_listeners ZR_GUARDED_BY(m_lock);
  bool m_shutDown ZR_GUARDED_BY(m_lock) = false;
  std::atomic<ZrStorageManager*> m_storage{nullptr};
  std::atomic<ZrFileCacheManager*> m_fileCache{nullptr};
  // ---- File replies ----
  class FileReplyApprovals;
  // Shared with the check installed on the connection, which may outlive
  // the channel.
  const std::shared_ptr<FileReplyApprovals> m_fileReplyApprovals;
  ZrVolume* m_volume ZR_GUARDED_BY(m_lock) = nullptr;
  // ---- Accepting uploads ----
  // The versions the service ends of the process are accepting pushes of.
  class VersionPushes;
};

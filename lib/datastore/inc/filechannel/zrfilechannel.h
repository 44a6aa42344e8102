#pragma once
// ZrFileChannel: the message channel that carries file contents between the
// client and the service ("GetFile" and "PushFile", filemessage/), together
// with the state its transfers share. One class serves both ends: the client
// end is made by the sync manager, the service end by the object factory
// under "ZrFileChannel" when a peer asks for a channel of that type.
//
// What it holds:
//   - the request handlers of "GetFile" and "PushFile", registered at
//     construction;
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
//   - on the service end, the metrics the answers are counted in; on the
//     client end, the progress listener.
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

class ZrAuditDump;
class ZrAuthToken;
class ZrChannelHost;
class ZrDatastoreObject;
class ZrDatastoreResponseListener;
class ZrDatastoreSession;
class ZrFileChannelGuard;
class ZrFileChannelMetrics;
class ZrFileGroup;
class ZrFileHash;
class ZrFileInfo;
class ZrFileMsg;
struct ZrPushRequestContext;
class ZrFileProgressEvent;
class ZrFileUploadOutcomeListener;
class ZrFileChanStatus;
class ZrFileProgressListener;
class ZrGetFileRequestHdlr;
class ZrLogger;
class ZrMessageHeader;
class ZrPushFileRequestHdlr;
class ZrStorageManager;
class ZrStoragePreferences;
class ZrVolume;

class ZrFileChannel : public ZrMessageChannel {
 public:
  static constexpr wchar_t kTypeName[] = L"ZrFileChannel";
  // The agent name of the channel's own tokens.
  static constexpr wchar_t kAgentName[] = L"fileChannel";
  // The aggregation event of every upload the service end completed.
  static constexpr wchar_t kProxyUploadEvent[] = L"proxy_upload";
  // The status with which a closing client end fails its downloads in flight.
  static constexpr int32_t kChannelClosedStatus = 8;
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

  // The service end (the object factory's form).
  ZrFileChannel();
  // The host is the client end's (see ZrMessageChannel).
  explicit ZrFileChannel(End end, ZrChannelHost* host = nullptr);
  // Closes (deleting the response handlers while the channel is whole),
  // shuts down, then the members.
  ~ZrFileChannel() override;

  std::wstring getTypeName() const override;

  // Binding to an opened connection: the service end opens the session
  // with its peer's login token, and is refused without one (isRefused);
  // the client end opens it with a channel token. Installs the check of
  // file replies (see sendFileReply), starts the task group, then opens as
  // every channel.
  void channelOpened(ZrConnection* connection) override;
  // The channel became closed: handleClose.
  void onClose() override;

  // The client end tells the file cache manager that each reception in
  // flight failed (status 8); the receive set keeps its entries. Then
  // shutdown.
  void handleClose();
  // Stops the task group (queued tasks are dropped), removes the progress
  // listener, clears the listener registry and the upload map (the receive
  // set and the storage-key index stay), then closes the liveness guard.
  // Idempotent; not from one of the channel's tasks.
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
  // False (logged) when the version is being received already. On the
  // service end the receive set holds the pushes being accepted, and a
  // version is entered only when no connection of the process is pushing
  // it (VersionPushes); the entries still held are left at shutdown.
  bool addToReceiveSet(const ZrDsId& groupPath, const std::wstring& key) ZR_EXCLUDES(m_lock);
  void removeFromReceiveSet(const ZrDsId& groupPath, const std::wstring& key) ZR_EXCLUDES(m_lock);
  bool isReceiving(const ZrDsId& groupPath, const std::wstring& key) ZR_EXCLUDES(m_lock);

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

  // ---- Downloads ----
  // Client end. The sync manager asks for a version's bytes; the channel
  // sends "GetFile" for the range it lacks and stores the reply through a
  // ZrDownloadReceiver; the completion records the stored size in the group
  // and tells the file cache manager.
  //
  // Queues sendDownloadRequest on the task group; the group is the
  // channel's from the call on.
  void downloadFromServer(std::unique_ptr<ZrFileGroup> group, const std::wstring& key);
  // Enters the version into the receive set (a version being received
  // already is dropped), reconciles the stored size (a version stored in
  // full completes at once), makes its stored file when it has none and
  // saves the group with it, and sends "GetFile" for the rest. A failure
  // before sending leaves the receive set and tells the file cache manager
  // (not fatal, status 0).
  void sendDownloadRequest(const std::wstring& key, std::unique_ptr<ZrFileGroup> group) ZR_EXCLUDES(m_lock);
  // Records the bytes stored (offset + bytes) in the group and saves it
  // (waiting for the save): a complete version gets "have_local_copy" and
  // goes to notifyDownloadComplete; a group deleted meanwhile goes to
  // notifyDownloadVersionObsolete; a partial one stays for the next request.
  void notifyDownloadTransferComplete(const std::wstring& key, std::unique_ptr<ZrFileGroup> group, int64_t offset,
                                      int64_t bytes) ZR_EXCLUDES(m_lock);
  // A download failed: leaves the receive set and tells the file cache
  // manager (fatal unless the code is 4). On the task group: the receiver
  // fails on the connection's thread, where the channel lock is not taken.
  void queueDownloadFailure(std::unique_ptr<ZrFileGroup> group, const std::wstring& key, int32_t code);

  // ---- Serving ----
  // Service end: answers a "GetFile" with a status reply {code, text} and
  // counts it under the error number.
  void sendGetFileStatus(int32_t code, const std::wstring& text, int32_t messageId, int32_t errorNumber);
  // Serves a "GetFile" from the looked-up object (see zrgetrequestinfolistener.h):
  // only the stored file at the key the storage manager derives for the
  // group and version (ZrStorageManager::storageKeyOf), never a key the
  // record names; a version whose file there is missing or not as long as
  // the version is answered {3, "file not available"}.
  void serveFileRequest(const ZrFileMsg& request, int32_t messageId, ZrDatastoreObject* object) ZR_EXCLUDES(m_lock);

  // The "filechannel" element of the sync manager's audit.
  void audit(ZrAuditDump& dump) ZR_EXCLUDES(m_lock);

  // ---- Uploads ----
  // Client end. An upload is announced with "PushFile"; the service asks for
  // the bytes it lacks with "GetFile", answered with a file reply read from
  // the version's storage key; the service's answer to "PushFile" ends it
  // (codes 0 and 6 complete it, any other fails it) and is handed to the
  // outcome listener.
  //
  // Announces the version: queues sendUploadRequest on the task group. The
  // info and the hash (may be null) are the channel's from the call on.
  void initiateUpload(const ZrDsId& groupPath, const std::wstring& key, std::unique_ptr<ZrFileInfo> info,
                      std::unique_ptr<ZrFileHash> hash);
  // Posts the first status event, enters the upload into the upload map and
  // sends "PushFile" {path, key, 0, total size, hash}. Nothing without info.
  void sendUploadRequest(const ZrDsId& groupPath, const std::wstring& key, std::unique_ptr<ZrFileInfo> info,
                         std::unique_ptr<ZrFileHash> hash) ZR_EXCLUDES(m_lock);
  // The service asks ("GetFile") for a range of a version being uploaded:
  // queues uploadToServer on the task group.
  void queueUploadToServer(std::unique_ptr<ZrFileMsg> request, int32_t requestId);
  // Answers the request with a file reply of the upload's stored file, or
  // with status 4 when the upload is unknown or its bytes cannot be read.
  void uploadToServer(const ZrFileMsg& request, int32_t requestId) ZR_EXCLUDES(m_lock);
  // A file reply's progress: a status event of the upload whose storage
  // key is being sent (differential sync's "signature" and "delta" get none).
  void notifyTransferProgress(const ZrFileProgressEvent& event) ZR_EXCLUDES(m_lock);
  // The service's answer to "PushFile": forgets the upload and tells the
  // outcome listener (quota refusals also go to the client file quota
  // manager).
  void handlePushFileResponse(const ZrDsId& groupPath, const std::wstring& key, const ZrFileChanStatus& status)
      ZR_EXCLUDES(m_lock);
  // The receiver of upload outcomes (not owned; null for none). It is called
  // only while set, under the channel lock on the channel's task group;
  // once this returns with null no call is running or follows.
  void setUploadOutcomeListener(ZrFileUploadOutcomeListener* listener) ZR_EXCLUDES(m_lock);

  // ---- Accepting uploads ----
  // Service end. A "PushFile" is checked (group, version, quota), its stored
  // file prepared and its group saved, the missing range pulled with one
  // "GetFile", the version marked present and the group saved again; the
  // push is answered once, when it has ended, and leaves the receive set.
  //
  // Answers the push: a "PushFile" status reply {code, text}, counted under
  // the error number.
  void sendPushResponse(const ZrPushRequestContext& context, int32_t code, const std::wstring& text,
                        int32_t errorNumber);
  // Ends the push: answers it and removes it from the receive set.
  void failPush(const ZrPushRequestContext& context, int32_t code, const std::wstring& text, int32_t errorNumber);
  // The group, quota and preferences are settled: refuses a negative total
  // size {3, "invalid size"}, gives the version the key the storage manager
  // derives for it (whatever key the record named), reconciles what is
  // stored there already (a resumable push of a fully stored file completes
  // without bytes), and saves the group before pulling the missing range.
  void handleStoragePrefsLookup(std::unique_ptr<ZrPushRequestContext> context) ZR_EXCLUDES(m_lock);
  // The bytes are in (or none were needed): records the stored size, marks
  // a complete version present on the server with the pushed hash (a stored
  // size that is not the total size rejects the transfer and removes the
  // file), reports "proxy_upload" and saves the group; the save answers.
  void notifyUploadTransferComplete(std::unique_ptr<ZrPushRequestContext> context, int64_t elapsedMs, int64_t offset,
                                    int64_t size, bool complete) ZR_EXCLUDES(m_lock);

  // The transfer path of a version, and its two parts.
  static ZrDsId transferPath(const ZrDsId& groupPath, const std::wstring& key);
  static ZrDsId groupPathOf(const ZrDsId& transferPath);
  static std::wstring keyOf(const ZrDsId& transferPath);

  // "UserId:" + the user id + ", ": the start of the channel's log lines.
  std::wstring logPrefix();
  static ZrLogger* log();

 private:
  // A fresh token of the channel's own: agent "fileChannel", superuser role.
  static ZrAuthToken channelToken();

  const End m_end;
  // The session token's user id, kept at binding for the log lines.
  std::atomic<int32_t> m_userId{0};
  std::atomic<bool> m_refused{false};
  // Set at construction.
  const ZrTaskGroupPtr m_tasks;
  const std::shared_ptr<ZrFileChannelGuard> m_guard;
  const std::unique_ptr<ZrDatastoreSession> m_session;
  const std::unique_ptr<ZrFileChannelMetrics> m_metrics;
  std::unique_ptr<ZrGetFileRequestHdlr> m_getFileHandler;
  std::unique_ptr<ZrPushFileRequestHdlr> m_pushFileHandler;

  // The channel lock: every table below, and the work of the transfers.
  ZrRecursiveMutex m_lock;
  std::unique_ptr<ZrDatastoreSession> m_superSession ZR_GUARDED_BY(m_lock);
  std::unique_ptr<ZrFileProgressListener> m_progressListener ZR_GUARDED_BY(m_lock);
  std::set<ZrDsId> m_receiveSet ZR_GUARDED_BY(m_lock);
  std::map<ZrDsId, std::unique_ptr<ZrFileInfo>> m_mapUploads ZR_GUARDED_BY(m_lock);
  std::map<std::wstring, ZrDsId> m_storageKeyIndex ZR_GUARDED_BY(m_lock);
  std::set<ZrDatastoreResponseListener*> m_listeners ZR_GUARDED_BY(m_lock);
  // ---- Uploads ----
  // Posts the status event of an upload at position of total bytes.
  void postUploadStatus(const ZrDsId& groupPath, const std::wstring& key, int64_t position, int64_t total);
  ZrFileUploadOutcomeListener* m_uploadOutcomeListener ZR_GUARDED_BY(m_lock) = nullptr;
  bool m_shutDown ZR_GUARDED_BY(m_lock) = false;
  std::atomic<ZrStorageManager*> m_storage{nullptr};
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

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
class ZrFileProgressListener;
class ZrGetFileRequestHdlr;
class ZrLogger;
class ZrPushFileRequestHdlr;
class ZrStoragePreferences;

class ZrFileChannel : public ZrMessageChannel {
 public:
  static constexpr wchar_t kTypeName[] = L"ZrFileChannel";
  // The agent name of the channel's own tokens.
  static constexpr wchar_t kAgentName[] = L"fileChannel";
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
  // shutdown, then the members.
  ~ZrFileChannel() override;

  std::wstring getTypeName() const override;

  // Binding to an opened connection: opens the session with the
  // connection's authenticated token; without one the client end uses a
  // channel token and the service end is refused (isRefused). Starts the
  // task group; then opens as every channel.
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
  // False (logged) when the version is being received already.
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

  // The "filechannel" element of the sync manager's audit.
  void audit(ZrAuditDump& dump) ZR_EXCLUDES(m_lock);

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
  bool m_shutDown ZR_GUARDED_BY(m_lock) = false;
};

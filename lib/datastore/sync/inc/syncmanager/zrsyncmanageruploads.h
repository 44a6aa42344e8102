#pragma once
// ZrSyncManagerUploads: the sync manager's upload scheduling. It keeps the
// one active upload (its path id, priority and start time) and the upload
// file channel, hands a version to differential sync when that can take it,
// pre-empts the active upload when the upload queue's front changes (unless
// the replica already shows the active version on the service: the queue
// may hear of that through the record's echo before the channel's answer
// arrives, and the answer starts the next upload on the same channel), and
// turns the channel's outcomes into the queue's completion, retry or
// failure handling. The channel's life (connect, close, idle time-out) is
// the manager's, shared with the download channel.
//
// Owned by ZrSyncManager, which forwards the upload queue's and the upload
// channel's listener calls here.
//
// Thread safety: the entry points may be called from any thread, also under
// the upload queue's and the channels' locks: they only post a task on the
// manager's main group, whose handlers run one at a time. The state is
// guarded by the manager's m_lock; the handlers take it and talk to the
// upload queue outside it (the queue may wait for a hash while handing out
// the next file). The ...Locked operations are for the manager, which calls
// them with its m_lock held.

#include <cstdint>
#include <memory>
#include <string>

#include "dsid/zrdsid.h"
#include "platform/zrthreadannotations.h"
#include "syncmanager/zrsyncmanager.h"

class ZrAuditDump;
class ZrClientFileTransferFailureReporter;
class ZrDatastoreObject;
class ZrFileChannel;
class ZrTaskGroup;
class ZrTaskManager;

class ZrSyncManagerUploads {
 public:
  // idlePool runs the channel's idle time-outs.
  ZrSyncManagerUploads(ZrSyncManager& manager, ZrTaskManager* idlePool,
                       std::unique_ptr<ZrClientFileTransferFailureReporter> failureReporter);
  ZrSyncManagerUploads(const ZrSyncManagerUploads&) = delete;
  ZrSyncManagerUploads& operator=(const ZrSyncManagerUploads&) = delete;
  ~ZrSyncManagerUploads();

  // ---- Entry points: each posts its handler on the main group while the
  // manager accepts transfers, and never waits ----
  void uploadRequested(const ZrDsId& groupDsId, uint32_t priority);
  void continueUpload();
  void cancelFileToUpload(const ZrDsId& groupDsId, const std::wstring& versionKey);
  void notifyUploadComplete(const ZrDsId& groupDsId, const std::wstring& key, ZrFileChannel* channel);
  void notifyUploadFailed(const ZrDsId& groupDsId, const std::wstring& key, int32_t status, ZrFileChannel* channel);

  // ---- Handlers, run one at a time on the main group ----
  void requestToUpload(const ZrDsId& groupDsId, uint32_t priority) ZR_EXCLUDES(m_manager.m_lock);
  void resumeToUpload() ZR_EXCLUDES(m_manager.m_lock);
  void cancelActiveUpload(const ZrDsId& pathId) ZR_EXCLUDES(m_manager.m_lock);
  void serviceUpload() ZR_EXCLUDES(m_manager.m_lock);
  void handleFileUploadCompletion(const ZrDsId& groupDsId, const std::wstring& key, ZrFileChannel* channel)
      ZR_EXCLUDES(m_manager.m_lock);
  void handleFileUploadFailure(const ZrDsId& groupDsId, const std::wstring& key, int32_t status, ZrFileChannel* channel)
      ZR_EXCLUDES(m_manager.m_lock);
  // The differential upload of the version ended (on the manager's pool).
  void onDiffSyncComplete(bool success, const ZrDsId& groupDsId, const std::wstring& key) ZR_EXCLUDES(m_manager.m_lock);

  // ---- State (diagnostics and tests) ----
  ZrDsId getActiveUpload() ZR_EXCLUDES(m_manager.m_lock);
  uint32_t getActivePriority() ZR_EXCLUDES(m_manager.m_lock);
  ZrFileChannel* getUploadChannel() ZR_EXCLUDES(m_manager.m_lock);
  ZrClientFileTransferFailureReporter* getFailureReporter() { return m_failureReporter.get(); }
  // The group of the channel's idle time-out.
  ZrTaskGroup& idleGroup() { return *m_idleGroup; }

  // ---- For the manager, with its m_lock held ----
  bool isChannelLocked(const ZrFileChannel* channel);
  // Closes the channel unless an upload is active (an idle time-out came due).
  void closeIdleChannelLocked();
  // The manager stops: the channel closes.
  void closeChannelLocked();
  // The manager has stopped: no upload is active.
  void clearActiveUploadLocked();
  void auditLocked(ZrAuditDump& dump);

 private:
  // Clears the active upload when an outcome for `pathId` came from the
  // current upload channel of a running manager and gives true; otherwise
  // logs why the outcome is dropped (under `caller`) and gives false.
  bool endActiveUploadLocked(const ZrDsId& pathId, ZrFileChannel* channel, const wchar_t* caller)
      ZR_REQUIRES(m_manager.m_lock);
  // Reads the object at the DsId through the local session: the volume's
  // status, or NOT_FOUND while there is no session.
  int32_t readObject(const ZrDsId& dsId, std::unique_ptr<ZrDatastoreObject>& object);
  // Whether the replica's record of the version at the path id says it is
  // present on the service.
  bool isOnServer(const ZrDsId& pathId);
  bool isSharedFolder(const ZrDsId& groupDsId);

  ZrSyncManager& m_manager;
  const std::unique_ptr<ZrTaskGroup> m_idleGroup;
  const std::unique_ptr<ZrClientFileTransferFailureReporter> m_failureReporter;

  ZrDsId m_activeUpload ZR_GUARDED_BY(m_manager.m_lock);
  uint32_t m_activePriority ZR_GUARDED_BY(m_manager.m_lock) = 0;
  int64_t m_uploadStartMs ZR_GUARDED_BY(m_manager.m_lock) = 0;
  std::unique_ptr<ZrFileChannel> m_channel ZR_GUARDED_BY(m_manager.m_lock);
};

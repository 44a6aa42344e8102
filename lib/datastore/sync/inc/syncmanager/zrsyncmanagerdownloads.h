#pragma once
// ZrSyncManagerDownloads: the sync manager's download requests. The file
// syncer and the download syncers hand over file groups whose versions must
// be local; each version not asked for yet becomes one request on the
// download file channel (connected on demand), and the syncer's
// cancellation forgets it, complete or cut. Download failures the bucket
// download syncer reports are saved through the "SyncDownloadReporter". The
// channel's life (connect, close, idle time-out) is the manager's, shared
// with the upload channel.
//
// Owned by ZrSyncManager, which forwards its ZrSyncHost download calls here.
//
// Thread safety: every public operation may be called from any thread. The
// state is guarded by the manager's m_lock; the operations take it. The
// ...Locked operations are for the manager, which calls them with its m_lock
// held.

#include <memory>
#include <set>

#include "dsid/zrdsid.h"
#include "platform/zrthreadannotations.h"
#include "syncmanager/zrsyncmanager.h"

class ZrAuditDump;
class ZrClientFailureSimpleReporter;
class ZrClientSyncDownloadFailure;
class ZrFileChannel;
class ZrFileGroup;
class ZrTaskGroup;
class ZrTaskManager;

class ZrSyncManagerDownloads {
 public:
  // idlePool runs the channel's idle time-outs.
  ZrSyncManagerDownloads(ZrSyncManager& manager, ZrTaskManager* idlePool);
  ZrSyncManagerDownloads(const ZrSyncManagerDownloads&) = delete;
  ZrSyncManagerDownloads& operator=(const ZrSyncManagerDownloads&) = delete;
  ~ZrSyncManagerDownloads();

  // Asks for each requested version of the group not asked for yet.
  void handleDownloadRequest(std::unique_ptr<ZrFileGroup> group) ZR_EXCLUDES(m_manager.m_lock);
  // Forgets the group's versions; a running one is cut by a fresh channel.
  void cancelDownload(const ZrFileGroup& group) ZR_EXCLUDES(m_manager.m_lock);
  void reportSyncDownloadFailure(std::unique_ptr<ZrClientSyncDownloadFailure> failure) ZR_EXCLUDES(m_manager.m_lock);
  // Makes the failure reporter on the first lifecycle start.
  void makeFailureReporter() ZR_EXCLUDES(m_manager.m_lock);
  // Drops the failure reporter (the manager goes).
  void dropFailureReporter() ZR_EXCLUDES(m_manager.m_lock);

  std::set<ZrDsId> getDownloadSet() ZR_EXCLUDES(m_manager.m_lock);
  ZrFileChannel* getDownloadChannel() ZR_EXCLUDES(m_manager.m_lock);
  // The group of the channel's idle time-out.
  ZrTaskGroup& idleGroup() { return *m_idleGroup; }

  // ---- For the manager, with its m_lock held ----
  bool isChannelLocked(const ZrFileChannel* channel);
  // Closes the channel unless a download is pending (an idle time-out came due).
  void closeIdleChannelLocked();
  // The manager stops: the channel closes.
  void closeChannelLocked();
  // The manager has stopped: nothing is asked for any more.
  void clearDownloadSetLocked();
  void auditLocked(ZrAuditDump& dump);

 private:
  ZrSyncManager& m_manager;
  const std::unique_ptr<ZrTaskGroup> m_idleGroup;

  // Path ids (the group's DsId, "/", the version key) asked for.
  std::set<ZrDsId> m_downloadSet ZR_GUARDED_BY(m_manager.m_lock);
  std::unique_ptr<ZrFileChannel> m_channel ZR_GUARDED_BY(m_manager.m_lock);
  std::unique_ptr<ZrClientFailureSimpleReporter> m_failureReporter ZR_GUARDED_BY(m_manager.m_lock);
};

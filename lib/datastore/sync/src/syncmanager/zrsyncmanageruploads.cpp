/*
 * Uploads file versions to the service one at a time over a single file channel. The entry points
 * post tasks to the manager's task group, and the tasks call the handlers, which read the group,
 * consult the upload queue and start, pre-empt or finish the active upload. The active path id,
 * its priority, its start time and the channel are shared state under the manager's m_lock; queue
 * calls and object reads are made with that lock released, so handlers check the state again after
 * retaking it. Answers from a channel count just when both the channel and the path id still match
 * the active upload.
 */
#include "syncmanager/zrsyncmanageruploads.h"

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "audit/zrauditdump.h"
#include "diffsync/zrdiffsyncmanager.h"
#include "dsobject/zrdatastoreobject.h"
#include "event/zrplatformevents.h"
#include "filechannel/zrfilechannel.h"
#include "filegroup/zrdsidpath.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "filehash/zrfilehash.h"
#include "log/zrlog.h"
#include "session/zrdatastoresession.h"
#include "syncmanager/zrsyncmanager.h"
#include "task/zrtask.h"
#include "task/zrtaskgroup.h"
#include "task/zrthreadtaskmanager.h"
#include "upload/zrclientfiletransferfailurereporter.h"
#include "upload/zrfileuploadqueue.h"
#include "util/zrclock.h"
#include "volume/zrvolume.h"

namespace {

// Used for the difference between the start and the end of an upload, so the clock's epoch cancels
// out. Going through ZrClock::current() keeps the time source replaceable.
int64_t smuNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(ZrClock::current().now().time_since_epoch()).count();
}

// Holds its own copy of the group id, because the caller's reference may be gone when the task
// runs. The uploads pointer is not owned and has to outlive the task.
class ZrUploadRequestTask : public ZrTask {
 public:
  ZrUploadRequestTask(ZrSyncManagerUploads* uploads, ZrTaskManager* pool, ZrDsId groupDsId, uint32_t priority)
      : ZrTask(0, pool), m_uploads(uploads), m_groupDsId(std::move(groupDsId)), m_priority(priority) {}
  void execute() override { m_uploads->requestToUpload(m_groupDsId, m_priority); }

 private:
  ZrSyncManagerUploads* const m_uploads;
  const ZrDsId m_groupDsId;
  const uint32_t m_priority;
};

// Carries no id: resumeToUpload asks the queue what comes next at the time the task runs.
class ZrSignalContinueUploadTask : public ZrTask {
 public:
  ZrSignalContinueUploadTask(ZrSyncManagerUploads* uploads, ZrTaskManager* pool)
      : ZrTask(0, pool), m_uploads(uploads) {}
  void execute() override { m_uploads->resumeToUpload(); }

 private:
  ZrSyncManagerUploads* const m_uploads;
};

// Holds the joined path id, the form in which m_activeUpload is kept, so the handler can compare
// the two directly.
class ZrCancelFileToUploadTask : public ZrTask {
 public:
  ZrCancelFileToUploadTask(ZrSyncManagerUploads* uploads, ZrTaskManager* pool, ZrDsId pathId)
      : ZrTask(0, pool), m_uploads(uploads), m_pathId(std::move(pathId)) {}
  void execute() override { m_uploads->cancelActiveUpload(m_pathId); }

 private:
  ZrSyncManagerUploads* const m_uploads;
  const ZrDsId m_pathId;
};

// Keeps group id and key apart, since the failure reporter and the queue take them as a pair; the
// handler joins them for the comparison with the active upload.
class ZrNotifyUploadCompleteTask : public ZrTask {
 public:
  ZrNotifyUploadCompleteTask(ZrSyncManagerUploads* uploads, ZrTaskManager* pool, ZrDsId groupDsId, std::wstring key,
                             ZrFileChannel* channel)
      : ZrTask(0, pool),
        m_uploads(uploads),
        m_groupDsId(std::move(groupDsId)),
        m_key(std::move(key)),
        m_channel(channel) {}
  void execute() override { m_uploads->handleFileUploadCompletion(m_groupDsId, m_key, m_channel); }

 private:
  ZrSyncManagerUploads* const m_uploads;
  const ZrDsId m_groupDsId;
  const std::wstring m_key;
  // Compared only, never used: it may be closed by now.
  ZrFileChannel* const m_channel;
};

class ZrNotifyUploadTaskFailed : public ZrTask {
 public:
  ZrNotifyUploadTaskFailed(ZrSyncManagerUploads* uploads, ZrTaskManager* pool, ZrDsId groupDsId, std::wstring key,
                           int32_t status, ZrFileChannel* channel)
      : ZrTask(0, pool),
        m_uploads(uploads),
        m_groupDsId(std::move(groupDsId)),
        m_key(std::move(key)),
        m_status(status),
        m_channel(channel) {}
  void execute() override { m_uploads->handleFileUploadFailure(m_groupDsId, m_key, m_status, m_channel); }

 private:
  ZrSyncManagerUploads* const m_uploads;
  const ZrDsId m_groupDsId;
  const std::wstring m_key;
  const int32_t m_status;
  // Serves as an identity to compare with the current channel, as in the completion task.
  ZrFileChannel* const m_channel;
};

// All four conditions must hold. For example, a version with a local copy that is absent from the
// server and not deferred is still passed over if it names a source id.
bool smuIsUploadCandidate(const ZrFileInfo& info) {
  return info.hasLocalCopy() && !info.isPresentOnServer() && !info.isUploadDeferred() && info.getSourceDsId().isEmpty();
}

}  // namespace

// The idle timeouts get a task group of their own, so cancelling them in serviceUpload leaves the
// requests and notifications in the manager's task group alone.
ZrSyncManagerUploads::ZrSyncManagerUploads(ZrSyncManager& manager, ZrTaskManager* idlePool,
                                           std::unique_ptr<ZrClientFileTransferFailureReporter> failureReporter)
    : m_manager(manager),
      m_idleGroup(std::make_unique<ZrTaskGroup>(idlePool, true)),
      m_failureReporter(std::move(failureReporter)) {}

// Defined here because deleting what the unique_ptr members hold needs the complete types included
// above.
ZrSyncManagerUploads::~ZrSyncManagerUploads() = default;

// ---- Entry points: post only ----

void ZrSyncManagerUploads::uploadRequested(const ZrDsId& groupDsId, uint32_t priority) {
  // Read without m_lock. Once the flag is down, new work is dropped here; tasks posted earlier may
  // still run, which is why the handlers test the running state themselves.
  if (!m_manager.m_acceptsTransfers.load()) return;
  m_manager.m_taskGroup->addTask(
      std::make_unique<ZrUploadRequestTask>(this, m_manager.m_taskManager.get(), groupDsId, priority));
}

void ZrSyncManagerUploads::continueUpload() {
  if (!m_manager.m_acceptsTransfers.load()) return;
  m_manager.m_taskGroup->addTask(std::make_unique<ZrSignalContinueUploadTask>(this, m_manager.m_taskManager.get()));
}

void ZrSyncManagerUploads::cancelFileToUpload(const ZrDsId& groupDsId, const std::wstring& versionKey) {
  if (!m_manager.m_acceptsTransfers.load()) return;
  m_manager.m_taskGroup->addTask(std::make_unique<ZrCancelFileToUploadTask>(
      this, m_manager.m_taskManager.get(), ZrSyncManager::pathIdOf(groupDsId, versionKey)));
}

// Tells of the outcome by a task rather than directly, so the handler does not run inside the
// caller's stack or under its locks. The channel pointer goes along to show which channel
// answered.
void ZrSyncManagerUploads::notifyUploadComplete(const ZrDsId& groupDsId, const std::wstring& key,
                                                ZrFileChannel* channel) {
  if (!m_manager.m_acceptsTransfers.load()) return;
  m_manager.m_taskGroup->addTask(
      std::make_unique<ZrNotifyUploadCompleteTask>(this, m_manager.m_taskManager.get(), groupDsId, key, channel));
}

void ZrSyncManagerUploads::notifyUploadFailed(const ZrDsId& groupDsId, const std::wstring& key, int32_t status,
                                              ZrFileChannel* channel) {
  if (!m_manager.m_acceptsTransfers.load()) return;
  m_manager.m_taskGroup->addTask(
      std::make_unique<ZrNotifyUploadTaskFailed>(this, m_manager.m_taskManager.get(), groupDsId, key, status, channel));
}

// ---- Handlers ----

int32_t ZrSyncManagerUploads::readObject(const ZrDsId& dsId, std::unique_ptr<ZrDatastoreObject>& object) {
  // The shared_ptr keeps the session alive through the read even if the manager lets go of it
  // meanwhile. Without a session the caller gets NOT_FOUND and treats it like any other failed
  // read.
  const std::shared_ptr<ZrDatastoreSession> session = m_manager.localSession();
  if (!session) return ZrVolume::NOT_FOUND;
  return session->getObject(object, dsId);
}

// Judges by the locally stored record, not by asking the service. A failed read, an object that is
// not a file group or a missing version all give false, which makes serviceUpload treat the active
// upload as unfinished.
bool ZrSyncManagerUploads::isOnServer(const ZrDsId& pathId) {
  ZrDsId groupDsId;
  std::wstring key;
  ZrSyncManager::splitPathId(pathId, groupDsId, key);
  std::unique_ptr<ZrDatastoreObject> object;
  if (readObject(groupDsId, object) != ZrVolume::OK) return false;
  auto* group = dynamic_cast<ZrFileGroup*>(object.get());
  const ZrFileInfo* version = group != nullptr ? group->getFileInfoByKey(key.c_str()) : nullptr;
  return version != nullptr && version->isPresentOnServer();
}

// A group counts as shared when its bucket differs from the user's own; this changes how failures
// are classed and whether quota events are posted.
bool ZrSyncManagerUploads::isSharedFolder(const ZrDsId& groupDsId) {
  return ZrDsId::findBucketId(groupDsId) != m_manager.getUserBucketId();
}

// Walks the group's versions until one candidate needs action, then returns, so one request starts
// at most one differential sync or one pass of serviceUpload. Failed reads and objects of another
// type are logged and end the request.
void ZrSyncManagerUploads::requestToUpload(const ZrDsId& groupDsId, uint32_t priority) {
  std::unique_ptr<ZrDatastoreObject> object;
  const int32_t status = readObject(groupDsId, object);
  if (status != ZrVolume::OK) {
    ZR_LOG_LOC(m_manager.m_log, ZR_LOG_ERROR,
               L"requestToUpload: getObject failed at " << groupDsId << L" with status " << status);
    return;
  }
  auto* group = dynamic_cast<ZrFileGroup*>(object.get());
  if (group == nullptr) {
    ZR_LOG_LOC(m_manager.m_log, ZR_LOG_ERROR, L"requestToUpload: object was not a ZrFileGroup");
    return;
  }
  if (!m_manager.isRunning()) {
    ZR_LOG(m_manager.m_log, ZR_LOG_DEBUG2, L"requestToUpload: not running");
    return;
  }
  ZrFileGroup::FileInfoIterator versions(*group);
  std::wstring key;
  bool fromGlobal = false;
  ZrFileInfo* info = nullptr;
  while (versions.next(key, fromGlobal, info)) {
    if (!smuIsUploadCandidate(*info)) continue;
    // Order matters: the sync is requested just for an eligible version, and if the request is
    // turned down the same version falls through to the ordinary upload below.
    if (m_manager.m_diffSyncManager->isEligibleForDifferentialUpload(*group, key) &&
        m_manager.m_diffSyncManager->requestDiffSync(*group, key, m_manager.diffSyncListener())) {
      ZR_LOG(m_manager.m_log, ZR_LOG_DEBUG2,
             L"requestToUpload: handling " << groupDsId << L":" << key << L" via differential sync");
      // The queue is told that this version goes by differential sync; onDiffSyncComplete later
      // gives it the outcome.
      m_manager.m_uploadQueue->notifyDifferentialUpload(groupDsId, key);
      return;
    }
    bool service = false;
    {
      ZrRecursiveMutexLock lock(m_manager.m_lock);
      // A version already being uploaded at the requested priority needs nothing, so the walk goes
      // on. If it is active with priority 5, a request with 5 skips it, while a request with 7
      // calls serviceUpload.
      service = !(ZrSyncManager::pathIdOf(groupDsId, key) == m_activeUpload) || m_activePriority != priority;
    }
    if (service) {
      // Called with m_lock released, since it may wait in the queue. It takes the queue's front,
      // which need not be the version found here.
      serviceUpload();
      return;
    }
  }
}

void ZrSyncManagerUploads::resumeToUpload() {
  {
    ZrRecursiveMutexLock lock(m_manager.m_lock);
    if (!m_manager.m_running) {
      ZR_LOG(m_manager.m_log, ZR_LOG_DEBUG2, L"resumeToUpload: not running");
      return;
    }
    // Resuming fills an idle slot and does not pre-empt. The lock is dropped before serviceUpload,
    // which therefore repeats the running and active checks.
    if (!m_activeUpload.isEmpty()) return;
  }
  serviceUpload();
}

// Brings the active upload in line with the queue's front. Say A is active, the front is B and A
// is not yet on the service: the channel is replaced, A is cleared and remembered as pre-empted, B
// is started, and after the lock is released the queue hears about A and is asked to schedule the
// hash. With A itself at the front, nothing changes.
void ZrSyncManagerUploads::serviceUpload() {
  ZR_LOG(m_manager.m_log, ZR_LOG_DEBUG2, L"serviceUpload");
  // The queue may wait for the front's hash: asked without m_lock.
  ZrPath nextPath;
  std::unique_ptr<ZrFileHash> hash;
  std::unique_ptr<ZrFileInfo> info;
  const bool hasNext = m_manager.m_uploadQueue->getNextFileReadyToUpload(nextPath, hash, info);
  const ZrDsId next(nextPath.getPath());
  // An active upload other than the front is pre-empted below, unless it is
  // done: the queue drops a version once its record's echo shows it on the
  // service, which may come before the channel's answer. Read here, outside
  // m_lock; only this group's handlers change the active upload.
  ZrDsId active;
  {
    ZrRecursiveMutexLock lock(m_manager.m_lock);
    active = m_activeUpload;
  }
  // The record is read just when the front differs from a non-empty active upload, as the answer
  // matters in no other case.
  const bool activeDone = hasNext && !active.isEmpty() && !(next == active) && isOnServer(active);
  ZrDsId preempted;
  ZrDsId groupDsId;
  std::wstring key;
  {
    ZrRecursiveMutexLock lock(m_manager.m_lock);
    // Repeated under the lock because the manager may have stopped during the queue call or the
    // record read.
    if (!m_manager.m_running) {
      ZR_LOG(m_manager.m_log, ZR_LOG_DEBUG2, L"serviceUpload: not running");
      return;
    }
    if (!m_activeUpload.isEmpty()) {
      ZR_LOG(m_manager.m_log, ZR_LOG_DEBUG2, L"serviceUpload: upload already active");
      if (!hasNext || next == m_activeUpload) return;
      // activeDone was worked out for the id copied earlier. If another upload has become active
      // since, the result does not apply to it.
      if (activeDone && active == m_activeUpload) {
        ZR_LOG(m_manager.m_log, ZR_LOG_DEBUG2,
               L"serviceUpload: " << m_activeUpload << L" is on the service already; its channel's answer goes on");
        return;
      }
      // The queue's front changed: the running upload gives way.
      ZR_LOG(m_manager.m_log, ZR_LOG_DEBUG2, L"preemptActiveUpload: " << m_activeUpload);
      // With the channel replaced, a late answer from the old one fails the channel check in
      // endActiveUploadLocked and cannot end the new upload.
      m_manager.replaceFileChannel(m_channel);
      preempted = m_activeUpload;
      m_activeUpload = ZrDsId();
    }
    // Both are needed: a front without file info cannot be started and is handled like an empty
    // queue.
    if (hasNext && info) {
      if (!m_channel) {
        ZR_LOG(m_manager.m_log, ZR_LOG_DEBUG2, L"serviceUpload: connecting file channel");
        m_manager.connectFileChannel(m_channel);
      }
      // The channel is about to be used again, so a pending timeout from the idle period must not
      // go on to close it.
      if (m_idleGroup->pendingCount() != 0) {
        ZR_LOG(m_manager.m_log, ZR_LOG_DEBUG2, L"serviceUpload: cancelling idle channel timeout task group");
        m_idleGroup->cancelAll(false);
      }
      // Read before info is moved into initiateUpload below. The active id is likewise set before
      // the transfer starts, so that an answer finds it in place.
      m_activePriority = info->getUploadPriority();
      m_activeUpload = next;
      // A key filled in here also marks, after the lock is released, that an upload was started.
      ZrSyncManager::splitPathId(next, groupDsId, key);
      ZR_LOG(m_manager.m_log, ZR_LOG_DEBUG2,
             L"initiateUpload. path = " << next << L", priority = " << m_activePriority);
      m_uploadStartMs = smuNowMs();
      m_channel->initiateUpload(groupDsId, key, std::move(info), std::move(hash));
    } else {
      ZR_LOG(m_manager.m_log, ZR_LOG_DEBUG2, L"serviceUpload: no available uploads");
      // At most one timeout is scheduled per idle period: further passes that find no work see the
      // pending task and leave it to run its course.
      if (m_channel && m_idleGroup->pendingCount() == 0) {
        ZR_LOG(m_manager.m_log, ZR_LOG_DEBUG2, L"serviceUpload: scheduling idle channel timeout task");
        m_manager.scheduleIdleTimeout(*m_idleGroup, m_channel.get());
      }
    }
  }
  // Kept back until m_lock is released, like the other queue calls here. The local copies stay
  // valid even if the shared state has moved on.
  if (!preempted.isEmpty()) m_manager.m_uploadQueue->notifyPreemptedUpload(preempted);
  if (!key.empty()) m_manager.m_uploadQueue->scheduleHashForNext(groupDsId, key);
}

// Acts just if the id is still the active one, so a cancel that arrives after the upload has
// ended, or after another has begun, does nothing.
void ZrSyncManagerUploads::cancelActiveUpload(const ZrDsId& pathId) {
  {
    ZrRecursiveMutexLock lock(m_manager.m_lock);
    if (m_activeUpload.isEmpty() || !(pathId == m_activeUpload)) return;
    ZR_LOG(m_manager.m_log, ZR_LOG_DEBUG2, L"cancelActiveUpload: " << pathId);
    if (!m_manager.m_running) {
      ZR_LOG(m_manager.m_log, ZR_LOG_DEBUG2, L"cancelActiveUpload: not running");
      return;
    }
    // The active id has to be cleared first: resumeToUpload, called below, returns at once while
    // an upload is active.
    m_activeUpload = ZrDsId();
    m_manager.replaceFileChannel(m_channel);
  }
  // Outside the lock, because the serviceUpload it leads to may wait in the queue, and a recursive
  // mutex held here would stay held during that wait.
  resumeToUpload();
}

// The caller must hold m_lock. Returns true after clearing the active id, and the caller then
// carries on with the outcome; on false nothing has been changed and the answer is to be dropped.
bool ZrSyncManagerUploads::endActiveUploadLocked(const ZrDsId& pathId, ZrFileChannel* channel, const wchar_t* caller) {
  if (!m_manager.m_running) {
    ZR_LOG(m_manager.m_log, ZR_LOG_DEBUG2, caller << L": not running");
    return false;
  }
  if (channel != m_channel.get()) {
    ZR_LOG(m_manager.m_log, ZR_LOG_DEBUG2,
           L"Received file completion update from channel that is no longer active ("
               << static_cast<const void*>(channel) << L") - ignoring");
    return false;
  }
  // The channel alone is not enough to identify an answer: a completed upload leaves its channel
  // in place for the next one, so the path id must match as well.
  if (!(pathId == m_activeUpload)) {
    ZR_LOG(m_manager.m_log, ZR_LOG_DEBUG2, caller << L": completed file does not match active file");
    return false;
  }
  m_activeUpload = ZrDsId();
  return true;
}

void ZrSyncManagerUploads::handleFileUploadCompletion(const ZrDsId& groupDsId, const std::wstring& key,
                                                      ZrFileChannel* channel) {
  ZR_LOG(m_manager.m_log, ZR_LOG_DEBUG2, L"handleFileUploadCompletion: " << groupDsId << L":" << key);
  // Done before the check for a stale answer, so even a completion that is ignored below wipes the
  // version's recorded failures.
  m_failureReporter->clearFailures(groupDsId, key);
  const ZrDsId pathId = ZrSyncManager::pathIdOf(groupDsId, key);
  int64_t startMs = 0;
  {
    ZrRecursiveMutexLock lock(m_manager.m_lock);
    if (!endActiveUploadLocked(pathId, channel, L"handleFileUploadCompletion")) return;
    // Copied under the lock, since the next upload overwrites the start time as soon as it begins.
    startMs = m_uploadStartMs;
  }
  // A successful upload into a shared folder still marked as over quota posts the quota event with
  // false, the counterpart of the true posted by the failure handler.
  if (isSharedFolder(groupDsId)) {
    std::unique_ptr<ZrDatastoreObject> object;
    const int32_t status = readObject(groupDsId, object);
    if (status != ZrVolume::OK) {
      ZR_LOG_LOC(m_manager.m_log, ZR_LOG_ERROR,
                 L"handleFileUploadCompletion: getObject failed at " << groupDsId << L" with status " << status);
    } else if (auto* group = dynamic_cast<ZrFileGroup*>(object.get());
               group != nullptr && group->getSharedFolderOverQuota()) {
      m_manager.postPlatformEvent(
          new ZrSharedFolderQuotaEvent(group->getName(), ZrDsId::findBucketId(groupDsId), false));
    }
  }
  ZR_LOG(m_manager.m_log, ZR_LOG_INFO,
         L"Completed upload of " << pathId << L" in " << (smuNowMs() - startMs) << L" ms.");
  // The active id is already cleared by now, so whatever the queue sets off finds the upload slot
  // free.
  m_manager.m_uploadQueue->handleFileUploadCompletion(groupDsId, key);
}

// Sorts a failure into three outcomes: fatal, retry, or refused without being fatal. The failure
// report and the quota event come before the stale check, so they also happen for answers that are
// then ignored.
void ZrSyncManagerUploads::handleFileUploadFailure(const ZrDsId& groupDsId, const std::wstring& key, int32_t status,
                                                   ZrFileChannel* channel) {
  m_failureReporter->reportFailure(groupDsId, key, status);
  const bool sharedFolder = isSharedFolder(groupDsId);
  if (sharedFolder && status == ZrSyncManager::kPushQuotaExceeded) {
    std::unique_ptr<ZrDatastoreObject> object;
    const int32_t readStatus = readObject(groupDsId, object);
    if (readStatus != ZrVolume::OK) {
      ZR_LOG_LOC(m_manager.m_log, ZR_LOG_ERROR,
                 L"handleFileUploadFailure: getObject failed at " << groupDsId << L" with status " << readStatus);
    } else if (auto* group = dynamic_cast<ZrFileGroup*>(object.get())) {
      m_manager.postPlatformEvent(
          new ZrSharedFolderQuotaEvent(group->getName(), ZrDsId::findBucketId(groupDsId), true));
    }
  }
  const bool retry = status == ZrSyncManager::kPushRetry || status == ZrSyncManager::kPushBadHash;
  // Example: an unlisted status in the user's own bucket is fatal, while the same status in a
  // shared folder is not and ends in notifyFileUploadFailed. Quota exceeded takes that last path
  // in either kind of bucket.
  const bool fatal = status != ZrSyncManager::kPushQuotaExceeded && !retry && !sharedFolder;
  ZR_LOG(m_manager.m_log, ZR_LOG_DEBUG2,
         L"handleFileUploadFailure: " << groupDsId << L":" << key << L" status=" << status << L"fatal=" << fatal
                                      << L" retry=" << retry);
  {
    ZrRecursiveMutexLock lock(m_manager.m_lock);
    if (!endActiveUploadLocked(ZrSyncManager::pathIdOf(groupDsId, key), channel, L"handleFileUploadFailure")) return;
    // A retried upload starts over on a fresh channel.
    if (!fatal && retry) m_manager.replaceFileChannel(m_channel);
  }
  if (fatal) {
    m_manager.m_uploadQueue->handleFatalFileUploadFailure(groupDsId, key);
  } else if (retry) {
    // The last argument is true just for a bad hash, which lets the queue tell that case from a
    // plain retry.
    m_manager.m_uploadQueue->handleRequestRetryFileUpload(groupDsId, key, status == ZrSyncManager::kPushBadHash);
    m_manager.postPlatformEvent(new ZrFileUploadFailedEvent(groupDsId, key));
    // Returns before the refused event, because this version is still going to be uploaded.
    return;
  } else {
    m_manager.m_uploadQueue->notifyFileUploadFailed(groupDsId, key, false);
  }
  // Not tried again: the engine stops waiting for the version's bytes to
  // reach the service.
  m_manager.postPlatformEvent(new ZrFileUploadRefusedEvent(groupDsId, key));
}

// The queue hears the outcome in both cases, before anything else. On failure the group is read
// and saved again; without a session or a readable object that step is left out.
void ZrSyncManagerUploads::onDiffSyncComplete(bool success, const ZrDsId& groupDsId, const std::wstring& key) {
  m_manager.m_uploadQueue->notifyDifferentialUploadComplete(success, groupDsId, key);
  if (success) {
    ZR_LOG(m_manager.m_log, ZR_LOG_INFO, L"differential sync of " << groupDsId << L":" << key << L" complete");
    return;
  }
  ZR_LOG(m_manager.m_log, ZR_LOG_INFO, L"differential sync of " << groupDsId << L":" << key << L" failed");
  // Saved again unchanged, so that the group shows up to the upload
  // syncer's query once more and the version goes whole.
  const std::shared_ptr<ZrDatastoreSession> session = m_manager.localSession();
  if (!session) return;
  std::unique_ptr<ZrDatastoreObject> object;
  if (session->getObject(object, groupDsId) != ZrVolume::OK || !object) return;
  const int32_t status = session->saveObject(*object);
  if (status != ZrVolume::OK) {
    ZR_LOG_LOC(m_manager.m_log, ZR_LOG_ERROR,
               L"onDiffSyncComplete: saveObject failed at " << groupDsId << L" with status " << status);
  }
}

// ---- State ----

ZrDsId ZrSyncManagerUploads::getActiveUpload() {
  ZrRecursiveMutexLock lock(m_manager.m_lock);
  // Returns a copy made under the lock; an empty id means that no upload is active.
  return m_activeUpload;
}

// The priority is not reset when an upload ends, so it describes the current upload just while
// getActiveUpload is non-empty.
uint32_t ZrSyncManagerUploads::getActivePriority() {
  ZrRecursiveMutexLock lock(m_manager.m_lock);
  return m_activePriority;
}

// The lock covers the read of the pointer. A caller that needs the channel to stay current must
// hold m_lock around the call and the use, which the recursive mutex allows.
ZrFileChannel* ZrSyncManagerUploads::getUploadChannel() {
  ZrRecursiveMutexLock lock(m_manager.m_lock);
  return m_channel.get();
}

// ---- For the manager ----

bool ZrSyncManagerUploads::isChannelLocked(const ZrFileChannel* channel) {
  m_manager.m_lock.assertHeld();
  // The null test keeps a null argument from matching when there is no channel at all.
  return channel != nullptr && channel == m_channel.get();
}

void ZrSyncManagerUploads::closeIdleChannelLocked() {
  m_manager.m_lock.assertHeld();
  // An upload may have begun between the scheduling of the timeout and this call; its channel must
  // then stay open.
  if (!m_activeUpload.isEmpty()) {
    ZR_LOG(m_manager.m_log, ZR_LOG_DEBUG2, L"closeIdleFileChannel: upload channel currently active");
    return;
  }
  ZR_LOG(m_manager.m_log, ZR_LOG_DEBUG2, L"closeIdleFileChannel: disconnecting upload channel");
  m_manager.disconnectFileChannel(std::move(m_channel));
}

// Unlike the idle close, this disconnects even during an upload. It leaves the active id in place;
// clearActiveUploadLocked resets that separately.
void ZrSyncManagerUploads::closeChannelLocked() {
  m_manager.m_lock.assertHeld();
  if (!m_channel) return;
  ZR_LOG(m_manager.m_log, ZR_LOG_DEBUG2, L"closing uploadfile chan " << static_cast<const void*>(m_channel.get()));
  m_manager.disconnectFileChannel(std::move(m_channel));
}

// Resets the id alone; channel, priority and start time keep their values.
void ZrSyncManagerUploads::clearActiveUploadLocked() {
  m_manager.m_lock.assertHeld();
  m_activeUpload = ZrDsId();
}

void ZrSyncManagerUploads::auditLocked(ZrAuditDump& dump) {
  m_manager.m_lock.assertHeld();
  dump.startElement(L"uploads");
  // The attributes must be written before the channel adds its own output to the element. When
  // idle, the element carries neither, so a left-over priority is not shown.
  if (!m_activeUpload.isEmpty()) {
    dump.writeAttribute(L"active", m_activeUpload.getPath());
    dump.writeAttribute(L"priority", m_activePriority);
  }
  if (m_channel) m_channel->audit(dump);
  dump.endElement();
}

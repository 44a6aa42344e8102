// The sync manager's upload scheduling and the life of its file channels.
// Every upload entry point posts a task on the main group, so the handlers
// run one at a time on the "ZrSyncManager" pool. The handlers change the
// manager's state under m_lock and talk to the upload queue outside it: the
// queue calls the listener entry points with its own lock held, and may wait
// for a hash while handing out the next file.

#include <ace/Time_Value.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "diffsync/zrdiffsyncmanager.h"
#include "dsobject/zrdatastoreobject.h"
#include "event/zrplatformeventmanager.h"
#include "event/zrplatformevents.h"
#include "filechannel/zrfilechannel.h"
#include "filegroup/zrdsidpath.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "filehash/zrfilehash.h"
#include "log/zrlog.h"
#include "protocol/zrconnection.h"
#include "session/zrdatastoresession.h"
#include "sync/zrclientfailurereportdeleter.h"
#include "sync/zrclientfailurereporterconfigurator.h"
#include "sync/zrclientfailurereportsaver.h"
#include "sync/zrclientfailuresummaryreporter.h"
#include "sync/zrclientfiletransferfailurereporter.h"
#include "sync/zrfileuploadqueue.h"
#include "syncmanager/zrsyncmanager.h"
#include "task/zrtask.h"
#include "task/zrtaskgroup.h"
#include "task/zrthreadtaskmanager.h"
#include "util/zrclock.h"
#include "volume/zrvolume.h"

namespace {

ACE_Time_Value smuDelay(uint32_t seconds) { return ACE_Time_Value(static_cast<time_t>(seconds)); }

// Only the difference between two readings is used: an upload started at 5000 and completed at
// 7300 is logged as taking 2300 ms.
int64_t smuNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(ZrClock::current().now().time_since_epoch()).count();
}

// Carries the group's id and not the group, so the handler reads the stored object again and
// decides on its state at run time. Like the other tasks here that hold the manager, it keeps a
// plain pointer, so the manager must outlive it.
class ZrUploadRequestTask : public ZrTask {
 public:
  ZrUploadRequestTask(ZrSyncManager* manager, ZrTaskManager* pool, ZrDsId groupDsId, uint32_t priority)
      : ZrTask(0, pool), m_manager(manager), m_groupDsId(std::move(groupDsId)), m_priority(priority) {}
  void execute() override { m_manager->requestToUpload(m_groupDsId, m_priority); }

 private:
  ZrSyncManager* const m_manager;
  const ZrDsId m_groupDsId;
  const uint32_t m_priority;
};

class ZrSignalContinueUploadTask : public ZrTask {
 public:
  ZrSignalContinueUploadTask(ZrSyncManager* manager, ZrTaskManager* pool) : ZrTask(0, pool), m_manager(manager) {}
  void execute() override { m_manager->resumeToUpload(); }

 private:
  ZrSyncManager* const m_manager;
};

// Holds the joined path id, the form in which m_activeUpload is kept, so the handler can compare
// the two directly.
class ZrCancelFileToUploadTask : public ZrTask {
 public:
  ZrCancelFileToUploadTask(ZrSyncManager* manager, ZrTaskManager* pool, ZrDsId pathId)
      : ZrTask(0, pool), m_manager(manager), m_pathId(std::move(pathId)) {}
  void execute() override { m_manager->cancelActiveUpload(m_pathId); }

 private:
  ZrSyncManager* const m_manager;
  const ZrDsId m_pathId;
};

// Id and key are copies, so the outcome stays valid after the channel's listener call has
// returned.
class ZrNotifyUploadCompleteTask : public ZrTask {
 public:
  ZrNotifyUploadCompleteTask(ZrSyncManager* manager, ZrTaskManager* pool, ZrDsId groupDsId, std::wstring key,
                             ZrFileChannel* channel)
      : ZrTask(0, pool),
        m_manager(manager),
        m_groupDsId(std::move(groupDsId)),
        m_key(std::move(key)),
        m_channel(channel) {}
  void execute() override { m_manager->handleFileUploadCompletion(m_groupDsId, m_key, m_channel); }

 private:
  ZrSyncManager* const m_manager;
  const ZrDsId m_groupDsId;
  const std::wstring m_key;
  // Compared only, never used: it may be closed by now.
  ZrFileChannel* const m_channel;
};

class ZrNotifyUploadTaskFailed : public ZrTask {
 public:
  ZrNotifyUploadTaskFailed(ZrSyncManager* manager, ZrTaskManager* pool, ZrDsId groupDsId, std::wstring key,
                           int32_t status, ZrFileChannel* channel)
      : ZrTask(0, pool),
        m_manager(manager),
        m_groupDsId(std::move(groupDsId)),
        m_key(std::move(key)),
        m_status(status),
        m_channel(channel) {}
  void execute() override { m_manager->handleFileUploadFailure(m_groupDsId, m_key, m_status, m_channel); }

 private:
  ZrSyncManager* const m_manager;
  const ZrDsId m_groupDsId;
  const std::wstring m_key;
  const int32_t m_status;
  // Serves as an identity for endActiveUploadLocked, which ignores the failure if this is no
  // longer the current upload channel.
  ZrFileChannel* const m_channel;
};

// Runs kIdleChannelSeconds after it was posted. The channel may have been replaced or put to use
// again by then, so closeIdleFileChannel checks both before it closes anything.
class ZrIdleChannelTask : public ZrTask {
 public:
  ZrIdleChannelTask(ZrSyncManager* manager, ZrTaskManager* pool, ZrFileChannel* channel)
      : ZrTask(0, pool, smuDelay(ZrSyncManager::kIdleChannelSeconds)), m_manager(manager), m_channel(channel) {}
  void execute() override { m_manager->closeIdleFileChannel(m_channel); }

 private:
  ZrSyncManager* const m_manager;
  // Compared only: a closed channel outlives this time-out (it is deleted
  // later than the time-out can come due).
  ZrFileChannel* const m_channel;
};

// Closes a channel taken out of service on the main group.
class ZrCloseFileChannelTask : public ZrTask {
 public:
  // The task owns the channel while it waits in the group, so nobody else has to keep it alive
  // until the close runs.
  ZrCloseFileChannelTask(ZrTaskManager* pool, std::function<void(std::unique_ptr<ZrFileChannel>)> close,
                         std::unique_ptr<ZrFileChannel> channel)
      : ZrTask(0, pool), m_close(std::move(close)), m_channel(std::move(channel)) {}
  // Ownership moves on to the callback and m_channel is left null; closeFileChannel accepts a null
  // channel and just logs it.
  void execute() override { m_close(std::move(m_channel)); }

 private:
  std::function<void(std::unique_ptr<ZrFileChannel>)> m_close;
  std::unique_ptr<ZrFileChannel> m_channel;
};

// Deletes a closed channel once no other thread can reach it any more.
class ZrDeallocAsyncTask : public ZrTask {
 public:
  ZrDeallocAsyncTask(ZrTaskManager* pool, ZrLogger* log, std::unique_ptr<ZrFileChannel> channel)
      : ZrTask(0, pool, smuDelay(ZrSyncManager::kDeallocDelaySeconds)), m_log(log), m_channel(std::move(channel)) {}
  void execute() override {
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"deallocating memory at " << static_cast<const void*>(m_channel.get()));
    // Deletes the channel at this point, whatever the lifetime of the task object itself.
    m_channel.reset();
  }

 private:
  ZrLogger* const m_log;
  std::unique_ptr<ZrFileChannel> m_channel;
};

// All four conditions must hold. A version with a local copy that is already on the server, is
// deferred, or names a source id is passed over by requestToUpload.
bool smuIsUploadCandidate(const ZrFileInfo& info) {
  return info.hasLocalCopy() && !info.isPresentOnServer() && !info.isUploadDeferred() && info.getSourceDsId().isEmpty();
}

}  // namespace

// ---- Failure reporter helpers ----

ZrSyncManager::FailureReporterParts ZrSyncManager::makeFailureReporterParts(ZrTaskManager* pool) {
  // Both parts are shared pointers, so several reporters can be built from one set and each keeps
  // the parts alive.
  FailureReporterParts parts;
  parts.saver = std::make_shared<ZrClientFailureReportSaver>(pool);
  parts.summaryReporter = std::make_shared<ZrClientFailureSummaryReporter>(pool, ZrClientFailureReporter::Options());
  return parts;
}

// Reporters built from the same parts share one saver and one summary reporter, while the
// configurator and the deleter are process-wide instances. Only the name is particular to each
// reporter.
std::unique_ptr<ZrClientFileTransferFailureReporter> ZrSyncManager::makeFileTransferFailureReporter(
    const std::wstring& name, const FailureReporterParts& parts) {
  auto reporter = std::make_unique<ZrClientFileTransferFailureReporter>(name);
  reporter->setConfigurator(ZrClientFailureReporterConfigurator::instance());
  reporter->setSaver(parts.saver);
  reporter->setDeleter(ZrClientFailureReportDeleter::instance());
  reporter->setSummaryReporter(parts.summaryReporter);
  return reporter;
}

// ---- Path ids ----

ZrDsId ZrSyncManager::pathIdOf(const ZrDsId& groupDsId, const std::wstring& key) {
  // Group path "b/g" and key "k1" give "b/g/k1". The key must contain no slash, or splitPathId
  // would cut the result at the wrong place. The same form identifies entries of the download set.
  std::wstring text = groupDsId.getPath();
  text += L"/";
  text += key;
  return ZrDsId(text);
}

// Reverses pathIdOf by cutting at the last slash, since the group path may contain slashes itself:
// "b/g/k1" gives group "b/g" and key "k1". Text without a slash becomes the key, with an empty
// group id.
void ZrSyncManager::splitPathId(const ZrDsId& pathId, ZrDsId& groupDsId, std::wstring& key) {
  const std::wstring& text = pathId.getPath();
  const size_t slash = text.rfind(L'/');
  if (slash == std::wstring::npos) {
    groupDsId = ZrDsId();
    key = text;
    return;
  }
  groupDsId = ZrDsId(text.substr(0, slash));
  key = text.substr(slash + 1);
}

// ---- Listener entry points: post only ----

void ZrSyncManager::uploadRequested(std::unique_ptr<ZrFileGroup> group, const uint32_t priority) {
  // The flag is read without m_lock, because the queue may call in with its own lock held and must
  // not wait here for a handler. Only the id is taken from the group, which is freed on return.
  if (!group || !m_acceptsTransfers.load()) return;
  m_taskGroup->addTask(new ZrUploadRequestTask(this, m_taskManager.get(), group->getDsId(), priority));
}

void ZrSyncManager::continueUpload() {
  if (!m_acceptsTransfers.load()) return;
  m_taskGroup->addTask(new ZrSignalContinueUploadTask(this, m_taskManager.get()));
}

// Posts for any version, active or not; cancelActiveUpload drops the request if another version is
// being uploaded when the task runs.
void ZrSyncManager::cancelFileToUpload(const ZrDsId& groupDsId, const std::wstring& versionKey) {
  if (!m_acceptsTransfers.load()) return;
  m_taskGroup->addTask(new ZrCancelFileToUploadTask(this, m_taskManager.get(), pathIdOf(groupDsId, versionKey)));
}

void ZrSyncManager::uploadCompleted(const ZrDsId& groupPath, const std::wstring& key, ZrFileChannel* channel) {
  notifyUploadComplete(groupPath, key, channel);
}

// This listener call has the key before the group path, the reverse of notifyUploadFailed, so the
// arguments change places here.
void ZrSyncManager::uploadFailed(const std::wstring& key, const ZrDsId& groupPath, int32_t code,
                                 ZrFileChannel* channel) {
  notifyUploadFailed(groupPath, key, code, channel);
}

void ZrSyncManager::notifyUploadComplete(const ZrDsId& groupDsId, const std::wstring& key, ZrFileChannel* channel) {
  // This test covers the moment of posting only. The manager may stop before the task runs, which
  // is why endActiveUploadLocked tests m_running again under the lock.
  if (!m_acceptsTransfers.load()) return;
  m_taskGroup->addTask(new ZrNotifyUploadCompleteTask(this, m_taskManager.get(), groupDsId, key, channel));
}

void ZrSyncManager::notifyUploadFailed(const ZrDsId& groupDsId, const std::wstring& key, int32_t status,
                                       ZrFileChannel* channel) {
  if (!m_acceptsTransfers.load()) return;
  m_taskGroup->addTask(new ZrNotifyUploadTaskFailed(this, m_taskManager.get(), groupDsId, key, status, channel));
}

// ---- Handlers ----

int32_t ZrSyncManager::readObject(const ZrDsId& dsId, std::unique_ptr<ZrDatastoreObject>& object) {
  // The local shared pointer keeps the session alive during the read, even if the manager lets go
  // of it meanwhile. A missing session is returned as NOT_FOUND, so callers need just one error
  // path.
  const std::shared_ptr<ZrDatastoreSession> session = localSession();
  if (!session) return ZrVolume::NOT_FOUND;
  return session->getObject(object, dsId);
}

// A group counts as shared when its bucket is not the user's own. The upload outcome handlers use
// this to decide on quota events and on whether a failure is fatal.
bool ZrSyncManager::isSharedFolder(const ZrDsId& groupDsId) {
  return ZrDsId::findBucketId(groupDsId) != getUserBucketId();
}

void ZrSyncManager::postPlatformEvent(ZrPlatformEvent* event) { ZrPlatformEventManager::instance()->postEvent(event); }

// Walks the group's versions and stops at the first one that leads to action, either a
// differential sync or a call to serviceUpload. It does not choose what is uploaded next: the
// request is just a reason to ask the queue, which decides the order.
void ZrSyncManager::requestToUpload(const ZrDsId& groupDsId, uint32_t priority) {
  std::unique_ptr<ZrDatastoreObject> object;
  const int32_t status = readObject(groupDsId, object);
  if (status != ZrVolume::OK) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
               L"requestToUpload: getObject failed at " << groupDsId << L" with status " << status);
    return;
  }
  // The cast pointer borrows from object, which must stay in scope for as long as group and its
  // iterator are used.
  auto* group = dynamic_cast<ZrFileGroup*>(object.get());
  if (group == nullptr) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"requestToUpload: object was not a ZrFileGroup");
    return;
  }
  if (!isRunning()) {
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"requestToUpload: not running");
    return;
  }
  ZrFileGroup::FileInfoIterator versions(*group);
  std::wstring key;
  bool fromGlobal = false;
  ZrFileInfo* info = nullptr;
  while (versions.next(key, fromGlobal, info)) {
    if (!smuIsUploadCandidate(*info)) continue;
    // The request is made only for an eligible version. If it is refused, control falls through
    // and the version is handled as a whole upload.
    if (m_diffSyncManager->isEligibleForDifferentialUpload(*group, key) &&
        m_diffSyncManager->requestDiffSync(*group, key, diffSyncListener())) {
      ZR_LOG(m_log, ZR_LOG_DEBUG2,
             L"requestToUpload: handling " << groupDsId << L":" << key << L" via differential sync");
      m_uploadQueue->notifyDifferentialUpload(groupDsId, key);
      return;
    }
    bool service = false;
    {
      ZrRecursiveMutexLock lock(m_lock);
      // Skips a repeated request for what is already running. With "b/g/k1" active at priority 2,
      // a request for k1 at 2 changes nothing and the walk goes on, while one at 1 asks the queue
      // again. When no upload is active, m_activeUpload is empty and differs from every path id,
      // so a stale m_activePriority does no harm.
      service = !(pathIdOf(groupDsId, key) == m_activeUpload) || m_activePriority != priority;
    }
    if (service) {
      // Called after the block above has released m_lock, because serviceUpload talks to the
      // queue.
      serviceUpload();
      return;
    }
  }
}

void ZrSyncManager::resumeToUpload() {
  {
    ZrRecursiveMutexLock lock(m_lock);
    if (!m_running) {
      ZR_LOG(m_log, ZR_LOG_DEBUG2, L"resumeToUpload: not running");
      return;
    }
    // A running upload is left alone here, so a continue signal does not preempt; it starts work
    // only when the manager is idle.
    if (!m_activeUpload.isEmpty()) return;
  }
  serviceUpload();
}

// Brings the active upload in line with the queue's front. It asks the queue first, then under
// m_lock keeps, preempts or starts an upload or arms the idle time-out, and after releasing the
// lock tells the queue what happened. Calling it again while the front is unchanged has no effect
// on the running upload.
void ZrSyncManager::serviceUpload() {
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"serviceUpload");
  // The queue may wait for the front's hash: asked without m_lock.
  ZrPath nextPath;
  std::unique_ptr<ZrFileHash> hash;
  std::unique_ptr<ZrFileInfo> info;
  // The wait can be long enough for the manager to stop, so m_running and m_activeUpload are
  // examined after this call and not before it.
  const bool hasNext = m_uploadQueue->getNextFileReadyToUpload(nextPath, hash, info);
  const ZrDsId next(nextPath.getPath());
  ZrDsId preempted;
  ZrDsId groupDsId;
  std::wstring key;
  {
    ZrRecursiveMutexLock lock(m_lock);
    if (!m_running) {
      ZR_LOG(m_log, ZR_LOG_DEBUG2, L"serviceUpload: not running");
      return;
    }
    if (!m_activeUpload.isEmpty()) {
      ZR_LOG(m_log, ZR_LOG_DEBUG2, L"serviceUpload: upload already active");
      // With "b/g/k1" active, an empty queue or a front of "b/g/k1" ends here; a front of "b/g/k2"
      // goes on to preempt. next is meaningful only if hasNext is true, so that is tested first.
      if (!hasNext || next == m_activeUpload) return;
      // The queue's front changed: the running upload gives way.
      ZR_LOG(m_log, ZR_LOG_DEBUG2, L"preemptActiveUpload: " << m_activeUpload);
      // Replacing the channel cuts the transfer and also makes outcomes already posted for it
      // harmless, since their channel pointer no longer matches m_uploadChannel.
      replaceFileChannel(m_uploadChannel);
      // Remembered for the queue, which is told only after m_lock is released.
      preempted = m_activeUpload;
      m_activeUpload = ZrDsId();
    }
    // A front that comes without its file info cannot be started and is treated like an empty
    // queue.
    if (hasNext && info) {
      if (!m_uploadChannel) {
        ZR_LOG(m_log, ZR_LOG_DEBUG2, L"serviceUpload: connecting file channel");
        connectFileChannel(m_uploadChannel);
      }
      // A time-out left pending could come due just after this upload ends and close the channel
      // early. It would also keep the branch below from arming a new one, as that requires a
      // pending count of zero.
      if (m_uploadIdleGroup->pendingCount() != 0) {
        ZR_LOG(m_log, ZR_LOG_DEBUG2, L"serviceUpload: cancelling idle channel timeout task group");
        m_uploadIdleGroup->cancelAll(false);
      }
      // Read now, because info is moved into the channel a few lines further down.
      m_activePriority = info->getUploadPriority();
      m_activeUpload = next;
      // Also marks that an upload was started: key stays empty on the paths that start nothing,
      // and the last step of this method tests it.
      splitPathId(next, groupDsId, key);
      ZR_LOG(m_log, ZR_LOG_DEBUG2, L"initiateUpload. path = " << next << L", priority = " << m_activePriority);
      m_uploadStartMs = smuNowMs();
      m_uploadChannel->initiateUpload(groupDsId, key, std::move(info), std::move(hash));
    } else {
      ZR_LOG(m_log, ZR_LOG_DEBUG2, L"serviceUpload: no available uploads");
      // At most one time-out is pending for the channel. Further calls with nothing to upload
      // neither add another nor extend the first.
      if (m_uploadChannel && m_uploadIdleGroup->pendingCount() == 0) {
        ZR_LOG(m_log, ZR_LOG_DEBUG2, L"serviceUpload: scheduling idle channel timeout task");
        scheduleIdleTimeout(*m_uploadIdleGroup, m_uploadChannel.get());
      }
    }
  }
  // Both calls come after the lock block, the preemption first. If k1 gave way to k2, the queue
  // hears of k1 here and is then asked to schedule the hash for k2's group and key.
  if (!preempted.isEmpty()) m_uploadQueue->notifyPreemptedUpload(preempted);
  if (!key.empty()) m_uploadQueue->scheduleHashForNext(groupDsId, key);
}

// Acts only if the version is the one being uploaded now. It clears the active upload, cuts the
// transfer by replacing the channel, and then lets the queue supply the next file.
void ZrSyncManager::cancelActiveUpload(const ZrDsId& pathId) {
  {
    ZrRecursiveMutexLock lock(m_lock);
    if (m_activeUpload.isEmpty() || !(pathId == m_activeUpload)) return;
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"cancelActiveUpload: " << pathId);
    if (!m_running) {
      ZR_LOG(m_log, ZR_LOG_DEBUG2, L"cancelActiveUpload: not running");
      return;
    }
    m_activeUpload = ZrDsId();
    replaceFileChannel(m_uploadChannel);
  }
  // Runs outside the lock block. m_activeUpload is empty by now, so resumeToUpload goes on to
  // serviceUpload if the manager is still running.
  resumeToUpload();
}

// The caller must hold m_lock. Returns true when the outcome belongs to the upload in progress,
// and clears m_activeUpload in the same step, so a second outcome for that upload is turned down
// by the path comparison.
bool ZrSyncManager::endActiveUploadLocked(const ZrDsId& pathId, ZrFileChannel* channel, const wchar_t* caller) {
  if (!m_running) {
    ZR_LOG(m_log, ZR_LOG_DEBUG2, caller << L": not running");
    return false;
  }
  // Comparing addresses is enough because a retired channel is deleted only after a delay; until
  // then no new channel can occupy its address.
  if (channel != m_uploadChannel.get()) {
    ZR_LOG(m_log, ZR_LOG_DEBUG2,
           L"Received file completion update from channel that is no longer active ("
               << static_cast<const void*>(channel) << L") - ignoring");
    return false;
  }
  if (!(pathId == m_activeUpload)) {
    ZR_LOG(m_log, ZR_LOG_DEBUG2, caller << L": completed file does not match active file");
    return false;
  }
  m_activeUpload = ZrDsId();
  return true;
}

void ZrSyncManager::handleFileUploadCompletion(const ZrDsId& groupDsId, const std::wstring& key,
                                               ZrFileChannel* channel) {
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"handleFileUploadCompletion: " << groupDsId << L":" << key);
  // Happens before the checks below, so a completion clears the recorded failures even if its
  // channel has been replaced since.
  m_uploadFailureReporter->clearFailures(groupDsId, key);
  const ZrDsId pathId = pathIdOf(groupDsId, key);
  int64_t startMs = 0;
  {
    ZrRecursiveMutexLock lock(m_lock);
    if (!endActiveUploadLocked(pathId, channel, L"handleFileUploadCompletion")) return;
    // Copied under the lock, because the next upload overwrites m_uploadStartMs.
    startMs = m_uploadStartMs;
  }
  if (isSharedFolder(groupDsId)) {
    std::unique_ptr<ZrDatastoreObject> object;
    const int32_t status = readObject(groupDsId, object);
    if (status != ZrVolume::OK) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
                 L"handleFileUploadCompletion: getObject failed at " << groupDsId << L" with status " << status);
    } else if (auto* group = dynamic_cast<ZrFileGroup*>(object.get());
               group != nullptr && group->getSharedFolderOverQuota()) {
      // Sent with false when an upload got through although the group is still marked over quota;
      // the failure handler sends the same event with true.
      postPlatformEvent(new ZrSharedFolderQuotaEvent(group->getName(), ZrDsId::findBucketId(groupDsId), false));
    }
  }
  ZR_LOG(m_log, ZR_LOG_INFO, L"Completed upload of " << pathId << L" in " << (smuNowMs() - startMs) << L" ms.");
  // The queue hears of the completion after m_activeUpload was cleared and with m_lock released,
  // so it may call the listener entry points in response.
  m_uploadQueue->handleFileUploadCompletion(groupDsId, key);
}

// Sorts the status into three outcomes: fatal, retry, or a plain failure that is neither. The
// queue is told which one, but only if the failure belongs to the active upload; the failure
// report and the quota event come before that check.
void ZrSyncManager::handleFileUploadFailure(const ZrDsId& groupDsId, const std::wstring& key, int32_t status,
                                            ZrFileChannel* channel) {
  m_uploadFailureReporter->reportFailure(groupDsId, key, status);
  const bool sharedFolder = isSharedFolder(groupDsId);
  if (sharedFolder && status == kPushQuotaExceeded) {
    std::unique_ptr<ZrDatastoreObject> object;
    const int32_t readStatus = readObject(groupDsId, object);
    if (readStatus != ZrVolume::OK) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
                 L"handleFileUploadFailure: getObject failed at " << groupDsId << L" with status " << readStatus);
    } else if (auto* group = dynamic_cast<ZrFileGroup*>(object.get())) {
      postPlatformEvent(new ZrSharedFolderQuotaEvent(group->getName(), ZrDsId::findBucketId(groupDsId), true));
    }
  }
  const bool retry = status == kPushRetry || status == kPushBadHash;
  // An unlisted status is fatal in the user's own bucket but a plain failure in a shared folder.
  // kPushQuotaExceeded is a plain failure in both, and kPushRetry and kPushBadHash are retried in
  // both.
  const bool fatal = status != kPushQuotaExceeded && !retry && !sharedFolder;
  ZR_LOG(m_log, ZR_LOG_DEBUG2,
         L"handleFileUploadFailure: " << groupDsId << L":" << key << L" status=" << status << L"fatal=" << fatal
                                      << L" retry=" << retry);
  {
    ZrRecursiveMutexLock lock(m_lock);
    if (!endActiveUploadLocked(pathIdOf(groupDsId, key), channel, L"handleFileUploadFailure")) return;
    // A retried upload starts over on a fresh channel.
    if (!fatal && retry) replaceFileChannel(m_uploadChannel);
  }
  if (fatal) {
    m_uploadQueue->handleFatalFileUploadFailure(groupDsId, key);
  } else if (retry) {
    // The last argument is true only for kPushBadHash, which lets the queue tell a hash mismatch
    // from an ordinary retry.
    m_uploadQueue->handleRequestRetryFileUpload(groupDsId, key, status == kPushBadHash);
    postPlatformEvent(new ZrFileUploadFailedEvent(groupDsId, key));
  } else {
    // Reached for an exceeded quota and for other non-retry failures in a shared folder. The
    // upload channel is kept in this case.
    m_uploadQueue->notifyFileUploadFailed(groupDsId, key, false);
  }
}

void ZrSyncManager::onDiffSyncComplete(bool success, const ZrDsId& groupDsId, const std::wstring& key) {
  // Counterpart of notifyDifferentialUpload in requestToUpload. The queue is told on success and
  // on failure, before any attempt to save the group again.
  m_uploadQueue->notifyDifferentialUploadComplete(success, groupDsId, key);
  if (success) {
    ZR_LOG(m_log, ZR_LOG_INFO, L"differential sync of " << groupDsId << L":" << key << L" complete");
    return;
  }
  ZR_LOG(m_log, ZR_LOG_INFO, L"differential sync of " << groupDsId << L":" << key << L" failed");
  // Saved again unchanged, so that the group shows up to the upload
  // syncer's query once more and the version goes whole.
  const std::shared_ptr<ZrDatastoreSession> session = localSession();
  if (!session) return;
  std::unique_ptr<ZrDatastoreObject> object;
  // If the group can no longer be read there is nothing to save, and the method ends without
  // logging.
  if (session->getObject(object, groupDsId) != ZrVolume::OK || !object) return;
  const int32_t status = session->saveObject(*object);
  if (status != ZrVolume::OK) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
               L"onDiffSyncComplete: saveObject failed at " << groupDsId << L" with status " << status);
  }
}

// ---- Channel life ----

void ZrSyncManager::connectFileChannel(std::unique_ptr<ZrFileChannel>& slot) {
  // The assignment would destroy a channel still in the slot at once, skipping the delayed
  // deletion, so the slot must be empty. Callers test it for null first or, as in
  // replaceFileChannel, move the old channel out. They also hold m_lock, which guards the slots.
  slot = std::make_unique<ZrFileChannel>(ZrFileChannel::End::kClient);
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"connectFileChannel: " << static_cast<const void*>(slot.get()));
  // Both listeners are set before connecting, so that no early status or outcome is missed.
  slot->registerStatusListner(channelStatusListener());
  slot->setUploadOutcomeListener(this);
  // A connect function given in the options takes the place of the default connect; the listeners
  // are registered either way.
  if (m_options.connectFileChannel) {
    m_options.connectFileChannel(*slot, m_serverAddress);
  } else {
    slot->connect(m_serverAddress, false, false);
  }
}

// Takes the channel out of service in two steps: the listeners are detached at once, and the close
// itself is left to a task on the main group, since callers hold m_lock. Null is accepted, so an
// empty slot can be passed.
void ZrSyncManager::disconnectFileChannel(std::unique_ptr<ZrFileChannel> channel) {
  if (!channel) return;
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"disconnectFileChannel: " << static_cast<const void*>(channel.get()));
  channel->removeStatusListener(channelStatusListener());
  // Once this returns no outcome of the channel reaches the manager.
  channel->setUploadOutcomeListener(nullptr);
  m_taskGroup->addTask(new ZrCloseFileChannelTask(
      m_taskManager.get(), [this](std::unique_ptr<ZrFileChannel> owned) { closeFileChannel(std::move(owned)); },
      std::move(channel)));
}

// Moving out of the slot leaves it null, as connectFileChannel needs. The old channel is detached
// before the new one exists, and an empty slot simply gets a fresh channel.
void ZrSyncManager::replaceFileChannel(std::unique_ptr<ZrFileChannel>& slot) {
  disconnectFileChannel(std::move(slot));
  connectFileChannel(slot);
}

void ZrSyncManager::closeFileChannel(std::unique_ptr<ZrFileChannel> channel) {
  if (!channel) {
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"ZrCloseFileChannelTask::execute - null");
    return;
  }
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"ZrCloseFileChannelTask::execute - " << static_cast<const void*>(channel.get()));
  // Taken before close(), so that the connection is still at hand afterwards and can be told not
  // to retry.
  ZrConnectionRef connection = channel->getConnection();
  channel->close(nullptr, true);
  if (connection) {
    connection->closeWithoutRetry();
  } else {
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"ZrCloseFileChannelTask - channel not connected");
  }
  // The channel is closed but not yet deleted. Threads that fetched its pointer earlier may still
  // hold it, so ownership passes to a task that waits kDeallocDelaySeconds.
  m_deallocGroup->addTask(new ZrDeallocAsyncTask(m_taskManager.get(), m_log, std::move(channel)));
}

// Callers check that the group has nothing pending before they come here. The pointer tells
// closeIdleFileChannel whether the channel in the slot is still the one the time-out was meant
// for.
void ZrSyncManager::scheduleIdleTimeout(ZrTaskGroup& group, ZrFileChannel* channel) {
  group.addTask(new ZrIdleChannelTask(this, group.getTaskManager(), channel));
}

// Serves both channels and finds out by pointer which one timed out. A channel that was replaced
// in the meantime matches neither slot, and its time-out is ignored.
void ZrSyncManager::closeIdleFileChannel(ZrFileChannel* channel) {
  ZrRecursiveMutexLock lock(m_lock);
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"closeIdleFileChannel: " << static_cast<const void*>(channel));
  if (!m_running) {
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"closeIdleFileChannel: not running");
    return;
  }
  if (channel != nullptr && channel == m_uploadChannel.get()) {
    // The upload may have started when this task was already past cancelling, so the state is
    // checked again under the lock.
    if (!m_activeUpload.isEmpty()) {
      ZR_LOG(m_log, ZR_LOG_DEBUG2, L"closeIdleFileChannel: upload channel currently active");
      return;
    }
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"closeIdleFileChannel: disconnecting upload channel");
    // Leaves the slot null; the next serviceUpload with a file to send connects a new channel.
    disconnectFileChannel(std::move(m_uploadChannel));
  } else if (channel != nullptr && channel == m_downloadChannel.get()) {
    // The download set takes the place of m_activeUpload here, since several downloads can share
    // the one channel.
    if (!m_downloadSet.empty()) {
      ZR_LOG(m_log, ZR_LOG_DEBUG2, L"closeIdleFileChannel: download channel currently active");
      return;
    }
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"closeIdleFileChannel: disconnecting download channel");
    disconnectFileChannel(std::move(m_downloadChannel));
  } else {
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"closeIdleFileChannel: channel to be closed does not match any current channels");
  }
}

// ---- State ----

ZrDsId ZrSyncManager::getActiveUpload() {
  ZrRecursiveMutexLock lock(m_lock);
  // The copy is made before the lock is released. An empty id means that no upload is active.
  return m_activeUpload;
}

uint32_t ZrSyncManager::getActivePriority() {
  ZrRecursiveMutexLock lock(m_lock);
  // Keeps the value of the last upload started, as ending an upload does not reset it. It says
  // something about the present only while getActiveUpload is not empty.
  return m_activePriority;
}

ZrFileChannel* ZrSyncManager::getUploadChannel() {
  ZrRecursiveMutexLock lock(m_lock);
  // The manager keeps ownership, and the result is null when no channel is open. Once the lock is
  // released the channel may be replaced at any time, so the pointer should not be kept for long.
  return m_uploadChannel.get();
}

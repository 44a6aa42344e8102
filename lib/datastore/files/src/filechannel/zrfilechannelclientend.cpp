/*
 * Runs the requesting side of a file channel: it offers stored files to the peer and sends their
 * bytes when the peer asks, and it asks the peer for files and settles what arrives. An upload
 * goes from a queued task to a push request, then to the get-file requests of the peer, and ends
 * with the push response, which removes the upload entry. A download is first noted as unsent,
 * enters the receive set when its request is prepared, and ends in a notice to the file cache
 * manager. The upload tables and the receive set belong to the channel; they share its recursive
 * lock with the closed flag, the unsent downloads and the outcome listener kept here.
 */
#include "filechannel/zrfilechannelclientend.h"

#include <memory>
#include <set>
#include <utility>

#include "diffsync/zrdiffsyncmanager.h"
#include "dsid/zrdsid.h"
#include "event/zrplatformeventmanager.h"
#include "event/zrplatformevents.h"
#include "exception/zrexception.h"
#include "filecachemanager/zrfilecachemanager.h"
#include "filechannel/zrdownloadreceiver.h"
#include "filechannel/zrfileuploadoutcomelistener.h"
#include "filechannel/zrinitiatedownloadtask.h"
#include "filechannel/zrinitiateuploadtask.h"
#include "filechannel/zrpushfileresponsehdlr.h"
#include "filechannel/zruploadtoservertask.h"
#include "filegroup/zrdiffsyncrequest.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "filehash/zrfilehash.h"
#include "filemessage/zrfilechanmessage.h"
#include "filemessage/zrfilechanstatus.h"
#include "filemessage/zrfilemsg.h"
#include "log/zrlog.h"
#include "message/zrmessage.h"
#include "session/zrdatastoresession.h"
#include "storage/zrstorageexception.h"
#include "storageprovider/zrstoragemanager.h"
#include "task/zrclosuretask.h"
#include "task/zrinvoketask.h"
#include "task/zrtaskgroup.h"
#include "task/zrthreadtaskmanager.h"
#include "upload/zrclientfilequotamanager.h"
#include "volume/zrvolume.h"

// The channel is used by the methods throughout and must outlive this object; its lock also guards
// the mutable members of this one.
ZrFileChannelClientEnd::ZrFileChannelClientEnd(ZrFileChannel& channel) : m_channel(channel) {}

// ---- Closing ----

void ZrFileChannelClientEnd::failReceptionsInFlight() {
  // A set, so that a version listed twice gets one notice: sendDownloadRequest enters a version in
  // the receive set before taking it from the unsent ones, and a close between the two steps finds
  // it in both.
  std::set<ZrDsId> receiving;
  {
    // The flag and both tables are handled in one locked step. A downloadFromServer that gets the
    // lock first has its path in this copy; one that gets it later sees m_closed and arranges its
    // own notice. No version can slip between the two.
    ZrRecursiveMutexLock lock(m_channel.m_lock);
    // Downloads handed over from here on are reported as they come.
    m_closed = true;
    receiving = m_channel.m_receiveSet;
    // The shutdown that follows drops their request tasks unrun: without a
    // notice the file cache manager would wait for them for ever.
    receiving.insert(m_unsentDownloads.begin(), m_unsentDownloads.end());
  }
  // A copy: the file cache manager is told without the channel lock held.
  for (const ZrDsId& path : receiving) {
    // The tables hold one combined transfer path per version; the notice wants the group path and
    // the key apart, so the path is split again.
    const ZrDsId groupPath = ZrFileChannel::groupPathOf(path);
    const std::wstring key = ZrFileChannel::keyOf(path);
    ZR_LOG(ZrFileChannel::log(), ZR_LOG_INFO,
           m_channel.logPrefix() << L"handleClose: generating download failure notification for " << groupPath.getPath()
                                 << L":" << key);
    // No file group is at hand here, only its path, so this is the form of the notice that takes
    // path, key and status.
    m_channel.getFileCacheManager()->notifyDownloadFailed(groupPath, key, ZrFileChannel::kChannelClosedStatus);
  }
}

// ---- Uploads ----

void ZrFileChannelClientEnd::postUploadStatus(const ZrDsId& groupPath, const std::wstring& key, int64_t position,
                                              int64_t total) {
  // Positions run from 0, posted with the push request, to the total, posted on a kOk response;
  // notifyTransferProgress supplies the steps between.
  ZrPlatformEventManager::instance()->postEvent(new ZrFileTransferStatusEvent(
      groupPath.getPath(), key, ZrFileTransferStatusEvent::kUploadProgress, position, total));
}

// Only queues the work. The info and the hash move into the task, so the caller has neither after
// this call, and the steps that touch the upload tables run on the channel's task group instead of
// the caller's thread.
void ZrFileChannelClientEnd::initiateUpload(const ZrDsId& groupPath, const std::wstring& key,
                                            std::unique_ptr<ZrFileInfo> info, std::unique_ptr<ZrFileHash> hash) {
  ZR_LOG(
      ZrFileChannel::log(), ZR_LOG_DEBUG2,
      m_channel.logPrefix() << L"Scheduling task to initiate file upload for " << groupPath.getPath() << L":" << key);
  m_channel.getTaskGroup()->addTask(
      std::make_unique<ZrInitiateUploadTask>(m_channel, groupPath, key, std::move(info), std::move(hash)));
}

void ZrFileChannelClientEnd::sendUploadRequest(const ZrDsId& groupPath, const std::wstring& key,
                                               std::unique_ptr<ZrFileInfo> info, std::unique_ptr<ZrFileHash> hash) {
  // Without the info there is neither a size to announce nor an entry for the upload set, so no
  // request can be made.
  if (!info) {
    ZR_LOG_LOC(ZrFileChannel::log(), ZR_LOG_ERROR,
               m_channel.logPrefix() << L"sendUploadRequest: no file info. " << groupPath.getPath() << L"!" << key);
    return;
  }
  // The tables take the channel lock themselves; the channel's serial task
  // group keeps the steps of the uploads apart.
  const int64_t total = info->getTotalSize();
  ZR_LOG(ZrFileChannel::log(), ZR_LOG_INFO,
         m_channel.logPrefix() << L"Sending file upload request for " << groupPath.getPath() << L":" << key);
  postUploadStatus(groupPath, key, 0, total);
  // The info is moved away here, which is why its size was read into total beforehand. The entry
  // must stand before the request goes out: the peer may answer with a get-file request, and
  // uploadToServer and notifyTransferProgress both look the file up in the upload map.
  m_channel.addInfoToUploadSet(groupPath, key, std::move(info));
  // Offset 0 and the full size: the push offers the whole file, and the peer decides which part it
  // lacks. For a file of 1000 bytes of which the peer holds 400, the get-file request that follows
  // can ask for 600 bytes from offset 400.
  ZrFileMsg body(groupPath, key, 0, total, std::move(hash));
  // The response handler carries path and key, by which the answer is matched with its upload
  // entry.
  m_channel.sendRequest(ZrFileChanMessage::makeRequest(m_channel, ZrFileChanMessage::kPushFile, body),
                        std::make_unique<ZrPushFileResponseHdlr>(&m_channel, groupPath, key), nullptr, true);
}

// The request id travels with the request, because the reply is sent later and has to name the
// message it answers.
void ZrFileChannelClientEnd::queueUploadToServer(std::unique_ptr<ZrFileMsg> request, int32_t requestId) {
  m_channel.getTaskGroup()->addTask(std::make_unique<ZrUploadToServerTask>(m_channel, std::move(request), requestId));
}

// Answers the peer's get-file request with bytes of a file that is being uploaded. Success returns
// from inside the try block; a missing entry and both caught exceptions fall through to the status
// reply at the end, so these failures are answered too.
void ZrFileChannelClientEnd::uploadToServer(const ZrFileMsg& request, int32_t requestId) {
  const ZrDsId& groupPath = request.getGroupPath();
  const std::wstring& key = request.getGroupKey();
  ZR_LOG(ZrFileChannel::log(), ZR_LOG_DEBUG2,
         m_channel.logPrefix() << L"uploadToServer: " << groupPath.getPath() << L":" << key);
  // The code is the same for the three failures below; only the description set later tells the
  // peer which one it was.
  ZrFileChanStatus failed(ZrFileChanStatus::kTemporarySystemError, std::wstring());
  bool known = false;
  std::wstring storageKey;
  {
    // The lock covers the lookup alone. The storage key is copied out, so the entry may be removed
    // by another thread while the file is being sent.
    ZrRecursiveMutexLock lock(m_channel.m_lock);
    auto found = m_channel.m_mapUploads.find(ZrFileChannel::transferPath(groupPath, key));
    if (found != m_channel.m_mapUploads.end()) {
      known = true;
      // The storage key comes from the upload entry and not from the request, so a request reaches
      // only files that were entered in the upload map.
      storageKey = found->second->getStorageKey();
    }
  }
  if (known) {
    try {
      ZrFileChanStatus ok(ZrFileChanStatus::kOk, std::wstring());
      m_channel.sendFileReply(ok, storageKey, request.getOffset(), request.getBytesRequested(), requestId, nullptr);
      return;
    } catch (const ZrIoException& e) {
      // After an I/O error the upload entry stays, so a further request for the same version can
      // still find the file.
      ZR_LOG_LOC(ZrFileChannel::log(), ZR_LOG_ERROR,
                 m_channel.logPrefix() << L"uploadToServer: I/O error, could not send file at " << storageKey << L": "
                                       << e.message());
      failed.setDescrip(e.message());
    } catch (const ZrStorageException& e) {
      ZR_LOG_LOC(ZrFileChannel::log(), ZR_LOG_ERROR,
                 m_channel.logPrefix() << L"uploadToServer: storage exception caught, could not send file at "
                                       << storageKey << L": " << e.message());
      // Unlike after an I/O error, the entry is dropped: a further request for this version then
      // gets the answer that the file is no longer in the upload map.
      m_channel.deleteInfoFromUploadSet(groupPath, key);
      failed.setDescrip(e.message());
    }
  } else {
    ZR_LOG_LOC(ZrFileChannel::log(), ZR_LOG_ERROR,
               m_channel.logPrefix() << L"uploadToServer: no upload map entry, could not send file at "
                                     << groupPath.getPath() << L":" << key);
    failed.setDescrip(groupPath.getPath() + L" file no longer in the upload map");
  }
  m_channel.sendMessage(ZrFileChanMessage::makeStatusReply(m_channel, ZrFileChanMessage::kGetFile, requestId, failed),
                        nullptr, true);
}

// Turns a progress event, which names a storage key only, into a position within an upload. The
// index leads from the storage key to the transfer path, the path to the upload entry, and the
// entry to the file size. Both tables are read under one lock so that they agree, and the result
// is reported after it is released.
void ZrFileChannelClientEnd::notifyTransferProgress(const ZrFileProgressEvent& event) {
  ZrDsId path;
  int64_t total = 0;
  {
    ZrRecursiveMutexLock lock(m_channel.m_lock);
    auto indexed = m_channel.m_storageKeyIndex.find(event.m_fileKey);
    if (indexed == m_channel.m_storageKeyIndex.end()) {
      // A storage key outside the index is no error, hence the debug level. An indexed path
      // without an upload entry, tested below, is logged as an error, because the two tables
      // should match.
      ZR_LOG(ZrFileChannel::log(), ZR_LOG_DEBUG3,
             m_channel.logPrefix() << L"notifyTransferProgress: storage key " << event.m_fileKey
                                   << L" not found in upload set");
      return;
    }
    path = indexed->second;
    auto upload = m_channel.m_mapUploads.find(path);
    if (upload == m_channel.m_mapUploads.end()) {
      ZR_LOG_LOC(
          ZrFileChannel::log(), ZR_LOG_ERROR,
          m_channel.logPrefix() << L"notifyTransferProgress: " << path.getPath() << L" not found in upload map.");
      return;
    }
    // The position below is counted back from this size. With a total of 1000, a reply of 600
    // bytes starting at 400 and 150 bytes buffered, it is 1000 - (600 - 150) = 550, which is 400 +
    // 150. This relies on the reply running to the end of the file.
    total = upload->second->getTotalSize();
  }
  // A reply from an offset reports positions within the whole file.
  const int64_t position = total - (event.m_expectedSize - static_cast<int64_t>(event.m_bytesBuffered));
  const ZrDsId groupPath = ZrFileChannel::groupPathOf(path);
  const std::wstring key = ZrFileChannel::keyOf(path);
  // Progress of diff sync transfers goes to the diff sync manager in place of a platform event.
  // Its call takes the key before the group path, the reverse of postUploadStatus.
  if (ZrDiffSyncRequest::isTransferKey(key)) {
    ZrDiffSyncManager::instance()->notifyFileTransferProgress(key, groupPath, position, total);
    return;
  }
  ZR_LOG(ZrFileChannel::log(), ZR_LOG_DEBUG3,
         m_channel.logPrefix() << L"notifyTransferProgress: " << groupPath.getPath() << L":" << key << L" at offset "
                               << position << L" of " << total);
  postUploadStatus(groupPath, key, position, total);
}

// Settles an upload by the peer's status. The order matters: the final progress event needs the
// upload entry, the entry is then removed, and the listener is told last, when the tables no
// longer hold the upload.
void ZrFileChannelClientEnd::handlePushFileResponse(const ZrDsId& groupPath, const std::wstring& key,
                                                    const ZrFileChanStatus& status) {
  const int32_t code = status.getStatus();
  if (code == ZrFileChanStatus::kOk) {
    // A value of -1 marks a missing entry. 0 cannot serve for that, since an empty file has the
    // size 0 and still gets its final event.
    int64_t total = -1;
    {
      ZrRecursiveMutexLock lock(m_channel.m_lock);
      auto found = m_channel.m_mapUploads.find(ZrFileChannel::transferPath(groupPath, key));
      if (found != m_channel.m_mapUploads.end()) total = found->second->getTotalSize();
    }
    if (total >= 0) {
      postUploadStatus(groupPath, key, total, total);
    } else {
      ZR_LOG_LOC(
          ZrFileChannel::log(), ZR_LOG_ERROR,
          m_channel.logPrefix() << L"handlePushFileResponse: no upload map entry, could not fire event of file at "
                                << groupPath.getPath() << L":" << key);
    }
  }
  // Removed whatever the status was, and before the listener is called: a listener that starts the
  // same upload again would otherwise have its new entry deleted here.
  m_channel.deleteInfoFromUploadSet(groupPath, key);
  bool completed = false;
  switch (code) {
    case ZrFileChanStatus::kOk:
      ZR_LOG(ZrFileChannel::log(), ZR_LOG_INFO,
             m_channel.logPrefix() << L"completed upload of file " << groupPath.getPath() << L":" << key);
      completed = true;
      break;
    // The peer has the content already, so this counts as completed for the listener. No final
    // progress event was posted for it, as that is done for kOk only.
    case ZrFileChanStatus::kHashMatch:
      ZR_LOG(
          ZrFileChannel::log(), ZR_LOG_INFO,
          m_channel.logPrefix() << L"file upload unnecessary due to hash match " << groupPath.getPath() << L":" << key);
      completed = true;
      break;
    case ZrFileChanStatus::kQuotaExceeded:
      ZR_LOG(ZrFileChannel::log(), ZR_LOG_INFO,
             m_channel.logPrefix() << L"ZrFileChannel::handlePushFileResponse file push for " << groupPath.getPath()
                                   << L":" << key << L" failed: quota exceeded");
      // Told in addition to the listener, which gets uploadFailed with this same code below.
      ZrClientFileQuotaManager::instance()->notifyFileOverQuota(groupPath);
      break;
    default:
      ZR_LOG_LOC(ZrFileChannel::log(), ZR_LOG_ERROR,
                 m_channel.logPrefix() << L"file push for " << groupPath.getPath() << L":" << key
                                       << L" failed with status " << code << L" (" << status.getStatusName() << L") : "
                                       << status.getDescrip());
      break;
  }
  // Under the lock: no call once the listener has been taken away.
  ZrRecursiveMutexLock lock(m_channel.m_lock);
  // The listener is optional. As the lock is recursive, the listener may call back into the
  // channel on this thread.
  if (m_uploadOutcomeListener == nullptr) return;
  if (completed) {
    m_uploadOutcomeListener->uploadCompleted(groupPath, key, &m_channel);
  } else {
    // The key comes before the group path here, while uploadCompleted takes them the other way
    // round.
    m_uploadOutcomeListener->uploadFailed(key, groupPath, code, &m_channel);
  }
}

void ZrFileChannelClientEnd::setUploadOutcomeListener(ZrFileUploadOutcomeListener* listener) {
  // Waits for a callback in progress, since handlePushFileResponse calls the listener under this
  // lock. Once another thread's call with null has returned, no call to the old listener is
  // running and none will start.
  ZrRecursiveMutexLock lock(m_channel.m_lock);
  m_uploadOutcomeListener = listener;
}

// ---- Downloads ----

namespace {

// Where the notices of downloads handed to a closed channel are given: one
// serial group of the default pool for the process, never freed (a notice
// may be due while static objects go away).
ZrTaskGroup& lateNoticeGroup() {
  // Built on first use. Initialization of a local static runs once even if several threads arrive
  // together, so the group is created and started a single time.
  static ZrTaskGroup* const s_group = [] {
    auto* group = new ZrTaskGroup(ZrThreadTaskManager::getDefault(), true);
    group->start();
    return group;
  }();
  return *s_group;
}

// A failed download, on the channel's task group.
void failDownloadOnChannel(ZrFileChannel* channel, std::unique_ptr<ZrFileGroup> group, std::wstring key, int32_t code) {
  // The entry goes before the notice: while it is in place, sendDownloadRequest would drop a new
  // request for the same version. Without a group there is no path to find the entry by, and only
  // the notice is given.
  if (group) channel->removeFromReceiveSet(group->getDsId(), key);
  // The third argument is false for kTemporarySystemError alone and true for the other codes.
  channel->getFileCacheManager()->notifyDownloadFailed(key, std::move(group),
                                                       code != ZrFileChanStatus::kTemporarySystemError, code);
}

}  // namespace

void ZrFileChannelClientEnd::queueDownloadFailure(std::unique_ptr<ZrFileGroup> group, const std::wstring& key,
                                                  int32_t code) {
  // The group moves into the task and the key is passed along with it, so the failure is reported
  // in turn with the channel's other steps and not from within the caller's stack.
  m_channel.getTaskGroup()->addTask(std::unique_ptr<ZrInvokeTaskBase>(
      new ZrInvoke4Task(m_channel.getTaskGroup(), &failDownloadOnChannel, &m_channel, std::move(group), key, code)));
}

// Notes the version as unsent and queues its request or, on a closed channel, leaves a failure
// notice to a group that does not depend on the channel.
void ZrFileChannelClientEnd::downloadFromServer(std::unique_ptr<ZrFileGroup> group, const std::wstring& key) {
  ZR_LOG(ZrFileChannel::log(), ZR_LOG_DEBUG2,
         m_channel.logPrefix() << L"Scheduling task to download "
                               << (group ? group->getDsId().getPath() : std::wstring()) << L":" << key);
  bool closed = false;
  // A null group has no path to note and goes straight on to the task. So closed can be true only
  // when a group is present, which the code after the early return relies on when it dereferences
  // the group.
  if (group) {
    ZrRecursiveMutexLock lock(m_channel.m_lock);
    closed = m_closed;
    if (!closed) m_unsentDownloads.insert(ZrFileChannel::transferPath(group->getDsId(), key));
  }
  if (!closed) {
    m_channel.getTaskGroup()->addTask(std::make_unique<ZrInitiateDownloadTask>(m_channel, std::move(group), key));
    return;
  }
  // A closed channel runs no task: the request would be neither sent nor
  // answered, and the file cache manager would wait for it for ever. It is
  // told as the close told it of the others, off the caller's thread (the
  // caller may hold locks of its own, and the notice may hand the next
  // download to this channel).
  const ZrDsId groupPath = group->getDsId();
  ZR_LOG(ZrFileChannel::log(), ZR_LOG_INFO,
         m_channel.logPrefix() << L"downloadFromServer: channel closed, generating download failure notification for "
                               << groupPath.getPath() << L":" << key);
  // The closure holds the manager's pointer, the path and the key by value and nothing of the
  // channel, which may be gone when the notice runs. The manager itself must still exist then.
  ZrFileCacheManager* cache = m_channel.getFileCacheManager();
  ZrClosureTask::post(&lateNoticeGroup(), [cache, groupPath, key] {
    cache->notifyDownloadFailed(groupPath, key, ZrFileChannel::kChannelClosedStatus);
  });
}

// Turns a queued download into a get-file request or ends it early. Each early end after the
// version has entered the receive set takes it out again before telling the outcome, so that the
// version can be requested anew.
void ZrFileChannelClientEnd::sendDownloadRequest(const std::wstring& key, std::unique_ptr<ZrFileGroup> group) {
  if (!group) {
    ZR_LOG_LOC(ZrFileChannel::log(), ZR_LOG_ERROR,
               m_channel.logPrefix() << L"sendDownloadRequest: no file group. " << key);
    return;
  }
  const ZrDsId groupPath = group->getDsId();
  const std::wstring path = groupPath.getPath();
  std::unique_ptr<ZrMessage> request;
  std::unique_ptr<ZrDownloadReceiver> receiver;
  {
    // The version's receive-set entry makes this request the version's only
    // one; the tables touched take the channel lock themselves.
    // A version being received already: this request is dropped. The
    // version enters the receive set before it leaves the unsent ones, so a
    // close meanwhile finds it in one of them.
    const bool entered = m_channel.addToReceiveSet(groupPath, key);
    {
      ZrRecursiveMutexLock lock(m_channel.m_lock);
      auto unsent = m_unsentDownloads.find(ZrFileChannel::transferPath(groupPath, key));
      if (unsent != m_unsentDownloads.end()) m_unsentDownloads.erase(unsent);
    }
    // Tested after the erase, so that a dropped duplicate does not leave its path among the unsent
    // ones. No notice is given: the request that made the entry answers for the version.
    if (!entered) return;
    ZrFileCacheManager* cache = m_channel.getFileCacheManager();
    ZrFileInfo* version = group->getFileInfoByKey(key.c_str());
    if (version == nullptr) {
      ZR_LOG_LOC(ZrFileChannel::log(), ZR_LOG_ERROR,
                 m_channel.logPrefix() << L"sendDownloadRequest: " << path << L":" << key << L", has no ZrFileInfo.");
      m_channel.removeFromReceiveSet(groupPath, key);
      cache->notifyDownloadFailed(key, std::move(group), false, 0);
      return;
    }
    const int64_t total = version->getTotalSize();
    ZrFileChannel::Reconciled reconciled;
    bool storedInFull = false;
    try {
      // Works on the version itself and can drop its storage key, so the key and the local size
      // are read only afterwards.
      reconciled = m_channel.reconcileLocalSize(*version, groupPath, key);
      const std::wstring storageKey = version->getStorageKey();
      // A recorded size is not enough: with 1000 of 1000 bytes recorded but no file at the key,
      // the version is still requested.
      storedInFull =
          !storageKey.empty() && m_channel.getStorageManager()->exists(storageKey) && version->getLocalSize() == total;
    } catch (const ZrStorageException& e) {
      // A storage key no provider accepts: failed as the other failures
      // before the request.
      ZR_LOG_LOC(ZrFileChannel::log(), ZR_LOG_ERROR,
                 m_channel.logPrefix() << L"sendDownloadRequest: reconcileLocalSize for " << path << L":" << key
                                       << L" failed with exception " << e.text());
      m_channel.removeFromReceiveSet(groupPath, key);
      cache->notifyDownloadFailed(key, std::move(group), false, 0);
      return;
    }
    if (storedInFull) {
      ZR_LOG(ZrFileChannel::log(), ZR_LOG_INFO,
             m_channel.logPrefix() << L"No need to download file " << path << L":" << key
                                   << L", all the bytes are here. Pretending it was downloaded.");
      m_channel.removeFromReceiveSet(groupPath, key);
      // Passes through the normal completion with the total as offset and 0 new bytes. The sum
      // there equals the total, so the version is saved and reported as a whole download.
      notifyDownloadTransferComplete(key, std::move(group), total, 0);
      return;
    }
    ZR_LOG(ZrFileChannel::log(), ZR_LOG_INFO,
           m_channel.logPrefix() << L"Requesting " << reconciled.bytes << L" bytes from offset " << reconciled.offset
                                 << L" of file " << path << L":" << key);
    // The first event reports 0 even if the transfer will resume at a later offset.
    ZrPlatformEventManager::instance()->postEvent(
        new ZrFileTransferStatusEvent(path, key, ZrFileTransferStatusEvent::kDownloadProgress, 0, total));
    // A version that still has a key after reconciling goes on with the file it has; a new file is
    // created only for one without.
    if (version->getStorageKey().empty()) {
      int32_t status = 0;
      try {
        status = m_channel.createStorageFile(group.get(), key, version, &m_channel.getSession(), nullptr, nullptr);
      } catch (const ZrStorageException& e) {
        ZR_LOG_LOC(ZrFileChannel::log(), ZR_LOG_ERROR,
                   m_channel.logPrefix() << L"sendDownloadRequest: createStorageFile for " << path << L":" << key
                                         << L" failed with exception " << e.text());
        // Gives the exception a nonzero status, so that a throw and a failure returned by the call
        // share the cleanup below.
        status = ZrFileChannel::kStorageFileMissingInput;
      }
      if (status != 0) {
        ZR_LOG_LOC(
            ZrFileChannel::log(), ZR_LOG_ERROR,
            m_channel.logPrefix() << L"ZrFileChannel::downloadFromServer () - createStorageKey failed with status "
                                  << status);
        m_channel.removeFromReceiveSet(groupPath, key);
        cache->notifyDownloadFailed(key, std::move(group), false, 0);
        return;
      }
      // The new storage key is recorded before any byte arrives: a transfer
      // cut off before its completion is recorded (a dropped connection)
      // still leaves its bytes findable, and the next request resumes
      // after them.
      const int32_t saved = m_channel.getSession().saveObject(*group);
      // The download goes on after a failed save. What is at stake is resuming after a break;
      // notifyDownloadTransferComplete saves the group again at the end.
      if (saved != ZrVolume::OK) {
        ZR_LOG(ZrFileChannel::log(), ZR_LOG_INFO,
               m_channel.logPrefix() << L"sendDownloadRequest: could not record the storage key of " << path << L":"
                                     << key << L" (status " << saved << L")");
      }
      // saveObject works on the group itself, so the pointer from before the save is not relied
      // on, and the version may be missing now.
      version = group->getFileInfoByKey(key.c_str());
      if (version == nullptr) {
        ZR_LOG(
            ZrFileChannel::log(), ZR_LOG_INFO,
            m_channel.logPrefix() << L"sendDownloadRequest: " << path << L":" << key << L" disappeared from its group");
        m_channel.removeFromReceiveSet(groupPath, key);
        cache->notifyDownloadFailed(key, std::move(group), false, 0);
        return;
      }
    }
    // The request and the receiver get the same range, so the receiver knows which bytes to
    // expect. The body is built first, because the group moves into the receiver.
    ZrFileMsg body(groupPath, key, reconciled.offset, reconciled.bytes, nullptr);
    request = ZrFileChanMessage::makeRequest(m_channel, ZrFileChanMessage::kGetFile, body);
    receiver =
        std::make_unique<ZrDownloadReceiver>(&m_channel, std::move(group), key, reconciled.offset, reconciled.bytes);
  }
  // From here the receive-set entry stays until the transfer settles or the channel closes.
  m_channel.sendRequest(std::move(request), std::move(receiver), nullptr, true);
}

// Settles a download whose bytes are stored: the new local size is saved with the group, and the
// outcome is a complete, obsolete, failed or partial download.
void ZrFileChannelClientEnd::notifyDownloadTransferComplete(const std::wstring& key, std::unique_ptr<ZrFileGroup> group,
                                                            int64_t offset, int64_t bytes) {
  if (!group) {
    ZR_LOG_LOC(ZrFileChannel::log(), ZR_LOG_ERROR,
               m_channel.logPrefix() << L"notifyDownloadTransferComplete: no file group. " << key);
    return;
  }
  // The group is this step's alone; the receive set takes the channel lock
  // itself.
  ZrFileCacheManager* cache = m_channel.getFileCacheManager();
  const ZrDsId groupPath = group->getDsId();
  const std::wstring path = groupPath.getPath();
  ZrFileInfo* version = group->getFileInfoByKey(key.c_str());
  if (version == nullptr) {
    ZR_LOG_LOC(ZrFileChannel::log(), ZR_LOG_ERROR,
               m_channel.logPrefix() << L"notifyDownloadTransferComplete: no file info. " << path << L":" << key);
    cache->notifyDownloadFailed(groupPath, key, 0);
    return;
  }
  ZR_LOG(ZrFileChannel::log(), ZR_LOG_DEBUG2,
         m_channel.logPrefix() << L"notifyDownloadTransferComplete(): " << path << L":" << key);
  // A transfer resumed at 400 that brought 600 bytes gives 1000, which is whole for a total of
  // 1000. Had it brought 250, the result would be 650, a partial download.
  const int64_t local = offset + bytes;
  const int64_t total = version->getTotalSize();
  // Only an interrupted transfer ends short: the close that dropped its
  // receiver tells the file cache manager of the versions still in the
  // receive set, and may come after this step, so a partial download keeps
  // its entry unless the manager is told here.
  const bool whole = local == total;
  // A whole version leaves the set at once, so that a close from now on does not report it as
  // failed.
  if (whole) m_channel.removeFromReceiveSet(groupPath, key);
  // Set for a partial download too, so that the next request can resume after these bytes.
  version->setLocalSize(local);
  if (whole) {
    ZrPlatformEventManager::instance()->postEvent(
        new ZrFileTransferStatusEvent(path, key, ZrFileTransferStatusEvent::kDownloadProgress, total, total));
    version->setHaveLocalCopy(true);
  }
  // Copied before the save, since the version may be missing from the group afterwards and the
  // obsolete notice still has to hand over its file info.
  auto kept = std::make_unique<ZrFileInfo>(*version);
  const int32_t status = m_channel.getSession().saveObject(*group);
  // Stays null if the group was deleted and is looked up afresh after a good save, so the single
  // test below covers a lost group and a lost version.
  version = nullptr;
  if (status == ZrVolume::NOT_FOUND) {
    ZR_LOG(ZrFileChannel::log(), ZR_LOG_INFO,
           m_channel.logPrefix() << L"notifyDownloadTransferComplete: group for downloaded file at " << path
                                 << L" was deleted from volume");
  } else if (status != ZrVolume::OK) {
    ZR_LOG(ZrFileChannel::log(), ZR_LOG_INFO,
           m_channel.logPrefix() << L"notifyDownloadTransferComplete: save failed for group at " << path);
    // Needed for a partial download, whose entry is still there: as the manager is told here, a
    // later close must not report the version again.
    m_channel.removeFromReceiveSet(groupPath, key);
    cache->notifyDownloadFailed(groupPath, key, 0);
    return;
  } else {
    version = group->getFileInfoByKey(key.c_str());
  }
  if (version == nullptr) {
    ZR_LOG(ZrFileChannel::log(), ZR_LOG_INFO,
           m_channel.logPrefix() << L"notifyDownloadTransferComplete(): aborting because " << path << L":" << key
                                 << L" has disappeared");
    m_channel.removeFromReceiveSet(groupPath, key);
    cache->notifyDownloadVersionObsolete(key, std::move(group), std::move(kept));
    return;
  }
  ZR_LOG(ZrFileChannel::log(), ZR_LOG_DEBUG3,
         m_channel.logPrefix() << L"notifyDownloadTransferComplete(): setHaveLocalCopy(true) and saved " << path << L":"
                               << key);
  // Decided by the flag in the group as saved, which was set above if the transfer was whole.
  if (version->hasLocalCopy()) {
    ZR_LOG(ZrFileChannel::log(), ZR_LOG_INFO,
           m_channel.logPrefix() << L"Completed downloading file " << path << L":" << key);
    cache->notifyDownloadComplete(key, std::move(group));
  } else {
    ZR_LOG(ZrFileChannel::log(), ZR_LOG_INFO,
           m_channel.logPrefix() << L"PARTIAL download of file " << path << L":" << key << L", local size is " << local
                                 << L", total should be " << total);
  }
}

/*
 * Moves files between a client end and a service end over a message channel. For an upload the
 * client sends a push request, and the service derives the storage key, asks for the bytes it
 * lacks, checks the stored result and saves the version. For a download the requesting end works
 * out what it has, asks for the rest and records what arrived. Tables guarded by m_lock hold the
 * uploads and the versions being received, so that replies and progress find their file. Steps
 * queued on m_tasks run one at a time, and closing stops them before the upload table is emptied.
 */
#include "filechannel/zrfilechannel.h"

#include <set>
#include <utility>

#include "audit/zrauditdump.h"
#include "diffsync/zrdiffsyncmanager.h"
#include "dsobject/zrdatastoreobject.h"
#include "event/zrplatformeventmanager.h"
#include "event/zrplatformevents.h"
#include "exception/zrexception.h"
#include "filecachemanager/zrfilecachemanager.h"
#include "filechannel/zrdownloadreceiver.h"
#include "filechannel/zrfilechannelguard.h"
#include "filechannel/zrfilechannelmetrics.h"
#include "filechannel/zrfileprogresslistener.h"
#include "filechannel/zrfileuploadoutcomelistener.h"
#include "filechannel/zrgetfilerequesthdlr.h"
#include "filechannel/zrinitiatedownloadtask.h"
#include "filechannel/zrinitiateuploadtask.h"
#include "filechannel/zrpushfilerequesthdlr.h"
#include "filechannel/zrpushfileresponsehdlr.h"
#include "filechannel/zrpushrequestcontext.h"
#include "filechannel/zrsendgetfilerequestlistener.h"
#include "filechannel/zrsetpresonserverlistener.h"
#include "filechannel/zruploadtoservertask.h"
#include "filegroup/zrdiffsyncrequest.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "filehash/zrfilehash.h"
#include "filemessage/zrfilechanmessage.h"
#include "filemessage/zrfilechannelerror.h"
#include "filemessage/zrfilechanstatus.h"
#include "filemessage/zrfilemsg.h"
#include "filemessage/zrgetfilerange.h"
#include "log/zrlog.h"
#include "login/zrauthtoken.h"
#include "message/zrmessage.h"
#include "monitor/zraggregationevent.h"
#include "monitor/zrplatformmonitoragent.h"
#include "protocol/zrconnection.h"
#include "session/zrdatastoresession.h"
#include "storage/zrstorageexception.h"
#include "storageprovider/zrstoragemanager.h"
#include "storageprovider/zrstoragepreferences.h"
#include "sync/zrclientfilequotamanager.h"
#include "task/zrinvoketask.h"
#include "task/zrthreadtaskmanager.h"
#include "url/zrurldevice.h"
#include "volume/zrvolume.h"

namespace {

// The service end books its answers; the client end books nothing.
std::unique_ptr<ZrFileChannelMetrics> makeChannelMetrics(ZrFileChannel::End end) {
  if (end == ZrFileChannel::End::kService) return std::make_unique<ZrFileChannelCounter>();
  // Null is a normal value for the metrics: countResult skips the counting then.
  return nullptr;
}

}  // namespace

// ---- File replies ----

// The (storage key, offset) pairs approved for one file reply each.
class ZrFileChannel::FileReplyApprovals {
 public:
  // A multiset holds the pairs, so two replies for the same key and offset give two approvals, one
  // for each read.
  void approve(const std::wstring& storageKey, int64_t offset) ZR_EXCLUDES(m_lock) {
    ZrMutexLock lock(m_lock);
    m_approved.emplace(storageKey, offset);
  }
  // Takes one approval of the pair; false when there is none.
  bool consume(const std::wstring& storageKey, int64_t offset) ZR_EXCLUDES(m_lock) {
    ZrMutexLock lock(m_lock);
    auto found = m_approved.find(std::make_pair(storageKey, offset));
    if (found == m_approved.end()) return false;
    // Erasing by iterator removes one of several equal pairs. Erasing by value would remove them
    // all, and the other replies still waiting would be refused.
    m_approved.erase(found);
    return true;
  }
  size_t size() const ZR_EXCLUDES(m_lock) {
    ZrMutexLock lock(m_lock);
    return m_approved.size();
  }

 private:
  // A leaf: nothing is called under it.
  mutable ZrMutex m_lock;
  std::multiset<std::pair<std::wstring, int64_t>> m_approved ZR_GUARDED_BY(m_lock);
};

// ---- Accepting uploads ----

// The versions whose pushes the service ends of this process are accepting,
// by transfer path. A version is pushed through one connection at a time:
// a push of a version another connection is pushing is refused until that
// push is over, so no two pushes write, check or remove the bytes of one
// version at once, and a push that fails or lies never undoes one that was
// acknowledged.
class ZrFileChannel::VersionPushes {
 public:
  // One table serves the whole process, because the channels that must keep out of each other's
  // way belong to different connections.
  static VersionPushes& instance() {
    static VersionPushes s_pushes;
    return s_pushes;
  }
  // Enters the version's push; false when a push of it is running.
  bool begin(const ZrDsId& path) ZR_EXCLUDES(m_lock) {
    ZrMutexLock lock(m_lock);
    // The insert tells whether the path was new, so the test and the claim are a single step under
    // the lock.
    return m_running.insert(path).second;
  }
  // Does not check who began the push. The channels call it only for paths found in their own
  // receive set, which a service end fills only after begin has succeeded.
  void end(const ZrDsId& path) ZR_EXCLUDES(m_lock) {
    ZrMutexLock lock(m_lock);
    m_running.erase(path);
  }

 private:
  // A leaf: nothing is called under it.
  ZrMutex m_lock;
  std::set<ZrDsId> m_running ZR_GUARDED_BY(m_lock);
};

ZrFileChannel::ZrFileChannel() : ZrFileChannel(End::kService) {}

// m_guard is built from m_tasks, and members are initialised in the order in which the class
// declares them, so m_tasks must stay declared before m_guard.
ZrFileChannel::ZrFileChannel(End end, ZrChannelHost* host)
    : ZrMessageChannel(host),
      m_end(end),
      // Serial, owning its tasks, on the default pool; started at binding.
      m_tasks(ZrTaskGroup::create(nullptr, true, true)),
      m_guard(std::make_shared<ZrFileChannelGuard>(m_tasks)),
      m_session(std::make_unique<ZrDatastoreSession>(ZrThreadTaskManager::getDefault())),
      m_metrics(makeChannelMetrics(end)),
      m_getFileHandler(std::make_unique<ZrGetFileRequestHdlr>(this)),
      m_pushFileHandler(std::make_unique<ZrPushFileRequestHdlr>(this)),
      m_fileReplyApprovals(std::make_shared<FileReplyApprovals>()) {
  // Both handlers are owned by this channel and registered by plain pointer, so the destructor has
  // to remove them before they are freed.
  registerRequestHandler(m_getFileHandler.get());
  registerRequestHandler(m_pushFileHandler.get());
  if (isClientEnd()) {
    ZrRecursiveMutexLock lock(m_lock);
    // The service end leaves this pointer null, which is why shutdown tests it.
    m_progressListener = std::make_unique<ZrFileProgressListener>(*this);
  }
}

ZrFileChannel::~ZrFileChannel() {
  // Closed here rather than by the base: the response handlers it deletes
  // (file savers) still use this channel's members.
  close(nullptr, true);
  // Closing may have run shutdown already through onClose, so shutdown must bear being called
  // twice.
  shutdown();
  removeRequestHandler(m_getFileHandler.get());
  removeRequestHandler(m_pushFileHandler.get());
}

std::wstring ZrFileChannel::getTypeName() const { return kTypeName; }

ZrLogger* ZrFileChannel::log() {
  static ZrLogger* const s_log = zrGetLogger(L"datastore.file_channel");
  return s_log;
}

// Builds a token with the channel's agent name and adds the superuser role to the roles it already
// has. It opens the client end's session and the session used for objects of other users.
ZrAuthToken ZrFileChannel::channelToken() {
  ZrAuthToken token;
  token.setAgentName(kAgentName);
  token.setRoles(token.getRoles() | ZrAuthToken::kSuperUserRole);
  return token;
}

std::wstring ZrFileChannel::logPrefix() { return L"UserId:" + std::to_wstring(getUserId()) + L", "; }

// Settles whose identity the channel works with, then opens the session, starts the task group and
// tells the base class last. Tasks queued before the binding therefore start only after the
// session step, and the base is called without the channel lock.
void ZrFileChannel::channelOpened(ZrConnection* connection) {
  // The peer's identity is read before the channel's locks are taken: the
  // protocol channel that opens a peer's channel holds its own already.
  // Only the service end learns a token from its peer's login; the client
  // end's connection holds no token of its own user, so it works with the
  // channel's token.
  ZrAuthToken token;
  // A client end ends up with authenticated and refused both false and uses the channel's token. A
  // service end has either a peer token, or refused true and no open session; a null connection on
  // the service end counts as refused.
  const bool authenticated = !isClientEnd() && connection != nullptr && connection->getPeerToken(token);
  // The service end never lends its own token to a peer that has not
  // logged in: such a channel stays without a session and every request on
  // it is refused.
  const bool refused = !isClientEnd() && !authenticated;
  if (refused) {
    ZR_LOG_LOC(log(), ZR_LOG_ERROR,
               L"File channel opened on a connection whose peer is not authenticated; its requests are refused");
  }
  // Stored before the base class opens the channel, so a request that arrives after that finds the
  // decision made.
  m_refused.store(refused, std::memory_order_release);
  // The connection sends the stored files of this channel's approved file
  // replies only (see sendFileReply).
  if (connection != nullptr) {
    // The check captures this shared pointer and not the channel, so the table is still there if
    // the connection calls the check after the channel has gone.
    std::shared_ptr<FileReplyApprovals> approvals = m_fileReplyApprovals;
    // Each check that succeeds uses its approval up; reading the same key and offset again takes
    // another sendFileReply.
    connection->setFileReadCheck(
        [approvals](const ZrMessage& reply) { return approvals->consume(reply.getFileKey(), reply.getFileOffset()); });
  }
  {
    ZrRecursiveMutexLock lock(m_lock);
    if (!refused) m_session->open(authenticated ? token : channelToken());
    m_userId.store(m_session->getToken().getUserId(), std::memory_order_release);
    // Once shutdown has run, a late opening must not start the task group again.
    if (!m_shutDown) m_tasks->start();
  }
  ZrMessageChannel::channelOpened(connection);
}

void ZrFileChannel::onClose() { handleClose(); }

// True means that the request has been answered and the caller must do nothing more with it. The
// reply repeats the request's type and message id, so that the peer can match the two.
bool ZrFileChannel::refuseRequest(const ZrMessageHeader& header, const ZrFileMsg& request, ZrConnection* connection) {
  if (!isRefused()) return false;
  ZR_LOG_LOC(log(), ZR_LOG_ERROR,
             logPrefix() << header.m_strType << L" access denied: " << request.getGroupPath().getPath()
                         << L" (peer not authenticated)");
  ZrFileChanStatus status(ZrFileChanStatus::kAccessDenied, L"access denied");
  countResult(ZrFileChanStatus::kAccessDenied, ZrFileChannelError::kNone);
  sendMessage(ZrFileChanMessage::makeStatusReply(*this, header.m_strType, header.m_msgID, status), connection, true);
  return true;
}

void ZrFileChannel::handleClose() {
  ZR_LOG(log(), ZR_LOG_DEBUG2, logPrefix() << L"handleClose ()");
  // No reply can arrive any more for the versions the client end is still receiving, so each is
  // reported as failed. The service end's receive set holds pushes, which shutdown releases.
  if (isClientEnd()) {
    std::set<ZrDsId> receiving;
    {
      ZrRecursiveMutexLock lock(m_lock);
      receiving = m_receiveSet;
    }
    // A copy: the file cache manager is told without the channel lock held.
    for (const ZrDsId& path : receiving) {
      const ZrDsId groupPath = groupPathOf(path);
      const std::wstring key = keyOf(path);
      ZR_LOG(log(), ZR_LOG_INFO,
             logPrefix() << L"handleClose: generating download failure notification for " << groupPath.getPath() << L":"
                         << key);
      ZrFileCacheManager::instance()->notifyDownloadFailed(groupPath, key, kChannelClosedStatus);
    }
  }
  shutdown();
}

// Ends the channel's work in a fixed order: tasks, then tables, then the guard. A running task may
// use the tables, so it has to finish before they are cleared.
void ZrFileChannel::shutdown() {
  // Outside the channel lock: stopping waits for a running task, which may
  // take it.
  m_tasks->stop();
  // A group never started keeps what was queued through stop: a channel
  // that was never bound drops it too.
  m_tasks->cancelAll(true);
  {
    ZrRecursiveMutexLock lock(m_lock);
    if (m_progressListener) m_progressListener->stop();
    m_listeners.clear();
    m_mapUploads.clear();
    // The pushes this end still held end with it (a dropped connection
    // never finishes them), so the versions may be pushed again.
    if (!isClientEnd()) {
      // Only claims in this channel's own set are given back; pushes that other connections are
      // running stay claimed.
      for (const ZrDsId& path : m_receiveSet) VersionPushes::instance().end(path);
      m_receiveSet.clear();
    }
    m_shutDown = true;
  }
  m_guard->close();
}

// Chooses by the owner of the object: for user 7, an object in bucket 7 uses the channel's own
// session, while one in bucket 9 uses the superuser session, which is made and opened when first
// needed.
ZrDatastoreSession& ZrFileChannel::getSessionForObject(const ZrDatastoreObject& object) {
  const int32_t bucketId = object.getDsId().getBucketId();
  const int32_t userId = getUserId();
  if (bucketId == userId) return *m_session;
  ZrRecursiveMutexLock lock(m_lock);
  if (!m_superSession) {
    m_superSession = std::make_unique<ZrDatastoreSession>(ZrThreadTaskManager::getDefault());
    // setVolume may have run before this session existed, so the volume is handed over now. Later
    // changes reach the session through setVolume.
    if (m_volume != nullptr) m_superSession->setVolume(m_volume);
  }
  // Tested apart from the creation, so a session that exists but is not open gets opened as well.
  if (!m_superSession->isOpen()) {
    ZR_LOG(log(), ZR_LOG_DEBUG2,
           logPrefix() << L"opening superuser session for resource lookup by user " << userId
                       << L" on resource record owned by " << bucketId);
    m_superSession->open(channelToken());
  }
  return *m_superSession;
}

// ---- File replies ----

void ZrFileChannel::sendFileReply(ZrFileChanStatus& status, const std::wstring& storageKey, int64_t offset,
                                  int64_t bytesRequested, int32_t requestId, ZrConnection* connection) {
  // The reply is built before the approval is given: if building throws, no approval is left
  // behind for a reply that was never sent.
  std::unique_ptr<ZrMessage> reply =
      ZrFileChanMessage::makeFileReply(*this, status, storageKey, offset, bytesRequested, requestId);
  // The approval must come before the send, as the connection may read the file as soon as it has
  // the message. The check set in channelOpened compares the reply's file key and offset with
  // exactly this pair.
  m_fileReplyApprovals->approve(storageKey, offset);
  sendMessage(std::move(reply), connection, true);
}

// Counts the replies that were approved but whose file read the connection has not yet checked.
size_t ZrFileChannel::getPendingFileReplyCount() const { return m_fileReplyApprovals->size(); }

// ---- Seams ----

void ZrFileChannel::setVolume(ZrVolume* volume) {
  ZrRecursiveMutexLock lock(m_lock);
  m_volume = volume;
  m_session->setVolume(volume);
  if (m_superSession) m_superSession->setVolume(volume);
}

// A manager set for this channel goes before the process-wide one. The pointer is read atomically,
// so callers need not hold m_lock.
ZrStorageManager* ZrFileChannel::getStorageManager() const {
  ZrStorageManager* manager = m_storage.load(std::memory_order_acquire);
  return manager != nullptr ? manager : ZrStorageManager::instance();
}

// ---- Listener registry ----

void ZrFileChannel::registerListener(ZrDatastoreResponseListener* listener) {
  ZrRecursiveMutexLock lock(m_lock);
  // Kept as a plain pointer that the channel never deletes. A listener must be unregistered before
  // it is destroyed, unless shutdown has already emptied the set.
  m_listeners.insert(listener);
}

void ZrFileChannel::unregisterListener(ZrDatastoreResponseListener* listener) {
  ZrRecursiveMutexLock lock(m_lock);
  m_listeners.erase(listener);
}

size_t ZrFileChannel::getListenerCount() {
  ZrRecursiveMutexLock lock(m_lock);
  return m_listeners.size();
}

// ---- Uploads ----

ZrDsId ZrFileChannel::transferPath(const ZrDsId& groupPath, const std::wstring& key) {
  // Group /a/b and key k give /a/b/k. This one id is what the upload table, the receive set and
  // VersionPushes are all keyed by, so each of them must build it here.
  ZrDsId path(groupPath);
  path.appendComponent(key);
  return path;
}

// Together with keyOf this undoes transferPath: the parent is the group and the last component is
// the version's key.
ZrDsId ZrFileChannel::groupPathOf(const ZrDsId& transferPath) { return ZrDsId(transferPath.getParent()); }

std::wstring ZrFileChannel::keyOf(const ZrDsId& transferPath) { return transferPath.getName(); }

// Takes ownership of the info and holds it until the push has been answered. The info must not be
// null; sendUploadRequest tests that before it calls.
void ZrFileChannel::addInfoToUploadSet(const ZrDsId& groupPath, const std::wstring& key,
                                       std::unique_ptr<ZrFileInfo> info) {
  ZrRecursiveMutexLock lock(m_lock);
  const ZrDsId path = transferPath(groupPath, key);
  const std::wstring storageKey = info->getStorageKey();
  ZR_LOG(log(), ZR_LOG_DEBUG2,
         logPrefix() << L"addInfoToUploadSet: " << groupPath.getPath() << L":" << key << L" @ " << storageKey);
  // Progress events name a file by its storage key, so this index leads from that key back to the
  // upload.
  m_storageKeyIndex[storageKey] = path;
  auto found = m_mapUploads.find(path);
  if (found != m_mapUploads.end()) {
    ZR_LOG_LOC(log(), ZR_LOG_ERROR, logPrefix() << L"addInfoToUploadSet: " << path.getPath() << L" already exists.");
    // A second upload of the same version is not refused: its info takes the place of the earlier
    // one, which is destroyed here.
    found->second = std::move(info);
    return;
  }
  m_mapUploads.emplace(path, std::move(info));
}

// The table keeps ownership. The pointer is good only until the entry is replaced or deleted, so a
// caller should not hold on to it across steps.
ZrFileInfo* ZrFileChannel::getUploadInfo(const ZrDsId& groupPath, const std::wstring& key) {
  ZrRecursiveMutexLock lock(m_lock);
  auto found = m_mapUploads.find(transferPath(groupPath, key));
  if (found == m_mapUploads.end()) {
    ZR_LOG_LOC(log(), ZR_LOG_ERROR, logPrefix() << L"no upload info for " << groupPath.getPath() << L":" << key);
    return nullptr;
  }
  return found->second.get();
}

// A default ZrDsId means that no upload is indexed under this storage key.
ZrDsId ZrFileChannel::findUploadByStorageKey(const std::wstring& storageKey) {
  ZrRecursiveMutexLock lock(m_lock);
  auto found = m_storageKeyIndex.find(storageKey);
  return found == m_storageKeyIndex.end() ? ZrDsId() : found->second;
}

void ZrFileChannel::deleteInfoFromUploadSet(const ZrDsId& groupPath, const std::wstring& key) {
  ZrRecursiveMutexLock lock(m_lock);
  auto found = m_mapUploads.find(transferPath(groupPath, key));
  // A missing entry is normal: uploadToServer may have dropped it after a storage error, before
  // the push response arrives.
  if (found == m_mapUploads.end()) return;
  // This has to be a copy, read while the info still exists, because the entry is destroyed below.
  // The upload leaves both tables together, or progress events would find an index entry without
  // an upload.
  const std::wstring storageKey = found->second->getStorageKey();
  ZR_LOG(log(), ZR_LOG_DEBUG2,
         logPrefix() << L"deleteInfoFromUploadSet: " << groupPath.getPath() << L":" << key << L" @ " << storageKey);
  m_storageKeyIndex.erase(storageKey);
  m_mapUploads.erase(found);
}

// ---- Receive set ----

bool ZrFileChannel::addToReceiveSet(const ZrDsId& groupPath, const std::wstring& key) {
  // After a true result the caller owes a removeFromReceiveSet on every way out. Until then this
  // channel treats any further transfer of the version as a duplicate.
  ZrRecursiveMutexLock lock(m_lock);
  const ZrDsId path = transferPath(groupPath, key);
  // A push of a version another connection is pushing waits for its end.
  if (m_receiveSet.count(path) != 0 || (!isClientEnd() && !VersionPushes::instance().begin(path))) {
    ZR_LOG(log(), ZR_LOG_DEBUG2,
           logPrefix() << L"File receive in progress, ignoring duplicate - " << groupPath.getPath() << L":" << key);
    return false;
  }
  // The path enters this channel's set only after the service end has won the process-wide claim,
  // so a path found in the set of a service end always stands for a claim to be given back.
  m_receiveSet.insert(path);
  return true;
}

void ZrFileChannel::removeFromReceiveSet(const ZrDsId& groupPath, const std::wstring& key) {
  ZrRecursiveMutexLock lock(m_lock);
  const ZrDsId path = transferPath(groupPath, key);
  // Calling this twice does no harm: the claim is given back only if an entry was really erased
  // here. Otherwise a second call could end a push that another connection has begun in the
  // meantime.
  if (m_receiveSet.erase(path) != 0 && !isClientEnd()) VersionPushes::instance().end(path);
}

bool ZrFileChannel::isReceiving(const ZrDsId& groupPath, const std::wstring& key) {
  ZrRecursiveMutexLock lock(m_lock);
  return m_receiveSet.count(transferPath(groupPath, key)) != 0;
}

void ZrFileChannel::countResult(int32_t status, int32_t errorNumber) {
  if (m_metrics) m_metrics->count(status, errorNumber);
}

// ---- Storage ----

ZrFileChannel::Reconciled ZrFileChannel::reconcileLocalSize(ZrFileInfo& info, const ZrDsId& groupPath,
                                                            const std::wstring& key) {
  ZrRecursiveMutexLock lock(m_lock);
  // Takes the size of the stored file as right and corrects the record. For a total of 100, a file
  // of 40 bytes gives offset 40 and 60 bytes to fetch, and no file gives offset 0 and 100 bytes. A
  // file of 120 is too long, so the key and size are reset and the result is again 0 and 100.
  const int64_t recorded = info.getLocalSize();
  // Minus one stands for unknown and is kept when there is no storage key. A key without a file
  // gives 0 instead.
  int64_t actual = -1;
  Reconciled result;
  const std::wstring storageKey = info.getStorageKey();
  if (!storageKey.empty()) {
    // Storage exceptions are not caught here: handleStoragePrefsLookup and sendDownloadRequest
    // catch them and fail their transfer.
    ZrStorageManager* storage = getStorageManager();
    ZR_LOG(log(), ZR_LOG_INFO, logPrefix() << L"reconcileLocalSize: retrieving size of file at " << storageKey);
    if (storage->exists(storageKey)) {
      ZrURLStat stat;
      storage->stat(storageKey, stat);
      actual = stat.size;
      // Handed back because a push may be finished without a transfer only if storage confirms the
      // file, not on its size alone.
      result.confirmed = stat.confirmed;
      ZR_LOG(log(), ZR_LOG_INFO,
             logPrefix() << L"reconcileLocalSize: file at " << storageKey << L" has " << actual
                         << L" previously uploaded bytes");
    } else {
      actual = 0;
    }
  } else {
    ZR_LOG(log(), ZR_LOG_INFO, logPrefix() << L"reconcileLocalSize: no storage key available");
  }
  if (recorded != actual) {
    // Going from -1 to 0 is the plain start of a new transfer, so it is logged as a debug detail
    // and not as a mismatch.
    if (recorded == -1 && actual == 0) {
      ZR_LOG(log(), ZR_LOG_DEBUG2,
             logPrefix() << L"zeroing uninitialized local size for " << groupPath.getPath() << L":" << key);
    } else {
      ZR_LOG(log(), ZR_LOG_INFO,
             logPrefix() << L"Recorded local size for " << groupPath.getPath() << L":" << key << L" " << recorded
                         << L" does not match actual size " << actual);
    }
    info.setLocalSize(actual);
  }
  if (info.getLocalSize() > info.getTotalSize()) {
    ZR_LOG_LOC(log(), ZR_LOG_ERROR,
               logPrefix() << L"File at " << groupPath.getPath() << L":" << key << L" @ " << storageKey
                           << L" reconciled to invalid local size " << info.getLocalSize()
                           << L", greater than total size " << info.getTotalSize() << L" - resetting storage key");
    // With an empty key sendDownloadRequest goes on to create a new storage file, while
    // handleStoragePrefsLookup puts the key it derived back in.
    info.setStorageKey(std::wstring());
    info.setLocalSize(0);
  }
  // An unknown size counts as nothing stored: -1 becomes offset 0, and the whole file is
  // requested.
  result.offset = info.getLocalSize() == -1 ? 0 : info.getLocalSize();
  result.bytes = info.getTotalSize() - result.offset;
  return result;
}

int32_t ZrFileChannel::createStorageFile(ZrFileGroup* group, const std::wstring& key, ZrFileInfo* info,
                                         ZrDatastoreSession* session, const ZrStoragePreferences* preferences,
                                         const ZrFileHash* hash) {
  // The group and the info are both required. Either one missing gives kStorageFileMissingInput,
  // before the lock is taken and with nothing changed.
  if (group == nullptr) {
    ZR_LOG_LOC(log(), ZR_LOG_ERROR, logPrefix() << L"createStorageFile: no file group. " << key);
    return kStorageFileMissingInput;
  }
  const ZrDsId& groupPath = group->getDsId();
  if (info == nullptr) {
    ZR_LOG_LOC(log(), ZR_LOG_ERROR,
               logPrefix() << L"createStorageFile: no file info. " << groupPath.getPath() << L"!" << key);
    return kStorageFileMissingInput;
  }
  ZrRecursiveMutexLock lock(m_lock);
  std::wstring storageKey = info->getStorageKey();
  if (!storageKey.empty()) {
    ZR_LOG(log(), ZR_LOG_INFO,
           logPrefix() << L"createStorageFile(): File " << groupPath.getPath() << L":" << key
                       << L" already has storage key " << storageKey << L", but it will be overwritten.");
  }
  ZrStorageManager* storage = getStorageManager();
  ZrStorageProvider* provider =
      preferences != nullptr ? storage->getProvider(preferences->getNewFileProviderName()) : nullptr;
  std::wstring storageClass;
  const int32_t status = storage->createStorageKey(provider, *group, key, session, storageKey, storageClass,
                                                   transferPath(groupPath, key).getPath(), hash);
  // The new key and class reach the info only for these two results; with any other status the
  // info keeps what it had. The status is returned as it came, so the caller can still tell the
  // two apart.
  if (status == 0 || status == kStorageFileAlreadyStored) {
    info->setStorageKey(storageKey);
    info->setStorageClass(storageClass);
  }
  return status;
}

void ZrFileChannel::audit(ZrAuditDump& dump) {
  // Nothing of the system keeps these two; they are reported as 0.
  constexpr int64_t kPending = 0;
  constexpr int64_t kCommitted = 0;
  // Held for the whole dump, so that the counts and the listed entries show one and the same state
  // of the tables.
  ZrRecursiveMutexLock lock(m_lock);
  dump.startElement(L"filechannel");
  writeAuditAttributeInt64(dump, L"pending", kPending);
  writeAuditAttributeInt64(dump, L"committed", kCommitted);
  dump.writeAttribute(L"listeners", static_cast<uint64_t>(m_listeners.size()));
  // An empty table is left out altogether, so a reader of the dump has to take a missing element
  // as a size of 0.
  if (!m_receiveSet.empty()) {
    dump.startElement(L"received");
    dump.writeAttribute(L"size", static_cast<uint64_t>(m_receiveSet.size()));
    for (const ZrDsId& path : m_receiveSet) {
      dump.startElement(L"file");
      dump.writeAttribute(L"path", path.getPath());
      dump.endElement();
    }
    dump.endElement();
  }
  if (!m_mapUploads.empty()) {
    dump.startElement(L"upload_map");
    dump.writeAttribute(L"size", static_cast<uint64_t>(m_mapUploads.size()));
    for (const auto& [path, info] : m_mapUploads) {
      dump.startElement(L"file");
      dump.writeAttribute(L"path", path.getPath());
      info->writeAudit(dump);
      dump.endElement();
    }
    dump.endElement();
  }
  if (!m_storageKeyIndex.empty()) {
    dump.startElement(L"storage_key_map");
    dump.writeAttribute(L"size", static_cast<uint64_t>(m_storageKeyIndex.size()));
    for (const auto& [storageKey, path] : m_storageKeyIndex) {
      dump.startElement(L"file");
      dump.writeAttribute(L"key", storageKey);
      dump.writeAttribute(L"path", path.getPath());
      dump.endElement();
    }
    dump.endElement();
  }
  dump.endElement();
}

// ---- Uploads ----

void ZrFileChannel::postUploadStatus(const ZrDsId& groupPath, const std::wstring& key, int64_t position,
                                     int64_t total) {
  // Positions run from 0, posted with the push request, up to the total, posted when the push is
  // accepted. notifyTransferProgress posts those in between.
  ZrPlatformEventManager::instance()->postEvent(new ZrFileTransferStatusEvent(
      groupPath.getPath(), key, ZrFileTransferStatusEvent::kUploadProgress, position, total));
}

// Only queues a task that takes over the info and the hash. The caller cannot count on an upload
// entry being there when this returns.
void ZrFileChannel::initiateUpload(const ZrDsId& groupPath, const std::wstring& key, std::unique_ptr<ZrFileInfo> info,
                                   std::unique_ptr<ZrFileHash> hash) {
  ZR_LOG(log(), ZR_LOG_DEBUG2,
         logPrefix() << L"Scheduling task to initiate file upload for " << groupPath.getPath() << L":" << key);
  m_tasks->addTask(new ZrInitiateUploadTask(*this, groupPath, key, std::move(info), std::move(hash)));
}

void ZrFileChannel::sendUploadRequest(const ZrDsId& groupPath, const std::wstring& key,
                                      std::unique_ptr<ZrFileInfo> info, std::unique_ptr<ZrFileHash> hash) {
  if (!info) {
    ZR_LOG_LOC(log(), ZR_LOG_ERROR,
               logPrefix() << L"sendUploadRequest: no file info. " << groupPath.getPath() << L"!" << key);
    return;
  }
  // The tables take the channel lock themselves; the channel's serial task
  // group keeps the steps of the uploads apart.
  const int64_t total = info->getTotalSize();
  ZR_LOG(log(), ZR_LOG_INFO, logPrefix() << L"Sending file upload request for " << groupPath.getPath() << L":" << key);
  postUploadStatus(groupPath, key, 0, total);
  // The entry has to exist before the request leaves, because the service may answer with a
  // get-file request that uploadToServer serves from this table. The move empties info, which is
  // why the total was read earlier.
  addInfoToUploadSet(groupPath, key, std::move(info));
  // The push names the whole file, from 0 to the total. Which part is really sent depends on the
  // range the service asks for later.
  ZrFileMsg body(groupPath, key, 0, total, std::move(hash));
  sendRequest(ZrFileChanMessage::makeRequest(*this, ZrFileChanMessage::kPushFile, body),
              std::make_unique<ZrPushFileResponseHdlr>(this, groupPath, key), nullptr, true);
}

void ZrFileChannel::queueUploadToServer(std::unique_ptr<ZrFileMsg> request, int32_t requestId) {
  m_tasks->addTask(new ZrUploadToServerTask(*this, std::move(request), requestId));
}

// Answers the service's request for the bytes of a version being pushed, with the stored file if
// the upload is still known and can be sent, and otherwise with a temporary error.
void ZrFileChannel::uploadToServer(const ZrFileMsg& request, int32_t requestId) {
  const ZrDsId& groupPath = request.getGroupPath();
  const std::wstring& key = request.getGroupKey();
  ZR_LOG(log(), ZR_LOG_DEBUG2, logPrefix() << L"uploadToServer: " << groupPath.getPath() << L":" << key);
  ZrFileChanStatus failed(ZrFileChanStatus::kTemporarySystemError, std::wstring());
  bool known = false;
  std::wstring storageKey;
  {
    // The storage key is copied out under the lock and the lock released again, so the reply is
    // built and sent without holding it.
    ZrRecursiveMutexLock lock(m_lock);
    auto found = m_mapUploads.find(transferPath(groupPath, key));
    if (found != m_mapUploads.end()) {
      known = true;
      storageKey = found->second->getStorageKey();
    }
  }
  if (known) {
    try {
      ZrFileChanStatus ok(ZrFileChanStatus::kOk, std::wstring());
      sendFileReply(ok, storageKey, request.getOffset(), request.getBytesRequested(), requestId, nullptr);
      return;
    } catch (const ZrIoException& e) {
      ZR_LOG_LOC(
          log(), ZR_LOG_ERROR,
          logPrefix() << L"uploadToServer: I/O error, could not send file at " << storageKey << L": " << e.message());
      // An I/O error leaves the upload entry in place, so another request for the version can
      // still be served. A storage error, below, removes it.
      failed.setDescrip(e.message());
    } catch (const ZrStorageException& e) {
      ZR_LOG_LOC(log(), ZR_LOG_ERROR,
                 logPrefix() << L"uploadToServer: storage exception caught, could not send file at " << storageKey
                             << L": " << e.message());
      deleteInfoFromUploadSet(groupPath, key);
      failed.setDescrip(e.message());
    }
  } else {
    ZR_LOG_LOC(log(), ZR_LOG_ERROR,
               logPrefix() << L"uploadToServer: no upload map entry, could not send file at " << groupPath.getPath()
                           << L":" << key);
    failed.setDescrip(groupPath.getPath() + L" file no longer in the upload map");
  }
  // Only the failures get here, as a reply that was sent has returned above. The service is still
  // owed an answer to its request id.
  sendMessage(ZrFileChanMessage::makeStatusReply(*this, ZrFileChanMessage::kGetFile, requestId, failed), nullptr, true);
}

void ZrFileChannel::notifyTransferProgress(const ZrFileProgressEvent& event) {
  ZrDsId path;
  int64_t total = 0;
  {
    ZrRecursiveMutexLock lock(m_lock);
    auto indexed = m_storageKeyIndex.find(event.m_fileKey);
    // An event for a file that is not in the upload index is dropped with a debug line. That
    // differs from the error below, where the index names an upload that the table does not hold.
    if (indexed == m_storageKeyIndex.end()) {
      ZR_LOG(log(), ZR_LOG_DEBUG3,
             logPrefix() << L"notifyTransferProgress: storage key " << event.m_fileKey << L" not found in upload set");
      return;
    }
    path = indexed->second;
    auto upload = m_mapUploads.find(path);
    if (upload == m_mapUploads.end()) {
      ZR_LOG_LOC(log(), ZR_LOG_ERROR,
                 logPrefix() << L"notifyTransferProgress: " << path.getPath() << L" not found in upload map.");
      return;
    }
    // The position below is counted back from this total. With 100 bytes in all, a reply from
    // offset 40 expects 60, and once 15 of them are buffered the position is 100 - (60 - 15) = 55.
    total = upload->second->getTotalSize();
  }
  // A reply from an offset reports positions within the whole file.
  const int64_t position = total - (event.m_expectedSize - static_cast<int64_t>(event.m_bytesBuffered));
  const ZrDsId groupPath = groupPathOf(path);
  const std::wstring key = keyOf(path);
  // Diff-sync transfers report to their own manager and post no upload status event.
  if (ZrDiffSyncRequest::isTransferKey(key)) {
    ZrDiffSyncManager::instance()->notifyFileTransferProgress(key, groupPath, position, total);
    return;
  }
  ZR_LOG(log(), ZR_LOG_DEBUG3,
         logPrefix() << L"notifyTransferProgress: " << groupPath.getPath() << L":" << key << L" at offset " << position
                     << L" of " << total);
  postUploadStatus(groupPath, key, position, total);
}

void ZrFileChannel::handlePushFileResponse(const ZrDsId& groupPath, const std::wstring& key,
                                           const ZrFileChanStatus& status) {
  const int32_t code = status.getStatus();
  if (code == ZrFileChanStatus::kOk) {
    // The total has to be read before deleteInfoFromUploadSet removes the entry. Minus one marks
    // an entry that is already gone, so a file of 0 bytes still gets its final event.
    int64_t total = -1;
    {
      ZrRecursiveMutexLock lock(m_lock);
      auto found = m_mapUploads.find(transferPath(groupPath, key));
      if (found != m_mapUploads.end()) total = found->second->getTotalSize();
    }
    if (total >= 0) {
      postUploadStatus(groupPath, key, total, total);
    } else {
      ZR_LOG_LOC(log(), ZR_LOG_ERROR,
                 logPrefix() << L"handlePushFileResponse: no upload map entry, could not fire event of file at "
                             << groupPath.getPath() << L":" << key);
    }
  }
  // The entry goes whatever the answer was, so a failed push has to be started again through
  // initiateUpload.
  deleteInfoFromUploadSet(groupPath, key);
  bool completed = false;
  switch (code) {
    case ZrFileChanStatus::kOk:
      ZR_LOG(log(), ZR_LOG_INFO, logPrefix() << L"completed upload of file " << groupPath.getPath() << L":" << key);
      completed = true;
      break;
    // Counts as completed for the listener, although no bytes had to be sent. The final progress
    // event is posted for kOk alone.
    case ZrFileChanStatus::kHashMatch:
      ZR_LOG(log(), ZR_LOG_INFO,
             logPrefix() << L"file upload unnecessary due to hash match " << groupPath.getPath() << L":" << key);
      completed = true;
      break;
    case ZrFileChanStatus::kQuotaExceeded:
      ZR_LOG(log(), ZR_LOG_INFO,
             logPrefix() << L"ZrFileChannel::handlePushFileResponse file push for " << groupPath.getPath() << L":"
                         << key << L" failed: quota exceeded");
      // The quota manager is told by group only; the outcome listener still gets uploadFailed with
      // this code for the version.
      ZrClientFileQuotaManager::instance()->notifyFileOverQuota(groupPath);
      break;
    default:
      ZR_LOG_LOC(log(), ZR_LOG_ERROR,
                 logPrefix() << L"file push for " << groupPath.getPath() << L":" << key << L" failed with status "
                             << code << L" (" << status.getStatusName() << L") : " << status.getDescrip());
      break;
  }
  // Under the lock: no call once the listener has been taken away.
  ZrRecursiveMutexLock lock(m_lock);
  if (m_uploadOutcomeListener == nullptr) return;
  // The lock is recursive, so the listener may call back into this channel. It must not wait for
  // another thread that needs the channel, since that thread would be blocked by the lock held
  // here.
  if (completed) {
    m_uploadOutcomeListener->uploadCompleted(groupPath, key, this);
  } else {
    m_uploadOutcomeListener->uploadFailed(key, groupPath, code, this);
  }
}

void ZrFileChannel::setUploadOutcomeListener(ZrFileUploadOutcomeListener* listener) {
  ZrRecursiveMutexLock lock(m_lock);
  m_uploadOutcomeListener = listener;
}

// ---- Accepting uploads ----

void ZrFileChannel::sendPushResponse(const ZrPushRequestContext& context, int32_t code, const std::wstring& text,
                                     int32_t errorNumber) {
  ZR_LOG(log(), ZR_LOG_DEBUG2,
         logPrefix() << L"sending push response " << code << L" (" << text << L") for " << context.groupPath().getPath()
                     << L":" << context.key());
  // Counted before it is sent: whoever sees the answer sees it counted.
  countResult(code, errorNumber);
  ZrFileChanStatus status(code, text);
  sendMessage(ZrFileChanMessage::makeStatusReply(*this, ZrFileChanMessage::kPushFile, context.messageId, status),
              nullptr, true);
}

void ZrFileChannel::failPush(const ZrPushRequestContext& context, int32_t code, const std::wstring& text,
                             int32_t errorNumber) {
  // The push is over before its answer leaves: whoever sees the answer
  // may push the version again.
  removeFromReceiveSet(context.groupPath(), context.key());
  sendPushResponse(context, code, text, errorNumber);
}

// Decides how an announced push goes on: it is refused, finished at once because the whole file is
// already stored, or continued by asking for the bytes from the right offset.
void ZrFileChannel::handleStoragePrefsLookup(std::unique_ptr<ZrPushRequestContext> context) {
  // The push is this step's alone; the tables it touches take the channel
  // lock themselves.
  const ZrDsId& groupPath = context->groupPath();
  const std::wstring& key = context->key();
  // The group path, the key and this pointer are all reached through the context, so none of them
  // may be used once the context has been moved on.
  ZrFileInfo* version = context->version();
  if (version == nullptr) {
    ZR_LOG_LOC(log(), ZR_LOG_ERROR,
               logPrefix() << L"handleStoragePrefsLookup: no file info. " << groupPath.getPath() << L":" << key);
    failPush(*context, ZrFileChanStatus::kTemporarySystemError, L"no file info", ZrFileChannelError::kWrongRecord);
    return;
  }
  const int64_t total = version->getTotalSize();
  if (total < 0) {
    ZR_LOG_LOC(log(), ZR_LOG_ERROR,
               logPrefix() << L"handleStoragePrefsLookup: " << groupPath.getPath() << L":" << key
                           << L" has the invalid total size " << total);
    failPush(*context, ZrFileChanStatus::kInvalid, L"invalid size", ZrFileChannelError::kNone);
    return;
  }
  // The version's bytes go where the service puts them: the key it derives
  // for the group and version. A key the record holds is a client's word
  // and is replaced before anything is read, written or removed at it.
  std::wstring storageKey;
  std::wstring storageClass;
  if (getStorageManager()->storageKeyOf(groupPath, key, storageKey, storageClass) != ZrStorageException::kSuccess) {
    ZR_LOG_LOC(log(), ZR_LOG_ERROR,
               logPrefix() << L"handleStoragePrefsLookup: no storage key for " << groupPath.getPath() << L":" << key);
    failPush(*context, ZrFileChanStatus::kTemporarySystemError, L"file creation failed",
             ZrFileChannelError::kPushCreateFailed);
    return;
  }
  version->setStorageKey(storageKey);
  version->setStorageClass(storageClass);
  // These values stand when the requester cannot resume: the whole file from the start, whatever
  // is stored already.
  int64_t offset = 0;
  int64_t bytes = total;
  if (context->request->getResumption()) {
    ZR_LOG(log(), ZR_LOG_INFO, logPrefix() << L"File resumption IS supported by requester.");
    Reconciled reconciled;
    try {
      // Must run after the derived key was set above, because it looks up the size at whatever key
      // the version holds.
      reconciled = reconcileLocalSize(*version, groupPath, key);
    } catch (const ZrStorageException& e) {
      ZR_LOG_LOC(log(), ZR_LOG_ERROR,
                 logPrefix() << L"handleStoragePrefsLookup: reconcileLocalSize for " << groupPath.getPath() << L":"
                             << key << L" failed with exception " << e.text());
      failPush(*context, ZrFileChanStatus::kTemporarySystemError, L"size reconciliation",
               ZrFileChannelError::kPushSizeReconciliation);
      return;
    }
    // Every byte must be there and storage must confirm the file. For a total of 100, a confirmed
    // file of 100 ends the push here, while an unconfirmed one goes on with offset 100 and 0
    // bytes.
    if (version->getLocalSize() != -1 && version->getLocalSize() == total && reconciled.confirmed) {
      ZR_LOG(log(), ZR_LOG_INFO,
             logPrefix() << L"File at " << groupPath.getPath() << L":" << key
                         << L" is fully uploaded, but not present on server.  Marking as complete");
      context->avoided = true;
      notifyUploadTransferComplete(std::move(context), 0, 0, total, true);
      return;
    }
    offset = reconciled.offset;
    bytes = reconciled.bytes;
  } else {
    ZR_LOG(log(), ZR_LOG_INFO, logPrefix() << L"File resumption is NOT supported by requester.");
  }
  // Reconciling drops a key whose file is longer than the version: the
  // whole file is sent again to the same key.
  version->setStorageKey(storageKey);
  version->setStorageClass(storageClass);
  ZR_LOG(log(), ZR_LOG_INFO,
         logPrefix() << L"Requesting " << bytes << L" bytes from offset " << offset << L" of file "
                     << groupPath.getPath() << L":" << key);
  // Taken before the context moves into the listener. The group object itself does not move, so
  // the reference stays good for the save while the listener holds the context.
  ZrFileGroup& group = *context->group;
  auto* listener = new ZrSendGetFileRequestListener(*this, std::move(context), offset, bytes);
  // The offset and byte count travel with the listener, so the request for the bytes is tied to
  // this save, which records the derived storage key first.
  m_session->saveObjectAsync(group, listener);
  countResult(ZrFileChanStatus::kOk, ZrFileChannelError::kNone);
}

// Finishes a push after its transfer, or without one when the file was already whole. The complete
// flag is only the caller's claim: the version is marked present on the server if the stored size
// equals the total and storage confirms it.
void ZrFileChannel::notifyUploadTransferComplete(std::unique_ptr<ZrPushRequestContext> context, int64_t elapsedMs,
                                                 int64_t offset, int64_t size, bool complete) {
  if (!context) {
    ZR_LOG_LOC(log(), ZR_LOG_ERROR, logPrefix() << L"notifyUploadTransferComplete: no request context.");
    return;
  }
  const ZrDsId& groupPath = context->groupPath();
  const std::wstring& key = context->key();
  ZrFileInfo* version = context->version();
  if (version == nullptr) {
    ZR_LOG_LOC(log(), ZR_LOG_ERROR,
               logPrefix() << L"notifyUploadTransferComplete: no file info. " << groupPath.getPath());
    return;
  }
  // Has to be a copy: the version's key may be cleared below, and the file must still be removed
  // under the old one.
  const std::wstring storageKey = version->getStorageKey();
  ZR_LOG(log(), ZR_LOG_INFO,
         logPrefix() << L"notifyUploadTransferComplete: " << groupPath.getPath() << L":" << key << L" at key "
                     << storageKey << L" from offset " << offset << L" with size " << size << L" in " << elapsedMs
                     << L"ms");
  ZrStorageManager* storage = getStorageManager();
  ZrURLStat stat;
  // Stays false if the size cannot be read. The version is then saved without being marked
  // present.
  bool sized = false;
  try {
    storage->stat(storageKey, stat);
    if (stat.size < 0) {
      ZR_LOG_LOC(log(), ZR_LOG_ERROR,
                 logPrefix() << L"notifyUploadTransferComplete: size () returned -1 for " << groupPath.getPath() << L":"
                             << key << L" at " << storageKey);
      // Caught just below, so a missing file is handled in the same way as any other storage
      // error.
      throw ZrStorageException(ZrStorageException::kNotFound, L"size failed: file does not exist");
    }
    sized = true;
  } catch (const ZrStorageException& e) {
    ZR_LOG_LOC(log(), ZR_LOG_ERROR,
               logPrefix() << L"notifyUploadTransferComplete: size () failed for " << groupPath.getPath() << L":" << key
                           << L" with storage exception " << e.text());
  }
  if (sized) {
    version->setLocalSize(stat.size);
    // A short file is expected while complete is false: with 60 of 100 bytes stored, the size is
    // recorded and the file kept, so that a later push can resume. If the transfer was claimed
    // complete, the mismatch means that the file is of no use, so it is removed and the version
    // reset.
    if (!(stat.size == version->getTotalSize() && stat.confirmed)) {
      if (complete) {
        ZR_LOG_LOC(log(), ZR_LOG_ERROR,
                   logPrefix() << L"size mismatch for file that was supposedly complete: " << groupPath.getPath()
                               << L":" << key);
        version->setStorageKey(std::wstring());
        version->setLocalSize(0);
        try {
          // A failed removal is only logged; the version no longer names this key, and the push
          // ends as incomplete either way.
          storage->remove(storageKey);
        } catch (const ZrStorageException& e) {
          ZR_LOG_LOC(log(), ZR_LOG_ERROR,
                     logPrefix() << L"Error deleting storage key in notifyUploadTransferComplete: " << e.text());
        }
      }
      complete = false;
    }
    if (complete) {
      version->setPresentOnServer(true);
      version->setHaveLocalCopy(true);
      version->setLocalCopyReleased(true);
      // The hash comes from the push request. Without one the version still counts as present, and
      // only the log tells.
      if (const ZrFileHash* hash = context->request->getHash()) {
        version->setFileHashEx(hash);
      } else {
        ZR_LOG_LOC(log(), ZR_LOG_ERROR,
                   logPrefix() << L"notifyUploadTransferComplete: no file hash available for " << groupPath.getPath()
                               << L":" << key);
      }
      // Reported for completed uploads only. One that needed no transfer is included, with a
      // transfer time of 0.
      ZrAggregationEvent event(kProxyUploadEvent);
      event.addField(L"fileid", context->group->getDsId().getPath());
      event.addIntField(L"userid", getUserId());
      event.addIntField(L"size", version->getLocalSize());
      event.addIntField(L"transfer_time", elapsedMs);
      ZrPlatformMonitorAgent::instance()->reportAggregationEvent(event);
    }
  }
  // Saved whether the push completed or not, so that a partial size or a reset key is recorded as
  // well. The reference is again taken before the context moves into the listener.
  ZrFileGroup& group = *context->group;
  auto* listener = new ZrSetPresOnServerListener(*this, std::move(context));
  m_session->saveObjectAsync(group, listener);
}

// ---- Downloads ----

namespace {

// A failed download, on the channel's task group.
void failDownloadOnChannel(ZrFileChannel* channel, std::unique_ptr<ZrFileGroup> group, std::wstring key, int32_t code) {
  // The receive-set entry goes first, so that an observer told of the failure can ask for the
  // version again at once. Without a group there is no path to remove, but the failure is still
  // reported.
  if (group) channel->removeFromReceiveSet(group->getDsId(), key);
  ZrFileCacheManager::instance()->notifyDownloadFailed(key, std::move(group),
                                                       code != ZrFileChanStatus::kTemporarySystemError, code);
}

}  // namespace

// Puts the failure on the serial task group instead of handling it on the calling thread, so that
// it takes its turn with the channel's other queued steps.
void ZrFileChannel::queueDownloadFailure(std::unique_ptr<ZrFileGroup> group, const std::wstring& key, int32_t code) {
  m_tasks->addTask(new ZrInvoke4Task(m_tasks.get(), &failDownloadOnChannel, this, std::move(group), key, code));
}

void ZrFileChannel::downloadFromServer(std::unique_ptr<ZrFileGroup> group, const std::wstring& key) {
  ZR_LOG(log(), ZR_LOG_DEBUG2,
         logPrefix() << L"Scheduling task to download " << (group ? group->getDsId().getPath() : std::wstring()) << L":"
                     << key);
  m_tasks->addTask(new ZrInitiateDownloadTask(*this, std::move(group), key));
}

// Finds out what is already stored, makes a storage file if there is none, and sends one get-file
// request for the rest. Every way out between addToReceiveSet and the request has to remove the
// entry again, or later requests for the version would be dropped as duplicates.
void ZrFileChannel::sendDownloadRequest(const std::wstring& key, std::unique_ptr<ZrFileGroup> group) {
  if (!group) {
    ZR_LOG_LOC(log(), ZR_LOG_ERROR, logPrefix() << L"sendDownloadRequest: no file group. " << key);
    return;
  }
  // A copy, because the group is moved away on several paths below while its path is still needed.
  const ZrDsId groupPath = group->getDsId();
  const std::wstring path = groupPath.getPath();
  std::unique_ptr<ZrMessage> request;
  std::unique_ptr<ZrDownloadReceiver> receiver;
  {
    // The version's receive-set entry makes this request the version's only
    // one; the tables touched take the channel lock themselves.
    // A version being received already: this request is dropped.
    if (!addToReceiveSet(groupPath, key)) return;
    ZrFileCacheManager* cache = ZrFileCacheManager::instance();
    ZrFileInfo* version = group->getFileInfoByKey(key.c_str());
    if (version == nullptr) {
      ZR_LOG_LOC(log(), ZR_LOG_ERROR,
                 logPrefix() << L"sendDownloadRequest: " << path << L":" << key << L", has no ZrFileInfo.");
      removeFromReceiveSet(groupPath, key);
      // Each failure found before the request is sent is reported as not fatal, with status 0.
      cache->notifyDownloadFailed(key, std::move(group), false, 0);
      return;
    }
    const int64_t total = version->getTotalSize();
    Reconciled reconciled;
    bool storedInFull = false;
    try {
      reconciled = reconcileLocalSize(*version, groupPath, key);
      // Read after reconciling, which clears the key when the stored file is too long.
      const std::wstring storageKey = version->getStorageKey();
      // The existence test matters for an empty version: with a total of 0 and no file, the sizes
      // agree at 0, yet there is no file to use.
      storedInFull = !storageKey.empty() && getStorageManager()->exists(storageKey) && version->getLocalSize() == total;
    } catch (const ZrStorageException& e) {
      // A storage key no provider accepts: failed as the other failures
      // before the request.
      ZR_LOG_LOC(log(), ZR_LOG_ERROR,
                 logPrefix() << L"sendDownloadRequest: reconcileLocalSize for " << path << L":" << key
                             << L" failed with exception " << e.text());
      removeFromReceiveSet(groupPath, key);
      cache->notifyDownloadFailed(key, std::move(group), false, 0);
      return;
    }
    if (storedInFull) {
      ZR_LOG(log(), ZR_LOG_INFO,
             logPrefix() << L"No need to download file " << path << L":" << key
                         << L", all the bytes are here. Pretending it was downloaded.");
      removeFromReceiveSet(groupPath, key);
      // The total as offset plus 0 new bytes adds up to a full file, so the completion step
      // records it just as it would a finished transfer.
      notifyDownloadTransferComplete(key, std::move(group), total, 0);
      return;
    }
    ZR_LOG(log(), ZR_LOG_INFO,
           logPrefix() << L"Requesting " << reconciled.bytes << L" bytes from offset " << reconciled.offset
                       << L" of file " << path << L":" << key);
    // This first event reports position 0 even if the request resumes from a later offset.
    ZrPlatformEventManager::instance()->postEvent(
        new ZrFileTransferStatusEvent(path, key, ZrFileTransferStatusEvent::kDownloadProgress, 0, total));
    // The key is empty for a version that was never given a storage file here, and also after
    // reconcileLocalSize has dropped a file that was too long.
    if (version->getStorageKey().empty()) {
      int32_t status = 0;
      try {
        status = createStorageFile(group.get(), key, version, m_session.get(), nullptr, nullptr);
      } catch (const ZrStorageException& e) {
        ZR_LOG_LOC(log(), ZR_LOG_ERROR,
                   logPrefix() << L"sendDownloadRequest: createStorageFile for " << path << L":" << key
                               << L" failed with exception " << e.text());
        // Turns the exception into a failure status, so that both kinds of failure leave through
        // the same cleanup below.
        status = kStorageFileMissingInput;
      }
      if (status != 0) {
        ZR_LOG_LOC(
            log(), ZR_LOG_ERROR,
            logPrefix() << L"ZrFileChannel::downloadFromServer () - createStorageKey failed with status " << status);
        removeFromReceiveSet(groupPath, key);
        cache->notifyDownloadFailed(key, std::move(group), false, 0);
        return;
      }
      // The new storage key is recorded before any byte arrives: a transfer
      // cut off before its completion is recorded (a dropped connection)
      // still leaves its bytes findable, and the next request resumes
      // after them.
      const int32_t saved = m_session->saveObject(*group);
      // A failed save does not stop the download. The key is then not on record for resuming, but
      // the completion step saves the group again.
      if (saved != ZrVolume::OK) {
        ZR_LOG(log(), ZR_LOG_INFO,
               logPrefix() << L"sendDownloadRequest: could not record the storage key of " << path << L":" << key
                           << L" (status " << saved << L")");
      }
      // Looked up again because the save may have changed what the group holds, and the earlier
      // pointer may no longer be good.
      version = group->getFileInfoByKey(key.c_str());
      if (version == nullptr) {
        ZR_LOG(log(), ZR_LOG_INFO,
               logPrefix() << L"sendDownloadRequest: " << path << L":" << key << L" disappeared from its group");
        removeFromReceiveSet(groupPath, key);
        cache->notifyDownloadFailed(key, std::move(group), false, 0);
        return;
      }
    }
    // The reconciled range also fits a storage file that was just created: without a key, or after
    // a reset, the offset is 0 and the length is the total.
    ZrFileMsg body(groupPath, key, reconciled.offset, reconciled.bytes, nullptr);
    request = ZrFileChanMessage::makeRequest(*this, ZrFileChanMessage::kGetFile, body);
    // The receiver owns the group from here on. It has to be given the same offset and length as
    // the request, since the bytes of the reply continue the stored file from there.
    receiver = std::make_unique<ZrDownloadReceiver>(this, std::move(group), key, reconciled.offset, reconciled.bytes);
  }
  sendRequest(std::move(request), std::move(receiver), nullptr, true);
}

void ZrFileChannel::notifyDownloadTransferComplete(const std::wstring& key, std::unique_ptr<ZrFileGroup> group,
                                                   int64_t offset, int64_t bytes) {
  if (!group) {
    ZR_LOG_LOC(log(), ZR_LOG_ERROR, logPrefix() << L"notifyDownloadTransferComplete: no file group. " << key);
    return;
  }
  // The group is this step's alone; the receive set takes the channel lock
  // itself.
  ZrFileCacheManager* cache = ZrFileCacheManager::instance();
  const ZrDsId groupPath = group->getDsId();
  const std::wstring path = groupPath.getPath();
  ZrFileInfo* version = group->getFileInfoByKey(key.c_str());
  if (version == nullptr) {
    ZR_LOG_LOC(log(), ZR_LOG_ERROR,
               logPrefix() << L"notifyDownloadTransferComplete: no file info. " << path << L":" << key);
    // Goes out by path, so it reaches the failed-download observer and not the outcome observer.
    // The failed save below is reported in the same way.
    cache->notifyDownloadFailed(groupPath, key, 0);
    return;
  }
  ZR_LOG(log(), ZR_LOG_DEBUG2, logPrefix() << L"notifyDownloadTransferComplete(): " << path << L":" << key);
  removeFromReceiveSet(groupPath, key);
  // The offset is where the transfer began and bytes is what it brought. For a total of 100, 40
  // and 60 make a complete file, while 40 and 20 make 60, a partial one whose size is saved.
  const int64_t local = offset + bytes;
  const int64_t total = version->getTotalSize();
  version->setLocalSize(local);
  if (local == total) {
    ZrPlatformEventManager::instance()->postEvent(
        new ZrFileTransferStatusEvent(path, key, ZrFileTransferStatusEvent::kDownloadProgress, total, total));
    version->setHaveLocalCopy(true);
  }
  // Copied before the save, because version points into the group and may not outlast it. The copy
  // is what the obsolete notice hands on if the version has gone.
  auto kept = std::make_unique<ZrFileInfo>(*version);
  const int32_t status = m_session->saveObject(*group);
  // Set again only after a save that succeeded. If the group was not found it stays null, which
  // leads to the obsolete branch below.
  version = nullptr;
  if (status == ZrVolume::NOT_FOUND) {
    ZR_LOG(log(), ZR_LOG_INFO,
           logPrefix() << L"notifyDownloadTransferComplete: group for downloaded file at " << path
                       << L" was deleted from volume");
  } else if (status != ZrVolume::OK) {
    ZR_LOG(log(), ZR_LOG_INFO, logPrefix() << L"notifyDownloadTransferComplete: save failed for group at " << path);
    cache->notifyDownloadFailed(groupPath, key, 0);
    return;
  } else {
    version = group->getFileInfoByKey(key.c_str());
  }
  if (version == nullptr) {
    ZR_LOG(log(), ZR_LOG_INFO,
           logPrefix() << L"notifyDownloadTransferComplete(): aborting because " << path << L":" << key
                       << L" has disappeared");
    cache->notifyDownloadVersionObsolete(key, std::move(group), std::move(kept));
    return;
  }
  ZR_LOG(log(), ZR_LOG_DEBUG3,
         logPrefix() << L"notifyDownloadTransferComplete(): setHaveLocalCopy(true) and saved " << path << L":" << key);
  // Asks the version found after the save. A partial download ends with a log line only; the cache
  // manager is told neither of completion nor of failure.
  if (version->hasLocalCopy()) {
    ZR_LOG(log(), ZR_LOG_INFO, logPrefix() << L"Completed downloading file " << path << L":" << key);
    cache->notifyDownloadComplete(key, std::move(group));
  } else {
    ZR_LOG(log(), ZR_LOG_INFO,
           logPrefix() << L"PARTIAL download of file " << path << L":" << key << L", local size is " << local
                       << L", total should be " << total);
  }
}

// ---- Serving ----

void ZrFileChannel::sendGetFileStatus(int32_t code, const std::wstring& text, int32_t messageId, int32_t errorNumber) {
  // serveFileRequest calls this with the lock already held, which works because the lock is
  // recursive.
  ZrRecursiveMutexLock lock(m_lock);
  ZrFileChanStatus status(code, text);
  // Counted before it leaves: whoever sees the answer sees it counted.
  countResult(code, errorNumber);
  sendMessage(ZrFileChanMessage::makeStatusReply(*this, ZrFileChanMessage::kGetFile, messageId, status), nullptr, true);
}

// Checks in turn that the object is a file group, that it has the version, that a local copy is
// recorded, that the stored file is whole and that the requested range is allowed. The first check
// to fail sends a status and ends the request.
void ZrFileChannel::serveFileRequest(const ZrFileMsg& request, int32_t messageId, ZrDatastoreObject* object) {
  ZrRecursiveMutexLock lock(m_lock);
  const std::wstring path = request.getGroupPath().getPath();
  const std::wstring& key = request.getGroupKey();
  // The cast gives null for a null object as well as for one of another type, so the test below
  // covers both.
  auto* group = dynamic_cast<ZrFileGroup*>(object);
  if (group == nullptr) {
    ZR_LOG_LOC(log(), ZR_LOG_ERROR, logPrefix() << L"invalid file group at " << path);
    sendGetFileStatus(ZrFileChanStatus::kInvalid, L"invalid or corrupt FileGroup", messageId,
                      ZrFileChannelError::kNone);
    return;
  }
  const ZrFileInfo* version = group->getFileInfoByKey(key.c_str());
  if (version == nullptr) {
    ZR_LOG_LOC(log(), ZR_LOG_ERROR, logPrefix() << L"invalid file group key " << key << L" for FileGroup " << path);
    sendGetFileStatus(ZrFileChanStatus::kInvalid, L"invalid group key", messageId, ZrFileChannelError::kNone);
    return;
  }
  if (!version->hasLocalCopy()) {
    ZR_LOG_LOC(log(), ZR_LOG_ERROR, logPrefix() << L"file not available locally: " << path << L":" << key);
    sendGetFileStatus(ZrFileChanStatus::kInvalid, L"file not available", messageId, ZrFileChannelError::kNone);
    return;
  }
  // Only the version's own stored file (or its transformed form) is served:
  // the key the service derives for the group and version, never the one
  // the record holds (a client may have written it). A file missing or
  // not yet whole is answered with a status, so the connection never
  // fails on a short read.
  std::wstring storageKey;
  std::wstring storageClass;
  // Starts at -1 so that the error line can show that no size was read.
  int64_t stored = -1;
  ZrStorageManager* storage = getStorageManager();
  // The tests stop at the first failure, so the size is asked for only with a derived key and
  // compared only once it was read. With a total of 100, a stored file of 60 is refused here.
  if (storage->storageKeyOf(group->getDsId(), key, storageKey, storageClass) != ZrStorageException::kSuccess ||
      storage->size(storageKey, stored) != ZrStorageException::kSuccess || stored != version->getTotalSize()) {
    ZR_LOG_LOC(log(), ZR_LOG_ERROR,
               logPrefix() << L"stored file of " << path << L":" << key << L" missing or incomplete (" << stored
                           << L" of " << version->getTotalSize() << L" bytes)");
    sendGetFileStatus(ZrFileChanStatus::kInvalid, L"file not available", messageId, ZrFileChannelError::kNone);
    return;
  }
  // Yields either the source, offset and length to send or a status with its refusal text. The
  // source may differ from storageKey when a transformed form is asked for, so the reply below
  // must use range.source.
  const ZrGetFileRange range = ZrGetFileRange::decide(request, version->getTotalSize(), storageKey);
  // The switch only writes the log. Whether the request is refused is decided by isServed below,
  // so a new verdict needs a case here just for its message.
  switch (range.verdict) {
    case ZrGetFileRange::Verdict::kServe:
      if (request.getTransformType() == ZrFileMsg::kFenOnDemand) {
        ZR_LOG(log(), ZR_LOG_DEBUG1, logPrefix() << L"Received FENoD request, effective URL = " << range.source);
      }
      break;
    case ZrGetFileRange::Verdict::kFenBadRange:
      ZR_LOG_LOC(log(), ZR_LOG_ERROR,
                 logPrefix() << L"Received FENoD request with invalid size/offset pair. size="
                             << request.getBytesRequested() << L", offset=" << request.getOffset());
      break;
    case ZrGetFileRange::Verdict::kOffsetMinusOne:
      ZR_LOG_LOC(log(), ZR_LOG_ERROR, logPrefix() << L"-1 offset requested (not allowed)");
      break;
    case ZrGetFileRange::Verdict::kNegativeOffset:
    case ZrGetFileRange::Verdict::kOffsetPastEnd:
      ZR_LOG_LOC(log(), ZR_LOG_ERROR,
                 logPrefix() << L"offset " << request.getOffset() << L" is >= file size " << version->getTotalSize());
      break;
    case ZrGetFileRange::Verdict::kBadLength:
      ZR_LOG_LOC(log(), ZR_LOG_ERROR,
                 logPrefix() << L"Requested length/offset invalid: " << request.getBytesRequested() << L", "
                             << request.getOffset());
      break;
    case ZrGetFileRange::Verdict::kBadTransform:
      ZR_LOG_LOC(log(), ZR_LOG_ERROR,
                 logPrefix() << L"Received Get File request with invalid transform type. type="
                             << static_cast<int32_t>(request.getTransformType()));
      break;
  }
  if (!range.isServed()) {
    sendGetFileStatus(range.status, range.refusal, messageId, ZrFileChannelError::kNone);
    return;
  }
  ZR_LOG(log(), ZR_LOG_INFO,
         logPrefix() << L"Sending file to client: " << range.source << L" (" << range.length << L" bytes)");
  ZrFileChanStatus ok(ZrFileChanStatus::kOk, std::wstring());
  try {
    sendFileReply(ok, range.source, range.offset, range.length, messageId, nullptr);
    // Counted only once the send has returned. A send that throws is counted by the status reply
    // of the handler that catches it, and so not twice.
    countResult(ZrFileChanStatus::kOk, ZrFileChannelError::kNone);
  } catch (const ZrIoException& e) {
    ZR_LOG_LOC(log(), ZR_LOG_ERROR,
               logPrefix() << L"I/O error, could not send file at " << storageKey << L": " << e.text());
    // The peer gets the same answer from both handlers; only the log and the error number passed
    // for counting tell an I/O error from a storage error.
    sendGetFileStatus(ZrFileChanStatus::kTemporarySystemError, L"system error", messageId,
                      ZrFileChannelError::kGetFileIo);
  } catch (const ZrStorageException& e) {
    ZR_LOG_LOC(log(), ZR_LOG_ERROR,
               logPrefix() << L"Storage error, could not send file at " << storageKey << L": " << e.text());
    sendGetFileStatus(ZrFileChanStatus::kTemporarySystemError, L"system error", messageId,
                      ZrFileChannelError::kGetFileStorage);
  }
}

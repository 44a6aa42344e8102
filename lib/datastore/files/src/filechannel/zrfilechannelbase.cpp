#include "filechannel/zrfilechannelbase.h"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "audit/zrauditdump.h"
#include "dsobject/zrdatastoreobject.h"
#include "filecachemanager/zrfilecachemanager.h"
#include "filechannel/zrfilechannelguard.h"
#include "filechannel/zrfilechannelmetrics.h"
#include "filechannel/zrfileprogresslistener.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "filehash/zrfilehash.h"
#include "filemessage/zrfilechanmessage.h"
#include "filemessage/zrfilechannelerror.h"
#include "filemessage/zrfilechanstatus.h"
#include "filemessage/zrfilemsg.h"
#include "log/zrlog.h"
#include "login/zrauthtoken.h"
#include "message/zrmessage.h"
#include "protocol/zrconnection.h"
#include "response/zrdatastoreresponselistener.h"
#include "session/zrdatastoresession.h"
#include "storage/zrstorageexception.h"
#include "storageprovider/zrstoragemanager.h"
#include "storageprovider/zrstoragepreferences.h"
#include "task/zrcountdown.h"
#include "task/zrthreadtaskmanager.h"
#include "url/zrurldevice.h"
#include "volume/zrvolume.h"

namespace {

// The service end books its answers; the client end books nothing.
std::unique_ptr<ZrFileChannelMetrics> makeChannelMetrics(ZrFileChannelBase::End end) {
  if (end == ZrFileChannelBase::End::kService) return std::make_unique<ZrFileChannelCounter>();
  return nullptr;
}

// A fresh token of the channel's own: agent "fileChannel", superuser role.
ZrAuthToken makeFileChannelToken() {
  ZrAuthToken token;
  token.setAgentName(ZrFileChannelBase::kAgentName);
  token.setRoles(token.getRoles() | ZrAuthToken::kSuperUserRole);
  return token;
}

}  // namespace

// ---- File replies ----

// The (storage key, offset) pairs approved for one file reply each.
class ZrFileChannelBase::FileReplyApprovals {
 public:
  void approve(const std::wstring& storageKey, int64_t offset) ZR_EXCLUDES(m_lock) {
    ZrMutexLock lock(m_lock);
    m_approved.emplace(storageKey, offset);
  }
  // Takes one approval of the pair; false when there is none.
  bool consume(const std::wstring& storageKey, int64_t offset) ZR_EXCLUDES(m_lock) {
    ZrMutexLock lock(m_lock);
    auto found = m_approved.find(std::make_pair(storageKey, offset));
    if (found == m_approved.end()) return false;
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
//
// A push that passed the quota check holds the version's size against its
// owner's quota until it is over: the stored usage grows only when a push
// completes, so pushes running side by side would each find the room that
// only one of them fits into.
class ZrFileChannelBase::VersionPushes {
 public:
  static VersionPushes& instance() {
    static VersionPushes s_pushes;
    return s_pushes;
  }
  // Enters the version's push; false when a push of it is running.
  bool begin(const ZrDsId& path) ZR_EXCLUDES(m_lock) {
    ZrMutexLock lock(m_lock);
    return m_running.insert(path).second;
  }
  void end(const ZrDsId& path) ZR_EXCLUDES(m_lock) {
    ZrMutexLock lock(m_lock);
    m_running.erase(path);
    auto held = m_held.find(path);
    if (held == m_held.end()) return;
    const auto [bucket, bytes] = held->second;
    m_held.erase(held);
    auto total = m_heldByBucket.find(bucket);
    if (total != m_heldByBucket.end() && (total->second -= bytes) <= 0) m_heldByBucket.erase(total);
  }
  // Holds bytes of the bucket's quota for the running push of the version
  // when used, what the other pushes hold and bytes fit within limit;
  // false (nothing held) otherwise. reserved is what the others hold.
  bool hold(const ZrDsId& path, int32_t bucket, int64_t used, int64_t bytes, int64_t limit, int64_t& reserved)
      ZR_EXCLUDES(m_lock) {
    ZrMutexLock lock(m_lock);
    reserved = 0;
    if (m_running.count(path) == 0) return false;
    auto mine = m_held.find(path);
    auto total = m_heldByBucket.find(bucket);
    if (total != m_heldByBucket.end()) reserved = total->second;
    if (mine != m_held.end() && mine->second.first == bucket) reserved -= mine->second.second;
    // A negative size holds nothing (the push is refused for it later).
    bytes = std::max<int64_t>(bytes, 0);
    int64_t needed = 0;
    // A sum beyond the 64-bit range exceeds any limit.
    if (__builtin_add_overflow(used, reserved, &needed) || __builtin_add_overflow(needed, bytes, &needed) ||
        needed > limit) {
      return false;
    }
    if (mine != m_held.end()) {
      m_heldByBucket[mine->second.first] -= mine->second.second;
      m_held.erase(mine);
    }
    m_held.emplace(path, std::make_pair(bucket, bytes));
    m_heldByBucket[bucket] += bytes;
    return true;
  }

 private:
  // A leaf: nothing is called under it.
  ZrMutex m_lock;
  std::set<ZrDsId> m_running ZR_GUARDED_BY(m_lock);
  // Transfer path -> (bucket, bytes held), and the bytes held per bucket.
  std::map<ZrDsId, std::pair<int32_t, int64_t>> m_held ZR_GUARDED_BY(m_lock);
  std::map<int32_t, int64_t> m_heldByBucket ZR_GUARDED_BY(m_lock);
};

ZrFileChannelBase::ZrFileChannelBase(End end, ZrChannelHost* host)
    : ZrMessageChannel(host),
      m_end(end),
      // Serial, owning its tasks, on the default pool; started at binding.
      m_tasks(ZrTaskGroup::create(nullptr, true)),
      m_guard(std::make_shared<ZrFileChannelGuard>(m_tasks)),
      m_session(std::make_unique<ZrDatastoreSession>(ZrThreadTaskManager::getDefault())),
      m_metrics(makeChannelMetrics(end)),
      m_fileReplyApprovals(std::make_shared<FileReplyApprovals>()) {}

ZrFileChannelBase::~ZrFileChannelBase() = default;

ZrLogger* ZrFileChannelBase::log() {
  static ZrLogger* const s_log = zrGetLogger(L"datastore.file_channel");
  return s_log;
}

std::wstring ZrFileChannelBase::logPrefix() { return L"UserId:" + std::to_wstring(getUserId()) + L", "; }

void ZrFileChannelBase::channelOpened(ZrConnection* connection) {
  // The peer's identity is read before the channel's locks are taken: the
  // protocol channel that opens a peer's channel holds its own already.
  // Only the service end learns a token from its peer's login; the client
  // end's connection holds no token of its own user, so it works with the
  // channel's token.
  ZrAuthToken token;
  const bool authenticated = !isClientEnd() && connection != nullptr && connection->getPeerToken(token);
  // The service end never lends its own token to a peer that has not
  // logged in: such a channel stays without a session and every request on
  // it is refused.
  const bool refused = !isClientEnd() && !authenticated;
  if (refused) {
    ZR_LOG_LOC(log(), ZR_LOG_ERROR,
               L"File channel opened on a connection whose peer is not authenticated; its requests are refused");
  }
  m_refused.store(refused, std::memory_order_release);
  // The connection sends the stored files of this channel's approved file
  // replies only (see sendFileReply).
  if (connection != nullptr) {
    std::shared_ptr<FileReplyApprovals> approvals = m_fileReplyApprovals;
    connection->setFileReadCheck(
        [approvals](const ZrMessage& reply) { return approvals->consume(reply.getFileKey(), reply.getFileOffset()); });
  }
  {
    ZrRecursiveMutexLock lock(m_lock);
    if (!refused) m_session->open(authenticated ? token : makeFileChannelToken());
    m_userId.store(m_session->getToken().getUserId(), std::memory_order_release);
    if (!m_shutDown) m_tasks->start();
  }
  ZrMessageChannel::channelOpened(connection);
}

bool ZrFileChannelBase::refuseRequest(const ZrMessageHeader& header, const ZrFileMsg& request,
                                      ZrConnection* connection) {
  if (!isRefused()) return false;
  ZR_LOG_LOC(log(), ZR_LOG_ERROR,
             logPrefix() << header.m_strType << L" access denied: " << request.getGroupPath().getPath()
                         << L" (peer not authenticated)");
  ZrFileChanStatus status(ZrFileChanStatus::kAccessDenied, L"access denied");
  countResult(ZrFileChanStatus::kAccessDenied, ZrFileChannelError::kNone);
  sendMessage(ZrFileChanMessage::makeStatusReply(*this, header.m_strType, header.m_msgID, status), connection, true);
  return true;
}

void ZrFileChannelBase::shutdown() {
  // Outside the channel lock: stopping waits for a running task, which may
  // take it.
  m_tasks->stop();
  // A group never started keeps what was queued through stop: a channel
  // that was never bound drops it too.
  m_tasks->cancelAll(true);
  // Stopped outside the lock too: stopping waits for the progress event
  // being handled, which takes it. The first shutdown takes the listener.
  std::unique_ptr<ZrFileProgressListener> progress;
  {
    ZrRecursiveMutexLock lock(m_lock);
    progress = std::move(m_progressListener);
  }
  progress.reset();
  std::vector<ZrDatastoreResponseListener*> answered;
  {
    ZrRecursiveMutexLock lock(m_lock);
    // A listener whose gate is open has had its request answered (or sent
    // to a volume that cancels it when the listener goes); its response task
    // was dropped with the group's queue or waits in the stopped group, so
    // no callback will delete it. One whose gate is still shut is being
    // issued on another thread and is left to its callback.
    for (ZrDatastoreResponseListener* listener : m_listeners) {
      if (listener->getGate().getCount() <= 0) answered.push_back(listener);
    }
    m_listeners.clear();
    m_mapUploads.clear();
    // The pushes this end still held end with it (a dropped connection
    // never finishes them), so the versions may be pushed again.
    if (!isClientEnd()) {
      for (const ZrDsId& path : m_receiveSet) VersionPushes::instance().end(path);
      m_receiveSet.clear();
    }
    m_shutDown = true;
  }
  // Outside the lock: releasing a listener cuts its responses' link to it
  // and cancels what a volume still holds for it.
  for (ZrDatastoreResponseListener* listener : answered) delete listener;
  m_guard->close();
}

ZrDatastoreSession& ZrFileChannelBase::getSessionForObject(const ZrDatastoreObject& object) {
  const int32_t bucketId = object.getDsId().getBucketId();
  const int32_t userId = getUserId();
  if (bucketId == userId) return *m_session;
  ZrRecursiveMutexLock lock(m_lock);
  if (!m_superSession) {
    m_superSession = std::make_unique<ZrDatastoreSession>(ZrThreadTaskManager::getDefault());
    if (m_volume != nullptr) m_superSession->setVolume(m_volume);
  }
  if (!m_superSession->isOpen()) {
    ZR_LOG(log(), ZR_LOG_DEBUG2,
           logPrefix() << L"opening superuser session for resource lookup by user " << userId
                       << L" on resource record owned by " << bucketId);
    m_superSession->open(makeFileChannelToken());
  }
  return *m_superSession;
}

// ---- File replies ----

void ZrFileChannelBase::sendFileReply(ZrFileChanStatus& status, const std::wstring& storageKey, int64_t offset,
                                      int64_t bytesRequested, int32_t requestId, ZrConnection* connection) {
  std::unique_ptr<ZrMessage> reply =
      ZrFileChanMessage::makeFileReply(*this, status, storageKey, offset, bytesRequested, requestId);
  m_fileReplyApprovals->approve(storageKey, offset);
  sendMessage(std::move(reply), connection, true);
}

size_t ZrFileChannelBase::getPendingFileReplyCount() const { return m_fileReplyApprovals->size(); }

// ---- Seams ----

void ZrFileChannelBase::setVolume(ZrVolume* volume) {
  ZrRecursiveMutexLock lock(m_lock);
  m_volume = volume;
  m_session->setVolume(volume);
  if (m_superSession) m_superSession->setVolume(volume);
}

ZrStorageManager* ZrFileChannelBase::getStorageManager() const {
  ZrStorageManager* manager = m_storage.load(std::memory_order_acquire);
  return manager != nullptr ? manager : ZrStorageManager::instance();
}

ZrFileCacheManager* ZrFileChannelBase::getFileCacheManager() const {
  ZrFileCacheManager* manager = m_fileCache.load(std::memory_order_acquire);
  return manager != nullptr ? manager : ZrFileCacheManager::instance();
}

// ---- Listener registry ----

void ZrFileChannelBase::registerListener(ZrDatastoreResponseListener* listener) {
  ZrRecursiveMutexLock lock(m_lock);
  m_listeners.insert(listener);
}

void ZrFileChannelBase::unregisterListener(ZrDatastoreResponseListener* listener) {
  ZrRecursiveMutexLock lock(m_lock);
  m_listeners.erase(listener);
}

size_t ZrFileChannelBase::getListenerCount() {
  ZrRecursiveMutexLock lock(m_lock);
  return m_listeners.size();
}

// ---- Uploads ----

ZrDsId ZrFileChannelBase::transferPath(const ZrDsId& groupPath, const std::wstring& key) {
  ZrDsId path(groupPath);
  path.appendComponent(key);
  return path;
}

ZrDsId ZrFileChannelBase::groupPathOf(const ZrDsId& transferPath) { return ZrDsId(transferPath.getParent()); }

std::wstring ZrFileChannelBase::keyOf(const ZrDsId& transferPath) { return transferPath.getName(); }

void ZrFileChannelBase::addInfoToUploadSet(const ZrDsId& groupPath, const std::wstring& key,
                                           std::unique_ptr<ZrFileInfo> info) {
  ZrRecursiveMutexLock lock(m_lock);
  const ZrDsId path = transferPath(groupPath, key);
  const std::wstring storageKey = info->getStorageKey();
  ZR_LOG(log(), ZR_LOG_DEBUG2,
         logPrefix() << L"addInfoToUploadSet: " << groupPath.getPath() << L":" << key << L" @ " << storageKey);
  m_storageKeyIndex[storageKey] = path;
  auto found = m_mapUploads.find(path);
  if (found != m_mapUploads.end()) {
    ZR_LOG_LOC(log(), ZR_LOG_ERROR, logPrefix() << L"addInfoToUploadSet: " << path.getPath() << L" already exists.");
    found->second = std::move(info);
    return;
  }
  m_mapUploads.emplace(path, std::move(info));
}

ZrFileInfo* ZrFileChannelBase::getUploadInfo(const ZrDsId& groupPath, const std::wstring& key) {
  ZrRecursiveMutexLock lock(m_lock);
  auto found = m_mapUploads.find(transferPath(groupPath, key));
  if (found == m_mapUploads.end()) {
    ZR_LOG_LOC(log(), ZR_LOG_ERROR, logPrefix() << L"no upload info for " << groupPath.getPath() << L":" << key);
    return nullptr;
  }
  return found->second.get();
}

ZrDsId ZrFileChannelBase::findUploadByStorageKey(const std::wstring& storageKey) {
  ZrRecursiveMutexLock lock(m_lock);
  auto found = m_storageKeyIndex.find(storageKey);
  return found == m_storageKeyIndex.end() ? ZrDsId() : found->second;
}

void ZrFileChannelBase::deleteInfoFromUploadSet(const ZrDsId& groupPath, const std::wstring& key) {
  ZrRecursiveMutexLock lock(m_lock);
  auto found = m_mapUploads.find(transferPath(groupPath, key));
  if (found == m_mapUploads.end()) return;
  const std::wstring storageKey = found->second->getStorageKey();
  ZR_LOG(log(), ZR_LOG_DEBUG2,
         logPrefix() << L"deleteInfoFromUploadSet: " << groupPath.getPath() << L":" << key << L" @ " << storageKey);
  m_storageKeyIndex.erase(storageKey);
  m_mapUploads.erase(found);
}

// ---- Receive set ----

ZrFileChannelBase::ReceiveEntry ZrFileChannelBase::enterReceiveSet(const ZrDsId& groupPath, const std::wstring& key) {
  ZrRecursiveMutexLock lock(m_lock);
  const ZrDsId path = transferPath(groupPath, key);
  ReceiveEntry entry = ReceiveEntry::kEntered;
  if (m_receiveSet.count(path) != 0) {
    entry = ReceiveEntry::kThisEnd;
  } else if (!isClientEnd() && !VersionPushes::instance().begin(path)) {
    // A push of a version another connection is pushing is turned away
    // until that push is over.
    entry = ReceiveEntry::kOtherConnection;
  }
  if (entry == ReceiveEntry::kEntered) {
    m_receiveSet.insert(path);
  } else {
    ZR_LOG(log(), ZR_LOG_DEBUG2,
           logPrefix() << L"File receive in progress, ignoring duplicate - " << groupPath.getPath() << L":" << key);
  }
  return entry;
}

bool ZrFileChannelBase::addToReceiveSet(const ZrDsId& groupPath, const std::wstring& key) {
  return enterReceiveSet(groupPath, key) == ReceiveEntry::kEntered;
}

void ZrFileChannelBase::removeFromReceiveSet(const ZrDsId& groupPath, const std::wstring& key) {
  ZrRecursiveMutexLock lock(m_lock);
  const ZrDsId path = transferPath(groupPath, key);
  if (m_receiveSet.erase(path) != 0 && !isClientEnd()) VersionPushes::instance().end(path);
}

bool ZrFileChannelBase::isReceiving(const ZrDsId& groupPath, const std::wstring& key) {
  ZrRecursiveMutexLock lock(m_lock);
  return m_receiveSet.count(transferPath(groupPath, key)) != 0;
}

bool ZrFileChannelBase::holdQuota(const ZrDsId& groupPath, const std::wstring& key, int32_t bucket, int64_t used,
                                  int64_t bytes, int64_t limit, int64_t& reserved) {
  reserved = 0;
  if (isClientEnd()) return true;
  ZrRecursiveMutexLock lock(m_lock);
  const ZrDsId path = transferPath(groupPath, key);
  // Only a push this end is accepting holds quota: its end lets it go.
  if (m_receiveSet.count(path) == 0) return false;
  return VersionPushes::instance().hold(path, bucket, used, bytes, limit, reserved);
}

void ZrFileChannelBase::countResult(int32_t status, int32_t errorNumber) {
  if (m_metrics) m_metrics->count(status, errorNumber);
}

// ---- Storage ----

ZrFileChannelBase::Reconciled ZrFileChannelBase::reconcileLocalSize(ZrFileInfo& info, const ZrDsId& groupPath,
                                                                    const std::wstring& key) {
  ZrRecursiveMutexLock lock(m_lock);
  const int64_t recorded = info.getLocalSize();
  int64_t actual = -1;
  Reconciled result;
  const std::wstring storageKey = info.getStorageKey();
  if (!storageKey.empty()) {
    ZrStorageManager* storage = getStorageManager();
    ZR_LOG(log(), ZR_LOG_INFO, logPrefix() << L"reconcileLocalSize: retrieving size of file at " << storageKey);
    if (storage->exists(storageKey)) {
      ZrURLStat stat;
      storage->stat(storageKey, stat);
      actual = stat.size;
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
    info.setStorageKey(std::wstring());
    info.setLocalSize(0);
  }
  result.offset = info.getLocalSize() == -1 ? 0 : info.getLocalSize();
  result.bytes = info.getTotalSize() - result.offset;
  return result;
}

int32_t ZrFileChannelBase::createStorageFile(ZrFileGroup* group, const std::wstring& key, ZrFileInfo* info,
                                             ZrDatastoreSession* session, const ZrStoragePreferences* preferences,
                                             const ZrFileHash* hash) {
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
  if (status == 0 || status == kStorageFileAlreadyStored) {
    info->setStorageKey(storageKey);
    info->setStorageClass(storageClass);
  }
  return status;
}

void ZrFileChannelBase::audit(ZrAuditDump& dump) {
  // Nothing of the system keeps these two; they are reported as 0.
  constexpr int64_t kPending = 0;
  constexpr int64_t kCommitted = 0;
  ZrRecursiveMutexLock lock(m_lock);
  dump.startElement(L"filechannel");
  writeAuditAttributeInt64(dump, L"pending", kPending);
  writeAuditAttributeInt64(dump, L"committed", kCommitted);
  dump.writeAttribute(L"listeners", static_cast<uint64_t>(m_listeners.size()));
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

#include "filechannel/zrfilechannel.h"

#include <utility>

#include "audit/zrauditdump.h"
#include "dsobject/zrdatastoreobject.h"
#include "filecache/zrfilecachemanager.h"
#include "filechannel/zrfilechannelguard.h"
#include "filechannel/zrfilechannelmetrics.h"
#include "filechannel/zrfileprogresslistener.h"
#include "filechannel/zrgetfilerequesthdlr.h"
#include "filechannel/zrpushfilerequesthdlr.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "log/zrlog.h"
#include "login/zrauthtoken.h"
#include "protocol/zrconnection.h"
#include "session/zrdatastoresession.h"
#include "storageprovider/zrstoragemanager.h"
#include "storageprovider/zrstoragepreferences.h"
#include "task/zrthreadtaskmanager.h"
#include "url/zrurldevice.h"

namespace {

// The service end books its answers; the client end books nothing.
std::unique_ptr<ZrFileChannelMetrics> makeChannelMetrics(ZrFileChannel::End end) {
  if (end == ZrFileChannel::End::kService) return std::make_unique<ZrFileChannelCounter>();
  return nullptr;
}

}  // namespace

ZrFileChannel::ZrFileChannel() : ZrFileChannel(End::kService) {}

ZrFileChannel::ZrFileChannel(End end, ZrChannelHost* host)
    : ZrMessageChannel(host),
      m_end(end),
      // Serial, owning its tasks, on the default pool; started at binding.
      m_tasks(ZrTaskGroup::create(nullptr, true, true)),
      m_guard(std::make_shared<ZrFileChannelGuard>(m_tasks)),
      m_session(std::make_unique<ZrDatastoreSession>(ZrThreadTaskManager::getDefault())),
      m_metrics(makeChannelMetrics(end)),
      m_getFileHandler(std::make_unique<ZrGetFileRequestHdlr>(this)),
      m_pushFileHandler(std::make_unique<ZrPushFileRequestHdlr>(this)) {
  registerRequestHandler(m_getFileHandler.get());
  registerRequestHandler(m_pushFileHandler.get());
  if (isClientEnd()) {
    ZrRecursiveMutexLock lock(m_lock);
    m_progressListener = std::make_unique<ZrFileProgressListener>(*this);
  }
}

ZrFileChannel::~ZrFileChannel() {
  shutdown();
  removeRequestHandler(m_getFileHandler.get());
  removeRequestHandler(m_pushFileHandler.get());
}

std::wstring ZrFileChannel::getTypeName() const { return kTypeName; }

ZrLogger* ZrFileChannel::log() {
  static ZrLogger* const s_log = zrGetLogger(L"datastore.file_channel");
  return s_log;
}

ZrAuthToken ZrFileChannel::channelToken() {
  ZrAuthToken token;
  token.setAgentName(kAgentName);
  token.setRoles(token.getRoles() | ZrAuthToken::kSuperUserRole);
  return token;
}

std::wstring ZrFileChannel::logPrefix() { return L"UserId:" + std::to_wstring(getUserId()) + L", "; }

void ZrFileChannel::channelOpened(ZrConnection* connection) {
  // The peer's identity is read before the channel's locks are taken: the
  // protocol channel that opens a peer's channel holds its own already.
  ZrAuthToken token;
  const bool authenticated = connection != nullptr && connection->getPeerToken(token);
  // The service end never lends its own token to a peer that has not
  // logged in: such a channel stays without a session and every request on
  // it is refused.
  const bool refused = !isClientEnd() && !authenticated;
  if (refused) {
    ZR_LOG_LOC(log(), ZR_LOG_ERROR,
               L"File channel opened on a connection whose peer is not authenticated; its requests are refused");
  }
  m_refused.store(refused, std::memory_order_release);
  {
    ZrRecursiveMutexLock lock(m_lock);
    if (!refused) m_session->open(authenticated ? token : channelToken());
    m_userId.store(m_session->getToken().getUserId(), std::memory_order_release);
    if (!m_shutDown) m_tasks->start();
  }
  ZrMessageChannel::channelOpened(connection);
}

void ZrFileChannel::onClose() { handleClose(); }

void ZrFileChannel::handleClose() {
  ZR_LOG(log(), ZR_LOG_DEBUG2, logPrefix() << L"handleClose ()");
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

void ZrFileChannel::shutdown() {
  // Outside the channel lock: stopping waits for a running task, which may
  // take it.
  m_tasks->stop();
  {
    ZrRecursiveMutexLock lock(m_lock);
    if (m_progressListener) m_progressListener->stop();
    m_listeners.clear();
    m_mapUploads.clear();
    m_shutDown = true;
  }
  m_guard->close();
}

ZrDatastoreSession& ZrFileChannel::getSessionForObject(const ZrDatastoreObject& object) {
  const int32_t bucketId = object.getDsId().getBucketId();
  const int32_t userId = getUserId();
  if (bucketId == userId) return *m_session;
  ZrRecursiveMutexLock lock(m_lock);
  if (!m_superSession) m_superSession = std::make_unique<ZrDatastoreSession>(ZrThreadTaskManager::getDefault());
  if (!m_superSession->isOpen()) {
    ZR_LOG(log(), ZR_LOG_DEBUG2,
           logPrefix() << L"opening superuser session for resource lookup by user " << userId
                       << L" on resource record owned by " << bucketId);
    m_superSession->open(channelToken());
  }
  return *m_superSession;
}

// ---- Listener registry ----

void ZrFileChannel::registerListener(ZrDatastoreResponseListener* listener) {
  ZrRecursiveMutexLock lock(m_lock);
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
  ZrDsId path(groupPath);
  path.appendComponent(key);
  return path;
}

ZrDsId ZrFileChannel::groupPathOf(const ZrDsId& transferPath) { return ZrDsId(transferPath.getParent()); }

std::wstring ZrFileChannel::keyOf(const ZrDsId& transferPath) { return transferPath.getName(); }

void ZrFileChannel::addInfoToUploadSet(const ZrDsId& groupPath, const std::wstring& key,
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

ZrFileInfo* ZrFileChannel::getUploadInfo(const ZrDsId& groupPath, const std::wstring& key) {
  ZrRecursiveMutexLock lock(m_lock);
  auto found = m_mapUploads.find(transferPath(groupPath, key));
  if (found == m_mapUploads.end()) {
    ZR_LOG_LOC(log(), ZR_LOG_ERROR, logPrefix() << L"no upload info for " << groupPath.getPath() << L":" << key);
    return nullptr;
  }
  return found->second.get();
}

ZrDsId ZrFileChannel::findUploadByStorageKey(const std::wstring& storageKey) {
  ZrRecursiveMutexLock lock(m_lock);
  auto found = m_storageKeyIndex.find(storageKey);
  return found == m_storageKeyIndex.end() ? ZrDsId() : found->second;
}

void ZrFileChannel::deleteInfoFromUploadSet(const ZrDsId& groupPath, const std::wstring& key) {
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

bool ZrFileChannel::addToReceiveSet(const ZrDsId& groupPath, const std::wstring& key) {
  ZrRecursiveMutexLock lock(m_lock);
  if (!m_receiveSet.insert(transferPath(groupPath, key)).second) {
    ZR_LOG(log(), ZR_LOG_DEBUG2,
           logPrefix() << L"File receive in progress, ignoring duplicate - " << groupPath.getPath() << L":" << key);
    return false;
  }
  return true;
}

void ZrFileChannel::removeFromReceiveSet(const ZrDsId& groupPath, const std::wstring& key) {
  ZrRecursiveMutexLock lock(m_lock);
  m_receiveSet.erase(transferPath(groupPath, key));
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
  const int64_t recorded = info.getLocalSize();
  int64_t actual = -1;
  Reconciled result;
  const std::wstring storageKey = info.getStorageKey();
  if (!storageKey.empty()) {
    ZrStorageManager* storage = ZrStorageManager::instance();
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

int32_t ZrFileChannel::createStorageFile(ZrFileGroup* group, const std::wstring& key, ZrFileInfo* info,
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
  ZrStorageManager* storage = ZrStorageManager::instance();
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

void ZrFileChannel::audit(ZrAuditDump& dump) {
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

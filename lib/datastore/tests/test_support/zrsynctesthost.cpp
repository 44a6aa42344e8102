#include "test_support/zrsynctesthost.h"
#include "platform/zrmutex.h"

namespace zrtest {

ZrSyncTestHost::ZrSyncTestHost(ZrDatastoreSession* local, ZrDatastoreSession* remote, int32_t userBucketId,
                               uint32_t volumeId)
    : m_local(local),
      m_remote(remote),
      m_userBucketId(userBucketId),
      m_volumeId(volumeId),
      m_pool(L"ZrSyncManager"),
      m_backgroundPool(L"ZrSyncManager_Background") {
  m_pool.setNumThreads(1);
  m_backgroundPool.setNumThreads(1);
  m_pool.start();
  m_backgroundPool.start();
}

ZrSyncTestHost::~ZrSyncTestHost() {
  m_backgroundPool.stop();
  m_pool.stop();
}

void ZrSyncTestHost::recorded() { m_changed.notify_all(); }

void ZrSyncTestHost::restartWithDelay(const ZrDsId& path, uint32_t delaySeconds) {
  ZrMutexLock lock(m_mutex);
  m_restarts.push_back({path, delaySeconds});
  recorded();
}

void ZrSyncTestHost::postSyncSharedFolders(const ZrDsId& path) {
  ZrMutexLock lock(m_mutex);
  m_sharedFolderPosts.push_back(path);
  recorded();
}

void ZrSyncTestHost::reportSyncDownloadFailure(std::unique_ptr<ZrClientSyncDownloadFailure> failure) {
  ZrMutexLock lock(m_mutex);
  m_failures.push_back(std::move(failure));
  recorded();
}

void ZrSyncTestHost::handleDownloadRequest(std::unique_ptr<ZrFileGroup> group) {
  ZrMutexLock lock(m_mutex);
  m_downloadRequests.push_back(group->getDsId());
  recorded();
}

void ZrSyncTestHost::cancelDownload(const ZrFileGroup& group) {
  ZrMutexLock lock(m_mutex);
  m_cancelledDownloads.push_back(group.getDsId());
  recorded();
}

ZrDatastoreSession* ZrSyncTestHost::getRemoteBackgroundSession() {
  ZrMutexLock lock(m_mutex);
  return m_remoteBackground != nullptr ? m_remoteBackground : m_remote;
}

void ZrSyncTestHost::setRemoteBackgroundSession(ZrDatastoreSession* session) {
  ZrMutexLock lock(m_mutex);
  m_remoteBackground = session;
}

void ZrSyncTestHost::removeAllObjects(const ZrDsId& path) {
  ZrMutexLock lock(m_mutex);
  m_allObjectRemovals.push_back(path);
  recorded();
}

bool ZrSyncTestHost::removeFolderObjects(const ZrDsId& folder, uint32_t saveFlags, uint32_t deleteFlags,
                                         const std::set<ZrDsId>& keep, uint32_t /*depth*/) {
  ZrMutexLock lock(m_mutex);
  m_folderRemovals.push_back({folder, saveFlags, deleteFlags, keep});
  recorded();
  return true;
}

bool ZrSyncTestHost::setShareInfoSyncStatus(const ZrDsId& folder, int32_t value) {
  ZrMutexLock lock(m_mutex);
  m_shareInfoStatuses.emplace_back(folder, value);
  recorded();
  return true;
}

std::vector<ZrDsId> ZrSyncTestHost::allObjectRemovals() {
  ZrMutexLock lock(m_mutex);
  return m_allObjectRemovals;
}

std::vector<ZrSyncTestHost::FolderRemoval> ZrSyncTestHost::folderRemovals() {
  ZrMutexLock lock(m_mutex);
  return m_folderRemovals;
}

std::vector<std::pair<ZrDsId, int32_t>> ZrSyncTestHost::shareInfoStatuses() {
  ZrMutexLock lock(m_mutex);
  return m_shareInfoStatuses;
}

std::vector<ZrSyncTestHost::Restart> ZrSyncTestHost::restarts() {
  ZrMutexLock lock(m_mutex);
  return m_restarts;
}

std::vector<ZrDsId> ZrSyncTestHost::sharedFolderPosts() {
  ZrMutexLock lock(m_mutex);
  return m_sharedFolderPosts;
}

size_t ZrSyncTestHost::failureCount() {
  ZrMutexLock lock(m_mutex);
  return m_failures.size();
}

std::vector<ZrDsId> ZrSyncTestHost::downloadRequests() {
  ZrMutexLock lock(m_mutex);
  return m_downloadRequests;
}

std::vector<ZrDsId> ZrSyncTestHost::cancelledDownloads() {
  ZrMutexLock lock(m_mutex);
  return m_cancelledDownloads;
}

}  // namespace zrtest

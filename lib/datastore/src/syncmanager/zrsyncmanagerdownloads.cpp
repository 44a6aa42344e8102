// The sync manager's download requests: the file syncer hands over groups
// whose versions must be local, each new version becomes one request on the
// download channel, and the syncer's cancellation ends it (complete or cut).

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dsobject/zrdatastoreobject.h"
#include "filechannel/zrfilechannel.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "log/zrlog.h"
#include "session/zrdatastoresession.h"
#include "sync/zrclientfailuresimplereporter.h"
#include "syncmanager/zrsyncmanager.h"
#include "task/zrtaskgroup.h"
#include "transfer/zrclientsyncdownloadfailure.h"

namespace {

// A version the local replica lacks and a syncer asked for.
bool smdIsDownloadCandidate(const ZrFileInfo& info) {
  return !info.hasLocalCopy() && info.isPresentOnServer() && info.isDownloadRequested();
}

// A copy of the group made through its record, so that each request owns
// its own group.
std::unique_ptr<ZrFileGroup> smdCopyOf(ZrFileGroup& group) {
  std::unique_ptr<ZrDatastoreObject> object = group.clone();
  auto* copy = dynamic_cast<ZrFileGroup*>(object.get());
  if (copy == nullptr) return nullptr;
  object.release();
  return std::unique_ptr<ZrFileGroup>(copy);
}

}  // namespace

void ZrSyncManager::handleDownloadRequest(std::unique_ptr<ZrFileGroup> group) {
  if (!group) return;
  ZrRecursiveMutexLock lock(m_lock);
  const ZrDsId dsId = group->getDsId();
  ZR_LOG(m_log, ZR_LOG_DEBUG1, L"handleDownloadRequest: " << dsId);
  if (!m_running) {
    ZR_LOG(m_log, ZR_LOG_DEBUG1, L"handleDownloadRequest: not running");
    return;
  }
  // First pass: the versions not requested yet, in version order.
  std::vector<std::wstring> requested;
  {
    ZrFileGroup::FileInfoIterator versions(*group);
    std::wstring key;
    bool fromGlobal = false;
    ZrFileInfo* info = nullptr;
    while (versions.next(key, fromGlobal, info)) {
      if (!smdIsDownloadCandidate(*info)) continue;
      if (m_downloadSet.count(pathIdOf(dsId, key)) == 0) {
        ZR_LOG(m_log, ZR_LOG_DEBUG2, L"handleDownloadRequest: " << dsId << L":" << key << L" requested");
        // A key seen twice (in both maps) is requested once.
        if (std::find(requested.begin(), requested.end(), key) == requested.end()) requested.push_back(key);
      } else {
        ZR_LOG(m_log, ZR_LOG_DEBUG2, L"handleDownloadRequest: " << dsId << L":" << key << L" already in download set");
      }
    }
  }
  if (requested.empty()) {
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"handleDownloadRequest: no new requested files");
    return;
  }
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"handleDownloadRequest: " << requested.size() << L" requested files");
  if (m_downloadIdleGroup->pendingCount() != 0) {
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"handleDownloadRequest: cancelling idle channel timeout task group");
    m_downloadIdleGroup->cancelAll(false);
  }
  if (!m_downloadChannel) {
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"handleDownloadRequest: connecting file channel");
    connectFileChannel(m_downloadChannel);
  }
  // Second pass: one request per new version; the last takes the group
  // itself, the others copies.
  for (size_t i = 0; i < requested.size(); ++i) {
    const std::wstring& key = requested[i];
    const ZrDsId pathId = pathIdOf(dsId, key);
    m_downloadSet.insert(pathId);
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"handleDownloadRequest: inserting pathid " << pathId);
    if (i + 1 == requested.size()) {
      m_downloadChannel->downloadFromServer(std::move(group), key);
      break;
    }
    std::unique_ptr<ZrFileGroup> copy = smdCopyOf(*group);
    if (!copy) {
      // Not expected for a file group: the version is left to the next request.
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"handleDownloadRequest: cannot copy " << dsId);
      m_downloadSet.erase(pathId);
      continue;
    }
    m_downloadChannel->downloadFromServer(std::move(copy), key);
  }
}

void ZrSyncManager::cancelDownload(const ZrFileGroup& group) {
  ZrRecursiveMutexLock lock(m_lock);
  const ZrDsId dsId = group.getDsId();
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"cancelDownload: " << dsId);
  if (!m_running) {
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"cancelDownload: not running");
    return;
  }
  bool found = false;
  // The iterator walks a group it may not change; the caller's stays as is.
  ZrFileGroup::FileInfoIterator versions(const_cast<ZrFileGroup&>(group));
  std::wstring key;
  bool fromGlobal = false;
  ZrFileInfo* info = nullptr;
  while (versions.next(key, fromGlobal, info)) {
    const ZrDsId pathId = pathIdOf(dsId, key);
    if (m_downloadSet.count(pathId) == 0) continue;
    m_downloadSet.erase(pathId);
    found = true;
    if (info->hasLocalCopy()) {
      ZR_LOG(m_log, ZR_LOG_DEBUG2, L"cancelDownload: download complete: " << dsId << L":" << key);
      continue;
    }
    // Still running: a fresh channel cuts it (the syncers ask again for the
    // other downloads of the old channel).
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"cancelDownload: found active download with key " << key);
    replaceFileChannel(m_downloadChannel);
    break;
  }
  if (!found) {
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"cancelDownload: no active downloads found in group");
    return;
  }
  if (m_downloadSet.empty() && m_downloadChannel && m_downloadIdleGroup->pendingCount() == 0) {
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"cancelDownload: scheduling idle channel timeout task");
    scheduleIdleTimeout(*m_downloadIdleGroup, m_downloadChannel.get());
  }
}

void ZrSyncManager::reportSyncDownloadFailure(std::unique_ptr<ZrClientSyncDownloadFailure> failure) {
  if (!failure) return;
  const std::shared_ptr<ZrDatastoreSession> session = remoteSession();
  ZrRecursiveMutexLock lock(m_lock);
  if (!session || !m_downloadFailureReporter) {
    ZR_LOG(m_log, ZR_LOG_INFO, L"Skip saving failure object because no remote session. dsid = " << failure->getDsId());
    return;
  }
  m_downloadFailureReporter->report(*session, std::move(failure));
}

std::set<ZrDsId> ZrSyncManager::getDownloadSet() {
  ZrRecursiveMutexLock lock(m_lock);
  return m_downloadSet;
}

ZrFileChannel* ZrSyncManager::getDownloadChannel() {
  ZrRecursiveMutexLock lock(m_lock);
  return m_downloadChannel.get();
}

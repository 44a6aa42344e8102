#include "syncmanager/zrsyncmanagerdownloads.h"

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "audit/zrauditdump.h"
#include "dsobject/zrdatastoreobject.h"
#include "filechannel/zrfilechannel.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "log/zrlog.h"
#include "session/zrdatastoresession.h"
#include "syncmanager/zrsyncmanager.h"
#include "task/zrtaskgroup.h"
#include "task/zrtaskmanager.h"
#include "transfer/zrclientsyncdownloadfailure.h"
#include "upload/zrclientfailuresimplereporter.h"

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

ZrSyncManagerDownloads::ZrSyncManagerDownloads(ZrSyncManager& manager, ZrTaskManager* idlePool)
    : m_manager(manager), m_idleGroup(std::make_unique<ZrTaskGroup>(idlePool, true)) {}

ZrSyncManagerDownloads::~ZrSyncManagerDownloads() = default;

void ZrSyncManagerDownloads::handleDownloadRequest(std::unique_ptr<ZrFileGroup> group) {
  if (!group) return;
  ZrRecursiveMutexLock lock(m_manager.m_lock);
  const ZrDsId dsId = group->getDsId();
  ZR_LOG(m_manager.m_log, ZR_LOG_DEBUG1, L"handleDownloadRequest: " << dsId);
  if (!m_manager.m_running) {
    ZR_LOG(m_manager.m_log, ZR_LOG_DEBUG1, L"handleDownloadRequest: not running");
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
      if (m_downloadSet.count(ZrSyncManager::pathIdOf(dsId, key)) == 0) {
        ZR_LOG(m_manager.m_log, ZR_LOG_DEBUG2, L"handleDownloadRequest: " << dsId << L":" << key << L" requested");
        // A key seen twice (in both maps) is requested once.
        if (std::find(requested.begin(), requested.end(), key) == requested.end()) requested.push_back(key);
      } else {
        ZR_LOG(m_manager.m_log, ZR_LOG_DEBUG2,
               L"handleDownloadRequest: " << dsId << L":" << key << L" already in download set");
      }
    }
  }
  if (requested.empty()) {
    ZR_LOG(m_manager.m_log, ZR_LOG_DEBUG2, L"handleDownloadRequest: no new requested files");
    return;
  }
  ZR_LOG(m_manager.m_log, ZR_LOG_DEBUG2, L"handleDownloadRequest: " << requested.size() << L" requested files");
  if (m_idleGroup->pendingCount() != 0) {
    ZR_LOG(m_manager.m_log, ZR_LOG_DEBUG2, L"handleDownloadRequest: cancelling idle channel timeout task group");
    m_idleGroup->cancelAll(false);
  }
  if (!m_channel) {
    ZR_LOG(m_manager.m_log, ZR_LOG_DEBUG2, L"handleDownloadRequest: connecting file channel");
    m_manager.connectFileChannel(m_channel);
  }
  // Second pass: one request per new version; the last takes the group
  // itself, the others copies.
  for (size_t i = 0; i < requested.size(); ++i) {
    const std::wstring& key = requested[i];
    const ZrDsId pathId = ZrSyncManager::pathIdOf(dsId, key);
    m_downloadSet.insert(pathId);
    ZR_LOG(m_manager.m_log, ZR_LOG_DEBUG2, L"handleDownloadRequest: inserting pathid " << pathId);
    if (i + 1 == requested.size()) {
      m_channel->downloadFromServer(std::move(group), key);
      break;
    }
    std::unique_ptr<ZrFileGroup> copy = smdCopyOf(*group);
    if (!copy) {
      // Not expected for a file group: the version is left to the next request.
      ZR_LOG_LOC(m_manager.m_log, ZR_LOG_ERROR, L"handleDownloadRequest: cannot copy " << dsId);
      m_downloadSet.erase(pathId);
      continue;
    }
    m_channel->downloadFromServer(std::move(copy), key);
  }
}

void ZrSyncManagerDownloads::cancelDownload(const ZrFileGroup& group) {
  ZrRecursiveMutexLock lock(m_manager.m_lock);
  const ZrDsId dsId = group.getDsId();
  ZR_LOG(m_manager.m_log, ZR_LOG_DEBUG2, L"cancelDownload: " << dsId);
  if (!m_manager.m_running) {
    ZR_LOG(m_manager.m_log, ZR_LOG_DEBUG2, L"cancelDownload: not running");
    return;
  }
  bool found = false;
  // The iterator walks a group it may not change; the caller's stays as is.
  ZrFileGroup::FileInfoIterator versions(const_cast<ZrFileGroup&>(group));
  std::wstring key;
  bool fromGlobal = false;
  ZrFileInfo* info = nullptr;
  while (versions.next(key, fromGlobal, info)) {
    const ZrDsId pathId = ZrSyncManager::pathIdOf(dsId, key);
    if (m_downloadSet.count(pathId) == 0) continue;
    m_downloadSet.erase(pathId);
    found = true;
    if (info->hasLocalCopy()) {
      ZR_LOG(m_manager.m_log, ZR_LOG_DEBUG2, L"cancelDownload: download complete: " << dsId << L":" << key);
      continue;
    }
    // Still running: a fresh channel cuts it (the syncers ask again for the
    // other downloads of the old channel).
    ZR_LOG(m_manager.m_log, ZR_LOG_DEBUG2, L"cancelDownload: found active download with key " << key);
    m_manager.replaceFileChannel(m_channel);
    break;
  }
  if (!found) {
    ZR_LOG(m_manager.m_log, ZR_LOG_DEBUG2, L"cancelDownload: no active downloads found in group");
    return;
  }
  if (m_downloadSet.empty() && m_channel && m_idleGroup->pendingCount() == 0) {
    ZR_LOG(m_manager.m_log, ZR_LOG_DEBUG2, L"cancelDownload: scheduling idle channel timeout task");
    m_manager.scheduleIdleTimeout(*m_idleGroup, m_channel.get());
  }
}

void ZrSyncManagerDownloads::reportSyncDownloadFailure(std::unique_ptr<ZrClientSyncDownloadFailure> failure) {
  if (!failure) return;
  const std::shared_ptr<ZrDatastoreSession> session = m_manager.remoteSession();
  ZrRecursiveMutexLock lock(m_manager.m_lock);
  if (!session || !m_failureReporter) {
    ZR_LOG(m_manager.m_log, ZR_LOG_INFO,
           L"Skip saving failure object because no remote session. dsid = " << failure->getDsId());
    return;
  }
  m_failureReporter->report(*session, std::move(failure));
}

std::set<ZrDsId> ZrSyncManagerDownloads::getDownloadSet() {
  ZrRecursiveMutexLock lock(m_manager.m_lock);
  return m_downloadSet;
}

ZrFileChannel* ZrSyncManagerDownloads::getDownloadChannel() {
  ZrRecursiveMutexLock lock(m_manager.m_lock);
  return m_channel.get();
}

void ZrSyncManagerDownloads::makeFailureReporter() {
  ZrRecursiveMutexLock lock(m_manager.m_lock);
  // Registers with the workspace-id repository, which hands it the id.
  if (!m_failureReporter) {
    m_failureReporter = std::make_unique<ZrClientFailureSimpleReporter>(ZrSyncManager::kDownloadReporterName);
  }
}

void ZrSyncManagerDownloads::dropFailureReporter() {
  ZrRecursiveMutexLock lock(m_manager.m_lock);
  m_failureReporter.reset();
}

// ---- For the manager ----

bool ZrSyncManagerDownloads::isChannelLocked(const ZrFileChannel* channel) {
  m_manager.m_lock.assertHeld();
  return channel != nullptr && channel == m_channel.get();
}

void ZrSyncManagerDownloads::closeIdleChannelLocked() {
  m_manager.m_lock.assertHeld();
  if (!m_downloadSet.empty()) {
    ZR_LOG(m_manager.m_log, ZR_LOG_DEBUG2, L"closeIdleFileChannel: download channel currently active");
    return;
  }
  ZR_LOG(m_manager.m_log, ZR_LOG_DEBUG2, L"closeIdleFileChannel: disconnecting download channel");
  m_manager.disconnectFileChannel(std::move(m_channel));
}

void ZrSyncManagerDownloads::closeChannelLocked() {
  m_manager.m_lock.assertHeld();
  if (!m_channel) return;
  ZR_LOG(m_manager.m_log, ZR_LOG_DEBUG2, L"closing download file chan " << static_cast<const void*>(m_channel.get()));
  m_manager.disconnectFileChannel(std::move(m_channel));
}

void ZrSyncManagerDownloads::clearDownloadSetLocked() {
  m_manager.m_lock.assertHeld();
  m_downloadSet.clear();
}

void ZrSyncManagerDownloads::auditLocked(ZrAuditDump& dump) {
  m_manager.m_lock.assertHeld();
  dump.startElement(L"downloads");
  if (!m_downloadSet.empty()) {
    dump.startElement(L"download_set");
    dump.writeAttribute(L"size", static_cast<uint32_t>(m_downloadSet.size()));
    for (const ZrDsId& path : m_downloadSet) {
      dump.startElement(L"file");
      dump.writeAttribute(L"path", path.getPath());
      dump.endElement();
    }
    dump.endElement();
  }
  if (m_channel) m_channel->audit(dump);
  dump.endElement();
}

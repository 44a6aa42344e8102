// The transfer lists of ZrSyncStatusManager: queue positions, progress and
// removals from the "file_upload_status" events, differential upload
// states, the status query's file groups, the listeners' registration and
// the delivery of their notifications.

#include <chrono>
#include <memory>
#include <string_view>
#include <utility>

#include "event/zrfilenotificationlistener.h"
#include "event/zrplatformevents.h"
#include "filegroup/zrdiffsyncrequest.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "log/zrlog.h"
#include "status/zrsyncstatusmanager.h"
#include "upload/zrtransferinfo.h"

namespace zrssmt {

const wchar_t* boolText(bool value) { return value ? L"true" : L"false"; }

// A local_size of -1: nothing of the file is here.
constexpr int64_t kNoLocalSize = -1;

}  // namespace zrssmt

ZrPath ZrSyncStatusManager::pathIdOf(const ZrPath& dsId, const std::wstring& key) {
  ZrPath joined(dsId.getPath(), L'/');
  joined.append(key);
  return joined;
}

void ZrSyncStatusManager::addRemaining(Lane& lane, int64_t delta) {
  lane.remaining += delta;
  m_dirty = true;
  if (lane.remaining < 0) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
               lane.word << L" bytes remaining below zero: " << lane.remaining << L" (shown as 0)");
  }
}

// ---- Dispatch ----

void ZrSyncStatusManager::handleTransferStatusEvent(ZrPlatformEvent* event) {
  auto* status = dynamic_cast<ZrFileTransferStatusEvent*>(event);
  if (status == nullptr) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
               L"Not a transfer status event. Event name = " << (event != nullptr ? event->getName() : L""));
    return;
  }
  switch (status->m_status) {
    case ZrFileTransferStatusEvent::kUploadProgress:
      notifyTransferStatus(Direction::kUpload, *status);
      break;
    case ZrFileTransferStatusEvent::kDownloadProgress:
      notifyTransferStatus(Direction::kDownload, *status);
      break;
    case ZrFileTransferStatusEvent::kUploadQueuePosition:
      updateTransferPosition(Direction::kUpload, *status);
      break;
    case ZrFileTransferStatusEvent::kDownloadQueuePosition:
      updateTransferPosition(Direction::kDownload, *status);
      break;
    case ZrFileTransferStatusEvent::kUploadRemovedFromQueue:
      removeTransferNotification(Direction::kUpload, *status);
      break;
    case ZrFileTransferStatusEvent::kDownloadRemovedFromQueue:
      removeTransferNotification(Direction::kDownload, *status);
      break;
    default:
      break;
  }
}

// ---- Operations of the transfer events ----

void ZrSyncStatusManager::updateTransferPosition(Direction direction, const ZrFileTransferStatusEvent& event) {
  {
    ZrMutexLock lock(m_lock);
    Lane& l = lane(direction);
    const ZrPath dsId(event.m_groupPath);
    const ZrPath pathId = pathIdOf(dsId, event.m_key);
    auto found = l.pending.find(pathId);
    if (found == l.pending.end()) {
      ZR_LOG(m_log, ZR_LOG_DEBUG2,
             L"updateTransferPosition: (" << l.word << L").  pathId " << pathId << L" not found in map");
      auto entry = std::make_unique<ZrTransferStatusEntry>(dsId, event.m_key, event.m_name, event.m_bytesTransferred,
                                                           event.m_totalBytes);
      found = l.pending.emplace(pathId, std::move(entry)).first;
      // What a resumed transfer already holds is not to go: counting the
      // whole size would leave that part in bytes remaining for good, since
      // progress and removal subtract only what is left of the entry.
      const int64_t toGo = event.m_totalBytes - event.m_bytesTransferred;
      addRemaining(l, toGo);
      l.info->addBytes(event.m_totalBytes, toGo);
    }
    ZrTransferStatusEntry& entry = *found->second;
    entry.m_scheduled = true;
    entry.m_precedingPathId = ZrPath(event.m_precedingVersionPath);
    sendTransferNotification(l, entry);
  }
  deliverNotices();
}

void ZrSyncStatusManager::notifyTransferStatus(Direction direction, const ZrFileTransferStatusEvent& event) {
  ZrMutexLock lock(m_lock);
  Lane& l = lane(direction);
  const ZrPath pathId = pathIdOf(ZrPath(event.m_groupPath), event.m_key);
  const auto found = l.pending.find(pathId);
  if (found == l.pending.end()) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
               L"notifyTransferStatus: (" << l.word << L").  pathId " << pathId << L" not found in map");
    return;
  }
  ZrTransferStatusEntry& entry = *found->second;
  const ZrClock::TimePoint now = m_clock.now();
  if (event.m_bytesTransferred != 0) {
    const int64_t drop = (entry.m_total - entry.m_transferred) - (event.m_totalBytes - event.m_bytesTransferred);
    addRemaining(l, -drop);
    if (drop < 0) {
      l.info->addBytes(entry.m_total, -drop);
    } else if (drop > 0 && entry.m_lastUpdateTime != ZrClock::TimePoint{}) {
      const int64_t elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(now - entry.m_lastUpdateTime).count();
      l.info->recordTransfer(entry.m_total, drop, elapsed);
      entry.m_lastUpdateTime = now;
    } else if (drop > 0) {
      l.info->removeBytes(entry.m_total, drop);
    }
    entry.m_transferred = event.m_bytesTransferred;
    m_dirty = true;
    return;
  }
  // The transfer starts now.
  entry.m_lastUpdateTime = now;
  if (!l.active.empty()) {
    ZR_LOG(m_log, ZR_LOG_DEBUG1,
           L"current " << l.word << L" of " << l.active.begin()->first << L" is being preempted by " << pathId << L" ("
                       << l.active.size() << L")");
    l.active.clear();
  }
  l.active.emplace(pathId, &entry);
  m_dirty = true;
}

void ZrSyncStatusManager::removeTransferNotification(Direction direction, const ZrFileTransferStatusEvent& event) {
  {
    ZrMutexLock lock(m_lock);
    Lane& l = lane(direction);
    const ZrPath dsId(event.m_groupPath);
    const ZrPath pathId = pathIdOf(dsId, event.m_key);
    const auto found = l.pending.find(pathId);
    if (found == l.pending.end()) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
                 L"removeTransferNotification: (" << l.word << L").  pathId " << pathId << L" not found in map");
      return;
    }
    const ZrTransferStatusEntry& entry = *found->second;
    const int64_t left = entry.m_total - entry.m_transferred;
    addRemaining(l, -left);
    l.info->removeBytes(entry.m_total, left);
    l.active.erase(pathId);
    l.pending.erase(found);
    if (!l.active.empty()) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
                 l.word << L" active transfer remains:" << l.active.begin()->first << L"(" << l.active.size() << L")");
    }
    sendRemoveNotification(l, ZrTransferStatusEntry(dsId, event.m_key, std::wstring(), 0, 0));
  }
  deliverNotices();
}

void ZrSyncStatusManager::notifyDiffUploadStatus(const ZrDiffUploadStatusEntry& status) {
  ZrMutexLock lock(m_lock);
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"notifyDiffUploadStatus: " << status.m_path << L":" << status.m_key);
  const ZrPath key = pathIdOf(status.m_path, status.m_key);
  const bool ends = status.m_state == ZrDiffUploadStatusEntry::kStateNone ||
                    status.m_state == ZrDiffUploadStatusEntry::kStateCompleted ||
                    status.m_state == ZrDiffUploadStatusEntry::kStateFailed;
  const auto found = m_diffStatuses.find(key);
  if (ends && found != m_diffStatuses.end()) {
    m_diffStatuses.erase(found);
  } else {
    // A state that ends a transfer never seen is kept, as the differential
    // sync manager reports it, until a later ending state.
    m_diffStatuses[key] = std::make_unique<ZrDiffUploadStatusEntry>(status);
  }
  m_dirty = true;
}

// ---- File groups of the status query ----

void ZrSyncStatusManager::notifyFileUpdate(const ZrFileGroup& group) {
  if (dynamic_cast<const ZrDiffSyncRequest*>(&group) != nullptr) {
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"notifyFileUpdate: dropping diff sync request");
    return;
  }
  {
    ZrMutexLock lock(m_lock);
    ZR_LOG(m_log, ZR_LOG_DEBUG2,
           L"notifyUpdateFile: " << group.getDsId() << L" fullySynced=" << zrssmt::boolText(group.isFullySynced())
                                 << L" overQuota=" << zrssmt::boolText(group.isOverQuota()) << L" usersBucketOverQuota="
                                 << zrssmt::boolText(group.getOverQuota()) << L" sharedFolderFileOverQuota="
                                 << zrssmt::boolText(group.getSharedFolderOverQuota()) << L" deleted="
                                 << zrssmt::boolText(group.isDeleted()));
    removeObsoleteDownloads(group);
    if (!group.isDeleted()) reportLockedVersions(group);
  }
  deliverNotices();
}

namespace zrssmt {

// The version of the key, from "local_map" first, then "global_map".
const ZrFileInfo* findVersion(const ZrFileGroup& group, const std::wstring& key) {
  const auto local = group.getLocalMap().find(key);
  if (local != group.getLocalMap().end()) return &local->second;
  const auto global = group.getGlobalMap().find(key);
  if (global != group.getGlobalMap().end()) return &global->second;
  return nullptr;
}

}  // namespace zrssmt

void ZrSyncStatusManager::removeObsoleteDownloads(const ZrFileGroup& group) {
  Lane& l = m_downloads;
  // The group's path ids all begin with its id and a separator, so they
  // stand together in the map's text order; ids of other groups that share
  // the id's first characters ("!1_1" and "!1_10", "!1_1.x") sort before,
  // between or after them but never among them.
  const std::wstring prefix = group.getDsId().getPath() + L"/";
  auto it = l.pending.lower_bound(std::wstring_view(prefix));
  while (it != l.pending.end() && it->first.getPath().compare(0, prefix.size(), prefix) == 0) {
    ZrTransferStatusEntry& entry = *it->second;
    const ZrFileInfo* version = zrssmt::findVersion(group, entry.m_key);
    const bool keep = !group.isDeleted() && version != nullptr && (!entry.m_locked || version->isLockedByUser());
    if (keep) {
      ++it;
      continue;
    }
    const wchar_t* reason = group.isDeleted()    ? L"the file group is deleted"
                            : version != nullptr ? L"the file is locked"
                                                 : L"the file version is pruned";
    ZR_LOG(m_log, ZR_LOG_DEBUG2,
           L"removeObsoleteDownloads: send remove download notification for "
               << it->first << L", which is in the download map, because " << reason);
    sendRemoveNotification(l, entry);
    const int64_t left = entry.m_total - entry.m_transferred;
    addRemaining(l, -left);
    l.info->removeBytes(entry.m_total, left);
    l.active.erase(it->first);
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"removing " << it->first << L" from the download set");
    it = l.pending.erase(it);
  }
}

void ZrSyncStatusManager::reportLockedVersions(const ZrFileGroup& group) {
  const ZrPath dsId(group.getDsId().getPath());
  // "global_map" first, then "local_map"; only global versions are acted on.
  const ZrFileGroup::FileInfoMap* const maps[] = {&group.getGlobalMap(), &group.getLocalMap()};
  for (const ZrFileGroup::FileInfoMap* map : maps) {
    const bool fromGlobal = map == maps[0];
    for (const auto& [key, version] : *map) {
      ZR_LOG(m_log, ZR_LOG_DEBUG2,
             L"File info for " << group.getDsId() << L" lockedByUser=" << zrssmt::boolText(version.isLockedByUser()));
      if (!fromGlobal || !version.isLockedByUser()) continue;
      const ZrPath pathId = pathIdOf(dsId, key);
      if (version.isPresentOnServer() && !version.hasLocalCopy()) {
        // A download is due while the local file is locked.
        if (m_downloads.pending.count(pathId) == 0) {
          ZR_LOG(m_log, ZR_LOG_DEBUG2, L"Adding " << pathId << L" to download map");
          const int64_t local = version.getLocalSize() == zrssmt::kNoLocalSize ? 0 : version.getLocalSize();
          auto entry =
              std::make_unique<ZrTransferStatusEntry>(dsId, key, group.getName(), local, version.getTotalSize());
          entry->m_locked = true;
          ZrTransferStatusEntry& added = *m_downloads.pending.emplace(pathId, std::move(entry)).first->second;
          // As for a resumed transfer: what is here already is not to go.
          addRemaining(m_downloads, added.m_total - added.m_transferred);
          m_downloads.info->addBytes(added.m_total, added.m_total - added.m_transferred);
          sendTransferNotification(m_downloads, added);
        }
        ZR_LOG(m_log, ZR_LOG_DEBUG3, L"m_pendingDownloadsMap size " << m_downloads.pending.size());
      } else if (version.isPresentOnServer()) {
        ZR_LOG(m_log, ZR_LOG_INFO, L"download file is locked by another app. dsid: " << group.getDsId());
        sendTransferNotification(m_downloads,
                                 ZrTransferStatusEntry(dsId, key, group.getName(), 0, version.getTotalSize()));
      } else {
        ZR_LOG(m_log, ZR_LOG_INFO, L"upload file is locked by another app. dsid: " << group.getDsId());
        if (m_uploads.pending.count(pathId) != 0) {
          ZR_LOG(m_log, ZR_LOG_INFO,
                 L"upload file is locked by another app and we have pending to upload. dsid: " << group.getDsId());
          ZrTransferStatusEntry locked(dsId, key, group.getName(), 0, version.getTotalSize());
          locked.m_locked = true;
          sendTransferNotification(m_uploads, locked);
        }
      }
    }
  }
}

// ---- Listeners and their notifications ----

void ZrSyncStatusManager::registerUploadListener(ZrFileNotificationListener* listener) {
  {
    ZrMutexLock lock(m_lock);
    registerListenerLocked(m_uploads, listener);
  }
  deliverNotices();
}

void ZrSyncStatusManager::registerDownloadListener(ZrFileNotificationListener* listener) {
  {
    ZrMutexLock lock(m_lock);
    registerListenerLocked(m_downloads, listener);
  }
  deliverNotices();
}

void ZrSyncStatusManager::registerListenerLocked(Lane& l, ZrFileNotificationListener* listener) {
  if (listener == nullptr) return;
  l.listeners.push_back(listener);
  // The active entry comes first, then every pending one (the active again
  // among them), to this listener only.
  for (const auto& [pathId, entry] : l.active) {
    m_outbox.push_back({listener, ZrFileNotification(pathId, entry->m_precedingPathId, entry->m_scheduled), false});
  }
  for (const auto& [pathId, entry] : l.pending) {
    m_outbox.push_back({listener, ZrFileNotification(pathId, entry->m_precedingPathId, entry->m_scheduled), false});
  }
}

void ZrSyncStatusManager::sendTransferNotification(const Lane& l, const ZrTransferStatusEntry& entry) {
  const ZrPath pathId = pathIdOf(entry.m_dsId, entry.m_key);
  ZR_LOG(m_log, ZR_LOG_DEBUG2,
         L"sendTransferNotification (" << l.word << L").  pathId: " << pathId << L",  preceding pathId: "
                                       << entry.m_precedingPathId);
  for (ZrFileNotificationListener* listener : l.listeners) {
    m_outbox.push_back({listener, ZrFileNotification(pathId, entry.m_precedingPathId, entry.m_scheduled), false});
  }
}

void ZrSyncStatusManager::sendRemoveNotification(const Lane& l, const ZrTransferStatusEntry& entry) {
  const ZrPath pathId = pathIdOf(entry.m_dsId, entry.m_key);
  ZR_LOG(m_log, ZR_LOG_DEBUG2,
         L"sendRemoveNotification (" << l.word << L")  pathId: " << pathId << L",  preceding pathId: "
                                     << entry.m_precedingPathId);
  for (ZrFileNotificationListener* listener : l.listeners) {
    m_outbox.push_back({listener, ZrFileNotification(pathId, entry.m_precedingPathId, entry.m_scheduled), true});
  }
}

void ZrSyncStatusManager::deliverNotices() {
  {
    ZrMutexLock lock(m_lock);
    if (m_delivering || m_outbox.empty()) return;
    m_delivering = true;
  }
  for (;;) {
    std::deque<Notice> batch;
    {
      ZrMutexLock lock(m_lock);
      if (m_outbox.empty()) {
        m_delivering = false;
        return;
      }
      batch.swap(m_outbox);
    }
    try {
      for (Notice& notice : batch) {
        if (notice.removed) {
          notice.listener->onRemoveNotification(&notice.notification);
        } else {
          notice.listener->onNotification(&notice.notification);
        }
      }
    } catch (...) {
      // A listener that throws must not stop every later delivery.
      ZrMutexLock lock(m_lock);
      m_delivering = false;
      throw;
    }
  }
}

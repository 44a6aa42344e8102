#include "download/zrfsdownloadlistener.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <utility>

#include "audit/zrauditdump.h"
#include "cache/zrfilecachename.h"
#include "config/zrconfigelement.h"
#include "config/zrconfigmanager.h"
#include "db/zrdatabasestatus.h"
#include "disk/zrfsdiskmanager.h"
#include "disk/zrfsdiskmountlistener.h"
#include "download/zrfilereleaser.h"
#include "download/zrfsdownloadfilecache.h"
#include "download/zrfsfiledownloadprogresslistener.h"
#include "download/zrfssyncretrymanager.h"
#include "download/zrfstemporarydirectorycreator.h"
#include "engine/zrfsdownloadengine.h"
#include "exception/zrexception.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "fs/zrfilestat.h"
#include "fsdb/zrfsdb.h"
#include "fsinfo/zrfsinfo.h"
#include "fspath/zrfsfilepath.h"
#include "fsutil/zrfsfileutilities.h"
#include "log/zrlog.h"
#include "session/zrdatastoresession.h"
#include "stoppoint/zrstoppoint.h"
#include "task/zrtaskgroup.h"
#include "util/zrclock.h"
#include "watch/zrfswatcher.h"

namespace {

ZrLogger* downloadListenerLog() {
  static ZrLogger* const log = zrGetLogger(L"fs.download");
  return log;
}

// The group's clone as a file group; null when it cannot be made.
std::unique_ptr<ZrFileGroup> downloadListenerClone(ZrFileGroup& group) {
  std::unique_ptr<ZrDatastoreObject> copy = group.clone();
  if (auto* clone = dynamic_cast<ZrFileGroup*>(copy.get())) {
    copy.release();
    return std::unique_ptr<ZrFileGroup>(clone);
  }
  return nullptr;
}

// A new set waiting for the group's newest version.
ZrFsDownloadListener::DependencySetPtr downloadListenerNewSet(const ZrFileGroup& group) {
  auto set = std::make_shared<ZrFsDownloadListener::DependencySet>();
  set->add(group.getLastKey());
  set->setPrimary(group.getLastKey());
  return set;
}

// The priority of a request of a version of the size.
uint32_t downloadListenerPriority(int64_t size, int onDemand) {
  if (onDemand == ZrFsDownloadListener::kOnDemand) return ZrFsDownloadListener::kOnDemandPriority;
  // A negative (unknown) size too.
  if (size <= ZrFsDownloadListener::kSmallFileLimit) return ZrFsDownloadListener::kSmallFilePriority;
  if (size <= ZrFsDownloadListener::kMediumFileLimit) return ZrFsDownloadListener::kMediumFilePriority;
  return ZrFsDownloadListener::kLargeFilePriority;
}

// Origin and counter of a version key "!" origin "_" counter.
bool downloadListenerParseKey(const std::wstring& key, std::wstring& origin, unsigned long long& counter) {
  if (key.size() < 4 || key[0] != L'!') return false;
  const size_t underscore = key.find(L'_', 1);
  if (underscore == std::wstring::npos || underscore == 1 || underscore + 1 >= key.size()) return false;
  origin = key.substr(1, underscore - 1);
  const std::wstring digits = key.substr(underscore + 1);
  for (wchar_t c : digits) {
    if (c < L'0' || c > L'9') return false;
  }
  wchar_t* end = nullptr;
  counter = std::wcstoull(digits.c_str(), &end, 10);
  return end != nullptr && *end == L'\0';
}

}  // namespace

// Cancels the downloads to a volume that went away.
class ZrFsDownloadListener::UnmountListener : public ZrFsDiskMountListener {
 public:
  explicit UnmountListener(ZrFsDownloadListener& listener) : m_listener(listener) {}
  void onDiskMounted(const std::wstring&) override {}
  void onDiskUnmounted(const std::wstring& volumeId) override { m_listener.cancelAllDownloadsToDrive(volumeId); }

 private:
  ZrFsDownloadListener& m_listener;
};

ZrFsDownloadListener::ZrFsDownloadListener(const ZrFsDownloadContext& context)
    : ZrFileRefListener(context.callbacks, StartMode::kStartNow), m_context(context) {
  readConfiguration(ZrConfigManager::instance()->getRootElement());
  m_unmountListener = std::make_unique<UnmountListener>(*this);
  ZrFsFilePath::diskManager(m_context.disks).addDiskMountListener(m_unmountListener.get());
}

ZrFsDownloadListener::~ZrFsDownloadListener() {
  // The file cache outlives the listener: no reference is handed to it
  // once its requests are withdrawn, and the ones handed over already wait
  // in the group.
  withdrawRequests();
  // A reference being handled now is finished before anything of the
  // listener goes (the base would stop the group only after this object is
  // gone); the queued ones never run.
  getTaskGroup()->stop();
  ZrFsFilePath::diskManager(m_context.disks).removeDiskMountListener(m_unmountListener.get());
  m_unmountListener.reset();
  cancelPending();
}

void ZrFsDownloadListener::readConfiguration(ZrConfigElement* root) {
  if (root == nullptr) return;
  ZrConfigElementPtr element = root->getChild(kConfigElement, false);
  if (!element) return;
  const int32_t delay = element->getIntAttribute(kDelayAttribute, false, 0);
  m_releaseDelay.store(delay, std::memory_order_relaxed);
  ZR_LOG(downloadListenerLog(), ZR_LOG_INFO, L"Download listener release delay=" << delay << L"seconds");
}

bool ZrFsDownloadListener::isNewerVersion(const std::wstring& a, const std::wstring& b) {
  if (a == b) return false;
  std::wstring originA;
  std::wstring originB;
  unsigned long long counterA = 0;
  unsigned long long counterB = 0;
  if (!downloadListenerParseKey(a, originA, counterA) || !downloadListenerParseKey(b, originB, counterB)) return true;
  if (originA != originB) return true;
  return counterA >= counterB;
}

// ---- The map ----

bool ZrFsDownloadListener::findPendingDownload(const ZrDsId& id, DependencySetPtr& set, ProgressListeners& listeners) {
  ZrMutexLock lock(m_lock);
  auto entry = m_pendingDownloads.find(id);
  if (entry == m_pendingDownloads.end()) return false;
  set = entry->second.set;
  listeners = entry->second.listeners;
  return true;
}

void ZrFsDownloadListener::addPendingDownload(const ZrDsId& id, ZrFsFileDownloadProgressListener* listener,
                                              DependencySetPtr set, uint32_t priority) {
  PendingDownload entry;
  entry.set = std::move(set);
  entry.listeners.push_back(listener);
  entry.priority = priority;
  PendingDownload replaced;
  {
    ZrMutexLock lock(m_lock);
    auto& slot = m_pendingDownloads[id];
    replaced = std::move(slot);
    // A look asked of the entry replaced is the new one's to give.
    entry.recheck = replaced.recheck;
    slot = std::move(entry);
  }
  // A replaced set (with its references) goes here, outside the lock.
}

bool ZrFsDownloadListener::removePendingDownload(const ZrDsId& id, const DependencySetPtr* only) {
  PendingDownload removed;
  {
    ZrMutexLock lock(m_lock);
    auto entry = m_pendingDownloads.find(id);
    if (entry == m_pendingDownloads.end()) return false;
    if (only != nullptr && entry->second.set != *only) return false;
    removed = std::move(entry->second);
    m_pendingDownloads.erase(entry);
  }
  if (removed.recheck) reportEditOfFile(id);
  return true;
}

bool ZrFsDownloadListener::recheckOncePlaced(const ZrDsId& id) {
  ZrMutexLock lock(m_lock);
  auto entry = m_pendingDownloads.find(id);
  if (entry == m_pendingDownloads.end() || !entry->second.placing) return false;
  entry->second.recheck = true;
  return true;
}

bool ZrFsDownloadListener::recheckOnceEnded(const ZrDsId& id) {
  ZrMutexLock lock(m_lock);
  auto entry = m_pendingDownloads.find(id);
  if (entry == m_pendingDownloads.end()) return false;
  entry->second.recheck = true;
  return true;
}

void ZrFsDownloadListener::setPlacing(const ZrDsId& id, const DependencySetPtr& set, bool placing) {
  ZrMutexLock lock(m_lock);
  auto entry = m_pendingDownloads.find(id);
  if (entry == m_pendingDownloads.end() || entry->second.set != set) return;
  entry->second.placing = placing;
  if (placing) entry->second.answered = true;
}

void ZrFsDownloadListener::setAnswered(const ZrDsId& id, const DependencySetPtr& set) {
  ZrMutexLock lock(m_lock);
  auto entry = m_pendingDownloads.find(id);
  if (entry != m_pendingDownloads.end() && entry->second.set == set) entry->second.answered = true;
}

void ZrFsDownloadListener::reportEditOfFile(const ZrDsId& id) {
  std::unique_ptr<ZrFsInfo> record;
  if (m_context.watcher == nullptr || m_context.db->getFsInfoByDsId(id, record) != DBS_SUCCESS || !record) return;
  ZR_LOG(downloadListenerLog(), ZR_LOG_INFO,
         L"[ds] ref " << id.getPath() << L" ended; \"" << record->getPath()
                      << L"\" is looked at again for the change seen while it was put in place");
  m_context.watcher->reportEdit(record->getPath());
}

bool ZrFsDownloadListener::isPlacedFileGoneLongEnough(const ZrDsId& id) {
  const auto now = ZrClock::current().now();
  ZrMutexLock lock(m_lock);
  const auto seen = m_placedFileGone.emplace(id, now).first->second;
  return now - seen >= kPlacedFileGoneWait;
}

void ZrFsDownloadListener::forgetPlacedFileGone(const ZrDsId& id) {
  ZrMutexLock lock(m_lock);
  m_placedFileGone.erase(id);
}

bool ZrFsDownloadListener::isDownloadPending(const ZrDsId& id, DependencySetPtr* set) {
  ZrMutexLock lock(m_lock);
  auto entry = m_pendingDownloads.find(id);
  if (entry == m_pendingDownloads.end()) return false;
  if (set != nullptr) *set = entry->second.set;
  return true;
}

bool ZrFsDownloadListener::claimPendingDownload(const ZrDsId& id, DependencySetPtr& set) {
  ZrMutexLock lock(m_lock);
  auto entry = m_pendingDownloads.find(id);
  if (entry == m_pendingDownloads.end() || entry->second.claimed) return false;
  if (set && entry->second.set != set) return false;
  entry->second.claimed = true;
  set = entry->second.set;
  return true;
}

void ZrFsDownloadListener::unclaimPendingDownload(const ZrDsId& id, const DependencySetPtr& set) {
  std::unique_ptr<ZrFileRef> waiting;
  {
    ZrMutexLock lock(m_lock);
    auto entry = m_pendingDownloads.find(id);
    if (entry == m_pendingDownloads.end() || entry->second.set != set) return;
    entry->second.claimed = false;
    entry->second.placing = false;
    waiting = std::move(entry->second.waiting);
  }
  // Outside the lock: it may release the download. Its request was
  // forgotten when it came.
  if (waiting) releaseReference(std::move(waiting));
}

bool ZrFsDownloadListener::claimOrWait(const ZrDsId& id, std::unique_ptr<ZrFileRef>& ref, DependencySetPtr& set) {
  // Declared before the guard: a reference replaced goes after the lock.
  std::unique_ptr<ZrFileRef> replaced;
  ZrMutexLock lock(m_lock);
  auto entry = m_pendingDownloads.find(id);
  if (entry == m_pendingDownloads.end()) return false;
  if (entry->second.claimed) {
    // The thread with the claim hands it on when it lets go: dropped here,
    // the downloaded file would never leave the cache.
    replaced = std::exchange(entry->second.waiting, std::move(ref));
    return false;
  }
  entry->second.claimed = true;
  set = entry->second.set;
  return true;
}

bool ZrFsDownloadListener::attachReference(std::unique_ptr<ZrFileRef> ref) {
  if (!ref || ref->getGroup() == nullptr) return false;
  const ZrDsId id = ref->getGroup()->getDsId();
  DependencySetPtr set;
  if (!attachAndClaim(std::move(ref), set)) return false;
  unclaimPendingDownload(id, set);
  return true;
}

bool ZrFsDownloadListener::attachAndClaim(std::unique_ptr<ZrFileRef> ref, DependencySetPtr& set) {
  if (!ref || ref->getGroup() == nullptr) return false;
  const ZrDsId id = ref->getGroup()->getDsId();
  const std::wstring key = ref->getKey();
  set.reset();
  if (!claimOrWait(id, ref, set)) {
    if (!ref) {
      ZR_LOG(downloadListenerLog(), ZR_LOG_INFO,
             L"Got file reference for " << id.getPath() << L" : " << key
                                        << L" while its download is being worked on. Waiting.");
    } else {
      ZR_LOG_LOC(downloadListenerLog(), ZR_LOG_ERROR,
                 L"Download reference found, but not looked for: " << id.getPath() << L":" << key);
    }
    return false;
  }
  if (set->find(key) == set->end()) {
    ZR_LOG(downloadListenerLog(), ZR_LOG_INFO,
           L"Got file reference for " << id.getPath() << L" : " << key << L" but we weren't expecting it. Dropping.");
    ref.reset();
  } else if (!set->attach(key, std::move(ref))) {
    ZR_LOG_LOC(downloadListenerLog(), ZR_LOG_ERROR,
               L"Attaching file reference to " << id.getPath() << L" : " << key
                                               << L" failed. This download is invalid and will never move out of the "
                                                  L"cache.");
    unclaimPendingDownload(id, set);
    return false;
  }
  if (set->isComplete()) {
    ZR_LOG(downloadListenerLog(), ZR_LOG_INFO, L"Dependencies complete for" << set->text());
    setAnswered(id, set);
    return true;  // still claimed: the caller releases it
  }
  ZR_LOG(downloadListenerLog(), ZR_LOG_INFO, L"Dependencies incomplete for" << set->text());
  unclaimPendingDownload(id, set);
  return false;
}

// ---- Scheduling ----

void ZrFsDownloadListener::saveRecord(ZrFsInfo& record) {
  // Only the record's marks change: it is not stamped as reached by the
  // running pass, which must still look at its file (one deleted while
  // the engine was stopped, say).
  if (const ZrDatabaseStatus saved = m_context.db->saveFileRecord(record, ZrFsDb::Stamp::kKept); saved != DBS_SUCCESS) {
    ZR_LOG_LOC(downloadListenerLog(), ZR_LOG_ERROR,
               L"saving " << record << L" failed with status " << static_cast<int>(saved));
  }
}

void ZrFsDownloadListener::markReconcile(const ZrDsId& id, bool on) {
  std::unique_ptr<ZrFsInfo> record;
  if (m_context.db->getFsInfoByDsId(id, record) != DBS_SUCCESS || !record) return;
  const uint32_t flags = record->getRecoFlags();
  const bool has = (flags & ZrFsInfo::kRefreshFromDatastore) != 0;
  if (has == on) return;
  record->setRecoFlags(on ? flags | ZrFsInfo::kRefreshFromDatastore : flags & ~ZrFsInfo::kRefreshFromDatastore);
  saveRecord(*record);
}

int ZrFsDownloadListener::runReleaser(const DependencySetPtr& set, std::unique_ptr<ZrFileGroup> group,
                                      const ZrFsFilePath& destination) {
  // Until the claim goes back, a change of the file is the release's.
  if (group) setPlacing(group->getDsId(), set, true);
  ZrFileReleaser releaser(*this, set, std::move(group), destination);
  return releaser.processFileDownload();
}

bool ZrFsDownloadListener::isInPlace(const ZrFsInfo& record, const std::wstring& key) {
  // A handler that read the record as the stub it was, just before a
  // release saved it, asks for the same version again: a second download
  // would replace the file with the same bytes (or an edit made since with
  // the old ones).
  if (record.isStub() || record.getFileKey() != key) return false;
  ZR_LOG(downloadListenerLog(), ZR_LOG_INFO,
         L"ScheduleDownload: " << record.getDsId().getPath() << L":" << key << L" is in place already at "
                               << record.getPath());
  return true;
}

int ZrFsDownloadListener::scheduleDownload(ZrFileGroup& group, const std::wstring& key,
                                           ZrFsFileDownloadProgressListener* listener, int onDemand) {
  zrStopPoint(L"ZrFsDownloadListener_scheduleDownload_start");
  const ZrDsId id = group.getDsId();

  // A pending download of another version: a newer one of the same origin
  // stays (the older version asked for now would only be put in its
  // place); one of another origin is made obsolete by this one and
  // cancelled; an older one of the same origin is replaced below, and its
  // file, when it comes, is dropped.
  DependencySetPtr pending;
  if (isDownloadPending(id, &pending) && pending && pending->getPrimaryKey() != key) {
    const std::wstring pendingKey = pending->getPrimaryKey();
    if (!isNewerVersion(key, pendingKey)) {
      ZR_LOG(
          downloadListenerLog(), ZR_LOG_INFO,
          L"download of " << id.getPath() << L":" << pendingKey << L" pending; not scheduling older version " << key);
      return kAlreadyPending;
    }
    if (isNewerVersion(pendingKey, key) && !cancelDownload(id, true)) {
      ZR_LOG(downloadListenerLog(), ZR_LOG_INFO,
             L"failed cancelling obsolete download of " << id.getPath() << L":" << pendingKey
                                                        << L" when scheduling new version " << key);
    }
  }

  // The record shows that a download into it is under way.
  std::unique_ptr<ZrFsInfo> record;
  if (m_context.db->getFsInfoByDsId(id, record) != DBS_SUCCESS || !record) {
    record.reset();
    ZR_LOG_LOC(downloadListenerLog(), ZR_LOG_ERROR,
               L"ScheduleDownload could not get fsdb - attempt to turn on reconcile flag failed");
  } else if (!isDownloadPending(id) && isInPlace(*record, key)) {
    return kAlreadyPending;
  } else if ((record->getRecoFlags() & ZrFsInfo::kRefreshFromDatastore) == 0) {
    record->setRecoFlags(record->getRecoFlags() | ZrFsInfo::kRefreshFromDatastore);
    saveRecord(*record);
  }

  // The same version is pending already.
  DependencySetPtr set;
  ProgressListeners listeners;
  if (findPendingDownload(id, set, listeners) && set && set->getPrimaryKey() == key) {
    zrStopPoint(L"ZrFsDownloadListener_scheduleDownload_prevReqStart");
    if (listener != nullptr) {
      ZrMutexLock lock(m_lock);
      auto entry = m_pendingDownloads.find(id);
      if (entry != m_pendingDownloads.end()) {
        ProgressListeners& known = entry->second.listeners;
        if (std::find(known.begin(), known.end(), listener) == known.end()) known.push_back(listener);
      }
    }
    if (onDemand == kOnDemand) {
      // Asked for again after a failure for now, the version keeps the
      // opener's urgency.
      ZrMutexLock lock(m_lock);
      auto entry = m_pendingDownloads.find(id);
      if (entry != m_pendingDownloads.end() && entry->second.set == set) {
        entry->second.priority = std::max(entry->second.priority, kOnDemandPriority);
      }
    }
    if (record && claimPendingDownload(id, set)) {
      if (!set->getCompleteFlag()) {
        unclaimPendingDownload(id, set);
        if (onDemand == kOnDemand) m_context.cache->reprioritizeDownload(id, key, kOnDemandPriority);
      } else if ((record->getRecoFlags() & ZrFsInfo::kRetryUpdate) == 0) {
        if (std::unique_ptr<ZrFileGroup> clone = downloadListenerClone(group)) {
          zrStopPoint(L"ZrFsDownloadListener_scheduleDownload_prevReqCallingReleaser");
          runReleaser(set, std::move(clone), record->getPath());
        }
        unclaimPendingDownload(id, set);
      } else {
        unclaimPendingDownload(id, set);
      }
    }
    return kAlreadyPending;
  }

  // A release that ended since the record was read above has saved its
  // record before it let the entry go: read again, it says so.
  if (record) {
    std::unique_ptr<ZrFsInfo> now;
    if (m_context.db->getFsInfoByDsId(id, now) == DBS_SUCCESS && now && isInPlace(*now, key)) return kAlreadyPending;
  }

  // A new request.
  ZrFileInfo* version = group.getFileInfoByKey(key.c_str());
  if (version == nullptr) {
    ZR_LOG_LOC(downloadListenerLog(), ZR_LOG_ERROR,
               L"ScheduleDownload could not get file info. dsid = " << id.getPath() << L", key = " << key);
    return kScheduleFailed;
  }
  if (version->hasLocalCopy() && version->isLocalCopyReleased()) {
    // Released already: the file may wait in the temporary folder.
    std::unique_ptr<ZrFileGroup> clone = downloadListenerClone(group);
    DependencySetPtr released = downloadListenerNewSet(group);
    addPendingDownload(id, listener, released, downloadListenerPriority(version->getTotalSize(), onDemand));
    const ZrFsFilePath destination = record ? record->getPath() : ZrFsFilePath();
    bool continued = false;
    if (clone && !destination.isEmpty() && m_context.roots != nullptr) {
      ZrFsTemporaryDirectoryCreator creator(*m_context.roots, m_context.disks);
      ZrFsFilePath directory;
      const bool found = creator.getTemporaryDirectory(destination, id, key, directory);
      creator.forgetTemporaryDirectory();
      ZrFileStat stat;
      if (found && ZrFsFileUtilities::statFsPath(ZrFsFilePath(directory, destination.getFileName()), stat,
                                                 m_context.disks) == 0) {
        ZR_LOG(downloadListenerLog(), ZR_LOG_INFO,
               L"ScheduleDownload: file " << id.getPath() << L":" << key
                                          << L" has a local copy and is already released to the temporary "
                                             L"directory. Create a file releaser to continue processing it.");
        DependencySetPtr claimed = released;
        if (claimPendingDownload(id, claimed)) {
          runReleaser(released, std::move(clone), destination);
          unclaimPendingDownload(id, released);
        }
        continued = true;
      }
    }
    if (continued) return kAlreadyPending;
    // Nothing to continue from: the entry is made again below, or not at
    // all when the version cannot be downloaded yet. Only this call's own
    // entry goes: another request may have replaced it meanwhile.
    removePendingDownload(id, &released);
  }

  const uint32_t priority = downloadListenerPriority(version->getTotalSize(), onDemand);
  version = group.getFileInfoByKey(key.c_str());
  if (version == nullptr || !version->isPresentOnServer()) {
    ZR_LOG(downloadListenerLog(), ZR_LOG_INFO, L"Waiting to schedule download for " << id.getPath() << L":" << key);
    return kWaitForDependencies;
  }

  DependencySetPtr requested = downloadListenerNewSet(group);
  addPendingDownload(id, listener, requested, priority);
  bool accepted = true;
  for (auto it = requested->begin(); it != requested->end() && accepted; ++it) {
    zrStopPoint(L"ZrFsDownloadListener_scheduleDownload_getFileReference");
    accepted = requestReference(group, *it, priority);
  }
  if (accepted) {
    ZR_LOG(downloadListenerLog(), ZR_LOG_INFO, L"scheduled download of " << id.getPath() << L":" << key);
    zrStopPoint(L"ZrFsDownloadListener_scheduleDownload_normalExit");
    return kDownloadRequested;
  }
  ZR_LOG(downloadListenerLog(), ZR_LOG_INFO,
         L"failed scheduling download of " << id.getPath() << L":" << key << L" in getFileReference");
  // The entry of a request made meanwhile stays.
  removePendingDownload(id, &requested);
  markReconcile(id, false);
  // The file cache reads the version from the datastore's own copy of the
  // group: a copy that does not hold it (the notified one ran ahead of it,
  // or it was put back) would leave the file as it is for good. The update
  // is handled again from the datastore's copy, which brings the version
  // once it holds it, or what the copy holds instead.
  if (m_context.retries != nullptr && datastoreLacksVersion(id, key)) {
    ZR_LOG(downloadListenerLog(), ZR_LOG_INFO,
           L"the datastore's copy of " << id.getPath() << L" does not hold " << key
                                       << L": its update is handled again later");
    m_context.retries->retryUpdateLater(id);
  }
  zrStopPoint(L"ZrFsDownloadListener_scheduleDownload_getFileReferenceFailed");
  return kScheduleFailed;
}

bool ZrFsDownloadListener::requestReference(ZrFileGroup& group, const std::wstring& key, uint32_t priority) {
  const ZrDsId id = group.getDsId();
  try {
    const std::wstring cacheName = ZrFileCacheName::getCacheName(group, key, true);
    if (!m_context.cache->getFileReference(this, id, key, cacheName, priority)) return false;
    noteRequest(id, key);
    return true;
  } catch (const ZrException& e) {
    ZR_LOG(downloadListenerLog(), ZR_LOG_INFO,
           L"getFileReference of " << id.getPath() << L":" << key << L" threw " << e.message());
  } catch (const std::exception& e) {
    ZR_LOG(downloadListenerLog(), ZR_LOG_INFO,
           L"getFileReference of " << id.getPath() << L":" << key << L" threw " << zr::fromNarrow(e.what()));
  }
  return false;
}

bool ZrFsDownloadListener::datastoreLacksVersion(const ZrDsId& id, const std::wstring& key) {
  std::unique_ptr<ZrDatastoreObject> object;
  if (m_context.session == nullptr || m_context.session->getObject(object, id) != 0 || !object) return false;
  auto* stored = dynamic_cast<ZrFileGroup*>(object.get());
  // A copy whose newest key is the version but holds no such version
  // would come back the same from every retry.
  return stored != nullptr && stored->getLastKey() != key && stored->getFileInfoByKey(key.c_str()) == nullptr;
}

bool ZrFsDownloadListener::downloadVirtualMappedFile(const ZrDsId& id, ZrFsFileDownloadProgressListener* listener) {
  std::unique_ptr<ZrDatastoreObject> object;
  if (m_context.session->getObject(object, id) != 0 || !object) {
    ZR_LOG(downloadListenerLog(), ZR_LOG_DEBUG2,
           L"ZrFsDownloadListener::downloadVirtualMappedFile : failed to get session object for " << id.getPath());
    return false;
  }
  auto* group = dynamic_cast<ZrFileGroup*>(object.get());
  if (group == nullptr) {
    ZR_LOG_LOC(downloadListenerLog(), ZR_LOG_ERROR, L"not file object passed: " << id.getPath());
    return false;
  }
  std::wstring localPath;
  if (!m_context.engine->getLocalPathOfObject(*group, localPath) || localPath.empty() || localPath[0] != L'/') {
    ZR_LOG_LOC(downloadListenerLog(), ZR_LOG_ERROR,
               L"parent folder is not mapped to file system for file: " << id.getPath());
    return false;
  }
  const ZrFsFilePath path(localPath, m_context.disks);
  // A file the engine knows already keeps its record: the file may be in
  // place, hold an edit not uploaded yet, or wait for a download of its
  // own, and a stub over that record would take the file for one never
  // downloaded. A record of another item at the path is not replaced
  // either.
  std::unique_ptr<ZrFsInfo> known;
  if (m_context.db->getFsInfoByDsId(id, known) != DBS_SUCCESS) known.reset();
  if (!known) {
    std::unique_ptr<ZrFsInfo> other;
    if (m_context.db->get(path, other) == DBS_SUCCESS && other) {
      ZR_LOG_LOC(downloadListenerLog(), ZR_LOG_ERROR,
                 L"failed to add new record to fsdb for file: " << id.getPath() << L" \"" << path << L"\": "
                                                                << other->getDsId().getPath() << L" is there");
      return false;
    }
    ZrFsInfo record;
    record.setPath(path);
    record.setDsId(id);
    record.setFileKey(group->getLastKey());
    record.setFsId(ZrFsInfo::kStubFsId);
    record.setAttributes(ZrFsFileUtilities::kAttributeNormal);
    if (m_context.db->saveFileRecord(record) != DBS_SUCCESS) {
      ZR_LOG_LOC(downloadListenerLog(), ZR_LOG_ERROR,
                 L"failed to add new record to fsdb for file: " << id.getPath() << L" \"" << path << L"\"");
      return false;
    }
  }
  const int result = scheduleDownload(*group, group->getLastKey(), listener, kOnDemand);
  if (result == kDownloadRequested || result == kAlreadyPending) return true;
  // Only the stub made here goes again.
  if (!known) {
    if (const ZrDatabaseStatus removed = m_context.db->remove(path); removed != DBS_SUCCESS) {
      ZR_LOG_LOC(downloadListenerLog(), ZR_LOG_ERROR,
                 L"failed to remove record from fsdb for file: " << id.getPath() << L" with status "
                                                                 << static_cast<int>(removed));
    }
  }
  if (result == kWaitForDependencies) {
    ZR_LOG_LOC(downloadListenerLog(), ZR_LOG_ERROR,
               L"Received 'WaitForDependancies' status while attempting to schedule download for: " << path);
  }
  return false;
}

bool ZrFsDownloadListener::getCachedReference(std::unique_ptr<ZrFileRef>& out, ZrFileGroup& group,
                                              const std::wstring& key, bool& needsRelease) {
  needsRelease = false;
  try {
    const ZrFileInfo* version = group.getFileInfoByKey(key.c_str());
    if (version == nullptr) {
      ZR_LOG_LOC(downloadListenerLog(), ZR_LOG_ERROR,
                 group.getDsId().getPath() << L":" << key << L" is not available locally because pruned");
      return false;
    }
    if (version->getCacheName() == ZrFileInfo::kCacheNone && version->getSourceDsId().getPath().empty()) return false;
    return m_context.cache->getCachedFileReference(group.getDsId(), out, key, needsRelease);
  } catch (const ZrException&) {
    return false;
  } catch (const std::exception&) {
    return false;
  }
}

// ---- Ends of downloads ----

void ZrFsDownloadListener::tellListeners(const ZrDsId& id, const ProgressListeners& listeners, bool failed) {
  for (ZrFsFileDownloadProgressListener* listener : listeners) {
    if (listener != nullptr) listener->handleDownloadProgressUpdate(id, failed);
  }
}

bool ZrFsDownloadListener::cancelDownload(const ZrDsId& id, bool clearReconcileFlag) {
  DependencySetPtr set;
  ProgressListeners listeners;
  if (!findPendingDownload(id, set, listeners) || !set) return false;
  const std::wstring primary = set->getPrimaryKey();
  const bool cancelled = m_context.cache->cancelFileRefListener(id, primary, this);
  if (cancelled) forgetRequest(id, primary);
  ZR_LOG(downloadListenerLog(), ZR_LOG_INFO,
         L"cancelling download of " << id.getPath() << L":" << primary << (cancelled ? L" succeeded" : L" failed"));
  if (clearReconcileFlag) markReconcile(id, false);
  removePendingDownload(id);
  return cancelled;
}

void ZrFsDownloadListener::noteRequest(const ZrDsId& id, const std::wstring& key) {
  ZrMutexLock lock(m_lock);
  ++m_requests[{id.getPath(), key}];
}

void ZrFsDownloadListener::forgetRequest(const ZrDsId& id, const std::wstring& key) {
  ZrMutexLock lock(m_lock);
  const auto found = m_requests.find({id.getPath(), key});
  if (found != m_requests.end() && --found->second <= 0) m_requests.erase(found);
}

void ZrFsDownloadListener::withdrawRequests() {
  std::map<std::pair<std::wstring, std::wstring>, int> requests;
  {
    ZrMutexLock lock(m_lock);
    requests.swap(m_requests);
  }
  // Outside the lock: the file cache calls back under its own. A request
  // that failed meanwhile is no longer found there, which is fine.
  for (const auto& [request, count] : requests) {
    const ZrDsId id(request.first);
    for (int i = 0; i < count; ++i) {
      if (!m_context.cache->cancelFileRefListener(id, request.second, this)) break;
    }
  }
}

void ZrFsDownloadListener::keepAnnouncedUntilRecorded(const ZrDsId& id, const std::vector<ZrFsExpectation>& announced) {
  ZrMutexLock lock(m_lock);
  std::vector<ZrFsExpectation>& kept = m_announcedLeft[id];
  kept.insert(kept.end(), announced.begin(), announced.end());
}

void ZrFsDownloadListener::withdrawAnnouncedByEarlierRelease(const ZrDsId& id) {
  std::vector<ZrFsExpectation> kept;
  {
    ZrMutexLock lock(m_lock);
    const auto found = m_announcedLeft.find(id);
    if (found == m_announcedLeft.end()) return;
    kept.swap(found->second);
    m_announcedLeft.erase(found);
  }
  // Outside the lock: the event filters take their own. An entry used or
  // expired meanwhile is no longer there, which is fine.
  for (const ZrFsExpectation& expectation : kept) withdrawExpectedFsEvent(expectation);
}

void ZrFsDownloadListener::downloadProcessingComplete(const ZrDsId& id, const DependencySetPtr& set, bool failed) {
  zrStopPoint(L"ZrFsDownloadListener_downloadProcessingComplete_start");
  // Only the download that ended: a newer version scheduled meanwhile has
  // its own entry, listeners and set, and is still to come.
  DependencySetPtr pending;
  ProgressListeners listeners;
  if (!findPendingDownload(id, pending, listeners) || pending != set) return;
  tellListeners(id, listeners, failed);
  removePendingDownload(id, &set);
}

void ZrFsDownloadListener::handleReference(std::unique_ptr<ZrFileRef> ref) {
  zrStopPoint(L"ZrFsDownloadListener_handleReference_start");
  if (!ref || ref->getGroup() == nullptr) return;
  forgetRequest(ref->getGroup()->getDsId(), ref->getKey());
  releaseReference(std::move(ref));
}

void ZrFsDownloadListener::releaseReference(std::unique_ptr<ZrFileRef> ref) {
  if (!ref || ref->getGroup() == nullptr) return;
  std::unique_ptr<ZrFileGroup> clone = downloadListenerClone(*ref->getGroup());
  const ZrDsId id = ref->getGroup()->getDsId();
  DependencySetPtr set;
  if (!attachAndClaim(std::move(ref), set)) {
    zrStopPoint(L"ZrFsDownloadListener_handleReference_notReadyExit");
    return;
  }
  // The entry is claimed for this release.
  if (const int32_t delay = getReleaseDelay(); delay > 0) {
    ZR_LOG(downloadListenerLog(), ZR_LOG_INFO, L"delaying file release");
    ZrClock& clock = ZrClock::current();
    clock.sleepUntil(clock.now() + std::chrono::seconds(delay));
  }
  if (clone) runReleaser(set, std::move(clone), ZrFsFilePath());
  unclaimPendingDownload(id, set);
}

void ZrFsDownloadListener::handleError(std::unique_ptr<ZrObject> object, const wchar_t* message) {
  auto* failed = dynamic_cast<ZrDatastoreObject*>(object.get());
  if (failed == nullptr) return;
  const ZrDsId id = failed->getDsId();
  // The file cache names the version whose request failed; the request is
  // no longer out.
  const std::wstring key = message != nullptr ? message : L"";
  forgetRequest(id, key);
  DependencySetPtr set;
  ProgressListeners listeners;
  uint32_t priority = kSmallFilePriority;
  if (!takeListenersOfFailed(id, key, set, listeners, priority)) {
    ZR_LOG_LOC(downloadListenerLog(), ZR_LOG_ERROR,
               L"[ds] handleError " << id.getPath() << L":" << key << L" failed to remove failed download from map");
    return;
  }
  if (!set) {
    // The request of an older version, left out when a newer version took
    // the entry over; or of this version, but made before (its entry gone
    // meanwhile) while the entry's own request is still out or has been
    // answered, the file perhaps in place already: the pending download
    // goes on, and its listeners hear how it ends.
    ZR_LOG(downloadListenerLog(), ZR_LOG_INFO,
           L"[ds] handleError " << id.getPath() << L":" << key << L" does not end the pending download; it stays");
    return;
  }
  // The listeners hear of this attempt's failure now, so an opener is not
  // held for the cache's retry; one that asks again joins the entry.
  tellListeners(id, listeners, true);
  // A failure for now: the file cache retries the download itself and
  // answers a request made meanwhile when the retry ends. The entry stays
  // and asks again, so the version is put in place once the retry brings
  // it; the cache's backoff paces the attempts, and its failure for good
  // comes here again and ends the download. It is asked for at the
  // entry's priority: an on-demand opener's open stays ahead of the sync.
  auto* group = dynamic_cast<ZrFileGroup*>(failed);
  if (group != nullptr && m_context.cache->isRetryingDownload(id, key)) {
    if (requestReference(*group, key, priority)) {
      ZR_LOG(downloadListenerLog(), ZR_LOG_INFO,
             L"[ds] handleError " << id.getPath() << L":" << key << L" failed for now; waits for the cache's retry");
      return;
    }
  }
  if (removePendingDownload(id, &set)) {
    ZR_LOG(downloadListenerLog(), ZR_LOG_INFO,
           L"[ds] handleError " << id.getPath() << L":" << key << L" download failed, removed from map");
  }
}

bool ZrFsDownloadListener::takeListenersOfFailed(const ZrDsId& id, const std::wstring& key, DependencySetPtr& set,
                                                 ProgressListeners& listeners, uint32_t& priority) {
  set.reset();
  ZrMutexLock lock(m_lock);
  auto entry = m_pendingDownloads.find(id);
  if (entry == m_pendingDownloads.end()) return false;
  const PendingDownload& pending = entry->second;
  if (!pending.set || pending.answered || pending.set->find(key) == pending.set->end()) return true;
  // Another request of the version still out answers the entry itself.
  if (m_requests.count({id.getPath(), key}) != 0) return true;
  set = pending.set;
  priority = pending.priority;
  listeners.swap(entry->second.listeners);
  return true;
}

void ZrFsDownloadListener::cancelAllDownloadsToDrive(const std::wstring& volumeId) {
  const ZrFsVolumeFilePath volume(volumeId, m_context.disks);
  std::vector<ZrDsId> ids;
  {
    ZrMutexLock lock(m_lock);
    for (const auto& entry : m_pendingDownloads) ids.push_back(entry.first);
  }
  for (const ZrDsId& id : ids) {
    std::unique_ptr<ZrFsInfo> record;
    if (m_context.db->getFsInfoByDsId(id, record) != DBS_SUCCESS || !record) {
      ZR_LOG(downloadListenerLog(), ZR_LOG_INFO,
             L"[ds] ref " << id.getPath() << L" not in fsdb" << L" cancelAllDownloadsToDrive is skipping.");
      continue;
    }
    const ZrFsFilePath& path = record->getPath();
    if (!path.isValid() || path.isEmpty()) {
      ZR_LOG_LOC(downloadListenerLog(), ZR_LOG_ERROR,
                 L"cancelAllDownloadsToDrive encountered invalid file path: " << path);
      continue;
    }
    if (path.getAlias() != volume.getAlias()) continue;
    ZR_LOG(downloadListenerLog(), ZR_LOG_INFO,
           L"Download listener is canceling download to: " << path << L" because the volume has been unmounted.");
    cancelDownload(id, false);
  }
}

void ZrFsDownloadListener::dump(ZrAuditDump& dump) {
  std::vector<ZrDsId> ids;
  {
    ZrMutexLock lock(m_lock);
    for (const auto& entry : m_pendingDownloads) ids.push_back(entry.first);
  }
  dump.startElement(L"pendingdownloads");
  dump.writeAttribute(L"size", static_cast<uint64_t>(ids.size()));
  for (const ZrDsId& id : ids) {
    dump.startElement(L"file");
    dump.writeAttribute(L"dsid", id.getPath());
    DependencySetPtr set;
    if (claimPendingDownload(id, set)) {
      set->dump(dump);
      unclaimPendingDownload(id, set);
    } else if (isDownloadPending(id)) {
      dump.writeAttribute(L"releasing", true);
    }
    dump.endElement();
  }
  dump.endElement();
}

#include "status/zrsyncstatusmanager.h"

#include <algorithm>
#include <memory>
#include <sstream>
#include <utility>

#include "audit/zrauditdump.h"
#include "dbmanager/zrdatabasemanager.h"
#include "dsid/zrdsid.h"
#include "dsid/zrdsidmanager.h"
#include "event/zrplatformeventmanager.h"
#include "event/zrstatusevent.h"
#include "exception/zrexception.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfilegroupqueries.h"
#include "log/zrlog.h"
#include "login/zrauthtoken.h"
#include "login/zrloginmanager.h"
#include "platform/zrprocessheap.h"
#include "query/zrquery.h"
#include "query/zrtestop.h"
#include "session/zrdatastoresession.h"
#include "status/zrbandwidthstatushandler.h"
#include "status/zrsyncstatuslisteners.h"
#include "status/zrsyncstatusqueries.h"
#include "syncmanager/zrsyncmanager.h"
#include "task/zrduetasktimer.h"
#include "task/zrtaskgroup.h"
#include "task/zrthreadtaskmanager.h"
#include "upload/zrbandwidthmeter.h"
#include "upload/zrtransferinfo.h"

namespace zrssm {

constexpr int32_t kNoBucket = -1;
constexpr ZrChangeId kQueryChidMin = 0;
constexpr int32_t kQueryFirstResult = 0;
constexpr bool kSerial = true;
constexpr bool kListenerNotOwned = false;
constexpr wchar_t kQueryPath[] = L"/";

ZrSyncStatusManager::Options withDefaults(ZrSyncStatusManager::Options options) {
  if (!options.isConfigured) options.isConfigured = [] { return ZrSyncManager::instance()->isConfigured(); };
  if (!options.bucketId) options.bucketId = [] { return ZrLoginManager::instance()->getBucketId(); };
  if (!options.refreshSyncStatus) {
    options.refreshSyncStatus = [] { ZrSyncManager::instance()->postSyncStatusRefresh(); };
  }
  if (!options.postEvent) {
    options.postEvent = [](ZrPlatformEvent* event) { ZrPlatformEventManager::instance()->postEvent(event); };
  }
  if (!options.releaseIdleMemory) {
    options.releaseIdleMemory = [] {
      ZrDatabaseManager::instance()->releaseMemory();
      zr::releaseFreeHeapMemory();
    };
  }
  return options;
}

// Refreshes a snapshot from a list in order: resized and assigned in
// place, or made anew when it holds far more room than the list needs.
template <typename Entry, typename Map, typename Get>
void refreshSnapshot(std::vector<Entry>& snapshot, const Map& map, Get get) {
  if (snapshot.capacity() >= ZrSyncStatusManager::kSnapshotShrinkCapacity &&
      snapshot.capacity() >= ZrSyncStatusManager::kSnapshotShrinkFactor * map.size()) {
    std::vector<Entry> fresh;
    fresh.reserve(map.size());
    for (const auto& item : map) fresh.push_back(get(item));
    snapshot.swap(fresh);
    return;
  }
  snapshot.resize(map.size());
  size_t i = 0;
  for (const auto& item : map) snapshot[i++] = get(item);
}

std::wstring dumpText(ZrStatusEvent& event) {
  std::wostringstream out;
  event.dump(out);
  return out.str();
}

int64_t shown(int64_t remaining) { return std::max<int64_t>(remaining, 0); }

}  // namespace zrssm

bool ZrSyncStatusManager::PostedState::operator==(const PostedState& other) const {
  return connected == other.connected && metasync == other.metasync && fswatch == other.fswatch &&
         fsscan == other.fsscan && uploadSpeed == other.uploadSpeed && downloadSpeed == other.downloadSpeed &&
         uploadCount == other.uploadCount && uploadRemaining == other.uploadRemaining &&
         uploadTimeLeft == other.uploadTimeLeft && downloadCount == other.downloadCount &&
         downloadRemaining == other.downloadRemaining && downloadTimeLeft == other.downloadTimeLeft;
}

ZrSyncStatusManager* ZrSyncStatusManager::instance() {
  // Made by the first caller (the initialisation is thread-safe), never freed.
  static ZrSyncStatusManager* const s_manager = new ZrSyncStatusManager(Options());
  return s_manager;
}

ZrSyncStatusManager::ZrSyncStatusManager(Options options)
    : ZrLifecycleListener(kComponentName),
      m_log(zrGetLogger(L"datastore.status")),
      m_clock(ZrClock::current()),
      m_options(zrssm::withDefaults(std::move(options))),
      m_uploadInfo(std::make_unique<ZrTransferInfo>(kUploadInfoName, m_options.volume)),
      m_downloadInfo(std::make_unique<ZrTransferInfo>(kDownloadInfoName, m_options.volume)),
      m_pool(std::make_unique<ZrThreadTaskManager>(kPoolName)),
      m_timerGroup(std::make_unique<ZrTaskGroup>(m_pool.get(), zrssm::kSerial)),
      m_timer(std::make_unique<ZrDueTaskTimer>(m_clock)) {
  ZrMutexLock lock(m_lock);
  m_uploads.word = L"upload";
  m_uploads.info = m_uploadInfo.get();
  m_downloads.word = L"download";
  m_downloads.info = m_downloadInfo.get();
}

ZrSyncStatusManager::~ZrSyncStatusManager() {
  stop();
  // The remaining listeners go before the pool they run on.
  m_transferListener.reset();
  m_metadataListener.reset();
  m_diffListener.reset();
  m_syncListener.reset();
  m_fsLinkListener.reset();
  m_query.reset();
  m_queryListener.reset();
  if (m_session) m_session->close();
  m_timer->unwatch(m_timerGroup.get());
  m_timerGroup->stop();
  m_pool->stop();
}

// ---- Lifecycle ----

void ZrSyncStatusManager::initialize() {
  // One that is there already is kept: a new one would drop the events it
  // holds for the pool (the removals the components that stop after the
  // manager posted), and their entries would stay pending for good.
  if (!m_transferListener) {
    m_transferListener = std::make_unique<ZrTransferStatusEventListener>(*this, m_pool.get());
  }
}

void ZrSyncStatusManager::start() {
  if (!m_options.isConfigured()) {
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"Not starting due to lack of sync manager configuration.");
    return;
  }
  if (isRunning()) return;
  const int32_t bucket = m_options.bucketId();
  if (bucket == zrssm::kNoBucket) {
    // The pool runs all the same: the events kept since initialize apply.
    startPool();
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"ZrSyncStatusManager: bucket ID not available");
    throw ZrDatastoreException(L"bucket ID not available");
  }
  // Read (blocking) while the pool stands (it runs only after a start that
  // found no bucket): then nothing but this thread uses the transfer infos,
  // so no lock is held across the reads.
  m_pool->stop();
  // What was kept across the stop is the same user's next client's; the
  // process's next client may be another user's, who must not see it.
  if (m_startedBucket != zrssm::kNoBucket && bucket != m_startedBucket) forgetEarlierUser();
  m_startedBucket = bucket;
  m_cleanedUp = false;
  ZrDsId uploadRates;
  ZrDsId downloadRates;
  ZrDsIdManager::instance()->getUploadTransferRatesDsId(uploadRates, bucket);
  ZrDsIdManager::instance()->getDownloadTransferRatesDsId(downloadRates, bucket);
  m_uploadInfo->loadRates(uploadRates);
  m_downloadInfo->loadRates(downloadRates);
  startPool();

  ZrAuthToken token;
  token.setRoles(ZrAuthToken::kSuperUserRole);
  // A closed query waits for its listener's callbacks, so the listener and
  // the session go after it.
  m_query.reset();
  m_queryListener.reset();
  if (m_session) m_session->close();
  m_session = m_options.volume != nullptr ? std::make_unique<ZrDatastoreSession>(m_options.volume, m_pool.get())
                                          : std::make_unique<ZrDatastoreSession>(m_pool.get());
  m_session->open(token);
  m_queryListener = std::make_unique<ZrSyncStatusQueryListener>(*this, m_session.get());
  m_query = std::make_unique<ZrQuery>(m_session.get(), ZrDsId(zrssm::kQueryPath), zrssm::kQueryChidMin);
  const ZrObjectType fileGroup = ZrFileGroup::getFileGroupObjectType();
  m_query->addTest(fileGroup, makeDownloadPendingTest(), ZrQuery::kNoLimit, zrssm::kQueryFirstResult);
  m_query->addTest(fileGroup, makeSharedFolderOverQuotaTest(), ZrQuery::kNoLimit, zrssm::kQueryFirstResult);
  m_query->addTest(fileGroup, makeLockedByUserTest(), ZrQuery::kNoLimit, zrssm::kQueryFirstResult);
  m_query->setHints(kQueryHints);
  m_query->setName(kQueryName);
  m_query->open(m_queryListener.get(), kQueryNotifyMask, zrssm::kListenerNotOwned);

  m_syncListener.reset();
  m_syncListener = std::make_unique<ZrSyncStatusEventListener>(*this, m_pool.get());
  m_fsLinkListener.reset();
  m_fsLinkListener = std::make_unique<ZrFsLinkEventListener>(*this, m_pool.get());
  // The bucket and differential listeners stay registered while stopped;
  // kept, they apply what came meanwhile (a bucket's end of metadata sync,
  // the end of a differential upload) instead of dropping it.
  if (!m_metadataListener) {
    m_metadataListener = std::make_unique<ZrMetadataSyncStatusEventListener>(*this, m_pool.get());
  }
  if (!m_diffListener) m_diffListener = std::make_unique<ZrDiffTransferStatusEventListener>(*this, m_pool.get());

  // The current sync status arrives as a "sync" event without waiting for
  // a change.
  m_options.refreshSyncStatus();

  // A meter is started once: every start has a new one.
  auto meter = std::make_shared<ZrBandwidthMeter>();
  meter->setHandler(std::make_unique<ZrBandwidthStatusHandler>(*this));
  meter->start();
  std::shared_ptr<ZrBandwidthMeter> old;
  {
    ZrMutexLock lock(m_lock);
    old = std::move(m_meter);
    m_meter = std::move(meter);
  }
  old.reset();

  m_timer->watch(m_timerGroup.get());
  m_timerGroup->start();
  {
    ZrMutexLock lock(m_lock);
    m_running = true;
    m_dirty = true;
  }
  updateStatus();
}

void ZrSyncStatusManager::forgetEarlierUser() {
  ZR_LOG(m_log, ZR_LOG_INFO, L"started for another user: the earlier user's transfers and states are dropped");
  // After a cleanup the listeners hold only what this client's components
  // reported before the manager started (the file cache resumes downloads
  // at its own start): that stays. Without one, what they hold for the
  // stopped pool is the earlier user's: it goes with its listeners (made
  // again for this start).
  if (!m_cleanedUp) {
    m_transferListener.reset();
    m_transferListener = std::make_unique<ZrTransferStatusEventListener>(*this, m_pool.get());
    m_metadataListener.reset();
    m_diffListener.reset();
  }
  {
    ZrMutexLock lock(m_lock);
    for (Lane* l : {&m_uploads, &m_downloads}) {
      // The views built from the lists let the entries go too.
      for (const auto& [pathId, entry] : l->pending) {
        sendRemoveNotification(*l, *entry);
        l->info->removeBytes(entry->m_total, entry->m_total - entry->m_transferred);
      }
      l->active.clear();
      l->pending.clear();
      l->remaining = 0;
      l->snapshot.clear();
    }
    m_diffStatuses.clear();
    m_diffSnapshot.clear();
    m_bucketSyncStates.clear();
    m_metasync = false;
    m_fswatch.clear();
    m_fsscan.clear();
  }
  deliverNotices();
}

void ZrSyncStatusManager::cleanup() {
  if (isRunning()) return;
  // Every component of the set has stopped, and those that stop after the
  // manager have posted their last reports (the file cache's ends of its
  // queued downloads): applied now, they cannot be taken for the next
  // client's, which may be another user's.
  startPool();
  const ZrPlatformEventListener* const held[] = {m_transferListener.get(), m_metadataListener.get(),
                                                 m_diffListener.get()};
  for (const ZrPlatformEventListener* listener : held) {
    if (listener != nullptr && listener->getTaskGroup() != nullptr) listener->getTaskGroup()->waitForAllTasks();
  }
  m_pool->stop();
  m_cleanedUp = true;
}

void ZrSyncStatusManager::startPool() {
  m_pool->setNumThreads(1);
  m_pool->start();
}

void ZrSyncStatusManager::stop() {
  std::shared_ptr<ZrBandwidthMeter> meter;
  {
    ZrMutexLock lock(m_lock);
    if (!m_running) return;
    m_running = false;
    meter = m_meter;
  }
  // Callbacks still in flight finish: none of this holds the lock.
  m_query.reset();
  m_queryListener.reset();
  if (meter) meter->stop();
  m_syncListener.reset();
  m_fsLinkListener.reset();
  m_timer->unwatch(m_timerGroup.get());
  m_timerGroup->stop();
  m_pool->stop();
}

// ---- Status ----

void ZrSyncStatusManager::setBandwidth(int32_t uploadKbps, int32_t downloadKbps) {
  ZrMutexLock lock(m_lock);
  if (!m_running) return;
  m_uploadSpeed = uploadKbps;
  m_downloadSpeed = downloadKbps;
  ZR_LOG(m_log, ZR_LOG_DEBUG3, L"bandwidth: " << uploadKbps << L" kb/s upload, " << downloadKbps << L" kb/s download");
}

void ZrSyncStatusManager::setConnected(bool connected) {
  ZrMutexLock lock(m_lock);
  m_connected = connected;
}

void ZrSyncStatusManager::setBucketSyncState(int32_t bucketId, bool inProgress) {
  ZrMutexLock lock(m_lock);
  m_bucketSyncStates[bucketId] = inProgress;
  m_metasync =
      std::any_of(m_bucketSyncStates.begin(), m_bucketSyncStates.end(), [](const auto& state) { return state.second; });
}

void ZrSyncStatusManager::setFsWatch(const std::wstring& path) {
  ZrMutexLock lock(m_lock);
  m_fswatch = path;
}

void ZrSyncStatusManager::setFsScan(const std::wstring& path) {
  ZrMutexLock lock(m_lock);
  m_fsscan = path;
}

void ZrSyncStatusManager::refreshSnapshots() {
  auto copyEntry = [](const auto& item) { return *item.second; };
  zrssm::refreshSnapshot(m_uploads.snapshot, m_uploads.active, copyEntry);
  zrssm::refreshSnapshot(m_downloads.snapshot, m_downloads.active, copyEntry);
  zrssm::refreshSnapshot(m_diffSnapshot, m_diffStatuses, copyEntry);
}

void ZrSyncStatusManager::updateStatus() {
  std::unique_ptr<ZrStatusEvent> event;
  bool running = false;
  bool releaseMemory = false;
  {
    ZrMutexLock lock(m_lock);
    refreshSnapshots();
    PostedState state;
    state.connected = m_connected;
    state.metasync = m_metasync;
    state.fswatch = m_fswatch;
    state.fsscan = m_fsscan;
    state.uploadSpeed = m_uploadSpeed;
    state.downloadSpeed = m_downloadSpeed;
    state.uploadCount = m_uploads.pending.size();
    state.uploadRemaining = zrssm::shown(m_uploads.remaining);
    state.uploadTimeLeft = static_cast<int64_t>(m_uploadInfo->getTimeLeft());
    state.downloadCount = m_downloads.pending.size();
    state.downloadRemaining = zrssm::shown(m_downloads.remaining);
    state.downloadTimeLeft = static_cast<int64_t>(m_downloadInfo->getTimeLeft());
    const ZrClock::TimePoint now = m_clock.now();
    // Read before the snapshot moves into m_lastPosted.
    const bool idle = !state.metasync && state.fsscan.empty() && state.uploadCount == 0 && state.downloadCount == 0;
    // An idle client posts only a heartbeat.
    if (!m_posted || m_dirty || !(state == m_lastPosted) || now - m_lastPostTime >= kHeartbeatInterval) {
      event = std::make_unique<ZrStatusEvent>(
          state.connected, state.metasync, state.fswatch, state.fsscan, state.uploadSpeed, state.downloadSpeed,
          static_cast<uint32_t>(state.uploadCount), state.uploadRemaining, state.uploadTimeLeft,
          static_cast<uint32_t>(state.downloadCount), state.downloadRemaining, state.downloadTimeLeft, this);
      m_lastPosted = std::move(state);
      m_posted = true;
      m_dirty = false;
      m_lastPostTime = now;
    }
    m_uploadInfo->logAndSaveRates();
    m_downloadInfo->logAndSaveRates();
    running = m_running;
    releaseMemory = m_idleRelease.releaseDue(idle, now);
  }
  if (event) {
    ZR_LOG(m_log, ZR_LOG_DEBUG3, L"updateStatus: " << zrssm::dumpText(*event));
    m_options.postEvent(event.release());
  }
  if (releaseMemory) {
    ZR_LOG(m_log, ZR_LOG_DEBUG1, L"updateStatus: idle, giving back the memory the work left behind");
    m_options.releaseIdleMemory();
  }
  if (running) scheduleTick();
}

void ZrSyncStatusManager::scheduleTick() {
  // Deleted at once when stop has unwatched the group meanwhile.
  m_timer->schedule(m_timerGroup.get(), std::make_unique<ZrStatusTimerTask>(*this, m_pool.get()),
                    m_clock.now() + kTickInterval);
}

// ---- Provider and state ----

void ZrSyncStatusManager::getActiveDownloads(std::vector<ZrTransferStatusEntry>& entries) {
  ZrMutexLock lock(m_lock);
  entries = m_downloads.snapshot;
}

void ZrSyncStatusManager::getActiveUploads(std::vector<ZrTransferStatusEntry>& entries) {
  ZrMutexLock lock(m_lock);
  entries = m_uploads.snapshot;
}

void ZrSyncStatusManager::getDiffUploadStatuses(std::vector<ZrDiffUploadStatusEntry>& entries) {
  ZrMutexLock lock(m_lock);
  entries = m_diffSnapshot;
}

bool ZrSyncStatusManager::isRunning() {
  ZrMutexLock lock(m_lock);
  return m_running;
}

bool ZrSyncStatusManager::isConnected() {
  ZrMutexLock lock(m_lock);
  return m_connected;
}

bool ZrSyncStatusManager::isMetasync() {
  ZrMutexLock lock(m_lock);
  return m_metasync;
}

int64_t ZrSyncStatusManager::getBytesRemaining(Direction direction) {
  ZrMutexLock lock(m_lock);
  return lane(direction).remaining;
}

std::vector<ZrTransferStatusEntry> ZrSyncStatusManager::getPendingEntries(Direction direction) {
  ZrMutexLock lock(m_lock);
  std::vector<ZrTransferStatusEntry> out;
  for (const auto& item : lane(direction).pending) out.push_back(*item.second);
  return out;
}

std::vector<ZrPath> ZrSyncStatusManager::getActivePathIds(Direction direction) {
  ZrMutexLock lock(m_lock);
  std::vector<ZrPath> out;
  for (const auto& item : lane(direction).active) out.push_back(item.first);
  return out;
}

size_t ZrSyncStatusManager::getDiffStatusCount() {
  ZrMutexLock lock(m_lock);
  return m_diffStatuses.size();
}

size_t ZrSyncStatusManager::getDiffSnapshotCapacity() {
  ZrMutexLock lock(m_lock);
  return m_diffSnapshot.capacity();
}

ZrTransferInfo& ZrSyncStatusManager::getTransferInfo(Direction direction) {
  return direction == Direction::kUpload ? *m_uploadInfo : *m_downloadInfo;
}

// ---- Audit ----

void ZrSyncStatusManager::performAudit(ZrAuditDump& dump) {
  // Copied under the lock, written without it.
  struct ListCopy {
    const wchar_t* name;
    std::vector<std::pair<ZrPath, ZrTransferStatusEntry>> files;
  };
  bool connected = false;
  bool metasync = false;
  bool running = false;
  int64_t uploading = 0;
  int64_t downloading = 0;
  int32_t uploadSpeed = 0;
  int32_t downloadSpeed = 0;
  std::wstring fswatch;
  std::wstring fsscan;
  std::vector<ListCopy> lists;
  std::shared_ptr<ZrBandwidthMeter> meter;
  {
    ZrMutexLock lock(m_lock);
    connected = m_connected;
    metasync = m_metasync;
    running = m_running;
    uploading = m_uploads.remaining;
    downloading = m_downloads.remaining;
    uploadSpeed = m_uploadSpeed;
    downloadSpeed = m_downloadSpeed;
    fswatch = m_fswatch;
    fsscan = m_fsscan;
    meter = m_meter;
    auto copyPending = [&lists](const wchar_t* name, const EntryMap& map) {
      ListCopy copy{name, {}};
      for (const auto& [pathId, entry] : map) copy.files.emplace_back(pathId, *entry);
      lists.push_back(std::move(copy));
    };
    auto copyActive = [&lists](const wchar_t* name, const ActiveMap& map) {
      ListCopy copy{name, {}};
      for (const auto& [pathId, entry] : map) copy.files.emplace_back(pathId, *entry);
      lists.push_back(std::move(copy));
    };
    copyPending(L"pending_uploads", m_uploads.pending);
    copyActive(L"active_uploads", m_uploads.active);
    copyPending(L"pending_downloads", m_downloads.pending);
    copyActive(L"active_downloads", m_downloads.active);
  }
  dump.startElement(kAuditElement);
  dump.writeAttribute(L"connected", connected ? 1 : 0);
  dump.writeAttribute(L"metasync", metasync ? 1 : 0);
  dump.writeAttribute(L"running", running ? 1 : 0);
  dump.startElement(L"stats");
  writeAuditAttributeInt64(dump, L"uploading", uploading);
  writeAuditAttributeInt64(dump, L"downloading", downloading);
  dump.writeAttribute(L"upload_speed", uploadSpeed);
  dump.writeAttribute(L"download_speed", downloadSpeed);
  writePathAttribute(dump, L"fswatch", fswatch);
  writePathAttribute(dump, L"fsscan", fsscan);
  dump.endElement();
  for (const ListCopy& list : lists) {
    if (list.files.empty()) continue;
    dump.startElement(list.name);
    dump.writeAttribute(L"size", static_cast<uint64_t>(list.files.size()));
    for (const auto& [pathId, entry] : list.files) {
      dump.startElement(L"file");
      writePathAttribute(dump, L"path", pathId.getPath());
      writePathAttribute(dump, L"dsid", entry.m_dsId.getPath());
      dump.writeAttribute(L"key", entry.m_key);
      writeAuditAttributeInt64(dump, L"offset", entry.m_transferred);
      writeAuditAttributeInt64(dump, L"total", entry.m_total);
      dump.endElement();
    }
    dump.endElement();
  }
  if (meter) meter->audit(dump);
  dump.endElement();
}

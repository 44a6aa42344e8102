#include "syncmanager/zrsyncset.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "event/zrplatformeventmanager.h"
#include "event/zrplatformevents.h"
#include "log/zrlog.h"
#include "session/zrdatastoresession.h"
#include "syncmanager/zrsynchost.h"

namespace {

// The retry delay grows by (kGrowthBase + r) / 100, r in [0, kGrowthSpread).
constexpr uint32_t kGrowthBase = 150;
constexpr int kGrowthSpread = 51;
constexpr uint32_t kPercent = 100;

}  // namespace

ZrSyncSet::ZrSyncSet(ZrSyncHost* host, const ZrDsId& path, uint32_t volumeId, bool isPublic)
    : m_path(path),
      m_volumeId(volumeId),
      m_syncManager(host),
      m_isPublic(isPublic),
      m_log(zrGetLogger(L"datastore.sync.syncset")),
      m_retryDelay(isPublic ? kPublicRetrySeconds : kInitialRetrySeconds) {
  std::srand(static_cast<unsigned>(std::time(nullptr)));
}

ZrSyncSet::~ZrSyncSet() = default;

bool ZrSyncSet::isRunning() {
  ZrRecursiveMutexLock lock(m_lock);
  return m_running;
}

uint32_t ZrSyncSet::getRetryDelay() {
  ZrRecursiveMutexLock lock(m_lock);
  return m_retryDelay;
}

void ZrSyncSet::startSyncing() {
  {
    ZrRecursiveMutexLock lock(m_lock);
    ZR_LOG(m_log, ZR_LOG_INFO, L"Start syncing " << m_path.getPath());
    if (m_running) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"attempt to start already running syncer " << m_path.getPath());
      return;
    }
    fireBucketSyncStatus(true, false, false);
  }
  // The service is asked without the lock: the answer may take a while and
  // the syncers of a set that is stopping need the lock meanwhile.
  // A host that has stopped meanwhile (a start racing a stop of the
  // manager) has no session: the set stays stopped, and the host's next
  // start starts it again.
  ZrDatastoreSession* const remote = m_syncManager->getRemoteSession();
  if (remote == nullptr) {
    ZR_LOG(m_log, ZR_LOG_INFO, L"Start syncing " << m_path.getPath() << L": sync manager stopped, not starting");
    return;
  }
  const int32_t bucket = getBucketId();
  const int64_t changeId = bucket < 0 ? 0 : remote->getBucketChangeId(static_cast<uint32_t>(bucket));
  if (changeId == 0) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"getBucketChid failed for path " << m_path.getPath());
    restartWithBackoff();
    return;
  }
  {
    ZrRecursiveMutexLock lock(m_lock);
    if (m_running) return;
    m_running = true;
    m_retryDelay = m_isPublic ? kPublicRetrySeconds : kInitialRetrySeconds;
  }
  // Syncers take their own locks, and a completing syncer takes its lock
  // before the set's: they are started with the set's lock released.
  startSyncers();
}

void ZrSyncSet::stopSyncing() {
  {
    ZrRecursiveMutexLock lock(m_lock);
    ZR_LOG(m_log, ZR_LOG_INFO, L"Stop syncing " << m_path.getPath());
    if (!m_running) return;
    m_running = false;
  }
  stopSyncers();
}

void ZrSyncSet::restartNow() {
  ZrRecursiveMutexLock lock(m_lock);
  m_syncManager->restartWithDelay(m_path, 0);
}

void ZrSyncSet::restartWithBackoff() {
  ZrRecursiveMutexLock lock(m_lock);
  m_syncManager->restartWithDelay(m_path, m_retryDelay);
  if (m_retryDelay < kMaxRetrySeconds) {
    const uint32_t r = static_cast<uint32_t>(std::rand() % kGrowthSpread);
    const uint64_t grown = static_cast<uint64_t>(m_retryDelay) * (kGrowthBase + r) / kPercent;
    m_retryDelay = static_cast<uint32_t>(std::min<uint64_t>(grown, kMaxRetrySeconds));
  }
}

void ZrSyncSet::fireBucketSyncStatus(bool inProgress, bool uploadsComplete, bool downloadsComplete) {
  if (m_isPublic) return;
  ZR_LOG(m_log, ZR_LOG_INFO,
         L"Bucket sync status. bucket = " << getBucketId() << L", bInProgress = " << (inProgress ? 1 : 0)
                                          << L", bInitialUploadsComplete = " << (uploadsComplete ? 1 : 0)
                                          << L", bInitialDownloadsComplete = " << (downloadsComplete ? 1 : 0));
  ZrPlatformEventManager::instance()->postEvent(
      new ZrBucketSyncEvent(getBucketId(), inProgress, uploadsComplete, downloadsComplete));
}

bool ZrSyncSet::recordInitialPassLocked(Pass pass) {
  if (!m_running) {
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"notifyInitialSyncComplete: not running: " << m_path.getPath());
    return false;
  }
  if (pass == Pass::kDownloads) {
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"notifyInitialSyncComplete: downloads: " << m_path.getPath());
    m_downloadsComplete = true;
  } else if (pass == Pass::kUploads) {
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"notifyInitialSyncComplete: uploads: " << m_path.getPath());
    m_uploadsComplete = true;
  }
  return true;
}

bool ZrSyncSet::takeFileSyncStartLocked() {
  if (!m_downloadsComplete || !m_uploadsComplete || m_fileSyncStarted) return false;
  ZR_LOG(m_log, ZR_LOG_DEBUG2,
         L"notifyInitialSyncComplete: metadata complete, starting file sync: " << m_path.getPath());
  m_fileSyncStarted = true;
  return true;
}

void ZrSyncSet::clearInitialPassesLocked() {
  m_downloadsComplete = false;
  m_uploadsComplete = false;
  m_fileSyncStarted = false;
}

/*
 * Owns the syncers of one bucket and sequences their lives: startSyncers builds all four but
 * starts only downloads and uploads, and notifyInitialSyncComplete later starts the file syncer
 * and the failed-sync resolver. The syncer pointers are swapped or copied under m_lock, while
 * starting, stopping and releasing the syncers is done through local pointers once the lock is
 * free. After stopSyncers the set can be started again with fresh syncers.
 */
#include "syncmanager/zrbucketsyncset.h"

#include <utility>

#include "log/zrlog.h"
#include "syncmanager/zrbucketdownloadsyncer.h"
#include "syncmanager/zrfailedsyncresolver.h"
#include "syncmanager/zrfilesyncer.h"
#include "syncmanager/zrsynchost.h"
#include "syncmanager/zruploadsyncer.h"

ZrBucketSyncSet::ZrBucketSyncSet(ZrSyncHost* host, const ZrDsId& path, uint32_t volumeId, bool isPublic, bool isMain)
    : ZrSyncSet(host, path, volumeId, isPublic), m_isMain(isMain) {}

// The locals live outside the inner block, so the references held here are dropped after m_lock is
// released, in reverse order of declaration: uploads first, the resolver last.
ZrBucketSyncSet::~ZrBucketSyncSet() {
  std::shared_ptr<ZrFailedSyncResolver> resolver;
  std::shared_ptr<ZrFileSyncer> files;
  std::shared_ptr<ZrBucketDownloadSyncer> downloads;
  std::shared_ptr<ZrUploadSyncer> uploads;
  {
    ZrRecursiveMutexLock lock(m_lock);
    resolver = std::move(m_resolver);
    files = std::move(m_fileSyncer);
    downloads = std::move(m_downloadSyncer);
    uploads = std::move(m_uploadSyncer);
  }
}

void ZrBucketSyncSet::startSyncers() {
  std::shared_ptr<ZrBucketDownloadSyncer> downloads;
  std::shared_ptr<ZrUploadSyncer> uploads;
  std::shared_ptr<ZrFailedSyncResolver> oldResolver;
  std::shared_ptr<ZrFileSyncer> oldFiles;
  std::shared_ptr<ZrBucketDownloadSyncer> oldDownloads;
  std::shared_ptr<ZrUploadSyncer> oldUploads;
  {
    ZrRecursiveMutexLock lock(m_lock);
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"starting syncers for " << m_path.getPath());
    const int32_t bucket = getBucketId();
    oldUploads = std::exchange(m_uploadSyncer, std::make_shared<ZrUploadSyncer>(this, bucket));
    oldDownloads = std::exchange(m_downloadSyncer, std::make_shared<ZrBucketDownloadSyncer>(this, bucket));
    oldFiles = std::exchange(m_fileSyncer, std::make_shared<ZrFileSyncer>(this, bucket));
    oldResolver = std::exchange(m_resolver, std::make_shared<ZrFailedSyncResolver>(this, bucket));
    // These copies keep both syncers alive for the start calls below, even if stopSyncers empties
    // the members in between.
    downloads = m_downloadSyncer;
    uploads = m_uploadSyncer;
  }
  // Replaced syncers were stopped by stopSyncers; these go unstarted.
  oldResolver.reset();
  oldFiles.reset();
  oldDownloads.reset();
  oldUploads.reset();
  // The file syncer starts once both have completed their first pass.
  downloads->start();
  uploads->start();
}

void ZrBucketSyncSet::notifyInitialSyncComplete(ZrVolumeSyncer* syncer) {
  std::shared_ptr<ZrFileSyncer> startFiles;
  std::shared_ptr<ZrFailedSyncResolver> startResolver;
  {
    ZrRecursiveMutexLock lock(m_lock);
    // A syncer that stopSyncers has already taken out matches neither pointer, so its late
    // notification counts as kOther.
    const Pass pass = syncer == m_downloadSyncer.get() ? Pass::kDownloads
                      : syncer == m_uploadSyncer.get() ? Pass::kUploads
                                                       : Pass::kOther;
    if (!recordInitialPassLocked(pass)) return;
    if (pass == Pass::kDownloads) m_syncManager->postSyncSharedFolders(m_path);
    if (takeFileSyncStartLocked()) startFiles = m_fileSyncer;
    // The flag lets one notification start the resolver; later ones skip it until stopSyncers
    // clears the flag.
    if (m_downloadsComplete && m_uploadsComplete && !m_resolverStarted) {
      startResolver = m_resolver;
      m_resolverStarted = true;
    }
    // A main set with both passes done but its shared folders unknown reports true, true, true
    // here; notifySharedFoldersKnown follows with false, true, true.
    fireBucketSyncStatus(m_isMain ? !m_sharedFoldersKnown : !m_fileSyncStarted, m_uploadsComplete, m_downloadsComplete);
  }
  // Started without the set's lock: the file syncer's own completion takes
  // its lock before the set's. Should stopSyncers have let go of it
  // meanwhile, the last holder's destructor closes what start opened.
  if (startFiles != nullptr) startFiles->start();
  if (startResolver != nullptr) startResolver->start();
}

void ZrBucketSyncSet::notifySharedFoldersKnown() {
  ZrRecursiveMutexLock lock(m_lock);
  if (!m_running) return;
  m_sharedFoldersKnown = true;
  fireBucketSyncStatus(false, true, true);
}

void ZrBucketSyncSet::stopSyncers() {
  std::shared_ptr<ZrFileSyncer> files;
  std::shared_ptr<ZrBucketDownloadSyncer> downloads;
  std::shared_ptr<ZrUploadSyncer> uploads;
  std::shared_ptr<ZrFailedSyncResolver> resolver;
  {
    ZrRecursiveMutexLock lock(m_lock);
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"stop syncers for " << m_path.getPath());
    // Pointers and flags go in one hold of the lock, so a notification arriving during the stops
    // below finds neither the old syncers nor their progress.
    files = std::move(m_fileSyncer);
    resolver = std::move(m_resolver);
    m_resolverStarted = false;
    uploads = std::move(m_uploadSyncer);
    downloads = std::move(m_downloadSyncer);
    clearInitialPassesLocked();
    m_sharedFoldersKnown = false;
  }
  // Stopped without the set's lock, because a syncer finishing its pass takes its own lock first
  // and then the set's. The pointers are null if the set was not started or is already stopped.
  if (files) files->stop(false);
  files.reset();
  if (uploads) uploads->stop(false);
  uploads.reset();
  if (downloads) downloads->stop(false);
  downloads.reset();
  if (resolver) resolver->stop(false);
  resolver.reset();
}

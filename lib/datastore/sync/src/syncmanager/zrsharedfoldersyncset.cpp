/*
 * Runs the syncers of one shared-folder bucket: downloads and uploads of records, a file syncer
 * and a resolver for failed syncs. startSyncers builds all of them under the set's lock but starts
 * just the download and upload syncers; their initial passes report to notifyInitialSyncComplete,
 * which then starts the file syncer and the resolver. stopSyncers takes the pointers out under the
 * lock, stops the syncers after releasing it and resets the pass marks for the next start. The
 * folder map is handed to the download syncer, and while it is empty nothing is started.
 */
#include "syncmanager/zrsharedfoldersyncset.h"

#include <utility>

#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "syncmanager/zrfailedsyncresolver.h"
#include "syncmanager/zrfilesyncer.h"
#include "syncmanager/zrsharedfolderdownloadsyncer.h"
#include "syncmanager/zruploadsyncer.h"

ZrSharedFolderSyncSet::ZrSharedFolderSyncSet(ZrSyncHost* host, const ZrDsId& path, uint32_t volumeId)
    : ZrSyncSet(host, path, volumeId, false) {}

// The locals are declared outside the locked block, so a syncer whose last reference is held here
// is destroyed after the lock is released.
ZrSharedFolderSyncSet::~ZrSharedFolderSyncSet() {
  std::shared_ptr<ZrFailedSyncResolver> resolver;
  std::shared_ptr<ZrFileSyncer> files;
  std::shared_ptr<ZrSharedFolderDownloadSyncer> downloads;
  std::shared_ptr<ZrUploadSyncer> uploads;
  {
    ZrRecursiveMutexLock lock(m_lock);
    resolver = std::move(m_resolver);
    files = std::move(m_fileSyncer);
    downloads = std::move(m_downloadSyncer);
    uploads = std::move(m_uploadSyncer);
  }
}

ZrSharedFolderSyncSet::FolderMap ZrSharedFolderSyncSet::getFolders() {
  // The map is copied under the lock, so the caller can walk the result while folders are added or
  // removed.
  ZrRecursiveMutexLock lock(m_lock);
  return m_folders;
}

bool ZrSharedFolderSyncSet::addFolder(const ZrDsId& folder, int32_t status) {
  ZrRecursiveMutexLock lock(m_lock);
  // A folder already present keeps its old status: adding it with status 2 when it is stored with
  // 1 returns false and leaves 1.
  return m_folders.emplace(folder, status).second;
}

bool ZrSharedFolderSyncSet::removeFolder(const ZrDsId& folder) {
  ZrRecursiveMutexLock lock(m_lock);
  return m_folders.erase(folder) != 0;
}

void ZrSharedFolderSyncSet::startSyncers() {
  std::shared_ptr<ZrSharedFolderDownloadSyncer> downloads;
  std::shared_ptr<ZrUploadSyncer> uploads;
  std::shared_ptr<ZrFailedSyncResolver> oldResolver;
  std::shared_ptr<ZrFileSyncer> oldFiles;
  std::shared_ptr<ZrSharedFolderDownloadSyncer> oldDownloads;
  std::shared_ptr<ZrUploadSyncer> oldUploads;
  bool backOff = false;
  {
    ZrRecursiveMutexLock lock(m_lock);
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"starting syncers for " << m_path.getPath());
    const int32_t bucket = getBucketId();
    std::shared_ptr<ZrSharedFolderDownloadSyncer> made;
    try {
      // Made before any member is replaced, so a throw here leaves the current syncers as they
      // are.
      made = std::make_shared<ZrSharedFolderDownloadSyncer>(this, bucket, m_folders);
    } catch (const ZrException& e) {
      // The bucket's change-id record can be neither read nor made.
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"starting syncers for " << m_path.getPath() << L" failed: " << e.text());
      // Only a flag is set here, because restartWithBackoff is to run after the lock is released.
      backOff = true;
    }
    // On failure nothing runs until the restart after the back-off delay.
    if (!backOff) {
      oldUploads = std::exchange(m_uploadSyncer, std::make_shared<ZrUploadSyncer>(this, bucket));
      oldDownloads = std::exchange(m_downloadSyncer, std::move(made));
      oldFiles = std::exchange(m_fileSyncer, std::make_shared<ZrFileSyncer>(this, bucket));
      oldResolver = std::exchange(m_resolver, std::make_shared<ZrFailedSyncResolver>(this, bucket));
      if (!m_folders.empty()) {
        downloads = m_downloadSyncer;
        uploads = m_uploadSyncer;
      } else {
        ZR_LOG(m_log, ZR_LOG_INFO, L"No sync folders. not starting syncers for " << m_path.getPath());
        // With no folders there is nothing to wait for: no file sync is pending and both metadata
        // passes count as complete.
        fireBucketSyncStatus(false, true, true);
      }
    }
  }
  if (backOff) {
    restartWithBackoff();
    return;
  }
  // Replaced syncers were stopped by stopSyncers; these go unstarted.
  oldResolver.reset();
  oldFiles.reset();
  oldDownloads.reset();
  oldUploads.reset();
  // The local pointers keep both syncers alive even if a concurrent stopSyncers empties the
  // members first.
  if (downloads) downloads->start();
  if (uploads) uploads->start();
}

void ZrSharedFolderSyncSet::notifyInitialSyncComplete(ZrVolumeSyncer* syncer) {
  std::shared_ptr<ZrFileSyncer> startFiles;
  std::shared_ptr<ZrFailedSyncResolver> startResolver;
  {
    ZrRecursiveMutexLock lock(m_lock);
    // The pointer is only compared, so a report from a syncer that has since been replaced counts
    // as kOther.
    const Pass pass = syncer == m_downloadSyncer.get() ? Pass::kDownloads
                      : syncer == m_uploadSyncer.get() ? Pass::kUploads
                                                       : Pass::kOther;
    if (!recordInitialPassLocked(pass)) return;
    if (takeFileSyncStartLocked()) startFiles = m_fileSyncer;
    if (m_downloadsComplete && m_uploadsComplete && !m_resolverStarted) {
      ZR_LOG(m_log, ZR_LOG_DEBUG2,
             L"notifyInitialSyncComplete: metadata complete, starting resolver: " << m_path.getPath());
      startResolver = m_resolver;
      // Set under the lock, so a later report does not start the resolver a second time;
      // stopSyncers clears it.
      m_resolverStarted = true;
    }
    fireBucketSyncStatus(!m_fileSyncStarted, m_uploadsComplete, m_downloadsComplete);
  }
  // Started without the set's lock: a syncer's completion takes its own
  // lock before the set's.
  if (startFiles) startFiles->start();
  if (startResolver) startResolver->start();
}

void ZrSharedFolderSyncSet::stopSyncers() {
  std::shared_ptr<ZrFileSyncer> files;
  std::shared_ptr<ZrUploadSyncer> uploads;
  std::shared_ptr<ZrSharedFolderDownloadSyncer> downloads;
  std::shared_ptr<ZrFailedSyncResolver> resolver;
  {
    ZrRecursiveMutexLock lock(m_lock);
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"stop syncers for " << m_path.getPath());
    // Moving the members out leaves them null, so a second stop finds nothing to stop.
    files = std::move(m_fileSyncer);
    uploads = std::move(m_uploadSyncer);
    downloads = std::move(m_downloadSyncer);
    resolver = std::move(m_resolver);
    clearInitialPassesLocked();
    m_resolverStarted = false;
  }
  // Each syncer is stopped and let go before the next one is stopped, with the resolver last.
  if (files) files->stop(false);
  files.reset();
  if (uploads) uploads->stop(false);
  uploads.reset();
  if (downloads) downloads->stop(false);
  downloads.reset();
  if (resolver) resolver->stop(false);
  resolver.reset();
}

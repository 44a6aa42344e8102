#pragma once
// ZrBucketSyncSet: the sync set of a whole bucket (the user's own, the
// "main" one, or the public bucket): an upload syncer and a download syncer
// run their initial passes side by side; once both have reported, the file
// syncer starts and asks for the contents of versions that must be local.
// The main bucket keeps reporting its sync as in progress after that, until
// the sync manager tells it the shared folders are known; any other reports
// it done once the file syncer has started. Every report of a set is posted
// under its lock, so the last one posted is the one that holds. Once both
// passes have reported, a failed-sync resolver also puts back the
// service's record of each change the service refused (a folder moved
// inside itself, say).
//
// Thread safety: as ZrSyncSet.

#include <cstdint>
#include <memory>

#include "syncmanager/zrsyncset.h"

class ZrBucketDownloadSyncer;
class ZrFailedSyncResolver;
class ZrFileSyncer;
class ZrUploadSyncer;

class ZrBucketSyncSet : public ZrSyncSet {
 public:
  ZrBucketSyncSet(ZrSyncHost* host, const ZrDsId& path, uint32_t volumeId, bool isPublic, bool isMain);
  ~ZrBucketSyncSet() override;

  void startSyncers() override ZR_EXCLUDES(m_lock);
  void notifyInitialSyncComplete(ZrVolumeSyncer* syncer) override ZR_EXCLUDES(m_lock);
  void stopSyncers() override ZR_EXCLUDES(m_lock);

  bool isMain() const { return m_isMain; }
  // The sync manager's share-info query has delivered every shared folder
  // (after this set's download pass): the main bucket's sync is done.
  void notifySharedFoldersKnown() ZR_EXCLUDES(m_lock);

 private:
  const bool m_isMain;
  // Shared so that a syncer started or stopped without the set's lock
  // outlives a concurrent stopSyncers.
  std::shared_ptr<ZrUploadSyncer> m_uploadSyncer ZR_GUARDED_BY(m_lock);
  std::shared_ptr<ZrBucketDownloadSyncer> m_downloadSyncer ZR_GUARDED_BY(m_lock);
  std::shared_ptr<ZrFileSyncer> m_fileSyncer ZR_GUARDED_BY(m_lock);
  std::shared_ptr<ZrFailedSyncResolver> m_resolver ZR_GUARDED_BY(m_lock);
  bool m_resolverStarted ZR_GUARDED_BY(m_lock) = false;
  // Set by notifySharedFoldersKnown, cleared when the syncers stop.
  bool m_sharedFoldersKnown ZR_GUARDED_BY(m_lock) = false;
};

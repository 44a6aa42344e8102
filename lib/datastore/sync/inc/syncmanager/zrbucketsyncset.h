#pragma once
// ZrBucketSyncSet: the sync set of a whole bucket (the user's own, the
// "main" one, or the public bucket): an upload syncer and a download syncer
// run their initial passes side by side; once both have reported, the file
// syncer starts and asks for the contents of versions that must be local.
// The main bucket keeps reporting its sync as in progress after that; any
// other reports it done once the file syncer has started.
//
// Thread safety: as ZrSyncSet.

#include <cstdint>
#include <memory>

#include "syncmanager/zrsyncset.h"

class ZrBucketDownloadSyncer;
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

 private:
  const bool m_isMain;
  // Shared so that a syncer started or stopped without the set's lock
  // outlives a concurrent stopSyncers.
  std::shared_ptr<ZrUploadSyncer> m_uploadSyncer ZR_GUARDED_BY(m_lock);
  std::shared_ptr<ZrBucketDownloadSyncer> m_downloadSyncer ZR_GUARDED_BY(m_lock);
  std::shared_ptr<ZrFileSyncer> m_fileSyncer ZR_GUARDED_BY(m_lock);
};

#pragma once
// ZrSharedFolderSyncSet: the sync set of another user's bucket from which
// folders are shared with this user. The sync manager fills its folder map
// (shared folder → the "syncStatus" of its received-share record: -1 not
// yet set, 0 not synced, 1 synced) and restarts the set when a share comes
// or goes. Its download syncer fetches only the shared folders; once the
// download and upload syncers have both completed their first pass the file
// syncer and the failed-upload resolver start. With no folder nothing
// starts and the bucket reports itself done.
//
// Thread safety: as ZrSyncSet; the folder map is read and changed under
// the set's lock.

#include <cstdint>
#include <map>
#include <memory>

#include "syncmanager/zrsyncset.h"

class ZrFailedSyncResolver;
class ZrFileSyncer;
class ZrSharedFolderDownloadSyncer;
class ZrUploadSyncer;

class ZrSharedFolderSyncSet : public ZrSyncSet {
 public:
  // Shared folder → sync status.
  using FolderMap = std::map<ZrPath, int32_t>;
  static constexpr int32_t kStatusNotSet = -1;
  static constexpr int32_t kStatusNotSynced = 0;
  static constexpr int32_t kStatusSynced = 1;

  ZrSharedFolderSyncSet(ZrSyncHost* host, const ZrDsId& path, uint32_t volumeId);
  ~ZrSharedFolderSyncSet() override;

  void startSyncers() override ZR_EXCLUDES(m_lock);
  void notifyInitialSyncComplete(ZrVolumeSyncer* syncer) override ZR_EXCLUDES(m_lock);
  void stopSyncers() override ZR_EXCLUDES(m_lock);

  // A copy of the folder map.
  FolderMap getFolders() ZR_EXCLUDES(m_lock);
  // Adds the folder with its status; false when it was there already.
  bool addFolder(const ZrDsId& folder, int32_t status) ZR_EXCLUDES(m_lock);
  // False when the folder was not there.
  bool removeFolder(const ZrDsId& folder) ZR_EXCLUDES(m_lock);

 private:
  FolderMap m_folders ZR_GUARDED_BY(m_lock);
  bool m_resolverStarted ZR_GUARDED_BY(m_lock) = false;
  // Shared so that a syncer started or stopped without the set's lock
  // outlives a concurrent stopSyncers.
  std::shared_ptr<ZrUploadSyncer> m_uploadSyncer ZR_GUARDED_BY(m_lock);
  std::shared_ptr<ZrSharedFolderDownloadSyncer> m_downloadSyncer ZR_GUARDED_BY(m_lock);
  std::shared_ptr<ZrFileSyncer> m_fileSyncer ZR_GUARDED_BY(m_lock);
  std::shared_ptr<ZrFailedSyncResolver> m_resolver ZR_GUARDED_BY(m_lock);
};

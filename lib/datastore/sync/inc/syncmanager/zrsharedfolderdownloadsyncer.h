#pragma once
// ZrSharedFolderDownloadSyncer: brings the folders another user shares with
// this user (one syncer per shared-folder sync set, over that user's
// bucket) into the local replica. Newly shared folders are first fetched
// whole by a one-shot recursive query; then one standing change-id query
// over the bucket delivers changes. A folder that newly joins a folder is
// fetched with its subtree by an extra one-shot query (manualSyncFolder).
// How far the bucket has been applied is kept in the bucket's change-id
// record; with none recorded, nothing local of the bucket is trusted and it
// is removed first.
//
// Thread safety: every operation may be called from any thread. start posts
// the queries' set-up on the syncer's own one-thread pool
// ("ZrSharedFolderDownloadSyncer_Background"), which takes the syncer's lock
// only to open the standing query. Query notifications take the lock;
// manualSyncFolder runs a blocking query on the host's remote background
// session without it, and its notifications take no lock.

#include <cstdint>
#include <memory>
#include <set>

#include "syncmanager/zrdownloadsyncer.h"
#include "syncmanager/zrsharedfoldersyncset.h"

class ZrChidRecord;
class ZrRecord;
class ZrThreadTaskManager;

class ZrSharedFolderDownloadSyncer : public ZrDownloadSyncer {
 public:
  static constexpr wchar_t kBackgroundPoolName[] = L"ZrSharedFolderDownloadSyncer_Background";
  // Notification masks: the initial query without and with a saved change
  // id, the standing query, the manual folder query.
  static constexpr uint32_t kInitialMaskNoChid = 0x23;
  static constexpr uint32_t kInitialMaskWithChid = 0x37;
  static constexpr uint32_t kMainQueryMask = 0x3f;
  static constexpr uint32_t kManualQueryMask = 3;
  // Access flags "f" of the client's own bookkeeping records.
  static constexpr uint32_t kBookkeepingAccessFlags = 12;
  static constexpr uint32_t kAccessRevokedSaveFlag = 0x40;
  // Live records applied between two change-id records.
  static constexpr uint32_t kLiveChidInterval = 10;

  // Throws ZrVolumeException when the bucket's change-id record can be
  // neither read nor made.
  ZrSharedFolderDownloadSyncer(ZrSyncSet* syncSet, int32_t bucketId, const ZrSharedFolderSyncSet::FolderMap& folders);
  ~ZrSharedFolderDownloadSyncer() override;

  void stop(bool keepTaskGroup) override ZR_EXCLUDES(m_lock);
  void handleExecComplete() override ZR_EXCLUDES(m_lock);
  void start() override ZR_EXCLUDES(m_lock);
  void syncRecord(const ZrDsId& path, std::unique_ptr<ZrRecord> record, int32_t syncType, int64_t changeId) override
      ZR_EXCLUDES(m_lock);

  // Fetches the folder's subtree with a blocking one-shot query; false for
  // an empty DsId.
  bool manualSyncFolder(const ZrDsId& folder);
  // Saves one record the manual query reported (no change-id accounting).
  void manualSyncRecord(std::unique_ptr<ZrRecord> record);
  // The shared folders (never removed with another folder's subtree).
  std::set<ZrDsId> getFolderSet() const;

  // The queries' set-up; runs on the syncer's own pool.
  void runSharedFolderQueries() ZR_EXCLUDES(m_lock);
  int64_t getSavedChid() ZR_EXCLUDES(m_lock);

 private:
  // Runs the one-shot recursive query over the folders; returns when it is
  // finished.
  void initialQuery(uint32_t mask, const std::set<ZrDsId>& folders) ZR_EXCLUDES(m_lock);
  void openMainQuery() ZR_EXCLUDES(m_lock);
  bool isInInitialQuery() ZR_EXCLUDES(m_lock);
  // Counts an applied live record; records the change id every
  // kLiveChidInterval records.
  void account(int64_t changeId) ZR_REQUIRES(m_lock);
  // Records the change id in the bucket's change-id record, never at or past
  // a record that could not be applied here.
  void recordAppliedChidLocked(int64_t changeId) ZR_REQUIRES(m_lock);
  // A record that could not be saved or removed here.
  void noteUnappliedLocked(int64_t changeId) ZR_REQUIRES(m_lock);

  const ZrSharedFolderSyncSet::FolderMap m_folders;
  int64_t m_maxChid ZR_GUARDED_BY(m_lock) = 0;
  int64_t m_chidMarker ZR_GUARDED_BY(m_lock) = 0;
  bool m_inInitialQuery ZR_GUARDED_BY(m_lock) = false;
  uint32_t m_recordCount ZR_GUARDED_BY(m_lock) = 0;
  // The lowest change id of a record that could not be applied (0: none):
  // the main query, or the next start, fetches it again from there.
  int64_t m_firstUnappliedChid ZR_GUARDED_BY(m_lock) = 0;
  std::unique_ptr<ZrChidRecord> m_syncChidRecord ZR_GUARDED_BY(m_lock);
  std::unique_ptr<ZrThreadTaskManager> m_folderTaskManager;
  ZrTaskGroupPtr m_folderTaskGroup;
};

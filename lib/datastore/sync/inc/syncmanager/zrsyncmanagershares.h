#pragma once
// ZrSyncManagerShares: the folders other users share with this user. Once
// the main bucket's first download pass is over, a standing query over the
// received-share records under the working path makes a shared-folder sync
// set for each active share, restarts it when a share changes and, when a
// share is withdrawn or hidden, removes the folder's local objects once its
// bucket's downloads are complete. It also holds the removal primitives the
// volume syncers use and the change-id reset behind the user's
// resync-metadata action.
//
// Owned by ZrSyncManager, which forwards its ZrSyncHost share and removal
// calls here.
//
// Thread safety: every public operation may be called from any thread. The
// state is guarded by the manager's m_lock; the sync sets are reached
// through the manager's m_syncSetLock (taken before m_lock). No lock is held
// while a query runs or closes, while a set starts or stops, or while an
// object is removed.

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "dsid/zrdsid.h"
#include "platform/zrthreadannotations.h"
#include "syncmanager/zrsyncmanager.h"

class ZrBucketSyncEvent;
class ZrDatastoreObject;
class ZrDatastoreSession;
class ZrQuery;
class ZrSyncSet;

class ZrSyncManagerShares {
 public:
  explicit ZrSyncManagerShares(ZrSyncManager& manager);
  ZrSyncManagerShares(const ZrSyncManagerShares&) = delete;
  ZrSyncManagerShares& operator=(const ZrSyncManagerShares&) = delete;
  ~ZrSyncManagerShares();

  // ---- Shared folders ----
  // The set of path finished its first download pass: for the working path,
  // syncSharedFolders runs on the main group.
  void postSyncSharedFolders(const ZrDsId& path);
  // Opens the standing query over the received-share records.
  void syncSharedFolders() ZR_EXCLUDES(m_manager.m_lock);
  void stopSharedFoldersQuery() ZR_EXCLUDES(m_manager.m_lock);
  // A received-share record was added or changed.
  void handleShareInfoUpdate(std::unique_ptr<ZrDatastoreObject> object)
      ZR_EXCLUDES(m_manager.m_syncSetLock, m_manager.m_lock);
  // The share query's first pass is over.
  void handleShareInfoUpdatesComplete() ZR_EXCLUDES(m_manager.m_syncSetLock, m_manager.m_lock);
  // A bucket's sync state changed (its initial downloads may be complete).
  void notifySyncSetSyncStatusChange(const ZrBucketSyncEvent& event)
      ZR_EXCLUDES(m_manager.m_syncSetLock, m_manager.m_lock);
  // Takes the shared-folder sets out of the map (and their bucketSynced
  // entries); the caller deletes them once stopped.
  std::vector<std::shared_ptr<ZrSyncSet>> removeSharedFolderSyncSets()
      ZR_EXCLUDES(m_manager.m_syncSetLock, m_manager.m_lock);
  bool setShareInfoSyncStatus(const ZrDsId& folder, int32_t value);
  bool isShareInfoComplete() ZR_EXCLUDES(m_manager.m_lock);
  std::vector<ZrDsId> getPendingSharedFolders() ZR_EXCLUDES(m_manager.m_lock);

  // ---- Removal ----
  void removeAllObjects(const ZrDsId& path);
  bool removeFolderObjects(const ZrDsId& folder, uint32_t saveFlags, uint32_t deleteFlags, const std::set<ZrDsId>& keep,
                           uint32_t depth);

  // ---- Change-id reset ----
  // Stops the manager, sets every sync change-id record of the shared
  // buckets and of the user's own bucket that holds a change id back to 1,
  // and starts it again (run on the restart pool).
  void resetSyncChids() ZR_EXCLUDES(m_manager.m_syncSetLock, m_manager.m_lock);

 private:
  class ZrReceivedShareInfoListener;
  class ZrSyncSetStatusEventListener;

  // The record's "filefolder" permission mask and the shared folder's DsId;
  // false when the record names no folder.
  bool retrieveShareInfo(const ZrDatastoreObject& record, uint32_t& mask, ZrDsId& folder);
  std::unique_ptr<ZrSyncSet> newSharedFolderSyncSet(const ZrDsId& folder) ZR_EXCLUDES(m_manager.m_lock);
  // Removes the withdrawn folder's local objects, keeping the folders still
  // shared from its bucket; false when nothing folder-wise was removed.
  bool removeSharedFolderObjects(const ZrDsId& folder) ZR_EXCLUDES(m_manager.m_syncSetLock, m_manager.m_lock);
  void removeBucketObjects(int32_t bucketId);
  bool removeObject(const ZrDsId& path, uint32_t saveFlags, uint32_t deleteFlags);
  // Whether the object's parent folder is in the local replica (true while
  // there is no local session, so nothing is removed then).
  bool isParentInLocalDatastore(const ZrDsId& dsId);
  // Reads the parent folder of the object (its first "filefolder"
  // membership) through the session; the object is deleted in every case.
  static bool hasParentFolder(ZrDatastoreSession* session, std::unique_ptr<ZrDatastoreObject> object,
                              std::unique_ptr<ZrDatastoreObject>& parent);
  // The buckets of the received shares under the working path.
  std::set<int32_t> getBucketsToReset();
  // Sets the change-id record at path back to 1 (a record at 0, or none,
  // stays as it is).
  void resetSyncChid(const ZrDsId& path);

  ZrSyncManager& m_manager;

  // Shared folders whose removal waits for their bucket's downloads.
  std::vector<ZrDsId> m_pendingSharedFolders ZR_GUARDED_BY(m_manager.m_lock);
  std::unique_ptr<ZrQuery> m_shareInfoQuery ZR_GUARDED_BY(m_manager.m_lock);
  std::shared_ptr<ZrReceivedShareInfoListener> m_shareInfoListener ZR_GUARDED_BY(m_manager.m_lock);
  bool m_shareInfoComplete ZR_GUARDED_BY(m_manager.m_lock) = false;
  std::shared_ptr<ZrSyncSetStatusEventListener> m_syncSetStatusListener ZR_GUARDED_BY(m_manager.m_lock);
};

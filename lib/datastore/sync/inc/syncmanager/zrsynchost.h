#pragma once
// ZrSyncHost: what the volume syncers and the sync sets ask of the sync
// manager that owns them: its sessions and pools, the logged-in user's
// bucket, restarts of a sync path after a delay, the hand-over of file
// groups whose versions must come down (and their cancellation), failure
// reports of downloads, the news that a bucket's first download pass is
// over, and the removals and share-record updates of shared folders.
// ZrSyncManager implements it for the process; tests implement it over
// their own volumes and pools.
//
// Thread safety: every operation may be called from any thread, with a
// syncer's or a sync set's lock held; an implementation never calls back
// into the caller's syncer or set while it runs, and never waits for one.
// The removals and share-record updates block on the local replica.

#include <cstdint>
#include <memory>
#include <set>

class ZrClientSyncDownloadFailure;
class ZrDatastoreSession;
class ZrDsId;
class ZrFileGroup;
class ZrTaskManager;

class ZrSyncHost {
 public:
  virtual ~ZrSyncHost() = default;

  // The session on the local replica and the one on the service.
  virtual ZrDatastoreSession* getLocalSession() = 0;
  virtual ZrDatastoreSession* getRemoteSession() = 0;
  // The one-thread pools "ZrSyncManager" (syncer task groups, restarts of
  // queries) and "ZrSyncManager_Background" (bulk saves of download batches).
  virtual ZrTaskManager* getTaskManager() = 0;
  virtual ZrTaskManager* getBackgroundTaskManager() = 0;
  // The local volume's id.
  virtual uint32_t getVolumeId() = 0;
  // The bucket of the logged-in user's working path; -1 while no user is
  // known.
  virtual int32_t getUserBucketId() = 0;

  // Stops the sync set of the path and starts it again after delaySeconds.
  virtual void restartWithDelay(const ZrDsId& path, uint32_t delaySeconds) = 0;
  // The first download pass of the bucket at path is over (acts only for
  // the user's own bucket: its shared folders may now be followed).
  virtual void postSyncSharedFolders(const ZrDsId& path) = 0;
  // A download of metadata failed; the host reports it.
  virtual void reportSyncDownloadFailure(std::unique_ptr<ZrClientSyncDownloadFailure> failure) = 0;
  // Every requested version of the group that is on the service and not
  // here is to be downloaded.
  virtual void handleDownloadRequest(std::unique_ptr<ZrFileGroup> group) = 0;
  // The group's versions no longer need downloading: requests not yet done
  // are cancelled, finished ones forgotten.
  virtual void cancelDownload(const ZrFileGroup& group) = 0;

  // ---- Shared folders ----
  // The session on the service that serves blocking one-shot queries made
  // while a syncer holds its lock (null while none is open).
  virtual ZrDatastoreSession* getRemoteBackgroundSession() = 0;
  // Removes every local object below the path (a bucket's working DsId).
  virtual void removeAllObjects(const ZrDsId& path) = 0;
  // Removes the local folder with its subtree, passing saveFlags and
  // deleteFlags to each removal; folders in keep (shared folders) stay with
  // their contents. depth is the recursion depth of the call (0 at the
  // top). False when a branch failed.
  virtual bool removeFolderObjects(const ZrDsId& folder, uint32_t saveFlags, uint32_t deleteFlags,
                                   const std::set<ZrDsId>& keep, uint32_t depth) = 0;
  // Writes value into the "syncStatus" of the folder's received-share
  // record; false when it could not be read or saved.
  virtual bool setShareInfoSyncStatus(const ZrDsId& folder, int32_t value) = 0;
};

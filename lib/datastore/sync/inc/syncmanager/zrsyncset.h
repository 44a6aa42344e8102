#pragma once
// ZrSyncSet: the syncers of one bucket path that the sync manager syncs.
// A set creates its syncers when it starts (startSyncers), starts them in a
// fixed order, learns from each when its initial pass is complete
// (notifyInitialSyncComplete), starts the syncers that wait for the others,
// and reports the bucket's progress as a "bucket_sync" platform event.
// A set starts only when the service's change id of its bucket can be read;
// otherwise, and whenever a syncer fails, it asks its host to restart its
// path after a delay that grows by a random factor from 1.5 to 2 per
// failure, from 10 s up to 180 s (600 s, unchanged, for the public bucket).
//
// Thread safety: every operation may be called from any thread. Lock order:
// a syncer's lock, then its set's lock, then another syncer's lock (a
// completing syncer starts the next); stopSyncing releases the set's lock
// before it stops the syncers.

#include <cstdint>

#include "dsid/zrdsid.h"
#include "log/zrlogger.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"

class ZrSyncHost;
class ZrVolumeSyncer;

class ZrSyncSet {
 public:
  static constexpr uint32_t kInitialRetrySeconds = 10;
  static constexpr uint32_t kMaxRetrySeconds = 180;
  static constexpr uint32_t kPublicRetrySeconds = 600;

  // path: the working DsId of the bucket.
  ZrSyncSet(ZrSyncHost* host, const ZrDsId& path, uint32_t volumeId, bool isPublic);
  ZrSyncSet(const ZrSyncSet&) = delete;
  ZrSyncSet& operator=(const ZrSyncSet&) = delete;
  virtual ~ZrSyncSet();

  // Creates and starts the syncers (the set is running).
  virtual void startSyncers() = 0;
  // The syncer's initial pass is complete.
  virtual void notifyInitialSyncComplete(ZrVolumeSyncer* syncer) = 0;
  // Stops and deletes the syncers.
  virtual void stopSyncers() = 0;

  void startSyncing() ZR_EXCLUDES(m_lock);
  void stopSyncing() ZR_EXCLUDES(m_lock);
  // Restarts the set's path at once through the host.
  void restartNow() ZR_EXCLUDES(m_lock);
  // Restarts the set's path after the retry delay, which then grows.
  void restartWithBackoff() ZR_EXCLUDES(m_lock);

  ZrSyncHost* getSyncHost() const { return m_syncManager; }
  const ZrDsId& getPath() const { return m_path; }
  int32_t getBucketId() const { return ZrDsId::findBucketId(m_path); }
  uint32_t getVolumeId() const { return m_volumeId; }
  bool isPublic() const { return m_isPublic; }
  bool isRunning() ZR_EXCLUDES(m_lock);
  uint32_t getRetryDelay() ZR_EXCLUDES(m_lock);

 protected:
  // The initial pass a completing syncer reports.
  enum class Pass { kOther, kDownloads, kUploads };

  // Posts a "bucket_sync" event for the bucket (nothing for a public set).
  void fireBucketSyncStatus(bool inProgress, bool uploadsComplete, bool downloadsComplete);
  // Records the completed pass (logged with the set's path); false, and
  // nothing recorded, while the set is not running.
  bool recordInitialPassLocked(Pass pass) ZR_REQUIRES(m_lock);
  // True once per run: when both passes are complete and the file syncer has
  // not been started yet, which it then counts as started.
  bool takeFileSyncStartLocked() ZR_REQUIRES(m_lock);
  // Forgets the passes and the file syncer's start (its syncers are gone).
  void clearInitialPassesLocked() ZR_REQUIRES(m_lock);

  const ZrDsId m_path;
  const uint32_t m_volumeId;
  ZrSyncHost* const m_syncManager;
  const bool m_isPublic;
  ZrLogger* const m_log;

  // Taken again by a syncer that a set's operation starts or stops when that
  // syncer completes at once and calls notifyInitialSyncComplete.
  ZrRecursiveMutex m_lock;
  uint32_t m_retryDelay ZR_GUARDED_BY(m_lock);
  bool m_downloadsComplete ZR_GUARDED_BY(m_lock) = false;
  bool m_uploadsComplete ZR_GUARDED_BY(m_lock) = false;
  bool m_fileSyncStarted ZR_GUARDED_BY(m_lock) = false;
  bool m_running ZR_GUARDED_BY(m_lock) = false;
};

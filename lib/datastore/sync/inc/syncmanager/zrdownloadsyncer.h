#pragma once
// ZrDownloadSyncer: the base of the syncers that bring the service's
// metadata into the local replica. It runs its query on the sync host's
// remote session and applies each reported record to the local session
// (updates saved, removals removed, with save flags 16). How far a bucket
// has been applied is kept in change-id records (ZrChidRecord) in the local
// replica, read and written here; a change-id record never goes down.
//
// Thread safety: every operation may be called from any thread; a
// subclass's syncRecord runs under the syncer's lock. The change-id
// operations make blocking calls on the local session.

#include <cstdint>
#include <memory>

#include "syncmanager/zrvolumesyncer.h"

class ZrChidRecord;
class ZrDsId;
class ZrRecord;

class ZrDownloadSyncer : public ZrVolumeSyncer {
 public:
  // What a query reported about a path.
  static constexpr int32_t kSyncUpdate = 0;
  static constexpr int32_t kSyncRemoval = 1;
  static constexpr int32_t kSyncAccessRevoked = 2;

  // Save flags of a change-id record's update (no notification).
  static constexpr uint32_t kChidSaveFlags = 0x2;

  ZrDownloadSyncer(ZrSyncSet* syncSet, int32_t bucketId);
  ~ZrDownloadSyncer() override;

  // The query failed: the sync set restarts with back-off.
  virtual void handleQueryError();
  // Applies one reported path: an update (record set), a removal (record
  // set) or a revoked access (no record). changeId is the service's.
  virtual void syncRecord(const ZrDsId& path, std::unique_ptr<ZrRecord> record, int32_t syncType, int64_t changeId) = 0;
  // Bracket the syncRecord calls of records the query handed over together
  // (ZrQueryListener::recordBatchBegins and recordBatchEnds). Both do
  // nothing by default.
  virtual void recordBatchBegins();
  virtual void recordBatchEnds();

  // The change-id record at dsId; null when there is none (and create is
  // not set) or the object there is not one. With create a missing record
  // is made at change id 0. Throws ZrVolumeException when it can be neither
  // read nor made.
  std::unique_ptr<ZrChidRecord> getChidRecord(const ZrDsId& dsId, bool create);
  // Raises the record to changeId and saves it; an equal or smaller change
  // id changes nothing. A failed save is logged only.
  void recordChid(ZrChidRecord& record, int64_t changeId);

 protected:
  // Reads the change-id record at dsId through the local session: the
  // volume's status; out holds the record on OK when the object there is
  // one (null otherwise).
  int32_t readChidRecord(const ZrDsId& dsId, std::unique_ptr<ZrChidRecord>& out);
  // Logs the failure to read or make the change-id record at dsId and
  // throws ZrVolumeException.
  [[noreturn]] void throwChidRecordFailure(const ZrDsId& dsId);
};

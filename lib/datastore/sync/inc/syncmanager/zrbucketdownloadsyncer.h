#pragma once
// ZrBucketDownloadSyncer: brings a whole bucket (the user's own or the
// public one) from the service into the local replica.
//
// The first pass fetches the bucket by sync priority (5000, 4000, 3000,
// 2000), each priority as one-shot queries of at most 5000 records ordered
// by change id; a batch is written with one bulk save on the background
// pool while the next batch is fetched. After the last priority one standing
// query opens after the bucket's change id read at the first start; once its
// initial results are in, the first pass is over and every later change is
// applied at once, the change id being recorded every 40 records. Updates
// that the standing query hands over together (those that arrived while
// the syncer was still applying earlier ones) are saved in one transaction,
// each with the outcome a save of its own would have had.
//
// Progress is kept per priority in change-id records in the local replica,
// so a new syncer continues where the last one stopped. Records that claim
// more than the service has (a restored or foreign replica) are not
// trusted: they are reset to 0 and the bucket is fetched again.
//
//   auto* s = new ZrBucketDownloadSyncer(set, bucket);
//   s->start();      // reads the bucket's change id, opens the first query
//   ...              // the set hears notifyInitialSyncComplete at the end
//   s->stop(false);
//
// Thread safety: every operation may be called from any thread. Query
// notifications and restarts take the syncer's lock; batchSave runs on the
// background group and takes the lock only to publish its outcome.
// handleExecComplete waits (without the lock) for the background group to
// drain, so at most one batch is saved while the next is fetched.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dsid/zrdsid.h"
#include "syncmanager/zrdownloadsyncer.h"
#include "syncmanager/zrsyncpriority.h"

class ZrChidRecord;
class ZrDatastoreSession;
class ZrException;
class ZrQuery;
class ZrRecord;

class ZrBucketDownloadSyncer : public ZrDownloadSyncer {
 public:
  // Records per first-pass query and per bulk save.
  static constexpr uint32_t kBatchSize = 5000;
  // Live records applied between two change-id records.
  static constexpr uint32_t kLiveChidInterval = 40;
  // Seconds before the first pass starts again after a failed bulk save.
  static constexpr uint32_t kBatchFailureRestartSeconds = 300;
  // Access flags "f" of the client's own bookkeeping records (never synced).
  static constexpr uint32_t kBookkeepingAccessFlags = 12;
  // Notification mask bits of the sync query.
  static constexpr uint32_t kBaseNotifyMask = 0x23;
  static constexpr uint32_t kSavedChidNotifyBit = 0x04;
  static constexpr uint32_t kOtherBucketNotifyBits = 0x48;
  static constexpr uint32_t kOtherBucketKnownChidBit = 0x10;
  // Removal flag of a revoked access.
  static constexpr uint32_t kAccessRevokedRemoveFlag = 0x40;
  // Hints of the first-pass queries.
  static constexpr wchar_t kSyncQueryHints[] = L"qhints_mysql_sync_query";

  using RecordBatch = std::vector<std::unique_ptr<ZrRecord>>;

  ZrBucketDownloadSyncer(ZrSyncSet* syncSet, int32_t bucketId);
  ~ZrBucketDownloadSyncer() override;

  void handleExecComplete() override ZR_EXCLUDES(m_lock);
  void start() override ZR_EXCLUDES(m_lock);
  // Also waits for a batch being saved, which writes through the sync
  // manager's sessions: those close once the syncers have stopped.
  void stop(bool keepTaskGroup) override ZR_EXCLUDES(m_lock);
  void syncRecord(const ZrDsId& path, std::unique_ptr<ZrRecord> record, int32_t syncType, int64_t changeId) override
      ZR_EXCLUDES(m_lock);
  void recordBatchBegins() override ZR_EXCLUDES(m_lock);
  void recordBatchEnds() override ZR_EXCLUDES(m_lock);

  // The sync query of the current phase and its notification mask.
  std::pair<std::unique_ptr<ZrQuery>, uint32_t> buildSyncQuery() ZR_REQUIRES(m_lock);
  // Writes a batch in bulk saves of kBatchSize, reports failures and, when
  // the batch was taken, records maxChid for the priority. Runs on the
  // background group.
  void batchSave(RecordBatch records, ZrDatastoreSession* session, uint32_t saveFlags, ZrSyncPriority priority,
                 int64_t maxChid, bool lastBatch) ZR_EXCLUDES(m_lock);

  // The change-id record of the priority value, read (or made) on first use
  // and then cached. Throws ZrVolumeException when it can be neither read
  // nor made (the callers log it and restart the set with back-off).
  ZrChidRecord& getChidRecordForPriority(uint32_t value) ZR_REQUIRES(m_lock);
  std::unique_ptr<ZrChidRecord> loadChidRecordForPriority(uint32_t value);
  // recordChid on the priority's record, or on all four without `use`.
  void recordChidForPriorities(const ZrSyncPriority& priority, int64_t changeId) ZR_REQUIRES(m_lock);
  // The change id the current phase continues after.
  int64_t getSavedChid() ZR_REQUIRES(m_lock);

  // Phase, for the owner's status and tests.
  ZrSyncPriority getPriority() ZR_EXCLUDES(m_lock);
  int64_t getChidMarker() ZR_EXCLUDES(m_lock);
  // Whether batches may still be handed to the bulk saves (false once a
  // full stop began), and how many are queued or being saved; for tests.
  bool acceptsBatches() { return m_batchGroup->isStarted(); }
  size_t batchesInFlight() { return m_batchGroup->pendingCount(); }

 private:
  bool isUserBucket() const;
  // Waits, without the lock, until the background group has no task left
  // or the syncer stops; the pauses grow up to a bound.
  void waitForBatchSaves() ZR_EXCLUDES(m_lock);
  // The bucket's saved change ids are ahead of the service's (marker): all
  // of them go back to 0 and the first pass starts over.
  void resetChidRecordsAheadOf(int64_t marker) ZR_REQUIRES(m_lock);
  // A bulk save failed: the first pass goes back to its start, to run again
  // from the saved change ids.
  void resetPassAfterFailedSaveLocked() ZR_REQUIRES(m_lock);
  // A change-id record could not be read or made: logged, and the sync set
  // restarts with back-off.
  void handleChidRecordException(const ZrException& e);
  // What follows a live or first-pass record's save or removal: a failure is
  // logged and holds back the change ids recorded from then on; otherwise its
  // change id counts, and live records have the change id recorded every
  // kLiveChidInterval. True when that recording failed.
  bool noteSyncedLocked(const ZrDsId& path, int32_t status, int64_t changeId) ZR_REQUIRES(m_lock);
  // Saves the gathered live updates in the order they came: together in one
  // transaction when there are several, else alone. A record the
  // transaction refused ends it: that record is saved alone, then the rest
  // together after it; when the transaction as a whole fails, every record
  // left is saved alone. True when recording a change id failed.
  bool saveGatheredLocked() ZR_REQUIRES(m_lock);

  struct GatheredSave {
    ZrDsId path;
    std::unique_ptr<ZrRecord> record;
    int64_t changeId = 0;
  };

  std::unique_ptr<RecordBatch> m_batch ZR_GUARDED_BY(m_lock);
  int64_t m_maxChid ZR_GUARDED_BY(m_lock) = 0;
  int64_t m_batchMaxChid ZR_GUARDED_BY(m_lock) = 0;
  int64_t m_chidMarker ZR_GUARDED_BY(m_lock) = 0;
  uint32_t m_resultsSoFar ZR_GUARDED_BY(m_lock) = 0;
  uint32_t m_resultsThisBatch ZR_GUARDED_BY(m_lock) = 0;
  bool m_hasSavedChid ZR_GUARDED_BY(m_lock) = true;
  bool m_batchSaveFailed ZR_GUARDED_BY(m_lock) = false;
  ZrSyncPriority m_priority ZR_GUARDED_BY(m_lock);
  std::unordered_map<uint32_t, std::unique_ptr<ZrChidRecord>> m_chidRecords ZR_GUARDED_BY(m_lock);
  uint32_t m_recordCount ZR_GUARDED_BY(m_lock) = 0;
  // The lowest change id of a record that could not be saved or removed
  // here (0: none). No change id from it on is recorded, so that the record
  // is fetched again by a later start instead of being passed over for good.
  int64_t m_firstUnappliedChid ZR_GUARDED_BY(m_lock) = 0;
  // Open brackets of records handed over together, and the live updates
  // gathered in them (never two of one path).
  uint32_t m_openBatches ZR_GUARDED_BY(m_lock) = 0;
  std::vector<GatheredSave> m_gathered ZR_GUARDED_BY(m_lock);
  std::set<std::wstring> m_gatheredPaths ZR_GUARDED_BY(m_lock);
  ZrTaskGroupPtr m_batchGroup;
};

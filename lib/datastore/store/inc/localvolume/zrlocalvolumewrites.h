#pragma once
// ZrLocalVolumeWrites: the write side of a local volume. It saves records
// (one at a time, in a batch of single saves kept open from its first save
// to its closing call, or as a run of one bucket's records in one
// transaction) and removes them (a tombstone, or the record purged; one at
// a time or in a batch), with the rules every write shares: bucket write
// access and privileged types on a server, the bucket's quota record,
// deletion attribution and the server's membership bookkeeping. Every save
// goes through saveRecordInOperation, which creates a record or merges it
// into the stored one inside the caller's volume operation and queues the
// update for the open queries; they are told only after the commit.
//
// The volume owns one instance and forwards its ZrVolume writes to it; the
// instance reaches the database, the caches and the change ids through the
// volume's public interface. Each write takes the volume's locks through
// its ZrVolumeOperation (see ZrLocalVolume for their order); the helpers
// below saveRecord and removeRecord run under the locks of the operation
// they are given.
//
// Thread safety: every write may be called from any thread once the volume
// is open. A batch belongs to the thread that opened it until its closing
// call: its volume operation holds the volume's locks all that time, and
// the batch state is read without a lock of its own. The kept quota records
// have a leaf lock of their own. Hooks are set before open, on one thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "localvolume/zrlocalvolume.h"
#include "localvolume/zrserversavehooks.h"
#include "platform/zrmutex.h"
#include "volume/zrvolume.h"

class ZrAuthToken;
class ZrBucketQuota;
class ZrDsId;
class ZrLocalVolume;
class ZrLogger;
class ZrRecord;
class ZrRefVectorMembership;
class ZrTask;
class ZrTxn;
class ZrVolumeOperation;

class ZrLocalVolumeWrites {
 public:
  // How a save or a removal merges, from its flags (modeOf): a local write
  // of a client or of a server, a write answered by a stub, a synchronised
  // write. The values are the record merge's types (ZrMergeInfo).
  enum class Mode : int32_t { kClient = 0, kServer = 1, kStub = 2, kSync = 3 };
  // kSync for ZrLocalVolume::kSaveSynchronised, else kStub for
  // kSaveStubAnswer, else kServer on a server and kClient on a client.
  static Mode modeOf(uint32_t flags, bool server);

  // The operation names of the write scopes.
  static constexpr wchar_t kSaveRecordScopeName[] = L"SaveRecord";
  static constexpr wchar_t kBatchSaveScopeName[] = L"BatchSave";
  static constexpr wchar_t kSaveRecordsScopeName[] = L"SaveRecords";
  static constexpr wchar_t kSaveGroupScopeName[] = L"SaveGroup";
  static constexpr wchar_t kRemoveScopeName[] = L"RemoveRecord";
  // Buckets whose quota records are kept between writes.
  static constexpr size_t kMaxKeptQuotas = 64;

  // Parts of a server save that other subsystems provide.
  using ServerSaveHooks = ZrServerSaveHooks;

  explicit ZrLocalVolumeWrites(ZrLocalVolume& volume);
  ZrLocalVolumeWrites(const ZrLocalVolumeWrites&) = delete;
  ZrLocalVolumeWrites& operator=(const ZrLocalVolumeWrites&) = delete;
  ~ZrLocalVolumeWrites();

  void setServerSaveHooks(ServerSaveHooks hooks);

  // ---- Saves (zrlocalvolumesaves.cpp) ----
  // The ZrVolume saves of the volume, each under the retry policy.
  [[nodiscard]] int32_t saveRecord(const ZrAuthToken& token, ZrRecord& record, uint32_t flags);
  [[nodiscard]] int32_t batchSaveRecord(const ZrAuthToken& token, ZrRecord& record, bool moreToCome, uint32_t flags);
  [[nodiscard]] int32_t saveRecords(const ZrAuthToken& token, uint32_t bucketId, std::vector<ZrRecord*> records,
                                    uint32_t startIndex, uint32_t maxCount, uint32_t flags,
                                    ZrVolume::SaveFailures* failures, std::wstring* errorText);
  // Saves the records one after another as saveRecord would, all in one
  // transaction, and on OK replaces each with its answer. All of them lie in
  // one bucket and none is that bucket's quota record. Anything refused,
  // failed or thrown undoes the whole group and returns a status other than
  // OK, leaving the records as they were: the caller then saves them one by
  // one to learn each one's own outcome. No retries.
  [[nodiscard]] int32_t saveGroup(const ZrAuthToken& token, std::vector<ZrRecord>& records, uint32_t flags);
  // The save of one record (at path, its own) inside a volume operation that
  // holds a transaction: creates the record (path a bucket's working DsId or
  // not stored yet) or merges it into the stored one, and queues the update
  // entry unless ZrLocalVolume::kSaveNoNotify. stored: the version replaced
  // (null for a new record); saved: the version written. record itself is
  // not changed. Throws ZrVolumeException for an invalid path and for
  // failures of the merge. bucket: ZrDsId::findBucketId(path), which the
  // caller has read already.
  [[nodiscard]] int32_t saveRecordInOperation(const ZrRecord& record, std::unique_ptr<ZrRecord>& stored,
                                              ZrVolumeOperation& scope, const ZrDsId& path, int32_t bucket,
                                              std::unique_ptr<ZrRecord>& saved, uint32_t flags)
      ZR_REQUIRES_SHARED(m_volume.getStateLock());

  // ---- Removals (zrlocalvolumeremovals.cpp) ----
  // removeRecord under the retry policy; answer gets the removed record (a
  // stub with the path alone for ZrLocalVolume::kSaveStubAnswer) on OK.
  [[nodiscard]] int32_t removeRecord(const ZrAuthToken& token, const ZrDsId& path, uint32_t flags,
                                     uint32_t deletionFlags, std::unique_ptr<ZrRecord>& answer);
  // One removal inside the open removal batch (moreToCome; the first opens
  // it), or the commit of the batch. A batch covers one bucket.
  [[nodiscard]] int32_t batchRemoveRecord(const ZrAuthToken& token, const ZrDsId& path, bool moreToCome, uint32_t flags,
                                          uint32_t deletionFlags);
  // Server mode: the deletion record of the token's agent, and every live
  // membership marked removed at the record's change id.
  void addDeletionInfo(const ZrAuthToken& token, ZrRecord& record) ZR_REQUIRES_SHARED(m_volume.getStateLock());
  void markMembershipsRemoved(ZrRecord& record) ZR_REQUIRES_SHARED(m_volume.getStateLock());

  // Drops the open batches uncommitted, giving back the locks they hold.
  void abandonOpenBatches();

  // ---- Rules every write shares (zrlocalvolumewrites.cpp) ----
  // Server mode: ACCESS_DENIED for an access list or bucket access record
  // written without the super-user role; OK otherwise. A save at a bucket's
  // lock path counts as one of a bucket access record, whatever its type.
  [[nodiscard]] int32_t checkPrivilegedAccess(const ZrAuthToken& token, const ZrDsId& path, bool isAcl,
                                              bool isBucketAccess);
  [[nodiscard]] int32_t checkBucketWritableForRemove(const ZrAuthToken& token, const ZrDsId& path,
                                                     const ZrRecord& record)
      ZR_REQUIRES_SHARED(m_volume.getStateLock());
  [[nodiscard]] int32_t checkBucketWritableForSave(const ZrAuthToken& token, const ZrRecord& record)
      ZR_REQUIRES_SHARED(m_volume.getStateLock());
  // The resource a record uses against its bucket's quota (0 for records
  // that count nothing); bucket: the record's bucket.
  void computeQuotaUsage(const ZrRecord& record, int32_t& resourceKey, int64_t& usage)
      ZR_REQUIRES_SHARED(m_volume.getStateLock());
  void computeQuotaUsage(const ZrRecord& record, int32_t bucket, int32_t& resourceKey, int64_t& usage)
      ZR_REQUIRES_SHARED(m_volume.getStateLock());
  // Applies delta to the scope's quota record of bucket (ZrBucketQuota:
  // taken on first use, from the kept entry while the database still holds
  // its bytes, else read and decoded); writes it at once unless buffered.
  // OK or a failure status.
  [[nodiscard]] int32_t adjustQuota(ZrVolumeOperation& scope, int32_t resourceKey, int32_t bucket, int64_t delta,
                                    bool buffered) ZR_REQUIRES_SHARED(m_volume.getStateLock());
  // Writes the scope's quota record in its transaction and queues its
  // update entry.
  [[nodiscard]] int32_t flushQuota(const ZrDsId& quotaPath, ZrVolumeOperation& scope)
      ZR_REQUIRES_SHARED(m_volume.getStateLock());
  // bucket: the bucket of saved (read from its path when not given).
  [[nodiscard]] int32_t impactQuotaForSave(ZrVolumeOperation& scope, const ZrRecord* previous, const ZrRecord& saved,
                                           bool buffered) ZR_REQUIRES_SHARED(m_volume.getStateLock());
  [[nodiscard]] int32_t impactQuotaForSave(ZrVolumeOperation& scope, const ZrRecord* previous, const ZrRecord& saved,
                                           int32_t bucket, bool buffered) ZR_REQUIRES_SHARED(m_volume.getStateLock());
  // After the commit of a scope that wrote its bucket's quota record: keeps
  // the entry for the next write of the bucket (at most kMaxKeptQuotas
  // buckets, the least recently written go first).
  void keepQuota(ZrVolumeOperation& scope);
  // Forgets the kept entries (a new database, or the volume closed).
  void forgetKeptQuotas();

 private:
  // The volume statuses, as the volume's code names them.
  static constexpr int32_t OK = ZrVolume::OK;
  static constexpr int32_t NOT_FOUND = ZrVolume::NOT_FOUND;
  static constexpr int32_t ACCESS_DENIED = ZrVolume::ACCESS_DENIED;
  static constexpr int32_t ERROR = ZrVolume::ERROR;
  static constexpr int32_t QUERY_DISALLOWED = ZrVolume::QUERY_DISALLOWED;
  static constexpr int32_t WRITE_DISABLED = ZrVolume::WRITE_DISABLED;

  // ---- Saves ----
  // path: the record's path, read once by the caller.
  [[nodiscard]] int32_t saveOneRecord(const ZrAuthToken& token, ZrRecord& record, const ZrDsId& path, uint32_t flags);
  // checkBucketWritableForSave under the read locks, before a save's scope.
  [[nodiscard]] int32_t checkBucketWritableForSaveLocked(const ZrAuthToken& token, const ZrRecord& record);
  [[nodiscard]] int32_t saveRecordInBatch(const ZrAuthToken& token, ZrRecord& record, const ZrDsId& path,
                                          uint32_t flags);
  [[nodiscard]] int32_t closeBatchSave(uint32_t flags);
  // Whether the open batch lost its transaction to an earlier failure.
  bool batchSaveFailed() const;
  [[nodiscard]] int32_t retrieveRecordForUpdage(const ZrDsId& path, const ZrRecord& record,
                                                std::unique_ptr<ZrRecord>& stored, Mode mode, ZrTxn* txn, bool& isNew)
      ZR_REQUIRES_SHARED(m_volume.getStateLock());
  // path: the record's path, a bucket's working DsId (working) or one that
  // validatePath has passed; bucket: its ZrDsId::findBucketId.
  [[nodiscard]] int32_t saveNewRecord(ZrVolumeOperation& scope, ZrRecord& record, ZrDsId path, bool working,
                                      int32_t bucket, std::unique_ptr<ZrRecord>& saved, Mode mode)
      ZR_REQUIRES_SHARED(m_volume.getStateLock());
  // How buildNewRecord stamps a client's "clch": with atomicIncChid, or
  // with an id that can be handed back (takeChidWithinBlock), for a save
  // that may yet turn out not to be new.
  enum class NewChid { kTake, kTakeReturnable };
  // What saveNewRecord writes, built into saved; path and bucket change for
  // a working DsId. With kTakeReturnable the merge refuses quietly what a
  // local save cannot take into a new record, and changeId is the id taken
  // (0 when none was; the result is then ERROR, and nothing was logged).
  [[nodiscard]] int32_t buildNewRecord(ZrVolumeOperation& scope, ZrRecord& record, ZrDsId& path, bool working,
                                       int32_t& bucket, std::unique_ptr<ZrRecord>& saved, Mode mode, NewChid newChid,
                                       int64_t& changeId) ZR_REQUIRES_SHARED(m_volume.getStateLock());
  // Whether a save may try insertNewRecord before it looks the path up: a
  // client volume over a database that refuses an existing key in the write
  // itself, no post-conflict-resolution callbacks (they are told whether
  // the record is new), and a record the new-record steps take without a
  // log line when it is new.
  bool mayInsertWithoutLookup(const ZrRecord& record, Mode mode) ZR_REQUIRES_SHARED(m_volume.getStateLock());
  // The new-record save without the lookup: the record built as
  // saveNewRecord builds it, inserted only when nothing is stored under
  // path. True when it was; false, with nothing written, no change id used
  // and saved empty, when the save has to take the usual way (the path
  // holds a record, or a step refused or failed).
  bool insertNewRecord(ZrVolumeOperation& scope, const ZrRecord& record, const ZrDsId& path, int32_t bucket,
                       std::unique_ptr<ZrRecord>& saved, Mode mode) ZR_REQUIRES_SHARED(m_volume.getStateLock());
  [[nodiscard]] int32_t updateRecord(const ZrAuthToken& token, ZrRecord& incoming, ZrRecord& saved,
                                     const ZrRecord& stored, const ZrDsId& path, ZrTxn* txn, uint32_t flags, Mode mode)
      ZR_REQUIRES_SHARED(m_volume.getStateLock());
  [[nodiscard]] int32_t updateRecordSteps(const ZrAuthToken& token, ZrRecord& incoming, ZrRecord& saved,
                                          const ZrRecord& stored, const ZrDsId& path, ZrTxn* txn, uint32_t flags,
                                          Mode mode) ZR_REQUIRES_SHARED(m_volume.getStateLock());
  void resolveFileGroup(const ZrAuthToken& token, ZrRecord& saved, const ZrRecord& stored, const ZrDsId& path)
      ZR_REQUIRES_SHARED(m_volume.getStateLock());
  // On a server, the groups a client's save names for the service to act
  // on are groups the saving user may reach: a version to be filled with
  // another group's bytes names a source the user may read; a differential
  // sync request names a target the user may read and write. ACCESS_DENIED
  // otherwise (also for a group that is not there). saved is the record as
  // it will be stored (the client's fields merged into the stored ones);
  // what the stored record (may be null) awaited already was checked when
  // it came.
  [[nodiscard]] int32_t checkNamedGroups(const ZrAuthToken& token, const ZrRecord& saved, const ZrRecord* stored,
                                         ZrTxn* txn) ZR_REQUIRES_SHARED(m_volume.getStateLock());
  // On a server, each live membership that saved (the record as it will be
  // stored) has and stored (may be null) had not is one through which the
  // saving user, who does not own the bucket, may write. ACCESS_DENIED
  // otherwise.
  [[nodiscard]] int32_t checkAddedMemberships(const ZrAuthToken& token, const ZrRecord& saved, const ZrRecord* stored,
                                              const ZrDsId& path) ZR_REQUIRES_SHARED(m_volume.getStateLock());
  // On a server, a save by a user who does not own the bucket leaves the
  // owner able to read and write the record: a new record (stored null)
  // carries both access flags, a stored one keeps the flags it has.
  // ACCESS_DENIED otherwise.
  [[nodiscard]] int32_t checkKeptAccessFlags(const ZrAuthToken& token, const ZrRecord& saved, const ZrRecord* stored,
                                             const ZrDsId& path) ZR_REQUIRES_SHARED(m_volume.getStateLock());
  // On a server, no live membership that saved (a collection, as it will be
  // stored) has and stored had not puts it below itself: the collection it
  // joins is neither the record at path nor inside it. Two computers moving
  // two folders into each other would otherwise leave both out of reach of
  // the root, each the other's parent. ACCESS_DENIED for such a save, so
  // the computer refused puts the service's record back in its replica.
  [[nodiscard]] int32_t checkNoMembershipCycle(const ZrRecord& saved, const ZrRecord& stored, const ZrDsId& path,
                                               ZrTxn* txn) ZR_REQUIRES_SHARED(m_volume.getStateLock());
  // Whether the user may write an object at path that is a member of the
  // collection's vector.
  bool membershipGrantsWrite(const ZrAuthToken& token, const ZrDsId& path, const ZrDsId& collection,
                             const std::wstring& vector) ZR_REQUIRES_SHARED(m_volume.getStateLock());
  // Whether the user may reach the group at path with every right in
  // requested (kRead, kWrite).
  bool mayReachGroup(const ZrAuthToken& token, const ZrDsId& path, uint32_t requested, ZrTxn* txn)
      ZR_REQUIRES_SHARED(m_volume.getStateLock());
  // Server membership bookkeeping; the lists hold membership keys.
  void diffMemberships(const ZrRecord& newRecord, const ZrRecord& oldRecord, std::vector<std::wstring>& removed,
                       std::vector<std::wstring>& added) ZR_REQUIRES_SHARED(m_volume.getStateLock());
  void markListedMembershipsRemoved(const std::vector<std::wstring>& keys, ZrRecord& record)
      ZR_REQUIRES_SHARED(m_volume.getStateLock());
  void markMembershipsAdded(const std::vector<std::wstring>& keys, ZrRecord& record)
      ZR_REQUIRES_SHARED(m_volume.getStateLock());
  void applyTags(ZrRecord& record) ZR_REQUIRES_SHARED(m_volume.getStateLock());
  // Orphan checks of a server save (zrlocalvolumeorphans.cpp). The parent
  // cache maps a collection's path to whether memberships pointing to it
  // are orphans; it lives for one save, so each parent is read once.
  using OrphanParentCache = std::map<std::wstring, bool>;
  // Whether the membership of child is an orphan: its collection is missing
  // or deleted. Throws ZrVolumeException when the collection cannot be read.
  bool checkForOrphanMemberships(ZrTxn* txn, OrphanParentCache& parents, const ZrDsId& child,
                                 const ZrRefVectorMembership& membership) ZR_REQUIRES_SHARED(m_volume.getStateLock());
  // Marks the orphans among the listed memberships (by key), or among all
  // of them, in record: OK, or ERROR when a parent could not be read.
  [[nodiscard]] int32_t checkOrphansOfAddedMemberships(const ZrDsId& path, const std::vector<std::wstring>& keys,
                                                       ZrRecord& record, ZrTxn* txn)
      ZR_REQUIRES_SHARED(m_volume.getStateLock());
  [[nodiscard]] int32_t checkOrphansOfAllMemberships(const ZrDsId& path, ZrRecord& record, ZrTxn* txn)
      ZR_REQUIRES_SHARED(m_volume.getStateLock());
  // The common step of both: marks the orphans among keys (all memberships
  // when null).
  [[nodiscard]] int32_t markOrphanMemberships(const ZrDsId& path, const std::vector<std::wstring>* keys,
                                              ZrRecord& record, ZrTxn* txn) ZR_REQUIRES_SHARED(m_volume.getStateLock());
  // Runs the post-conflict-resolution callbacks on a copy of the record to
  // be saved and merges what they changed into it (nothing without
  // callbacks).
  void applyPostConflictResolutionCallbacks(ZrRecord& saved, const ZrAuthToken& token, bool isNew)
      ZR_REQUIRES_SHARED(m_volume.getStateLock());
  void tellCachesOfSave(const ZrDsId& path, const ZrRecord& saved) ZR_REQUIRES_SHARED(m_volume.getStateLock());

  // ---- Removals ----
  // What one removal step left behind.
  struct RemovalOutcome;
  [[nodiscard]] int32_t removeRecordOnce(const ZrAuthToken& token, const ZrDsId& path, uint32_t flags,
                                         uint32_t deletionFlags, std::unique_ptr<ZrRecord>& answer);
  // The steps a single removal and a batch removal share, in the scope's
  // transaction; commits nothing.
  [[nodiscard]] int32_t removeInScope(ZrVolumeOperation& scope, const ZrAuthToken& token, const ZrDsId& path,
                                      uint32_t flags, uint32_t deletionFlags, bool inBatch, RemovalOutcome& outcome)
      ZR_REQUIRES_SHARED(m_volume.getStateLock());
  [[nodiscard]] int32_t batchRemoveOnce(const ZrAuthToken& token, const ZrDsId& path, uint32_t flags,
                                        uint32_t deletionFlags);
  [[nodiscard]] int32_t closeRemoveBatch(const ZrDsId& path, uint32_t flags);
  // Aborts the open batch's transaction and forgets what it queued.
  void abortRemoveBatch();
  // Tells the membership and query-result caches of a committed removal.
  void forgetRemovedRecord(const ZrRecord& tombstone) ZR_REQUIRES_SHARED(m_volume.getStateLock());

  // ---- Shared ----
  // Merges from into to with the given mode, or as a local write of this
  // volume (kServer on a server, kClient on a client).
  void mergeInto(const ZrRecord& from, ZrRecord& to, Mode mode) ZR_REQUIRES_SHARED(m_volume.getStateLock());
  // As above; a field a local save cannot take over sets refused instead
  // of throwing (ZrMergeInfo::refused).
  void mergeInto(const ZrRecord& from, ZrRecord& to, Mode mode, bool& refused)
      ZR_REQUIRES_SHARED(m_volume.getStateLock());
  void mergeInto(const ZrRecord& from, ZrRecord& to) ZR_REQUIRES_SHARED(m_volume.getStateLock());
  // Whether the record's object (ZrDatastoreObject::createFromRecord) is a
  // collection, the one kind the membership cache keeps.
  static bool loadsAsCollection(const ZrRecord& record);
  // The bucket's quota record for the scope: the kept entry when the
  // database still holds its bytes, else the stored record decoded; null
  // when it cannot be read or is no quota record.
  std::unique_ptr<ZrBucketQuota> readQuota(const ZrDsId& quotaPath, ZrVolumeOperation& scope)
      ZR_REQUIRES_SHARED(m_volume.getStateLock());
  std::unique_ptr<ZrBucketQuota> takeKeptQuota(int32_t bucket);
  // Tells the checker that scope, an open batch's volume operation kept
  // from the batch's first write to its closing call, holds the volume's
  // state lock: it cannot follow a scope kept across calls.
  void assertStateHeldBy(const ZrVolumeOperation& scope) const ZR_ASSERT_SHARED_CAPABILITY(m_volume.getStateLock()) {
    (void)scope;
  }

  ZrLocalVolume& m_volume;
  ZrLogger* const m_log;
  ServerSaveHooks m_serverSaveHooks;

  // The quota records of the buckets written last, most recent first.
  ZrMutex m_keptQuotasLock;
  std::list<std::pair<int32_t, std::unique_ptr<ZrBucketQuota>>> m_keptQuotas ZR_GUARDED_BY(m_keptQuotasLock);

  // The open batch of batchRemoveRecord, from its first removal to the
  // closing call.
  std::unique_ptr<ZrVolumeOperation> m_batchRemove;
  // The records removed by the open batch; the caches hear of them once it
  // has committed.
  std::vector<std::unique_ptr<ZrRecord>> m_batchRemoved;
  // The open batch of batchSaveRecord, from its first save to the closing
  // call.
  std::unique_ptr<ZrVolumeOperation> m_batchSave;
  // The file-group follow-ups of the open batch's saves, posted once it has
  // committed.
  std::vector<std::unique_ptr<ZrTask>> m_batchFollowUps;
};

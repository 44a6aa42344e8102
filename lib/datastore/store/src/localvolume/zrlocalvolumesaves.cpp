// ZrLocalVolumeWrites: record saves. A single save (saveRecord) runs in a write
// scope of its own; batchSaveRecord keeps one scope open from the first save
// of a batch to its closing call; saveRecords saves a run of records of one
// bucket in one scope and one transaction. All of them go through
// saveRecordInOperation, which creates a record or merges it into the stored
// one, stamps change ids and queues the update for the open queries, which
// are told only after the commit.

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "db/zrdatabase.h"
#include "db/zrtxn.h"
#include "dsid/zrdsidmanager.h"
#include "dsobject/zrdatastoreobject.h"
#include "exception/zrexception.h"
#include "filegroup/zrclientconflictresolver.h"
#include "filegroup/zrdiffsyncrequest.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfilegroupfields.h"
#include "filegroup/zrfileinfo.h"
#include "localvolume/zrbucketquota.h"
#include "localvolume/zrlocalvolume.h"
#include "localvolume/zrlocalvolumeaccess.h"
#include "localvolume/zrlocalvolumelock.h"
#include "localvolume/zrlocalvolumequeries.h"
#include "localvolume/zrlocalvolumesearch.h"
#include "localvolume/zrlocalvolumewrites.h"
#include "localvolume/zrpreconflictresolutioncallback.h"
#include "localvolume/zrquerynotification.h"
#include "localvolume/zrqueryresultcache.h"
#include "localvolume/zrtagmanager.h"
#include "localvolume/zrvolumeoperation.h"
#include "log/zrlog.h"
#include "login/zrauthtoken.h"
#include "membershipcache/zrmembershipcache.h"
#include "membershipcache/zrmembershipfiltercache.h"
#include "object/zrobjectmanager.h"
#include "object/zrrecordaccess.h"
#include "record/zrcontigbuf.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "task/zrtask.h"
#include "task/zrtaskgroup.h"
#include "util/zrclock.h"
#include "volume/zrvolumeexception.h"
#include "zrlocalvolumerecordutil.h"

using zrlocalvolume::changeIdOf;
using zrlocalvolume::isDeleted;
using zrlocalvolume::kAclType;
using zrlocalvolume::kCollectionType;
using zrlocalvolume::kDiffSyncRequestType;
using zrlocalvolume::kFileGroupType;
using zrlocalvolume::kPathField;
using zrlocalvolume::pathOf;
using zrlocalvolume::quotaPathOf;
using zrlocalvolume::writeStatusOf;

namespace {

constexpr char kCreatorField[] = "cr";
constexpr char kCreationTimeField[] = "tc";
// Fields that do not make a record dirty: kept on this computer, or
// resolved by hand.
constexpr uint8_t kNotDirtyMask = ZrRecordField::kLocal | ZrRecordField::kManuallyResolved;
// "tc" is kept on this computer.
constexpr uint8_t kCreationTimeFlags = ZrRecordField::kLocal;
// A new record's merged copy takes up to about this many times the buffer
// of the record given (a revision for every field, room in every TOC).
constexpr uint32_t kSavedRoomFactor = 2;
// The vector a folder's files are members of.
constexpr wchar_t kFolderVector[] = L"filefolder";
// How many collections above a moved one the check against a cycle reads
// at most (a folder tree deeper than any the file systems make).
constexpr size_t kMaxMembershipClimb = 4096;

int64_t nowSeconds() { return ZrClock::current().wallMillis() / 1000; }

// The answer of a save: the saved record, or only its path for a stub
// answer.
ZrRecord answerOf(const ZrRecord& saved, uint32_t flags) {
  if ((flags & ZrLocalVolume::kSaveStubAnswer) == 0) return saved;
  ZrRecord stub;
  stub.setObjectType(saved.getObjectType(), true);
  ZrDatastoreObject::writeDsId(stub, pathOf(saved));
  return stub;
}

// The head version of a file group, when it has exactly one.
bool lastKeyOf(const ZrRecord& group, std::wstring& key) { return ZrFileGroup::getSoleHeadRevision(group, key); }

// The bucket whose quota a save at path counts against: the lenient lookup
// of routing code. In a normal text a bucket the grammar check read
// (anything but -1) is what that lookup reads too, so it is not looked up
// again.
int32_t quotaBucketOf(const ZrDsId& path, int32_t parsedBucket) {
  if (parsedBucket != -1 && ZrPath::isNormal(path.getPath(), L'/')) return parsedBucket;
  return ZrDsId::findBucketId(path);
}

// Aborts the scope's transaction; later saves of the scope find none.
void abortTxn(ZrVolumeOperation& scope) {
  // A failed abort leaves nothing to do: the transaction is given up either
  // way, and the failure that led here is what the caller reports.
  if (std::unique_ptr<ZrTxn> txn = scope.releaseTxn()) (void)txn->abort();
}

// Hands a file group's follow-up record to the save hook, later, on the
// server task group.
class ZrFileGroupFollowUpTask : public ZrTask {
 public:
  using Hook = std::function<void(const ZrAuthToken&, ZrLocalVolume&, const ZrRecord&, const std::wstring&)>;
  ZrFileGroupFollowUpTask(Hook hook, const ZrAuthToken& token, ZrLocalVolume& volume,
                          std::unique_ptr<ZrRecord> followUp, std::wstring key)
      : m_hook(std::move(hook)),
        m_token(token),
        m_volume(volume),
        m_followUp(std::move(followUp)),
        m_key(std::move(key)) {}
  void execute() override { m_hook(m_token, m_volume, *m_followUp, m_key); }

 private:
  Hook m_hook;
  ZrAuthToken m_token;
  ZrLocalVolume& m_volume;
  std::unique_ptr<ZrRecord> m_followUp;
  std::wstring m_key;
};

// The follow-ups the saves of an operation queue on this thread, posted
// once the operation is committed and dropped when it is undone (a save
// that is tried again, or a group whose records are then saved one by one,
// queues them again).
thread_local std::vector<std::unique_ptr<ZrTask>>* t_groupFollowUps = nullptr;

class ZrGroupFollowUpScope {
 public:
  explicit ZrGroupFollowUpScope(std::vector<std::unique_ptr<ZrTask>>& sink) : m_previous(t_groupFollowUps) {
    t_groupFollowUps = &sink;
  }
  ~ZrGroupFollowUpScope() { t_groupFollowUps = m_previous; }
  ZrGroupFollowUpScope(const ZrGroupFollowUpScope&) = delete;
  ZrGroupFollowUpScope& operator=(const ZrGroupFollowUpScope&) = delete;

 private:
  std::vector<std::unique_ptr<ZrTask>>* const m_previous;
};

}  // namespace

// ---- Single saves ----

int32_t ZrLocalVolumeWrites::checkBucketWritableForSaveLocked(const ZrAuthToken& token, const ZrRecord& record) {
  // The access cache may read the database: under the read locks.
  ZrLocalVolumeLock guard(m_volume, ZrLocalVolumeLock::Side::kRead, ZrRWPriorityMutex::kHighPriority);
  ZrReaderLock state(m_volume.getStateLock());
  return checkBucketWritableForSave(token, record);
}

int32_t ZrLocalVolumeWrites::saveRecord(const ZrAuthToken& token, ZrRecord& record, uint32_t flags) {
  const ZrDsId path = pathOf(record);
  if (m_volume.refusesUnstorablePath(path)) return QUERY_DISALLOWED;
  for (int attempt = 1; attempt <= ZrLocalVolume::kMaxAttempts; ++attempt) {
    if (attempt > 1) ZR_LOG(m_log, ZR_LOG_INFO, L"re-executing saveRecord due to system error");
    const int32_t status = saveOneRecord(token, record, path, flags);
    if (status != ERROR) return status;
  }
  ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"saveRecord: aborting after " << ZrLocalVolume::kMaxAttempts << L" failed attempts");
  return ERROR;
}

int32_t ZrLocalVolumeWrites::saveOneRecord(const ZrAuthToken& token, ZrRecord& record, const ZrDsId& path,
                                           uint32_t flags) {
  ZR_LOG(m_log, ZR_LOG_DEBUG1,
         L"saveRecord dsId=" << path.getPath() << L" type=" << record.getObjectType().getTypePath()
                             << L" via auth token " << token.toString());
  ZR_LOG(m_log, ZR_LOG_DEBUG3, L"UserId:" << token.getUserId() << L", saveRecord " << &record);
  if (m_volume.isServer()) {
    const int32_t writable = checkBucketWritableForSaveLocked(token, record);
    if (writable != OK) return writable;
  }
  const int32_t parsedBucket = ZrDsId::getBucketId(path.getPath());
  ZrVolumeOperation scope(m_volume, parsedBucket, token, flags, kSaveRecordScopeName,
                          ZrVolumeOperation::kSingleWritePriority);
  if (!m_volume.isOpen() || !m_volume.beginTransaction(scope)) return ERROR;
  std::unique_ptr<ZrRecord> stored;
  std::unique_ptr<ZrRecord> saved;
  const int32_t bucket = quotaBucketOf(path, parsedBucket);
  std::vector<std::unique_ptr<ZrTask>> followUps;
  int32_t status = ERROR;
  {
    ZrGroupFollowUpScope deferred(followUps);
    status = saveRecordInOperation(record, stored, scope, path, bucket, saved, flags);
  }
  if (status == OK) status = impactQuotaForSave(scope, stored.get(), *saved, bucket, false);
  if (status != OK) {
    abortTxn(scope);
    return status;
  }
  if (scope.getTxn()->commit() != DBS_SUCCESS) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"saveRecord: commit failed for " << path.getPath());
    return ERROR;
  }
  keepQuota(scope);
  for (std::unique_ptr<ZrTask>& followUp : followUps) m_volume.getServerTaskGroup()->addTask(std::move(followUp));
  record = answerOf(*saved, flags);
  if ((flags & ZrLocalVolume::kSaveNoNotify) == 0) m_volume.notifyOpenQueries(scope.takeUpdates());
  ZR_LOG(m_log, ZR_LOG_DEBUG3, L"UserId:" << token.getUserId() << L", saveRecord - post " << &record);
  return OK;
}

// ---- Grouped saves ----

int32_t ZrLocalVolumeWrites::saveGroup(const ZrAuthToken& token, std::vector<ZrRecord>& records, uint32_t flags) {
  if (records.empty()) return OK;
  std::vector<ZrDsId> paths;
  paths.reserve(records.size());
  int32_t bucket = 0;
  for (const ZrRecord& record : records) {
    paths.push_back(pathOf(record));
    const ZrDsId& path = paths.back();
    if (m_volume.refusesUnstorablePath(path)) return QUERY_DISALLOWED;
    const int32_t parsed = ZrDsId::getBucketId(path.getPath());
    if (paths.size() == 1) bucket = parsed;
    // One bucket, whose quota the group holds and writes once at the end.
    if (parsed != bucket || quotaBucketOf(path, parsed) != parsed || path == quotaPathOf(parsed)) return ERROR;
    // A collection's save tells the membership cache before its commit:
    // only saves that touch nothing but the transaction are grouped.
    if (loadsAsCollection(record)) return ERROR;
    if (m_volume.isServer()) {
      const int32_t writable = checkBucketWritableForSaveLocked(token, record);
      if (writable != OK) return writable;
    }
  }
  ZR_LOG(m_log, ZR_LOG_DEBUG1, L"saveGroup of " << records.size() << L" records in bucket " << bucket);
  ZrVolumeOperation scope(m_volume, bucket, token, flags, kSaveGroupScopeName, ZrVolumeOperation::kSingleWritePriority);
  if (!m_volume.isOpen() || !m_volume.beginTransaction(scope)) return ERROR;
  std::vector<ZrRecord> answers;
  answers.reserve(records.size());
  std::vector<std::unique_ptr<ZrTask>> followUps;
  ZrGroupFollowUpScope deferred(followUps);
  try {
    for (size_t i = 0; i < records.size(); ++i) {
      std::unique_ptr<ZrRecord> stored;
      std::unique_ptr<ZrRecord> saved;
      int32_t status = saveRecordInOperation(records[i], stored, scope, paths[i], bucket, saved, flags);
      if (status == OK) status = impactQuotaForSave(scope, stored.get(), *saved, bucket, true);
      if (status != OK) {
        abortTxn(scope);
        return status;
      }
      answers.push_back(answerOf(*saved, flags));
    }
    const int32_t flushed = flushQuota(quotaPathOf(bucket), scope);
    if (flushed != OK) {
      abortTxn(scope);
      return flushed;
    }
  } catch (const ZrException& e) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"saveGroup: " << e.text());
    abortTxn(scope);
    return ERROR;
  }
  if (scope.getTxn()->commit() != DBS_SUCCESS) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"saveGroup: commit failed for " << records.size() << L" records");
    return ERROR;
  }
  keepQuota(scope);
  for (std::unique_ptr<ZrTask>& followUp : followUps) m_volume.getServerTaskGroup()->addTask(std::move(followUp));
  records = std::move(answers);
  if ((flags & ZrLocalVolume::kSaveNoNotify) == 0) m_volume.notifyOpenQueries(scope.takeUpdates());
  return OK;
}

// ---- Batch of single saves ----

int32_t ZrLocalVolumeWrites::batchSaveRecord(const ZrAuthToken& token, ZrRecord& record, bool moreToCome,
                                             uint32_t flags) {
  if (!moreToCome) return closeBatchSave(flags);
  const ZrDsId path = pathOf(record);
  if (m_volume.refusesUnstorablePath(path)) return QUERY_DISALLOWED;
  for (int attempt = 1; attempt <= ZrLocalVolume::kMaxAttempts; ++attempt) {
    if (attempt > 1) ZR_LOG(m_log, ZR_LOG_INFO, L"re-executing saveRecord due to system error");
    const int32_t status = saveRecordInBatch(token, record, path, flags);
    // Once the batch's transaction is gone a repetition cannot succeed.
    if (status != ERROR || batchSaveFailed()) return status;
  }
  ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"saveRecord: aborting after " << ZrLocalVolume::kMaxAttempts << L" failed attempts");
  return ERROR;
}

bool ZrLocalVolumeWrites::batchSaveFailed() const { return m_batchSave && m_batchSave->getTxn() == nullptr; }

int32_t ZrLocalVolumeWrites::saveRecordInBatch(const ZrAuthToken& token, ZrRecord& record, const ZrDsId& path,
                                               uint32_t flags) {
  ZR_LOG(m_log, ZR_LOG_DEBUG1,
         L"saveRecord dsId=" << path.getPath() << L" type=" << record.getObjectType().getTypePath()
                             << L" via auth token " << token.toString());
  ZR_LOG(m_log, ZR_LOG_DEBUG3, L"UserId:" << token.getUserId() << L", saveRecord " << &record);
  if (m_volume.isServer()) {
    // An open batch holds the locks already (and the priority mutex is not
    // re-entrant).
    int32_t writable = OK;
    if (m_batchSave) {
      assertStateHeldBy(*m_batchSave);
      writable = checkBucketWritableForSave(token, record);
    } else {
      writable = checkBucketWritableForSaveLocked(token, record);
    }
    if (writable != OK) return writable;
  }
  const int32_t bucket = ZrDsId::getBucketId(path.getPath());
  if (!m_batchSave) {
    auto scope = std::make_unique<ZrVolumeOperation>(m_volume, bucket, token, flags, kBatchSaveScopeName,
                                                     ZrVolumeOperation::kSingleWritePriority);
    assertStateHeldBy(*scope);
    // Without a transaction the scope goes, so that a repetition starts
    // the batch afresh.
    if (!m_volume.isOpen() || !m_volume.beginTransaction(*scope)) return ERROR;
    m_batchSave = std::move(scope);
  }
  ZrVolumeOperation& scope = *m_batchSave;
  assertStateHeldBy(scope);
  if (scope.getTxn() == nullptr) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
               L"saveRecord: batch failed before, not saving " << path.getPath() << L" until it is closed");
    return ERROR;
  }
  if (bucket != scope.getBucket()) {
    // The batch holds the lock and the quota record of its own bucket only.
    ZR_LOG_LOC(
        m_log, ZR_LOG_ERROR,
        L"saveRecord: batch of bucket " << scope.getBucket() << L" given record of another bucket: " << path.getPath());
    abortTxn(scope);
    return ERROR;
  }
  std::unique_ptr<ZrRecord> stored;
  std::unique_ptr<ZrRecord> saved;
  int32_t status = ERROR;
  try {
    const int32_t quotaBucket = quotaBucketOf(path, bucket);
    ZrGroupFollowUpScope deferred(m_batchFollowUps);
    status = saveRecordInOperation(record, stored, scope, path, quotaBucket, saved, flags);
    if (status == OK) status = impactQuotaForSave(scope, stored.get(), *saved, quotaBucket, true);
  } catch (...) {
    abortTxn(scope);
    throw;
  }
  if (status != OK) {
    abortTxn(scope);
    return status;
  }
  record = answerOf(*saved, flags);
  return OK;
}

int32_t ZrLocalVolumeWrites::closeBatchSave(uint32_t flags) {
  if (!m_batchSave) {
    ZR_LOG(m_log, ZR_LOG_DEBUG1, L"Batch save committed before, moreToCome=" << 0);
    return OK;
  }
  // The batch ends with this call whatever its outcome.
  std::unique_ptr<ZrVolumeOperation> scope = std::move(m_batchSave);
  std::vector<std::unique_ptr<ZrTask>> followUps = std::exchange(m_batchFollowUps, {});
  assertStateHeldBy(*scope);
  if (scope->getTxn() == nullptr) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"saveRecord: batch failed before, nothing of it was saved");
    return ERROR;
  }
  if (scope->getQuota() != nullptr) {
    ZR_LOG(m_log, ZR_LOG_DEBUG1, L"saveRecord: flushing buffered quota changes after completing batch");
    const int32_t status = flushQuota(quotaPathOf(scope->getBucket()), *scope);
    if (status != OK) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"saveRecord: Encountered error in flushQuota. Status = " << status);
      return status;
    }
  }
  const ZrDatabaseStatus committed = scope->getTxn()->commit();
  if (committed != DBS_SUCCESS) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
               L"saveRecord: Encountered error in commit. Status = " << static_cast<int32_t>(committed));
    return ERROR;
  }
  keepQuota(*scope);
  for (std::unique_ptr<ZrTask>& followUp : followUps) m_volume.getServerTaskGroup()->addTask(std::move(followUp));
  if ((flags & ZrLocalVolume::kSaveNoNotify) == 0) m_volume.notifyOpenQueries(scope->takeUpdates());
  return OK;
}

// ---- Batch save of a run of records ----

int32_t ZrLocalVolumeWrites::saveRecords(const ZrAuthToken& token, uint32_t bucketId, std::vector<ZrRecord*> records,
                                         uint32_t startIndex, uint32_t maxCount, uint32_t flags,
                                         ZrVolume::SaveFailures* failures, std::wstring* errorText) {
  if (failures != nullptr) failures->clear();
  if (errorText != nullptr) errorText->clear();
  auto fail = [&](int32_t status, const std::wstring& text) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, text);
    if (errorText != nullptr) *errorText = text;
    return status;
  };
  if (m_volume.isServer()) return fail(ERROR, L"batch save operations not supported on server");
  const size_t size = records.size();
  const size_t first = std::min<size_t>(startIndex, size);
  const size_t end = first + std::min<size_t>(maxCount, size - first);
  // Every record of the batch lies in the bucket, checked before any work so
  // that a refused batch uses no change id either.
  std::vector<ZrDsId> paths;
  paths.reserve(end - first);
  for (size_t i = first; i < end; ++i) {
    if (records[i] == nullptr) return fail(ERROR, L"batch contains no record at index " + std::to_wstring(i));
    paths.push_back(pathOf(*records[i]));
    const ZrDsId& path = paths.back();
    if (ZrDsId::findBucketId(path) != static_cast<int32_t>(bucketId)) {
      return fail(ERROR, L"batch contains record from other bucket. target bucket = " + std::to_wstring(bucketId) +
                             L", dsid = " + path.getPath());
    }
  }

  ZrVolumeOperation scope(m_volume, static_cast<int32_t>(bucketId), token, flags, kSaveRecordsScopeName,
                          ZrVolumeOperation::kBatchWritePriority);
  if (m_volume.getDatabase()->maxRecordsPerTransaction() < size) {
    return fail(ERROR, L"insufficient locks");
  }
  if (!m_volume.isOpen() || !m_volume.beginTransaction(scope))
    return fail(ERROR, L"unable to get volume update context");
  // The batch goes on past a record whose write failed and commits the
  // rest: a write that fails half-way (its base row written, a typed row
  // refused) must leave nothing behind.
  scope.getTxn()->keepEachWriteWhole();

  const ZrDsId quotaPath = quotaPathOf(static_cast<int32_t>(bucketId));
  std::vector<ZrRecord> savedVersions;
  savedVersions.reserve(end - first);
  ZrVolume::SaveFailures skipped;
  try {
    for (size_t i = first; i < end; ++i) {
      const ZrRecord& record = *records[i];
      const ZrDsId& path = paths[i - first];
      ZR_LOG(m_log, ZR_LOG_DEBUG1,
             L"saveRecords " << i << L" out of " << size << L" type=" << record.getObjectType().getTypePath()
                             << L" dsId=" << path.getPath() << L" via auth token " << token.toString());
      ZR_LOG(m_log, ZR_LOG_DEBUG3, L"UserId:" << token.getUserId() << L", saveRecords " << &record);
      if (path == quotaPath && scope.getQuota() != nullptr) {
        ZR_LOG(m_log, ZR_LOG_DEBUG1, L"saveRecords: flushing buffered quota changes prior to quota update");
        const int32_t flushed = flushQuota(quotaPath, scope);
        if (flushed != OK) {
          return fail(flushed, L"Encountered error in flushQuota. Status = " + std::to_wstring(flushed));
        }
        scope.releaseQuota();
      }
      std::unique_ptr<ZrRecord> stored;
      std::unique_ptr<ZrRecord> saved;
      // Every path lies in the bucket (checked above).
      const int32_t status =
          saveRecordInOperation(record, stored, scope, path, static_cast<int32_t>(bucketId), saved, flags);
      if (status != OK) {
        ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
                   L"saveRecords: skip record, failed to save " << path.getPath() << L". Status = " << status);
        skipped.push_back(ZrVolume::SaveFailure{path, status});
        savedVersions.push_back(record);
        if ((flags & ZrLocalVolume::kSaveStopAtRefusal) != 0) break;
        continue;
      }
      const int32_t impacted = impactQuotaForSave(scope, stored.get(), *saved, static_cast<int32_t>(bucketId), true);
      if (impacted != OK) {
        return fail(impacted, L"Encountered error in impactQuotaForSave. Status = " + std::to_wstring(impacted));
      }
      savedVersions.push_back(answerOf(*saved, flags));
    }
    if (scope.getQuota() != nullptr) {
      ZR_LOG(m_log, ZR_LOG_DEBUG1, L"saveRecords: flushing buffered quota changes after completing batch");
      const int32_t flushed = flushQuota(quotaPath, scope);
      if (flushed != OK) {
        return fail(flushed, L"Encountered error in flushQuota. Status = " + std::to_wstring(flushed));
      }
    }
  } catch (const ZrException& e) {
    // The scope aborts the transaction: nothing of the batch is kept.
    return fail(ERROR, L"saveRecords failed: " + e.text());
  }
  if (scope.getTxn()->commit() != DBS_SUCCESS) return fail(ERROR, L"Unable to commit changes to database");

  keepQuota(scope);
  m_volume.notifyOpenQueries(scope.takeUpdates());
  // Records past a refusal that ended the run keep what they hold.
  for (size_t i = 0; i < savedVersions.size(); ++i) *records[first + i] = savedVersions[i];
  if (failures != nullptr) *failures = std::move(skipped);
  return OK;
}

// ---- The save inside an operation ----

int32_t ZrLocalVolumeWrites::saveRecordInOperation(const ZrRecord& record, std::unique_ptr<ZrRecord>& stored,
                                                   ZrVolumeOperation& scope, const ZrDsId& path, int32_t bucket,
                                                   std::unique_ptr<ZrRecord>& saved, uint32_t flags) {
  stored.reset();
  saved.reset();
  // The caller's record changes only when the whole save succeeded.
  ZrRecord incoming(record);
  const bool dirty = incoming.hasDirtyField(kNotDirtyMask);
  const Mode mode = modeOf(flags, m_volume.isServer());
  if (isDeleted(incoming)) {
    if (mode == Mode::kSync) {
      ZR_LOG(m_log, ZR_LOG_DEBUG2, L"sync save for already deleted object");
    } else {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"Attempt to save an object marked as deleted: " << &incoming);
    }
    return NOT_FOUND;
  }
  const bool working = path.isWorkingDsId();
  bool isNew = working;
  bool inserted = false;
  if (!isNew) {
    m_volume.validatePath(path);
    // A record that is new is written in one step, without reading the
    // path first; one that is stored takes the usual way.
    inserted = mayInsertWithoutLookup(incoming, mode) && insertNewRecord(scope, record, path, bucket, saved, mode);
    isNew = inserted;
    if (!inserted) {
      const int32_t status = retrieveRecordForUpdage(path, incoming, stored, mode, scope.getTxn(), isNew);
      if (status != OK) return status;
    }
  }
  if (m_volume.isServer()) ZrDatastoreObject::writeChangeId(incoming, m_volume.atomicIncChid(scope.getTxn()));

  int32_t status = OK;
  if (inserted) {
    stored.reset();
  } else if (isNew) {
    stored.reset();
    status = saveNewRecord(scope, incoming, path, working, bucket, saved, mode);
  } else {
    saved = std::make_unique<ZrRecord>(*stored);
    // Noted before the update, which may tell the cache and then fail.
    if (loadsAsCollection(*stored)) scope.noteCachedCollection(path);
    status = updateRecord(scope.getToken(), incoming, *saved, *stored, path, scope.getTxn(), flags, mode);
  }
  if (stored == nullptr && saved != nullptr && loadsAsCollection(*saved)) scope.noteCachedCollection(pathOf(*saved));
  if (status != OK || (flags & ZrLocalVolume::kSaveNoNotify) != 0) return status;
  ZR_LOG(m_log, ZR_LOG_DEBUG3, L"NOTIFY_UPDATE " << pathOf(*saved).getPath());
  const bool localChange = !dirty && (mode == Mode::kClient || mode == Mode::kServer);
  scope.addUpdate(
      std::make_unique<ZrQueryNotification>(ZrLocalVolumeQueries::kKindSaved, localChange, *saved, stored.get()));
  return OK;
}

namespace {

// The versions of a group record still to be filled from another group's
// bytes: version key and source group. Empty for a record that does not
// load (nothing is copied for it either).
std::set<std::pair<std::wstring, std::wstring>> copiesAwaited(const ZrRecord& record) {
  std::set<std::pair<std::wstring, std::wstring>> awaited;
  std::unique_ptr<ZrObject> object;
  try {
    object = ZrObjectManager::instance().createFromRecord(record);
  } catch (const ZrException&) {
    return awaited;
  }
  const auto* group = dynamic_cast<const ZrFileGroup*>(object.get());
  if (group == nullptr) return awaited;
  for (const ZrFileGroup::FileInfoMap* versions : {&group->getGlobalMap(), &group->getLocalMap()}) {
    for (const auto& [key, version] : *versions) {
      if (!version.hasLocalCopy() && !version.getSourceDsId().isEmpty()) {
        awaited.emplace(key, version.getSourceDsId().getPath());
      }
    }
  }
  return awaited;
}

}  // namespace

int32_t ZrLocalVolumeWrites::checkNamedGroups(const ZrAuthToken& token, const ZrRecord& saved, const ZrRecord* stored,
                                              ZrTxn* txn) {
  if (!m_volume.isServer() || token.isSuperUser() || !saved.getObjectType().isA(kFileGroupType)) return OK;
  // Which groups a copy's bytes come from, and which a request patches, are
  // fields the client wrote. The record as it will be stored is looked at,
  // not the client's part of it: a save of one field (a version's local copy
  // cleared, say) can make a copy of a source named before.
  std::set<std::pair<std::wstring, std::wstring>> copies = copiesAwaited(saved);
  ZrDsId target;
  bool newTarget = saved.getObjectType().isA(kDiffSyncRequestType) && ZrDiffSyncRequest::readTarget(saved, target);
  if (stored != nullptr && stored->getObjectType().isA(kFileGroupType)) {
    // A version that awaited the same copy when it was stored was checked
    // then.
    for (const auto& copy : copiesAwaited(*stored)) copies.erase(copy);
    ZrDsId before;
    if (newTarget && ZrDiffSyncRequest::readTarget(*stored, before) && before.getPath() == target.getPath()) {
      newTarget = false;
    }
  }
  std::set<std::wstring> sources;
  for (const auto& copy : copies) sources.insert(copy.second);
  for (const std::wstring& source : sources) {
    if (mayReachGroup(token, ZrDsId(source), ZrLocalVolumeAccess::kRead, txn)) continue;
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
               L"UserId:" << token.getUserId() << L", copy of " << source
                          << L" refused: the source is not a group the user may read");
    return ACCESS_DENIED;
  }
  if (newTarget && !mayReachGroup(token, target, ZrLocalVolumeAccess::kRead | ZrLocalVolumeAccess::kWrite, txn)) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
               L"UserId:" << token.getUserId() << L", differential sync of " << target.getPath()
                          << L" refused: the target is not a group the user may read and write");
    return ACCESS_DENIED;
  }
  return OK;
}

int32_t ZrLocalVolumeWrites::checkAddedMemberships(const ZrAuthToken& token, const ZrRecord& saved,
                                                   const ZrRecord* stored, const ZrDsId& path) {
  const int32_t bucket = ZrDsId::findBucketId(path);
  if (!m_volume.isServer() || token.isSuperUser() || ZrLocalVolumeAccess::isOwner(token, bucket)) return OK;
  // The memberships are fields the client wrote, and the write check looks
  // at any one that grants writing: each membership the save adds must
  // grant it on its own, or a user who may write one folder of the bucket
  // would put a file (the owner's too) into any other.
  ZrMembershipMap now;
  ZrMembershipMap before;
  ZrDatastoreObject::readMemberships(saved, now);
  if (stored != nullptr) ZrDatastoreObject::readMemberships(*stored, before);
  for (const auto& [key, membership] : now) {
    if (membership.isRemoved()) continue;
    // A collection of another bucket (an album of the user's own, say) is
    // not one of the owner's folders.
    if (ZrDsId::findBucketId(membership.getOwner()) != bucket) continue;
    const auto old = before.find(key);
    if (old != before.end() && !old->second.isRemoved() &&
        old->second.getOwner().getPath() == membership.getOwner().getPath()) {
      continue;
    }
    if (membershipGrantsWrite(token, path, membership.getOwner(), membership.getVectorName())) continue;
    // Another vector of a folder the user may write into (its graveyard,
    // say) goes with the folder.
    if (membership.getVectorName() != kFolderVector &&
        membershipGrantsWrite(token, path, membership.getOwner(), kFolderVector)) {
      continue;
    }
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
               L"UserId:" << token.getUserId() << L", save of " << path.getPath() << L" refused: it adds a member to "
                          << membership.getOwner().getPath() << L":" << membership.getVectorName()
                          << L", which the user may not write");
    return ACCESS_DENIED;
  }
  return OK;
}

int32_t ZrLocalVolumeWrites::checkNoMembershipCycle(const ZrRecord& saved, const ZrRecord& stored, const ZrDsId& path,
                                                    ZrTxn* txn) {
  if (!m_volume.isServer() || !saved.getObjectType().isA(kCollectionType)) return OK;
  ZrMembershipMap now;
  ZrMembershipMap before;
  ZrDatastoreObject::readMemberships(saved, now);
  ZrDatastoreObject::readMemberships(stored, before);
  std::vector<ZrDsId> above;
  for (const auto& [key, membership] : now) {
    if (membership.isRemoved()) continue;
    const auto old = before.find(key);
    if (old != before.end() && !old->second.isRemoved() &&
        old->second.getOwner().getPath() == membership.getOwner().getPath()) {
      continue;
    }
    above.push_back(membership.getOwner());
  }
  // Up from each collection joined, through every live membership, each
  // collection read once and at most kMaxMembershipClimb of them.
  std::set<std::wstring> seen;
  while (!above.empty()) {
    const ZrDsId collection = std::move(above.back());
    above.pop_back();
    if (collection.getPath() == path.getPath()) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
                 L"save of " << path.getPath() << L" refused: it would put the collection inside itself");
      return ACCESS_DENIED;
    }
    if (!seen.insert(collection.getPath()).second) continue;
    if (seen.size() > kMaxMembershipClimb) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
                 L"save of " << path.getPath() << L": more than " << kMaxMembershipClimb
                             << L" collections above it; not looked at further");
      return OK;
    }
    std::unique_ptr<ZrRecord> record;
    if (m_volume.getFromDb(collection, record, txn) != OK || isDeleted(*record)) continue;
    ZrMembershipMap parents;
    ZrDatastoreObject::readMemberships(*record, parents);
    for (const auto& [key, membership] : parents) {
      if (!membership.isRemoved()) above.push_back(membership.getOwner());
    }
  }
  return OK;
}

int32_t ZrLocalVolumeWrites::checkKeptAccessFlags(const ZrAuthToken& token, const ZrRecord& saved,
                                                  const ZrRecord* stored, const ZrDsId& path) {
  const int32_t bucket = ZrDsId::findBucketId(path);
  if (!m_volume.isServer() || token.isSuperUser() || ZrLocalVolumeAccess::isOwner(token, bucket)) return OK;
  // The flags are a field the client wrote, and they bind the bucket's
  // owner as well: a user let write one of the owner's folders would
  // otherwise leave records there that the owner can no longer read, write
  // or remove (or that a removal purges instead of keeping a tombstone).
  constexpr uint32_t kOwnersRights = ZrDatastoreObject::kReadAccessFlag | ZrDatastoreObject::kWriteAccessFlag;
  const uint32_t flags = ZrDatastoreObject::readFlags(saved);
  const bool kept =
      stored != nullptr ? flags == ZrDatastoreObject::readFlags(*stored) : (flags & kOwnersRights) == kOwnersRights;
  if (kept) return OK;
  ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
             L"UserId:" << token.getUserId() << L", save of " << path.getPath() << L" refused: access flags " << flags
                        << L" would take the owner's reading or writing of it away");
  return ACCESS_DENIED;
}

bool ZrLocalVolumeWrites::membershipGrantsWrite(const ZrAuthToken& token, const ZrDsId& path, const ZrDsId& collection,
                                                const std::wstring& vector) {
  // A plain object at the path whose one membership is the one asked about.
  ZrDatastoreObject probe;
  probe.setDsId(path);
  probe.addMembership(vector, collection, 0, false);
  return m_volume.getAccess().hasAccess(token, probe.getRecord(), path, ZrLocalVolumeAccess::kWrite,
                                        m_volume.getMembershipCache());
}

bool ZrLocalVolumeWrites::mayReachGroup(const ZrAuthToken& token, const ZrDsId& path, uint32_t requested, ZrTxn* txn) {
  if (!path.isValid()) return false;
  std::unique_ptr<ZrRecord> record;
  if (m_volume.getFromDb(path, record, txn) != OK || !record || isDeleted(*record) ||
      !record->getObjectType().isA(kFileGroupType)) {
    return false;
  }
  // Each right asked for on its own: all of them must be granted.
  for (const uint32_t right : {ZrLocalVolumeAccess::kRead, ZrLocalVolumeAccess::kWrite}) {
    if ((requested & right) != 0 &&
        !m_volume.getAccess().hasAccess(token, *record, path, right, m_volume.getMembershipCache())) {
      return false;
    }
  }
  return true;
}

int32_t ZrLocalVolumeWrites::retrieveRecordForUpdage(const ZrDsId& path, const ZrRecord& record,
                                                     std::unique_ptr<ZrRecord>& stored, Mode mode, ZrTxn* txn,
                                                     bool& isNew) {
  isNew = false;
  std::unique_ptr<ZrRecord> found;
  const int32_t status = m_volume.getFromDb(path, found, txn);
  if (status == NOT_FOUND) {
    isNew = true;
    if (mode == Mode::kClient || mode == Mode::kServer) {
      const ZrRecordField pathField = record.lookupField(kPathField);
      if (!pathField.isValid() || !pathField.isDirty()) {
        if (!m_volume.isServer()) {
          ZR_LOG(m_log, ZR_LOG_DEBUG2, L"attempt to save record not already in database without dirty path");
          return NOT_FOUND;
        }
        ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"attempt to save record not already in database without dirty path");
        return ERROR;
      }
    }
    return OK;
  }
  if (status != OK) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"retrieveRecordForUpdage: getFromDb failed with status " << status);
    return ERROR;
  }
  stored = std::move(found);
  return OK;
}

bool ZrLocalVolumeWrites::mayInsertWithoutLookup(const ZrRecord& record, Mode mode) {
  if (m_volume.isServer() || !m_volume.getDatabase()->insertsWithoutLookup() ||
      m_volume.hasPostConflictResolutionCallbacks() || record.getObjectType().isA(kAclType)) {
    return false;
  }
  switch (mode) {
    case Mode::kClient: {
      // Without a dirty path a record that is not stored is not saved.
      const ZrRecordField pathField = record.lookupField(kPathField);
      return pathField.isValid() && pathField.isDirty();
    }
    case Mode::kStub:
      return true;
    case Mode::kSync:
      // A synchronised record without change id is refused with an error.
      return changeIdOf(record) != 0;
    case Mode::kServer:
      return false;
  }
  return false;
}

bool ZrLocalVolumeWrites::insertNewRecord(ZrVolumeOperation& scope, const ZrRecord& record, const ZrDsId& path,
                                          int32_t bucket, std::unique_ptr<ZrRecord>& saved, Mode mode) {
  // A copy: the usual way starts again from the record given.
  ZrRecord incoming(record);
  int64_t changeId = 0;
  bool existed = true;
  try {
    ZrDsId target = path;
    if (buildNewRecord(scope, incoming, target, false, bucket, saved, mode, NewChid::kTakeReturnable, changeId) == OK) {
      if (m_volume.getDatabase()->insertRecord(path, *saved, scope.getTxn(), existed) != DBS_SUCCESS) existed = true;
    }
  } catch (const ZrException&) {
    // What went wrong was logged where it was thrown; the usual way meets
    // it again and reports it.
    existed = true;
  }
  if (!existed) {
    tellCachesOfSave(path, *saved);
    return true;
  }
  // A gap in the change ids when another took one since: as after any
  // save that fails once it has its id.
  if (changeId != 0) (void)m_volume.giveBackChid(changeId);
  saved.reset();
  return false;
}

int32_t ZrLocalVolumeWrites::saveNewRecord(ZrVolumeOperation& scope, ZrRecord& record, ZrDsId path, bool working,
                                           int32_t bucket, std::unique_ptr<ZrRecord>& saved, Mode mode) {
  const int32_t userId = scope.getToken().getUserId();
  ZrTxn* const txn = scope.getTxn();
  const bool server = m_volume.isServer();
  try {
    int64_t changeId = 0;
    int32_t status = buildNewRecord(scope, record, path, working, bucket, saved, mode, NewChid::kTake, changeId);
    if (status != OK) return status;
    status = writeStatusOf(m_volume.getDatabase()->saveRecord(path, *saved, txn));
    if (status != OK) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
                 L"UserId:" << userId << L", Db Error " << status << L" saving new record at " << path.getPath());
      return status;
    }
    tellCachesOfSave(path, *saved);
    if (server && saved->getObjectType().isA(kCollectionType) &&
        m_volume.updateOrphanChildren(path, true, scope) != OK) {
      return ERROR;
    }
    return OK;
  } catch (const ZrException& e) {
    const std::wstring message = ZR_MSG(L"Exception caught, userId: UserId:" << userId << L",  dsId:" << path.getPath()
                                                                             << L" exception:" << e.text());
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, message);
    throw ZrVolumeException(message);
  }
}

int32_t ZrLocalVolumeWrites::buildNewRecord(ZrVolumeOperation& scope, ZrRecord& record, ZrDsId& path, bool working,
                                            int32_t& bucket, std::unique_ptr<ZrRecord>& saved, Mode mode,
                                            NewChid newChid, int64_t& changeId) {
  changeId = 0;
  const ZrAuthToken& token = scope.getToken();
  const int32_t userId = token.getUserId();
  ZrTxn* const txn = scope.getTxn();
  const bool server = m_volume.isServer();
  ZR_LOG(m_log, ZR_LOG_DEBUG3, L"UserId:" << userId << L", saveNewRecord ");
  uint32_t creator = ZrDatastoreObject::kNoCreator;
  if (ZrRecordAccess::getInt32(record, kCreatorField, creator) != ZrRecordAccess::kFound ||
      creator == ZrDatastoreObject::kNoCreator) {
    ZrDatastoreObject::writeCr(record, static_cast<uint32_t>(server ? userId : m_volume.loggedInUserId()));
  }
  if (server) ZrDatastoreObject::writeCa(record, token.getAgentName());

  if (mode != Mode::kSync) {
    if (mode == Mode::kStub) ZrDatastoreObject::writeRsch(record, ZrDatastoreObject::readRsch(record) + 1);
    // Any other path has passed validatePath, which checks the same.
    if (working && !path.isValid()) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
                 L"UserId:" << userId << L", Attempted to save object with invalid dsid: " << path.getPath());
      return ERROR;
    }
    if (working) {
      ZrDsId unique;
      ZrDsIdManager::instance()->getUniqueDsId(unique, path.getBucketId(), m_volume.getVolumeIdUnderStateLock(),
                                               static_cast<uint32_t>(m_volume.atomicIncChid(txn)));
      if (!unique.isValid()) {
        ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"UserId:" << userId << L", Internal error: invalid dsid " << unique.getPath());
        return ERROR;
      }
      path = unique;
      bucket = ZrDsId::findBucketId(path);
      ZrDatastoreObject::writeDsId(record, path);
    }
  } else if (path.getPath().empty() || changeIdOf(record) == 0) {
    ZR_LOG_LOC(
        m_log, ZR_LOG_ERROR,
        L"UserId:" << userId << L", Attempted to sync object with uninitialized dsid or chid: " << path.getPath());
    return ERROR;
  }

  if (!m_volume.getAccess().hasAccess(token, record, path, bucket, ZrLocalVolumeAccess::kWrite,
                                      m_volume.getMembershipCache())) {
    return ACCESS_DENIED;
  }
  if (record.getObjectType().isA(kAclType)) ZrLocalVolumeAccess::stampAclUpdates(record, nullptr);

  saved = std::make_unique<ZrRecord>();
  // Room for the merged copy of the record and the fields stamped below,
  // so that it is not moved as it grows.
  if (record.isBound()) saved->buffer()->reserve(kSavedRoomFactor * record.buffer()->size());
  if (newChid == NewChid::kTake) {
    mergeInto(record, *saved, mode);
    if (!server) ZrDatastoreObject::writeClch(*saved, m_volume.atomicIncChid(txn));
  } else {
    bool refused = false;
    mergeInto(record, *saved, mode, refused);
    if (refused) return ERROR;
    if (!server) {
      changeId = m_volume.takeChidWithinBlock();
      if (changeId == 0) return ERROR;
      ZrDatastoreObject::writeClch(*saved, changeId);
    }
  }
  if (const int32_t sources = checkNamedGroups(token, *saved, nullptr, txn); sources != OK) return sources;
  if (const int32_t added = checkAddedMemberships(token, *saved, nullptr, path); added != OK) return added;
  if (const int32_t flags = checkKeptAccessFlags(token, *saved, nullptr, path); flags != OK) return flags;
  if (saved->getObjectType().isA(kFileGroupType)) {
    if (server) {
      // A new group has no stored head: every head is new, and the highest
      // counter wins; nothing is branched off.
      resolveFileGroup(token, *saved, ZrRecord(), path);
    } else {
      std::wstring lastKey;
      if (lastKeyOf(*saved, lastKey)) {
        ZR_LOG(m_log, ZR_LOG_DEBUG2, L"Setting last key for " << path.getPath() << L" to " << lastKey);
        ZrRecordAccess::setString(*saved, zr_filegroup::kLastKey, lastKey, zr_filegroup::kLastKeyFlags);
      }
    }
  }
  applyPostConflictResolutionCallbacks(*saved, token, true);
  if (server) {
    if (checkOrphansOfAllMemberships(path, *saved, txn) != OK) return ERROR;
    applyTags(*saved);
  }
  ZrDatastoreObject::writeFs(*saved, saved->isInSync());
  ZrRecordAccess::setInt64(*saved, kCreationTimeField, nowSeconds(), kCreationTimeFlags);
  return OK;
}

int32_t ZrLocalVolumeWrites::updateRecord(const ZrAuthToken& token, ZrRecord& incoming, ZrRecord& saved,
                                          const ZrRecord& stored, const ZrDsId& path, ZrTxn* txn, uint32_t flags,
                                          Mode mode) {
  try {
    return updateRecordSteps(token, incoming, saved, stored, path, txn, flags, mode);
  } catch (const ZrException& e) {
    const std::wstring message =
        ZR_MSG(L"Exception caught, userID: UserId:" << token.getUserId() << L",  dsId:" << path.getPath()
                                                    << L" exception:" << e.text());
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, message);
    throw ZrVolumeException(message);
  }
}

int32_t ZrLocalVolumeWrites::updateRecordSteps(const ZrAuthToken& token, ZrRecord& incoming, ZrRecord& saved,
                                               const ZrRecord& stored, const ZrDsId& path, ZrTxn* txn, uint32_t flags,
                                               Mode mode) {
  const int32_t userId = token.getUserId();
  const ZrRecord untouched(stored);
  const bool server = m_volume.isServer();
  if (!m_volume.getAccess().hasAccess(token, stored, ZrLocalVolumeAccess::kWrite, m_volume.getMembershipCache()))
    return ACCESS_DENIED;
  if (isDeleted(stored)) {
    if ((flags & ZrLocalVolume::kSaveSynchronised) != 0) {
      ZR_LOG(m_log, ZR_LOG_DEBUG2, L"UserId:" << userId << L", sync save for already deleted object");
    } else {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
                 L"UserId:" << userId << L", Attempt to modify deleted object: " << path.getPath());
    }
    return NOT_FOUND;
  }
  if (incoming.getObjectType().getTypePath() != stored.getObjectType().getTypePath()) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
               L"Attempt to change type of object " << path.getPath() << L" from "
                                                    << stored.getObjectType().getTypePath() << L" to "
                                                    << incoming.getObjectType().getTypePath());
    return ERROR;
  }
  if (incoming.getObjectType().isA(kAclType)) ZrLocalVolumeAccess::stampAclUpdates(incoming, &stored);
  if ((flags & (ZrLocalVolume::kSaveStubAnswer | ZrLocalVolume::kSaveSynchronised)) == 0) {
    const int64_t revision = ZrDatastoreObject::readRsch(stored) + 1;
    ZrDatastoreObject::writeRsch(incoming, revision);
    ZrDatastoreObject::writeRsch(saved, revision);
  }
  const int64_t storedChangeId = changeIdOf(stored);
  for (ZrPreConflictResolutionCallback* callback : m_volume.getFileFilterCallbacks(incoming.getObjectType())) {
    callback->beforeResolution(incoming, &saved, token);
  }
  mergeInto(incoming, saved, mode);
  if (const int32_t sources = checkNamedGroups(token, saved, &untouched, txn); sources != OK) return sources;
  if (const int32_t added = checkAddedMemberships(token, saved, &untouched, path); added != OK) return added;
  if (const int32_t cycle = checkNoMembershipCycle(saved, untouched, path, txn); cycle != OK) return cycle;
  if (const int32_t flags = checkKeptAccessFlags(token, saved, &untouched, path); flags != OK) return flags;
  const int64_t mergedChangeId = changeIdOf(saved);
  if (mergedChangeId < storedChangeId && mergedChangeId != 0) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
               L"UserId:" << userId << L", Chid decreased after conflict resolution: " << path.getPath());
    return ERROR;
  }

  if (server) {
    std::vector<std::wstring> removed;
    std::vector<std::wstring> added;
    diffMemberships(saved, untouched, removed, added);
    if (!removed.empty()) markListedMembershipsRemoved(removed, saved);
    if (!added.empty()) {
      markMembershipsAdded(added, saved);
      const int32_t status = checkOrphansOfAddedMemberships(path, added, saved, txn);
      if (status != OK) return status;
    }
    applyTags(saved);
  }
  if (saved.getObjectType().isA(kFileGroupType)) {
    if (server) {
      resolveFileGroup(token, saved, untouched, path);
    } else {
      resolveClientConflicts(saved);
    }
  }
  if (!server) ZrDatastoreObject::writeClch(saved, m_volume.atomicIncChid(txn));
  applyPostConflictResolutionCallbacks(saved, token, false);
  ZrDatastoreObject::writeFs(saved, saved.isInSync());

  const ZrDatabaseStatus written = m_volume.getDatabase()->updateRecord(path, &untouched, saved, txn);
  if (written != DBS_SUCCESS) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
               L"Db Error " << static_cast<int32_t>(written) << L" updating record at path " << path.getPath());
    return writeStatusOf(written);
  }
  tellCachesOfSave(path, saved);
  return OK;
}

void ZrLocalVolumeWrites::resolveFileGroup(const ZrAuthToken& token, ZrRecord& saved, const ZrRecord& stored,
                                           const ZrDsId& path) {
  // Resolved on a copy, whose changes the merge carries back; "last_key" is
  // a local field no merge carries, so it is copied.
  ZrRecord working(saved);
  ZrRecord branch;
  std::wstring key;
  if (ZrFileGroup::resolveConflicts(working, stored, branch, key)) {
    if (m_serverSaveHooks.saveFileGroupFollowUp && m_volume.getServerTaskGroup()) {
      auto followUp = std::make_unique<ZrFileGroupFollowUpTask>(m_serverSaveHooks.saveFileGroupFollowUp, token,
                                                                m_volume, std::make_unique<ZrRecord>(branch), key);
      if (t_groupFollowUps != nullptr) {
        t_groupFollowUps->push_back(std::move(followUp));
      } else {
        m_volume.getServerTaskGroup()->addTask(std::move(followUp));
      }
    } else {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
                 L"No conflict copy of " << path.getPath() << L":" << key << L" is saved on this volume");
    }
  }
  if (working.hasDirtyField(0)) mergeInto(working, saved, Mode::kServer);
  std::wstring lastKey;
  if (ZrFileGroup::readLastKey(working, lastKey)) {
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"Setting last key for " << path.getPath() << L" to " << lastKey);
    ZrRecordAccess::setString(saved, zr_filegroup::kLastKey, lastKey, zr_filegroup::kLastKeyFlags);
  }
}

// ---- Memberships, tags and helpers ----

void ZrLocalVolumeWrites::diffMemberships(const ZrRecord& newRecord, const ZrRecord& oldRecord,
                                          std::vector<std::wstring>& removed, std::vector<std::wstring>& added) {
  ZrMembershipMap now;
  ZrMembershipMap before;
  ZrDatastoreObject::readMemberships(newRecord, now);
  ZrDatastoreObject::readMemberships(oldRecord, before);
  for (const auto& [key, membership] : now) {
    const auto old = before.find(key);
    const bool known = old != before.end();
    if (membership.isRemoved() && (!known || membership.getRemovalChangeId() == 0)) removed.push_back(key);
    if (!known) {
      added.push_back(key);
    } else if (!membership.isRemoved() && (membership.getOwner().getPath() != old->second.getOwner().getPath() ||
                                           membership.isRemoved() != old->second.isRemoved())) {
      added.push_back(key);
    }
  }
}

void ZrLocalVolumeWrites::markListedMembershipsRemoved(const std::vector<std::wstring>& keys, ZrRecord& record) {
  ZrRecord copy(record);
  ZrMembershipMap map;
  ZrDatastoreObject::readMemberships(copy, map);
  const int64_t changeId = changeIdOf(record);
  for (const std::wstring& key : keys) {
    const auto it = map.find(key);
    if (it == map.end()) continue;
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"Marking removed membership " << key << L" with changeId " << changeId);
    it->second.setRemovalChangeId(changeId);
    it->second.setOrphan(false);
  }
  ZrDatastoreObject::writeMemberships(copy, map);
  mergeInto(copy, record, Mode::kServer);
}

void ZrLocalVolumeWrites::markMembershipsAdded(const std::vector<std::wstring>& keys, ZrRecord& record) {
  ZrRecord copy(record);
  ZrMembershipMap map;
  ZrDatastoreObject::readMemberships(copy, map);
  const int64_t changeId = changeIdOf(record);
  bool changed = false;
  for (const std::wstring& key : keys) {
    const auto it = map.find(key);
    if (it == map.end() || it->second.isRemoved()) continue;
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"Marking added membership " << key << L" with changeId " << changeId);
    it->second.setAdditionChangeId(changeId);
    it->second.setAdditionTime(nowSeconds());
    changed = true;
  }
  if (!changed) return;
  ZrDatastoreObject::writeMemberships(copy, map);
  mergeInto(copy, record, Mode::kServer);
}

void ZrLocalVolumeWrites::applyTags(ZrRecord& record) {
  ZrRecord tagged(record);
  bool changed = false;
  try {
    changed = ZrTagManager::instance().tagRecord(tagged);
  } catch (const ZrException&) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"exception caught generating tags for " << pathOf(record).getPath());
    return;
  }
  if (!changed) return;
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"applied tags to " << pathOf(record).getPath());
  mergeInto(tagged, record, Mode::kServer);
}

void ZrLocalVolumeWrites::applyPostConflictResolutionCallbacks(ZrRecord& saved, const ZrAuthToken& token, bool isNew) {
  if (!m_volume.hasPostConflictResolutionCallbacks()) return;
  // The callbacks change a copy, whose changes are merged back. The copy
  // goes before saved is written again, which would otherwise copy the
  // buffer they share.
  ZrRecord calledBack(saved);
  if (m_volume.runPostConflictResolutionCallbacks(calledBack, token, isNew)) mergeInto(calledBack, saved);
}

void ZrLocalVolumeWrites::tellCachesOfSave(const ZrDsId& path, const ZrRecord& saved) {
  if (ZrQueryResultCache* cache = m_volume.getQueryResultCache()) cache->invalidate(path);
  // The membership cache keeps collections only: other records are not
  // made into objects for it.
  if (!loadsAsCollection(saved)) return;
  try {
    if (std::unique_ptr<ZrDatastoreObject> object = ZrDatastoreObject::createFromRecord(&saved)) {
      m_volume.getMembershipCache().onRecordSaved(*object);
      m_volume.getSearch().getFilterCache().onCollectionChanged(*object);
    }
  } catch (const ZrException& e) {
    // The record is stored; only the cache misses it and reads it again.
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"membership cache not told of " << path.getPath() << L": " << e.text());
  }
}

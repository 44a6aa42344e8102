// ZrLocalVolumeWrites: removals. A removal turns the record into a
// tombstone (or purges it) in a write scope of its own; batchRemoveRecord
// keeps one scope open from the first removal of a batch to its closing
// call. A server attributes the deletion to the caller's agent and marks
// the record's memberships removed.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "db/zrdatabase.h"
#include "db/zrtxn.h"
#include "dsid/zrdsidmanager.h"
#include "dsobject/zrdatastoreobject.h"
#include "exception/zrexception.h"
#include "localvolume/zrbucketquota.h"
#include "localvolume/zrlocalvolume.h"
#include "localvolume/zrlocalvolumeaccess.h"
#include "localvolume/zrlocalvolumequeries.h"
#include "localvolume/zrlocalvolumesearch.h"
#include "localvolume/zrlocalvolumewrites.h"
#include "localvolume/zrquerynotification.h"
#include "localvolume/zrqueryresultcache.h"
#include "localvolume/zrvolumeoperation.h"
#include "log/zrlog.h"
#include "login/zrauthtoken.h"
#include "membershipcache/zrmembershipcache.h"
#include "membershipcache/zrmembershipfiltercache.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "volume/zrvolumeexception.h"
#include "zrlocalvolumerecordutil.h"

using zrlocalvolume::changeIdOf;
using zrlocalvolume::isDeleted;
using zrlocalvolume::kCollectionType;
using zrlocalvolume::kInSyncField;
using zrlocalvolume::pathOf;
using zrlocalvolume::quotaPathOf;
using zrlocalvolume::readBool;
using zrlocalvolume::writeStatusOf;

namespace {

// Records whose access flags are exactly this are never kept as tombstones.
constexpr uint32_t kAlwaysPurgedFlags = 12;
// The caller's deletion flags on a tombstone.
constexpr char kDeletionFlagsField[] = "df";

// Deletion attribution: the vector name's prefix, the host-info prefix that
// names a user rather than a DsId, and the vector path of an unknown user.
constexpr wchar_t kDeletedByPrefix[] = L"deleted_by_";
constexpr wchar_t kUserHostInfoPrefix[] = L"/zr/";
constexpr wchar_t kUnknownDeleterPath[] = L"/zr/9";

// Whether one field holds the value its master revision holds (fields that
// are not synchronised count as in sync).
bool fieldInSync(const ZrRecord& record, const char* name) {
  const ZrRecordField field = record.lookupField(name);
  if (!field.isValid()) return false;
  constexpr uint8_t kNotSynced =
      ZrRecordField::kLocal | ZrRecordField::kManuallyResolved | ZrRecordField::kNotPersisted;
  if ((field.getFlags() & kNotSynced) != 0) return true;
  const ZrFieldRevision revision = field.getRevision();
  return revision.masterVolume == revision.currentVolume && revision.masterNumber == revision.currentNumber;
}

// The answer of a removal with the stub flag: the path alone.
std::unique_ptr<ZrRecord> stubOf(const ZrRecord& record, const ZrDsId& path) {
  auto stub = std::make_unique<ZrRecord>();
  stub->setObjectType(record.getObjectType(), true);
  ZrDatastoreObject::writeDsId(*stub, path);
  return stub;
}

}  // namespace

// What removeInScope leaves for its caller.
struct ZrLocalVolumeWrites::RemovalOutcome {
  // The removal ended before it changed anything: a single removal commits
  // its empty transaction, a batch leaves its transaction alone.
  bool endedEarly = true;
  bool notify = true;
  Mode mode = Mode::kClient;
  // The record as removed (the tombstone, or the purged record).
  std::unique_ptr<ZrRecord> tombstone;
};

// ---- Single removals ----

int32_t ZrLocalVolumeWrites::removeRecord(const ZrAuthToken& token, const ZrDsId& path, uint32_t flags,
                                          uint32_t deletionFlags, std::unique_ptr<ZrRecord>& answer) {
  if (m_volume.refusesUnstorablePath(path)) return QUERY_DISALLOWED;
  for (int attempt = 1; attempt <= ZrLocalVolume::kMaxAttempts; ++attempt) {
    if (attempt > 1)
      ZR_LOG(m_log, ZR_LOG_INFO, L"re-executing removeRecord at " << path.getPath() << L" due to system error");
    answer.reset();
    const int32_t status = removeRecordOnce(token, path, flags, deletionFlags, answer);
    if (status != ERROR) return status;
  }
  answer.reset();
  ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
             L"removeRecord: aborting after " << ZrLocalVolume::kMaxAttempts << L" failed attempts");
  return ERROR;
}

int32_t ZrLocalVolumeWrites::removeRecordOnce(const ZrAuthToken& token, const ZrDsId& path, uint32_t flags,
                                              uint32_t deletionFlags, std::unique_ptr<ZrRecord>& answer) {
  ZR_LOG(m_log, ZR_LOG_DEBUG1, L"removeObject " << path.getPath());
  ZR_LOG(m_log, ZR_LOG_DEBUG1, L"removeRecord path=" << path.getPath() << L" via auth token " << token.toString());
  ZrVolumeOperation scope(m_volume, ZrDsId::findBucketId(path), token, flags, kRemoveScopeName,
                          ZrVolumeOperation::kSingleWritePriority);
  m_volume.validatePath(path);
  if (!m_volume.isOpen() || !m_volume.beginTransaction(scope)) return ERROR;
  RemovalOutcome outcome;
  int32_t status = ERROR;
  try {
    status = removeInScope(scope, token, path, flags, deletionFlags, false, outcome);
    if (outcome.endedEarly) {
      // Nothing was written: the empty transaction is committed.
      const ZrDatabaseStatus committed = scope.getTxn()->commit();
      if (committed != DBS_SUCCESS) {
        ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
                   L"commit failed after removeRecord at " << path.getPath() << L" ended with status " << status);
        return ERROR;
      }
      return status;
    }
    // A failure leaves the transaction to the scope, which aborts it.
    if (status != OK) return status;
    if (scope.getTxn()->commit() != DBS_SUCCESS) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"commit failed for removeRecord at " << path.getPath());
      return ERROR;
    }
    keepQuota(scope);
  } catch (const ZrVolumeException&) {
    throw;
  } catch (const ZrException& e) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"removeRecord at " << path.getPath() << L" failed: " << e.text());
    return ERROR;
  }
  forgetRemovedRecord(*outcome.tombstone);
  if (outcome.notify) {
    scope.addUpdate(
        std::make_unique<ZrQueryNotification>(ZrLocalVolumeQueries::kKindRemoved, false, *outcome.tombstone, nullptr));
    m_volume.notifyOpenQueries(scope.takeUpdates());
  }
  answer = outcome.mode == Mode::kStub ? stubOf(*outcome.tombstone, path) : std::move(outcome.tombstone);
  return OK;
}

int32_t ZrLocalVolumeWrites::removeInScope(ZrVolumeOperation& scope, const ZrAuthToken& token, const ZrDsId& path,
                                           uint32_t flags, uint32_t deletionFlags, bool inBatch,
                                           RemovalOutcome& outcome) {
  ZrTxn* const txn = scope.getTxn();
  outcome.endedEarly = true;
  const bool server = m_volume.isServer();
  outcome.mode = modeOf(flags, server);
  outcome.notify = (flags & ZrLocalVolume::kSaveNoNotify) == 0;
  bool adjust = true;
  bool save = true;
  bool purge = (flags & ZrLocalVolume::kRemovePurge) != 0;

  std::unique_ptr<ZrRecord> record;
  const int32_t found = m_volume.getFromDb(path, record, txn);
  if (found != OK) return found;
  ZrRecord unchanged(*record);
  if (server) {
    const int32_t writable = checkBucketWritableForRemove(token, path, *record);
    if (writable != OK) return writable;
  }
  if (!m_volume.getAccess().hasAccess(token, *record, ZrLocalVolumeAccess::kWrite, m_volume.getMembershipCache())) {
    return ACCESS_DENIED;
  }

  if (isDeleted(*record)) {
    if (!purge) {
      // A synchronised removal of a tombstone not yet in sync stores it
      // again as in sync; anything else finds nothing to remove.
      if (outcome.mode != Mode::kSync || readBool(*record, kInSyncField, false)) return NOT_FOUND;
      adjust = false;
      outcome.notify = false;
    } else {
      save = false;
      adjust = false;
      outcome.notify = false;
    }
  } else {
    ZrDatastoreObject::setDeleted(*record);
    if (deletionFlags != 0)
      ZrRecordAccess::setInt32(*record, kDeletionFlagsField, deletionFlags, ZrRecordAccess::kKeepFlags);
    outcome.endedEarly = false;
    if (server) {
      ZrDatastoreObject::writeChangeId(*record, m_volume.atomicIncChid(txn));
      addDeletionInfo(token, *record);
      markMembershipsRemoved(*record);
    }
  }
  outcome.endedEarly = false;
  if (ZrDatastoreObject::readFlags(*record) == kAlwaysPurgedFlags) purge = true;

  const std::wstring user = L"UserId:" + std::to_wstring(token.getUserId()) + L", ";
  int32_t result = OK;
  if (purge) {
    save = false;
    const ZrDatabaseStatus removed = m_volume.getDatabase()->remove(path, txn);
    if (removed != DBS_SUCCESS) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
                 user << L"Db Error " << static_cast<int32_t>(removed) << L" removing record at " << path.getPath());
      result = writeStatusOf(removed);
    }
  }
  if (save) {
    const int64_t before = changeIdOf(unchanged);
    mergeInto(*record, unchanged, outcome.mode);
    const int64_t after = changeIdOf(unchanged);
    if (after < before && after != 0) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR, user << L"Chid decreased after conflict resolution: " << path.getPath());
      return ERROR;
    }
    if (!server) ZrDatastoreObject::writeClch(*record, m_volume.atomicIncChid(txn));
    const bool inSync = outcome.mode == Mode::kSync || fieldInSync(unchanged, zrlocalvolume::kDeletedField);
    ZrDatastoreObject::writeFs(*record, inSync);
    ZrDatastoreObject::writeFs(unchanged, inSync);
    const ZrDatabaseStatus saved = m_volume.getDatabase()->saveRecord(path, *record, txn);
    if (saved != DBS_SUCCESS) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
                 user << L"Db Error " << static_cast<int32_t>(saved) << L" saving tombstone at " << path.getPath());
    }
    result = writeStatusOf(saved);
  }
  if (result == OK && server && record->getObjectType().isA(kCollectionType)) {
    if (m_volume.updateOrphanChildren(path, false, scope) != OK) return ERROR;
  }
  if (result != OK) return result;

  if (adjust) {
    int32_t resourceKey = 0;
    int64_t usage = 0;
    computeQuotaUsage(*record, resourceKey, usage);
    if (usage > 0) {
      ZR_LOG(m_log, inBatch ? ZR_LOG_DEBUG1 : ZR_LOG_DEBUG2,
             user << L"removeObject: decrementing quota usage by " << usage);
      if (adjustQuota(scope, resourceKey, ZrDsId::findBucketId(path), -usage, inBatch) != OK) return ERROR;
    }
  }
  outcome.tombstone = std::move(record);
  return OK;
}

void ZrLocalVolumeWrites::forgetRemovedRecord(const ZrRecord& tombstone) {
  try {
    // The membership cache keeps collections only.
    std::unique_ptr<ZrDatastoreObject> object =
        loadsAsCollection(tombstone) ? ZrDatastoreObject::createFromRecord(&tombstone) : nullptr;
    if (object) {
      m_volume.getMembershipCache().onRecordRemoved(*object);
      m_volume.getSearch().getFilterCache().onCollectionChanged(*object);
    }
  } catch (const ZrException& e) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"membership cache not told of a removal: " << e.text());
  }
  if (ZrQueryResultCache* cache = m_volume.getQueryResultCache()) cache->invalidate(pathOf(tombstone));
}

// ---- Batch removal ----

int32_t ZrLocalVolumeWrites::batchRemoveRecord(const ZrAuthToken& token, const ZrDsId& path, bool moreToCome,
                                               uint32_t flags, uint32_t deletionFlags) {
  if (!moreToCome) return closeRemoveBatch(path, flags);
  ZR_LOG(m_log, ZR_LOG_DEBUG1, L"removeRecord path=" << path.getPath() << L" moreToCome=" << 1);
  if (m_volume.refusesUnstorablePath(path)) return QUERY_DISALLOWED;
  m_volume.validatePath(path);
  if (m_batchRemove) {
    if (m_batchRemove->getTxn() == nullptr) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
                 L"removeRecord at " << path.getPath() << L" refused: the batch was aborted by an earlier failure");
      return ERROR;
    }
    const int32_t bucket = ZrDsId::findBucketId(path);
    if (bucket != m_batchRemove->getBucket()) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
                 L"removeRecord at " << path.getPath() << L" refused: the batch covers bucket "
                                     << m_batchRemove->getBucket() << L", not " << bucket);
      return ERROR;
    }
  }
  for (int attempt = 1; attempt <= ZrLocalVolume::kMaxAttempts; ++attempt) {
    if (attempt > 1)
      ZR_LOG(m_log, ZR_LOG_INFO, L"re-executing removeRecord at " << path.getPath() << L" due to system error");
    const int32_t status = batchRemoveOnce(token, path, flags, deletionFlags);
    if (status != ERROR) return status;
    if (m_batchRemove && m_batchRemove->getTxn() == nullptr) {
      // The batch is lost; another attempt cannot bring it back.
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"removeRecord at " << path.getPath() << L" aborted the batch");
      return ERROR;
    }
  }
  ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
             L"removeRecord: aborting after " << ZrLocalVolume::kMaxAttempts << L" failed attempts");
  return ERROR;
}

int32_t ZrLocalVolumeWrites::batchRemoveOnce(const ZrAuthToken& token, const ZrDsId& path, uint32_t flags,
                                             uint32_t deletionFlags) {
  ZR_LOG(m_log, ZR_LOG_DEBUG1, L"removeObject " << path.getPath());
  if (!m_batchRemove) {
    m_batchRemove = std::make_unique<ZrVolumeOperation>(m_volume, ZrDsId::findBucketId(path), token, flags,
                                                        kRemoveScopeName, ZrVolumeOperation::kSingleWritePriority);
    assertStateHeldBy(*m_batchRemove);
    if (!m_volume.isOpen() || !m_volume.beginTransaction(*m_batchRemove)) {
      m_batchRemove.reset();
      return ERROR;
    }
  }
  assertStateHeldBy(*m_batchRemove);
  RemovalOutcome outcome;
  int32_t status = ERROR;
  try {
    status = removeInScope(*m_batchRemove, token, path, flags, deletionFlags, true, outcome);
  } catch (const ZrVolumeException&) {
    if (!outcome.endedEarly) abortRemoveBatch();
    throw;
  } catch (const ZrException& e) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"removeRecord at " << path.getPath() << L" failed: " << e.text());
    if (!outcome.endedEarly) abortRemoveBatch();
    return ERROR;
  }
  // An early end changed nothing: the earlier removals stay as they are.
  if (outcome.endedEarly) return status;
  if (status != OK) {
    abortRemoveBatch();
    return status;
  }
  if (outcome.notify) {
    m_batchRemove->addUpdate(
        std::make_unique<ZrQueryNotification>(ZrLocalVolumeQueries::kKindRemoved, false, *outcome.tombstone, nullptr));
  }
  m_batchRemoved.push_back(std::move(outcome.tombstone));
  return OK;
}

void ZrLocalVolumeWrites::abortRemoveBatch() {
  // Freeing the uncommitted transaction aborts it.
  m_batchRemove->setTxn(nullptr);
  m_batchRemove->takeUpdates();
  m_batchRemove->releaseQuota();
  m_batchRemoved.clear();
}

int32_t ZrLocalVolumeWrites::closeRemoveBatch(const ZrDsId& path, uint32_t flags) {
  if (!m_batchRemove) {
    ZR_LOG(m_log, ZR_LOG_DEBUG1, L"Batch remove committed before, path=" << path.getPath() << L" moreToCome=" << 0);
    return OK;
  }
  // The closing call ends the batch whatever happens: its locks go with it.
  std::unique_ptr<ZrVolumeOperation> batch = std::move(m_batchRemove);
  assertStateHeldBy(*batch);
  std::vector<std::unique_ptr<ZrRecord>> removed = std::move(m_batchRemoved);
  m_batchRemoved.clear();
  if (batch->getTxn() == nullptr) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"Encountered error in commit. Status = " << ERROR);
    return ERROR;
  }
  try {
    if (batch->getQuota() != nullptr) {
      ZR_LOG(m_log, ZR_LOG_DEBUG1, L"saveRecords: flushing buffered quota changes after completing batch");
      const int32_t flushed = flushQuota(quotaPathOf(batch->getBucket()), *batch);
      if (flushed != OK) {
        ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"Encountered error in flushQuota. Status = " << flushed);
        return flushed;
      }
    }
    const ZrDatabaseStatus committed = batch->getTxn()->commit();
    if (committed != DBS_SUCCESS) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"Encountered error in commit. Status = " << static_cast<int32_t>(committed));
      return ERROR;
    }
  } catch (const ZrException& e) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"Encountered error in commit: " << e.text());
    return ERROR;
  }
  keepQuota(*batch);
  for (const std::unique_ptr<ZrRecord>& tombstone : removed) forgetRemovedRecord(*tombstone);
  if ((flags & ZrLocalVolume::kSaveNoNotify) == 0) m_volume.notifyOpenQueries(batch->takeUpdates());
  batch.reset();
  ZR_LOG(m_log, ZR_LOG_INFO, L"Done batch remove, path=" << path.getPath() << L" moreToCome=" << 0);
  return OK;
}

// ---- Deletion attribution and memberships ----

void ZrLocalVolumeWrites::addDeletionInfo(const ZrAuthToken& token, ZrRecord& record) {
  const std::wstring vectorName = kDeletedByPrefix + token.getAgentName();
  const std::wstring& hostInfo = token.getAgentHostInfo();
  ZrDsId vectorPath;
  if (hostInfo.rfind(kUserHostInfoPrefix, 0) == 0) {
    const int32_t userId = token.getUserId();
    if (userId != -1 && userId != 0) {
      ZrDsIdManager::instance()->getWorkingDsId(vectorPath, userId);
    } else {
      vectorPath = ZrDsId(kUnknownDeleterPath);
    }
  } else {
    vectorPath = ZrDsId(hostInfo);
  }
  // One deletion record per agent: the membership is keyed by its name.
  ZrRefVectorMembership membership(vectorPath, vectorName, 0);
  membership.setSingleEntry(true);
  const std::wstring path = pathOf(record).getPath();
  if (ZrDatastoreObject::addMembershipToRecord(record, membership)) {
    ZR_LOG(m_log, ZR_LOG_DEBUG2,
           path << L" added deletion info: " << L"vn=" << vectorName << L" vp=" << vectorPath.getPath());
  } else {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
               path << L" already has deletion info and cannot add another: " << L"vn=" << vectorName << L" vp="
                    << vectorPath.getPath());
  }
}

void ZrLocalVolumeWrites::markMembershipsRemoved(ZrRecord& record) {
  ZrMembershipMap memberships;
  // A missing or damaged map is left as it is.
  if (ZrDatastoreObject::readMemberships(record, memberships) != ZrRecordAccess::kFound) return;
  const int64_t changeId = changeIdOf(record);
  bool changed = false;
  for (auto& [key, membership] : memberships) {
    if (membership.isRemoved()) continue;
    membership.setRemoved(true);
    membership.setRemovalChangeId(changeId);
    changed = true;
  }
  if (changed) ZrDatastoreObject::writeMemberships(record, memberships);
}

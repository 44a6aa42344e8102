// ZrLocalVolume: record reads, DsId reservation and removals (single and
// batched), with the rules every record write shares: bucket write access
// and privileged types, quota accounting and deletion attribution.

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "buf/zrdatablock.h"
#include "db/zrdatabase.h"
#include "db/zrtxn.h"
#include "dsid/zrdsidmanager.h"
#include "dsobject/zrdatastoreobject.h"
#include "exception/zrexception.h"
#include "localvolume/zrbucketquota.h"
#include "localvolume/zrlocalvolume.h"
#include "localvolume/zrlocalvolumeaccess.h"
#include "localvolume/zrlocalvolumelock.h"
#include "localvolume/zrlocalvolumequeries.h"
#include "localvolume/zrorphanmanager.h"
#include "localvolume/zrquerynotification.h"
#include "localvolume/zrqueryresultcache.h"
#include "localvolume/zrvolumeoperation.h"
#include "log/zrlog.h"
#include "login/zrlogininfo.h"
#include "login/zrloginmanager.h"
#include "membershipcache/zrmembershipcache.h"
#include "object/zrrecordaccess.h"
#include "record/zrcontigbuf.h"
#include "record/zrmergeinfo.h"
#include "record/zrrecord.h"
#include "response/zrdatastoreresponselistener.h"
#include "volume/zrbucketaccess.h"
#include "volume/zrbucketaccesscache.h"
#include "volume/zrquotamanager.h"
#include "volume/zrresourcemetrics.h"
#include "volume/zrvolumeexception.h"

namespace {

// Removal and save flags.
constexpr uint32_t kNoNotifyFlag = 0x2;
// Flags combine as bits: 0x42, for example, purges the record and keeps open queries from being
// told, while the mode is still worked out separately by modeOf.
constexpr uint32_t kStubAnswerFlag = 0x8;
constexpr uint32_t kSynchronisedFlag = 0x10;
constexpr uint32_t kPurgeFlag = 0x40;

// Modes of removals and saves.
constexpr int32_t kClientMode = 0;
// The mode is handed to the merge as its type and decides the form of the answer. Steps reserved
// for a server test m_server instead, so a stub or synchronised removal on a server still takes
// the server branches.
constexpr int32_t kServerMode = 1;
constexpr int32_t kStubMode = 2;
constexpr int32_t kSyncMode = 3;

// Records whose access flags are exactly this are never kept as tombstones.
constexpr uint32_t kAlwaysPurgedFlags = 12;

constexpr wchar_t kRemoveScopeName[] = L"RemoveRecord";
constexpr wchar_t kCollectionType[] = L"ZrCollection";
constexpr wchar_t kAclType[] = L"ZrAcl";
constexpr wchar_t kBucketAccessType[] = L"ZrBucketAccess";

// Deletion attribution: the vector name's prefix, the host-info prefix that
// names a user rather than a DsId, and the vector path of an unknown user.
constexpr wchar_t kDeletedByPrefix[] = L"deleted_by_";
constexpr wchar_t kUserHostInfoPrefix[] = L"/zr/";
constexpr wchar_t kUnknownDeleterPath[] = L"/zr/9";

// Gives the path of the record that holds a bucket's resource usage; adjustQuota loads from it and
// closeRemoveBatch passes it to flushQuota.
ZrDsId quotaPathOf(int32_t bucket) {
  ZrDsId path;
  ZrDsIdManager::instance()->getQuotaDsId(path, bucket);
  return path;
}

// The success flag is dropped here, so callers must pass a record that carries its DsId; the
// bucket of a save or of a quota change is derived from this path.
ZrDsId pathOf(const ZrRecord& record) {
  bool ok = false;
  return ZrDatastoreObject::readDsIdIfPresent(record, ok);
}

// Anything but kFound, be it a missing field or one that cannot be read, yields the fallback, so
// callers cannot tell these cases apart. checkBucketWritableForSave needs that difference and
// calls getBool itself.
bool readBool(const ZrRecord& record, const char* name, bool fallback) {
  bool value = fallback;
  if (ZrRecordAccess::getBool(record, name, value) != ZrRecordAccess::kFound) return fallback;
  return value;
}

// Whether one field holds the value its master revision holds (fields that
// are not synchronised count as in sync).
bool fieldInSync(const ZrRecord& record, const char* name) {
  // A field that is absent counts as not in sync, unlike one flagged as never synchronised.
  const ZrRecordField field = record.lookupField(name);
  if (!field.isValid()) return false;
  constexpr uint8_t kNotSynced =
      ZrRecordField::kLocal | ZrRecordField::kManuallyResolved | ZrRecordField::kNotPersisted;
  // One of the three flags is enough to skip the revision comparison.
  if ((field.getFlags() & kNotSynced) != 0) return true;
  const ZrFieldRevision revision = field.getRevision();
  // Volume and number must both agree: master 1/7 with current 1/7 is in sync, while current 1/8
  // or 2/7 is not.
  return revision.masterVolume == revision.currentVolume && revision.masterNumber == revision.currentNumber;
}

// The volume status of a database status of a write.
int32_t writeStatus(ZrDatabaseStatus status) {
  // The split matters to the retry loops, which repeat an attempt on ERROR only. A request the
  // database calls invalid becomes QUERY_DISALLOWED and goes straight back to the caller, since
  // repeating it would not help.
  if (status == DBS_SUCCESS) return ZrVolume::OK;
  return status == DBS_INVALID_REQUEST ? ZrVolume::QUERY_DISALLOWED : ZrVolume::ERROR;
}

// The answer of a removal with the stub flag: the path alone.
std::unique_ptr<ZrRecord> stubOf(const ZrRecord& record, const ZrDsId& path) {
  // Carries the object type as well as the path; no other field of the removed record is copied.
  auto stub = std::make_unique<ZrRecord>();
  stub->setObjectType(record.getObjectType(), true);
  ZrDatastoreObject::writeDsId(*stub, path);
  return stub;
}

}  // namespace

// What removeInScope leaves for its caller.
struct ZrLocalVolume::RemovalOutcome {
  // The removal ended before it changed anything: a single removal commits
  // its empty transaction, a batch leaves its transaction alone.
  bool endedEarly = true;
  // Starts as true and is cleared for the no-notify flag and for records that were tombstones
  // already, whose removal open queries need not hear of again.
  bool notify = true;
  int32_t mode = kClientMode;
  // The record as removed (the tombstone, or the purged record).
  std::unique_ptr<ZrRecord> tombstone;
};

// ---- Shared rules ----

int32_t ZrLocalVolume::modeOf(uint32_t flags, bool server) {
  // The order sets the precedence: flags 0x18 hold both the synchronised and the stub bit and give
  // kSyncMode, so such a removal answers with the full tombstone and not with a stub. The server
  // setting counts only when neither bit is set.
  if ((flags & kSynchronisedFlag) != 0) return kSyncMode;
  if ((flags & kStubAnswerFlag) != 0) return kStubMode;
  return server ? kServerMode : kClientMode;
}

// Access lists and bucket access records may be changed by super users only; records of other
// types pass here whoever asks and are left to the ordinary access check.
int32_t ZrLocalVolume::checkPrivilegedAccess(const ZrAuthToken& token, const ZrDsId& path, bool isAcl,
                                             bool isBucketAccess) {
  if ((!isAcl && !isBucketAccess) || token.isSuperUser()) return OK;
  ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"Access to " << path.getPath() << L" denied, requester=" << token.getUserId());
  return ACCESS_DENIED;
}

// Runs before hasAccess in a removal, so a locked bucket answers WRITE_DISABLED even to a
// requester who would have been denied. Only a server calls it from removeInScope.
int32_t ZrLocalVolume::checkBucketWritableForRemove(const ZrAuthToken& token, const ZrDsId& path,
                                                    const ZrRecord& record) {
  const bool isBucketAccess = record.getObjectType().isA(kBucketAccessType);
  const int32_t privileged = checkPrivilegedAccess(token, path, record.getObjectType().isA(kAclType), isBucketAccess);
  if (privileged != OK) return privileged;
  const int32_t bucket = ZrDsId::findBucketId(path);
  // The bucket access record is exempt from the writable test. If it were not, a bucket whose
  // writes are off could never have that record removed or changed, and so could not be opened
  // again.
  if (isBucketAccess) {
    // Without its lock record the bucket takes writes again.
    if (m_bucketAccess) m_bucketAccess->setWritable(bucket, true);
    return OK;
  }
  // Without a bucket access cache there is nothing to consult and the bucket counts as writable.
  return m_bucketAccess == nullptr || m_bucketAccess->isWritable(bucket) ? OK : WRITE_DISABLED;
}

// Counterpart of checkBucketWritableForRemove with the same order of checks, but here the record
// being saved states whether its bucket takes writes.
int32_t ZrLocalVolume::checkBucketWritableForSave(const ZrAuthToken& token, const ZrRecord& record) {
  const ZrDsId path = pathOf(record);
  const bool isBucketAccess = record.getObjectType().isA(kBucketAccessType);
  const int32_t privileged = checkPrivilegedAccess(token, path, record.getObjectType().isA(kAclType), isBucketAccess);
  if (privileged != OK) return privileged;
  const int32_t bucket = ZrDsId::findBucketId(path);
  if (isBucketAccess) {
    bool writable = true;
    // A bucket access record that lacks the field leaves writes on. A field that is present but
    // cannot be read fails the save with ERROR, so the cache is not set from a guess.
    const int found = ZrRecordAccess::getBool(record, ZrBucketAccess::kWritesEnabledField, writable);
    if (found == ZrRecordAccess::kMissing) {
      writable = true;
    } else if (found != ZrRecordAccess::kFound) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"getFieldValue " << path.getPath() << L" failed with status " << found);
      return ERROR;
    }
    if (m_bucketAccess) m_bucketAccess->setWritable(bucket, writable);
    return OK;
  }
  return m_bucketAccess == nullptr || m_bucketAccess->isWritable(bucket) ? OK : WRITE_DISABLED;
}

void ZrLocalVolume::computeQuotaUsage(const ZrRecord& record, int32_t& resourceKey, int64_t& usage) {
  computeQuotaUsage(record, ZrDsId::findBucketId(pathOf(record)), resourceKey, usage);
}

// Gives key 0 and usage 0 for a record that does not count. Callers rely on those zeros: equal
// keys and usages, or a usage of 0 in a removal, mean the quota record is not touched.
void ZrLocalVolume::computeQuotaUsage(const ZrRecord& record, int32_t bucket, int32_t& resourceKey, int64_t& usage) {
  resourceKey = 0;
  usage = 0;
  if (!m_server) {
    // A client counts only what the logged-in user stores in its own bucket.
    const int32_t userId = loggedInUserId();
    // With user 7 logged in, a record in bucket 7 is measured and one in bucket 8 counts as
    // nothing; with nobody logged in (-1) nothing counts.
    if (userId == -1 || bucket != userId) return;
  }
  ZrQuotaManager::instance()->getResourceUsage(record, resourceKey, usage);
}

// Returns the quota entry of a bucket, or null on failure, which adjustQuota turns into ERROR. The
// raw bytes are read inside the scope's transaction, so the comparison sees what this operation
// would see.
std::unique_ptr<ZrBucketQuota> ZrLocalVolume::readQuota(const ZrDsId& quotaPath, ZrVolumeOperation& scope) {
  // The stored bytes tell whether the entry kept since the last write still
  // stands for the record; only a record written otherwise is decoded again.
  ZrDataBlock bytes;
  // Stays at this value when there is no database, which leads into the failure branch below.
  ZrDatabaseStatus read = DBS_NOT_OPEN;
  try {
    if (m_database) read = m_database->getRecord(quotaPath, bytes, scope.getTxn());
  } catch (const ZrException& e) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"getRecord at " << quotaPath.getPath() << L" threw " << e.text());
    return nullptr;
  }
  std::unique_ptr<ZrRecord> record;
  if (read != DBS_SUCCESS) {
    // Read again the usual way, which tells what went wrong.
    getFromDb(quotaPath, record, scope.getTxn());
    return nullptr;
  }
  // Taken only after a successful read, and taken out of the list, so two operations never share
  // one entry. If it does not match the path or the stored bytes it is dropped here and replaced
  // by a freshly decoded one.
  std::unique_ptr<ZrBucketQuota> kept = takeKeptQuota(scope.getBucket());
  if (kept && kept->path() == quotaPath && kept->holds(bytes)) return kept;
  if (getFromDb(quotaPath, record, scope.getTxn()) != OK) return nullptr;
  std::unique_ptr<ZrDatastoreObject> object;
  try {
    object = ZrDatastoreObject::createFromRecord(record.get());
  } catch (const ZrException& e) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"record at " << quotaPath.getPath() << L" does not load: " << e.text());
    return nullptr;
  }
  // The object keeps ownership until the cast has succeeded, so a record of another type is freed
  // on return. After release the metrics pointer is the only handle and is wrapped again at once.
  auto* metrics = dynamic_cast<ZrResourceMetrics*>(object.get());
  if (metrics == nullptr) return nullptr;
  object.release();
  return std::make_unique<ZrBucketQuota>(quotaPath, std::unique_ptr<ZrResourceMetrics>(metrics), *record, bytes);
}

// Adds delta to the usage held in the scope, loading the quota record on first use. Unbuffered,
// the result is written at once; buffered, it waits in memory until someone calls flushQuota
// before the commit, or the change is lost with the scope.
int32_t ZrLocalVolume::adjustQuota(ZrVolumeOperation& scope, int32_t resourceKey, int32_t bucket, int64_t delta,
                                   bool buffered) {
  // The scope holds one bucket's quota record: a change to another bucket's
  // usage would land in the wrong record.
  if (bucket != scope.getBucket()) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
               L"adjustQuota: bucket " << bucket << L" is not the bucket " << scope.getBucket() << L" of operation "
                                       << scope.getName());
    return ERROR;
  }
  // Loaded once per scope, so later changes add up in memory: batched removals with usages of 100
  // and 50 leave a single change of -150 and cost one write at the end.
  if (scope.getQuota() == nullptr) {
    const ZrDsId quotaPath = quotaPathOf(bucket);
    std::unique_ptr<ZrBucketQuota> quota = readQuota(quotaPath, scope);
    if (!quota) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"resource metric lookup failed at " << quotaPath.getPath());
      return ERROR;
    }
    scope.setQuota(std::move(quota));
  }
  scope.getQuota()->addUsage(resourceKey, delta);
  return buffered ? OK : flushQuota(scope.getQuota()->path(), scope);
}

int32_t ZrLocalVolume::flushQuota(const ZrDsId& quotaPath, ZrVolumeOperation& scope) {
  ZrBucketQuota* quota = scope.getQuota();
  if (quota == nullptr) return OK;  // nothing was changed
  // A throw from encode or updateRecord leaves this value in place, so it ends as ERROR through
  // writeStatus like an ordinary failed write.
  ZrDatabaseStatus saved = DBS_FAILURE;
  ZrRecord record;
  try {
    // Encoded once: the same record is written and told to the queries.
    record = quota->encode();
    saved = m_database->updateRecord(quotaPath, &quota->stored(), record, scope.getTxn());
  } catch (const ZrException& e) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
               L"saving the resource metrics at " << quotaPath.getPath() << L" threw " << e.text());
  }
  if (saved != DBS_SUCCESS) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"flushQuota: resource metric save failed");
    return writeStatus(saved);
  }
  // The entry is told of the new record only after the write succeeded, because keepQuota may hand
  // it to a later operation that compares it with the stored bytes.
  quota->written(record);
  // Only queued here. The scope's updates are sent after the commit, so queries do not hear of a
  // usage that is rolled back.
  scope.addUpdate(std::make_unique<ZrQueryNotification>(ZrLocalVolumeQueries::kKindSaved, false, record, nullptr));
  return OK;
}

int32_t ZrLocalVolume::impactQuotaForSave(ZrVolumeOperation& scope, const ZrRecord* previous, const ZrRecord& saved,
                                          bool buffered) {
  return impactQuotaForSave(scope, previous, saved, ZrDsId::findBucketId(pathOf(saved)), buffered);
}

// Charges a save as the difference between the previous record and the saved one. A null previous
// record is a new one with key 0 and usage 0, so its whole usage is added.
int32_t ZrLocalVolume::impactQuotaForSave(ZrVolumeOperation& scope, const ZrRecord* previous, const ZrRecord& saved,
                                          int32_t bucket, bool buffered) {
  int32_t previousKey = 0;
  int64_t previousUsage = 0;
  if (previous != nullptr) computeQuotaUsage(*previous, previousKey, previousUsage);
  int32_t savedKey = 0;
  int64_t savedUsage = 0;
  computeQuotaUsage(saved, bucket, savedKey, savedUsage);
  int32_t status = OK;
  // With one key, going from usage 100 to 150 adds 50, and equal usages skip the quota record
  // altogether.
  if (previousKey == savedKey) {
    if (previousUsage == savedUsage) return OK;
    status = adjustQuota(scope, savedKey, bucket, savedUsage - previousUsage, buffered);
  } else {
    // When the key changes, the old usage moves: 100 under key A and 150 under key B become -100
    // on A and +150 on B. This first half is always buffered so that both halves reach the
    // database in one write.
    if (previousUsage != 0) status = adjustQuota(scope, previousKey, bucket, -previousUsage, true);
    // Called even if the saved usage is 0: in unbuffered mode this call is what flushes the change
    // buffered just above.
    if (status == OK) status = adjustQuota(scope, savedKey, bucket, savedUsage, buffered);
  }
  // Every quota failure becomes plain ERROR, including a write the database refused as invalid, so
  // the caller does not see which step failed.
  return status == OK ? OK : ERROR;
}

// Hands ownership to the caller and removes the entry. If the operation then fails, the entry dies
// with its scope and a usage that was never committed cannot come back from the list.
std::unique_ptr<ZrBucketQuota> ZrLocalVolume::takeKeptQuota(int32_t bucket) {
  std::lock_guard<std::mutex> guard(m_keptQuotasLock);
  for (auto it = m_keptQuotas.begin(); it != m_keptQuotas.end(); ++it) {
    if (it->first != bucket) continue;
    std::unique_ptr<ZrBucketQuota> quota = std::move(it->second);
    m_keptQuotas.erase(it);
    return quota;
  }
  return nullptr;
}

// To be called after a successful commit, as both removal paths do; before it, the entry could
// describe a usage that is later rolled back.
void ZrLocalVolume::keepQuota(ZrVolumeOperation& scope) {
  std::unique_ptr<ZrBucketQuota> quota = scope.releaseQuota();
  if (!quota) return;
  std::lock_guard<std::mutex> guard(m_keptQuotasLock);
  // Any older entry of the bucket goes first, which keeps one entry per bucket. New entries join
  // at the front, so the one dropped at the back when the list is too long is the one kept longest
  // ago.
  std::erase_if(m_keptQuotas, [&](const auto& entry) { return entry.first == scope.getBucket(); });
  m_keptQuotas.emplace_front(scope.getBucket(), std::move(quota));
  if (m_keptQuotas.size() > kMaxKeptQuotas) m_keptQuotas.pop_back();
}

// Affects speed only: the next adjustQuota finds no entry and decodes the record from the
// database.
void ZrLocalVolume::forgetKeptQuotas() {
  std::lock_guard<std::mutex> guard(m_keptQuotasLock);
  m_keptQuotas.clear();
}

void ZrLocalVolume::addDeletionInfo(const ZrAuthToken& token, ZrRecord& record) {
  // An agent named "desk" gives the vector name "deleted_by_desk".
  const std::wstring vectorName = kDeletedByPrefix + token.getAgentName();
  const std::wstring& hostInfo = token.getAgentHostInfo();
  ZrDsId vectorPath;
  // Tests whether the host info starts with the prefix. If so, the path comes from the token's
  // user id, and ids -1 and 0 use the unknown-user path; otherwise the host info itself is taken
  // as the path.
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
  // A failed add is logged and nothing more, so missing attribution does not stop the removal.
  if (ZrDatastoreObject::addMembershipToRecord(record, membership)) {
    ZR_LOG(m_log, ZR_LOG_DEBUG2,
           path << L" added deletion info: " << L"vn=" << vectorName << L" vp=" << vectorPath.getPath());
  } else {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
               path << L" already has deletion info and cannot add another: " << L"vn=" << vectorName << L" vp="
                    << vectorPath.getPath());
  }
}

void ZrLocalVolume::markMembershipsRemoved(ZrRecord& record) {
  ZrMembershipMap memberships;
  // A missing or damaged map is left as it is.
  if (ZrDatastoreObject::readMemberships(record, memberships) != ZrRecordAccess::kFound) return;
  bool ok = false;
  // Read from the record itself, so the caller must have written the new change id before this
  // call.
  const int64_t changeId = ZrDatastoreObject::readChangeId(record, ok);
  bool changed = false;
  for (auto& [key, membership] : memberships) {
    // Memberships removed earlier keep the change id of their own removal.
    if (membership.isRemoved()) continue;
    membership.setRemoved(true);
    membership.setRemovalChangeId(changeId);
    changed = true;
  }
  // The map is written back only if an entry changed, which leaves the field untouched otherwise.
  if (changed) ZrDatastoreObject::writeMemberships(record, memberships);
}

// ---- DsIds ----

int32_t ZrLocalVolume::reserveDsId(const ZrAuthToken& token, const uint32_t& bucketId, ZrDsId& out) {
  ZrLocalVolumeLock guard(*this, ZrLocalVolumeLock::Side::kWrite, ZrRWPriorityMutex::kHighPriority);
  ZR_LOG(m_log, ZR_LOG_DEBUG1,
         L"reserveDsId bucket=" << bucketId << L" dsid=" << out.getPath() << L" via auth token " << token.toString());
  std::shared_lock<std::shared_mutex> state(m_stateLock);
  if (!token.isSuperUser()) ZR_THROW(m_log, ZrVolumeException(L"reserveDsId: permission denied"));
  std::unique_ptr<ZrTxn> txn;
  try {
    // A missing or closed database, a failed start and a ZrException all end with a null
    // transaction and meet in the one throw below. A ZrVolumeException passes through unchanged.
    if (m_database && isOpen()) txn = m_database->createTxn();
    if (txn && txn->start() != DBS_SUCCESS) txn.reset();
  } catch (const ZrVolumeException&) {
    throw;
  } catch (const ZrException& e) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"reserveDsId: starting the transaction threw " << e.text());
    txn.reset();
  }
  if (!txn) ZR_THROW(m_log, ZrVolumeException(L"start txn failed"));
  // Nothing but the raised counter is in this transaction. It must be committed before the id is
  // built: if the raise were lost, the same number could be drawn again and lead to the same id.
  const int64_t changeId = atomicIncChid(txn.get());
  ZrDatabaseStatus committed = DBS_FAILURE;
  try {
    committed = txn->commit();
  } catch (const ZrVolumeException&) {
    throw;
  } catch (const ZrException& e) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"reserveDsId: commit threw " << e.text());
  }
  if (committed != DBS_SUCCESS) ZR_THROW(m_log, ZrVolumeException(L"commit txn failed"));
  ZrDsIdManager::instance()->getUniqueDsId(out, static_cast<int32_t>(bucketId), m_volumeId,
                                           static_cast<uint32_t>(changeId));
  return OK;
}

// ---- Reads ----

int32_t ZrLocalVolume::getRecord(const ZrAuthToken& token, const ZrDsId& path, std::unique_ptr<ZrRecord>& out) {
  // Refused before any lock is taken or attempt made, with the output emptied so no older record
  // stays in it.
  if (refusesUnstorablePath(path)) {
    out.reset();
    return QUERY_DISALLOWED;
  }
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    if (attempt > 1)
      ZR_LOG(m_log, ZR_LOG_INFO, L"re-executing getRecord at " << path.getPath() << L" due to system error");
    const int32_t status = getRecordOnce(token, path, out);
    // Only ERROR is tried again. Answers such as NOT_FOUND or ACCESS_DENIED are final on the first
    // attempt.
    if (status != ERROR) return status;
  }
  out.reset();
  ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"getRecord: aborting after " << kMaxAttempts << L" failed attempts");
  return ERROR;
}

void ZrLocalVolume::getRecord(const ZrAuthToken& token, const ZrDsId& path, ZrDatastoreResponseListener* listener) {
  std::unique_ptr<ZrRecord> record;
  int32_t status = ERROR;
  try {
    status = getRecord(token, path, record);
  } catch (const ZrException&) {
    // Every asynchronous call ends in one answer; the throw site logged it.
    status = ERROR;
  }
  // The listener gets a record with OK only; any other status goes out with an empty one.
  if (status != OK) record.reset();
  ZrDatastoreResponseListener::postGetResponse(std::move(record), status, listener);
}

// One attempt under the read lock. The output is filled on the last step only, so every other
// return leaves it empty.
int32_t ZrLocalVolume::getRecordOnce(const ZrAuthToken& token, const ZrDsId& path, std::unique_ptr<ZrRecord>& out) {
  ZrLocalVolumeLock guard(*this, ZrLocalVolumeLock::Side::kRead, ZrRWPriorityMutex::kHighPriority);
  std::shared_lock<std::shared_mutex> state(m_stateLock);
  validatePath(path);
  out.reset();
  std::unique_ptr<ZrRecord> record;
  const int32_t status = getFromDb(path, record, nullptr);
  if (status != OK) return status;
  try {
    // Access is checked before the deletion mark, so a requester without read access gets
    // ACCESS_DENIED for a tombstone too and does not learn that the record was removed.
    if (!m_access->hasAccess(token, *record, ZrLocalVolumeAccess::kRead, *m_membershipCache)) return ACCESS_DENIED;
    if (readBool(*record, "d", false)) return NOT_FOUND;
    if (m_server) {
      // The size is measured on a packed copy, so the record handed out stays as it was read. A
      // record of exactly the maximum size is still returned; one byte more answers NOT_FOUND.
      ZrRecord packed(*record);
      packed.pack();
      if (packed.buffer()->size() > m_maxRecordSize) {
        ZR_LOG(m_log, ZR_LOG_INFO, L"not returning record at " << path.getPath() << L" - maximum size exceeded");
        return NOT_FOUND;
      }
    }
  } catch (const ZrVolumeException&) {
    throw;  // an access list that cannot be read ends the operation
  } catch (const ZrException& e) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"getRecord at " << path.getPath() << L" failed: " << e.text());
    return ERROR;
  }
  out = std::move(record);
  return OK;
}

// ---- Removals ----

int32_t ZrLocalVolume::removeRecord(const ZrAuthToken& token, const ZrDsId& path, uint32_t flags,
                                    uint32_t deletionFlags) {
  std::unique_ptr<ZrRecord> answer;
  return removeRecordWithRetries(token, path, flags, deletionFlags, answer);
}

void ZrLocalVolume::removeRecord(const ZrAuthToken& token, const ZrDsId& path, ZrDatastoreResponseListener* listener,
                                 uint32_t flags, uint32_t deletionFlags) {
  std::unique_ptr<ZrRecord> answer;
  int32_t status = ERROR;
  try {
    status = removeRecordWithRetries(token, path, flags, deletionFlags, answer);
  } catch (const ZrException&) {
    // Every asynchronous call ends in one answer; the throw site logged it.
    status = ERROR;
  }
  if (status != OK) answer.reset();
  ZrDatastoreResponseListener::postRemoveResponse(std::move(answer), status, listener);
}

int32_t ZrLocalVolume::removeRecordWithRetries(const ZrAuthToken& token, const ZrDsId& path, uint32_t flags,
                                               uint32_t deletionFlags, std::unique_ptr<ZrRecord>& answer) {
  if (refusesUnstorablePath(path)) return QUERY_DISALLOWED;
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    if (attempt > 1)
      ZR_LOG(m_log, ZR_LOG_INFO, L"re-executing removeRecord at " << path.getPath() << L" due to system error");
    // Cleared for each attempt, so an answer can only come from the attempt that succeeded.
    answer.reset();
    const int32_t status = removeRecordOnce(token, path, flags, deletionFlags, answer);
    if (status != ERROR) return status;
  }
  answer.reset();
  ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"removeRecord: aborting after " << kMaxAttempts << L" failed attempts");
  return ERROR;
}

// One attempt with its own scope and transaction. The order is: change the records and the quota,
// commit, then update caches, queries and the answer, so nothing outside the database reflects a
// removal that did not hold.
int32_t ZrLocalVolume::removeRecordOnce(const ZrAuthToken& token, const ZrDsId& path, uint32_t flags,
                                        uint32_t deletionFlags, std::unique_ptr<ZrRecord>& answer) {
  ZR_LOG(m_log, ZR_LOG_DEBUG1, L"removeObject " << path.getPath());
  ZR_LOG(m_log, ZR_LOG_DEBUG1, L"removeRecord path=" << path.getPath() << L" via auth token " << token.toString());
  ZrVolumeOperation scope(*this, ZrDsId::findBucketId(path), token, flags, kRemoveScopeName,
                          ZrVolumeOperation::kSingleWritePriority);
  validatePath(path);
  if (!isOpen() || !beginTransaction(scope)) return ERROR;
  RemovalOutcome outcome;
  int32_t status = ERROR;
  try {
    status = removeInScope(scope, token, path, flags, deletionFlags, false, outcome);
    // Reached for results such as NOT_FOUND or ACCESS_DENIED, which go back unchanged once the
    // commit succeeds. If that commit fails the result is ERROR and the removal is tried again.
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
  // The tombstone is set here: removeInScope returns OK only after storing it in the outcome.
  forgetRemovedRecord(*outcome.tombstone);
  if (outcome.notify) {
    // Joins the quota update queued by flushQuota, if there was one, so both go out together. With
    // notify off neither is sent.
    scope.addUpdate(
        std::make_unique<ZrQueryNotification>(ZrLocalVolumeQueries::kKindRemoved, false, *outcome.tombstone, nullptr));
    notifyOpenQueries(scope.takeUpdates());
  }
  // The stub is built first from the tombstone; in the other modes the caller takes over the
  // record itself.
  answer = outcome.mode == kStubMode ? stubOf(*outcome.tombstone, path) : std::move(outcome.tombstone);
  return OK;
}

// Does the work shared by single and batched removals inside an open transaction, which it never
// commits or aborts. The caller decides that from endedEarly and the status. It also leaves the
// caches and the removal notification to the caller, since those have to wait for the commit.
int32_t ZrLocalVolume::removeInScope(ZrVolumeOperation& scope, const ZrAuthToken& token, const ZrDsId& path,
                                     uint32_t flags, uint32_t deletionFlags, bool inBatch, RemovalOutcome& outcome) {
  ZrTxn* const txn = scope.getTxn();
  outcome.endedEarly = true;
  outcome.mode = modeOf(flags, m_server);
  outcome.notify = (flags & kNoNotifyFlag) == 0;
  bool adjust = true;
  bool save = true;
  bool purge = (flags & kPurgeFlag) != 0;

  std::unique_ptr<ZrRecord> record;
  const int32_t found = getFromDb(path, record, txn);
  if (found != OK) return found;
  // Copied before any change, so the merge and the change id check below have the stored state to
  // work against.
  ZrRecord unchanged(*record);
  if (m_server) {
    const int32_t writable = checkBucketWritableForRemove(token, path, *record);
    if (writable != OK) return writable;
  }
  if (!m_access->hasAccess(token, *record, ZrLocalVolumeAccess::kWrite, *m_membershipCache)) return ACCESS_DENIED;

  if (readBool(*record, "d", false)) {
    if (!purge) {
      // A synchronised removal of a tombstone not yet in sync stores it
      // again as in sync; anything else finds nothing to remove.
      if (outcome.mode != kSyncMode || readBool(*record, "fs", false)) return NOT_FOUND;
      // The usage was taken off when the record first became a tombstone. Subtracting it again,
      // here or when a tombstone is purged, would count the same removal twice.
      adjust = false;
      outcome.notify = false;
    } else {
      save = false;
      adjust = false;
      outcome.notify = false;
    }
  } else {
    ZrDatastoreObject::setDeleted(*record);
    // Written only if flags were given, so a removal without them adds no such field.
    if (deletionFlags != 0) ZrRecordAccess::setInt32(*record, "df", deletionFlags, ZrRecordAccess::kKeepFlags);
    // Set before the change id is raised, because that already writes to the transaction. If a
    // later step throws, a batch then knows it must abort.
    outcome.endedEarly = false;
    if (m_server) {
      // The change id comes first because markMembershipsRemoved reads it from the record to stamp
      // the memberships it marks.
      ZrDatastoreObject::writeChangeId(*record, atomicIncChid(txn));
      addDeletionInfo(token, *record);
      markMembershipsRemoved(*record);
    }
  }
  outcome.endedEarly = false;
  // Compared for equality, not as a bit mask: flags of 12 purge the record even without the purge
  // flag, while 4 or 13 leave a tombstone.
  if (ZrDatastoreObject::readFlags(*record) == kAlwaysPurgedFlags) purge = true;

  const std::wstring user = L"UserId:" + std::to_wstring(token.getUserId()) + L", ";
  int32_t result = OK;
  if (purge) {
    // A live record that is purged is still marked as deleted in memory, takes its usage off the
    // quota and is returned as the tombstone; only the stored copy is gone.
    save = false;
    const ZrDatabaseStatus removed = m_database->remove(path, txn);
    if (removed != DBS_SUCCESS) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
                 user << L"Db Error " << static_cast<int32_t>(removed) << L" removing record at " << path.getPath());
      result = writeStatus(removed);
    }
  }
  if (save) {
    bool ok = false;
    const int64_t before = ZrDatastoreObject::readChangeId(unchanged, ok);
    ZrMergeInfo merge;
    merge.type = outcome.mode;
    merge.volumeId = m_volumeId;
    ZrRecord::mergeRecords(*record, unchanged, merge);
    const int64_t after = ZrDatastoreObject::readChangeId(unchanged, ok);
    // Change ids must not run backwards: going from 40 to 38 fails the removal, while 0, which is
    // also compared, is let through. As endedEarly is false by now, the transaction is aborted.
    if (after < before && after != 0) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR, user << L"Chid decreased after conflict resolution: " << path.getPath());
      return ERROR;
    }
    // A server has already drawn its change id above; a client draws its number here, just before
    // the save.
    if (!m_server) ZrDatastoreObject::writeClch(*record, atomicIncChid(txn));
    // A synchronised removal is in sync by definition. In the other modes the revision of the "d"
    // field decides.
    const bool inSync = outcome.mode == kSyncMode || fieldInSync(unchanged, "d");
    ZrDatastoreObject::writeFs(*record, inSync);
    ZrDatastoreObject::writeFs(unchanged, inSync);
    const ZrDatabaseStatus saved = m_database->saveRecord(path, *record, txn);
    if (saved != DBS_SUCCESS) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
                 user << L"Db Error " << static_cast<int32_t>(saved) << L" saving tombstone at " << path.getPath());
    }
    result = writeStatus(saved);
  }
  // Runs for purged collections as well as tombstones, and in the same scope, so a failure here
  // undoes the removal too.
  if (result == OK && m_server && m_orphanManager && record->getObjectType().isA(kCollectionType)) {
    if (m_orphanManager->updateOrphanChildren(path, false, scope) != OK) return ERROR;
  }
  if (result != OK) return result;

  if (adjust) {
    int32_t resourceKey = 0;
    int64_t usage = 0;
    computeQuotaUsage(*record, resourceKey, usage);
    // A usage of 0, as a client gets for a bucket other than its user's, leaves the quota record
    // unread and unwritten.
    if (usage > 0) {
      ZR_LOG(m_log, inBatch ? ZR_LOG_DEBUG1 : ZR_LOG_DEBUG2,
             user << L"removeObject: decrementing quota usage by " << usage);
      // A single removal writes the quota record right away; in a batch the change stays buffered
      // until closeRemoveBatch flushes it.
      if (adjustQuota(scope, resourceKey, ZrDsId::findBucketId(path), -usage, inBatch) != OK) return ERROR;
    }
  }
  outcome.tombstone = std::move(record);
  return OK;
}

// Must follow the commit. A failure in the membership cache is only logged, as the removal can no
// longer be undone, and the query result cache is invalidated either way.
void ZrLocalVolume::forgetRemovedRecord(const ZrRecord& tombstone) {
  try {
    // The membership cache keeps collections only.
    std::unique_ptr<ZrDatastoreObject> object =
        loadsAsCollection(tombstone) ? ZrDatastoreObject::createFromRecord(&tombstone) : nullptr;
    if (object) m_membershipCache->onRecordRemoved(*object);
  } catch (const ZrException& e) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"membership cache not told of a removal: " << e.text());
  }
  if (m_queryResultCache) m_queryResultCache->invalidate(pathOf(tombstone));
}

// ---- Batch removal ----

int32_t ZrLocalVolume::batchRemoveRecord(const ZrAuthToken& token, const ZrDsId& path, bool moreToCome, uint32_t flags,
                                         uint32_t deletionFlags) {
  if (!moreToCome) return closeRemoveBatch(path, flags);
  ZR_LOG(m_log, ZR_LOG_DEBUG1, L"removeRecord path=" << path.getPath() << L" moreToCome=" << 1);
  if (refusesUnstorablePath(path)) return QUERY_DISALLOWED;
  validatePath(path);
  if (m_batchRemove) {
    // An aborted batch stays in place without a transaction so that further removals are refused.
    // Starting a new one silently would hide that the earlier removals were lost; only the closing
    // call clears this state.
    if (m_batchRemove->getTxn() == nullptr) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
                 L"removeRecord at " << path.getPath() << L" refused: the batch was aborted by an earlier failure");
      return ERROR;
    }
    const int32_t bucket = ZrDsId::findBucketId(path);
    // The scope is tied to the bucket of the first path, as is the quota record it holds, so
    // removals in other buckets need a batch of their own.
    if (bucket != m_batchRemove->getBucket()) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
                 L"removeRecord at " << path.getPath() << L" refused: the batch covers bucket "
                                     << m_batchRemove->getBucket() << L", not " << bucket);
      return ERROR;
    }
  }
  // A retry works inside the same batch as long as the failed attempt changed nothing, for
  // instance when reading the record failed.
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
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
  ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"removeRecord: aborting after " << kMaxAttempts << L" failed attempts");
  return ERROR;
}

int32_t ZrLocalVolume::batchRemoveOnce(const ZrAuthToken& token, const ZrDsId& path, uint32_t flags,
                                       uint32_t deletionFlags) {
  ZR_LOG(m_log, ZR_LOG_DEBUG1, L"removeObject " << path.getPath());
  if (!m_batchRemove) {
    // Held in a member so that the transaction outlives this call. The scope keeps the token and
    // flags of the first removal, while removeInScope checks each record with the token and flags
    // of its own call.
    m_batchRemove = std::make_unique<ZrVolumeOperation>(*this, ZrDsId::findBucketId(path), token, flags,
                                                        kRemoveScopeName, ZrVolumeOperation::kSingleWritePriority);
    if (!isOpen() || !beginTransaction(*m_batchRemove)) {
      // A batch that could not start is discarded, so the next attempt begins with a new scope and
      // does not meet the aborted-batch refusal.
      m_batchRemove.reset();
      return ERROR;
    }
  }
  RemovalOutcome outcome;
  int32_t status = ERROR;
  try {
    status = removeInScope(*m_batchRemove, token, path, flags, deletionFlags, true, outcome);
  } catch (const ZrVolumeException&) {
    // Once something was written, one failed removal cannot be taken back alone, so the whole
    // batch is given up before the exception goes on.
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
    // Queued before the tombstone is moved away on the next step, which empties the pointer it is
    // built from.
    m_batchRemove->addUpdate(
        std::make_unique<ZrQueryNotification>(ZrLocalVolumeQueries::kKindRemoved, false, *outcome.tombstone, nullptr));
  }
  // Kept until the batch closes, because the caches may be told of a removal only after the
  // commit.
  m_batchRemoved.push_back(std::move(outcome.tombstone));
  return OK;
}

void ZrLocalVolume::abortRemoveBatch() {
  // Freeing the uncommitted transaction aborts it.
  m_batchRemove->setTxn(nullptr);
  m_batchRemove->takeUpdates();
  m_batchRemove->releaseQuota();
  m_batchRemoved.clear();
}

// Commits the batch, then updates the caches and queries. Closing when no batch is open is
// harmless and answers OK.
int32_t ZrLocalVolume::closeRemoveBatch(const ZrDsId& path, uint32_t flags) {
  if (!m_batchRemove) {
    ZR_LOG(m_log, ZR_LOG_DEBUG1, L"Batch remove committed before, path=" << path.getPath() << L" moreToCome=" << 0);
    return OK;
  }
  // The closing call ends the batch whatever happens: its locks go with it.
  std::unique_ptr<ZrVolumeOperation> batch = std::move(m_batchRemove);
  std::vector<std::unique_ptr<ZrRecord>> removed = std::move(m_batchRemoved);
  m_batchRemoved.clear();
  // Here a caller that ignored an earlier failure learns that none of the batch's removals were
  // kept.
  if (batch->getTxn() == nullptr) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"Encountered error in commit. Status = " << ERROR);
    return ERROR;
  }
  try {
    if (batch->getQuota() != nullptr) {
      ZR_LOG(m_log, ZR_LOG_DEBUG1, L"saveRecords: flushing buffered quota changes after completing batch");
      // The buffered usage has to be written before the commit, so that it and the removals hold
      // or fail together. On failure the return frees the batch with its uncommitted transaction.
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
  // The flags of the closing call decide for the whole batch: with the no-notify flag here,
  // updates queued by earlier calls and the quota update are dropped as well.
  if ((flags & kNoNotifyFlag) == 0) notifyOpenQueries(batch->takeUpdates());
  batch.reset();
  ZR_LOG(m_log, ZR_LOG_INFO, L"Done batch remove, path=" << path.getPath() << L" moreToCome=" << 0);
  return OK;
}

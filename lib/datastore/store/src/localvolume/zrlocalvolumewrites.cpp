// ZrLocalVolumeWrites: what saves and removals share. The modes of a write,
// bucket write access and privileged types, quota accounting with the quota
// records kept between writes, and the merge of a write into a record.
// The saves are in zrlocalvolumesaves.cpp, the removals in
// zrlocalvolumeremovals.cpp.

#include "localvolume/zrlocalvolumewrites.h"

#include <utility>

#include "buf/zrdatablock.h"
#include "db/zrdatabase.h"
#include "dsobject/zrdatastoreobject.h"
#include "exception/zrexception.h"
#include "localvolume/zrbucketquota.h"
#include "localvolume/zrlocalvolume.h"
#include "localvolume/zrlocalvolumequeries.h"
#include "localvolume/zrquerynotification.h"
#include "localvolume/zrvolumeoperation.h"
#include "log/zrlog.h"
#include "login/zrauthtoken.h"
#include "object/zrobjectfactory.h"
#include "object/zrobjectmanager.h"
#include "object/zrrecordaccess.h"
#include "record/zrmergeinfo.h"
#include "record/zrrecord.h"
#include "task/zrtask.h"
#include "volume/zrbucketaccess.h"
#include "volume/zrbucketaccesscache.h"
#include "volume/zrquotamanager.h"
#include "volume/zrresourcemetrics.h"
#include "zrlocalvolumerecordutil.h"

using zrlocalvolume::kAclType;
using zrlocalvolume::kBucketAccessType;
using zrlocalvolume::kCollectionType;
using zrlocalvolume::lockPathOf;
using zrlocalvolume::pathOf;
using zrlocalvolume::quotaPathOf;
using zrlocalvolume::writeStatusOf;

// Gives saves and removals their common steps: choosing a merge mode, checking access before a
// write, and carrying the write's size into its bucket's quota record. Quota data flows from
// impactQuotaForSave through adjustQuota, which loads the record into the operation's scope once
// and changes it in memory, to flushQuota, which writes it in the operation's transaction.
// Buffered changes reach the database only when flushQuota runs later on the same scope. keepQuota
// then moves the decoded record out of the scope into a short list under its own mutex, where
// readQuota looks for it at the next write.
ZrLocalVolumeWrites::ZrLocalVolumeWrites(ZrLocalVolume& volume)
    : m_volume(volume), m_log(zrGetLogger(L"datastore.local_volume")) {}

ZrLocalVolumeWrites::~ZrLocalVolumeWrites() = default;

void ZrLocalVolumeWrites::setServerSaveHooks(ServerSaveHooks hooks) { m_serverSaveHooks = std::move(hooks); }

// Both batches go together with the lists beside them, so entries gathered for an abandoned batch
// are not there when another one starts.
void ZrLocalVolumeWrites::abandonOpenBatches() {
  m_batchRemove.reset();
  m_batchRemoved.clear();
  m_batchSave.reset();
  m_batchFollowUps.clear();
}

// ---- Modes and merges ----

ZrLocalVolumeWrites::Mode ZrLocalVolumeWrites::modeOf(uint32_t flags, bool server) {
  // The order decides when flags are combined: a write flagged both synchronised and stub answer
  // is kSync. The server argument counts only when neither flag is set.
  if ((flags & ZrLocalVolume::kSaveSynchronised) != 0) return Mode::kSync;
  if ((flags & ZrLocalVolume::kSaveStubAnswer) != 0) return Mode::kStub;
  return server ? Mode::kServer : Mode::kClient;
}

void ZrLocalVolumeWrites::mergeInto(const ZrRecord& from, ZrRecord& to, Mode mode) {
  ZrMergeInfo info;
  // The modes are the merge's types.
  info.type = static_cast<int32_t>(mode);
  info.volumeId = m_volume.getVolumeIdUnderStateLock();
  ZrRecord::mergeRecords(from, to, info);
}

void ZrLocalVolumeWrites::mergeInto(const ZrRecord& from, ZrRecord& to, Mode mode, bool& refused) {
  // Cleared first, so a true left from an earlier merge is not taken for this one's answer. The
  // merge info carries the flag's address, so the variable has to live until mergeRecords returns.
  refused = false;
  ZrMergeInfo info;
  info.type = static_cast<int32_t>(mode);
  info.volumeId = m_volume.getVolumeIdUnderStateLock();
  info.refused = &refused;
  ZrRecord::mergeRecords(from, to, info);
}

void ZrLocalVolumeWrites::mergeInto(const ZrRecord& from, ZrRecord& to) {
  // Fits only the volume's own writes: kSync and kStub are never chosen here, so a caller with
  // flags must pass the result of modeOf.
  mergeInto(from, to, m_volume.isServer() ? Mode::kServer : Mode::kClient);
}

bool ZrLocalVolumeWrites::loadsAsCollection(const ZrRecord& record) {
  const ZrObjectType& type = record.getObjectType();
  if (type.isA(kCollectionType)) return true;
  // The object is made by the factory of the first component that has one
  // (ZrObjectManager::createObject), whose type may name more ancestors
  // than the record does.
  ZrObjectManager& objects = ZrObjectManager::instance();
  // The first component with a factory of its own settles the answer, whether yes or no; later
  // components are not asked. Reaching the root type first, or running out of components, means
  // no.
  for (const std::wstring& component : type.getComponents()) {
    if (component == ZrObjectType::rootName()) return false;
    ZrObjectFactory& factory = objects.getFactory(component);
    if (&factory != &objects.getDefaultFactory()) return factory.getObjectType().isA(kCollectionType);
  }
  return false;
}

// ---- Privileged types and bucket write access ----

int32_t ZrLocalVolumeWrites::checkPrivilegedAccess(const ZrAuthToken& token, const ZrDsId& path, bool isAcl,
                                                   bool isBucketAccess) {
  // Ordinary records pass for every requester; only ACL and bucket access records need a super
  // user.
  if ((!isAcl && !isBucketAccess) || token.isSuperUser()) return OK;
  ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"Access to " << path.getPath() << L" denied, requester=" << token.getUserId());
  return ACCESS_DENIED;
}

int32_t ZrLocalVolumeWrites::checkBucketWritableForRemove(const ZrAuthToken& token, const ZrDsId& path,
                                                          const ZrRecord& record) {
  const bool isBucketAccess = record.getObjectType().isA(kBucketAccessType);
  const int32_t privileged = checkPrivilegedAccess(token, path, record.getObjectType().isA(kAclType), isBucketAccess);
  // The privilege test has to come before the cache is touched below, or a refused requester would
  // still change the bucket's writability.
  if (privileged != OK) return privileged;
  const int32_t bucket = ZrDsId::findBucketId(path);
  ZrBucketAccessCache* const bucketAccess = m_volume.getBucketAccess();
  if (isBucketAccess) {
    // Without its lock record the bucket takes writes again.
    if (bucketAccess) bucketAccess->setWritable(bucket, true);
    return OK;
  }
  // Without an access cache no bucket counts as locked, and every ordinary write passes.
  return bucketAccess == nullptr || bucketAccess->isWritable(bucket) ? OK : WRITE_DISABLED;
}

int32_t ZrLocalVolumeWrites::checkBucketWritableForSave(const ZrAuthToken& token, const ZrRecord& record) {
  const ZrDsId path = pathOf(record);
  const bool isBucketAccess = record.getObjectType().isA(kBucketAccessType);
  const int32_t bucket = ZrDsId::findBucketId(path);
  // The bucket's writability is read from whatever record lies at its lock
  // path, of any type: a record a user leaves there would lock the bucket,
  // so that path is written as a bucket access record is.
  const bool atLock = bucket != -1 && path.getPath() == lockPathOf(bucket).getPath();
  // A record of another type at the lock path needs a super user too, but it then goes on to the
  // ordinary writability test below and leaves the cache as it is.
  const int32_t privileged =
      checkPrivilegedAccess(token, path, record.getObjectType().isA(kAclType), isBucketAccess || atLock);
  if (privileged != OK) return privileged;
  ZrBucketAccessCache* const bucketAccess = m_volume.getBucketAccess();
  // An access record is not tested against isWritable. Otherwise a bucket whose writes are
  // disabled could not be enabled again by saving a new access record.
  if (isBucketAccess) {
    bool writable = true;
    const int found = ZrRecordAccess::getBool(record, ZrBucketAccess::kWritesEnabledField, writable);
    // A record without the field leaves writes enabled. Any other failure to read it rejects the
    // save before the cache changes.
    if (found == ZrRecordAccess::kMissing) {
      writable = true;
    } else if (found != ZrRecordAccess::kFound) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"getFieldValue " << path.getPath() << L" failed with status " << found);
      return ERROR;
    }
    if (bucketAccess) bucketAccess->setWritable(bucket, writable);
    return OK;
  }
  return bucketAccess == nullptr || bucketAccess->isWritable(bucket) ? OK : WRITE_DISABLED;
}

// ---- Quota ----

void ZrLocalVolumeWrites::computeQuotaUsage(const ZrRecord& record, int32_t& resourceKey, int64_t& usage) {
  computeQuotaUsage(record, ZrDsId::findBucketId(pathOf(record)), resourceKey, usage);
}

// Takes the bucket from the caller instead of the record's path. On a client, a record outside the
// user's own bucket yields key 0 and usage 0, which impactQuotaForSave sees as no change.
void ZrLocalVolumeWrites::computeQuotaUsage(const ZrRecord& record, int32_t bucket, int32_t& resourceKey,
                                            int64_t& usage) {
  resourceKey = 0;
  usage = 0;
  if (!m_volume.isServer()) {
    // A client counts only what the logged-in user stores in its own bucket.
    const int32_t userId = m_volume.loggedInUserId();
    // The test for -1 is needed by itself: a path without a bucket also gives -1, and would
    // otherwise match when nobody is logged in.
    if (userId == -1 || bucket != userId) return;
  }
  ZrQuotaManager::instance()->getResourceUsage(record, resourceKey, usage);
}

std::unique_ptr<ZrBucketQuota> ZrLocalVolumeWrites::readQuota(const ZrDsId& quotaPath, ZrVolumeOperation& scope) {
  // The stored bytes tell whether the entry kept since the last write still
  // stands for the record; only a record written otherwise is decoded again.
  ZrDataBlock bytes;
  // This value stays if the volume has no database, so that case takes the same failure path as an
  // unsuccessful read.
  ZrDatabaseStatus read = DBS_NOT_OPEN;
  try {
    if (ZrDatabase* database = m_volume.getDatabase()) read = database->getRecord(quotaPath, bytes, scope.getTxn());
  } catch (const ZrException& e) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"getRecord at " << quotaPath.getPath() << L" threw " << e.text());
    return nullptr;
  }
  std::unique_ptr<ZrRecord> record;
  if (read != DBS_SUCCESS) {
    // Read again the usual way, which logs what went wrong; the caller
    // hears of the failure from the missing record.
    (void)m_volume.getFromDb(quotaPath, record, scope.getTxn());
    return nullptr;
  }
  // Taking the entry removes it from the list. If its path or bytes do not match, it is destroyed
  // on return and the freshly decoded record takes its place.
  std::unique_ptr<ZrBucketQuota> kept = takeKeptQuota(scope.getBucket());
  if (kept && kept->path() == quotaPath && kept->holds(bytes)) return kept;
  if (m_volume.getFromDb(quotaPath, record, scope.getTxn()) != OK) return nullptr;
  std::unique_ptr<ZrDatastoreObject> object;
  try {
    object = ZrDatastoreObject::createFromRecord(record.get());
  } catch (const ZrException& e) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"record at " << quotaPath.getPath() << L" does not load: " << e.text());
    return nullptr;
  }
  auto* metrics = dynamic_cast<ZrResourceMetrics*>(object.get());
  if (metrics == nullptr) return nullptr;
  // metrics points into the same object, so ownership is given up here before the new pointer
  // takes it; otherwise both would delete it. When the cast fails, object still owns the record
  // and frees it.
  object.release();
  return std::make_unique<ZrBucketQuota>(quotaPath, std::unique_ptr<ZrResourceMetrics>(metrics), *record, bytes);
}

int32_t ZrLocalVolumeWrites::adjustQuota(ZrVolumeOperation& scope, int32_t resourceKey, int32_t bucket, int64_t delta,
                                         bool buffered) {
  // The scope holds one bucket's quota record: a change to another bucket's
  // usage would land in the wrong record.
  if (bucket != scope.getBucket()) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
               L"adjustQuota: bucket " << bucket << L" is not the bucket " << scope.getBucket() << L" of operation "
                                       << scope.getName());
    return ERROR;
  }
  // Loaded on the first change only. Later changes in the same operation add to the same copy, so
  // buffered deltas add up instead of starting again from the stored record.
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

int32_t ZrLocalVolumeWrites::flushQuota(const ZrDsId& quotaPath, ZrVolumeOperation& scope) {
  ZrBucketQuota* quota = scope.getQuota();
  if (quota == nullptr) return OK;  // nothing was changed
  // Starts as a failure, so an exception from encode or updateRecord leaves by the error return
  // below.
  ZrDatabaseStatus saved = DBS_FAILURE;
  ZrRecord record;
  try {
    // Encoded once: the same record is written and told to the queries.
    record = quota->encode();
    saved = m_volume.getDatabase()->updateRecord(quotaPath, &quota->stored(), record, scope.getTxn());
  } catch (const ZrException& e) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
               L"saving the resource metrics at " << quotaPath.getPath() << L" threw " << e.text());
  }
  if (saved != DBS_SUCCESS) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"flushQuota: resource metric save failed");
    return writeStatusOf(saved);
  }
  // Only after a successful write does the quota take the new record as its stored state, which is
  // what the next updateRecord is given as the old one.
  quota->written(record);
  scope.addUpdate(std::make_unique<ZrQueryNotification>(ZrLocalVolumeQueries::kKindSaved, false, record, nullptr));
  return OK;
}

int32_t ZrLocalVolumeWrites::impactQuotaForSave(ZrVolumeOperation& scope, const ZrRecord* previous,
                                                const ZrRecord& saved, bool buffered) {
  return impactQuotaForSave(scope, previous, saved, ZrDsId::findBucketId(pathOf(saved)), buffered);
}

// Charges the difference between the old and new record. With the same key, going from 100 to 140
// adds 40; with no previous record, the whole usage is added under the new key. Every failure
// comes back as ERROR, whatever status flushQuota gave.
int32_t ZrLocalVolumeWrites::impactQuotaForSave(ZrVolumeOperation& scope, const ZrRecord* previous,
                                                const ZrRecord& saved, int32_t bucket, bool buffered) {
  int32_t previousKey = 0;
  int64_t previousUsage = 0;
  if (previous != nullptr) computeQuotaUsage(*previous, previousKey, previousUsage);
  int32_t savedKey = 0;
  int64_t savedUsage = 0;
  computeQuotaUsage(saved, bucket, savedKey, savedUsage);
  int32_t status = OK;
  if (previousKey == savedKey) {
    if (previousUsage == savedUsage) return OK;
    status = adjustQuota(scope, savedKey, bucket, savedUsage - previousUsage, buffered);
  } else {
    // Always buffered, so the call below writes both changes at once. Moving from 100 under key 3
    // to 40 under key 5 takes 100 from key 3, adds 40 to key 5 and flushes once. The second call
    // runs even for a usage of 0, since it may have to flush the first.
    if (previousUsage != 0) status = adjustQuota(scope, previousKey, bucket, -previousUsage, true);
    if (status == OK) status = adjustQuota(scope, savedKey, bucket, savedUsage, buffered);
  }
  return status == OK ? OK : ERROR;
}

// Hands the entry over instead of lending it, so a kept quota has one user at a time. A second
// operation on the same bucket finds nothing and decodes the record itself.
std::unique_ptr<ZrBucketQuota> ZrLocalVolumeWrites::takeKeptQuota(int32_t bucket) {
  ZrMutexLock guard(m_keptQuotasLock);
  for (auto it = m_keptQuotas.begin(); it != m_keptQuotas.end(); ++it) {
    if (it->first != bucket) continue;
    std::unique_ptr<ZrBucketQuota> quota = std::move(it->second);
    m_keptQuotas.erase(it);
    return quota;
  }
  return nullptr;
}

void ZrLocalVolumeWrites::keepQuota(ZrVolumeOperation& scope) {
  std::unique_ptr<ZrBucketQuota> quota = scope.releaseQuota();
  if (!quota) return;
  ZrMutexLock guard(m_keptQuotasLock);
  // Another operation may have put back an entry for this bucket meanwhile; the newer one replaces
  // it, keeping one entry per bucket.
  std::erase_if(m_keptQuotas, [&](const auto& entry) { return entry.first == scope.getBucket(); });
  m_keptQuotas.emplace_front(scope.getBucket(), std::move(quota));
  // New entries go to the front, so the back holds the one put back longest ago. Each call adds at
  // most one, so dropping one is enough to hold the limit.
  if (m_keptQuotas.size() > kMaxKeptQuotas) m_keptQuotas.pop_back();
}

void ZrLocalVolumeWrites::forgetKeptQuotas() {
  ZrMutexLock guard(m_keptQuotasLock);
  m_keptQuotas.clear();
}

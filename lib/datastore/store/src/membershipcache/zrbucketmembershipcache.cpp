/*
 * Keeps the membership lists of one bucket's records in memory, keyed by path, and reads the
 * database on a miss. getMemberships fills the map, update and remove keep it in step with saves
 * and removals, and evict empties it. A key can hold a list, or a null pointer that marks a record
 * with too many memberships to keep. Changes in the number of held memberships go to the owner
 * after m_lock is released.
 */
#include "membershipcache/zrbucketmembershipcache.h"

#include <mutex>

#include "db/zrdatabase.h"
#include "db/zrdatabasestatus.h"
#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"
#include "dsobject/zrdatastoretypenames.h"
#include "log/zrlog.h"
#include "membershipcache/zrcachesizelistener.h"
#include "membershipcache/zrmembershipcache.h"
#include "object/zrrecordaccess.h"
#include "platform/zrmutex.h"
#include "record/zrobjecttype.h"
#include "record/zrrecord.h"

namespace {

ZrLogger* bucketLog() {
  static ZrLogger* const log = zrGetLogger(L"datastore.bucket_membership_cache");
  return log;
}

}  // namespace

ZrBucketMembershipCache::ZrBucketMembershipCache(ZrDatabase* database, ZrCacheSizeListener* owner)
    : m_database(database), m_owner(owner), m_log(bucketLog()) {}

ZrBucketMembershipCache::~ZrBucketMembershipCache() = default;

// Looks up, reads without the lock, then looks up again before storing. A failed read leaves as
// ZrMembershipReadException from getRecordFromDb, before anything is stored.
ZrMembershipList ZrBucketMembershipCache::getMemberships(const ZrDsId& dsid) {
  const std::wstring& key = dsid.getPath();
  uint64_t changesBefore = 0;
  {
    ZrReaderLock lock(m_lock);
    auto found = m_entries.find(key);
    // A null entry is no hit: the record is known to be too large, so it is read from the database
    // each time it is asked for.
    if (found != m_entries.end() && found->second) {
      return found->second;
    }
    changesBefore = m_changes;
  }
  // Read without the bucket's lock: a query reads its records under the
  // database's lock and asks this cache from inside it, so holding this
  // lock across a read of the database would take the two in both orders.
  std::unique_ptr<ZrRecord> record = getRecordFromDb(m_database, dsid);
  ZrMembershipList result;
  if (!record) {
    // An absent or deleted record gets an empty list, stored below, so asking again does not read
    // the database again. It adds nothing to the size.
    result = zrEmptyMembershipList();
  } else {
    ZrMembershipMap map;
    ZrDatastoreObject::readMemberships(*record, map);
    result = zrMakeMembershipList(map);
    if (!record->getObjectType().isA(zr_type_name::kCollection)) {
      ZR_LOG(m_log, ZR_LOG_DEBUG1, L"not caching non-collection record. dsid = " << dsid);
      return result;
    }
  }
  int64_t growth = 0;
  {
    ZrWriterLock lock(m_lock);
    auto found = m_entries.find(key);
    // Another thread may have stored a list during the read. Returning that one keeps growth at 0,
    // so the same memberships are not reported twice.
    if (found != m_entries.end() && found->second) {
      return found->second;
    }
    // A save or removal of a record of this bucket since the read may have
    // found no entry to bring up to date: what was read may be older than
    // the database, so it is returned but not kept.
    if (m_changes != changesBefore) return result;
    if (!record) {
      m_entries[key] = result;
    } else {
      const uint32_t threshold = ZrMembershipCache::getMembershipsThreshold();
      // The limit itself still fits: with a threshold of 1000, a list of 1000 is kept and one of
      // 1001 leaves only the null marker. The caller gets the full list either way.
      if (result->size() > threshold) {
        ZR_LOG(m_log, ZR_LOG_INFO,
               L"not caching record with too many memberships. dsid = " << dsid << L", number of memberships = "
                                                                        << result->size());
        m_entries[key] = nullptr;
      } else {
        ZR_LOG(m_log, ZR_LOG_DEBUG2,
               L"caching record. dsid = " << dsid << L", number of memberships = " << result->size());
        m_entries[key] = result;
        growth = static_cast<int64_t>(result->size());
      }
    }
  }
  reportChange(growth);
  return result;
}

// Refreshes an entry that exists and never adds one. A null marker counts as an entry, so a record
// that shrinks to the threshold gets its list back here.
void ZrBucketMembershipCache::update(const ZrDatastoreObject& object) {
  const std::wstring& key = object.getDsId().getPath();
  int64_t delta = 0;
  {
    ZrWriterLock lock(m_lock);
    // Counted even when no entry is found, because a getMemberships call may be between its two
    // locks and must learn that its read may be outdated.
    ++m_changes;
    auto found = m_entries.find(key);
    if (found == m_entries.end()) {
      return;
    }
    const ZrMembershipMap& memberships = object.getMemberships();
    const size_t oldCount = countOf(found->second);
    if (memberships.size() > ZrMembershipCache::getMembershipsThreshold()) {
      ZR_LOG(m_log, ZR_LOG_INFO,
             L"not caching record with too many memberships. dsid = "
                 << object.getDsId() << L", number of memberships = " << memberships.size());
      found->second = nullptr;
    } else {
      found->second = zrMakeMembershipList(memberships);
    }
    // Going from 10 memberships to 4 reports -6, which keeps the owner's total a sum of
    // differences without a recount.
    delta = static_cast<int64_t>(countOf(found->second)) - static_cast<int64_t>(oldCount);
  }
  reportChange(delta);
}

void ZrBucketMembershipCache::remove(const ZrDsId& dsid) {
  int64_t delta = 0;
  {
    ZrWriterLock lock(m_lock);
    ++m_changes;
    auto found = m_entries.find(dsid.getPath());
    if (found == m_entries.end()) {
      return;
    }
    delta = -static_cast<int64_t>(countOf(found->second));
    m_entries.erase(found);
  }
  reportChange(delta);
}

// Drops the whole bucket, null markers included, and returns the number of memberships freed. A
// bucket in use yields 0, so the eviction thread moves on instead of waiting. m_changes stays as
// it is, since eviction does not make a read from the database outdated.
uint64_t ZrBucketMembershipCache::evict() {
  // Taken only when free; nothing between taking and giving it back throws.
  if (!m_lock.try_lock()) {
    return 0;
  }
  uint64_t freed = 0;
  for (const auto& [key, list] : m_entries) {
    freed += countOf(list);
  }
  m_entries.clear();
  m_lock.unlock();
  reportChange(-static_cast<int64_t>(freed));
  return freed;
}

uint64_t ZrBucketMembershipCache::size() {
  ZrReaderLock lock(m_lock);
  uint64_t total = 0;
  for (const auto& [key, list] : m_entries) {
    total += countOf(list);
  }
  return total;
}

// True also for a null marker and for the empty list of an absent record, not just for a list with
// memberships.
bool ZrBucketMembershipCache::hasEntry(const ZrDsId& dsid) {
  ZrReaderLock lock(m_lock);
  return m_entries.count(dsid.getPath()) != 0;
}

// Callers release m_lock first, as the owner takes a lock of its own in sizeChanged. Without an
// owner nothing is reported.
void ZrBucketMembershipCache::reportChange(int64_t delta) {
  if (delta != 0 && m_owner) {
    m_owner->sizeChanged(static_cast<int32_t>(delta));
  }
}

// Has three outcomes: the record, null when the path is empty or the record is absent or flagged
// deleted, and an exception when the read fails. Callers may keep a null result as an answer, so a
// failure must not be turned into one.
std::unique_ptr<ZrRecord> ZrBucketMembershipCache::getRecordFromDb(ZrDatabase* database, const ZrDsId& dsid) {
  ZrLogger* const log = bucketLog();
  if (dsid.getPath().empty()) {
    ZR_LOG_LOC(log, ZR_LOG_ERROR, L"getRecordFromDb: empty dsid");
    return nullptr;
  }
  auto record = std::make_unique<ZrRecord>();
  ZrDatabaseStatus status = DBS_FAILURE;
  try {
    status = database->getRecord(dsid, *record, nullptr);
  } catch (const ZrException& e) {
    ZR_LOG_LOC(log, ZR_LOG_ERROR, L"getRecordFromDb: error reading record for dsid " << dsid << L": " << e.message());
    throw ZrMembershipReadException(L"cannot read the record " + dsid.getPath());
  }
  if (status != DBS_SUCCESS) {
    if (status == DBS_NOT_FOUND) {
      ZR_LOG_LOC(log, ZR_LOG_ERROR,
                 L"getRecordFromDb: error getting record for dsid " << dsid << L", status = " << status);
      return nullptr;
    }
    // A failed read is not an absent record: nothing may be kept for it.
    // The throw line logs it with the path and the status.
    ZR_THROW(log, ZrMembershipReadException(L"cannot read the record " + dsid.getPath() + L": " +
                                            zrDatabaseStatusName(status)));
  }
  bool deleted = false;
  // A record without the "d" field counts as present; it has to be found and true to hide the
  // record.
  if (ZrRecordAccess::getBool(*record, "d", deleted) == ZrRecordAccess::kFound && deleted) {
    ZR_LOG(log, ZR_LOG_DEBUG1, L"getRecordFromDb: record was deleted. dsid = " << dsid);
    return nullptr;
  }
  ZR_LOG(log, ZR_LOG_DEBUG1, L"getRecordFromDb: dsid = " << dsid);
  return record;
}

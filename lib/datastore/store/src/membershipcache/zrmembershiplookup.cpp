/*
 * Answers membership queries one id at a time and remembers the answers by path, so a repeated
 * query returns the same list without going to the cache or the database again. On a first query
 * the list comes either straight from the database record or from the bucket's cache, depending on
 * the mode fixed at construction.
 */
#include "membershipcache/zrmembershiplookup.h"

#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"
#include "log/zrlog.h"
#include "membershipcache/zrbucketmembershipcache.h"
#include "membershipcache/zrlrucacheinfo.h"
#include "membershipcache/zrmembershipcache.h"
#include "record/zrrecord.h"

ZrMembershipLookup::ZrMembershipLookup(ZrMembershipCache* cache, ZrDatabase* database, bool tempCache)
    : m_cache(cache),
      m_database(database),
      m_tempCache(tempCache),
      m_log(zrGetLogger(L"datastore.membership_lookup")) {}

ZrMembershipLookup::~ZrMembershipLookup() = default;

ZrMembershipList ZrMembershipLookup::getMemberships(const ZrDsId& dsid) {
  const int32_t bucket = dsid.getBucketId();
  // An id without a bucket gets the empty list and is not remembered, so a repeated query logs
  // again.
  if (bucket == -1) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"getMemberships: undefined bucket. dsId = " << dsid);
    return zrEmptyMembershipList();
  }
  auto known = m_memberships.find(dsid.getPath());
  if (known != m_memberships.end()) {
    return known->second;
  }
  ZrMembershipList result;
  if (m_tempCache) {
    std::unique_ptr<ZrRecord> record = ZrBucketMembershipCache::getRecordFromDb(m_database, dsid);
    if (record) {
      ZrMembershipMap map;
      ZrDatastoreObject::readMemberships(*record, map);
      result = zrMakeMembershipList(map);
    } else {
      result = zrEmptyMembershipList();
    }
  } else if (ZrBucketMembershipCache* bucketCache = m_cache->getBucketMembershipCache(bucket)) {
    m_cache->getLRU().touch(bucket);
    result = bucketCache->getMemberships(dsid);
  } else {
    result = zrEmptyMembershipList();
  }
  // Empty answers are stored too, so a path that had no record yields an empty list here without a
  // second lookup.
  m_memberships.emplace(dsid.getPath(), result);
  return result;
}

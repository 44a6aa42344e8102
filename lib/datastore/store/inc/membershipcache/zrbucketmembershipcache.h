#pragma once
// ZrBucketMembershipCache: the memberships of the collection records of one
// bucket (one user's records), read from the volume's database on first
// request and kept until the record changes or the bucket is evicted. An
// entry without a list marks a collection with more memberships than the
// process-wide threshold: it is read from the database on every request.
// Records of other types are read and returned but never kept.
//
// A read that fails (any status but success and not-found, or bytes that are
// not a record) keeps nothing and throws ZrMembershipReadException, so the
// caller never mistakes a failed read for a record without memberships.
//
// Every change of the number of memberships held is reported to the owner
// after the bucket's lock is released.
//
// Thread safety: any thread; readers share the bucket's lock, updates,
// removals, eviction and the keeping of a loaded entry take it alone; evict
// never waits for it. The database is read without the lock (queries ask
// this cache while they hold the database's lock).

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "exception/zrexception.h"
#include "membershipcache/zrmembershiplist.h"
#include "platform/zrmutex.h"

class ZrCacheSizeListener;
class ZrDatabase;
class ZrDatastoreObject;
class ZrDsId;
class ZrLogger;
class ZrRecord;

// A record that the membership caches could not read.
class ZrMembershipReadException : public ZrDatastoreException {
 public:
  explicit ZrMembershipReadException(std::wstring message)
      : ZrDatastoreException(L"ZrMembershipReadException", std::move(message)) {}
};

class ZrBucketMembershipCache {
 public:
  // Neither is owned.
  ZrBucketMembershipCache(ZrDatabase* database, ZrCacheSizeListener* owner);
  ZrBucketMembershipCache(const ZrBucketMembershipCache&) = delete;
  ZrBucketMembershipCache& operator=(const ZrBucketMembershipCache&) = delete;
  ~ZrBucketMembershipCache();

  // The memberships of the record at dsid: kept ones at once, else read
  // (and kept for a collection within the threshold, or an absent record).
  // Throws ZrMembershipReadException when the read fails.
  ZrMembershipList getMemberships(const ZrDsId& dsid);
  // Replaces the memberships of a record that has an entry.
  void update(const ZrDatastoreObject& object);
  // Drops the entry of the record.
  void remove(const ZrDsId& dsid);
  // Drops every entry unless someone holds the bucket's lock; the number of
  // memberships freed (0 when busy).
  uint64_t evict();

  // Memberships held (an entry without a list counts 0).
  uint64_t size();
  bool hasEntry(const ZrDsId& dsid);

  // The live record at dsid; null for an empty DsId, an absent record or a
  // deleted one. Throws ZrMembershipReadException for a failed read.
  static std::unique_ptr<ZrRecord> getRecordFromDb(ZrDatabase* database, const ZrDsId& dsid);

 private:
  static size_t countOf(const ZrMembershipList& list) { return list ? list->size() : 0; }
  void reportChange(int64_t delta);

  ZrDatabase* const m_database;
  ZrCacheSizeListener* const m_owner;
  // DsId text to the kept list; a null list marks too many memberships.
  std::unordered_map<std::wstring, ZrMembershipList> m_entries ZR_GUARDED_BY(m_lock);
  // Updates and removals so far, kept or not: a load that sees it move
  // while it read the database keeps nothing.
  uint64_t m_changes ZR_GUARDED_BY(m_lock) = 0;
  ZrSharedMutex m_lock;
  ZrLogger* const m_log;
};

#pragma once
// ZrBucketAccessCache: which buckets of a server-mode local volume may be
// written. The volume asks isWritable before every write into a bucket and
// calls setWritable when it stores a bucket access record (ZrBucketAccess),
// so the answer changes at once. The first question about a bucket reads
// its lock record straight from the volume's database: a bucket without
// one is writable; a record whose "we" cannot be read as a boolean makes the
// bucket read-only. A database failure answers writable without caching, so
// the next question reads again.
//
// Thread safety: any thread. Answers from the cache share a read lock;
// loading and setWritable take the write lock, and a bucket is loaded with
// the write lock held, so it is read from the database by one thread at a
// time. The database is read on the asking thread; the caller makes that
// safe (the volume's lock guard, or a database that locks for itself).

#include <cstdint>
#include <map>

#include "platform/zrmutex.h"

class ZrDatabase;
class ZrLogger;

class ZrBucketAccessCache {
 public:
  // The bucket of a path outside the datastore; never writable.
  static constexpr int32_t kUndefinedBucket = -1;

  // The database is not owned and must outlive the cache.
  explicit ZrBucketAccessCache(ZrDatabase* database);
  ~ZrBucketAccessCache();
  ZrBucketAccessCache(const ZrBucketAccessCache&) = delete;
  ZrBucketAccessCache& operator=(const ZrBucketAccessCache&) = delete;

  // Whether the bucket takes writes; loads and caches the answer on first use.
  bool isWritable(int32_t bucket);
  // Records the flag of a bucket access record that was just written.
  void setWritable(int32_t bucket, bool writable);

 private:
  // Reads the bucket's lock record. Returns the answer; cacheable is false
  // when the database failed and the answer must not be kept.
  bool load(int32_t bucket, bool& cacheable);

  ZrDatabase* const m_database;
  ZrLogger* const m_log;
  ZrSharedMutex m_lock;  // guards m_writable
  std::map<int32_t, bool> m_writable ZR_GUARDED_BY(m_lock);
};

#pragma once
// ZrMembershipCache: the local volume's cache of the memberships of its
// collection records, which access checks walk up through again and again.
// It holds one ZrBucketMembershipCache per bucket (user id), created on first
// use and kept until the cache is destroyed, and bounds their total, counted
// in memberships (10 per configured kilobyte). When the total passes the
// limit a task on the cache's own eviction thread empties whole buckets,
// least recently used first, until about a fifth of the total is freed.
//
// With a configured size of 0 (and before configure) the cache is temporary:
// every lookup reads the database and saves and removals change nothing.
//
// The local volume configures it at open, asks createLookup for one lookup
// per operation and reports every save and removal. Read failures are thrown
// (ZrMembershipReadException) and never kept.
//
// Thread safety: every operation may be called from any thread. Lock order:
// map lock, then a bucket's lock; the size lock is never held with a
// bucket's lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "membershipcache/zrcachesizelistener.h"
#include "platform/zrmutex.h"

class ZrBucketMembershipCache;
class ZrCounterMetric;
class ZrDatabase;
class ZrDatastoreObject;
class ZrDsId;
class ZrGaugeMetric;
class ZrLogger;
class ZrLRUCacheInfo;
class ZrMembershipLookup;
class ZrMetric;
class ZrTaskGroup;
class ZrThreadTaskManager;

class ZrMembershipCache : public ZrCacheSizeListener {
 public:
  static constexpr uint64_t kUnitsPerKB = 10;
  static constexpr int64_t kInitialMaxCacheSize = 100000;
  static constexpr uint32_t kInitialMembershipsThreshold = 100;
  // An eviction frees this fraction (1/n) of the size it starts at.
  static constexpr uint64_t kEvictionDivisor = 5;

  ZrMembershipCache();
  ZrMembershipCache(const ZrMembershipCache&) = delete;
  ZrMembershipCache& operator=(const ZrMembershipCache&) = delete;
  ~ZrMembershipCache() override;

  // At volume open: keeps the database (not owned), sets the limit and the
  // process-wide threshold, starts the eviction thread and publishes the
  // metrics "/volume/<volumeId>/cache/...".
  void configure(uint32_t cacheSizeInKB, int32_t volumeId, ZrDatabase* database, uint32_t membershipsThreshold);
  // A lookup for one operation; the caller deletes it.
  std::unique_ptr<ZrMembershipLookup> createLookup();
  // After the volume saved or removed a record.
  void onRecordSaved(const ZrDatastoreObject& object);
  void onRecordRemoved(const ZrDatastoreObject& object);
  // Drops what is cached for the record at dsid, so that its next lookup
  // reads what the database holds (a save undone with its transaction).
  void forgetRecord(const ZrDsId& dsid);
  // The bucket's cache, created when missing; null for bucket -1 or before
  // configure.
  ZrBucketMembershipCache* getBucketMembershipCache(int32_t bucket);

  void sizeChanged(int32_t delta) override;
  // Empties least recently used buckets until sizeToEvict memberships are
  // freed (the eviction task's work).
  void evictCache(uint64_t sizeToEvict);

  // The process-wide threshold: a collection with more memberships is never
  // kept.
  static uint32_t getMembershipsThreshold();

  bool isTempCache();
  int64_t getCacheSize();
  int64_t getMaxCacheSize();
  ZrLRUCacheInfo& getLRU() { return *m_lru; }
  // Blocks until every queued eviction has run (bounded by the tasks).
  void waitForEvictions();

  // Metrics (null before configure).
  ZrGaugeMetric* getSizeMetric() const { return m_sizeMetric.get(); }
  ZrGaugeMetric* getSizeKbMetric() const { return m_sizeKbMetric.get(); }
  ZrCounterMetric* getEvictionsMetric() const { return m_evictionsMetric.get(); }
  ZrCounterMetric* getEvictedSizeMetric() const { return m_evictedSizeMetric.get(); }
  ZrGaugeMetric* getAvgEvictionMetric() const { return m_avgEvictionMetric.get(); }

 private:
  friend class ZrMembershipLookup;

  ZrDatabase* getDatabase();
  void unpublishMetrics();
  template <typename M>
  void replaceMetric(std::shared_ptr<M>& slot, std::shared_ptr<M> metric);

  ZrLogger* const m_log;
  bool m_opened ZR_GUARDED_BY(m_mapLock) = false;
  ZrDatabase* m_database ZR_GUARDED_BY(m_mapLock) = nullptr;
  std::atomic<bool> m_bTempCache{true};
  ZrMutex m_mapLock;
  std::unordered_map<int32_t, std::unique_ptr<ZrBucketMembershipCache>> m_bucketCaches ZR_GUARDED_BY(m_mapLock);
  // Taken after m_mapLock when both are held (configure).
  ZrMutex m_sizeLock ZR_ACQUIRED_AFTER(m_mapLock);
  int64_t m_cacheSize ZR_GUARDED_BY(m_sizeLock) = 0;
  int64_t m_maxCacheSize ZR_GUARDED_BY(m_sizeLock) = kInitialMaxCacheSize;
  std::unique_ptr<ZrThreadTaskManager> m_evictionPool;
  std::unique_ptr<ZrTaskGroup> m_evictionGroup;
  std::chrono::steady_clock::time_point m_lastEvictionTime;
  uint64_t m_evictionCount = 0;
  double m_avgEvictionIntervalMinutes = 0;
  std::unique_ptr<ZrLRUCacheInfo> m_lru;
  std::shared_ptr<ZrGaugeMetric> m_sizeMetric;
  std::shared_ptr<ZrGaugeMetric> m_sizeKbMetric;
  std::shared_ptr<ZrCounterMetric> m_evictionsMetric;
  std::shared_ptr<ZrCounterMetric> m_evictedSizeMetric;
  std::shared_ptr<ZrGaugeMetric> m_avgEvictionMetric;
};

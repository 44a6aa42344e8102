/*
 * Manages the membership caches of all buckets of a volume and holds their total size near a
 * configured limit. configure must run first; after it, bucket caches are created on demand and
 * report their growth through sizeChanged. When the total passes the limit, a task on a separate
 * thread empties buckets, least recently used first. Saves and removals of collections are passed
 * to the bucket concerned. m_mapLock guards the bucket map and the database pointer, m_sizeLock
 * the total and its limit.
 */
#include "membershipcache/zrmembershipcache.h"

#include <memory>
#include <string>

#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"
#include "dsobject/zrdatastoretypenames.h"
#include "log/zrlog.h"
#include "membershipcache/zrbucketmembershipcache.h"
#include "membershipcache/zrcachemetricprovider.h"
#include "membershipcache/zrlrucacheinfo.h"
#include "membershipcache/zrmembershiplookup.h"
#include "metric/zrcountermetric.h"
#include "metric/zrgaugemetric.h"
#include "platform/zrmutex.h"
#include "record/zrobjecttype.h"
#include "task/zrtask.h"
#include "task/zrtaskgroup.h"
#include "task/zrthreadtaskmanager.h"
#include "util/zrclock.h"

namespace {

constexpr wchar_t kEvictionPoolName[] = L"ZrCacheEvictionTask";
constexpr double kMillisPerMinute = 60000.0;

// One value for the process, not one per cache: the latest configure call sets it for each bucket
// cache. It is atomic because bucket caches read it without m_mapLock.
std::atomic<uint32_t> s_membershipsThreshold{ZrMembershipCache::kInitialMembershipsThreshold};

// Runs one eviction on the cache's eviction thread.
class ZrCacheEvictionTask : public ZrTask {
 public:
  ZrCacheEvictionTask(ZrMembershipCache* cache, uint64_t sizeToEvict) : m_cache(cache), m_sizeToEvict(sizeToEvict) {}
  void execute() override { m_cache->evictCache(m_sizeToEvict); }

 private:
  ZrMembershipCache* const m_cache;
  const uint64_t m_sizeToEvict;
};

bool isCollection(const ZrDatastoreObject& object) { return object.getObjectType().isA(zr_type_name::kCollection); }

}  // namespace

ZrMembershipCache::ZrMembershipCache()
    : m_log(zrGetLogger(L"datastore.membership_cache")),
      m_evictionPool(std::make_unique<ZrThreadTaskManager>(kEvictionPoolName)),
      m_lastEvictionTime(ZrClock::current().now()),
      m_lru(std::make_unique<ZrLRUCacheInfo>()) {
  m_evictionGroup = std::make_unique<ZrTaskGroup>(m_evictionPool.get(), false);
}

// Evictions reach the bucket caches through raw pointers, so the group and the pool are stopped
// before the map is cleared. The metrics are withdrawn last, while their slots still hold them.
ZrMembershipCache::~ZrMembershipCache() {
  m_evictionGroup->stop();
  m_evictionPool->stop();
  {
    ZrMutexLock lock(m_mapLock);
    m_bucketCaches.clear();
  }
  unpublishMetrics();
}

uint32_t ZrMembershipCache::getMembershipsThreshold() { return s_membershipsThreshold.load(); }

// The old metric leaves the provider before the slot lets go of it. removeMetric also waits for a
// running walk over the metrics, so no reader is left with a freed one.
template <typename M>
void ZrMembershipCache::replaceMetric(std::shared_ptr<M>& slot, std::shared_ptr<M> metric) {
  if (slot) {
    ZrCacheMetricProvider::instance().removeMetric(slot.get());
  }
  slot = std::move(metric);
  ZrCacheMetricProvider::instance().addMetric(slot);
}

// Slots are null when configure never ran, hence the check.
void ZrMembershipCache::unpublishMetrics() {
  ZrCacheMetricProvider& provider = ZrCacheMetricProvider::instance();
  const ZrMetric* metrics[] = {m_sizeMetric.get(), m_sizeKbMetric.get(), m_evictionsMetric.get(),
                               m_evictedSizeMetric.get(), m_avgEvictionMetric.get()};
  for (const ZrMetric* metric : metrics) {
    if (metric) {
      provider.removeMetric(metric);
    }
  }
}

void ZrMembershipCache::configure(uint32_t cacheSizeInKB, int32_t volumeId, ZrDatabase* database,
                                  uint32_t membershipsThreshold) {
  ZrMutexLock lock(m_mapLock);
  m_database = database;
  {
    ZrMutexLock sizeLock(m_sizeLock);
    // Widened to 64 bits before the multiplication, so a large KB value does not wrap in 32 bits.
    m_maxCacheSize = static_cast<int64_t>(static_cast<uint64_t>(cacheSizeInKB) * kUnitsPerKB);
  }
  s_membershipsThreshold.store(membershipsThreshold);
  // A size of 0 selects temporary mode: the save, removal and forget hooks then return at once,
  // and lookups are created with the flag set.
  m_bTempCache.store(cacheSizeInKB == 0);

  m_evictionPool->setNumThreads(1);
  m_evictionPool->start();
  m_evictionGroup->start();

  // Volume 3 publishes its size as /volume/3/cache/size, which keeps the metrics of several
  // volumes apart.
  const std::wstring prefix = L"/volume/" + std::to_wstring(volumeId) + L"/cache/";
  replaceMetric(m_sizeMetric, std::make_shared<ZrGaugeMetric>(prefix + L"size"));
  replaceMetric(m_sizeKbMetric, std::make_shared<ZrGaugeMetric>(prefix + L"size_kb"));
  replaceMetric(m_evictionsMetric, std::make_shared<ZrCounterMetric>(prefix + L"num_evictions"));
  replaceMetric(m_evictedSizeMetric, std::make_shared<ZrCounterMetric>(prefix + L"evicted_size"));
  replaceMetric(m_avgEvictionMetric, std::make_shared<ZrGaugeMetric>(prefix + L"avg_eviction_time_minutes"));

  ZR_LOG(m_log, ZR_LOG_INFO,
         L"cacheSizeInKB: " << cacheSizeInKB << L" KB" << L", m_maxCacheSize: " << getMaxCacheSize()
                            << L", m_membershipsThreshold: " << membershipsThreshold << L", m_bTempCache: "
                            << m_bTempCache.load());
  m_opened = true;
}

std::unique_ptr<ZrMembershipLookup> ZrMembershipCache::createLookup() {
  return std::make_unique<ZrMembershipLookup>(this, getDatabase(), m_bTempCache.load());
}

ZrDatabase* ZrMembershipCache::getDatabase() {
  ZrMutexLock lock(m_mapLock);
  return m_database;
}

void ZrMembershipCache::onRecordSaved(const ZrDatastoreObject& object) {
  if (m_bTempCache.load() || !isCollection(object)) {
    return;
  }
  const int32_t bucket = object.getBucketId();
  if (ZrBucketMembershipCache* bucketCache = getBucketMembershipCache(bucket)) {
    // Moves the bucket to the end of the eviction order. A removal does not do this, since it only
    // shrinks the bucket.
    m_lru->touch(bucket);
    bucketCache->update(object);
  }
}

void ZrMembershipCache::onRecordRemoved(const ZrDatastoreObject& object) {
  if (m_bTempCache.load() || !isCollection(object)) {
    return;
  }
  if (ZrBucketMembershipCache* bucketCache = getBucketMembershipCache(object.getBucketId())) {
    bucketCache->remove(object.getDsId());
  }
}

// Works from the path alone, so it cannot check for a collection; a path without an entry is
// simply ignored. The map is searched with find, because getBucketMembershipCache would create a
// cache just to remove nothing from it.
void ZrMembershipCache::forgetRecord(const ZrDsId& dsid) {
  if (m_bTempCache.load()) return;
  const int32_t bucket = ZrDsId::getBucketId(dsid.getPath());
  ZrBucketMembershipCache* bucketCache = nullptr;
  {
    ZrMutexLock lock(m_mapLock);
    const auto found = m_bucketCaches.find(bucket);
    if (found != m_bucketCaches.end()) bucketCache = found->second.get();
  }
  // Bucket caches live as long as this cache.
  if (bucketCache != nullptr) bucketCache->remove(dsid);
}

// Returns null for bucket -1 and before configure has finished, so callers must check. The pointer
// is used after m_mapLock is released, which works because entries leave the map only in the
// destructor.
ZrBucketMembershipCache* ZrMembershipCache::getBucketMembershipCache(int32_t bucket) {
  if (bucket == -1) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"getBucketMembershipCache: undefined dsid");
    return nullptr;
  }
  ZrMutexLock lock(m_mapLock);
  if (!m_opened) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"getBucketMembershipCache: cache not yet opened");
    return nullptr;
  }
  std::unique_ptr<ZrBucketMembershipCache>& slot = m_bucketCaches[bucket];
  if (!slot) {
    slot = std::make_unique<ZrBucketMembershipCache>(m_database, this);
  }
  return slot.get();
}

// Adds a signed difference, counted in memberships, and queues an eviction when the limit is
// passed. With a limit of 1000 and a size of 900, a delta of 200 gives 1100 and queues a task to
// free 1100 / kEvictionDivisor. While a task is pending no second one is added, so a burst of
// growth does not empty more buckets than needed.
void ZrMembershipCache::sizeChanged(int32_t delta) {
  ZrMutexLock lock(m_sizeLock);
  int64_t newSize = m_cacheSize + delta;
  if (newSize < 0) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
               L"new cache size is negative. m_cacheSize = " << m_cacheSize << L", sizeChanged = " << delta);
    newSize = 0;
  }
  m_cacheSize = newSize;
  if (m_sizeMetric) {
    m_sizeMetric->set(m_cacheSize);
    m_sizeKbMetric->set(static_cast<int64_t>(static_cast<double>(m_cacheSize) * 0.1));
  }
  if (m_cacheSize > m_maxCacheSize && m_evictionGroup->pendingCount() == 0) {
    m_evictionGroup->addTask(
        std::make_unique<ZrCacheEvictionTask>(this, static_cast<uint64_t>(m_cacheSize) / kEvictionDivisor));
  }
}

// Runs on the pool's single thread, so the eviction time, count and average are kept without a
// lock.
void ZrMembershipCache::evictCache(uint64_t sizeToEvict) {
  ZR_LOG(m_log, ZR_LOG_INFO, L"start cache eviction. sizeToEvict = " << sizeToEvict);
  const auto now = ZrClock::current().now();
  const double elapsedMinutes =
      static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(now - m_lastEvictionTime).count()) /
      kMillisPerMinute;
  // Running mean of the minutes between evictions: with one eviction so far, an average of 10 and
  // 20 minutes elapsed, it becomes (20 + 1 * 10) / 2 = 15. The count must be raised after this
  // step.
  m_avgEvictionIntervalMinutes =
      (elapsedMinutes + static_cast<double>(m_evictionCount) * m_avgEvictionIntervalMinutes) /
      static_cast<double>(m_evictionCount + 1);
  m_lastEvictionTime = now;
  ++m_evictionCount;
  if (m_evictionsMetric) {
    m_evictionsMetric->incr(1);
    m_avgEvictionMetric->set(static_cast<int64_t>(m_avgEvictionIntervalMinutes));
  }

  uint64_t evicted = 0;
  if (sizeToEvict != 0) {
    bool haveFirst = false;
    int32_t first = 0;
    // Takes the front bucket, empties it and moves it to the back. With order 4, 7, 9 and 50 to
    // free, buckets 4 and 7 giving 20 and 40 end the loop at 60 and leave 9, 4, 7.
    for (;;) {
      int32_t bucket = 0;
      if (!m_lru->front(bucket)) {
        ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"evictCache: cannot find LRU bucket");
        return;
      }
      if (!haveFirst) {
        first = bucket;
        haveFirst = true;
      } else if (bucket == first) {
        ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"evictCache: unable to evict enough cache within one round.");
        return;
      }
      uint64_t freed = 0;
      if (ZrBucketMembershipCache* bucketCache = getBucketMembershipCache(bucket)) {
        freed = bucketCache->evict();
      }
      ZR_LOG(m_log, ZR_LOG_DEBUG2, L"evictCache: bucket = " << bucket << L", evicted = " << freed);
      evicted += freed;
      // Done even when nothing was freed; otherwise a busy bucket would stay in front and block
      // the others.
      m_lru->touch(bucket);
      if (evicted >= sizeToEvict) {
        break;
      }
    }
    if (m_evictedSizeMetric) {
      m_evictedSizeMetric->incr(static_cast<int64_t>(evicted));
    }
  }
  ZR_LOG(m_log, ZR_LOG_INFO, L"end cache eviction. sizeEvicted = " << evicted);
}

bool ZrMembershipCache::isTempCache() { return m_bTempCache.load(); }

int64_t ZrMembershipCache::getCacheSize() {
  ZrMutexLock lock(m_sizeLock);
  return m_cacheSize;
}

int64_t ZrMembershipCache::getMaxCacheSize() {
  ZrMutexLock lock(m_sizeLock);
  return m_maxCacheSize;
}

// Evictions run apart from the sizeChanged call that queued them, so a caller that needs the
// reduced size waits here first.
void ZrMembershipCache::waitForEvictions() { m_evictionGroup->waitForAllTasks(); }

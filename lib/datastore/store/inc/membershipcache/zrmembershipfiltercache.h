#pragma once
// ZrMembershipFilterCache: what the local volume's searches have learned
// about membership filters, so that the walk from a result document up
// through its parent collections stops at the first ancestor whose answer is
// known. Knowledge is kept per bucket and per filter (the searching user and
// the inclusion and exclusion specs): the DsId paths known to lie under an
// inclusion collection, and those known to lie under an exclusion one.
//
// A search acquires a Handle, looks up each path of its upward walk, learns
// the chain when a spec decides, pops the chain on the way back down, and
// deletes the handle when done. A handle works on its own snapshot of the
// filter; learning merges the snapshot and the shared filter both ways.
//
// A save or removal of a collection record clears what is known about its
// bucket: idle filters go at once (in a task), held ones are marked stale and
// emptied when their last holder lets go. Idle filters are counted in a
// memory estimate (480 bytes per filter, 96 per path); above the limit the
// least recently used idle filters are dropped.
//
// Thread safety: every operation may be called from any thread; a Handle
// belongs to one thread. Changes of structure hold the cache lock throughout;
// lookups take no lock and learning only the filter's lock. The tasks run on
// the default pool. Handles must be deleted before the cache.

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/zrmutex.h"
#include "query/zrmembershipspec.h"

class ZrDatastoreObject;
class ZrLogger;
class ZrTaskGroup;
class ZrTaskManager;

class ZrMembershipFilterCache {
 public:
  static constexpr uint64_t kDefaultMemoryLimit = 104857600;  // 100 MiB
  static constexpr uint64_t kBytesPerIdleFilter = 480;
  static constexpr uint64_t kBytesPerIdlePath = 96;

  // Answers of lookup.
  enum LookupResult : int32_t {
    kUnknown = 0,
    kIncluded = 1,
    kExcluded = 2,
  };

  // The identity of a filter within a bucket.
  struct FilterKey {
    uint32_t requesterId = 0;
    std::vector<ZrMembershipSpec> inclusions;
    std::vector<ZrMembershipSpec> exclusions;
    bool operator<(const FilterKey& other) const;
  };

  struct FilterEntry;
  struct BucketEntry;
  using PathSet = std::set<std::wstring>;

  // What a search holds while it filters one result set; deleting it
  // releases the filter.
  class Handle {
   public:
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle();

    const PathSet& knownIncluded() const { return m_included; }
    const PathSet& knownExcluded() const { return m_excluded; }
    const std::vector<std::wstring>& chain() const { return m_chain; }

   private:
    friend class ZrMembershipFilterCache;
    Handle(ZrMembershipFilterCache* cache, BucketEntry* bucket, FilterEntry* filter);

    ZrMembershipFilterCache* const m_cache;
    BucketEntry* const m_bucket;
    FilterEntry* const m_filter;
    PathSet m_included;
    PathSet m_excluded;
    std::vector<std::wstring> m_chain;
  };

  // The tasks run on manager (the default pool when null).
  explicit ZrMembershipFilterCache(ZrTaskManager* manager = nullptr);
  ZrMembershipFilterCache(const ZrMembershipFilterCache&) = delete;
  ZrMembershipFilterCache& operator=(const ZrMembershipFilterCache&) = delete;
  ~ZrMembershipFilterCache();

  std::unique_ptr<Handle> acquire(uint32_t requesterId, int32_t bucketId,
                                  const std::vector<ZrMembershipSpec>& inclusions,
                                  const std::vector<ZrMembershipSpec>& exclusions);
  // Pushes the path on the handle's chain and answers what the snapshot
  // knows of it; a known answer is recorded for the whole chain.
  LookupResult lookup(Handle& handle, const std::wstring& path);
  // The whole chain lies under an inclusion (exclusion) collection.
  void learnIncluded(Handle& handle);
  void learnExcluded(Handle& handle);
  // Drops the last path of the chain.
  void popChain(Handle& handle);
  // After the local volume saved or removed a record.
  void onCollectionChanged(const ZrDatastoreObject& object);

  // The tasks' work.
  void invalidate(int32_t bucketId);
  void cleanUp();

  // Bytes of idle knowledge, as the trimming counts them.
  uint64_t getMemoryEstimate();
  void setMemoryLimit(uint64_t bytes);
  size_t getBucketCount();
  // Filters of the bucket; 0 when it has no entry.
  size_t getFilterCount(int32_t bucketId);
  // Blocks until the queued tasks have run.
  void waitForTasks();

 private:
  using LruList = std::list<std::pair<BucketEntry*, FilterEntry*>>;

  void release(Handle& handle);
  void learn(Handle& handle, bool included);
  void cleanUpLocked() ZR_REQUIRES(m_cacheLock);
  // Takes an idle filter out of the estimate (bucket and cache).
  void leaveEstimate(BucketEntry& bucket, FilterEntry& filter);
  void enterEstimate(BucketEntry& bucket, FilterEntry& filter);
  // Erases the filter from its bucket's map and from the LRU.
  void removeFilter(BucketEntry& bucket, FilterEntry& filter);
  void removeFromLru(FilterEntry& filter);
  bool queueIdle();

  ZrLogger* const m_log;
  std::map<int32_t, std::unique_ptr<BucketEntry>> m_buckets ZR_GUARDED_BY(m_cacheLock);
  uint64_t m_memoryLimit ZR_GUARDED_BY(m_cacheLock) = kDefaultMemoryLimit;
  ZrMutex m_countersLock;
  uint32_t m_idleFilters ZR_GUARDED_BY(m_countersLock) = 0;
  uint32_t m_idlePaths ZR_GUARDED_BY(m_countersLock) = 0;
  ZrMutex m_lruLock;
  LruList m_lru ZR_GUARDED_BY(m_lruLock);
  ZrMutex m_cacheLock;
  std::unique_ptr<ZrTaskGroup> m_tasks;
};

/*
 * Remembers, per bucket and per combination of requester and membership specs, which paths a
 * filter has found included or excluded. acquire hands out a Handle with a private copy of that
 * knowledge, lookup and popChain work on the copy, learn merges it back, and destroying the Handle
 * releases the filter. A changed collection marks its bucket invalidated at once, and a task later
 * drops what the bucket knew. Idle filters count toward a memory estimate and are removed, oldest
 * first, when it passes the limit. Locks are taken in the order cache, bucket, then filter, LRU or
 * counters.
 */
#include "membershipcache/zrmembershipfiltercache.h"

#include <memory>
#include <tuple>

#include "dsobject/zrdatastoreobject.h"
#include "dsobject/zrdatastoretypenames.h"
#include "log/zrlog.h"
#include "platform/zrmutex.h"
#include "record/zrobjecttype.h"
#include "task/zrtask.h"
#include "task/zrtaskgroup.h"
#include "task/zrthreadtaskmanager.h"
#include "text/zrunicode.h"

namespace {

// Gives a total order over the fields, with false before true for the flags. A field left out here
// would make two different specs share one filter's results.
int compareSpec(const ZrMembershipSpec& a, const ZrMembershipSpec& b) {
  if (int c = zr::compareUtf16(a.getVecId().getPath(), b.getVecId().getPath())) return c;
  if (int c = zr::compareUtf16(a.getVecName(), b.getVecName())) return c;
  if (a.isRecursive() != b.isRecursive()) return a.isRecursive() ? 1 : -1;
  if (a.isIncludeRemoved() != b.isIncludeRemoved()) return a.isIncludeRemoved() ? 1 : -1;
  return 0;
}

// The shorter list sorts first, and only equal lengths are compared item by item. Position
// matters: the same specs in another order form a different key.
int compareSpecs(const std::vector<ZrMembershipSpec>& a, const std::vector<ZrMembershipSpec>& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  for (size_t i = 0; i < a.size(); ++i) {
    if (int c = compareSpec(a[i], b[i])) return c;
  }
  return 0;
}

}  // namespace

// Shared knowledge of one filter. Its lock guards the two sets and stale, while useCount changes
// only under the cache lock. node is valid only while listed is true, and key stays valid because
// std::map does not move its nodes.
struct ZrMembershipFilterCache::FilterEntry {
  const FilterKey* key = nullptr;  // the key of its map node
  PathSet included;
  PathSet excluded;
  bool listed = false;
  LruList::iterator node;
  uint32_t useCount = 0;
  bool stale = false;
  ZrMutex lock;

  uint32_t pathCount() const { return static_cast<uint32_t>(included.size() + excluded.size()); }
  bool isEmpty() const { return included.empty() && excluded.empty(); }
};

// Filters of one bucket, with its share of the idle totals. invalidated is true from a
// collection's change until the invalidation task has run.
struct ZrMembershipFilterCache::BucketEntry {
  int32_t id = 0;
  std::map<FilterKey, std::unique_ptr<FilterEntry>> filters;
  uint32_t idleFilters = 0;
  uint32_t idlePaths = 0;
  bool invalidated = false;
  ZrMutex lock;
};

namespace {

class ZrFilterInvalidationTask : public ZrTask {
 public:
  ZrFilterInvalidationTask(ZrMembershipFilterCache* cache, int32_t bucket) : m_cache(cache), m_bucket(bucket) {}
  void execute() override { m_cache->invalidate(m_bucket); }

 private:
  ZrMembershipFilterCache* const m_cache;
  const int32_t m_bucket;
};

class ZrFilterCleanUpTask : public ZrTask {
 public:
  explicit ZrFilterCleanUpTask(ZrMembershipFilterCache* cache) : m_cache(cache) {}
  void execute() override { m_cache->cleanUp(); }

 private:
  ZrMembershipFilterCache* const m_cache;
};

}  // namespace

bool ZrMembershipFilterCache::FilterKey::operator<(const FilterKey& other) const {
  if (requesterId != other.requesterId) return requesterId < other.requesterId;
  if (int c = compareSpecs(inclusions, other.inclusions)) return c < 0;
  return compareSpecs(exclusions, other.exclusions) < 0;
}

ZrMembershipFilterCache::Handle::Handle(ZrMembershipFilterCache* cache, BucketEntry* bucket, FilterEntry* filter)
    : m_cache(cache), m_bucket(bucket), m_filter(filter) {}

// Releases through a raw pointer, so a Handle must be destroyed before its cache.
ZrMembershipFilterCache::Handle::~Handle() { m_cache->release(*this); }

// A null manager selects the default thread manager.
ZrMembershipFilterCache::ZrMembershipFilterCache(ZrTaskManager* manager)
    : m_log(zrGetLogger(L"datastore.membership_filter_cache")),
      m_tasks(std::make_unique<ZrTaskGroup>(manager ? manager : ZrThreadTaskManager::getDefault(), false)) {
  m_tasks->start();
}

// Queued tasks hold a raw pointer to this cache, so the group is stopped while the members still
// exist.
ZrMembershipFilterCache::~ZrMembershipFilterCache() { m_tasks->stop(); }

std::unique_ptr<ZrMembershipFilterCache::Handle> ZrMembershipFilterCache::acquire(
    uint32_t requesterId, int32_t bucketId, const std::vector<ZrMembershipSpec>& inclusions,
    const std::vector<ZrMembershipSpec>& exclusions) {
  ZrMutexLock cacheLock(m_cacheLock);
  std::unique_ptr<BucketEntry>& bucketSlot = m_buckets[bucketId];
  if (!bucketSlot) {
    bucketSlot = std::make_unique<BucketEntry>();
    bucketSlot->id = bucketId;
  }
  BucketEntry& bucket = *bucketSlot;
  FilterEntry* filter = nullptr;
  {
    ZrMutexLock bucketLock(bucket.lock);
    FilterKey key{requesterId, inclusions, exclusions};
    auto found = bucket.filters.find(key);
    if (found == bucket.filters.end()) {
      found = bucket.filters.emplace(std::move(key), std::make_unique<FilterEntry>()).first;
      found->second->key = &found->first;
    } else if (found->second->useCount == 0) {
      // The estimate covers idle filters only, and this one is about to be used. It must leave
      // before the sets are cleared below, because the path count taken off has to equal the one
      // that was added.
      leaveEstimate(bucket, *found->second);
    }
    filter = found->second.get();
    // A collection of the bucket changed and its invalidation has not run
    // yet: what the filter knows may predate the change.
    if (bucket.invalidated) {
      ZrMutexLock filterLock(filter->lock);
      filter->stale = true;
    }
  }
  auto handle = std::unique_ptr<Handle>(new Handle(this, &bucket, filter));
  {
    ZrMutexLock filterLock(filter->lock);
    // With no other handle on the filter, outdated knowledge is dropped here, before this handle
    // copies it.
    if (filter->stale && filter->useCount == 0) {
      filter->included.clear();
      filter->excluded.clear();
      filter->stale = false;
    }
    ++filter->useCount;
  }
  {
    ZrMutexLock lruLock(m_lruLock);
    if (filter->listed) {
      m_lru.erase(filter->node);
    }
    // Re-inserting at the end keeps the list ordered by last acquire, so its front is the filter
    // that was acquired longest ago.
    filter->node = m_lru.insert(m_lru.end(), {&bucket, filter});
    filter->listed = true;
  }
  ZrMutexLock filterLock(filter->lock);
  // The handle gets its own copies, which lets lookup run without a lock.
  handle->m_included = filter->included;
  handle->m_excluded = filter->excluded;
  return handle;
}

// Adds the path to the handle's chain and checks exclusions first, so a path in both sets counts
// as excluded. The path is pushed whatever the result, so the caller takes it off again with
// popChain.
ZrMembershipFilterCache::LookupResult ZrMembershipFilterCache::lookup(Handle& handle, const std::wstring& path) {
  handle.m_chain.push_back(path);
  PathSet* answered = nullptr;
  LookupResult result = kUnknown;
  if (handle.m_excluded.count(path) != 0) {
    answered = &handle.m_excluded;
    result = kExcluded;
  } else if (handle.m_included.count(path) != 0) {
    answered = &handle.m_included;
    result = kIncluded;
  }
  if (answered && handle.m_chain.size() > 1) {
    // The answer holds for the whole chain that led here: after lookups of A and B without an
    // answer, finding C included adds A, B and C to the included set. The addition stays in the
    // handle until learn publishes it.
    answered->insert(handle.m_chain.begin(), handle.m_chain.end());
  }
  return result;
}

void ZrMembershipFilterCache::learnIncluded(Handle& handle) { learn(handle, true); }

void ZrMembershipFilterCache::learnExcluded(Handle& handle) { learn(handle, false); }

// Records the chain under the given answer, then merges both ways: the filter receives what this
// handle found, and the handle picks up what others have published since. A chain of a single path
// is not recorded by itself.
void ZrMembershipFilterCache::learn(Handle& handle, bool included) {
  if (handle.m_chain.size() > 1) {
    PathSet& target = included ? handle.m_included : handle.m_excluded;
    target.insert(handle.m_chain.begin(), handle.m_chain.end());
  }
  FilterEntry& filter = *handle.m_filter;
  ZrMutexLock filterLock(filter.lock);
  filter.included.insert(handle.m_included.begin(), handle.m_included.end());
  filter.excluded.insert(handle.m_excluded.begin(), handle.m_excluded.end());
  handle.m_included = filter.included;
  handle.m_excluded = filter.excluded;
}

void ZrMembershipFilterCache::popChain(Handle& handle) {
  if (!handle.m_chain.empty()) {
    handle.m_chain.pop_back();
  }
}

// Ends one use of the filter. The last use either removes an empty filter or enters it in the
// estimate as idle. The cache lock is held throughout, so neither the bucket nor the filter can be
// removed in between.
void ZrMembershipFilterCache::release(Handle& handle) {
  ZrMutexLock cacheLock(m_cacheLock);
  BucketEntry& bucket = *handle.m_bucket;
  FilterEntry& filter = *handle.m_filter;
  {
    ZrMutexLock bucketLock(bucket.lock);
    if (bucket.invalidated) {
      ZrMutexLock filterLock(filter.lock);
      filter.stale = true;
    }
  }
  uint32_t useCount = 0;
  {
    ZrMutexLock filterLock(filter.lock);
    --filter.useCount;
    useCount = filter.useCount;
    // Cleared before enterEstimate runs, so outdated paths are not counted; a filter emptied here
    // is removed below.
    if (filter.stale && useCount == 0) {
      filter.included.clear();
      filter.excluded.clear();
      filter.stale = false;
    }
  }
  if (useCount != 0) {
    return;
  }
  {
    ZrMutexLock bucketLock(bucket.lock);
    if (filter.isEmpty()) {
      // No leaveEstimate is needed, since a filter in use is not in the estimate. The reference is
      // dead after this call.
      removeFilter(bucket, filter);
    } else {
      enterEstimate(bucket, filter);
    }
  }
  // One waiting task is enough for any number of releases. A pending invalidation serves too,
  // because it ends with the same clean-up.
  if (queueIdle()) {
    m_tasks->addTask(std::make_unique<ZrFilterCleanUpTask>(this));
  }
}

bool ZrMembershipFilterCache::queueIdle() { return m_tasks->pendingCount() == 0; }

void ZrMembershipFilterCache::onCollectionChanged(const ZrDatastoreObject& object) {
  if (!object.getObjectType().isA(zr_type_name::kCollection)) {
    return;
  }
  const int32_t bucketId = object.getBucketId();
  ZrMutexLock cacheLock(m_cacheLock);
  auto found = m_buckets.find(bucketId);
  if (found == m_buckets.end()) {
    return;
  }
  {
    ZrMutexLock bucketLock(found->second->lock);
    // Set at once rather than in the task, so an acquire or release that comes before the task
    // already treats the filter as stale.
    found->second->invalidated = true;
  }
  ZR_LOG(m_log, ZR_LOG_DEBUG1, L"onCollectionChanged: invalidating bucket " << bucketId);
  m_tasks->addTask(std::make_unique<ZrFilterInvalidationTask>(this, bucketId));
}

void ZrMembershipFilterCache::invalidate(int32_t bucketId) {
  ZrMutexLock cacheLock(m_cacheLock);
  auto found = m_buckets.find(bucketId);
  // Two quick changes queue two tasks: the first handles the bucket and resets the flag, the
  // second finds it false and only cleans up.
  if (found != m_buckets.end() && found->second->invalidated) {
    BucketEntry& bucket = *found->second;
    bool empty = false;
    {
      ZrMutexLock bucketLock(bucket.lock);
      for (auto it = bucket.filters.begin(); it != bucket.filters.end();) {
        // The iterator moves on before the filter is handled, because removeFilter erases the node
        // it pointed to.
        FilterEntry& filter = *(it++)->second;
        if (filter.useCount != 0) {
          ZrMutexLock filterLock(filter.lock);
          // Handles still point to this filter, so it cannot be removed. The mark makes the last
          // release clear it.
          filter.stale = true;
        } else {
          leaveEstimate(bucket, filter);
          removeFilter(bucket, filter);
        }
      }
      bucket.invalidated = false;
      empty = bucket.filters.empty();
    }
    if (empty) {
      m_buckets.erase(found);
    }
  }
  cleanUpLocked();
}

void ZrMembershipFilterCache::cleanUp() {
  ZrMutexLock cacheLock(m_cacheLock);
  cleanUpLocked();
}

// Needs the cache lock held by the caller. The first pass drops idle filters without paths and
// buckets without filters; the second removes filters from the front of the LRU list until the
// estimate is within the limit.
void ZrMembershipFilterCache::cleanUpLocked() {
  for (auto bucketIt = m_buckets.begin(); bucketIt != m_buckets.end();) {
    BucketEntry& bucket = *bucketIt->second;
    bool empty = false;
    {
      ZrMutexLock bucketLock(bucket.lock);
      for (auto it = bucket.filters.begin(); it != bucket.filters.end();) {
        FilterEntry& filter = *(it++)->second;
        if (filter.useCount == 0 && filter.isEmpty()) {
          leaveEstimate(bucket, filter);
          removeFilter(bucket, filter);
        }
      }
      empty = bucket.filters.empty();
    }
    bucketIt = empty ? m_buckets.erase(bucketIt) : std::next(bucketIt);
  }

  if (getMemoryEstimate() <= m_memoryLimit) {
    return;
  }
  // The LRU lock is taken after a bucket's lock everywhere, so the front is
  // read under it alone; the cache lock keeps the list still in between.
  while (getMemoryEstimate() > m_memoryLimit) {
    BucketEntry* bucket = nullptr;
    FilterEntry* filter = nullptr;
    {
      ZrMutexLock lruLock(m_lruLock);
      if (m_lru.empty()) {
        break;
      }
      std::tie(bucket, filter) = m_lru.front();
    }
    // Handles point to a filter in use, so it must not be removed, and removing it would not lower
    // the estimate either.
    if (filter->useCount != 0) {
      break;
    }
    // Copied because the bucket entry that holds the id is destroyed by the erase below.
    const int32_t bucketId = bucket->id;
    bool empty = false;
    {
      ZrMutexLock bucketLock(bucket->lock);
      leaveEstimate(*bucket, *filter);
      removeFilter(*bucket, *filter);
      empty = bucket->filters.empty();
    }
    if (empty) {
      m_buckets.erase(bucketId);
    }
  }
  ZR_LOG(m_log, ZR_LOG_DEBUG1, L"cleanUp: memory estimate " << getMemoryEstimate());
}

// Must see the same path count that enterEstimate added, or the unsigned totals drift. The sets of
// an idle filter therefore change only after it has left the estimate.
void ZrMembershipFilterCache::leaveEstimate(BucketEntry& bucket, FilterEntry& filter) {
  const uint32_t paths = filter.pathCount();
  bucket.idleFilters -= 1;
  bucket.idlePaths -= paths;
  ZrMutexLock countersLock(m_countersLock);
  m_idleFilters -= 1;
  m_idlePaths -= paths;
}

void ZrMembershipFilterCache::enterEstimate(BucketEntry& bucket, FilterEntry& filter) {
  const uint32_t paths = filter.pathCount();
  bucket.idleFilters += 1;
  bucket.idlePaths += paths;
  ZrMutexLock countersLock(m_countersLock);
  m_idleFilters += 1;
  m_idlePaths += paths;
}

void ZrMembershipFilterCache::removeFromLru(FilterEntry& filter) {
  ZrMutexLock lruLock(m_lruLock);
  if (filter.listed) {
    m_lru.erase(filter.node);
    filter.listed = false;
  }
}

// Destroys the filter, so callers must not touch it afterwards. It leaves the LRU list first,
// which would otherwise keep a dangling pointer.
void ZrMembershipFilterCache::removeFilter(BucketEntry& bucket, FilterEntry& filter) {
  removeFromLru(filter);
  // The key lives in the node being erased, so the node is found first and erased by iterator.
  bucket.filters.erase(bucket.filters.find(*filter.key));
}

// Two idle filters with 5 paths between them count as 2 * kBytesPerIdleFilter + 5 *
// kBytesPerIdlePath; filters in use add nothing.
uint64_t ZrMembershipFilterCache::getMemoryEstimate() {
  ZrMutexLock countersLock(m_countersLock);
  return m_idleFilters * kBytesPerIdleFilter + m_idlePaths * kBytesPerIdlePath;
}

// Removes nothing itself; a lower limit takes effect at the next clean-up.
void ZrMembershipFilterCache::setMemoryLimit(uint64_t bytes) {
  ZrMutexLock cacheLock(m_cacheLock);
  m_memoryLimit = bytes;
}

size_t ZrMembershipFilterCache::getBucketCount() {
  ZrMutexLock cacheLock(m_cacheLock);
  return m_buckets.size();
}

size_t ZrMembershipFilterCache::getFilterCount(int32_t bucketId) {
  ZrMutexLock cacheLock(m_cacheLock);
  auto found = m_buckets.find(bucketId);
  if (found == m_buckets.end()) {
    return 0;
  }
  ZrMutexLock bucketLock(found->second->lock);
  return found->second->filters.size();
}

void ZrMembershipFilterCache::waitForTasks() { m_tasks->waitForAllTasks(); }

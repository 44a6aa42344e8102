// Recycling of task memory. Blocks are kept in size classes of 16 bytes up
// to 512 bytes; each thread caches freed blocks and exchanges them with a
// shared depot in batches, so a producer thread and a pool thread that frees
// what it allocated meet on one lock per batch instead of on the heap's lock
// for every task. Every block comes from ::operator new with its class size,
// so any block may also go back to the heap at any time. Under the address
// sanitizer the heap is used directly, so use-after-free stays visible.

#include <mutex>
#include <vector>

#include "task/zrtask.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZR_TASK_MEMORY_PLAIN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZR_TASK_MEMORY_PLAIN 1
#endif
#endif

#if defined(ZR_TASK_MEMORY_PLAIN)

void* ZrTask::operator new(size_t size) { return ::operator new(size); }
void ZrTask::operator delete(void* block, size_t size) noexcept { ::operator delete(block, size); }

#else

namespace {

constexpr size_t kGranule = 16;
constexpr size_t kMaxSize = 512;
constexpr size_t kClasses = kMaxSize / kGranule;
constexpr int kBatch = 32;
constexpr size_t kMaxDepotBatches = 512;

struct FreeBlock {
  FreeBlock* next;
};

size_t classOf(size_t size) { return size == 0 ? 0 : (size - 1) / kGranule; }
size_t classSize(size_t cls) { return (cls + 1) * kGranule; }

void freeList(FreeBlock* head, size_t cls) {
  while (head) {
    FreeBlock* next = head->next;
    ::operator delete(head, classSize(cls));
    head = next;
  }
}

// Full batches (lists of kBatch blocks) shared by all threads; never destroyed.
struct Depot {
  std::mutex lock;
  std::vector<FreeBlock*> batches[kClasses];
};

Depot& depot() {
  static Depot* const d = new Depot();
  return *d;
}

struct ThreadCache {
  FreeBlock* head[kClasses] = {};
  int count[kClasses] = {};

  ~ThreadCache() {
    for (size_t cls = 0; cls < kClasses; ++cls) freeList(head[cls], cls);
  }
};

// 0 before first use, 1 while the thread's cache lives, 2 after it is gone.
thread_local int t_cacheState = 0;

ThreadCache* threadCache() {
  if (t_cacheState == 2) return nullptr;
  thread_local ThreadCache cache;
  struct Sentinel {
    ~Sentinel() { t_cacheState = 2; }
  };
  thread_local Sentinel sentinel;
  t_cacheState = 1;
  return &cache;
}

}  // namespace

void* ZrTask::operator new(size_t size) {
  if (size > kMaxSize) return ::operator new(size);
  const size_t cls = classOf(size);
  ThreadCache* cache = threadCache();
  if (cache) {
    if (!cache->head[cls]) {
      Depot& d = depot();
      std::lock_guard<std::mutex> guard(d.lock);
      if (!d.batches[cls].empty()) {
        cache->head[cls] = d.batches[cls].back();
        cache->count[cls] = kBatch;
        d.batches[cls].pop_back();
      }
    }
    if (FreeBlock* block = cache->head[cls]) {
      cache->head[cls] = block->next;
      --cache->count[cls];
      return block;
    }
  }
  return ::operator new(classSize(cls));
}

void ZrTask::operator delete(void* block, size_t size) noexcept {
  if (!block) return;
  if (size > kMaxSize) {
    ::operator delete(block, size);
    return;
  }
  const size_t cls = classOf(size);
  ThreadCache* cache = threadCache();
  if (!cache) {
    ::operator delete(block, classSize(cls));
    return;
  }
  auto* freed = static_cast<FreeBlock*>(block);
  freed->next = cache->head[cls];
  cache->head[cls] = freed;
  if (++cache->count[cls] < 2 * kBatch) return;
  // Hand one batch to the depot; the thread keeps the other.
  FreeBlock* batch = cache->head[cls];
  FreeBlock* last = batch;
  for (int i = 1; i < kBatch; ++i) last = last->next;
  cache->head[cls] = last->next;
  last->next = nullptr;
  cache->count[cls] -= kBatch;
  {
    Depot& d = depot();
    std::lock_guard<std::mutex> guard(d.lock);
    if (d.batches[cls].size() < kMaxDepotBatches) {
      d.batches[cls].push_back(batch);
      batch = nullptr;
    }
  }
  freeList(batch, cls);
}

#endif

void* ZrTask::operator new(size_t size, std::align_val_t align) { return ::operator new(size, align); }

void ZrTask::operator delete(void* block, size_t size, std::align_val_t align) noexcept {
  ::operator delete(block, size, align);
}

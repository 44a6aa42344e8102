// Recycling of task memory. Blocks are whole cache lines (64 bytes, aligned)
// in size classes up to 512 bytes; each thread caches freed blocks and
// exchanges them with a shared depot in batches, so a producer thread and a
// pool thread that frees what it allocated meet on one lock per batch
// instead of on the heap's lock for every task. Every block comes from
// ::operator new with its class size and 64-byte alignment, so any block may
// also go back to the heap at any time. Handing out a block prefetches one a
// little further down the thread's stack: it was usually last written by the
// pool thread that freed it, and fetching it early keeps that transfer off
// the path of a later task's construction. Under the address sanitizer the
// heap is used directly, so use-after-free stays visible.

#include <algorithm>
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
void* ZrTask::operator new(size_t size, std::align_val_t align) { return ::operator new(size, align); }
void ZrTask::operator delete(void* block, size_t size) noexcept { ::operator delete(block, size); }
void ZrTask::operator delete(void* block, size_t size, std::align_val_t align) noexcept {
  ::operator delete(block, size, align);
}

#else

namespace {

constexpr size_t kLine = 64;
constexpr std::align_val_t kBlockAlign{kLine};
constexpr size_t kMaxSize = 512;
constexpr size_t kClasses = kMaxSize / kLine;
constexpr int kBatch = 32;
constexpr size_t kMaxDepotBatches = 512;
// How many blocks ahead of the one handed out are fetched into the cache.
constexpr int kPrefetchAhead = 4;

size_t classOf(size_t size) { return size == 0 ? 0 : (size - 1) / kLine; }
size_t classSize(size_t cls) { return (cls + 1) * kLine; }

void freeBlocks(void* const* blocks, int count, size_t cls) {
  for (int i = 0; i < count; ++i) ::operator delete(blocks[i], classSize(cls), kBlockAlign);
}

struct Batch {
  void* blocks[kBatch];
};

// Full batches shared by all threads; never destroyed.
struct Depot {
  std::mutex lock;
  std::vector<Batch> batches[kClasses];
};

Depot& depot() {
  static Depot* const d = new Depot();
  return *d;
}

// Each thread keeps a stack of free blocks per class. The blocks' own memory
// is not written while they wait, so freeing a task does not touch cache
// lines that the task's work only read. Plain data, so the fast paths reach
// it without an initialisation check; the blocks it holds go back to the
// heap when the thread ends.
struct ThreadCache {
  void* blocks[kClasses][2 * kBatch];
  int count[kClasses];
  int state;  // 0 before first use, 1 in use, 2 after the thread let go of it
};
constinit thread_local ThreadCache t_cache{};

struct CacheReleaser {
  ~CacheReleaser() {
    for (size_t cls = 0; cls < kClasses; ++cls) {
      freeBlocks(t_cache.blocks[cls], t_cache.count[cls], cls);
      t_cache.count[cls] = 0;
    }
    t_cache.state = 2;
  }
};

ThreadCache* startCache() {
  if (t_cache.state == 2) return nullptr;
  thread_local CacheReleaser releaser;
  (void)releaser;
  t_cache.state = 1;
  return &t_cache;
}

ThreadCache* threadCache() { return t_cache.state == 1 ? &t_cache : startCache(); }

void prefetchBlock(const void* block, size_t cls) {
  const char* bytes = static_cast<const char*>(block);
  for (size_t line = 0; line <= cls; ++line) zrtask::prefetchForWrite(bytes + line * kLine);
}

// Takes a batch from the depot; false when it has none.
[[gnu::noinline]] bool refill(ThreadCache* cache, size_t cls) {
  Depot& d = depot();
  std::lock_guard<std::mutex> guard(d.lock);
  std::vector<Batch>& batches = d.batches[cls];
  if (batches.empty()) return false;
  const Batch& batch = batches.back();
  std::copy(batch.blocks, batch.blocks + kBatch, cache->blocks[cls]);
  cache->count[cls] = kBatch;
  batches.pop_back();
  for (int i = 1; i <= kPrefetchAhead; ++i) prefetchBlock(cache->blocks[cls][kBatch - i], cls);
  return true;
}

// Hands the older half of a full stack to the depot (or the heap).
[[gnu::noinline]] void spill(ThreadCache* cache, size_t cls) {
  void** blocks = cache->blocks[cls];
  bool kept = false;
  {
    Depot& d = depot();
    std::lock_guard<std::mutex> guard(d.lock);
    std::vector<Batch>& batches = d.batches[cls];
    if (batches.size() < kMaxDepotBatches) {
      Batch& batch = batches.emplace_back();
      std::copy(blocks, blocks + kBatch, batch.blocks);
      kept = true;
    }
  }
  if (!kept) freeBlocks(blocks, kBatch, cls);
  std::copy(blocks + kBatch, blocks + 2 * kBatch, blocks);
  cache->count[cls] = kBatch;
}

void* allocate(size_t size) {
  if (size > kMaxSize) return ::operator new(size, kBlockAlign);
  const size_t cls = classOf(size);
  ThreadCache* cache = threadCache();
  if (cache && (cache->count[cls] > 0 || refill(cache, cls))) {
    const int count = --cache->count[cls];
    void* const* blocks = cache->blocks[cls];
    if (count >= kPrefetchAhead) prefetchBlock(blocks[count - kPrefetchAhead], cls);
    return blocks[count];
  }
  return ::operator new(classSize(cls), kBlockAlign);
}

void release(void* block, size_t size) noexcept {
  if (!block) return;
  if (size > kMaxSize) {
    ::operator delete(block, size, kBlockAlign);
    return;
  }
  const size_t cls = classOf(size);
  ThreadCache* cache = threadCache();
  if (!cache) {
    ::operator delete(block, classSize(cls), kBlockAlign);
    return;
  }
  if (cache->count[cls] == 2 * kBatch) spill(cache, cls);
  cache->blocks[cls][cache->count[cls]++] = block;
}

}  // namespace

void* ZrTask::operator new(size_t size) { return allocate(size); }

void* ZrTask::operator new(size_t size, std::align_val_t align) {
  if (align > kBlockAlign) return ::operator new(size, align);
  return allocate(size);
}

void ZrTask::operator delete(void* block, size_t size) noexcept { release(block, size); }

void ZrTask::operator delete(void* block, size_t size, std::align_val_t align) noexcept {
  if (align > kBlockAlign) {
    ::operator delete(block, size, align);
    return;
  }
  release(block, size);
}

#endif

// Recycling of task memory. Blocks are whole cache lines (64 bytes, aligned)
// in size classes up to 512 bytes; each thread caches freed blocks and
// exchanges them with a shared depot in batches, so a producer thread and a
// pool thread that frees what it allocated meet on one lock per batch
// instead of on the heap's lock for every task. Every block comes from
// ::operator new with its class size and 64-byte alignment, so any block may
// also go back to the heap at any time. Handing out a block prefetches one a
// little further down the thread's stack: it was usually last written by the
// pool thread that freed it, and fetching it early keeps that transfer off
// the path of a later task's construction.
//
// Under the address sanitizer the same code runs and marks its blocks: a
// block waiting in a cache or the depot is poisoned, as is the part of a
// handed-out block beyond the task's size, so touching a deleted task is
// reported as a use after poison; the heap's own redzones around each block
// catch an overflow into a neighbouring block. Without the sanitizer the
// marks compile to nothing.

#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <vector>

#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "task/zrtask.h"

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

// Sanitizer marks (nothing without the address sanitizer). A block handed
// out is addressable up to the task's size; a block kept for reuse is not
// addressable at all; a block given back to the heap is addressable again, so
// the heap's own marks take over from ours.
void* handOut(void* block, size_t size, size_t cls) {
  ASAN_UNPOISON_MEMORY_REGION(block, size);
  ASAN_POISON_MEMORY_REGION(static_cast<char*>(block) + size, classSize(cls) - size);
  return block;
}

void keepForReuse(void* block, size_t cls) { ASAN_POISON_MEMORY_REGION(block, classSize(cls)); }

void toHeap(void* block, size_t cls) {
  ASAN_UNPOISON_MEMORY_REGION(block, classSize(cls));
  ::operator delete(block, classSize(cls), kBlockAlign);
}

void freeBlocks(void* const* blocks, int count, size_t cls) {
  for (int i = 0; i < count; ++i) toHeap(blocks[i], cls);
}

struct Batch {
  void* blocks[kBatch];
};

// Full batches shared by all threads; never destroyed.
struct Depot {
  ZrMutex lock;
  std::vector<Batch> batches[kClasses] ZR_GUARDED_BY(lock);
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
  ZrMutexLock lock(d.lock);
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
    ZrMutexLock lock(d.lock);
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
    return handOut(blocks[count], size, cls);
  }
  return handOut(::operator new(classSize(cls), kBlockAlign), size, cls);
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
    toHeap(block, cls);
    return;
  }
  if (cache->count[cls] == 2 * kBatch) spill(cache, cls);
  keepForReuse(block, cls);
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

// Task throughput of a thread pool, post to run: a batch of trivial bound-call
// tasks is posted to an owning task group on a pool and waited for. The same
// batch goes through a minimal mutex-and-condition-variable queue with the
// same number of threads in the same run; the pool should reach at least half
// of its items per second.

#include <benchmark/benchmark.h>
#include <memory>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>

#include "platform/zrmutex.h"
#include "task/zrinvoketask.h"
#include "task/zrtaskgroup.h"
#include "task/zrthreadtaskmanager.h"

namespace task_throughput_bench {
namespace {

constexpr int kBatch = 10000;

void trivialCall(std::atomic<int64_t>* counter) { counter->fetch_add(1, std::memory_order_relaxed); }

void BM_ThreadPoolPostToRun(benchmark::State& state) {
  ZrThreadTaskManager pool(L"BenchPool");
  pool.setNumThreads(static_cast<int>(state.range(0)));
  pool.start();
  ZrTaskGroup group(&pool, false);
  group.start();
  std::atomic<int64_t> counter{0};
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      group.addTask(std::unique_ptr<ZrInvokeTaskBase>(new ZrInvoke1Task(&group, &trivialCall, &counter)));
    }
    group.waitForAllTasks();
  }
  pool.stop();
  if (counter.load() != state.iterations() * kBatch) state.SkipWithError("items lost");
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// The smallest queue that does the same work: a deque of calls under one
// mutex, one condition variable for the workers, a counter for completion.
class MinimalQueue {
 public:
  explicit MinimalQueue(int threads) {
    for (int i = 0; i < threads; ++i) m_threads.emplace_back([this] { run(); });
  }
  ~MinimalQueue() {
    {
      ZrMutexLock guard(m_lock);
      m_stop = true;
    }
    m_work.notify_all();
    for (auto& t : m_threads) t.join();
  }
  void post(void (*fn)(std::atomic<int64_t>*), std::atomic<int64_t>* arg) {
    {
      ZrMutexLock guard(m_lock);
      m_items.push_back(Item{fn, arg});
      ++m_pending;
    }
    m_work.notify_one();
  }
  void waitForAll() {
    ZrMutexLock lock(m_lock);
    m_done.wait(lock.unique(), [this] { return m_pending == 0; });
  }

 private:
  struct Item {
    void (*fn)(std::atomic<int64_t>*);
    std::atomic<int64_t>* arg;
  };
  void run() {
    ZrMutexLock lock(m_lock);
    for (;;) {
      m_work.wait(lock.unique(), [this] { return m_stop || !m_items.empty(); });
      if (m_items.empty()) return;
      Item item = m_items.front();
      m_items.pop_front();
      lock.unique().unlock();
      item.fn(item.arg);
      lock.unique().lock();
      if (--m_pending == 0) m_done.notify_all();
    }
  }

  ZrMutex m_lock;
  std::condition_variable m_work;
  std::condition_variable m_done;
  std::deque<Item> m_items;
  int64_t m_pending = 0;
  bool m_stop = false;
  std::vector<std::thread> m_threads;
};

void BM_MinimalQueuePostToRun(benchmark::State& state) {
  MinimalQueue queue(static_cast<int>(state.range(0)));
  std::atomic<int64_t> counter{0};
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) queue.post(&trivialCall, &counter);
    queue.waitForAll();
  }
  if (counter.load() != state.iterations() * kBatch) state.SkipWithError("items lost");
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void threadCounts(benchmark::internal::Benchmark* b) {
  b->Arg(1);
  const int n = static_cast<int>(std::thread::hardware_concurrency());
  if (n > 1) b->Arg(n);
  b->UseRealTime();
}

BENCHMARK(BM_ThreadPoolPostToRun)->Apply(threadCounts);
BENCHMARK(BM_MinimalQueuePostToRun)->Apply(threadCounts);

}  // namespace
}  // namespace task_throughput_bench

// Task throughput of a thread pool, post to run: a batch of trivial bound-call
// tasks is posted to an owning task group on a pool and waited for. The same
// batch goes through a minimal mutex-and-condition-variable queue with the
// same number of threads in the same run; the pool should reach at least half
// of its items per second.
//
// One at a time: a single task is posted, run and waited for, then the next,
// with the poster doing nothing (argument 0) or busy for a while (argument:
// microseconds) between two tasks, as a thread that hands a pool one piece
// of work per event does. Besides the round trips per second, "cpu_us" is
// the process's processor time per round trip: what a worker that keeps
// watching for work after each task costs when none comes.

#include <benchmark/benchmark.h>
#include <memory>

#include <time.h>

#include <atomic>
#include <chrono>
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

// Processor time of the whole process, in microseconds.
double processCpuMicros() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// Keeps the calling thread busy for the given time (the poster's own work).
void busyFor(std::chrono::microseconds span) {
  if (span.count() == 0) return;
  const auto until = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < until) {
  }
}

// Sets the counters of a one-at-a-time row: round trips per second and
// processor time per round trip less the poster's own busy time.
void reportOneAtATime(benchmark::State& state, double cpuMicros, std::chrono::microseconds gap) {
  const double trips = static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
  state.counters["cpu_us"] = cpuMicros / trips - static_cast<double>(gap.count());
}

void BM_ThreadPoolOneAtATime(benchmark::State& state) {
  const std::chrono::microseconds gap(state.range(0));
  ZrThreadTaskManager pool(L"BenchPool");
  pool.setNumThreads(2);
  pool.start();
  ZrTaskGroup group(&pool, true);
  group.start();
  std::atomic<int64_t> counter{0};
  const double cpuStart = processCpuMicros();
  for (auto _ : state) {
    group.invoke(std::unique_ptr<ZrInvokeTaskBase>(new ZrInvoke1Task(&group, &trivialCall, &counter)),
                 ZrTaskGroup::kInvokeWait);
    busyFor(gap);
  }
  const double cpu = processCpuMicros() - cpuStart;
  pool.stop();
  if (counter.load() != state.iterations()) state.SkipWithError("items lost");
  reportOneAtATime(state, cpu, gap);
}

void BM_MinimalQueueOneAtATime(benchmark::State& state) {
  const std::chrono::microseconds gap(state.range(0));
  MinimalQueue queue(2);
  std::atomic<int64_t> counter{0};
  const double cpuStart = processCpuMicros();
  for (auto _ : state) {
    queue.post(&trivialCall, &counter);
    queue.waitForAll();
    busyFor(gap);
  }
  const double cpu = processCpuMicros() - cpuStart;
  if (counter.load() != state.iterations()) state.SkipWithError("items lost");
  reportOneAtATime(state, cpu, gap);
}

void gaps(benchmark::internal::Benchmark* b) { b->Arg(0)->Arg(50)->UseRealTime(); }

void threadCounts(benchmark::internal::Benchmark* b) {
  b->Arg(1);
  const int n = static_cast<int>(std::thread::hardware_concurrency());
  if (n > 1) b->Arg(n);
  b->UseRealTime();
}

BENCHMARK(BM_ThreadPoolPostToRun)->Apply(threadCounts);
BENCHMARK(BM_MinimalQueuePostToRun)->Apply(threadCounts);
BENCHMARK(BM_ThreadPoolOneAtATime)->Apply(gaps);
BENCHMARK(BM_MinimalQueueOneAtATime)->Apply(gaps);

}  // namespace
}  // namespace task_throughput_bench

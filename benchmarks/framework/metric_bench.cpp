// Counting through a three-level metric path must stay close to a plain
// atomic increment: at most 5x at one thread, and at eight threads no lock
// that every counter shares. Compares, in one run, a plain atomic addition,
// incrementCounters on one path (found in the thread's memory of recent
// walks, then three atomic additions), incrementCounters over many paths
// (found through the shared table by hash) and a held CounterChain (the
// three additions alone). With eight
// threads all of them hammer the same counters, so the cache lines of those
// counters are contended in every variant alike.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "metric/zrmetricaggregator.h"
#include "util/zrpath.h"

namespace metric_bench {
namespace {

ZrMetricAggregator& aggregator() {
  static ZrMetricAggregator* const instance = new ZrMetricAggregator();
  return *instance;
}

const ZrPath& leafPath() {
  static const ZrPath path(L"/volume/5/get_object/agent");
  return path;
}

const ZrPath& stopPath() {
  static const ZrPath path(L"/volume/5");
  return path;
}

void BM_PlainAtomicIncrement(benchmark::State& state) {
  static std::atomic<int64_t> value{0};
  for (auto _ : state) value.fetch_add(1, std::memory_order_relaxed);
}
BENCHMARK(BM_PlainAtomicIncrement)->Threads(1)->Threads(8);

void BM_IncrementCountersThreeLevels(benchmark::State& state) {
  ZrMetricAggregator& counters = aggregator();
  for (auto _ : state) counters.incrementCounters(leafPath(), stopPath());
}
BENCHMARK(BM_IncrementCountersThreeLevels)->Threads(1)->Threads(8);

void BM_HeldCounterChainThreeLevels(benchmark::State& state) {
  const ZrMetricAggregator::CounterChain chain = aggregator().counterChain(leafPath(), stopPath());
  for (auto _ : state) chain.increment();
}
BENCHMARK(BM_HeldCounterChainThreeLevels)->Threads(1)->Threads(8);

// Cycles through more paths than a thread remembers, so that every walk is
// found through the shared table by the hash of its text.
void BM_IncrementCountersManyPaths(benchmark::State& state) {
  constexpr int kPaths = 64;
  static const std::vector<ZrPath>* const paths = [] {
    auto* built = new std::vector<ZrPath>();
    for (int i = 0; i < kPaths; ++i) built->emplace_back(L"/volume/5/get_object/agent" + std::to_wstring(i));
    return built;
  }();
  ZrMetricAggregator& counters = aggregator();
  size_t i = 0;
  for (auto _ : state) {
    counters.incrementCounters((*paths)[i], stopPath());
    i = (i + 1) % kPaths;
  }
}
BENCHMARK(BM_IncrementCountersManyPaths)->Threads(1)->Threads(8);

// For scale: a whole request count, building its path each time.
void BM_RecordVolumeRequest(benchmark::State& state) {
  ZrMetricAggregator& counters = aggregator();
  for (auto _ : state) {
    ZrMetricAggregator::recordVolumeRequest(counters, 5, ZrMetricAggregator::kGetObject, L"desktop", L"");
  }
}
BENCHMARK(BM_RecordVolumeRequest)->Threads(1)->Threads(8);

}  // namespace
}  // namespace metric_bench

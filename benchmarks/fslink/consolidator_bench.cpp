// The event consolidator (ZrFsEventConsolidator) on one core: a burst of
// kBurstEvents events across kFolders folders, merged into the queue and
// delivered to a route that counts them, in one run.
//
// Rows:
// - consolidator_burst_100k: events per second from the first enqueue to
//   the last event delivered. Each file of the burst is added, then written
//   (add, edit with data), as a copy arrives; the pairs merge into one add,
//   and every event meets up to 12 queued events of other files on its way.
//   The delay runs on a manual clock moved past it once the burst is in, so
//   the row times the consolidator's work, not its waiting. Goal at least
//   200,000 events per second.
//
//   taskset -c 4 zr_fslink_bench --benchmark_filter=Consolidator --benchmark_repetitions=3

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "consolidator/zrfseventconsolidator.h"
#include "fsevent/zrfsevent.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrtempdir.h"
#include "util/zrclock.h"
#include "zrbenchclock.h"
#include "zrbenchrate.h"
#include "zrbenchsummary.h"

namespace consolidator_bench {
namespace {

constexpr int kBurstEvents = 100'000;
constexpr int kFolders = 1'000;
constexpr int kFilesPerFolder = kBurstEvents / kFolders / 2;
constexpr char kEventsPerSecond[] = "events/s";

ZrBenchSummary& summary() {
  static ZrBenchSummary s_summary("event consolidator, burst across folders");
  return s_summary;
}

using zrbench::secondsSince;
using zrbench::WallClock;

void BM_ConsolidatorBurst(benchmark::State& state) {
  ZrThreadTaskManager::getDefault()->start();
  ZrManualClock clock;
  ZrClock::ScopedOverride useClock(clock);
  ZrThreadTaskManager pool(L"fs");
  pool.setNumThreads(1);
  pool.start();
  zrtest::TempDir dir;  // the files are not made: their adds stat nothing
  for (auto _ : state) {
    std::vector<std::unique_ptr<ZrFsEvent>> burst;
    burst.reserve(kBurstEvents);
    for (int folder = 0; folder < kFolders; ++folder) {
      const std::wstring base = dir.wpath() + L"/folder-" + std::to_wstring(folder) + L"/file-";
      for (int file = 0; file < kFilesPerFolder; ++file) {
        const std::wstring path = base + std::to_wstring(file) + L".txt";
        burst.push_back(std::make_unique<ZrFsEvent>(ZrFsEvent::kAdd, std::wstring(), path));
        burst.push_back(std::make_unique<ZrFsEvent>(ZrFsEvent::kEdit | ZrFsEvent::kData, std::wstring(), path));
      }
    }
    std::atomic<int> delivered{0};
    ZrFsEventConsolidator consolidator(
        nullptr, &pool,
        [&](const ZrFsEvent&, ZrFsWatcherListener*, ZrFsEventConsolidator&) { delivered.fetch_add(1); });
    const int expected = kFolders * kFilesPerFolder;

    const WallClock::time_point start = WallClock::now();
    for (auto& event : burst) consolidator.enqueue(std::move(event));
    clock.advance(std::chrono::milliseconds(ZrFsEventConsolidator::kMaxThreshold + 1));
    while (delivered.load() < expected) std::this_thread::yield();
    const double seconds = secondsSince(start);
    if (delivered.load() != expected) return state.SkipWithError("wrong number of events delivered");

    zrbench::recordRate(state, summary(), "consolidator_burst_100k", "", kEventsPerSecond, kBurstEvents, seconds);
  }
  pool.stop();
}
BENCHMARK(BM_ConsolidatorBurst)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace consolidator_bench

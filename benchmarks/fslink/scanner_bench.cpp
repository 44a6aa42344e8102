// The scanner (ZrFsScanner) against a bare getdents64 + statx walk of the
// same tree, warm (the tree was listed once before), in one run.
//
// Rows:
// - scanner_scan_100k / bare_scan_100k: entries per second for a tree of
//   kFolders folders of kFilesPerFolder files (100,000 files), from the
//   scheduling of the root to the last entry handed on. Ours hands each
//   entry with its status to a reconciliator that counts it and, as the
//   engine does, schedules each folder it is handed (one folder per task on
//   the "fs" pool); the bare walk reads each folder's entries with
//   getdents64, takes statx of each without following links and descends
//   into the folders. Goal 0.5.
//
//   taskset -c 2,3 zr_fslink_bench --benchmark_filter=Scanner --benchmark_repetitions=3

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "disk/zrfsdiskmanager.h"
#include "disk/zrfsdiskprobe.h"
#include "engine/zrfsengineservices.h"
#include "engine/zrfsreconciliator.h"
#include "fs/zrfilestat.h"
#include "fsinfo/zrfsinfo.h"
#include "fspath/zrfsfilepath.h"
#include "scan/zrfsscanner.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrtempdir.h"
#include "zrbenchclock.h"
#include "zrbenchrate.h"
#include "zrbenchsummary.h"
#include "zrbenchtree.h"
#include "zrbenchwalk.h"

namespace scanner_bench {
namespace {

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 1'000;
constexpr int kEntries = kFolders * (kFilesPerFolder + 1);
constexpr char kEntriesPerSecond[] = "entries/s";

ZrBenchSummary& summary() {
  static ZrBenchSummary s_summary("scanner against a bare getdents64 + statx walk");
  return s_summary;
}

using zrbench::bareWalk;
using zrbench::secondsSince;
using zrbench::WallClock;

// The tree is made once per process and listed once, so that every row
// reads it warm; removed when the process ends.
const zrtest::TempDir& tree() {
  static zrtest::TempDir s_dir;
  static const bool s_made = [] {
    for (const std::string& folder : zrbench::createFolders(s_dir.path(), "folder-", kFolders)) {
      zrbench::createEmptyFiles(folder, kFilesPerFolder);
    }
    return bareWalk(s_dir.path()) == kEntries;
  }();
  (void)s_made;
  return s_dir;
}

// The engine's side: counts the entries and schedules each folder.
class Counter : public ZrFsReconciliator, public ZrFsEngineServices {
 public:
  void reconcileScannedEntry(const ZrFsFilePath& entry, const ZrFileStat& stat) override {
    if (stat.isDirectory()) scanner->scheduleScan(entry);
    entries.fetch_add(1, std::memory_order_release);
  }
  void queryUnreconciledFiles() override {}
  void reconcileMountedDisk(const ZrFsFilePath&) override {}

  ZrFsStatus getExtendedFileInfo(const ZrFsFilePath&, ZrFsInfo&) override { return ZR_FS_OK; }
  std::unique_ptr<ZrFsInfo> getFsInfo(const ZrFsFilePath&) override { return nullptr; }
  bool canOpenEntry(const std::wstring&) override { return true; }
  void getNestedRoots(const ZrFsFilePath&, std::vector<ZrFsFilePath>&) override {}

  ZrFsScanner* scanner = nullptr;
  std::atomic<int> entries{0};
};

// The scanner owns its reconciliator: this one hands on to the counter.
class Forward : public ZrFsReconciliator {
 public:
  explicit Forward(Counter& counter) : m_counter(counter) {}
  void reconcileScannedEntry(const ZrFsFilePath& entry, const ZrFileStat& stat) override {
    m_counter.reconcileScannedEntry(entry, stat);
  }
  void queryUnreconciledFiles() override {}
  void reconcileMountedDisk(const ZrFsFilePath&) override {}

 private:
  Counter& m_counter;
};

void BM_ScannerTree(benchmark::State& state) {
  ZrThreadTaskManager::getDefault()->start();
  const bool bare = state.range(0) != 0;
  const zrtest::TempDir& dir = tree();
  for (auto _ : state) {
    double seconds = 0;
    int entries = 0;
    if (bare) {
      const WallClock::time_point start = WallClock::now();
      entries = bareWalk(dir.path());
      seconds = secondsSince(start);
    } else {
      ZrFsDiskManager disks(*ZrFsDiskProbe::system());
      disks.onMount(dir.wpath(), L"BENCH");
      ZrThreadTaskManager pool(L"fs");
      pool.setNumThreads(1);
      pool.start();
      Counter counter;
      {
        ZrFsScanner scanner(std::make_unique<Forward>(counter), &counter, &pool, &disks);
        counter.scanner = &scanner;
        scanner.start();
        const WallClock::time_point start = WallClock::now();
        scanner.scheduleScan(ZrFsFilePath(dir.wpath(), &disks));
        while (scanner.isScanning()) std::this_thread::yield();
        seconds = secondsSince(start);
      }
      pool.stop();
      entries = counter.entries.load(std::memory_order_acquire);
    }
    if (entries != kEntries) return state.SkipWithError("listed the wrong number of entries");
    zrbench::recordRate(state, summary(), bare ? "bare_scan_100k" : "scanner_scan_100k", bare ? "" : "bare_scan_100k",
                        kEntriesPerSecond, entries, seconds);
  }
}
BENCHMARK(BM_ScannerTree)
    ->ArgName("bare")
    ->Arg(1)
    ->Arg(0)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace scanner_bench

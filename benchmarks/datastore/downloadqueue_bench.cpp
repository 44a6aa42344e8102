// Many small downloads from the real nimbulark-service on 127.0.0.1: the
// client's file channel asked directly, against the same versions asked for
// through the file cache manager's download queue.
//
// - BM_DownloadQueueBaseline_FileChannel: kVersions versions of kBytes bytes
//   each (seeded, one group each), pushed to the service by a "pusher"
//   client and known to a "puller" client before the clock starts; the
//   puller's file channel is asked for every one at once
//   (downloadFromServer) and the row is timed to the last outcome. Unit:
//   versions/s.
// - BM_DownloadQueue_CacheManager: the same with the process's file cache
//   manager in between: every version is requested through
//   getFileReference (one listener, one cache large enough, one priority);
//   the manager marks one version at a time, the puller's sync manager
//   (its file syncer's standing query over the marked versions) hands each
//   to its download channel, and the channel's outcome makes the cache
//   manager answer the listener and mark the next. Timed until every request was
//   answered with its reference. Reported against the baseline.
//
// ZR_BENCH_QUEUE_VERSIONS overrides kVersions. Each run pushes versions of
// its own (a version downloaded once stays in the puller's store). When the
// process ends the summary prints each row's median and the measured row's
// ratio to the baseline's median:
//   <name>: <value> versions/s against <baseline> = <ratio>
// Run both rows in one process (--benchmark_filter=DownloadQueue) with
// --benchmark_repetitions=3 or more for medians.
//
// Thread safety: the rows run on the benchmark's thread; the outcomes come
// on the channel's and the listener's task groups.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "util/zrclock.h"
#ifdef ZR_BENCH_WITH_SERVICE
#include "dsid/zrdsid.h"
#include "filecachemanager/zrfilecachemanager.h"
#include "filechannel/zrfilechannel.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "filehash/zrfilehash.h"
#include "session/zrvolumemanager.h"
#include "test_support/zrchainedstoredfiles.h"
#include "test_support/zrtempdir.h"
#include "text/zrunicode.h"
#include "volume/zrvolume.h"
#include "zrbenchsummary.h"
#include "zrfileclient.h"
#include "zrprocesscachemanager.h"
#include "zrserviceprocess.h"
#include "zrservicetestsupport.h"
#include "zrsyncmanagedcomputer.h"
#endif

#ifdef ZR_BENCH_WITH_SERVICE
namespace downloadqueue_bench {
namespace {

constexpr int kDefaultVersions = 10'000;
constexpr int64_t kBytes = 4096;
// The cache the manager's row downloads into, large enough for every run.
constexpr wchar_t kQueueCache[] = L"bench_downloads";
constexpr int64_t kQueueCacheLimit = int64_t{4} << 30;
// The priority the client SDK asks with.
constexpr uint32_t kQueuePriority = 1073741823;
constexpr char kBaselineRow[] = "download queue baseline (file channel)";
constexpr char kCacheManagerRow[] = "download queue (file cache manager)";
constexpr char kVersionsPerSecond[] = "versions/s";

int queueVersions() {
  const char* text = std::getenv("ZR_BENCH_QUEUE_VERSIONS");
  const int n = text ? std::atoi(text) : 0;
  return n > 0 ? n : kDefaultVersions;
}

ZrBenchSummary& queueSummary() {
  static ZrBenchSummary s_summary("Download queue");
  return s_summary;
}

void reportRun(benchmark::State& state, const std::string& name, double value, const std::string& baseline = {}) {
  queueSummary().record(name, kVersionsPerSecond, value, baseline);
  state.counters[kVersionsPerSecond] = value;
}

double secondsSince(ZrClock::TimePoint start) {
  return std::chrono::duration<double>(ZrClock::real().now() - start).count();
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "downloadqueue_bench: %s\n", what.c_str());
  std::abort();
}

// The service and its two clients, made by each run and ended before it
// returns. prepare() pushes the run's versions and has the puller know
// them, before the clock starts.
class QueueRig : public zrtest::ServiceClients {
 public:
  QueueRig() {
    std::string error;
    if (!start(error)) die("the service did not start: " + error);
  }
  QueueRig(const QueueRig&) = delete;
  QueueRig& operator=(const QueueRig&) = delete;

  // Pushes count versions and keeps the service's groups at the puller;
  // their paths.
  std::vector<ZrDsId> prepare(int count) {
    std::vector<ZrDsId> paths;
    paths.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      std::unique_ptr<ZrFileGroup> group =
          pusher->storeVersion(L"queued" + std::to_wstring(i), 1000 + static_cast<uint64_t>(i), kBytes);
      if (pusher->publish(*group) != ZrVolume::OK) die("publish");
      const ZrFileInfo& version = group->getGlobalMap().at(zrtest::kVersionKey);
      std::unique_ptr<ZrFileHash> hash;
      if (const auto* root = dynamic_cast<const ZrFileHash*>(version.getFileHashEx())) hash = root->clone();
      pusher->channel().initiateUpload(group->getDsId(), zrtest::kVersionKey, std::make_unique<ZrFileInfo>(version),
                                       std::move(hash));
      paths.push_back(group->getDsId());
    }
    if (!pusher->outcomes.waitFor(paths.size()) || pusher->outcomes.completed() != paths.size()) {
      die("the pushes before the clock did not complete");
    }
    return paths;
  }
  // The puller's groups of the paths, as the sync brings new versions down.
  std::vector<std::unique_ptr<ZrFileGroup>> fetch(const std::vector<ZrDsId>& paths) {
    std::vector<std::unique_ptr<ZrFileGroup>> groups;
    groups.reserve(paths.size());
    for (const ZrDsId& path : paths) {
      groups.push_back(puller->fetch(path));
      if (!groups.back()) die("fetch " + zr::toNarrow(path.getPath()));
    }
    return groups;
  }
  // Some of the downloaded versions hold their bytes.
  void checkSample(const std::vector<ZrDsId>& paths, zrtest::FileRefs* refs) {
    for (size_t i = 0; i < paths.size(); i += std::max<size_t>(1, paths.size() / 16)) {
      const std::wstring key =
          refs != nullptr ? refs->storageKey(paths[i], zrtest::kVersionKey) : puller->storedKey(paths[i]);
      if (key.empty() || !zrtest::holdsBytes(zrtest::pathOfKey(key), 1000 + i, kBytes)) {
        die("the bytes of " + zr::toNarrow(paths[i].getPath()) + " differ");
      }
    }
  }
};

void BM_DownloadQueueBaseline_FileChannel(benchmark::State& state) {
  const int count = queueVersions();
  for (auto _ : state) {
    state.PauseTiming();
    QueueRig rig;
    const std::vector<ZrDsId> paths = rig.prepare(count);
    std::vector<std::unique_ptr<ZrFileGroup>> groups = rig.fetch(paths);
    zrtest::Downloads downloads;
    state.ResumeTiming();

    const ZrClock::TimePoint start = ZrClock::real().now();
    for (std::unique_ptr<ZrFileGroup>& group : groups) {
      rig.puller->channel().downloadFromServer(std::move(group), zrtest::kVersionKey);
    }
    const bool came = downloads.waitFor(paths.size());
    const double seconds = secondsSince(start);

    state.PauseTiming();
    if (!came || downloads.completed() != paths.size()) die("the baseline's downloads did not complete");
    rig.checkSample(paths, nullptr);
    reportRun(state, kBaselineRow, static_cast<double>(paths.size()) / seconds);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * count);
}

void BM_DownloadQueue_CacheManager(benchmark::State& state) {
  const int count = queueVersions();
  for (auto _ : state) {
    state.PauseTiming();
    QueueRig rig;
    const std::vector<ZrDsId> paths = rig.prepare(count);
    rig.fetch(paths);
    zrtest::ProcessCacheManager manager(rig.puller->remote().volume(), rig.home.path("puller"), kQueueCache,
                                        kQueueCacheLimit);
    zrtest::SyncManagedComputer computer(*rig.puller, ZrVolumeManager::instance());
    computer.start();
    zrtest::FileRefs refs;
    ZrFileCacheManager* cacheManager = ZrFileCacheManager::instance();
    state.ResumeTiming();

    const ZrClock::TimePoint start = ZrClock::real().now();
    for (const ZrDsId& path : paths) {
      if (!cacheManager->getFileReference(&refs, path, zrtest::kVersionKey, kQueueCache, kQueuePriority, false, nullptr,
                                          false)) {
        die("getFileReference refused " + zr::toNarrow(path.getPath()));
      }
    }
    const bool came = refs.waitFor(paths.size(), zrtest::kTransferBound);
    const double seconds = secondsSince(start);

    state.PauseTiming();
    if (!came || !refs.errors().empty()) die("the cache manager's downloads did not all arrive");
    rig.checkSample(paths, &refs);
    reportRun(state, kCacheManagerRow, static_cast<double>(paths.size()) / seconds, kBaselineRow);
    refs.shutdown();
    refs.releaseAll();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * count);
}

BENCHMARK(BM_DownloadQueueBaseline_FileChannel)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DownloadQueue_CacheManager)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace downloadqueue_bench
#endif  // ZR_BENCH_WITH_SERVICE

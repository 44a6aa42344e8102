// The file upload queue with 100,000 versions: the rate of queueing them
// (versions/s, one fully synced group of one version each handed to
// handleUpdate as the ready query hands them over, the position event and
// the uploader's request included) beside the rate of inserting the same
// version paths into a std::map<ZrPath, uint32_t> ("vs_map" is the queue's
// share of the map's rate), and the latency of getNextFileReadyToUpload
// with all of them queued (ns per hand-out of the front, already hashed).
//
// The queue runs over an empty local volume in memory; the groups are built
// before the clock runs, 10,000 at a time. Hashing finds no stored file (no
// storage provider), so the front is handed out without a hash.
//
// Pin it for steady figures: taskset -c 2,3 zr_datastore_bench
// --benchmark_filter=UploadQueue.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "db/zrmemdatabase.h"
#include "dsid/zrdsid.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "filehash/zrfilehash.h"
#include "localvolume/zrlocalvolume.h"
#include "session/zrdatastoresession.h"
#include "session/zrvolumemanager.h"
#include "storageprovider/zrstoragemanager.h"
#include "sync/zrfileuploadqueue.h"
#include "sync/zruploadlistener.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrvolumerig.h"
#include "util/zrpath.h"

namespace uploadqueue_bench {
namespace {

constexpr int kVersions = 100000;
constexpr int kBatch = 10000;
constexpr uint32_t kVolumeId = 7;
constexpr int64_t kReservedChids = 12000;
// Spreads the versions over this many priorities.
constexpr uint32_t kPriorities = 16;
constexpr int kHandOuts = 10000;
constexpr wchar_t kKey[] = L"!7_1";

using Clock = std::chrono::steady_clock;

class NullUploader : public ZrUploadListener {
 public:
  void uploadRequested(std::unique_ptr<ZrFileGroup>, const uint32_t) override {}
  void continueUpload() override {}
  void cancelFileToUpload(const ZrDsId&, const std::wstring&) override {}
};

ZrDsId groupPath(int n) { return ZrDsId(L"/zr/12/bench/f" + std::to_wstring(n)); }

std::unique_ptr<ZrFileGroup> makeGroup(int n) {
  auto group = std::make_unique<ZrFileGroup>();
  group->setDsId(groupPath(n));
  group->setName(L"f" + std::to_wstring(n));
  group->setFullySynced(true);
  ZrFileInfo info;
  info.setTotalSize(n);
  info.setHaveLocalCopy(true);
  info.setUploadPriority(static_cast<uint32_t>(n) % kPriorities);
  info.setStorageKey(L"fssync://bench/f" + std::to_wstring(n));
  group->addGlobalFile(info, kKey);
  return group;
}

// A running queue over an empty volume in memory.
class Rig {
 public:
  Rig() {
    zrtest::prepareTypes();
    ZrThreadTaskManager::getDefault()->start();
    auto db = std::make_unique<ZrMemDatabase>();
    m_ok = zrtest::seedRecords(
        *db, false,
        {{zrtest::volumeInfoPath(),
          zrtest::volumeInfo(kVolumeId, kReservedChids, ZrLocalVolume::kSchemaVersion).getRecord()}});
    m_rig.build(std::move(db), kVolumeId, false);
    m_rig.volume->open();
    m_volumes.mountVolume(ZrDsId(L"/"), m_rig.volume.get());
    ZrFileUploadQueue::Options options;
    options.makeSession = [this](ZrTaskManager* callbacks) {
      return std::make_unique<ZrDatastoreSession>(m_volumes, callbacks);
    };
    options.hasSyncConfiguration = [] { return true; };
    options.storage = &m_storage;
    queue = std::make_unique<ZrFileUploadQueue>(std::move(options));
    queue->addUploadListener(&m_uploader);
    queue->start();
    queue->enableUploads();
    m_ok = m_ok && queue->isRunning();
  }
  ~Rig() {
    queue.reset();
    m_volumes.stop();
    m_rig.volume.reset();
  }
  bool ok() const { return m_ok; }

  // Queues versions [0, kVersions); the seconds spent in handleUpdate.
  double queueAll() {
    double seconds = 0;
    for (int first = 0; first < kVersions; first += kBatch) {
      std::vector<std::unique_ptr<ZrFileGroup>> groups;
      groups.reserve(kBatch);
      for (int n = first; n < first + kBatch; ++n) groups.push_back(makeGroup(n));
      const Clock::time_point start = Clock::now();
      for (std::unique_ptr<ZrFileGroup>& group : groups) queue->handleUpdate(std::move(group));
      seconds += std::chrono::duration<double>(Clock::now() - start).count();
    }
    return seconds;
  }

  std::unique_ptr<ZrFileUploadQueue> queue;

 private:
  ZrStorageManager m_storage;
  zrtest::VolumeRig m_rig;
  ZrVolumeManager m_volumes{false};
  NullUploader m_uploader;
  bool m_ok = false;
};

double mapInsertSeconds() {
  std::vector<ZrPath> paths;
  paths.reserve(kVersions);
  for (int n = 0; n < kVersions; ++n) paths.push_back(ZrFileUploadQueue::versionPath(groupPath(n), kKey));
  std::map<ZrPath, uint32_t> map;
  const Clock::time_point start = Clock::now();
  for (int n = 0; n < kVersions; ++n) map.emplace(paths[n], static_cast<uint32_t>(n) % kPriorities);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  benchmark::DoNotOptimize(map.size());
  return seconds;
}

void BM_UploadQueueQueueing(benchmark::State& state) {
  double queueSeconds = 0;
  double mapSeconds = 0;
  for (auto _ : state) {
    Rig rig;
    if (!rig.ok()) {
      state.SkipWithError("the queue did not start");
      return;
    }
    const double seconds = rig.queueAll();
    if (rig.queue->queuedCount() != static_cast<size_t>(kVersions)) {
      state.SkipWithError("not every version was queued");
      return;
    }
    state.SetIterationTime(seconds);
    queueSeconds += seconds;
    mapSeconds += mapInsertSeconds();
  }
  const double versions = static_cast<double>(state.iterations()) * kVersions;
  state.counters["versions_per_s"] = versions / queueSeconds;
  state.counters["map_keys_per_s"] = versions / mapSeconds;
  state.counters["vs_map"] = mapSeconds / queueSeconds;
}
BENCHMARK(BM_UploadQueueQueueing)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_UploadQueueHandOut(benchmark::State& state) {
  Rig rig;
  if (!rig.ok()) {
    state.SkipWithError("the queue did not start");
    return;
  }
  rig.queueAll();
  ZrPath path;
  std::unique_ptr<ZrFileHash> hash;
  std::unique_ptr<ZrFileInfo> info;
  // The first hand-out hashes the front; the rest find it hashed.
  if (!rig.queue->getNextFileReadyToUpload(path, hash, info)) {
    state.SkipWithError("nothing handed out");
    return;
  }
  double seconds = 0;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    for (int n = 0; n < kHandOuts; ++n) {
      rig.queue->getNextFileReadyToUpload(path, hash, info);
      benchmark::DoNotOptimize(info.get());
    }
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  constexpr double kNanosPerSecond = 1e9;
  state.counters["ns_per_hand_out"] = seconds * kNanosPerSecond / (static_cast<double>(state.iterations()) * kHandOuts);
}
BENCHMARK(BM_UploadQueueHandOut)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace uploadqueue_bench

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
// What one version costs, part by part (BM_UploadQueuePerVersion, ns per
// version): the ready query's tests on the group's record, as the volume
// runs them on each save ("test_ns"); the record decoded into the group the
// query listener hands over ("decode_ns"); handleUpdate itself, from the
// queueing row ("queue_ns"); and, only for the versions that reach the front
// (the front and the one behind it), the Merkle hash of the stored file as
// the queue's hash task makes it, from a file of 4 KiB and of 1 MiB
// ("hash_4k_ns", "hash_1m_ns").
//
// Pin it for steady figures: taskset -c 2,3 zr_datastore_bench
// --benchmark_filter=UploadQueue.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dsid/zrdsid.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfilegroupqueries.h"
#include "filegroup/zrfileinfo.h"
#include "filehash/zrfilehash.h"
#include "filehash/zrmerkletreefilehasher.h"
#include "filehash/zrmerkletreesha1hashstrategy.h"
#include "localvolume/zrlocalvolume.h"
#include "query/zrcompop.h"
#include "query/zrmapop.h"
#include "query/zrquery.h"
#include "record/zrrecord.h"
#include "record/zrvalue.h"
#include "session/zrdatastoresession.h"
#include "session/zrvolumemanager.h"
#include "storageprovider/zrstoragemanager.h"
#include "storageprovider/zrurlstoragetxn.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrvolumerig.h"
#include "text/zrunicode.h"
#include "upload/zrfileuploadqueue.h"
#include "upload/zruploadlistener.h"
#include "url/zrurl.h"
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
    m_ok = m_rig.openEmptyInMemory(kVolumeId, kReservedChids);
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

// ns per call of fn over [0, count).
template <class Fn>
double nanosPerCall(int count, Fn fn) {
  const Clock::time_point start = Clock::now();
  for (int n = 0; n < count; ++n) fn(n);
  constexpr double kNanosPerSecond = 1e9;
  return std::chrono::duration<double>(Clock::now() - start).count() * kNanosPerSecond / count;
}

// ns per Merkle hash of a file of the size, read as the hash task reads it.
double hashNanos(const zrtest::TempDir& dir, size_t bytes, int count) {
  std::string name = std::to_string(bytes);
  name += ".bin";
  const std::string file = dir.path(name);
  std::ofstream(file, std::ios::binary) << std::string(bytes, 'h');
  const ZrURL url(L"file://" + zr::fromNarrow(file));
  return nanosPerCall(count, [&](int) {
    ZrURLStorageTxn txn(url, true, 0, -1);
    ZrMerkleTreeFileHasher hasher(std::make_unique<ZrMerkleTreeSHA1HashStrategy>());
    benchmark::DoNotOptimize(hasher.hash(txn));
  });
}

void BM_UploadQueuePerVersion(benchmark::State& state) {
  constexpr int kSample = 10000;
  constexpr size_t kSmallFile = 4096;
  constexpr size_t kLargeFile = 1 << 20;
  constexpr int kLargeHashes = 200;
  zrtest::prepareTypes();
  // The ready query's tests, as the queue adds them.
  constexpr ZrQuery::NotifyMask kReadyQueryMask = 263;
  ZrQuery query(nullptr, ZrDsId(L"/"), 0);
  query.setNotifyMask(kReadyQueryMask);
  const ZrObjectType fileGroup = makeGroup(0)->getObjectType();
  query.addTest(fileGroup, makeUploadAllowedTest());
  query.addTest(fileGroup, std::make_unique<ZrMapOp>(
                               "global_map", std::make_unique<ZrEqualOp>("locked_by_user", ZrValue(true), false)));
  std::vector<ZrRecord> records;
  records.reserve(kSample);
  for (int n = 0; n < kSample; ++n) records.push_back(makeGroup(n)->getRecord());
  zrtest::TempDir dir;
  for (auto _ : state) {
    size_t passed = 0;
    state.counters["test_ns"] =
        nanosPerCall(kSample, [&](int n) { passed += query.testRecord(records[n], nullptr, true, nullptr) ? 1 : 0; });
    if (passed != static_cast<size_t>(kSample)) {
      state.SkipWithError("the ready query refused a ready group");
      return;
    }
    state.counters["decode_ns"] = nanosPerCall(kSample, [&](int n) {
      benchmark::DoNotOptimize(ZrDatastoreObject::createFromRecord(std::make_unique<ZrRecord>(records[n])));
    });
    Rig rig;
    constexpr double kNanosPerSecond = 1e9;
    state.counters["queue_ns"] = rig.queueAll() * kNanosPerSecond / kVersions;
    state.counters["hash_4k_ns"] = hashNanos(dir, kSmallFile, kSample);
    state.counters["hash_1m_ns"] = hashNanos(dir, kLargeFile, kLargeHashes);
  }
}
BENCHMARK(BM_UploadQueuePerVersion)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace uploadqueue_bench

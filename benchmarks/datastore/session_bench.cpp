// What a datastore session adds to a volume's own cost, on a memory and a
// SQLite client volume, measured side by side in each row: blocks of
// kBlockOps operations alternate between the volume called directly (with
// the token a session would pass) and a session routed by a volume manager
// that has the volume mounted at "/", so both halves see the same machine
// load. The order of the two halves flips every block.
//
// Rows:
// - getRecord: a blocking read of one of kRecords stored records, cycling
//   through them. Counters "direct_ns" and "session_ns" (per read) and
//   "session_overhead" (session_ns / direct_ns - 1). Goal: at most 0.20.
// - saveAsync: asynchronous saves of the same records; a block ends when
//   its listener has heard every answer. Counters "direct_saves/s",
//   "session_saves/s" and "session_throughput_loss" (1 - session rate /
//   direct rate). Goal: at most 0.10.
// Report the medians over --benchmark_repetitions=3 or more.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "db/zrdatabase.h"
#include "db/zrmemdatabase.h"
#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"
#include "localvolume/zrlocalvolume.h"
#include "login/zrauthtoken.h"
#include "record/zrrecord.h"
#include "response/zrdatastoreresponselistener.h"
#include "schema/zrdefaultrecordschemas.h"
#include "session/zrdatastoresession.h"
#include "session/zrvolumemanager.h"
#include "sqlite/zrsqlitedatabase.h"
#include "sqlite/zrxmlschemadata.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrvolumerig.h"
#include "util/zrpath.h"

namespace session_bench {
namespace {

constexpr int32_t kBucket = zrtest::kRigUserId;
constexpr uint32_t kVolumeId = 7;
constexpr int kRecords = 1000;
constexpr int kBlockOps = 1000;
// The read and save rows of one SQLite volume stay short of its cache.
constexpr int kBlocksPerIteration = 2;

enum class Backend { kMemory, kSqlite };

using Clock = std::chrono::steady_clock;

ZrDsId recordPath(int n) { return ZrDsId(L"/zr/" + std::to_wstring(kBucket) + L"/r" + std::to_wstring(n)); }

ZrAuthToken ownerToken() {
  ZrAuthToken token;
  token.setUserId(kBucket);
  token.setRoles(ZrAuthToken::kSuperUserRole);
  return token;
}

std::unique_ptr<ZrDatabase> makeDatabase(Backend backend, const zrtest::TempDir& dir) {
  if (backend == Backend::kMemory) return std::make_unique<ZrMemDatabase>();
  static const ZrXmlSchemaData schemas(ZrDefaultRecordSchemas::localVolumeDatabase());
  return std::make_unique<ZrSqliteDatabase>(ZrPath(dir.wpath("db")), schemas.schemaSet());
}

// Counts the saves it hears of; the records are dropped unread.
class SaveCounter : public ZrDatastoreResponseListener {
 public:
  explicit SaveCounter(ZrTaskManager* pool) : ZrDatastoreResponseListener(pool) { openGate(); }
  void saveRecordComplete(std::unique_ptr<ZrRecord>, int32_t status) override {
    if (status != ZrVolume::OK) failures.fetch_add(1, std::memory_order_relaxed);
    heard.fetch_add(1, std::memory_order_release);
  }
  // Spins: a block's answers arrive within microseconds of each other.
  void awaitHeard(int64_t count) const {
    while (heard.load(std::memory_order_acquire) < count) {
    }
  }
  std::atomic<int64_t> heard{0};
  std::atomic<int64_t> failures{0};
};

// A client volume with kRecords stored records, mounted at "/" of a volume
// manager of its own, and a session routed by that manager.
class Setup {
 public:
  explicit Setup(Backend backend) : m_token(ownerToken()) {
    zrtest::prepareTypes();
    m_rig.build(makeDatabase(backend, m_dir), kVolumeId, false);
    try {
      m_rig.volume->open();
    } catch (const zrtest::ProcessStopped&) {
      return;
    }
    m_manager.mountVolume(ZrDsId(L"/"), m_rig.volume.get());
    for (int n = 0; n < kRecords; ++n) {
      ZrDatastoreObject object;
      object.setDsId(recordPath(n));
      object.setName(L"record " + std::to_wstring(n));
      m_records.push_back(object.getRecord());
      ZrRecord stored = m_records.back();
      if (m_rig.volume->saveRecord(m_token, stored, 0) != ZrVolume::OK) return;
      m_paths.push_back(recordPath(n));
    }
    m_session = std::make_unique<ZrDatastoreSession>(m_manager, nullptr);
    m_session->open(m_token);
    m_ok = true;
  }
  ~Setup() {
    m_session.reset();
    m_manager.stop();
  }

  bool ok() const { return m_ok; }
  ZrLocalVolume& volume() { return *m_rig.volume; }
  ZrDatastoreSession& session() { return *m_session; }
  const ZrAuthToken& token() const { return m_token; }
  const ZrDsId& path(int n) const { return m_paths[size_t(n % kRecords)]; }
  ZrRecord& record(int n) { return m_records[size_t(n % kRecords)]; }

 private:
  zrtest::TempDir m_dir;
  zrtest::VolumeRig m_rig;
  ZrVolumeManager m_manager{false};
  std::unique_ptr<ZrDatastoreSession> m_session;
  const ZrAuthToken m_token;
  std::vector<ZrDsId> m_paths;
  std::vector<ZrRecord> m_records;
  bool m_ok = false;
};

double secondsOf(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_SessionGetRecord(benchmark::State& state, Backend backend) {
  Setup setup(backend);
  if (!setup.ok()) {
    state.SkipWithError("volume not set up");
    return;
  }
  Clock::duration direct{}, routed{};
  int64_t reads = 0;
  bool sessionFirst = false;
  for (auto _ : state) {
    for (int block = 0; block < kBlocksPerIteration; ++block) {
      const auto readDirect = [&] {
        const Clock::time_point start = Clock::now();
        for (int n = 0; n < kBlockOps; ++n) {
          std::unique_ptr<ZrRecord> out;
          benchmark::DoNotOptimize(setup.volume().getRecord(setup.token(), setup.path(n), out));
        }
        direct += Clock::now() - start;
      };
      const auto readRouted = [&] {
        const Clock::time_point start = Clock::now();
        for (int n = 0; n < kBlockOps; ++n) {
          std::unique_ptr<ZrRecord> out;
          benchmark::DoNotOptimize(setup.session().getRecord(out, setup.path(n)));
        }
        routed += Clock::now() - start;
      };
      if (sessionFirst) {
        readRouted();
        readDirect();
      } else {
        readDirect();
        readRouted();
      }
      sessionFirst = !sessionFirst;
      reads += kBlockOps;
    }
  }
  const double directNs = secondsOf(direct) * 1e9 / double(reads);
  const double sessionNs = secondsOf(routed) * 1e9 / double(reads);
  state.counters["direct_ns"] = directNs;
  state.counters["session_ns"] = sessionNs;
  state.counters["session_overhead"] = sessionNs / directNs - 1.0;
  state.SetItemsProcessed(2 * reads);
}

void BM_SessionSaveAsync(benchmark::State& state, Backend backend) {
  Setup setup(backend);
  if (!setup.ok()) {
    state.SkipWithError("volume not set up");
    return;
  }
  ZrThreadTaskManager pool(L"SessionBenchPool");
  pool.setNumThreads(1);
  pool.start();
  SaveCounter directAnswers(&pool);
  SaveCounter sessionAnswers(&pool);
  Clock::duration direct{}, routed{};
  int64_t saves = 0;
  bool sessionFirst = false;
  for (auto _ : state) {
    for (int block = 0; block < kBlocksPerIteration; ++block) {
      const auto saveDirect = [&] {
        const int64_t target = directAnswers.heard.load() + kBlockOps;
        const Clock::time_point start = Clock::now();
        for (int n = 0; n < kBlockOps; ++n)
          setup.volume().saveRecord(setup.token(), setup.record(n), &directAnswers, 0);
        directAnswers.awaitHeard(target);
        direct += Clock::now() - start;
      };
      const auto saveRouted = [&] {
        const int64_t target = sessionAnswers.heard.load() + kBlockOps;
        const Clock::time_point start = Clock::now();
        for (int n = 0; n < kBlockOps; ++n) setup.session().saveRecordAsync(&sessionAnswers, setup.record(n), 0);
        sessionAnswers.awaitHeard(target);
        routed += Clock::now() - start;
      };
      if (sessionFirst) {
        saveRouted();
        saveDirect();
      } else {
        saveDirect();
        saveRouted();
      }
      sessionFirst = !sessionFirst;
      saves += kBlockOps;
    }
  }
  pool.stop();
  if (directAnswers.failures.load() + sessionAnswers.failures.load() != 0) {
    state.SkipWithError("a save failed");
    return;
  }
  const double directRate = double(saves) / secondsOf(direct);
  const double sessionRate = double(saves) / secondsOf(routed);
  state.counters["direct_saves/s"] = directRate;
  state.counters["session_saves/s"] = sessionRate;
  state.counters["session_throughput_loss"] = 1.0 - sessionRate / directRate;
  state.SetItemsProcessed(2 * saves);
}

BENCHMARK_CAPTURE(BM_SessionGetRecord, memory, Backend::kMemory)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SessionGetRecord, sqlite, Backend::kSqlite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SessionSaveAsync, memory, Backend::kMemory)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SessionSaveAsync, sqlite, Backend::kSqlite)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace session_bench

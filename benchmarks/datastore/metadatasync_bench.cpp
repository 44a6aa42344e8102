// Metadata replication from one computer to another through the real
// nimbulark-service, against the relay server's own blocking save rate to
// the same service.
//
// BM_MetadataSync: the service started on 127.0.0.1 with its data in a
// folder of this benchmark, and two computers of its test user in this
// process (the service tests' FileClient: a client volume on an SQLite store
// on disk, in a folder of its own, and a remote volume of 16 relay channels
// to the service), each running the bucket's sync set over its replica and
// the service (SyncedComputer). Before the clock: both sync sets run, and a
// first record has gone from the sender to the receiver. Then, in order:
// - sync (timed): the sender saves kNotes datastore objects into its
//   replica, blocking saves one after another, each a name of a few hundred
//   bytes of text; the clock stops when all kNotes are in the receiver's
//   replica (looked for in order every few milliseconds: a found one is not
//   looked for again). Figures: records/s end to end; the sender's local
//   saves alone in records/s, and how long after the last of them the
//   last record reached the receiver; the CPU time per record of this
//   process (both computers) and of the service's;
// - memory: the heap in use (glibc's mallinfo2, every arena, after
//   malloc_trim), the part of it SQLite holds (sqlite3_memory_used: the
//   databases' page caches, up to 10000 pages a connection, and the rest
//   of SQLite's) and the resident set of this process, before the saves
//   and once every record is in the receiver's replica and marked synced
//   in the sender's. Both computers live in this process, so the growth per
//   record is an upper bound on the receiver's. Beside it, per record: the
//   heap the receiver's sync set (its sessions, host and syncers) gives
//   back when it ends, then the heap its replica (the client volume and
//   its database, caches included) gives back when it is closed;
// - relay baseline (timed): both sync sets ended, kRelayChannels relay
//   channels of the sender's connection manager to the same service make
//   lock-step "SaveObject" round trips of kNotes new records of the same
//   size (the relay save row's blocking saves, zrrelaybenchrig.h), in
//   records/s;
// - local saves alone (timed): kNotes more notes saved into the sender's
//   replica as before, with its sync set made but not started, in
//   records/s: what the sync running beside them costs the saves.
// The summary at exit prints each figure's median over the runs, the sync
// rate with its ratio to the relay's (goal: at least 0.7). Every run starts
// a service of its own: use --benchmark_repetitions=3 or more.
//
// Thread safety: the row runs on the benchmark's thread; the sync sets on
// their hosts' pools.

#include <benchmark/benchmark.h>

#ifdef ZR_BENCH_WITH_SERVICE
#include <malloc.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"
#include "record/zrrecord.h"
#include "relayserver/zrvolumerelayserver.h"
#include "sqlite/zrsqliteprocess.h"
#include "test_support/zrwaituntil.h"
#include "volume/zrvolume.h"
#include "zrbenchmemory.h"
#include "zrbenchsummary.h"
#include "zrfileclient.h"
#include "zrrelaybenchrig.h"
#include "zrsyncedcomputer.h"
#endif

namespace metadatasync_bench {
namespace {

#ifdef ZR_BENCH_WITH_SERVICE
using zrrelaybench::die;
using zrrelaybench::RelayChannel;
using zrtest::SyncedComputer;

using Clock = std::chrono::steady_clock;

// The memory figures read sqlite3_memory_used, which counts only with
// SQLite's memory statistics kept: set before any database opens.
[[maybe_unused]] const bool kMemoryStatisticsKept = (ZrSqliteProcess::keepMemoryStatistics(), true);

constexpr int kNotes = 10'000;
// The text each note's name carries after its number.
constexpr size_t kNoteTextChars = 300;
// As many relay channels as the sync's remote volume has, and as the relay
// save row uses.
constexpr int kRelayChannels = 16;
// How long the notes may take to reach the receiver before the run counts
// as failed.
constexpr auto kSyncBound = std::chrono::minutes(10);

constexpr char kSyncRow[] = "metadata sync, sender's replica to receiver's replica";
constexpr char kLocalSavesRow[] = "sender's local saves";
constexpr char kRelayRow[] = "relay blocking saves to the service, 16 channels";
constexpr char kCpuRow[] = "client process CPU per synced record";
constexpr char kServiceCpuRow[] = "service process CPU per synced record";
constexpr char kHeapRow[] = "heap growth per record, both computers";
constexpr char kResidentRow[] = "resident set growth per record, both computers";
constexpr char kReceiverHeapRow[] = "heap the receiver's sync set gives back at its end, per record";
constexpr char kIdleSavesRow[] = "sender's local saves, no sync running";
constexpr char kLagRow[] = "receiver's last record after the sender's last save";
constexpr char kReplicaHeapRow[] = "heap the receiver's replica (client volume) gives back when closed, per record";
constexpr char kSqliteRow[] = "of the heap growth, SQLite's (page caches included)";
constexpr char kReplicaSqliteRow[] = "of what the receiver's replica gives back, SQLite's";
constexpr char kRecordsPerSecond[] = "records/s";
constexpr char kSeconds[] = "s";
constexpr char kBytesPerRecord[] = "B/record";
constexpr char kMicrosPerRecord[] = "us/record";

ZrBenchSummary& metadataSummary() {
  static ZrBenchSummary s_summary("Metadata sync through the service");
  return s_summary;
}

double mdsSecondsOf(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU time of this process (every thread), in microseconds.
double mdsCpuMicros() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// CPU time of the running children of this process (the service), in
// microseconds: utime and stime of /proc/<pid>/stat for each pid the
// process's threads list as their children.
double mdsChildrenCpuMicros() {
  double ticks = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream children(task.path() / "children");
    for (long pid = 0; children >> pid;) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      std::getline(stat, line);
      // The fields after the command's closing parenthesis, from the state
      // (field 3) on; utime and stime are fields 14 and 15.
      const size_t close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream fields(line.substr(close + 2));
      std::string field;
      for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i >= 14) ticks += std::stod(field);
      }
    }
  }
  return ticks * 1e6 / double(::sysconf(_SC_CLK_TCK));
}

struct MdsMemory : ZrBenchMemory {
  int64_t sqlite = 0;  // of the heap, bytes SQLite holds (its page caches included)
};

MdsMemory mdsSampleMemory() {
  MdsMemory sample;
  if (!zrBenchSampleMemory(sample)) die("/proc/self/statm");
  sample.sqlite = static_cast<int64_t>(::sqlite3_memory_used());
  return sample;
}

// "note <n>: " and kNoteTextChars letters of text.
std::wstring noteName(int n) {
  std::wstring name = L"note ";
  name += std::to_wstring(n);
  name += L": ";
  for (size_t i = 0; i < kNoteTextChars; ++i) name += static_cast<wchar_t>(L'a' + (static_cast<size_t>(n) + i) % 26);
  return name;
}

ZrDsId notePath(int32_t user, const wchar_t* prefix, int n) {
  std::wstring leaf = prefix;
  leaf += std::to_wstring(n);
  return zrtest::recordPath(user, leaf);
}

ZrDatastoreObject noteAt(int32_t user, const wchar_t* prefix, int n) {
  ZrDatastoreObject note;
  note.setDsId(notePath(user, prefix, n));
  note.setName(noteName(n));
  return note;
}

// Waits until pred(n) holds for every n below count, looking again every
// few milliseconds from the first n it did not hold for.
template <typename Pred>
bool mdsWaitForAll(int count, Pred pred) {
  int next = 0;
  return zrtest::waitUntil(
      [&] {
        while (next < count && pred(next)) ++next;
        return next == count;
      },
      kSyncBound);
}

// The service and its user's two computers, made by each run.
class MetadataServiceRig : public zrtest::ServiceClients {
 public:
  MetadataServiceRig() {
    std::string error;
    if (!start(error)) die(("the service did not start: " + error).c_str());
  }
  ~MetadataServiceRig() { stop(); }
  MetadataServiceRig(const MetadataServiceRig&) = delete;
  MetadataServiceRig& operator=(const MetadataServiceRig&) = delete;
};

void BM_MetadataSync(benchmark::State& state) {
  MetadataServiceRig rig;
  const int32_t user = rig.pusher->userId;
  for (auto _ : state) {
    state.PauseTiming();
    auto sender = std::make_unique<SyncedComputer>(*rig.pusher);
    auto receiver = std::make_unique<SyncedComputer>(*rig.puller);
    sender->start();
    receiver->start();
    // Both sync sets are up once a first record has gone across.
    ZrDatastoreObject first = noteAt(user, L"first", 0);
    if (sender->replica().saveObject(first) != ZrVolume::OK) die("the first note's save");
    if (!zrtest::waitUntil([&] { return receiver->local(first.getDsId()) != nullptr; }, kSyncBound)) {
      die("the first note did not reach the receiver");
    }
    const MdsMemory before = mdsSampleMemory();
    state.ResumeTiming();

    const double cpuBefore = mdsCpuMicros();
    const double serviceCpuBefore = mdsChildrenCpuMicros();
    const Clock::time_point start = Clock::now();
    for (int n = 0; n < kNotes; ++n) {
      ZrDatastoreObject note = noteAt(user, L"note", n);
      if (sender->replica().saveObject(note) != ZrVolume::OK) die("a note's save in the sender's replica");
    }
    const Clock::duration saved = Clock::now() - start;
    if (!mdsWaitForAll(kNotes, [&](int n) { return receiver->local(notePath(user, L"note", n)) != nullptr; })) {
      die("the notes did not all reach the receiver");
    }
    const Clock::duration synced = Clock::now() - start;
    const double cpuMicros = mdsCpuMicros() - cpuBefore;
    const double serviceCpuMicros = mdsChildrenCpuMicros() - serviceCpuBefore;

    state.PauseTiming();
    // Every note as it was saved; the sender's own copies marked synced,
    // so that neither side has work left when memory is sampled.
    for (int n = 0; n < kNotes; ++n) {
      std::unique_ptr<ZrDatastoreObject> got = receiver->local(notePath(user, L"note", n));
      if (got == nullptr || got->getName() != noteName(n)) die("a note differs in the receiver's replica");
    }
    if (!mdsWaitForAll(kNotes, [&](int n) {
          std::unique_ptr<ZrDatastoreObject> own = sender->local(notePath(user, L"note", n));
          return own != nullptr && own->isFullySynced();
        })) {
      die("the sender's notes were not all marked synced");
    }
    if (sender->host().failureCount() != 0 || receiver->host().failureCount() != 0) die("a sync failure");
    const MdsMemory after = mdsSampleMemory();
    receiver.reset();
    const MdsMemory receiverGone = mdsSampleMemory();
    rig.puller->remote().closeVolume();
    const MdsMemory replicaGone = mdsSampleMemory();
    sender.reset();

    // The relay's blocking saves of as many new records to the same
    // service, with no sync running.
    std::vector<RelayChannel*> channels;
    for (int i = 0; i < kRelayChannels; ++i) {
      channels.push_back(&rig.pusher->remote().open(rig.service.tlsPort(),
                                                    std::make_unique<RelayChannel>(ZrVolumeRelayServer::kTypeName)));
    }
    for (RelayChannel* channel : channels) {
      if (!channel->waitOpened()) die("a relay channel did not open");
    }
    state.ResumeTiming();
    const Clock::duration relayed =
        zrrelaybench::relaySaves(channels, kNotes / kRelayChannels, zrtest::tokenFor(user),
                                 [&](int n) { return noteAt(user, L"raw", n).getRecord(); });
    state.PauseTiming();
    if (rig.pusher->serviceObject<ZrDatastoreObject>(notePath(user, L"raw", kNotes - 1)) == nullptr) {
      die("the relay's last save is not on the service");
    }
    // The sender's local saves again, its sync set made but not started.
    Clock::duration idleSaved{};
    {
      SyncedComputer idle(*rig.pusher);
      state.ResumeTiming();
      const Clock::time_point idleStart = Clock::now();
      for (int n = 0; n < kNotes; ++n) {
        ZrDatastoreObject note = noteAt(user, L"idle", n);
        if (idle.replica().saveObject(note) != ZrVolume::OK) die("a note's save with no sync running");
      }
      idleSaved = Clock::now() - idleStart;
      state.PauseTiming();
    }

    const double syncRate = kNotes / mdsSecondsOf(synced);
    const double relayRate = kNotes / mdsSecondsOf(relayed);
    const double heapPer = double(after.heap - before.heap) / kNotes;
    const double residentPer = double(after.resident - before.resident) / kNotes;
    const double receiverPer = double(after.heap - receiverGone.heap) / kNotes;
    const double replicaPer = double(receiverGone.heap - replicaGone.heap) / kNotes;
    const double sqlitePer = double(after.sqlite - before.sqlite) / kNotes;
    const double replicaSqlitePer = double(receiverGone.sqlite - replicaGone.sqlite) / kNotes;
    metadataSummary().record(kRelayRow, kRecordsPerSecond, relayRate, {});
    metadataSummary().record(kSyncRow, kRecordsPerSecond, syncRate, kRelayRow);
    metadataSummary().record(kLocalSavesRow, kRecordsPerSecond, kNotes / mdsSecondsOf(saved), {});
    metadataSummary().record(kIdleSavesRow, kRecordsPerSecond, kNotes / mdsSecondsOf(idleSaved), {});
    metadataSummary().record(kLagRow, kSeconds, mdsSecondsOf(synced - saved), {}, 2);
    metadataSummary().record(kCpuRow, kMicrosPerRecord, cpuMicros / kNotes, {});
    metadataSummary().record(kServiceCpuRow, kMicrosPerRecord, serviceCpuMicros / kNotes, {});
    metadataSummary().record(kHeapRow, kBytesPerRecord, heapPer, {}, 0);
    metadataSummary().record(kSqliteRow, kBytesPerRecord, sqlitePer, {}, 0);
    metadataSummary().record(kResidentRow, kBytesPerRecord, residentPer, {}, 0);
    metadataSummary().record(kReceiverHeapRow, kBytesPerRecord, receiverPer, {}, 0);
    metadataSummary().record(kReplicaHeapRow, kBytesPerRecord, replicaPer, {}, 0);
    metadataSummary().record(kReplicaSqliteRow, kBytesPerRecord, replicaSqlitePer, {}, 0);
    state.counters["sync_records/s"] = syncRate;
    state.counters["relay_saves/s"] = relayRate;
    state.counters["sync_over_relay"] = syncRate / relayRate;
    state.counters["heap_B/record"] = heapPer;
    state.counters["rss_B/record"] = residentPer;
    state.counters["receiver_set_B/record"] = receiverPer;
    state.counters["receiver_replica_B/record"] = replicaPer;
    state.counters["receiver_replica_sqlite_B/record"] = replicaSqlitePer;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 3 * kNotes);
}

BENCHMARK(BM_MetadataSync)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
#endif  // ZR_BENCH_WITH_SERVICE

}  // namespace
}  // namespace metadatasync_bench

// The local volume's saves against the bare inserts of its database, on
// memory, Berkeley DB and SQLite, in one run. A client volume (configured
// id, a login held by a login manager of its own, the bucket's quota record
// in place) saves a typical file record: a file group with one version in
// "global_map" and two memberships ("vm"). A volume row makes kPaths saves,
// each a new record at a path of its own in one bucket that starts empty,
// so its figure is that of filling a bucket with kPaths files: one save per
// call (saveRecord), or kBatchRecords saves per commit, through the batch of
// single saves (batchSaveRecord with moreToCome, then the closing call) and
// through saveRecords. The open-query row saves one record per call as the
// first row does, with an open query over the bucket whose listener hears of
// every committed save (the file record and the bucket's quota record each
// single save rewrites), and checks that it heard of each one.
//
// The bare rows insert records through ZrDatabase::saveRecord, in the form
// the backend stores without converting it (the packed bytes, or the parsed
// record for SQLite's rows), into a new database made as the volume's is
// (the same backend settings) and holding what the volume's holds when it
// opens: the volume info and the bucket's quota record, whose path sorts
// after the files' (so neither the volume's inserts nor the bare ones append
// at the end of the key order, which both B-trees fill more densely).
// kPaths inserts, each at a path not stored yet, one commit each, or
// kBatchRecords to a transaction. The reference rows insert the volume's
// file records as a volume stores them (made once, by the saves of a memory
// volume): the same bytes and the same table rows and index entries as a
// save, with nothing of the volume's own work. The "small_records" rows
// insert the database benchmarks' records instead (about a third of the
// size, without versions or memberships), for comparison with earlier
// figures. The bare rows run first and leave their rates behind; each
// volume row shows its share of the reference rate of its backend and kind
// (single or batched) as the counter "vs_bare", and of the small records'
// rate as "vs_small_bare" (against the medians of the bare rows'
// repetitions; with --benchmark_enable_random_interleaving a volume row may
// run before its bare rows, and the ratios are taken from the reported
// rates instead). The goals: vs_bare at least 0.25 for single saves and 0.5
// for batched saves. All rates are wall-clock rates: the open query's
// listener runs on threads of its own, and its queue is drained before a
// row's clock stops. "record_bytes" is the stored size of one saved file
// record. Every row runs on a warm heap (see warmHeap).

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bdb/zrbdbdatabase.h"
#include "bdb/zrbdbenv.h"
#include "buf/zrdatablock.h"
#include "db/zrdatabase.h"
#include "db/zrmemdatabase.h"
#include "db/zrtxn.h"
#include "dsid/zrdsid.h"
#include "dsid/zrdsidmanager.h"
#include "dsobject/zrdatastoreobject.h"
#include "localvolume/zrlocalvolume.h"
#include "login/zrauthtoken.h"
#include "object/zrobjectmanager.h"
#include "object/zrrecordaccess.h"
#include "query/zrquery.h"
#include "query/zrquerylistener.h"
#include "record/zrrecord.h"
#include "schema/zrdefaultrecordschemas.h"
#include "sqlite/zrsqlitedatabase.h"
#include "sqlite/zrxmlschemadata.h"
#include "task/zrtaskgroup.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrvolumerig.h"
#include "text/zrunicode.h"
#include "util/zrpath.h"
#include "volume/zrresourcemetrics.h"
#include "zrbenchclock.h"
#include "zrdatastoreobjecttypes.h"
#include "zrdbbenchdata.h"

namespace volume_bench {
namespace {

// The bucket of the logged-in user, and the volume's id.
constexpr int32_t kBucket = 12;
constexpr int32_t kUserId = kBucket;
static_assert(kUserId == zrtest::kRigUserId, "the rig's login is the bucket's owner");
constexpr uint32_t kVolumeId = 7;
// The change ids the seeded volume info has reserved.
constexpr int64_t kSeededChidSaved = 1000;
// The saves of a volume row, each at a path of its own:
// /zr/12/7_<kFirstFileNumber + n>.
constexpr int kPaths = zrdbbench::kRecords;
constexpr int kFirstFileNumber = 100000;
// The folders every file record is a member of, and the vector it is in.
constexpr wchar_t kFolderA[] = L"/zr/12/7_1";
constexpr wchar_t kFolderB[] = L"/zr/12/7_2";
constexpr wchar_t kFilesVector[] = L"files";
constexpr int64_t kBaseFileSize = 4096;
// The records of one batch: what a sync client hands the volume at a time.
constexpr int kBatchRecords = 100;
static_assert(kPaths % kBatchRecords == 0, "the batched rows save every path");
constexpr int kBatches = kPaths / kBatchRecords;
// The Berkeley DB cache of every row here: room for the kPaths saved
// records (about 9 MB of values, nearly twice that in leaf pages that
// splits leave half full) and the page versions that multiversion reads
// keep, so that no row measures the eviction of a cache too small for its
// records.
constexpr uint64_t kBdbCacheBytes = 64ull << 20;
// Live saves, delivered after each commit.
constexpr ZrQuery::NotifyMask kLiveSaves = ZrQuery::kNotifyLiveBatch;

enum class Backend { kMemory, kBdb, kSqlite };
constexpr int kBackends = 3;
// Single saves, one commit each, or kBatchRecords to a commit.
enum class Commit { kEach, kBatched };
constexpr int kCommitKinds = 2;

// ---- The heap ----

// glibc gives the top of its heap back to the kernel once it is free, and
// every fresh page costs a page fault on its first touch (dear in a virtual
// machine). A row that runs after others would find the pages they freed,
// and a row that runs first would pay for its own: the order of the rows
// would set the ratios. So the first row keeps every freed block in the
// process, as a long-running client's heap does (blocks up to
// kMaxHeapBlockBytes come from the heap, which is never cut back), and
// touches kWarmHeapBytes of it once: no row pays for fresh pages.
constexpr int kMaxHeapBlockBytes = 32 << 20;
// More than any row holds at once: its records, the database's cache and
// what the volume keeps.
constexpr size_t kWarmHeapBytes = size_t(512) << 20;
constexpr size_t kWarmBlockBytes = size_t(64) << 10;

void warmHeap() {
  static const bool s_warm = [] {
    mallopt(M_MMAP_THRESHOLD, kMaxHeapBlockBytes);
    mallopt(M_TRIM_THRESHOLD, -1);
    std::vector<void*> blocks;
    for (size_t n = 0; n < kWarmHeapBytes / kWarmBlockBytes; ++n) {
      void* block = std::malloc(kWarmBlockBytes);
      if (block == nullptr) break;
      std::memset(block, 1, kWarmBlockBytes);
      blocks.push_back(block);
    }
    for (void* block : blocks) std::free(block);
    return true;
  }();
  (void)s_warm;
}

// ---- Databases ----

std::unique_ptr<ZrDatabase> makeDatabase(Backend backend, const std::string& dir) {
  switch (backend) {
    case Backend::kMemory:
      return std::make_unique<ZrMemDatabase>();
    case Backend::kBdb: {
      auto db = zrdbbench::newBdbDatabase(dir, kBdbCacheBytes);
      return db;
    }
    case Backend::kSqlite: {
      static const ZrXmlSchemaData s_schemas(ZrDefaultRecordSchemas::localVolumeDatabase());
      return std::make_unique<ZrSqliteDatabase>(ZrPath(zr::fromNarrow(dir)), s_schemas.schemaSet());
    }
  }
  return nullptr;
}

// What a bare row inserts: the volume's file records as a volume stores
// them (the reference), or the database benchmarks' smaller records.
enum class BareRecords { kStored, kSmall };
constexpr int kBareKinds = 2;

// The bare rows' rates, records per wall-clock second, one per repetition,
// by backend, kind of commit and records.
std::vector<double> s_bareRates[kBackends][kCommitKinds][kBareKinds];

std::vector<double>& bareRates(Backend backend, Commit commit, BareRecords records) {
  return s_bareRates[static_cast<int>(backend)][static_cast<int>(commit)][static_cast<int>(records)];
}

// The median of the bare row's repetitions, 0 before it ran.
double bareRate(Backend backend, Commit commit, BareRecords records) {
  std::vector<double> rates = bareRates(backend, commit, records);
  if (rates.empty()) return 0;
  std::sort(rates.begin(), rates.end());
  const size_t middle = rates.size() / 2;
  return rates.size() % 2 == 1 ? rates[middle] : (rates[middle - 1] + rates[middle]) / 2;
}

using zrbench::secondsSince;
using zrbench::WallClock;

struct Inserts {
  std::vector<ZrDsId> paths;
  std::vector<std::vector<uint8_t>> values;  // packed records
  std::vector<ZrRecord> records;             // the same, parsed
};

// Parses the packed records, once, outside any row's clock.
Inserts withRecords(Inserts inserts) {
  for (const std::vector<uint8_t>& value : inserts.values) {
    auto block = new ZrDataBlock();
    block->assign(value.size(), value.data());
    ZrRecord record(ZrRecord::kUnbound);
    record.parseDataBlock(true, block);
    inserts.records.push_back(std::move(record));
  }
  return inserts;
}

// The stored file records, made once by the saves of a memory volume.
const Inserts& storedFileRecords();

const Inserts& insertsOf(BareRecords records) {
  static const Inserts s_small = [] {
    const zrdbbench::Records& r = zrdbbench::records();
    return withRecords(Inserts{r.paths, r.values, {}});
  }();
  return records == BareRecords::kSmall ? s_small : storedFileRecords();
}

ZrDsId quotaPath() {
  ZrDsId path;
  ZrDsIdManager::instance()->getQuotaDsId(path, kBucket);
  return path;
}

// The records a volume of the bucket finds at open: its volume info and the
// bucket's quota record.
zrtest::SeedRecords volumeRecords() {
  ZrResourceMetrics quota;
  quota.setDsId(quotaPath());
  return {{zrtest::volumeInfoPath(),
           zrtest::volumeInfo(kVolumeId, kSeededChidSaved, ZrLocalVolume::kSchemaVersion).getRecord()},
          {quotaPath(), quota.getRecord()}};
}

// A new database of the backend, open and holding what a volume's holds at
// open; null when it could not be seeded.
std::unique_ptr<ZrDatabase> openBareDatabase(Backend backend, const std::string& dir) {
  zrtest::prepareTypes();
  std::unique_ptr<ZrDatabase> db = makeDatabase(backend, dir);
  db->open();
  if (zrtest::saveRecords(*db, volumeRecords())) return db;
  db->close();
  return nullptr;
}

// Inserts record n of the list at its own path, in txn when given, in the
// form the backend stores without converting it: the packed bytes for the
// stores of bytes, the record for SQLite's rows (which would parse and
// check bytes first).
bool insertRecord(Backend backend, ZrDatabase& db, const Inserts& inserts, int n, ZrTxn* txn) {
  if (backend == Backend::kSqlite) return db.saveRecord(inserts.paths[n], inserts.records[n], txn) == DBS_SUCCESS;
  const std::vector<uint8_t>& value = inserts.values[n];
  ZrDataBlock block;
  block.attach(const_cast<uint8_t*>(value.data()), value.size(), value.size(), false);
  return db.saveRecord(inserts.paths[n], block, txn) == DBS_SUCCESS;
}

// A bare row's rate, kept for the volume rows.
void reportBare(benchmark::State& state, Backend backend, Commit commit, BareRecords records, int n, double seconds) {
  state.SetItemsProcessed(n);
  bareRates(backend, commit, records).push_back(double(n) / seconds);
}

// One insert per iteration, each committing on its own, at paths the
// database does not hold yet.
void BM_LocalVolumeBareInsert(benchmark::State& state, Backend backend, BareRecords records) {
  warmHeap();
  const Inserts& inserts = insertsOf(records);
  zrtest::TempDir dir;
  std::unique_ptr<ZrDatabase> db = openBareDatabase(backend, dir.path());
  if (!db) {
    state.SkipWithError("database not seeded");
    return;
  }
  int n = 0;
  const WallClock::time_point start = WallClock::now();
  for (auto _ : state) {
    if (n == kPaths) {
      state.SkipWithError("more inserts than paths");
      break;
    }
    if (!insertRecord(backend, *db, inserts, n++, nullptr)) {
      state.SkipWithError("insert failed");
      break;
    }
  }
  reportBare(state, backend, Commit::kEach, records, n, secondsSince(start));
  db->close();
}

// kBatchRecords inserts in one transaction per iteration.
void BM_LocalVolumeBareBatchInsert(benchmark::State& state, Backend backend, BareRecords records) {
  warmHeap();
  const Inserts& inserts = insertsOf(records);
  zrtest::TempDir dir;
  std::unique_ptr<ZrDatabase> db = openBareDatabase(backend, dir.path());
  if (!db) {
    state.SkipWithError("database not seeded");
    return;
  }
  int n = 0;
  const WallClock::time_point start = WallClock::now();
  for (auto _ : state) {
    if (n == kPaths) {
      state.SkipWithError("more inserts than paths");
      break;
    }
    std::unique_ptr<ZrTxn> txn = db->createTxn();
    bool ok = txn->start() == DBS_SUCCESS;
    for (int i = 0; ok && i < kBatchRecords; ++i) ok = insertRecord(backend, *db, inserts, n++, txn.get());
    if (!ok || txn->commit() != DBS_SUCCESS) {
      state.SkipWithError("batch failed");
      break;
    }
  }
  reportBare(state, backend, Commit::kBatched, records, n, secondsSince(start));
  db->close();
}

// ---- The volume ----

ZrDsId filePath(int n) { return ZrDsId(L"/zr/12/7_" + std::to_wstring(kFirstFileNumber + n)); }

// A file group at the path: named, a member of two folders, with one
// version of the file in "global_map"; every field dirty, as a sync client
// builds it.
ZrRecord fileRecord(int n) {
  ZrDatastoreObject object;
  object.setDsId(filePath(n));
  object.setName(L"document-" + std::to_wstring(n) + L".txt");
  object.addMembership(kFilesVector, ZrDsId(kFolderA), uint32_t(n), false);
  object.addMembership(kFilesVector, ZrDsId(kFolderB), uint32_t(n), false);
  ZrRecord record = object.getRecord();
  record.setObjectTypePath(L"ZrFileGroup.ZrDatastoreObject", false);
  ZrRecord version;
  version.setObjectTypePath(L"ZrFileInfo", false);
  ZrRecordAccess::setInt64(version, "total_size", kBaseFileSize + n, ZrRecordAccess::kKeepFlags);
  ZrRecord map;
  map.getField("!7_1").setRecord(version, ZrRecordAccess::kKeepFlags);
  record.getField("global_map").setRecord(map, ZrRecordAccess::kKeepFlags);
  return record;
}

// The records a row saves, built once (a copy shares the packed bytes).
const std::vector<ZrRecord>& fileRecords() {
  static const std::vector<ZrRecord> s_records = [] {
    zrRegisterDatastoreObjectTypes();
    std::vector<ZrRecord> records;
    records.reserve(kPaths);
    for (int n = 0; n < kPaths; ++n) records.push_back(fileRecord(n));
    return records;
  }();
  return s_records;
}

ZrAuthToken owner() {
  ZrAuthToken token;
  token.setUserId(kUserId);
  token.setAgentName(L"sync");
  return token;
}

// A client volume (the test rig's, with the membership cache a client runs
// with) over a new database of the backend holding the volume info and the
// bucket's quota record; ok() tells whether it opened.
class VolumeRig {
 public:
  explicit VolumeRig(Backend backend) {
    zrtest::prepareTypes();
    std::unique_ptr<ZrDatabase> db = makeDatabase(backend, m_dir.path());
    if (!zrtest::seedRecords(*db, backend != Backend::kMemory, volumeRecords())) return;
    m_rig.build(std::move(db), kVolumeId, false, ZrLocalVolume::kDefaultCacheSizeKb);
    try {
      m_rig.volume->open();
      m_open = true;
    } catch (const zrtest::ProcessStopped&) {
    }
  }
  VolumeRig(const VolumeRig&) = delete;
  VolumeRig& operator=(const VolumeRig&) = delete;
  ~VolumeRig() {
    if (m_open) m_rig.volume->close();
  }

  bool ok() const { return m_open; }
  ZrLocalVolume& volume() { return *m_rig.volume; }

 private:
  zrtest::TempDir m_dir;
  zrtest::VolumeRig m_rig;
  bool m_open = false;
};

const Inserts& storedFileRecords() {
  static const Inserts s_stored = [] {
    Inserts stored;
    VolumeRig rig(Backend::kMemory);
    const ZrAuthToken token = owner();
    for (int n = 0; rig.ok() && n < kPaths; ++n) {
      ZrRecord record = fileRecords()[n];
      ZrDataBlock block;
      if (rig.volume().saveRecord(token, record, 0) != ZrVolume::OK) break;
      ZrReaderLock volumeState(rig.volume().getStateLock());
      if (rig.volume().getDatabase()->getRecord(filePath(n), block, nullptr) != DBS_SUCCESS) break;
      stored.paths.push_back(filePath(n));
      stored.values.emplace_back(block.begin(), block.begin() + block.size());
    }
    return withRecords(std::move(stored));
  }();
  return s_stored;
}

// Counts the updates it hears of: the file records, each path once (a
// path told twice counts as a repeat), and everything else. Its callbacks
// run one at a time; read the counts once its group has drained.
class CountingListener : public ZrQueryListener {
 public:
  using ZrQueryListener::handleUpdate;

  explicit CountingListener(ZrQuerySession* session) : ZrQueryListener(session), m_seen(kPaths, false) {}

  void handleUpdate(std::unique_ptr<ZrRecord> record, std::unique_ptr<ZrRecordChanges>, bool) override {
    const int n = fileNumberOf(*record);
    if (n < 0) {
      ++m_others;
    } else if (m_seen[n]) {
      ++m_repeats;
    } else {
      m_seen[n] = true;
      ++m_files;
    }
  }
  void handleError() override { ++m_errors; }

  int64_t files() const { return m_files; }
  int64_t repeats() const { return m_repeats; }
  int64_t others() const { return m_others; }
  int64_t errors() const { return m_errors; }

 private:
  // The n of a file record's path, or -1 for any other record.
  static int fileNumberOf(const ZrRecord& record) {
    static const std::wstring s_prefix = L"/zr/12/7_";
    bool found = false;
    const std::wstring path = ZrDatastoreObject::readDsIdIfPresent(record, found).getPath();
    if (!found || path.compare(0, s_prefix.size(), s_prefix) != 0) return -1;
    const std::wstring digits = path.substr(s_prefix.size());
    if (digits.empty() || digits.find_first_not_of(L"0123456789") != std::wstring::npos || digits.size() > 9) {
      return -1;
    }
    const int n = std::stoi(digits) - kFirstFileNumber;
    return n >= 0 && n < kPaths ? n : -1;
  }

  std::vector<bool> m_seen;
  int64_t m_files = 0;
  int64_t m_repeats = 0;
  int64_t m_others = 0;
  int64_t m_errors = 0;
};

// An open query over every datastore object of the bucket.
class Watcher {
 public:
  Watcher(ZrLocalVolume& volume, ZrTaskManager* pool)
      : m_session(volume, pool, owner()), m_listener(&m_session), m_query(&m_session) {
    m_query.setPath(ZrDsId(L"/zr/12"));
    m_query.setName(L"bench watcher");
    m_query.addTest(ZrObjectManager::instance().getFactory(L"ZrDatastoreObject").getObjectType(), nullptr);
    m_query.open(&m_listener, kLiveSaves, false);
  }
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;
  ~Watcher() { m_query.close(); }

  // Waits until the listener has run every callback queued so far.
  void drain() { m_listener.getTaskGroup()->waitForAllTasks(); }
  const CountingListener& listener() const { return m_listener; }

 private:
  zrtest::VolumeSession m_session;
  CountingListener m_listener;
  ZrQuery m_query;
};

// The saves of a row, one per iteration; false (the row marked) on the
// first failed save.
bool saveFiles(benchmark::State& state, ZrLocalVolume& volume) {
  const std::vector<ZrRecord>& records = fileRecords();
  const ZrAuthToken token = owner();
  size_t n = 0;
  for (auto _ : state) {
    if (n == records.size()) {
      state.SkipWithError("more saves than paths");
      return false;
    }
    ZrRecord record = records[n++];
    if (volume.saveRecord(token, record, 0) != ZrVolume::OK) {
      state.SkipWithError("save failed");
      return false;
    }
  }
  return true;
}

// How a batched row hands the volume one batch.
enum class BatchCall { kBatchSaveRecord, kSaveRecords };

// The saves of a batched row, kBatchRecords per iteration; false (the row
// marked) on the first failed batch.
bool saveBatches(benchmark::State& state, ZrLocalVolume& volume, BatchCall call) {
  const std::vector<ZrRecord>& records = fileRecords();
  const ZrAuthToken token = owner();
  size_t n = 0;
  std::vector<ZrRecord> batch(kBatchRecords);
  std::vector<ZrRecord*> pointers;
  for (ZrRecord& record : batch) pointers.push_back(&record);
  for (auto _ : state) {
    if (n + kBatchRecords > records.size()) {
      state.SkipWithError("more saves than paths");
      return false;
    }
    for (ZrRecord& record : batch) record = records[n++];
    bool ok = true;
    if (call == BatchCall::kBatchSaveRecord) {
      for (size_t i = 0; ok && i < batch.size(); ++i)
        ok = volume.batchSaveRecord(token, batch[i], true, 0) == ZrVolume::OK;
      ZrRecord closing;
      ok = volume.batchSaveRecord(token, closing, false, 0) == ZrVolume::OK && ok;
    } else {
      ZrVolume::SaveFailures failures;
      ok = volume.saveRecords(token, kBucket, pointers, 0, kBatchRecords, 0, &failures, nullptr) == ZrVolume::OK &&
           failures.empty();
    }
    if (!ok) {
      state.SkipWithError("batch failed");
      return false;
    }
  }
  return true;
}

void report(benchmark::State& state, Backend backend, Commit commit, ZrLocalVolume& volume, int64_t saves,
            double rate) {
  state.SetItemsProcessed(saves);
  state.counters["saves/s"] = rate;
  const double bare = bareRate(backend, commit, BareRecords::kStored);
  const double small = bareRate(backend, commit, BareRecords::kSmall);
  if (bare > 0) state.counters["vs_bare"] = rate / bare;
  if (small > 0) state.counters["vs_small_bare"] = rate / small;
  ZrDataBlock stored;
  ZrReaderLock volumeState(volume.getStateLock());
  if (volume.getDatabase()->getRecord(filePath(0), stored, nullptr) == DBS_SUCCESS) {
    state.counters["record_bytes"] = double(stored.size());
  }
}

void BM_LocalVolumeSave(benchmark::State& state, Backend backend) {
  warmHeap();
  fileRecords();
  VolumeRig rig(backend);
  if (!rig.ok()) {
    state.SkipWithError("volume not opened");
    return;
  }
  const WallClock::time_point start = WallClock::now();
  if (!saveFiles(state, rig.volume())) return;
  const int64_t saves = int64_t(state.iterations());
  report(state, backend, Commit::kEach, rig.volume(), saves, double(saves) / secondsSince(start));
}

void BM_LocalVolumeBatchSave(benchmark::State& state, Backend backend, BatchCall call) {
  warmHeap();
  fileRecords();
  VolumeRig rig(backend);
  if (!rig.ok()) {
    state.SkipWithError("volume not opened");
    return;
  }
  const WallClock::time_point start = WallClock::now();
  if (!saveBatches(state, rig.volume(), call)) return;
  const int64_t saves = int64_t(state.iterations()) * kBatchRecords;
  report(state, backend, Commit::kBatched, rig.volume(), saves, double(saves) / secondsSince(start));
}

void BM_LocalVolumeSaveWithOpenQuery(benchmark::State& state, Backend backend) {
  warmHeap();
  fileRecords();
  ZrThreadTaskManager pool(L"VolumeBenchPool");
  pool.start();
  {
    VolumeRig rig(backend);
    if (!rig.ok()) {
      state.SkipWithError("volume not opened");
    } else {
      Watcher watcher(rig.volume(), &pool);
      const WallClock::time_point start = WallClock::now();
      if (saveFiles(state, rig.volume())) {
        watcher.drain();
        const int64_t saves = int64_t(state.iterations());
        const double rate = double(saves) / secondsSince(start);
        const CountingListener& heard = watcher.listener();
        // Each save also rewrites the bucket's quota record, which the
        // query hears of too.
        if (heard.files() != saves || heard.repeats() != 0 || heard.others() != saves || heard.errors() != 0) {
          state.SkipWithError("wrong update count");
        } else {
          report(state, backend, Commit::kEach, rig.volume(), saves, rate);
          state.counters["heard"] = double(heard.files() + heard.others());
        }
      }
    }
  }
  pool.stop();
}

// The bare rows first: the volume rows read their rates.
BENCHMARK_CAPTURE(BM_LocalVolumeBareInsert, memory, Backend::kMemory, BareRecords::kStored)
    ->Iterations(kPaths)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_LocalVolumeBareInsert, bdb, Backend::kBdb, BareRecords::kStored)
    ->Iterations(kPaths)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_LocalVolumeBareInsert, sqlite, Backend::kSqlite, BareRecords::kStored)
    ->Iterations(kPaths)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_LocalVolumeBareBatchInsert, memory, Backend::kMemory, BareRecords::kStored)
    ->Iterations(kBatches)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_LocalVolumeBareBatchInsert, bdb, Backend::kBdb, BareRecords::kStored)
    ->Iterations(kBatches)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_LocalVolumeBareBatchInsert, sqlite, Backend::kSqlite, BareRecords::kStored)
    ->Iterations(kBatches)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_LocalVolumeBareInsert, memory_small_records, Backend::kMemory, BareRecords::kSmall)
    ->Iterations(kPaths)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_LocalVolumeBareInsert, bdb_small_records, Backend::kBdb, BareRecords::kSmall)
    ->Iterations(kPaths)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_LocalVolumeBareInsert, sqlite_small_records, Backend::kSqlite, BareRecords::kSmall)
    ->Iterations(kPaths)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_LocalVolumeBareBatchInsert, memory_small_records, Backend::kMemory, BareRecords::kSmall)
    ->Iterations(kBatches)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_LocalVolumeBareBatchInsert, bdb_small_records, Backend::kBdb, BareRecords::kSmall)
    ->Iterations(kBatches)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_LocalVolumeBareBatchInsert, sqlite_small_records, Backend::kSqlite, BareRecords::kSmall)
    ->Iterations(kBatches)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_LocalVolumeSave, memory, Backend::kMemory)->Iterations(kPaths)->UseRealTime();
BENCHMARK_CAPTURE(BM_LocalVolumeSave, bdb, Backend::kBdb)->Iterations(kPaths)->UseRealTime();
BENCHMARK_CAPTURE(BM_LocalVolumeSave, sqlite, Backend::kSqlite)->Iterations(kPaths)->UseRealTime();
BENCHMARK_CAPTURE(BM_LocalVolumeBatchSave, memory_batchSaveRecord, Backend::kMemory, BatchCall::kBatchSaveRecord)
    ->Iterations(kBatches)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_LocalVolumeBatchSave, bdb_batchSaveRecord, Backend::kBdb, BatchCall::kBatchSaveRecord)
    ->Iterations(kBatches)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_LocalVolumeBatchSave, sqlite_batchSaveRecord, Backend::kSqlite, BatchCall::kBatchSaveRecord)
    ->Iterations(kBatches)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_LocalVolumeBatchSave, memory_saveRecords, Backend::kMemory, BatchCall::kSaveRecords)
    ->Iterations(kBatches)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_LocalVolumeBatchSave, bdb_saveRecords, Backend::kBdb, BatchCall::kSaveRecords)
    ->Iterations(kBatches)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_LocalVolumeBatchSave, sqlite_saveRecords, Backend::kSqlite, BatchCall::kSaveRecords)
    ->Iterations(kBatches)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_LocalVolumeSaveWithOpenQuery, memory, Backend::kMemory)->Iterations(kPaths)->UseRealTime();
BENCHMARK_CAPTURE(BM_LocalVolumeSaveWithOpenQuery, bdb, Backend::kBdb)->Iterations(kPaths)->UseRealTime();
BENCHMARK_CAPTURE(BM_LocalVolumeSaveWithOpenQuery, sqlite, Backend::kSqlite)->Iterations(kPaths)->UseRealTime();

}  // namespace
}  // namespace volume_bench

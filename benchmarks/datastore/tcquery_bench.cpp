// The traffic-controlled query's batched execution against a plain SQLite
// range scan of the same records on the same disk, in one run.
//
// BM_TcQuery runs both in alternation within one process, kRounds rounds
// each timing one pass of each (the plain scan first in even rounds, the
// query first in odd ones), so that what the machine does meanwhile slows
// both alike:
// - tcq_plain_scan, the baseline: a plain table of kRecords rows
//   (id INTEGER PRIMARY KEY, clch INTEGER, data BLOB) with an index on
//   clch, holding the packed bytes of the records the volume holds, opened
//   with the settings of the SQLite database's own connections; one
//   statement, prepared once, reads kBatchSize rows at a time in clch order
//   from the last row read: SELECT ... WHERE (clch, id) > (?, ?) ORDER BY
//   clch, id LIMIT kBatchSize, until a batch comes back short.
// - tcq_execute: ZrTrafficControlledQuery::execute over the same kRecords
//   file groups in a client volume on SQLite (the test rig's, with the
//   membership cache a client runs with), read by the bucket's owner; the
//   listener counts the records in its record form (no object is decoded).
//   The clock stops when the listener has handled the last record.
//
// Both read each record's bytes and its clch and check that every record
// comes once, in clch order; the records come in runs of kRecordsPerChid
// that share one clch, as a sync client's saves of one batch do. Each row's
// figure is records per second of wall time; the query's work runs on its
// own threads (the worker, the listener's private pool, the session's pool),
// so pin the run to two cores for steady figures:
//
//   taskset -c 10,11 zr_datastore_bench --benchmark_filter=TcQuery
//
// The counter "vs_plain" (the summary's row "tcq_execute_paired") is the
// median of the rounds' own ratios of the query's rate to the scan's, with
// their range in "vs_plain_min" and "vs_plain_max" (goal: at least 0.5);
// when the process ends the summary also prints both rows' medians.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "db/zrdatabase.h"
#include "db/zrtxn.h"
#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"
#include "localvolume/zrlocalvolume.h"
#include "login/zrauthtoken.h"
#include "object/zrrecordaccess.h"
#include "query/zrmembershipspec.h"
#include "query/zrquerylistener.h"
#include "query/zrrecordchanges.h"
#include "query/zrtestop.h"
#include "query/zrtrafficcontrolledquery.h"
#include "query/zrtrafficcontrolledquerylistener.h"
#include "record/zrcontigbuf.h"
#include "record/zrobjecttype.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "schema/zrdefaultrecordschemas.h"
#include "sqlite/zrsqlitedatabase.h"
#include "sqlite/zrxmlschemadata.h"
#include "task/zrtaskgroup.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrvolumerig.h"
#include "text/zrunicode.h"
#include "util/zrpath.h"
#include "zrbenchclock.h"
#include "zrbenchpaired.h"
#include "zrbenchsummary.h"
#include "zrdatastoreobjecttypes.h"
#include "zrplainsqlite.h"

namespace tcquery_bench {
namespace {

constexpr int kRecords = 100'000;
constexpr int kRecordsPerChid = 10;
// Rounds of the run, each timing the plain scan and the query once.
constexpr int kRounds = 6;
// The query's first batch size, which every batch of an execution has; the
// plain scan reads as many rows at a time.
constexpr int kBatchSize = 2048;
constexpr int32_t kBucket = zrtest::kRigUserId;
constexpr uint32_t kVolumeId = 7;
// The change ids the seeded volume info has reserved.
constexpr int64_t kReservedChids = 1000;
constexpr int kFirstFileNumber = 100000;
constexpr wchar_t kBucketPath[] = L"/zr/12";
constexpr wchar_t kFileType[] = L"ZrFileGroup.ZrDatastoreObject";
constexpr wchar_t kFolderA[] = L"/zr/12/7_1";
constexpr wchar_t kFolderB[] = L"/zr/12/7_2";
constexpr wchar_t kFilesVector[] = L"files";
constexpr int64_t kBaseFileSize = 4096;
constexpr char kClientChidField[] = "clch";
constexpr char kRecordsPerSecond[] = "records/s";
constexpr char kPlainRow[] = "tcq_plain_scan";
constexpr char kQueryRow[] = "tcq_execute";

constexpr const char* kCreatePlainSql =
    "CREATE TABLE objs (id INTEGER PRIMARY KEY, clch INTEGER NOT NULL, data BLOB NOT NULL);"
    "CREATE INDEX idx_objs_clch ON objs(clch);";
constexpr const char* kInsertSql = "INSERT INTO objs (id, clch, data) VALUES (?1, ?2, ?3);";
constexpr const char* kScanSql =
    "SELECT data, clch, id FROM objs WHERE (clch, id) > (?1, ?2) ORDER BY clch, id LIMIT ?3;";

ZrBenchSummary& summary() {
  static ZrBenchSummary s_summary("Traffic-controlled query: execute against a plain range scan");
  return s_summary;
}

using zrbench::secondsSince;
using zrbench::WallClock;

int64_t chidOf(int n) { return 1 + n / kRecordsPerChid; }

ZrDsId filePath(int n) { return ZrDsId(L"/zr/12/7_" + std::to_wstring(kFirstFileNumber + n)); }

// A file group as a sync client saves it: named, a member of two folders,
// one version of the file in "global_map", its change ids set.
ZrRecord fileRecord(int n) {
  ZrDatastoreObject object;
  object.setDsId(filePath(n));
  object.setName(L"document-" + std::to_wstring(n) + L".txt");
  object.setChangeId(chidOf(n));
  object.setClch(chidOf(n));
  object.addMembership(kFilesVector, ZrDsId(kFolderA), uint32_t(n), false);
  object.addMembership(kFilesVector, ZrDsId(kFolderB), uint32_t(n), false);
  ZrRecord record = object.getRecord();
  record.setObjectTypePath(kFileType, false);
  ZrRecord version;
  version.setObjectTypePath(L"ZrFileInfo", false);
  ZrRecordAccess::setInt64(version, "total_size", kBaseFileSize + n, ZrRecordAccess::kKeepFlags);
  ZrRecord map;
  map.getField("!7_1").setRecord(version, ZrRecordAccess::kKeepFlags);
  record.getField("global_map").setRecord(map, ZrRecordAccess::kKeepFlags);
  return record;
}

// Counts records and the ones out of clch order.
struct OrderCheck {
  int64_t count = 0;
  int64_t outOfOrder = 0;
  int64_t bytes = 0;
  int64_t lastChid = 0;

  void see(int64_t chid, size_t size) {
    ++count;
    bytes += static_cast<int64_t>(size);
    if (chid < lastChid) ++outOfOrder;
    lastChid = chid;
  }
  bool complete() const { return count == kRecords && outOfOrder == 0; }
};

// ---- The plain table ----

class PlainTable {
 public:
  PlainTable(const std::string& dir, const std::vector<std::vector<uint8_t>>& values) {
    const std::string file = dir + "/plain.sqlite";
    if (sqlite3_open_v2(file.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
      return;
    }
    if (!applyConnectionSettings(m_db)) return;
    if (sqlite3_exec(m_db, kCreatePlainSql, nullptr, nullptr, nullptr) != SQLITE_OK) return;
    if (sqlite3_prepare_v2(m_db, kScanSql, -1, &m_scan, nullptr) != SQLITE_OK) return;
    m_ok = fill(values);
  }
  PlainTable(const PlainTable&) = delete;
  PlainTable& operator=(const PlainTable&) = delete;
  ~PlainTable() {
    sqlite3_finalize(m_scan);
    sqlite3_close(m_db);
  }

  bool ok() const { return m_ok; }

  // Reads every row in clch order, kBatchSize at a time; false on an error.
  bool scan(OrderCheck& check) {
    int64_t lastChid = 0;
    int64_t lastId = 0;
    for (;;) {
      sqlite3_reset(m_scan);
      sqlite3_bind_int64(m_scan, 1, lastChid);
      sqlite3_bind_int64(m_scan, 2, lastId);
      sqlite3_bind_int(m_scan, 3, kBatchSize);
      int rows = 0;
      int rc = SQLITE_OK;
      while ((rc = sqlite3_step(m_scan)) == SQLITE_ROW) {
        const void* data = sqlite3_column_blob(m_scan, 0);
        const int size = sqlite3_column_bytes(m_scan, 0);
        benchmark::DoNotOptimize(data);
        lastChid = sqlite3_column_int64(m_scan, 1);
        lastId = sqlite3_column_int64(m_scan, 2);
        check.see(lastChid, static_cast<size_t>(size));
        ++rows;
      }
      if (rc != SQLITE_DONE) return false;
      if (rows < kBatchSize) return true;
    }
  }

 private:
  bool fill(const std::vector<std::vector<uint8_t>>& values) {
    sqlite3_stmt* insert = nullptr;
    if (sqlite3_prepare_v2(m_db, kInsertSql, -1, &insert, nullptr) != SQLITE_OK) return false;
    bool ok = sqlite3_exec(m_db, "BEGIN;", nullptr, nullptr, nullptr) == SQLITE_OK;
    for (int n = 0; ok && n < kRecords; ++n) {
      sqlite3_reset(insert);
      sqlite3_bind_int64(insert, 1, n + 1);
      sqlite3_bind_int64(insert, 2, chidOf(n));
      sqlite3_bind_blob(insert, 3, values[n].data(), static_cast<int>(values[n].size()), SQLITE_STATIC);
      ok = sqlite3_step(insert) == SQLITE_DONE;
    }
    sqlite3_finalize(insert);
    return ok && sqlite3_exec(m_db, "COMMIT;", nullptr, nullptr, nullptr) == SQLITE_OK;
  }

  sqlite3* m_db = nullptr;
  sqlite3_stmt* m_scan = nullptr;
  bool m_ok = false;
};

// ---- The volume ----

// A client volume on SQLite holding the kRecords file groups, and the plain
// table of the same records beside it; built once, outside any row's clock.
class Rig {
 public:
  Rig() {
    zrtest::prepareTypes();
    zrRegisterDatastoreObjectTypes();
    std::vector<ZrRecord> records;
    std::vector<std::vector<uint8_t>> values;
    records.reserve(kRecords);
    values.reserve(kRecords);
    for (int n = 0; n < kRecords; ++n) {
      records.push_back(fileRecord(n));
      ZrRecord packed(records.back());
      packed.pack();
      const auto buffer = packed.buffer();
      values.emplace_back(buffer->data(), buffer->data() + buffer->size());
    }
    m_plain = std::make_unique<PlainTable>(m_dir.path(), values);
    if (!m_plain->ok()) return;

    static const ZrXmlSchemaData s_schemas(ZrDefaultRecordSchemas::localVolumeDatabase());
    auto db = std::make_unique<ZrSqliteDatabase>(ZrPath(zr::fromNarrow(m_dir.path("volume"))), s_schemas.schemaSet());
    if (!seed(*db, records)) return;
    m_rig.build(std::move(db), kVolumeId, /*server=*/false, ZrLocalVolume::kDefaultCacheSizeKb);
    try {
      m_rig.volume->open();
    } catch (const zrtest::ProcessStopped&) {
      return;
    }
    m_pool.start();
    m_session = std::make_unique<zrtest::VolumeSession>(*m_rig.volume, &m_pool, owner());
    m_ok = true;
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;
  ~Rig() {
    m_session.reset();
    if (m_ok) m_rig.volume->close();
    m_pool.stop();
  }

  bool ok() const { return m_ok; }
  PlainTable& plain() { return *m_plain; }
  ZrQuerySession* session() { return m_session.get(); }

 private:
  static ZrAuthToken owner() {
    ZrAuthToken token;
    token.setUserId(kBucket);
    token.setAgentName(L"sync");
    return token;
  }

  // Writes the records, and the volume info of an existing volume, into the
  // closed database in one transaction.
  static bool seed(ZrDatabase& db, const std::vector<ZrRecord>& records) {
    db.open();
    std::unique_ptr<ZrTxn> txn = db.createTxn();
    bool ok = txn->start() == DBS_SUCCESS;
    if (ok) {
      const ZrRecord info = zrtest::volumeInfo(kVolumeId, kReservedChids, ZrLocalVolume::kSchemaVersion).getRecord();
      ok = db.saveRecord(zrtest::volumeInfoPath(), info, txn.get()) == DBS_SUCCESS;
    }
    for (int n = 0; ok && n < kRecords; ++n) ok = db.saveRecord(filePath(n), records[n], txn.get()) == DBS_SUCCESS;
    ok = ok && txn->commit() == DBS_SUCCESS;
    txn.reset();
    db.close();
    return ok;
  }

  zrtest::TempDir m_dir;
  std::unique_ptr<PlainTable> m_plain;
  zrtest::VolumeRig m_rig;
  ZrThreadTaskManager m_pool{L"TcqBenchPool"};
  std::unique_ptr<zrtest::VolumeSession> m_session;
  bool m_ok = false;
};

Rig& rig() {
  static Rig s_rig;
  return s_rig;
}

class CountingListener : public ZrTrafficControlledQueryListener {
 public:
  explicit CountingListener(ZrQuerySession* session) : ZrTrafficControlledQueryListener(session) {}
  ~CountingListener() override = default;

  using ZrQueryListener::handleUpdate;
  void handleUpdate(std::unique_ptr<ZrRecord> record, std::unique_ptr<ZrRecordChanges> /*changes*/,
                    bool /*flag*/) override {
    int64_t chid = -1;
    const ZrRecordField field = record->lookupField(kClientChidField);
    if (field.isValid()) (void)field.getInt64(chid);
    const auto buffer = record->buffer();
    m_check.see(chid, buffer ? buffer->size() : 0);
  }
  void updatesComplete() override { m_completes.fetch_add(1); }

  // Read once the group is idle.
  const OrderCheck& check() const { return m_check; }
  int completes() const { return m_completes.load(); }

 private:
  OrderCheck m_check;
  std::atomic<int> m_completes{0};
};

// One pass of the plain scan over the records; its rate, or -1 when it
// missed records or their order.
double plainRound(Rig& bench) {
  OrderCheck check;
  const WallClock::time_point start = WallClock::now();
  if (!bench.plain().scan(check)) return -1;
  const double seconds = secondsSince(start);
  if (!check.complete()) return -1;
  return static_cast<double>(check.count) / seconds;
}

// One execution of the query over the records, timed until the listener
// has handled the last one; its rate, or -1 when it missed records or their
// order.
double queryRound(Rig& bench) {
  CountingListener listener(bench.session());
  const WallClock::time_point start = WallClock::now();
  {
    ZrTrafficControlledQuery query(bench.session());
    query.templateQuery().setName(L"fs-bench");
    query.templateQuery().setPath(ZrDsId(kBucketPath));
    query.addTest(ZrObjectType(kFileType), 1, nullptr, nullptr);
    query.execute(&listener, 0);
    listener.getTaskGroup()->waitForAllTasks();
  }
  const double seconds = secondsSince(start);
  if (!listener.check().complete() || listener.completes() != 1) return -1;
  return static_cast<double>(listener.check().count) / seconds;
}

void BM_TcQuery(benchmark::State& state) {
  Rig& bench = rig();
  if (!bench.ok()) {
    state.SkipWithError("the rig was not built");
    return;
  }
  for (auto _ : state) {
    double querySeconds = 0;
    ZrBenchPaired paired;
    const bool ran = paired.run(
        kRounds,
        [&] {
          const double rate = plainRound(bench);
          if (rate > 0) summary().record(kPlainRow, kRecordsPerSecond, rate, "", 0);
          return rate;
        },
        [&] {
          const double rate = queryRound(bench);
          if (rate > 0) summary().record(kQueryRow, kRecordsPerSecond, rate, kPlainRow, 0);
          if (rate > 0) querySeconds += kRecords / rate;
          return rate;
        });
    if (!ran) {
      state.SkipWithError("the scan or the query missed records or their order");
      return;
    }
    state.SetIterationTime(querySeconds / kRounds);
    state.counters[kRecordsPerSecond] = kRecords * kRounds / querySeconds;
    paired.report(state, summary(), "vs_plain", "tcq_execute_paired");
  }
}

}  // namespace
}  // namespace tcquery_bench

// One run: kRounds rounds, each one pass of the plain scan and one of the
// query over the records.
BENCHMARK(tcquery_bench::BM_TcQuery)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

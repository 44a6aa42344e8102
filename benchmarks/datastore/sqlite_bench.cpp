// The SQLite database (ZrSqliteDatabase) against a plain SQLite table driven
// through sqlite3 directly, in the same run and on the same records as the
// Berkeley DB rows: puts and gets per second, and the monitored-files query
// over 10,000 records. The plain table is the limit: one row per record
// (id, path, blob) and one indexed column for the query, the connection
// settings of the database's own connections, statements prepared once,
// and each put committing on its own like the database's puts without a
// transaction. The goal is that ZrSqliteDatabase reaches at least 0.3 of the
// plain table's rate for puts (each put also writes the shredded rows) and
// 0.5 for gets.
//
// Last, the migration of a Berkeley DB volume database of the same 10,000
// records into a new SQLite database, in records per second of wall time.
//
// The plain rows run first and leave their rates behind; each database row
// then shows its share of the plain rate as the counter "vs_plain", both
// from the thread's CPU time as the items_per_second figures are.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <time.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bdb/zrbdbdatabase.h"
#include "bdb/zrbdbenv.h"
#include "buf/zrdatablock.h"
#include "db/zrtxn.h"
#include "dsid/zrdsid.h"
#include "exception/zrexception.h"
#include "migration/zrclientsqlitemigration.h"
#include "query/zrquery.h"
#include "record/zrrecord.h"
#include "schema/zrdefaultrecordschemas.h"
#include "sqlite/zrrecordschemaset.h"
#include "sqlite/zrsqlitedatabase.h"
#include "sqlite/zrxmlschemadata.h"
#include "test_support/zrtempdir.h"
#include "text/zrunicode.h"
#include "util/zrpath.h"
#include "zrdbbenchdata.h"
#include "zrplainsqlite.h"

namespace sqlite_bench {
namespace {

using zrdbbench::kRecords;
// Puts per transaction in the batched rows.
constexpr int kBatch = 1000;

constexpr char kPlainFile[] = "plain.sqlite";

constexpr const char* kCreatePlainSql =
    "CREATE TABLE plain (id INTEGER PRIMARY KEY, path TEXT NOT NULL UNIQUE, data BLOB NOT NULL, "
    "mon_tmp INTEGER NOT NULL);"
    "CREATE INDEX idx_plain_mon_tmp ON plain(mon_tmp);";
// A new path inserts, a known one replaces its blob in place.
constexpr const char* kPutSql =
    "INSERT INTO plain (path, data, mon_tmp) VALUES (?1, ?2, ?3) "
    "ON CONFLICT(path) DO UPDATE SET data = excluded.data, mon_tmp = excluded.mon_tmp;";
constexpr const char* kGetSql = "SELECT data FROM plain WHERE path = ?1;";
// The query's path restriction in the form the database's queries use.
constexpr const char* kMonitoredSql =
    "SELECT data FROM plain WHERE mon_tmp = ?1 AND (path = ?2 OR (path >= ?3 AND path < ?4));";

// The shared records with their paths as the tables store them.
struct Data {
  const std::vector<ZrDsId>& paths;
  const std::vector<std::vector<uint8_t>>& values;
  std::vector<std::string> utf8Paths;
};

const Data& data() {
  static const Data s_data = [] {
    const zrdbbench::Records& r = zrdbbench::records();
    Data d{r.paths, r.values, {}};
    for (const ZrDsId& path : r.paths) d.utf8Paths.push_back(zr::wstringToUtf8String(path.getPath()));
    return d;
  }();
  return s_data;
}

const std::shared_ptr<const ZrRecordSchemaSet>& schemas() {
  static const ZrXmlSchemaData s_schemas(ZrDefaultRecordSchemas::localVolumeDatabase());
  return s_schemas.schemaSet();
}

// Seconds of CPU time the calling thread has used.
double threadSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// The plain rows' last rates, per second, for the database rows' counters.
struct PlainRates {
  double put = 0;
  double batchedPut = 0;
  double get = 0;
  double query = 0;
};
PlainRates s_plainRates;

void reportShare(benchmark::State& state, double rate, double plainRate) {
  if (plainRate > 0) state.counters["vs_plain"] = rate / plainRate;
}

// ---- The plain table ----

class PlainTable {
 public:
  explicit PlainTable(const std::string& dir) {
    const std::string file = dir + "/" + kPlainFile;
    if (sqlite3_open_v2(file.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
      return;
    }
    if (!applyConnectionSettings(m_db)) return;
    if (sqlite3_exec(m_db, kCreatePlainSql, nullptr, nullptr, nullptr) != SQLITE_OK) return;
    m_ok = prepare(kPutSql, m_put) && prepare(kGetSql, m_get) && prepare(kMonitoredSql, m_monitored);
  }
  PlainTable(const PlainTable&) = delete;
  PlainTable& operator=(const PlainTable&) = delete;
  ~PlainTable() {
    sqlite3_finalize(m_put);
    sqlite3_finalize(m_get);
    sqlite3_finalize(m_monitored);
    sqlite3_close(m_db);
  }

  bool ok() const { return m_ok; }
  bool exec(const char* sql) { return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

  bool put(const std::string& path, const std::vector<uint8_t>& value, bool monitored) {
    sqlite3_bind_text(m_put, 1, path.data(), int(path.size()), SQLITE_STATIC);
    sqlite3_bind_blob(m_put, 2, value.data(), int(value.size()), SQLITE_STATIC);
    sqlite3_bind_int(m_put, 3, monitored ? 1 : 0);
    const bool done = sqlite3_step(m_put) == SQLITE_DONE;
    sqlite3_reset(m_put);
    return done;
  }

  bool get(const std::string& path, std::vector<uint8_t>& out) {
    sqlite3_bind_text(m_get, 1, path.data(), int(path.size()), SQLITE_STATIC);
    const bool found = sqlite3_step(m_get) == SQLITE_ROW;
    if (found) {
      const auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(m_get, 0));
      out.assign(bytes, bytes + sqlite3_column_bytes(m_get, 0));
    }
    sqlite3_reset(m_get);
    return found;
  }

  // The monitored records under prefix, decoded, to the listener; false on
  // an error of the statement.
  bool queryMonitored(const std::string& prefix, ZrDatabaseListener& listener) {
    const std::string below = prefix + "/";
    const std::string beyond = prefix + "0";  // the first text after every path below
    sqlite3_bind_int(m_monitored, 1, 1);
    sqlite3_bind_text(m_monitored, 2, prefix.data(), int(prefix.size()), SQLITE_STATIC);
    sqlite3_bind_text(m_monitored, 3, below.data(), int(below.size()), SQLITE_STATIC);
    sqlite3_bind_text(m_monitored, 4, beyond.data(), int(beyond.size()), SQLITE_STATIC);
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(m_monitored)) == SQLITE_ROW) {
      auto block = std::make_unique<ZrDataBlock>();
      block->assign(size_t(sqlite3_column_bytes(m_monitored, 0)), sqlite3_column_blob(m_monitored, 0));
      auto record = std::make_unique<ZrRecord>();
      record->parseDataBlock(true, block.release());
      listener.handleRecord(nullptr, std::move(record));
    }
    sqlite3_reset(m_monitored);
    return rc == SQLITE_DONE;
  }

 private:
  bool prepare(const char* sql, sqlite3_stmt*& stmt) {
    return sqlite3_prepare_v2(m_db, sql, -1, &stmt, nullptr) == SQLITE_OK;
  }

  sqlite3* m_db = nullptr;
  sqlite3_stmt* m_put = nullptr;
  sqlite3_stmt* m_get = nullptr;
  sqlite3_stmt* m_monitored = nullptr;
  bool m_ok = false;
};

void fill(PlainTable& table) {
  const Data& d = data();
  for (int n = 0; n < kRecords; ++n) table.put(d.utf8Paths[n], d.values[n], zrdbbench::isMonitored(n));
}

void BM_PlainSqlitePut(benchmark::State& state) {
  const Data& d = data();
  zrtest::TempDir dir;
  PlainTable table(dir.path());
  if (!table.ok()) {
    state.SkipWithError("plain table not opened");
    return;
  }
  int n = 0;
  const double start = threadSeconds();
  for (auto _ : state) {
    if (!table.put(d.utf8Paths[n], d.values[n], zrdbbench::isMonitored(n))) state.SkipWithError("put failed");
    n = (n + 1) % kRecords;
  }
  s_plainRates.put = double(state.iterations()) / (threadSeconds() - start);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainSqlitePut);

// Puts in transactions of kBatch, as batch saves and migrations write: the
// commit's page writes are shared, so what remains is the cost of the rows.
void BM_PlainSqlitePutBatched(benchmark::State& state) {
  const Data& d = data();
  zrtest::TempDir dir;
  PlainTable table(dir.path());
  if (!table.ok()) {
    state.SkipWithError("plain table not opened");
    return;
  }
  int n = 0;
  const double start = threadSeconds();
  table.exec("BEGIN;");
  for (auto _ : state) {
    if (!table.put(d.utf8Paths[n], d.values[n], zrdbbench::isMonitored(n))) state.SkipWithError("put failed");
    n = (n + 1) % kRecords;
    if (n % kBatch == 0 && !(table.exec("COMMIT;") && table.exec("BEGIN;"))) state.SkipWithError("commit failed");
  }
  if (!table.exec("COMMIT;")) state.SkipWithError("commit failed");
  s_plainRates.batchedPut = double(state.iterations()) / (threadSeconds() - start);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainSqlitePutBatched);

void BM_PlainSqliteGet(benchmark::State& state) {
  const Data& d = data();
  zrtest::TempDir dir;
  PlainTable table(dir.path());
  if (!table.ok()) {
    state.SkipWithError("plain table not opened");
    return;
  }
  fill(table);
  int n = 0;
  std::vector<uint8_t> value;
  const double start = threadSeconds();
  for (auto _ : state) {
    if (!table.get(d.utf8Paths[n], value) || value.size() != d.values[n].size()) state.SkipWithError("get failed");
    benchmark::DoNotOptimize(value.data());
    n = (n + zrdbbench::kGetStride) % kRecords;
  }
  s_plainRates.get = double(state.iterations()) / (threadSeconds() - start);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainSqliteGet);

// The same records as the database's query delivers, decoded alike.
void BM_PlainSqliteIndexedQuery(benchmark::State& state) {
  zrtest::TempDir dir;
  PlainTable table(dir.path());
  if (!table.ok()) {
    state.SkipWithError("plain table not opened");
    return;
  }
  fill(table);
  const std::string prefix = zr::wstringToUtf8String(zrdbbench::kQueryPath);
  int64_t delivered = 0;
  const double start = threadSeconds();
  for (auto _ : state) {
    zrdbbench::CountingListener listener;
    if (!table.queryMonitored(prefix, listener) || listener.count != zrdbbench::kMonitoredRecords ||
        listener.wrong != 0) {
      state.SkipWithError("wrong result count");
    }
    delivered += listener.count;
  }
  s_plainRates.query = double(state.iterations()) / (threadSeconds() - start);
  state.SetItemsProcessed(delivered);
  state.counters["queries/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlainSqliteIndexedQuery)->Unit(benchmark::kMillisecond);

// ---- ZrSqliteDatabase ----

std::unique_ptr<ZrSqliteDatabase> openDatabase(const std::string& dir) {
  auto db = std::make_unique<ZrSqliteDatabase>(ZrPath(zr::fromNarrow(dir)), schemas());
  db->open();
  return db;
}

bool fill(ZrSqliteDatabase& db) {
  const Data& d = data();
  for (int n = 0; n < kRecords; ++n) {
    ZrDataBlock block;
    block.attach(const_cast<uint8_t*>(d.values[n].data()), d.values[n].size(), d.values[n].size(), false);
    if (db.saveRecord(d.paths[n], block, nullptr) != DBS_SUCCESS) return false;
  }
  return true;
}

void BM_ZrSqliteDatabasePut(benchmark::State& state) {
  const Data& d = data();
  zrtest::TempDir dir;
  auto db = openDatabase(dir.path());
  int n = 0;
  const double start = threadSeconds();
  for (auto _ : state) {
    ZrDataBlock block;
    block.attach(const_cast<uint8_t*>(d.values[n].data()), d.values[n].size(), d.values[n].size(), false);
    if (db->saveRecord(d.paths[n], block, nullptr) != DBS_SUCCESS) state.SkipWithError("put failed");
    n = (n + 1) % kRecords;
  }
  reportShare(state, double(state.iterations()) / (threadSeconds() - start), s_plainRates.put);
  state.SetItemsProcessed(state.iterations());
  db->close();
}
BENCHMARK(BM_ZrSqliteDatabasePut);

void BM_ZrSqliteDatabasePutBatched(benchmark::State& state) {
  const Data& d = data();
  zrtest::TempDir dir;
  auto db = openDatabase(dir.path());
  int n = 0;
  const double start = threadSeconds();
  std::unique_ptr<ZrTxn> txn = db->createTxn();
  if (txn->start() != DBS_SUCCESS) state.SkipWithError("start failed");
  for (auto _ : state) {
    ZrDataBlock block;
    block.attach(const_cast<uint8_t*>(d.values[n].data()), d.values[n].size(), d.values[n].size(), false);
    if (db->saveRecord(d.paths[n], block, txn.get()) != DBS_SUCCESS) state.SkipWithError("put failed");
    n = (n + 1) % kRecords;
    if (n % kBatch == 0) {
      if (txn->commit() != DBS_SUCCESS) state.SkipWithError("commit failed");
      txn.reset();  // gives the write connection back before the next start
      txn = db->createTxn();
      if (txn->start() != DBS_SUCCESS) state.SkipWithError("start failed");
    }
  }
  if (txn->commit() != DBS_SUCCESS) state.SkipWithError("commit failed");
  txn.reset();
  reportShare(state, double(state.iterations()) / (threadSeconds() - start), s_plainRates.batchedPut);
  state.SetItemsProcessed(state.iterations());
  db->close();
}
BENCHMARK(BM_ZrSqliteDatabasePutBatched);

void BM_ZrSqliteDatabaseGet(benchmark::State& state) {
  const Data& d = data();
  zrtest::TempDir dir;
  auto db = openDatabase(dir.path());
  if (!fill(*db)) {
    state.SkipWithError("fill failed");
    return;
  }
  int n = 0;
  const double start = threadSeconds();
  for (auto _ : state) {
    ZrDataBlock block;
    if (db->getRecord(d.paths[n], block, nullptr) != DBS_SUCCESS || block.size() != d.values[n].size()) {
      state.SkipWithError("get failed");
    }
    benchmark::DoNotOptimize(block.size());
    n = (n + zrdbbench::kGetStride) % kRecords;
  }
  reportShare(state, double(state.iterations()) / (threadSeconds() - start), s_plainRates.get);
  state.SetItemsProcessed(state.iterations());
  db->close();
}
BENCHMARK(BM_ZrSqliteDatabaseGet);

void BM_ZrSqliteDatabaseIndexedQuery(benchmark::State& state) {
  zrtest::TempDir dir;
  auto db = openDatabase(dir.path());
  if (!fill(*db)) {
    state.SkipWithError("fill failed");
    return;
  }
  int64_t delivered = 0;
  const double start = threadSeconds();
  for (auto _ : state) {
    auto query = zrdbbench::monitoredQuery();
    zrdbbench::CountingListener listener;
    if (db->executeQuery(query.get(), &listener) != DBS_SUCCESS || listener.count != zrdbbench::kMonitoredRecords ||
        listener.wrong != 0) {
      state.SkipWithError("wrong result count");
    }
    delivered += listener.count;
  }
  reportShare(state, double(state.iterations()) / (threadSeconds() - start), s_plainRates.query);
  state.SetItemsProcessed(delivered);
  state.counters["queries/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  db->close();
}
BENCHMARK(BM_ZrSqliteDatabaseIndexedQuery)->Unit(benchmark::kMillisecond);

// ---- Migration ----

std::unique_ptr<ZrBdbDatabase> openSource(const std::string& dir) {
  auto db = zrdbbench::newBdbDatabase(dir);
  db->open();
  return db;
}

// The records in one transaction.
bool fill(ZrBdbDatabase& db) {
  const Data& d = data();
  std::unique_ptr<ZrTxn> txn = db.createTxn();
  if (txn->start() != DBS_SUCCESS) return false;
  for (int n = 0; n < kRecords; ++n) {
    ZrDataBlock block;
    block.attach(const_cast<uint8_t*>(d.values[n].data()), d.values[n].size(), d.values[n].size(), false);
    if (db.saveRecord(d.paths[n], block, txn.get()) != DBS_SUCCESS) return false;
  }
  return txn->commit() == DBS_SUCCESS;
}

// Counts every record a query delivers.
class AllRecordsListener : public ZrDatabaseListener {
 public:
  void handleRecord(ZrQuery*, std::unique_ptr<ZrRecord>) override { ++count; }
  int64_t count = 0;
};

int64_t countRecords(ZrDatabase& db) {
  ZrQuery query(nullptr);
  query.setPath(ZrDsId(L"/"));
  AllRecordsListener listener;
  if (db.executeQuery(&query, &listener) != DBS_SUCCESS) return -1;
  return listener.count;
}

// Each iteration migrates the whole source into a new SQLite database; the
// target is made, opened, checked and removed outside the timing.
void BM_ZrClientSqliteMigration(benchmark::State& state) {
  zrtest::TempDir sourceDir;
  auto source = openSource(sourceDir.path());
  if (!fill(*source)) {
    state.SkipWithError("source fill failed");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto targetDir = std::make_unique<zrtest::TempDir>();
    auto target = openDatabase(targetDir->path());
    ZrClientSqliteMigration migration;
    state.ResumeTiming();
    try {
      migration.migrate(*source, *target);
    } catch (const ZrException&) {
      state.SkipWithError("migration failed");
      break;
    }
    state.PauseTiming();
    if (migration.getMigratedCount() != uint32_t(kRecords) || countRecords(*target) != kRecords) {
      state.SkipWithError("wrong record count");
    }
    target->close();
    target.reset();
    targetDir.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  source->close();
}
BENCHMARK(BM_ZrClientSqliteMigration)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace sqlite_bench

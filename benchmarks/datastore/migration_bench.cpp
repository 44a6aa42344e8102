// The start-up migration of a local volume database: initDb of
// ZrClientVolumeDbSchema on a Berkeley DB store of 100,000 file records
// (the ten secondary index files already built), which copies every record
// into a new SQLite store, writes its schema record, syncs it and swaps it
// in, against a plain SQLite table that takes the same packed records in
// transactions of the same size (ZrRecordCopyMigration::kBatchSize) through
// sqlite3 directly. Both in records per second of wall time; the migration
// row shows its share of the plain rate as "vs_plain" (goal: at least 0.3).
// The plain row runs first. Only the insert and initDb are timed (manual
// time); making and removing the folders is not.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "buf/zrdatablock.h"
#include "db/zrdatabase.h"
#include "db/zrtxn.h"
#include "exception/zrexception.h"
#include "migration/zrclientvolumedbschema.h"
#include "migration/zrclientvolumeschemainfo.h"
#include "migration/zrrecordcopymigration.h"
#include "record/zrrecord.h"
#include "test_support/zrtempdir.h"
#include "text/zrunicode.h"
#include "util/zrpath.h"
#include "zrdbbenchdata.h"
#include "zrplainsqlite.h"

namespace migration_bench {
namespace {

constexpr int kMigratedRecords = 100000;
constexpr int kBatch = int(ZrRecordCopyMigration::kBatchSize);
constexpr int kIterations = 2;

constexpr const char* kCreatePlainSql = "CREATE TABLE plain (path TEXT PRIMARY KEY, data BLOB NOT NULL);";
constexpr const char* kInsertSql = "INSERT INTO plain (path, data) VALUES (?1, ?2);";

struct Rows {
  std::vector<std::string> paths;  // UTF-8
  std::vector<std::vector<uint8_t>> values;
};

const Rows& rows() {
  static const Rows s_rows = [] {
    zrdbbench::records();  // registers the record types
    Rows r;
    for (int n = 0; n < kMigratedRecords; ++n) {
      r.paths.push_back(zr::wstringToUtf8String(zrdbbench::pathOf(n)));
      r.values.push_back(zrdbbench::packedRecord(n));
    }
    return r;
  }();
  return s_rows;
}

double s_plainRate = 0;

// Inserts every row into a new table of a new file; false on an error.
bool insertPlain(const std::string& file) {
  const Rows& r = rows();
  sqlite3* db = nullptr;
  bool ok = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK;
  ok = ok && applyConnectionSettings(db);
  ok = ok && sqlite3_exec(db, kCreatePlainSql, nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_stmt* insert = nullptr;
  ok = ok && sqlite3_prepare_v2(db, kInsertSql, -1, &insert, nullptr) == SQLITE_OK;
  for (int n = 0; ok && n < kMigratedRecords; ++n) {
    if (n % kBatch == 0) ok = sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_bind_text(insert, 1, r.paths[n].data(), int(r.paths[n].size()), SQLITE_STATIC);
    sqlite3_bind_blob(insert, 2, r.values[n].data(), int(r.values[n].size()), SQLITE_STATIC);
    ok = ok && sqlite3_step(insert) == SQLITE_DONE;
    sqlite3_reset(insert);
    if (ok && (n % kBatch == kBatch - 1 || n == kMigratedRecords - 1)) {
      ok = sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
  }
  sqlite3_finalize(insert);
  return sqlite3_close(db) == SQLITE_OK && ok;
}

void BM_PlainSqliteBatchedInsert(benchmark::State& state) {
  rows();
  double seconds = 0;
  for (auto _ : state) {
    zrtest::TempDir dir;
    const auto start = std::chrono::steady_clock::now();
    if (!insertPlain(dir.path("plain.sqlite"))) state.SkipWithError("plain insert failed");
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(took);
    seconds += took;
  }
  s_plainRate = double(state.iterations()) * kMigratedRecords / seconds;
  state.SetItemsProcessed(state.iterations() * kMigratedRecords);
}
BENCHMARK(BM_PlainSqliteBatchedInsert)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kIterations);

// The old store every iteration copies: the records, then the index files
// built by one open of the volume's Berkeley DB store.
bool makeTemplate(const std::string& store) {
  const Rows& r = rows();
  auto db = zrdbbench::newBdbDatabase(store);
  db->open();
  bool ok = true;
  for (int first = 0; ok && first < kMigratedRecords; first += kBatch) {
    std::unique_ptr<ZrTxn> txn = db->createTxn();
    ok = txn->start() == DBS_SUCCESS;
    for (int n = first; ok && n < first + kBatch && n < kMigratedRecords; ++n) {
      ZrDataBlock block;
      block.attach(const_cast<uint8_t*>(r.values[n].data()), r.values[n].size(), r.values[n].size(), false);
      ok = db->saveRecord(ZrPath(zr::fromNarrow(r.paths[n])), block, txn.get()) == DBS_SUCCESS;
    }
    ok = ok && txn->commit() == DBS_SUCCESS;
  }
  db->close();
  ZrClientVolumeDbSchema().openBdb(ZrPath(zr::fromNarrow(store)))->close();
  return ok;
}

void BM_ZrClientVolumeInitDbMigration(benchmark::State& state) {
  zrtest::TempDir templateDir;
  const std::string source = templateDir.path("lvol.db");
  if (!makeTemplate(source)) {
    state.SkipWithError("source fill failed");
    return;
  }
  double seconds = 0;
  for (auto _ : state) {
    zrtest::TempDir dir;
    std::filesystem::copy(source, dir.path("lvol.db"), std::filesystem::copy_options::recursive);
    ZrClientVolumeDbSchema schema;
    auto current = ZrClientVolumeSchemaInfo::current();
    const auto start = std::chrono::steady_clock::now();
    try {
      std::unique_ptr<ZrDatabase> db = schema.initDb(ZrPath(dir.wpath("lvol.db")), *current);
      const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      state.SetIterationTime(took);
      seconds += took;
      if (std::filesystem::exists(dir.path("lvol.db/default_db.bdb"))) state.SkipWithError("not migrated");
      db.reset();
    } catch (const ZrException&) {
      state.SkipWithError("initDb failed");
      break;
    }
  }
  const double rate = double(state.iterations()) * kMigratedRecords / seconds;
  if (s_plainRate > 0) state.counters["vs_plain"] = rate / s_plainRate;
  state.SetItemsProcessed(state.iterations() * kMigratedRecords);
}
BENCHMARK(BM_ZrClientVolumeInitDbMigration)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kIterations);

}  // namespace
}  // namespace migration_bench

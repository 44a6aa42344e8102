// The sync engine's database ("fslink.db", ZrFsDb) against plain SQLite on
// the same disk, in one run.
//
// The plain rows use one table of the engine's records:
//   fs(p TEXT PRIMARY KEY, dsid TEXT UNIQUE, fs_id INTEGER, reco_chid
//      INTEGER, data BLOB)
// with indexes on fs_id and reco_chid, opened with the settings every
// connection of the SQLite database has, statements prepared once, and the
// packed bytes of the same records as data. Ours go through ZrFsDb on a
// database its schema created in the same temporary folder.
//
// Rows (the figure is items per second of wall time; the plain row of each
// pair runs first and ours prints its share of it):
// - fsdb_save_new / plain_save_new: kSaveRecords new records, each saved
//   alone (saveFileRecord; plain: INSERT OR REPLACE in its own BEGIN and
//   COMMIT). Goal 0.5.
// - fsdb_save_update / plain_save_update: the same records saved again with
//   a new size and time. Goal 0.5.
// - fsdb_rename_100k / plain_rename_100k: a folder holding kRenameRecords
//   records moved to another name (renameDescendants; plain: one UPDATE of
//   the keys of the range in one transaction, which leaves the path inside
//   each record's bytes stale where ours rewrites it). Goal 0.2.
// - fsdb_get_path / plain_get_path, fsdb_get_fsid / plain_get_fsid: look-ups
//   of kLookups random records of kLookupRecords by path and by file id
//   (get, getByFsId; plain: an indexed SELECT). Goal 0.5.
//   fsdb_get_dsid (getByDsId) is reported without a goal.
//
//   taskset -c 4,5 zr_fslink_bench --benchmark_repetitions=3

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dsid/zrdsid.h"
#include "fsdb/zrfsdb.h"
#include "fsinfo/zrfsinfo.h"
#include "fspath/zrfsfilepath.h"
#include "record/zrcontigbuf.h"
#include "record/zrrecord.h"
#include "test_support/zrtempdir.h"
#include "text/zrunicode.h"
#include "util/zrpath.h"
#include "zrbenchclock.h"
#include "zrbenchrate.h"
#include "zrbenchsummary.h"
#include "zrfslinkobjecttypes.h"
#include "zrplainsqlite.h"

namespace fsdb_bench {
namespace {

constexpr int kSaveRecords = 10'000;
constexpr int kRenameRecords = 100'000;
constexpr int kLookupRecords = 100'000;
constexpr int kLookups = 20'000;
constexpr int kFilesPerFolder = 100;
constexpr int32_t kAlias = 1;
constexpr uint64_t kDevice = 2049;
constexpr int64_t kFirstInode = 5000;
constexpr uint32_t kArchive = 0x20;
constexpr int64_t kBaseTime = 1'765'000'000;
constexpr char kItemsPerSecond[] = "items/s";

constexpr const char* kCreateSql =
    "CREATE TABLE fs (p TEXT PRIMARY KEY, dsid TEXT UNIQUE, fs_id INTEGER, reco_chid INTEGER, data BLOB);"
    "CREATE INDEX idx_fs_fs_id ON fs(fs_id);"
    "CREATE INDEX idx_fs_reco_chid ON fs(reco_chid);";
constexpr const char* kSaveSql =
    "INSERT OR REPLACE INTO fs (p, dsid, fs_id, reco_chid, data) VALUES (?1, ?2, ?3, 0, ?4);";
constexpr const char* kRenameSql = "UPDATE fs SET p = ?1 || substr(p, ?2) WHERE p >= ?3 AND p < ?4;";
constexpr const char* kByPathSql = "SELECT data FROM fs WHERE p = ?1;";
constexpr const char* kByFsIdSql = "SELECT data FROM fs WHERE fs_id = ?1;";

ZrBenchSummary& summary() {
  static ZrBenchSummary s_summary("Sync engine database against plain SQLite");
  return s_summary;
}

using zrbench::secondsSince;
using zrbench::WallClock;

void report(benchmark::State& state, const char* row, const char* baseline, double seconds, int items) {
  zrbench::recordRate(state, summary(), row, baseline == nullptr ? "" : baseline, kItemsPerSecond, items, seconds);
}

std::wstring relativePath(const std::wstring& top, int n) {
  return top + L"/folder-" + std::to_wstring(n / kFilesPerFolder) + L"/document-" + std::to_wstring(n) + L".txt";
}

ZrFsInfo record(const std::wstring& top, int n) {
  ZrFsInfo info;
  info.setPath(ZrFsFilePath(kAlias, relativePath(top, n)));
  info.setFsId(kFirstInode + n);
  info.setFsDev(kDevice);
  info.setDsId(ZrDsId(L"/zr/12/7_" + std::to_wstring(100000 + n)));
  info.setCreationTime(kBaseTime + n);
  info.setLastWriteTime(kBaseTime + n);
  info.setFileSize(4096 + n);
  info.setAttributes(kArchive);
  info.setFileKey(L"7_" + std::to_wstring(900000 + n));
  return info;
}

std::string utf8(const std::wstring& text) { return zr::toNarrow(text); }

std::vector<uint8_t> packed(ZrFsInfo info) {
  ZrRecord record;
  info.save(record);
  record.pack();
  const auto buffer = record.buffer();
  return std::vector<uint8_t>(buffer->data(), buffer->data() + buffer->size());
}

// ---- Plain SQLite ----

class PlainDb {
 public:
  explicit PlainDb(const std::string& file) {
    m_ok = sqlite3_open_v2(file.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK;
    m_ok = m_ok && applyConnectionSettings(m_db);
    m_ok = m_ok && exec(kCreateSql) && prepare(kSaveSql, &m_save) && prepare(kRenameSql, &m_rename) &&
           prepare(kByPathSql, &m_byPath) && prepare(kByFsIdSql, &m_byFsId);
  }
  PlainDb(const PlainDb&) = delete;
  PlainDb& operator=(const PlainDb&) = delete;
  ~PlainDb() {
    for (sqlite3_stmt* statement : {m_save, m_rename, m_byPath, m_byFsId}) sqlite3_finalize(statement);
    sqlite3_close(m_db);
  }

  bool ok() const { return m_ok; }
  bool exec(const char* sql) { return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

  bool save(const ZrFsInfo& info, bool ownTxn) {
    const std::string key = utf8(info.getPath().getMungedText());
    const std::string dsid = utf8(info.getDsId().getPath());
    const std::vector<uint8_t> data = packed(info);
    if (ownTxn && !exec("BEGIN;")) return false;
    sqlite3_reset(m_save);
    sqlite3_bind_text(m_save, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    sqlite3_bind_text(m_save, 2, dsid.data(), static_cast<int>(dsid.size()), SQLITE_STATIC);
    sqlite3_bind_int64(m_save, 3, info.getFsId());
    sqlite3_bind_blob(m_save, 4, data.data(), static_cast<int>(data.size()), SQLITE_STATIC);
    const bool saved = sqlite3_step(m_save) == SQLITE_DONE;
    return (!ownTxn || exec("COMMIT;")) && saved;
  }

  // Moves the keys below from (a munged key text) below to.
  bool rename(const std::string& from, const std::string& to) {
    const std::string low = from + "/";
    const std::string high = from + "0";  // '0' follows '/'
    if (!exec("BEGIN;")) return false;
    sqlite3_reset(m_rename);
    sqlite3_bind_text(m_rename, 1, to.data(), static_cast<int>(to.size()), SQLITE_STATIC);
    sqlite3_bind_int64(m_rename, 2, static_cast<int64_t>(from.size()) + 1);
    sqlite3_bind_text(m_rename, 3, low.data(), static_cast<int>(low.size()), SQLITE_STATIC);
    sqlite3_bind_text(m_rename, 4, high.data(), static_cast<int>(high.size()), SQLITE_STATIC);
    const bool renamed = sqlite3_step(m_rename) == SQLITE_DONE;
    return exec("COMMIT;") && renamed;
  }

  bool getByPath(const std::string& key) {
    return readOne(m_byPath,
                   [&] { sqlite3_bind_text(m_byPath, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC); });
  }
  bool getByFsId(int64_t inode) {
    return readOne(m_byFsId, [&] { sqlite3_bind_int64(m_byFsId, 1, inode); });
  }

  int64_t count(const std::string& prefix) {
    sqlite3_stmt* statement = nullptr;
    const std::string sql = "SELECT count(*) FROM fs WHERE p >= '" + prefix + "/' AND p < '" + prefix + "0';";
    if (!prepare(sql.c_str(), &statement)) return -1;
    const int64_t n = sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : -1;
    sqlite3_finalize(statement);
    return n;
  }

 private:
  bool prepare(const char* sql, sqlite3_stmt** statement) {
    return sqlite3_prepare_v2(m_db, sql, -1, statement, nullptr) == SQLITE_OK;
  }
  template <class Bind>
  bool readOne(sqlite3_stmt* statement, Bind bind) {
    sqlite3_reset(statement);
    bind();
    if (sqlite3_step(statement) != SQLITE_ROW) return false;
    benchmark::DoNotOptimize(sqlite3_column_blob(statement, 0));
    return sqlite3_column_bytes(statement, 0) > 0;
  }

  sqlite3* m_db = nullptr;
  sqlite3_stmt* m_save = nullptr;
  sqlite3_stmt* m_rename = nullptr;
  sqlite3_stmt* m_byPath = nullptr;
  sqlite3_stmt* m_byFsId = nullptr;
  bool m_ok = false;
};

// ---- Ours ----

std::unique_ptr<ZrFsDb> openFsDb(const zrtest::TempDir& dir) {
  auto db = std::make_unique<ZrFsDb>(ZrPath(dir.wpath()), nullptr);
  if (!db->initialize()) return nullptr;
  return db;
}

// Records 0 to count - 1 below the folder top.
std::vector<ZrFsInfo> recordsBelow(const std::wstring& top, int count) {
  std::vector<ZrFsInfo> records;
  records.reserve(count);
  for (int n = 0; n < count; ++n) records.push_back(record(top, n));
  return records;
}

// Opens the side's database in dir and saves the records into it, the
// plain one in one transaction, ours one save at a time as the engine
// does. Null when done, else what failed.
const char* fill(bool plain, const zrtest::TempDir& dir, std::vector<ZrFsInfo>& records,
                 std::unique_ptr<PlainDb>& plainDb, std::unique_ptr<ZrFsDb>& ours) {
  if (plain) {
    plainDb = std::make_unique<PlainDb>(dir.path("plain.sqlite"));
    if (!plainDb->ok() || !plainDb->exec("BEGIN;")) return "plain database";
    for (const ZrFsInfo& info : records) {
      if (!plainDb->save(info, false)) return "plain fill";
    }
    return plainDb->exec("COMMIT;") ? nullptr : "plain fill";
  }
  ours = openFsDb(dir);
  if (ours == nullptr) return "fslink.db";
  for (ZrFsInfo& info : records) {
    if (ours->saveFileRecord(info) != 0) return "fill";
  }
  return nullptr;
}

// Random record numbers below count, the same sequence for both sides.
std::vector<int> lookupOrder(int count) {
  std::mt19937 random(42);
  std::uniform_int_distribution<int> pick(0, count - 1);
  std::vector<int> order(kLookups);
  for (int& n : order) n = pick(random);
  return order;
}

// ---- Saves ----

void BM_FsDbSaves(benchmark::State& state) {
  // Records are packed by type name, for the plain rows too.
  zrRegisterFsLinkObjectTypes();
  const bool plain = state.range(0) != 0;
  for (auto _ : state) {
    zrtest::TempDir dir;
    std::vector<ZrFsInfo> records;
    records.reserve(kSaveRecords);
    for (int n = 0; n < kSaveRecords; ++n) records.push_back(record(L"docs", n));
    std::unique_ptr<PlainDb> plainDb;
    std::unique_ptr<ZrFsDb> ours;
    if (plain) {
      plainDb = std::make_unique<PlainDb>(dir.path("plain.sqlite"));
      if (!plainDb->ok()) return state.SkipWithError("plain database");
    } else {
      ours = openFsDb(dir);
      if (ours == nullptr) return state.SkipWithError("fslink.db");
    }
    auto saveAll = [&]() {
      for (ZrFsInfo& info : records) {
        const bool ok = plain ? plainDb->save(info, true) : ours->saveFileRecord(info) == 0;
        if (!ok) return false;
      }
      return true;
    };
    WallClock::time_point start = WallClock::now();
    if (!saveAll()) return state.SkipWithError("save failed");
    const double newSeconds = secondsSince(start);
    for (ZrFsInfo& info : records) {
      info.setFileSize(info.getFileSize() + 1);
      info.setLastWriteTime(info.getLastWriteTime() + 60);
    }
    start = WallClock::now();
    if (!saveAll()) return state.SkipWithError("update failed");
    const double updateSeconds = secondsSince(start);
    report(state, plain ? "plain_save_new" : "fsdb_save_new", plain ? nullptr : "plain_save_new", newSeconds,
           kSaveRecords);
    summary().record(plain ? "plain_save_update" : "fsdb_save_update", kItemsPerSecond, kSaveRecords / updateSeconds,
                     plain ? "" : "plain_save_update", 0);
  }
}
BENCHMARK(BM_FsDbSaves)
    ->ArgName("plain")
    ->Arg(1)
    ->Arg(0)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// ---- Subtree rename ----

void BM_FsDbRename(benchmark::State& state) {
  // Records are packed by type name, for the plain rows too.
  zrRegisterFsLinkObjectTypes();
  const bool plain = state.range(0) != 0;
  for (auto _ : state) {
    zrtest::TempDir dir;
    std::unique_ptr<PlainDb> plainDb;
    std::unique_ptr<ZrFsDb> ours;
    std::vector<ZrFsInfo> records = recordsBelow(L"photos", kRenameRecords);
    if (const char* failed = fill(plain, dir, records, plainDb, ours)) return state.SkipWithError(failed);
    const ZrFsFilePath from(kAlias, L"photos");
    const ZrFsFilePath to(kAlias, L"pictures");
    const WallClock::time_point start = WallClock::now();
    if (plain) {
      if (!plainDb->rename(utf8(from.getMungedText()), utf8(to.getMungedText()))) {
        return state.SkipWithError("plain rename");
      }
    } else if (ours->renameDescendants(from, to) != 0) {
      return state.SkipWithError("rename");
    }
    const double seconds = secondsSince(start);
    if (plain && plainDb->count(utf8(to.getMungedText())) != kRenameRecords) {
      return state.SkipWithError("plain rename moved the wrong rows");
    }
    if (!plain) {
      std::unique_ptr<ZrFsInfo> moved;
      if (ours->get(ZrFsFilePath(kAlias, relativePath(L"pictures", kRenameRecords - 1)), moved) != 0) {
        return state.SkipWithError("rename lost a record");
      }
    }
    report(state, plain ? "plain_rename_100k" : "fsdb_rename_100k", plain ? nullptr : "plain_rename_100k", seconds,
           kRenameRecords);
  }
}
BENCHMARK(BM_FsDbRename)
    ->ArgName("plain")
    ->Arg(1)
    ->Arg(0)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// ---- Look-ups ----

void BM_FsDbLookups(benchmark::State& state) {
  // Records are packed by type name, for the plain rows too.
  zrRegisterFsLinkObjectTypes();
  const bool plain = state.range(0) != 0;
  const std::vector<int> order = lookupOrder(kLookupRecords);
  for (auto _ : state) {
    zrtest::TempDir dir;
    std::unique_ptr<PlainDb> plainDb;
    std::unique_ptr<ZrFsDb> ours;
    std::vector<ZrFsInfo> records = recordsBelow(L"music", kLookupRecords);
    if (const char* failed = fill(plain, dir, records, plainDb, ours)) return state.SkipWithError(failed);
    std::vector<std::string> keys;
    if (plain) {
      for (int n : order) keys.push_back(utf8(records[n].getPath().getMungedText()));
    }
    // By path.
    WallClock::time_point start = WallClock::now();
    for (size_t i = 0; i < order.size(); ++i) {
      std::unique_ptr<ZrFsInfo> found;
      const bool ok = plain ? plainDb->getByPath(keys[i]) : ours->get(records[order[i]].getPath(), found) == 0;
      if (!ok) return state.SkipWithError("path look-up missed");
    }
    const double pathSeconds = secondsSince(start);
    // By file id.
    start = WallClock::now();
    for (int n : order) {
      std::unique_ptr<ZrFsInfo> found;
      const bool ok =
          plain ? plainDb->getByFsId(kFirstInode + n) : ours->getByFsId(kDevice, kFirstInode + n, found) == 0;
      if (!ok) return state.SkipWithError("file id look-up missed");
    }
    const double fsIdSeconds = secondsSince(start);
    report(state, plain ? "plain_get_path" : "fsdb_get_path", plain ? nullptr : "plain_get_path", pathSeconds,
           kLookups);
    summary().record(plain ? "plain_get_fsid" : "fsdb_get_fsid", kItemsPerSecond, kLookups / fsIdSeconds,
                     plain ? "" : "plain_get_fsid", 0);
    if (!plain) {
      start = WallClock::now();
      for (int n : order) {
        std::unique_ptr<ZrFsInfo> found;
        if (ours->getByDsId(records[n].getDsId(), found) != 0) return state.SkipWithError("dsid look-up missed");
      }
      summary().record("fsdb_get_dsid", kItemsPerSecond, kLookups / secondsSince(start), "", 0);
    }
  }
}
BENCHMARK(BM_FsDbLookups)
    ->ArgName("plain")
    ->Arg(1)
    ->Arg(0)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace fsdb_bench

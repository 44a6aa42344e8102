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
// Each pair of rows runs both sides in alternation within one process:
// several rounds, each timing the plain side and ours once (the plain one
// first in even rounds, ours first in odd ones), so that what the machine
// does meanwhile slows both alike. A row's figure is items per second of
// wall time; the summary prints each row's median over the rounds and its
// share of the plain row's, and beside it the median of the rounds' own
// ratios ("..._paired", the benchmark's counter "..._vs_plain" with its
// range in "_min" and "_max"), which is the figure to go by.
// - fsdb_save_new / plain_save_new: kSaveRecords new records, each saved
//   alone (saveFileRecord; plain: INSERT OR REPLACE in its own BEGIN and
//   COMMIT), in kSaveRounds rounds of equal slices. Goal 0.5.
// - fsdb_save_update / plain_save_update: the same records saved again with
//   a new size and time. Goal 0.5.
// - fsdb_rename_100k / plain_rename_100k: a folder holding kRenameRecords
//   records moved to another name and, the next round, back
//   (renameDescendants; plain: one UPDATE of the keys of the range in one
//   transaction, which leaves the path inside each record's bytes stale
//   where ours rewrites it). Goal 0.2.
// - fsdb_get_path / plain_get_path, fsdb_get_fsid / plain_get_fsid: rounds
//   of kLookups look-ups of random records of kLookupRecords by path and by
//   file id (get, getByFsId; plain: an indexed SELECT). Goal 0.5.
//   fsdb_get_dsid (getByDsId) is reported without a goal.
//
//   taskset -c 10,11 zr_fslink_bench --benchmark_filter=FsDb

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
#include "zrbenchpaired.h"
#include "zrbenchsummary.h"
#include "zrfslinkobjecttypes.h"
#include "zrplainsqlite.h"

namespace fsdb_bench {
namespace {

constexpr int kSaveRecords = 10'000;
constexpr int kRenameRecords = 100'000;
constexpr int kLookupRecords = 100'000;
constexpr int kLookups = 20'000;
// Rounds of each pair of rows, each timing both sides once.
constexpr int kSaveRounds = 10;
constexpr int kRenameRounds = 4;
constexpr int kLookupRounds = 5;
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
  // One look-up in a read transaction of its own, as each of the engine's
  // is: the statement is reset once its row is read. A statement left on
  // its row keeps the connection's read transaction open, and every later
  // look-up on the connection would run inside it, skipping the locks and
  // the snapshot check that a look-up of its own takes.
  template <class Bind>
  bool readOne(sqlite3_stmt* statement, Bind bind) {
    bind();
    bool found = sqlite3_step(statement) == SQLITE_ROW;
    if (found) {
      benchmark::DoNotOptimize(sqlite3_column_blob(statement, 0));
      found = sqlite3_column_bytes(statement, 0) > 0;
    }
    sqlite3_reset(statement);
    return found;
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

// Saves records [first, first + count) on one side, each alone; the rate,
// or -1 when a save failed.
template <class Save>
double saveRound(std::vector<ZrFsInfo>& records, int first, int count, Save save) {
  const WallClock::time_point start = WallClock::now();
  for (int n = first; n < first + count; ++n) {
    if (!save(records[n])) return -1;
  }
  return count / secondsSince(start);
}

void BM_FsDbSaves(benchmark::State& state) {
  // Records are packed by type name, for the plain rows too.
  zrRegisterFsLinkObjectTypes();
  for (auto _ : state) {
    zrtest::TempDir dir;
    std::vector<ZrFsInfo> plainRecords = recordsBelow(L"docs", kSaveRecords);
    std::vector<ZrFsInfo> ourRecords = plainRecords;
    auto plainDb = std::make_unique<PlainDb>(dir.path("plain.sqlite"));
    if (!plainDb->ok()) return state.SkipWithError("plain database");
    std::unique_ptr<ZrFsDb> ours = openFsDb(dir);
    if (ours == nullptr) return state.SkipWithError("fslink.db");
    // Round r saves the records of its own slice on each side.
    const int perRound = kSaveRecords / kSaveRounds;
    double ourSeconds = 0;
    const auto roundsOf = [&](const char* plainRow, const char* ourRow, ZrBenchPaired& paired) {
      int plainRound = 0;
      int ourRound = 0;
      return paired.run(
          kSaveRounds,
          [&] {
            const double rate = saveRound(plainRecords, perRound * plainRound++, perRound,
                                          [&](const ZrFsInfo& info) { return plainDb->save(info, true); });
            if (rate > 0) summary().record(plainRow, kItemsPerSecond, rate, "", 0);
            return rate;
          },
          [&] {
            const double rate = saveRound(ourRecords, perRound * ourRound++, perRound,
                                          [&](ZrFsInfo& info) { return ours->saveFileRecord(info) == 0; });
            if (rate > 0) summary().record(ourRow, kItemsPerSecond, rate, plainRow, 0);
            if (rate > 0) ourSeconds += perRound / rate;
            return rate;
          });
    };
    ZrBenchPaired saveNew;
    if (!roundsOf("plain_save_new", "fsdb_save_new", saveNew)) return state.SkipWithError("save failed");
    for (std::vector<ZrFsInfo>* records : {&plainRecords, &ourRecords}) {
      for (ZrFsInfo& info : *records) {
        info.setFileSize(info.getFileSize() + 1);
        info.setLastWriteTime(info.getLastWriteTime() + 60);
      }
    }
    ZrBenchPaired saveUpdate;
    if (!roundsOf("plain_save_update", "fsdb_save_update", saveUpdate)) return state.SkipWithError("update failed");
    // The iteration's time is that of our saves, new and updates.
    state.SetIterationTime(ourSeconds);
    saveNew.report(state, summary(), "save_new_vs_plain", "fsdb_save_new_paired");
    saveUpdate.report(state, summary(), "save_update_vs_plain", "fsdb_save_update_paired");
  }
}
BENCHMARK(BM_FsDbSaves)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- Subtree rename ----

void BM_FsDbRename(benchmark::State& state) {
  // Records are packed by type name, for the plain rows too.
  zrRegisterFsLinkObjectTypes();
  for (auto _ : state) {
    zrtest::TempDir dir;
    std::unique_ptr<PlainDb> plainDb;
    std::unique_ptr<ZrFsDb> ours;
    std::vector<ZrFsInfo> records = recordsBelow(L"photos", kRenameRecords);
    if (const char* failed = fill(true, dir, records, plainDb, ours)) return state.SkipWithError(failed);
    if (const char* failed = fill(false, dir, records, plainDb, ours)) return state.SkipWithError(failed);
    // The subtree goes back and forth between the two names, on each side.
    const ZrFsFilePath names[] = {ZrFsFilePath(kAlias, L"photos"), ZrFsFilePath(kAlias, L"pictures")};
    const wchar_t* const tops[] = {L"photos", L"pictures"};
    int plainRound = 0;
    int ourRound = 0;
    double ourSeconds = 0;
    ZrBenchPaired paired;
    const bool ran = paired.run(
        kRenameRounds,
        [&] {
          const ZrFsFilePath& from = names[plainRound % 2];
          const ZrFsFilePath& to = names[1 - plainRound % 2];
          ++plainRound;
          const std::string toKey = utf8(to.getMungedText());
          const WallClock::time_point start = WallClock::now();
          if (!plainDb->rename(utf8(from.getMungedText()), toKey)) return -1.0;
          const double seconds = secondsSince(start);
          // The plain rename moved the wrong rows.
          if (plainDb->count(toKey) != kRenameRecords) return -1.0;
          summary().record("plain_rename_100k", kItemsPerSecond, kRenameRecords / seconds, "", 0);
          return kRenameRecords / seconds;
        },
        [&] {
          const ZrFsFilePath& from = names[ourRound % 2];
          const ZrFsFilePath& to = names[1 - ourRound % 2];
          const wchar_t* top = tops[1 - ourRound % 2];
          ++ourRound;
          const WallClock::time_point start = WallClock::now();
          if (ours->renameDescendants(from, to) != 0) return -1.0;
          const double seconds = secondsSince(start);
          ourSeconds += seconds;
          // The rename lost a record.
          std::unique_ptr<ZrFsInfo> moved;
          if (ours->get(ZrFsFilePath(kAlias, relativePath(top, kRenameRecords - 1)), moved) != 0) return -1.0;
          summary().record("fsdb_rename_100k", kItemsPerSecond, kRenameRecords / seconds, "plain_rename_100k", 0);
          return kRenameRecords / seconds;
        });
    if (!ran) return state.SkipWithError("rename failed");
    state.SetIterationTime(ourSeconds / kRenameRounds);
    paired.report(state, summary(), "rename_vs_plain", "fsdb_rename_100k_paired");
  }
}
BENCHMARK(BM_FsDbRename)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- Look-ups ----

// Times count look-ups and returns their rate, or -1 at the first miss.
template <class LookUp>
double lookupRound(const std::vector<int>& order, LookUp lookUp) {
  const WallClock::time_point start = WallClock::now();
  for (size_t i = 0; i < order.size(); ++i) {
    if (!lookUp(i)) return -1;
  }
  return static_cast<double>(order.size()) / secondsSince(start);
}

void BM_FsDbLookups(benchmark::State& state) {
  // Records are packed by type name, for the plain rows too.
  zrRegisterFsLinkObjectTypes();
  const std::vector<int> order = lookupOrder(kLookupRecords);
  for (auto _ : state) {
    zrtest::TempDir dir;
    std::unique_ptr<PlainDb> plainDb;
    std::unique_ptr<ZrFsDb> ours;
    std::vector<ZrFsInfo> records = recordsBelow(L"music", kLookupRecords);
    if (const char* failed = fill(true, dir, records, plainDb, ours)) return state.SkipWithError(failed);
    if (const char* failed = fill(false, dir, records, plainDb, ours)) return state.SkipWithError(failed);
    std::vector<std::string> keys;
    for (int n : order) keys.push_back(utf8(records[n].getPath().getMungedText()));

    // One pair of rows: each round times both sides and adds its rates to
    // the summary's rows.
    const auto pair = [&](const char* plainRow, const char* ourRow, auto plainLookUp, auto ourLookUp,
                          ZrBenchPaired& paired) {
      return paired.run(
          kLookupRounds,
          [&] {
            const double rate = lookupRound(order, plainLookUp);
            if (rate > 0) summary().record(plainRow, kItemsPerSecond, rate, "", 0);
            return rate;
          },
          [&] {
            const double rate = lookupRound(order, ourLookUp);
            if (rate > 0) summary().record(ourRow, kItemsPerSecond, rate, plainRow, 0);
            return rate;
          });
    };
    ZrBenchPaired byPath;
    const bool pathsFound = pair(
        "plain_get_path", "fsdb_get_path", [&](size_t i) { return plainDb->getByPath(keys[i]); },
        [&](size_t i) {
          std::unique_ptr<ZrFsInfo> found;
          return ours->get(records[order[i]].getPath(), found) == 0;
        },
        byPath);
    if (!pathsFound) return state.SkipWithError("path look-up missed");
    ZrBenchPaired byFsId;
    const bool fsIdsFound = pair(
        "plain_get_fsid", "fsdb_get_fsid", [&](size_t i) { return plainDb->getByFsId(kFirstInode + order[i]); },
        [&](size_t i) {
          std::unique_ptr<ZrFsInfo> found;
          return ours->getByFsId(kDevice, kFirstInode + order[i], found) == 0;
        },
        byFsId);
    if (!fsIdsFound) return state.SkipWithError("file id look-up missed");
    const double dsIdRate = lookupRound(order, [&](size_t i) {
      std::unique_ptr<ZrFsInfo> found;
      return ours->getByDsId(records[order[i]].getDsId(), found) == 0;
    });
    if (dsIdRate < 0) return state.SkipWithError("dsid look-up missed");
    summary().record("fsdb_get_dsid", kItemsPerSecond, dsIdRate, "", 0);
    state.SetIterationTime(kLookups / dsIdRate);
    byPath.report(state, summary(), "path_vs_plain", "fsdb_get_path_paired");
    byFsId.report(state, summary(), "fsid_vs_plain", "fsdb_get_fsid_paired");
  }
}
BENCHMARK(BM_FsDbLookups)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace fsdb_bench

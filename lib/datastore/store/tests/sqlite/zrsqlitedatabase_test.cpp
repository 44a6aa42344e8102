#include "sqlite/zrsqlitedatabase.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bdb/zrbdbdatabase.h"
#include "bdb/zrbdbexception.h"
#include "bdb/zrbdbtestsupport.h"
#include "buf/zrdatablock.h"
#include "db/zrdamagedrecords.h"
#include "db/zrdatabasecontract.h"
#include "log/zrlog.h"
#include "object/zrrecordaccess.h"
#include "schema/zrdefaultrecordschemas.h"
#include "sqlite/zrsqlitedblistenerimpl.h"
#include "sqlite/zrsqlitequerycases.h"
#include "sqlite/zrsqlitetestrecords.h"
#include "sqlite/zrsqlitetxn.h"
#include "sqlite/zrxmlschemadata.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrthreadedsuite.h"

namespace zrsqlitedatabase_test {
namespace {

namespace sq = zrtest::sqlitequery;

std::shared_ptr<const ZrRecordSchemaSet> volumeSchemas() {
  static const ZrXmlSchemaData data(ZrDefaultRecordSchemas::localVolumeDatabase());
  return data.schemaSet();
}

// The contract's paths nest and need not be datastore ids, which the volume
// schemas' per-bucket tables require; the sync engine's schemas take any
// path. The volume schemas are exercised by the tests below.
std::shared_ptr<const ZrRecordSchemaSet> syncEngineSchemas() {
  static const ZrXmlSchemaData data(ZrDefaultRecordSchemas::syncEngineDatabase());
  return data.schemaSet();
}

struct ZrSqliteDatabaseFactory {
  static constexpr ZrDatabaseContractTraits kTraits{
      .closedUse = ZrDatabaseContractTraits::ClosedUse::kNotOpen,
      .answersHasRecord = false,
      .truncateRemovesRecords = true,
      .isolatesTransactions = true,
      .persistent = true,
  };
  std::unique_ptr<ZrDatabase> create() {
    return std::make_unique<ZrSqliteDatabase>(ZrPath(m_dir.wpath("db")), syncEngineSchemas());
  }
  zrtest::TempDir m_dir;
};

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(Sqlite, ZrDatabaseContractTest, ZrSqliteDatabaseFactory);

namespace {

// Reads the database file beside the back end, through a connection of its
// own.
class RawFile {
 public:
  explicit RawFile(const std::string& path) { EXPECT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &m_db)); }
  ~RawFile() { sqlite3_close(m_db); }

  std::string text(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_prepare_v2(m_db, sql.c_str(), -1, &stmt, nullptr)) << sql;
    std::string value;
    if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0) != nullptr) {
      value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
    return value;
  }
  int64_t count(const std::string& table) { return std::stoll(text("SELECT count(*) FROM `" + table + "`;")); }

  // Rows per table of the back end (SQLite's own left out), ZrBase first.
  std::vector<std::pair<std::string, int64_t>> rowsPerTable() {
    std::vector<std::string> tables;
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(m_db,
                       "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite%' ORDER BY name "
                       "!= 'ZrBase', name;",
                       -1, &stmt, nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW)
      tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    sqlite3_finalize(stmt);
    std::vector<std::pair<std::string, int64_t>> rows;
    for (const std::string& table : tables) rows.emplace_back(table, count(table));
    return rows;
  }
  int64_t typedRows() {
    int64_t total = 0;
    for (const auto& [table, rows] : rowsPerTable()) total += table == "ZrBase" ? 0 : rows;
    return total;
  }

 private:
  sqlite3* m_db = nullptr;
};

std::vector<uint8_t> bytesOf(const ZrDataBlock& block) { return std::vector<uint8_t>(block.begin(), block.dataEnd()); }

class ZrSqliteDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zrRegisterDatastoreObjectTypes();
    m_db = std::make_unique<ZrSqliteDatabase>(ZrPath(m_dir.wpath("db")), volumeSchemas());
    m_db->open();
    ASSERT_TRUE(m_db->isOpen);
  }

  void saveAll(ZrDatabase& db) {
    for (auto& [path, record] : sq::records()) ASSERT_EQ(DBS_SUCCESS, db.saveRecord(ZrDsId(path), record, nullptr));
  }

  std::vector<std::wstring> run(ZrDatabase& db, ZrQuery& query, ZrDatabaseStatus expected = DBS_SUCCESS) {
    zrdbcontract::CollectingListener listener;
    EXPECT_EQ(expected, db.executeQuery(&query, &listener));
    return listener.paths;
  }

  static std::vector<std::wstring> sorted(std::vector<std::wstring> paths) {
    std::sort(paths.begin(), paths.end());
    return paths;
  }

  zrtest::TempDir m_dir;
  std::unique_ptr<ZrSqliteDatabase> m_db;
};

TEST_F(ZrSqliteDatabaseTest, KeepsBaseAndTypedRowsInAWriteAheadLoggedFile) {
  EXPECT_EQ(L"default_db.sqlite", m_db->fileName());
  const auto records = sq::records();
  const auto& [path, record] = records.front();  // a file group with map entries
  ASSERT_EQ(DBS_SUCCESS, m_db->saveRecord(ZrDsId(path), record, nullptr));

  RawFile raw(m_db->filePath());
  EXPECT_EQ("wal", raw.text("PRAGMA journal_mode;"));
  EXPECT_EQ(1, raw.count("ZrBase"));
  // The record's own rows and one per map entry.
  EXPECT_GE(raw.typedRows(), 3);

  ZrRecord back;
  ASSERT_EQ(DBS_SUCCESS, m_db->getRecord(ZrDsId(path), back, nullptr));
  EXPECT_EQ(zrdbcontract::packedBytes(record), zrdbcontract::packedBytes(back));
}

// Both back ends hold the same records, keys and values chosen to break
// pasted SQL among them, and answer every query of the table alike; removing
// the records leaves no row behind.
TEST_F(ZrSqliteDatabaseTest, QueriesAnswerAsTheBerkeleyDbBackEndAndRemovesLeaveNoRows) {
  zrtest::ScopedBdbMvccLeak leak;
  ZrBdbDatabase bdb(ZrPath(m_dir.wpath("bdb")), ZrBdbDatabase::kDefaultName, false);
  zrtest::applyBdbDefaults(bdb);
  bdb.open();
  saveAll(bdb);
  saveAll(*m_db);

  for (const sq::QueryCase& c : sq::queryCases()) {
    SCOPED_TRACE(c.label);
    const std::vector<std::wstring> expected(c.expected.begin(), c.expected.end());
    auto onSqlite = sq::makeQuery(c);
    auto onBdb = sq::makeQuery(c);
    EXPECT_EQ(expected, sorted(run(*m_db, *onSqlite)));
    EXPECT_EQ(expected, sorted(run(bdb, *onBdb)));
  }
  {
    // Parents are looked for in the query's bucket: outside every bucket
    // both refuse the query rather than answer unfiltered.
    const sq::QueryCase outside{"parent spec outside every bucket",       L"/", sq::kObject, nullptr,
                                [] { return sq::parentSpec(L"folder"); }, 0,    {},          0};
    auto onSqlite = sq::makeQuery(outside);
    auto onBdb = sq::makeQuery(outside);
    EXPECT_EQ(std::vector<std::wstring>{}, run(*m_db, *onSqlite, DBS_FAILURE));
    zrdbcontract::CollectingListener listener;
    EXPECT_THROW(static_cast<void>(bdb.executeQuery(onBdb.get(), &listener)), ZrBdbException);
    EXPECT_EQ(std::vector<std::wstring>{}, listener.paths);
  }

  RawFile raw(m_db->filePath());
  const auto records = sq::records();
  EXPECT_EQ(static_cast<int64_t>(records.size()), raw.count("ZrBase"));
  for (const auto& [path, record] : records) {
    EXPECT_EQ(DBS_SUCCESS, m_db->remove(ZrDsId(path), nullptr)) << path;
    EXPECT_EQ(DBS_NOT_FOUND, m_db->remove(ZrDsId(path), nullptr)) << path;
  }
  for (const auto& [table, rows] : raw.rowsPerTable()) EXPECT_EQ(0, rows) << table;
  bdb.close();
}

TEST_F(ZrSqliteDatabaseTest, ByteFormSavesReplaceAndAreSeenByQueries) {
  const ZrDsId path(L"/zr/1/a");
  auto blockOf = [](const ZrRecord& record) {
    const std::vector<uint8_t> bytes = zrdbcontract::packedBytes(record);
    ZrDataBlock block;
    block.assign(bytes.size(), bytes.data());
    return block;
  };
  ASSERT_EQ(DBS_SUCCESS, m_db->saveRecord(path, blockOf(zrdbcontract::objectRecord(L"/zr/1/a", L"one")), nullptr));
  ASSERT_EQ(DBS_SUCCESS, m_db->saveRecord(path, blockOf(zrdbcontract::objectRecord(L"/zr/1/a", L"two")), nullptr));

  const ZrObjectType object = zrdbcontract::typeNamed(L"ZrDatastoreObject");
  for (const wchar_t* name : {L"one", L"two"}) {
    auto query = std::make_unique<ZrQuery>(nullptr);
    query->setPath(ZrDsId(L"/zr/1"));
    query->addTest(object, std::make_unique<ZrEqualOp>("dn", ZrValue(std::wstring(name))));
    EXPECT_EQ(std::wstring(name) == L"two" ? std::vector<std::wstring>{L"/zr/1/a"} : std::vector<std::wstring>{},
              run(*m_db, *query))
        << name;
  }

  // Bytes that are no record replace the record and take its typed rows.
  RawFile raw(m_db->filePath());
  ASSERT_GT(raw.typedRows(), 0);
  const uint8_t garbage[] = {0xde, 0xad, 0xbe, 0xef};
  ZrDataBlock block;
  block.assign(sizeof garbage, garbage);
  ASSERT_EQ(DBS_SUCCESS, m_db->saveRecord(path, block, nullptr));
  EXPECT_EQ(0, raw.typedRows());
  EXPECT_EQ(1, raw.count("ZrBase"));
  ZrDataBlock back;
  ASSERT_EQ(DBS_SUCCESS, m_db->getRecord(path, back, nullptr));
  EXPECT_EQ(std::vector<uint8_t>(garbage, garbage + sizeof garbage), bytesOf(back));
  EXPECT_EQ(DBS_SUCCESS, m_db->remove(path, nullptr));
  EXPECT_EQ(0, raw.count("ZrBase"));
}

TEST_F(ZrSqliteDatabaseTest, AWriteThatFailsHalfWayLeavesNothingBehind) {
  // A change id that is text cannot be shredded into its integer column:
  // the base row written before that must go too.
  ZrRecord record = zrdbcontract::objectRecord(L"/zr/1/a", L"alpha");
  ZrRecordAccess::setString(record, "ch", L"not a number", 0);
  EXPECT_EQ(DBS_FAILURE, m_db->saveRecord(ZrDsId(L"/zr/1/a"), record, nullptr));
  ZrDataBlock block;
  EXPECT_EQ(DBS_NOT_FOUND, m_db->getRecord(ZrDsId(L"/zr/1/a"), block, nullptr));
  RawFile raw(m_db->filePath());
  EXPECT_EQ(0, raw.count("ZrBase"));
  EXPECT_EQ(0, raw.typedRows());
}

// The sync engine's datastore ids are unique: a record saved with the id of
// another one under another path takes the id, and the other record goes
// whole, its base row with its typed row. A record saved again with its own
// id keeps its place.
TEST_F(ZrSqliteDatabaseTest, ARecordTakingAnotherOnesUniqueValueRemovesThatRecordWhole) {
  ZrSqliteDatabase db(ZrPath(m_dir.wpath("fs")), syncEngineSchemas());
  db.open();
  const auto fileRecord = [](const std::wstring& path, const std::wstring& dsid, int64_t fsId) {
    ZrRecord record = zrtest::typedRecord(L"ZrFsInfo");
    ZrRecordAccess::setPath(record, "fs_path", ZrPath(path), 0);
    ZrRecordAccess::setPath(record, "dsid", ZrPath(dsid), 0);
    ZrRecordAccess::setInt64(record, "fs_id", fsId, 0);
    return record;
  };
  std::unique_ptr<ZrTxn> txn = db.createTxn();
  ASSERT_EQ(DBS_SUCCESS, txn->start());
  ASSERT_EQ(DBS_SUCCESS, db.saveRecord(ZrPath(L"3/A"), fileRecord(L"3/A", L"/zr/1/same", 1), txn.get()));
  ASSERT_EQ(DBS_SUCCESS, db.saveRecord(ZrPath(L"3/B"), fileRecord(L"3/B", L"/zr/1/other", 2), txn.get()));
  ASSERT_EQ(DBS_SUCCESS, db.saveRecord(ZrPath(L"3/B"), fileRecord(L"3/B", L"/zr/1/same", 3), txn.get()));
  ASSERT_EQ(DBS_SUCCESS, db.saveRecord(ZrPath(L"3/B"), fileRecord(L"3/B", L"/zr/1/same", 4), txn.get()));
  ASSERT_EQ(DBS_SUCCESS, txn->commit());
  txn.reset();

  ZrDataBlock block;
  EXPECT_EQ(DBS_NOT_FOUND, db.getRecord(ZrPath(L"3/A"), block, nullptr));
  EXPECT_EQ(DBS_SUCCESS, db.getRecord(ZrPath(L"3/B"), block, nullptr));
  RawFile raw(db.filePath());
  EXPECT_EQ(1, raw.count("ZrBase"));
  EXPECT_EQ(1, raw.count("ZrFsInfo"));
  EXPECT_EQ("4", raw.text("SELECT fs_id FROM ZrFsInfo WHERE dsid = '/zr/1/same';"));
}

TEST_F(ZrSqliteDatabaseTest, TruncateEmptiesEveryTableAndDropRemovesTheLogFiles) {
  saveAll(*m_db);
  RawFile raw(m_db->filePath());
  ASSERT_GT(raw.typedRows(), 0);
  ASSERT_EQ(DBS_SUCCESS, m_db->truncate());
  for (const auto& [table, rows] : raw.rowsPerTable()) EXPECT_EQ(0, rows) << table;

  EXPECT_EQ(DBS_NOT_OPEN, m_db->drop());  // refused while open
  m_db->close();
  EXPECT_EQ(DBS_NOT_OPEN, m_db->truncate());
  // Log files left beside the file, as after a crash.
  const std::string file = m_db->filePath();
  for (const char* suffix : {"-wal", "-shm"}) std::ofstream(file + suffix) << "left over";
  EXPECT_EQ(DBS_SUCCESS, m_db->drop());
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_FALSE(std::filesystem::exists(file + suffix)) << suffix;
  EXPECT_EQ(DBS_SUCCESS, m_db->drop());  // nothing left to remove
}

TEST_F(ZrSqliteDatabaseTest, TransactionsAcrossStartCloseAndDestruction) {
  zrtest::LogCapture log(zrGetLogger(L"datastore.sqlite.database"), ZR_LOG_ERROR);
  auto contains = [&log](const wchar_t* text) {
    for (const std::wstring& line : log.lines()) {
      if (line.find(text) != std::wstring::npos) return true;
    }
    return false;
  };

  // Created but never started: nothing to unregister.
  m_db->createTxn().reset();
  EXPECT_TRUE(contains(L".notifyTxnDestroyed: couldn't find txn "));

  std::unique_ptr<ZrTxn> txn = m_db->createTxn();
  ASSERT_EQ(DBS_SUCCESS, txn->start());
  EXPECT_EQ(DBS_SUCCESS, txn->start());
  EXPECT_TRUE(contains(L".startTxn: txn is already open"));
  ASSERT_EQ(DBS_SUCCESS, m_db->saveRecord(ZrDsId(L"/zr/1/a"), zrdbcontract::objectRecord(L"/zr/1/a", L"a"), txn.get()));

  // Closing rolls the started transaction back and detaches it.
  m_db->close();
  EXPECT_TRUE(static_cast<ZrSqliteTxn*>(txn.get())->isDetached());
  EXPECT_EQ(DBS_FAILURE, txn->commit());
  EXPECT_EQ(DBS_FAILURE, txn->start());
  txn.reset();

  // Closed: a transaction can be made but not started.
  std::unique_ptr<ZrTxn> late = m_db->createTxn();
  EXPECT_EQ(DBS_NOT_OPEN, late->start());
  EXPECT_EQ(DBS_NOT_OPEN, m_db->checkpoint());
  late.reset();

  m_db->open();
  ZrDataBlock block;
  EXPECT_EQ(DBS_NOT_FOUND, m_db->getRecord(ZrDsId(L"/zr/1/a"), block, nullptr));

  // A transaction of another database is refused.
  ZrSqliteDatabase other(ZrPath(m_dir.wpath("other")), volumeSchemas());
  other.open();
  std::unique_ptr<ZrTxn> foreign = other.createTxn();
  ASSERT_EQ(DBS_SUCCESS, foreign->start());
  EXPECT_EQ(DBS_FAILURE,
            m_db->saveRecord(ZrDsId(L"/zr/1/a"), zrdbcontract::objectRecord(L"/zr/1/a", L"a"), foreign.get()));
  foreign.reset();
}

TEST_F(ZrSqliteDatabaseTest, ReleasedCachesKeepStoredRecordsAndAnOpenTransactionsWrites) {
  // Enough records for the caches of the write and the read connection to
  // hold many pages.
  constexpr int kRecords = 400;
  auto pathOf = [](int i) { return L"/zr/1/r" + std::to_wstring(i); };
  auto nameOf = [](int i) { return std::wstring(200, L'a' + static_cast<wchar_t>(i % 26)) + std::to_wstring(i); };
  for (int i = 0; i < kRecords; ++i) {
    ASSERT_EQ(DBS_SUCCESS,
              m_db->saveRecord(ZrDsId(pathOf(i)), zrdbcontract::objectRecord(pathOf(i), nameOf(i)), nullptr));
  }
  auto readsBack = [&](int count) {
    int same = 0;
    for (int i = 0; i < count; ++i) {
      ZrRecord record;
      if (m_db->getRecord(ZrDsId(pathOf(i)), record, nullptr) != DBS_SUCCESS) continue;
      same += zrdbcontract::nameOf(record) == nameOf(i) ? 1 : 0;
    }
    return same;
  };
  ASSERT_EQ(kRecords, readsBack(kRecords));

  // A transaction holds the write connection with a write not committed.
  std::unique_ptr<ZrTxn> txn = m_db->createTxn();
  ASSERT_EQ(DBS_SUCCESS, txn->start());
  ASSERT_EQ(DBS_SUCCESS, m_db->saveRecord(ZrDsId(pathOf(kRecords)),
                                          zrdbcontract::objectRecord(pathOf(kRecords), nameOf(kRecords)), txn.get()));

  EXPECT_GT(m_db->releaseMemory(), 0);
  // Nothing is left to give back until the caches are used again.
  EXPECT_EQ(0, m_db->releaseMemory());
  ASSERT_EQ(DBS_SUCCESS, txn->commit());
  txn.reset();
  EXPECT_EQ(kRecords + 1, readsBack(kRecords + 1));
  // The write connection, free again, gives back what the transaction used.
  EXPECT_GT(m_db->releaseMemory(), 0);

  m_db->close();
  EXPECT_EQ(0, m_db->releaseMemory());
}

TEST_F(ZrSqliteDatabaseTest, SeveralTestsDeliverEachRecordOnceAndPageOverAllRuns) {
  for (const wchar_t* path : {L"/zr/1/a", L"/zr/1/b", L"/zr/1/c", L"/zr/1/d"}) {
    ASSERT_EQ(DBS_SUCCESS, m_db->saveRecord(ZrDsId(path), zrdbcontract::objectRecord(path, L"n"), nullptr));
  }
  ASSERT_EQ(DBS_SUCCESS, m_db->saveRecord(ZrDsId(L"/zr/1/e"), zrdbcontract::objectRecord(L"/zr/1/e", L"m"), nullptr));
  const ZrObjectType object = zrdbcontract::typeNamed(L"ZrDatastoreObject");

  // Both tests pass "n" records; each comes once.
  ZrQuery both(nullptr);
  both.setPath(ZrDsId(L"/zr/1"));
  both.addTest(object, std::make_unique<ZrEqualOp>("dn", ZrValue(L"n")));
  both.addTest(object, nullptr);
  EXPECT_EQ((std::vector<std::wstring>{L"/zr/1/a", L"/zr/1/b", L"/zr/1/c", L"/zr/1/d", L"/zr/1/e"}),
            sorted(run(*m_db, both)));

  // max_res counts over both runs.
  ZrQuery capped(nullptr);
  capped.setPath(ZrDsId(L"/zr/1"));
  capped.addTest(object, std::make_unique<ZrEqualOp>("dn", ZrValue(L"m")));
  capped.addTest(object, std::make_unique<ZrEqualOp>("dn", ZrValue(L"n")));
  capped.setMaxRes(3);
  const std::vector<std::wstring> three = run(*m_db, capped);
  EXPECT_EQ(3u, three.size());
  EXPECT_EQ(L"/zr/1/e", three.front());

  // A test that cannot be compiled fails the query before the others run.
  ZrQuery broken(nullptr);
  broken.setPath(ZrDsId(L"/zr/1"));
  broken.addTestSpec(object, nullptr, std::make_unique<ZrRecursiveChildSpec>(ZrDsId(L"/zr/1/x"), L"vm", false),
                     std::string(), true, ZrQuery::kNoLimit, 0);
  broken.addTest(object, nullptr);
  zrdbcontract::CollectingListener listener;
  EXPECT_EQ(DBS_FAILURE, m_db->executeQuery(&broken, &listener));
  EXPECT_TRUE(listener.paths.empty());
  EXPECT_EQ(std::vector<ZrDatabaseStatus>{DBS_FAILURE}, listener.statuses);
}

// A record damaged in the file (its base row's bytes, the typed rows left
// as they were) is refused by the record read and by queries, which still
// deliver every other record; each refusal is logged with the record's path
// and counted.
TEST_F(ZrSqliteDatabaseTest, ARecordDamagedInTheFileIsRefusedAndTheOthersStillRead) {
  constexpr int kRecords = 10;
  constexpr int kDamaged = 4;
  const auto pathOf = [](int i) { return L"/zr/1/r" + std::to_wstring(i); };
  for (int i = 0; i < kRecords; ++i) {
    ASSERT_EQ(DBS_SUCCESS, m_db->saveRecord(ZrDsId(pathOf(i)),
                                            zrdbcontract::objectRecord(pathOf(i), L"n" + std::to_wstring(i)), nullptr));
  }
  {
    // The damage a failing disk leaves, written around the back end.
    const std::vector<uint8_t> damaged = zrdbcontract::withBrokenToc(
        zrdbcontract::packedBytes(zrdbcontract::objectRecord(pathOf(kDamaged), L"n" + std::to_wstring(kDamaged))));
    sqlite3* raw = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(m_db->filePath().c_str(), &raw));
    sqlite3_stmt* update = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(raw, "UPDATE ZrBase SET data = ?1 WHERE p = ?2;", -1, &update, nullptr));
    const std::string path = zr::toNarrow(pathOf(kDamaged));
    sqlite3_bind_blob(update, 1, damaged.data(), static_cast<int>(damaged.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(update, 2, path.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(SQLITE_DONE, sqlite3_step(update));
    sqlite3_finalize(update);
    EXPECT_EQ(1, sqlite3_changes(raw));
    sqlite3_close(raw);
  }

  zrtest::LogCapture capture(zrGetLogger(ZrDamagedRecords::kLoggerName), ZR_LOG_ERROR);
  const int64_t before = ZrDamagedRecords::count();
  int taken = 0;
  int refused = 0;
  for (int i = 0; i < kRecords; ++i) {
    ZrRecord record;
    const ZrDatabaseStatus status = m_db->getRecord(ZrDsId(pathOf(i)), record, nullptr);
    if (status == DBS_SUCCESS) {
      ++taken;
      EXPECT_EQ(L"n" + std::to_wstring(i), zrdbcontract::nameOf(record));
    } else {
      ++refused;
      EXPECT_EQ(DBS_DAMAGED, status);
      EXPECT_EQ(kDamaged, i);
    }
  }
  EXPECT_EQ(kRecords - 1, taken);
  EXPECT_EQ(1, refused);
  EXPECT_EQ(before + 1, ZrDamagedRecords::count());

  // A query without tests reads the base table; one with a type test joins
  // the typed rows, which still name the damaged record.
  for (const bool typed : {false, true}) {
    SCOPED_TRACE(typed ? "typed" : "base");
    ZrQuery query(nullptr);
    query.setPath(ZrDsId(L"/zr/1"));
    if (typed) query.addTest(zrdbcontract::typeNamed(L"ZrDatastoreObject"), nullptr);
    const std::vector<std::wstring> delivered = run(*m_db, query, DBS_DAMAGED);
    EXPECT_EQ(static_cast<size_t>(kRecords - 1), delivered.size());
    EXPECT_EQ(delivered.end(), std::find(delivered.begin(), delivered.end(), pathOf(kDamaged)));
  }
  EXPECT_EQ(before + 3, ZrDamagedRecords::count());
  ASSERT_EQ(3u, capture.lines().size());
  for (const std::wstring& line : capture.lines()) {
    EXPECT_NE(std::wstring::npos, line.find(L"\"" + pathOf(kDamaged) + L"\"")) << line;
    EXPECT_NE(std::wstring::npos, line.find(zr::fromNarrow(m_db->filePath()))) << line;
  }
}

TEST(ZrSqliteDbListenerImplTest, PassesOnlyMatchesAndSaysWhenTheWindowIsFull) {
  zrRegisterDatastoreObjectTypes();
  ZrQuery query(nullptr);
  query.setPath(ZrDsId(L"/zr/1"));
  query.addTest(zrdbcontract::typeNamed(L"ZrDatastoreObject"), std::make_unique<ZrEqualOp>("dn", ZrValue(L"yes")), 5,
                0);
  ZrQuery::Counters counters;
  query.initCounters(counters);
  zrdbcontract::CollectingListener receiver;
  ZrSqliteDbListenerImpl listener(query, counters, receiver, 0);

  int n = 0;
  auto feed = [&](const wchar_t* name) {
    const std::wstring path = L"/zr/1/r" + std::to_wstring(n++);
    listener.onRecord(std::make_unique<ZrRecord>(zrdbcontract::objectRecord(path, name)));
  };
  for (int i = 0; i < 3; ++i) feed(L"no");  // returned by the SQL, refused here
  for (int i = 0; i < 4; ++i) feed(L"yes");
  EXPECT_FALSE(listener.maxResultsFound());
  feed(L"yes");
  EXPECT_TRUE(listener.maxResultsFound());
  EXPECT_EQ(8, listener.count());
  EXPECT_EQ(5, listener.delivered());
  EXPECT_EQ(5u, receiver.paths.size());
  EXPECT_EQ(L"/zr/1/r3", receiver.paths.front());
}

// Readers query while one writer commits batches; every query sees whole
// batches only.
ZR_THREADED_SUITE(ZrSqliteDatabaseThreadsTest);

TEST(ZrSqliteDatabaseThreadsTest, ReadersSeeOnlyCommittedBatchesWhileAWriterWrites) {
  zrRegisterDatastoreObjectTypes();
  zrtest::TempDir dir;
  ZrSqliteDatabase db(ZrPath(dir.wpath("db")), volumeSchemas());
  db.open();
  constexpr int kBatches = 20;
  constexpr int kBatchSize = 10;
  std::atomic<bool> done{false};
  std::atomic<int> badCounts{0};
  std::atomic<int> failures{0};

  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        ZrQuery query(nullptr);
        query.setPath(ZrDsId(L"/zr/1"));
        zrdbcontract::CollectingListener listener;
        if (db.executeQuery(&query, &listener) != DBS_SUCCESS) ++failures;
        if (listener.paths.size() % kBatchSize != 0) ++badCounts;
      }
    });
  }
  for (int b = 0; b < kBatches; ++b) {
    std::unique_ptr<ZrTxn> txn = db.createTxn();
    ASSERT_EQ(DBS_SUCCESS, txn->start());
    for (int i = 0; i < kBatchSize; ++i) {
      const std::wstring path = L"/zr/1/" + std::to_wstring(b) + L"_" + std::to_wstring(i);
      ASSERT_EQ(DBS_SUCCESS, db.saveRecord(ZrDsId(path), zrdbcontract::objectRecord(path, L"n"), txn.get()));
    }
    ASSERT_EQ(DBS_SUCCESS, txn->commit());
  }
  done = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(0, failures.load());
  EXPECT_EQ(0, badCounts.load());

  ZrQuery all(nullptr);
  all.setPath(ZrDsId(L"/zr/1"));
  zrdbcontract::CollectingListener listener;
  ASSERT_EQ(DBS_SUCCESS, db.executeQuery(&all, &listener));
  EXPECT_EQ(static_cast<size_t>(kBatches * kBatchSize), listener.paths.size());
}

}  // namespace
}  // namespace zrsqlitedatabase_test

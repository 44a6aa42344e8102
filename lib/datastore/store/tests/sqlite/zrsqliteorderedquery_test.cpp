// Queries of the SQLite back end that depend on the shape of the query: the
// prepared statements kept for a few query names, the order by record key,
// and the order of a limited query over several tests.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bdb/zrbdbdatabase.h"
#include "bdb/zrbdbsyncchidindex.h"
#include "bdb/zrbdbtestsupport.h"
#include "collection/zrcollection.h"
#include "db/zrdatabasecontract.h"
#include "db/zrmemdatabase.h"
#include "filegroup/zrfilegroup.h"
#include "object/zrrecordaccess.h"
#include "query/zrcompop.h"
#include "query/zrmembershipspec.h"
#include "query/zrquery.h"
#include "record/zrvalue.h"
#include "schema/zrdefaultrecordschemas.h"
#include "sqlite/zrsqlitedatabase.h"
#include "sqlite/zrsqlitequerygenerator.h"
#include "sqlite/zrsqlitestatement.h"
#include "sqlite/zrsqlitetestrecords.h"
#include "sqlite/zrxmlschemadata.h"
#include "test_support/zrtempdir.h"
#include "text/zrunicode.h"
#include "util/zrpath.h"

namespace zrsqliteorderedquery_test {
namespace {

std::shared_ptr<const ZrRecordSchemaSet> volumeSchemas() {
  static const ZrXmlSchemaData data(ZrDefaultRecordSchemas::localVolumeDatabase());
  return data.schemaSet();
}

std::shared_ptr<const ZrRecordSchemaSet> syncEngineSchemas() {
  static const ZrXmlSchemaData data(ZrDefaultRecordSchemas::syncEngineDatabase());
  return data.schemaSet();
}

// A sync-engine file record at path: its datastore id and file id.
ZrRecord fsRecord(const std::wstring& path, const std::wstring& dsid, int64_t fsId) {
  ZrRecord record = zrtest::typedRecord(L"ZrFsInfo");
  ZrRecordAccess::setPath(record, "p", ZrPath(path), 0);
  ZrRecordAccess::setPath(record, "dsid", ZrPath(dsid), 0);
  ZrRecordAccess::setInt64(record, "fs_id", fsId, 0);
  return record;
}

class ZrSqliteFsQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_db = std::make_unique<ZrSqliteDatabase>(ZrPath(m_dir.wpath("db")), syncEngineSchemas());
    m_db->open();
    ASSERT_TRUE(m_db->isOpen);
  }

  void save(const ZrRecord& record) {
    ASSERT_EQ(DBS_SUCCESS, m_db->saveRecord(ZrPath(zrdbcontract::pathOf(record)), record, nullptr));
  }

  std::vector<std::wstring> run(ZrQuery& query) {
    zrdbcontract::CollectingListener listener;
    EXPECT_EQ(DBS_SUCCESS, m_db->executeQuery(&query, &listener));
    return listener.paths;
  }

  zrtest::TempDir m_dir;
  std::unique_ptr<ZrSqliteDatabase> m_db;
};

// The file-record look-ups share one query name; only the look-up by
// datastore id has the shape of the prepared statement of that name, and
// the others run their own SQL.
TEST_F(ZrSqliteFsQueryTest, LookUpsNamedGetFsInfoFindTheirRecordByEitherField) {
  save(fsRecord(L"/docs/a", L"/zr/1/a", 7));
  save(fsRecord(L"/docs/b", L"/zr/1/b", 8));
  const ZrObjectType fsInfo(L"ZrFsInfo");

  struct Case {
    const char* label;
    std::function<std::unique_ptr<ZrTestOp>()> op;
    bool prepared;
    std::vector<std::wstring> expected;
  };
  const Case cases[] = {
      {"by dsid", [] { return std::make_unique<ZrEqualOp>("dsid", ZrValue(ZrPath(L"/zr/1/b"))); }, true, {L"/docs/b"}},
      {"by fs_id", [] { return std::make_unique<ZrEqualOp>("fs_id", ZrValue(int64_t{7})); }, false, {L"/docs/a"}},
      {"fs_id of none", [] { return std::make_unique<ZrEqualOp>("fs_id", ZrValue(int64_t{9})); }, false, {}},
      // A missing field passes: the prepared statement would not return it.
      {"dsid by default",
       [] { return std::make_unique<ZrEqualOp>("dsid", ZrValue(ZrPath(L"/zr/1/a")), true); },
       false,
       {L"/docs/a"}},
      {"dsid unequal",
       [] { return std::make_unique<ZrNotEqualOp>("dsid", ZrValue(ZrPath(L"/zr/1/a"))); },
       false,
       {L"/docs/b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ZrQuery query(nullptr);
    query.setName(L"getFsInfo");
    query.setPath(ZrDsId(L"/"));
    query.addTest(fsInfo, c.op());
    const ZrQuery::TestSpec* spec = nullptr;
    ZrQuery::TestSpecIterator(query).next(spec);
    const ZrSqliteStatement statement = ZrSqliteQueryGenerator(syncEngineSchemas(), query, spec, true).generateQuery();
    EXPECT_EQ(c.prepared, statement.namedParameter().has_value());
    EXPECT_EQ(c.expected, run(query));
  }
}

// getRecordsByField answers through the field's column where one holds it
// exactly and through a query otherwise; each look-up gives the same answer
// again, when the statement and its plan are kept from the first.
TEST_F(ZrSqliteFsQueryTest, LookUpsByFieldAnswerAlikeEveryTime) {
  ZrRecord a = fsRecord(L"/docs/a", L"/zr/1/a", 7);
  ZrRecordAccess::setString(a, "n", L"alpha", 0);
  ZrRecord b = fsRecord(L"/docs/b", L"/zr/1/b", 7);
  ZrRecordAccess::setString(b, "n", L"beta", 0);
  save(a);
  save(b);
  save(fsRecord(L"/docs/c", L"/zr/1/c", 8));
  const ZrObjectType fsInfo(L"ZrFsInfo");

  struct Case {
    const char* field;
    ZrValue value;
    std::vector<std::wstring> expected;
  };
  const Case cases[] = {
      {"fs_id", ZrValue(int64_t{7}), {L"/docs/a", L"/docs/b"}},
      {"fs_id", ZrValue(int64_t{8}), {L"/docs/c"}},
      {"fs_id", ZrValue(int64_t{9}), {}},
      {"dsid", ZrValue(ZrPath(L"/zr/1/b")), {L"/docs/b"}},
      {"dsid", ZrValue(ZrPath(L"x' OR '1'='1")), {}},
      // No column: the records are tested one by one.
      {"n", ZrValue(L"beta"), {L"/docs/b"}},
      {"n", ZrValue(L"gamma"), {}},
      {"no such field", ZrValue(int64_t{7}), {}},
  };
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.field) + " round " + std::to_string(round));
      zrdbcontract::CollectingListener listener;
      EXPECT_EQ(DBS_SUCCESS, m_db->getRecordsByField(fsInfo, c.field, c.value, listener));
      EXPECT_EQ(c.expected, listener.sorted());
    }
  }
}

// Keys ordered by the key order come in UTF-16 code-unit order, the order a
// caller resuming "after key K" compares in: characters above U+FFFF sort
// before U+E000..U+FFFF, unlike in code-point order, and a lone low
// surrogate (a byte of a file name that is not UTF-8) after them. Every
// store that honours the order agrees, also when max_res cuts the run.
TEST(ZrKeyOrderTest, EveryStoreOrdersKeysAsUtf16) {
  zrtest::ScopedBdbMvccLeak leak;
  zrtest::TempDir dir;
  const std::wstring lone(1, wchar_t(0xDC80));
  const std::vector<std::wstring> keys = {L"/k/z",       L"/k/\U0001F600",   L"/k/\uE000",     L"/k/a",
                                          L"/k/\uFFFD",  L"/k/\u00e9",       L"/k/\U00010000", L"/k/\uD7FF",
                                          L"/k/\uE000x", L"/k/\U0001F600/c", L"/k/\U0010FFFF", L"/k/A",
                                          L"/k/\uFFFF",  L"/k/" + lone};
  std::vector<std::wstring> ascending = keys;
  std::sort(ascending.begin(), ascending.end(),
            [](const std::wstring& a, const std::wstring& b) { return zr::compareUtf16Units(a, b) < 0; });
  // The data differs from code-point order and from compareUtf16 where it
  // matters.
  const auto at = [&ascending](const std::wstring& key) { return std::find(ascending.begin(), ascending.end(), key); };
  ASSERT_LT(at(L"/k/\U0001F600"), at(L"/k/\uE000"));
  ASSERT_LT(at(L"/k/\U0010FFFF"), at(L"/k/" + lone));
  const std::vector<std::wstring> descending(ascending.rbegin(), ascending.rend());

  ZrSqliteDatabase sqlite(ZrPath(dir.wpath("sqlite")), syncEngineSchemas());
  ZrMemDatabase memory;
  ZrBdbDatabase bdb(ZrPath(dir.wpath("bdb")), ZrBdbDatabase::kDefaultName, false);
  zrtest::applyBdbDefaults(bdb);
  struct Store {
    const char* name;
    ZrDatabase* db;
  };
  const Store stores[] = {{"sqlite", &sqlite}, {"memory", &memory}, {"bdb", &bdb}};
  for (const Store& store : stores) {
    SCOPED_TRACE(store.name);
    store.db->open();
    for (size_t i = 0; i < keys.size(); ++i) {
      const ZrRecord record = fsRecord(keys[i], L"/zr/1/" + std::to_wstring(i), static_cast<int64_t>(i));
      ASSERT_EQ(DBS_SUCCESS, store.db->saveRecord(ZrPath(keys[i]), record, nullptr));
    }
    for (const bool up : {true, false}) {
      for (const uint32_t maxRes : {0u, 3u}) {
        ZrQuery query(nullptr);
        query.setPath(ZrDsId(L"/"));
        query.addTestSpec(ZrObjectType(L"ZrFsInfo"), nullptr, nullptr, ZrQuery::TestSpec::kKeyOrder, up,
                          ZrQuery::kNoLimit, 0);
        query.setMaxRes(maxRes);
        zrdbcontract::CollectingListener listener;
        EXPECT_EQ(DBS_SUCCESS, store.db->executeQuery(&query, &listener));
        std::vector<std::wstring> expected = up ? ascending : descending;
        if (maxRes != 0) expected.resize(maxRes);
        EXPECT_EQ(expected, listener.paths) << (up ? "ascending" : "descending") << " max_res " << maxRes;
      }
    }
    store.db->close();
  }
}

// Passes every record, and names the keys it passes as a key range.
class KeyRangeOp : public ZrTestOp {
 public:
  KeyRangeOp(std::wstring prefix, std::wstring after) : m_prefix(std::move(prefix)), m_after(std::move(after)) {}
  bool test(const ZrRecord& /*record*/) override { return true; }
  std::unique_ptr<ZrTestOp> clone() const override { return std::make_unique<KeyRangeOp>(m_prefix, m_after); }
  bool supportsSqlGeneration() const override { return false; }
  bool getKeyRange(KeyRange& out) const override {
    out.prefix = m_prefix;
    out.after = m_after;
    return true;
  }

 private:
  std::wstring m_prefix;
  std::wstring m_after;
};

// The key range a test operator names is read from the path index, in key
// order: the keys below the folder after the given one, and no others, even
// when the operator would pass them.
TEST_F(ZrSqliteFsQueryTest, KeyRangeOfTheTestReadsOnlyThoseKeys) {
  const std::wstring lone(1, wchar_t(0xDC80));
  const std::vector<std::wstring> keys = {L"/1/D",         L"/1/D/a", L"/1/D/\uE000", L"/1/D/\U0001F600",
                                          L"/1/D/" + lone, L"/1/D0",  L"/1/D.x",      L"/1/C/z"};
  for (const std::wstring& key : keys) save(fsRecord(key, L"/zr/1" + key, 1));
  struct Case {
    const char* label;
    std::wstring prefix;
    std::wstring after;
    std::vector<std::wstring> expected;
  };
  const Case cases[] = {
      {"below the folder", L"/1/D/", L"", {L"/1/D/a", L"/1/D/\U0001F600", L"/1/D/" + lone, L"/1/D/\uE000"}},
      {"after a key", L"/1/D/", L"/1/D/\U0001F600", {L"/1/D/" + lone, L"/1/D/\uE000"}},
      {"after a key before the folder",
       L"/1/D/",
       L"/1/C/z",
       {L"/1/D/a", L"/1/D/\U0001F600", L"/1/D/" + lone, L"/1/D/\uE000"}},
      {"after the last key", L"/1/D/", L"/1/D/\uE000", {}},
      {"after a key alone", L"", L"/1/D/\uE000", {L"/1/D0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ZrQuery query(nullptr);
    query.setPath(ZrDsId(L"/"));
    query.addTestSpec(ZrObjectType(L"ZrFsInfo"), std::make_unique<KeyRangeOp>(c.prefix, c.after), nullptr,
                      ZrQuery::TestSpec::kKeyOrder, true, ZrQuery::kNoLimit, 0);
    EXPECT_EQ(c.expected, run(query));
  }
}

// The plan SQLite picks for a statement: the detail of each step.
std::string queryPlan(const std::string& file, const ZrSqliteStatement& statement) {
  std::string steps;
  sqlite3* db = nullptr;
  EXPECT_EQ(SQLITE_OK, sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr));
  sqlite3_stmt* stmt = nullptr;
  const std::string sql = "EXPLAIN QUERY PLAN " + statement.sql();
  EXPECT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr)) << sqlite3_errmsg(db);
  int index = 1;
  for (const ZrSqliteParameter& parameter : statement.parameters()) {
    if (parameter.isText()) {
      sqlite3_bind_text(stmt, index++, parameter.text().c_str(), -1, SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_int64(stmt, index++, parameter.number());
    }
  }
  while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
    steps += reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3));
    steps += "\n";
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return steps;
}

// Limited queries whose order an index gives are read in that index's
// order, so that a batch stops after its records instead of sorting all
// that match: a subtree walk's batch by key, and a batch of a type's
// records in a bucket by change id.
TEST(ZrOrderedPlanTest, LimitedQueriesReadTheIndexOfTheirOrder) {
  zrRegisterDatastoreObjectTypes();
  zrtest::TempDir dir;
  ZrSqliteDatabase sync(ZrPath(dir.wpath("sync")), syncEngineSchemas());
  ZrSqliteDatabase volume(ZrPath(dir.wpath("volume")), volumeSchemas());
  struct Case {
    const char* label;
    ZrSqliteDatabase* db;
    std::shared_ptr<const ZrRecordSchemaSet> schemas;
    std::function<void(ZrQuery&)> build;
    const char* index;
  };
  const Case cases[] = {
      {"descendants after a key", &sync, syncEngineSchemas(),
       [](ZrQuery& query) {
         query.setPath(ZrDsId(L"/1/D"));
         query.addTestSpec(ZrObjectType(L"ZrFsInfo"), std::make_unique<KeyRangeOp>(L"/1/D/", L"/1/D/m"), nullptr,
                           ZrQuery::TestSpec::kKeyOrder, true, ZrQuery::kNoLimit, 0);
       },
       "idx_p"},
      {"file groups of a bucket by change id", &volume, volumeSchemas(),
       [](ZrQuery& query) {
         query.setPath(ZrDsId(L"/zr/1"));
         query.addTestSpec(zrdbcontract::typeNamed(L"ZrFileGroup"),
                           std::make_unique<ZrGreaterThanOp>("ch", ZrValue(int64_t{7})), nullptr, "ch", true,
                           ZrQuery::kNoLimit, 0);
       },
       "idx_user_ch"},
      {"file groups of a bucket by client change id", &volume, volumeSchemas(),
       [](ZrQuery& query) {
         query.setPath(ZrDsId(L"/zr/1"));
         query.addTestSpec(zrdbcontract::typeNamed(L"ZrFileGroup"),
                           std::make_unique<ZrGreaterThanOp>("clch", ZrValue(int64_t{7})), nullptr, "clch", true,
                           ZrQuery::kNoLimit, 0);
       },
       "idx_clch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    c.db->open();
    ZrQuery query(nullptr);
    c.build(query);
    query.setMaxRes(100);
    const ZrQuery::TestSpec* spec = nullptr;
    ZrQuery::TestSpecIterator(query).next(spec);
    const ZrSqliteStatement statement = ZrSqliteQueryGenerator(c.schemas, query, spec, true).generateQuery();
    const std::string plan = queryPlan(c.db->filePath(), statement);
    EXPECT_EQ(std::string::npos, plan.find("TEMP B-TREE")) << statement.sql() << "\n" << plan;
    EXPECT_NE(std::string::npos, plan.find(c.index)) << statement.sql() << "\n" << plan;
    c.db->close();
  }
}

// A membership test at the top of a query held to one bucket reads the
// memberships of that bucket through their index (which leads with the
// bucket) instead of scanning the memberships of every bucket; a query
// over all buckets has no bucket to give and scans them.
TEST(ZrOrderedPlanTest, MembershipTestsOfABucketReadTheMembershipIndex) {
  zrRegisterDatastoreObjectTypes();
  zrtest::TempDir dir;
  ZrSqliteDatabase volume(ZrPath(dir.wpath("volume")), volumeSchemas());
  volume.open();
  const auto planOf = [&](const wchar_t* path) {
    ZrQuery query(nullptr);
    query.setPath(ZrDsId(path));
    query.addTestSpec(zrdbcontract::typeNamed(L"ZrFileGroup"), nullptr,
                      std::make_unique<ZrChildSpec>(ZrDsId(L"/zr/1/1_1"), L"children", false), std::string(), true,
                      ZrQuery::kNoLimit, 0);
    const ZrQuery::TestSpec* spec = nullptr;
    ZrQuery::TestSpecIterator(query).next(spec);
    const ZrSqliteStatement statement = ZrSqliteQueryGenerator(volumeSchemas(), query, spec, true).generateQuery();
    return statement.sql() + "\n" + queryPlan(volume.filePath(), statement);
  };
  const std::string inBucket = planOf(L"/zr/1");
  EXPECT_NE(std::string::npos, inBucket.find("USING INDEX idx_b_vp_vn_rm")) << inBucket;
  const std::string everywhere = planOf(L"/zr");
  EXPECT_EQ(std::string::npos, everywhere.find("bucket_id")) << everywhere;
  volume.close();
}

// A datastore object of the type at path with the client change id.
template <class Object>
ZrRecord changed(const std::wstring& path, int64_t clch) {
  Object object;
  object.setDsId(ZrDsId(path));
  object.setClch(clch);
  return object.getRecord();
}

// A query with max_res and one test per type, all ordered by change id,
// answers the lowest records of that order over all its tests. The types
// interleave in change id, and the paths run against it, so neither one
// test after the other nor key order gives them.
TEST(ZrOrderedTestsTest, MaxResKeepsTheFirstRecordsOfTheOrderOverAllTests) {
  zrRegisterDatastoreObjectTypes();
  zrtest::ScopedBdbMvccLeak leak;
  zrtest::TempDir dir;
  std::vector<std::pair<std::wstring, ZrRecord>> records;
  for (int64_t i = 0; i < 4; ++i) {
    records.emplace_back(L"/zr/1/1_" + std::to_wstring(i),
                         changed<ZrCollection>(L"/zr/1/1_" + std::to_wstring(i), 7 - 2 * i));
    records.emplace_back(L"/zr/1/0_" + std::to_wstring(i),
                         changed<ZrFileGroup>(L"/zr/1/0_" + std::to_wstring(i), 8 - 2 * i));
  }
  // The path of each change id.
  const auto pathsOf = [](std::vector<int64_t> chids) {
    std::vector<std::wstring> paths;
    for (const int64_t c : chids) {
      paths.push_back(c % 2 == 1 ? L"/zr/1/1_" + std::to_wstring((7 - c) / 2)
                                 : L"/zr/1/0_" + std::to_wstring((8 - c) / 2));
    }
    return paths;
  };

  ZrSqliteDatabase sqlite(ZrPath(dir.wpath("sqlite")), volumeSchemas());
  ZrMemDatabase memory;
  ZrBdbDatabase scanned(ZrPath(dir.wpath("bdb")), ZrBdbDatabase::kDefaultName, false);
  zrtest::applyBdbDefaults(scanned);
  ZrBdbDatabase indexed(ZrPath(dir.wpath("bdbindexed")), ZrBdbDatabase::kDefaultName, false);
  zrtest::applyBdbDefaults(indexed);
  indexed.addIndex(ZrBdbSyncChidIndex::kKind, L"index_client_chid.db");
  struct Store {
    const char* name;
    ZrDatabase* db;
    const wchar_t* hints;
  };
  const Store stores[] = {{"sqlite", &sqlite, L""},
                          {"memory", &memory, L""},
                          {"bdb scan", &scanned, L""},
                          {"bdb client change id index", &indexed, ZrBdbSyncChidIndex::kHint}};
  struct Case {
    const char* label;
    bool ascending;
    int64_t after;
    uint32_t maxRes;
    std::vector<int64_t> expected;
  };
  const Case cases[] = {
      {"first batch", true, 0, 3, {1, 2, 3}},
      {"next batch", true, 3, 3, {4, 5, 6}},
      {"last, short batch", true, 6, 3, {7, 8}},
      {"descending", false, 0, 3, {8, 7, 6}},
      {"no limit", true, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const Store& store : stores) {
    SCOPED_TRACE(store.name);
    store.db->open();
    for (const auto& [path, record] : records)
      ASSERT_EQ(DBS_SUCCESS, store.db->saveRecord(ZrDsId(path), record, nullptr));
    for (const Case& c : cases) {
      SCOPED_TRACE(c.label);
      ZrQuery query(nullptr);
      query.setPath(ZrDsId(L"/zr/1"));
      query.setHints(store.hints);
      for (const wchar_t* type : {L"ZrCollection", L"ZrFileGroup"}) {
        query.addTestSpec(zrdbcontract::typeNamed(type), std::make_unique<ZrGreaterThanOp>("clch", ZrValue(c.after)),
                          nullptr, "clch", c.ascending, ZrQuery::kNoLimit, 0);
      }
      query.setMaxRes(c.maxRes);
      zrdbcontract::CollectingListener listener;
      EXPECT_EQ(DBS_SUCCESS, store.db->executeQuery(&query, &listener));
      std::vector<std::wstring> expected = pathsOf(c.expected);
      if (c.maxRes == 0) {
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(expected, listener.sorted());
      } else {
        EXPECT_EQ(expected, listener.paths);
      }
    }
    store.db->close();
  }
}

// Hears each SQLite connection opened while it lives, and runs the action
// (once) when the nth SELECT since it was armed begins on one of them.
class StatementStartProbe {
 public:
  StatementStartProbe() {
    s_probe = this;
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&StatementStartProbe::onOpen));
  }
  ~StatementStartProbe() {
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&StatementStartProbe::onOpen));
    s_probe = nullptr;
  }
  StatementStartProbe(const StatementStartProbe&) = delete;
  StatementStartProbe& operator=(const StatementStartProbe&) = delete;

  void arm(int nth, std::function<void()> action) {
    m_left = nth;
    m_action = std::move(action);
  }

 private:
  static int onOpen(sqlite3* db, const char** /*error*/, const void* /*api*/) {
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &StatementStartProbe::onStatement, nullptr);
    return SQLITE_OK;
  }
  static int onStatement(unsigned /*kind*/, void* /*context*/, void* stmt, void* /*text*/) {
    StatementStartProbe* probe = s_probe;
    if (probe == nullptr || !probe->m_action) return 0;
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    if (sql == nullptr || std::string(sql).rfind("SELECT", 0) != 0 || --probe->m_left > 0) return 0;
    const std::function<void()> action = std::move(probe->m_action);
    probe->m_action = nullptr;
    action();
    return 0;
  }

  static inline StatementStartProbe* s_probe = nullptr;
  int m_left = 0;
  std::function<void()> m_action;
};

// One execution reads one state of the store, whatever its tests: two
// saves committed while it runs, between the start of its first test's
// SELECT and the start of its second's, are both in its answer or both
// out of it. Read apart, an execution with no new record of the first
// type gave the later save without the earlier, and a reader resuming
// after the highest change id it was given never saw the earlier one.
TEST(ZrOrderedTestsTest, AnExecutionReadsOneStateOfTheStoreOverAllItsTests) {
  zrRegisterDatastoreObjectTypes();
  zrtest::TempDir dir;
  StatementStartProbe probe;
  ZrSqliteDatabase sqlite(ZrPath(dir.wpath("sqlite")), volumeSchemas());
  sqlite.open();
  ASSERT_TRUE(sqlite.isOpen);
  ASSERT_EQ(DBS_SUCCESS, sqlite.saveRecord(ZrDsId(L"/zr/1/1_0"), changed<ZrCollection>(L"/zr/1/1_0", 1), nullptr));
  ASSERT_EQ(DBS_SUCCESS, sqlite.saveRecord(ZrDsId(L"/zr/1/0_0"), changed<ZrFileGroup>(L"/zr/1/0_0", 2), nullptr));
  struct Case {
    const char* label;
    uint32_t maxRes;  // a limit merges the tests' SELECTs
  };
  const Case cases[] = {{"merged", 10}, {"one test after the other", 0}};
  int64_t chid = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const int64_t after = chid;
    const std::wstring folder = L"/zr/1/1_" + std::to_wstring(chid + 1);
    const std::wstring file = L"/zr/1/0_" + std::to_wstring(chid + 2);
    chid += 2;
    ZrQuery query(nullptr);
    query.setPath(ZrDsId(L"/zr/1"));
    for (const wchar_t* type : {L"ZrCollection", L"ZrFileGroup"}) {
      query.addTestSpec(zrdbcontract::typeNamed(type), std::make_unique<ZrGreaterThanOp>("clch", ZrValue(after)),
                        nullptr, "clch", true, ZrQuery::kNoLimit, 0);
    }
    query.setMaxRes(c.maxRes);
    // As the second test's SELECT begins.
    probe.arm(2, [&] {
      EXPECT_EQ(DBS_SUCCESS, sqlite.saveRecord(ZrDsId(folder), changed<ZrCollection>(folder, after + 1), nullptr));
      EXPECT_EQ(DBS_SUCCESS, sqlite.saveRecord(ZrDsId(file), changed<ZrFileGroup>(file, after + 2), nullptr));
    });
    zrdbcontract::CollectingListener listener;
    EXPECT_EQ(DBS_SUCCESS, sqlite.executeQuery(&query, &listener));
    probe.arm(0, nullptr);
    const std::vector<std::wstring> paths = listener.sorted();
    const bool sawFolder = std::find(paths.begin(), paths.end(), folder) != paths.end();
    const bool sawFile = std::find(paths.begin(), paths.end(), file) != paths.end();
    EXPECT_EQ(sawFolder, sawFile) << "the later save without the earlier one";
    // Both saves are there for the next execution.
    zrdbcontract::CollectingListener again;
    EXPECT_EQ(DBS_SUCCESS, sqlite.executeQuery(&query, &again));
    EXPECT_EQ((std::vector<std::wstring>{file, folder}), again.sorted());
  }
  sqlite.close();
}
}  // namespace
}  // namespace zrsqliteorderedquery_test

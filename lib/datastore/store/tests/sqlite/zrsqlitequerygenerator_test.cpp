/*
 * Checks the SQL of ZrSqliteQueryGenerator by running it on a database in a temporary directory.
 * Before each test the fixture creates the tables and stores a fixed set of records, keeping a
 * parsed copy of each in memory. The SQL acts as a pre-filter: it may return too many rows but
 * must not lose a match, so its rows are compared with what testRecord accepts among the copies.
 * Further tests cover row order, the missing LIMIT and the queries that must throw.
 */
#include "sqlite/zrsqlitequerygenerator.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "buf/zrdatablock.h"
#include "dsid/zrdsid.h"
#include "object/zrrecordaccess.h"
#include "query/zrboolop.h"
#include "query/zrcompop.h"
#include "query/zrmapop.h"
#include "query/zrmembershipspec.h"
#include "query/zrquery.h"
#include "record/zrcontigbuf.h"
#include "record/zrrecord.h"
#include "record/zrvalue.h"
#include "schema/zrdefaultrecordschemas.h"
#include "sqlite/zrrecordschemaset.h"
#include "sqlite/zrsqliteconnection.h"
#include "sqlite/zrsqlitecreategenerator.h"
#include "sqlite/zrsqlitedblistener.h"
#include "sqlite/zrsqliteexception.h"
#include "sqlite/zrsqliteinsertgenerator.h"
#include "sqlite/zrsqlitequerycases.h"
#include "sqlite/zrsqlitestatement.h"
#include "sqlite/zrsqlitetestrecords.h"
#include "sqlite/zrsqlitewritestatement.h"
#include "sqlite/zrxmlschemadata.h"
#include "test_support/zrtempdir.h"
#include "util/zrpath.h"

namespace zrsqlitequerygenerator_test {
namespace {

// 2 (read-write) | 4 (create) = 6. Create is needed because the temporary directory starts without
// a database file.
constexpr int32_t kOpenFlags = 6;  // read-write, create

using namespace zrtest::sqlitequery;

class CollectingListener : public ZrSqliteDbListener {
 public:
  void onRecord(std::unique_ptr<ZrRecord> record) override { records.push_back(std::move(record)); }
  // Never asks for an early stop, so the row counts the tests compare are complete.
  bool maxResultsFound() override { return false; }
  void onError() override { ++errors; }

  std::vector<std::unique_ptr<ZrRecord>> records;
  int errors = 0;
};

class ZrSqliteQueryGeneratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_schemas = std::make_unique<ZrXmlSchemaData>(ZrDefaultRecordSchemas::localVolumeDatabase());
    m_conn = std::make_unique<ZrSqliteConnection>(kOpenFlags, L"query", m_dir.wpath("db"), L"default_db.sqlite");
    m_conn->open();
    // The tables must exist before storeRecords. A failed ASSERT returns from SetUp, so nothing is
    // then inserted into missing tables.
    ASSERT_EQ(DBS_SUCCESS, m_conn->executeStatements(ZrSqliteCreateGenerator(set()).generateCreateStatement().sql()));
    storeRecords();
  }

  const std::shared_ptr<const ZrRecordSchemaSet>& set() const { return m_schemas->schemaSet(); }

  void store(ZrRecord record, const std::wstring& path) {
    ZrRecordAccess::setPath(record, "p", ZrPath(path), 0);
    // Packing comes after setPath, so that the bytes taken from the buffer below already hold the
    // path.
    record.pack();
    ZrDataBlock block;
    block.assign(record.buffer()->size(), record.buffer()->data());
    int64_t id = -1;
    // The base row goes in first: the id set here is handed to generateInsert for the statements
    // that follow.
    ASSERT_EQ(DBS_SUCCESS, m_conn->insertBaseTable(block, id, ZrPath(path)));
    ZrSqliteInsertGenerator::Statements out;
    ZrSqliteInsertGenerator(set()).generateInsert(record, nullptr, ZrPath(path), id, out);
    ASSERT_EQ(DBS_SUCCESS, m_conn->executeWriteStatements(out));
    // The copy is parsed from the same packed bytes that were stored, so testRecord and the
    // database judge the same contents. A failed ASSERT above leaves the function, so a record
    // that was not stored does not get into m_all.
    auto copy = std::make_unique<ZrRecord>();
    auto* own = new ZrDataBlock();
    own->assign(record.buffer()->size(), record.buffer()->data());
    copy->parseDataBlock(true, own);
    m_all.push_back(std::move(copy));
  }

  void storeRecords() {
    for (auto& [path, record] : records()) store(std::move(record), path);
  }

  // Paths of the records the statement returns (sorted).
  std::multiset<std::wstring> run(const ZrSqliteStatement& statement) {
    CollectingListener listener;
    // EXPECT rather than ASSERT, as ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(DBS_SUCCESS, m_conn->executeQuery(statement, listener)) << statement.sql();
    EXPECT_EQ(0, listener.errors);
    // A multiset keeps duplicates: a record that the SQL returns twice raises rows.size() and
    // fails the comparison with sqlRows.
    std::multiset<std::wstring> paths;
    for (const auto& record : listener.records) paths.insert(pathOf(*record));
    return paths;
  }

  // Tests the in-memory copies, not the rows read back; among only limits which paths count.
  // Passing allPaths() gives the answer without SQL, passing the result of run() gives the answer
  // after the pre-filter.
  std::set<std::wstring> matching(ZrQuery& query, const std::multiset<std::wstring>& among) {
    std::set<std::wstring> paths;
    for (const auto& record : m_all) {
      const std::wstring path = pathOf(*record);
      if (among.count(path) != 0 && query.testRecord(*record, nullptr, false, nullptr)) paths.insert(path);
    }
    return paths;
  }

  std::multiset<std::wstring> allPaths() const {
    std::multiset<std::wstring> paths;
    for (const auto& record : m_all) paths.insert(pathOf(*record));
    return paths;
  }

  // Declared first and so destroyed last: the connection is gone before the directory object is.
  zrtest::TempDir m_dir;
  std::unique_ptr<ZrXmlSchemaData> m_schemas;
  std::unique_ptr<ZrSqliteConnection> m_conn;
  std::vector<std::unique_ptr<ZrRecord>> m_all;
};

// Each query runs through its generated SQL; the rows that pass testRecord
// are exactly the records testRecord passes among all stored records, and
// the SQL narrows the rows where it can express the test.
TEST_F(ZrSqliteQueryGeneratorTest, PreFilterKeepsEveryMatchAndNarrowsWhereItCan) {
  const std::vector<QueryCase> cases = queryCases();
  for (const QueryCase& c : cases) {
    SCOPED_TRACE(c.label);
    std::unique_ptr<ZrQuery> query = makeQuery(c);
    ZrQuery::TestSpecIterator specs(*query);
    const ZrQuery::TestSpec* spec = nullptr;
    specs.next(spec);
    const ZrSqliteStatement statement = ZrSqliteQueryGenerator(set(), *query, spec, true).generateQuery();
    SCOPED_TRACE(statement.sql());

    const std::multiset<std::wstring> rows = run(statement);
    // A parent specification is decided by the SQL alone.
    if (!decidedByDatabase(c)) {
      EXPECT_EQ(c.expected, matching(*query, allPaths()));
    }
    // A match that the SQL dropped is missing from rows and so from this set. Surplus rows do not
    // show here; the count on the next line catches those.
    EXPECT_EQ(c.expected, matching(*query, rows));
    EXPECT_EQ(c.sqlRows, rows.size());
    // No value or key of the query is pasted into the text.
    for (const char* hostile : {kQuoteOr, kApostrophe, kCommentEnd, "neil", "/zr/"}) {
      EXPECT_EQ(std::string::npos, statement.sql().find(hostile)) << hostile;
    }
  }
}

TEST_F(ZrSqliteQueryGeneratorTest, OrdersByAShreddedFieldAndNeverCutsRows) {
  ZrQuery query;
  query.setName(L"*/ ordered");
  query.setPath(ZrDsId(L"/zr/7"));
  // Asks for a limit of 1, yet five rows are expected below. A LIMIT in the SQL would count rows
  // that testRecord may still reject, and so could cut off real matches.
  query.addTestSpec(ZrObjectType(kObject), nullptr, nullptr, "ch", false, 1, 1);
  ZrQuery::TestSpecIterator specs(query);
  const ZrQuery::TestSpec* spec = nullptr;
  specs.next(spec);
  const ZrSqliteStatement statement = ZrSqliteQueryGenerator(set(), query, spec, true).generateQuery();
  EXPECT_EQ(L"*/ ordered", statement.name());
  EXPECT_EQ(std::string::npos, statement.sql().find("LIMIT"));

  CollectingListener listener;
  ASSERT_EQ(DBS_SUCCESS, m_conn->executeQuery(statement, listener));
  // A vector keeps the order in which rows arrive; run() would lose it by sorting the paths.
  std::vector<std::wstring> order;
  for (const auto& record : listener.records) order.push_back(pathOf(*record));
  const std::vector<std::wstring> expected = {L"/zr/7/1_7", L"/zr/7/1_4", L"/zr/7/1_2", L"/zr/7/1_1", L"/zr/7/1_6"};
  EXPECT_EQ(expected, order);
}

TEST_F(ZrSqliteQueryGeneratorTest, RefusesWhatItCannotCompile) {
  struct Refusal {
    const char* order;
    // A factory, because the elements of an initializer list are copied and a unique_ptr cannot
    // be. An empty function means no membership specification.
    std::function<std::unique_ptr<ZrMembershipSpec>()> member;
    const wchar_t* path;
  };
  // An order field is a name, which SQL cannot take as a bound parameter, so one that cannot be
  // compiled has to throw instead of reaching the text.
  const std::vector<Refusal> refusals = {
      {"", [] { return std::make_unique<ZrRecursiveChildSpec>(ZrChildSpec(ZrDsId(L"/zr/7/1_1"), L"f", false)); },
       L"/zr/7"},
      {"rank", nullptr, L"/zr/7"},
      {"no_such_field", nullptr, L"/zr/7"},
      {"x' OR '1'='1", nullptr, L"/zr/7"},
      // The parents are looked for in the query's bucket: there is none.
      {"", [] { return parentSpec(L"folder"); }, L"/"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.order);
    ZrQuery query;
    query.setPath(ZrDsId(r.path));
    query.addTestSpec(ZrObjectType(kObject), nullptr, r.member ? r.member() : nullptr, r.order, true, ZrQuery::kNoLimit,
                      0);
    ZrQuery::TestSpecIterator specs(query);
    const ZrQuery::TestSpec* spec = nullptr;
    specs.next(spec);
    // Construction and generation are both inside the check, so a throw from either counts as the
    // refusal.
    EXPECT_THROW(ZrSqliteQueryGenerator(set(), query, spec, true).generateQuery(), ZrSqliteException);
  }
}

}  // namespace
}  // namespace zrsqlitequerygenerator_test

/*
 * Checks that the SQL built for a query is a correct pre-filter for the in-memory test,
 * testRecord. The fixture creates the tables in a temporary SQLite database, stores seven records
 * there and keeps a parsed copy of each in m_all. A test builds a ZrQuery, passes it and its test
 * spec to the generator and runs the resulting statement through a CollectingListener. The SQL may
 * return more rows than match, since testRecord still filters them, but it may not lose one.
 * Further tests cover sorting and the queries the generator refuses.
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
#include "sqlite/zrsqlitestatement.h"
#include "sqlite/zrsqlitetestrecords.h"
#include "sqlite/zrsqlitewritestatement.h"
#include "sqlite/zrxmlschemadata.h"
#include "test_support/zrtempdir.h"
#include "util/zrpath.h"

namespace {

constexpr int32_t kOpenFlags = 6;  // read-write, create

const wchar_t* const kFileGroup = L"ZrFileGroup.ZrDatastoreObject";
const wchar_t* const kCollection = L"ZrCollection.ZrDatastoreObject";
// The base type closes both type paths above, so a query for it also matches file groups and
// collections, while a query for kFileGroup leaves out a plain object such as 1_7.
const wchar_t* const kObject = L"ZrDatastoreObject";

// Texts that would change a statement built by pasting them into SQL.
const char* const kQuoteOr = "x' OR '1'='1";
const char* const kApostrophe = "o'neil@x";
// This text ends a block comment in SQL, so it is tried as a map key and, in the ordering test, as
// the start of a query name.
const char* const kCommentEnd = "*/";

ZrRecord typed(const std::wstring& typePath) { return zrtest::typedRecord(typePath); }

void setSub(ZrRecord& parent, const char* name, const ZrRecord& child) { zrtest::setSubRecord(parent, name, child); }

ZrRecord fileInfo(bool present, const std::wstring& source) {
  ZrRecord info = typed(L"ZrFileInfo");
  ZrRecordAccess::setBool(info, "present_on_server", present, 0);
  ZrRecordAccess::setPath(info, "source_dsid", ZrPath(source), 0);
  return info;
}

// "rm" is written only for a removed entry. The other entries lack the field, so the child spec
// cases also depend on a missing "rm" counting as not removed.
ZrRecord membership(const std::wstring& name, const std::wstring& path, bool removed) {
  ZrRecord entry = typed(L"ZrRefVectorMembership");
  ZrRecordAccess::setString(entry, "vn", name, 0);
  ZrRecordAccess::setPath(entry, "vp", ZrPath(path), 0);
  if (removed) ZrRecordAccess::setBool(entry, "rm", true, 0);
  return entry;
}

// Widens char by char without decoding, which is right only for ASCII text like the constants
// above.
std::wstring wide(const char* text) { return std::wstring(text, text + std::char_traits<char>::length(text)); }

std::wstring pathOf(const ZrRecord& record) {
  ZrPath path;
  ZrRecordAccess::getPath(record, "p", path);
  return path.getPath();
}

// Keeps each record the query delivers and counts errors instead of failing at once, so that run()
// can check both after the query has ended.
class CollectingListener : public ZrSqliteDbListener {
 public:
  void onRecord(std::unique_ptr<ZrRecord> record) override { records.push_back(std::move(record)); }
  // Never asks to stop early; otherwise the row counts compared with sqlRows would say nothing
  // about the SQL itself.
  bool maxResultsFound() override { return false; }
  void onError() override { ++errors; }

  std::vector<std::unique_ptr<ZrRecord>> records;
  int errors = 0;
};

// One query of the table: its path, chid_min and one test.
struct QueryCase {
  const char* label;
  const wchar_t* path;
  // With a null type makeQuery adds no test spec at all, and op and member are not looked at.
  const wchar_t* type;
  // A factory rather than a finished op: the cases are copied out of an initializer list, and a
  // unique_ptr member could not be copied. It also gives each query an op of its own.
  std::function<std::unique_ptr<ZrTestOp>()> op;
  std::function<std::unique_ptr<ZrMembershipSpec>()> member;
  ZrChangeId chidMin;
  // Paths the query matches, and how many rows the SQL returns.
  std::set<std::wstring> expected;
  // Counted before testRecord filters the rows, so it may exceed expected.size(). The caseless
  // case has 3 rows for 1 match.
  size_t sqlRows;
};

std::unique_ptr<ZrQuery> makeQuery(const QueryCase& c) {
  auto query = std::make_unique<ZrQuery>();  // notify mask 3: deleted records are left out
  query->setName(L"q");
  query->setPath(ZrDsId(c.path));
  // Zero stands for no lower bound in the case table, so setChidMin is not called for it.
  if (c.chidMin != 0) query->setChidMin(c.chidMin, false);
  if (c.type != nullptr) {
    query->addTestSpec(ZrObjectType(c.type), c.op ? c.op() : nullptr, c.member ? c.member() : nullptr, std::string(),
                       true, ZrQuery::kNoLimit, 0);
  }
  return query;
}

class ZrSqliteQueryGeneratorTest : public ::testing::Test {
 protected:
  // The order matters: the schema set feeds the create generator, the connection must be open
  // before the tables are created, and the tables must exist before records are stored.
  void SetUp() override {
    m_schemas = std::make_unique<ZrXmlSchemaData>(ZrDefaultRecordSchemas::localVolumeDatabase());
    m_conn = std::make_unique<ZrSqliteConnection>(kOpenFlags, L"query", m_dir.wpath("db"), L"default_db.sqlite");
    m_conn->open();
    ASSERT_EQ(DBS_SUCCESS, m_conn->executeStatements(ZrSqliteCreateGenerator(set()).generateCreateStatement().sql()));
    storeRecords();
  }

  const std::shared_ptr<const ZrRecordSchemaSet>& set() const { return m_schemas->schemaSet(); }

  // Stores one record the way the queries expect it: the packed bytes go into the base table, then
  // the insert generator's statements add the searchable fields under the same id. A parsed copy
  // goes to m_all for testRecord.
  void store(ZrRecord record, const std::wstring& path) {
    // The path has to be set before pack(), because the packed bytes are what both the database
    // and the in-memory copy are made from.
    ZrRecordAccess::setPath(record, "p", ZrPath(path), 0);
    record.pack();
    ZrDataBlock block;
    block.assign(record.buffer()->size(), record.buffer()->data());
    int64_t id = -1;
    // The insert fills in id, and generateInsert needs it to tie its rows to this base row.
    ASSERT_EQ(DBS_SUCCESS, m_conn->insertBaseTable(block, id, ZrPath(path)));
    ZrSqliteInsertGenerator::Statements out;
    ZrSqliteInsertGenerator(set()).generateInsert(record, nullptr, ZrPath(path), id, out);
    ASSERT_EQ(DBS_SUCCESS, m_conn->executeWriteStatements(out));
    auto copy = std::make_unique<ZrRecord>();
    auto* own = new ZrDataBlock();
    own->assign(record.buffer()->size(), record.buffer()->data());
    // Parsing the packed bytes back lets testRecord judge the record in its stored form, not the
    // fields as they were set above.
    copy->parseDataBlock(true, own);
    m_all.push_back(std::move(copy));
  }

  // Six records lie under /zr/7 and one under /zr/8. The ch values 10, 20, 30, 40 and 50 differ,
  // so a bound or a sort shows exactly which records it picked; the deleted record has no ch and
  // 1_6 has a null one.
  void storeRecords() {
    ZrRecord one = typed(kFileGroup);
    ZrRecordAccess::setInt64(one, "ch", 10, 0);
    ZrRecordAccess::setBool(one, "over_quota", true, 0);
    ZrRecord global;
    // The hostile text is the map key itself, so a query has to find an entry with exactly this
    // name.
    setSub(global, kQuoteOr, fileInfo(true, L"/zr/7/a"));
    setSub(one, "global_map", global);
    ZrRecord vm;
    setSub(vm, kQuoteOr, membership(wide(kApostrophe), L"/zr/7/'quoted'", false));
    setSub(one, "vm", vm);
    store(one, L"/zr/7/1_1");

    ZrRecord two = typed(kFileGroup);
    ZrRecordAccess::setInt64(two, "ch", 20, 0);
    ZrRecordAccess::setBool(two, "over_quota", false, 0);
    ZrRecord global2;
    setSub(global2, kApostrophe, fileInfo(false, L"/zr/7/*/"));
    setSub(two, "global_map", global2);
    ZrRecord vm2;
    // The only removed membership. The child specs for /zr/7/9_9 find it when they include removed
    // entries and find nothing otherwise.
    setSub(vm2, "k", membership(L"folder", L"/zr/7/9_9", true));
    setSub(two, "vm", vm2);
    store(two, L"/zr/7/1_2");

    // over_quota is true here as in 1_1, so the "bool field" case would return two rows if the SQL
    // did not leave out deleted records.
    ZrRecord deleted = typed(kFileGroup);
    ZrRecordAccess::setBool(deleted, "d", true, 0);
    ZrRecordAccess::setBool(deleted, "over_quota", true, 0);
    store(deleted, L"/zr/7/1_3");

    ZrRecord collection = typed(kCollection);
    ZrRecordAccess::setInt64(collection, "ch", 30, 0);
    ZrRecord vm4;
    setSub(vm4, kCommentEnd, membership(wide(kQuoteOr), L"/zr/7/1_1", false));
    setSub(collection, "vm", vm4);
    store(collection, L"/zr/7/1_4");

    // Matches the over_quota test too; only the query path /zr/7 keeps it out of the results.
    ZrRecord otherBucket = typed(kFileGroup);
    ZrRecordAccess::setInt64(otherBucket, "ch", 40, 0);
    ZrRecordAccess::setBool(otherBucket, "over_quota", true, 0);
    store(otherBucket, L"/zr/8/1_5");

    // ch present and null; over_quota missing (stored with its default).
    ZrRecord bare = typed(kFileGroup);
    bare.getField("ch").setValue(ZrValue(), 0);
    ZrRecordAccess::setBool(bare, "d", false, 0);
    store(bare, L"/zr/7/1_6");

    // Has neither a vm nor an over_quota field, so it shows that queries on those do not pick up
    // records lacking them.
    ZrRecord object = typed(kObject);
    ZrRecordAccess::setInt64(object, "ch", 50, 0);
    store(object, L"/zr/7/1_7");
  }

  // Paths of the records the statement returns (sorted).
  std::multiset<std::wstring> run(const ZrSqliteStatement& statement) {
    CollectingListener listener;
    EXPECT_EQ(DBS_SUCCESS, m_conn->executeQuery(statement, listener)) << statement.sql();
    EXPECT_EQ(0, listener.errors);
    // A multiset, so a record returned twice by the SQL counts twice and breaks the comparison
    // with sqlRows.
    std::multiset<std::wstring> paths;
    for (const auto& record : listener.records) paths.insert(pathOf(*record));
    return paths;
  }

  // Applies testRecord to the stored copies whose paths are in among. Given the SQL's rows it
  // yields the final result of the query; given allPaths() it yields the reference result, with no
  // SQL involved.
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

  // Declared before the connection, and so destroyed after it: the database is let go before its
  // folder.
  zrtest::TempDir m_dir;
  std::unique_ptr<ZrXmlSchemaData> m_schemas;
  std::unique_ptr<ZrSqliteConnection> m_conn;
  std::vector<std::unique_ptr<ZrRecord>> m_all;
};

using Op = std::unique_ptr<ZrTestOp>;

// Each query runs through its generated SQL; the rows that pass testRecord
// are exactly the records testRecord passes among all stored records, and
// the SQL narrows the rows where it can express the test.
TEST_F(ZrSqliteQueryGeneratorTest, PreFilterKeepsEveryMatchAndNarrowsWhereItCan) {
  // Each entry follows the field order of QueryCase: label, path, type, op, member, chidMin,
  // expected paths, SQL rows.
  const std::vector<QueryCase> cases = {
      {"bool field",
       L"/zr/7",
       kFileGroup,
       [] { return Op(std::make_unique<ZrEqualOp>("over_quota", ZrValue(true))); },
       nullptr,
       0,
       {L"/zr/7/1_1"},
       1},
      // over_quota is stored as false when missing, so "= 0" keeps those too.
      {"bool field whose default passes",
       L"/zr/7",
       kFileGroup,
       [] { return Op(std::make_unique<ZrEqualOp>("over_quota", ZrValue(false), true)); },
       nullptr,
       0,
       {L"/zr/7/1_2", L"/zr/7/1_6"},
       2},
      {"value of another kind",
       L"/zr/7",
       kFileGroup,
       [] { return Op(std::make_unique<ZrEqualOp>("over_quota", ZrValue(int64_t(1)))); },
       nullptr,
       0,
       {},
       0},
      {"hostile map key",
       L"/zr/7",
       kFileGroup,
       [] {
         // Pasted into the SQL, this key would make the condition true for every row. As a plain
         // value it fits only the entry in 1_1, whose present_on_server is true, hence one row.
         return Op(std::make_unique<ZrMapOp>("global_map", kQuoteOr,
                                             std::make_unique<ZrEqualOp>("present_on_server", ZrValue(true))));
       },
       nullptr,
       0,
       {L"/zr/7/1_1"},
       1},
      {"hostile key and path value",
       L"/zr/7",
       kFileGroup,
       [] {
         return Op(std::make_unique<ZrMapOp>("global_map", kApostrophe,
                                             std::make_unique<ZrEqualOp>("source_dsid", ZrValue(ZrPath(L"/zr/7/*/")))));
       },
       nullptr,
       0,
       {L"/zr/7/1_2"},
       1},
      {"hostile value in any entry",
       L"/zr/7",
       kObject,
       [] { return Op(std::make_unique<ZrMapOp>("vm", std::make_unique<ZrEqualOp>("vn", ZrValue(kApostrophe)))); },
       nullptr,
       0,
       {L"/zr/7/1_1"},
       1},
      {"hostile key that exists nowhere",
       L"/zr/7",
       kObject,
       [] {
         // No record has this key, so the right answer is zero rows. If its quote took effect, OR
         // 1=1 would let rows through and the dashes would cut off the rest of the line.
         return Op(std::make_unique<ZrMapOp>("vm", "' OR 1=1 --", std::make_unique<ZrEqualOp>("vn", ZrValue(L"x"))));
       },
       nullptr,
       0,
       {},
       0},
      {"child spec with hostile name",
       L"/zr/7",
       kObject,
       nullptr,
       [] { return std::make_unique<ZrChildSpec>(ZrDsId(L"/zr/7/1_1"), wide(kQuoteOr), false); },
       0,
       {L"/zr/7/1_4"},
       1},
      {"child spec skips removed membership",
       L"/zr",
       kObject,
       nullptr,
       [] { return std::make_unique<ZrChildSpec>(ZrDsId(L"/zr/7/9_9"), L"folder", false); },
       0,
       {},
       0},
      {"child spec with removed membership",
       L"/zr",
       kObject,
       nullptr,
       [] { return std::make_unique<ZrChildSpec>(ZrDsId(L"/zr/7/9_9"), L"folder", true); },
       0,
       {L"/zr/7/1_2"},
       1},
      {"caseless compare is left to memory",
       L"/zr/7",
       kObject,
       [] {
         // The SQL can only narrow to the records with a vm entry, 1_1, 1_2 and 1_4, which makes 3
         // rows. testRecord then keeps 1_1, whose entry is named o'neil@x.
         return Op(std::make_unique<ZrMapOp>("vm", std::make_unique<ZrCaselessCompareOp>("vn", ZrValue(L"O'NEIL@X"))));
       },
       nullptr,
       0,
       {L"/zr/7/1_1"},
       3},
      {"or with a string ordering side",
       L"/zr/7",
       kObject,
       [] {
         // One side of an OR that SQL cannot express stops the other from narrowing, because a row
         // failing ch > 25 might still pass through the other side. All five undeleted records
         // under /zr/7 come back, and memory keeps those with ch 30 and 50.
         return Op(std::make_unique<ZrOrOp>(std::make_unique<ZrGreaterThanOp>("ch", ZrValue(int64_t(25))),
                                            std::make_unique<ZrLessThanOp>("typename", ZrValue(L"a"))));
       },
       nullptr,
       0,
       {L"/zr/7/1_4", L"/zr/7/1_7"},
       5},
      {"and of integer bounds",
       L"/",
       kObject,
       [] {
         // Both bounds are inclusive: 20, 30 and 40 pass, 10 and 50 do not, and neither does the
         // null ch of 1_6. The path "/" brings in 1_5 from the other bucket.
         return Op(std::make_unique<ZrAndOp>(std::make_unique<ZrGreaterThanEqualOp>("ch", ZrValue(int64_t(20))),
                                             std::make_unique<ZrLessThanEqualOp>("ch", ZrValue(int64_t(40)))));
       },
       nullptr,
       0,
       {L"/zr/7/1_2", L"/zr/7/1_4", L"/zr/8/1_5"},
       3},
      {"not equal skips missing",
       L"/zr/7",
       kObject,
       [] { return Op(std::make_unique<ZrNotEqualOp>("ch", ZrValue(int64_t(20)))); },
       nullptr,
       0,
       {L"/zr/7/1_1", L"/zr/7/1_4", L"/zr/7/1_7"},
       3},
      {"equal null",
       L"/zr/7",
       kObject,
       [] { return Op(std::make_unique<ZrEqualOp>("ch", ZrValue())); },
       nullptr,
       0,
       {L"/zr/7/1_6"},
       1},
      {"not equal null",
       L"/zr/7",
       kObject,
       [] { return Op(std::make_unique<ZrNotEqualOp>("ch", ZrValue())); },
       nullptr,
       0,
       {L"/zr/7/1_1", L"/zr/7/1_2", L"/zr/7/1_4", L"/zr/7/1_7"},
       4},
      {"chid_min keeps records without ch",
       L"/zr/7",
       kObject,
       nullptr,
       nullptr,
       15,
       {L"/zr/7/1_2", L"/zr/7/1_4", L"/zr/7/1_6", L"/zr/7/1_7"},
       4},
      {"type restriction", L"/zr/7", kCollection, nullptr, nullptr, 0, {L"/zr/7/1_4"}, 1},
      {"hostile query path", L"/zr/7/x' OR '1'='1", kObject, nullptr, nullptr, 0, {}, 0},
      {"one object with a test", L"/zr/7/1_2", kFileGroup, nullptr, nullptr, 0, {L"/zr/7/1_2"}, 1},
      {"one object without a test", L"/zr/7/1_2", nullptr, nullptr, nullptr, 0, {L"/zr/7/1_2"}, 1},
      {"root without a test",
       L"/",
       nullptr,
       nullptr,
       nullptr,
       0,
       {L"/zr/7/1_1", L"/zr/7/1_2", L"/zr/7/1_4", L"/zr/8/1_5", L"/zr/7/1_6", L"/zr/7/1_7"},
       6},
  };
  for (const QueryCase& c : cases) {
    SCOPED_TRACE(c.label);
    std::unique_ptr<ZrQuery> query = makeQuery(c);
    ZrQuery::TestSpecIterator specs(*query);
    // Starts as null for the cases that add no test spec. The query has to outlive this pointer.
    const ZrQuery::TestSpec* spec = nullptr;
    specs.next(spec);
    const ZrSqliteStatement statement = ZrSqliteQueryGenerator(set(), *query, spec, true).generateQuery();
    SCOPED_TRACE(statement.sql());

    const std::multiset<std::wstring> rows = run(statement);
    // Checks the case table against testRecord alone. If this passes and the next check fails, the
    // SQL has dropped a matching row; if only the row count fails, it narrows more or less than
    // planned.
    EXPECT_EQ(c.expected, matching(*query, allPaths()));
    EXPECT_EQ(c.expected, matching(*query, rows));
    EXPECT_EQ(c.sqlRows, rows.size());
    // No value or key of the query is pasted into the text.
    for (const char* hostile : {kQuoteOr, kApostrophe, kCommentEnd, "neil", "/zr/"}) {
      // "neil" also catches the name with its apostrophe escaped, and "/zr/" catches any pasted
      // path.
      EXPECT_EQ(std::string::npos, statement.sql().find(hostile)) << hostile;
    }
  }
}

// Sorts by ch in descending order with a limit of 1, and still expects all five undeleted records
// under /zr/7.
TEST_F(ZrSqliteQueryGeneratorTest, OrdersByAShreddedFieldAndNeverCutsRows) {
  ZrQuery query;
  query.setName(L"*/ ordered");
  query.setPath(ZrDsId(L"/zr/7"));
  query.addTestSpec(ZrObjectType(kObject), nullptr, nullptr, "ch", false, 1, 1);
  ZrQuery::TestSpecIterator specs(query);
  const ZrQuery::TestSpec* spec = nullptr;
  specs.next(spec);
  const ZrSqliteStatement statement = ZrSqliteQueryGenerator(set(), query, spec, true).generateQuery();
  EXPECT_EQ(L"*/ ordered", statement.name());
  // The rows are still to be filtered by testRecord, so a limit inside the SQL could cut off a
  // match that lies behind a row failing the test.
  EXPECT_EQ(std::string::npos, statement.sql().find("LIMIT"));

  CollectingListener listener;
  ASSERT_EQ(DBS_SUCCESS, m_conn->executeQuery(statement, listener));
  std::vector<std::wstring> order;
  for (const auto& record : listener.records) order.push_back(pathOf(*record));
  // The ch values run 50, 30, 20, 10, null. SQLite sorts null below every number, so 1_6 comes
  // last when descending.
  const std::vector<std::wstring> expected = {L"/zr/7/1_7", L"/zr/7/1_4", L"/zr/7/1_2", L"/zr/7/1_1", L"/zr/7/1_6"};
  EXPECT_EQ(expected, order);
}

// A recursive child spec and three unusable order fields must end in an exception, not in a
// statement that ignores them. The hostile order name shows that a field name is not simply pasted
// in.
TEST_F(ZrSqliteQueryGeneratorTest, RefusesWhatItCannotCompile) {
  struct Refusal {
    const char* order;
    std::function<std::unique_ptr<ZrMembershipSpec>()> member;
  };
  const std::vector<Refusal> refusals = {
      {"", [] { return std::make_unique<ZrRecursiveChildSpec>(ZrChildSpec(ZrDsId(L"/zr/7/1_1"), L"f", false)); }},
      {"rank", nullptr},
      {"no_such_field", nullptr},
      {"x' OR '1'='1", nullptr},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.order);
    ZrQuery query;
    query.setPath(ZrDsId(L"/zr/7"));
    query.addTestSpec(ZrObjectType(kObject), nullptr, r.member ? r.member() : nullptr, r.order, true, ZrQuery::kNoLimit,
                      0);
    ZrQuery::TestSpecIterator specs(query);
    const ZrQuery::TestSpec* spec = nullptr;
    specs.next(spec);
    // Construction and generation share one expression, so a throw from either step counts.
    EXPECT_THROW(ZrSqliteQueryGenerator(set(), query, spec, true).generateQuery(), ZrSqliteException);
  }
}

}  // namespace

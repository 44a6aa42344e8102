/*
 * Drives ZrSqliteConnection against a real SQLite file in a temporary folder and checks what it
 * returns, throws and leaves in the tables. The fixture opens a connection and creates the schema;
 * insert() packs a record into a ZrBase row, and query() runs a statement whose data column
 * reaches a listener as records, of which it keeps the names. Shredded rows go in through lists of
 * write statements and are checked by joining them to ZrBase on id. Some tests open a second
 * connection on the same file to check visibility and locking, and there a manual clock stands in
 * for real waiting.
 */
#include "sqlite/zrsqliteconnection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "buf/zrdatablock.h"
#include "object/zrrecordaccess.h"
#include "record/zrcontigbuf.h"
#include "record/zrrecord.h"
#include "sqlite/zrsqlitedblistener.h"
#include "sqlite/zrsqliteexception.h"
#include "sqlite/zrsqlitestatement.h"
#include "sqlite/zrsqlitewritestatement.h"
#include "test_support/zrtempdir.h"
#include "util/zrclock.h"
#include "util/zrpath.h"

namespace zrsqliteconnection_test {
namespace {

constexpr int32_t kOpenFlags = 6;  // read-write, create

// The base table as the table generator writes it, and two shredded tables.
const char kSchemaSql[] =
    "CREATE TABLE IF NOT EXISTS ZrBase (id INTEGER PRIMARY KEY AUTOINCREMENT,p TEXT NOT NULL,data BLOB NOT NULL,"
    "zr_sum INTEGER);"
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_p ON ZrBase(p);\n"
    "CREATE TABLE IF NOT EXISTS ZrFsInfo (id INTEGER PRIMARY KEY, dsid TEXT, fs_id INTEGER, reco_chid INTEGER);\n"
    "CREATE TABLE IF NOT EXISTS ZrDatastoreObject (id INTEGER PRIMARY KEY, bucket_id INTEGER, typename TEXT,"
    " ch INTEGER, clch INTEGER, d INTEGER, dn TEXT, f INTEGER, fs INTEGER);\n";

// The paths, texts and values that would change a statement built by
// pasting them into SQL.
const std::wstring kHostile[] = {L"x' OR '1'='1", L"o'neil@x", L"*/", L"/* ; DROP TABLE ZrBase; --",
                                 std::wstring(L"a\0b", 3)};

// Builds the blob for one ZrBase row. The name goes under the key "n", which nameOf() reads back,
// so the two must agree on it. pack() has to run before buffer() is read, since the block is
// filled from the packed bytes.
ZrDataBlock packed(const std::wstring& typePath, const std::wstring& name) {
  ZrRecord record;
  record.setObjectTypePath(typePath, false);
  ZrRecordAccess::setString(record, "n", name, 0);
  record.pack();
  ZrDataBlock block;
  block.assign(record.buffer()->size(), record.buffer()->data());
  return block;
}

std::wstring nameOf(const ZrRecord& record) {
  std::wstring name;
  ZrRecordAccess::getString(record, "n", name);
  return name;
}

// Keeps the name of each delivered record and asks for a stop once it holds m_enough of them. With
// the default SIZE_MAX that point is out of reach; with 0 the answer is true before the first
// record.
class CollectingListener : public ZrSqliteDbListener {
 public:
  explicit CollectingListener(size_t enough = SIZE_MAX) : m_enough(enough) {}
  void onRecord(std::unique_ptr<ZrRecord> record) override { names.push_back(nameOf(*record)); }
  bool maxResultsFound() override { return names.size() >= m_enough; }
  void onError() override { ++errors; }

  std::vector<std::wstring> names;
  int errors = 0;

 private:
  size_t m_enough;
};

class ZrSqliteConnectionTest : public ::testing::Test {
 protected:
  // The schema goes in through executeStatements(), so each test in the fixture also depends on
  // that call. ASSERT stops the test here if it fails, as nothing after it could work without the
  // tables.
  void SetUp() override {
    m_conn = open(L"write1");
    ASSERT_EQ(DBS_SUCCESS, m_conn->executeStatements(kSchemaSql));
  }

  // Each connection made here uses the same folder and file and differs only in its name, so two
  // of them share one database. The folder db/nested does not exist at the first call; open() has
  // to create it.
  std::unique_ptr<ZrSqliteConnection> open(const std::wstring& name) {
    auto conn = std::make_unique<ZrSqliteConnection>(kOpenFlags, name, m_dir.wpath("db/nested"), L"default_db.sqlite");
    conn->open();
    return conn;
  }

  // Passing -1 asks insertBaseTable() for a new row, and the call replaces it with the id of that
  // row. A failure is recorded but does not end the test, so the caller still gets whatever id
  // holds.
  int64_t insert(const std::wstring& path, const std::wstring& typePath, const std::wstring& name) {
    int64_t id = -1;
    EXPECT_EQ(DBS_SUCCESS, m_conn->insertBaseTable(packed(typePath, name), id, ZrPath(path)));
    return id;
  }

  // Runs the statement with a fresh listener and returns the names in the order delivered. The
  // statement must select the data column, because its content is what gets turned back into a
  // record.
  std::vector<std::wstring> query(const ZrSqliteStatement& statement, size_t enough = SIZE_MAX) {
    CollectingListener listener(enough);
    EXPECT_EQ(DBS_SUCCESS, m_conn->executeQuery(statement, listener));
    EXPECT_EQ(listener.errors, 0);
    return listener.names;
  }

  // AUTOINCREMENT ids rise with each insert, so ordering by id gives the names in the order the
  // rows were added.
  std::vector<std::wstring> allNames() {
    return query(ZrSqliteStatement(L"all", "SELECT data FROM ZrBase ORDER BY id;"));
  }

  // Declared before m_conn on purpose: members are destroyed in reverse order, so the connection
  // goes before the directory that holds its file.
  zrtest::TempDir m_dir;
  std::unique_ptr<ZrSqliteConnection> m_conn;
};

TEST_F(ZrSqliteConnectionTest, OpensInWriteAheadLogModeAndSharesTheFile) {
  // A checkpoint fails unless the file is in WAL mode.
  EXPECT_EQ(DBS_SUCCESS, m_conn->checkpoint());
  insert(L"/a", L"ZrThing", L"A");
  // A second connection on the existing folder and file sees the row.
  std::unique_ptr<ZrSqliteConnection> other = open(L"read1");
  ZrDataBlock block;
  EXPECT_EQ(DBS_SUCCESS, other->getRecord(ZrPath(L"/a"), block));
  EXPECT_EQ(DBS_SUCCESS, other->checkpoint());
}

TEST_F(ZrSqliteConnectionTest, UncreatableFolderThrowsWithTheErrorNumber) {
  // A plain file stands where the parent folder would have to be, so creating "sub" below it must
  // fail whatever the user's rights are.
  zrtest::writeFile(m_dir.path("plainfile"), "x");
  ZrSqliteConnection conn(kOpenFlags, L"read1", m_dir.wpath("plainfile/sub"), L"default_db.sqlite");
  try {
    conn.open();
    ADD_FAILURE() << "opened below a file";
  } catch (const ZrSqliteException& e) {
    // rfind with start position 0 can match only at the beginning, so this checks that the message
    // starts with the text.
    EXPECT_EQ(e.message().rfind(L"Failed in creating db directory ... ", 0), 0u) << e.message();
    EXPECT_NE(e.code(), 0);
    EXPECT_EQ(e.typeName(), L"ZrDatastoreException");
  }
  EXPECT_FALSE(conn.isOpen());
}

TEST_F(ZrSqliteConnectionTest, BaseRowsRoundTripWhateverTheirPath) {
  std::vector<int64_t> ids;
  // The index in the record name ties each path to its own row; a lookup that matched the wrong
  // path would return another number.
  for (size_t i = 0; i < std::size(kHostile); ++i) {
    ids.push_back(insert(kHostile[i], L"ZrThing", L"record " + std::to_wstring(i)));
  }

  for (size_t i = 0; i < std::size(kHostile); ++i) {
    const ZrPath path(kHostile[i]);
    int64_t id = 0;
    EXPECT_EQ(DBS_SUCCESS, m_conn->getBaseTableID(path, id));
    EXPECT_EQ(ids[i], id);
    ZrRecord record;
    // Set back to 0, an id no AUTOINCREMENT row gets, so the value checked below must come from
    // this call and not from the lookup before it.
    id = 0;
    EXPECT_EQ(DBS_SUCCESS, m_conn->getBaseTableIDAndRecord(path, id, record));
    EXPECT_EQ(ids[i], id);
    EXPECT_EQ(L"record " + std::to_wstring(i), nameOf(record));
    ZrDataBlock block;
    EXPECT_EQ(DBS_SUCCESS, m_conn->getRecord(path, block));
    // Packing the same type path and name again must give the same bytes. Both sides are compared
    // as ranges, not as C strings, so zero bytes inside the blob count too.
    const ZrDataBlock expected = packed(L"ZrThing", L"record " + std::to_wstring(i));
    EXPECT_EQ(std::string(block.begin(), block.dataEnd()), std::string(expected.begin(), expected.dataEnd()));
  }
  EXPECT_EQ(allNames().size(), std::size(kHostile));

  // Paths with no row: one that would match every row if pasted into SQL,
  // and the part of "a\0b" before its zero unit.
  for (const std::wstring& path : {std::wstring(L"' OR '1'='1"), std::wstring(L"a"), std::wstring(L"o'neil")}) {
    // The preset 99 shows that a miss overwrites the id with -1 and does not leave the caller's
    // value. The path o'neil is only the start of the stored o'neil@x, so a prefix must not count
    // as a match.
    int64_t id = 99;
    EXPECT_EQ(DBS_NOT_FOUND, m_conn->getBaseTableID(ZrPath(path), id));
    EXPECT_EQ(-1, id);
    ZrRecord record;
    id = 99;
    EXPECT_EQ(DBS_NOT_FOUND, m_conn->getBaseTableIDAndRecord(ZrPath(path), id, record));
    EXPECT_EQ(-1, id);
    ZrDataBlock block;
    EXPECT_EQ(DBS_NOT_FOUND, m_conn->getRecord(ZrPath(path), block));
  }
}

TEST_F(ZrSqliteConnectionTest, KnownIdUpdatesByPathAndDuplicateInsertThrows) {
  const int64_t first = insert(L"/a", L"ZrThing", L"old");
  const int64_t second = insert(L"/b", L"ZrThing", L"other");
  EXPECT_NE(first, second);

  // Any id but -1 means "update the row of this path"; the id is not used.
  int64_t id = 12345;
  EXPECT_EQ(DBS_SUCCESS, m_conn->insertBaseTable(packed(L"ZrThing", L"new"), id, ZrPath(L"/a")));
  EXPECT_EQ(12345, id);
  EXPECT_EQ(allNames(), (std::vector<std::wstring>{L"new", L"other"}));

  // Here saveRecord() is made to add a row, not to update one. Path /b already has a row, so the
  // unique index idx_p refuses the second, and the error arrives as an exception, not as a status.
  try {
    (void)m_conn->saveRecord(packed(L"ZrThing", L"again"), ZrPath(L"/b"), true);
    ADD_FAILURE() << "second row for one path";
  } catch (const ZrSqliteException& e) {
    EXPECT_EQ(e.code(), 19);  // SQLITE_CONSTRAINT
  }
  EXPECT_EQ(allNames(), (std::vector<std::wstring>{L"new", L"other"}));
}

TEST_F(ZrSqliteConnectionTest, WriteStatementsBindValuesAndStopAtTheFirstFailure) {
  const int64_t a = insert(L"/a", L"ZrFsInfo", L"A");
  const int64_t b = insert(L"/b", L"ZrFsInfo", L"B");
  const std::string hostile = "x' OR '1'='1";

  // The list runs in order: three rows that are accepted, one that is refused, and a delete that
  // must not be reached. Values are given as text in the column order of the table, with the id
  // first.
  std::vector<std::unique_ptr<ZrSqliteWriteStatement>> list;
  // 3000000000 does not fit a signed 32-bit integer and 4294967295 is the largest unsigned one.
  // Both must arrive whole in fs_id and reco_chid.
  list.push_back(std::make_unique<ZrSqliteWriteStatement>(
      L"ZrFsInfo", std::vector<std::string>{std::to_string(a), hostile, "3000000000", "4294967295"}, "replace a"));
  // The text "not a number" is meant for the integer column reco_chid and is stored as 0, which
  // the zeroNumber query below relies on.
  list.push_back(std::make_unique<ZrSqliteWriteStatement>(
      L"ZrFsInfo", std::vector<std::string>{std::to_string(b), "o'neil@x", "7", "not a number"}, "replace b"));
  // The nine values fill id, bucket_id, typename, ch, clch, d, dn, f and fs in that order.
  // 2147483648 is one more than a signed 32-bit integer can hold, so a narrowed ch would turn
  // negative.
  list.push_back(std::make_unique<ZrSqliteWriteStatement>(
      L"ZrDatastoreObject",
      std::vector<std::string>{std::to_string(a), "5000000000", "*/", "2147483648", "-1", "0", "o'neil", "4294967295",
                               "1"},
      "replace object a"));
  // Differs from ZrFsInfo only in case. SQLite ignores case in table names and would accept it, so
  // the refusal shows that the connection matches the name exactly before any SQL runs.
  list.push_back(std::make_unique<ZrSqliteWriteStatement>(L"zrfsinfo", std::vector<std::string>{"1", "x", "1", "1"},
                                                          "wrong table"));
  // Would remove the base row of A if the list went on after the failure, so the name A in the
  // next check proves that it did not.
  list.push_back(std::make_unique<ZrSqliteWriteStatement>(L"ZrBase", a, "never run"));
  EXPECT_EQ(DBS_FAILURE, m_conn->executeWriteStatements(list));

  // The rows before the failure are in; the delete after it never ran.
  EXPECT_EQ(allNames(), (std::vector<std::wstring>{L"A", L"B"}));
  ZrSqliteStatement byValues(L"check",
                             "SELECT data FROM ZrBase, ZrFsInfo WHERE ZrBase.id = ZrFsInfo.id AND fs_id = ?1 AND "
                             "reco_chid = ?2 AND dsid = ?3;");
  // Parameters bind in the order they are added: the first to ?1, the second to ?2 and the third
  // to ?3.
  byValues.addParameter(int64_t{3000000000});
  byValues.addParameter(int64_t{4294967295});
  byValues.addParameter(hostile);
  EXPECT_EQ(query(byValues), std::vector<std::wstring>{L"A"});
  // The values are literals here; the doubled quote in 'o''neil@x' is SQL for the stored text
  // o'neil@x.
  ZrSqliteStatement zeroNumber(L"check",
                               "SELECT data FROM ZrBase, ZrFsInfo WHERE ZrBase.id = ZrFsInfo.id AND "
                               "reco_chid = 0 AND dsid = 'o''neil@x';");
  EXPECT_EQ(query(zeroNumber), std::vector<std::wstring>{L"B"});
  // Each column with a large or odd value is compared on its own, so one narrowed or altered value
  // is enough to lose the row.
  ZrSqliteStatement wide(L"check",
                         "SELECT data FROM ZrBase, ZrDatastoreObject o WHERE ZrBase.id = o.id AND "
                         "bucket_id = 5000000000 AND typename = '*/' AND ch = 2147483648 AND clch = -1 AND "
                         "dn = 'o''neil' AND f = 4294967295 AND fs = 1;");
  EXPECT_EQ(query(wide), std::vector<std::wstring>{L"A"});

  // Too few values for the table's REPLACE, and a kind that is neither.
  std::vector<std::unique_ptr<ZrSqliteWriteStatement>> bad;
  // ZrFsInfo takes four values and gets two. The list is refused with a status and nothing is
  // thrown.
  bad.push_back(std::make_unique<ZrSqliteWriteStatement>(L"ZrFsInfo", std::vector<std::string>{"1", "x"}, "short"));
  EXPECT_EQ(DBS_FAILURE, m_conn->executeWriteStatements(bad));
  bad.front() = std::make_unique<ZrSqliteWriteStatement>(L"ZrBase", a, "odd kind");
  bad.front()->setKind(3);
  EXPECT_EQ(DBS_FAILURE, m_conn->executeWriteStatements(bad));
  EXPECT_EQ(DBS_SUCCESS, m_conn->executeWriteStatements({}));
  // The delete with the unknown kind named the row of A. Two remaining rows show that it did not
  // run as an ordinary delete.
  EXPECT_EQ(allNames().size(), 2u);
}

TEST_F(ZrSqliteConnectionTest, DeletesByIdOrByTheirOwnStatement) {
  const int64_t a = insert(L"/a", L"ZrFsInfo", L"A");
  const int64_t b = insert(L"/b", L"ZrFsInfo", L"B");
  const int64_t c = insert(L"/c", L"ZrFsInfo", L"C");
  std::vector<std::unique_ptr<ZrSqliteWriteStatement>> rows;
  // The three rows share one dsid, which works because the schema of this fixture has no unique
  // index on that column.
  for (const int64_t id : {a, b, c}) {
    rows.push_back(std::make_unique<ZrSqliteWriteStatement>(
        L"ZrFsInfo", std::vector<std::string>{std::to_string(id), "o'neil@x", std::to_string(id), "0"}, "replace"));
  }
  ASSERT_EQ(DBS_SUCCESS, m_conn->executeWriteStatements(rows));

  std::vector<std::unique_ptr<ZrSqliteWriteStatement>> deletes;
  deletes.push_back(std::make_unique<ZrSqliteWriteStatement>(L"ZrBase", a, "delete base a"));
  deletes.push_back(std::make_unique<ZrSqliteWriteStatement>(L"ZrFsInfo", a, "delete fsinfo a"));
  // Id -1: the statement's own SQL, with its parameters.
  auto own = std::make_unique<ZrSqliteWriteStatement>(L"ZrBase", ZrSqliteWriteStatement::kNoRecordId,
                                                      "DELETE FROM ZrBase WHERE p = ?1;");
  own->addParameter(std::string("/b"));
  deletes.push_back(std::move(own));
  // Bound as a value, this text equals no dsid and deletes nothing. Pasted into the SQL it would
  // make the condition true for every row.
  auto hostile = std::make_unique<ZrSqliteWriteStatement>(L"ZrFsInfo", ZrSqliteWriteStatement::kNoRecordId,
                                                          "DELETE FROM ZrFsInfo WHERE dsid = ?1;");
  hostile->addParameter(std::string("x' OR '1'='1"));
  deletes.push_back(std::move(hostile));
  ASSERT_EQ(DBS_SUCCESS, m_conn->executeWriteStatements(deletes));

  EXPECT_EQ(allNames(), std::vector<std::wstring>{L"C"});
  // ZrFsInfo keeps the rows of b and c: only the id delete and no text matched.
  ZrSqliteStatement count(L"count", "SELECT data FROM ZrBase WHERE (SELECT COUNT(*) FROM ZrFsInfo) = 2;");
  EXPECT_EQ(query(count), std::vector<std::wstring>{L"C"});
}

TEST_F(ZrSqliteConnectionTest, NamedQueriesBindTheirOneParameter) {
  const int64_t a = insert(L"/a", L"ZrFsInfo", L"A");
  const int64_t b = insert(L"/b", L"ZrFsInfo", L"B");
  const int64_t pool = insert(L"/pool", L"ZrCollection.ZrQuotaPool.ZrDatastoreObject", L"pool");
  const int64_t root = insert(L"/root", L"ZrCollection.ZrFolder.ZrRootFolder.ZrDatastoreObject", L"root");
  std::vector<std::unique_ptr<ZrSqliteWriteStatement>> rows;
  rows.push_back(std::make_unique<ZrSqliteWriteStatement>(
      L"ZrFsInfo", std::vector<std::string>{std::to_string(a), "o'neil@x", "1", "0"}, "replace"));
  rows.push_back(std::make_unique<ZrSqliteWriteStatement>(
      L"ZrFsInfo", std::vector<std::string>{std::to_string(b), "plain", "2", "0"}, "replace"));
  // This row and the next share bucket 5000000000 and differ in id, typename and dn. A query that
  // went by bucket alone would return both.
  rows.push_back(std::make_unique<ZrSqliteWriteStatement>(
      L"ZrDatastoreObject",
      std::vector<std::string>{std::to_string(pool), "5000000000", "ZrCollection.ZrQuotaPool.ZrDatastoreObject", "1",
                               "0", "0", "pool", "15", "0"},
      "replace"));
  rows.push_back(std::make_unique<ZrSqliteWriteStatement>(
      L"ZrDatastoreObject",
      std::vector<std::string>{std::to_string(root), "5000000000",
                               "ZrCollection.ZrFolder.ZrRootFolder.ZrDatastoreObject", "1", "0", "0", "root", "15",
                               "0"},
      "replace"));
  ASSERT_EQ(DBS_SUCCESS, m_conn->executeWriteStatements(rows));

  struct Case {
    const wchar_t* name;
    ZrSqliteParameter parameter;
    std::vector<std::wstring> expected;
  };
  // A bucket id given as text counts up to its last leading digit: "5000000000) OR (1=1" is read
  // as 5000000000, finds the pool and brings in no other row. The 32-bit case is 5000000000 -
  // 4294967296 = 705032704, which no row has.
  const Case cases[] = {
      {L"getFsInfo", std::string("o'neil@x"), {L"A"}},
      {L"getFsInfo", std::string("x' OR '1'='1"), {}},
      {L"getFsInfo", std::string("*/"), {}},
      {L"quotapool", int64_t{5000000000}, {L"pool"}},
      {L"quotapool", std::string("5000000000"), {L"pool"}},
      {L"quotapool", std::string("5000000000) OR (1=1"), {L"pool"}},
      {L"quotapool", int64_t{705032704}, {}},  // 5000000000 cut to 32 bits
      {L"QZrRootFolderQuery", int64_t{5000000000}, {L"root"}},
  };
  for (const Case& c : cases) {
    // The SQL text of a marked named query is not run; only its value counts.
    ZrSqliteStatement statement(c.name, "SELECT data FROM ZrBase;");
    // This call marks the statement as a named query. The SQL passed above is valid and would
    // return all four rows, so running it by mistake would show in the result.
    statement.setNamedParameter(c.parameter);
    EXPECT_EQ(query(statement), c.expected) << c.name;
  }
  // Unmarked, a statement of the same name runs its own SQL.
  EXPECT_EQ(query(ZrSqliteStatement(L"getFsInfo", "SELECT data FROM ZrBase ORDER BY id;")),
            (std::vector<std::wstring>{L"A", L"B", L"pool", L"root"}));
}

TEST_F(ZrSqliteConnectionTest, QueryStopsWhenTheListenerHasEnough) {
  for (const wchar_t* name : {L"1", L"2", L"3"}) insert(std::wstring(L"/") + name, L"ZrThing", name);
  const ZrSqliteStatement all(L"all", "SELECT data FROM ZrBase ORDER BY id;");
  // The stop is asked for after the second of three records; a limit of 0 must stop the run before
  // anything is delivered.
  EXPECT_EQ(query(all, 2), (std::vector<std::wstring>{L"1", L"2"}));
  EXPECT_TRUE(query(all, 0).empty());
  // The cached statements are reset after a stopped query: the next runs.
  EXPECT_EQ(query(all).size(), 3u);

  // A statement that cannot be prepared throws, unlike the refused write lists, which return a
  // status.
  CollectingListener listener;
  EXPECT_THROW((void)m_conn->executeQuery(ZrSqliteStatement(L"bad", "SELECT data FROM NoSuchTable;"), listener),
               ZrSqliteException);
}

// Runs the same statement again, on the same connection, for every record
// the outer run delivers.
class NestingListener : public ZrSqliteDbListener {
 public:
  // Both arguments are kept as references, so the connection and the statement must outlive the
  // listener.
  NestingListener(ZrSqliteConnection& conn, const ZrSqliteStatement& statement)
      : m_conn(conn), m_statement(statement) {}
  // The inner run reports to a plain CollectingListener, so the nesting ends at one level. Three
  // outer records give three inner runs with three names each.
  void onRecord(std::unique_ptr<ZrRecord> record) override {
    outer.push_back(nameOf(*record));
    CollectingListener inner;
    statuses.push_back(m_conn.executeQuery(m_statement, inner));
    innerCounts.push_back(inner.names.size());
  }
  bool maxResultsFound() override { return false; }
  void onError() override { ++errors; }

  std::vector<std::wstring> outer;
  std::vector<ZrDatabaseStatus> statuses;
  std::vector<size_t> innerCounts;
  int errors = 0;

 private:
  ZrSqliteConnection& m_conn;
  const ZrSqliteStatement& m_statement;
};

TEST_F(ZrSqliteConnectionTest, CachedQueryServesNestedAndLaterRunsOfItsText) {
  for (const wchar_t* name : {L"1", L"2", L"3"}) insert(std::wstring(L"/") + name, L"ZrThing", name);
  const ZrSqliteStatement all(L"all", "SELECT data FROM ZrBase ORDER BY id;");
  const std::vector<std::wstring> names{L"1", L"2", L"3"};
  // A run inside a run of the same text steps a statement of its own: the
  // outer one is neither reset nor stepped by it.
  for (int round = 0; round < 2; ++round) {
    // The second round starts with whatever the first left behind in the cache, so a statement
    // that was not reset would show up here.
    NestingListener nesting(*m_conn, all);
    EXPECT_EQ(DBS_SUCCESS, m_conn->executeQuery(all, nesting));
    EXPECT_EQ(nesting.outer, names) << round;
    EXPECT_EQ(nesting.statuses, std::vector<ZrDatabaseStatus>(3, DBS_SUCCESS)) << round;
    EXPECT_EQ(nesting.innerCounts, std::vector<size_t>(3, 3u)) << round;
    EXPECT_EQ(nesting.errors, 0);
  }
  EXPECT_EQ(query(all), names);
  // More other texts than the cache holds push it out; it is prepared again.
  for (size_t n = 0; n <= ZrSqliteConnection::kCachedQueries; ++n) {
    const std::string sql =
        "SELECT data FROM ZrBase WHERE id > " + std::to_string(n % 3) + " ORDER BY id; -- " + std::to_string(n);
    EXPECT_EQ(query(ZrSqliteStatement(L"other", sql)).size(), 3 - n % 3) << sql;
  }
  EXPECT_EQ(query(all), names);
}

TEST_F(ZrSqliteConnectionTest, TransactionsCommitOrRollBackAndStayInvisibleUntilCommitted) {
  // A connection of its own is needed to see the committed state, because the writer sees its
  // uncommitted rows itself. In WAL mode the open write does not block this reader, so the answer
  // is not found, not busy.
  std::unique_ptr<ZrSqliteConnection> reader = open(L"read1");
  ZrDataBlock block;

  ASSERT_EQ(DBS_SUCCESS, m_conn->beginTransaction());
  insert(L"/gone", L"ZrThing", L"gone");
  EXPECT_EQ(DBS_NOT_FOUND, reader->getRecord(ZrPath(L"/gone"), block));
  ASSERT_EQ(DBS_SUCCESS, m_conn->rollbackTransaction());
  // Asked on the writing connection, which did see the row before the rollback.
  EXPECT_EQ(DBS_NOT_FOUND, m_conn->getRecord(ZrPath(L"/gone"), block));

  ASSERT_EQ(DBS_SUCCESS, m_conn->beginTransaction());
  insert(L"/kept", L"ZrThing", L"kept");
  EXPECT_EQ(DBS_NOT_FOUND, reader->getRecord(ZrPath(L"/kept"), block));
  ASSERT_EQ(DBS_SUCCESS, m_conn->commitTransaction());
  EXPECT_EQ(DBS_SUCCESS, reader->getRecord(ZrPath(L"/kept"), block));

  // Nothing open to commit.
  EXPECT_THROW((void)m_conn->commitTransaction(), ZrSqliteException);
}

TEST_F(ZrSqliteConnectionTest, ScriptsRunInOrderAndStopAtAFailure) {
  EXPECT_EQ(DBS_SUCCESS, m_conn->executeStatements("CREATE TABLE t1 (a INTEGER); CREATE TABLE t2 (b TEXT);\n"));
  EXPECT_THROW((void)m_conn->executeStatements("CREATE TABLE t3 (a INTEGER); CREATE TABLE t1 (a INTEGER); "
                                               "CREATE TABLE t4 (a INTEGER);"),
               ZrSqliteException);
  // The statement before the failing one ran; the one after it did not.
  CollectingListener listener;
  // The table t3 is empty, so no record comes back either way. What counts is whether the
  // statement can be prepared, which needs the table to exist.
  ZrSqliteStatement t3(L"t3", "SELECT data FROM ZrBase WHERE EXISTS (SELECT 1 FROM t3);");
  EXPECT_NO_THROW((void)m_conn->executeQuery(t3, listener));
  ZrSqliteStatement t4(L"t4", "SELECT data FROM ZrBase WHERE EXISTS (SELECT 1 FROM t4);");
  EXPECT_THROW((void)m_conn->executeQuery(t4, listener), ZrSqliteException);
}

// A writer that meets another connection's open write transaction waits
// kBusyWaitMillis per retry on the clock; the test moves the clock only
// once the writer sleeps.
TEST_F(ZrSqliteConnectionTest, BusyWriterRetriesThenGivesUpOrGetsThrough) {
  ZrManualClock clock;
  // Declared after the clock it installs, so the override ends before the clock is destroyed.
  const ZrClock::ScopedOverride useClock(clock);
  std::unique_ptr<ZrSqliteConnection> other = open(L"write2");
  ASSERT_EQ(DBS_SUCCESS, m_conn->beginTransaction());
  insert(L"/held", L"ZrThing", L"held");

  // The insert blocks in the busy wait, so it needs a thread of its own while this one moves the
  // clock. The path also serves as the record name, which is why allNames() shows /admitted with
  // its slash.
  auto write = [&](const wchar_t* path) {
    return std::async(std::launch::async, [&other, path] {
      int64_t id = -1;
      return other->insertBaseTable(packed(L"ZrThing", path), id, ZrPath(path));
    });
  };
  // A failed ASSERT returns from this lambda only, not from the test. Waiting for the sleeper
  // first matters: time moved before the writer sleeps would not end its wait.
  const auto waitAndAdvance = [&] {
    ASSERT_TRUE(clock.awaitWaiters(1, std::chrono::seconds(30)));
    clock.advance(std::chrono::milliseconds(ZrSqliteConnection::kBusyWaitMillis));
  };

  // Every retry is used up: busy becomes status 4, not an exception.
  auto refused = write(L"/refused");
  // The bound is inclusive: retries 0 to kMaxBusyRetries each sleep once, which makes
  // kMaxBusyRetries + 1 steps of the clock. The next callback gives up.
  for (int retry = 0; retry <= ZrSqliteConnection::kMaxBusyRetries; ++retry) waitAndAdvance();
  ASSERT_EQ(refused.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(DBS_FAILURE, refused.get());

  // The lock goes during the third wait: the write gets through.
  auto admitted = write(L"/admitted");
  waitAndAdvance();
  waitAndAdvance();
  // The third sleep must have begun before the commit, so that the lock was surely held through
  // the first two retries. Only then is the clock moved, and the retry after it finds the lock
  // gone.
  ASSERT_TRUE(clock.awaitWaiters(1, std::chrono::seconds(30)));
  ASSERT_EQ(DBS_SUCCESS, m_conn->commitTransaction());
  clock.advance(std::chrono::milliseconds(ZrSqliteConnection::kBusyWaitMillis));
  ASSERT_EQ(admitted.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(DBS_SUCCESS, admitted.get());
  // The refused write must have left no row behind.
  EXPECT_EQ(allNames(), (std::vector<std::wstring>{L"held", L"/admitted"}));
}

TEST(ZrSqliteBusyCallbackTest, GivesUpAfterTheLastRetry) {
  const std::wstring name = L"write1";
  // SQLite hands the callback an untyped pointer and the number of calls so far; the cast only
  // fits the name to that signature. Returning 0 tells SQLite to stop retrying and report busy.
  EXPECT_EQ(
      0, ZrSqliteConnection::busyCallback(const_cast<std::wstring*>(&name), ZrSqliteConnection::kMaxBusyRetries + 1));
  // Past the last retry a null name must be accepted as well.
  EXPECT_EQ(0, ZrSqliteConnection::busyCallback(nullptr, 1000));
}

}  // namespace
}  // namespace zrsqliteconnection_test

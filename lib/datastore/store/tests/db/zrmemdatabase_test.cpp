/*
 * Runs the shared database contract suite against the in-memory database, then tests what that
 * suite leaves to the back end: the order and limits of a query's walk, changes made from inside a
 * listener, use while closed, validation on reading, logging and the XML dump. Most tests store
 * records through the fixture's save() or saveGarbage(), build a query with queryUnder() and
 * compare the paths a listener collected, in delivery order. Garbage entries act as tripwires:
 * saving them succeeds, and a walk that reads one ends in DBS_DAMAGED. The dump tests reuse the
 * same fixture and add a temporary directory that lives for one test.
 */
#include "db/zrmemdatabase.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "db/zrdatabasecontract.h"
#include "db/zrxmlqueryresultwriter.h"
#include "dsobject/zrdatastoreobject.h"
#include "log/zrlog.h"
#include "logfile/zrfileappender.h"
#include "query/zrmembershipspec.h"
#include "test_support/zrcapturingappender.h"
#include "text/zrunicode.h"

namespace zrmemdatabase_test {
namespace {

struct ZrMemDatabaseFactory {
  // These values tell the contract suite which behaviour to expect, so they have to change
  // together with the database. closedUse and persistent, for instance, describe a store that
  // works without open() and keeps its records only in the object.
  static constexpr ZrDatabaseContractTraits kTraits{
      .closedUse = ZrDatabaseContractTraits::ClosedUse::kAccepted,
      .answersHasRecord = true,
      .truncateRemovesRecords = true,
      .isolatesTransactions = false,
      .persistent = false,
  };
  // Each call makes a new, empty database that is still closed; the caller owns it and decides
  // when to open it.
  std::unique_ptr<ZrDatabase> create() { return std::make_unique<ZrMemDatabase>(); }
};

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(Mem, ZrDatabaseContractTest, ZrMemDatabaseFactory);

namespace {

using zrdbcontract::CollectingListener;
using zrdbcontract::objectRecord;

// Gives each test its own open, empty database, so no records carry over from one test to the
// next.
class ZrMemDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This runs before every test in the same process, so registering the types must tolerate
    // being repeated.
    zrRegisterDatastoreObjectTypes();
    m_db.open();
  }

  // The path serves both as the key and as the path inside the record. The listeners report the
  // path inside the record, so expected lists hold only while the two agree. A failed ASSERT
  // leaves this helper, not the calling test.
  void save(const std::wstring& path, const std::wstring& name = L"n") {
    ASSERT_EQ(DBS_SUCCESS, m_db.saveRecord(ZrDsId(path), objectRecord(path, name), nullptr));
  }

  // Stores 16 bytes that do not form a record. saveRecord() takes the block without parsing it, so
  // the damage shows only when something reads the entry.
  void saveGarbage(const std::wstring& path) {
    const uint8_t garbage[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    ZrDataBlock block;
    block.assign(sizeof garbage, garbage);
    ASSERT_EQ(DBS_SUCCESS, m_db.saveRecord(ZrDsId(path), block, nullptr));
  }

  // The delivered paths in delivery order.
  std::vector<std::wstring> runInOrder(ZrQuery& query) {
    CollectingListener listener;
    // EXPECT is needed here because ASSERT cannot be used in a function that returns a value.
    // After a failure the caller still gets the paths delivered so far.
    EXPECT_EQ(DBS_SUCCESS, m_db.executeQuery(&query, &listener));
    return listener.paths;
  }

  // A query without any added test matches every record at or below the root.
  static std::unique_ptr<ZrQuery> queryUnder(const std::wstring& root) {
    auto query = std::make_unique<ZrQuery>(nullptr);
    query->setPath(ZrDsId(root));
    return query;
  }

  ZrMemDatabase m_db;
};

// /d/70/b begins with the text /d/7 but is no descendant of it, so a plain prefix comparison would
// deliver it wrongly. The separator '/' sorts before '0', which puts /d/7/a ahead of /d/70/b, and
// the walk has to end between the two.
TEST_F(ZrMemDatabaseTest, WalkCoversTheRootAndItsDescendantsOnly) {
  for (const wchar_t* path : {L"/d/7", L"/d/7/a", L"/d/70/b", L"/d/8/c"}) save(path);
  // Paths that do not parse as records would throw if the walk read them.
  saveGarbage(L"/d/70/x");
  // This one sorts before the root, the garbage under /d/70 after its descendants. Reading either
  // would break the DBS_SUCCESS that runInOrder() expects.
  saveGarbage(L"/d/6");
  const auto query = queryUnder(L"/d/7");
  EXPECT_EQ((std::vector<std::wstring>{L"/d/7", L"/d/7/a"}), runInOrder(*query));
}

// With a limit of 1 the walk has its answer after /zr/1/a and must end without touching the
// garbage at /zr/1/b. The same walk without a limit reaches it and fails, but the record delivered
// before the failure is not taken back.
TEST_F(ZrMemDatabaseTest, WalkStopsReadingOnceTheLimitIsReached) {
  save(L"/zr/1/a");
  saveGarbage(L"/zr/1/b");
  auto query = queryUnder(L"/zr/1");
  query->addTest(zrdbcontract::typeNamed(L"ZrDatastoreObject"), nullptr, /*resMax=*/1, /*resFirst=*/0);
  EXPECT_EQ((std::vector<std::wstring>{L"/zr/1/a"}), runInOrder(*query));

  auto unlimited = queryUnder(L"/zr/1");
  CollectingListener listener;
  EXPECT_EQ(DBS_DAMAGED, m_db.executeQuery(unlimited.get(), &listener)) << "the unlimited walk reads /zr/1/b";
  EXPECT_EQ((std::vector<std::wstring>{L"/zr/1/a"}), listener.paths);
}

// An ordered query cannot stop at the first matches of the walk: the lowest change id, 10, belongs
// to the last path, /zr/1/e. The matches have to be sorted before the limit or the page is
// applied.
TEST_F(ZrMemDatabaseTest, AnOrderedQueryDeliversItsFirstMatchesByTheOrderFieldThenByPath) {
  // Change ids fall as the paths rise; /zr/1/c and /zr/1/d share one.
  const std::vector<std::pair<std::wstring, int64_t>> stored = {
      {L"/zr/1/a", 40}, {L"/zr/1/b", 30}, {L"/zr/1/d", 20}, {L"/zr/1/c", 20}, {L"/zr/1/e", 10}};
  for (const auto& [path, clch] : stored) {
    ZrRecord record = objectRecord(path, L"n");
    // Overwrites the change id in the finished record, so the sort value is independent of the
    // path and of the order of saving.
    ZrDatastoreObject::writeClch(record, clch);
    ASSERT_EQ(DBS_SUCCESS, m_db.saveRecord(ZrDsId(path), record, nullptr));
  }
  struct Case {
    const char* name;
    bool ascending;
    uint32_t maxRes;
    int32_t resFirst;
    std::vector<std::wstring> expected;
  };
  const std::vector<Case> cases = {
      {"ascending, all", true, 0, 0, {L"/zr/1/e", L"/zr/1/c", L"/zr/1/d", L"/zr/1/b", L"/zr/1/a"}},
      {"ascending, max_res cuts inside the tie", true, 2, 0, {L"/zr/1/e", L"/zr/1/c"}},
      {"descending, max_res", false, 2, 0, {L"/zr/1/a", L"/zr/1/b"}},
      {"paging counts in that order", true, 0, 3, {L"/zr/1/b", L"/zr/1/a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto query = queryUnder(L"/zr/1");
    // The test's own limit is switched off, so any cut comes from setMaxRes(), where 0 means no
    // limit. A resFirst of 3 skips e, c and d in ascending order and leaves b and a.
    query->addTestSpec(zrdbcontract::typeNamed(L"ZrDatastoreObject"), nullptr, nullptr, "clch", c.ascending,
                       ZrQuery::kNoLimit, c.resFirst);
    query->setMaxRes(c.maxRes);
    EXPECT_EQ(c.expected, runInOrder(*query));
  }
}

// The comparison must not be that of std::wstring: with a 32-bit wchar_t it would place 0xFF5E
// before 0x1F600. As UTF-16 the first units compared are 0xD83D and 0xFF5E, so the surrogate pair
// comes first. The records are saved in a different order from the expected one.
TEST_F(ZrMemDatabaseTest, RecordsComeInUtf16Order) {
  // U+1F600 is a surrogate pair (0xD83D ...) and sorts before U+FF5E in
  // UTF-16, after it by code point.
  const std::wstring high = std::wstring(L"/zr/1/") + wchar_t(0x1F600);
  const std::wstring bmp = std::wstring(L"/zr/1/") + wchar_t(0xFF5E);
  save(bmp);
  save(high);
  save(L"/zr/1/z");
  const auto query = queryUnder(L"/zr/1");
  EXPECT_EQ((std::vector<std::wstring>{L"/zr/1/z", high, bmp}), runInOrder(*query));
}

// Calls back into the database from handleRecord on the query's thread.
class ReentrantListener : public ZrDatabaseListener {
 public:
  // Keeps only a reference, so the database has to outlive the listener.
  explicit ReentrantListener(ZrMemDatabase& db) : m_db(db) {}
  void handleRecord(ZrQuery* /*query*/, std::unique_ptr<ZrRecord> record) override {
    const std::wstring path = zrdbcontract::pathOf(*record);
    paths.push_back(path);
    // All changes happen while /zr/1/a is being delivered: one removes a record ahead, one adds a
    // record ahead, and the last removes the current record itself. A walk that held a
    // non-recursive lock during delivery would block here on its own thread.
    if (path == L"/zr/1/a") {
      removed = m_db.remove(ZrDsId(L"/zr/1/b"), nullptr);
      saved = m_db.saveRecord(ZrDsId(L"/zr/1/c"), objectRecord(L"/zr/1/c", L"added"), nullptr);
      EXPECT_EQ(DBS_SUCCESS, m_db.remove(ZrDsId(L"/zr/1/a"), nullptr));
    }
  }
  std::vector<std::wstring> paths;
  // Both start as failures, so a callback that never ran cannot pass for a success.
  ZrDatabaseStatus removed = DBS_FAILURE;
  ZrDatabaseStatus saved = DBS_FAILURE;

 private:
  ZrMemDatabase& m_db;
};

// The walk must find its next entry although the one it stands on has been removed, so its
// position cannot depend on that entry still being stored.
TEST_F(ZrMemDatabaseTest, ListenerMayChangeTheDatabaseDuringTheWalk) {
  save(L"/zr/1/a");
  save(L"/zr/1/b");
  save(L"/zr/1/d");
  const auto query = queryUnder(L"/zr/1");
  ReentrantListener listener(m_db);
  ASSERT_EQ(DBS_SUCCESS, m_db.executeQuery(query.get(), &listener));
  EXPECT_EQ(DBS_SUCCESS, listener.removed);
  EXPECT_EQ(DBS_SUCCESS, listener.saved);
  // The removed record is not delivered, the one added ahead of the walk is.
  EXPECT_EQ((std::vector<std::wstring>{L"/zr/1/a", L"/zr/1/c", L"/zr/1/d"}), listener.paths);
}

// This failure arrives as an exception instead of a status, and before the first delivery,
// although /zr/1/a lies under the query's root.
TEST_F(ZrMemDatabaseTest, RecursiveChildSpecWithoutTesterThrows) {
  save(L"/zr/1/a");
  auto query = queryUnder(L"/zr/1");
  query->addTestSpec(zrdbcontract::typeNamed(L"ZrDatastoreObject"), nullptr,
                     std::make_unique<ZrRecursiveChildSpec>(ZrDsId(L"/zr/1/v"), L"", false), std::string(), true,
                     ZrQuery::kNoLimit, 0);
  CollectingListener listener;
  EXPECT_THROW((void)m_db.executeQuery(query.get(), &listener), ZrQueryException);
  EXPECT_TRUE(listener.paths.empty());
  save(L"/zr/1/b");  // the mutex was released
}

// The counterpart of closedUse = kAccepted in the traits: saving, looking up and reading do not
// depend on isOpen.
TEST_F(ZrMemDatabaseTest, EveryOperationWorksWhileClosed) {
  m_db.close();
  save(L"/zr/1/a", L"closed");
  EXPECT_EQ(DBS_SUCCESS, m_db.hasRecord(ZrDsId(L"/zr/1/a"), nullptr));
  ZrRecord record;
  ASSERT_EQ(DBS_SUCCESS, m_db.getRecord(ZrDsId(L"/zr/1/a"), record, nullptr));
  EXPECT_EQ(L"closed", zrdbcontract::nameOf(record));
  // Closing a closed database keeps its records; opening does not clear them.
  m_db.close();
  m_db.open();
  EXPECT_EQ(DBS_SUCCESS, m_db.hasRecord(ZrDsId(L"/zr/1/a"), nullptr));
}

// Unlike close(), drop() loses the records of every root but leaves isOpen set.
TEST_F(ZrMemDatabaseTest, DropDiscardsRecordsAndKeepsTheDatabaseOpen) {
  save(L"/zr/1/a");
  save(L"/zr/2/b");
  EXPECT_EQ(DBS_SUCCESS, m_db.drop());
  EXPECT_TRUE(m_db.isOpen);
  EXPECT_EQ(DBS_NOT_FOUND, m_db.hasRecord(ZrDsId(L"/zr/1/a"), nullptr));
  EXPECT_EQ(DBS_NOT_FOUND, m_db.hasRecord(ZrDsId(L"/zr/2/b"), nullptr));
}

// Every read validates, whatever validateRecords says: a record damaged
// inside a block, where only full validation looks, is never handed out.
TEST_F(ZrMemDatabaseTest, RecordsAreValidatedWhateverValidateRecordsSays) {
  const std::vector<uint8_t> damaged =
      zrdbcontract::withBrokenToc(zrdbcontract::packedBytes(objectRecord(L"/zr/1/a", L"alpha")));
  ZrDataBlock block;
  block.assign(damaged.size(), damaged.data());
  ASSERT_EQ(DBS_SUCCESS, m_db.saveRecord(ZrDsId(L"/zr/1/a"), block, nullptr));

  // The outcome must be the same for both settings: DBS_DAMAGED from the direct read and from the
  // query, with nothing delivered.
  for (const bool validate : {false, true}) {
    SCOPED_TRACE(validate);
    m_db.validateRecords = validate;
    ZrRecord record;
    EXPECT_EQ(DBS_DAMAGED, m_db.getRecord(ZrDsId(L"/zr/1/a"), record, nullptr));
    const auto query = queryUnder(L"/zr/1");
    CollectingListener listener;
    EXPECT_EQ(DBS_DAMAGED, m_db.executeQuery(query.get(), &listener));
    EXPECT_TRUE(listener.paths.empty());
  }
}

TEST_F(ZrMemDatabaseTest, OperationsLogOnTheMemDatabaseLogger) {
  // The capture begins after SetUp() has opened the database, so the list starts with the save.
  // The comparison is exact: an operation that logged a second line, such as a truncate inside
  // drop, would fail it. Saving is logged under the name setRecord.
  zrtest::LogCapture capture(zrGetLogger(L"datastore.mem_database"), ZR_LOG_DEBUG2);
  save(L"/zr/1/a");
  ZrDataBlock block;
  EXPECT_EQ(DBS_SUCCESS, m_db.getRecord(ZrDsId(L"/zr/1/a"), block, nullptr));
  EXPECT_EQ(DBS_SUCCESS, m_db.hasRecord(ZrDsId(L"/zr/1/a"), nullptr));
  EXPECT_EQ(DBS_SUCCESS, m_db.remove(ZrDsId(L"/zr/1/a"), nullptr));
  m_db.createTxn();
  EXPECT_EQ(DBS_SUCCESS, m_db.truncate());
  EXPECT_EQ(DBS_SUCCESS, m_db.drop());
  m_db.close();
  EXPECT_EQ((std::vector<std::wstring>{L"setRecord: /zr/1/a", L"getRecord: /zr/1/a", L"hasRecord: /zr/1/a",
                                       L"remove: /zr/1/a", L"createTxn", L"truncate", L"drop", L"close"}),
            capture.messages());
}

TEST(ZrDatabaseTest, DefaultsOfTheInterface) {
  ZrMemDatabase db;
  EXPECT_FALSE(db.isOpen);
  EXPECT_FALSE(db.validateRecords);
  EXPECT_EQ(ZrDatabase::MODE_DEFAULT, db.mode);
  EXPECT_TRUE(db.enable_locks);
  EXPECT_FALSE(db.private_);
  EXPECT_EQ(0u, db.pagesize);
  EXPECT_FALSE(db.hasInternalLocking());
  // Starts away from 0 to show that the call clears the output even though it returns DBS_FAILURE.
  uint64_t changeId = 5;
  EXPECT_EQ(DBS_FAILURE, db.getBucketChangeId(9, changeId));
  EXPECT_EQ(0u, changeId);

  // Adding id 7 twice keeps both entries in indexIds, in call order, while indexFileNames holds
  // one name per id and the last one wins. The two can therefore differ in size.
  db.addIndex(7, L"index_ref_vector_membership.db");
  db.addIndex(6, L"index_fs_dn_parent.db");
  db.addIndex(7, L"renamed.db");
  EXPECT_EQ((std::vector<int32_t>{7, 6, 7}), db.indexIds);
  EXPECT_EQ((std::map<int32_t, std::wstring>{{6, L"index_fs_dn_parent.db"}, {7, L"renamed.db"}}), db.indexFileNames);
}

// The parameter is a plain number, and a value without a name comes back as its decimal digits.
TEST(ZrDatabaseStatusTest, Names) {
  EXPECT_EQ(L"DBS_SUCCESS", zrDatabaseStatusName(DBS_SUCCESS));
  EXPECT_EQ(L"DBS_INVALID_REQUEST", zrDatabaseStatusName(3));
  EXPECT_EQ(L"DBS_FAILURE", zrDatabaseStatusName(DBS_FAILURE));
  EXPECT_EQ(L"DBS_DAMAGED", zrDatabaseStatusName(5));
  EXPECT_EQ(L"17", zrDatabaseStatusName(17));
}

// ---- The XML dump ----

class ZrXmlDumpTest : public ZrMemDatabaseTest {
 protected:
  // This override hides the base version, so it must call it, or the database would stay closed
  // and the types might not be registered.
  void SetUp() override {
    ZrMemDatabaseTest::SetUp();
    // mkdtemp() replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/zrxmldump-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    m_dir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(m_dir); }

  std::wstring path(const char* name) const { return zr::utf8ToWide((m_dir / name).string()); }
  // Binary mode keeps line ends as written. A file that does not exist yields an empty string.
  std::string contents(const char* name) const {
    std::ifstream in(m_dir / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::filesystem::path m_dir;
};

// Without a query no walk takes place, so the stored record does not appear; the frame is written
// all the same.
TEST_F(ZrXmlDumpTest, NullQueryWritesTheFrameOnly) {
  save(L"/zr/1/a");
  dumpDatabaseToXml(path("dump.xml"), m_db, nullptr);
  EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dump>\n</dump>\n", contents("dump.xml"));
}

TEST_F(ZrXmlDumpTest, RecordsAreWrittenOneTabDeepInDeliveryOrder) {
  save(L"/zr/1/b", L"b<&>");
  save(L"/zr/1/a", L"a");
  save(L"/zr/2/c", L"c");
  const auto query = queryUnder(L"/zr/1");
  dumpDatabaseToXml(path("dump.xml"), m_db, query.get());

  std::wostringstream expected;
  expected << L"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dump>\n";
  for (const wchar_t* stored : {L"/zr/1/a", L"/zr/1/b"}) {
    ZrRecord record;
    ASSERT_EQ(DBS_SUCCESS, m_db.getRecord(ZrDsId(stored), record, nullptr));
    // The expected text comes from the record's own printXml() at depth 1, so the full comparison
    // covers frame, order and depth. The searches below pin the tab and the escaping independently
    // of printXml().
    record.printXml(expected, 1);
  }
  expected << L"</dump>\n";
  const std::string text = contents("dump.xml");
  EXPECT_EQ(zr::toNarrow(expected.str()), text);
  EXPECT_NE(std::string::npos, text.find("\n\t<record ")) << text;
  EXPECT_NE(std::string::npos, text.find("b&lt;&amp;&gt;")) << text;
  EXPECT_EQ(std::string::npos, text.find("/zr/2/c"));
}

// The parent directory is missing. The dump must return without throwing and must not create that
// directory.
TEST_F(ZrXmlDumpTest, UnwritablePathWritesNothing) {
  save(L"/zr/1/a");
  const auto query = queryUnder(L"/zr/1");
  dumpDatabaseToXml(path("missing/dump.xml"), m_db, query.get());
  EXPECT_FALSE(std::filesystem::exists(m_dir / "missing"));
}

TEST(ZrXmlQueryResultWriterTest, CountsEveryRecordItWrites) {
  zrRegisterDatastoreObjectTypes();
  char pattern[] = "/tmp/zrxmlwriter-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(pattern));
  const std::filesystem::path dir = pattern;
  {
    // The inner block destroys the writer and the appender before the file is read, so nothing
    // they still hold back can be missing from the text.
    ZrFileAppender appender(zr::utf8ToWide((dir / "out.xml").string()), 0, 0);
    ZrXmlQueryResultWriter writer(&appender);
    writer.handleRecord(nullptr, std::make_unique<ZrRecord>(objectRecord(L"/zr/1/a", L"a")));
    writer.handleRecord(nullptr, std::make_unique<ZrRecord>(objectRecord(L"/zr/1/b", L"b")));
    EXPECT_EQ(2, writer.count);
  }
  std::ifstream in(dir / "out.xml");
  // The extra parentheses keep this from being parsed as a function declaration.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The first record starts at offset 0: the writer adds no frame of its own, that is the work of
  // dumpDatabaseToXml().
  EXPECT_EQ(0u, text.find("\t<record ")) << text;
  // If the second path were missing, find() would return npos and this comparison would still
  // hold, so the next line checks for it separately.
  EXPECT_LT(text.find("/zr/1/a"), text.find("/zr/1/b")) << text;
  EXPECT_NE(std::string::npos, text.find("/zr/1/b")) << text;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zrmemdatabase_test

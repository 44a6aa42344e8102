/*
 * Tests how a client database is brought to the application's schema when it is opened: created as
 * SQLite, migrated from a Berkeley DB store, left alone or refused. Most tests are typed and run
 * once for the cache and once for the volume, with a kind class supplying the types, the expected
 * texts and the record helpers. A migration builds its copy beside the store under "_rev_1", moves
 * the old store to "_swap", moves the copy into place and then removes the old one, and the tests
 * check which of these names exist afterwards. Disk measures and the end of the process are
 * replaced through options, so refusals can be watched from inside the test. The last part kills a
 * child process during this work and checks that the next start completes it.
 */
#include "migration/zrclientdbschema.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include "bdb/zrbdbdatabase.h"
#include "db/zrdatabase.h"
#include "dsid/zrdsid.h"
#include "event/zrplatformeventlistener.h"
#include "log/zrlog.h"
#include "migration/zrclientcachedbschema.h"
#include "migration/zrclientcachemigration.h"
#include "migration/zrclientsqlitemigration.h"
#include "migration/zrclientvolumedbschema.h"
#include "migration/zrdbmigrationexception.h"
#include "migration/zrmigrationprogressevent.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "sqlite/zrsqlitedatabase.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrschemakilltrials.h"
#include "test_support/zrtempdir.h"
#include "text/zrunicode.h"
#include "util/zrpath.h"
#include "zrdatastoreobjecttypes.h"
#include "zrmigrationtestsupport.h"

namespace zrclientdbschema_test {
namespace {

using namespace zrmigrationtest;

constexpr int kRecords = 300;

using zrtest::pathExists;

// ---- The two databases, as the typed tests see them ----

struct CacheKind {
  using Schema = ZrClientCacheDbSchema;
  using Info = ZrClientCacheSchemaInfo;
  using Event = ZrClientCacheMigrationProgressEvent;
  // This text and those below are compared with log lines and exception messages as they stand, so
  // a change of wording in the schema classes has to be made here too.
  static constexpr const wchar_t* kLogger = L"cache.schema";
  static constexpr const wchar_t* kMigrator = L"cache migration";
  static constexpr const wchar_t* kAhead = L"Invalid DB schema: cache DB schema ahead of applications schema";
  static constexpr const wchar_t* kAheadLog = L"The older schema 2 ahead of the newer schema 1";
  // The number belongs to the measures used by the test for too little room: a size of 1000 needs
  // 3 * 1000 = 3000 bytes free.
  static constexpr const wchar_t* kRoomLog =
      L"Not enough free disk space left on the drive. Need at least 3000 to continue cache database migration.";
  // Ends before the size, which the test appends: with a measured size of 1000 the whole text ends
  // in "1000 Bytes."
  static constexpr const wchar_t* kFreeLog = L"Free Space = 9000 Bytes, Current cache DB Size = ";
  // By code 0, -1, -2, -3, -4, then another code (-9).
  static constexpr const wchar_t* kDiskErrors[] = {
      L"Failed to retrieve free space left on the drive before cache migration: Result Empty",
      L"Failed to allocate memory to compute free disk space before cache migration",
      L"Invalid result by statfs64() while computing free disk space",
      L"Cache db path is empty when compute size of Cache DB before cache migration",
      L"Error reading a file or directory entry using cross platform directory iterator",
      L"Error -9 while computing disk statistics before cache migration",
  };

  // The key a record has after the migration, built from its fields: record 5 is saved under
  // /old/5 and found under /main/zr/1/f5/!7_5.
  static std::wstring keyOf(int i) { return L"/main/zr/1/f" + std::to_wstring(i) + L"/!7_" + std::to_wstring(i); }
  static ZrRecord record(int i) {
    ZrRecord record;
    record.setObjectTypePath(ZrClientCacheMigration::kRecordType, false);
    ZrRecordAccess::setString(record, "cache_name", L"main", 0);
    // Written as text and not as a path, the form that older stores hold.
    ZrRecordAccess::setString(record, "group_path", L"/zr/1/f" + std::to_wstring(i), 0);
    ZrRecordAccess::setString(record, "group_key", L"!7_" + std::to_wstring(i), 0);
    ZrRecordAccess::setInt64(record, "file_size", i, 0);
    return record;
  }
  // Old stores kept the records under keys of their own.
  static void fill(ZrDatabase& db, int count) {
    for (int i = 0; i < count; ++i) {
      ASSERT_EQ(DBS_SUCCESS, db.saveRecord(ZrPath(L"/old/" + std::to_wstring(i)), record(i), nullptr));
    }
  }
  // Searches under the rebuilt key, so a record copied under its old key counts as missing. The
  // file size equals the record's number, which also exposes a record stored under the key of
  // another; the initial -1 matches no number.
  static bool whole(ZrDatabase& db, int i) {
    ZrRecord got;
    int64_t size = -1;
    return db.getRecord(ZrPath(keyOf(i)), got, nullptr) == DBS_SUCCESS &&
           ZrRecordAccess::getInt64(got, "file_size", size) == ZrRecordAccess::kFound && size == i;
  }
  // The two schema classes open SQLite with different argument lists; this wrapper gives the typed
  // tests one call for both.
  static std::unique_ptr<ZrDatabase> openSqlite(Schema& schema, const ZrPath& path) { return schema.openSqlite(path); }
};

// Must offer the same names as CacheKind, because the typed tests reach everything through their
// type parameter.
struct VolumeKind {
  using Schema = ZrClientVolumeDbSchema;
  using Info = ZrClientVolumeSchemaInfo;
  using Event = ZrClientVolumeMigrationProgressEvent;
  static constexpr const wchar_t* kLogger = L"volume.schema";
  static constexpr const wchar_t* kMigrator = L"Sqlite Volume Migration";
  static constexpr const wchar_t* kAhead = L"Invalid DB schema: Volume DB schema ahead of applications schema";
  static constexpr const wchar_t* kAheadLog = L"Volume DB schema 2 ahead of application schema 1";
  static constexpr const wchar_t* kRoomLog =
      L"Not enough free disk space left on the drive. Need at least 3000 to continue database migration.";
  static constexpr const wchar_t* kFreeLog = L"Free Space = 9000 Bytes, Current Vol DB Size = ";
  static constexpr const wchar_t* kDiskErrors[] = {
      L"Failed to retrieve free space left on the drive before volume migration: Result Empty",
      L"Failed to allocate memory to compute free disk space before volume migration",
      L"Invalid result iby statfs64() while computing free disk space",
      L"Volume path is empty when compute size of Volume DB before volume migration",
      L"Error reading a file or directory entry using cross platform directory iterator",
      L"Error -9 while computing disk statistics before volume migration",
  };

  static void fill(ZrDatabase& db, int count) { fillVolume(db, count); }
  // Volume records keep their key through the migration, so the path used for saving is also the
  // one searched; the name in "dn" ties the content to the record's number.
  static bool whole(ZrDatabase& db, int i) {
    ZrRecord got;
    return db.getRecord(ZrDsId(pathOf(i)), got, nullptr) == DBS_SUCCESS && stringField(got, "dn") == nameOf(i);
  }
  static std::unique_ptr<ZrDatabase> openSqlite(Schema& schema, const ZrPath& path) {
    return schema.openSqlite(path, false);
  }
};

// Counts the failure events of one kind as they are posted.
template <class Event>
class FailureCounter : public ZrPlatformEventListener {
 public:
  explicit FailureCounter(ZrTaskManager* manager) : ZrPlatformEventListener(manager) { startListening(); }
  // Listening stops here, while this class's accepts can still be called, and not later in the
  // base class's destructor.
  ~FailureCounter() override { stopListening(); }
  // Counting happens while the event is offered, not when it is handled, so the tests can read the
  // count right after initDb without waiting for the pool. Returning false declines the event,
  // which leaves handle with nothing to do.
  bool accepts(ZrPlatformEvent* event) override {
    const auto* progress = dynamic_cast<Event*>(event);
    if (progress != nullptr && progress->getState() == zrmigration::kFailed) ++failures;
    return false;
  }
  void handle(ZrPlatformEvent*) override {}
  std::atomic<int> failures{0};
};

// Fixture shared by both kinds. Its helpers build a store in a given state and close it again, so
// that initDb opens it from disk as a new start of the application would.
template <class Kind>
class ZrClientDbSchemaTest : public ::testing::Test {
 protected:
  using Schema = typename Kind::Schema;
  using Info = typename Kind::Info;

  static void SetUpTestSuite() { zrRegisterDatastoreObjectTypes(); }
  void SetUp() override { m_pool.start(); }
  void TearDown() override { m_pool.stop(); }

  // The same place as dbPath, as a narrow string for file checks. A Berkeley DB store is a
  // directory of this name with default_db.bdb inside.
  std::string dbDir() const { return m_dir.path("client.db"); }
  ZrPath dbPath() const { return ZrPath(m_dir.wpath("client.db")); }

  // A Berkeley DB store of kRecords old records at directory, with a schema
  // record of the revision unless it is negative.
  void makeBdbStore(const std::string& directory, int revision) {
    // Any directory may be given, because the swap tests put an old store at the "_swap" name and
    // not at dbPath.
    auto db = bdbSource(directory);
    db->open();
    Kind::fill(*db, kRecords);
    if (revision >= 0) {
      Info info;
      info.setRevision(revision);
      Schema(ZrClientDbSchema::Options{}).saveSchemaInfo(info, *db);
    }
    db->close();
  }
  // A SQLite store of the kind at dbPath with a schema record of revision.
  void makeSqliteStore(int revision) {
    Schema schema;
    auto db = Kind::openSqlite(schema, dbPath());
    Info info;
    info.setRevision(revision);
    schema.saveSchemaInfo(info, *db);
    db->close();
  }

  // The store initDb returned is SQLite at revision 1 with every record
  // whole, and nothing is left beside dbPath.
  void expectMigrated(Schema& schema, ZrDatabase& db, int records) {
    // The class of the returned object tells which engine is behind it, since initDb hands out the
    // common base type.
    EXPECT_NE(nullptr, dynamic_cast<ZrSqliteDatabase*>(&db));
    EXPECT_EQ(1, schema.getSchemaInfo(db)->getRevision());
    int broken = 0;
    // Counts the damaged records and compares once, so a broken migration gives one failure and
    // not one for each of the 300 records.
    for (int i = 0; i < records; ++i) broken += Kind::whole(db, i) ? 0 : 1;
    EXPECT_EQ(0, broken);
    EXPECT_FALSE(pathExists(dbDir() + "_swap"));
    EXPECT_FALSE(pathExists(dbDir() + "_rev_1"));
  }

  // Options whose disk measures are fixed and whose process end is counted.
  ZrClientDbSchema::Options measured(int64_t freeSpace, int64_t size) {
    // Measures are passed as numbers: free space first, then the size of the database. Zero and
    // negative values stand for failed measurements and lead to the texts in kDiskErrors.
    ZrClientDbSchema::Options options;
    options.freeSpace = [freeSpace](const std::wstring&) { return freeSpace; };
    options.directorySize = [size](const std::wstring&) { return size; };
    // Only notes the code and returns, so initDb goes on after the point where the process would
    // have ended; the tests then see it throw. The lambda holds this, so a schema made from these
    // options must not outlive the fixture.
    options.endProcess = [this](int code) { m_exitCodes.push_back(code); };
    return options;
  }

  // Members are destroyed in reverse order: the pool and the directory are gone before this scope
  // ends.
  zrtest::ScopedBdbMvccLeak m_leak;
  zrtest::TempDir m_dir;
  ZrThreadTaskManager m_pool{L"DbSchemaTestPool"};
  std::vector<int> m_exitCodes;
};

using Kinds = ::testing::Types<CacheKind, VolumeKind>;
// Gives the typed tests readable names, such as ZrClientDbSchemaTest/Cache, in place of the index
// that GoogleTest would use.
class KindNames {
 public:
  template <class T>
  static std::string GetName(int) {
    return std::is_same_v<T, CacheKind> ? "Cache" : "Volume";
  }
};
TYPED_TEST_SUITE(ZrClientDbSchemaTest, Kinds, KindNames);

TYPED_TEST(ZrClientDbSchemaTest, NewStoreIsSqliteWithItsSchemaRecordAndNoMigration) {
  using Kind = TypeParam;
  // The capture has to include debug levels, because the test also asserts that a line is absent,
  // and a line below the captured level would be absent anyway.
  zrtest::LogCapture capture(zrGetLogger(Kind::kLogger), ZR_LOG_DEBUG2);
  typename Kind::Schema schema;
  auto current = Kind::Info::current();
  std::unique_ptr<ZrDatabase> db = schema.initDb(this->dbPath(), *current);

  ASSERT_NE(nullptr, dynamic_cast<ZrSqliteDatabase*>(db.get()));
  EXPECT_TRUE(db->isOpen);
  EXPECT_FALSE(db->reportIndexProgress);
  EXPECT_EQ(1, schema.getSchemaInfo(*db)->getRevision());
  EXPECT_TRUE(zrtest::anyLineContains(capture.lines(), L"Creating new DB with current schema"));
  EXPECT_FALSE(zrtest::anyLineContains(capture.lines(), L"Performing migration"));
  // Even a new store is first built under this name and then moved, so its absence shows that the
  // move was completed.
  EXPECT_FALSE(pathExists(this->dbDir() + "_rev_1"));
  db.reset();

  // The next start finds it current.
  capture.clear();
  // The first database object was released before this call, so the store is opened again from
  // disk. The capture was cleared so that only lines of this second start are searched.
  db = schema.initDb(this->dbPath(), *current);
  EXPECT_EQ(1, schema.getSchemaInfo(*db)->getRevision());
  EXPECT_FALSE(zrtest::anyLineContains(capture.lines(), L"Performing migration"));
}

TYPED_TEST(ZrClientDbSchemaTest, BdbStoreWithoutSchemaRecordIsMigratedToSqlite) {
  using Kind = TypeParam;
  // A negative revision leaves out the schema record, as in a store from before such records
  // existed.
  this->makeBdbStore(this->dbDir(), -1);
  FailureCounter<typename Kind::Event> failures(&this->m_pool);
  zrtest::LogCapture capture(zrGetLogger(Kind::kLogger), ZR_LOG_DEBUG2);
  // Plenty of room: 9000 bytes are free and 3 * 1000 = 3000 are needed.
  typename Kind::Schema schema(this->measured(9000, 1000));
  auto current = Kind::Info::current();
  std::unique_ptr<ZrDatabase> db = schema.initDb(this->dbPath(), *current);

  this->expectMigrated(schema, *db, kRecords);
  // The Berkeley DB file went away with the old directory; the name dbPath now belongs to the
  // SQLite store.
  EXPECT_FALSE(pathExists(this->dbDir() + "/default_db.bdb"));
  const std::vector<std::wstring>& lines = capture.lines();
  EXPECT_TRUE(zrtest::anyLineContains(
      lines, std::wstring(L"Performing migration to revision 1 with migrator ") + Kind::kMigrator));
  EXPECT_TRUE(zrtest::anyLineContains(lines, std::wstring(Kind::kFreeLog) + L"1000 Bytes."));
  EXPECT_TRUE(zrtest::anyLineContains(
      lines, L"swapping db at " + this->dbPath().getPath() + L" with db at " + this->dbPath().getPath() + L"_rev_1"));
  EXPECT_EQ(0, failures.failures.load());
  EXPECT_TRUE(this->m_exitCodes.empty());
}

TYPED_TEST(ZrClientDbSchemaTest, SchemaAheadOfTheApplicationIsRefused) {
  using Kind = TypeParam;
  // Revision 2 is one above the application's revision 1, so there is no migration that could lead
  // from the store to the application.
  this->makeSqliteStore(2);
  FailureCounter<typename Kind::Event> failures(&this->m_pool);
  zrtest::LogCapture capture(zrGetLogger(Kind::kLogger), ZR_LOG_ERROR);
  typename Kind::Schema schema;
  auto current = Kind::Info::current();
  std::wstring message = L"<nothing thrown>";
  try {
    schema.initDb(this->dbPath(), *current);
  } catch (const ZrDbMigrationException& e) {
    message = e.message();
  }
  EXPECT_EQ(Kind::kAhead, message);
  EXPECT_TRUE(zrtest::anyLineContains(capture.lines(), Kind::kAheadLog));
  EXPECT_TRUE(zrtest::anyLineContains(capture.lines(), L"initDb failed with exception ZrDbMigrationException"));
  EXPECT_EQ(1, failures.failures.load());

  // At start-up it stops the process with failure and a clear line.
  zrtest::LogCapture critical(zrGetLogger(Kind::kLogger), ZR_LOG_CRITICAL);
  // The room is far above the 3000 bytes needed, so the exit code recorded below comes from the
  // refused schema and not from the disk check.
  typename Kind::Schema stopping(this->measured(1'000'000, 1000));
  // Unlike initDb, which lets the exception out, this call catches it, ends the process and, as
  // the replaced end returns here, yields null.
  EXPECT_EQ(nullptr, stopping.initDbOrStop(this->dbPath(), *current));
  EXPECT_EQ(std::vector<int>{ZrClientDbSchema::kStopExitCode}, this->m_exitCodes);
  EXPECT_TRUE(zrtest::anyLineContains(critical.lines(), L"to the application's schema (ZrDbMigrationException"));
  // One failure event from each of the two attempts; the listener has been counting since before
  // the first.
  EXPECT_EQ(2, failures.failures.load());
}

TYPED_TEST(ZrClientDbSchemaTest, SwapCutShortIsFinishedAtTheNextStart) {
  using Kind = TypeParam;
  auto current = Kind::Info::current();
  // Cut between its two moves: only the old store, at the swap path, and a
  // copy that is discarded.
  this->makeBdbStore(this->dbDir() + "_swap", -1);
  // The partial copy is a directory with a foreign file in it. It must be thrown away and built
  // anew from the restored store, not continued.
  ASSERT_EQ(0, ::mkdir((this->dbDir() + "_rev_1").c_str(), 0700));
  zrtest::writeFile(this->dbDir() + "_rev_1/partial", "x");
  zrtest::LogCapture capture(zrGetLogger(Kind::kLogger), ZR_LOG_INFO);
  {
    // The inner scope closes the migrated store before another old store is placed beside it.
    typename Kind::Schema schema;
    std::unique_ptr<ZrDatabase> db = schema.initDb(this->dbPath(), *current);
    this->expectMigrated(schema, *db, kRecords);
  }
  EXPECT_TRUE(zrtest::anyLineContains(
      capture.lines(), L"found intermediate file at " + this->dbPath().getPath() + L"_swap - restoring"));
  EXPECT_TRUE(zrtest::anyLineContains(capture.lines(), L"initMigrationDstPath: unlinking files at "));

  // Cut before its last removal: the new store is in place, the old one
  // left over.
  this->makeBdbStore(this->dbDir() + "_swap", -1);
  // Now both names exist: dbPath holds the finished SQLite store and "_swap" the old one.
  // Restoring the old store here would undo the swap, so the start has to keep dbPath and only
  // remove the leftover.
  typename Kind::Schema schema;
  std::unique_ptr<ZrDatabase> db = schema.initDb(this->dbPath(), *current);
  this->expectMigrated(schema, *db, kRecords);
}

TYPED_TEST(ZrClientDbSchemaTest, TooLittleRoomStopsTheProcessWithFailure) {
  using Kind = TypeParam;
  this->makeBdbStore(this->dbDir(), -1);
  FailureCounter<typename Kind::Event> failures(&this->m_pool);
  zrtest::LogCapture capture(zrGetLogger(Kind::kLogger), ZR_LOG_ERROR);
  // 2500 bytes free are less than the 3 * 1000 = 3000 needed.
  typename Kind::Schema schema(this->measured(2500, 1000));
  auto current = Kind::Info::current();
  // The replaced process end returns, so the exception is what keeps initDb from migrating without
  // enough room.
  EXPECT_THROW(schema.initDb(this->dbPath(), *current), ZrDbMigrationException);

  EXPECT_EQ(std::vector<int>{ZrClientDbSchema::kStopExitCode}, this->m_exitCodes);
  EXPECT_NE(0, ZrClientDbSchema::kStopExitCode);
  EXPECT_TRUE(zrtest::anyLineContains(capture.lines(), Kind::kRoomLog));
  // Nothing was touched.
  EXPECT_TRUE(pathExists(this->dbDir() + "/default_db.bdb"));
  // The check runs before the copy is begun, so there is no partial copy to clean up.
  EXPECT_FALSE(pathExists(this->dbDir() + "_rev_1"));
  EXPECT_EQ(1, failures.failures.load());

  // Exactly three times the size is enough.
  this->m_exitCodes.clear();
  // The limit is inclusive: 3000 free against 3 * 1000 needed passes. The same old store is used
  // again, which also shows that the refused start left it usable.
  typename Kind::Schema roomy(this->measured(3000, 1000));
  std::unique_ptr<ZrDatabase> db = roomy.initDb(this->dbPath(), *current);
  this->expectMigrated(roomy, *db, kRecords);
  EXPECT_TRUE(this->m_exitCodes.empty());
}

TYPED_TEST(ZrClientDbSchemaTest, FailedDiskMeasurementStopsTheProcessWithItsError) {
  using Kind = TypeParam;
  struct Case {
    int64_t freeSpace;
    int64_t size;
    int message;  // index into Kind::kDiskErrors
  };
  // Codes -1 to -4 select the messages 1 to 4, another negative code such as -9 selects message 5,
  // and zero from either measure selects message 0. In each row only one measure is bad, so it is
  // clear which one caused the message.
  const Case cases[] = {{0, 1000, 0},
                        {-1, 1000, 1},
                        {-2, 1000, 2},
                        {9000, -3, 3},
                        {9000, -4, 4},
                        {9000, -9, 5},
                        // An empty database directory is no database to migrate.
                        {9000, 0, 0}};
  // One store serves all the cases. Each start has to leave it as it was, or the next case would
  // find nothing to migrate and never reach the measurement.
  this->makeBdbStore(this->dbDir(), -1);
  auto current = Kind::Info::current();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.freeSpace) + " " + std::to_string(c.size));
    this->m_exitCodes.clear();
    zrtest::LogCapture capture(zrGetLogger(Kind::kLogger), ZR_LOG_ERROR);
    typename Kind::Schema schema(this->measured(c.freeSpace, c.size));
    EXPECT_THROW(schema.initDb(this->dbPath(), *current), ZrDbMigrationException);
    EXPECT_EQ(std::vector<int>{ZrClientDbSchema::kStopExitCode}, this->m_exitCodes);
    EXPECT_TRUE(zrtest::anyLineContains(capture.lines(), Kind::kDiskErrors[c.message]));
  }
  EXPECT_TRUE(pathExists(this->dbDir() + "/default_db.bdb"));

  // A store at the current revision is not measured for anything.
  this->m_exitCodes.clear();
  {
    // Migrates the store with good measures, so that the start after it finds revision 1.
    typename Kind::Schema schema(this->measured(9000, 1000));
    std::unique_ptr<ZrDatabase> db = schema.initDb(this->dbPath(), *current);
  }
  // Both measures would stop a migration, so a start that succeeds shows that neither was acted
  // on.
  typename Kind::Schema schema(this->measured(-2, -4));
  std::unique_ptr<ZrDatabase> db = schema.initDb(this->dbPath(), *current);
  EXPECT_EQ(1, schema.getSchemaInfo(*db)->getRevision());
  EXPECT_TRUE(this->m_exitCodes.empty());
}

// ---- What the two databases do differently ----

class ZrClientDbSchemaKindsTest : public ZrClientDbSchemaTest<CacheKind> {};

TEST_F(ZrClientDbSchemaKindsTest, CacheBdbStoreAtTheCurrentRevisionIsMigratedAgain) {
  // The revision alone does not decide for the cache: it already equals the application's, but the
  // store is still Berkeley DB, and that is enough to migrate it.
  makeBdbStore(dbDir(), 1);
  zrtest::LogCapture capture(zrGetLogger(L"cache.schema"), ZR_LOG_INFO);
  ZrClientCacheDbSchema schema(measured(9000, 1000));
  auto current = ZrClientCacheSchemaInfo::current();
  std::unique_ptr<ZrDatabase> db = schema.initDb(dbPath(), *current);
  expectMigrated(schema, *db, kRecords);
  EXPECT_TRUE(
      zrtest::anyLineContains(capture.lines(), L"Performing migration to revision 1 with migrator cache migration"));
  EXPECT_TRUE(zrtest::anyLineContains(capture.lines(), L"cash db Schema 1 up to date"));
}

TEST_F(ZrClientDbSchemaKindsTest, VolumeBdbStoreAtTheCurrentRevisionStaysWithItsTenIndexes) {
  {
    // Written out here because the fixture is the one for the cache kind, whose makeBdbStore would
    // fill in cache records.
    auto db = bdbSource(dbDir());
    db->open();
    fillVolume(*db, kRecords);
    ZrClientVolumeSchemaInfo info;
    info.setRevision(1);
    ZrClientVolumeDbSchema().saveSchemaInfo(info, *db);
    db->close();
  }
  zrtest::LogCapture capture(zrGetLogger(L"volume.schema"), ZR_LOG_DEBUG2);
  ZrClientVolumeDbSchema schema(measured(9000, 1000));
  auto current = ZrClientVolumeSchemaInfo::current();
  // In contrast to the cache, the volume stays on Berkeley DB when its revision is current,
  // although the measures would allow a migration.
  std::unique_ptr<ZrDatabase> db = schema.initDb(dbPath(), *current);

  auto* bdb = dynamic_cast<ZrBdbDatabase*>(db.get());
  ASSERT_NE(nullptr, bdb);
  EXPECT_TRUE(db->reportIndexProgress);
  // The comparison includes the order, so the ids have to be listed as the schema adds them, which
  // is not by number.
  const std::vector<int32_t> ids = {7, 6, 5, 11, 12, 10, 3, 4, 15, 2};
  EXPECT_EQ(ids, db->indexIds);
  // Each index has a file of its own in the store's directory; the files are looked up by the
  // names in the schema's own table.
  for (const auto& index : ZrClientVolumeDbSchema::kBdbIndexes) {
    EXPECT_TRUE(pathExists(dbDir() + "/" + zr::toSystemPath(index.fileName))) << zr::toSystemPath(index.fileName);
  }
  // The last record stands for the rest: the store was opened and not copied.
  EXPECT_TRUE(VolumeKind::whole(*db, kRecords - 1));
  EXPECT_FALSE(zrtest::anyLineContains(capture.lines(), L"Performing migration"));
  EXPECT_TRUE(zrtest::anyLineContains(capture.lines(), L"volume db Schema 1 up to date, sqliteMigrate = 1"));
}

// Records how the volume schema opens its SQLite stores.
class WatchedVolumeSchema : public ZrClientVolumeDbSchema {
 public:
  using ZrClientVolumeDbSchema::ZrClientVolumeDbSchema;
  std::vector<std::pair<std::wstring, bool>> opened;

 protected:
  // Lets the base class open the store and notes the flag at once, before the caller could change
  // it.
  std::unique_ptr<ZrDatabase> openSqliteStore(const ZrPath& path, Purpose purpose) override {
    std::unique_ptr<ZrDatabase> db = ZrClientVolumeDbSchema::openSqliteStore(path, purpose);
    opened.emplace_back(path.getPath(), db->reportIndexProgress);
    return db;
  }
};

TEST_F(ZrClientDbSchemaKindsTest, VolumeReportsIndexProgressForStoresThatHoldRecords) {
  auto current = ZrClientVolumeSchemaInfo::current();
  const std::wstring path = dbPath().getPath();
  {
    auto db = bdbSource(dbDir());
    db->open();
    fillVolume(*db, kRecords);
    db->close();
  }
  WatchedVolumeSchema migrating(measured(9000, 1000));
  migrating.initDb(dbPath(), *current);
  using Opened = std::vector<std::pair<std::wstring, bool>>;
  // Two stores are opened: the copy being filled, and the same store again under its final name
  // after the swap. Both report, because there are records to index.
  EXPECT_EQ((Opened{{path + L"_rev_1", true}, {path, true}}), migrating.opened);

  // The database returned by the migration was not kept, so it is already released when its
  // directory is removed.
  std::filesystem::remove_all(dbDir());
  WatchedVolumeSchema creating;
  creating.initDb(dbPath(), *current);
  // The path is the same as for a migration, first "_rev_1" and then the final name, but with no
  // records to index neither store reports progress.
  EXPECT_EQ((Opened{{path + L"_rev_1", false}, {path, false}}), creating.opened);
}

// Compares the application's schema description, which has revision 1 and one migration, with a
// default-made one, which has revision 0 and none, and takes the first through a record and back.
TEST(ZrClientSchemaInfoTest, CurrentSchemasAndTheirRecords) {
  zrRegisterDatastoreObjectTypes();
  struct Case {
    std::unique_ptr<ZrClientSchemaInfo> current;
    std::unique_ptr<ZrClientSchemaInfo> fresh;
    const wchar_t* migrator;
  };
  Case cases[] = {
      {ZrClientCacheSchemaInfo::current(), std::make_unique<ZrClientCacheSchemaInfo>(), L"cache migration"},
      {ZrClientVolumeSchemaInfo::current(), std::make_unique<ZrClientVolumeSchemaInfo>(), L"Sqlite Volume Migration"},
  };
  for (Case& c : cases) {
    // The trace takes a narrow string; toSystemPath serves here only to convert the wide name.
    SCOPED_TRACE(zr::toSystemPath(c.migrator));
    EXPECT_EQ(1, c.current->getRevision());
    ASSERT_EQ(1u, c.current->migrations().size());
    EXPECT_EQ(c.migrator, c.current->migrations()[0]->getName());
    EXPECT_EQ(L"/zr/1/schema_info", c.current->getDsId().getPath());
    EXPECT_EQ(0, c.fresh->getRevision());
    EXPECT_TRUE(c.fresh->migrations().empty());

    ZrRecord record;
    c.current->save(record);
    int32_t revision = -1;
    EXPECT_EQ(ZrRecordAccess::kFound, ZrRecordAccess::getSignedInt32(record, "revision", revision));
    EXPECT_EQ(1, revision);
    EXPECT_EQ(12u, ZrDatastoreObject::readFlags(record));
    // Registered: the record comes back as an object of its own class.
    std::unique_ptr<ZrDatastoreObject> loaded = ZrDatastoreObject::createFromRecord(&record);
    ASSERT_NE(nullptr, loaded);
    const ZrDatastoreObject& fresh = *c.fresh;
    const ZrDatastoreObject& back = *loaded;
    // typeid on a reference to a polymorphic base gives the class of the object itself, so a
    // record that came back as a plain ZrDatastoreObject would fail here.
    EXPECT_EQ(typeid(fresh), typeid(back));
    EXPECT_EQ(1, static_cast<ZrClientSchemaInfo&>(*loaded).getRevision());
    // Printed as its revision.
    std::wostringstream printed;
    printed << *c.current;
    EXPECT_EQ(L"1", printed.str());
  }
}

TEST(ZrClientDbSchemaDeathTest, TooLittleRoomEndsTheProcessWithExitCodeOne) {
  // In this style GoogleTest runs the test binary again for the child rather than only forking,
  // which suits a process that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  zrRegisterDatastoreObjectTypes();
  zrtest::ScopedBdbMvccLeak leak;
  zrtest::TempDir dir;
  {
    auto db = bdbSource(dir.path("lvol.db"));
    db->open();
    fillVolume(*db, 10);
    db->close();
  }
  ZrClientDbSchema::Options options;
  // Only the free space is replaced. The size is measured from the real store, which is far larger
  // than 10 bytes, and the process end is the real one, so a child is needed.
  options.freeSpace = [](const std::wstring&) { return int64_t(10); };
  ZrClientVolumeDbSchema schema(options);
  auto current = ZrClientVolumeSchemaInfo::current();
  // The pattern is matched against what the child writes to stderr, so the message has to appear
  // there and not only in a log.
  EXPECT_EXIT(schema.initDb(ZrPath(dir.wpath("lvol.db")), *current), testing::ExitedWithCode(1),
              "Not enough free disk space left on the drive");
}

// ---- Kill trials: a child runs initDb on an old Berkeley DB volume store
// and dies by SIGKILL at one point; a fresh initDb then ends with a whole
// store. ZR_SCHEMA_KILL_TRIALS asks for more trials (scripts/
// migration-trials.sh runs 100), ZR_SCHEMA_KILL_RECORDS for a larger store.

constexpr char kTrialVariable[] = "ZR_SCHEMA_KILL_TRIAL";
// Differs from kTrialVariable only in the final S: this one holds the number of trials for the
// parent, the other one hands a single trial to the child.
constexpr char kTrialCountVariable[] = "ZR_SCHEMA_KILL_TRIALS";
constexpr char kTrialRecordsVariable[] = "ZR_SCHEMA_KILL_RECORDS";
constexpr int kDefaultTrialRecords = 500;
// The client volume takes one migration, to revision 1.
constexpr int kMigrations = 1;

// The template store and the expected count both come from here, so they agree when the
// environment asks for a larger store.
int trialRecords() { return zrtest::envNumber(kTrialRecordsVariable, kDefaultTrialRecords); }

// The parent test plans a trial, prepares a directory and starts this binary again for the
// disabled test, which is killed on the way; the parent then opens what is left.
class ZrClientDbSchemaKillTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    zrRegisterDatastoreObjectTypes();
    s_template = new zrtest::TempDir();
  }
  static void TearDownTestSuite() {
    delete s_template;
    s_template = nullptr;
  }

  // The old store every trial starts from, with its index files built.
  static std::string templateStore() {
    // Built at the first call and then only copied, so no trial works on the template itself.
    const std::string store = s_template->path("lvol.db");
    if (!pathExists(store)) {
      zrtest::ScopedBdbMvccLeak leak;
      auto db = bdbSource(store);
      db->open();
      fillVolume(*db, trialRecords());
      db->close();
      // The store was filled without the schema's indexes; opening it once through the schema adds
      // them. It is closed again before anyone copies its files.
      ZrClientVolumeDbSchema().openBdb(ZrPath(zr::fromNarrow(store)))->close();
    }
    return store;
  }

  static zrtest::TempDir* s_template;
};

zrtest::TempDir* ZrClientDbSchemaKillTest::s_template = nullptr;

// Runs in the child of KilledAnywhereLeavesOneWholeStore.
TEST_F(ZrClientDbSchemaKillTest, DISABLED_TrialChild) {
  std::string dir;
  zrtest::KillTrial trial;
  // The trial and its directory come from the environment. Without them, as when disabled tests
  // are run by hand, there is nothing to do and the test is skipped.
  if (!zrtest::KillTrial::read(kTrialVariable, dir, trial)) GTEST_SKIP();
  zrRegisterDatastoreObjectTypes();
  auto current = ZrClientVolumeSchemaInfo::current();
  ZrClientDbSchema::Options options;
  // Called by initDb at its named points; the trial decides at which of them the process dies.
  options.atPoint = trial.killAtPoint();
  // Dying in the middle of the copy needs a hook inside the migration. The first entry can be
  // exchanged because initDb takes its migrations from the schema description it is given.
  if (trial.kind == zrtest::KillTrial::Kind::kAfterRecords) {
    // Migrates like the application's migration, and dies after a number
    // of records.
    current->migrations()[0] = std::make_unique<zrtest::KillingMigration<ZrClientSqliteMigration>>(trial.argument);
  }
  ZrClientVolumeDbSchema schema(options);
  schema.initDb(ZrPath(zr::fromNarrow(dir + "/lvol.db")), *current);
  // Leaves at once without running destructors. Ending by exit code rather than by SIGKILL marks a
  // child that got past its kill point.
  std::_Exit(3);  // not reached: the child was to be killed
}

TEST_F(ZrClientDbSchemaKillTest, KilledAnywhereLeavesOneWholeStoreAndTheNextStartFinishes) {
  const int records = trialRecords();
  const int trials = zrtest::envNumber(kTrialCountVariable, zrtest::kKillTrialRounds);
  const std::string source = templateStore();
  for (int n = 0; n < trials; ++n) {
    const zrtest::KillTrial trial = zrtest::KillTrial::plan(n, records, kMigrations);
    SCOPED_TRACE("trial " + std::to_string(n) + " " + trial.describe());
    zrtest::ScopedBdbMvccLeak leak;
    zrtest::TempDir dir;
    const std::string store = dir.path("lvol.db");
    // A fresh trial starts without a store, so the child is killed while creating one and there
    // are no records to keep.
    const bool fresh = trial.fresh();
    if (!fresh) std::filesystem::copy(source, store, std::filesystem::copy_options::recursive);

    // The child gets only the directory and adds "/lvol.db" itself, so that name has to match the
    // store path above. If the child did not run as planned, the checks below would mean nothing,
    // hence the assertion.
    ASSERT_TRUE(trial.runChild("ZrClientDbSchemaKillTest.DISABLED_TrialChild", kTrialVariable, dir.path()));
    // One of the two names holds a store, whatever the point.
    if (!fresh) {
      // While the swap runs, the old store is moved away before the copy takes its name, so the
      // store may be at either place but never at neither.
      EXPECT_TRUE(pathExists(store) || pathExists(store + "_swap"));
    }

    // The parent uses default options: no kill point, real disk measures and the application's own
    // migration.
    ZrClientVolumeDbSchema schema;
    auto current = ZrClientVolumeSchemaInfo::current();
    std::unique_ptr<ZrDatabase> db = schema.initDb(ZrPath(dir.wpath("lvol.db")), *current);
    ASSERT_NE(nullptr, dynamic_cast<ZrSqliteDatabase*>(db.get()));
    EXPECT_EQ(1, schema.getSchemaInfo(*db)->getRevision());
    const int expected = fresh ? 0 : records;
    // The count catches records left out or saved twice under different keys, and the loop below
    // catches records whose content is damaged. With 500 records 501 are expected, and a fresh
    // store has just the schema record.
    const Collected got = collect(*db);
    // Every record, and the schema record.
    EXPECT_EQ(size_t(expected + 1), got.records.size());
    int broken = 0;
    for (int i = 0; i < expected; ++i) broken += VolumeKind::whole(*db, i) ? 0 : 1;
    EXPECT_EQ(0, broken);
    EXPECT_FALSE(pathExists(store + "_swap"));
    EXPECT_FALSE(pathExists(store + "_rev_1"));
    db.reset();
    // Stops at the first failing trial, whose trace names its number and kill point.
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace zrclientdbschema_test

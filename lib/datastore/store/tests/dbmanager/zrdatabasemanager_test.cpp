// The database manager: databases made from configuration elements (what
// is taken, what is refused), the default options, registration of
// databases as they open and close, checkpointAll over the registry, and
// when the checkpoint thread starts.

#include "dbmanager/zrdatabasemanager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bdb/zrbdbdatabase.h"
#include "bdb/zrbdbtestsupport.h"
#include "config/zrconfigelement.h"
#include "config/zrconfigelementexception.h"
#include "config/zrxmlfileparser.h"
#include "db/zrdatabase.h"
#include "db/zrdatabaseregistry.h"
#include "db/zrmemdatabase.h"
#include "log/zrlog.h"
#include "platform/zrmutex.h"
#include "schema/zrdefaultrecordschemas.h"
#include "sqlite/zrsqlitedatabase.h"
#include "sqlite/zrxmlschemadata.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrtempdir.h"
#include "util/zrclock.h"
#include "util/zrpath.h"

namespace zrdatabasemanager_test {
namespace {

constexpr std::chrono::milliseconds kGenerousWait{10'000};

bool contains(const std::wstring& text, const std::wstring& part) { return text.find(part) != std::wstring::npos; }

// A SQLite database without record schemas in dir.
std::unique_ptr<ZrSqliteDatabase> sqliteIn(const zrtest::TempDir& dir) {
  // Static, so the schema data is built once and outlives every database made from its
  // schemaSet().
  static const ZrXmlSchemaData schemas(ZrDefaultRecordSchemas::fileCacheDatabase());
  return std::make_unique<ZrSqliteDatabase>(ZrPath(dir.wpath()), schemas.schemaSet());
}

// The options every database starts from, with the given checkpoint
// intervals.
void expectDefaultOptions(const ZrDatabase& db, int32_t checkpointInterval) {
  // Both checkpoint intervals share one parameter because they are the options that depend on the
  // route: 0 for a database made from a configuration element, 1 after setDefaultOptions(). Some
  // values differ from those of a bare ZrMemDatabase, where private_ is false.
  EXPECT_FALSE(db.verify);
  EXPECT_TRUE(db.recover);
  EXPECT_TRUE(db.enable_locks);
  EXPECT_TRUE(db.private_);
  EXPECT_TRUE(db.log_autoremove);
  EXPECT_TRUE(db.txn_write_no_sync);
  EXPECT_FALSE(db.log_in_memory);
  EXPECT_EQ(db.logsize, 0);
  EXPECT_EQ(db.locks, 0);
  EXPECT_EQ(db.cachesize, 0u);
  EXPECT_EQ(db.pagesize, 0u);
  EXPECT_EQ(db.checkpoint_time_interval, checkpointInterval);
  EXPECT_EQ(db.checkpoint_size_interval, checkpointInterval);
  EXPECT_EQ(db.mode, ZrDatabase::MODE_DEFAULT);
}

// A memory database that counts its checkpoints.
class CountingDatabase : public ZrMemDatabase {
 public:
  ZrDatabaseStatus checkpoint() override {
    // The count is guarded because the checkpoint thread calls this while the test thread reads or
    // waits.
    ZrMutexLock guard(m_mutex);
    ++m_checkpoints;
    m_changed.notify_all();
    return DBS_FAILURE;  // ignored by the manager
  }
  int checkpoints() {
    ZrMutexLock guard(m_mutex);
    return m_checkpoints;
  }
  bool awaitCheckpoints(int count) {
    ZrMutexLock lock(m_mutex);
    // The predicate is tested before waiting, so a checkpoint made earlier is not missed. The
    // timeout runs in real time, even where the test drives a manual clock, and then yields false.
    return m_changed.wait_for(lock.unique(), kGenerousWait, [&] { return m_checkpoints >= count; });
  }

 private:
  ZrMutex m_mutex;
  std::condition_variable m_changed;
  int m_checkpoints = 0;
};

class ZrDatabaseManagerTest : public ::testing::Test {
 protected:
  // The registry installed before is remembered in the initializer list, before the body replaces
  // it. By then m_manager is fully constructed, so databases can register with it at once.
  ZrDatabaseManagerTest() : m_previous(ZrDatabaseRegistry::installed()) { ZrDatabaseRegistry::install(&m_manager); }
  ~ZrDatabaseManagerTest() override {
    // Runs in the destructor body, while m_manager still exists. Some tests have by then
    // uninstalled m_manager or installed another manager over it, so this call must cope with
    // both. A null m_previous means that there was nothing to put back.
    ZrDatabaseRegistry::uninstall(&m_manager);
    if (m_previous) ZrDatabaseRegistry::install(m_previous);
  }

  // createDatabase over <database attributes/>; out starts with a marker
  // database so a test can tell whether it was replaced.
  void create(const std::wstring& attributes, std::unique_ptr<ZrDatabase>& out) {
    // The attributes use single quotes and are pasted into the element unchanged. If parsing
    // fails, only this helper returns and out keeps its value; exceptions from createDatabase()
    // pass through to the caller, which the refusal tests rely on.
    ZrConfigElement* element = m_parser.parseString(L"<database " + attributes + L"/>");
    ASSERT_NE(element, nullptr);
    m_manager.createDatabase(*element, out);
  }

  ZrDatabaseManager m_manager{false};
  ZrDatabaseRegistry* m_previous;
  ZrXmlFileParser<ZrConfigElement> m_parser;
};

TEST_F(ZrDatabaseManagerTest, ConfigurationElementsTakenAndRefused) {
  using Check = std::function<void(ZrDatabase&)>;
  // For a refused row, error is a part of the expected message and check stays null, since it is
  // not called.
  struct Case {
    std::wstring attributes;
    std::wstring error;  // empty: taken
    Check check;
  };
  const auto memory = [](ZrDatabase& db) { EXPECT_NE(dynamic_cast<ZrMemDatabase*>(&db), nullptr); };
  const auto sqliteAt = [](std::wstring directory, std::wstring file) {
    // Captures by value, because the check runs later, from the table, when the arguments of
    // sqliteAt() are gone.
    return [=](ZrDatabase& db) {
      auto* sqlite = dynamic_cast<ZrSqliteDatabase*>(&db);
      ASSERT_NE(sqlite, nullptr);
      EXPECT_EQ(sqlite->directory().getPath(), directory);
      EXPECT_EQ(sqlite->fileName(), file);
    };
  };
  // The path is taken whole as the directory, even if it looks like a file: '/data/lvol.db' gives
  // that directory and the file default_db.sqlite, and an empty name gives the same default. Type
  // and mode are case-sensitive. The order of the checks shows in the messages: 'memdb' without a
  // path is refused for the missing path, while 'MySQL' without one is refused as unsupported.
  const std::vector<Case> cases = {
      // Taken.
      {L"type='MemDb'", L"",
       [&](ZrDatabase& db) {
         memory(db);
         // The configuration defaults.
         expectDefaultOptions(db, 0);
         EXPECT_FALSE(db.isOpen);
       }},
      {L"type='Sqlite' path='/data/lvol.db'", L"", sqliteAt(L"/data/lvol.db", L"default_db.sqlite")},
      {L"type='Sqlite' path='/data/fc' name=''", L"", sqliteAt(L"/data/fc", L"default_db.sqlite")},
      {L"type='Sqlite' path='/data/fc' name='cache.sqlite' verify='true' recover='false' enable_locks='false' "
       L"private='false' log_autoremove='false' txn_write_no_sync='false' log_in_memory='true' logsize='7' "
       L"locks='20000' cachesize='16000000' pagesize='65536' checkpoint_time_interval='5' "
       L"checkpoint_size_interval='64' mode='mobile'",
       L"",
       [&](ZrDatabase& db) {
         // Every option in this row differs from its default, so one that was not read from the
         // element would show up here.
         sqliteAt(L"/data/fc", L"cache.sqlite")(db);
         EXPECT_TRUE(db.verify);
         EXPECT_FALSE(db.recover);
         EXPECT_FALSE(db.enable_locks);
         EXPECT_FALSE(db.private_);
         EXPECT_FALSE(db.log_autoremove);
         EXPECT_FALSE(db.txn_write_no_sync);
         EXPECT_TRUE(db.log_in_memory);
         EXPECT_EQ(db.logsize, 7);
         EXPECT_EQ(db.locks, 20000);
         EXPECT_EQ(db.cachesize, 16'000'000u);
         EXPECT_EQ(db.pagesize, 65536u);
         EXPECT_EQ(db.checkpoint_time_interval, 5);
         EXPECT_EQ(db.checkpoint_size_interval, 64);
         EXPECT_EQ(db.mode, ZrDatabase::MODE_MOBILE);
       }},
      {L"type='MemDb' path='/ignored' mode='server'", L"",
       [&](ZrDatabase& db) {
         // A memory database accepts a path attribute and makes no use of it, so the element is
         // not refused for it.
         memory(db);
         EXPECT_EQ(db.mode, ZrDatabase::MODE_SERVER);
       }},
      {L"type='MemDb' mode='test' cachesize='18446744073709551615'", L"",
       [&](ZrDatabase& db) {
         EXPECT_EQ(db.mode, ZrDatabase::MODE_TEST);
         // This is 2^64 - 1, the largest value a 64-bit unsigned cachesize can hold. The refused
         // rows include the next number up, which must be reported instead of wrapping to 0.
         EXPECT_EQ(db.cachesize, 18446744073709551615u);
       }},
      {L"type='MemDb' mode='client'", L"", [](ZrDatabase& db) { EXPECT_EQ(db.mode, ZrDatabase::MODE_CLIENT); }},
      // Refused.
      {L"path='/data'", L"required attribute not found: type", nullptr},
      {L"type='Sqlite'", L"required attribute not found: path", nullptr},
      {L"type='BerkeleyDb' path='/data'", L"Unsupported Database Implementation", nullptr},
      {L"type='CeDb' path='/data'", L"Unsupported Database Implementation", nullptr},
      {L"type='MySQL'", L"Unsupported Database Implementation", nullptr},
      {L"type='Postgres' path='/data'", L"Bad database type", nullptr},
      {L"type='memdb'", L"required attribute not found: path", nullptr},
      {L"type='MemDb' mode='Mobile'", L"Bad database mode", nullptr},
      {L"type='MemDb' mode='prod'", L"Bad database mode", nullptr},
      {L"type='MemDb' cachesize='16M'", L"Invalid cachesize value 16M", nullptr},
      {L"type='MemDb' cachesize='-1'", L"Invalid cachesize value -1", nullptr},
      {L"type='MemDb' cachesize='18446744073709551616'", L"Invalid cachesize value 18446744073709551616", nullptr},
      {L"type='MemDb' pagesize='64k'", L"Invalid pagesize value 64k", nullptr},
      {L"type='MemDb' verify='yes'", L"verify", nullptr},
  };

  int taken = 0;
  int refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attributes);
    std::unique_ptr<ZrDatabase> out;
    // One loop serves both halves of the table: a row that comes back from create() must have an
    // empty error, a row that throws must have a text.
    try {
      create(c.attributes, out);
      ASSERT_TRUE(c.error.empty()) << "taken, expected: " << c.error;
      ASSERT_NE(out, nullptr);
      c.check(*out);
      ++taken;
    } catch (const ZrConfigElementException& e) {
      // An empty text is contained in any message, so this check alone would pass for a row that
      // should have been taken; the next one catches that.
      EXPECT_TRUE(contains(e.message(), c.error)) << e.message();
      EXPECT_FALSE(c.error.empty()) << "refused: " << e.message();
      ++refused;
    }
  }
  // Fixed totals, to be adjusted whenever a row is added or removed; they make sure that every row
  // ended on the expected side.
  EXPECT_EQ(taken, 7);
  EXPECT_EQ(refused, 14);
}

TEST_F(ZrDatabaseManagerTest, RefusalsAreLoggedAndABadModeStillHandsOverTheDatabase) {
  zrtest::LogCapture capture(zrGetLogger(L"datastore.database_manager"), ZR_LOG_ERROR);
  auto previous = std::make_unique<CountingDatabase>();
  std::unique_ptr<ZrDatabase> out = std::move(previous);
  // Kept only to compare addresses. Once out has been replaced, the object behind it is gone and
  // must not be used through this pointer.
  const ZrDatabase* const marker = out.get();

  EXPECT_THROW(create(L"type='Postgres' path='/data'", out), ZrConfigElementException);
  EXPECT_EQ(out.get(), marker);  // refused before anything was made
  EXPECT_THROW(create(L"type='BerkeleyDb' path='/data'", out), ZrConfigElementException);
  EXPECT_THROW(create(L"type='MemDb' mode='prod'", out), ZrConfigElementException);
  // The mode is judged after the database has been handed over, so a caller that catches this
  // exception finds a new object in out and its old one destroyed. A bad type, in contrast, leaves
  // out untouched.
  ASSERT_NE(out.get(), marker);
  EXPECT_NE(dynamic_cast<ZrMemDatabase*>(out.get()), nullptr);

  const std::vector<std::wstring> expected = {
      L"Bad database type Postgres (expected MemDb or BerkeleyDb)",
      L"BerkeleyDb not supported on this platform",
      L"Bad database mode prod",
  };
  // Collects the expected texts in the order they were logged. The comparison fails if one is
  // missing, repeated or out of order, while other lines from the logger are ignored.
  std::vector<std::wstring> found;
  for (const std::wstring& line : capture.messages()) {
    for (const std::wstring& text : expected) {
      if (contains(line, text)) found.push_back(text);
    }
  }
  EXPECT_EQ(found, expected);
}

// Each option is first moved away from its default, so one that the call skipped would keep its
// odd value. validateRecords is set too, and must survive.
TEST_F(ZrDatabaseManagerTest, SetDefaultOptionsWritesEveryOptionButValidateRecords) {
  ZrMemDatabase db;
  db.validateRecords = true;
  db.verify = true;
  db.recover = false;
  db.enable_locks = false;
  db.private_ = false;
  db.log_autoremove = false;
  db.txn_write_no_sync = false;
  db.log_in_memory = true;
  db.logsize = 9;
  db.locks = 9;
  db.cachesize = 9;
  db.pagesize = 9;
  db.checkpoint_time_interval = 9;
  db.checkpoint_size_interval = 9;
  db.mode = ZrDatabase::MODE_TEST;

  ZrDatabaseManager::setDefaultOptions(&db);

  EXPECT_TRUE(db.validateRecords);
  // The intervals become 1 here, not the 0 that a configuration element without these attributes
  // gives.
  expectDefaultOptions(db, 1);
}

TEST_F(ZrDatabaseManagerTest, DatabasesRegisterAsTheyOpenAndLeaveAsTheyCloseOrGo) {
  using List = std::vector<ZrDatabase*>;
  auto a = std::make_unique<ZrMemDatabase>();
  ZrMemDatabase b;
  EXPECT_EQ(m_manager.registeredDatabases(), List{});

  a->open();
  b.open();
  // Opening does not look for an existing entry, so the list can hold the same pointer twice, in
  // the order of the opens.
  a->open();  // listed twice
  EXPECT_EQ(m_manager.registeredDatabases(), (List{a.get(), &b, a.get()}));
  // close() takes out one entry, the first match: a, b, a becomes b, a.
  a->close();
  EXPECT_EQ(m_manager.registeredDatabases(), (List{&b, a.get()}));
  b.close();
  b.close();  // not listed: nothing happens
  EXPECT_EQ(m_manager.registeredDatabases(), List{a.get()});

  // A database that goes while still listed leaves no stale entry.
  a->open();
  // Here a is listed twice again. Destruction has to remove every entry, where close() removes
  // one; otherwise checkpointAll() would follow a dangling pointer.
  a.reset();
  EXPECT_EQ(m_manager.registeredDatabases(), List{});

  // The SQLite back end registers through the base too.
  zrtest::TempDir dir;
  {
    std::unique_ptr<ZrSqliteDatabase> sqlite = sqliteIn(dir);
    sqlite->open();
    EXPECT_EQ(m_manager.registeredDatabases(), List{sqlite.get()});
    sqlite->close();
    EXPECT_EQ(m_manager.registeredDatabases(), List{});
    // Left open on purpose, so that this time the destructor at the end of the block does the
    // unregistering.
    sqlite->open();
  }
  EXPECT_EQ(m_manager.registeredDatabases(), List{});

  // Once the manager is uninstalled nothing reaches it.
  ZrDatabaseRegistry::uninstall(&m_manager);
  // Opening works without an installed registry; the manager object still exists, but its list
  // stays empty.
  b.open();
  EXPECT_EQ(m_manager.registeredDatabases(), List{});
}

TEST_F(ZrDatabaseManagerTest, CheckpointAllSkipsDatabasesThatAreNotOpen) {
  zrtest::LogCapture capture(zrGetLogger(L"datastore.database_manager"), ZR_LOG_DEBUG1);
  CountingDatabase open;
  CountingDatabase markedClosed;
  CountingDatabase neverOpened;
  open.open();
  markedClosed.open();
  markedClosed.isOpen = false;  // closing, not yet unregistered
  // Put on the list directly, without open(), to show that being listed is not enough: isOpen
  // decides whether a database is checkpointed.
  m_manager.registerDatabase(&neverOpened);
  neverOpened.isOpen = false;

  // Each of the two calls makes one full pass over the list, hence the two checkpoints and two log
  // lines below. The DBS_FAILURE returned in the first pass does not keep the database out of the
  // second.
  m_manager.checkpointAll();
  m_manager.checkpointDatabases();

  EXPECT_EQ(open.checkpoints(), 2);
  EXPECT_EQ(markedClosed.checkpoints(), 0);
  EXPECT_EQ(neverOpened.checkpoints(), 0);
  int passes = 0;
  for (const std::wstring& line : capture.messages()) passes += line == L"checkpointing DBs" ? 1 : 0;
  EXPECT_EQ(passes, 2);
  // Registered by hand, so it is also taken off by hand before the local object ends.
  m_manager.unregisterDatabase(&neverOpened);
}

TEST_F(ZrDatabaseManagerTest, TheThreadStartsOnAConfigurationFileLoadAndCheckpointsEveryFifteenSeconds) {
  // Declared first and so destroyed last among the locals: the override and the manager's thread
  // both use this clock.
  ZrManualClock clock;
  ZrClock::ScopedOverride override(clock);
  // A manager of this test's own, so its thread ends before the clock goes.
  ZrDatabaseManager manager(false);
  // Takes the place of the fixture's manager, so the databases opened below register with the one
  // whose thread is under test.
  ZrDatabaseRegistry::install(&manager);
  CountingDatabase memory;
  memory.open();
  zrtest::TempDir dir;
  std::unique_ptr<ZrSqliteDatabase> sqlite = sqliteIn(dir);
  sqlite->open();
  ASSERT_EQ(manager.registeredDatabases().size(), 2u);
  EXPECT_FALSE(manager.isCheckpointerRunning());
  // reconfigure() does not start the thread, even with databases registered; the first configure()
  // does.
  manager.reconfigure(nullptr);
  EXPECT_FALSE(manager.isCheckpointerRunning());
  // Closed before the thread runs: the SQLite back end holds its own lock
  // while it unregisters, which a concurrent pass would wait for.
  sqlite->close();

  manager.configure(nullptr);
  ASSERT_TRUE(manager.isCheckpointerRunning());
  manager.configure(nullptr);  // still the one thread

  // The clock is moved only once the thread is waiting on it. Moved earlier, the 15 seconds would
  // pass before the wait began and would not count towards it.
  ASSERT_TRUE(clock.awaitWaiters(1, kGenerousWait));
  clock.advance(std::chrono::seconds(15));
  ASSERT_TRUE(memory.awaitCheckpoints(1));
  ASSERT_TRUE(clock.awaitWaiters(1, kGenerousWait));
  clock.advance(std::chrono::seconds(15));
  ASSERT_TRUE(memory.awaitCheckpoints(2));
  // The clock has moved 30 seconds in all, which makes two passes. A second thread from the
  // repeated configure() could push the count above 2.
  EXPECT_EQ(memory.checkpoints(), 2);
}

TEST_F(ZrDatabaseManagerTest, ABerkeleyDbOpenRegistersAndStartsTheThread) {
  using List = std::vector<ZrDatabase*>;
  zrtest::ScopedBdbMvccLeak leak;
  zrtest::TempDir dir;
  ZrBdbDatabase bdb(ZrPath(dir.wpath("env")), L"default_db.bdb", false);
  zrtest::applyBdbDefaults(bdb);
  // Here open() itself starts the checkpoint thread; neither configure() nor reconfigure() has
  // been called on the manager.
  bdb.open();
  EXPECT_EQ(m_manager.registeredDatabases(), List{&bdb});
  EXPECT_TRUE(m_manager.isCheckpointerRunning());
  // Closed before the locals and the fixture go, so the running thread has no entry for this
  // database left on its list.
  bdb.close();
  EXPECT_EQ(m_manager.registeredDatabases(), List{});
}

}  // namespace
}  // namespace zrdatabasemanager_test

#include "migration/zrclientsqlitemigration.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "log/zrlog.h"
#include "migration/zrdbmigrationexception.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrspawnself.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrwaituntil.h"
#include "zrdatastoreobjecttypes.h"
#include "zrmigrationtestsupport.h"

extern char** environ;

namespace zrclientsqlitemigration_test {
namespace {

using namespace zrmigrationtest;
using VolumeProgress = ProgressCounter<ZrClientVolumeMigrationProgressEvent>;

constexpr char kKillDirVariable[] = "ZR_MIGRATION_KILL_DIR";
// The large source holds one whole batch and half of a second, unless
// ZR_MIGRATION_RECORDS asks for more (scripts/migration-trials.sh runs
// 100,000); the killed child inherits the same size.
constexpr int kBatch = int(ZrRecordCopyMigration::kBatchSize);
constexpr int kDefaultLargeCount = kBatch + kBatch / 2;
constexpr char kLargeCountVariable[] = "ZR_MIGRATION_RECORDS";

int largeCount() {
  static const int count = [] {
    const char* text = std::getenv(kLargeCountVariable);
    const int asked = text != nullptr ? std::atoi(text) : 0;
    return asked > kDefaultLargeCount ? asked : kDefaultLargeCount;
  }();
  return count;
}
// The child dies a little past the middle of the source, inside a batch.
int killAfter() { return largeCount() / 2 + kBatch / 2; }

ZrLogger* migrationLog() { return zrGetLogger(L"volume.schema.migration"); }

// Lines of the capture that contain text.
int countContaining(const std::vector<std::wstring>& lines, const std::wstring& text) {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                        [&](const std::wstring& l) { return l.find(text) != std::wstring::npos; }));
}

// Rows of ZrBase and distinct paths among them, read straight from the file.
std::pair<int64_t, int64_t> baseRows(const std::string& file) {
  sqlite3* db = nullptr;
  std::pair<int64_t, int64_t> out{-1, -1};
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT COUNT(*), COUNT(DISTINCT p) FROM ZrBase", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      out = {sqlite3_column_int64(stmt, 0), sqlite3_column_int64(stmt, 1)};
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return out;
}

// Records 0 .. count-1 are in the target, each once, with their own name;
// nothing else is.
void expectAllRecords(ZrDatabase& target, const std::string& file, int count) {
  EXPECT_EQ(std::make_pair(int64_t(count), int64_t(count)), baseRows(file));
  const Collected got = collect(target);
  EXPECT_EQ(count, got.deliveries);
  ASSERT_EQ(size_t(count), got.records.size());
  int wrong = 0;
  for (int i = 0; i < count; ++i) {
    const auto it = got.records.find(pathOf(i));
    if (it == got.records.end() || stringField(it->second, "dn") != nameOf(i)) {
      ++wrong;
      continue;
    }
    // Tombstones come across as tombstones.
    bool deleted = false;
    ZrRecordAccess::getBool(it->second, "d", deleted);
    if (deleted != isDeleted(i)) ++wrong;
  }
  EXPECT_EQ(0, wrong);
}

// A Berkeley DB source of largeCount() records, filled the first time a
// test of the process asks for it and closed between tests.
class ZrClientSqliteMigrationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    zrRegisterDatastoreObjectTypes();
    s_sourceDir = new zrtest::TempDir();
    s_filled = false;
  }
  static void fillLargeSource() {
    // The killed child migrates its parent's source.
    if (s_filled || std::getenv(kKillDirVariable) != nullptr) return;
    zrtest::ScopedBdbMvccLeak leak;
    auto source = bdbSource(sourceEnv());
    source->open();
    fillVolume(*source, largeCount());
    source->close();
    s_filled = true;
  }
  static void TearDownTestSuite() {
    delete s_sourceDir;
    s_sourceDir = nullptr;
  }

  void SetUp() override { m_pool.start(); }
  void TearDown() override { m_pool.stop(); }

  static std::string sourceEnv() {
    const char* parentDir = std::getenv(kKillDirVariable);
    return parentDir != nullptr ? std::string(parentDir) + "/source" : s_sourceDir->path("env");
  }
  std::unique_ptr<ZrBdbDatabase> openLargeSource() {
    fillLargeSource();
    auto source = bdbSource(sourceEnv());
    source->open();
    return source;
  }
  std::string targetFile() const { return m_dir.path("target/default_db.sqlite"); }
  std::unique_ptr<ZrSqliteDatabase> openTarget() {
    ::mkdir(m_dir.path("target").c_str(), 0700);
    auto target = sqliteTarget(m_dir.path("target"));
    target->open();
    return target;
  }

  static zrtest::TempDir* s_sourceDir;
  static bool s_filled;
  zrtest::ScopedBdbMvccLeak m_leak;
  zrtest::TempDir m_dir;
  ZrThreadTaskManager m_pool{L"MigrationTestPool"};
};

zrtest::TempDir* ZrClientSqliteMigrationTest::s_sourceDir = nullptr;
bool ZrClientSqliteMigrationTest::s_filled = false;

TEST_F(ZrClientSqliteMigrationTest, CopiesEveryRecordOnceInBatchesWithProgress) {
  auto source = openLargeSource();
  auto target = openTarget();
  VolumeProgress progress(&m_pool);
  zrtest::LogCapture capture(migrationLog(), ZR_LOG_INFO);

  ZrClientSqliteMigration migration;
  migration.migrate(*source, *target);

  EXPECT_EQ(uint32_t(largeCount()), migration.getMigratedCount());
  expectAllRecords(*target, targetFile(), largeCount());
  ASSERT_TRUE(zrtest::waitUntil([&] { return progress.delivered.load() == largeCount() + 2; }));
  EXPECT_EQ(1, progress.started);
  EXPECT_EQ(largeCount(), progress.records);
  EXPECT_EQ(1, progress.finished);
  EXPECT_EQ(0, progress.outOfOrder);
  const std::vector<std::wstring> messages = capture.messages();
  const int batches = largeCount() / kBatch;
  EXPECT_EQ(batches, countContaining(messages, L"Committed batch: "));
  EXPECT_EQ(1,
            countContaining(messages, L"Committed batch: " + std::to_wstring(batches * kBatch) + L" records migrated"));
  EXPECT_EQ(1, countContaining(messages, L"Sqlite Volume Migration - migrating..."));
  EXPECT_EQ(1, countContaining(messages, L"Sqlite Volume Migration - finished migration.  " +
                                             std::to_wstring(largeCount()) + L" records migrated"));
}

// Runs in the child of KilledMidwayThenRunAgainEndsWithEveryRecordOnce: the
// process dies inside migrateRecord after killAfter() records.
TEST_F(ZrClientSqliteMigrationTest, DISABLED_KilledChild) {
  const char* dir = std::getenv(kKillDirVariable);
  if (dir == nullptr) GTEST_SKIP();
  class KilledMigration : public ZrClientSqliteMigration {
   public:
    void migrateRecord(const ZrRecord& record) override {
      ZrClientSqliteMigration::migrateRecord(record);
      if (++m_count == killAfter()) ::kill(::getpid(), SIGKILL);
    }

   private:
    int m_count = 0;
  };
  auto source = openLargeSource();
  auto target = sqliteTarget(std::string(dir) + "/target");
  target->open();
  KilledMigration migration;
  migration.migrate(*source, *target);
  std::_Exit(1);  // not reached: the migration was to be killed
}

TEST_F(ZrClientSqliteMigrationTest, KilledMidwayThenRunAgainEndsWithEveryRecordOnce) {
  ASSERT_EQ(0, ::mkdir(m_dir.path("target").c_str(), 0700));
  fillLargeSource();
  ASSERT_EQ(0, ::symlink(sourceEnv().c_str(), m_dir.path("source").c_str()));
  const pid_t child =
      zrtest::spawnSelfTest("ZrClientSqliteMigrationTest.DISABLED_KilledChild", kKillDirVariable, m_dir.path(), {});
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
  // The whole batches before the kill were committed; the open one died with
  // the process.
  const int64_t committed = killAfter() / kBatch * kBatch;
  EXPECT_EQ(std::make_pair(committed, committed), baseRows(targetFile()));

  auto source = openLargeSource();
  auto target = openTarget();
  ZrClientSqliteMigration migration;
  migration.migrate(*source, *target);
  expectAllRecords(*target, targetFile(), largeCount());
}

// A memory source of the first count volume records.
std::unique_ptr<ZrMemDatabase> memSource(int count) {
  auto source = std::make_unique<ZrMemDatabase>();
  source->open();
  fillVolume(*source, count);
  return source;
}

TEST_F(ZrClientSqliteMigrationTest, EmptySourceAndExactlyOneBatch) {
  struct Case {
    int records;
    int batchLines;
    const wchar_t* finishLine;
  };
  const Case cases[] = {
      {0, 0, L"finished migration.  0 records migrated"},
      {10000, 1, L"finished migration.  10000 records migrated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.records);
    auto source = memSource(c.records);
    ScriptedTarget target;
    target.open();
    VolumeProgress progress(&m_pool);
    zrtest::LogCapture capture(migrationLog(), ZR_LOG_INFO);
    ZrClientSqliteMigration migration;
    migration.migrate(*source, target);

    // One transaction per batch plus the last, which is committed empty
    // when the records fill whole batches.
    EXPECT_EQ(c.batchLines + 1, target.starts);
    EXPECT_EQ(c.batchLines + 1, target.commits);
    EXPECT_EQ(c.records, target.saves);
    EXPECT_EQ(0, target.savesOutsideTxn);
    EXPECT_EQ(size_t(c.records), collect(target).records.size());
    const std::vector<std::wstring> messages = capture.messages();
    EXPECT_EQ(c.batchLines, countContaining(messages, L"Committed batch: "));
    EXPECT_EQ(c.batchLines, countContaining(messages, L"Committed batch: 10000 records migrated"));
    EXPECT_EQ(1, countContaining(messages, c.finishLine));
    ASSERT_TRUE(zrtest::waitUntil([&] { return progress.delivered.load() == c.records + 2; }));
    EXPECT_EQ(1, progress.started);
    EXPECT_EQ(1, progress.finished);
    EXPECT_EQ(0, progress.outOfOrder);
  }
}

TEST_F(ZrClientSqliteMigrationTest, RecordWithoutPathStopsAndRollsBackItsBatchOnly) {
  auto source = memSource(12000);
  // Not a datastore object, so the query lets it through; sorts last.
  ZrRecord keyless;
  keyless.setObjectTypePath(L"ZrFileInfo", false);
  ZrRecordAccess::setString(keyless, "dn", L"no path", 0);
  ASSERT_EQ(DBS_SUCCESS, source->saveRecord(ZrDsId(L"/zr/1/zz"), keyless, nullptr));
  auto target = openTarget();
  zrtest::LogCapture capture(migrationLog(), ZR_LOG_ERROR);

  ZrClientSqliteMigration migration;
  try {
    migration.migrate(*source, *target);
    ADD_FAILURE() << "migrate returned";
  } catch (const ZrDbMigrationException& e) {
    EXPECT_EQ(L"Key not found to save migrated record", e.message());
  }
  // The first batch stays; the 2000 records of the second are gone.
  expectAllRecords(*target, targetFile(), 10000);
  const std::vector<std::wstring> messages = capture.messages();
  EXPECT_EQ(1, countContaining(messages, L"could not retrieve primary key from migrated record: pre-migration "));
  EXPECT_EQ(
      1, countContaining(
             messages, L"migrate failed with exception ZrDbMigrationException: Key not found to save migrated record"));
}

TEST_F(ZrClientSqliteMigrationTest, EveryFailureEndsTheMigrationWithItsException) {
  struct Case {
    const char* what;
    std::function<void(ScriptedTarget&)> script;
    bool failingSource;
    const wchar_t* message;
    // Saves asked of the target, the failing one included.
    int saves;
  };
  const Case cases[] = {
      {"first start", [](ScriptedTarget& t) { t.failStartAt = 1; }, false,
       L"Initial exhaustive transaction start failed", 0},
      {"start after a batch", [](ScriptedTarget& t) { t.failStartAt = 2; }, false,
       L"saveRecord transaction start failed", 10000},
      {"save", [](ScriptedTarget& t) { t.failSaveAt = 7; }, false, L"save failed for migrated record", 7},
      {"batch commit", [](ScriptedTarget& t) { t.failCommitAt = 1; }, false, L"saveRecord transaction commit failed",
       10000},
      {"last commit", [](ScriptedTarget& t) { t.failCommitAt = 2; }, false,
       L"Initial exhaustive transaction commit failed", 12000},
      {"query", [](ScriptedTarget&) {}, true, L"Initial exhaustive query for migration failed", 0},
  };
  auto source = memSource(12000);
  FailingSource failing;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedTarget target;
    target.open();
    c.script(target);
    VolumeProgress progress(&m_pool);
    ZrClientSqliteMigration migration;
    std::wstring message = L"<nothing thrown>";
    try {
      migration.migrate(c.failingSource ? static_cast<ZrDatabase&>(failing) : *source, target);
    } catch (const ZrDbMigrationException& e) {
      message = e.message();
    }
    EXPECT_EQ(c.message, message);
    EXPECT_EQ(c.saves, target.saves);
    EXPECT_EQ(0, target.savesOutsideTxn);
    EXPECT_EQ(1, progress.postedStarted.load());
    EXPECT_EQ(0, progress.postedFinished.load()) << "a failed migration never reports it finished";
  }
}

}  // namespace
}  // namespace zrclientsqlitemigration_test

#include "sqlite/zrsqlitelogcheckpointer.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "sqlite/zrsqliteconnection.h"
#include "sqlite/zrsqlitepooledconnection.h"
#include "sqlite/zrsqlitepoolmanager.h"
#include "task/zrmanualtaskmanager.h"
#include "task/zrtask.h"
#include "task/zrtasklock.h"
#include "test_support/zrtempdir.h"

namespace zrsqlitelogcheckpointer_test {
namespace {

constexpr int32_t kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
constexpr char kFileName[] = "log.sqlite";
// A log frame: a page of the connections' page size and its header.
constexpr uintmax_t kFrameBytes = 4096 + 24;
constexpr uintmax_t kLogHeaderBytes = 32;
// One row of about a page: each commit adds a few frames.
constexpr char kCreateSql[] = "CREATE TABLE t (id INTEGER PRIMARY KEY, data BLOB);";
constexpr char kInsertSql[] = "INSERT INTO t (data) VALUES (randomblob(3000));";

class TestOwner : public ZrManualTaskHelper {
 public:
  bool isOwnerThread() override { return true; }
  void wakeOwner() override {}
};

// The write pool of a database file whose checkpoints go to a manual task
// manager the test runs by hand.
class ZrSqliteLogCheckpointerTest : public ::testing::Test {
 protected:
  ZrSqliteLogCheckpointerTest() : m_manager(&m_owner) {
    m_manager.start();
    m_checkpointer =
        std::make_shared<ZrSqliteLogCheckpointer>(m_dir.wpath("db"), zr::fromNarrow(kFileName), kOpenFlags, &m_manager);
    m_pool = std::make_shared<ZrSqlitePoolManager>(L"write", m_dir.wpath("db"), zr::fromNarrow(kFileName), kOpenFlags,
                                                   ZrSqlitePoolManager::kWritePoolSize);
    m_pool->setLogCheckpointer(m_checkpointer);
    m_connection = std::make_unique<ZrSqlitePooledConnection>(m_pool);
    EXPECT_EQ((*m_connection)->executeStatements(kCreateSql), DBS_SUCCESS);
  }
  ~ZrSqliteLogCheckpointerTest() override {
    m_connection.reset();
    m_pool.reset();
    m_checkpointer->shutdown();
  }

  // Commits count rows, one per commit.
  void commit(int count) {
    for (int i = 0; i < count; ++i) {
      ASSERT_EQ((*m_connection)->executeStatements(kInsertSql), DBS_SUCCESS);
      ++m_commits;
    }
  }
  uintmax_t logFrames() const {
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(m_dir.path("db/" + std::string(kFileName) + "-wal"), ec);
    return ec || size < kLogHeaderBytes ? 0 : (size - kLogHeaderBytes) / kFrameBytes;
  }
  size_t queued() {
    std::unique_lock<ZrTaskLock> lock(m_manager.getLock());
    return m_manager.queueSize();
  }
  void runQueued() {
    std::unique_lock<ZrTaskLock> lock(m_manager.getLock());
    while (!m_manager.isQueueEmpty() && m_manager.firstTask()->isDue()) m_manager.executeTask();
  }
  int64_t rows() {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(m_dir.path("db/" + std::string(kFileName)).c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    int64_t count = -1;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM t;", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      count = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return count;
  }

  zrtest::TempDir m_dir;
  TestOwner m_owner;
  ZrManualTaskManager m_manager;
  std::shared_ptr<ZrSqliteLogCheckpointer> m_checkpointer;
  std::shared_ptr<ZrSqlitePoolManager> m_pool;
  std::unique_ptr<ZrSqlitePooledConnection> m_connection;
  int64_t m_commits = 0;
};

TEST_F(ZrSqliteLogCheckpointerTest, CommitsLeaveTheCheckpointToItsThreadAndTheLogStartsOverAfterIt) {
  // Past SQLite's own checkpoint size the commits go on appending: one
  // checkpoint waits, however many commits come.
  commit(800);
  const uintmax_t grown = logFrames();
  EXPECT_GT(grown, static_cast<uintmax_t>(ZrSqliteLogCheckpointer::kBackgroundFrames) + 200);
  EXPECT_LT(grown, static_cast<uintmax_t>(ZrSqliteLogCheckpointer::kInlineFrames));
  EXPECT_EQ(queued(), 1u);
  EXPECT_EQ(m_checkpointer->checkpointsRun(), 0);

  // The thread copies the whole log into the file (no reader holds any
  // of it), and the next commits write the log from its start again.
  runQueued();
  EXPECT_EQ(m_checkpointer->checkpointsRun(), 1);
  EXPECT_EQ(m_checkpointer->lastCopiedFrames(), m_checkpointer->lastLogFrames());
  EXPECT_GE(static_cast<uintmax_t>(m_checkpointer->lastLogFrames()), grown - 1);
  commit(200);
  EXPECT_EQ(logFrames(), grown);
  EXPECT_EQ(queued(), 0u);

  // Nothing committed is lost, whoever checkpointed it.
  m_connection.reset();
  EXPECT_EQ(rows(), 1000);
}

TEST_F(ZrSqliteLogCheckpointerTest, ACheckpointThatCannotCopyTheWholeLogWaitsForAsManyNewFramesBeforeTheNext) {
  while (queued() == 0 && m_commits < 2000) commit(1);
  ASSERT_EQ(queued(), 1u);
  // A reader keeps its snapshot: the checkpoint copies only up to it, and
  // the log cannot start over.
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2(m_dir.path("db/" + std::string(kFileName)).c_str(), &reader, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM t;", nullptr, nullptr, nullptr), SQLITE_OK);
  commit(50);
  runQueued();
  ASSERT_EQ(m_checkpointer->checkpointsRun(), 1);
  const int seen = m_checkpointer->lastLogFrames();
  EXPECT_LT(m_checkpointer->lastCopiedFrames(), seen);

  // Commits go on without a checkpoint each until the log has grown by as
  // much again; then one is posted.
  const uintmax_t due = static_cast<uintmax_t>(seen + ZrSqliteLogCheckpointer::kBackgroundFrames);
  int early = 0;
  int quiet = 0;
  while (logFrames() + 5 < due) {
    commit(1);
    ++(queued() == 0 ? quiet : early);
  }
  EXPECT_EQ(early, 0);
  EXPECT_GT(quiet, 300);
  while (logFrames() < due + 5) commit(1);
  EXPECT_EQ(queued(), 1u);

  // Once a checkpoint copies the whole log it starts over, and the next
  // one is due at the first size again.
  ASSERT_EQ(sqlite3_exec(reader, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(reader);
  runQueued();
  EXPECT_EQ(m_checkpointer->lastCopiedFrames(), m_checkpointer->lastLogFrames());
  commit(800);
  EXPECT_EQ(queued(), 1u);
  runQueued();
  m_connection.reset();
  EXPECT_EQ(rows(), m_commits);
}

TEST_F(ZrSqliteLogCheckpointerTest, ALogTheThreadLeavesTooLongAndAStoppedCheckpointerFallBackToTheCommit) {
  // The thread never runs: at its bound the commit checkpoints itself and
  // the log is written from its start again.
  commit(6000);
  const uintmax_t bounded = logFrames();
  EXPECT_GE(bounded, static_cast<uintmax_t>(ZrSqliteLogCheckpointer::kInlineFrames) - 1);
  EXPECT_LT(bounded, static_cast<uintmax_t>(ZrSqliteLogCheckpointer::kInlineFrames) + 10);
  EXPECT_EQ(queued(), 1u);

  // Once stopped (the database closing), commits checkpoint as SQLite's
  // default does and nothing is posted; the waiting checkpoint never runs.
  m_checkpointer->shutdown();
  runQueued();
  EXPECT_EQ(m_checkpointer->checkpointsRun(), 0);
  commit(6000);
  EXPECT_EQ(logFrames(), bounded);
  EXPECT_EQ(queued(), 0u);
  m_connection.reset();
  EXPECT_EQ(rows(), 12000);
}

}  // namespace
}  // namespace zrsqlitelogcheckpointer_test

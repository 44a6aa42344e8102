#include "sqlite/zrsqliteprocess.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace zrsqliteprocess_test {
namespace {

// Every allocation of every connection would otherwise take SQLite's one
// process-wide statistics mutex: once configured, SQLite counts nothing,
// and a later request to keep the statistics changes nothing.
TEST(ZrSqliteProcessTest, SQLiteKeepsNoMemoryStatisticsOnceConfigured) {
  ZrSqliteProcess::configure();
  ZrSqliteProcess::keepMemoryStatistics();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, "CREATE TABLE t (x BLOB); INSERT INTO t VALUES (randomblob(100000));", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  EXPECT_EQ(sqlite3_memory_used(), 0);
  sqlite3_close(db);
}

}  // namespace
}  // namespace zrsqliteprocess_test

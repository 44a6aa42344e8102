/*
 * Exercises a bounded connection pool against a database directory that lives in a temporary
 * folder. Connections are taken either directly, with acquire paired with release, or through a
 * holder object that gives its connection back when reset, refilled or destroyed. The checks
 * compare connection pointers to prove reuse, and read the pool's free, in-use and total counts to
 * prove that nothing leaks. Two of the tests add threads, to show that callers wait when the limit
 * is reached.
 */
#include "sqlite/zrsqlitepoolmanager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "buf/zrdatablock.h"
#include "sqlite/zrsqliteconnection.h"
#include "sqlite/zrsqliteexception.h"
#include "sqlite/zrsqlitepooledconnection.h"
#include "test_support/zrtempdir.h"
#include "util/zrpath.h"

namespace zrsqlitepoolmanager_test {
namespace {

constexpr int32_t kOpenFlags = 6;
// Upper bound for waits that should succeed; a passing run returns as soon as the future is ready,
// so only a hang costs this long.
constexpr auto kGenerous = std::chrono::seconds(30);

class ZrSqlitePoolManagerTest : public ::testing::Test {
 protected:
  std::shared_ptr<ZrSqlitePoolManager> pool(const std::wstring& name, uint32_t size) {
    return std::make_shared<ZrSqlitePoolManager>(name, m_dir.wpath("db"), L"default_db.sqlite", kOpenFlags, size);
  }

  zrtest::TempDir m_dir;
};

TEST_F(ZrSqlitePoolManagerTest, NamesNewConnectionsAndReusesReleasedOnes) {
  auto read = pool(L"read", ZrSqlitePoolManager::kReadPoolSize);
  auto first = read->acquire();
  auto second = read->acquire();
  EXPECT_EQ(first->name(), L"read1");
  EXPECT_EQ(second->name(), L"read2");
  EXPECT_TRUE(first->isOpen());

  read->release(first);
  EXPECT_EQ(read->freeCount(), 1u);
  // The released connection is preferred over opening a third, so the total stays at 2 and both
  // are in use again.
  EXPECT_EQ(read->acquire(), first);
  EXPECT_EQ(read->connectionCount(), 2);
  EXPECT_EQ(read->inUseCount(), 2u);
}

TEST_F(ZrSqlitePoolManagerTest, WritePoolWaitsForTheHolderToLetGo) {
  auto write = pool(L"write", ZrSqlitePoolManager::kWritePoolSize);
  auto held = std::make_unique<ZrSqlitePooledConnection>(write);
  ZrSqliteConnection* const connection = held->get();

  // Signals that the thread is running before the timed wait begins; otherwise the timeout could
  // merely mean that it had not started.
  std::promise<void> started;
  auto second = std::async(std::launch::async, [&] {
    started.set_value();
    ZrSqlitePooledConnection next(write);
    // The pointer is read before the holder's destructor gives the connection back, and the future
    // becomes ready after that, so the in-use count below is already 0.
    return next.get();
  });
  started.get_future().wait();
  // Still waiting while the first holder keeps the only connection.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);

  held.reset();
  ASSERT_EQ(second.wait_for(kGenerous), std::future_status::ready);
  EXPECT_EQ(second.get(), connection);
  EXPECT_EQ(write->connectionCount(), 1);
  EXPECT_EQ(write->inUseCount(), 0u);
}

TEST_F(ZrSqlitePoolManagerTest, ThreadsShareABoundedPool) {
  constexpr uint32_t kSize = 3;
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  auto read = pool(L"read", kSize);
  std::atomic<int> holders{0};
  std::atomic<int> mostHolders{0};
  std::atomic<int> failures{0};

  std::vector<std::future<void>> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.push_back(std::async(std::launch::async, [&] {
      for (int i = 0; i < kRounds; ++i) {
        ZrSqlitePooledConnection held(read);
        const int now = ++holders;
        int seen = mostHolders.load();
        // Raises the maximum without a lock: a failed exchange reloads seen, and the loop ends
        // once another thread has stored a value at least as large.
        while (now > seen && !mostHolders.compare_exchange_weak(seen, now)) {
        }
        ZrDataBlock block;
        // No table yet: every read fails the same way, on its own connection.
        try {
          (void)held->getRecord(ZrPath(L"/nothing"), block);
        } catch (const ZrSqliteException&) {
          ++failures;
        }
        // Must come before held is destroyed. If the connection went back first, a waiting thread
        // could count itself while this one was still counted, giving 4 holders for 3 connections.
        --holders;
      }
    }));
  }
  for (auto& worker : workers) ASSERT_EQ(worker.wait_for(kGenerous), std::future_status::ready);

  EXPECT_LE(mostHolders.load(), static_cast<int>(kSize));
  EXPECT_LE(read->connectionCount(), static_cast<int>(kSize));
  EXPECT_EQ(read->inUseCount(), 0u);
  EXPECT_EQ(read->freeCount(), static_cast<size_t>(read->connectionCount()));
  EXPECT_EQ(failures.load(), kThreads * kRounds);
}

TEST_F(ZrSqlitePoolManagerTest, ConnectionThatCannotOpenIsNotKept) {
  // A plain file stands where a parent directory is needed, so the database path beneath it cannot
  // be opened.
  zrtest::writeFile(m_dir.path("plainfile"), "x");
  auto broken =
      std::make_shared<ZrSqlitePoolManager>(L"read", m_dir.wpath("plainfile/db"), L"default_db.sqlite", kOpenFlags, 2);
  EXPECT_THROW(broken->acquire(), ZrSqliteException);
  EXPECT_THROW(ZrSqlitePooledConnection holder(broken), ZrSqliteException);
  EXPECT_EQ(broken->inUseCount(), 0u);
  EXPECT_EQ(broken->freeCount(), 0u);
}

TEST_F(ZrSqlitePoolManagerTest, HolderGivesBackOnResetAndRefill) {
  auto read = pool(L"read", 2);
  ZrSqlitePooledConnection holder;
  EXPECT_TRUE(holder.empty());
  holder.fill(read);
  ZrSqliteConnection* const first = holder.get();
  // Refilling gives the held connection back first, so it comes back again.
  holder.fill(read);
  // With room for two connections, acquiring before giving back would yield a different pointer
  // here.
  EXPECT_EQ(holder.get(), first);
  EXPECT_EQ(read->inUseCount(), 1u);
  holder.reset();
  EXPECT_TRUE(holder.empty());
  EXPECT_EQ(read->inUseCount(), 0u);
  EXPECT_EQ(read->freeCount(), 1u);
}

}  // namespace
}  // namespace zrsqlitepoolmanager_test

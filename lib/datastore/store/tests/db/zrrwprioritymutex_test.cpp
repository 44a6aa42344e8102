/*
 * Exercises a reader-writer lock with two priority levels, where 0 outranks 1. Each test takes the
 * lock on its own thread, starts competing acquisitions through readAsync() and writeAsync(),
 * waits until the lock's counters show them queued, and then releases step by step to see who gets
 * in. getRefCount() gives the number of readers, -1 for a writer and 0 when free. release() takes
 * no argument and is not tied to a thread, so the test thread also gives back what the helper
 * threads acquired.
 */
#include "db/zrrwprioritymutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "log/zrlog.h"
#include "test_support/zrcapturingappender.h"

namespace zrrwprioritymutex_test {
namespace {

// Reached only when something goes wrong; a passing test moves on as soon as its condition holds.
constexpr auto kBound = std::chrono::seconds(10);

// Waits (bounded) until the predicate holds; threads under test report their
// waits through the mutex's own counters.
bool waitUntil(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::yield();
  }
  return true;
}

// A zero timeout polls without blocking. The tasks are launched with std::launch::async, so the
// status is ready or timeout, never deferred.
bool isReady(std::future<void>& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

// The future must be kept in a variable: the destructor of a future from std::async waits for its
// task, so dropping it would make the call synchronous. The mutex is captured by reference and has
// to outlive the task.
std::future<void> readAsync(ZrRWPriorityMutex& m, unsigned p) {
  return std::async(std::launch::async, [&m, p] { m.acquireRead(p); });
}
std::future<void> writeAsync(ZrRWPriorityMutex& m, unsigned p) {
  return std::async(std::launch::async, [&m, p] { m.acquireWrite(p); });
}

TEST(ZrRWPriorityMutexTest, ReadersShareWritersExclude) {
  ZrRWPriorityMutex m;
  m.acquireRead(0);
  m.acquireRead(1);
  EXPECT_EQ(m.getRefCount(), 2);
  auto writer = writeAsync(m, 0);
  // Without this wait the releases could run before the writer has queued, and it would simply
  // find the lock free.
  ASSERT_TRUE(waitUntil([&] { return m.getWaitingWriters(0) == 1; }));
  m.release();
  EXPECT_FALSE(isReady(writer));
  m.release();
  ASSERT_EQ(writer.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(m.getRefCount(), -1);
  m.release();
  EXPECT_EQ(m.getRefCount(), 0);
}

// Only readers of the waiting writer's own level are held back; a level 0 reader joins the current
// holder, which makes the count 2.
TEST(ZrRWPriorityMutexTest, WaitingLowWriterAdmitsHighReadersOnly) {
  ZrRWPriorityMutex m;
  m.acquireRead(0);
  auto writer = writeAsync(m, 1);
  ASSERT_TRUE(waitUntil([&] { return m.getWaitingWriters(1) == 1; }));

  auto highReader = readAsync(m, 0);
  ASSERT_EQ(highReader.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(m.getRefCount(), 2);

  auto lowReader = readAsync(m, 1);
  ASSERT_TRUE(waitUntil([&] { return m.getWaitingReaders(1) == 1; }));
  EXPECT_FALSE(isReady(lowReader));

  // The two readers leave: the writer comes first, the low reader after it.
  m.release();
  m.release();
  ASSERT_EQ(writer.wait_for(kBound), std::future_status::ready);
  EXPECT_FALSE(isReady(lowReader));
  m.release();
  ASSERT_EQ(lowReader.wait_for(kBound), std::future_status::ready);
  m.release();
  EXPECT_EQ(m.getRefCount(), 0);
}

// The current holder is a level 1 reader, which does not matter: the level 0 writer blocks new
// readers of both levels. Once it leaves, both are admitted together.
TEST(ZrRWPriorityMutexTest, WaitingHighWriterHoldsBackReadersOfBothLevels) {
  ZrRWPriorityMutex m;
  m.acquireRead(1);
  auto writer = writeAsync(m, 0);
  ASSERT_TRUE(waitUntil([&] { return m.getWaitingWriters(0) == 1; }));
  auto r0 = readAsync(m, 0);
  auto r1 = readAsync(m, 1);
  ASSERT_TRUE(waitUntil([&] { return m.getWaitingReaders(0) == 1 && m.getWaitingReaders(1) == 1; }));
  m.release();
  ASSERT_EQ(writer.wait_for(kBound), std::future_status::ready);
  EXPECT_FALSE(isReady(r0));
  EXPECT_FALSE(isReady(r1));
  m.release();
  ASSERT_EQ(r0.wait_for(kBound), std::future_status::ready);
  ASSERT_EQ(r1.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(m.getRefCount(), 2);
  m.release();
  m.release();
}

// On release the order is level 0 readers, then the level 1 writer. Both readers enter at once,
// and the writer has to wait until the second of them has left.
TEST(ZrRWPriorityMutexTest, WriterReleaseWakesHighReadersBeforeLowWriter) {
  ZrRWPriorityMutex m;
  m.acquireWrite(0);
  auto r1 = readAsync(m, 0);
  auto r2 = readAsync(m, 0);
  ASSERT_TRUE(waitUntil([&] { return m.getWaitingReaders(0) == 2; }));
  auto lowWriter = writeAsync(m, 1);
  ASSERT_TRUE(waitUntil([&] { return m.getWaitingWriters(1) == 1; }));

  m.release();
  ASSERT_EQ(r1.wait_for(kBound), std::future_status::ready);
  ASSERT_EQ(r2.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(m.getRefCount(), 2);
  EXPECT_EQ(m.getWaitingWriters(1), 1u);

  m.release();
  EXPECT_FALSE(isReady(lowWriter));
  m.release();
  ASSERT_EQ(lowWriter.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(m.getRefCount(), -1);
  m.release();
}

// The level 1 writer queued first, so arrival order alone would let it in first; the level decides
// instead.
TEST(ZrRWPriorityMutexTest, LowWriterYieldsToWaitingHighWriter) {
  ZrRWPriorityMutex m;
  m.acquireRead(0);
  auto low = writeAsync(m, 1);
  ASSERT_TRUE(waitUntil([&] { return m.getWaitingWriters(1) == 1; }));
  auto high = writeAsync(m, 0);
  ASSERT_TRUE(waitUntil([&] { return m.getWaitingWriters(0) == 1; }));
  m.release();
  ASSERT_EQ(high.wait_for(kBound), std::future_status::ready);
  EXPECT_FALSE(isReady(low));
  m.release();
  ASSERT_EQ(low.wait_for(kBound), std::future_status::ready);
  m.release();
}

TEST(ZrRWPriorityMutexTest, ReleaseWithoutHolderIsLoggedAndHarmless) {
  ZrRWPriorityMutex m;
  zrtest::LogCapture capture(zrGetLogger(L"framework.rw_priority_mutex"), ZR_LOG_ERROR);
  m.release();
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_NE(capture.lines()[0].find(L"Unable to release lock because nothing was locked"), std::wstring::npos);
  // The count must stay 0. Dropping to -1 would look like a writer holding the lock, and the
  // acquisitions that follow would block.
  EXPECT_EQ(m.getRefCount(), 0);
  m.acquireWrite(0);
  EXPECT_EQ(m.getRefCount(), -1);
  m.release();
  m.acquireRead(1);
  EXPECT_EQ(m.getRefCount(), 1);
  m.release();
}

}  // namespace
}  // namespace zrrwprioritymutex_test

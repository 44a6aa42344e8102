// The checkpoint thread: one pass per 15 seconds of the clock, a pass that
// throws does not end the thread, and destruction ends a waiting thread.

#include "dbmanager/zrdatabasecheckpointer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <stdexcept>

#include "platform/zrmutex.h"
#include "test_support/zrthreadedsuite.h"
#include "util/zrclock.h"

namespace zrdatabasecheckpointer_test {
namespace {

using std::chrono::seconds;

constexpr std::chrono::milliseconds kGenerousWait{10'000};

// Counts the passes; the first ones may be told to throw.
class PassCounter {
 public:
  void pass() {
    ZrMutexLock guard(m_mutex);
    ++m_passes;
    m_changed.notify_all();
    if (m_throwsLeft > 0) {
      --m_throwsLeft;
      throw std::runtime_error("checkpoint failed");
    }
  }
  bool awaitPasses(int count) {
    ZrMutexLock lock(m_mutex);
    return m_changed.wait_for(lock.unique(), kGenerousWait, [&] { return m_passes >= count; });
  }
  int passes() {
    ZrMutexLock guard(m_mutex);
    return m_passes;
  }
  void throwNext(int count) {
    ZrMutexLock guard(m_mutex);
    m_throwsLeft = count;
  }

 private:
  ZrMutex m_mutex;
  std::condition_variable m_changed;
  int m_passes = 0;
  int m_throwsLeft = 0;
};

class ZrDatabaseCheckpointerTest : public ::testing::Test {
 protected:
  // Lets the worker start its wait, then moves the clock.
  void advance(seconds step) {
    ASSERT_TRUE(m_clock.awaitWaiters(1, kGenerousWait));
    m_clock.advance(step);
  }

  ZrManualClock m_clock;
  ZrClock::ScopedOverride m_override{m_clock};
  PassCounter m_counter;
};

ZR_THREADED_SUITE(ZrDatabaseCheckpointerTest);

TEST_F(ZrDatabaseCheckpointerTest, RunsOnePassPerFifteenSeconds) {
  ZrDatabaseCheckpointer checkpointer([this] { m_counter.pass(); });
  EXPECT_EQ(checkpointer.intervalSeconds(), 15);
  EXPECT_NE(checkpointer.threadId(), std::thread::id());

  advance(seconds(14));
  EXPECT_EQ(m_counter.passes(), 0);
  advance(seconds(1));
  ASSERT_TRUE(m_counter.awaitPasses(1));

  // The next interval counts from the end of the pass.
  advance(seconds(14));
  EXPECT_EQ(m_counter.passes(), 1);
  advance(seconds(1));
  ASSERT_TRUE(m_counter.awaitPasses(2));
  EXPECT_EQ(m_counter.passes(), 2);
}

TEST_F(ZrDatabaseCheckpointerTest, APassThatThrowsDoesNotEndTheThread) {
  m_counter.throwNext(1);
  ZrDatabaseCheckpointer checkpointer([this] { m_counter.pass(); });
  advance(seconds(15));
  ASSERT_TRUE(m_counter.awaitPasses(1));
  advance(seconds(15));
  ASSERT_TRUE(m_counter.awaitPasses(2));
}

TEST_F(ZrDatabaseCheckpointerTest, DestructionEndsAWaitingThreadWithoutAPass) {
  {
    ZrDatabaseCheckpointer checkpointer([this] { m_counter.pass(); });
    ASSERT_TRUE(m_clock.awaitWaiters(1, kGenerousWait));
  }
  EXPECT_EQ(m_counter.passes(), 0);
}

}  // namespace
}  // namespace zrdatabasecheckpointer_test

#include "task/zrtasklock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/zrthreadannotations.h"
#include "task/zrtaskcondition.h"
#include "test_support/zrthreadedsuite.h"

namespace zrtasklock_test {
namespace {

int64_t monotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The checker does not model a lock held several levels deep, which these
// tests build on purpose: they take and give back levels through these.
void take(ZrTaskLock& lock) ZR_NO_THREAD_SAFETY_ANALYSIS { lock.lock(); }
void give(ZrTaskLock& lock) ZR_NO_THREAD_SAFETY_ANALYSIS { lock.unlock(); }
bool tryTake(ZrTaskLock& lock) ZR_NO_THREAD_SAFETY_ANALYSIS { return lock.try_lock(); }

ZR_THREADED_SUITE(ZrTaskLockTest);

TEST(ZrTaskLockTest, HeldLevelsMustAllBeReleasedBeforeAnotherThreadGetsIt) {
  ZrTaskLock lock;
  take(lock);
  take(lock);
  EXPECT_TRUE(tryTake(lock));  // a third level
  give(lock);
  give(lock);
  bool otherGotIt = true;
  std::thread([&] { otherGotIt = tryTake(lock); }).join();
  EXPECT_FALSE(otherGotIt);
  EXPECT_TRUE(lock.isHeldByCurrentThread());
  give(lock);
  EXPECT_FALSE(lock.isHeldByCurrentThread());
  std::thread([&] {
    otherGotIt = tryTake(lock);
    if (otherGotIt) give(lock);
  }).join();
  EXPECT_TRUE(otherGotIt);
}

// Holders that sleep now and then send the others through the kernel; the
// count shows that no two threads were ever inside at once.
TEST(ZrTaskLockTest, ContendedLockKeepsThreadsApartWhenWaitersSpinAndSleep) {
  ZrTaskLock lock;
  constexpr int kThreads = 4;
  constexpr int kRounds = 3000;
  int count = 0;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        std::lock_guard<ZrTaskLock> guard(lock);
        std::lock_guard<ZrTaskLock> again(lock);
        if (inside.fetch_add(1) != 0) overlapped = true;
        ++count;
        if ((i + t) % 500 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        inside.fetch_sub(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(overlapped.load());
  EXPECT_EQ(count, kThreads * kRounds);
}

ZR_THREADED_SUITE(ZrTaskConditionTest);

TEST(ZrTaskConditionTest, WaitReleasesEveryLevelAndTakesThemBack) {
  ZrTaskLock lock;
  ZrTaskCondition condition;
  bool ready = false;
  take(lock);
  take(lock);
  // The notifier needs the lock: it gets it only if the wait released both levels.
  std::thread notifier([&] {
    std::lock_guard<ZrTaskLock> guard(lock);
    ready = true;
    condition.notifyAll();
  });
  while (!ready) condition.wait(lock);
  EXPECT_FALSE(condition.hasWaiters());
  give(lock);
  EXPECT_TRUE(lock.isHeldByCurrentThread());  // the second level is back
  give(lock);
  notifier.join();
}

TEST(ZrTaskConditionTest, WaitWithDeadlineReturnsOnceItPassesAndEachNotificationWakesAnotherSleeper) {
  ZrTaskLock lock;
  ZrTaskCondition condition;
  {
    std::lock_guard<ZrTaskLock> guard(lock);
    const int64_t deadline = monotonicNs() + 20000000;
    while (monotonicNs() < deadline) condition.wait(lock, deadline);
  }

  // Two sleepers, two notifications in one hold of the lock: the second
  // must wake the other sleeper although the first one has not run yet.
  int arrived = 0, tokens = 0, wokenInTime = 0;
  std::vector<std::thread> sleepers;
  for (int i = 0; i < 2; ++i) {
    sleepers.emplace_back([&] {
      std::lock_guard<ZrTaskLock> guard(lock);
      ++arrived;
      const int64_t giveUp = monotonicNs() + 5000000000;
      while (tokens == 0 && monotonicNs() < giveUp) condition.wait(lock, giveUp);
      if (tokens > 0) {
        --tokens;
        ++wokenInTime;
      }
    });
  }
  for (;;) {
    std::lock_guard<ZrTaskLock> guard(lock);
    if (arrived == 2) {
      tokens = 2;
      condition.notifyOne();
      condition.notifyOne();
      break;
    }
  }
  for (auto& sleeper : sleepers) sleeper.join();
  EXPECT_EQ(wokenInTime, 2);
}

}  // namespace
}  // namespace zrtasklock_test

#include "task/zrcountdown.h"
#include "test_support/zrthreadedsuite.h"

#include <gtest/gtest.h>

#include <ace/OS_NS_sys_time.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zrcountdown_test {
namespace {

ACE_Time_Value fromNow(long usec) { return ACE_OS::gettimeofday() + ACE_Time_Value(0, usec); }

ZR_THREADED_SUITE(ZrCountdownTest);

TEST(ZrCountdownTest, WaitReturnsOnceTheCountReachesZero) {
  ZrCountdown countdown(2);
  std::thread t([&] {
    countdown.decrement();
    countdown.decrement();
  });
  countdown.wait();
  t.join();
  EXPECT_EQ(countdown.getCount(), 0);
  // Below zero a wait still returns at once.
  countdown.decrement();
  EXPECT_EQ(countdown.getCount(), -1);
  countdown.wait();
}

TEST(ZrCountdownTest, SetCountReleasesAtZeroOrBelow) {
  ZrCountdown countdown(1);
  countdown.setCount(5);
  EXPECT_FALSE(countdown.waitUntil(fromNow(20000)));
  std::thread t([&] { countdown.setCount(0); });
  countdown.wait();
  t.join();
  EXPECT_EQ(countdown.getCount(), 0);

  // A count set below zero wakes a blocked waiter at once, not at its deadline.
  countdown.setCount(1);
  const ACE_Time_Value deadline = fromNow(5000000);
  bool released = false;
  bool beforeDeadline = false;
  std::thread waiter([&] {
    released = countdown.waitUntil(deadline);
    beforeDeadline = ACE_OS::gettimeofday() < deadline;
  });
  while (countdown.getWaiterCount() < 1) std::this_thread::yield();
  countdown.setCount(-1);
  waiter.join();
  EXPECT_TRUE(released);
  EXPECT_TRUE(beforeDeadline);
}

TEST(ZrCountdownTest, WaitUntilGivesUpAtTheDeadline) {
  ZrCountdown countdown(1);
  EXPECT_FALSE(countdown.waitUntil(ACE_OS::gettimeofday() - ACE_Time_Value(1)));
  countdown.decrement();
  EXPECT_TRUE(countdown.waitUntil(ACE_OS::gettimeofday() - ACE_Time_Value(1)));
  // Counting up again after zero makes waiting block once more.
  countdown.increment();
  EXPECT_FALSE(countdown.waitUntil(fromNow(20000)));
  EXPECT_EQ(countdown.getWaiterCount(), 0);  // a waiter that gave up is gone
}

TEST(ZrCountdownTest, ReachingZeroReleasesEveryWaiter) {
  ZrCountdown countdown(1);
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      if (countdown.waitUntil(fromNow(5000000))) ++released;
    });
  }
  // All three block before the release, so one wake-up is not enough.
  while (countdown.getWaiterCount() < 3) std::this_thread::yield();
  countdown.decrement();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(released.load(), 3);
  EXPECT_EQ(countdown.getWaiterCount(), 0);
}

}  // namespace
}  // namespace zrcountdown_test

/*
 * Exercises the real and the manual clock: which one is current, how manual time moves, and how
 * sleepers and alarms follow it. A test registers waiters on a ZrManualClock, by sleeping in a
 * thread or by constructing an Alarm, and then calls advance to bring their deadlines due. Where a
 * thread sleeps, awaitWaiters must come before the advance, because it confirms that the sleeper
 * is registered. A ScopedOverride replaces the clock that currentTimeMillis and currentTimeSeconds
 * read until its scope ends.
 */
#include "util/zrclock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "util/zrtimeutil.h"

namespace zrclock_test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Long enough that a waiter that really is there always shows up.
constexpr milliseconds kAwaitLimit{10000};

TEST(ZrClockTest, TheRealClockIsCurrentUnlessOverriddenForAScope) {
  EXPECT_EQ(&ZrClock::current(), &ZrClock::real());
  const auto before = std::chrono::system_clock::now();
  const int64_t wall = ZrClock::real().wallMillis();
  const auto after = std::chrono::system_clock::now();
  // Truncates to whole milliseconds, so a bound may equal the wall reading; the comparisons are
  // therefore inclusive.
  const auto asMillis = [](std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count();
  };
  EXPECT_GE(wall, asMillis(before));
  EXPECT_LE(wall, asMillis(after));
  const ZrClock::TimePoint first = ZrClock::real().now();
  EXPECT_LE(first, ZrClock::real().now());

  ZrManualClock outer;
  ZrManualClock inner(5'000);
  {
    ZrClock::ScopedOverride useOuter(outer);
    EXPECT_EQ(&ZrClock::current(), &outer);
    {
      ZrClock::ScopedOverride useInner(inner);
      EXPECT_EQ(&ZrClock::current(), &inner);
      // The wall-clock helpers read the current clock.
      EXPECT_EQ(currentTimeMillis(), 5'000);
      EXPECT_EQ(currentTimeSeconds(), 5);
    }
    // Overrides nest: ending the inner one restores the outer clock, not the real one.
    EXPECT_EQ(&ZrClock::current(), &outer);
    EXPECT_EQ(currentTimeMillis(), ZrManualClock::kDefaultWallMillis);
  }
  EXPECT_EQ(&ZrClock::current(), &ZrClock::real());
  EXPECT_GE(currentTimeMillis(), wall);
}

TEST(ZrClockTest, AManualClockMovesOnlyWhenAdvanced) {
  ZrManualClock clock(1'500);
  const ZrClock::TimePoint start = clock.now();
  EXPECT_EQ(clock.now(), start);
  clock.advance(milliseconds(2'250));
  EXPECT_EQ(clock.now() - start, milliseconds(2'250));
  EXPECT_EQ(clock.wallMillis(), 3'750);
  clock.advance(milliseconds(-1'000));  // time never goes back
  EXPECT_EQ(clock.now() - start, milliseconds(2'250));

  // A wall-clock adjustment leaves monotonic time alone.
  clock.setWallMillis(-1'500);
  EXPECT_EQ(clock.wallMillis(), -1'500);
  EXPECT_EQ(clock.now() - start, milliseconds(2'250));
  ZrClock::ScopedOverride use(clock);
  // -1'500 ms is -1.5 s, which floors to -2; plain integer division would give -1.
  EXPECT_EQ(currentTimeSeconds(), -2);  // rounded down before 1970
}

TEST(ZrClockTest, ASleeperWakesWhenTheClockReachesItsDeadline) {
  ZrManualClock clock;
  const ZrClock::TimePoint deadline = clock.now() + seconds(10);
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    clock.sleepUntil(deadline);
    woke = true;
  });
  // Without this wait the first advance could run before the thread sleeps, and the test would no
  // longer show a sleeper staying asleep through an advance short of its deadline.
  ASSERT_TRUE(clock.awaitWaiters(1, kAwaitLimit));
  clock.advance(seconds(9));
  EXPECT_TRUE(clock.awaitWaiters(1, kAwaitLimit));  // still asleep
  EXPECT_FALSE(woke);
  clock.advance(seconds(1));
  sleeper.join();
  EXPECT_TRUE(woke);
  // A zero limit asks about this moment only; the joined sleeper must no longer count as a waiter.
  EXPECT_FALSE(clock.awaitWaiters(1, milliseconds(0)));
  clock.sleepUntil(deadline);  // a deadline passed returns at once
}

TEST(ZrClockTest, AlarmsRingOnceTheirDeadlineIsReachedAndNotAfterTheyEnd) {
  ZrManualClock clock;
  const ZrClock::TimePoint start = clock.now();
  int early = 0;
  int late = 0;
  {
    ZrClock::Alarm first(clock, start + seconds(1), [&] { ++early; });
    ZrClock::Alarm second(clock, start + seconds(3), [&] { ++late; });
    // An alarm counts as a waiter once constructed, and no other thread is involved, so there is
    // nothing to wait for.
    EXPECT_TRUE(clock.awaitWaiters(2, milliseconds(0)));
    clock.advance(milliseconds(999));
    EXPECT_EQ(early, 0);
    clock.advance(milliseconds(1));
    EXPECT_EQ(early, 1);
    EXPECT_FALSE(clock.awaitWaiters(2, milliseconds(0)));  // the first is due
    EXPECT_TRUE(clock.awaitWaiters(1, milliseconds(0)));
    // Time goes from 1 s to 6 s in one step, past the second deadline at 3 s, yet that alarm rings
    // once for the whole step.
    clock.advance(seconds(5));
    EXPECT_EQ(early, 2);  // rings each time while it is due
    EXPECT_EQ(late, 1);
  }
  // Both alarms are destroyed by now, so this advance must not run their callbacks.
  clock.advance(seconds(5));
  EXPECT_EQ(early, 2);
  EXPECT_EQ(late, 1);

  // The real clock never rings: its waiters wait in real time.
  int real = 0;
  // The deadline is already reached at construction, and still the callback must not run.
  ZrClock::Alarm ignored(ZrClock::real(), ZrClock::real().now(), [&] { ++real; });
  EXPECT_EQ(real, 0);
}

TEST(ZrClockTest, ReadersSeeTimeMoveForwardWhileOthersAdvanceIt) {
  ZrManualClock clock;
  constexpr int kAdvancers = 4;
  constexpr int kSteps = 2000;
  const ZrClock::TimePoint start = clock.now();
  std::atomic<bool> done{false};
  std::atomic<int> wentBack{0};
  std::thread reader([&] {
    ZrClock::TimePoint last = clock.now();
    while (!done) {
      const ZrClock::TimePoint now = clock.now();
      if (now < last) ++wentBack;
      last = now;
    }
  });
  std::vector<std::thread> advancers;
  for (int i = 0; i < kAdvancers; ++i) {
    advancers.emplace_back([&] {
      for (int step = 0; step < kSteps; ++step) clock.advance(milliseconds(1));
    });
  }
  for (auto& t : advancers) t.join();
  // Set only after the advancers are joined, so the reader may sample throughout their run.
  done = true;
  reader.join();
  EXPECT_EQ(wentBack, 0);
  // 4 threads of 2000 one-millisecond steps make 8000 ms; a lost update would leave the total
  // short.
  EXPECT_EQ(clock.now() - start, milliseconds(kAdvancers * kSteps));
  EXPECT_EQ(clock.wallMillis(), ZrManualClock::kDefaultWallMillis + kAdvancers * kSteps);
}

}  // namespace
}  // namespace zrclock_test

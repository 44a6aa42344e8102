#include "status/zridlememoryrelease.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace zridlememoryrelease_test {
namespace {

using std::chrono::seconds;

struct Tick {
  int at;  // seconds from the start
  bool idle;
  bool due;
};

TEST(ZrIdleMemoryReleaseTest, DueOnceForEachQuietSpellAfterTheQuietPeriod) {
  static_assert(ZrIdleMemoryRelease::kQuietPeriod == seconds(3), "the table counts a 3 s quiet period");
  const std::vector<Tick> ticks = {
      // Quiet from the first tick: due 3 s later, then not again.
      {0, true, false},
      {2, true, false},
      {3, true, true},
      {4, true, false},
      {60, true, false},
      // Work, then a short pause that a new burst breaks: not due.
      {61, false, false},
      {62, true, false},
      {64, false, false},
      // A quiet spell counts from its own first tick.
      {65, true, false},
      {67, true, false},
      {68, true, true},
      {69, true, false},
  };
  ZrIdleMemoryRelease release;
  const ZrClock::TimePoint start{};
  for (const Tick& tick : ticks) {
    EXPECT_EQ(tick.due, release.releaseDue(tick.idle, start + seconds(tick.at))) << "at " << tick.at;
  }
}

}  // namespace
}  // namespace zridlememoryrelease_test

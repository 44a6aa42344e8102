// The channel-exists holder: guards hold an existing channel, come back
// empty once it is gone, and marking it gone waits for the guards taken
// before, but never beyond its time limit (moved by a manual clock here, so
// nothing sleeps).

#include "protocol/zrmessagechannelexistsstatusholder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "log/zrlog.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrthreadedsuite.h"
#include "test_support/zrwaituntil.h"
#include "util/zrclock.h"

namespace zrmessagechannelexistsstatusholder_test {
namespace {

using Holder = ZrMessageChannelExistsStatusHolder;
constexpr std::chrono::milliseconds kLimit{5000};
constexpr std::chrono::milliseconds kAwaitLimit{60000};

TEST(ZrMessageChannelExistsStatusHolderTest, GuardsHoldAnExistingChannelOnly) {
  Holder holder(nullptr);
  {
    Holder::Guard first = holder.acquire();
    Holder::Guard second = holder.acquire();
    ASSERT_TRUE(first);
    EXPECT_EQ(holder.guardCount(), 2u);
    Holder::Guard moved = std::move(first);
    EXPECT_FALSE(first);
    EXPECT_TRUE(moved);
    second.release();
    EXPECT_EQ(holder.guardCount(), 1u);
  }
  EXPECT_EQ(holder.guardCount(), 0u);
  EXPECT_TRUE(holder.markGone(kLimit));
  EXPECT_FALSE(holder.exists());
  EXPECT_FALSE(holder.acquire());
  EXPECT_EQ(holder.guardCount(), 0u);
}

class ZrMessageChannelExistsStatusHolderWaitTest : public testing::Test {};
ZR_THREADED_SUITE(ZrMessageChannelExistsStatusHolderWaitTest);

TEST_F(ZrMessageChannelExistsStatusHolderWaitTest, GoneWaitsForTheGuardsTakenBefore) {
  ZrManualClock clock;
  ZrClock::ScopedOverride useClock(clock);
  Holder holder(nullptr);
  Holder::Guard held = holder.acquire();
  std::atomic<bool> done{false};
  std::atomic<bool> allReleased{false};
  std::thread closer([&] {
    allReleased = holder.markGone(kLimit);
    done = true;
  });
  // The closer waits (its alarm is armed); new guards are refused already.
  ASSERT_TRUE(clock.awaitWaiters(1, kAwaitLimit));
  EXPECT_FALSE(holder.acquire());
  EXPECT_FALSE(done.load());
  held.release();
  closer.join();
  EXPECT_TRUE(allReleased.load());
}

TEST_F(ZrMessageChannelExistsStatusHolderWaitTest, AStuckGuardHoldsTheCloserOnlyUntilTheLimit) {
  ZrManualClock clock;
  ZrClock::ScopedOverride useClock(clock);
  zrtest::LogCapture log(zrGetLogger(L"framework.channel_status_holder"), ZR_LOG_ERROR);
  Holder holder(nullptr);
  Holder::Guard stuck = holder.acquire();
  std::atomic<bool> done{false};
  std::atomic<bool> allReleased{true};
  std::thread closer([&] {
    allReleased = holder.markGone(kLimit);
    done = true;
  });
  ASSERT_TRUE(clock.awaitWaiters(1, kAwaitLimit));
  clock.advance(kLimit - std::chrono::milliseconds(1));
  EXPECT_FALSE(done.load());
  clock.advance(std::chrono::milliseconds(1));
  closer.join();
  EXPECT_FALSE(allReleased.load());
  EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"1 guard(s) still held"));
  // The late release is harmless.
  stuck.release();
  EXPECT_EQ(holder.guardCount(), 0u);
}

}  // namespace
}  // namespace zrmessagechannelexistsstatusholder_test

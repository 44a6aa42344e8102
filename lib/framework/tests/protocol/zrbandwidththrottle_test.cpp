#include "protocol/zrbandwidththrottle.h"

#include <gtest/gtest.h>

#include <ace/Time_Value.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "platform/zrmutex.h"
#include "protocol/zrconnection.h"
#include "protocol/zruploadthrottlesettings.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrthreadedsuite.h"
#include "util/zrclock.h"

namespace zrbandwidththrottle_test {
namespace {

using Substate = ZrBandwidthThrottle::Substate;
using std::chrono::milliseconds;

constexpr uint64_t kBuffer = 100000;       // the socket's send buffer
constexpr uint64_t kLinkSpeed = 1000000;   // bytes per second the link drains
constexpr int64_t kCycleMs = 100;          // one buffer at link speed
constexpr int kBurstCycles = 10000 / 100;  // measured cycles that fill a burst

// A connection that records the timers the throttle schedules and the purges
// it asks for, and checks the locking contract of both.
class FakeConnection : public ZrConnection {
 public:
  enum class Scheduling { kAccept, kRefuse, kThrow };

  struct Timer {
    int64_t delayMs;
    int32_t type;
  };

  int32_t scheduleTimer(const ACE_Time_Value& delay, int32_t timerType) override {
    m_timers.push_back({static_cast<int64_t>(delay.msec()), timerType});
    EXPECT_TRUE(outputLockFreeForOthers()) << "timer scheduled with the output lock held";
    if (m_scheduling == Scheduling::kThrow) throw ZrSysException(EAGAIN);
    if (m_scheduling == Scheduling::kRefuse) return -1;
    return static_cast<int32_t>(m_timers.size());
  }

  // Releases the output lock through the caller's holder, which the
  // checker does not follow.
  int purgeMsgQ(int /*unused*/, OutputHolder& holder) override ZR_NO_THREAD_SAFETY_ANALYSIS {
    EXPECT_TRUE(holder.owns_lock()) << "purge without the output lock";
    ++m_purges;
    holder.unlock();
    return 0;
  }

  // Whether another thread could take the output lock now.
  bool outputLockFreeForOthers() {
    return std::async(std::launch::async,
                      [this] {
                        if (!outputLock().try_lock()) return false;
                        outputLock().unlock();
                        return true;
                      })
        .get();
  }

  std::vector<Timer> m_timers;
  int m_purges = 0;
  Scheduling m_scheduling = Scheduling::kAccept;
};

// A throttle with its connection on a link of a given speed, driven by hand
// on the test's manual clock.
class Harness {
 public:
  Harness(ZrManualClock& clock, ZrUploadThrottleSettings& settings) : m_clock(clock), m_throttle(settings) {}

  struct Ready {
    bool wait = false;
    int64_t delayMs = 0;
  };

  // The socket turned writable: asks the throttle, with the output lock held
  // as handle_output holds it, and returns the delay of the timer it set.
  Ready ready() {
    ZrConnection::OutputHolder holder(m_connection.outputLock());
    const size_t timersBefore = m_connection.m_timers.size();
    Ready r;
    r.wait = m_throttle.notifyIOReady(&m_connection, holder);
    EXPECT_EQ(holder.owns_lock(), !r.wait) << "the output lock is released exactly when the write waits";
    EXPECT_EQ(m_connection.m_timers.size(), timersBefore + (r.wait ? 1 : 0));
    if (r.wait) {
      EXPECT_EQ(m_connection.m_timers.back().type, ZrConnection::kTimerThrottledWrite);
      EXPECT_EQ(m_throttle.getBlockedState(), ZrBandwidthThrottle::kTimerPending);
      r.delayMs = m_connection.m_timers.back().delayMs;
    } else {
      EXPECT_EQ(m_throttle.getBlockedState(), ZrBandwidthThrottle::kNotBlocked);
    }
    return r;
  }

  // Fires the throttled-write timer; the connection purges its queue.
  void fire() {
    const int purges = m_connection.m_purges;
    m_throttle.timerExpired(&m_connection);
    EXPECT_EQ(m_connection.m_purges, purges + 1);
    EXPECT_EQ(m_throttle.getBlockedState(), ZrBandwidthThrottle::kNotBlocked);
  }

  // One write cycle: bytes go out at the link speed until the send buffer
  // is full, the socket blocks, turns writable, and the connection waits
  // for the throttle's timer when told to.
  Ready cycle(uint64_t bytes, uint64_t speed = kLinkSpeed) {
    m_clock.advance(milliseconds(bytes * 1000 / speed));
    m_throttle.notifyBlocked(bytes);
    const Ready r = ready();
    if (r.wait) {
      m_clock.advance(milliseconds(r.delayMs));
      fire();
    }
    return r;
  }

  // A burst at the given speed up to the block that would complete it: 9.9
  // s of measured full-speed cycles, after a first block that only starts
  // the measurement unless one is running already. Counts the waits.
  int burst(uint64_t speed = kLinkSpeed, bool measuring = false) {
    int waits = 0;
    const uint64_t bytes = kBuffer * speed / kLinkSpeed;  // every cycle lasts kCycleMs
    const int cycles = measuring ? kBurstCycles - 1 : kBurstCycles;
    for (int i = 0; i < cycles; ++i) waits += cycle(bytes, speed).wait ? 1 : 0;
    EXPECT_EQ(m_throttle.getSubstate(), Substate::kBurst);
    return waits;
  }

  ZrManualClock& m_clock;
  FakeConnection m_connection;
  ZrBandwidthThrottle m_throttle;
};

// The tests keep settings and throttles on the heap, as the connection
// manager and the connections do: their locks have trivial destructors, so
// the thread sanitizer would take a new lock on a reused stack address for
// the old one and report lock orders of unrelated objects.
class ZrBandwidthThrottleTest : public ::testing::Test {
 protected:
  ZrManualClock m_clock;
  ZrClock::ScopedOverride m_override{m_clock};
  ZrUploadThrottleSettings m_settings;

  std::unique_ptr<Harness> harness(int32_t utilization) {
    EXPECT_TRUE(m_settings.setUploadThrottle(utilization));
    auto h = std::make_unique<Harness>(m_clock, m_settings);
    h->m_throttle.setSocketBufSize(kBuffer);
    return h;
  }
};

ZR_THREADED_SUITE(ZrBandwidthThrottleTest);

TEST_F(ZrBandwidthThrottleTest, GivenUtilizationBecomesTheActualShareWhileThrottling) {
  struct Case {
    int32_t given;
    uint32_t actual;
  };
  const Case cases[] = {{1, 1},   {5, 1},   {7, 1},   {8, 2},   {10, 5},  {20, 15},
                        {25, 20}, {50, 47}, {75, 73}, {90, 89}, {95, 94}, {99, 98}};
  auto throttle = std::make_unique<ZrBandwidthThrottle>(m_settings);
  EXPECT_FALSE(throttle->isEnabled());
  EXPECT_EQ(throttle->getUtilizationPercent(), ZrBandwidthThrottle::kInitialUtilizationPercent);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    ASSERT_TRUE(m_settings.setUploadThrottle(c.given));
    EXPECT_TRUE(throttle->isEnabled());
    EXPECT_EQ(throttle->getUtilizationPercent(), c.actual);
  }
}

// Over a whole cycle the connection sends at the actual share of the burst
// speed: each wait pays for the bytes since the last one at that share.
TEST_F(ZrBandwidthThrottleTest, ThrottlingPeriodSendsAtTheActualShareOfTheBurstSpeed) {
  struct Case {
    int32_t given;
    uint32_t actual;
  };
  const Case cases[] = {{10, 5}, {25, 20}, {50, 47}, {75, 73}, {99, 98}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    auto h = harness(c.given);
    ASSERT_EQ(h->burst(), 0) << "no wait during the burst";
    // The block that completes 10 s of measurement starts throttling; the
    // first wait pays for a whole send buffer and counts from that block.
    const int64_t throttleStart = m_clock.wallMillis() + kCycleMs;
    const Harness::Ready first = h->cycle(kBuffer);
    ASSERT_EQ(h->m_throttle.getSubstate(), Substate::kThrottling);
    ASSERT_EQ(h->m_throttle.getMeasuredSpeed(), kLinkSpeed);
    ASSERT_TRUE(first.wait);
    EXPECT_EQ(first.delayMs, int64_t(kBuffer * 100000 / (kLinkSpeed * c.actual)));

    // From then on each wait counts from the last timer expiry: every cycle
    // of writing and waiting lasts as long as its bytes take at the share.
    uint64_t sent = 0;
    int64_t spentMs = 0;
    int64_t previousBlock = throttleStart;
    int64_t lastBlock = throttleStart;
    while (h->m_throttle.getSubstate() == Substate::kThrottling) {
      const int64_t before = m_clock.wallMillis();
      previousBlock = lastBlock;
      lastBlock = before + kCycleMs;
      const Harness::Ready r = h->cycle(kBuffer);
      if (!r.wait) break;
      sent += kBuffer;
      spentMs += m_clock.wallMillis() - before;
    }
    const double rate = double(sent) * 1000 / double(spentMs);
    const double target = double(kLinkSpeed) * c.actual / 100;
    EXPECT_NEAR(rate, target, target / 100);

    // The period ended at the first block 180 s or more after it began, and
    // the next burst writes at full speed again.
    EXPECT_EQ(h->m_throttle.getSubstate(), Substate::kBurst);
    EXPECT_GE(lastBlock - throttleStart, ZrBandwidthThrottle::kThrottlingMs);
    EXPECT_LT(previousBlock - throttleStart, ZrBandwidthThrottle::kThrottlingMs);
    EXPECT_EQ(h->burst(kLinkSpeed, true), 0);
  }
}

TEST_F(ZrBandwidthThrottleTest, WritesAtOnceWhenDisabledBeforeTheBufferSizeIsKnownOrWhenNotBlocked) {
  struct Case {
    const char* what;
    bool enabled;
    bool bufferKnown;
    bool blocked;
  };
  const Case cases[] = {
      {"disabled", false, true, true},
      {"buffer size unknown", true, false, true},
      {"socket never blocked", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(m_settings.setUploadThrottle(50));
    auto h = std::make_unique<Harness>(m_clock, m_settings);
    if (c.bufferKnown) h->m_throttle.setSocketBufSize(kBuffer);
    ASSERT_EQ(h->burst(), 0);
    if (!c.enabled) m_settings.setUploadThrottleEnabled(false);
    // Past the burst, where a blocked write would wait.
    h->cycle(kBuffer);
    EXPECT_EQ(h->m_throttle.getSubstate(), c.enabled ? Substate::kThrottling : Substate::kBurst);
    const size_t timers = h->m_connection.m_timers.size();
    for (int i = 0; i < 20; ++i) {
      m_clock.advance(milliseconds(kCycleMs));
      if (c.blocked) h->m_throttle.notifyBlocked(kBuffer);
      EXPECT_EQ(h->m_throttle.getBlockedState(),
                c.enabled && c.blocked ? ZrBandwidthThrottle::kBlocked : ZrBandwidthThrottle::kNotBlocked);
      EXPECT_FALSE(h->ready().wait);
    }
    EXPECT_EQ(h->m_connection.m_timers.size(), timers);
  }
  // Without a connection there is nothing to hold back.
  ASSERT_TRUE(m_settings.setUploadThrottle(50));
  auto throttle = std::make_unique<ZrBandwidthThrottle>(m_settings);
  ZrConnection::OutputLock unused;
  ZrConnection::OutputHolder holder(unused);
  EXPECT_FALSE(throttle->notifyIOReady(nullptr, holder));
}

TEST_F(ZrBandwidthThrottleTest, BurstMeasuresOnlyBetweenBlocksAndSkipsEmptyOnes) {
  auto h = harness(50);
  // Empty blocks record nothing, not even the time.
  h->m_throttle.notifyBlocked(0);
  EXPECT_FALSE(h->ready().wait);
  m_clock.advance(milliseconds(60000));
  // The first counted block only starts the clock: its bytes do not count.
  h->m_throttle.notifyBlocked(50'000'000);
  EXPECT_FALSE(h->ready().wait);
  // 9.9 s of measured time at 1 MB/s: still a burst.
  for (int i = 0; i < kBurstCycles - 1; ++i) {
    ASSERT_FALSE(h->cycle(kBuffer).wait);
    h->m_throttle.notifyBlocked(0);  // measures nothing
    ASSERT_FALSE(h->ready().wait);
  }
  EXPECT_EQ(h->m_throttle.getSubstate(), Substate::kBurst);
  EXPECT_EQ(h->m_throttle.getMeasuredSpeed(), 0u);
  // The block that completes 10 s moves to throttling; the writable event
  // right after it already waits.
  EXPECT_TRUE(h->cycle(kBuffer).wait);
  EXPECT_EQ(h->m_throttle.getMeasuredSpeed(), kLinkSpeed);
}

TEST_F(ZrBandwidthThrottleTest, LaterWaitsPayForTheBytesSinceTheLastTimerAndCountFromIt) {
  auto h = harness(50);  // actual 47 %: 1 MB/s allowed 470000 B/s
  ASSERT_EQ(h->burst(), 0);
  ASSERT_TRUE(h->cycle(kBuffer).wait);  // wait after the first block, timer fired

  // 30 KB written 100 ms after the expiry: the 63 ms they take at 470000
  // B/s have passed, so no timer.
  m_clock.advance(milliseconds(100));
  h->m_throttle.notifyBlocked(30000);
  EXPECT_FALSE(h->ready().wait);
  // Another 70 KB 20 ms later: 100 KB since the expiry take 212 ms, of
  // which 120 ms have passed.
  m_clock.advance(milliseconds(20));
  h->m_throttle.notifyBlocked(70000);
  Harness::Ready r = h->ready();
  ASSERT_TRUE(r.wait);
  EXPECT_EQ(r.delayMs, 212 - 120);
  // A block while the timer is pending is ignored.
  h->m_throttle.notifyBlocked(kBuffer);
  EXPECT_EQ(h->m_throttle.getBlockedState(), ZrBandwidthThrottle::kTimerPending);
  m_clock.advance(milliseconds(r.delayMs));
  h->fire();

  // The next bytes count from this expiry.
  m_clock.advance(milliseconds(10));
  h->m_throttle.notifyBlocked(47000);
  r = h->ready();
  ASSERT_TRUE(r.wait);
  EXPECT_EQ(r.delayMs, 100 - 10);
}

TEST_F(ZrBandwidthThrottleTest, ANewBurstMeasuresTheLinkAgain) {
  auto h = harness(50);
  ASSERT_EQ(h->burst(), 0);
  do {
    h->cycle(kBuffer);
  } while (h->m_throttle.getSubstate() == Substate::kThrottling);
  // The link got twice as fast: the new burst, timed from the block that
  // ended throttling, measures it anew.
  EXPECT_EQ(h->burst(2 * kLinkSpeed, true), 0);
  const Harness::Ready r = h->cycle(2 * kBuffer, 2 * kLinkSpeed);
  ASSERT_EQ(h->m_throttle.getSubstate(), Substate::kThrottling);
  EXPECT_EQ(h->m_throttle.getMeasuredSpeed(), 2 * kLinkSpeed);
  ASSERT_TRUE(r.wait);
  EXPECT_EQ(r.delayMs, int64_t(kBuffer * 100000 / (2 * kLinkSpeed * 47)));
}

// A link faster than the meter's 32-bit bytes per second (a local service
// over loopback) is measured at that bound, never at what is left of it
// once the top bits are cut off: a speed cut to almost nothing would hold
// every later write back for days.
TEST_F(ZrBandwidthThrottleTest, ALinkFasterThanTheMetersBoundIsMeasuredAtTheBound) {
  constexpr uint64_t kBound = UINT32_MAX;
  for (const uint64_t speed : {uint64_t{5'000'000'000}, uint64_t{8'590'000'000}}) {
    SCOPED_TRACE(speed);
    auto h = harness(75);  // actual 73 %
    ASSERT_EQ(h->burst(speed), 0);
    const Harness::Ready first = h->cycle(kBuffer * speed / kLinkSpeed, speed);
    ASSERT_EQ(h->m_throttle.getSubstate(), Substate::kThrottling);
    EXPECT_EQ(h->m_throttle.getMeasuredSpeed(), kBound);
    EXPECT_EQ(first.delayMs, int64_t(kBuffer * 100000 / (kBound * 73)));
  }
}

TEST_F(ZrBandwidthThrottleTest, ChangedSettingsRestartWithABurstAndAPendingTimerStillResumesOutput) {
  auto h = harness(50);
  ASSERT_EQ(h->burst(), 0);
  m_clock.advance(milliseconds(kCycleMs));
  h->m_throttle.notifyBlocked(kBuffer);
  ASSERT_TRUE(h->ready().wait);

  // A new utilization while the timer is pending.
  ASSERT_TRUE(m_settings.setUploadThrottle(25));
  EXPECT_EQ(h->m_throttle.getSubstate(), Substate::kBurst);
  EXPECT_EQ(h->m_throttle.getMeasuredSpeed(), 0u);
  EXPECT_EQ(h->m_throttle.getUtilizationPercent(), 20u);
  EXPECT_EQ(h->m_throttle.getBlockedState(), ZrBandwidthThrottle::kNotBlocked);
  // The timer still comes and resumes the output.
  h->fire();
  // A whole new burst before the first wait, now at 20 %.
  EXPECT_EQ(h->burst(), 0);
  Harness::Ready r = h->cycle(kBuffer);
  ASSERT_TRUE(r.wait);
  EXPECT_EQ(r.delayMs, 500);

  // Switched off while a timer is pending: no more waits, the timer still
  // resumes the output.
  m_clock.advance(milliseconds(kCycleMs));
  h->m_throttle.notifyBlocked(kBuffer);
  ASSERT_TRUE(h->ready().wait);
  m_settings.setUploadThrottleEnabled(false);
  EXPECT_FALSE(h->m_throttle.isEnabled());
  h->fire();
  const size_t timers = h->m_connection.m_timers.size();
  EXPECT_EQ(h->burst() + h->burst(), 0);
  EXPECT_EQ(h->m_connection.m_timers.size(), timers);

  // Switched on again with the utilization kept.
  m_settings.setUploadThrottleEnabled(true);
  EXPECT_EQ(h->m_throttle.getUtilizationPercent(), 20u);
  EXPECT_EQ(h->burst(), 0);
  EXPECT_TRUE(h->cycle(kBuffer).wait);
}

TEST_F(ZrBandwidthThrottleTest, ATimerThatCannotBeScheduledLetsTheConnectionWriteNow) {
  const FakeConnection::Scheduling failures[] = {FakeConnection::Scheduling::kRefuse,
                                                 FakeConnection::Scheduling::kThrow};
  zrtest::LogCapture errors(zrGetLogger(L"framework.bandwidth_throttle"), ZR_LOG_ERROR);
  for (FakeConnection::Scheduling failure : failures) {
    auto h = harness(50);
    ASSERT_EQ(h->burst(), 0);
    h->m_connection.m_scheduling = failure;
    m_clock.advance(milliseconds(kCycleMs));
    h->m_throttle.notifyBlocked(kBuffer);
    ZrConnection::OutputHolder holder(h->m_connection.outputLock());
    EXPECT_FALSE(h->m_throttle.notifyIOReady(&h->m_connection, holder));
    EXPECT_TRUE(holder.owns_lock()) << "the caller writes with the output lock held";
    holder.unlock();
    EXPECT_EQ(h->m_connection.m_timers.size(), 1u);
    EXPECT_EQ(h->m_throttle.getBlockedState(), ZrBandwidthThrottle::kNotBlocked);
    // Once timers work again, throttling goes on.
    h->m_connection.m_scheduling = FakeConnection::Scheduling::kAccept;
    EXPECT_TRUE(h->cycle(kBuffer).wait);
  }
  EXPECT_FALSE(errors.lines().empty());
}

TEST_F(ZrBandwidthThrottleTest, AWallClockSetBackNeverLengthensTheWait) {
  auto h = harness(50);
  ASSERT_EQ(h->burst(), 0);
  m_clock.advance(milliseconds(kCycleMs));
  h->m_throttle.notifyBlocked(kBuffer);
  m_clock.setWallMillis(m_clock.wallMillis() - 3'600'000);
  const Harness::Ready r = h->ready();
  ASSERT_TRUE(r.wait);
  EXPECT_EQ(r.delayMs, 212);
}

TEST_F(ZrBandwidthThrottleTest, LogsSettingsPeriodsAndUnexpectedStates) {
  zrtest::LogCapture log(zrGetLogger(L"framework.bandwidth_throttle"), ZR_LOG_DEBUG1);
  std::make_unique<ZrBandwidthThrottle>(m_settings).reset();
  auto h = harness(75);
  EXPECT_EQ(h->burst(), 0);
  EXPECT_TRUE(h->cycle(kBuffer).wait);
  const std::vector<std::wstring> expected = {
      L"throttle disabled via connection manager",
      L"throttle args: burst=10000ms, throttling=180000ms, utilization=given:75 actual:73%",
      L"setSocketBufSize - buffer size = 100000",
      L"burst complete. beginning throttling:180000 ms",
  };
  EXPECT_EQ(log.messages(), expected);

  // A writable event while the timer is pending overwrites the state and
  // says so.
  log.clear();
  m_clock.advance(milliseconds(kCycleMs));
  h->m_throttle.notifyBlocked(kBuffer);
  ASSERT_TRUE(h->ready().wait);
  ZrConnection::OutputHolder holder(h->m_connection.outputLock());
  h->m_throttle.notifyIOReady(&h->m_connection, holder);
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_NE(log.messages()[0].find(L"zrbandwidththrottle.cpp:"), std::wstring::npos);
  EXPECT_NE(log.messages()[0].find(L"prev state is different. expected 1 but is 2 when changing to 2"),
            std::wstring::npos);
}

// Settings changes, throttles coming and going and write cycles on several
// threads at once; run under the thread sanitizer this checks the lock order.
TEST_F(ZrBandwidthThrottleTest, SettingsChangesDuringWriteCyclesNeitherDeadlockNorStall) {
  constexpr int kRounds = 2000;
  ASSERT_TRUE(m_settings.setUploadThrottle(50));
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&] {
      auto h = std::make_unique<Harness>(m_clock, m_settings);
      h->m_throttle.setSocketBufSize(kBuffer);
      while (!stop) {
        h->m_throttle.notifyBlocked(kBuffer);
        ZrConnection::OutputHolder holder(h->m_connection.outputLock());
        if (h->m_throttle.notifyIOReady(&h->m_connection, holder)) h->m_throttle.timerExpired(&h->m_connection);
      }
      // Every wait ended in a purge, and nothing is left waiting.
      EXPECT_EQ(h->m_connection.m_purges, int(h->m_connection.m_timers.size()));
      EXPECT_NE(h->m_throttle.getBlockedState(), ZrBandwidthThrottle::kTimerPending);
    });
  }
  std::thread comings([&] {
    while (!stop) {
      auto passing = std::make_unique<ZrBandwidthThrottle>(m_settings);
    }
  });
  ZrMutex managerLock;
  for (int i = 0; i < kRounds; ++i) {
    ZrMutexLock manager(managerLock);
    m_clock.advance(milliseconds(kCycleMs));
    if (i % 7 == 0) {
      m_settings.setUploadThrottleEnabled(i % 2 == 0);
    } else {
      m_settings.setUploadThrottle(1 + i % 99);
    }
  }
  stop = true;
  for (auto& t : writers) t.join();
  comings.join();
  EXPECT_EQ(m_settings.throttleListenerCount(), 0u);
}

}  // namespace
}  // namespace zrbandwidththrottle_test

// The bandwidth meter on a manual clock: once a second it hands its handler
// the mean of the last five one-second samples of each direction (bytes * 8
// / 1024), which network events fill; a handler replaced during its own call
// outlives the call; stop ends the meter without the clock moving; the
// audit element.

#include "upload/zrbandwidthmeter.h"
#include "platform/zrmutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "audit/zrauditdump.h"
#include "event/zrplatformevents.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrthreadedsuite.h"
#include "test_support/zrwaituntil.h"
#include "upload/zrbandwidthhandler.h"
#include "util/zrclock.h"

namespace zrbandwidthmeter_test {
namespace {

using Rates = std::pair<uint32_t, uint32_t>;  // upload, download (kb/s)

// What the handlers were told, in order.
struct Reports {
  ZrMutex lock;
  std::condition_variable changed;
  std::vector<Rates> seen;

  size_t count() {
    ZrMutexLock guard(lock);
    return seen.size();
  }
  Rates last() {
    ZrMutexLock guard(lock);
    return seen.back();
  }
};

class RecordingHandler : public ZrBandwidthHandler {
 public:
  explicit RecordingHandler(Reports& reports) : m_reports(reports) {}
  void updateBandwidth(uint32_t up, uint32_t down) override {
    ZrMutexLock guard(m_reports.lock);
    m_reports.seen.emplace_back(up, down);
    m_reports.changed.notify_all();
  }

 private:
  Reports& m_reports;
};

class ZrBandwidthMeterTest : public ::testing::Test {
 protected:
  void TearDown() override { m_meter.reset(); }

  void startMeter() {
    m_meter = std::make_unique<ZrBandwidthMeter>();
    m_meter->setHandler(std::make_unique<RecordingHandler>(m_reports));
    m_meter->start();
  }
  void send(uint32_t bytes) {
    ZrNetworkEvent event(bytes, false);
    m_meter->handle(&event);
  }
  void receive(uint32_t bytes) {
    ZrNetworkEvent event(bytes, true);
    m_meter->handle(&event);
  }
  // Moves the clock one second once the meter waits for it, then waits for
  // the report of that second.
  Rates nextSecond() {
    const size_t before = m_reports.count();
    EXPECT_TRUE(m_clock.awaitWaiters(1, std::chrono::seconds(60)));
    m_clock.advance(ZrBandwidthMeter::kSampleInterval);
    EXPECT_TRUE(zrtest::waitUntilOn(m_reports.lock, m_reports.changed, zrtest::kWaitUntilBound,
                                    [&] { return m_reports.count() > before; }));
    return m_reports.last();
  }

  ZrManualClock m_clock;
  ZrClock::ScopedOverride m_useClock{m_clock};
  Reports m_reports;
  std::unique_ptr<ZrBandwidthMeter> m_meter;
};

ZR_THREADED_SUITE(ZrBandwidthMeterTest);

TEST_F(ZrBandwidthMeterTest, ReportsTheMeanOfTheLastFiveSecondsEverySecond) {
  startMeter();
  struct Second {
    uint32_t sent;
    uint32_t received;
    Rates expected;  // mean of the samples so far (at most five)
  };
  const Second seconds[] = {
      {2048, 0, {16, 0}},              // 2048 bytes are 16 kilobits
      {0, 4096, {8, 16}},              // (16 + 0) / 2, (0 + 32) / 2
      {1023, 127, {7, 10}},            // 7 kb and 0 kb (rounded down): 23 / 3, 32 / 3
      {0, 0, {5, 8}},                  // 23 / 4, 32 / 4
      {128, 256, {4, 6}},              // 24 / 5, 34 / 5
      {0, 0, {1, 6}},                  // the first second leaves: 8 / 5, 34 / 5
      {0xFFFFFFFFu, 0, {6710887, 0}},  // no overflow: 33554431 kb; (8 + 33554431) / 5, 2 / 5
  };
  for (const Second& s : seconds) {
    if (s.sent != 0) send(s.sent);
    if (s.received != 0) receive(s.received);
    EXPECT_EQ(nextSecond(), s.expected) << s.sent << "/" << s.received;
  }
}

TEST_F(ZrBandwidthMeterTest, EventsOfOneSecondAddUpAndOnlyNetworkEventsAreTaken) {
  startMeter();
  ZrNetworkEvent network(1, true);
  ZrFileUploadFailedEvent other;
  EXPECT_TRUE(m_meter->accepts(&network));
  EXPECT_FALSE(m_meter->accepts(&other));

  for (int i = 0; i < 4; ++i) send(256);
  receive(512);
  receive(512);
  m_meter->handle(&other);  // ignored
  EXPECT_EQ(nextSecond(), Rates(8, 8));
}

// Reports, then replaces itself with a new handler during its call, as an
// owner on another thread might; it must stay alive until the call returns.
class SelfReplacingHandler : public RecordingHandler {
 public:
  SelfReplacingHandler(ZrBandwidthMeter& meter, Reports& reports, std::atomic<bool>& destroyed,
                       std::atomic<bool>& aliveAfterReplace)
      : RecordingHandler(reports),
        m_meter(meter),
        m_reports(reports),
        m_destroyed(destroyed),
        m_aliveAfterReplace(aliveAfterReplace) {}
  ~SelfReplacingHandler() override { m_destroyed = true; }
  void updateBandwidth(uint32_t up, uint32_t down) override {
    m_meter.setHandler(std::make_unique<RecordingHandler>(m_reports));
    m_aliveAfterReplace = !m_destroyed;
    RecordingHandler::updateBandwidth(up, down);
  }

 private:
  ZrBandwidthMeter& m_meter;
  Reports& m_reports;
  std::atomic<bool>& m_destroyed;
  std::atomic<bool>& m_aliveAfterReplace;
};

TEST_F(ZrBandwidthMeterTest, AHandlerReplacedDuringItsCallOutlivesTheCall) {
  m_meter = std::make_unique<ZrBandwidthMeter>();
  std::atomic<bool> destroyed{false};
  std::atomic<bool> aliveAfterReplace{false};
  m_meter->setHandler(std::make_unique<SelfReplacingHandler>(*m_meter, m_reports, destroyed, aliveAfterReplace));
  m_meter->start();
  send(1024);
  // The first second goes to the replacing handler, the next to its successor.
  EXPECT_EQ(nextSecond(), Rates(8, 0));
  EXPECT_TRUE(aliveAfterReplace);
  EXPECT_EQ(nextSecond(), Rates(4, 0));
  EXPECT_TRUE(destroyed);
}

TEST_F(ZrBandwidthMeterTest, StopEndsTheMeterWithoutWaitingForTheClock) {
  startMeter();
  ASSERT_TRUE(m_clock.awaitWaiters(1, std::chrono::seconds(60)));
  EXPECT_TRUE(m_meter->isRunning());
  m_meter->stop();  // would hang here if the wait were not cut short
  EXPECT_FALSE(m_meter->isRunning());
  EXPECT_EQ(m_reports.count(), 0u);
  m_meter->stop();  // a second stop does nothing
}

TEST_F(ZrBandwidthMeterTest, AuditShowsTheCountersAndTheSamples) {
  startMeter();
  send(2048);
  receive(4096);
  nextSecond();
  send(300);
  receive(7);
  zrtest::TempDir dir;
  {
    ZrAuditDump dump;
    ASSERT_TRUE(dump.open(dir.wpath("audit/audit.xml")));
    m_meter->audit(dump);
  }
  std::ifstream in(dir.path("audit/audit.xml"));
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const std::string& expected : {
           std::string(R"(<bandwidth_meter sent="300" received="7" running="1" thread=")"),
           std::string(R"(<samples upload="16" download="32" />)"),
       }) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
  EXPECT_EQ(text.find(R"(thread="0")"), std::string::npos) << text;
}

}  // namespace
}  // namespace zrbandwidthmeter_test

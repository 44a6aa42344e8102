/*
 * Tests an agent that keeps health metrics and sends events as text lines to a TCP server.
 * Reported events wait in a bounded queue, which a sender empties once the agent is started. The
 * tests follow the order configure, start, report, waitUntilIdle, stop, and use a local listener
 * as the server. An idle agent has only handed its bytes over, so what arrived is checked with a
 * separate wait on the listener.
 */
#include "monitor/zrplatformmonitoragent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "config/zrconfigelement.h"
#include "config/zrxmlfileparser.h"
#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "metric/zrcountermetric.h"
#include "metric/zrgaugemetric.h"
#include "metric/zrmetricmanager.h"
#include "monitor/zraggregationevent.h"
#include "monitor/zrtestlinelistener.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrthreadedsuite.h"
#include "text/zrunicode.h"
#include "util/zrclock.h"

namespace zrplatformmonitoragent_test {
namespace {

// An upper limit for a hanging test; a wait that succeeds returns earlier.
constexpr std::chrono::milliseconds kWait = std::chrono::seconds(10);

// An agent of the test's own, outside configuration loads.
class TestAgent : public ZrPlatformMonitorAgent {
 public:
  TestAgent() : ZrPlatformMonitorAgent(false) {}
};

void configure(ZrPlatformMonitorAgent& agent, const std::wstring& xml) {
  ZrXmlFileParser<ZrConfigElement> parser;
  ZrConfigElement* root = parser.parseString(xml);
  // A failed ASSERT leaves only this helper, not the calling test. An exception from configure
  // passes through, which the test of refused elements relies on.
  ASSERT_NE(parser.getDocument(), nullptr);
  agent.configure(root);
}

// The port comes from the listener, which lets the system choose it, so tests need no fixed port.
std::wstring tolmirAt(uint16_t port) {
  return L"<config><tolmir hostname='127.0.0.1' port='" + std::to_wstring(port) + L"'/></config>";
}

// The metric of the agent with the path, or null.
template <class T>
T* metricAt(ZrPlatformMonitorAgent& agent, const std::wstring& path) {
  // Gives null both when no metric has the path and when the one found is of another type.
  for (ZrMetric* metric : agent.metricProvider().getMetrics()) {
    if (metric->getPath().getPath() == path) return dynamic_cast<T*>(metric);
  }
  return nullptr;
}

int64_t droppedEvents(ZrPlatformMonitorAgent& agent) {
  // The result is used without a null check, so the counter has to exist before the first drop;
  // tests read it as 0.
  return metricAt<ZrCounterMetric>(agent, ZrPlatformMonitorAgent::kDroppedEventsPath)->getValue();
}

ZrAggregationEvent lineEvent(const std::wstring& a, const std::wstring& b) {
  ZrAggregationEvent event;
  event.addField(L"a", a);
  event.addField(L"b", b);
  return event;
}

// Joins the connections in the order they were accepted. It hides how the bytes were split, so a
// test that cares about the number of connections checks it separately.
std::string joined(const std::vector<std::string>& connections) {
  std::string all;
  for (const auto& text : connections) all += text;
  return all;
}

// Compares only the end of a line, so whatever the agent logs ahead of it does not matter.
bool anyEndsWith(const std::vector<std::wstring>& lines, const std::wstring& tail) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::wstring& line) { return line.ends_with(tail); });
}

ZrLogger* monitorLog() { return zrGetLogger(L"datastore.platform_monitor"); }

ZR_THREADED_SUITE(ZrPlatformMonitorAgentTest);

TEST(ZrPlatformMonitorAgentTest, KeepsDependencyGaugesAndFatalCounters) {
  TestAgent agent;
  // Two logs are watched: this one gets an error when a gauge would go below zero, the other gets
  // the fatal events.
  zrtest::LogCapture underflow(zrGetLogger(L"framework.metric"), ZR_LOG_ERROR);
  zrtest::LogCapture capture(monitorLog(), ZR_LOG_ERROR);

  // A first report of "up" creates the gauge at 0 and must not count as going below zero; the
  // underflow log is still empty further down.
  agent.remoteVolumeStatus(L"h", 7000, true);
  auto* remote = metricAt<ZrGaugeMetric>(agent, L"/dependency/remote_volume/h:7000");
  ASSERT_NE(remote, nullptr);
  EXPECT_EQ(remote->getValue(), 0);
  // The pointer found above is read again, so the agent must update the same gauge and not replace
  // it.
  agent.remoteVolumeStatus(L"h", 7000, false);
  EXPECT_EQ(remote->getValue(), 1);

  // Each failure adds one and each success takes one away: 3 - 1 = 2, and two more successes reach
  // 0.
  for (int i = 0; i < 3; ++i) agent.databaseStatus(false);
  agent.databaseStatus(true);
  auto* database = metricAt<ZrGaugeMetric>(agent, L"/dependency/database");
  ASSERT_NE(database, nullptr);
  EXPECT_EQ(database->getValue(), 2);
  agent.databaseStatus(true);
  agent.databaseStatus(true);
  EXPECT_TRUE(underflow.messages().empty());
  agent.databaseStatus(true);  // nothing pending: stays at 0
  EXPECT_EQ(database->getValue(), 0);
  EXPECT_EQ(underflow.messages().size(), 1u);

  agent.fatalEvent(L"network", L"listen failed");
  auto* fatal = metricAt<ZrCounterMetric>(agent, L"/fatal/network");
  ASSERT_NE(fatal, nullptr);
  EXPECT_EQ(fatal->getValue(), 1);
  // The same event again is counted and logged again, not merged.
  agent.fatalEvent(L"network", L"listen failed");
  EXPECT_EQ(fatal->getValue(), 2);
  EXPECT_EQ(capture.messages().size(), 2u);
  EXPECT_TRUE(anyEndsWith(capture.messages(), L" fatal platform event: network - listen failed"));

  // The metrics are published through the metric manager.
  const std::vector<ZrMetricProvider*> providers = ZrMetricManager::instance().getProviders();
  EXPECT_NE(std::find(providers.begin(), providers.end(), &agent.metricProvider()), providers.end());
}

TEST(ZrPlatformMonitorAgentTest, WithoutTolmirElementEventsAreDroppedAtOnce) {
  TestAgent agent;
  configure(agent, L"<config/>");
  EXPECT_FALSE(agent.isEnabled());
  agent.start();
  // The message is logged at a debug level, so the capture has to reach down to it. It starts
  // after configure and start, leaving only the line of the report.
  zrtest::LogCapture capture(monitorLog(), ZR_LOG_DEBUG2);
  agent.reportAggregationEvent(lineEvent(L"1", L"2"));
  EXPECT_EQ(capture.messages(), std::vector<std::wstring>{L"Not reporting event; no event host configured"});
  // Having no host is not counted as a drop; the counter is for events turned away by a full
  // queue.
  EXPECT_EQ(droppedEvents(agent), 0);
  agent.stop();
}

TEST(ZrPlatformMonitorAgentTest, ATolmirElementNeedsAHostAndAPortInRange) {
  // Covers a missing or empty attribute, text that is no number, and ports outside 1 to 65535. Cut
  // to 16 bits, 65536 would become 0 and 71000 would become 5464, so the range must be checked
  // before narrowing.
  const std::wstring refused[] = {
      L"<config><tolmir hostname='127.0.0.1'/></config>",
      L"<config><tolmir port='7100'/></config>",
      L"<config><tolmir hostname='' port='7100'/></config>",
      L"<config><tolmir hostname='127.0.0.1' port='0'/></config>",
      L"<config><tolmir hostname='127.0.0.1' port='-1'/></config>",
      L"<config><tolmir hostname='127.0.0.1' port='65536'/></config>",
      L"<config><tolmir hostname='127.0.0.1' port='71000'/></config>",
      L"<config><tolmir hostname='127.0.0.1' port='seven'/></config>",
  };
  for (const std::wstring& xml : refused) {
    SCOPED_TRACE(testing::Message() << xml);
    // A new agent for each case, so that no earlier attempt can affect the next.
    TestAgent agent;
    EXPECT_THROW(configure(agent, xml), ZrException);
    EXPECT_FALSE(agent.isEnabled());
  }
  TestAgent agent;
  zrtest::LogCapture capture(monitorLog(), ZR_LOG_INFO);
  configure(agent, L"<config><tolmir hostname='127.0.0.1' port='65535'/></config>");
  EXPECT_TRUE(agent.isEnabled());
  EXPECT_EQ(capture.messages(), std::vector<std::wstring>{L"Logging tolmir events to 127.0.0.1:65535"});
}

TEST(ZrPlatformMonitorAgentTest, EventsArriveAsLinesInReportOrderOverOneConnection) {
  zrtest::TestLineListener listener;
  listener.listen();
  TestAgent agent;
  configure(agent, tolmirAt(listener.port()));
  agent.start();
  agent.reportAggregationEvent(lineEvent(L"1", L"2"));
  agent.reportAggregationEvent(lineEvent(L"3", L"4"));
  ZrAggregationEvent named(L"remote_vol_login");
  // A character outside ASCII shows that the line is converted for sending; toNarrow gives the
  // expected bytes.
  named.addField(L"agent", L"d\u00e9sktop");
  agent.reportAggregationEvent(named);
  ASSERT_TRUE(agent.waitUntilIdle(kWait));
  const std::string expected = "a=1\tb=2\na=3\tb=4\n" + zr::toNarrow(named.toString());
  EXPECT_TRUE(listener.waitFor([&](const auto& received) { return joined(received) == expected; }))
      << joined(listener.received());
  EXPECT_EQ(listener.received().size(), 1u);
  agent.stop();
}

TEST(ZrPlatformMonitorAgentTest, ARefusedConnectionLosesTheEventAndTheNextOneConnectsAnew) {
  zrtest::TestLineListener listener;  // bound, not listening: connections are refused
  TestAgent agent;
  configure(agent, tolmirAt(listener.port()));
  agent.start();
  zrtest::LogCapture capture(monitorLog(), ZR_LOG_ERROR);
  // The event is not kept for another try: later the listener must hold the "kept" line alone.
  agent.reportAggregationEvent(lineEvent(L"lost", L"1"));
  ASSERT_TRUE(agent.waitUntilIdle(kWait));
  EXPECT_TRUE(anyEndsWith(capture.messages(), L" Failed to connect to tolmir server"));

  // The socket keeps its port, so the agent reaches it without being configured again.
  listener.listen();
  agent.reportAggregationEvent(lineEvent(L"kept", L"2"));
  ASSERT_TRUE(agent.waitUntilIdle(kWait));
  EXPECT_TRUE(listener.waitFor([](const auto& received) { return joined(received) == "a=kept\tb=2\n"; }))
      << joined(listener.received());
  agent.stop();
}

TEST(ZrPlatformMonitorAgentTest, EventsBeyondTheBoundAreDroppedAndCounted) {
  zrtest::TestLineListener listener;
  listener.listen();
  TestAgent agent;
  configure(agent, tolmirAt(listener.port()));
  // Not started yet: every event waits.
  zrtest::LogCapture capture(monitorLog(), ZR_LOG_ERROR);
  const size_t bound = ZrPlatformMonitorAgent::kMaxPendingEvents;
  for (size_t i = 0; i < bound; ++i) agent.reportAggregationEvent(lineEvent(std::to_wstring(i), L"x"));
  EXPECT_EQ(droppedEvents(agent), 0);
  EXPECT_TRUE(capture.messages().empty());
  // A full queue turns away the newest events and keeps those waiting, so no "over" line is
  // expected below. Three drops raise the counter to 3 but log once.
  for (int i = 0; i < 3; ++i) agent.reportAggregationEvent(lineEvent(L"over", L"x"));
  EXPECT_EQ(droppedEvents(agent), 3);
  ASSERT_EQ(capture.messages().size(), 1u);  // one line for the burst
  EXPECT_TRUE(capture.messages()[0].ends_with(L" Dropping aggregation events: 1000 are waiting to be sent"));

  // The waiting events go out in order once the agent starts.
  agent.start();
  ASSERT_TRUE(agent.waitUntilIdle(kWait));
  std::string expected;
  for (size_t i = 0; i < bound; ++i) expected += "a=" + std::to_string(i) + "\tb=x\n";
  EXPECT_TRUE(listener.waitFor([&](const auto& received) { return joined(received) == expected; }))
      << joined(listener.received()).size() << " bytes";
  agent.stop();
}

TEST(ZrPlatformMonitorAgentTest, AServerThatTakesNothingHoldsTheSenderOnlyUntilTheTimeLimit) {
  // With a manual clock the time limit passes through advance() and not by real waiting.
  ZrManualClock clock;
  ZrClock::ScopedOverride useClock(clock);
  zrtest::TestLineListener listener;
  listener.listen();
  TestAgent agent;
  configure(agent, tolmirAt(listener.port()));
  agent.start();
  agent.reportAggregationEvent(lineEvent(L"first", L"1"));
  // Makes sure the connection is up and its first line read before reading stops.
  ASSERT_TRUE(listener.waitFor([](const auto& received) { return joined(received) == "a=first\tb=1\n"; }));

  // The server stops reading; a line larger than every buffer on the way
  // leaves the sender waiting for room until its time limit.
  listener.setReading(false);
  // 8 << 20 is 8388608 characters.
  constexpr size_t kLargerThanTheBuffers = size_t{8} << 20;
  agent.reportAggregationEvent(lineEvent(std::wstring(kLargerThanTheBuffers, L'x'), L"big"));
  // The sender must already be waiting on the clock. If the clock moved earlier, the limit would
  // be counted from the later time and never be reached.
  ASSERT_TRUE(clock.awaitWaiters(1, std::chrono::seconds(10)));
  zrtest::LogCapture capture(monitorLog(), ZR_LOG_ERROR);
  clock.advance(ZrPlatformMonitorAgent::kSendTimeLimit);
  agent.reportAggregationEvent(lineEvent(L"next", L"2"));
  ASSERT_TRUE(agent.waitUntilIdle(kWait));
  EXPECT_EQ(capture.messages().size(), 1u);
  // The log line goes on after this text, so it is searched for and not compared at the end.
  EXPECT_NE(capture.messages().at(0).find(L" Failed to send message: a=xxx"), std::wstring::npos);

  // The next line went out on a connection of its own.
  listener.setReading(true);
  EXPECT_TRUE(listener.waitFor([](const auto& received) {
    // An exact match shows that nothing of the broken line spilled into the second connection. How
    // much of it reached the first is left open.
    return received.size() == 2 && received[1] == "a=next\tb=2\n";
  })) << listener.received().size()
      << " connections";
  agent.stop();
}

}  // namespace
}  // namespace zrplatformmonitoragent_test

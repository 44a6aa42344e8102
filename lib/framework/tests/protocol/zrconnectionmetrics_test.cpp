// The connection manager's metrics: the three connection metrics in their
// order and names, moved as connections open and close, and the network
// aggregator; both are listed by the metric manager while they live.

#include "protocol/zrconnectionmetrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "log/zrlog.h"
#include "metric/zrmetric.h"
#include "metric/zrmetricmanager.h"
#include "protocol/zrnetworkmetricaggregator.h"
#include "test_support/zrcapturingappender.h"

namespace zrconnectionmetrics_test {
namespace {

using Listed = std::vector<std::pair<std::wstring, int64_t>>;

Listed listed(ZrMetricProvider& provider) {
  Listed out;
  for (ZrMetric* metric : provider.getMetrics()) out.emplace_back(metric->getPath().getPath(), metric->getValue());
  return out;
}

bool isRegistered(ZrMetricProvider* provider) {
  const std::vector<ZrMetricProvider*> providers = ZrMetricManager::instance().getProviders();
  return std::find(providers.begin(), providers.end(), provider) != providers.end();
}

TEST(ZrConnectionMetricsTest, ListsTheThreeMetricsInOrderWhileRegistered) {
  ZrMetricProvider* address = nullptr;
  {
    ZrConnectionMetrics metrics;
    address = &metrics;
    EXPECT_TRUE(isRegistered(&metrics));
    EXPECT_EQ(listed(metrics),
              (Listed{{L"/connection/opened", 0}, {L"/connection/closed", 0}, {L"gauge:/connection/open", 0}}));
  }
  EXPECT_FALSE(isRegistered(address));
}

TEST(ZrConnectionMetricsTest, OpensAndClosesMoveTheCountersAndTheGauge) {
  ZrConnectionMetrics metrics;
  zrtest::LogCapture capture(zrGetLogger(L"framework.metric"), ZR_LOG_ERROR);

  metrics.connectionOpened();
  metrics.connectionOpened();
  metrics.connectionOpened();
  metrics.connectionClosed();
  EXPECT_EQ(listed(metrics),
            (Listed{{L"/connection/opened", 3}, {L"/connection/closed", 1}, {L"gauge:/connection/open", 2}}));
  EXPECT_TRUE(capture.messages().empty());

  // Two closes match the remaining opens; a third has no open to match: it
  // is counted, the gauge stays at 0 and the underflow is logged.
  metrics.connectionClosed();
  metrics.connectionClosed();
  EXPECT_TRUE(capture.messages().empty());
  metrics.connectionClosed();
  EXPECT_EQ(metrics.opened(), 3);
  EXPECT_EQ(metrics.closed(), 4);
  EXPECT_EQ(metrics.open(), 0);
  EXPECT_EQ(capture.messages().size(), 1u);
}

TEST(ZrNetworkMetricAggregatorTest, StartsWithoutMetricsAndIsListedWhileItLives) {
  ZrMetricProvider* address = nullptr;
  {
    ZrNetworkMetricAggregator aggregator;
    address = &aggregator;
    EXPECT_TRUE(isRegistered(&aggregator));
    EXPECT_TRUE(aggregator.getMetrics().empty());
  }
  EXPECT_FALSE(isRegistered(address));
}

}  // namespace
}  // namespace zrconnectionmetrics_test

#include "metric/zrmetricmanager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "metric/zrcountermetric.h"
#include "metric/zrgaugemetric.h"
#include "metric/zrmetricprovider.h"
#include "metric/zrmetricvisitor.h"
#include "metric/zruptimemetricprovider.h"
#include "test_support/zrthreadedsuite.h"
#include "util/zrclock.h"

namespace zrmetricmanager_test {
namespace {

// A provider with fixed counters.
class FixedProvider : public ZrMetricProvider {
 public:
  explicit FixedProvider(std::vector<std::wstring> paths) {
    for (const auto& path : paths) m_metrics.push_back(std::make_unique<ZrCounterMetric>(path));
  }
  ~FixedProvider() override { leaveManager(); }
  std::vector<ZrMetric*> getMetrics() override {
    std::vector<ZrMetric*> out;
    for (auto& metric : m_metrics) out.push_back(metric.get());
    return out;
  }

 private:
  std::vector<std::unique_ptr<ZrCounterMetric>> m_metrics;
};

// Collects "path=value" of the metrics whose path begins with a prefix, so
// providers of other parts of the process do not disturb the test.
class Collector : public ZrMetricVisitor {
 public:
  explicit Collector(std::wstring prefix) : m_prefix(std::move(prefix)) {}
  void visit(const ZrMetric& metric) override {
    const std::wstring& path = metric.getPath().getPath();
    if (path.starts_with(m_prefix)) lines.push_back(path + L"=" + std::to_wstring(metric.getValue()));
  }
  std::vector<std::wstring> lines;

 private:
  std::wstring m_prefix;
};

// The given providers in the order the manager lists them.
std::vector<ZrMetricProvider*> listed(const std::vector<ZrMetricProvider*>& ours) {
  std::vector<ZrMetricProvider*> out;
  for (ZrMetricProvider* provider : ZrMetricManager::instance().getProviders()) {
    if (std::find(ours.begin(), ours.end(), provider) != ours.end()) out.push_back(provider);
  }
  return out;
}

ZR_THREADED_SUITE(ZrMetricManagerTest);

TEST(ZrMetricManagerTest, ProvidersAreWalkedInRegistrationOrderUntilTheyGo) {
  auto a = std::make_unique<FixedProvider>(std::vector<std::wstring>{L"/mgrtest/a1", L"/mgrtest/a2"});
  auto b = std::make_unique<FixedProvider>(std::vector<std::wstring>{L"/mgrtest/b1"});
  auto c = std::make_unique<FixedProvider>(std::vector<std::wstring>{L"/mgrtest/c1"});
  const std::vector<ZrMetricProvider*> ours{a.get(), b.get(), c.get()};
  EXPECT_EQ(listed(ours), ours);

  Collector all(L"/mgrtest/");
  ZrMetricManager::instance().accept(all);
  EXPECT_EQ(all.lines,
            (std::vector<std::wstring>{L"/mgrtest/a1=0", L"/mgrtest/a2=0", L"/mgrtest/b1=0", L"/mgrtest/c1=0"}));

  // The middle one leaves; the others keep their order.
  const size_t before = ZrMetricManager::instance().getProviders().size();
  b.reset();
  EXPECT_EQ(ZrMetricManager::instance().getProviders().size(), before - 1);
  EXPECT_EQ(listed({a.get(), c.get()}), (std::vector<ZrMetricProvider*>{a.get(), c.get()}));
  Collector rest(L"/mgrtest/");
  ZrMetricManager::instance().accept(rest);
  EXPECT_EQ(rest.lines, (std::vector<std::wstring>{L"/mgrtest/a1=0", L"/mgrtest/a2=0", L"/mgrtest/c1=0"}));
}

TEST(ZrMetricManagerTest, UptimeCountsWholeSecondsOfTheClockSinceConstruction) {
  ZrManualClock clock;
  ZrClock::ScopedOverride useClock(clock);
  clock.advance(std::chrono::milliseconds(700));  // construction in the middle of a second
  ZrUptimeMetricProvider uptime;
  std::vector<ZrMetric*> metrics = uptime.getMetrics();
  ASSERT_EQ(metrics.size(), 1u);
  EXPECT_EQ(metrics[0]->getPath().getPath(), L"gauge:/uptime");
  EXPECT_TRUE(dynamic_cast<ZrGaugeMetric*>(metrics[0]) != nullptr);
  EXPECT_EQ(metrics[0]->getValue(), 0);

  // Each read brings the gauge up to date.
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(uptime.getMetrics()[0]->getValue(), 1);
  // Both ends are whole seconds of the clock: 0.7 s to 3.2 s counts 3.
  clock.advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(uptime.getMetrics()[0]->getValue(), 3);
  clock.advance(std::chrono::hours(1));
  EXPECT_EQ(uptime.getMetrics()[0]->getValue(), 3603);

  Collector collector(L"gauge:/uptime");
  ZrMetricManager::instance().accept(collector);
  EXPECT_NE(std::find(collector.lines.begin(), collector.lines.end(), L"gauge:/uptime=3603"), collector.lines.end());
}

}  // namespace
}  // namespace zrmetricmanager_test

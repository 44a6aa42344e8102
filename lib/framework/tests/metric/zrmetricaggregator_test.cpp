#include "metric/zrmetricaggregator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "log/zrlog.h"
#include "metric/zrcountermetric.h"
#include "metric/zrgaugemetric.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrthreadedsuite.h"

namespace zrmetricaggregator_test {
namespace {

using Values = std::map<std::wstring, int64_t>;

// Every metric of the aggregator by name.
Values valuesOf(ZrMetricAggregator& aggregator) {
  Values out;
  for (ZrMetric* metric : aggregator.getMetrics()) out[metric->getPath().getPath()] = metric->getValue();
  return out;
}

// The metric names a single request creates, each counted once.
Values countedOnce(const std::vector<std::wstring>& paths) {
  Values out;
  for (const auto& path : paths) out[path] = 1;
  return out;
}

ZR_THREADED_SUITE(ZrMetricAggregatorTest);

TEST(ZrMetricAggregatorTest, RecordVolumeRequestCountsEachLevelBelowTheVolumeRoot) {
  struct Case {
    int32_t type;
    const wchar_t* agent;
    const wchar_t* query;
    std::vector<std::wstring> counted;
  };
  const Case cases[] = {
      {0,
       L"a",
       L"",
       {L"/volume/5/open_query/agent/a", L"/volume/5/open_query/agent", L"/volume/5/open_query", L"/volume/5"}},
      {1,
       L"a",
       L"",
       {L"/volume/5/close_query/agent/a", L"/volume/5/close_query/agent", L"/volume/5/close_query", L"/volume/5"}},
      {2,
       L"a",
       L"",
       {L"/volume/5/execute_query/agent/a", L"/volume/5/execute_query/agent", L"/volume/5/execute_query",
        L"/volume/5"}},
      {3,
       L"a",
       L"",
       {L"/volume/5/get_object/agent/a", L"/volume/5/get_object/agent", L"/volume/5/get_object", L"/volume/5"}},
      {4,
       L"a",
       L"",
       {L"/volume/5/save_object/agent/a", L"/volume/5/save_object/agent", L"/volume/5/save_object", L"/volume/5"}},
      {5,
       L"a",
       L"",
       {L"/volume/5/remove_object/agent/a", L"/volume/5/remove_object/agent", L"/volume/5/remove_object",
        L"/volume/5"}},
      {6,
       L"a",
       L"",
       {L"/volume/5/create_object/agent/a", L"/volume/5/create_object/agent", L"/volume/5/create_object",
        L"/volume/5"}},
      {7,
       L"a",
       L"",
       {L"/volume/5/update_object/agent/a", L"/volume/5/update_object/agent", L"/volume/5/update_object",
        L"/volume/5"}},
      {8,
       L"a",
       L"",
       {L"/volume/5/match_query/agent/a", L"/volume/5/match_query/agent", L"/volume/5/match_query", L"/volume/5"}},
      // No operation for other types: the agent follows the volume id.
      {9, L"a", L"", {L"/volume/5/agent/a", L"/volume/5/agent", L"/volume/5"}},
      {-1, L"a", L"", {L"/volume/5/agent/a", L"/volume/5/agent", L"/volume/5"}},
      {9,
       L"a",
       L"q JDatastore getFolder",
       {L"/volume/5/query/JDatastore_getFolder/agent/a", L"/volume/5/query/JDatastore_getFolder/agent",
        L"/volume/5/query/JDatastore_getFolder", L"/volume/5/query", L"/volume/5"}},
      // An agent name with slashes adds a level per component.
      {3,
       L"desk/3.1/linux",
       L"",
       {L"/volume/5/get_object/agent/desk/3.1/linux", L"/volume/5/get_object/agent/desk/3.1",
        L"/volume/5/get_object/agent/desk", L"/volume/5/get_object/agent", L"/volume/5/get_object", L"/volume/5"}},
      // Components that would move the path are left out: the name cannot
      // reach other counters nor walk above the volume.
      {3,
       L"../../../../x",
       L"",
       {L"/volume/5/get_object/agent/x", L"/volume/5/get_object/agent", L"/volume/5/get_object", L"/volume/5"}},
      {3, L"/./..//", L"", {L"/volume/5/get_object/agent", L"/volume/5/get_object", L"/volume/5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " agent " << c.agent);
    ZrMetricAggregator aggregator;
    ZrMetricAggregator::recordVolumeRequest(aggregator, 5, c.type, c.agent, c.query);
    EXPECT_EQ(valuesOf(aggregator), countedOnce(c.counted));
  }
}

TEST(ZrMetricAggregatorTest, QueryNamesFallIntoTheFirstCategoryThatMatches) {
  const std::pair<const wchar_t*, const wchar_t*> cases[] = {
      {L"downloader_initial JDatastore getFolders 2", L"downloader_initial"},
      {L"downloader getFolders", L"downloader"},
      {L"Downloader", L"others"},  // case matters
      {L"getFolders 2", L"others"},
      {L"JDatastore getFolders 2", L"JDatastore_getFolders2"},
      {L"JDatastore getFolders", L"JDatastore_getFolders"},
      {L"JDatastore getChildFolders", L"JDatastore_getChildFolders"},
      {L"JDatastore getFolder", L"JDatastore_getFolder"},
      {L"JDatastore listFiles", L"JDatastore_others"},
  };
  for (const auto& [query, category] : cases) {
    SCOPED_TRACE(testing::Message() << query);
    ZrMetricAggregator aggregator;
    ZrMetricAggregator::recordVolumeRequest(aggregator, 12, ZrMetricAggregator::kExecuteQuery, L"sdk", query);
    const std::wstring leaf = std::wstring(L"/volume/12/execute_query/query/") + category + L"/agent/sdk";
    const ZrCounterMetric* counter = aggregator.findCounter(ZrPath(leaf));
    ASSERT_NE(counter, nullptr);
    EXPECT_EQ(counter->getValue(), 1);
    EXPECT_EQ(valuesOf(aggregator).size(), 6u);
  }
}

TEST(ZrMetricAggregatorTest, WalksAddUpToButNotIncludingTheStop) {
  ZrMetricAggregator aggregator;
  const ZrPath stop(L"/auth");
  aggregator.incrementCounters(ZrPath(L"/auth/success/sdk/host1"), stop);
  aggregator.incrementCounters(ZrPath(L"/auth/success/sdk/host2"), stop);
  aggregator.incrementCounters(ZrPath(L"/auth/failed_password/sdk/host1"), stop);
  EXPECT_EQ(valuesOf(aggregator), (Values{{L"/auth/success/sdk/host1", 1},
                                          {L"/auth/success/sdk/host2", 1},
                                          {L"/auth/success/sdk", 2},
                                          {L"/auth/success", 2},
                                          {L"/auth/failed_password/sdk/host1", 1},
                                          {L"/auth/failed_password/sdk", 1},
                                          {L"/auth/failed_password", 1}}));
  // The path itself as stop counts nothing.
  aggregator.incrementCounters(stop, stop);
  EXPECT_EQ(aggregator.findCounter(stop), nullptr);
}

TEST(ZrMetricAggregatorTest, AStopThatIsNoAncestorCountsNothingAndSaysSo) {
  zrtest::LogCapture capture(zrGetLogger(L"metric.aggregator"), ZR_LOG_ERROR);
  ZrMetricAggregator aggregator;
  for (const auto& [path, stop] : std::vector<std::pair<const wchar_t*, const wchar_t*>>{
           {L"/a/b", L"/x"}, {L"/a/b", L"/a/b/c"}, {L"a/b", L"/a"}, {L"/a", L"a"}}) {
    SCOPED_TRACE(testing::Message() << path << " below " << stop);
    capture.clear();
    aggregator.incrementCounters(ZrPath(path), ZrPath(stop));
    EXPECT_TRUE(aggregator.getMetrics().empty());
    ASSERT_EQ(capture.messages().size(), 1u);
    EXPECT_NE(capture.messages()[0].find(L"is not an ancestor of"), std::wstring::npos);
    // The resolved walk is kept: the second call says nothing more.
    capture.clear();
    aggregator.incrementCounters(ZrPath(path), ZrPath(stop));
    EXPECT_TRUE(capture.messages().empty());
  }
}

TEST(ZrMetricAggregatorTest, MetricsAreCreatedOncePerPathAndGaugesCarryTheirPrefix) {
  ZrMetricAggregator aggregator;
  ZrCounterMetric* counter = aggregator.newCounter(L"/x");
  EXPECT_EQ(counter->getPath().getPath(), L"/x");
  EXPECT_EQ(aggregator.newCounter(L"/x/"), counter);
  ZrGaugeMetric* gauge = aggregator.newGauge(L"/x");
  EXPECT_EQ(gauge->getPath().getPath(), L"gauge:/x");
  EXPECT_EQ(aggregator.findGauge(ZrPath(L"/x")), gauge);
  EXPECT_EQ(aggregator.findCounter(ZrPath(L"/x")), counter);

  // A walk uses the metrics that exist and creates the others in walk order.
  aggregator.incrementCounters(ZrPath(L"/x/y"), ZrPath(L"/"));
  std::vector<std::wstring> names;
  for (ZrMetric* metric : aggregator.getMetrics()) names.push_back(metric->getPath().getPath());
  EXPECT_EQ(names, (std::vector<std::wstring>{L"/x", L"gauge:/x", L"/x/y"}));
  EXPECT_EQ(counter->getValue(), 1);
}

TEST(ZrMetricAggregatorTest, GaugeWalksRaiseAndLowerEachLevelButNotBelowZero) {
  zrtest::LogCapture capture(zrGetLogger(L"framework.metric"), ZR_LOG_ERROR);
  ZrMetricAggregator aggregator;
  const ZrPath path(L"/fairness/bucket/7");
  const ZrPath stop(L"/fairness");
  aggregator.incrementGauges(path, stop);
  aggregator.incrementGauges(path, stop);
  aggregator.incrementGauges(ZrPath(L"/fairness/bucket/8"), stop);
  aggregator.decrementGauges(path, stop);
  EXPECT_EQ(
      valuesOf(aggregator),
      (Values{{L"gauge:/fairness/bucket/7", 1}, {L"gauge:/fairness/bucket/8", 1}, {L"gauge:/fairness/bucket", 2}}));
  EXPECT_TRUE(capture.messages().empty());
  aggregator.decrementGauges(path, stop);
  aggregator.decrementGauges(path, stop);  // bucket/7 is at 0 now
  EXPECT_EQ(
      valuesOf(aggregator),
      (Values{{L"gauge:/fairness/bucket/7", 0}, {L"gauge:/fairness/bucket/8", 1}, {L"gauge:/fairness/bucket", 0}}));
  EXPECT_EQ(capture.messages().size(), 1u);
}

TEST(ZrMetricAggregatorTest, EachIncrementIsLoggedAtDebug2Only) {
  ZrMetricAggregator aggregator;
  zrtest::LogCapture capture(zrGetLogger(L"metric.aggregator"), ZR_LOG_DEBUG2);
  aggregator.incrementCounters(ZrPath(L"/a/b"), ZrPath(L"/"));
  EXPECT_EQ(capture.messages(),
            (std::vector<std::wstring>{L"Incrementing counter /a/b by 1", L"Incrementing counter /a by 1"}));
  capture.clear();
  zrGetLogger(L"metric.aggregator")->setLevel(ZR_LOG_DEBUG1);
  aggregator.counterChain(ZrPath(L"/a/b"), ZrPath(L"/")).increment();
  EXPECT_TRUE(capture.messages().empty());
  EXPECT_EQ(aggregator.findCounter(ZrPath(L"/a"))->getValue(), 2);
}

TEST(ZrMetricAggregatorTest, ConcurrentCountingWhileNewPathsAreAddedLosesNothing) {
  // Threads count two shared paths (by walk and by held chain) while each
  // also adds paths of its own, so the table of walks grows under them.
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  constexpr int kOwnPathEvery = 10;
  ZrMetricAggregator aggregator;
  const ZrPath stop(L"/t");
  const ZrPath shared(L"/t/shared/leaf");
  const ZrMetricAggregator::CounterChain held = aggregator.counterChain(ZrPath(L"/t/shared/held"), stop);
  ASSERT_EQ(held.size(), 2u);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        aggregator.incrementCounters(shared, stop);
        held.increment();
        if (i % kOwnPathEvery == 0) {
          aggregator.incrementCounters(ZrPath(L"/t/own/" + std::to_wstring(t) + L"/" + std::to_wstring(i)), stop);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const int64_t total = int64_t{kThreads} * kRounds;
  const int64_t own = int64_t{kThreads} * (kRounds / kOwnPathEvery);
  EXPECT_EQ(aggregator.findCounter(shared)->getValue(), total);
  EXPECT_EQ(held.counter(0)->getValue(), total);
  EXPECT_EQ(aggregator.findCounter(ZrPath(L"/t/shared"))->getValue(), 2 * total);
  EXPECT_EQ(aggregator.findCounter(ZrPath(L"/t/own"))->getValue(), own);
  EXPECT_EQ(aggregator.findCounter(ZrPath(L"/t/own/3"))->getValue(), kRounds / kOwnPathEvery);
  EXPECT_EQ(aggregator.getMetrics().size(), size_t(4 + kThreads + own));
}

TEST(ZrMetricAggregatorTest, RecentWalksAreNeverTakenForAnotherAggregatorOrText) {
  ZrPath path(L"/m/first/leaf");
  const ZrPath stop(L"/m");
  auto first = std::make_unique<ZrMetricAggregator>();
  ZrMetricAggregator second;
  first->incrementCounters(path, stop);
  second.incrementCounters(path, stop);
  second.incrementCounters(path, stop);
  EXPECT_EQ(first->findCounter(path)->getValue(), 1);
  EXPECT_EQ(second.findCounter(path)->getValue(), 2);

  // The same path object with another text of the same length.
  path.setPath(L"/m/other/leaf");
  second.incrementCounters(path, stop);
  EXPECT_EQ(second.findCounter(path)->getValue(), 1);
  EXPECT_EQ(second.findCounter(ZrPath(L"/m/first/leaf"))->getValue(), 2);
  // Another stop on the same text.
  second.incrementCounters(path, ZrPath(L"/m/other"));
  EXPECT_EQ(second.findCounter(path)->getValue(), 2);
  EXPECT_EQ(second.findCounter(ZrPath(L"/m/other"))->getValue(), 1);

  // An aggregator made after another went, likely at its address, starts afresh.
  first.reset();
  first = std::make_unique<ZrMetricAggregator>();
  first->incrementCounters(path, stop);
  EXPECT_EQ(first->findCounter(path)->getValue(), 1);
  EXPECT_EQ(first->getMetrics().size(), 2u);
}

TEST(ZrMetricAggregatorTest, GetMetricsGivesACopyThatOnlyEverGrowsInCreationOrder) {
  constexpr int kCounters = 3000;
  ZrMetricAggregator aggregator;
  std::atomic<bool> done{false};
  std::thread adder([&] {
    for (int i = 0; i < kCounters; ++i) aggregator.newCounter(L"/copy/" + std::to_wstring(i));
    done = true;
  });
  size_t lastSize = 0;
  bool ordered = true;
  while (!done.load()) {
    const std::vector<ZrMetric*> snapshot = aggregator.getMetrics();
    EXPECT_GE(snapshot.size(), lastSize);
    lastSize = snapshot.size();
    for (size_t i = 0; i < snapshot.size(); ++i) {
      ordered = ordered && snapshot[i]->getPath().getPath() == L"/copy/" + std::to_wstring(i);
    }
  }
  adder.join();
  EXPECT_TRUE(ordered);
  EXPECT_EQ(aggregator.getMetrics().size(), size_t(kCounters));
}

TEST(ZrMetricAggregatorTest, OrderOfMagnitudeIsTheIntegerPartOfTheDecimalLogarithm) {
  const std::pair<int64_t, const wchar_t*> cases[] = {
      {1, L"0"},
      {9, L"0"},
      {10, L"1"},
      {99, L"1"},
      {999, L"2"},
      {1000, L"3"},
      {4096, L"3"},
      {999999999999, L"11"},
      {std::numeric_limits<int64_t>::max(), L"18"},
      {-1000, L"3"},  // the sign plays no part
      {std::numeric_limits<int64_t>::min(), L"18"},
      {0, L"0"},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(ZrMetricAggregator::orderOfMagnitude(value), expected) << value;
  }
}

}  // namespace
}  // namespace zrmetricaggregator_test

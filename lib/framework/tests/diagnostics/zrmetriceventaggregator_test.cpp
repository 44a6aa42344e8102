#include "diagnostics/zrmetriceventaggregator.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "event/zrplatformevents.h"
#include "metric/zrcountermetric.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrthreadedsuite.h"
#include "text/zrunicode.h"
#include "util/zrpath.h"

namespace zrmetriceventaggregator_test {
namespace {

class ZrMetricEventAggregatorTest : public ::testing::Test {
 protected:
  ZrMetricEventAggregatorTest() { m_pool.start(); }
  ~ZrMetricEventAggregatorTest() override {
    m_aggregator.reset();
    m_pool.stop();
  }

  // The counter's value, or -1 when there is no such counter.
  int64_t count(const wchar_t* path) const {
    const ZrCounterMetric* counter = m_aggregator->findCounter(ZrPath(path, L'/'));
    return counter == nullptr ? -1 : counter->getValue();
  }

  ZrThreadTaskManager m_pool{L"LoginTestPool"};
  std::unique_ptr<ZrMetricEventAggregator> m_aggregator = std::make_unique<ZrMetricEventAggregator>(&m_pool);
};

ZR_THREADED_SUITE(ZrMetricEventAggregatorTest);

TEST_F(ZrMetricEventAggregatorTest, EachLoginCountsItsResultAgentAndHost) {
  m_aggregator->countLogin(0, L"sync", L"h1");
  m_aggregator->countLogin(0, L"sync", L"h1");
  m_aggregator->countLogin(2, L"sync", L"h1");
  EXPECT_EQ(count(L"/auth/success/sync/h1"), 2);
  EXPECT_EQ(count(L"/auth/success/sync"), 2);
  EXPECT_EQ(count(L"/auth/success"), 2);
  EXPECT_EQ(count(L"/auth/failed_password/sync/h1"), 1);
  EXPECT_EQ(count(L"/auth/failed_password/sync"), 1);
  EXPECT_EQ(count(L"/auth/failed_password"), 1);
  EXPECT_EQ(count(L"/auth"), -1);
  // Six counters, named by their plain paths.
  EXPECT_EQ(m_aggregator->getMetrics().size(), 6u);
}

TEST_F(ZrMetricEventAggregatorTest, PathsStayBelowTheirResult) {
  struct Case {
    int32_t status;
    const wchar_t* agent;
    const wchar_t* host;
    const wchar_t* path;
  };
  const Case cases[] = {
      {0, L"(unknown)", L"(unknown)", L"/auth/success/(unknown)/(unknown)"},
      {13, L"drive", L"h2", L"/auth/failed_redirection_needd/drive/h2"},
      {12, L"drive", L"h2", L"/auth/failed_metadata_geration_mismatch/drive/h2"},
      {99, L"drive", L"h2", L"/auth/99/drive/h2"},
      {-1, L"drive", L"h2", L"/auth/-1/drive/h2"},
      // A host of the "/zr/<id>" form adds its parts as levels.
      {0, L"drive", L"/zr/5", L"/auth/success/drive/zr/5"},
      // Names from the peer cannot climb out of "/auth/<result>".
      {0, L"../../connection", L"opened", L"/auth/success/connection/opened"},
      {2, L"..", L"..", L"/auth/failed_password"},
      {0, L"./a//b", L"", L"/auth/success/a/b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(zr::toNarrow(c.path));
    EXPECT_EQ(ZrMetricEventAggregator::loginPath(c.status, c.agent, c.host), c.path);
  }
  m_aggregator->countLogin(0, L"../../connection", L"opened");
  EXPECT_EQ(count(L"/connection/opened"), -1);
  EXPECT_EQ(count(L"/auth/success/connection/opened"), 1);
  EXPECT_EQ(count(L"/auth/success"), 1);
}

TEST_F(ZrMetricEventAggregatorTest, TakesLoginEventsOnly) {
  std::unique_ptr<ZrPlatformEvent> events[] = {std::make_unique<ZrLoginEvent>(), std::make_unique<ZrNetworkEvent>(),
                                               std::make_unique<ZrSyncEvent>(), std::make_unique<ZrDataWipedEvent>(),
                                               std::make_unique<ZrFileProgressEvent>()};
  int taken = 0;
  int refused = 0;
  for (const auto& event : events) (m_aggregator->accepts(event.get()) ? taken : refused)++;
  // The network event is a user event too, raised for every socket read
  // and write: it is refused before it costs a task.
  EXPECT_EQ(taken, 1);
  EXPECT_EQ(refused, 4);
  // A user event that is no login counts nothing, nor a login without its
  // outcome.
  m_aggregator->handle(events[1].get());
  m_aggregator->handle(events[0].get());
  EXPECT_TRUE(m_aggregator->getMetrics().empty());
  // A login with its outcome is counted by result, agent and host.
  ZrLoginEvent login(0, L"alice", L"desktop", L"linux");
  m_aggregator->handle(&login);
  EXPECT_EQ(count(L"/auth/success/desktop/linux"), 1);
}

}  // namespace
}  // namespace zrmetriceventaggregator_test

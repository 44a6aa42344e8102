#include "metric/zrmetric.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "log/zrlog.h"
#include "metric/zrcountermetric.h"
#include "metric/zrgaugemetric.h"
#include "metric/zrmetricobjecttypes.h"
#include "object/zrobjectfactory.h"
#include "object/zrobjectmanager.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrthreadedsuite.h"

namespace zrmetric_test {
namespace {

bool endsWith(const std::wstring& text, const std::wstring& tail) { return text.ends_with(tail); }

ZR_THREADED_SUITE(ZrMetricTest);

TEST(ZrMetricTest, PathsAreParsedWithSlashAndValuesStartAtZero) {
  ZrCounterMetric counter(L"/connection//opened/");
  EXPECT_EQ(counter.getPath().getPath(), L"/connection/opened");
  EXPECT_EQ(counter.getValue(), 0);
  counter.incr(5);
  counter.incr(7);
  EXPECT_EQ(counter.getValue(), 12);

  ZrGaugeMetric gauge;
  EXPECT_TRUE(gauge.getPath().isEmpty());
  gauge.setPath(L"gauge:/uptime");
  EXPECT_EQ(gauge.getPath().getPath(), L"gauge:/uptime");
  gauge.set(41);
  gauge.incr();
  EXPECT_EQ(gauge.getValue(), 42);
}

TEST(ZrMetricTest, GaugeDecrementRefusesToGoBelowZeroAndLogsTheUnderflow) {
  struct Case {
    int64_t start;
    int64_t amount;
    int64_t after;
    bool refused;
  };
  const Case cases[] = {
      {3, 3, 0, false},                      // exactly the value
      {3, 1, 2, false},   {3, 0, 3, false},  // nothing to take, nothing logged
      {3, 4, 3, true},                       // more than the value
      {0, 1, 0, true},                       // already at zero
      {3, -1, 3, true},                      // a negative amount is a huge unsigned one
      {-2, 1, -3, false},                    // a value set below zero compares as a huge unsigned one
  };
  zrtest::LogCapture capture(zrGetLogger(L"framework.metric"), ZR_LOG_ERROR);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << " - " << c.amount);
    capture.clear();
    ZrGaugeMetric gauge(L"gauge:/x");
    gauge.set(c.start);
    EXPECT_EQ(gauge.decr(c.amount), !c.refused);
    EXPECT_EQ(gauge.getValue(), c.after);
    const std::vector<std::wstring> messages = capture.messages();
    if (c.refused) {
      ASSERT_EQ(messages.size(), 1u);
      EXPECT_PRED2(
          endsWith, messages[0],
          L" ZrGaugeMetric::decr - underflow detected for metric path=gauge:/x val=" + std::to_wstring(c.start));
    } else {
      EXPECT_TRUE(messages.empty());
    }
  }
}

TEST(ZrMetricTest, ConcurrentDecrementsTakeExactlyWhatIsThere) {
  constexpr int kThreads = 8;
  constexpr int kTriesPerThread = 500;
  constexpr int64_t kStart = 1000;
  zrtest::LogCapture quiet(zrGetLogger(L"framework.metric"), ZR_LOG_NONE);
  ZrGaugeMetric gauge(L"gauge:/pool");
  gauge.set(kStart);
  std::atomic<int64_t> taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kTriesPerThread; ++i) {
        if (gauge.decr(1)) taken.fetch_add(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(taken.load(), kStart);
  EXPECT_EQ(gauge.getValue(), 0);
}

class ZrMetricRecordTest : public ::testing::Test {
 protected:
  void SetUp() override { zrRegisterMetricObjectTypes(); }
};

ZR_THREADED_SUITE(ZrMetricRecordTest);

TEST_F(ZrMetricRecordTest, TypesAreRegisteredBelowZrMetric) {
  ZrObjectManager& manager = ZrObjectManager::instance();
  EXPECT_EQ(manager.getFactory(L"ZrMetric").getObjectType().getTypePath(), L"ZrMetric");
  EXPECT_EQ(manager.getFactory(L"ZrCounterMetric").getObjectType().getTypePath(), L"ZrCounterMetric.ZrMetric");
  EXPECT_EQ(manager.getFactory(L"ZrGaugeMetric").getObjectType().getTypePath(), L"ZrGaugeMetric.ZrMetric");
  const std::unique_ptr<ZrObject> gauge = manager.createByName(L"ZrGaugeMetric.ZrMetric");
  auto* typed = dynamic_cast<ZrGaugeMetric*>(gauge.get());
  ASSERT_NE(typed, nullptr);
  EXPECT_TRUE(typed->getPath().isEmpty());
  EXPECT_EQ(typed->getValue(), 0);
}

TEST_F(ZrMetricRecordTest, RoundTripsPathAndValueThroughAPackedRecord) {
  ZrCounterMetric original(L"/bdb/index/hits");
  original.incr(-7);  // a signed value survives
  original.incr(int64_t{1} << 40);
  ZrRecord record;
  original.save(record);
  record.pack();
  ZrRecord parsed;
  parsed.parse(true, record.buffer());
  EXPECT_EQ(parsed.getObjectTypePath(), L"ZrCounterMetric.ZrMetric");
  const std::unique_ptr<ZrObject> loaded = ZrObjectManager::instance().createFromRecord(parsed);
  auto* counter = dynamic_cast<ZrCounterMetric*>(loaded.get());
  ASSERT_NE(counter, nullptr);
  EXPECT_EQ(counter->getPath().getPath(), L"/bdb/index/hits");
  EXPECT_EQ(counter->getValue(), (int64_t{1} << 40) - 7);
}

TEST_F(ZrMetricRecordTest, ARecordWithoutPathOrValueFailsTheLoad) {
  for (const char* kept : {"path", "value"}) {
    SCOPED_TRACE(kept);
    ZrRecord record;
    if (std::string(kept) == "path") {
      ZrRecordAccess::setPath(record, "path", ZrPath(L"/a"), ZrRecordAccess::kKeepFlags);
    } else {
      ZrRecordAccess::setInt64(record, "value", 9, ZrRecordAccess::kKeepFlags);
    }
    ZrGaugeMetric gauge(L"/before");
    try {
      gauge.load(record);
      ADD_FAILURE() << "loaded without a required field";
    } catch (const ZrRecordException& e) {
      const std::wstring missing = std::string(kept) == "path" ? L"value" : L"path";
      EXPECT_EQ(e.message(), L"exchange of " + missing + L" failed with status 2");
    }
  }
}

}  // namespace
}  // namespace zrmetric_test

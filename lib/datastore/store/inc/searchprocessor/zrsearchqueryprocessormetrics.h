#pragma once
// ZrSearchQueryProcessorMetrics: the search metrics every local volume
// publishes through the metric manager: searches started, succeeded and
// failed, the longest and the average processing time in milliseconds, and
// the counts of processings over 2, 5, 10 and 30 seconds. The provider
// joins the manager when it is made (with no metrics); registerMetrics,
// which the volume's open calls with its id, gives them their paths
// ("/search_query/v<id>/num_started" ...) and publishes them, once.
// The volume's searches record each run (searchStarted, searchEnded).
//
// Thread safety: the values are atomic; the list of published metrics is
// guarded by a lock of its own; any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

#include "metric/zrcountermetric.h"
#include "metric/zrgaugemetric.h"
#include "metric/zrmetricprovider.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"

class ZrSearchQueryProcessorMetrics : public ZrMetricProvider {
 public:
  static constexpr size_t kMetricCount = 9;

  ZrSearchQueryProcessorMetrics();
  ~ZrSearchQueryProcessorMetrics() override;

  // Paths under "/search_query/v<volumeId>/" and publication, in the
  // table's order; later calls change nothing.
  void registerMetrics(uint32_t volumeId) ZR_EXCLUDES(m_lock);
  std::vector<ZrMetric*> getMetrics() override ZR_EXCLUDES(m_lock);

  void searchStarted() { m_started.incr(1); }
  // One run's outcome and processing time.
  void searchEnded(bool succeeded, std::chrono::milliseconds took);

  const ZrCounterMetric& started() const { return m_started; }
  const ZrCounterMetric& succeeded() const { return m_succeeded; }
  const ZrCounterMetric& failed() const { return m_failed; }
  const ZrGaugeMetric& maxProcTime() const { return m_maxProcTime; }
  const ZrGaugeMetric& avgProcTime() const { return m_avgProcTime; }
  const ZrCounterMetric& over2Seconds() const { return m_over2s; }
  const ZrCounterMetric& over30Seconds() const { return m_over30s; }

 private:
  ZrCounterMetric m_started;
  ZrCounterMetric m_succeeded;
  ZrCounterMetric m_failed;
  ZrGaugeMetric m_maxProcTime;
  ZrGaugeMetric m_avgProcTime;
  ZrCounterMetric m_over2s;
  ZrCounterMetric m_over5s;
  ZrCounterMetric m_over10s;
  ZrCounterMetric m_over30s;
  // The longest run and the sums behind the average.
  std::atomic<int64_t> m_maxMs{0};
  std::atomic<int64_t> m_runs{0};
  std::atomic<int64_t> m_totalMs{0};

  ZrMutex m_lock;
  std::vector<ZrMetric*> m_published ZR_GUARDED_BY(m_lock);
};

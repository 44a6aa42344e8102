#pragma once
// ZrBdbMetrics: the query counts of one Berkeley DB database, published
// through the metric manager in this order: "/bdb/index/hits" (queries a
// secondary index served) and "/bdb/index/misses" (queries that scanned the
// primary database). Created with the database and removed with it.
//
// Thread safety: the counters move atomically from any thread.

#include <cstdint>
#include <vector>

#include "metric/zrcountermetric.h"
#include "metric/zrmetricprovider.h"

class ZrBdbMetrics : public ZrMetricProvider {
 public:
  static constexpr wchar_t kHitsPath[] = L"/bdb/index/hits";
  static constexpr wchar_t kMissesPath[] = L"/bdb/index/misses";

  ZrBdbMetrics();
  ~ZrBdbMetrics() override;

  std::vector<ZrMetric*> getMetrics() override;

  void indexHit() { m_hits.incr(1); }
  void indexMiss() { m_misses.incr(1); }
  int64_t hits() const { return m_hits.getValue(); }
  int64_t misses() const { return m_misses.getValue(); }

 private:
  ZrCounterMetric m_hits;
  ZrCounterMetric m_misses;
};

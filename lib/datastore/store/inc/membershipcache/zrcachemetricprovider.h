#pragma once
// ZrCacheMetricProvider: the process-wide provider through which membership
// caches publish their metrics ("/volume/<id>/cache/..."). A cache adds its
// metrics when it is configured and removes them when it replaces them or is
// destroyed; the provider shares ownership with the cache, so a metric stays
// valid while it is listed.
//
// Thread safety: every operation may be called from any thread. removeMetric
// returns only after any metrics walk that could still see the metric has
// finished.

#include <memory>
#include <vector>

#include "metric/zrmetricprovider.h"
#include "platform/zrmutex.h"

class ZrMetric;

class ZrCacheMetricProvider : public ZrMetricProvider {
 public:
  // Created on first use; never destroyed before process exit.
  static ZrCacheMetricProvider& instance();

  std::vector<ZrMetric*> getMetrics() override;
  void addMetric(std::shared_ptr<ZrMetric> metric);
  // Takes the metric out of the list; nothing when it is not listed.
  void removeMetric(const ZrMetric* metric);

 private:
  ZrCacheMetricProvider();
  ~ZrCacheMetricProvider() override;

  ZrSharedMutex m_lock;
  std::vector<std::shared_ptr<ZrMetric>> m_metrics ZR_GUARDED_BY(m_lock);
};

#include "membershipcache/zrcachemetricprovider.h"

#include <algorithm>

#include "metric/zrmetric.h"
#include "metric/zrmetricmanager.h"
#include "platform/zrmutex.h"

ZrCacheMetricProvider& ZrCacheMetricProvider::instance() {
  static ZrCacheMetricProvider* provider = new ZrCacheMetricProvider();
  return *provider;
}

ZrCacheMetricProvider::ZrCacheMetricProvider() = default;

ZrCacheMetricProvider::~ZrCacheMetricProvider() { leaveManager(); }

std::vector<ZrMetric*> ZrCacheMetricProvider::getMetrics() {
  ZrReaderLock lock(m_lock);
  std::vector<ZrMetric*> metrics;
  metrics.reserve(m_metrics.size());
  for (const auto& metric : m_metrics) {
    metrics.push_back(metric.get());
  }
  return metrics;
}

void ZrCacheMetricProvider::addMetric(std::shared_ptr<ZrMetric> metric) {
  ZrWriterLock lock(m_lock);
  m_metrics.push_back(std::move(metric));
}

void ZrCacheMetricProvider::removeMetric(const ZrMetric* metric) {
  std::shared_ptr<ZrMetric> removed;
  {
    ZrWriterLock lock(m_lock);
    auto found = std::find_if(m_metrics.begin(), m_metrics.end(),
                              [metric](const std::shared_ptr<ZrMetric>& m) { return m.get() == metric; });
    if (found == m_metrics.end()) {
      return;
    }
    removed = std::move(*found);
    m_metrics.erase(found);
  }
  // A walk of the manager holds the manager's lock from its getMetrics call
  // to its last read; taking that lock once waits for such a walk to end, so
  // the metric is not freed under a reader.
  (void)ZrMetricManager::instance().getProviders();
}

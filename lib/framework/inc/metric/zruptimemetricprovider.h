#pragma once
// ZrUptimeMetricProvider: publishes one gauge, "gauge:/uptime", the whole
// seconds since the provider was constructed (wall-clock seconds of
// ZrClock::current()). The gauge is brought up to date each time getMetrics
// is called.
//
// Thread safety: getMetrics may be called from any thread.

#include <cstdint>
#include <vector>

#include "metric/zrgaugemetric.h"
#include "metric/zrmetricprovider.h"

class ZrUptimeMetricProvider : public ZrMetricProvider {
 public:
  ZrUptimeMetricProvider();
  ~ZrUptimeMetricProvider() override;

  // Sets the gauge to the seconds since construction, then returns it.
  std::vector<ZrMetric*> getMetrics() override;

 private:
  const int64_t m_startSeconds;
  ZrGaugeMetric m_uptime;
};

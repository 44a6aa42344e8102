#include "metric/zruptimemetricprovider.h"

#include "util/zrclock.h"

namespace {

constexpr int64_t kUptimeMillisPerSecond = 1000;

int64_t wallSeconds() { return ZrClock::current().wallMillis() / kUptimeMillisPerSecond; }

}  // namespace

ZrUptimeMetricProvider::ZrUptimeMetricProvider() : m_startSeconds(wallSeconds()), m_uptime(L"gauge:/uptime") {}

ZrUptimeMetricProvider::~ZrUptimeMetricProvider() { leaveManager(); }

std::vector<ZrMetric*> ZrUptimeMetricProvider::getMetrics() {
  m_uptime.set(wallSeconds() - m_startSeconds);
  return {&m_uptime};
}

#include "bdb/zrbdbmetrics.h"

ZrBdbMetrics::ZrBdbMetrics() : m_hits(kHitsPath), m_misses(kMissesPath) {}

ZrBdbMetrics::~ZrBdbMetrics() {
  // No walk of the metric manager may reach the counters while they go.
  leaveManager();
}

std::vector<ZrMetric*> ZrBdbMetrics::getMetrics() { return {&m_hits, &m_misses}; }

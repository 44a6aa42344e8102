#include "protocol/zrconnectionmetrics.h"

ZrConnectionMetrics::ZrConnectionMetrics() : m_opened(kOpenedPath), m_closed(kClosedPath), m_open(kOpenPath) {}

ZrConnectionMetrics::~ZrConnectionMetrics() {
  // No walk of the metric manager may reach the metrics while they go.
  leaveManager();
}

std::vector<ZrMetric*> ZrConnectionMetrics::getMetrics() { return {&m_opened, &m_closed, &m_open}; }

void ZrConnectionMetrics::connectionOpened() {
  m_opened.incr(1);
  m_open.incr();
}

void ZrConnectionMetrics::connectionClosed() {
  m_closed.incr(1);
  m_open.decr(1);
}

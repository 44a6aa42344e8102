#pragma once
// ZrConnectionMetrics: the connection manager's count of its connections,
// published through the metric manager in this order: the counter
// "/connection/opened" (connections that opened), the counter
// "/connection/closed" (connections that closed after opening) and the gauge
// "gauge:/connection/open" (connections open now). The manager holds one
// and moves it with connectionOpened and connectionClosed, once each per
// connection.
//
// Thread safety: every operation may be called from any thread; each metric
// changes atomically, the three together do not (a reader may see a
// connection counted as opened before the gauge rises).

#include <cstdint>
#include <vector>

#include "metric/zrcountermetric.h"
#include "metric/zrgaugemetric.h"
#include "metric/zrmetricprovider.h"

class ZrConnectionMetrics : public ZrMetricProvider {
 public:
  static constexpr wchar_t kOpenedPath[] = L"/connection/opened";
  static constexpr wchar_t kClosedPath[] = L"/connection/closed";
  static constexpr wchar_t kOpenPath[] = L"gauge:/connection/open";

  // All three at 0; registers with the metric manager.
  ZrConnectionMetrics();
  ~ZrConnectionMetrics() override;

  // The opened counter, the closed counter and the open gauge.
  std::vector<ZrMetric*> getMetrics() override;

  // A connection opened: counts it and raises the gauge.
  void connectionOpened();
  // A connection that was counted as opened closed: counts it and lowers
  // the gauge. A close without an open still counts, but the gauge stays at
  // 0 and the underflow is logged.
  void connectionClosed();

  int64_t opened() const { return m_opened.getValue(); }
  int64_t closed() const { return m_closed.getValue(); }
  int64_t open() const { return m_open.getValue(); }

 private:
  ZrCounterMetric m_opened;
  ZrCounterMetric m_closed;
  ZrGaugeMetric m_open;
};

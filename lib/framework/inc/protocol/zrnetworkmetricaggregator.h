#pragma once
// ZrNetworkMetricAggregator: the connection manager's metric aggregator.
// It has no metrics of its own; network code creates and counts counters
// and gauges on it by path (see ZrMetricAggregator). Like every provider it
// joins the metric manager when constructed, so the metrics endpoint lists
// whatever it holds.
//
// Thread safety: as ZrMetricAggregator: every operation from any thread.

#include "metric/zrmetricaggregator.h"

class ZrNetworkMetricAggregator : public ZrMetricAggregator {
 public:
  ZrNetworkMetricAggregator();
  ~ZrNetworkMetricAggregator() override;
};

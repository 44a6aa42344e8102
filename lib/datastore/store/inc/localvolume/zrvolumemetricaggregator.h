#pragma once
// ZrVolumeMetricAggregator: the metrics of one local volume's requests. The
// volume counts each open and close of a query here, under
// "/volume/<volume id>/<operation>/agent/<agent name>" and every level up to
// "/volume/<volume id>", so a reader of the volume's metrics sees the totals
// per operation and per agent.
//
// Thread safety: as ZrMetricAggregator, any thread.

#include <cstdint>
#include <string>

#include "metric/zrmetricaggregator.h"

class ZrVolumeMetricAggregator : public ZrMetricAggregator {
 public:
  ZrVolumeMetricAggregator() = default;
  ZrVolumeMetricAggregator(const ZrVolumeMetricAggregator&) = delete;
  ZrVolumeMetricAggregator& operator=(const ZrVolumeMetricAggregator&) = delete;

  // Counts one request of the type (ZrMetricAggregator::kOpenQuery ...) of
  // the agent on the volume.
  void countRequest(uint32_t volumeId, int32_t requestType, const std::wstring& agentName) {
    recordVolumeRequest(*this, volumeId, requestType, agentName, std::wstring());
  }
};

#pragma once
// ZrBandwidthHandler: receives, about once a second, the bandwidth a
// ZrBandwidthMeter measured: the mean upload and download rates of its last
// few one-second samples, in kilobits per second.
//
// Thread safety: updateBandwidth runs on the meter's thread, without the
// meter's lock held; an implementation guards what it shares with others.

#include <cstdint>

class ZrBandwidthHandler {
 public:
  virtual ~ZrBandwidthHandler() = default;

  virtual void updateBandwidth(uint32_t uploadKbps, uint32_t downloadKbps) = 0;
};

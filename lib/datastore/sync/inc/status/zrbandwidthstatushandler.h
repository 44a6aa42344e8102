#pragma once
// ZrBandwidthStatusHandler: hands the bandwidth meter's rates to the sync
// status manager (setBandwidth), rates above the signed range shown as its
// largest value.
//
// Thread safety: runs on the meter's thread; the manager takes its lock.

#include <cstdint>

#include "upload/zrbandwidthhandler.h"

class ZrSyncStatusManager;

class ZrBandwidthStatusHandler : public ZrBandwidthHandler {
 public:
  explicit ZrBandwidthStatusHandler(ZrSyncStatusManager& manager) : m_manager(manager) {}
  void updateBandwidth(uint32_t uploadKbps, uint32_t downloadKbps) override;

 private:
  ZrSyncStatusManager& m_manager;
};

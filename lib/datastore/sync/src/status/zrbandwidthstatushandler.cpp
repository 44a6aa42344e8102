#include "status/zrbandwidthstatushandler.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "status/zrsyncstatusmanager.h"

namespace {

int32_t saturated(uint32_t value) {
  return static_cast<int32_t>(std::min<uint32_t>(value, std::numeric_limits<int32_t>::max()));
}

}  // namespace

void ZrBandwidthStatusHandler::updateBandwidth(uint32_t uploadKbps, uint32_t downloadKbps) {
  m_manager.setBandwidth(saturated(uploadKbps), saturated(downloadKbps));
}

#pragma once
// ZrSearchQueryProcessorMetrics: the search metrics of a server-mode local
// volume, published under the volume's id, which the volume tells them when
// it opens.
//
// Thread safety: setVolumeId comes from the volume's open.

#include <cstdint>

class ZrSearchQueryProcessorMetrics {
 public:
  virtual ~ZrSearchQueryProcessorMetrics() = default;
  virtual void setVolumeId(int32_t volumeId) = 0;
};

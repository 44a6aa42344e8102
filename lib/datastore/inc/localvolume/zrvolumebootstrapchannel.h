#pragma once
// ZrVolumeBootstrapChannel: the channel over which a new client volume that
// has no configured id asks the bootstrap server for one. The local volume
// creates a channel through the factory it was given, keeps it until the
// client bootstrap has run and then deletes it.
//
// Thread safety: used by the opening thread only.

#include <cstdint>

class ZrVolumeBootstrapChannel {
 public:
  virtual ~ZrVolumeBootstrapChannel() = default;
  // The new volume id, or 0 when none could be obtained.
  virtual int32_t requestVolumeId() = 0;
};

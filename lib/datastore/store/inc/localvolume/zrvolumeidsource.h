#pragma once
// ZrVolumeIdSource: where a new client volume that has no configured id asks
// for one that is unique across the service. The local volume makes one
// through the factory it was given (in the process, the volume bootstrap
// channel of the service channels, installed from above at start-up), keeps
// it until the client bootstrap has run and then deletes it.
//
// Thread safety: used by the opening thread only.

#include <cstdint>

class ZrVolumeIdSource {
 public:
  virtual ~ZrVolumeIdSource() = default;
  // The new volume id, or 0 when none could be obtained.
  virtual int32_t requestVolumeId() = 0;
};

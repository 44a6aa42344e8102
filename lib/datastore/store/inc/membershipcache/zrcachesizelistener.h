#pragma once
// ZrCacheSizeListener: told by a bucket membership cache how many
// memberships it added (positive) or dropped (negative). The membership cache
// implements it to keep its total and start evictions.
//
// Thread safety: called from any thread, never while the caller holds a
// bucket's lock.

#include <cstdint>

class ZrCacheSizeListener {
 public:
  virtual ~ZrCacheSizeListener() = default;
  virtual void sizeChanged(int32_t delta) = 0;
};

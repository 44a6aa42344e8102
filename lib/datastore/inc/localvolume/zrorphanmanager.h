#pragma once
// ZrOrphanManager: the background bookkeeping of orphaned memberships of a
// server-mode local volume. The volume creates one through its factory when
// it opens, starts it once its state lock is released and stops it when it
// closes.
//
// Thread safety: start and stop come from the volume's open and close;
// updateOrphanChildren comes from a write of the volume, on its thread and
// under its volume operation.

#include <cstdint>

class ZrDsId;
class ZrVolumeOperation;

class ZrOrphanManager {
 public:
  virtual ~ZrOrphanManager() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
  // A collection was removed (parentAlive false) or created: brings the
  // "orphan" flags of the memberships that point to it up to date, in the
  // scope's transaction. A volume status; the default changes nothing and
  // answers OK (0).
  [[nodiscard]] virtual int32_t updateOrphanChildren(const ZrDsId& /*collection*/, bool /*parentAlive*/,
                                                     ZrVolumeOperation& /*scope*/) {
    return 0;
  }
};

#pragma once
// ZrOrphanManager: the background bookkeeping of orphaned memberships of a
// server-mode local volume. The volume creates one through its factory when
// it opens, starts it once its state lock is released and stops it when it
// closes.
//
// Thread safety: start and stop come from the volume's open and close.

class ZrOrphanManager {
 public:
  virtual ~ZrOrphanManager() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
};

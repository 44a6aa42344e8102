#pragma once
// ZrOrphanUpdateScheduler: what a server-mode local volume needs of the
// background work on orphaned memberships (ZrOrphanManager, made through the
// volume's factory). The volume makes one when it opens, starts it once its
// state lock is released, stops it before it closes, and hands it every
// update request it stores (ZrLocalVolume::updateOrphanChildren).
//
// Thread safety: start and stop come from the volume's open and close, one
// at a time; scheduleOrphanUpdate comes from any write of the volume, under
// that write's volume operation, and must not wait for the volume.

#include <memory>

class ZrOrphanUpdateRecord;

class ZrOrphanUpdateScheduler {
 public:
  virtual ~ZrOrphanUpdateScheduler() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
  // Queues the request (stored already) for a later pass; the scheduler
  // takes it over.
  virtual void scheduleOrphanUpdate(std::unique_ptr<ZrOrphanUpdateRecord> request) = 0;
};

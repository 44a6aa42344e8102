#pragma once
// ZrOrphanMarkerTask: one pass of the orphan manager (ZrOrphanManager) for
// one stored update request. It asks the local volume to bring the orphan
// flags of the children of the request's collection up to date; when that
// succeeds, or the collection is gone, it removes (purges) the request
// through the manager's session; otherwise it queues a new task for the
// same request behind the others in the manager's task group.
//
// Thread safety: runs on the manager's own pool, one task at a time (the
// group is serial); the volume and the session guard themselves.

#include <memory>

#include "task/zrtask.h"

class ZrDatastoreSession;
class ZrLocalVolume;
class ZrLogger;
class ZrOrphanUpdateRecord;
class ZrTaskGroup;
class ZrTaskManager;

class ZrOrphanMarkerTask : public ZrTask {
 public:
  // The task takes the request over; group, volume and session belong to
  // the manager and outlive the task.
  ZrOrphanMarkerTask(std::unique_ptr<ZrOrphanUpdateRecord> request, ZrTaskManager* pool, ZrTaskGroup& group,
                     ZrLocalVolume& volume, ZrDatastoreSession& session);
  ~ZrOrphanMarkerTask() override;

  void execute() override;

 private:
  ZrLogger* const m_log;
  std::unique_ptr<ZrOrphanUpdateRecord> m_request;
  ZrTaskGroup& m_group;
  ZrLocalVolume& m_volume;
  ZrDatastoreSession& m_session;
};

#pragma once
// ZrReplicaRebuildHook: told when the local replica's database was found
// damaged at start-up and moved aside, so that the replica can be refilled
// from the service. The owner of the volume sets it on the health check
// (ZrDatabaseHealthCheck); without one nothing is told.
//
// Called on the thread that runs the check, before the caller opens a new
// database at the original name. An implementation should only note the
// request (queue a task) and return; whatever it throws is logged and
// otherwise ignored.

#include <string>

class ZrReplicaRebuildHook {
 public:
  virtual ~ZrReplicaRebuildHook() = default;
  // databasePath: the database's main file as it was named; movedAsidePath:
  // the dated name it carries now.
  virtual void damagedDatabaseMovedAside(const std::wstring& databasePath, const std::wstring& movedAsidePath) = 0;
};

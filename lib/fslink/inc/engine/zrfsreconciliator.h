#pragma once
// ZrFsReconciliator: the sync engine's reconciliation, as the scanner drives
// it: each scanned directory entry is compared with the engine's database
// (the engine schedules scans of the sub-folders it meets), and the queued
// reconciliation requests run when the scanner runs dry.
//
// Thread safety: called on the scanner's serial task group on the "fs"
// pool, one call at a time.

#include <functional>
#include <string>

class ZrFileStat;
class ZrFsFilePath;

class ZrFsReconciliator {
 public:
  virtual ~ZrFsReconciliator() = default;

  virtual void reconcileScannedEntry(const ZrFsFilePath& entry, const ZrFileStat& stat) = 0;
  // A listed entry whose open check is left to the reconciliation: canOpen
  // tells whether the item opens for reading, and an entry that does not is
  // not reconciled. A reconciliation that can tell that the check changes
  // nothing (the item recorded at that path and unchanged, which the pass
  // over the records not reached would treat just the same) need not ask.
  // This default asks first.
  virtual void reconcileListedEntry(const ZrFsFilePath& entry, const ZrFileStat& stat,
                                    const std::function<bool()>& canOpen) {
    if (canOpen()) reconcileScannedEntry(entry, stat);
  }
  // The listing of the folder whose entries came ended.
  virtual void endOfFolder(const ZrFsFilePath& /*folder*/) {}
  // Logs "query for unreconciled files" and reconciles the records not yet
  // reconciled.
  virtual void queryUnreconciledFiles() = 0;
  // Reconciles the records of a disk that was mounted (its volume root).
  virtual void reconcileMountedDisk(const ZrFsFilePath& volumeRoot) = 0;
};

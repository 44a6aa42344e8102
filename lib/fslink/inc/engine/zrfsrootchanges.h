#pragma once
// ZrFsRootChanges: what the sync engine's handlers ask of the roots
// manager about synced roots: whether a local delete or move concerned
// roots only (it then stops or moves them), whether a path lies in a shared
// folder, the nearest monitored root of a folder, the roots nested below a
// path, taking a nested shared folder out of its own mapping, whether root
// updates still wait for the initial sync, and whether an id is a monitored
// root. The roots manager's adapter (ZrFsRootsManagerChanges) implements it;
// tests give their own.
//
// Thread safety: called on the "fs" pool; the implementation guards its
// own state.

#include <memory>

class ZrDsId;
class ZrFsFilePath;
class ZrFsInfo;
class ZrFsLocalExclusionSet;

class ZrFsRootChanges {
 public:
  virtual ~ZrFsRootChanges() = default;

  // A local delete at path: the roots at or below it stop being synced;
  // true when the delete concerned roots only.
  virtual bool handleDelete(const ZrFsFilePath& path) = 0;
  // A local move: true when it concerned roots only.
  virtual bool handleMove(const ZrFsFilePath& to, const ZrFsInfo& info, const ZrFsFilePath& from) = 0;
  virtual bool isSharedFolderPath(const ZrFsFilePath& path) = 0;
  // The monitored root at (includeSelf) or above the folder of id; false
  // when there is none.
  virtual bool findMonitoredRoot(const ZrDsId& id, bool includeSelf, ZrDsId& root) = 0;
  // The same for a local path.
  virtual bool findMonitoredRoot(const ZrFsFilePath& path, bool includeSelf, ZrDsId& root) = 0;
  // The roots nested below path, as exclusions of a walk below it; null
  // when there are none.
  virtual std::shared_ptr<const ZrFsLocalExclusionSet> getNestedRootPaths(const ZrFsFilePath& path) = 0;
  virtual void unmapSharedFolder(const ZrDsId& id) = 0;
  virtual bool isWaitingForInitialSync() = 0;
  virtual bool isMonitoredRoot(const ZrDsId& id) = 0;
};

#pragma once
// ZrFsRootsManagerChanges: the roots manager's answers to the sync engine's
// handlers (ZrFsRootChanges), over the roots manager, its root folder map
// and the engine's database. The engine's manager makes one for its engine.
//
// Deletes and moves of folders holding roots, the shared-folder test, the
// nested roots and the unmapping of a nested shared folder are the roots
// manager's own; the look-ups by path are answered over its root folder map
// and the engine's database.
//
// Thread safety: called on the "fs" pool; the roots manager, the map and
// the database guard themselves.

#include <functional>
#include <memory>

#include "dsid/zrdsid.h"
#include "engine/zrfsrootchanges.h"

class ZrFsDb;
class ZrFsRootsManager;

class ZrFsRootsManagerChanges : public ZrFsRootChanges {
 public:
  // None is owned; all outlive the adapter.
  ZrFsRootsManagerChanges(ZrFsRootsManager& roots, ZrFsDb& db, std::function<ZrDsId()> localWorkspaceId);

  bool handleDelete(const ZrFsFilePath& path) override;
  bool handleMove(const ZrFsFilePath& to, const ZrFsInfo& info, const ZrFsFilePath& from) override;
  bool isSharedFolderPath(const ZrFsFilePath& path) override;
  bool findMonitoredRoot(const ZrDsId& id, bool includeSelf, ZrDsId& root) override;
  bool findMonitoredRoot(const ZrFsFilePath& path, bool includeSelf, ZrDsId& root) override;
  std::shared_ptr<const ZrFsLocalExclusionSet> getNestedRootPaths(const ZrFsFilePath& path) override;
  void unmapSharedFolder(const ZrDsId& id) override;
  bool isWaitingForInitialSync() override;
  bool isMonitoredRoot(const ZrDsId& id) override;

 private:
  // The id of the root whose folder is exactly path; false when none is.
  bool rootAt(const ZrFsFilePath& path, ZrDsId& root);

  ZrFsRootsManager& m_roots;
  ZrFsDb& m_db;
  const std::function<ZrDsId()> m_localWorkspaceId;
};

#pragma once
// ZrFsRootMoves: the roots manager's answer to folders holding roots moved
// or deleted on disk, roots nested in other roots (kept in the enclosing
// root's excluded folders), the user's exclusion of a sub-folder, and the
// look-ups the engine's handlers make (the roots below a path, whether a
// path is a shared folder's, the monitored root above an object). Owned by
// ZrFsRootsManager, which forwards its operations of the same names here.
//
// A move it cannot record for a root (the object cannot be read, the new
// place cannot be formed, the save fails) is undone in the root folder map
// and the watch, and the root's update asked again: the map, the database
// and the datastore mapping then all still name the old place, and the next
// update finds the folder again by its file id (or unsyncs it with the
// missing-root message). A deletion on a volume that is no longer mounted
// holds the root as unmounted instead of unsyncing it.
//
// Thread safety: handleMove and handleDelete run on the "fs" pool inside
// the engine's handlers, excludeFolder on the client's thread with its
// second half on the manager's group, excludedFolderMoved on the watcher's
// thread that read the move with its work on the manager's group. No state
// of its own; the root folder map takes its own lock for each call and
// calls the functors without it.

#include <memory>

class ZrDsId;
class ZrFsFilePath;
class ZrFsInfo;
class ZrFsLocalExclusionSet;
class ZrFsRootsManager;

class ZrFsRootMoves {
 public:
  // The most ancestors findMonitoredRoot looks at.
  static constexpr int kMaxAncestors = 99;

  explicit ZrFsRootMoves(ZrFsRootsManager& manager) : m_manager(manager) {}
  ZrFsRootMoves(const ZrFsRootMoves&) = delete;
  ZrFsRootMoves& operator=(const ZrFsRootMoves&) = delete;

  bool handleMove(const ZrFsInfo& newRecord, const ZrFsFilePath& oldPath);
  bool handleDelete(const ZrFsFilePath& path);
  bool setNestedRootExclusion(const ZrFsFilePath& path, bool exclude);
  void excludeFolder(const ZrFsFilePath& path);
  // The queued second half of excludeFolder: the watcher's mask, the
  // enclosing root's excluded folders, the records and objects.
  void excludeSubfolderTask(const ZrFsFilePath& path);
  // An excluded folder moved on disk: its new place is recorded in the
  // root enclosing it, on the manager's group (the old place stays, as it
  // does in the mask).
  void excludedFolderMoved(const ZrFsFilePath& from, const ZrFsFilePath& to);
  std::unique_ptr<ZrFsLocalExclusionSet> getNestedRootPaths(const ZrFsFilePath& path);
  bool isSharedFolderPath(const ZrFsFilePath& path);
  ZrDsId findMonitoredRoot(const ZrDsId& id, bool includeSelf);

 private:
  class MoveFunctor;
  class RemoveFunctor;

  // Adds the path to the excluded folders of the root or shared folder
  // enclosing it (once) and saves it, so a later update of that root keeps
  // the folder excluded.
  void recordExcludedFolder(const ZrFsFilePath& path);

  ZrFsRootsManager& m_manager;
};

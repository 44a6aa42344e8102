#pragma once
// ZrFsWatchContext: what the watcher and its monitored volumes are given of
// the sync engine: its listener (the add, delete, move, edit and attribute
// operations), its look-ups, the scanner that rescans folders, the "fs"
// pool the consolidators deliver on, the disk manager that places paths
// (the process's when null), and where an excluded folder moved on disk is
// told (the roots manager's stored exclusions; none when empty). The
// engine's manager fills it; none of it is owned, and all of it outlives
// the watcher.

#include <functional>

class ZrFsDiskManager;
class ZrFsEngineServices;
class ZrFsFilePath;
class ZrFsScanScheduler;
class ZrFsWatcherListener;
class ZrTaskManager;

struct ZrFsWatchContext {
  ZrFsWatcherListener* listener = nullptr;
  ZrFsEngineServices* services = nullptr;
  ZrFsScanScheduler* scanner = nullptr;
  ZrTaskManager* fsPool = nullptr;
  ZrFsDiskManager* disks = nullptr;
  // Called on the thread that read the move, after the mask took the
  // exclusion along: from is the old place, to the new one.
  std::function<void(const ZrFsFilePath& from, const ZrFsFilePath& to)> exclusionMoved = nullptr;
};

#pragma once
// ZrFsWatchContext: what the watcher and its monitored volumes are given of
// the sync engine: its listener (the add, delete, move, edit and attribute
// operations), its look-ups, the scanner that rescans folders, the "fs"
// pool the consolidators deliver on, and the disk manager that places
// paths (the process's when null). The engine's manager fills it; none of
// it is owned, and all of it outlives the watcher.

class ZrFsDiskManager;
class ZrFsEngineServices;
class ZrFsScanScheduler;
class ZrFsWatcherListener;
class ZrTaskManager;

struct ZrFsWatchContext {
  ZrFsWatcherListener* listener = nullptr;
  ZrFsEngineServices* services = nullptr;
  ZrFsScanScheduler* scanner = nullptr;
  ZrTaskManager* fsPool = nullptr;
  ZrFsDiskManager* disks = nullptr;
};

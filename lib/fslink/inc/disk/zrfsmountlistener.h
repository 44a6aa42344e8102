#pragma once
// ZrFsMountListener: receives a mount watcher's raw reports of volumes
// arriving and leaving, by root path (mount point) and volume id. Its one
// implementation is the disk manager. Called on the watcher's event thread
// ("ZrFsMountWatcher_events"), one report at a time, in the order the
// watcher saw them. Callers never delete through it.

#include <string>

class ZrFsMountListener {
 public:
  // A volume with this id is mounted at rootPath.
  virtual void onMount(const std::wstring& rootPath, const std::wstring& volumeId) = 0;
  // The volume at rootPath is gone.
  virtual void onUnmount(const std::wstring& rootPath) = 0;
  // The volume with this id is gone (the Linux watcher reports removals by
  // root path and never calls it).
  virtual void onUnmountVolume(const std::wstring& volumeId) = 0;
  // Every volume present when the watcher started has been reported.
  virtual void onMountEnumerationComplete() = 0;

 protected:
  ~ZrFsMountListener() = default;
};

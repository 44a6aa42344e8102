#pragma once
// ZrFsDiskMountListener: told by the disk manager, by volume id, when a
// volume comes or goes, after the disk manager has updated its maps (the
// roots manager and the download listener's unmount listener). Called on
// the disk manager's one notification thread ("ZrFsDiskManager"), one
// notification at a time, in order; a listener may call the disk manager's
// look-ups and register or remove listeners from inside a call.

#include <string>

class ZrFsDiskMountListener {
 public:
  virtual ~ZrFsDiskMountListener() = default;
  virtual void onDiskMounted(const std::wstring& volumeId) = 0;
  virtual void onDiskUnmounted(const std::wstring& volumeId) = 0;
};

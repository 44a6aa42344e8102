#pragma once
// ZrVirtualDriveCleanListener: how the application's clean-cache task
// follows ZrFsVirtualDriveCleaner::clear: progress (files cleaned so far,
// files to clean), on the thread that called clear.

class ZrVirtualDriveCleanListener {
 public:
  virtual ~ZrVirtualDriveCleanListener() = default;
  virtual void progress(int done, int total) = 0;
};

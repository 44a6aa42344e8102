#pragma once
// ZrWipeStatusUpdater: what a wipe handler reports its progress through (the
// wipe manager that called it): files removed so far, failures to add, and
// failures to take back (a file that failed once and was removed later).
//
// Thread safety: an implementation may be called from the handler's own
// threads and tasks while the wipe runs.

#include <cstdint>

class ZrWipeStatusUpdater {
 public:
  virtual ~ZrWipeStatusUpdater() = default;
  virtual void updateStatus(int32_t filesRemoved, int32_t failuresAdded, int32_t failuresTakenBack) = 0;
};
